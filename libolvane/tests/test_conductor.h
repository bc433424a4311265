#pragma once
// A conductor for the tests, the conductor peer, the fuzz target and the benchmark: every
// operation records one line ("<method> <arguments>", credentials left out) and answers with
// values derived from its arguments, so that a round trip shows both directions.
//
// Known logins: user "alice" / "alice-pw" (oid 42), administrator "admin" / "admin-pw"
// (oid 43), PIN "918273" (alice). Behaviours on request: tunnel_request to provider "silent"
// never answers; tunnel_notification to "twice" answers twice; create_object of an object
// named "exists" fails with already exists and the existing oid 77; archives and revs of
// table "fail" are rejected with not exist; discover of a URI whose host is "none" finds
// nothing. A role login (login_root) is answered with an administrator token whatever its
// text; its line shows whether the text proves the site key. Header-only, run-loop thread only.

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/error.h"
#include "kavrone/ip.h"
#include "kavrone/json.h"
#include "kavrone/machine.h"
#include "kavrone/promise.h"
#include "kavrone/rpc.h"
#include "kavrone/tls.h"
#include "kavrone/uri.h"
#include "libolvane/conductor.h"
#include "libolvane/site_key.h"

namespace olvane::test {

// The site key of the tests, their peers, the fuzz target and the benchmarks: every token they
// make is signed with it. Set as OLVANE_SITE_KEY before main runs (unless the process was
// started with one, as a peer of another site is), so that the peers a test starts inherit it.
inline constexpr const char* test_site_key = "6f6c76616e652d746573742d736974652d6b6579";
// Static, not inline: an unused inline variable is never initialised.
[[maybe_unused]] static const bool test_site_key_set = (::setenv("OLVANE_SITE_KEY", test_site_key, 0), true);

// The certificate this end presented in the TLS session of the request being served, as the
// master takes it for a login proof; empty for a link without TLS and for a call in-process.
inline std::string own_session_sha256() {
  const auto* origin = kavrone::rpc::manager::shared().current_origin();
  const auto connection = origin != nullptr ? origin->connection.lock() : nullptr;
  const auto* tls =
      connection ? dynamic_cast<const kavrone::tls::filter*>(connection->socket().find_filter("tls")) : nullptr;
  return tls != nullptr ? tls->own_certificate_sha256() : std::string();
}

// How a login_root text shows in a call line, never the text itself: "site" for a proof of
// the site key over this session (with "+cert" when it names the role's own certificate),
// "key" for the key itself (which no role may send), "none" when empty, "other" otherwise.
inline std::string site_key_shown(const std::string& text) {
  if (text.empty()) return "none";
  if (text == olvane::site_key::current()) return "key";
  std::string own;
  if (!olvane::site_key::check_login_proof(text, own_session_sha256(), own)) return "other";
  return own.empty() ? "site" : "site+cert";
}

class test_conductor : public conductor {
public:
  // Lifetime of the tokens that logins hand out.
  std::chrono::seconds token_lifetime{3600};
  // Each operation's line, in call order; `on_call` sees each as it is added.
  std::vector<std::string> calls;
  std::function<void(const std::string&)> on_call;

  static olvane::user make_user(std::uint64_t oid, const std::string& name) {
    const olvane::user fresh("local", "", name, name + " (display)", "guid-" + name);
    kavrone::any record = fresh.to_any();
    record["oid"] = oid;
    return olvane::user(oid, record);
  }
  static olvane::service make_service(std::uint64_t oid, const std::string& name) {
    return olvane::service(oid, name, dns::dname("_ipp._tcp"), 631);
  }
  auth_token token_for(std::uint64_t user, bool administrator) const {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return auth_token(user, administrator, kavrone::ip::address::v4_loopback(), kavrone::ip::address::v4_any(),
                      (now + token_lifetime).count() * 10'000'000);
  }

  void four11(four11_callback cb) override {
    record("four11");
    kavrone::location where;
    where.latitude = 51.5;
    where.longitude = -0.125;
    where.size = 10.0;
    cb(kavrone::error_t::ok, "site-1", "Test site", kavrone::uri("https://olvane.test:9629/"), where,
       olvane::version(2, 5, 3707));
  }
  void login(const std::string& name, const std::string& password, const std::string& extra,
             const kavrone::machine& machine, login_callback cb) override {
    record("login_user " + name + " extra=" + extra + " machine=" + machine.name());
    if (name == "alice" && password == "alice-pw") return cb(kavrone::error_t::ok, token_for(42, false), make_user(42, "alice"));
    if (name == "admin" && password == "admin-pw") return cb(kavrone::error_t::ok, token_for(43, true), make_user(43, "admin"));
    // A refusal still names whom it refused, as a role implementation may.
    cb(kavrone::error_t::authentication_failed, auth_token(), make_user(0, name));
  }
  void login(const std::string& pin, const kavrone::machine& machine, login_callback cb) override {
    record("login_pin machine=" + machine.name());
    if (pin == "918273") return cb(kavrone::error_t::ok, token_for(42, false), make_user(42, "alice"));
    cb(kavrone::error_t::authentication_failed, auth_token(), olvane::user());
  }
  void login(const kavrone::machine& machine, login_callback cb) override {
    record("login_machine " + machine.name());
    cb(kavrone::error_t::ok, token_for(44, false), make_user(44, machine.name()));
  }
  void login(const auth_token& token, const kavrone::machine& machine, login_callback cb) override {
    record("login_token user=" + std::to_string(token.user) + " machine=" + machine.name());
    if (token.user == 0 || token.is_expired()) return cb(kavrone::error_t::bad_token, auth_token(), olvane::user());
    cb(kavrone::error_t::ok, token_for(token.user, token.administrator), make_user(token.user, "renewed"));
  }
  void login(const olvane::role& role, const std::string& text, const olvane::version& version,
             const kavrone::machine& machine, login_callback cb) override {
    record("login_root role=" + std::to_string(static_cast<int>(role)) + " key=" + site_key_shown(text) +
           " version=" + text_of(version) +
           " machine=" + machine.name());
    // An administrator's, as the master's machine tokens are: a role accepts no other.
    cb(kavrone::error_t::ok, token_for(45, true), make_user(45, "root"));
  }
  void nslookup(const auth_token& token, const dns::dname& host, addresses_callback cb) override {
    record("nslookup " + who(token) + " " + host.to_string());
    std::vector<kavrone::ip::address> found;
    if (host.to_string() == "localhost.") {
      found = {kavrone::ip::address::v4_loopback(), kavrone::ip::address::v6_loopback()};
    }
    cb(kavrone::error_t::ok, found);
  }
  void set_admin_password(const auth_token& token, const std::string& password, done_callback cb) override {
    record("set_admin_password " + who(token));
    admin_password_ = password;
    cb(kavrone::error_t::ok);
  }
  void set_admin_password2(const auth_token& token, const std::string& current, const std::string& password,
                           done_callback cb) override {
    record("set_admin_password2 " + who(token));
    if (current != admin_password_) return cb(kavrone::error_t::permission_denied);
    admin_password_ = password;
    cb(kavrone::error_t::ok);
  }
  void subscribe(const auth_token& token, const std::vector<std::string>& events, const std::string& method,
                 identifier_callback cb) override {
    record("subscribe " + who(token) + " " + join(events) + " " + method);
    cb(kavrone::error_t::ok, 7);
  }
  void unsubscribe(const auth_token& token, const std::uint64_t& id, done_callback cb) override {
    record("unsubscribe " + who(token) + " " + std::to_string(id));
    cb(kavrone::error_t::ok);
  }
  void changes(const auth_token& token, const std::string& table, const std::string& method, const kavrone::any& value,
               identifier_callback cb) override {
    record("changes " + who(token) + " " + table + " " + method + " " + kavrone::json::deflate(value));
    cb(kavrone::error_t::ok, 9);
  }
  void cancel_changes(const auth_token& token, const std::uint64_t& id, done_callback cb) override {
    record("cancel_changes " + who(token) + " " + std::to_string(id));
    cb(kavrone::error_t::ok);
  }
  void register_tunnel_provider(const auth_token& token, const std::string& provider, done_callback cb) override {
    record("register_tunnel_provider " + who(token) + " " + provider);
    cb(kavrone::error_t::ok);
  }
  void unregister_tunnel_provider(const auth_token& token, const std::string& provider, done_callback cb) override {
    record("unregister_tunnel_provider " + who(token) + " " + provider);
    cb(kavrone::error_t::not_exist);
  }
  void tunnel_notification(const auth_token& token, const std::string& provider, const kavrone::any& message,
                           done_callback cb) override {
    record("tunnel_notification " + who(token) + " " + provider + " " + kavrone::json::deflate(message));
    cb(kavrone::error_t::ok);
    if (provider == "twice") cb(kavrone::error_t::ok);
  }
  void tunnel_request(const auth_token& token, const std::string& provider, const kavrone::any& request,
                      value_callback cb) override {
    record("tunnel_request " + who(token) + " " + provider);
    if (provider == "silent") return;
    kavrone::any reply;
    reply["echo"] = request;
    cb(kavrone::error_t::ok, reply);
  }
  void create_sync_token(const auth_token& token, const std::vector<std::string>& scopes,
                         const kavrone::ip::address& address, const kavrone::location& location,
                         text_callback cb) override {
    record("create_sync_token " + who(token) + " " + join(scopes) + " " + address.to_string() + " " +
           std::to_string(location.latitude));
    cb(kavrone::error_t::ok, "sync:" + join(scopes));
  }
  void sync(const auth_token& token, const std::string& sync_token, sync_callback cb) override {
    record("sync " + who(token) + " " + sync_token);
    kavrone::any changes;
    changes["from"] = sync_token;
    cb(kavrone::error_t::ok, sync_token + "+1", changes);
  }
  void update_sync_token(const auth_token& token, const std::string& sync_token, const bool& add,
                         const std::string& scope, const kavrone::ip::address& address,
                         const kavrone::location& location, text_callback cb) override {
    record("update_sync_token " + who(token) + " " + sync_token + (add ? " +" : " -") + scope + " " +
           address.to_string() + " " + std::to_string(location.longitude));
    cb(kavrone::error_t::ok, sync_token + (add ? "+" : "-") + scope);
  }
  void create_object(const auth_token& token, const kavrone::any& object, write_callback cb) override {
    record("create_object " + who(token) + " " + kavrone::json::deflate(object));
    if (object["name"].text() == "exists") return cb(kavrone::error_t::already_exists, 77, 0);
    cb(kavrone::error_t::ok, 100, 1);
  }
  void reserve_object(const auth_token& token, const std::string& table, write_callback cb) override {
    record("reserve_object " + who(token) + " " + table);
    cb(kavrone::error_t::ok, 101, 0);
  }
  void update_object(const auth_token& token, const kavrone::any& object, const kavrone::any& second,
                     const kavrone::any& third, write_callback cb) override {
    record("update_object_2 " + who(token) + " " + kavrone::json::deflate(object) + " " + kavrone::json::deflate(second) +
           " " + kavrone::json::deflate(third));
    cb(kavrone::error_t::ok, object["oid"].to_uint64(), 2);
  }
  void update_object(const auth_token& token, const kavrone::any& object, write_callback cb) override {
    if (!quiet_updates) record("update_object " + who(token) + " " + std::to_string(object["oid"].to_uint64()));
    cb(kavrone::error_t::ok, object["oid"].to_uint64(), 3);
  }
  void update_objects(const auth_token& token, const kavrone::any& updates, value_callback cb) override {
    record("update_objects " + who(token) + " " + std::to_string(updates.size()));
    kavrone::any out;
    out["count"] = static_cast<std::int64_t>(updates.size());
    cb(kavrone::error_t::ok, out);
  }
  void delete_object(const auth_token& token, const kavrone::any& object, done_callback cb) override {
    record("delete_object " + who(token) + " " + std::to_string(object["oid"].to_uint64()));
    cb(kavrone::error_t::ok);
  }
  kavrone::promise<std::vector<kavrone::any>> archives(const auth_token& token, const std::string& table,
                                                       const std::uint64_t& oid, const time_point& since) override {
    record("archives " + who(token) + " " + table + " " + std::to_string(oid) + " " +
           std::to_string(since.time_since_epoch().count()));
    kavrone::promise<std::vector<kavrone::any>> p;
    if (table == "fail") {
      p.reject(kavrone::make_error_code(kavrone::error_t::not_exist));
      return p;
    }
    std::vector<kavrone::any> found;
    if (table != "empty") {
      kavrone::any one;
      one["oid"] = oid;
      one["table"] = table;
      found.push_back(one);
      found.push_back(kavrone::any("second"));
    }
    p.resolve(std::move(found));
    return p;
  }
  kavrone::promise<std::vector<revision>> revs(const auth_token& token, const std::string& table,
                                               const std::uint64_t& head, const time_point& since) override {
    record("revs " + who(token) + " " + table + " " + std::to_string(head) + " " +
           std::to_string(since.time_since_epoch().count()));
    kavrone::promise<std::vector<revision>> p;
    if (table == "fail") {
      p.reject(kavrone::make_error_code(kavrone::error_t::not_exist));
      return p;
    }
    kavrone::any diffs;
    diffs["name"] = "new";
    p.resolve(std::vector<revision>{revision(since + std::chrono::seconds(5), 5, head, diffs),
                                    revision(since, 6, head, kavrone::any())});
    return p;
  }
  void update_location(const auth_token& token, const kavrone::location& location, done_callback cb) override {
    record("update_location " + who(token) + " " + std::to_string(location.latitude) + " " +
           std::to_string(location.altitude));
    cb(kavrone::error_t::ok);
  }
  void rendezvous(const auth_token& token, const std::string& rendezvous_token, const std::string& path,
                  rendezvous_callback cb) override {
    record("rendezvous " + who(token) + " " + path);
    cb(kavrone::error_t::ok, "at:" + path, make_service(55, "printer-" + rendezvous_token));
  }
  void discover(const auth_token& token, const kavrone::uri& uri, services_callback cb) override {
    record("discover " + who(token) + " " + uri.to_string());
    std::vector<olvane::service> found;
    if (uri.host != "none") found = {make_service(60, "first"), make_service(61, "second")};
    cb(kavrone::error_t::ok, found);
  }
  void noop(done_callback cb) override {
    if (!quiet_updates) record("noop");
    cb(kavrone::error_t::ok);
  }

  // The benchmark's hot paths record nothing.
  bool quiet_updates = false;

private:
  void record(std::string line) {
    calls.push_back(line);
    if (on_call) on_call(line);
  }
  static std::string who(const auth_token& token) { return "user=" + std::to_string(token.user); }
  static std::string join(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) out += (out.empty() ? "" : ",") + t;
    return out;
  }
  static std::string text_of(const olvane::version& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.micro);
  }

  std::string admin_password_ = "initial";
};

}  // namespace olvane::test
