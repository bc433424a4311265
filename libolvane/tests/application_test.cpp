// The object-layer application: its logins, its waiting calls and their time-out, the object
// requests, the posted log message, its database set-up and its two RPC methods.
//
// In-process cases use the test conductor bound in this process, which the binder finds with
// find_local. The application_netns cases run the agent peer (an application of type 3)
// against agent_master.py, a python master speaking msgpack-RPC over wss on port 9629, each
// in a forked child inside a network namespace of its own (needs root, skipped otherwise).

#include "libolvane/application.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_netns.h"
#include "child_support.h"
#include "kavrone/database.h"
#include "kavrone/log.h"
#include "kavrone/notification.h"
#include "kavrone/rpc.h"
#include "kavrone/json.h"
#include "libolvane/configuration.h"
#include "libolvane/logger.h"
#include "libolvane/tag.h"
#include "libolvane/trash.h"
#include "libolvane/site_key.h"
#include "log_capture.h"
#include "loop_support.h"
#include "peer_process.h"
#include "program_peer.h"
#include "test_conductor.h"

namespace {

using namespace std::chrono_literals;
using kavrone::any;
using kavrone::error_t;
using kavrone::test::in_child;
using kavrone::test::log_capture;
using kavrone::test::program_peer;
using kavrone::test::pump_until;
using olvane::role;

// The test conductor, refusing as many role logins as asked.
class master_conductor : public olvane::test::test_conductor {
public:
  int refusals = 0;
  std::vector<std::chrono::steady_clock::time_point> login_times;

  void login(const olvane::role& r, const std::string& text, const olvane::version& v, const kavrone::machine& m,
             login_callback cb) override {
    login_times.push_back(std::chrono::steady_clock::now());
    if (refusals > 0) {
      --refusals;
      calls.push_back("login_root refused");
      return cb(error_t::authentication_failed, olvane::auth_token(), olvane::user());
    }
    test_conductor::login(r, text, v, m, std::move(cb));
  }
};

master_conductor& master() {
  static master_conductor* impl = [] {
    static master_conductor c;
    olvane::conductor::bind(&c, olvane::master_service_type(), 9629);
    return &c;
  }();
  return *impl;
}

class agent_app : public olvane::application {
public:
  agent_app() : olvane::application("application-test", olvane::master_service_type()) {}
  type_t type() const override { return role::agent; }
  void create_sync_token(const std::string&, sync_token_completion) override {}
  void request_credentials(const olvane::site&, credentials_completion) override {}
  void request_token(const olvane::site&, token_completion) override {}
  void on_result(error_t status, const olvane::user& u) override {
    results.push_back(std::to_string(static_cast<int>(status)) + " " + u.name());
  }
  using olvane::application::on_binder_disconnected;
  using olvane::application::setup_classes;
  std::vector<std::string> results;
};

class application_test : public ::testing::Test {
protected:
  void SetUp() override {
    master().calls.clear();
    master().login_times.clear();
    master().refusals = 0;
    master().token_lifetime = 3600s;
    kavrone::log::enable_markers("libolvane.application", true);
  }
  void TearDown() override {
    kavrone::log::enable_markers("libolvane.application", false);
    kavrone::rpc::manager::set_request_timeout(60s);
    master().refusals = 0;
  }
  // The conductor's lines so far.
  static std::vector<std::string> calls() { return master().calls; }

  log_capture log;
};

std::string status_line(const std::string& verb, error_t status) {
  return verb + " " + std::to_string(static_cast<int>(status));
}

// Every request before the login waits for it and then goes out in call order with the new
// token (noop with none, the posted message as a "message" record); a disconnect forgets
// the token but not its expiration, and the next request logs in again.
TEST_F(application_test, requests_wait_for_the_role_login_then_go_in_call_order_with_its_token) {
  agent_app app;
  std::vector<std::string> done;
  auto writes = [&](std::string verb) {
    return [&done, verb](error_t s, std::uint64_t oid, std::uint64_t) {
      done.push_back(status_line(verb, s) + " " + std::to_string(oid));
    };
  };
  auto dones = [&](std::string verb) { return [&done, verb](error_t s) { done.push_back(status_line(verb, s)); }; };
  any job;
  job["table"] = "job";
  job["oid"] = 7;
  any precondition;
  precondition["state"] = 3;
  any mutator;
  mutator["state"] = 5;

  app.create_object(job, writes("create"));
  app.reserve_object("job", writes("reserve"));
  app.update_object(job, writes("update"));
  app.update_object(job, precondition, mutator, writes("update2"));
  app.delete_object(job, dones("delete"));
  app.noop(dones("noop"));
  olvane::logger::message::post(3, "endpoint udp/%", 53);
  ASSERT_TRUE(pump_until([&] { return done.size() == 6 && master().calls.size() == 8; }));

  const std::string machine = kavrone::machine::self().name();
  const auto c = calls();
  ASSERT_EQ(c.size(), 8u);
  EXPECT_EQ(c[0], "login_root role=3 key=site version=2.5.3707 machine=" + machine);
  const std::string record = kavrone::json::deflate(job);
  EXPECT_EQ(c[1], "create_object user=45 " + record);
  EXPECT_EQ(c[2], "reserve_object user=45 job");
  EXPECT_EQ(c[3], "update_object user=45 7");
  EXPECT_EQ(c[4], "update_object_2 user=45 " + record + R"( {"state":3} {"state":5})");
  EXPECT_EQ(c[5], "delete_object user=45 7");
  EXPECT_EQ(c[6], "noop");
  EXPECT_NE(c[7].find(R"(create_object user=45 )"), std::string::npos) << c[7];
  EXPECT_NE(c[7].find(R"("table":"message")"), std::string::npos) << c[7];
  EXPECT_NE(c[7].find(R"("text":"endpoint udp/53")"), std::string::npos) << c[7];
  EXPECT_EQ(done, (std::vector<std::string>{"create 0 100", "reserve 0 101", "update 0 7", "update2 0 7", "delete 0",
                                            "noop 0"}));
  EXPECT_EQ(app.results, std::vector<std::string>{"0 root"});
  EXPECT_EQ(app.token().user, 45u);

  // Logged in: the call runs before get returns.
  bool ran = false;
  app.noop([&](error_t) { ran = true; });
  EXPECT_TRUE(ran);

  const auto expiration = app.token().expiration_date;
  app.change_state(olvane::binder::state_t::disconnected);
  EXPECT_EQ(app.token().user, 0u);
  EXPECT_FALSE(app.token().administrator);
  EXPECT_EQ(app.token().expiration_date, expiration);
  master().calls.clear();
  app.noop(dones("after"));
  ASSERT_TRUE(pump_until([&] { return done.back() == "after 0"; }));
  EXPECT_EQ(calls(), (std::vector<std::string>{"login_root role=3 key=site version=2.5.3707 machine=" + machine, "noop"}));

  // The INFO lines name the token's user, never its text.
  const std::string text = app.token().to_string();
  bool saw_get = false;
  for (const auto& line : log.texts()) {
    EXPECT_EQ(line.find(text), std::string::npos) << line;
    saw_get = saw_get || line.find("get...") != std::string::npos;
  }
  EXPECT_TRUE(saw_get);
}

TEST_F(application_test, a_refused_role_login_drops_the_connection_and_is_tried_again_after_5000_ms) {
  master().refusals = 1;
  agent_app app;
  std::vector<std::string> done;
  app.noop([&](error_t s) { done.push_back(status_line("first", s)); });
  ASSERT_TRUE(pump_until([&] { return !master().calls.empty(); }));
  app.reserve_object("job", [&](error_t s, std::uint64_t, std::uint64_t) { done.push_back(status_line("second", s)); });
  // Both wait for the next login (in-process the binder stays bound to the conductor).
  EXPECT_EQ(app.waiting(), 2u);
  ASSERT_TRUE(pump_until([&] { return done.size() == 2; }));
  EXPECT_EQ(done, (std::vector<std::string>{"first 0", "second 0"}));
  ASSERT_EQ(master().login_times.size(), 2u);
  // Slack for the millisecond rounding of the timer and of the times the master records.
  EXPECT_GE(master().login_times[1] - master().login_times[0], 4800ms);
  const auto c = calls();
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0], "login_root refused");
  EXPECT_EQ(c[1].rfind("login_root role=3", 0), 0u);
  EXPECT_EQ(c[2], "noop");
  EXPECT_EQ(c[3], "reserve_object user=45 job");
  EXPECT_EQ(app.results.front().rfind(std::to_string(static_cast<int>(error_t::authentication_failed)), 0), 0u);
}

// A call that finds no login within the request time-out is answered with network error
// instead of waiting for ever; it leaves the queue, so the next call starts a login again.
TEST_F(application_test, a_call_not_run_within_the_request_timeout_gets_network_error) {
  kavrone::rpc::manager::set_request_timeout(300ms);
  master().refusals = 1000;
  agent_app app;
  std::optional<error_t> answer;
  const auto start = std::chrono::steady_clock::now();
  app.noop([&](error_t s) { answer = s; });
  ASSERT_TRUE(pump_until([&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, error_t::network_error);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(app.waiting(), 0u);
  EXPECT_FALSE(app.token().user);

  master().refusals = 0;
  kavrone::rpc::manager::set_request_timeout(60s);
  answer.reset();
  app.noop([&](error_t s) { answer = s; });
  ASSERT_TRUE(pump_until([&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, error_t::ok);
}

TEST_F(application_test, an_expired_token_counts_as_none_so_the_next_call_logs_in_again) {
  master().token_lifetime = -10s;
  agent_app app;
  int answers = 0;
  app.noop([&](error_t) { ++answers; });
  ASSERT_TRUE(pump_until([&] { return answers == 1; }));
  app.noop([&](error_t) { ++answers; });
  ASSERT_TRUE(pump_until([&] { return answers == 2; }));
  const auto c = calls();
  EXPECT_EQ(std::count_if(c.begin(), c.end(), [](const std::string& l) { return l.rfind("login_root", 0) == 0; }), 2);
}

bool has_table(const std::string& name) {
  auto stmt = kavrone::database::manager::instance().select("SELECT name FROM sqlite_master WHERE type='table' AND name='" +
                                                          name + "';");
  return stmt && stmt->advance() == kavrone::database::statement::step_result::row;
}

TEST_F(application_test, the_database_holds_every_persistent_table_and_keeps_a_failed_set_up) {
  agent_app app;
  EXPECT_EQ(app.database_status(), error_t::ok);
  for (const char* table : {"configuration", "service", "subnet", "user", "rule", "message", "host", "tag",
                            "condition_template", "job", "trash"}) {
    EXPECT_TRUE(has_table(table)) << table;
  }

  // A class in the middle that fails in SQLite: it is named, the ones after it are left out,
  // and start reports the failure instead of synchronising an unusable database.
  const std::vector<olvane::class_entry> classes{
      {"olvane::configuration", &olvane::configuration::initialize_class},
      {"olvane::tag",
       [] {
         kavrone::database::manager::instance().exec("CREATE TABLE tag (");
         return true;
       }},
      {"olvane::trash", &olvane::trash::initialize_class},
  };
  EXPECT_EQ(app.setup_classes(classes), error_t::database_error);
  EXPECT_EQ(app.database_status(), error_t::database_error);
  EXPECT_TRUE(has_table("configuration"));
  EXPECT_FALSE(has_table("trash"));
  const auto ours = [&] {
    std::vector<std::string> out;
    for (const auto& line : log.errors()) {
      if (line.find("olvane::application::") != std::string::npos) out.push_back(line);
    }
    return out;
  };
  ASSERT_EQ(ours().size(), 1u);
  EXPECT_NE(ours()[0].find("database error SQL logic error initializing tag class"), std::string::npos) << ours()[0];
  app.start();
  EXPECT_EQ(ours().size(), 2u);
  kavrone::test::pump_for(50ms);
  EXPECT_TRUE(master().calls.empty());
  EXPECT_EQ(app.setup_database(), error_t::ok);
}

// The manager's own answers (wrong count) and the handler's; a valid call is answered too.
TEST_F(application_test, olvane_login_answers_every_call) {
  agent_app app;
  struct row {
    const char* params;
    error_t expected;
  };
  for (const row& r : std::initializer_list<row>{{R"(["a", true])", error_t::invalid_params},
                                                 {"[1]", error_t::invalid_params},
                                                 {"[]", error_t::invalid_params},
                                                 {"[1, null]", error_t::invalid_params},
                                                 {"[1, true]", error_t::not_implemented}}) {
    any message = kavrone::json::inflate(R"({"jsonrpc": "2.0", "method": "/olvane/login", "id": 9, "params": )" +
                                         std::string(r.params) + "}");
    std::optional<any> response;
    kavrone::rpc::manager::shared().dispatch("*", message, [&](any& out, bool) { response = out; });
    ASSERT_TRUE(response) << r.params;
    EXPECT_EQ((*response)["error"]["code"].to_int64(), static_cast<int>(r.expected)) << r.params;
  }
}

// "/olvane/sleep" is obeyed only from this machine, in each form its loopback takes on a
// socket; from anywhere else (or from no socket) it is dropped with one WARNING naming the
// peer, before sleep (whose own INFO line would show) runs.
TEST_F(application_test, olvane_sleep_is_obeyed_only_from_this_machine) {
  agent_app app;
  int sleeps = 0;
  kavrone::scoped_operation subscription;
  kavrone::notification::shared().subscribe(
      kavrone::notification::local_resource(), 0, "process_sleep_event",
      [&](const any&) {
        ++sleeps;
        return true;
      },
      [&](kavrone::scoped_operation op) { subscription = std::move(op); });
  ASSERT_TRUE(pump_until([&] { return static_cast<bool>(subscription); }));
  struct row {
    const char* peer;
    bool obeyed;
  } rows[] = {
      {"127.0.0.1", true},       {"127.0.0.2", true},       {"::1", true},    {"::ffff:7f00:1", true},
      {"192.0.2.7", false},      {"::ffff:c000:207", false}, {"2001:db8::7", false}, {"0.0.0.0", false},
  };
  int obeyed = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.peer);
    log.clear();
    any message = kavrone::json::inflate(R"({"jsonrpc": "2.0", "method": "/olvane/sleep", "params": []})");
    kavrone::rpc::manager::origin from;
    from.peer = kavrone::ip::endpoint(kavrone::ip::address(r.peer), 4242);
    kavrone::rpc::manager::shared().dispatch("*", message, [](any&, bool) {}, from);
    const auto warnings = log.texts(kavrone::log::warning);
    EXPECT_EQ(log.contains("application::sleep ", kavrone::log::info), r.obeyed);
    if (r.obeyed) {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
      ++obeyed;
      EXPECT_TRUE(pump_until([&] { return sleeps == obeyed; }));
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_NE(warnings[0].find("dropping /olvane/sleep from " + from.peer.to_string()), std::string::npos) << warnings[0];
    }
  }
}

// The helper program's form: no role, aimed at the repeater, its log lines offered to on_log.
class helper_app : public olvane::application {
public:
  helper_app() : olvane::application("application-test-helper") {}
  void create_sync_token(const std::string&, sync_token_completion) override {}
  void request_credentials(const olvane::site&, credentials_completion) override {}
  void request_token(const olvane::site&, token_completion) override {}
  void send(const any& message) override { sent.push_back(message); }
  std::vector<any> sent;
};

TEST_F(application_test, a_program_without_a_role_takes_its_group_and_has_no_gestalt) {
  const char* argv[] = {"helper", "--group", "blob"};
  ASSERT_TRUE(kavrone::application::parse_command_line(3, argv));
  {
    helper_app app;
    EXPECT_EQ(app.group(), "blob");
    EXPECT_EQ(app.type(), role::unknown);
    EXPECT_TRUE(app.service_type().empty());
    EXPECT_EQ(app.oid(), 0u);
    const auto errors = log.errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.back().find("bad gestalt type: unknown"), std::string::npos) << errors.back();

    // Once the loop has turned, every line reaches on_log, which sends "/ui/on_log" (and the
    // DEBUG line of that sending does not come back round).
    kavrone::log::set_level(kavrone::log::debug);
    kavrone::test::pump_for(20ms);
    KLOG_WARNING("a line for the front end");
    kavrone::log::set_level(kavrone::log::info);
    const auto found = std::find_if(app.sent.begin(), app.sent.end(), [](const any& m) {
      return m["method"].text() == "/ui/on_log" && m["params"][1].text().find("a line for the front end") != std::string::npos;
    });
    ASSERT_NE(found, app.sent.end());
    EXPECT_EQ((*found)["params"][0].to_int64(), static_cast<int>(kavrone::log::warning));
  }
  const char* none[] = {"helper"};
  ASSERT_TRUE(kavrone::application::parse_command_line(1, none));
  agent_app app;
  EXPECT_EQ(app.group(), "");
}

TEST(application_roles, text_form_and_default_port) {
  struct row {
    int value;
    const char* text;
    std::uint16_t port;
  };
  for (const row& r : std::initializer_list<row>{{0, "unknown", 0},
                                                 {1, "master", 9629},
                                                 {2, "repeater", 9630},
                                                 {3, "agent", 9631},
                                                 {4, "unknown", 0},
                                                 {5, "", 0},
                                                 {200, "", 0}}) {
    const auto type = static_cast<role>(r.value);
    EXPECT_EQ(olvane::to_string(type), r.text) << r.value;
    EXPECT_EQ(olvane::default_port(type), r.port) << r.value;
  }
  EXPECT_EQ(&olvane::to_string(role::agent), &olvane::to_string(role::agent));
}

// --- against the python master, in a namespace ----------------------------------------------

using olvane::test::set_up_loopback;

std::unique_ptr<program_peer> start_master(const std::string& token, int refusals) {
  return olvane::test::start_agent_master(token, {"--refuse", std::to_string(refusals)});
}

std::unique_ptr<program_peer> start_agent(const std::vector<std::string>& extra) {
  // The RPC marker too, so that the key's absence from the login's log lines is seen.
  return olvane::test::start_agent_peer("libolvane.application,application,kavrone.connection.rpc", extra);
}

bool has_line_containing(const program_peer& peer, const std::string& text) {
  return std::any_of(peer.lines.begin(), peer.lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// The master's call lines, as they came, with a token that reads as `issued` shown as
// "token=issued" (the agent sends the token it holds in its own text form).
std::vector<std::string> calls_of(const program_peer& master, const olvane::auth_token& issued = {}) {
  std::vector<std::string> out;
  for (const auto& l : master.lines) {
    if (l.rfind("call ", 0) != 0) continue;
    std::string line = l.substr(5);
    const std::string marker = "token=other:";
    if (const auto at = line.find(marker); at != std::string::npos) {
      const auto end = line.find(' ', at);
      const std::string text = line.substr(at + marker.size(), end == std::string::npos ? end : end - at - marker.size());
      if (olvane::auth_token(text) == issued) line.replace(at, marker.size() + text.size(), "token=issued");
    }
    out.push_back(line);
  }
  return out;
}

TEST(application_netns, the_agent_logs_in_at_the_master_and_its_requests_follow_in_order) {
  in_child(true, []() -> std::string {
    if (auto failure = set_up_loopback(); !failure.empty()) return failure;
    const olvane::auth_token issued = olvane::test::issued_agent_token();
    const std::string token = issued.to_string();
    auto master = start_master(token, 1);
    CHILD_EXPECT(master);
    auto agent = start_agent({"127.0.0.1"});
    CHILD_EXPECT(agent);
    for (const char* line : {"create job", "reserve job", "update 7", "update2 7", "delete 7", "noop", "post hello"}) {
      agent->send(line);
    }
    CHILD_EXPECT(!master->next("call login_root").empty());
    const auto refused_at = std::chrono::steady_clock::now();
    CHILD_EXPECT(pump_until([&] { return master->count_prefix("call login_root") == 2; }));
    CHILD_EXPECT(std::chrono::steady_clock::now() - refused_at >= 4500ms);
    CHILD_EXPECT(pump_until([&] { return calls_of(*master).size() == 11 && agent->count_prefix("done ") == 6; }));
    const auto calls = calls_of(*master, issued);
    // Each connection's login waits for its TLS handshake (a noop), then proves the site key
    // over the master's certificate as the agent met it, naming the agent's own.
    const std::string login = R"(login_root [3, "site+cert", [2, 5, 3707]] machine=)";
    CHILD_EXPECT(calls[0] == "noop token=none" && calls[1].rfind(login, 0) == 0);
    CHILD_EXPECT(calls[2] == "noop token=none" && calls[3] == calls[1]);
    // The refusal dropped the first connection.
    CHILD_EXPECT(master->count_prefix("disconnected") == 1);
    const std::vector<std::string> expected{
        "create_object token=issued table=job",    "reserve_object token=issued arg=job",
        "update_object token=issued table=job",    "update_object_2 token=issued table=job",
        "delete_object token=issued table=job",    "noop token=none",
        "create_object token=issued table=message",
    };
    if (std::vector<std::string>(calls.begin() + 4, calls.end()) != expected) {
      std::string all;
      for (const auto& c : calls) all += "\n  " + c.substr(0, 60);
      return "the master saw:" + all;
    }
    std::vector<std::string> done;
    for (const auto& l : agent->lines) {
      if (l.rfind("done ", 0) == 0) done.push_back(l);
    }
    CHILD_EXPECT((done == std::vector<std::string>{"done create 0 1001 2", "done reserve 0 1002 3",
                                                   "done update 0 1003 4", "done update2 0 1004 5", "done delete 0",
                                                   "done noop 0"}));
    // The login proved the site key (the master checks it) without sending it, and no line
    // of either side shows it.
    CHILD_EXPECT(has_line_containing(*agent, "login_root"));
    CHILD_EXPECT(!has_line_containing(*agent, olvane::test::test_site_key));
    CHILD_EXPECT(!has_line_containing(*master, olvane::test::test_site_key));

    // The master goes away: the next request follows a new login.
    master->send("close");
    CHILD_EXPECT(!master->next("closed").empty());
    CHILD_EXPECT(pump_until([&] { return has_line_containing(*agent, "handling disconnected state"); }));
    agent->send("noop");
    CHILD_EXPECT(pump_until([&] { return calls_of(*master).size() == 14; }));
    const auto after = calls_of(*master);
    CHILD_EXPECT(after[11] == "noop token=none" && after[12].rfind(login, 0) == 0 && after[13] == "noop token=none");

    // "/olvane/sleep" from an address of the namespace that is not loopback is dropped with
    // a warning that names it.
    const std::string port = agent->lines.front().substr(5);
    kavrone::test::run_peer({"ip", "addr", "add", "10.77.0.1/32", "dev", "lo"});
    program_peer outside({"/usr/bin/python3", "-c", R"(
import asyncio, json, sys, websockets
async def main():
    async with websockets.connect("ws://127.0.0.1:" + sys.argv[1] + "/jsonrpc", local_addr=("10.77.0.1", 0)) as ws:
        await ws.send(json.dumps({"jsonrpc": "2.0", "method": "/olvane/sleep", "params": []}))
        # Answered in order: the notification has been handled once this reply comes.
        await ws.send(json.dumps({"jsonrpc": "2.0", "method": "/olvane/login", "params": [1, True], "id": 1}))
        await ws.recv()
asyncio.run(main())
)", port},
                         false);
    CHILD_EXPECT(outside.wait_done() && outside.exit_ok);
    CHILD_EXPECT(pump_until([&] { return has_line_containing(*agent, "dropping /olvane/sleep from 10.77.0.1:"); }));

    // "/olvane/login" over JSON-RPC, and "/olvane/sleep" reaching the stub.
    program_peer client({"/usr/bin/python3", "-c", R"(
import asyncio, json, sys, websockets
async def main():
    async with websockets.connect("ws://127.0.0.1:" + sys.argv[1] + "/jsonrpc") as ws:
        for n, params in enumerate([["a", True], [1], [], [1, True]]):
            await ws.send(json.dumps({"jsonrpc": "2.0", "method": "/olvane/login", "params": params, "id": n + 1}))
            print("login", json.dumps(params), json.loads(await ws.recv())["error"]["code"], flush=True)
        await ws.send(json.dumps({"jsonrpc": "2.0", "method": "/olvane/sleep", "params": []}))
        await asyncio.sleep(0.5)
asyncio.run(main())
)", port},
                        false);
    CHILD_EXPECT(client.wait_done() && client.exit_ok);
    CHILD_EXPECT(client.has(R"(login ["a", true] -32602)") && client.has("login [1] -32602") &&
                 client.has("login [] -32602") && client.has("login [1, true] -32005"));
    CHILD_EXPECT(pump_until([&] { return has_line_containing(*agent, "caught sleep event"); }));

    // No line of the agent shows the token's text.
    for (const auto& l : agent->lines) CHILD_EXPECT(l.find(token) == std::string::npos);
    return {};
  });
}

// A master that answers every role login, as one without the site key must (a relay, or a
// peer that took the master's address), cannot sign the token it hands out: the agent takes
// neither a token signed with another key nor one of the site's that is no administrator's.
// Each answer drops the connection with one WARNING naming the master's address, no request
// goes out with the token, and the login is tried again on a new connection.
TEST(application_netns, a_token_the_site_key_did_not_sign_is_refused_and_the_connection_dropped) {
  in_child(true, []() -> std::string {
    if (auto failure = set_up_loopback(); !failure.empty()) return failure;
    olvane::auth_token administrator = olvane::test::issued_agent_token();
    olvane::auth_token plain = administrator;
    plain.administrator = false;
    const std::string sites_but_not_administrator = plain.to_string();
    olvane::site_key::use("a key of another site");
    const std::string other_site = administrator.to_string();
    olvane::site_key::use(olvane::test::test_site_key);
    const std::string warning = "the master at 127.0.0.1:9629 answered the role login with ";
    for (const auto& answer : {std::pair{other_site, "a token the site key did not sign"},
                               std::pair{sites_but_not_administrator, "a token that is no administrator's"}}) {
      const std::string& token = answer.first;
      const std::string expected = warning + answer.second;
      auto master = olvane::test::start_agent_master(token, {"--any-login"});
      CHILD_EXPECT(master);
      auto agent = start_agent({"127.0.0.1"});
      CHILD_EXPECT(agent);
      agent->send("create job");
      CHILD_EXPECT(pump_until([&] { return master->count_prefix("call login_root") == 2; }));
      CHILD_EXPECT(master->count_prefix("disconnected") >= 1);
      const auto warnings = [&] {
        return std::count_if(agent->lines.begin(), agent->lines.end(),
                             [&](const std::string& l) { return l.find(expected) != std::string::npos; });
      };
      // One per answer: the second's may still be on its way.
      CHILD_EXPECT(warnings() >= 1 && warnings() <= 2);
      CHILD_EXPECT(master->count_prefix("call create_object") == 0);
      CHILD_EXPECT(agent->count_prefix("done ") == 0);
      agent.reset();
      master.reset();
    }
    return {};
  });
}

TEST(application_netns, a_request_without_a_master_gets_network_error_after_the_request_timeout) {
  in_child(true, []() -> std::string {
    if (auto failure = set_up_loopback(); !failure.empty()) return failure;
    auto agent = start_agent({"--request-timeout", "1000", "127.0.0.1"});
    CHILD_EXPECT(agent);
    const auto start = std::chrono::steady_clock::now();
    agent->send("noop");
    CHILD_EXPECT(!agent->next("done noop").empty());
    CHILD_EXPECT(agent->has("done noop " + std::to_string(static_cast<int>(error_t::network_error))));
    CHILD_EXPECT(std::chrono::steady_clock::now() - start >= 900ms);
    return {};
  });
}

}  // namespace
