// Resource identifiers, the reflected secure resource and the service-type check.

#include "web/resources.h"

#include <string>

#include "kavrone/log.h"
#include "libolvane/host.h"
#include "libolvane/service.h"
#include "libolvane/zones.h"
#include "markers.h"

namespace server::web {

// Works out the addresses peers use to reach this role and checks whether a service type is on.
// Rewriting an identifier starts from a copy whose path is set first, so each early return still
// carries the RPC path. The database lookups hand their rows to lambdas that fill in locals, which
// are read right after the call. Reflecting needs no host lookup: it builds the name from the
// endpoint's bytes and the public domain, and passes the outcome to its reply once.
kavrone::uri fixup_rid(const kavrone::uri& rid) {
  kavrone::uri result = rid;
  result.path = "/msgpackrpc";
  const kavrone::ip::address literal(rid.host);
  if (literal.type() != kavrone::ip::address::type_t::none && !literal.is_unspecified()) {
    KLOG_CAT(markers::daemon, "resource: %", result);
    return result;
  }
  const dns::dname name(rid.host);
  const dns::dname zone{std::string(olvane::zones::dnssd_zone)};
  // The sizes are tested before the labels are indexed. With a zone "a.b", "h.a.b" passes and "h"
  // is looked up, while "x.h.a.b" has four labels and is kept as it is.
  if (name.size() != 3 || zone.size() != 2 || name[1] != zone[0] || name[2] != zone[1]) {
    KLOG_ERROR("bad format for host %", rid.host);
    return result;
  }
  bool found = false;
  olvane::host::find_by_name(name[0], [&](const olvane::host& h) {
    found = true;
    const kavrone::ip::address address = h.some_active_address(kavrone::ip::address::type_t::v4);
    // A stored host without an active IPv4 address keeps its name in the result, and since it was
    // found, no error is logged.
    if (!address.is_unspecified()) result.host = address.to_string();
  });
  if (!found) {
    KLOG_ERROR("bad host %", rid.host);
    return result;
  }
  KLOG_CAT(markers::daemon, "resource: %", result);
  return result;
}

void reflect_secure_resource(const kavrone::ip::endpoint& local, const reflect_reply_t& reply) {
  if (!local.address.is_v4()) {
    KLOG_ERROR("can only reflect IPv4 addresses");
    reply(kavrone::error_t::invalid_params, kavrone::uri());
    return;
  }
  const std::string domain = olvane::zones::public_domain();
  if (domain.empty()) {
    KLOG_ERROR("no public domain to reflect % in", local.address.to_string());
    reply(kavrone::error_t::not_configured, kavrone::uri());
    return;
  }
  const auto& bytes = local.address.bytes();
  std::string host;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i != 0) host += '-';
    host += std::to_string(bytes[i]);
  }
  reply(kavrone::error_t::ok, kavrone::uri("wss", host + "." + domain, local.port, "/msgpackrpc"));
}

bool is_service_type_enabled(const dns::dname& type) {
  const auto oid = olvane::service::find_oid(olvane::service::meta_service_type(), type.to_string(false));
  if (!oid || oid.get() == 0) return false;
  bool enabled = false;
  // If no row is found for the oid, the flag stays false.
  olvane::service::find_by_oid(oid.get(), [&enabled](const olvane::service& s) { enabled = s.status == 0; });
  return enabled;
}

}  // namespace server::web
