/*
 * Connects print calls to the kavrone rpc layer: a provider's methods are bound to an
 * implementation, and a stub sends the calls over a connection it may share, passing the caller's
 * callback along. The source helpers turn a sending user and address into text.
 */
#include "libolvane/print.h"

#include <utility>

#include "kavrone/connection.h"
#include "kavrone/rpc.h"
#include "libolvane/print_methods.h"

namespace olvane::print {

namespace pm = print_methods;

void provider::bind(provider* impl) { rpc_method::bind_all(static_cast<pm::table*>(nullptr), impl); }

stub::stub(std::shared_ptr<kavrone::rpc::connection> connection) : connection_(std::move(connection)) {}

// Others may share the connection: it stays open.
stub::~stub() = default;

void stub::printers(printers_callback cb) { pm::lookup::call(connection_, std::move(cb)); }
void stub::print(const service& printer, done_callback cb) { pm::print::call(connection_, printer, std::move(cb)); }

// A user with the guest tag appears as SYSTEM instead of by name. The domain is left out here,
// while user_name appends it.
kavrone::uri source::url() const {
  const std::string name = user.carries(guest_tag) ? std::string("SYSTEM") : user.name();
  return kavrone::uri("fingerprint://" + kavrone::uri::escape(name) + "@" + address.to_string());
}

std::string source::user_name() const {
  if (user.domain().empty()) return user.name();
  return user.name() + "@" + user.domain();
}

}  // namespace olvane::print

namespace olvane {

std::shared_ptr<print::stub> make_print_stub(const kavrone::uri& uri) {
  return std::make_shared<print::stub>(
      std::dynamic_pointer_cast<kavrone::rpc::connection>(kavrone::connection::factory::build(uri)));
}

}  // namespace olvane
