#pragma once
// The server as a systemd service: one unit per role (olvane-master.service, ...), written
// and removed by --install / --remove, driven by systemctl, and the process side of a
// service run (--scm): readiness and stop notices over $NOTIFY_SOCKET, stop signals, the
// system log under the service name and a backtrace when the process dies of a signal.
//
// The unit folder is $OLVANE_UNIT_DIR when set (tests), else /etc/systemd/system; systemctl
// is $OLVANE_SYSTEMCTL when set (tests), else /usr/bin/systemctl. Both come from whoever
// runs the command, never from a file.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace server::service {

// Role switch to its service: "olvane-master", "Olvane Master".
struct role_entry {
  const char* role_switch;
  const char* name;
  const char* display_name;
  // The role prints on the machine's CUPS queues and checks its users' passwords: its unit
  // lets it install its CUPS backend and lets PAM audit the logins.
  bool prints_locally = false;
};
const std::vector<role_entry>& roles();
// The entry of `role_switch`, null for anything else.
const role_entry* find_role(std::string_view role_switch);

// The service name of a command line: that of its first role switch, else "olvane-server".
std::string name_for(int argc, const char* const* argv);

// One word of a unit's ExecStart= as systemd reads it back: quoted where needed, with
// '%' and '$' doubled so that neither specifiers nor variables are expanded.
std::string exec_word(std::string_view word);
// The unit of the role `role` whose ExecStart= runs `program` with `arguments`, sandboxed
// to what the role needs: its data folder (/var/lib/olvane, made by systemd) is the one
// place it writes, it keeps root's identity but of root's capabilities only binding low
// ports, and it sees no home folder (read-only when the command line names something in
// one, the program itself for one).
std::string make_unit(const role_entry& role, const std::string& program, const std::vector<std::string>& arguments);

// --install <role switch> [options...]: writes the unit "--scm <role switch> [options...]",
// reloads systemd, enables the unit and starts it (restarts it when it was installed
// already). 0, or 1 after an ERROR line; 2 for a missing or unknown role switch.
int install(int argc, const char* const* argv);
// --remove <role switch>: stops and disables the unit and removes its file.
int remove(int argc, const char* const* argv);
// --start / --stop / --restart of the service `name`.
int control(const std::string& verb, const std::string& name);

// Runs `arguments` (the program first, found by path) and waits for it: its exit status,
// or -1 after an ERROR line when it could not run or died of a signal.
int run_program(const std::vector<std::string>& arguments);

// Sends one sd_notify state ("READY=1", "STOPPING=1") to $NOTIFY_SOCKET; false when there
// is none or the datagram could not be sent.
bool notify(const std::string& state);

// SIGINT, SIGTERM and SIGHUP: the run loop logs "shutting down", calls `on_stop` (when set)
// and stops. Call once, before the loop runs.
void handle_stop_signals(std::function<void()> on_stop = {});

// A fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) writes a backtrace to standard
// error and, once set_crash_folder() has named a folder, to "crash.txt" in it; then the
// signal ends the process as it would have.
void handle_fatal_signals();
void set_crash_folder(const std::string& folder);

// Under systemd both the system log and standard error reach the journal. When standard
// error is the journal's stream ($JOURNAL_STREAM names it), it is pointed at /dev/null so
// that each line is stored once, through the system log.
void quiet_console_under_journal();

}  // namespace server::service
