// The repeater's public DNS check: whether the public wildcard domain still reaches clients of this
// network unaltered. Secure reflection hands out wss URIs under that domain, and a resolver that
// hides private answers (DNS rebinding protection) would make them useless.

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "kavrone/ip.h"
#include "kavrone/log.h"
#include "kavrone/promise.h"
#include "kavrone/resolve.h"
#include "kavrone/runloop.h"
#include "libolvane/settings.h"
#include "libolvane/zones.h"
#include "repeater/repeater.h"

namespace server {

namespace {

using kavrone::error_t;
using kavrone::ip::address;

// The bytes the public domain must answer, b0 (the first of the address) to b3.
struct check_bytes {
  std::uint8_t b[4];

  bool match(const address& a) const {
    if (!a.is_v4()) return false;
    const auto& got = a.bytes();
    return got[0] == b[0] && got[1] == b[1] && got[2] == b[2] && got[3] == b[3];
  }
};

}  // namespace

std::uint64_t repeater::public_dns_check_period() {
  return olvane::settings::positive_number("OLVANE_PUBLIC_DNS_CHECK_PERIOD_S", public_dns_check_period_s);
}

std::uint64_t repeater::public_dns_retry() {
  return olvane::settings::positive_number("OLVANE_PUBLIC_DNS_RETRY_S", public_dns_retry_s);
}

kavrone::promise<bool> repeater::is_public_dns_reflector_working() {
  kavrone::promise<bool> result;
  const std::string domain = olvane::zones::public_domain();
  if (domain.empty()) {
    result.reject(error_t::not_configured);
    return result;
  }
  // Fresh bytes for every check, so that no cache along the way can answer for the domain.
  const auto drawn = static_cast<std::uint32_t>(random_());
  check_bytes expected{};
  for (std::size_t i = 0; i < 4; ++i) expected.b[i] = static_cast<std::uint8_t>(drawn >> (8 * i));
  std::string name;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i != 0) name += '-';
    name += std::to_string(expected.b[i]);
  }
  name += '.' + domain;
  KLOG_INFO("starting dns resolution check for %", name);
  // Fully qualified, so that the resolver's search list cannot widen it into another name.
  const std::string query = name.back() == '.' ? name : name + '.';
  address::resolve(query).then(
      [result, expected, name](std::vector<address>&& list) mutable {
        if (list.size() == 1 && expected.match(list.front())) {
          KLOG_INFO("dns resolution check for % succeeded", name);
          result.resolve(true);
          return;
        }
        KLOG_WARNING("detected DNS rebinding attack prevention while resolving name % (%)", name, list.size());
        result.resolve(false);
      },
      [result](std::error_code ec) mutable {
        KLOG_ERROR("dns resolution check failed with error (%)", ec.message());
        result.reject(ec);
      });
  return result;
}

void repeater::check_dns() {
  if (olvane::zones::public_domain().empty()) {
    // Nothing leaves the machine for an outside service that is not configured; without one there
    // is nothing to reflect either.
    dns_reflector_working_ = false;
    KLOG_INFO("no public domain: the public DNS check is off");
    return;
  }
  auto next = [this, alive = std::weak_ptr<int>(life_)](std::uint64_t seconds) {
    KLOG_INFO("next DNS check in % seconds", seconds);
    // Past this the run loop's timers would overflow.
    constexpr std::uint64_t longest_ms = 0x7fffffffffffULL;
    const std::uint64_t ms = seconds > longest_ms / 1000 ? longest_ms : seconds * 1000;
    kavrone::runloop::shared().schedule_oneshot_timer(ms, [this, alive](kavrone::runloop::event*) {
      if (!alive.expired()) check_dns();
    });
  };
  is_public_dns_reflector_working().then(
      [this, alive = std::weak_ptr<int>(life_), next](bool&& ok) {
        if (alive.expired()) return;
        dns_reflector_working_ = ok;
        next(ok ? public_dns_check_period() : public_dns_retry());
      },
      [alive = std::weak_ptr<int>(life_), next](std::error_code) {
        // A resolver that failed says nothing about the answers: the last result stands, and the
        // check comes back soon rather than a day later.
        if (alive.expired()) return;
        next(public_dns_retry());
      });
}

}  // namespace server
