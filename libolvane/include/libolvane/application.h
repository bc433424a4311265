#pragma once
// The one application object of a program built on the object library: the command-line
// application (kavrone::application) and the binder to a server role in one, with the
// program's in-memory object database, its login token and the calls that wait for it.
//
//   class agent : public olvane::application {
//   public:
//     agent() : olvane::application("agent", dns::dname("_olvane-master._tcp")) {}
//     type_t type() const override { return type_t::agent; }
//     ...
//   };
//   app.create_object(record, [](kavrone::error_t status, std::uint64_t oid, std::uint64_t clock) {...});
//
// Every write goes to the master's conductor through get(): the call waits for a connection
// and a login, then runs with the token. A waiting call that is not run within the RPC
// request time-out (kavrone::rpc::manager::request_timeout) runs with a conductor that has
// no connection, so its completion gets network error (-32010) instead of never coming.
//
// The first waiting call starts the login that fits type(): login_root for a role, a machine
// login otherwise. A refused role login drops the connection and tries again 5000 ms later.
// A held token whose expiration has passed counts as none: the master refuses it anyway.
//
// Everything runs on the run-loop thread.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/application.h"
#include "kavrone/error.h"
#include "kavrone/ip.h"
#include "kavrone/runloop.h"
#include "libdns/dname.h"
#include "libolvane/auth_token.h"
#include "libolvane/binder.h"
#include "libolvane/class_setup.h"
#include "libolvane/conductor.h"
#include "libolvane/role.h"
#include "libolvane/site.h"
#include "libolvane/user.h"
#include "libolvane/version.h"

namespace olvane {

class host;

// The program's role; 4 (role::unknown) is a program without one.
using application_type_t = role;

// The role service types, each made on first use: "_olvane-master._tcp",
// "_olvane-repeater._tcp", "_olvane-agent._tcp".
const dns::dname& master_service_type();
const dns::dname& repeater_service_type();
const dns::dname& agent_service_type();

// Whether a peer at `a` is on this machine: loopback in each form a socket may report it
// (127.0.0.0/8, ::1, and 127.0.0.0/8 mapped into IPv6, an IPv4 client of a dual-stack
// listener). What the methods that only a local peer may call ask of the peer's address.
bool on_this_machine(const kavrone::ip::address& a);

class application : public kavrone::application, public binder {
public:
  using type_t = application_type_t;
  using getter = std::function<void(conductor&, const auth_token&)>;
  using write_completion = conductor::write_callback;
  using done_completion = conductor::done_callback;
  using sync_token_completion = std::function<void(const std::string& sync_token)>;
  using credentials_completion =
      std::function<void(const std::string& name, const std::string& password, const std::string& extra)>;
  using token_completion = std::function<void(const auth_token& token)>;

  // The helper program's form: aimed at the repeater's service type; queues the task that
  // forwards every log line to on_log. Only the tasks that synchronise objects need the local
  // database; making its tables is most of a short task's start.
  explicit application(std::string name, bool with_database = true);
  // A role aimed at `target` (the master's service type for the agent and the repeater).
  application(std::string name, dns::dname target);
  // The master's form: bound to its own conductor (not owned), no database set-up here.
  application(std::string name, conductor* own);
  ~application() override;

  // --- virtual operations, in slot order ---------------------------------------------

  // Drops the completion; a program's own run loop lives in its override.
  void run(completion_t completion) override;
  // role::unknown (4); the roles return theirs.
  virtual type_t type() const;
  // The role's service type for master, repeater and agent, an empty name otherwise; the
  // first call in the process decides, later calls return that value.
  virtual const dns::dname& service_type();
  // Obtains a sync token and passes its text to the completion (start calls it with "").
  virtual void create_sync_token(const std::string& text, sync_token_completion completion) = 0;
  // A machine login was refused and no token came from request_token: calling the
  // completion starts a user login with the three strings.
  virtual void request_credentials(const site& s, credentials_completion completion) = 0;
  // The automatic login of a program without a role failed: a completion given a token of
  // a non-zero user accepts it.
  virtual void request_token(const site& s, token_completion completion) = 0;
  // login_user with the three strings.
  virtual void login(const std::string& name, const std::string& password, const std::string& extra);
  // login_machine; a refusal asks request_credentials.
  virtual void login();
  // login_root proving the site key (site_key.h): through a conductor over a connection the
  // text is left empty for the stub, which proves the key over that session's certificates;
  // to a conductor of this process it is the proof of a link without TLS. A refusal, and a
  // reply whose token the site key did not sign, drop the connection and try again after
  // login_retry_delay.
  virtual void login(type_t type, const version& v);
  // The login that a first waiting call starts: login_root for a role, else the machine
  // login with request_token and request_credentials behind it.
  virtual void login(const site& s);
  // Opens ":memory:" and sets up the persistent classes; database error when one fails
  // (the class is named at ERROR, the later ones are left out).
  virtual kavrone::error_t setup_database();
  // The outcome of a login.
  virtual void on_result(kavrone::error_t status, const user& u);
  // A successful sync reply arrived; its events are not applied yet.
  virtual void sync_will_finish(std::uint32_t count);
  virtual void object_was_added(const kavrone::any& value);
  virtual void object_was_updated(const kavrone::any& value);
  virtual void object_was_removed(const kavrone::any& value);
  virtual void host_was_created(const host& h);
  virtual void host_was_updated(const host& previous, const host& current);
  // After each successful sync reply, with the number of them since the last failure.
  virtual void sync_did_finish(std::uint32_t count);
  // "/olvane/sleep": tells the conductor stub (and whoever listens) that the process sleeps.
  virtual void sleep(const kavrone::any& params);
  // The user-interface notifications; each goes to send().
  virtual void on_sync(const kavrone::any& a, const kavrone::any& b, const kavrone::any& c);
  virtual void on_log(std::int32_t level, const std::string& text);
  virtual void send_close_notification();
  // The sink of every notification the application sends; nothing in the base.
  virtual void send(const kavrone::any& message);

  // --- calls that need the login ---------------------------------------------------------

  // Runs f(conductor, token) at once when connected and logged in; otherwise f waits for
  // the connection and the login, or until the request time-out, after which it runs with a
  // conductor without connection.
  template <class F>
  void get(F f) {
    get_getter(getter(std::move(f)));
  }
  // Runs every waiting call, oldest first, with `c` and the held token.
  void run_getters(conductor& c, const auth_token& t);

  // Obtains a sync token and starts the synchronisation with it. A database whose set-up
  // failed is only reported.
  void start();
  // One synchronisation request with `sync_token`, once logged in. Each successful reply is
  // applied in one transaction (olvane::sync::apply) and the next request carries its token;
  // -32000 refreshes the token through update_sync_token; a refused login token (-32017) is
  // dropped and start runs again after sync_retry_delay; any other failure, a reply that
  // could not be stored included, sends the same token again after sync_retry_delay.
  void sync(const std::string& sync_token);

  // This program's own service record of its role's type on this machine; 0 until there is
  // one (looked up again on each call until found, and again once the row found is gone).
  std::uint64_t oid();

  // --- object requests to the master -----------------------------------------------------

  void create_object(const kavrone::any& object, write_completion completion);
  void reserve_object(const std::string& table, write_completion completion);
  void update_object(const kavrone::any& object, write_completion completion);
  // The object named by its "table" and "oid", updated when `precondition` holds.
  void update_object(const kavrone::any& object, const kavrone::any& precondition, const kavrone::any& mutator,
                     write_completion completion);
  void delete_object(const kavrone::any& object, done_completion completion);
  // Carries no token, but waits for a login like the others.
  void noop(done_completion completion);

  // "--group", registered before the command line is parsed.
  static kavrone::application::option& group_option();

  // The delay before a refused role login is tried again.
  static constexpr std::chrono::milliseconds login_retry_delay{5000};
  // The delay before a failed synchronisation request is sent again.
  static constexpr std::chrono::milliseconds sync_retry_delay{5000};

  // A token is held: a non-zero user whose expiration has not passed.
  bool has_token() const;
  const auth_token& token() const noexcept { return m_auth_token; }
  std::size_t waiting() const noexcept { return m_getters.size(); }
  // The outcome of the last database set-up (ok for the master's form until it sets up its own).
  kavrone::error_t database_status() const noexcept { return database_status_; }

protected:
  void on_binder_ok() override;
  void on_binder_disconnected() override;

  // Non-template body of get().
  void get_getter(getter f);
  // What setup_database does with a list of classes: opens ":memory:", starts the logical
  // clock at 1 and sets the classes up in order, stopping at the first that fails (named
  // at ERROR). The outcome is kept for start().
  kavrone::error_t setup_classes(const std::vector<class_entry>& classes);

  std::deque<getter> m_getters;
  auth_token m_auth_token;
  std::shared_ptr<void> host_created_;
  std::shared_ptr<void> host_updated_;
  std::uint32_t sync_count_ = 0;
  std::uint64_t gestalt_oid_ = 0;

private:
  struct pending;

  void construct(bool with_database);
  void accept_token(const auth_token& token);
  // The sync reply handler: `sent` is the token of the request, `next` the reply's.
  void on_sync_reply(kavrone::error_t status, const std::string& sent, const std::string& next,
                     const kavrone::any& events);
  // ERROR line, sync count 0, and `sync_token` again after sync_retry_delay.
  void retry_sync(kavrone::error_t status, const std::string& sync_token);
  void expire(const std::shared_ptr<pending>& p);

  kavrone::error_t database_status_ = kavrone::error_t::ok;
  // Callbacks that may outlive the application hold this weakly.
  std::shared_ptr<application*> app_self_ = std::make_shared<application*>(this);
};

}  // namespace olvane
