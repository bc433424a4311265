// The binder without a network of its own: role names, a binder holding its own conductor or
// finding one bound in the process, the state machine's hooks, and the attempts' failures and
// first-success rules on loopback. The discovery of a live master by each method runs in
// binder_netns_test.cpp.

#include "libolvane/binder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "kavrone/acceptor.h"
#include "kavrone/connection.h"
#include "kavrone/log.h"
#include "log_capture.h"
#include "loop_support.h"
#include "test_conductor.h"

namespace {

using namespace std::chrono_literals;
using kavrone::error_t;
using kavrone::test::pump_for;
using kavrone::test::pump_until;
using olvane::binder;

// Records the hooks it sees, and what each getter saw when it ran.
class recording_binder : public binder {
public:
  using binder::binder;
  std::vector<std::string> events;
  std::vector<std::string> hosts;

protected:
  std::vector<std::string> direct_hosts() override { return hosts; }
  void on_binder_ok() override {
    binder::on_binder_ok();
    events.push_back("ok");
  }
  void on_binder_discovery() override {
    events.push_back("discovery");
    binder::on_binder_discovery();
  }
  void on_binder_disconnected() override {
    binder::on_binder_disconnected();
    events.push_back("disconnected");
  }
};

TEST(binder, role_names_and_ports_by_type) {
  struct row {
    const char* type;
    const char* name;
    std::uint16_t port;
  };
  const row rows[] = {
      {"_olvane-master._tcp", "master.server.olvane.", 9629},
      {"_olvane-repeater._tcp", "repeater.server.olvane.", 9630},
      {"_olvane-agent._tcp", "agent.server.olvane.", 9631},
      {"unknown", "repeater.server.olvane.", 9630},
  };
  for (const auto& r : rows) {
    const auto [name, port] = binder::type_to_name_and_port(dns::dname(r.type));
    EXPECT_EQ(name.to_string(true), r.name) << r.type;
    EXPECT_EQ(port, r.port) << r.type;
  }
}

TEST(binder, own_conductor_runs_getters_at_once_and_never_discovers) {
  olvane::test::test_conductor own;
  recording_binder b(&own);
  EXPECT_EQ(b.state(), binder::state_t::ok);
  std::vector<olvane::conductor*> seen;
  b.get([&](olvane::conductor& c, const olvane::site&) { seen.push_back(&c); });
  b.get([&](olvane::conductor& c, const olvane::site&) {
    // A getter that queues another while it runs: the second runs inside it.
    b.get([&](olvane::conductor& inner, const olvane::site&) { seen.push_back(&inner); });
    seen.push_back(&c);
  });
  EXPECT_EQ(seen, (std::vector<olvane::conductor*>{&own, &own, &own}));
  EXPECT_TRUE(b.events.empty());
  EXPECT_EQ(b.queued(), 0u);
}

TEST(binder, a_conductor_bound_in_the_process_is_used_without_a_network_attempt) {
  kavrone::test::log_capture log;
  kavrone::log::enable_markers("libolvane.application.peer", true);
  static olvane::test::test_conductor local;
  const dns::dname type("_olvane-binder-test._tcp");
  olvane::conductor::bind(&local, type, 9630);
  recording_binder b("", type);
  std::vector<std::string> order;
  b.get([&](olvane::conductor& c, const olvane::site&) {
    order.push_back("first");
    EXPECT_EQ(&c, &local);
  });
  // It ran inside its get: discovery found the local conductor at once.
  EXPECT_EQ(order, (std::vector<std::string>{"first"}));
  b.get([&](olvane::conductor&, const olvane::site&) { order.push_back("second"); });
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(b.state(), binder::state_t::ok);
  EXPECT_EQ(b.events, (std::vector<std::string>{"discovery", "ok"}));
  EXPECT_FALSE(log.contains("attempting to connect", kavrone::log::info));
  EXPECT_FALSE(log.contains("starting uDNS", kavrone::log::info));
  kavrone::log::enable_markers("libolvane.application.peer", false);
}

TEST(binder, change_state_to_the_current_state_does_nothing) {
  kavrone::test::log_capture log;
  kavrone::log::enable_markers("libolvane.application.peer", true);
  recording_binder b("", dns::dname("_olvane-master._tcp"));
  b.change_state(binder::state_t::disconnected);
  EXPECT_TRUE(b.events.empty());
  EXPECT_FALSE(log.contains("changing state", kavrone::log::info));
  kavrone::log::enable_markers("libolvane.application.peer", false);
}

// Settles a promise by pumping; the error's generic condition, or 0 on success.
template <class T>
int outcome(kavrone::promise<T> p, std::chrono::milliseconds limit = 60s) {
  std::optional<int> result;
  p.then([&](T&&) { result = 0; }, [&](std::error_code e) { result = e.value(); });
  EXPECT_TRUE(pump_until([&] { return result.has_value(); }, limit));
  return result.value_or(-1);
}

TEST(binder, attempts_fail_with_their_conditions) {
  EXPECT_EQ(outcome(binder::try_direct({}, 9629)), ENOENT);
  EXPECT_EQ(outcome(binder::try_connect({}, 9629)), ENOTCONN);
  EXPECT_EQ(outcome(kavrone::promise<int>::any_resolved({})), EINVAL);
  // Nothing listens on port 1 of loopback: refused, reported as not connected.
  EXPECT_EQ(outcome(binder::try_connect({kavrone::ip::address::v4_loopback()}, 1)), ENOTCONN);
}

TEST(binder, the_first_address_or_host_that_connects_wins) {
  kavrone::ip::tcp::acceptor listener;
  std::optional<error_t> bound;
  listener.bind(kavrone::ip::endpoint(kavrone::ip::address::v4_loopback(), 0), [&](error_t s) { bound = s; });
  ASSERT_TRUE(pump_until([&] { return bound.has_value(); }));
  ASSERT_EQ(*bound, error_t::ok);
  std::vector<kavrone::ip::tcp::socket> accepted;
  listener.accept(kavrone::ip::tcp::acceptor::default_backlog,
                  [&](error_t, kavrone::ip::tcp::socket s) { accepted.push_back(std::move(s)); });
  const std::uint16_t port = listener.name().port;
  // The refusing address comes first: only logged.
  std::optional<kavrone::ip::endpoint> peer;
  binder::try_connect({kavrone::ip::address("127.0.0.2"), kavrone::ip::address::v4_loopback()}, port)
      .then([&](binder::socket&& s) { peer = s.peer(); }, [](std::error_code) {});
  ASSERT_TRUE(pump_until([&] { return peer.has_value(); }));
  EXPECT_EQ(peer->address, kavrone::ip::address::v4_loopback());

  // A host that does not resolve, listed first, no longer defeats a good one.
  std::optional<olvane::discover_method_t> method;
  binder::try_direct({"nosuchhost.invalid", "127.0.0.1"}, port)
      .then([&](binder::found&& f) { method = f.first; }, [](std::error_code) {});
  ASSERT_TRUE(pump_until([&] { return method.has_value(); }));
  EXPECT_EQ(*method, olvane::discover_method_t::direct);
}

}  // namespace
