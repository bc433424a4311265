#pragma once
// Host name resolution: kavrone::ip::address::resolve (declared in ip.h).
//
//   kavrone::ip::address::resolve("printer.example").then(
//       [](std::vector<kavrone::ip::address>&& list) { ... },
//       [](std::error_code ec) { ... });
//
// The system's lookup blocks, so it runs on libuv's worker pool; the promise is settled on
// the run-loop thread when the loop next runs, never inside the call. The list holds the
// IPv4 and IPv6 addresses in the order the lookup returned them, each socket address once
// (a lookup without hints names an address once per socket type); a name whose entries
// are all of other families resolves to an empty list. Literal address text is answered
// by the same lookup.
//
// A failed lookup rejects with the lookup's own non-zero status in resolve_category(),
// whose message is the system's text ("unknown node or service", ...). A promise that the
// caller settled meanwhile is left alone. There is no cache, no cancellation and no time-out
// beyond the system's own.
//
// Call it on the run-loop thread only.
//
// resolve_with_canonical_name() is the same lookup that also reports the name the system
// gave the addresses under (AI_CANONNAME): the first name of the hosts-file line that holds
// the name, the end of a DNS alias chain, or, when the resolver's search list widened a
// name without a final dot, the widened name. A caller that must not reach another name
// than the one it asked for compares it.

#include <string>
#include <system_error>
#include <vector>

#include "kavrone/ip.h"
#include "kavrone/promise.h"

namespace kavrone::ip {

struct named_addresses {
  std::vector<address> addresses;
  // As the system wrote it, final dot and letter case included; empty when it gave none.
  std::string canonical_name;
};

promise<named_addresses> resolve_with_canonical_name(const std::string& host);

// Name "resolve"; the values are libuv's status codes for the lookup (UV_EAI_NONAME, ...).
const std::error_category& resolve_category() noexcept;

}  // namespace kavrone::ip
