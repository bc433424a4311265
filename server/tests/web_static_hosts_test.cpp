// The static hosts: the hosts file's reader as a table, the watch's gathering of bursts (driven
// directly and through a real `mv` over the file) and its quiet once read, and POST "/mothership"
// from curl, with its refusals of other machines and other origins.

#include "web/static_hosts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kavrone/http_server.h"
#include "kavrone/log.h"
#include "kavrone/runloop.h"
#include "front_door.h"
#include "web_support.h"
#include "kavrone/tls.h"
#include "markers.h"
#include "log_capture.h"
#include "loop_support.h"
#include "peer_process.h"
#include "program_peer.h"

namespace server::web {
namespace {

using namespace std::chrono_literals;
using kavrone::test::log_capture;
using kavrone::test::program_peer;
using kavrone::test::pump_until;
using kavrone::test::temp_dir;

using test::read_file;
using test::run;
using test::write_file;

TEST(WebHostsFile, ReadsAnArrayAndRefusesEverythingElse) {
  temp_dir folder("olvane-hosts-");
  const std::string path = folder.path() + "/hosts.json";
  std::string long_array = "[";
  while (long_array.size() < hosts_file_limit) long_array += "\"10.0.0.1\",";
  long_array += "\"10.0.0.2\"]";
  std::string just_short = "[\"" + std::string(hosts_file_limit - 5, 'a') + "\"]";  // 1,023 bytes
  struct row {
    std::string text;
    std::vector<std::string> hosts;
    bool bad_format;
  };
  const std::vector<row> rows = {
      {R"(["10.0.0.2","master.example"])", {"10.0.0.2", "master.example"}, false},
      {"[\"127.0.0.1\"]\n", {"127.0.0.1"}, false},
      {R"([1, 2.5, true, null, {"a":1}, ["x"]])", {"1", "2.5", "true", "null", R"({"a":1})", R"(["x"])"}, false},
      {"[]", {}, false},
      {std::string("[\"a\"]\0garbage", 13), {"a"}, false},  // the text ends at the first zero byte
      {just_short, {std::string(hosts_file_limit - 5, 'a')}, false},
      {R"({"hosts":["10.0.0.2"]})", {}, true},
      {R"("10.0.0.2")", {}, true},
      {"", {}, true},
      {"[\"10.0.0.2\"", {}, true},
      {long_array, {}, true},  // 1,024 bytes or more
  };
  for (const auto& r : rows) {
    write_file(path, r.text);
    log_capture log;
    markers::daemon.set_enabled(true);
    EXPECT_EQ(read_hosts_file(path), r.hosts) << r.text.substr(0, 60);
    EXPECT_EQ(log.logged("bad format for hosts file"), r.bad_format) << r.text.substr(0, 60);
    EXPECT_EQ(log.count_ending("adding " + (r.hosts.empty() ? std::string("?") : r.hosts[0]), kavrone::log::info),
              r.hosts.empty() ? 0u : 1u)
        << r.text.substr(0, 60);
    markers::daemon.set_enabled(false);
  }
  // A missing file is quietly empty.
  log_capture log;
  EXPECT_TRUE(read_hosts_file(folder.path() + "/none.json").empty());
  EXPECT_TRUE(log.errors().empty());
}

// Pumps the loop until a one-shot timer of `ms` fires. libuv runs timers in the order they
// fall due, so a watch timer of a shorter delay that still ran would fire again first.
void pump_past_timer_of(std::uint64_t ms) {
  bool fired = false;
  kavrone::runloop::shared().schedule_oneshot_timer(ms, [&](kavrone::runloop::event*) { fired = true; });
  ASSERT_TRUE(pump_until([&] { return fired; }, 60s));
}

TEST(WebHostsWatch, GathersABurstIntoOneTimerAndTwoReads) {
  temp_dir folder("olvane-hosts-");
  int reads = 0;
  hosts_file_watch watch(folder.path(), folder.path() + "/hosts.json", [&] { ++reads; }, 50);
  ASSERT_TRUE(watch.watching());
  // Three events before the loop turns: the timer cannot have fired in between.
  watch.did_change();
  watch.did_change();
  watch.did_change();
  EXPECT_EQ(watch.pending_changes(), 3u);
  EXPECT_EQ(reads, 0);
  ASSERT_TRUE(pump_until([&] { return watch.pending_changes() == 0; }, 60s));
  EXPECT_EQ(reads, 2);
  // The timer stops with its reads: no further read however long the file stays unchanged.
  EXPECT_FALSE(watch.timer_armed());
  pump_past_timer_of(3 * 50);
  EXPECT_EQ(reads, 2);
  // A later single event arms the timer again and reads once.
  watch.did_change();
  EXPECT_EQ(watch.pending_changes(), 1u);
  EXPECT_TRUE(watch.timer_armed());
  ASSERT_TRUE(pump_until([&] { return watch.pending_changes() == 0; }, 60s));
  EXPECT_EQ(reads, 3);
  EXPECT_FALSE(watch.timer_armed());
  pump_past_timer_of(3 * 50);
  EXPECT_EQ(reads, 3);
}

// The folder is watched, so a file replaced by a rename is still followed; other files of the
// folder do not count.
TEST(WebHostsWatch, FollowsAFileMovedOverTheHostsFile) {
  temp_dir folder("olvane-hosts-");
  const std::string path = folder.path() + "/hosts.json";
  write_file(path, R"(["10.0.0.1"])");
  std::vector<std::string> hosts = read_hosts_file(path);
  int reads = 0;
  hosts_file_watch watch(folder.path(), path, [&] {
    hosts = read_hosts_file(path);
    ++reads;
  }, 100);
  ASSERT_TRUE(watch.watching());
  write_file(folder.path() + "/other.json", "x");
  kavrone::test::pump_for(300ms);
  EXPECT_EQ(watch.pending_changes(), 0u);

  write_file(folder.path() + "/new.json", R"(["10.0.0.7","master.example"])");
  std::filesystem::rename(folder.path() + "/new.json", path);
  ASSERT_TRUE(pump_until([&] { return hosts.size() == 2; }, 60s));
  EXPECT_EQ(hosts, (std::vector<std::string>{"10.0.0.7", "master.example"}));
  // One rename, one read.
  pump_past_timer_of(3 * 100);
  EXPECT_EQ(reads, 1);
}

// ---- POST /mothership from curl ------------------------------------------------------------

class Mothership : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    door = std::make_unique<test::loopback_front_door>();
    port = door->port();
    kavrone::http::server::instance().bind(
        kavrone::http::method_t::post, "/mothership", "*",
        [](kavrone::http::message& request, kavrone::http::connection::reply_t reply) {
          set_mothership_address(*hosts_path, request, [] { hosts = read_hosts_file(*hosts_path); ++reads; }, reply);
          return 0;
        });
  }
  static void TearDownTestSuite() { door.reset(); }
  void SetUp() override {
    folder = std::make_unique<temp_dir>("olvane-hosts-");
    path = folder->path() + "/hosts.json";
    hosts_path = &path;
    write_file(path, R"(["10.9.9.9"])");
    hosts = read_hosts_file(path);
    reads = 0;
  }

  std::string post(const std::string& query, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"/usr/bin/curl", "-s", "-i", "--max-time", "20", "-X", "POST"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("http://127.0.0.1:" + port + "/mothership" + query);
    return run(args);
  }

  static inline std::unique_ptr<test::loopback_front_door> door;
  static inline std::string port;
  static inline std::string* hosts_path = nullptr;
  static inline std::vector<std::string> hosts;
  static inline int reads = 0;
  std::unique_ptr<temp_dir> folder;
  std::string path;
};

TEST_F(Mothership, WritesTheAddressOrAnswersItsCode) {
  struct row {
    std::string query;
    std::string code;
    std::string file;  // after the request
  };
  const std::vector<row> rows = {
      {"?address=192.168.1.5", "0", R"(["192.168.1.5"])"},
      {"?address=::1", "0", R"(["::1"])"},
      {"?address=fe80:0:0:0:0:0:0:1", "0", R"(["fe80::1"])"},
      {"?address=0.0.0.0", "-2", R"(["10.9.9.9"])"},
      {"?address=::", "-2", R"(["10.9.9.9"])"},
      {"?address=master.example", "-2", R"(["10.9.9.9"])"},
      {"?address=", "-3", R"(["10.9.9.9"])"},  // an empty value names no parameter
      {"", "-3", R"(["10.9.9.9"])"},
      {"?addr=10.0.0.1", "-3", R"(["10.9.9.9"])"},
  };
  for (const auto& r : rows) {
    SetUp();
    const std::string text = post(r.query);
    EXPECT_NE(text.find("HTTP/1.1 200"), std::string::npos) << r.query << "\n" << text;
    EXPECT_NE(text.find("Content-Type: application/json"), std::string::npos) << r.query;
    EXPECT_NE(text.find("{\"error\":" + r.code + "}"), std::string::npos) << r.query << "\n" << text;
    EXPECT_EQ(read_file(path), r.file) << r.query;
    if (r.code == "0") {
      EXPECT_EQ(reads, 1) << r.query;
      EXPECT_EQ(hosts.size(), 1u) << r.query;
      EXPECT_EQ("[\"" + (hosts.empty() ? std::string() : hosts[0]) + "\"]", r.file) << r.query;
    } else {
      EXPECT_EQ(reads, 0) << r.query;
    }
  }
  // A hosts file that cannot be written: -1, and nothing is read.
  SetUp();
  write_file(folder->path() + "/plain", "a file, not a folder");
  path = folder->path() + "/plain/hosts.json";
  const std::string text = post("?address=10.0.0.3");
  EXPECT_NE(text.find("{\"error\":-1}"), std::string::npos) << text;
  EXPECT_EQ(reads, 0);
}

// Another machine, a page of another origin in a browser here, or one that reached this
// machine under a name that is not its own, cannot point the role at a master: 403 and the
// file stays.
TEST_F(Mothership, RefusesOtherMachinesAndOtherOrigins) {
  struct row {
    std::vector<std::string> extra;
    bool refused;
  };
  const std::string own = "http://127.0.0.1:" + port;
  const std::vector<row> rows = {
      {{"--interface", "127.0.0.2"}, true},
      {{"-H", "Origin: http://evil.example"}, true},
      {{"-H", "Origin: null"}, true},
      {{"-H", "Origin: http://127.0.0.1"}, true},  // another port is another origin
      {{"-H", "Origin: " + own}, false},
      {{"-H", "origin: HTTP://127.0.0.1:" + port}, false},
      // A page whose name DNS rebinding pointed here: its Origin matches its Host, which is
      // not a name of this machine.
      {{"-H", "Host: evil.example:" + port, "-H", "Origin: http://evil.example:" + port}, true},
      {{"-H", "Host: evil.example:" + port}, true},
      {{"-H", "Host: 127.0.0.1.evil.example:" + port}, true},
      {{"-0", "-H", "Host:"}, true},  // HTTP/1.0 may name no host at all
      {{"-H", "Host: localhost:" + port, "-H", "Origin: http://localhost:" + port}, false},
      {{"-H", "Host: [::ffff:127.0.0.1]:" + port}, false},
  };
  for (const auto& r : rows) {
    SetUp();
    const std::string text = post("?address=10.0.0.4", r.extra);
    std::string what;
    for (const auto& e : r.extra) what += e + " ";
    if (r.refused) {
      EXPECT_NE(text.find("HTTP/1.1 403"), std::string::npos) << what << "\n" << text;
      EXPECT_EQ(read_file(path), R"(["10.9.9.9"])") << what;
      EXPECT_EQ(reads, 0) << what;
    } else {
      EXPECT_NE(text.find("{\"error\":0}"), std::string::npos) << what << "\n" << text;
      EXPECT_EQ(read_file(path), R"(["10.0.0.4"])") << what;
    }
  }
}

}  // namespace
}  // namespace server::web
