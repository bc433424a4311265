// The remote log against a python3 websockets collector over TLS on loopback, with the run
// loop of this process doing the socket work: the order of the lines (queued before the
// collector listens, logged by other threads), attempts after a close and without an address,
// the check of the collector's certificate, the queue's bound and the report of what it
// dropped, and no socket at all while no collector is set.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kavrone/log.h"
#include "kavrone/path.h"
#include "kavrone/tls.h"
#include "log_capture.h"
#include "loop_support.h"
#include "peer_process.h"
#include "program_peer.h"
#include "test_authority.h"

namespace kavrone::test {
namespace {

namespace klog = kavrone::log;
using namespace std::chrono_literals;

const std::string collector_script = std::string(KAVRONE_TEST_DATA) + "/../remote_log_collector.py";

struct material {
  temp_dir dir{"kavrone-remote-log-"};
  test_authority ca{dir.path(), "ca"};
  test_authority other{dir.path(), "other"};
  tls_leaf collector = ca.issue("collector", "IP:127.0.0.1");
  tls_leaf impostor = other.issue("impostor", "IP:127.0.0.1");
};

// Destroyed at exit, which removes the folder.
material& certs() {
  static material m;
  return m;
}

// The collector: its port, then its record of connections and messages. It refuses
// connections until listen(). A remote line reads "<pid> <time> <file>:<line> <function>
// <message>"; the tests' messages start with "rlt:".
class collector {
public:
  explicit collector(const tls_leaf& leaf, int close_first_after = 0)
      : peer_(args(leaf, close_first_after), true, true), port_(peer_.port()) {}
  std::string uri() const { return "wss://127.0.0.1:" + std::to_string(port_) + "/logger"; }
  void listen() {
    peer_.send("listen");
    EXPECT_EQ(peer_.next("listening"), "listening");
  }
  // The messages so far, from "rlt:" on; a binary message reads "(binary)".
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const std::string& line : peer_.lines) {
      if (line.starts_with("binary ")) out.push_back("(binary)");
      if (!line.starts_with("text ")) continue;
      const auto at = line.find("rlt:");
      out.push_back(at == std::string::npos ? line : line.substr(at));
    }
    return out;
  }
  bool wait_messages(std::size_t n) {
    return pump_until([&] { return messages().size() >= n; });
  }
  std::size_t connections() const { return peer_.count_prefix("open /logger"); }

private:
  static std::vector<std::string> args(const tls_leaf& leaf, int close_first_after) {
    std::vector<std::string> a{"/usr/bin/python3", collector_script, leaf.cert, leaf.key};
    if (close_first_after > 0) a.push_back(std::to_string(close_first_after));
    return a;
  }
  program_peer peer_;
  std::uint16_t port_;
};

// A collector that listens from the start.
std::unique_ptr<collector> listening(const tls_leaf& leaf, int close_first_after = 0) {
  auto c = std::make_unique<collector>(leaf, close_first_after);
  c->listen();
  return c;
}

bool attempt_over(std::uint64_t attempts) {
  return pump_until([&] {
    const auto s = klog::remote_state();
    return s.attempts >= attempts && !s.attempting;
  });
}

std::vector<std::string> numbered(const std::string& tag, std::size_t from, std::size_t to) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < to; ++i) out.push_back("rlt:" + tag + " " + std::to_string(i));
  return out;
}

class RemoteLog : public ::testing::Test {
protected:
  void SetUp() override {
    klog::init("olvane-test");
    tls::set_authority_file(path(certs().ca.certificate()));
    klog::marker::root().set_enabled(false);
    klog::set_remote_uri("");
    settle();
    attempts_ = klog::remote_state().attempts;
  }
  void TearDown() override {
    klog::set_remote_uri("");
    settle();
    tls::set_authority_file(path(""));
  }
  // Lets a connection to an earlier collector go.
  static void settle() {
    EXPECT_TRUE(pump_until([] {
      const auto s = klog::remote_state();
      return !s.attempting && !s.connected;
    }));
    loop().run(runloop::nowait);
  }
  std::uint64_t attempts_ = 0;
};

// Lines logged while nothing listens wait, and go first, in their order, one text message
// each; neither the level nor the markers hold a remote line back.
TEST_F(RemoteLog, LinesQueuedBeforeTheCollectorListensArriveFirstInOrder) {
  log_capture log(0);
  collector c(certs().collector);
  klog::set_remote_uri(c.uri());
  for (int i = 0; i < 5; ++i) KLOG_REMOTE("rlt:early %", i);
  ASSERT_TRUE(attempt_over(attempts_ + 1));
  EXPECT_EQ(klog::remote_state().attempts, attempts_ + 1);  // one attempt for the five
  EXPECT_EQ(klog::remote_queue_size(), 5u);

  c.listen();
  KLOG_REMOTE("rlt:late %", 0);
  ASSERT_TRUE(c.wait_messages(6));
  std::vector<std::string> expected = numbered("early", 0, 5);
  expected.push_back("rlt:late 0");
  EXPECT_EQ(c.messages(), expected);
  EXPECT_EQ(c.connections(), 1u);
  EXPECT_TRUE(pump_until([] { return klog::remote_queue_size() == 0; }));
  EXPECT_TRUE(klog::remote_state().connected);
}

// The collector closes: the connection goes, nothing tries again by itself, and the next
// line opens another connection that carries the lines queued meanwhile.
TEST_F(RemoteLog, AfterTheCollectorClosesTheNextLineBringsTheQueue) {
  auto c = listening(certs().collector, 1);
  klog::set_remote_uri(c->uri());
  KLOG_REMOTE("rlt:first");
  ASSERT_TRUE(c->wait_messages(1));
  ASSERT_TRUE(pump_until([] { return !klog::remote_state().connected; }));
  EXPECT_EQ(klog::remote_state().attempts, attempts_ + 1);

  for (int i = 0; i < 3; ++i) KLOG_REMOTE("rlt:second %", i);
  ASSERT_TRUE(c->wait_messages(4));
  std::vector<std::string> expected{"rlt:first"};
  for (const auto& m : numbered("second", 0, 3)) expected.push_back(m);
  EXPECT_EQ(c->messages(), expected);
  EXPECT_EQ(c->connections(), 2u);
  EXPECT_EQ(klog::remote_state().attempts, attempts_ + 2);
}

// Lines of other threads reach the run loop, which alone touches the socket, in the order in
// which they were logged.
TEST_F(RemoteLog, LinesOfOtherThreadsKeepTheirLoggedOrder) {
  auto c = listening(certs().collector);
  klog::set_remote_uri(c->uri());
  constexpr int threads = 4;
  constexpr int per_thread = 100;
  std::mutex order;
  int next = 0;
  std::vector<std::thread> loggers;
  for (int t = 0; t < threads; ++t) {
    loggers.emplace_back([&] {
      for (int i = 0; i < per_thread; ++i) {
        std::lock_guard lock(order);
        KLOG_REMOTE("rlt:seq %", next++);
      }
    });
  }
  const bool all = c->wait_messages(threads * per_thread);
  for (auto& t : loggers) t.join();
  ASSERT_TRUE(all);
  EXPECT_EQ(c->messages(), numbered("seq", 0, threads * per_thread));
}

// A host that does not resolve: the lines stay, and each new line (not a timer) starts the
// next attempt.
TEST_F(RemoteLog, AnUnresolvableHostKeepsTheLinesAndTriesOncePerLine) {
  klog::set_remote_uri("wss://collector.invalid:4312/logger");
  KLOG_REMOTE("rlt:one");
  ASSERT_TRUE(attempt_over(attempts_ + 1));
  EXPECT_EQ(klog::remote_queue_size(), 1u);
  pump_for(500ms);
  EXPECT_EQ(klog::remote_state().attempts, attempts_ + 1);

  KLOG_REMOTE("rlt:two");
  ASSERT_TRUE(attempt_over(attempts_ + 2));
  EXPECT_EQ(klog::remote_state().attempts, attempts_ + 2);
  EXPECT_EQ(klog::remote_queue_size(), 2u);
}

// A collector whose certificate the outside authorities do not vouch for gets nothing; the
// line waits for one that they do.
TEST_F(RemoteLog, TheCollectorIsVerified) {
  log_capture log;
  {
    auto impostor = listening(certs().impostor);
    klog::set_remote_uri(impostor->uri());
    KLOG_REMOTE("rlt:secret");
    ASSERT_TRUE(attempt_over(attempts_ + 1));
    EXPECT_TRUE(log.contains("TLS peer certificate for 127.0.0.1 not trusted", klog::warning));
    EXPECT_EQ(impostor->messages(), std::vector<std::string>{});
    EXPECT_EQ(impostor->connections(), 0u);
    EXPECT_EQ(klog::remote_queue_size(), 1u);
  }
  auto genuine = listening(certs().collector);
  klog::set_remote_uri(genuine->uri());
  KLOG_REMOTE("rlt:next");
  ASSERT_TRUE(genuine->wait_messages(2));
  EXPECT_EQ(genuine->messages(), (std::vector<std::string>{"rlt:secret", "rlt:next"}));
}

// The queue keeps the newest lines; how many it dropped is said once, when a connection
// comes up, and only to the local log. A remote line logged from inside that report (here by
// a sink) would feed the queue being sent: it goes nowhere.
TEST_F(RemoteLog, DropsAreCountedAndReportedOnceWhenAConnectionComesUp) {
  log_capture log;
  klog::add_sink("echo", [](klog::level_t, const std::string& text) {
    if (text.find("lines dropped") != std::string::npos) KLOG_REMOTE("rlt:echo");
  });
  collector c(certs().collector);
  klog::set_remote_uri(c.uri());
  const std::size_t logged = klog::remote_queue_limit + 5;
  for (std::size_t i = 0; i < logged; ++i) KLOG_REMOTE("rlt:drop %", i);
  ASSERT_TRUE(attempt_over(attempts_ + 1));
  EXPECT_EQ(klog::remote_queue_size(), klog::remote_queue_limit);

  c.listen();
  KLOG_REMOTE("rlt:after");  // drops one more
  ASSERT_TRUE(c.wait_messages(klog::remote_queue_limit));
  std::vector<std::string> expected = numbered("drop", 6, logged);
  expected.push_back("rlt:after");
  EXPECT_EQ(c.messages(), expected);
  const std::string report = "remote log: 6 lines dropped while the collector was out of reach";
  EXPECT_EQ(log.count_ending(report, klog::warning), 1u);

  KLOG_REMOTE("rlt:later");
  ASSERT_TRUE(c.wait_messages(klog::remote_queue_limit + 1));
  klog::remove_sink("echo");
  expected.push_back("rlt:later");
  EXPECT_EQ(c.messages(), expected);
  EXPECT_EQ(log.count_ending(report, klog::warning), 1u);
  EXPECT_EQ(log.texts(klog::warning).size(), 1u);
}

// No collector set: the lines go nowhere, no attempt is made, and none waits for a collector
// set later.
TEST_F(RemoteLog, WithoutACollectorNothingIsQueuedOrOpened) {
  for (int i = 0; i < 3; ++i) KLOG_REMOTE("rlt:unset %", i);
  loop().run(runloop::nowait);
  EXPECT_EQ(klog::remote_queue_size(), 0u);
  EXPECT_EQ(klog::remote_state().attempts, attempts_);

  auto c = listening(certs().collector);
  klog::set_remote_uri(c->uri());
  KLOG_REMOTE("rlt:set");
  ASSERT_TRUE(c->wait_messages(1));
  EXPECT_EQ(c->messages(), std::vector<std::string>{"rlt:set"});
}

}  // namespace
}  // namespace kavrone::test
