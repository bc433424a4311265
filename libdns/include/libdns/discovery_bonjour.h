#pragma once
// Service discovery on the DNS-SD client library (libdns/dnssd.h, bound at run time): the
// object that dns::discovery::instance() returns.
//
// It owns one connection to the library's daemon and polls that connection's descriptor from
// the run loop; every query, registration and record runs on that connection. Library
// replies arrive inside DNSServiceProcessResult and are queued with runloop::dispatch, so the
// base class's handlers and the callers' callbacks never run inside a library call.
//
// When the daemon goes away (avahi-daemon restarts), every running operation is told
// (`error` for a browse or resolve, -32603 for an advertisement or record), the connection
// is made again with back-off, and every operation whose handle is still held starts again:
// a browse then reports its instances afresh, an advertisement and a record are published
// again and confirmed with 0. A connection that cannot be made at start is retried the same
// way, unless the library itself is missing.
//
// Names travel to and from the library in DNS-SD presentation form (RFC 6763 4.3): an
// instance label "Printer 2.0" is "Printer 2\.0" inside a full name.
//
// Run-loop thread only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kavrone/async.h"
#include "libdns/discovery.h"
#include "libdns/dnssd.h"

namespace dns {

// One label in presentation form: '.' and '\' are preceded by '\', and bytes below 0x20 and
// from 0x7f are written \DDD (three decimal digits); everything else, spaces and UTF-8
// included, stays as it is.
std::string escape_label(std::string_view label);
// The labels escaped and joined with dots; with `trailing_dot` a final dot (the root is ".").
std::string presentation_text(const dname& name, bool trailing_dot);
// The name that a presentation text stands for: labels split at unescaped dots, "\c" gives
// c and "\DDD" the byte DDD. Empty for "" and ".". Nothing for a text the form does not
// allow: a dangling '\', a \DDD above 255 or with fewer than three digits, an empty label
// before the end, a label over 63 bytes.
std::optional<dname> parse_presentation(std::string_view text);

// An SRV rdata: nothing when the bytes end before the target name does.
struct srv_rdata {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  dname target;
};
std::optional<srv_rdata> read_srv(const void* rdata, std::size_t length);

class discovery_bonjour final : public discovery {
public:
  // Connects to the daemon. `reconnect_initial_ms` is the first wait before a new connection
  // is tried; the waits double up to 64 times that, with jitter.
  explicit discovery_bonjour(std::uint64_t quiet_period_ms = default_quiet_period_ms,
                             std::uint64_t reconnect_initial_ms = 500);
  // Stops the connection's polling; the connection itself stays with the process.
  ~discovery_bonjour();

  std::shared_ptr<void> browse(const dname& type, std::uint32_t interface_index, browse_callback callback) override;
  std::shared_ptr<void> resolve(const std::string& name, const dname& type, const dname& domain,
                                std::uint32_t interface_index, browse_callback callback) override;
  std::shared_ptr<void> advertise(const std::string& name, const dname& type, std::uint32_t interface_index,
                                  const dname& host, std::uint16_t port, kavrone::buffer text_record,
                                  status_callback callback) override;
  std::shared_ptr<void> register_record(const dname& full_name, std::uint32_t interface_index, std::uint16_t rrtype,
                                        std::uint16_t rrclass, kavrone::buffer rdata, std::uint32_t ttl,
                                        status_callback callback) override;

  // Whether a connection to the daemon is open now.
  bool connected() const noexcept { return connection_ != nullptr; }
  // How many times the connection was made again after it had been lost.
  std::uint32_t reconnections() const noexcept { return reconnections_; }

  // The steps that the reply tasks hand to the base class's handlers: the SRV and TXT
  // queries of an instance on one interface, and the address lookup of its SRV target.
  service_step srv_txt_step(std::uint32_t interface_index);
  service_step address_step(std::uint32_t interface_index);
  // A library query as the handle that stops it; `what` is logged when it stops.
  static query_handle query(dnssd::DNSServiceRef sub, const char* what);

  dnssd::DNSServiceRef connection() const noexcept { return connection_; }

private:
  enum class kind { browse, resolve, advertise, record };
  // A running operation, with what it needs to start again on a new connection.
  struct operation {
    kind what = kind::browse;
    std::uint32_t interface_index = 0;
    std::string name;
    dname type;
    dname domain;
    dname host;
    std::uint16_t port = 0;
    kavrone::buffer data;  // TXT record or rdata
    std::uint16_t rrtype = 0;
    std::uint16_t rrclass = 0;
    std::uint32_t ttl = 0;
    std::uint64_t service_id = 0;  // a resolve's instance
    dnssd::DNSServiceRef sub = nullptr;
    dnssd::DNSRecordRef record = nullptr;
  };

  void connect();
  // Starts the operation on the connection; the library's result.
  dnssd::DNSServiceErrorType start(std::uint64_t context_id, operation& op);
  // Tells the caller that the operation failed.
  void report_failure(std::uint64_t context_id, const operation& op);
  std::shared_ptr<void> handle_of(std::uint64_t context_id);
  void stop(std::uint64_t context_id);
  void connection_lost();
  void schedule_reconnect();

  dnssd::DNSServiceRef connection_ = nullptr;
  kavrone::runloop::event* socket_event_ = nullptr;
  std::unordered_map<std::uint64_t, operation> operations_;
  const std::uint64_t reconnect_initial_ms_;
  std::unique_ptr<kavrone::count_limited_exponential_backoff_scheduler> backoff_;
  std::uint32_t reconnections_ = 0;
  bool ever_connected_ = false;
  // Timers and handles hold it weakly: they do nothing once the object is gone.
  std::shared_ptr<discovery_bonjour*> self_;
};

}  // namespace dns
