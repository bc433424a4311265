/*
 * Carries user directory requests to a provider over an rpc connection. The stub is the calling
 * side: each method hands its arguments and its callback to the matching method description, and
 * results come back through the callback, not as return values. The provider side attaches an
 * implementation to the same table of methods, so both ends share one set of descriptions.
 */
#include "libolvane/directory.h"

#include <utility>

#include "kavrone/connection.h"
#include "kavrone/rpc.h"
#include "libolvane/directory_methods.h"

namespace olvane::directory {

namespace dm = directory_methods;

void provider::bind(provider* impl) { rpc_method::bind_all(static_cast<dm::table*>(nullptr), impl); }

stub::stub(std::shared_ptr<kavrone::rpc::connection> connection) : connection_(std::move(connection)) {}

stub::~stub() {
  // Closing fails the calls still pending with network error, so their callbacks run.
  if (connection_) connection_->close();
}

void stub::create_user(const std::string& provider, const user& u, done_callback cb) {
  dm::create_user::call(connection_, provider, u, std::move(cb));
}
void stub::delete_user(const std::string& provider, const user& u, done_callback cb) {
  dm::delete_user::call(connection_, provider, u, std::move(cb));
}
void stub::lookup_users(const std::string& provider, users_callback cb) {
  dm::lookup_users::call(connection_, provider, std::move(cb));
}
void stub::lookup_groups(const std::string& provider, groups_callback cb) {
  dm::lookup_groups::call(connection_, provider, std::move(cb));
}
void stub::lookup_user(const std::string& provider, const std::string& name, user_callback cb) {
  // The shorter method name here maps to lookup_user_by_name in the method table.
  dm::lookup_user_by_name::call(connection_, provider, name, std::move(cb));
}
void stub::authenticate_user(const std::string& provider, const std::string& name, const std::string& password,
                             user_callback cb) {
  dm::authenticate_user::call(connection_, provider, name, password, std::move(cb));
}
void stub::authenticate_user_with_address(const std::string& provider, const kavrone::ip::address& address,
                                          user_callback cb) {
  dm::authenticate_user_with_address::call(connection_, provider, address, std::move(cb));
}
void stub::authenticate_user_with_pin(const std::string& provider, const std::string& pin, user_callback cb) {
  dm::authenticate_user_with_pin::call(connection_, provider, pin, std::move(cb));
}

}  // namespace olvane::directory

namespace olvane {

std::shared_ptr<directory::stub> make_directory_stub(const kavrone::uri& uri) {
  // The cast gives null when the factory's connection is not an rpc one. A stub is returned even
  // then, which is why its destructor tests the connection before closing it.
  return std::make_shared<directory::stub>(
      std::dynamic_pointer_cast<kavrone::rpc::connection>(kavrone::connection::factory::build(uri)));
}

}  // namespace olvane
