/*
 * Carries beacon discovery and configuration over RPC. On the calling side a stub sends each
 * request over its connection through the bm method types; on the answering side bind() ties the
 * same method table to an implementation. A device converts to and from a keyed any object, with
 * the same keys in both directions.
 */
#include "libolvane/beacon.h"

#include <utility>

#include "kavrone/connection.h"
#include "kavrone/rpc.h"
#include "libolvane/beacon_methods.h"

namespace olvane::beacon {

namespace bm = beacon_methods;

device::device(const kavrone::any& value)
    : name(value["name"].to_string()),
      model(value["model"].to_string()),
      version(value["version"].to_string()),
      uuid(value["uuid"].to_string()),
      major(value["major"].to_uint32()),
      minor(value["minor"].to_uint32()),
      url(value["url"].to_string()),
      tx_power(value["tx_power"].to_uint32()) {}

kavrone::any device::to_any() const {
  kavrone::any out = kavrone::any::object();
  out["name"] = name;
  out["model"] = model;
  out["version"] = version;
  out["uuid"] = uuid;
  // Widened to a signed 64-bit integer, which holds each 32-bit unsigned value without turning
  // negative.
  out["major"] = static_cast<std::int64_t>(major);
  out["minor"] = static_cast<std::int64_t>(minor);
  out["url"] = url.to_string();
  out["tx_power"] = static_cast<std::int64_t>(tx_power);
  return out;
}

// The null pointer only carries the table's type to bind_all.
void configurator::bind(configurator* impl) { rpc_method::bind_all(static_cast<bm::table*>(nullptr), impl); }

stub::stub(std::shared_ptr<kavrone::rpc::connection> connection) : connection_(std::move(connection)) {}

stub::~stub() {
  // Closing fails the calls still pending with network error, so their callbacks run.
  if (connection_) connection_->close();
}

void stub::discover_beacons(devices_callback cb) { bm::discover::call(connection_, std::move(cb)); }

void stub::configure_beacon(const device& d, const olvane::service& s, done_callback cb) {
  bm::configure::call(connection_, d, s, std::move(cb));
}

std::shared_ptr<stub> make_stub(const kavrone::uri& uri) {
  // The cast gives null when the factory builds something other than an RPC connection, which is
  // why the destructor tests connection_.
  return std::make_shared<stub>(
      std::dynamic_pointer_cast<kavrone::rpc::connection>(kavrone::connection::factory::build(uri)));
}

}  // namespace olvane::beacon
