/*
 * Connects a program to a conductor, logs it in and keeps its local in-memory database
 * synchronised. Calls that need a login go through get(), which runs them at once when connection
 * and token are there and otherwise holds them in m_getters until accept_token() stores a token
 * and drains the queue. start() obtains a sync token, and each good reply to sync() supplies the
 * token of the next request, so the loop feeds itself; failures come back after a delay. Callbacks
 * for logins, synchronisation and timers hold app_self_ weakly and do nothing once it is gone.
 */
#include "libolvane/application.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "kavrone/database.h"
#include "kavrone/log.h"
#include "kavrone/logical_clock.h"
#include "kavrone/machine.h"
#include "kavrone/notification.h"
#include "kavrone/path.h"
#include "kavrone/rpc.h"
#include "kavrone/tls.h"
#include "kavrone/uri.h"
#include "libolvane/class_setup.h"
#include "libolvane/host.h"
#include "libolvane/log_categories.h"
#include "libolvane/service.h"
#include "libolvane/settings.h"
#include "libolvane/site_key.h"
#include "libolvane/stub.h"
#include "libolvane/sync.h"

namespace olvane {

namespace cat = log::categories;

// Covers the three forms a loopback peer can have: 127.x.y.z, the IPv6 loopback address, and an
// IPv4 loopback address mapped into IPv6. An address that is neither v4 nor v6 counts as remote.
bool on_this_machine(const kavrone::ip::address& a) {
  const auto& b = a.bytes();
  if (a.is_v4()) return b[0] == 127;
  if (!a.is_v6()) return false;
  if (a.is_loopback_v6()) return true;
  constexpr std::array<std::uint8_t, 12> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(mapped.begin(), mapped.end(), b.begin()) && b[12] == 127;
}

// --- role text ------------------------------------------------------------------------------

std::ostream& operator<<(std::ostream& os, role r) {
  switch (r) {
    case role::master:
      return os << "master";
    case role::repeater:
      return os << "repeater";
    case role::agent:
      return os << "agent";
    default:
      return os << "unknown";
  }
}

const std::string& to_string(role r) {
  // Filled per value on first use; the references handed out stay valid for the process.
  static std::array<std::string, 5> texts;
  static const std::string none;
  const auto value = static_cast<std::int32_t>(r);
  // The bound matches the five slots of texts: 4 is the last valid index, while -1 or 5 gets the
  // shared empty string and never indexes outside the array.
  if (value < 0 || value > 4) return none;
  auto& text = texts[static_cast<std::size_t>(value)];
  if (text.empty()) text = kavrone::to_string(r);
  return text;
}

// This and the two functions below build their name at the first call, so it is ready even for
// another file's static initialiser, and the reference stays valid for role_service_type() to
// point at.
const dns::dname& master_service_type() {
  static const dns::dname type("_olvane-master._tcp");
  return type;
}
const dns::dname& repeater_service_type() {
  static const dns::dname type("_olvane-repeater._tcp");
  return type;
}
const dns::dname& agent_service_type() {
  static const dns::dname type("_olvane-agent._tcp");
  return type;
}

namespace {

// Null means that the role has no service type, so callers must test it: service_type() falls back
// to an empty name, and oid() logs an error and returns 0.
const dns::dname* role_service_type(role r) {
  switch (r) {
    case role::master:
      return &master_service_type();
    case role::repeater:
      return &repeater_service_type();
    case role::agent:
      return &agent_service_type();
    default:
      return nullptr;
  }
}

// Evaluated in the constructors' initialiser lists, where the binder base takes the text. A
// --group parsed after an application was constructed therefore does not reach that application's
// binder.
std::string group_value() {
  auto& group = application::group_option();
  return group.is_set() ? group.string_at_index(0) : std::string();
}

// Registered before main so that parse_command_line knows it.
[[maybe_unused]] const bool group_registered = (application::group_option(), true);

// The word that names each persistent class in the set-up failure line.
std::string_view class_word(const std::string& name) {
  static const std::pair<std::string_view, std::string_view> words[] = {
      {"olvane::configuration", "configuration"},
      {"olvane::service", "service"},
      {"olvane::subnet", "subnet"},
      {"olvane::user", "user"},
      {"olvane::rule", "rule"},
      {"olvane::logger::message", "message"},
      {"olvane::host", "host"},
      {"olvane::tag", "tag"},
      {"olvane::condition_template", "condition_template"},
      {"olvane::print::job", "job"},
      {"olvane::trash", "trash"},
  };
  for (const auto& [full, word] : words) {
    if (full == name) return word;
  }
  // A class outside the table is named in full. The view then points into the argument, so it must
  // not outlive that string.
  return name;
}

}  // namespace

// --- the waiting calls ----------------------------------------------------------------------

// One call of get(): it runs once, from a queue or from its time-out, whichever comes first.
struct application::pending {
  explicit pending(getter g) : f(std::move(g)) {}
  getter f;
  // Null until get_getter() creates the time-out, and null again once take() has cancelled it. A
  // call that runs at once never gets a timer.
  kavrone::runloop::event* timer = nullptr;
  // Goes from false to true once and is never set back; this is what keeps the getter from running
  // twice.
  bool done = false;

  // True when this call takes the getter (the other path then finds it done).
  bool take() {
    if (done) return false;
    done = true;
    if (timer) {
      kavrone::runloop::shared().cancel(timer);
      timer = nullptr;
    }
    return true;
  }
};

namespace {

// The form a waiting call has in m_getters, so that an expired one can be found and removed.
struct queued_getter {
  // The same pointer as the pending call, with its type erased. expire() compares it by identity
  // to find the one entry to remove.
  std::shared_ptr<void> entry;
  std::function<void(conductor&, const auth_token&)> run;
  // Makes the struct callable, so that it fits in a getter and target<queued_getter>() can still
  // recover it from there.
  void operator()(conductor& c, const auth_token& t) const { run(c, t); }
};

}  // namespace

// Has three outcomes. With a connection and a valid token f runs directly; with a connection alone
// it waits in m_getters for a login; and if neither comes in time, expire() runs it with an
// offline conductor. pending::take() decides which path gets it.
void application::get_getter(getter f) {
  KLOG_CAT(cat::application, "get...");
  auto p = std::make_shared<pending>(std::move(f));
  std::weak_ptr<application*> weak = app_self_;
  binder::get([weak, p](conductor& c, const site& s) {
    auto self = weak.lock();
    // The binder may call back long after the request. If the time-out has already run the getter,
    // queueing it now would only start a login that nobody waits for.
    if (!self || p->done) return;
    application& app = **self;
    KLOG_CAT(cat::application, "m_auth_token = %", app.m_auth_token);
    if (app.has_token()) {
      KLOG_CAT(cat::application, "calling success...");
      // take() comes before the call, so the timer is cancelled and the getter marked as done by
      // the time f runs.
      if (p->take()) p->f(c, app.m_auth_token);
      return;
    }
    KLOG_CAT(cat::application, "adding to getters...");
    app.m_getters.emplace_back(queued_getter{p, [p](conductor& c2, const auth_token& t) {
                                               if (p->take()) p->f(c2, t);
                                             }});
    // Only the first call to wait starts a login. With three calls waiting, the second and third
    // see sizes 2 and 3 and share the result of the first one's login.
    if (app.m_getters.size() == 1) app.login(s);
  });
  // Reached with done set when the binder had a connection ready and the token was valid: f has
  // already run, so no time-out is needed.
  if (p->done) return;
  // A call that cannot run now gets the RPC request time-out to find a connection and a login.
  const auto timeout = static_cast<std::uint64_t>(kavrone::rpc::manager::request_timeout().count());
  p->timer = kavrone::runloop::shared().create(timeout);
  if (!p->timer) return;
  std::weak_ptr<pending> weak_p = p;
  // The timer holds the call weakly, so it does not keep a getter and its captures alive after the
  // queue has let go of them.
  kavrone::runloop::shared().schedule(p->timer, timeout, [weak, weak_p](kavrone::runloop::event*) {
    auto self = weak.lock();
    auto entry = weak_p.lock();
    if (self && entry && !entry->done) (*self)->expire(entry);
  });
}

// Ends a call that waited too long. f still runs, so the caller gets an error through its normal
// completion instead of hearing nothing.
void application::expire(const std::shared_ptr<pending>& p) {
  if (!p->take()) return;
  // Left in m_getters it would keep later calls from starting a login.
  std::erase_if(m_getters, [&](const getter& g) {
    // target() gives null for a getter that holds some other callable; such entries stay in the
    // queue.
    const auto* q = g.target<queued_getter>();
    return q && q->entry == p;
  });
  KLOG_ERROR("no connection or login within the request time-out");
  // A stub without connection answers every call with network error.
  auto offline = conductor::create(nullptr);
  p->f(*offline, m_auth_token);
}

// Drains the queue in order of arrival. A getter that queues another call during the loop has it
// run in the same pass, because the loop ends only when the queue is empty.
void application::run_getters(conductor& c, const auth_token& t) {
  (void)t;
  while (!m_getters.empty()) {
    // Moved out and popped before it runs, so a getter that adds to or removes from m_getters
    // cannot disturb the one being executed.
    getter g = std::move(m_getters.front());
    m_getters.pop_front();
    // Passes the member and not the argument, so each getter sees the token as it stands at its
    // turn. An entry already run by its time-out does nothing here, since take() refuses it.
    if (g) g(c, m_auth_token);
  }
}

// User 0 stands for no login. Clearing that one field is therefore enough to make the next get()
// wait for a new login.
bool application::has_token() const {
  // An expired token is refused by the master: holding it would only earn refusals.
  return m_auth_token.user != 0 && !m_auth_token.is_expired();
}

// --- construction ---------------------------------------------------------------------------

application::application(std::string name, bool with_database)
    : kavrone::application(std::move(name)), binder(group_value(), repeater_service_type()) {
  construct(with_database);
  std::weak_ptr<application*> weak = app_self_;
  // The sink is added from the run loop and not here. The application may be gone by then, hence
  // the lock; in that case no sink is added.
  kavrone::runloop::shared().dispatch([weak] {
    auto self = weak.lock();
    if (!self) return;
    kavrone::log::add_sink("application", [weak](kavrone::log::level_t level, const std::string& text) {
      // Sending the notification logs it (at DEBUG), which would come back here.
      thread_local bool inside = false;
      if (inside) return;
      inside = true;
      if (auto s = weak.lock()) (*s)->on_log(static_cast<std::int32_t>(level), text);
      inside = false;
    });
  });
}

// Takes the service type to bind to from the caller. Unlike the constructor above it always sets
// up the database, and it adds no log sink, so on_log() is not fed from the log.
application::application(std::string name, dns::dname target)
    : kavrone::application(std::move(name)), binder(group_value(), std::move(target)) {
  construct(true);
}

// Gives the binder a conductor instead of a group and a service type, and sets up neither the
// local database nor a log sink.
application::application(std::string name, conductor* own) : kavrone::application(std::move(name)), binder(own) {
  construct(false);
}

// Shared by the three constructors. Settings come first, so log collector, authorities and peer
// limits are in place before the database, the host listeners and the RPC handlers are set up.
void application::construct(bool with_database) {
  settings::in_one_read([] {
    // The maker's log collector is an outside service: off unless its host is configured.
    if (const std::string host = settings::value("OLVANE_REMOTE_LOG_HOST", ""); !host.empty()) {
      kavrone::log::set_remote_uri(kavrone::uri("wss", host, 4312, "/logger").to_string());
    }
    // Every outside service is checked against these authorities (empty: the system's own).
    kavrone::tls::set_authority_file(kavrone::path(settings::value("OLVANE_OUTSIDE_CA_FILE", "")));
    settings::apply_peer_limits();
  });
  // While a constructor of this class runs, the derived part does not exist yet, so an override
  // could not be reached from here. The result is not lost: setup_classes() keeps it in
  // database_status_, which start() checks.
  if (with_database) application::setup_database();
  // Both host listeners capture this directly, unlike the callbacks that lock app_self_, so they
  // must not outlive the object. The destructor resets them.
  host_created_ = listen_create<host>([this](const host& h) {
    // The handler works on its own copy and so does not depend on the listener's record staying
    // unchanged while it runs. The update listener copies both of its records likewise.
    const host copy(h);
    host_was_created(copy);
  });
  host_updated_ = listen_update<host>([this](const host& previous, const host& current) {
    const host before(previous);
    const host after(current);
    host_was_updated(before, after);
  });
  auto& rpc = kavrone::rpc::manager::shared();
  rpc.bind_request("*", "/olvane/login", 2, [](const kavrone::any& params, kavrone::rpc::reply_function reply) {
    // Missing parameters become empty values instead of reads past the end of the array. So [5,
    // true] is answered with not_implemented, while [5] alone or ["x", true] gets invalid_params.
    const kavrone::any first = params.is_array() && params.size() > 0 ? params[0] : kavrone::any();
    const kavrone::any second = params.is_array() && params.size() > 1 ? params[1] : kavrone::any();
    // Nothing is done with a well-formed request either, but its caller is not left waiting.
    const bool valid = first.is_integer() && second.is_bool();
    kavrone::any response = kavrone::rpc::make_error(valid ? kavrone::error_t::not_implemented
                                                           : kavrone::error_t::invalid_params);
    reply(response, false);
  });
  std::weak_ptr<application*> weak = app_self_;
  rpc.bind_notification("*", "/olvane/sleep", 0, [weak](const kavrone::any& params) {
    // Sleep empties the resolver and ends every retry schedule: the machine's own power-event
    // notifier tells it, over loopback; a peer elsewhere could stall the process at will.
    const kavrone::rpc::manager::origin* from = kavrone::rpc::manager::shared().current_origin();
    // No known origin counts as remote: without a peer address there is nothing to show that the
    // sender is on this machine.
    if (from == nullptr || !on_this_machine(from->peer.address)) {
      KLOG_WARNING("dropping /olvane/sleep from %: only a peer on this machine may send it",
                   from != nullptr ? from->peer.to_string() : std::string("no peer"));
      return;
    }
    if (auto self = weak.lock()) (*self)->sleep(params);
  });
}

// Cuts the ways into the object first: log lines no longer reach on_log(), and the host listeners,
// which hold a plain this, are released. Calls still waiting are then dropped without being run.
application::~application() {
  kavrone::log::remove_sink("application");
  host_created_.reset();
  host_updated_.reset();
  m_getters.clear();
}

// One static option serves both the registration before main and group_value(), so a value parsed
// from the command line is the one the constructors read.
kavrone::application::option& application::group_option() {
  static kavrone::application::option option("--group", 1);
  return option;
}

// --- virtual operations ---------------------------------------------------------------------

void application::run(completion_t completion) { (void)completion; }

// The answer selects the login path. With unknown, login(const site&) logs in as a user; a derived
// class that returns master, repeater or agent gets the role login with its endless retry.
application::type_t application::type() const { return role::unknown; }

// The static is shared by the whole process: the type() of the first object asked fixes the name
// for every later call.
const dns::dname& application::service_type() {
  static const dns::dname type = [this] {
    const dns::dname* t = role_service_type(this->type());
    return t ? *t : dns::dname();
  }();
  return type;
}

kavrone::error_t application::setup_database() { return setup_classes(persistent_classes()); }

// Opens a fresh database and initialises the classes in the order given, stopping at the first
// failure. The outcome is both returned and kept in database_status_.
kavrone::error_t application::setup_classes(const std::vector<class_entry>& classes) {
  KLOG_CAT(cat::conductor, "setting up database...");
  auto& manager = kavrone::database::manager::instance();
  // The database lives in memory only, so no record survives the process and the content has to
  // come from synchronisation.
  manager.open(":memory:");
  // The database is new and empty, so its writes count from 1 again.
  auto& clock = kavrone::logical_clock::instance();
  // A second set-up in the same process finds the clock running and must reset it before it can
  // start from 1.
  if (clock.is_initialized()) clock.reset();
  clock.initialize(1);
  database_status_ = kavrone::error_t::ok;
  for (const auto& entry : classes) {
    // An entry without an initialize function counts as a failure. The manager is asked as well,
    // so a database error is caught even when the function itself returned true.
    const bool initialized = entry.initialize && entry.initialize();
    if (!initialized || manager.failed()) {
      KLOG_ERROR("database error % initializing % class", manager.error_string(manager.result_code()),
                 class_word(entry.name));
      database_status_ = kavrone::error_t::database_error;
      break;
    }
  }
  return database_status_;
}

// The hooks from here to sync_did_finish() do nothing by default. on_result() runs before
// accept_token(), so on success m_auth_token does not hold the new token yet.
void application::on_result(kavrone::error_t, const user&) {}
// Gets the count before the current reply is added, while sync_did_finish() gets it afterwards.
// For the first good reply after a failure the two receive 0 and 1.
void application::sync_will_finish(std::uint32_t) {}
void application::object_was_added(const kavrone::any&) {}
void application::object_was_updated(const kavrone::any&) {}
void application::object_was_removed(const kavrone::any&) {}
void application::host_was_created(const host&) {}
void application::host_was_updated(const host&, const host&) {}
void application::sync_did_finish(std::uint32_t) {}

// Turns the request into a notification inside this process; the parameters are not used.
void application::sleep(const kavrone::any&) {
  KLOG_INFO("");
  kavrone::notification::shared().publish(kavrone::notification::local_resource(), 0, 0, "process_sleep_event",
                                          kavrone::any());
}

// The RPC manager builds the message and the lambda hands it to send(). That does nothing in this
// class, so the three /ui notifications go out only where a derived class overrides it.
void application::on_sync(const kavrone::any& a, const kavrone::any& b, const kavrone::any& c) {
  kavrone::rpc::manager::shared().send_notification(
      "/ui/on_sync", {a, b, c}, [this](kavrone::any& message, const kavrone::rpc::send_completion&) { send(message); });
}

void application::on_log(std::int32_t level, const std::string& text) {
  kavrone::rpc::manager::shared().send_notification(
      "/ui/on_log", {kavrone::any(static_cast<std::int64_t>(level)), kavrone::any(text)},
      [this](kavrone::any& message, const kavrone::rpc::send_completion&) { send(message); });
}

void application::send_close_notification() {
  KLOG_CAT(cat::application, "sending close notification");
  kavrone::rpc::manager::shared().send_notification(
      "/ui/on_close", {}, [this](kavrone::any& message, const kavrone::rpc::send_completion&) { send(message); });
}

void application::send(const kavrone::any&) {}

// --- binder hooks ---------------------------------------------------------------------------

void application::on_binder_ok() { binder::on_binder_ok(); }

// With user at 0, has_token() is false, so a get() after the loss waits for a new login instead of
// sending the old token over a new connection.
void application::on_binder_disconnected() {
  binder::on_binder_disconnected();
  KLOG_CAT(cat::application_peer, "handling disconnected state");
  // The expiration date is kept; everything that names the login goes.
  m_auth_token.user = 0;
  m_auth_token.administrator = false;
  m_auth_token.address = kavrone::ip::address();
  m_auth_token.subnet = kavrone::ip::address();
}

// --- logins ---------------------------------------------------------------------------------

void application::accept_token(const auth_token& token) {
  // Stored before the queue is drained, because run_getters() hands out the member.
  m_auth_token = token;
  std::weak_ptr<application*> weak = app_self_;
  // Asks the binder again for a conductor, so the waiting calls run over the connection that
  // exists now and not over one remembered from the login request.
  binder::get([weak](conductor& c, const site&) {
    if (auto self = weak.lock()) (*self)->run_getters(c, (*self)->m_auth_token);
  });
}

// Reports success and failure alike through on_result(). A failure stores no token and schedules
// no retry here, so waiting calls stay queued until their time-out ends them.
void application::login(const std::string& name, const std::string& password, const std::string& extra) {
  std::weak_ptr<application*> weak = app_self_;
  binder::get([weak, name, password, extra](conductor& c, const site&) {
    c.login(name, password, extra, kavrone::machine::self(),
            [weak](kavrone::error_t status, const auth_token& token, const user& u) {
              auto self = weak.lock();
              if (!self) return;
              KLOG_CAT(cat::application, "login reply: % %", status, u.name());
              (*self)->on_result(status, u);
              if (status == kavrone::error_t::ok) (*self)->accept_token(token);
            });
  });
}

// Tries the machine's own identity first and asks for credentials only if that is refused. The
// refusal does not go to on_result(); the outcome of the credentials login does.
void application::login() {
  std::weak_ptr<application*> weak = app_self_;
  binder::get([weak](conductor& c, const site& s) {
    c.login(kavrone::machine::self(), [weak, s](kavrone::error_t status, const auth_token& token, const user& u) {
      auto self = weak.lock();
      if (!self) return;
      application& app = **self;
      KLOG_CAT(cat::application, "login reply: % %", status, u.name());
      if (status == kavrone::error_t::ok) {
        app.on_result(status, u);
        app.accept_token(token);
        return;
      }
      // The three strings are passed on in order as name, password and extra. The lock is taken
      // afresh because the answer may come after the application has gone.
      app.request_credentials(s, [weak](const std::string& a, const std::string& b, const std::string& c2) {
        if (auto again = weak.lock()) (*again)->login(a, b, c2);
      });
    });
  });
}

// Login of a service role. There is no one to ask for a password, so a refusal leads to the same
// login again, for as long as the application exists.
void application::login(type_t type, const version& v) {
  std::weak_ptr<application*> weak = app_self_;
  binder::get([weak, type, v](conductor& c, const site&) {
    // The site key is the login's credential, proved and never sent: the master refuses a
    // role that lacks it. Read at each try, so that a role started before its master finds
    // the master's new key. The stub proves it over its own session; a conductor of this
    // process is reached over no link at all.
    const std::string text = dynamic_cast<stub*>(&c) != nullptr ? std::string() : site_key::login_proof("", "");
    c.login(type, text, v, kavrone::machine::self(),
            [weak, type, v](kavrone::error_t status, const auth_token& token, const user& u) {
              auto self = weak.lock();
              if (!self) return;
              application& app = **self;
              KLOG_CAT(cat::application, "login reply: % %", status, u.name());
              app.on_result(status, u);
              if (status == kavrone::error_t::ok) {
                app.accept_token(token);
                return;
              }
              // The state goes to disconnected first, then a one-shot timer repeats the login with
              // the same type and version. Each refusal sets just one timer, so attempts do not
              // pile up.
              app.change_state(state_t::disconnected);
              kavrone::runloop::shared().schedule_oneshot_timer(
                  static_cast<std::uint64_t>(login_retry_delay.count()), [weak, type, v](kavrone::runloop::event*) {
                    if (auto again = weak.lock()) (*again)->login(type, v);
                  });
            });
  });
}

// Entry point for get_getter() when a call waits without a token. Service roles use the site key;
// other types try the machine's identity, then a token from request_token(), then credentials. The
// argument is not used, as the binder supplies the site with the connection.
void application::login(const site&) {
  const type_t t = type();
  if (t == role::master || t == role::repeater || t == role::agent) {
    login(t, version::current());
    return;
  }
  std::weak_ptr<application*> weak = app_self_;
  binder::get([weak](conductor& c, const site& s) {
    c.login(kavrone::machine::self(), [weak, s](kavrone::error_t status, const auth_token& token, const user& u) {
      auto self = weak.lock();
      if (!self) return;
      application& app = **self;
      if (status == kavrone::error_t::ok) {
        app.on_result(status, u);
        app.accept_token(token);
        return;
      }
      app.request_token(s, [weak, s](const auth_token& given) {
        auto again = weak.lock();
        if (!again) return;
        // User 0 means that request_token() had nothing to give, and only then are credentials
        // asked for. A token that was given is accepted without a call to on_result().
        if (given.user != 0) {
          (*again)->accept_token(given);
          return;
        }
        (*again)->request_credentials(s, [weak](const std::string& a, const std::string& b, const std::string& c2) {
          if (auto last = weak.lock()) (*last)->login(a, b, c2);
        });
      });
    });
  });
}

// --- synchronisation ------------------------------------------------------------------------

void application::start() {
  // Without its tables the program could not store what a reply brings, so the loop is not begun
  // at all.
  if (database_status_ != kavrone::error_t::ok) {
    KLOG_ERROR("the local database was not set up (%): not synchronising", database_status_);
    return;
  }
  std::weak_ptr<application*> weak = app_self_;
  create_sync_token(std::string(), [weak](const std::string& sync_token) {
    auto self = weak.lock();
    if (!self) return;
    KLOG_CAT(cat::sync, "got token: %", sync_token);
    (*self)->sync(sync_token);
  });
}

// Sends one request of the loop. get() holds it back until there is a login, so it may be called
// while disconnected.
void application::sync(const std::string& sync_token) {
  KLOG_CAT(cat::sync, "sync...");
  std::weak_ptr<application*> weak = app_self_;
  get([weak, sync_token](conductor& c, const auth_token& t) {
    if (!weak.lock()) return;
    KLOG_CAT(cat::sync, "sending sync request, sync token=%", sync_token);
    c.sync(t, sync_token,
           [weak, sync_token](kavrone::error_t status, const std::string& next, const kavrone::any& events) {
             // The token that was sent travels with the reply, so that on_sync_reply() can repeat
             // exactly this request.
             if (auto self = weak.lock()) (*self)->on_sync_reply(status, sync_token, next, events);
           });
  });
}

// Chooses the next step of the loop. Say A was sent and B came back: on ok with the events stored,
// B goes out next; if storing fails, A is repeated. On expired B is refreshed first, on bad_token
// a new login is needed, and any other status repeats A after the delay.
void application::on_sync_reply(kavrone::error_t status, const std::string& sent, const std::string& next,
                                const kavrone::any& events) {
  // Only the number of events is logged: a reply may hold thousands of records, and user
  // records carry secrets.
  KLOG_CAT(cat::sync, "received sync reply with status %, sync token=%, events=%", status, next,
           events.is_array() ? events.size() : std::size_t{0});
  if (status == kavrone::error_t::ok) {
    sync_will_finish(sync_count_);
    const sync::outcome applied = sync::apply(events);
    if (applied.error != kavrone::error_t::ok) {
      // Nothing of the reply was stored, so its token would skip the changes it carried: the
      // request that brought it goes out again.
      retry_sync(applied.error, sent);
      return;
    }
    // Reached only once the events are stored. Asking with the new token any earlier would move
    // past changes that the local database does not hold.
    this->sync(next);
    ++sync_count_;
    sync_did_finish(sync_count_);
    return;
  }
  // Any failed reply restarts the count, so it tells how many good replies came in a row.
  sync_count_ = 0;
  if (status == kavrone::error_t::expired) {
    std::weak_ptr<application*> weak = app_self_;
    get([weak, next](conductor& c, const auth_token& t) {
      if (!weak.lock()) return;
      c.update_sync_token(t, next, true, std::string(), kavrone::ip::address::v4_any(), kavrone::location(),
                          [weak, next](kavrone::error_t refreshed, const std::string& text) {
                            auto self = weak.lock();
                            if (!self) return;
                            // A refreshed token goes out at once. If the refresh fails, the old
                            // one is sent again after the delay, and a further expired status
                            // leads back to this refresh.
                            if (refreshed == kavrone::error_t::ok) {
                              (*self)->sync(text);
                            } else {
                              (*self)->retry_sync(refreshed, next);
                            }
                          });
    });
    return;
  }
  if (status == kavrone::error_t::bad_token) {
    // The master refuses the login itself: sending it again would be refused for ever. A new
    // login brings a new sync token as well.
    KLOG_ERROR("sync failed with status %...logging in again in % seconds", status,
               std::chrono::duration_cast<std::chrono::seconds>(sync_retry_delay).count());
    // Makes has_token() false, so the next get() queues its call and starts a login instead of
    // presenting the refused token.
    m_auth_token.user = 0;
    m_auth_token.administrator = false;
    m_auth_token.address = kavrone::ip::address();
    m_auth_token.subnet = kavrone::ip::address();
    std::weak_ptr<application*> weak = app_self_;
    kavrone::runloop::shared().schedule_oneshot_timer(static_cast<std::uint64_t>(sync_retry_delay.count()),
                                                      [weak](kavrone::runloop::event*) {
                                                        auto self = weak.lock();
                                                        if (!self) return;
                                                        KLOG_CAT(cat::sync, "starting the synchronisation again");
                                                        (*self)->start();
                                                      });
    return;
  }
  // The remaining errors say nothing against login or sync token, so the same request is repeated
  // and no change is skipped.
  retry_sync(status, sent);
}

void application::retry_sync(kavrone::error_t status, const std::string& sync_token) {
  sync_count_ = 0;
  // The log shows whole seconds, as duration_cast drops any fraction; the timer below gets the
  // delay in its own unit.
  KLOG_ERROR("sync failed with status %...retrying in % seconds", status,
             std::chrono::duration_cast<std::chrono::seconds>(sync_retry_delay).count());
  std::weak_ptr<application*> weak = app_self_;
  kavrone::runloop::shared().schedule_oneshot_timer(static_cast<std::uint64_t>(sync_retry_delay.count()),
                                                    [weak, sync_token](kavrone::runloop::event*) {
                                                      auto self = weak.lock();
                                                      if (!self) return;
                                                      KLOG_CAT(cat::sync, "trying to sync again");
                                                      (*self)->sync(sync_token);
                                                    });
}

// --- gestalt --------------------------------------------------------------------------------

std::uint64_t application::oid() {
  // A remembered oid is used only while its row is still in the local database, so each call costs
  // a lookup but cannot return the oid of a service that has been removed.
  if (gestalt_oid_ != 0) {
    bool present = false;
    // The flag is read on the next line, so this relies on the callback running before
    // find_by_oid() returns.
    service::find_by_oid(gestalt_oid_, [&present](const service&) { present = true; });
    if (present) return gestalt_oid_;
    // The master reaped the row while this program was away: the service it makes again
    // has a new oid, which everything it writes from now on must carry.
    gestalt_oid_ = 0;
  }
  const dns::dname* t = role_service_type(type());
  if (!t) {
    KLOG_ERROR("bad gestalt type: %", type());
    return 0;
  }
  // Looks for the service of this role on this very machine; the same role on another machine has
  // a row and an oid of its own.
  service::find_on_machine(*t, kavrone::machine::self(), [this](const service& s) {
    gestalt_oid_ = s.oid;
    return true;
  });
  // Still 0 when no row was found. Nothing is remembered then, so the next call searches again,
  // and callers must expect 0.
  return gestalt_oid_;
}

// --- object requests ------------------------------------------------------------------------

void application::create_object(const kavrone::any& object, write_completion completion) {
  get([object, completion = std::move(completion)](conductor& c, const auth_token& t) {
    // This and the requests below pass the token valid at the time of the call, not at the time of
    // queueing. If no login comes, the offline conductor receives the request and answers the
    // completion with a network error.
    c.create_object(t, object, completion);
  });
}

void application::reserve_object(const std::string& table, write_completion completion) {
  get([table, completion = std::move(completion)](conductor& c, const auth_token& t) {
    c.reserve_object(t, table, completion);
  });
}

void application::update_object(const kavrone::any& object, write_completion completion) {
  get([object, completion = std::move(completion)](conductor& c, const auth_token& t) {
    c.update_object(t, object, completion);
  });
}

void application::update_object(const kavrone::any& object, const kavrone::any& precondition,
                                 const kavrone::any& mutator, write_completion completion) {
  get([object, precondition, mutator, completion = std::move(completion)](conductor& c, const auth_token& t) {
    c.update_object(t, object, precondition, mutator, completion);
  });
}

void application::delete_object(const kavrone::any& object, done_completion completion) {
  get([object, completion = std::move(completion)](conductor& c, const auth_token& t) {
    c.delete_object(t, object, completion);
  });
}

// Sends no token, yet still goes through get(), so it waits for a login like the other requests.
void application::noop(done_completion completion) {
  get([completion = std::move(completion)](conductor& c, const auth_token&) { c.noop(completion); });
}

}  // namespace olvane
