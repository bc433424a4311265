#pragma once
// The system's unicast DNS client. A caller hands it a name, a type, a class and flags and
// gets back, once, a response code and records. Questions go through the resolver's record
// cache; a miss reaches the network, where the query goes over UDP to a name server on a
// retry schedule, moves to TCP when the reply is truncated, and reports failures through
// the response code: 2 "server failure" (no name server, or too many queries pending),
// 3842 "network failure", 3843 "timed out".
//
//   dns::resolver::instance().query(dns::dname("printer.example.org"), dns::type_t::a, dns::class_in,
//                                   dns::flags_t::none,
//                                   [](dns::rcode_t code, const dns::records_t& records, bool from_cache) { ... });
//
// Replies are accepted only when they carry the query's id and question and come from a
// server the query was sent to (from any source when the server is a multicast group),
// so that an off-path sender cannot answer for the server.
//
// Everything here runs on the run-loop thread; callbacks run there too, and a query may
// call its reply before it returns.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kavrone/ip.h"
#include "libdns/cache.h"
#include "libdns/message.h"

namespace kavrone::ip::udp {
class socket;
}
namespace kavrone::ip::tcp {
class socket;
}

namespace dns {

// Query flags shared by the resolver and its cache.
enum class flags_t : std::uint16_t {
  none = 0,
  tcp = 0x01,                     // over TCP; set by the resolver on a truncated reply
  multicast = 0x02,               // printed only
  nocache = 0x08,                 // neither consult nor fill the cache
  flush = 0x10,                   // empty the cache first
  cache_only = 0x20,              // never go to the network
  return_intermediates = 0x40,    // CNAME records of a chain before the answer
  do_not_cache_negative = 0x80,   // keep negative answers out of the cache
};

constexpr flags_t operator|(flags_t a, flags_t b) noexcept {
  return static_cast<flags_t>(static_cast<std::uint16_t>(a) | static_cast<std::uint16_t>(b));
}
constexpr flags_t operator&(flags_t a, flags_t b) noexcept {
  return static_cast<flags_t>(static_cast<std::uint16_t>(a) & static_cast<std::uint16_t>(b));
}
constexpr flags_t& operator|=(flags_t& a, flags_t b) noexcept { return a = a | b; }
constexpr bool has(flags_t set, flags_t bit) noexcept { return (set & bit) == bit; }

// "{ cache_only, tcp }" style: the names of the set bits in alphabetical order; "" for none.
std::string to_text(flags_t flags);

class resolver {
public:
  // Code, records, and whether the answer came from the cache; called exactly once.
  using reply_t = std::function<void(rcode_t, const records_t&, bool from_cache)>;
  // The reply message, or the query's own message carrying the failure code; called at
  // most once (never for a query dropped without an answer).
  using on_reply_t = std::function<void(const message&)>;

  // The process-wide resolver on the machine's name servers (re-read before every network
  // query), created on first use and never destroyed.
  static resolver& instance();
  // A resolver bound to exactly these servers (dns::multicast_endpoint included).
  static std::shared_ptr<resolver> create(const std::vector<kavrone::ip::endpoint>& servers);

  virtual ~resolver() = default;

  // (status, added, records): additions and setup answers with added true, removals and
  // failures (status not 0, no records) with added false.
  using subscriber_t = std::function<void(rcode_t, bool added, const records_t&)>;
  // (status, the zone's primary server name, its IPv4 address, the zone).
  using soa_reply_t =
      std::function<void(rcode_t, const dname& server, const kavrone::ip::address& address, const dname& zone)>;

  // Asks through the cache, with do_not_cache_negative added to the flags.
  virtual void query(const dname& name, type_t type, std::uint16_t klass, flags_t flags, reply_t reply) = 0;
  // Watches one question with a long-lived query on the server that the zone's
  // "_dns-llq._tcp" SRV records name, trying its addresses in turn. `strings` travel in
  // the setup request's LLQ option. Releasing the last copy of the handle ends the
  // subscription (from inside the callback too: the message's removals still arrive).
  // Subscription ids count from 1. This base fails every subscription with 2.
  virtual std::shared_ptr<void> subscribe(const dname& name, type_t type, std::uint16_t klass,
                                          const std::vector<std::string>& strings, subscriber_t callback);
  // The closest enclosing zone of the name that has an SOA record, walking up to the last
  // label; 3844 "no data" when none has one. This base answers 2.
  virtual void to_soa(const dname& name, soa_reply_t callback);
  // Uses exactly these servers from now on (also for the process-wide resolver) and
  // empties the cache; pending queries keep going.
  virtual void set_name_servers(const std::vector<kavrone::ip::endpoint>& servers) = 0;
  // Completes every pending query with 3842 "network failure" and empties the cache; the
  // resolver stays usable. Runs on "process_sleep_event" too.
  virtual void reset() = 0;
  // Asks the network, bypassing the cache.
  virtual void query_internal(const dname& name, type_t type, std::uint16_t klass, flags_t flags,
                              on_reply_t on_reply) = 0;

protected:
  resolver() = default;
  std::uint64_t subscription_counter_ = 0;
};

// Installs a receive handler on a socket that turns what arrives into messages, replacing
// any earlier one. On UDP each datagram is one message; an error or an empty datagram gives
// an otherwise empty message with 3842 "network failure". On TCP the stream is framed by
// its length prefixes, the sender is the peer at the time of this call, and a receive error
// or the end of the stream gives that failure message. A message that does not decode
// completely carries 1 "format error". The handler may destroy the socket.
using recv_handler_t = std::function<void(const kavrone::ip::endpoint& sender, message& m)>;
void recv(kavrone::ip::udp::socket& socket, recv_handler_t handler);
void recv(kavrone::ip::tcp::socket& socket, recv_handler_t handler);

}  // namespace dns
