#pragma once
// A test front door: listens on one endpoint, waits for each accepted connection's first
// chunk and hands the socket to http::server::instance(), with a server-role TLS filter in
// front when the chunk does not start like a plain-text GET, POST, OPTIONS or HEAD. So one
// port serves "http://" and "https://" (and "ws://" and "wss://") as the daemon's does.
//
//   kavrone::test::http_listener front;          // 127.0.0.1, a free port
//   ASSERT_EQ(front.status(), kavrone::error_t::ok);
//   std::string base = "https://127.0.0.1:" + std::to_string(front.port());
//
// The constructor pumps the shared run loop until the bind has completed. Run-loop thread
// only, header-only.

#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "kavrone/acceptor.h"
#include "kavrone/any.h"
#include "kavrone/buffer.h"
#include "kavrone/error.h"
#include "kavrone/http_server.h"
#include "kavrone/ip.h"
#include "kavrone/runloop.h"
#include "kavrone/tcp.h"
#include "kavrone/tls.h"

namespace kavrone::test {

class http_listener {
public:
  // How long an accepted connection may stay silent before it is dropped: the front door
  // must not keep sockets of clients that never speak.
  static constexpr std::chrono::milliseconds first_data_timeout{30000};

  explicit http_listener(const ip::endpoint& where = ip::endpoint(ip::address::v4_loopback(), 0))
      : state_(std::make_shared<state>()) {
    bool bound = false;
    acceptor_.bind(where, [this, &bound](error_t s) {
      status_ = s;
      bound = true;
    });
    auto& loop = runloop::shared();
    while (!bound) loop.run(runloop::once);
    if (status_ != error_t::ok) return;
    acceptor_.accept(ip::tcp::acceptor::default_backlog,
                     [weak = std::weak_ptr<state>(state_)](error_t s, ip::tcp::socket accepted) {
                       auto st = weak.lock();
                       if (s != error_t::ok || !st) return;
                       take(st, std::move(accepted));
                     });
  }
  // Stops listening and drops the connections still waiting for their first chunk; the
  // ones handed over stay with the HTTP server.
  ~http_listener() = default;

  http_listener(const http_listener&) = delete;
  http_listener& operator=(const http_listener&) = delete;

  // ok, or the bind's failure.
  error_t status() const noexcept { return status_; }
  ip::endpoint endpoint() const { return acceptor_.name(); }
  std::uint16_t port() const { return acceptor_.name().port; }

  // Counts of connections handed over as plain or as TLS, and of those dropped before.
  std::size_t plain_count() const noexcept { return state_->plain; }
  std::size_t tls_count() const noexcept { return state_->tls; }
  std::size_t dropped_count() const noexcept { return state_->dropped; }
  // Connections accepted and still waiting for their first chunk.
  std::size_t waiting_count() const noexcept { return state_->waiting.size(); }

  // Receives the close event of every connection handed over (may be empty).
  void set_close_handler(http::server::close_handler_t handler) { state_->on_close = std::move(handler); }

  // Whether a first chunk starts like a plain-text request the front door serves.
  static bool looks_plain(const buffer& first) {
    if (first.size() < 3) return false;
    std::string head(reinterpret_cast<const char*>(first.data()), 3);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return head == "get" || head == "pos" || head == "opt" || head == "hea";
  }

private:
  struct state {
    std::map<std::uint64_t, std::shared_ptr<ip::tcp::socket>> waiting;
    std::uint64_t next = 0;
    std::size_t plain = 0;
    std::size_t tls = 0;
    std::size_t dropped = 0;
    http::server::close_handler_t on_close;
  };

  static void take(const std::shared_ptr<state>& st, ip::tcp::socket&& accepted) {
    const std::uint64_t key = st->next++;
    auto sp = std::make_shared<ip::tcp::socket>(std::move(accepted));
    st->waiting.emplace(key, sp);
    std::weak_ptr<state> weak(st);
    ip::tcp::socket* raw = sp.get();
    // The stream may end before any byte: the raw handler never sees that.
    sp->set_recv_handler([weak, key](error_t status, buffer&) {
      if (status == error_t::ok) return;
      if (auto s = weak.lock()) drop(*s, key);
    });
    sp->set_raw_recv_handler([weak, key, raw](error_t status, buffer& first) {
      auto s = weak.lock();
      if (!s || s->waiting.count(key) == 0) return;
      raw->set_raw_recv_handler(nullptr);
      raw->set_keepalive(true);
      if (status != error_t::ok || first.size() < 3) {
        raw->close();
        drop(*s, key);
        return;
      }
      if (looks_plain(first)) {
        ++s->plain;
      } else {
        ++s->tls;
        raw->push(tls::filter::create(tls::role_t::server, kavrone::tls::verify::none()));
      }
      // The chunk follows the socket into the connection and goes through the chain as it
      // now stands.
      http::server::instance().adopt(std::move(*raw), [weak](const any& event) {
        auto s2 = weak.lock();
        if (s2 && s2->on_close) s2->on_close(event);
      });
      s->waiting.erase(key);
    });
    runloop::shared().schedule_oneshot_timer(static_cast<std::uint64_t>(first_data_timeout.count()),
                                             [weak, key](runloop::event*) {
                                               auto s = weak.lock();
                                               if (!s) return;
                                               auto it = s->waiting.find(key);
                                               if (it == s->waiting.end()) return;
                                               it->second->close();
                                               drop(*s, key);
                                             });
  }

  static void drop(state& s, std::uint64_t key) {
    auto it = s.waiting.find(key);
    if (it == s.waiting.end()) return;
    ++s.dropped;
    // Not destroyed inside its own handler: the socket is closed already and goes on the
    // next turn.
    auto keep = std::move(it->second);
    s.waiting.erase(it);
    runloop::shared().dispatch([keep] {});
  }

  std::shared_ptr<state> state_;
  ip::tcp::acceptor acceptor_;
  error_t status_ = error_t::internal_error;
};

}  // namespace kavrone::test
