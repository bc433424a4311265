/*
 * Supplies the default behaviour of tasks, the writer for their result lines, and the factories
 * that pick the concrete class for each task. Callers receive a pointer to the base class, so the
 * choice of a Linux class stays in this file.
 */
#include "tasks.h"

#include <cstdio>

#include "kavrone/json.h"
#include "kavrone/log.h"

namespace olvane {

// The reply is dropped without being called, so a caller must not wait for it.
void task::fallback_token(const kavrone::any&, fallback_reply_t) {}

void task::finish(kavrone::error_t, const user&) {}

// The flush is needed because standard output is normally block-buffered on a pipe, and a reader
// would otherwise see lines late.
void write_result(const kavrone::any& value) {
  const std::string text = kavrone::json::deflate(value);
  std::fprintf(stdout, "%s\n", text.c_str());
  std::fflush(stdout);
}

void write_object(const object& o) { write_result(o.to_any()); }

// Replies before returning and writes no result; a class that does the work overrides this.
void pending_task::run(reply_t reply) { reply(kavrone::error_t::not_implemented); }

// make_login and make_sync: login.cpp.
std::shared_ptr<task> make_discover(const kavrone::uri& resource) { return std::make_shared<discover>(resource); }
std::shared_ptr<task> make_arp(const kavrone::ip::address& address) { return std::make_shared<arp>(address); }
std::shared_ptr<task> make_lookup_users() { return std::make_shared<lookup_users_linux>(); }
std::shared_ptr<task> make_lookup_groups() { return std::make_shared<lookup_groups_linux>(); }
std::shared_ptr<task> make_lookup_user(const kavrone::username& name) {
  return std::make_shared<lookup_user_linux>(name);
}
std::shared_ptr<task> make_authenticate_user(const kavrone::username& name) {
  return std::make_shared<authenticate_user_linux>(name);
}
std::shared_ptr<task> make_install_vesper_queue(const std::string& first, const std::string& second) {
  return std::make_shared<install_vesper_queue_linux>(first, second);
}
std::shared_ptr<task> make_remove_vesper_queue() { return std::make_shared<remove_vesper_queue_linux>(); }
std::shared_ptr<task> make_lookup_printers() { return std::make_shared<lookup_printers_linux>(); }
// Both arguments have the same type, so swapping them still compiles; the second becomes the
// connection that the probe resolves.
std::shared_ptr<task> make_lookup_printer(const kavrone::uri& first, const kavrone::uri& second) {
  return std::make_shared<lookup_printer_linux>(first, second);
}
std::shared_ptr<task> make_print_job(const user& owner, const kavrone::ip::address& address,
                                     const ipp::printer& printer, const ipp::job::options& options,
                                     const std::string& path) {
  return std::make_shared<print_job_linux>(owner, address, printer, options, path);
}
// The task keeps its own copies, so the arguments need to live only for this call.
std::shared_ptr<task> make_cancel_job(const ipp::printer& printer, const ipp::job& job) {
  return std::make_shared<cancel_job_linux>(printer, job);
}
std::shared_ptr<task> make_test_job(const std::string& printer, const std::string& path) {
  return std::make_shared<test_job_linux>(printer, path);
}
std::shared_ptr<task> make_probe() { return std::make_shared<probe_linux>(); }

}  // namespace olvane
