#pragma once
// The remote interface of a server role (master or repeater): logins, site information,
// name look-ups, the administrator password, event subscriptions and change feeds, tunnels,
// synchronisation tokens, writes and queries of the object database, locations, rendezvous,
// discovery and a no-op. Each operation travels as the request "/conductor/<method>" with a
// positional parameter array and answers with a positional result array; the rows of
// conductor_methods.h fix methods, parameters and results once.
//
// Three ways to hold one:
//   conductor::create(connection)        a stub that sends each call over the connection;
//   conductor::find_local(type)          the implementation bound in this process, if any;
//   conductor::bind(impl, type, port)    serves an implementation on the RPC manager.
//
// Every operation but archives and revs reports through its callback, with a kavrone::error_t
// first (0 success; otherwise the other arguments are defaults, or whatever the server sent
// beside its error, such as the existing oid of a refused creation). Everything runs on the
// run-loop thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/database.h"
#include "kavrone/error.h"
#include "kavrone/ip.h"
#include "kavrone/machine.h"
#include "kavrone/promise.h"
#include "kavrone/uri.h"
#include "libdns/dname.h"
#include "libolvane/auth_token.h"
#include "libolvane/role.h"
#include "libolvane/service.h"
#include "libolvane/user.h"
#include "libolvane/version.h"

namespace kavrone::rpc {
class connection;
}

namespace olvane {

// One entry of a table's revision history. Wire form: {"timestamp": whole seconds, "author",
// "head", "diffs"}; a timestamp that is not an integer (or out of range) reads as 0, author
// and head read an integer or a string of decimal digits.
struct revision {
  using time_point = kavrone::database::time_point;

  revision() = default;
  revision(time_point timestamp_, std::uint64_t author_, std::uint64_t head_, kavrone::any diffs_)
      : timestamp(timestamp_), author(author_), head(head_), diffs(std::move(diffs_)) {}
  explicit revision(const kavrone::any& value);
  kavrone::any to_any() const;

  time_point timestamp{};
  std::uint64_t author = 0;
  std::uint64_t head = 0;  // oid of the object the revision belongs to
  kavrone::any diffs;
};

class conductor {
public:
  using time_point = kavrone::database::time_point;
  using done_callback = std::function<void(kavrone::error_t)>;
  using login_callback = std::function<void(kavrone::error_t, const auth_token&, const user&)>;
  using four11_callback = std::function<void(kavrone::error_t, const std::string& site_id, const std::string& site_name,
                                             const kavrone::uri& site_url, const kavrone::location& location,
                                             const olvane::version& version)>;
  using addresses_callback = std::function<void(kavrone::error_t, const std::vector<kavrone::ip::address>&)>;
  using identifier_callback = std::function<void(kavrone::error_t, const std::uint64_t&)>;
  using text_callback = std::function<void(kavrone::error_t, const std::string&)>;
  using sync_callback = std::function<void(kavrone::error_t, const std::string& next_token, const kavrone::any& changes)>;
  using write_callback = std::function<void(kavrone::error_t, const std::uint64_t&, const std::uint64_t&)>;
  using value_callback = std::function<void(kavrone::error_t, const kavrone::any&)>;
  using rendezvous_callback = std::function<void(kavrone::error_t, const std::string&, const service&)>;
  using services_callback = std::function<void(kavrone::error_t, const std::vector<service>&)>;

  // Requests travel under this prefix.
  static constexpr std::string_view rpc_prefix = "/conductor/";

  using pointer = std::unique_ptr<conductor, std::function<void(conductor*)>>;

  virtual ~conductor() = default;

  virtual void four11(four11_callback cb) = 0;
  // login_user: name, password, a third text the implementation reads (sent empty by the web
  // application), the caller's machine.
  virtual void login(const std::string& name, const std::string& password, const std::string& extra,
                     const kavrone::machine& machine, login_callback cb) = 0;
  // login_pin
  virtual void login(const std::string& pin, const kavrone::machine& machine, login_callback cb) = 0;
  // login_machine
  virtual void login(const kavrone::machine& machine, login_callback cb) = 0;
  // login_token: an existing token, renewed.
  virtual void login(const auth_token& token, const kavrone::machine& machine, login_callback cb) = 0;
  // login_root: a role's login; the binding keeps the low eight bits of the role type.
  virtual void login(const olvane::role& role, const std::string& text, const olvane::version& version,
                     const kavrone::machine& machine, login_callback cb) = 0;
  virtual void nslookup(const auth_token& token, const dns::dname& host, addresses_callback cb) = 0;
  virtual void set_admin_password(const auth_token& token, const std::string& password, done_callback cb) = 0;
  // Sets the password only when `current` matches (permission denied otherwise).
  virtual void set_admin_password2(const auth_token& token, const std::string& current, const std::string& password,
                                   done_callback cb) = 0;
  // Events reach the caller as notifications of `method` until unsubscribe(id).
  virtual void subscribe(const auth_token& token, const std::vector<std::string>& events, const std::string& method,
                         identifier_callback cb) = 0;
  virtual void unsubscribe(const auth_token& token, const std::uint64_t& id, done_callback cb) = 0;
  virtual void changes(const auth_token& token, const std::string& table, const std::string& method,
                       const kavrone::any& value, identifier_callback cb) = 0;
  virtual void cancel_changes(const auth_token& token, const std::uint64_t& id, done_callback cb) = 0;
  virtual void register_tunnel_provider(const auth_token& token, const std::string& provider, done_callback cb) = 0;
  virtual void unregister_tunnel_provider(const auth_token& token, const std::string& provider, done_callback cb) = 0;
  virtual void tunnel_notification(const auth_token& token, const std::string& provider, const kavrone::any& message,
                                   done_callback cb) = 0;
  virtual void tunnel_request(const auth_token& token, const std::string& provider, const kavrone::any& request,
                              value_callback cb) = 0;
  virtual void create_sync_token(const auth_token& token, const std::vector<std::string>& scopes,
                                 const kavrone::ip::address& address, const kavrone::location& location,
                                 text_callback cb) = 0;
  virtual void sync(const auth_token& token, const std::string& sync_token, sync_callback cb) = 0;
  // Adds (add true) or removes a scope; answers the new token text.
  virtual void update_sync_token(const auth_token& token, const std::string& sync_token, const bool& add,
                                 const std::string& scope, const kavrone::ip::address& address,
                                 const kavrone::location& location, text_callback cb) = 0;
  virtual void create_object(const auth_token& token, const kavrone::any& object, write_callback cb) = 0;
  virtual void reserve_object(const auth_token& token, const std::string& table, write_callback cb) = 0;
  // update_object_2: with two more objects the implementation reads (preconditions).
  virtual void update_object(const auth_token& token, const kavrone::any& object, const kavrone::any& second,
                             const kavrone::any& third, write_callback cb) = 0;
  virtual void update_object(const auth_token& token, const kavrone::any& object, write_callback cb) = 0;
  virtual void update_objects(const auth_token& token, const kavrone::any& updates, value_callback cb) = 0;
  virtual void delete_object(const auth_token& token, const kavrone::any& object, done_callback cb) = 0;
  // Archived objects of `table` from `since` on; of one oid unless it is 0.
  virtual kavrone::promise<std::vector<kavrone::any>> archives(const auth_token& token, const std::string& table,
                                                               const std::uint64_t& oid, const time_point& since) = 0;
  // Revisions of `table` from `since` on, newest first; of one head unless it is 0.
  virtual kavrone::promise<std::vector<revision>> revs(const auth_token& token, const std::string& table,
                                                       const std::uint64_t& head, const time_point& since) = 0;
  virtual void update_location(const auth_token& token, const kavrone::location& location, done_callback cb) = 0;
  virtual void rendezvous(const auth_token& token, const std::string& rendezvous_token, const std::string& path,
                          rendezvous_callback cb) = 0;
  virtual void discover(const auth_token& token, const kavrone::uri& uri, services_callback cb) = 0;
  virtual void noop(done_callback cb) = 0;

  // A stub over `connection` (which may be empty: every call then fails with network error);
  // releasing the pointer deletes the stub, which closes the connection.
  static pointer create(std::shared_ptr<kavrone::rpc::connection> connection);
  // The implementation bound in this process under `type`, with a deleter that does nothing;
  // empty when none is.
  static pointer find_local(const dns::dname& type);
  // Enters `impl` (not owned; it lives until the process ends) in this process's registry
  // under `type`, unless an implementation is already there, and binds every method on the
  // shared RPC manager (a method bound again takes the new handler). The port is the role's
  // default port, kept for the record: nothing depends on it.
  static void bind(conductor* impl, const dns::dname& type, std::uint16_t port);

  // The binding's report of a request refused for a parameter's type (create_sync_token's
  // refusals are logged at INFO under "sync").
  static void type_check_failed(std::string_view method);
};

}  // namespace olvane
