#include "kavrone/arp.h"

#include <chrono>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "karp_platform.h"
#include "kavrone/log.h"
#include "kavrone/log_categories.h"
#include "kavrone/machine.h"
#include "kavrone/runloop.h"

namespace kavrone {

namespace {

// Long enough for the system's own retries (three probes a second apart by default), so
// that a silent host is normally reported by the system before this limit ends the wait.
constexpr std::chrono::milliseconds answer_limit{5000};

// One request that goes to the network; owned by its worker thread.
struct request {
  ip::address target;
  arp::reply_handler reply;
};

void reply_later(arp::reply_handler reply, error_t status, const mac::address& mac) {
  runloop::shared().dispatch([reply = std::move(reply), status, mac]() { reply(status, mac); });
}

// Addresses no neighbour can answer for: sending to them would either fail or leave the
// link as broadcast or multicast traffic.
bool is_unicast_v4(const ip::address& target) {
  if (!target.is_v4()) return false;
  const auto& b = target.bytes();
  if (b[0] == 0) return false;                                        // 0.0.0.0/8
  if (b[0] == 127) return false;                                      // loopback, no neighbours
  if (b[0] >= 224) return false;                                      // multicast, reserved, broadcast
  return true;
}

// Runs on the request's own worker thread: touches only the request, the logger and
// dispatch.
void look_up(std::unique_ptr<request> job) {
  const detail::neighbour_answer answer = detail::resolve_neighbour(job->target, answer_limit);
  error_t status = error_t::internal_error;
  mac::address mac;
  if (!answer.failure.empty()) {
    KLOG_ERROR("ARP to % failed (%)", job->target.to_string(), answer.failure);
  } else if (answer.length == mac::address::bytes_t{}.size()) {
    mac = mac::address(answer.bytes.data(), answer.length);
    status = error_t::ok;
    KLOG_CAT(log::categories::arp, "% -> %", job->target.to_string(), mac.to_string('-'));
  } else {
    KLOG_ERROR("bad mac address size: %", answer.length);
  }
  reply_later(std::move(job->reply), status, mac);
}

class resolver final : public arp {
public:
  void resolve(const ip::address& target, reply_handler reply) override {
    for (const auto& nif : machine::self().nifs()) {
      if (nif.ip_address == target) {
        reply_later(std::move(reply), error_t::ok, nif.mac_address);
        return;
      }
    }
    if (!is_unicast_v4(target)) {
      KLOG_ERROR("ARP to % failed (not a unicast IPv4 address)", target.to_string());
      reply_later(std::move(reply), error_t::internal_error, mac::address());
      return;
    }
    auto job = std::make_unique<request>();
    job->target = target;
    job->reply = std::move(reply);
    request* const pending = job.get();
    try {
      // The worker takes ownership only once it exists: should the thread not start, the
      // request is still here to be answered.
      std::thread([pending]() { look_up(std::unique_ptr<request>(pending)); }).detach();
      static_cast<void>(job.release());
    } catch (const std::system_error& e) {
      KLOG_ERROR("ARP to % failed (no worker thread: %)", target.to_string(), e.what());
      reply_later(std::move(job->reply), error_t::internal_error, mac::address());
    }
  }
};

}  // namespace

arp::~arp() = default;

arp& arp::instance() {
  // Never destroyed: detached workers may still be finishing when the process exits.
  static resolver* const shared = std::make_unique<resolver>().release();
  return *shared;
}

}  // namespace kavrone
