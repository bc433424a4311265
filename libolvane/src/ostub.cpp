/*
 * Carries conductor calls to a master over one shared connection. Most methods pass the
 * connection, their arguments and the callback straight to the matching type in conductor_methods.
 * The role login without a text does more: it waits until the TLS session's certificates are
 * known, sends a proof of the site key bound to them, and checks the token in the reply before the
 * caller sees it. Destroying a stub closes its connection.
 */
#include "libolvane/stub.h"

#include <string>
#include <utility>

#include "kavrone/log.h"
#include "kavrone/notification.h"
#include "kavrone/tls.h"
#include "libolvane/conductor_methods.h"
#include "libolvane/site_key.h"
#include "oconductor_log.h"

namespace olvane {

namespace {

namespace cm = conductor_methods;

kavrone::log::marker& application_category() { return log_markers::application; }
kavrone::log::marker& sync_category() { return log_markers::sync; }

// Cleared by the first init(): one sleep subscription per process, however many stubs.
bool sleep_subscription_owed = true;

// Null when the socket has no filter named "tls" or that filter is of another type; callers take
// null to mean a plain connection.
kavrone::tls::filter* tls_of(const kavrone::connection& c) {
  return dynamic_cast<kavrone::tls::filter*>(c.socket().find_filter("tls"));
}

// The role login's reply: the token counts only when this site's key signed it and it makes
// the role an administrator, as the master's tokens do. Anything else came from a peer that
// does not hold the key (one that answers every login), whatever its status says.
void accept_role_token(const std::string& master, kavrone::error_t code, const std::string& message,
                       const kavrone::any& result, const conductor::login_callback& cb) {
  // A failed login has no token to check, so its code and message go on unchanged.
  if (code != kavrone::error_t::ok) {
    cm::login_root::read_reply(code, message, result, cb);
    return;
  }
  auth_token token;
  // The token's text is the first element of the result. The administrator flag is looked at only
  // once accept() has succeeded, so a rejected token's contents decide nothing.
  const kavrone::error_t accepted = auth_token::accept(kavrone::rpc_method::element(result, 0).text(), token);
  if (accepted != kavrone::error_t::ok || !token.administrator) {
    // Tested in this order because the last text is right only when accept() succeeded: expired
    // first, then any other refusal, then a valid token without administrator rights.
    const char* what = accepted == kavrone::error_t::expired ? "an expired token"
                       : accepted != kavrone::error_t::ok    ? "a token the site key did not sign"
                                                             : "a token that is no administrator's";
    KLOG_WARNING("the master at % answered the role login with %: not accepted", master, what);
    // The caller gets an empty token and user, so nothing the peer sent is passed on.
    cb(kavrone::error_t::bad_token, auth_token(), user());
    return;
  }
  cm::login_root::read_reply(code, message, result, cb);
}

// Sends the proof of the site key for this session: over TLS its digests are known once the
// handshake is over, which the caller has waited for.
void send_role_login(const std::shared_ptr<kavrone::rpc::connection>& c, const olvane::role& role,
                     const olvane::version& version, const kavrone::machine& machine, conductor::login_callback cb) {
  // Taken as text now, so that the reply's callback can name the master without holding the
  // connection.
  const std::string master = c->socket().peer().to_string();
  // Both stay empty on a plain connection, and the proof then covers no certificates. The own
  // digest is set only after the server's is known to be there, since login_proof() refuses an own
  // digest without a server one.
  std::string server_sha256, own_sha256;
  if (const auto* tls = tls_of(*c)) {
    server_sha256 = tls->peer_certificate_sha256();
    if (server_sha256.empty()) {
      // The handshake did not finish (the connection went meanwhile): nothing to prove over.
      KLOG_WARNING("no TLS session with the master at %: not logging in", master);
      cb(kavrone::error_t::network_error, auth_token(), user());
      return;
    }
    own_sha256 = kavrone::tls::server_certificate_sha256();
  }
  // On success this is the proof prefix, the own digest in hex (possibly empty), a colon and 64
  // hex digits of MAC. An empty text means there is no proof, and no request is sent.
  std::string proof = site_key::login_proof(server_sha256, own_sha256);
  if (proof.empty()) {
    KLOG_WARNING("no site key: unable to log in at the master at %", master);
    cb(kavrone::error_t::permission_denied, auth_token(), user());
    return;
  }
  // The callback is moved into the reply handler here; each early return above has already called
  // it with an error.
  c->send_request(cm::login_root::path(), cm::login_root::write_params(role, proof, version, machine),
                  [master, cb = std::move(cb)](kavrone::error_t code, const std::string& message,
                                               const kavrone::any& result) {
                    accept_role_token(master, code, message, result, cb);
                  });
}

}  // namespace

stub::stub(std::shared_ptr<kavrone::rpc::connection> connection) : connection_(std::move(connection)) {
  // Reads the member, not the parameter, which the initializer has moved from.
  KLOG_CAT(application_category(), "connection: %", static_cast<const void*>(connection_.get()));
  init();
}

// Closes the connection even when others still share it, so a stub must outlive the calls made
// through it.
stub::~stub() {
  KLOG_CAT(application_category(), "");
  if (connection_) connection_->close();
}

void stub::init() {
  if (!sleep_subscription_owed) return;
  // Cleared before subscribing, so later stubs return at once.
  sleep_subscription_owed = false;
  // The handler captures nothing, so it doesn't depend on the stub that happened to subscribe it,
  // which may be long gone when the event comes.
  kavrone::notification::shared().subscribe(
      kavrone::notification::local_resource(), 0, "process_sleep_event",
      [](const kavrone::any&) {
        KLOG_CAT(application_category(), "caught sleep event");
        return true;
      },
      {});
}

conductor::pointer conductor::create(std::shared_ptr<kavrone::rpc::connection> connection) {
  // Deletes through the base type, so conductor's destructor has to be virtual for ~stub() to run
  // and close the connection.
  return pointer(new stub(std::move(connection)), [](conductor* c) { delete c; });
}

void stub::four11(four11_callback cb) { cm::four11::call(connection_, std::move(cb)); }

// The argument types choose the kind of login: name and password, pin, machine alone, token, or
// role. Each overload sends a different request but reports through the same callback type.
void stub::login(const std::string& name, const std::string& password, const std::string& extra,
                 const kavrone::machine& machine, login_callback cb) {
  cm::login_user::call(connection_, name, password, extra, machine, std::move(cb));
}
void stub::login(const std::string& pin, const kavrone::machine& machine, login_callback cb) {
  cm::login_pin::call(connection_, pin, machine, std::move(cb));
}
void stub::login(const kavrone::machine& machine, login_callback cb) {
  cm::login_machine::call(connection_, machine, std::move(cb));
}
void stub::login(const auth_token& token, const kavrone::machine& machine, login_callback cb) {
  cm::login_token::call(connection_, token, machine, std::move(cb));
}
// A given text is sent as it stands, and its reply doesn't pass through accept_role_token(). An
// empty text asks for the site key proof instead.
void stub::login(const olvane::role& role, const std::string& text, const olvane::version& version,
                 const kavrone::machine& machine, login_callback cb) {
  // A null connection also takes this way, because the steps below dereference it.
  if (!text.empty() || !connection_) {
    cm::login_root::call(connection_, role, text, version, machine, std::move(cb));
    return;
  }
  // A client's handshake starts with its first bytes: a no-op round trip brings the session's
  // certificates, unless an earlier call has already done so.
  const auto* tls = tls_of(*connection_);
  // No wait is needed on a plain connection, which has no certificates, or when the peer's digest
  // is already known.
  if (tls == nullptr || !tls->peer_certificate_sha256().empty()) {
    send_role_login(connection_, role, version, machine, std::move(cb));
    return;
  }
  // Weak, so that the waiting callback doesn't itself keep the connection alive.
  std::weak_ptr<kavrone::rpc::connection> weak = connection_;
  cm::noop::call(connection_, [weak, role, version, machine, cb = std::move(cb)](kavrone::error_t code) {
    const auto c = weak.lock();
    // A round trip that succeeded is of no use once the connection is gone, so it becomes a
    // network error; a code that already tells of a failure is kept.
    if (code == kavrone::error_t::ok && !c) code = kavrone::error_t::network_error;
    if (code != kavrone::error_t::ok) {
      cb(code, auth_token(), user());
      return;
    }
    // The digests are read afresh there, so a session that still shows no peer certificate ends in
    // an error rather than a proof without one. The callback is copied, as captures are const in
    // this lambda.
    send_role_login(c, role, version, machine, cb);
  });
}
void stub::nslookup(const auth_token& token, const dns::dname& host, addresses_callback cb) {
  cm::nslookup::call(connection_, token, host, std::move(cb));
}
void stub::set_admin_password(const auth_token& token, const std::string& password, done_callback cb) {
  cm::set_admin_password::call(connection_, token, password, std::move(cb));
}
void stub::set_admin_password2(const auth_token& token, const std::string& current, const std::string& password,
                               done_callback cb) {
  cm::set_admin_password2::call(connection_, token, current, password, std::move(cb));
}
void stub::subscribe(const auth_token& token, const std::vector<std::string>& events, const std::string& method,
                     identifier_callback cb) {
  cm::subscribe::call(connection_, token, events, method, std::move(cb));
}
void stub::unsubscribe(const auth_token& token, const std::uint64_t& id, done_callback cb) {
  cm::unsubscribe::call(connection_, token, id, std::move(cb));
}
void stub::changes(const auth_token& token, const std::string& table, const std::string& method,
                   const kavrone::any& value, identifier_callback cb) {
  cm::changes::call(connection_, token, table, method, value, std::move(cb));
}
void stub::cancel_changes(const auth_token& token, const std::uint64_t& id, done_callback cb) {
  cm::cancel_changes::call(connection_, token, id, std::move(cb));
}
void stub::register_tunnel_provider(const auth_token& token, const std::string& provider, done_callback cb) {
  cm::register_tunnel_provider::call(connection_, token, provider, std::move(cb));
}
void stub::unregister_tunnel_provider(const auth_token& token, const std::string& provider, done_callback cb) {
  cm::unregister_tunnel_provider::call(connection_, token, provider, std::move(cb));
}
void stub::tunnel_notification(const auth_token& token, const std::string& provider, const kavrone::any& message,
                               done_callback cb) {
  cm::tunnel_notification::call(connection_, token, provider, message, std::move(cb));
}
void stub::tunnel_request(const auth_token& token, const std::string& provider, const kavrone::any& request,
                          value_callback cb) {
  cm::tunnel_request::call(connection_, token, provider, request, std::move(cb));
}
void stub::create_sync_token(const auth_token& token, const std::vector<std::string>& scopes,
                             const kavrone::ip::address& address, const kavrone::location& location,
                             text_callback cb) {
  cm::create_sync_token::call(connection_, token, scopes, address, location, std::move(cb));
}
void stub::sync(const auth_token& token, const std::string& sync_token, sync_callback cb) {
  // Only the log line depends on there being a connection; the call below is made either way.
  if (connection_) KLOG_CAT(sync_category(), "delta_sync : sync token %", sync_token);
  cm::sync::call(connection_, token, sync_token, std::move(cb));
}
void stub::update_sync_token(const auth_token& token, const std::string& sync_token, const bool& add,
                             const std::string& scope, const kavrone::ip::address& address,
                             const kavrone::location& location, text_callback cb) {
  cm::update_sync_token::call(connection_, token, sync_token, add, scope, address, location, std::move(cb));
}
void stub::create_object(const auth_token& token, const kavrone::any& object, write_callback cb) {
  cm::create_object::call(connection_, token, object, std::move(cb));
}
void stub::reserve_object(const auth_token& token, const std::string& table, write_callback cb) {
  cm::reserve_object::call(connection_, token, table, std::move(cb));
}
// The form with three values goes out as update_object_2, a separate request from the
// update_object of the overload below; a change to one doesn't reach the other.
void stub::update_object(const auth_token& token, const kavrone::any& object, const kavrone::any& second,
                         const kavrone::any& third, write_callback cb) {
  cm::update_object_2::call(connection_, token, object, second, third, std::move(cb));
}
void stub::update_object(const auth_token& token, const kavrone::any& object, write_callback cb) {
  cm::update_object::call(connection_, token, object, std::move(cb));
}
void stub::update_objects(const auth_token& token, const kavrone::any& updates, value_callback cb) {
  cm::update_objects::call(connection_, token, updates, std::move(cb));
}
void stub::delete_object(const auth_token& token, const kavrone::any& object, done_callback cb) {
  cm::delete_object::call(connection_, token, object, std::move(cb));
}
// This and revs() hand back a promise instead of taking a callback, so the caller gets both the
// result and any waiting through the returned object.
kavrone::promise<std::vector<kavrone::any>> stub::archives(const auth_token& token, const std::string& table,
                                                           const std::uint64_t& oid, const time_point& since) {
  return cm::archives::call(connection_, token, table, oid, since);
}
kavrone::promise<std::vector<revision>> stub::revs(const auth_token& token, const std::string& table,
                                                   const std::uint64_t& head, const time_point& since) {
  return cm::revs::call(connection_, token, table, head, since);
}
void stub::update_location(const auth_token& token, const kavrone::location& location, done_callback cb) {
  cm::update_location::call(connection_, token, location, std::move(cb));
}
void stub::rendezvous(const auth_token& token, const std::string& rendezvous_token, const std::string& path,
                      rendezvous_callback cb) {
  cm::rendezvous::call(connection_, token, rendezvous_token, path, std::move(cb));
}
void stub::discover(const auth_token& token, const kavrone::uri& uri, services_callback cb) {
  cm::discover::call(connection_, token, uri, std::move(cb));
}
// The role login makes this same request itself, through cm::noop, to bring a TLS handshake to its
// end.
void stub::noop(done_callback cb) { cm::noop::call(connection_, std::move(cb)); }

}  // namespace olvane
