// The printer probe of lookup_printer: what the network host of a printer offers. A chain
// of steps (resolve the connection, IPP, eSCL, SNMP), each trying all addresses at once; a
// watchdog ends a chain that hangs.

#include <charconv>
#include <memory>
#include <system_error>
#include <utility>

#include "app.h"
#include "ipp_client.h"
#include "kavrone/connection.h"
#include "kavrone/http.h"
#include "kavrone/http_connection.h"
#include "kavrone/log.h"
#include "kavrone/runloop.h"
#include "libdns/discovery.h"
#include "libdns/dname.h"
#include "tasks.h"

namespace olvane {

namespace {

using address_list = std::vector<kavrone::ip::address>;

// The lookup of the marker runs once, on first use; later calls return the same reference.
kavrone::log::marker& lookup_printer_marker() {
  static kavrone::log::marker& marker =
      kavrone::log::marker::root().find_or_create({"helper", "printer", "lookup_printer"});
  return marker;
}

#define PROBE_INFO(...) KLOG_CAT(lookup_printer_marker(), __VA_ARGS__)

std::error_code failure(std::errc e) { return std::make_error_code(e); }

// A time-out of our own or the HTTP connection's.
bool timed_out(const std::error_code& ec) {
  return ec == std::errc::timed_out || ec == kavrone::make_error_code(kavrone::error_t::timeout);
}

// An IPv6 address goes into brackets, since its own colons would otherwise run into the port that
// the callers append: fe80::1 gives "[fe80::1]" and then "[fe80::1]:631".
std::string host_text(const kavrone::ip::address& a) {
  return a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
}

}  // namespace

lookup_printer::~lookup_printer() = default;

lookup_printer::probe_timing lookup_printer::default_probe_timing() {
  probe_timing timing;
  const auto& option = app::airprint_probe_timeout_option();
  if (option.is_set() && !option.values().empty()) {
    const std::string& text = option.values().front();
    std::int32_t value = 0;
    // from_chars stops at the first character that is no digit and still reports success, so `end`
    // must be compared too: "500ms" yields 500 but is refused, and so is "-5", which parses whole.
    // "0" is accepted.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A text that is no 32-bit decimal, or a negative one, is no time-out: the default stays.
    if (ec == std::errc() && end == text.data() + text.size() && value >= 0) {
      timing.ipp_timeout = static_cast<std::uint32_t>(value);
    } else {
      KLOG_WARNING("airprint probe timeout % is no number of milliseconds, using %", text, timing.ipp_timeout);
    }
  }
  return timing;
}

// Starts the chain and returns at once. The result is only ever resolved, never rejected: what
// failed shows in the flags of description_, and settled_ makes sure that just one of the chain,
// its failure path and the watchdog settles it.
kavrone::promise<void> lookup_printer::probe() {
  kavrone::promise<void> result;
  settled_ = false;
  steps_->clear();
  PROBE_INFO("starting probes...");

  // The callbacks hold a bare `this`, so each must test `alive` before it touches any member,
  // settled_ included; the order of the two tests in the conditions below matters.
  const std::weak_ptr<char> alive = alive_;
  // Refers to the same list as steps_, so the watchdog also prints the steps that are pushed after
  // this line.
  auto steps = steps_;
  // Settles the result once; false when it had settled already (or the task is gone).
  auto finish = [this, alive, result](const char* step) mutable {
    if (alive.expired() || settled_) return;
    steps_->push_back(step);
    settled_ = true;
    result.resolve();
  };
  // Ends the chain early, before SNMP was asked: the three flags that IPP and eSCL decide are
  // cleared, then finish() records the step and settles.
  auto failed = [this, alive, finish](const char* step) mutable {
    if (alive.expired() || settled_) return;
    description_.ipp = false;
    description_.airprint = false;
    description_.airscan = false;
    finish(step);
  };

  // Runs out even when the chain has long ended, and then does nothing. For a hung chain it clears
  // the flags and logs the steps reached, the last one being where it hangs. settled_ stays false
  // here, so a chain that completes during the grace period still settles the result itself.
  kavrone::runloop::shared().schedule_oneshot_timer(
      timing_.watchdog, [this, alive, result, steps, grace = timing_.grace](kavrone::runloop::event*) mutable {
        if (alive.expired() || settled_) return;
        description_.ipp = false;
        description_.airprint = false;
        description_.airscan = false;
        KLOG_REMOTE("resolving hung lookup");
        KLOG_REMOTE("begin stack");
        for (const std::string& step : *steps) KLOG_REMOTE("stack: %", step);
        KLOG_REMOTE("end stack");
        kavrone::runloop::shared().schedule_oneshot_timer(grace, [this, alive, result](kavrone::runloop::event*) mutable {
          if (alive.expired() || settled_) return;
          // Set before resolving, so that a step answering later no longer changes description_
          // once the caller has its result.
          settled_ = true;
          result.resolve();
        });
      });

  steps_->push_back("resolve connection");
  // Each step starts in the callback of the one before and checks settled_ again, because the
  // watchdog may have ended the chain in between. The addresses are copied along, as all three
  // probes use them.
  resolve_connection().then(
      [this, alive, finish, failed](address_list&& addresses) mutable {
        if (alive.expired() || settled_) return;
        PROBE_INFO("probing airprint (ipp)...");
        steps_->push_back("probe airprint");
        probe_airprint(addresses).then(
            [this, alive, finish, addresses]() mutable {
              if (alive.expired() || settled_) return;
              PROBE_INFO("probing airscan (http)...");
              steps_->push_back("probe airscan");
              probe_airscan(addresses).then(
                  [this, alive, finish, addresses]() mutable {
                    if (alive.expired() || settled_) return;
                    PROBE_INFO("probing state (snmp)...");
                    steps_->push_back("probe snmp");
                    probe_snmp(addresses).then(
                        [finish]() mutable {
                          PROBE_INFO("probing done (ok)");
                          finish("resolve (ok)");
                        },
                        nullptr);
                  },
                  nullptr);
            },
            [failed](std::error_code) mutable { failed("resolve probe error"); });
      },
      [failed](std::error_code) mutable { failed("resolve connection error"); });
  return result;
}

// An "ipp" or "net" URI with a host goes to address resolution, a "dnssd" one to a service lookup.
// Anything else, an "ipp" URI without a host included, is rejected with invalid_argument, which
// ends the chain.
kavrone::promise<address_list> lookup_printer::resolve_connection() {
  const kavrone::uri& connection = description_.connection;
  if ((connection.scheme == "ipp" || connection.scheme == "net") && !connection.host.empty()) {
    return kavrone::ip::address::resolve(connection.host);
  }
  kavrone::promise<address_list> result;
  if (connection.scheme != "dnssd") {
    result.reject(failure(std::errc::invalid_argument));
    return result;
  }
  std::string instance;
  dns::dname type;
  dns::dname domain;
  // For "dnssd" the host part holds a whole service name, such as "Office._ipp._tcp.local", which
  // must split into instance, type and domain.
  if (connection.host.empty() || !dns::dname(connection.host).split_service(instance, type, domain)) {
    result.reject(failure(std::errc::invalid_argument));
    return result;
  }
  resolve_handle_ = dns::discovery::instance().resolve(
      instance, type, domain, 0,
      [result](dns::discovery::browse_event event, const std::string&, const dns::dname&, const dns::dname&,
               const dns::dname&, std::uint16_t, const address_list& addresses, kavrone::buffer) mutable {
        // The callback may come again after the promise has settled; the first error or the first
        // non-empty address list counts. An event without addresses leaves the promise open, and
        // if none follows the watchdog ends the wait.
        if (result.is_resolved() || result.is_rejected()) return;
        if (event == dns::discovery::browse_event::error) {
          result.reject(failure(std::errc::host_unreachable));
        } else if (!addresses.empty()) {
          result.resolve(addresses);
        }
      });
  // Without a handle no event can be counted on, so the step fails now and does not wait for the
  // watchdog. The callback may already have rejected during the call, hence the second test.
  if (!resolve_handle_ && !result.is_rejected()) result.reject(failure(std::errc::host_unreachable));
  return result;
}

// Asks every address at the same time on port 631; the first answer fills description_, and the
// others are ignored.
kavrone::promise<void> lookup_printer::probe_airprint(const address_list& addresses) {
  std::vector<kavrone::promise<ipp::printer>> requests;
  for (const auto& address : addresses) {
    const kavrone::uri url("http://" + host_text(address) + ":631/");
    // A promise of our own, so that a late answer and the time-out never both settle it.
    kavrone::promise<ipp::printer> request;
    ipp::client().get_printer_attributes(url).then(
        [request](ipp::printer&& p) mutable {
          if (!request.is_resolved() && !request.is_rejected()) request.resolve(std::move(p));
        },
        [request](std::error_code ec) mutable {
          if (!request.is_resolved() && !request.is_rejected()) request.reject(ec);
        });
    kavrone::runloop::shared().schedule_oneshot_timer(timing_.ipp_timeout, [request](kavrone::runloop::event*) mutable {
      if (!request.is_resolved() && !request.is_rejected()) request.reject(failure(std::errc::timed_out));
    });
    requests.push_back(std::move(request));
  }

  kavrone::promise<void> result;
  const std::weak_ptr<char> alive = alive_;
  kavrone::promise<ipp::printer>::any_resolved(std::move(requests))
      .then(
          [this, alive, result](ipp::printer&& p) mutable {
            if (!alive.expired() && !settled_) {
              description_.markers = std::move(p.markers);
              description_.ipp = true;
              description_.airprint = false;
              // AirPrint is told by the raster format alone: a printer listing "application/pdf"
              // and "image/urf" gets both flags, one listing only "application/pdf" gets just ipp.
              for (const auto& format : p.document_formats) {
                if (format == "image/urf") description_.airprint = true;
              }
            }
            result.resolve();
          },
          [this, alive, result](std::error_code ec) mutable {
            if (!alive.expired() && !settled_) {
              description_.ipp = false;
              description_.airprint = false;
              description_.airscan = false;
            }
            // Only a time-out rejects, and probe() then skips eSCL and SNMP. Any other failure,
            // such as a refused connection, resolves with the flags cleared, so a host without IPP
            // is still asked for the rest.
            if (timed_out(ec)) {
              result.reject(ec);
            } else {
              result.resolve();
            }
          });
  return result;
}

kavrone::promise<void> lookup_printer::probe_airscan(const address_list& addresses) {
  std::vector<kavrone::promise<void>> requests;
  for (const auto& address : addresses) {
    // Only IPv4 addresses are asked for eSCL, so the address needs no brackets in the URL.
    if (!address.is_v4()) continue;
    const kavrone::uri url("http://" + address.to_string() + ":8080/eSCL/ScannerStatus");
    kavrone::promise<void> request;
    auto connection =
        std::dynamic_pointer_cast<kavrone::http::connection>(kavrone::connection::factory::build(url));
    // The cast gives null both when the factory built nothing and when it built something other
    // than an HTTP connection; this address then counts as unreachable.
    if (!connection) {
      request.reject(failure(std::errc::host_unreachable));
    } else {
      auto message = std::make_shared<kavrone::http::message>(kavrone::http::method_t::get, url);
      // The callback's copy of `connection` keeps the object alive until the answer comes. Only
      // status 200 with a response counts as a scanner, and the connection is closed on either
      // outcome. No timer is set here, unlike for IPP.
      connection->send_request(message, [connection, request](kavrone::error_t status,
                                                              std::shared_ptr<kavrone::http::message>& response) mutable {
        if (status == kavrone::error_t::ok && response && response->status == kavrone::http::code_t::ok) {
          request.resolve();
        } else {
          request.reject(failure(std::errc::host_unreachable));
        }
        connection->close();
      });
    }
    requests.push_back(std::move(request));
  }

  kavrone::promise<void> result;
  const std::weak_ptr<char> alive = alive_;
  kavrone::promise<void>::any_resolved(std::move(requests))
      .then(
          [this, alive, result]() mutable {
            if (!alive.expired() && !settled_) description_.airscan = true;
            result.resolve();
          },
          [this, alive, result](std::error_code) mutable {
            // No scanner is an ordinary finding, not an error: the step resolves and SNMP follows.
            if (!alive.expired() && !settled_) description_.airscan = false;
            result.resolve();
          });
  return result;
}

kavrone::promise<void> lookup_printer::probe_snmp(const address_list& addresses) {
  std::vector<kavrone::promise<print::printer>> requests;
  for (const auto& address : addresses) requests.push_back(probe_snmp_address(address));

  kavrone::promise<void> result;
  const std::weak_ptr<char> alive = alive_;
  kavrone::promise<print::printer>::any_resolved(std::move(requests))
      .then(
          [this, alive, result](print::printer&& s) mutable {
            if (!alive.expired() && !settled_) {
              description_.page_count = s.page_count;
              // SNMP's page count replaces the present one, but its markers are taken only where
              // IPP delivered none. This relies on the IPP step having run first.
              if (description_.markers.empty()) description_.markers = std::move(s.markers);
              description_.snmp = true;
            }
            result.resolve();
          },
          [result](std::error_code) mutable { result.resolve(); });
  return result;
}

}  // namespace olvane
