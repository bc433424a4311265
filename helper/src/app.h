#pragma once
// The helper program's application object: the object-layer application base with the one
// task that the command line names, the printer probe's time-out and the password prompt.
//
// Start-up (linux/main.cpp) parses the command line, constructs the one app, runs the loop
// once without waiting and calls run(), whose completion ends the process with the task's
// status as exit byte.
//
// Task selection: the first set option of this order wins, a plain option before its
// "system" twin: --login, --sync, --discover, --arp, --lookup-[system-]users,
// --lookup-[system-]groups, --lookup-[system-]user, --authenticate-[system-]user,
// --install-vesper-queue, --remove-vesper-queue, --lookup-[system-]printers,
// --lookup-printer, --print-job / --start-system-job, --cancel-[system-]job, --test-job,
// --probe. A JSON parameter that is not an object leaves the app without a task.

#include <memory>
#include <string>

#include "kavrone/application.h"
#include "libolvane/application.h"
#include "login.h"
#include "tasks.h"

namespace olvane {

class app : public application {
public:
  using option = kavrone::application::option;

  // Picks the task from the parsed command line and settles the probe time-out.
  app();
  ~app() override;

  // The one app of the process; null before it is made.
  static app* current() noexcept;

  // --- options, each registered before main ----------------------------------------------
  static option& login_option();
  static option& sync_option();
  static option& discover_option();
  static option& arp_option();
  static option& lookup_users_option();
  static option& lookup_system_users_option();
  static option& lookup_groups_option();
  static option& lookup_system_groups_option();
  static option& lookup_user_option();
  static option& lookup_system_user_option();
  static option& authenticate_user_option();
  static option& authenticate_system_user_option();
  static option& install_vesper_queue_option();
  static option& remove_vesper_queue_option();
  static option& lookup_printers_option();
  static option& lookup_system_printers_option();
  static option& lookup_printer_option();
  static option& airprint_probe_timeout_option();
  static option& print_job_option();
  static option& start_system_job_option();
  static option& cancel_job_option();
  static option& cancel_system_job_option();
  static option& test_job_option();
  static option& probe_option();
  // Prints usage() on standard output; no task.
  static option& help_option();

  // What --help prints: every task option with the form of its parameters.
  static std::string usage();

  // The user option when it is set, else the system option.
  static const option& choose(const option& user, const option& system);

  // The outcome of the task selection on the options as parsed now.
  struct selection {
    std::shared_ptr<task> chosen;
    // A JSON parameter was not an object (logged already): no task, and no "m_task" line.
    bool rejected = false;
  };
  static selection select_task();

  // The printer probe's time-out in milliseconds as decimal text: the option's parameter
  // when given, else "airprint_probe_timeout" of helper.json in the "olvane" folder of the
  // application-data folder (3000 when the file or the key is missing or the file is no
  // JSON object). The value read from the file becomes the option's first parameter; the
  // option stays not set.
  static std::string probe_timeout();

  // The password, prompted for ("Password:" on standard error) and read from standard input
  // on the first call, up to a line feed or a byte 0x01, or the end of input.
  std::string password();
  // Overwrites the held password; later calls of password() return an empty text.
  void wipe_password() noexcept;

  const std::shared_ptr<task>& current_task() const noexcept { return m_task; }

  // Ends the process with `status` (through run's completion) from a run-loop task of its
  // own, after closing the connection to the master: left open, the exit's destructors
  // would close it after the runtime it needs is gone. Later calls do nothing.
  void end(kavrone::error_t status);
  // end() was called: a task asks the master for nothing more.
  bool ending() const noexcept { return ending_; }

  // --- the application base's operations --------------------------------------------------
  void run(completion_t completion) override;
  void create_sync_token(const std::string& text, sync_token_completion completion) override;
  // A refused login ends the process with -1.
  void request_credentials(const site& s, credentials_completion completion) override;
  void request_token(const site& s, token_completion completion) override;
  void on_result(kavrone::error_t status, const user& u) override;
  // With --sync, each change goes to standard error as "ADD: ", "UPDATE: " or "REMOVE: "
  // and the object's pretty JSON, members named like secrets as "***" (a terminal's
  // scroll-back or a captured log is no place for a password digest).
  void object_was_added(const kavrone::any& value) override;
  void object_was_updated(const kavrone::any& value) override;
  void object_was_removed(const kavrone::any& value) override;
  // The helper forwards no log lines and sends no close notification.
  void on_log(std::int32_t level, const std::string& text) override;
  void send_close_notification() override;

  // A dropped connection to the master gets the application base's handling (the login is
  // forgotten, the binder looks for the master again): the sync task runs without end and
  // the login task waits for its reply, so neither may stay on a dead connection.

private:
  std::shared_ptr<task> m_task;
  std::string password_;
  bool password_read_ = false;
  completion_t end_;
  bool ending_ = false;
};

}  // namespace olvane
