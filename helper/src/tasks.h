#pragma once
// The helper's tasks: one per process, picked from the command line by the application
// object (app.h), run on the run loop, results written to standard output as they become
// known, and one reply whose status becomes the process's exit byte
// (libolvane/helper_status.h).
//
// Output framing shared by every task: a result is one line of compact JSON (or, for a few
// tasks, a line of plain text), flushed at once so that the server can act on each line
// while the task goes on. Nothing else reaches standard output: log lines go through the
// log facility, the password prompt to standard error.
//
// The portable classes hold the task's values; the platform classes (`*_linux`, in
// linux/tasks_linux.cpp) do the work for the tasks this build has. A task whose work is not
// built yet replies not_implemented (-32005) and writes nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/error.h"
#include "kavrone/ip.h"
#include "kavrone/uri.h"
#include "kavrone/username.h"
#include "libipp/job.h"
#include "libipp/printer.h"
#include "libolvane/auth_token.h"
#include "libolvane/user.h"

namespace olvane {

class task {
public:
  using reply_t = std::function<void(kavrone::error_t)>;
  using token_reply_t = std::function<void(const std::string& sync_token)>;
  using fallback_reply_t = std::function<void(const auth_token&)>;

  task() = default;
  task(const task&) = delete;
  task& operator=(const task&) = delete;
  virtual ~task() = default;

  // Does the work; calls `reply` once, which ends the process.
  virtual void run(reply_t reply) = 0;
  // A sync token for the application's synchronisation. Only the login and sync tasks start
  // one; this build has neither, so the default answers with an empty token.
  virtual void get(const std::string& ignored, token_reply_t reply);
  // A token to use after a refused login: never given by default.
  virtual void fallback_token(const kavrone::any& request, fallback_reply_t reply);
  // The outcome of a login: nothing by default.
  virtual void finish(kavrone::error_t status, const user& u);
};

// --- output -----------------------------------------------------------------------------

// One result: the compact JSON text of `value` and a line feed, then a flush.
void write_result(const kavrone::any& value);
// A persistent object as a result: its JSON form with "table" and "oid".
void write_object(const object& o);

// --- the task classes ---------------------------------------------------------------------

// A task whose work this build does not have yet.
class pending_task : public task {
public:
  void run(reply_t reply) override;
};

class login : public pending_task {
public:
  explicit login(const std::string& text) : text_(text) {}
  const std::string& text() const noexcept { return text_; }

private:
  std::string text_;
};

// olvane::sync names the library's synchronisation functions, so the task takes this name.
class sync_task : public pending_task {
public:
  sync_task(const std::string& text, const std::vector<std::string>& tables) : text_(text), tables_(tables) {}
  const std::string& text() const noexcept { return text_; }
  const std::vector<std::string>& tables() const noexcept { return tables_; }

private:
  std::string text_;
  std::vector<std::string> tables_;
};

class discover : public pending_task {
public:
  explicit discover(const kavrone::uri& resource) : resource_(resource) {}
  const kavrone::uri& resource() const noexcept { return resource_; }

private:
  kavrone::uri resource_;
};

class arp : public pending_task {
public:
  explicit arp(const kavrone::ip::address& address) : address_(address) {}
  const kavrone::ip::address& address() const noexcept { return address_; }

private:
  kavrone::ip::address address_;
};

// Every account of a person on this machine: one line, an array of users.
class lookup_users : public pending_task {};
// Every group name: one line, an array of texts.
class lookup_groups : public pending_task {};

// A task about one account, named as it was typed.
class account_task : public pending_task {
public:
  explicit account_task(const kavrone::username& name) : name_(name) {}
  const kavrone::username& name() const noexcept { return name_; }

private:
  kavrone::username name_;
};

// One account by name: its user line when it exists, nothing when it does not; 0 either way.
class lookup_user : public account_task {
public:
  using account_task::account_task;
};

// The password of the application's prompt checked against each candidate domain in turn:
// the user line and 0 for the first that accepts it, else nothing and -32002.
class authenticate_user : public account_task {
public:
  using account_task::account_task;
};

class install_vesper_queue : public pending_task {
public:
  install_vesper_queue(const std::string& first, const std::string& second) : first_(first), second_(second) {}
  const std::string& first() const noexcept { return first_; }
  const std::string& second() const noexcept { return second_; }

private:
  std::string first_;
  std::string second_;
};

class remove_vesper_queue : public pending_task {};
class lookup_printers : public pending_task {};

class lookup_printer : public pending_task {
public:
  lookup_printer(const kavrone::uri& first, const kavrone::uri& second) : first_(first), second_(second) {}
  const kavrone::uri& first() const noexcept { return first_; }
  const kavrone::uri& second() const noexcept { return second_; }

private:
  kavrone::uri first_;
  kavrone::uri second_;
};

class print_job : public pending_task {
public:
  print_job(const user& owner, const kavrone::ip::address& address, const ipp::printer& printer,
            const ipp::job::options& options, const std::string& path)
      : owner_(owner), address_(address), printer_(printer), options_(options), path_(path) {}
  const user& owner() const noexcept { return owner_; }
  const kavrone::ip::address& address() const noexcept { return address_; }
  const ipp::printer& printer() const noexcept { return printer_; }
  const ipp::job::options& options() const noexcept { return options_; }
  const std::string& path() const noexcept { return path_; }

private:
  user owner_;
  kavrone::ip::address address_;
  ipp::printer printer_;
  ipp::job::options options_;
  std::string path_;
};

class cancel_job : public pending_task {
public:
  cancel_job(const ipp::printer& printer, const ipp::job& job) : printer_(printer), job_(job) {}
  const ipp::printer& printer() const noexcept { return printer_; }
  const ipp::job& job() const noexcept { return job_; }

private:
  ipp::printer printer_;
  ipp::job job_;
};

class test_job : public pending_task {
public:
  test_job(const std::string& printer, const std::string& path) : printer_(printer), path_(path) {}
  const std::string& printer() const noexcept { return printer_; }
  const std::string& path() const noexcept { return path_; }

private:
  std::string printer_;
  std::string path_;
};

class probe : public pending_task {};

// --- the platform's account tasks (linux/tasks_linux.cpp) ----------------------------------

class lookup_users_linux : public lookup_users {
public:
  void run(reply_t reply) override;
};

class lookup_groups_linux : public lookup_groups {
public:
  void run(reply_t reply) override;
};

class lookup_user_linux : public lookup_user {
public:
  using lookup_user::lookup_user;
  void run(reply_t reply) override;
};

class authenticate_user_linux : public authenticate_user {
public:
  using authenticate_user::authenticate_user;
  void run(reply_t reply) override;
};

// --- factories: one per class, each made with std::make_shared ----------------------------

std::shared_ptr<task> make_login(const std::string& text);
std::shared_ptr<task> make_sync(const std::string& text, const std::vector<std::string>& tables);
std::shared_ptr<task> make_discover(const kavrone::uri& resource);
std::shared_ptr<task> make_arp(const kavrone::ip::address& address);
std::shared_ptr<task> make_lookup_users();
std::shared_ptr<task> make_lookup_groups();
std::shared_ptr<task> make_lookup_user(const kavrone::username& name);
std::shared_ptr<task> make_authenticate_user(const kavrone::username& name);
std::shared_ptr<task> make_install_vesper_queue(const std::string& first, const std::string& second);
std::shared_ptr<task> make_remove_vesper_queue();
std::shared_ptr<task> make_lookup_printers();
std::shared_ptr<task> make_lookup_printer(const kavrone::uri& first, const kavrone::uri& second);
std::shared_ptr<task> make_print_job(const user& owner, const kavrone::ip::address& address,
                                     const ipp::printer& printer, const ipp::job::options& options,
                                     const std::string& path);
std::shared_ptr<task> make_cancel_job(const ipp::printer& printer, const ipp::job& job);
std::shared_ptr<task> make_test_job(const std::string& printer, const std::string& path);
std::shared_ptr<task> make_probe();

}  // namespace olvane
