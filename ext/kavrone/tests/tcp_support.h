#pragma once
// What the TCP socket and acceptor tests share: an acceptor that keeps every accepted
// socket, a record of close events, connecting and receiving.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kavrone/acceptor.h"
#include "kavrone/log.h"
#include "kavrone/notification.h"
#include "kavrone/runloop.h"
#include "kavrone/tcp.h"
#include "log_capture.h"
#include "loop_support.h"

namespace kavrone::test {

using namespace std::chrono_literals;

// Counts the local events named `event` (a TCP socket's close by default): of every source, or
// only of the source oid `source` when it is set.
class close_events {
public:
  explicit close_events(const std::string& event = ip::tcp::socket::close_event, std::uint64_t source = 0) {
    loop().run(runloop::nowait);  // events of earlier tests
    notification::shared().subscribe(
        notification::local_resource(), source, event,
        [this](const any& payload) {
          ++total;
          null_payloads += payload.is_null() ? 1 : 0;
          return true;
        },
        [this](scoped_operation op) { subscription_ = std::move(op); });
  }
  int total = 0;
  int null_payloads = 0;

private:
  scoped_operation subscription_;
};

// An acceptor on an address, port 0, keeping every socket it accepts.
class listener {
public:
  explicit listener(const ip::address& where = ip::address::v4_loopback(), std::uint16_t port = 0) {
    bool bound = false;
    acceptor.bind(ip::endpoint(where, port), [&](error_t status) {
      bind_status = status;
      bound = true;
    });
    EXPECT_TRUE(pump_until([&] { return bound; }));
    if (bind_status != error_t::ok) return;
    acceptor.accept(ip::tcp::acceptor::default_backlog, [this](error_t status, ip::tcp::socket s) {
      ASSERT_EQ(status, error_t::ok);
      accepted.push_back(std::make_unique<ip::tcp::socket>(std::move(s)));
      if (on_accept) on_accept(*accepted.back());
    });
  }
  ip::endpoint endpoint() const { return acceptor.name(); }

  ip::tcp::acceptor acceptor;
  error_t bind_status = error_t::internal_error;
  // Boxed so that the sockets keep their addresses while the list grows.
  std::vector<std::unique_ptr<ip::tcp::socket>> accepted;
  // Runs inside the accept handler, where receive handlers must be installed.
  std::function<void(ip::tcp::socket&)> on_accept;
};

// Connects and waits for the outcome.
inline error_t connect(ip::tcp::socket& s, const ip::endpoint& to) {
  bool done = false;
  error_t result = error_t::internal_error;
  s.connect(to, [&](error_t status) {
    result = status;
    done = true;
  });
  EXPECT_TRUE(pump_until([&] { return done; }));
  return result;
}

inline std::string text(const buffer& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// Collects what a receive handler gets: bytes as text, and the count of eof calls.
struct received {
  std::string bytes;
  int eofs = 0;
  int calls = 0;
  ip::tcp::socket::recv_handler_t handler() {
    return [this](error_t status, buffer& b) {
      ++calls;
      if (status == error_t::eof) {
        EXPECT_EQ(b.size(), 0u);
        ++eofs;
      } else {
        EXPECT_EQ(status, error_t::ok);
        bytes += text(b);
      }
    };
  }
};

}  // namespace kavrone::test
