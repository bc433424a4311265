#pragma once
// A user directory behind a provider name: list its users and groups, find a user by name,
// authenticate one by password, by the client's address or by a PIN, create or delete a
// user's record. Each operation travels as "/directory/<method>" with a positional parameter
// array and answers with a positional result array (directory_methods.h fixes them once):
//
//   auto d = olvane::make_directory_stub(kavrone::uri("msgpackrpc+wss://agent:9631/msgpackrpc"));
//   d->authenticate_user("local", "alice", password, [](kavrone::error_t code, const olvane::user& u) {});
//
//   olvane::directory::provider::bind(&impl);   // serves an implementation (not owned)
//
// Every operation completes once, with 0 and the answer or with a failure code and a
// default answer (an empty list, a default user), or whatever the server built beside its
// failure. A user carries its oid, since the receiver rebuilds it from its record. Everything
// runs on the run-loop thread.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kavrone/error.h"
#include "kavrone/ip.h"
#include "kavrone/uri.h"
#include "libolvane/user.h"

namespace kavrone::rpc {
class connection;
}

namespace olvane::directory {

class provider {
public:
  using done_callback = std::function<void(kavrone::error_t)>;
  using users_callback = std::function<void(kavrone::error_t, const std::vector<user>&)>;
  using groups_callback = std::function<void(kavrone::error_t, const std::vector<std::string>&)>;
  using user_callback = std::function<void(kavrone::error_t, const user&)>;

  // Requests travel under this prefix.
  static constexpr std::string_view rpc_prefix = "/directory/";

  // The arguments are references: an implementation that completes later copies what it
  // still needs before it returns.
  virtual void create_user(const std::string& provider, const user& u, done_callback cb) = 0;
  virtual void delete_user(const std::string& provider, const user& u, done_callback cb) = 0;
  virtual void lookup_users(const std::string& provider, users_callback cb) = 0;
  virtual void lookup_groups(const std::string& provider, groups_callback cb) = 0;
  // Travels as "lookup_user_by_name".
  virtual void lookup_user(const std::string& provider, const std::string& name, user_callback cb) = 0;
  virtual void authenticate_user(const std::string& provider, const std::string& name, const std::string& password,
                                 user_callback cb) = 0;
  virtual void authenticate_user_with_address(const std::string& provider, const kavrone::ip::address& address,
                                              user_callback cb) = 0;
  virtual void authenticate_user_with_pin(const std::string& provider, const std::string& pin, user_callback cb) = 0;

  // Binds the eight methods on the shared RPC manager for `impl`, which must live as long as
  // the process serves them; binding again takes the new implementation.
  static void bind(provider* impl);

protected:
  // Never destroyed through the interface.
  ~provider() = default;
};

// Sends each call over one RPC connection, which may be empty: every call then logs "no
// connection" and completes at once with network error. The stub never reconnects; its
// destruction closes the connection, which completes the calls still under way with network
// error. Replies reach their callbacks, not the stub, so they may come after it is gone.
class stub final : public provider {
public:
  explicit stub(std::shared_ptr<kavrone::rpc::connection> connection);
  virtual ~stub();
  stub(const stub&) = delete;
  stub& operator=(const stub&) = delete;

  void create_user(const std::string& provider, const user& u, done_callback cb) override;
  void delete_user(const std::string& provider, const user& u, done_callback cb) override;
  void lookup_users(const std::string& provider, users_callback cb) override;
  void lookup_groups(const std::string& provider, groups_callback cb) override;
  void lookup_user(const std::string& provider, const std::string& name, user_callback cb) override;
  void authenticate_user(const std::string& provider, const std::string& name, const std::string& password,
                         user_callback cb) override;
  void authenticate_user_with_address(const std::string& provider, const kavrone::ip::address& address,
                                      user_callback cb) override;
  void authenticate_user_with_pin(const std::string& provider, const std::string& pin, user_callback cb) override;

private:
  std::shared_ptr<kavrone::rpc::connection> connection_;
};

}  // namespace olvane::directory

namespace olvane {

// A stub over a connection of the kind registered for the URI's scheme; an unknown scheme
// (logged by the connection factory) or a connection that is not an RPC connection gives a
// stub without one.
std::shared_ptr<directory::stub> make_directory_stub(const kavrone::uri& uri);

}  // namespace olvane
