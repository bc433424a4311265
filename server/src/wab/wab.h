#pragma once
// The wide-area DNS-SD server: the authoritative name server of the system's own zones
// (the server zone, the DNS-SD zone, the top zone) and of the configured forward lookup
// zones. It answers from the local object database and machine description only: it never
// forwards and never recurses.
//
//   wab::manager::instance().setup_network(own_host, {53}, true, [](kavrone::error_t e) { ... });
//   wab::connection::set_forward_lookup_zones({dns::dname("corp.example")});
//
// The manager keeps the listeners (TCP and UDP per usable address and port, and one UDP
// listener on the private multicast endpoint 224.0.0.251:5335). Every received message
// becomes a request, which `process` turns into its reply in place; the reply goes back
// over the socket that carried the request, exactly once. A browse (PTR) in a DNS-SD zone is
// a rule-engine query for the client's subnet; over TCP with an LLQ option it stays open
// and pushes every change of its answer until its lease runs out, the client cancels it or
// the connection closes (RFC 8764).
//
// Everything here runs on the run-loop thread.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kavrone/error.h"
#include "kavrone/ip.h"
#include "kavrone/multi_result_holder.h"
#include "kavrone/runloop.h"
#include "kavrone/scoped_operation.h"
#include "kavrone/tcp.h"
#include "kavrone/udp.h"
#include "libdns/dname.h"
#include "libdns/message.h"
#include "libolvane/host.h"
#include "libolvane/service.h"

namespace kavrone::ip::tcp {
class acceptor;
}

namespace wab {

// One entry of the zone table.
struct zone {
  dns::dname name;
  // Browse questions go to the rule engine and address questions name hosts.
  bool dnssd = false;
};

struct kept_reply;

// One received DNS message on its way to becoming its own reply.
struct request {
  request() = default;
  request(const request&) = delete;
  request& operator=(const request&) = delete;
  ~request();

  kavrone::ip::endpoint from;
  dns::message message;
  std::string instance_name;
  dns::dname type;
  dns::dname domain;
  kavrone::ip::address subnet;
  // The rule-engine query the request holds; 0 for none. Destroying the request ends it.
  std::uint64_t query_id = 0;
  std::uint32_t serial = 0;
  // A long-lived query held by its TCP connection: every result is pushed, not only the first.
  bool kept = false;
  // The lease granted to a held long-lived query (seconds), and when it runs out unless the
  // client refreshes it; then the query ends.
  std::uint32_t lease = 0;
  std::chrono::steady_clock::time_point lease_end;
  // A held query's answers standing now, each PTR with the LOC beside it: the client's
  // challenge response gets them in the acknowledgement.
  std::vector<std::pair<std::shared_ptr<dns::resource>, std::shared_ptr<dns::resource>>> standing;
  // The one reply of a request that is not kept has gone out.
  bool replied = false;
  // The kept answer the message was answered from, if it was.
  std::shared_ptr<kept_reply> answered_from;
  // The client's EDNS (RFC 6891), read from its OPT record before that is dropped: whether
  // it sent one, the UDP payload size it takes and the version it speaks.
  bool edns = false;
  std::uint16_t edns_size = 0;
  std::uint8_t edns_version = 0;
};

// The types whose services are stored under another type: "_ipps._tcp" -> "_ipp._tcp.".
const std::unordered_map<dns::dname, dns::dname>& type_aliases();

// How often a new client subnet (one the database does not hold) may be named to the rule
// engine, which creates it: at most `limit` within any 60 s.
class subnet_rate {
public:
  using clock = std::chrono::steady_clock;
  explicit subnet_rate(std::size_t limit) : limit_(limit) {}
  // Whether one more may pass at `now`; a pass is counted.
  bool allow(clock::time_point now);

private:
  std::size_t limit_;
  std::deque<clock::time_point> passed_;
};

// Receives the query id the request holds (0 for none) and sends the request's message.
using reply_t = std::function<void(std::uint64_t query_id)>;
// ASCII letters compared without case (RFC 4343), every other byte exactly.
bool same_label(const std::string& a, const std::string& b);

// One address of a name.
using address_callback_t = std::function<void(const kavrone::ip::address&)>;

class connection : public std::enable_shared_from_this<connection> {
public:
  // The event that frees an accepted TCP connection (source: oid_of the connection).
  static constexpr const char* close_event = "wab_connection_close_event";

  // A UDP listener: its socket starts reading once bound.
  connection();
  // An accepted TCP connection; reading starts at once.
  explicit connection(kavrone::ip::tcp::socket accepted);
  virtual ~connection();
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  // TCP socket's local endpoint for the TCP kind, else the UDP socket's.
  kavrone::ip::endpoint local_endpoint() const;
  bool is_tcp() const noexcept { return tcp_kind_; }
  kavrone::ip::udp::socket& udp_socket() noexcept { return udp_; }
  kavrone::ip::tcp::socket& tcp_socket() noexcept { return tcp_; }
  // Marks a UDP listener as the one on the private multicast endpoint.
  void set_multicast(bool on) noexcept { multicast_ = on; }
  bool multicast() const noexcept { return multicast_; }

  // The reply callback of a request received here: the first call sends the request's
  // message back (keeping a UDP listener alive until it is out; dropped when a TCP
  // connection has closed), any later call does nothing.
  reply_t make_reply(const std::shared_ptr<request>& r);

  // Checks the request, finds its zone, sets the reply header and answers its question;
  // `reply` sends the message, which now is the reply.
  void process(const std::shared_ptr<request>& r, const reply_t& reply);

  // Replaces the forward lookup zones (the three built-in zones stay first).
  static void set_forward_lookup_zones(const std::vector<dns::dname>& zones);
  // The zone table as it is now.
  static const std::vector<zone>& zones();
  // The first zone whose name is a suffix of `name` (ASCII case aside), or an empty entry.
  static zone to_zone(const dns::dname& name);

  // The addresses a name of a non-DNS-SD zone stands for; family 0 IPv4, 1 IPv6.
  static void to_addresses(const dns::dname& name, int family, const address_callback_t& f);
  // The usable addresses of the machine that runs the server.
  static void own_addresses_v4(const address_callback_t& f);
  static void own_addresses_v6(const address_callback_t& f);

  // "ns1" and "admin" followed by the zone's name.
  static dns::dname ns_name(const dns::dname& zone);
  static dns::dname admin_name(const dns::dname& zone);

  void on_a_query(const zone& z, std::uint32_t serial, dns::message& m, const dns::dname& qname, const reply_t& reply);
  void on_aaaa_query(const zone& z, std::uint32_t serial, dns::message& m, const dns::dname& qname,
                     const reply_t& reply);
  void on_ns_query(const dns::dname& zone, std::uint32_t serial, dns::message& m);
  void on_soa_query(const dns::dname& zone, std::uint32_t serial, dns::message& m);
  void on_axfr_query(const dns::dname& zone, std::uint32_t serial, dns::message& m, const dns::dname& qname,
                     const reply_t& reply);

  // --- DNS-SD names and answers ---------------------------------------------------------
  // Splits a PTR, SRV, TXT or LOC name into instance, type and domain; a browse domain of
  // six labels gives its first four (reversed) as the client's IPv4 subnet. False when the
  // name is no DNS-SD name or its subnet labels are not decimal numbers 0-255.
  static bool to_dnssd(const dns::dname& name, std::string& instance, dns::dname& type, dns::dname& domain,
                       kavrone::ip::address& subnet);
  // The type the services of `type` are stored under, with its trailing dot.
  static dns::dname map_service_type(const dns::dname& type);
  // Repeaters and the system's own service are offered only by the server on their machine.
  static bool is_offered_here(const olvane::service& s);
  // An 11-byte context entry's big-endian double; 0.0 (ERROR logged) for any other length.
  static double parse_double(const std::string& entry);
  // The answers of a browse: rule-engine queries and their pushes.
  void on_ptr_query(const zone& z, const std::shared_ptr<request>& r, const reply_t& reply);
  void on_browse_domain_query(const dns::dname& zone, request& r, const reply_t& reply);
  void on_rule_query(const zone& z, const std::shared_ptr<request>& r, const reply_t& reply);
  void on_srv_query(const zone& z, request& r, const reply_t& reply);
  void on_txt_query(const zone& z, request& r, const reply_t& reply);
  void on_loc_query(const zone& z, request& r, const reply_t& reply);
  // The SRV answer of `s` under `zone` and its address and TXT additionals.
  static void add_service_records(const dns::dname& zone, dns::message& m, const dns::dname& owner,
                                  const olvane::service& s, std::uint16_t port);
  // The rule engine's context for a browse: the client's LLQ strings (moved out of the
  // message) or the "su=" entry of the browse domain's subnet; a "su=" naming a subnet the
  // database lacks is dropped beyond new_subnet_rate() a minute.
  static std::vector<std::string> rule_context(request& r);
  // As above; `every_subnet_known` tells whether each "su=" named a stored subnet.
  static std::vector<std::string> rule_context(request& r, bool& every_subnet_known);
  // The SRV records of this machine's repeater, for "_dns-llq._tcp".
  static void add_llq_servers(const dns::dname& zone, dns::message& m, const dns::dname& qname);

  // Long-lived queries held now, on this connection and in the process.
  std::size_t llq_count() const noexcept { return llqs_.size(); }
  static std::size_t llq_total() noexcept;
  // OLVANE_DNS_LLQ_PER_CONNECTION (64) and OLVANE_DNS_LLQ_MAX (10000), read once. A long-lived
  // query beyond either is answered once, with LLQ error 1 (SERV-FULL), and not held.
  static std::uint64_t llq_connection_limit();
  static std::uint64_t llq_process_limit();
  // OLVANE_DNS_LLQ_PER_ADDRESS (64), read once: long-lived queries one client address may
  // hold over all its connections; past it a query is refused like the limits above.
  static std::uint64_t llq_address_limit();
  static std::size_t llq_count_of(const kavrone::ip::address& client);
  // The lease granted for `asked` seconds: at least OLVANE_DNS_LLQ_MIN_LEASE (60, read once),
  // at most 7200 (or the minimum, when that is larger).
  static std::uint32_t granted_lease(std::uint32_t asked);
  // OLVANE_DNS_NEW_SUBNETS_PER_MINUTE (10), read once.
  static std::uint64_t new_subnet_rate();

  // --- the wire form of replies ----------------------------------------------------------
  // Records the request's EDNS from its OPT record (request::edns and the fields after it).
  static void note_edns(request& r);
  // The datagram that answers `r`: at most 512 bytes for a client without EDNS, else the
  // smaller of its payload size and 768; cut at a record boundary with TC set when the
  // answers do not fit. Carries the server's OPT record when the client sent one and the
  // zone's SOA in the authority section of a negative answer (RFC 2308 3). Empty when not
  // even the question fits.
  static kavrone::buffer udp_wire(request& r);
  // DNS responses (QR set) that reached the server: never answered, only counted.
  static std::uint64_t responses_dropped() noexcept;

  // How long an accepted connection that holds no long-lived query may stay silent before
  // it is closed (OLVANE_DNS_TCP_IDLE_MS, 10000 unless set; RFC 7766 6.2.3).
  static std::uint64_t tcp_idle_timeout_ms();

private:
  friend class manager;
  void start_udp();
  void start_tcp();
  void on_message(const kavrone::ip::endpoint& from, dns::message& m);
  void send_udp(const std::shared_ptr<request>& r);
  void send_tcp(const std::shared_ptr<request>& r);
  void on_address_query(int family, const zone& z, dns::message& m, const dns::dname& qname, const reply_t& reply);
  void arm_idle_timer();
  // A request naming a long-lived query by its id (RFC 8764): the challenge response is
  // acknowledged with the standing answers, a refresh renews the lease, a refresh with lease
  // 0 ends the query, and an id not held here gets NO-SUCH-LLQ. False for a new set-up.
  bool refresh(const std::shared_ptr<request>& r);
  // Ends the held queries whose lease ran out; the timer waits for the next to run out.
  void expire_llqs();
  void arm_lease_timer();
  // Type enumeration: the stored service types, answered without a rule query.
  void on_type_enumeration(const std::shared_ptr<request>& r, const reply_t& reply);
  // Holds `r` as a long-lived query of this connection.
  void hold_llq(const std::shared_ptr<request>& r);
public:
  // Logs and releases every long-lived query held here (the socket closed).
  void close_llqs();
private:

  kavrone::ip::udp::socket udp_;
  kavrone::ip::tcp::socket tcp_;
  bool tcp_kind_ = false;
  bool multicast_ = false;
  kavrone::runloop::event* idle_timer_ = nullptr;
  std::uint64_t idle_timeout_ms_ = 10000;
  // A TCP connection that carried a long-lived query is not closed for being idle.
  bool holds_llq_ = false;
  kavrone::runloop::event* lease_timer_ = nullptr;
  // The long-lived queries this TCP connection holds, oldest first.
  std::vector<std::shared_ptr<request>> llqs_;
};

class manager {
public:
  using completion_t = std::function<void(kavrone::error_t)>;

  static manager& instance();
  virtual ~manager() = default;

  // Brings the listeners of `ports` in line with the host's usable addresses (keeps those
  // still wanted, drops the others, opens the missing ones), and with `multicast` rebuilds the
  // one listener on the private multicast endpoint. `reply` runs once, when every listener
  // started here has reported: 0, or the last failure.
  void setup_network(const olvane::host& host, const std::vector<std::uint16_t>& ports, bool multicast,
                     completion_t reply);
  // The listeners of one endpoint that are not held yet (setup_network only).
  void listen(const olvane::host& host, const kavrone::ip::endpoint& where, completion_t reply);

  // The local endpoints of the listeners, for tests and status: "tcp/..." and "udp/...".
  std::vector<std::string> listener_names() const;
  // Accepted connections alive now.
  std::size_t connection_count() const noexcept { return connections_.size(); }

private:
  friend class connection;
  manager() = default;
  void listen_tcp(const kavrone::ip::endpoint& where,
                  const std::shared_ptr<kavrone::multi_result_holder<kavrone::error_t>>& all);
  void listen_udp(const kavrone::ip::endpoint& where,
                  const std::shared_ptr<kavrone::multi_result_holder<kavrone::error_t>>& all);
  void accepted(kavrone::ip::tcp::socket s);
  void forget(connection* c);

  std::vector<std::shared_ptr<kavrone::ip::tcp::acceptor>> tcp_listeners_;
  std::vector<std::shared_ptr<connection>> udp_listeners_;
  // Accepted TCP connections, each freed by its close event.
  std::unordered_map<connection*, std::shared_ptr<connection>> connections_;
};

}  // namespace wab
