// The application's synchronisation loop: start, each sync reply applied in its order with
// its typed change events, the next request with the reply's token, the refresh of an
// expired token, the retries 5000 ms after a failure, a refused login token, and the waits
// for jobs that synchronisation brings.
//
// The in-process cases hold each sync request at a conductor bound in this process and
// answer it from the test. The app_sync_netns case runs the agent peer against
// agent_master.py in a network namespace of its own (needs root, skipped otherwise).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_netns.h"
#include "child_support.h"
#include "kavrone/json.h"
#include "kavrone/runloop.h"
#include "libolvane/application.h"
#include "libolvane/await.h"
#include "libolvane/print_job.h"
#include "libolvane/service.h"
#include "libolvane/trash.h"
#include "log_capture.h"
#include "loop_support.h"
#include "peer_process.h"
#include "program_peer.h"
#include "sync_entries.h"
#include "test_conductor.h"

namespace {

using namespace olvane::test;
using namespace std::chrono_literals;
using kavrone::any;
using kavrone::error_t;
using kavrone::test::pump_for;
using kavrone::test::pump_until;

// Holds each sync request until the test answers it, as the master does until it has changes.
class sync_conductor : public olvane::test::test_conductor {
public:
  std::optional<sync_callback> held;
  int refresh_refusals = 0;

  void update_sync_token(const olvane::auth_token& token, const std::string& sync_token, const bool& add,
                         const std::string& scope, const kavrone::ip::address& address,
                         const kavrone::location& location, text_callback cb) override {
    if (refresh_refusals > 0) {
      --refresh_refusals;
      calls.push_back("update_sync_token refused " + sync_token);
      return cb(error_t::unexpected, "");
    }
    test_conductor::update_sync_token(token, sync_token, add, scope, address, location, std::move(cb));
  }

  void sync(const olvane::auth_token& token, const std::string& sync_token, sync_callback cb) override {
    calls.push_back("sync user=" + std::to_string(token.user) + " " + sync_token);
    held = std::move(cb);
  }
  // Answers the held request from a task of its own, as a reply from the network comes.
  void answer(error_t status, const std::string& token, const any& events) {
    auto cb = std::move(*held);
    held.reset();
    kavrone::runloop::shared().dispatch([cb, status, token, events] { cb(status, token, events); });
  }
};

sync_conductor& master() {
  static sync_conductor* impl = [] {
    static sync_conductor c;
    olvane::conductor::bind(&c, olvane::master_service_type(), 9629);
    return &c;
  }();
  return *impl;
}

class agent_app : public olvane::application {
public:
  agent_app() : olvane::application("app-sync-test", olvane::master_service_type()) {}
  type_t type() const override { return olvane::role::agent; }
  void create_sync_token(const std::string&, sync_token_completion completion) override {
    get([completion](olvane::conductor& c, const olvane::auth_token& t) {
      c.create_sync_token(t, {}, kavrone::ip::address::v4_any(), kavrone::location(),
                          [completion](error_t, const std::string& text) { completion(text); });
    });
  }
  void request_credentials(const olvane::site&, credentials_completion) override {}
  void request_token(const olvane::site&, token_completion) override {}
  void sync_will_finish(std::uint32_t count) override { will.push_back(count); }
  void sync_did_finish(std::uint32_t count) override { did.push_back(count); }
  std::vector<std::uint32_t> will, did;
};

std::vector<std::string> sync_calls() {
  std::vector<std::string> out;
  for (const auto& c : master().calls) {
    if (c.rfind("sync ", 0) == 0 || c.rfind("update_sync_token", 0) == 0 || c.rfind("create_sync_token", 0) == 0 ||
        c.rfind("login_root", 0) == 0) {
      out.push_back(c.substr(0, c.rfind("login_root", 0) == 0 ? 10 : std::string::npos));
    }
  }
  return out;
}

class app_sync_test : public ::testing::Test {
protected:
  void SetUp() override {
    master().calls.clear();
    master().held.reset();
    master().refresh_refusals = 0;
  }
  void TearDown() override { master().held.reset(); }

  // Waits for the next request and checks the token it carries.
  static bool next_request(const std::string& token, std::chrono::milliseconds limit = 60s) {
    return pump_until([&] { return master().held.has_value(); }, limit) && !master().calls.empty() &&
           master().calls.back() == "sync user=45 " + token;
  }
  std::size_t errors_containing(const std::string& text) {
    const auto e = log.errors();
    return static_cast<std::size_t>(
        std::count_if(e.begin(), e.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }

  kavrone::test::log_capture log;
};

// Three replies: inserts (a job before the user it names), events that are no array, then
// entries to skip among updates and removals, and an empty one. Each is applied in its order
// with its typed events, each next request carries the reply's token, and the sync count goes
// 1, 2, 3, 4. The waits for the job end once each; the ones for what never comes time out.
TEST_F(app_sync_test, each_reply_is_applied_in_order_and_the_next_request_carries_its_token) {
  agent_app app;
  std::vector<std::string> typed;
  auto on_service_create = olvane::listen_create<olvane::service>(
      [&](const olvane::service& s) { typed.push_back("create service " + std::to_string(s.oid) + " " + s.name); });
  auto on_service_update =
      olvane::listen_update<olvane::service>([&](const olvane::service&, const olvane::service& s) {
        typed.push_back("update service " + std::to_string(s.oid) + " " + s.name);
      });
  auto on_service_delete = olvane::listen_delete<olvane::service>(
      [&](const olvane::service& s) { typed.push_back("delete service " + std::to_string(s.oid)); });
  auto on_job_create = olvane::listen_create<olvane::print::job>(
      [&](const olvane::print::job& j) { typed.push_back("create job " + std::to_string(j.oid)); });
  auto on_job_update =
      olvane::listen_update<olvane::print::job>([&](const olvane::print::job&, const olvane::print::job& j) {
        typed.push_back("update job " + std::to_string(j.oid) + " @" + std::to_string(j.modified_logical));
      });
  auto on_job_delete = olvane::listen_delete<olvane::print::job>(
      [&](const olvane::print::job& j) { typed.push_back("delete job " + std::to_string(j.oid)); });

  std::vector<std::string> waits;
  auto found = [&](std::string what) {
    return [&waits, what](const olvane::print::job& j) {
      waits.push_back(what + " " + std::to_string(j.oid) + " @" + std::to_string(j.modified_logical));
    };
  };
  auto failed = [&](std::string what) {
    return [&waits, what](error_t e) { waits.push_back(what + " " + std::to_string(static_cast<int>(e))); };
  };
  olvane::await_create<olvane::print::job>(45, 10000, found("created"), failed("create failed"));
  // Not stored yet: refused at once.
  olvane::await_update<olvane::print::job>(45, 7, 10000, found("updated"), failed("update failed"));
  EXPECT_EQ(waits, std::vector<std::string>{"update failed -32016"});

  app.start();
  ASSERT_TRUE(next_request("sync:"));
  EXPECT_EQ(sync_calls(), (std::vector<std::string>{"login_root", "create_sync_token user=45  0.0.0.0 0.000000",
                                                    "sync user=45 sync:"}));
  master().answer(error_t::ok, "t1",
                  events({entry(0, "job", 45, record("job", 5, "report")),
                          entry(0, "user", 40, record("user", 5, "ann")),
                          entry(0, "service", 7, record("service", 5, "a"))}));
  ASSERT_TRUE(next_request("t1"));
  ASSERT_TRUE(pump_until([&] { return typed.size() == 2 && waits.size() == 2; }));
  EXPECT_EQ(waits, (std::vector<std::string>{"update failed -32016", "created 45 @5"}));
  olvane::await_update<olvane::print::job>(45, 7, 10000, found("updated"), failed("update failed"));
  olvane::await_update<olvane::print::job>(45, 8, 300, found("too late"), failed("update failed"));
  olvane::await_create<olvane::print::job>(46, 300, found("never"), failed("create failed"));

  master().answer(error_t::ok, "t2", any("not an array"));
  ASSERT_TRUE(next_request("t2"));

  any trash_insert = removal("job", 0, 800)["value"]["trash"];
  master().answer(error_t::ok, "t3",
                  events({entry(0, "trash", 800, trash_insert), entry(1, "printer", 7, record("service", 6, "x")),
                          entry(3, "service", 7, record("service", 6, "y")), any("not an object"),
                          entry(1, "service", 7, record("service", 6, "b")),
                          entry(1, "job", 45, record("job", 7, "report")),
                          removal("service", 7, 900), removal("service", 0, 901), removal("job", 45, 902)}));
  ASSERT_TRUE(next_request("t3"));
  master().answer(error_t::ok, "t4", any::array());
  ASSERT_TRUE(next_request("t4"));
  ASSERT_TRUE(pump_until([&] { return typed.size() == 6 && waits.size() == 5; }));
  pump_for(400ms);  // nothing more arrives: each wait ended once

  EXPECT_EQ(typed, (std::vector<std::string>{"create job 45", "create service 7 a", "update service 7 b",
                                             "update job 45 @7", "delete service 7", "delete job 45"}));
  EXPECT_EQ(waits, (std::vector<std::string>{"update failed -32016", "created 45 @5", "updated 45 @7",
                                             "update failed -32018", "create failed -32018"}));
  EXPECT_EQ(app.will, (std::vector<std::uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(app.did, (std::vector<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(olvane::object::count("service").get(), 0);
  EXPECT_EQ(olvane::object::count("job").get(), 0);
  EXPECT_EQ(olvane::object::count("user").get(), 1);
  // The three removals' trash records, none from the "trash" scope's own entry.
  EXPECT_EQ(olvane::object::count("trash").get(), 3);
  bool trash_800 = false;
  olvane::object::find<olvane::trash>(800, [&](const olvane::trash&) { trash_800 = true; });
  EXPECT_FALSE(trash_800);
  EXPECT_EQ(errors_containing("sync"), 0u);
}

// -32000 refreshes the reply's token and syncs with the refreshed text (a refused refresh
// syncs with the token it had passed, 5000 ms later); another failure and a reply that cannot
// be stored each log the ERROR line and send the same token again 5000 ms later; a reply
// whose apply failed leaves no row and no event; the next success counts 1.
TEST_F(app_sync_test, failures_are_retried_with_the_same_token_after_5000_ms) {
  agent_app app;
  std::vector<std::string> typed;
  auto on_job = olvane::listen_create<olvane::print::job>(
      [&](const olvane::print::job& j) { typed.push_back("create job " + std::to_string(j.oid)); });
  app.start();
  ASSERT_TRUE(next_request("sync:"));
  master().refresh_refusals = 1;
  master().answer(error_t::expired, "e0", any());
  auto failed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(pump_until([&] { return errors_containing("sync failed with status") == 1; }));
  ASSERT_TRUE(next_request("e0", 60s));
  EXPECT_GE(std::chrono::steady_clock::now() - failed_at, 4800ms);
  EXPECT_EQ(master().calls.end()[-2], "update_sync_token refused e0");

  master().answer(error_t::expired, "e1", any());
  ASSERT_TRUE(next_request("e1+"));
  EXPECT_EQ(master().calls.end()[-2], "update_sync_token user=45 e1 + 0.0.0.0 0.000000");

  master().answer(error_t::network_error, "ignored", any());
  failed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(pump_until([&] { return errors_containing("sync failed with status") == 2; }));
  EXPECT_EQ(errors_containing("retrying in 5 seconds"), 2u);
  ASSERT_TRUE(next_request("e1+", 60s));
  EXPECT_GE(std::chrono::steady_clock::now() - failed_at, 4800ms);

  // A job whose sender is neither stored nor in the reply: refused at the commit.
  master().answer(error_t::ok, "lost",
                  events({entry(0, "service", 7, record("service", 5, "a")),
                          entry(0, "job", 46, record("job", 5, "orphan", 77))}));
  failed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(pump_until([&] { return errors_containing("sync failed with status") == 3; }));
  ASSERT_TRUE(next_request("e1+", 60s));
  EXPECT_GE(std::chrono::steady_clock::now() - failed_at, 4800ms);
  EXPECT_EQ(olvane::object::count("service").get(), 0);
  EXPECT_TRUE(typed.empty());
  EXPECT_TRUE(app.did.empty());

  master().answer(error_t::ok, "g1", any::array());
  ASSERT_TRUE(next_request("g1"));
  master().answer(error_t::ok, "g2", any::array());
  ASSERT_TRUE(next_request("g2"));
  EXPECT_EQ(app.will, (std::vector<std::uint32_t>{0, 0, 1}));  // the refused apply's, then two
  EXPECT_EQ(app.did, (std::vector<std::uint32_t>{1, 2}));
}

// A refused login token is not sent again: it is dropped at once, and after the retry delay
// the application logs in again and starts over with a new sync token.
TEST_F(app_sync_test, a_refused_login_token_logs_in_again_and_starts_over) {
  agent_app app;
  app.start();
  ASSERT_TRUE(next_request("sync:"));
  master().answer(error_t::ok, "t1", any::array());
  ASSERT_TRUE(next_request("t1"));
  master().calls.clear();
  master().answer(error_t::bad_token, "", any());
  const auto refused_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(pump_until([&] { return app.token().user == 0; }));
  EXPECT_EQ(errors_containing("sync failed with status"), 1u);
  ASSERT_TRUE(next_request("sync:", 60s));
  EXPECT_GE(std::chrono::steady_clock::now() - refused_at, 4800ms);
  EXPECT_EQ(sync_calls(), (std::vector<std::string>{"login_root", "create_sync_token user=45  0.0.0.0 0.000000",
                                                    "sync user=45 sync:"}));
  master().answer(error_t::ok, "t2", any::array());
  ASSERT_TRUE(next_request("t2"));
  EXPECT_EQ(app.did, (std::vector<std::uint32_t>{1, 1}));
}

// --- the agent peer against the python master, in a namespace ------------------------------

using kavrone::test::in_child;
using kavrone::test::program_peer;


// The agent's typed events as "create service 3 a @5".
std::vector<std::string> events_of(const program_peer& agent) {
  std::vector<std::string> out;
  for (const auto& l : agent.lines) {
    // The members come in no fixed order.
    if (l.rfind("{", 0) != 0 || l.find("\"event\":") == std::string::npos) continue;
    const any e = kavrone::json::inflate(l);
    out.push_back(std::string(e["event"].text()) + " " + std::string(e["table"].text()) + " " + e["oid"].to_string() +
                  " " + std::string(e["name"].text()) + " @" + e["clock"].to_string());
  }
  return out;
}

// The scripted replies of agent_master.py --sync: every class inserted (the job last), -32000,
// updates among entries to skip, another failure, events that are no array, then every class
// removed (the job first) and a removal of oid 0.
TEST(app_sync_netns, the_masters_replies_arrive_as_typed_events_in_order_with_each_next_token) {
  in_child(true, []() -> std::string {
    if (auto failure = set_up_loopback(); !failure.empty()) return failure;
    const olvane::auth_token issued = issued_agent_token();
    auto master = start_agent_master(issued.to_string(), {"--sync"});
    CHILD_EXPECT(master);
    auto agent = start_agent_peer("libolvane.sync", {"127.0.0.1"});
    CHILD_EXPECT(agent);
    agent->send("start");

    const std::vector<std::pair<std::string, int>> synced{
        {"configuration", 1}, {"rule", 2}, {"service", 3}, {"user", 40}, {"subnet", 5},
        {"message", 6},       {"host", 7}, {"tag", 8},     {"condition_template", 9}, {"job", 45}};
    // These classes keep no "name" member.
    const auto named = [](const std::string& table, const char* name) {
      for (const char* t : {"configuration", "subnet", "message", "tag"}) {
        if (table == t) return std::string();
      }
      return std::string(name);
    };
    std::vector<std::string> expected;
    for (const auto& [table, oid] : synced) {
      expected.push_back("create " + table + " " + std::to_string(oid) + " " + named(table, "a") + " @5");
    }
    for (const auto& [table, oid] : synced) {
      expected.push_back("update " + table + " " + std::to_string(oid) + " " + named(table, "b") + " @6");
    }
    for (std::size_t n = 0; n < synced.size(); ++n) {
      const auto& [table, oid] = synced[synced.size() - 1 - n];
      expected.push_back("delete " + table + " " + std::to_string(oid) + " " + named(table, "b") + " @6");
      expected.push_back("create trash " + std::to_string(900 + n) + "  @9");
    }
    expected.push_back("create trash 999  @9");

    const bool all_came = pump_until([&] { return events_of(*agent).size() >= expected.size(); }, 30s) &&
                          pump_until([&] { return master->count_prefix("call sync ") == 7; });
    kavrone::test::pump_for(300ms);
    if (!all_came || events_of(*agent) != expected) {
      std::string all;
      for (const auto& e : agent->lines) all += "\n  " + e.substr(0, 200);
      for (const auto& e : master->lines) all += "\n  master: " + e.substr(0, 200);
      return "the agent printed:" + all;
    }

    std::vector<std::string> sync_calls;
    for (const auto& l : master->lines) {
      if (l.find("sync") == std::string::npos || l.rfind("call ", 0) != 0) continue;
      std::string line = l.substr(5);
      if (const auto at = line.find(" token="); at != std::string::npos) {
        const auto end = line.find(' ', at + 1);
        const std::string text = line.substr(at + 7, end == std::string::npos ? end : end - at - 7);
        line.replace(at + 7, text.size(), text.rfind("other:", 0) == 0 && olvane::auth_token(text.substr(6)) == issued
                                              ? "issued"
                                              : text);
      }
      sync_calls.push_back(line);
    }
    const std::vector<std::string> want{
        "create_sync_token token=issued arg=[]",
        "sync token=issued arg=s0",
        "sync token=issued arg=s1",
        R"(update_sync_token token=issued ["s1x", true, "", [0, 0, 0, 0]] zero_location=True)",
        "sync token=issued arg=s2",
        "sync token=issued arg=s3",
        "sync token=issued arg=s3",
        "sync token=issued arg=s4",
        "sync token=issued arg=s5",
    };
    if (sync_calls != want) {
      std::string all;
      for (const auto& c : sync_calls) all += "\n  " + c;
      return "the master saw:" + all;
    }
    const auto count = [&](const std::string& text) {
      return std::count_if(agent->lines.begin(), agent->lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    CHILD_EXPECT(count("sync failed with status unexpected...retrying in 5 seconds") == 1);
    CHILD_EXPECT(count("trying to sync again") == 1);
    return {};
  });
}

}  // namespace
