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

#include <chrono>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <utility>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/error.h"
#include "kavrone/ip.h"
#include "kavrone/promise.h"
#include "kavrone/uri.h"
#include "kavrone/username.h"
#include "libipp/job.h"
#include "libipp/printer.h"
#include "libolvane/auth_token.h"
#include "libolvane/user.h"
#include "libolvane/print_printer.h"

namespace dns {
class dname;
class resolver;
}  // namespace dns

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
  // A sync token for the application's synchronisation (login.cpp): once logged in, the
  // master's create_sync_token for no table. Only the login and sync tasks start the
  // application, so only they are asked.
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

// olvane::login and olvane::sync_task: login.h.

// The shares a host offers (discover.h): its DNS-SD services or one web site, a JSON line each.
class discover : public task {
public:
  struct completion;  // discover.h

  explicit discover(const kavrone::uri& resource) : resource_(resource) {}
  const kavrone::uri& resource() const noexcept { return resource_; }
  void run(reply_t reply) override;

  void discover_bonjour_shares(reply_t reply);
  void discover_web_share(reply_t reply);
  static void discover_bonjour_share(dns::resolver& resolver, const dns::dname& type, const dns::dname& instance,
                                     const std::shared_ptr<completion>& browse);

private:
  kavrone::uri resource_;
  // Outlives every query of the browse: the task lives until the process ends.
  std::shared_ptr<dns::resolver> resolver_;
  std::shared_ptr<void> web_request_;
};

// The MAC address of an IPv4 neighbour as "aa-bb-cc-dd-ee-ff" (discover.cpp).
class arp : public task {
public:
  explicit arp(const kavrone::ip::address& address) : address_(address) {}
  const kavrone::ip::address& address() const noexcept { return address_; }
  void run(reply_t reply) override;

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
// Lists the machine's printers, then describes each in a child copy of the helper
// (--lookup-printer), strictly one after the other, relaying every JSON value a child writes
// as one line of its own output (lookup.cpp).
class lookup_printers : public pending_task {
public:
  // Each pair: the printer URI and the connection URI of one printer.
  using printer_list = std::vector<std::pair<kavrone::uri, kavrone::uri>>;
  // A child still running after this long is killed and the next one follows.
  static constexpr std::chrono::milliseconds child_timeout{60000};

  // Runs the children for the whole list; resolves with the status of the chain (0 at the
  // end of the list, whatever the children did).
  static kavrone::promise<kavrone::error_t> lookup(std::shared_ptr<const printer_list> printers);
  // Runs the child for `position` and, from its exit, the rest of the list; `reply` gets 0
  // once the end of the list is reached.
  static void get_printer(printer_list::const_iterator position, std::shared_ptr<const printer_list> printers,
                          std::function<void(kavrone::error_t)> reply);
};

class lookup_printer : public pending_task {
public:
  lookup_printer(const kavrone::uri& first, const kavrone::uri& second) : first_(first), second_(second) {
    description_.connection = second;
  }
  ~lookup_printer() override;
  const kavrone::uri& first() const noexcept { return first_; }
  const kavrone::uri& second() const noexcept { return second_; }

  // What this printer's line describes; its connection is the second argument.
  print::printer& description() noexcept { return description_; }
  const print::printer& description() const noexcept { return description_; }

  // --- the printer probe (probe.cpp) --------------------------------------------------------
  // Finds out what the host of description().connection offers and writes it into the
  // description: `ipp` and `airprint` (and the markers) from Get-Printer-Attributes on port
  // 631, `airscan` from eSCL on port 8080, `snmp` (and the page count, and the markers when
  // IPP gave none) from the Printer MIB. Never fails: the promise resolves once, when the
  // probe is done, when the host cannot be found or reached (flags false), or at the latest
  // watchdog + grace after the start (see probe_timing). Call on the run-loop thread, once
  // per task; destroying the task while it runs is safe (late results are dropped).
  kavrone::promise<void> probe();

  // The delays of the probe in milliseconds. ipp_timeout: each Get-Printer-Attributes request
  // (--airprint-probe-timeout when given on the command line, else 3000; a text that is no
  // 32-bit decimal also gives 3000); watchdog: when a probe still running is reported as hung;
  // grace: how long after that it is ended.
  struct probe_timing {
    std::uint32_t ipp_timeout = 3000;
    std::uint32_t watchdog = 30000;
    std::uint32_t grace = 5000;
  };
  static probe_timing default_probe_timing();
  void set_probe_timing(const probe_timing& timing) noexcept { timing_ = timing; }

  // The probe's steps, each usable alone. The connection's addresses: "ipp" and "net" by
  // name resolution, "dnssd" by a DNS-SD resolve of the instance; EINVAL for other schemes.
  kavrone::promise<std::vector<kavrone::ip::address>> resolve_connection();
  // IPP on every address at once; the first printer wins. Fails (ETIMEDOUT) only when the
  // last failure was a time-out.
  kavrone::promise<void> probe_airprint(const std::vector<kavrone::ip::address>& addresses);
  // eSCL's scanner status on every IPv4 address; always succeeds.
  kavrone::promise<void> probe_airscan(const std::vector<kavrone::ip::address>& addresses);
  // SNMP on every address; always succeeds.
  kavrone::promise<void> probe_snmp(const std::vector<kavrone::ip::address>& addresses);
  // Page count and markers of one address from the Printer MIB (snmp.cpp).
  static kavrone::promise<print::printer> probe_snmp_address(const kavrone::ip::address& address);

  // The step names the watchdog reports, in order ("resolve connection", "probe airprint",
  // ..., "resolve (ok)" / "resolve probe error" / "resolve connection error").
  const std::vector<std::string>& steps() const noexcept { return *steps_; }

private:
  kavrone::uri first_;
  kavrone::uri second_;
  print::printer description_;
  probe_timing timing_ = default_probe_timing();
  std::shared_ptr<std::vector<std::string>> steps_ = std::make_shared<std::vector<std::string>>();
  // Held while the task lives: a pending DNS-SD resolve.
  std::shared_ptr<void> resolve_handle_;
  // Probe callbacks hold a weak reference: once the task is gone, their results are dropped.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
  bool settled_ = false;
};

// Prints a spooled document for a user of the server; one JSON line of the job record after
// each change of its state, then 0 whatever happened to the job. The options are fitted to the
// printer when the task is made: a monochrome printer (bpp 8) turns 24 into 8, a printer with
// a single side supported prints one-sided.
class print_job : public task {
public:
  print_job(const user& owner, const kavrone::ip::address& address, const ipp::printer& printer,
            const ipp::job::options& options, const std::string& path);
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

// Cancels one job (the printer's name, the job's id); writes nothing. 0 once cancelled,
// -32016 when the queue or the job does not exist, -32603 for any other failure: the agent
// judges the cancellation by the exit status alone.
class cancel_job : public task {
public:
  cancel_job(const ipp::printer& printer, const ipp::job& job) : printer_(printer), job_(job) {}
  const ipp::printer& printer() const noexcept { return printer_; }
  const ipp::job& job() const noexcept { return job_; }

private:
  ipp::printer printer_;
  ipp::job job_;
};

// Prints a file, or the built-in test page when the path is empty, and writes
// "job state is N" for each change of the job's state; 0 whatever happened. The format comes
// from the path's extension, letter case counting: pdf, png, jpg, jpeg, gif; "" for any other.
class test_job : public task {
public:
  test_job(const std::string& printer, const std::string& path);
  const std::string& printer() const noexcept { return printer_; }
  const std::string& path() const noexcept { return path_; }
  const std::string& format() const noexcept { return format_; }

private:
  std::string printer_;
  std::string path_;
  std::string format_;
};

// --- the platform's job tasks (linux/print_linux.cpp), printing through CUPS ---------------

class print_job_linux : public print_job {
public:
  using print_job::print_job;
  void run(reply_t reply) override;
};

class cancel_job_linux : public cancel_job {
public:
  using cancel_job::cancel_job;
  void run(reply_t reply) override;
};

class test_job_linux : public test_job {
public:
  using test_job::test_job;
  void run(reply_t reply) override;
};

// The machine's inventory and its network printers as one JSON object (network_probe.h).
class probe : public task {
public:
  // Printer devices by address: (printer name, driver name); the first entry of an address stays.
  using device_map = std::map<kavrone::ip::address, std::pair<std::string, std::string>>;

  void run(reply_t reply) override;

  // The platform's sources.
  virtual kavrone::promise<kavrone::any> installed_software() = 0;
  virtual kavrone::promise<device_map> network_printers() = 0;

  kavrone::promise<kavrone::any> probe_printers(const device_map& devices);
  kavrone::promise<kavrone::any> probe_airprint(const kavrone::ip::address& address);
  kavrone::promise<kavrone::any> probe_airscan(const kavrone::ip::address& address);
  kavrone::promise<kavrone::any> probe_mdns(const kavrone::ip::address& address);
  kavrone::promise<kavrone::any> query_mdns(const kavrone::ip::address& address, const std::string& type);

  // The bound on each IPP, eSCL and DNS request of the probe.
  std::chrono::milliseconds request_timeout() const noexcept { return request_timeout_; }
  void set_request_timeout(std::chrono::milliseconds t) noexcept { request_timeout_ = t; }

private:
  std::chrono::milliseconds request_timeout_{3000};
  // Resolvers and connections of requests under way: they outlive their own callbacks.
  std::vector<std::shared_ptr<void>> held_;
};

// dpkg-query's packages and cupsd's queues (linux/probe_linux.cpp).
class probe_linux : public probe {
public:
  kavrone::promise<kavrone::any> installed_software() override;
  kavrone::promise<device_map> network_printers() override;
};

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

// --- the platform's printer tasks (linux/lookup_linux.cpp, linux/vesper_linux.cpp) ---------

class lookup_printers_linux : public lookup_printers {
public:
  void run(reply_t reply) override;
};

class lookup_printer_linux : public lookup_printer {
public:
  using lookup_printer::lookup_printer;
  void run(reply_t reply) override;
};

class install_vesper_queue_linux : public install_vesper_queue {
public:
  using install_vesper_queue::install_vesper_queue;
  void run(reply_t reply) override;
};

class remove_vesper_queue_linux : public remove_vesper_queue {
public:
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
