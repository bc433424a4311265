#pragma once
// In-memory handlers for ipp::server, as the agent would attach them: one printer at
// "/printers/test", jobs kept in a map, the spool folder given. Shared by the server test,
// the ipp_server_peer program and the fuzz target.
//
//   ipp::test::server_handlers h;
//   h.spool = "/tmp/spool";
//   h.attach(ipp::server::instance());
//
// Run-loop thread only, header-only.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "kavrone/error.h"
#include "kavrone/uri.h"
#include "libipp/job.h"
#include "libipp/printer.h"
#include "libipp/server.h"

namespace ipp::test {

struct server_handlers {
  std::string spool;
  // Required credentials ("" takes anyone on a printer that asks for none).
  std::string user;
  std::string password;
  bool secure = false;
  bool strict = false;
  bool release = false;
  // The printer's identity, kept for its life as the agent keeps a printer's.
  std::string uuid = ipp::printer().uuid;
  // What print_job_handler answers instead of a job, when not ok.
  kavrone::error_t print_result = kavrone::error_t::ok;
  kavrone::error_t cancel_result = kavrone::error_t::ok;
  // The state of an accepted job: the test printer prints at once, so that clients that wait
  // for the job see it end; a job to cancel must still be printing.
  ipp::job::state_t print_state = ipp::job::state_t::completed;
  // Called with every accepted job and its spool file name.
  std::function<void(const ipp::job&, const std::string&)> on_job;
  // Counts of handler calls.
  int validations = 0;
  int prints = 0;

  std::map<std::uint32_t, ipp::job> jobs;
  std::uint32_t next_id = 1;

  ipp::printer make_printer() const {
    ipp::printer p;
    p.uuid = uuid;
    p.name = "test";
    p.info = "Test printer";
    p.make_and_model = "Olvane Test Printer";
    p.secure = secure;
    p.strict = strict;
    p.release = release;
    return p;
  }

  static std::uint32_t id_of(const kavrone::uri& job_uri) {
    const std::string prefix = "/jobs/";
    if (job_uri.path.rfind(prefix, 0) != 0) return 0;
    return static_cast<std::uint32_t>(std::strtoul(job_uri.path.c_str() + prefix.size(), nullptr, 10));
  }

  void attach(ipp::server& s) {
    s.spool_folder_handler = [this] { return kavrone::path(spool); };
    s.get_printer_handler = [this](const kavrone::uri& uri, ipp::resource::printer_callback cb) {
      if (uri.path != "/printers/test") {
        cb(kavrone::error_t::not_exist, ipp::printer());
        return;
      }
      cb(kavrone::error_t::ok, make_printer());
    };
    s.validate_job_handler = [this](const kavrone::uri&, const ipp::printer& p, const std::string& name,
                                    const std::string& pass, const kavrone::ip::endpoint&,
                                    ipp::resource::text_callback cb) {
      ++validations;
      const bool asks = p.secure || p.strict || p.release;
      if (!asks && user.empty()) {
        cb(kavrone::error_t::ok, name.empty() ? "anonymous" : name);
        return;
      }
      if (name != user || pass != password) {
        cb(kavrone::error_t::authentication_failed, "");
        return;
      }
      cb(kavrone::error_t::ok, name);
    };
    s.print_job_handler = [this](const kavrone::uri& printer_uri, const ipp::printer&, const std::string& who,
                                 const std::string& file, ipp::job::options& options, const kavrone::ip::endpoint&,
                                 ipp::resource::job_callback cb) {
      ++prints;
      if (print_result != kavrone::error_t::ok) {
        cb(print_result, ipp::job());
        return;
      }
      ipp::job j(who, options.name());
      j.id(next_id++);
      j.state(print_state);
      kavrone::uri job_uri = printer_uri;
      job_uri.path = "/jobs/" + std::to_string(j.id());
      j.resource(job_uri);
      jobs[j.id()] = j;
      if (on_job) on_job(j, file);
      cb(kavrone::error_t::ok, j);
    };
    s.get_job_handler = [this](const kavrone::uri& job_uri, std::uint64_t id, ipp::resource::job_callback cb) {
      const std::uint32_t key = id != 0 ? static_cast<std::uint32_t>(id) : id_of(job_uri);
      const auto it = jobs.find(key);
      if (it == jobs.end()) {
        cb(kavrone::error_t::not_exist, ipp::job());
        return;
      }
      cb(kavrone::error_t::ok, it->second);
    };
    s.cancel_job_handler = [this](const kavrone::uri&, const ipp::job& j, ipp::resource::done_callback cb) {
      if (cancel_result != kavrone::error_t::ok) {
        cb(cancel_result);
        return;
      }
      jobs[j.id()].state(ipp::job::state_t::cancelled);
      cb(kavrone::error_t::ok);
    };
  }

  static void detach(ipp::server& s) {
    s.spool_folder_handler = nullptr;
    s.get_printer_handler = nullptr;
    s.validate_job_handler = nullptr;
    s.print_job_handler = nullptr;
    s.get_job_handler = nullptr;
    s.cancel_job_handler = nullptr;
    s.create_job_handler = nullptr;
    s.send_document_handler = nullptr;
    s.release_job_handler = nullptr;
    s.get_document_handler = nullptr;
    s.credential_owner = nullptr;
  }
};

}  // namespace ipp::test
