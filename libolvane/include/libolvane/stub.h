#pragma once
// The client side of the conductor: each operation becomes one request on an RPC
// connection ("msgpackrpc+wss://master:9629/msgpackrpc" and the like), and the reply becomes
// the callback's arguments, read tolerantly (missing results read as defaults). The stub
// never reconnects; destroying it closes the connection. A reply handler holds its callback
// (or promise) and not the stub, so replies after the stub is gone are still delivered.
// Requests that are never answered fail with timeout (-32018) after the RPC manager's
// request time-out.
//
// A role login (login by role) with an empty text is this process's own: the stub sends the
// proof of the site key for the session (site_key::login_proof) in its place, over the
// digests of the master's certificate as this session met it and of the certificate this
// process's server presents (none on a link without TLS). Over TLS it first waits for the
// handshake with a noop round trip when no call has finished it yet. The reply's token counts
// only when the site key signed its text and it names an administrator; any other is
// answered bad_token (-32017) with one WARNING naming the master's address, so that the
// caller drops the connection. A non-empty text is sent as it is, and its reply as it came.
//
//   auto c = olvane::conductor::create(std::dynamic_pointer_cast<kavrone::rpc::connection>(
//       kavrone::connection::factory::build(kavrone::uri("msgpackrpc+wss://master:9629/msgpackrpc"))));
//   c->noop([](kavrone::error_t code) { ... });
//
// Run-loop thread only.

#include <memory>

#include "kavrone/rpc.h"
#include "libolvane/conductor.h"

namespace olvane {

class stub final : public conductor {
public:
  explicit stub(std::shared_ptr<kavrone::rpc::connection> connection);
  ~stub() override;
  stub(const stub&) = delete;
  stub& operator=(const stub&) = delete;

  // Subscribes once per process to "process_sleep_event" on this process, logging it.
  static void init();

  void four11(four11_callback cb) override;
  void login(const std::string& name, const std::string& password, const std::string& extra,
             const kavrone::machine& machine, login_callback cb) override;
  void login(const std::string& pin, const kavrone::machine& machine, login_callback cb) override;
  void login(const kavrone::machine& machine, login_callback cb) override;
  void login(const auth_token& token, const kavrone::machine& machine, login_callback cb) override;
  void login(const olvane::role& role, const std::string& text, const olvane::version& version,
             const kavrone::machine& machine, login_callback cb) override;
  void nslookup(const auth_token& token, const dns::dname& host, addresses_callback cb) override;
  void set_admin_password(const auth_token& token, const std::string& password, done_callback cb) override;
  void set_admin_password2(const auth_token& token, const std::string& current, const std::string& password,
                           done_callback cb) override;
  void subscribe(const auth_token& token, const std::vector<std::string>& events, const std::string& method,
                 identifier_callback cb) override;
  void unsubscribe(const auth_token& token, const std::uint64_t& id, done_callback cb) override;
  void changes(const auth_token& token, const std::string& table, const std::string& method, const kavrone::any& value,
               identifier_callback cb) override;
  void cancel_changes(const auth_token& token, const std::uint64_t& id, done_callback cb) override;
  void register_tunnel_provider(const auth_token& token, const std::string& provider, done_callback cb) override;
  void unregister_tunnel_provider(const auth_token& token, const std::string& provider, done_callback cb) override;
  void tunnel_notification(const auth_token& token, const std::string& provider, const kavrone::any& message,
                           done_callback cb) override;
  void tunnel_request(const auth_token& token, const std::string& provider, const kavrone::any& request,
                      value_callback cb) override;
  void create_sync_token(const auth_token& token, const std::vector<std::string>& scopes,
                         const kavrone::ip::address& address, const kavrone::location& location,
                         text_callback cb) override;
  void sync(const auth_token& token, const std::string& sync_token, sync_callback cb) override;
  void update_sync_token(const auth_token& token, const std::string& sync_token, const bool& add,
                         const std::string& scope, const kavrone::ip::address& address,
                         const kavrone::location& location, text_callback cb) override;
  void create_object(const auth_token& token, const kavrone::any& object, write_callback cb) override;
  void reserve_object(const auth_token& token, const std::string& table, write_callback cb) override;
  void update_object(const auth_token& token, const kavrone::any& object, const kavrone::any& second,
                     const kavrone::any& third, write_callback cb) override;
  void update_object(const auth_token& token, const kavrone::any& object, write_callback cb) override;
  void update_objects(const auth_token& token, const kavrone::any& updates, value_callback cb) override;
  void delete_object(const auth_token& token, const kavrone::any& object, done_callback cb) override;
  kavrone::promise<std::vector<kavrone::any>> archives(const auth_token& token, const std::string& table,
                                                       const std::uint64_t& oid, const time_point& since) override;
  kavrone::promise<std::vector<revision>> revs(const auth_token& token, const std::string& table,
                                               const std::uint64_t& head, const time_point& since) override;
  void update_location(const auth_token& token, const kavrone::location& location, done_callback cb) override;
  void rendezvous(const auth_token& token, const std::string& rendezvous_token, const std::string& path,
                  rendezvous_callback cb) override;
  void discover(const auth_token& token, const kavrone::uri& uri, services_callback cb) override;
  void noop(done_callback cb) override;

private:
  std::shared_ptr<kavrone::rpc::connection> connection_;
};

}  // namespace olvane
