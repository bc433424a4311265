// The conductor's binding (requests dispatched through the RPC manager into a test
// conductor), its stub (replies read back, no connection), and both against a conductor peer
// process over msgpackrpc+wss and jsonrpc+wss, with python3's websockets as a second client.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavrone/any.h"
#include "kavrone/connection.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/log_categories.h"
#include "kavrone/notification.h"
#include "kavrone/rpc.h"
#include "libolvane/conductor.h"
#include "libolvane/conductor_methods.h"
#include "libolvane/stub.h"
#include "log_capture.h"
#include "loop_support.h"
#include "program_peer.h"
#include "test_conductor.h"

namespace olvane {
namespace {

using namespace std::chrono_literals;
using kavrone::any;
using kavrone::error_t;
using kavrone::test::log_capture;
using kavrone::test::loop;
using kavrone::test::program_peer;
using kavrone::test::pump_for;
using kavrone::test::pump_until;
namespace cm = conductor_methods;
namespace rpc = kavrone::rpc;

any parse(const std::string& json) {
  return kavrone::json::inflate(json);
}

// The conductor of this process, bound once for every test here.
test::test_conductor& bound() {
  // A function's static is set up on the first call, so the bind runs once however many tests ask.
  // The conductor is static as well because the registry keeps its address without owning it, and
  // it must still be there for later lookups.
  static test::test_conductor* impl = [] {
    static test::test_conductor c;
    conductor::bind(&c, dns::dname("_olvane-master._tcp"), 9629);
    return &c;
  }();
  return *impl;
}

// Dispatches one request through the manager; the responses its completion sent.
std::vector<any> request(const std::string& method, const any& params) {
  any message;
  message["jsonrpc"] = "2.0";
  message["method"] = "/conductor/" + method;
  // Null parameters leave the member out altogether, which differs on the wire from an empty
  // array; the noop cases use both forms.
  if (!params.is_null()) message["params"] = params;
  message["id"] = 1;
  // Shared with the completion, which may keep its copy longer than this call lasts, or never use
  // it at all. The list then still exists for a late answer.
  auto responses = std::make_shared<std::vector<any>>();
  // The loop is not run here, so the result holds only what was answered during the dispatch: one
  // response as a rule, none for a method that stays silent.
  rpc::manager::shared().dispatch("*", message, [responses](any& response, bool) { responses->push_back(response); });
  return *responses;
}

std::string text_of(const any& v) { return kavrone::json::deflate(v); }

// Since all tests use the same conductor, its record of calls is cleared first. The tokens come
// from that conductor too: alice is user 42 without rights, admin is user 43 and an administrator.
class conductor_binding : public ::testing::Test {
protected:
  void SetUp() override {
    bound().calls.clear();
    alice = bound().token_for(42, false).to_string();
    admin = bound().token_for(43, true).to_string();
  }
  std::string alice, admin;
};

TEST(conductor_registry, find_local_hands_out_the_first_bound_implementation_and_never_owns_it) {
  // An unknown name gives an empty pointer, not an error.
  EXPECT_FALSE(conductor::find_local(dns::dname("_never-bound._tcp")));
  // Static because it gets bound below, and what is bound must outlive the test.
  auto& first = bound();
  static test::test_conductor second;
  // The same name in other letters and with a trailing dot: DNS names ignore case, so this must
  // count as the entry that is there already. The bind after it gives the methods back to the
  // first conductor, on which the other tests depend.
  conductor::bind(&second, dns::dname("_OLVANE-master._tcp."), 9629);
  // The second bind took over the methods; the registry kept the first entry.
  conductor::bind(&first, dns::dname("_olvane-master._tcp"), 9629);
  {
    // The pointer is released at the end of this block. If it owned the conductor, that would
    // destroy a static object, and the noop() after the block would run on it.
    auto local = conductor::find_local(dns::dname("_olvane-master._tcp"));
    ASSERT_TRUE(local);
    EXPECT_EQ(local.get(), &first);
  }
  // Released without destroying it: still usable.
  auto again = conductor::find_local(dns::dname("_olvane-master._tcp"));
  error_t code = error_t::unexpected;
  again->noop([&](error_t c) { code = c; });
  EXPECT_EQ(code, error_t::ok);
}

// What reaches the implementation, or why nothing does.
TEST_F(conductor_binding, checks_types_and_tokens_before_calling_and_converts_what_it_passes) {
  // This conductor is never bound; it just makes a token that had expired when it was issued. The
  // binding can read such a token and answers -32000, unlike the -32017 for one it cannot read.
  test::test_conductor lapsed;
  lapsed.token_lifetime = -10s;
  const std::string old = lapsed.token_for(42, false).to_string();
  // Some conversions, traced: role 258 passes on its low byte, 2; in the version [2, "5", 3707]
  // the text counts as 0, giving 2.0.3707; 1500000000 seconds become 15000000000000000 ticks of
  // 100 nanoseconds. Two to the power of 62 seconds times ten million does not fit 64 bits, and
  // with either sign it is refused as a bad parameter.
  struct {
    std::string method;
    any params;
    // The code is -32602 for a wrong type, count or range, -32017 for an unreadable token, -32000
    // for an expired one and -32008 for a missing right. It is not enough to tell who refused:
    // set_admin_password2 gets -32008 from the implementation, after the call went through.
    int code;
    std::string call;  // the implementation's line; "" when it must not be called
  } cases[] = {
      {"sync", {alice, 5}, -32602, ""},
      {"sync", {alice, "s", "x"}, -32602, ""},  // the manager's count check
      {"update_sync_token", {alice, "s", "true", "scope", any::array(), any::object()}, -32602, ""},
      {"update_sync_token", {alice, "s", true, "scope", any::array(), any::object()}, 0,
       "update_sync_token user=42 s +scope  0.000000"},
      {"subscribe", {alice, any{"a", 7}, "/events"}, 0, "subscribe user=42 a,7 /events"},
      {"login_root", {258, "", any{2, "5", 3707}, any{{"name", "m1"}}}, 0,
       "login_root role=2 key=none version=2.0.3707 machine=m1"},
      {"archives", {alice, "jobs", 0, 1500000000}, 0, "archives user=42 jobs 0 15000000000000000"},
      {"archives", {alice, "jobs", 0, std::int64_t(1) << 62}, -32602, ""},
      {"revs", {alice, "jobs", 3, -(std::int64_t(1) << 62)}, -32602, ""},
      {"nslookup", {alice, "localhost"}, 0, "nslookup user=42 localhost."},
      {"nslookup", {"", "localhost."}, -32017, ""},
      {"nslookup", {"garbage", "localhost."}, -32017, ""},
      {"nslookup", {old, "localhost."}, -32000, ""},
      {"nslookup", {7, "localhost."}, -32602, ""},
      {"set_admin_password", {alice, "pw"}, -32008, ""},
      {"set_admin_password", {admin, "pw"}, 0, "set_admin_password user=43"},
      {"set_admin_password2", {alice, "wrong", "pw2"}, -32008, "set_admin_password2 user=42"},
      // The token of a token login is the implementation's to judge.
      {"login_token", {"garbage", any::object()}, -32017, "login_token user=0 machine="},
      {"create_sync_token", {alice, any{"s1"}, kavrone::ip::address::v4_loopback().to_any(), any::object()}, 0,
       "create_sync_token user=42 s1 127.0.0.1 0.000000"},
      {"four11", any::null(), 0, "four11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + text_of(c.params));
    bound().calls.clear();
    const auto responses = request(c.method, c.params);
    ASSERT_EQ(responses.size(), 1u);
    // A response without an error has no code to read, and the lookup then yields 0, which is what
    // the successful cases expect.
    EXPECT_EQ(responses[0]["error"]["code"].to_int32(), c.code) << text_of(responses[0]);
    if (c.call.empty()) {
      EXPECT_TRUE(bound().calls.empty()) << bound().calls.front();
    } else {
      EXPECT_EQ(bound().calls, std::vector<std::string>{c.call});
    }
  }
}

TEST_F(conductor_binding, only_create_sync_tokens_type_refusal_is_logged) {
  log_capture logs;
  // Without this marker the sync lines would not be written, and the count below would prove
  // nothing.
  kavrone::log::enable_markers("sync", true);
  request("create_sync_token", {alice, any{"s"}, "not an address", any::object()});
  request("sync", {alice, 5});
  // Switched off again so that it does not add lines to what later tests capture.
  kavrone::log::enable_markers("sync", false);
  EXPECT_EQ(logs.count_ending("in binding for create_sync_token: failed type check", kavrone::log::info), 1u);
  // The refused sync call has the same marker enabled and yet adds no line; only the other method
  // reports its type check.
  EXPECT_EQ(logs.texts().size(), 1u);
}

// The responses' shapes: results beside errors, lists as element 0, empty lists left out.
TEST_F(conductor_binding, builds_responses_as_the_completion_reports) {
  // An error does not push out a result: creating an object that exists gives both the error and
  // [77,0]. A list is one result, so it sits inside the outer array, as in [[first, second]]. When
  // that list is empty, result is missing altogether.
  struct {
    std::string method;
    any params;
    std::string response;  // JSON of the response without "jsonrpc" and "id"
  } cases[] = {
      {"noop", any::null(), "{}"},
      {"noop", any::array(), "{}"},
      {"delete_object", {alice, any{{"oid", 5}}}, "{}"},
      {"discover", {alice, "ipp://none/"}, "{}"},
      {"archives", {alice, "empty", 0, 0}, "{}"},
      {"create_object", {alice, any{{"name", "exists"}}},
       R"({"error":{"code":-32800,"message":"already exist"},"result":[77,0]})"},
      {"create_object", {alice, any{{"name", "new"}}}, R"({"result":[100,1]})"},
      {"unregister_tunnel_provider", {alice, "p"}, R"({"error":{"code":-32016,"message":"not exist"}})"},
      {"archives", {alice, "fail", 0, 0}, R"({"error":{"code":-32016,"message":"not exist"}})"},
      {"archives", {alice, "t", 4, 0}, R"({"result":[[{"oid":4,"table":"t"},"second"]]})"},
      {"revs", {alice, "t", 4, 1500000000},
       R"({"result":[[{"author":5,"diffs":{"name":"new"},"head":4,"timestamp":1500000005},)"
       R"({"author":6,"diffs":null,"head":4,"timestamp":1500000000}]]})"},
      {"nslookup", {alice, "localhost."}, ""},
      {"subscribe", {alice, any::array(), "/m"}, R"({"result":[7]})"},
      {"sync", {alice, "s"}, R"({"result":["s+1",{"from":"s"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + text_of(c.params));
    auto responses = request(c.method, c.params);
    ASSERT_EQ(responses.size(), 1u);
    any& r = responses[0];
    EXPECT_EQ(r["jsonrpc"].text(), "2.0");
    EXPECT_EQ(r["id"].to_int64(), 1);
    // These two members are the same in every case and were checked above. With them gone, the
    // rest can be compared as a whole, so an extra member would fail too.
    r.erase("jsonrpc");
    r.erase("id");
    if (c.method == "nslookup") {
      // Only the shape: the address form is the runtime's.
      EXPECT_EQ(r["result"][0].size(), 2u);
      continue;
    }
    EXPECT_EQ(r, kavrone::json::inflate(c.response)) << text_of(r);
  }
}

TEST_F(conductor_binding, a_refused_login_carries_its_results_and_a_second_completion_is_dropped) {
  auto refused = request("login_user", {"mallory", "guess", "", any::object()});
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["error"]["code"].to_int32(), -32002);
  // The refusal comes with both results of a login, a token text and a user, so a client must go
  // by the error and not by the presence of a result.
  ASSERT_EQ(refused[0]["result"].size(), 2u);
  EXPECT_TRUE(refused[0]["result"][0].is_string());
  EXPECT_EQ(refused[0]["result"][1]["name"].text(), "mallory");

  log_capture logs;
  // The provider name twice makes the test conductor complete the call two times. One response
  // goes out, and the second completion leaves only a log line.
  EXPECT_EQ(request("tunnel_notification", {alice, "twice", any::object()}).size(), 1u);
  EXPECT_TRUE(logs.contains("/conductor/tunnel_notification answered twice"));
  // A completion that is never called answers nothing.
  EXPECT_TRUE(request("tunnel_request", {alice, "silent", any::object()}).empty());
}

// --- the stub's side without a peer ---

TEST(conductor_stub, without_a_connection_every_call_fails_at_once_and_archives_are_rejected_silently) {
  log_capture logs;
  // A stub can be made without a connection. The calls then report -32010 from inside the call
  // itself: this test never runs the loop.
  auto c = conductor::create(nullptr);
  std::vector<int> codes;
  c->noop([&](error_t code) { codes.push_back(static_cast<int>(code)); });
  c->create_sync_token(auth_token(), {"a"}, kavrone::ip::address(), kavrone::location(),
                       [&](error_t code, const std::string& text) {
                         codes.push_back(static_cast<int>(code));
                         // The results are filled with defaults when a call fails, so a callback
                         // may look at them without checking the code first.
                         EXPECT_EQ(text, "");
                       });
  c->four11([&](error_t code, const std::string&, const std::string&, const kavrone::uri&, const kavrone::location&,
                const olvane::version& v) {
    codes.push_back(static_cast<int>(code));
    EXPECT_EQ(v, olvane::version());
  });
  EXPECT_EQ(codes, (std::vector<int>{-32010, -32010, -32010}));
  EXPECT_EQ(logs.count_ending("no connection"), 3u);

  std::error_code rejected;
  // This method returns a promise in place of taking a callback, and the failure arrives as a
  // standard error code. The log count after it is still 3, so the rejection adds no line to those
  // of the other calls.
  c->archives(auth_token(), "t", 0, {}).then([](std::vector<any>&&) {}, [&](std::error_code e) { rejected = e; });
  EXPECT_EQ(rejected, std::make_error_code(std::errc::not_connected));
  EXPECT_EQ(logs.count_ending("no connection"), 3u);
}

TEST(conductor_stub, two_stubs_subscribe_to_the_sleep_event_once) {
  log_capture logs;
  kavrone::log::enable_markers("application", true);
  {
    auto a = conductor::create(nullptr);
    auto b = conductor::create(nullptr);
    kavrone::notification::shared().publish(kavrone::notification::local_resource(), 0, 0, "process_sleep_event",
                                            any::null());
    // The event is delivered while both stubs exist. One line in the log therefore means that they
    // share a subscription, not that one of them was already gone.
    pump_for(50ms);
  }
  kavrone::log::enable_markers("application", false);
  EXPECT_EQ(logs.count_ending("caught sleep event", kavrone::log::info), 1u);
}

// Replies of odd shapes, read as the stub reads them.
TEST(conductor_stub, reads_replies_tolerantly) {
  {
    // The token and the user start with real contents, so the checks below can show that the null
    // result replaced them with defaults and did not just leave them as they were.
    auth_token token(1, true, kavrone::ip::address::v4_loopback(), kavrone::ip::address::v4_any(), 10);
    user who = test::test_conductor::make_user(9, "x");
    cm::login_user::read_reply(error_t::authentication_failed, "authentication failed", any::null(),
                               [&](error_t code, const auth_token& t, const user& u) {
                                 EXPECT_EQ(code, error_t::authentication_failed);
                                 token = t;
                                 who = u;
                               });
    EXPECT_EQ(token, auth_token());
    EXPECT_EQ(who.oid, 0u);
  }
  {
    log_capture logs;
    // The results are read by position: id, name, address, location, version. Odd types do not
    // spoil the rest: the altitude is the integer 2 where a real is wanted and stays 0.0, while
    // the latitude beside it is read.
    const any result = parse(R"(["id","name","https://x.test/",{"latitude":1.5,"altitude":2},[2,5,3707]])");
    int calls = 0;
    const auto check = [&](error_t code, const std::string& id, const std::string&, const kavrone::uri& url,
                           const kavrone::location& where, const olvane::version& v) {
      ++calls;
      if (code == error_t::ok) {
        EXPECT_EQ(id, "id");
        EXPECT_EQ(url.host, "x.test");
        EXPECT_EQ(where.latitude, 1.5);
        EXPECT_EQ(where.altitude, 0.0);  // an integer is no real
        EXPECT_EQ(v, olvane::version(2, 5, 3707));
      } else {
        EXPECT_EQ(id, "");
        EXPECT_EQ(v, olvane::version());
      }
    };
    // The same result is read twice. With ok its parts arrive and nothing is logged; with an error
    // code they are ignored, the callback gets defaults, and one error line is written.
    cm::four11::read_reply(error_t::ok, "", result, check);
    EXPECT_TRUE(logs.errors().empty());
    cm::four11::read_reply(error_t::not_configured, "not configured", result, check);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(logs.errors().size(), 1u);
  }
  // Starts with one entry, so an empty list afterwards shows that the callback was given one. The
  // services belong in a list at element 0; here that element is an object and counts as no list.
  std::vector<service> found{service()};
  cm::discover::read_reply(error_t::ok, "", parse(R"([{"oid":3}])"),
                           [&](error_t, const std::vector<service>& s) { found = s; });
  EXPECT_TRUE(found.empty());
  // The second value starts at 9 and must come out as 0: a result that is too short gives defaults
  // for what is missing.
  std::uint64_t first = 0, second = 9;
  cm::create_object::read_reply(error_t::ok, "", parse("[17]"), [&](error_t, const std::uint64_t& a, const std::uint64_t& b) {
    first = a;
    second = b;
  });
  EXPECT_EQ(first, 17u);
  EXPECT_EQ(second, 0u);

  cm::archives::promise_type archived;
  std::vector<any> values;
  archived.then([&](std::vector<any>&& v) { values = v; }, [](std::error_code) {});
  // Element 0 is the text abc where a list is expected. Its size of 3 is taken as the number of
  // entries, and at least the last of them is null. A caller must therefore expect null entries.
  cm::archives::read_reply(error_t::ok, any{"abc"}, archived);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_TRUE(values[2].is_null());
}

TEST(conductor_records, revision_reads_and_writes_whole_seconds) {
  // The timestamp is given as text and is not read, so it stays 0, while the author given as text
  // becomes 42. The diffs are kept whatever their kind, here an array.
  const revision odd(parse(R"({"timestamp":"1500000000","author":"42","head":7,"diffs":[1]})"));
  EXPECT_EQ(odd.timestamp.time_since_epoch().count(), 0);
  EXPECT_EQ(odd.author, 42u);
  EXPECT_EQ(odd.head, 7u);
  EXPECT_EQ(text_of(odd.diffs), "[1]");
  // One tick short of a full second: 15000000009999999 divided by ten million is
  // 1500000000.9999999, and the record keeps 1500000000. Read back, that is 15000000000000000
  // ticks, so the fraction is lost and not rounded up.
  const revision late(revision::time_point(kavrone::database::ticks(15'000'000'009'999'999)), 1, 2, any());
  EXPECT_EQ(late.to_any()["timestamp"].to_int64(), 1500000000);
  EXPECT_EQ(revision(late.to_any()).timestamp.time_since_epoch().count(), 15'000'000'000'000'000);
}

// --- against the conductor peer ---

class conductor_peer_test : public ::testing::Test {
protected:
  // The time-out belongs to the RPC manager and not to a connection. One test sets it to 300 ms,
  // which would make later tests fail on a slow machine if it stayed.
  void TearDown() override { rpc::manager::set_request_timeout(60s); }

  static std::unique_ptr<program_peer> start_peer(std::vector<std::string> options = {}, bool merge_errors = false) {
    std::vector<std::string> args{std::string(OLVANE_PEER_DIR) + "/olvane_conductor_peer"};
    args.insert(args.end(), options.begin(), options.end());
    auto peer = std::make_unique<program_peer>(args, true, merge_errors);
    // The peer prints its port once it is up. The wait also ends when the process exits, so a
    // failed start does not cost the full 30 seconds; the port is then 0, which callers check.
    EXPECT_TRUE(pump_until([&] { return port_of(*peer) != 0 || peer->done; }, 30s)) << peer->output;
    return peer;
  }
  // The first line that is a number: log lines may come before it on a merged output.
  static std::uint16_t port_of(const program_peer& peer) {
    for (const auto& line : peer.lines) {
      // Takes a line made of digits alone: 40123 is the port, while a log line that merely
      // contains numbers is passed over. The result is 0 as long as there is no such line.
      if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
        return static_cast<std::uint16_t>(std::stoi(line));
      }
    }
    return 0;
  }
  static conductor::pointer connect(const std::string& scheme, const program_peer& peer) {
    // The path has to suit the encoding named in the scheme. The rfind with position 0 only tests
    // whether the text starts with jsonrpc.
    const std::string path = scheme.rfind("jsonrpc", 0) == 0 ? "/jsonrpc" : "/msgpackrpc";
    auto c = kavrone::connection::factory::build(
        kavrone::uri(scheme + "://127.0.0.1:" + std::to_string(port_of(peer)) + path));
    // If the factory gives something that is not an RPC connection, the cast yields null, and the
    // stub then fails each call with no connection.
    return conductor::create(std::dynamic_pointer_cast<rpc::connection>(c));
  }
  // The token a user login hands out.
  static auth_token login(conductor& c, const std::string& name, const std::string& password) {
    auth_token token;
    bool done = false;
    c.login(name, password, "", kavrone::machine("test-client"), [&](error_t code, const auth_token& t, const user&) {
      EXPECT_EQ(code, error_t::ok);
      token = t;
      done = true;
    });
    // Turns the asynchronous login into a blocking one by running the loop until the reply has set
    // done. The token is therefore complete when it is returned.
    EXPECT_TRUE(pump_until([&] { return done; }));
    return token;
  }
};

TEST_F(conductor_peer_test, the_stub_calls_every_method_over_msgpack_and_json_on_wss) {
  auto peer = start_peer();
  ASSERT_NE(port_of(*peer), 0);
  for (const std::string scheme : {"msgpackrpc+wss", "jsonrpc+wss"}) {
    SCOPED_TRACE(scheme);
    auto c = connect(scheme, *peer);
    ASSERT_TRUE(c);
    const auth_token alice = login(*c, "alice", "alice-pw");
    EXPECT_EQ(alice.user, 42u);
    const auth_token admin = login(*c, "admin", "admin-pw");
    EXPECT_TRUE(admin.administrator);
    int pending = 0;
    std::vector<std::string> got;
    // Each reply adds one line; the test compares them all at the end.
    const auto note = [&](std::string line) {
      got.push_back(std::move(line));
      --pending;
    };
    const auto code = [](error_t e) { return std::to_string(static_cast<int>(e)); };
    const kavrone::machine m("test-client");
    kavrone::location where;
    where.latitude = 3.25;
    // Carries a fraction of a second on purpose. The peer must receive 15000000000000000, since
    // times travel as whole seconds.
    const auto since = revision::time_point(kavrone::database::ticks(15'000'000'009'999'999));
    // The number of calls made below that end in a note, and also the number of lines in want. It
    // has to change with them: too high and the wait runs out, too low and it ends before all
    // replies are in.
    pending = 32;
    c->four11([&](error_t e, const std::string& id, const std::string& name, const kavrone::uri& url,
                  const kavrone::location& l, const olvane::version& v) {
      note("four11 " + code(e) + " " + id + " " + name + " " + url.host + " " + std::to_string(l.longitude) + " " +
           std::to_string(v.micro));
    });
    const auto login_note = [&](std::string what) {
      // The label is captured by copy because this lambda runs after login_note has returned, when
      // its parameter no longer exists. The things it captures by reference belong to the loop
      // body, which waits for the replies.
      return [&, what](error_t e, const auth_token& t, const user& u) {
        note(what + " " + code(e) + " " + std::to_string(t.user) + " " + std::to_string(u.oid) + " " + u.name());
      };
    };
    c->login("alice", "alice-pw", "third", m, login_note("login_user"));
    c->login("918273", m, login_note("login_pin"));
    c->login(m, login_note("login_machine"));
    c->login(alice, m, login_note("login_token"));
    // Role 258 reaches the peer as 2, its low byte, as the line checked further down shows.
    c->login(static_cast<olvane::role>(258), "", olvane::version(2, 5, 3707), m, login_note("login_root"));
    c->nslookup(alice, dns::dname("localhost"), [&](error_t e, const std::vector<kavrone::ip::address>& a) {
      note("nslookup " + code(e) + " " + std::to_string(a.size()) + " " + (a.empty() ? "" : a[0].to_string()));
    });
    const auto done_note = [&](std::string what) { return [&, what](error_t e) { note(what + " " + code(e)); }; };
    c->set_admin_password(admin, "new-pw", done_note("set_admin_password"));
    c->set_admin_password2(alice, "wrong", "x", done_note("set_admin_password2"));
    c->subscribe(alice, {"a", "b"}, "/events", [&](error_t e, const std::uint64_t& id) {
      note("subscribe " + code(e) + " " + std::to_string(id));
    });
    c->unsubscribe(alice, 7, done_note("unsubscribe"));
    c->changes(alice, "jobs", "/changes", any{{"k", 1}}, [&](error_t e, const std::uint64_t& id) {
      note("changes " + code(e) + " " + std::to_string(id));
    });
    c->cancel_changes(alice, 9, done_note("cancel_changes"));
    c->register_tunnel_provider(alice, "p", done_note("register_tunnel_provider"));
    c->unregister_tunnel_provider(alice, "p", done_note("unregister_tunnel_provider"));
    c->tunnel_notification(alice, "p", any{{"n", 1}}, done_note("tunnel_notification"));
    c->tunnel_request(alice, "p", any{{"q", 2}}, [&](error_t e, const any& v) {
      note("tunnel_request " + code(e) + " " + text_of(v));
    });
    const auto text_note = [&](std::string what) {
      return [&, what](error_t e, const std::string& t) { note(what + " " + code(e) + " " + t); };
    };
    c->create_sync_token(alice, {"s1", "s2"}, kavrone::ip::address::v4_loopback(), where, text_note("create_sync_token"));
    c->sync(alice, "tok", [&](error_t e, const std::string& next, const any& changes) {
      note("sync " + code(e) + " " + next + " " + text_of(changes));
    });
    c->update_sync_token(alice, "tok", false, "s1", kavrone::ip::address::v4_loopback(), where,
                         text_note("update_sync_token"));
    const auto write_note = [&](std::string what) {
      return [&, what](error_t e, const std::uint64_t& a, const std::uint64_t& b) {
        note(what + " " + code(e) + " " + std::to_string(a) + " " + std::to_string(b));
      };
    };
    // A call that fails can still bring values: the callback gets -32800 together with 77, the
    // object that is already there.
    c->create_object(alice, any{{"name", "exists"}}, write_note("create_object"));
    c->reserve_object(alice, "jobs", write_note("reserve_object"));
    c->update_object(alice, any{{"oid", 12}}, any::object(), any::object(), write_note("update_object_2"));
    c->update_object(alice, any{{"oid", 13}}, write_note("update_object"));
    c->update_objects(alice, any{1, 2, 3}, [&](error_t e, const any& v) { note("update_objects " + code(e) + " " + text_of(v)); });
    c->delete_object(alice, any{{"oid", 14}}, done_note("delete_object"));
    // Both ends of the promise leave a note. If the rejection did not, a failure would show only
    // as a time-out of the whole test and not as a wrong line.
    c->archives(alice, "jobs", 0, since)
        .then([&](std::vector<any>&& v) {
                note("archives " + std::to_string(v.size()) + " " + v[0]["table"].to_string() + " " + v[1].to_string());
              },
              [&](std::error_code e) { note("archives " + e.message()); });
    c->revs(alice, "jobs", 4, since)
        .then(
            [&](std::vector<revision>&& v) {
              note("revs " + std::to_string(v.size()) + " " + std::to_string(v[0].timestamp.time_since_epoch().count()) +
                   " " + std::to_string(v[0].author) + " " + std::to_string(v[1].head));
            },
            [&](std::error_code e) { note("revs " + e.message()); });
    c->update_location(alice, where, done_note("update_location"));
    c->rendezvous(alice, "rv", "/path", [&](error_t e, const std::string& t, const service& s) {
      note("rendezvous " + code(e) + " " + t + " " + std::to_string(s.oid) + " " + s.name);
    });
    c->discover(alice, kavrone::uri("ipp://none/"), [&](error_t e, const std::vector<service>& s) {
      note("discover " + code(e) + " " + std::to_string(s.size()));
    });
    c->noop(done_note("noop"));
    // The calls were all sent without waiting for one another; their replies come in while the
    // loop runs here. A failure prints how many are still due.
    ASSERT_TRUE(pump_until([&] { return pending == 0; }, 30s)) << pending;
    // A second discover that finds services.
    std::vector<service> found;
    bool discovered = false;
    c->discover(alice, kavrone::uri("ipp://printers/"), [&](error_t, const std::vector<service>& s) {
      found = s;
      discovered = true;
    });
    ASSERT_TRUE(pump_until([&] { return discovered; }));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[1].oid, 61u);
    EXPECT_EQ(found[1].name, "second");

    // Replies may arrive in any order, so the lines are sorted, and want must be written in sorted
    // order too. A space sorts before an underscore, which is why update_object stands before
    // update_object_2.
    std::sort(got.begin(), got.end());
    const std::vector<std::string> want = {
        "archives 2 jobs second",
        "cancel_changes 0",
        "changes 0 9",
        "create_object -32800 77 0",
        "create_sync_token 0 sync:s1,s2",
        "delete_object 0",
        "discover 0 0",
        "four11 0 site-1 Test site olvane.test -0.125000 3707",
        "login_machine 0 44 44 test-client",
        "login_pin 0 42 42 alice",
        "login_root 0 45 45 root",
        "login_token 0 42 42 renewed",
        "login_user 0 42 42 alice",
        "noop 0",
        "nslookup 0 2 127.0.0.1",
        "register_tunnel_provider 0",
        "rendezvous 0 at:/path 55 printer-rv",
        "reserve_object 0 101 0",
        "revs 2 15000000050000000 5 4",
        "set_admin_password 0",
        "set_admin_password2 -32008",
        "subscribe 0 7",
        "sync 0 tok+1 {\"from\":\"tok\"}",
        "tunnel_notification 0",
        "tunnel_request 0 {\"echo\":{\"q\":2}}",
        "unregister_tunnel_provider -32016",
        "unsubscribe 0",
        "update_location 0",
        "update_object 0 13 3",
        "update_object_2 0 12 2",
        "update_objects 0 {\"count\":3}",
        "update_sync_token 0 tok-s1",
    };
    EXPECT_EQ(got, want);
    // What the peer's implementation received: the conversions of the other side.
    // The role login with an empty text went out as the proof of the site key over this
    // session (naming the certificate this process would present, when it has one).
    EXPECT_TRUE(pump_until([&] {
      return peer->has("call login_root role=2 key=site+cert version=2.5.3707 machine=test-client") ||
             peer->has("call login_root role=2 key=site version=2.5.3707 machine=test-client");
    }));
    for (const std::string line :
         {"call archives user=42 jobs 0 15000000000000000", "call revs user=42 jobs 4 15000000000000000",
          "call nslookup user=42 localhost.", "call subscribe user=42 a,b /events",
          "call update_sync_token user=42 tok -s1 127.0.0.1 0.000000", "call login_user alice extra=third machine=test-client",
          "call discover user=42 ipp://none"}) {
      // The peer's output is read as it comes: a reply may arrive before the line it printed.
      EXPECT_TRUE(pump_until([&] { return peer->has(line); })) << line;
    }
  }
}

TEST_F(conductor_peer_test, expired_and_unreadable_tokens_are_refused_and_silence_times_out) {
  auto peer = start_peer({"--token-seconds", "-5"});
  ASSERT_NE(port_of(*peer), 0);
  auto c = connect("msgpackrpc+wss", *peer);
  // The login itself succeeds; it is the token handed out that had expired when it was made.
  const auth_token expired = login(*c, "alice", "alice-pw");
  EXPECT_TRUE(expired.is_expired());
  std::vector<int> codes;
  const auto keep = [&](error_t e, const std::vector<kavrone::ip::address>&) { codes.push_back(static_cast<int>(e)); };
  c->nslookup(expired, dns::dname("localhost"), keep);
  // A default token cannot be read as one and gets -32017, against -32000 for the expired one.
  // Both are refused before the implementation, so the peer prints no nslookup line.
  c->nslookup(auth_token(), dns::dname("localhost"), keep);
  ASSERT_TRUE(pump_until([&] { return codes.size() == 2; }));
  EXPECT_EQ(codes, (std::vector<int>{-32000, -32017}));
  EXPECT_EQ(peer->count_prefix("call nslookup"), 0u);

  // A call never answered ends with the RPC time-out, set short only once the login, which
  // a loaded machine can make slower than that, is done.
  auto fresh = start_peer();
  auto d = connect("msgpackrpc+wss", *fresh);
  const auth_token alice = login(*d, "alice", "alice-pw");
  // Must come after the login, as said above; TearDown puts it back to 60 seconds.
  rpc::manager::set_request_timeout(300ms);
  int calls = 0;
  error_t code = error_t::ok;
  d->tunnel_request(alice, "silent", any::object(), [&](error_t e, const any&) {
    ++calls;
    code = e;
  });
  ASSERT_TRUE(pump_until([&] { return calls > 0; }));
  // Runs the loop a little longer after the failure, so that a second callback for the same call
  // would be seen.
  pump_for(50ms);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(code, error_t::timeout);
}

TEST_F(conductor_peer_test, python_clients_see_the_wire_forms) {
  // Checked first so that a machine without the interpreter gives a clear message in place of an
  // unexplained exit of the client.
  ASSERT_EQ(::access("/usr/bin/python3", X_OK), 0) << "/usr/bin/python3 is not installed";
  auto peer = start_peer();
  ASSERT_NE(port_of(*peer), 0);
  for (const std::string path : {"/jsonrpc", "/msgpackrpc"}) {
    SCOPED_TRACE(path);
    program_peer python({"/usr/bin/python3", std::string(OLVANE_TEST_DIR) + "/conductor_client.py",
                         std::to_string(port_of(*peer)), path},
                        false, true);
    ASSERT_TRUE(python.wait_done());
    EXPECT_TRUE(python.exit_ok) << python.output;
    // The same lines are expected for both encodings. A line gives the members of the response in
    // sorted order: noop has neither result nor error, a refused create_object has both, and a
    // refused type has only the error.
    const std::vector<std::string> want = {
        "noop-absent keys=id,jsonrpc code=0",
        "noop-empty keys=id,jsonrpc code=0",
        "login_user keys=id,jsonrpc,result code=0 token=str oid=42 name=alice",
        "login_user-refused keys=error,id,jsonrpc,result code=-32002 token=True name=mallory",
        "sync-integer keys=error,id,jsonrpc code=-32602",
        "sync-three keys=error,id,jsonrpc code=-32602",
        "update_sync_token-text-bool keys=error,id,jsonrpc code=-32602",
        "login_root keys=id,jsonrpc,result code=0",
        "subscribe keys=id,jsonrpc,result code=0 result=[7]",
        "archives keys=id,jsonrpc,result code=0 count=2",
        "archives-overflow keys=error,id,jsonrpc code=-32602",
        "discover-none keys=id,jsonrpc code=0",
        "create_object-exists keys=error,id,jsonrpc,result code=-32800 result=[77, 0]",
        "nslookup-empty-token keys=error,id,jsonrpc code=-32017",
        "nslookup-garbage-token keys=error,id,jsonrpc code=-32017",
        "set_admin_password-not-admin keys=error,id,jsonrpc code=-32008",
    };
    EXPECT_EQ(python.lines, want) << python.output;
  }
  EXPECT_TRUE(peer->has("call login_root role=2 key=site version=2.0.3707 machine=python-client"));
  EXPECT_TRUE(peer->has("call subscribe user=42 a,7 /events"));
  EXPECT_TRUE(peer->has("call archives user=42 jobs 0 15000000000000000"));
  // Calls refused for their types or for a missing right were answered by the binding, so the
  // implementation has no line about them.
  EXPECT_EQ(peer->count_prefix("call sync"), 0u);
  EXPECT_EQ(peer->count_prefix("call update_sync_token"), 0u);
  EXPECT_EQ(peer->count_prefix("call set_admin_password"), 0u);
}

// Neither side's RPC log shows a credential, in requests or in login replies.
TEST_F(conductor_peer_test, rpc_logs_of_both_sides_hide_credentials) {
  // The peer's log goes to its error output; merging the two puts it in lines, where the search
  // below finds it. This is the case for which port_of() skips lines that are not a bare number.
  auto peer = start_peer({"--log-markers", "kavrone.connection.rpc"}, true);
  ASSERT_NE(port_of(*peer), 0);
  log_capture logs;
  kavrone::log::categories::connection_rpc.set_enabled(true);
  // Starts with the texts that are known beforehand. The tokens are added as they are handed out,
  // since they exist only once a login has succeeded.
  std::vector<std::string> secrets = {"alice-pw", "918273", "brand-new-secret"};
  for (const std::string scheme : {"msgpackrpc+wss", "jsonrpc+wss"}) {
    auto c = connect(scheme, *peer);
    const auth_token alice = login(*c, "alice", "alice-pw");
    const auth_token admin = login(*c, "admin", "admin-pw");
    secrets.push_back(alice.to_string());
    secrets.push_back(admin.to_string());
    int done = 0;
    c->login("918273", kavrone::machine("m"), [&](error_t, const auth_token& t, const user&) {
      // Tokens that arrive in replies count as well: the logs must hide them there and not just in
      // requests.
      secrets.push_back(t.to_string());
      ++done;
    });
    c->login(alice, kavrone::machine("m"), [&](error_t, const auth_token& t, const user&) {
      secrets.push_back(t.to_string());
      ++done;
    });
    c->set_admin_password(admin, "brand-new-secret", [&](error_t) { ++done; });
    // Waits for the two logins and the password change, so that their replies are logged and their
    // tokens are in the list before the connection is dropped.
    ASSERT_TRUE(pump_until([&] { return done == 3; }));
  }
  kavrone::log::categories::connection_rpc.set_enabled(false);
  pump_for(300ms);  // the peer's last lines
  const auto ours = logs.texts();
  // Guards the search below: with an empty log no credential would be found and the test would
  // pass without having looked at anything.
  EXPECT_GT(ours.size(), 10u);
  EXPECT_GT(peer->lines.size(), 10u);
  for (const auto& secret : secrets) {
    SCOPED_TRACE(secret);
    for (const auto& line : ours) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    for (const auto& line : peer->lines) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

// A forger with the built-in token key and the five members, a token altered on the way, one
// from a peer of another site: all refused by the binding before the conductor sees them. A
// token of our site passes at another peer of the site, and at the issuer after its restart.
TEST_F(conductor_peer_test, forged_and_foreign_tokens_are_refused_over_wss) {
  ASSERT_EQ(::access("/usr/bin/python3", X_OK), 0) << "/usr/bin/python3 is not installed";
  // Starts a peer with a given site key. The env program sets the variable for that process alone,
  // so peers with different keys can run side by side and the test's own environment stays as it
  // is.
  const auto peer_of_site = [](const std::string& key) {
    auto peer = std::make_unique<program_peer>(
        std::vector<std::string>{"/usr/bin/env", "OLVANE_SITE_KEY=" + key, std::string(OLVANE_PEER_DIR) + "/olvane_conductor_peer"},
        true);
    EXPECT_TRUE(pump_until([&] { return port_of(*peer) != 0 || peer->done; }, 30s)) << peer->output;
    return peer;
  };
  auto a = peer_of_site(test::test_site_key);
  auto b = peer_of_site(test::test_site_key);
  auto x = peer_of_site("the key of another site");
  ASSERT_TRUE(port_of(*a) && port_of(*b) && port_of(*x));
  kavrone::test::temp_dir dir("token-forger-");
  // The first run of the script leaves a token in this file and the second run presents it, so the
  // directory must last until the end of the test.
  const std::string saved = dir.path() + "/token";
  const std::string forger = std::string(OLVANE_TEST_DIR) + "/token_forger.py";
  program_peer forge({"/usr/bin/python3", forger, "forge", std::to_string(port_of(*a)), std::to_string(port_of(*b)),
                      std::to_string(port_of(*x)), saved},
                     false, true);
  ASSERT_TRUE(forge.wait_done());
  ASSERT_TRUE(forge.exit_ok) << forge.output;
  std::vector<std::string> want;
  // The script tries two methods with each token and prints a line for each, so the seven labels
  // give 14 refusals. The two accepted lines bring want to 16, and the order has to be that of the
  // script.
  for (const char* label : {"forged", "forged-zero-mac", "flipped", "flipped-text", "mac-removed", "mac-copied",
                            "other-site"}) {
    want.push_back(std::string(label) + " create_object code=-32017");
    want.push_back(std::string(label) + " set_admin_password code=-32017");
  }
  // This token comes from the first peer and is used at the second, which has the same site key. A
  // peer thus accepts a token that it did not issue itself.
  want.push_back("same-site create_object code=0");
  want.push_back("same-site set_admin_password code=0");
  EXPECT_EQ(forge.lines, want) << forge.output;
  // Nothing of the refused calls reached the conductor.
  EXPECT_EQ(a->count_prefix("call create_object"), 0u);
  EXPECT_EQ(a->count_prefix("call set_admin_password"), 0u);
  // Exactly one call got through at the second peer, that of the administrator, user 43. The
  // refusals are therefore not due to a peer that turns everything down.
  EXPECT_EQ(b->count_prefix("call set_admin_password user=43"), 1u);

  // Ends the issuing process and starts a new one with the same key. The saved token must still
  // pass, so accepting it may depend on the site key but not on anything the old process held in
  // memory.
  a.reset();
  auto restarted = peer_of_site(test::test_site_key);
  program_peer present({"/usr/bin/python3", forger, "present", std::to_string(port_of(*restarted)), saved}, false,
                       true);
  ASSERT_TRUE(present.wait_done());
  EXPECT_EQ(present.lines, (std::vector<std::string>{"after-restart create_object code=0",
                                                     "after-restart set_admin_password code=0"}))
      << present.output;
}

}  // namespace
}  // namespace olvane
