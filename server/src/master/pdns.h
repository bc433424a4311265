#pragma once
// The master's client of the public DNS zone: the zone servers' HTTP API (PowerDNS's zone
// interface), which the master uses to point the site's public name at its addresses. An
// update replaces the A records of one name on every zone server at once and reports one
// joined status. It keeps no state between calls.
//
// Where it goes is installation settings (olvane::settings), read at every call and empty by
// default, which turns it off:
//   OLVANE_PUBLIC_DNS_SERVERS  the zone servers' host names or addresses, comma-separated
//   OLVANE_PUBLIC_DNS_API_KEY  the X-API-Key every request carries; never logged
// The zone is olvane::zones::public_domain() with its trailing dot. Every request is https
// to port 8009, checked against the certificate authorities (OLVANE_OUTSIDE_CA_FILE) and the
// server's name, so that the key leaves only for a server that proved who it is.
//
// Run-loop thread only.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kavrone/error.h"
#include "kavrone/ip.h"
#include "kavrone/uri.h"
#include "libdns/dname.h"

namespace server {

class pdns {
public:
  using completion_t = std::function<void(kavrone::error_t)>;

  static constexpr std::int32_t api_port = 8009;
  static constexpr std::int32_t record_ttl = 60;

  // The configured zone servers in order, without blanks around them; empty entries dropped.
  static std::vector<std::string> servers();
  // Servers, key and zone are all set: updates can go somewhere.
  static bool configured();
  // https://HOST:8009/api/v1/servers/localhost/zones/ZONE, the zone with its trailing dot.
  static kavrone::uri server_url(const std::string& host);
  // The request body, compact JSON in this member order:
  //   {"rrsets":[{"name":NAME,"type":"A","ttl":60,"changetype":"REPLACE",
  //               "records":[{"content":"a.b.c.d","disabled":false},...]}]}
  // NAME with its trailing dot; one record per IPv4 address, in order (others are skipped),
  // so that an empty list has the server remove the name's A records.
  static std::string body(const dns::dname& name, const std::vector<kavrone::ip::address>& addresses);

  // Sends the change to every configured server, all at once. `completion` runs once, after
  // every request has ended: ok when each succeeded, otherwise the failure of the request
  // that ended last. Not configured: not_configured at once, nothing sent.
  void update_all_servers(const dns::dname& name, const std::vector<kavrone::ip::address>& addresses,
                          completion_t completion);
  // One server: PATCH `server` with the key and body(). 200 and 204 are ok; another status
  // is network_error, a request that ends without a response the error that ended it (the
  // HTTP client's time-out bounds a server that never answers), each after one ERROR line.
  void update(const kavrone::uri& server, const dns::dname& name, const std::vector<kavrone::ip::address>& addresses,
              completion_t completion);
};

}  // namespace server
