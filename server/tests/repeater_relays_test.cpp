// The repeater's conductor calls in-process: relays to a master of the test's own (the test
// conductor, bound in this process, which records the token of every call), the answers it gives
// itself, and the subscriptions of its clients' connections. Each test runs this program again in a
// network namespace of its own, where the repeater opens its listeners.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../libolvane/tests/sync_entries.h"
#include "../../libolvane/tests/test_conductor.h"
#include "kavrone/acceptor.h"
#include "kavrone/application.h"
#include "kavrone/connection.h"
#include "kavrone/json.h"
#include "kavrone/notification.h"
#include "kavrone/rpc.h"
#include "kavrone/tcp.h"
#include "libdns/resolver.h"
#include "libolvane/sync.h"
#include "log_capture.h"
#include "loop_support.h"
#include "namespace_rerun.h"
#include "peer_process.h"
#include "repeater/repeater.h"

namespace {

using kavrone::any;
using kavrone::error_t;
using kavrone::test::pump_until;
using olvane::test::entry;
using olvane::test::record;

// The master: the test conductor, whose first synchronisation answers with nothing so that the
// repeater becomes ready; later ones wait, as against an idle master.
class fake_master : public olvane::test::test_conductor {
 public:
  void sync(const olvane::auth_token&, const std::string& token, sync_callback cb) override {
    if (synced_) {
      waiting_.push_back(std::move(cb));
      return;
    }
    synced_ = true;
    cb(error_t::ok, token + "+1", any::array());
  }
  bool called(const std::string& prefix) const {
    for (const auto& line : calls)
      if (line.rfind(prefix, 0) == 0) return true;
    return false;
  }

 private:
  bool synced_ = false;
  std::vector<sync_callback> waiting_;
};

// A token of the site's, as a master hands it out.
olvane::auth_token token_of(std::uint64_t user, bool administrator = false) {
  return olvane::auth_token(user, administrator, kavrone::ip::address::v4_any(), kavrone::ip::address::v4_any(),
                            olvane::auth_token::now() + 3600 * olvane::auth_token::ticks_per_second);
}

void apply(const any& one) {
  any events = any::array();
  events.push_back(one);
  const olvane::sync::outcome applied = olvane::sync::apply(events);
  EXPECT_EQ(applied.error, error_t::ok) << kavrone::json::deflate(one);
  EXPECT_EQ(applied.applied, 1u) << kavrone::json::deflate(one);
}

void settle() {
  for (int i = 0; i < 40; ++i) kavrone::test::loop().run(kavrone::runloop::nowait);
}

struct stage {
  fake_master master;
  server::repeater* repeater = nullptr;  // never destroyed: the process ends with it
  kavrone::test::log_capture log;

  // With `master` bound in this process when `with_master`; empty when the repeater was built (and,
  // beside a master, became ready).
  std::string start(const std::string& state, bool with_master) {
    ::setenv("STATE_DIRECTORY", state.c_str(), 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    if (with_master) olvane::conductor::bind(&master, olvane::master_service_type(), 9629);
    std::vector<const char*> argv = {"olvaned", "--repeater",    "--log-throttle",
                                     "0",       "--log-markers", "server.repeater"};
    if (!kavrone::application::parse_command_line(static_cast<int>(argv.size()), argv.data()))
      return "the command line does not parse";
    repeater = new server::repeater();
    if (repeater->construction_status() != error_t::ok) return "the repeater was not constructed";
    if (with_master && !pump_until([this] { return repeater->is_ready(); })) return "the repeater did not get ready";
    return "";
  }

  bool logged(const std::string& part) const {
    for (const auto& line : log.texts())
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
};

// Runs `scenario` on a stage inside a network namespace of its own: the test starts this program
// again there, filtered to the running test.
void on_stage(bool with_master, void (*scenario)(stage&)) {
  if (const char* state = std::getenv("OLVANE_REPEATER_RELAYS_STATE")) {
    {
      static stage* s = new stage();  // outlives the repeater's callbacks
      const std::string failure = s->start(state, with_master);
      EXPECT_EQ(failure, "");
      if (failure.empty()) scenario(*s);
    }
    server::test::end_rerun();
  }
  const kavrone::test::temp_dir state("olvane-repeater-relays-");
  server::test::rerun_in_network_namespace("OLVANE_REPEATER_RELAYS_STATE", state.path());
}

// What a call answered, as text: the code, then the values.
using answer = std::optional<std::string>;
std::string text(error_t code) { return std::to_string(static_cast<int>(code)); }
olvane::conductor::write_callback write_into(answer& out) {
  return [&out](error_t code, const std::uint64_t& oid, const std::uint64_t& clock) {
    out = text(code) + " " + std::to_string(oid) + " " + std::to_string(clock);
  };
}
olvane::conductor::done_callback done_into(answer& out) {
  return [&out](error_t code) { out = text(code); };
}
template <class T>
void settle_into(kavrone::promise<std::vector<T>> p, answer& out) {
  p.then([&out](std::vector<T>&& values) { out = "0 " + std::to_string(values.size()); },
         [&out](std::error_code failure) { out = std::to_string(failure.value()); });
}

// --- relays --------------------------------------------------------------------------------------

TEST(RepeaterRelays, EachRelayReachesTheMasterWithTheRightTokenAndAnswersItsReply) {
  on_stage(true, [](stage& s) {
    server::repeater& r = *s.repeater;
    const olvane::auth_token caller = token_of(77);
    const olvane::auth_token administrator = token_of(78, true);
    any job = any::object();
    job["table"] = "job";
    job["oid"] = 5;
    any exists = job;
    exists["name"] = "exists";
    any two = any::array();
    two.push_back(job);
    two.push_back(job);
    const auto since = olvane::conductor::time_point(std::chrono::seconds(1000));

    struct relay_case {
      const char* line;      // the start of the master's line: the method and whose token
      const char* expected;  // what the caller heard
      std::function<void(answer&)> call;
    };
    const std::vector<relay_case> cases = {
        {"create_object user=77", "0 100 1", [&](answer& a) { r.create_object(caller, job, write_into(a)); }},
        // The master's refusal comes back as it is, with the existing row's oid.
        {"create_object user=77", "-32800 77 0", [&](answer& a) { r.create_object(caller, exists, write_into(a)); }},
        {"reserve_object user=77 job", "0 101 0", [&](answer& a) { r.reserve_object(caller, "job", write_into(a)); }},
        {"update_object_2 user=77", "0 5 2",
         [&](answer& a) { r.update_object(caller, job, any::object(), any::object(), write_into(a)); }},
        {"update_object user=77 5", "0 5 3", [&](answer& a) { r.update_object(caller, job, write_into(a)); }},
        {"update_objects user=77 2", "0 {\"count\":2}",
         [&](answer& a) {
           r.update_objects(caller, two,
                            [&a](error_t code, const any& v) { a = text(code) + " " + kavrone::json::deflate(v); });
         }},
        {"delete_object user=77 5", "0", [&](answer& a) { r.delete_object(caller, job, done_into(a)); }},
        {"archives user=77 job 5", "0 2", [&](answer& a) { settle_into(r.archives(caller, "job", 5, since), a); }},
        {"archives user=77 fail", "-32016", [&](answer& a) { settle_into(r.archives(caller, "fail", 5, since), a); }},
        {"revs user=77 job 5", "0 2", [&](answer& a) { settle_into(r.revs(caller, "job", 5, since), a); }},
        {"revs user=77 fail", "-32016", [&](answer& a) { settle_into(r.revs(caller, "fail", 5, since), a); }},
        // The administrator password goes with the repeater's own token (the master's role login
        // gave it user 45), never the caller's.
        {"set_admin_password user=45", "0",
         [&](answer& a) { r.set_admin_password(administrator, "new", done_into(a)); }},
        {"set_admin_password2 user=45", "-32008",
         [&](answer& a) { r.set_admin_password2(caller, "wrong", "newer", done_into(a)); }},
        {"set_admin_password2 user=45", "0",
         [&](answer& a) { r.set_admin_password2(caller, "new", "newer", done_into(a)); }},
    };
    for (const auto& c : cases) {
      const std::size_t before = s.master.calls.size();
      answer got;
      c.call(got);
      ASSERT_TRUE(pump_until([&got] { return got.has_value(); })) << c.line;
      EXPECT_EQ(*got, c.expected) << c.line;
      ASSERT_EQ(s.master.calls.size(), before + 1) << c.line;
      EXPECT_EQ(s.master.calls.back().rfind(c.line, 0), 0u) << s.master.calls.back();
    }

    // Through the binding, set_admin_password needs an administrator at the repeater: refused
    // there, nothing sent.
    std::optional<any> response;
    any request = kavrone::json::inflate(R"({"jsonrpc":"2.0","method":"/conductor/set_admin_password","id":3})");
    request["params"] = any::array();
    request["params"].push_back(caller.to_string());
    request["params"].push_back("x");
    const std::size_t before = s.master.calls.size();
    kavrone::rpc::manager::shared().dispatch("*", request, [&response](any& reply, bool) { response = reply; });
    ASSERT_TRUE(pump_until([&response] { return response.has_value(); }));
    EXPECT_EQ((*response)["error"]["code"].to_int64(), -32008);
    settle();
    EXPECT_EQ(s.master.calls.size(), before);
  });
}

// A call made before the repeater has logged in waits for the login and is answered once: the
// master turns up only after the call (the binder finds it on its next attempt).
TEST(RepeaterRelays, ACallBeforeTheLoginIsSentAfterItAndAnsweredOnce) {
  on_stage(false, [](stage& s) {
    ASSERT_FALSE(s.repeater->has_token());
    int answers = 0;
    answer got;
    s.repeater->reserve_object(token_of(77), "job", [&](error_t code, const std::uint64_t& oid, const std::uint64_t&) {
      ++answers;
      got = text(code) + " " + std::to_string(oid);
    });
    settle();
    EXPECT_FALSE(got.has_value());
    olvane::conductor::bind(&s.master, olvane::master_service_type(), 9629);
    ASSERT_TRUE(pump_until([&got] { return got.has_value(); }));
    EXPECT_EQ(*got, "0 101");
    ASSERT_TRUE(pump_until([&s] { return s.repeater->is_ready(); }));
    settle();
    EXPECT_EQ(answers, 1);
    ASSERT_TRUE(s.master.called("login_root"));
    std::size_t login = 0, sent = 0;
    for (std::size_t i = 0; i < s.master.calls.size(); ++i) {
      if (s.master.calls[i].rfind("login_root", 0) == 0 && login == 0) login = i + 1;
      if (s.master.calls[i].rfind("reserve_object user=77", 0) == 0) sent = i + 1;
    }
    EXPECT_GT(sent, login);
  });
}

// With no master at all, a relayed call ends with network error after the RPC request time-out.
TEST(RepeaterRelays, WithoutAMasterARelayFailsAfterTheRequestTimeOut) {
  on_stage(false, [](stage& s) {
    kavrone::rpc::manager::set_request_timeout(std::chrono::milliseconds(1500));
    answer got;
    s.repeater->create_object(token_of(77), any::object(), write_into(got));
    ASSERT_TRUE(pump_until([&got] { return got.has_value(); }));
    EXPECT_EQ(*got, "-32010 0 0");
  });
}

// --- answered at the repeater --------------------------------------------------------------------

TEST(RepeaterRelays, Four11NoopUpdateLocationAndNslookupAreAnsweredHere) {
  on_stage(true, [](stage& s) {
    server::repeater& r = *s.repeater;
    const std::size_t before = s.master.calls.size();
    const auto four11 = [&r] {
      std::string out;
      r.four11([&out](error_t code, const std::string& id, const std::string& name, const kavrone::uri& url,
                      const kavrone::location& where, const olvane::version& v) {
        out = text(code) + " " + id + "|" + name + "|" + url.to_string() + "|" + std::to_string(where.latitude) + "|" +
              std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.micro);
      });
      return out;
    };
    // No configuration row: the defaults, and the warning.
    EXPECT_EQ(four11(), "0 |||0.000000|2.5.3707");
    EXPECT_TRUE(s.logged("configuration not found...creating temporary"));

    any c = record("configuration", 3);
    c["site_id"] = "site-9";
    c["site_name"] = "Harbour";
    c["site_url"] = "https://harbour.example:9630/";
    c["default_location"] = kavrone::json::inflate(
        R"({"latitude": 12.5, "longitude": 1.0, "altitude": 0.0, "size": 1.0, "horizontal_accuracy": 0.0,
            "vertical_accuracy": 0.0})");
    apply(entry(0, "configuration", 9, c));
    EXPECT_EQ(four11(), "0 site-9|Harbour|https://harbour.example:9630|12.500000|2.5.3707");

    answer noop, location;
    r.noop(done_into(noop));
    r.update_location(token_of(77), kavrone::location(), done_into(location));
    // Both at once, before the loop turns.
    EXPECT_EQ(noop, answer("0"));
    EXPECT_EQ(location, answer("-32005"));

    // No name server: the look-up fails as "not exist", with no addresses.
    dns::resolver::instance().set_name_servers({});
    std::optional<std::pair<error_t, std::size_t>> looked_up;
    r.nslookup(token_of(77), dns::dname("master.server.olvane."),
               [&looked_up](error_t code, const std::vector<kavrone::ip::address>& found) {
                 looked_up.emplace(code, found.size());
               });
    ASSERT_TRUE(pump_until([&looked_up] { return looked_up.has_value(); }));
    EXPECT_EQ(looked_up->first, error_t::not_exist);
    EXPECT_EQ(looked_up->second, 0u);

    EXPECT_EQ(s.master.calls.size(), before) << "the master was asked";
  });
}

// --- subscriptions -------------------------------------------------------------------------------

class raw_connection : public kavrone::connection {
 public:
  using connection::connection;
  bool process(kavrone::buffer&) override { return true; }
};

// One client connection as the repeater sees it: the accepted end and, on it, everything the
// repeater wrote (responses and notifications) as JSON text.
struct client {
  kavrone::ip::tcp::socket socket;
  std::shared_ptr<raw_connection> served;
  std::shared_ptr<std::vector<std::string>> written = std::make_shared<std::vector<std::string>>();

  std::string all() const {
    std::string out;
    for (const auto& w : *written) out += w + "\n";
    return out;
  }
  // The params of the notifications of `method` written so far, as JSON.
  std::vector<std::string> notified(const std::string& method) const {
    std::vector<std::string> out;
    for (const auto& w : *written) {
      const any m = kavrone::json::inflate(w);
      if (m["method"].text() == method) out.push_back(kavrone::json::deflate(m["params"][0]));
    }
    return out;
  }
};

std::unique_ptr<client> connect_client(kavrone::ip::tcp::acceptor& listener) {
  auto c = std::make_unique<client>();
  auto* raw = c.get();
  listener.accept(kavrone::ip::tcp::acceptor::default_backlog, [raw](error_t s, kavrone::ip::tcp::socket peer) {
    if (s == error_t::ok && !raw->served) raw->served = std::make_shared<raw_connection>(std::move(peer));
  });
  std::optional<error_t> connected;
  c->socket.connect(listener.name(), [&connected](error_t s) { connected = s; });
  if (!pump_until([&] { return connected.has_value() && raw->served != nullptr; }) || *connected != error_t::ok)
    return nullptr;
  return c;
}

// Sends one conductor request as if it came over `from` (none: a single HTTP POST, as "/rpcbridge"
// delivers it); the response.
any call(client* from, const std::string& method, any params) {
  any request = any::object();
  request["jsonrpc"] = "2.0";
  request["id"] = 1;
  request["method"] = "/conductor/" + method;
  request["params"] = std::move(params);
  std::optional<any> response;
  kavrone::rpc::manager::origin origin;
  auto written = from ? from->written : std::make_shared<std::vector<std::string>>();
  kavrone::rpc::dispatch_sender sender = [written](any& message, bool) {
    written->push_back(kavrone::json::deflate(message));
  };
  if (from != nullptr) {
    origin.connection = from->served;
    origin.sender = sender;
  }
  kavrone::rpc::manager::shared().dispatch(
      "*", request,
      [sender, &response](any& message, bool close) {
        response = message;
        sender(message, close);
      },
      origin);
  pump_until([&response] { return response.has_value(); });
  return response.value_or(any());
}

any list(std::initializer_list<any> values) {
  any out = any::array();
  for (const auto& v : values) out.push_back(v);
  return out;
}

std::string outcome(const any& response) {
  if (!response["error"].is_null()) return "error " + std::to_string(response["error"]["code"].to_int64());
  // Results of none leave "result" out.
  return response["result"].is_null() ? "0" : kavrone::json::deflate(response["result"]);
}

TEST(RepeaterRelays, SubscriptionsBelongToTheirConnection) {
  on_stage(true, [](stage& s) {
    kavrone::ip::tcp::acceptor listener;
    std::optional<error_t> bound;
    listener.bind(kavrone::ip::endpoint(kavrone::ip::address::v4_loopback(), 0), [&](error_t e) { bound = e; });
    ASSERT_TRUE(pump_until([&] { return bound.has_value(); }));
    auto one = connect_client(listener);
    auto two = connect_client(listener);
    ASSERT_TRUE(one && two);

    apply(entry(0, "user", 40, record("user", 1, "guest")));
    apply(entry(0, "user", 41, record("user", 1, "other")));
    const std::string guest = token_of(40).to_string();
    const any names = list({"job", "a/notification/b", "bogus"});

    // Over no connection there is nobody to notify: refused, nothing opened, no id taken.
    const std::size_t events_before = kavrone::notification::shared().local_event_count();
    EXPECT_EQ(outcome(call(nullptr, "subscribe", list({guest, names, "/notifications/7"}))), "error -32600");
    EXPECT_EQ(outcome(call(nullptr, "changes", list({token_of(1, true).to_string(), "job", "/c", any::object()}))),
              "error -32600");
    EXPECT_EQ(kavrone::notification::shared().local_event_count(), events_before);

    EXPECT_EQ(outcome(call(one.get(), "subscribe", list({guest, names, "/notifications/7"}))), "[1]");
    // Unknown names only: still an id, the next one.
    EXPECT_EQ(outcome(call(two.get(), "subscribe", list({guest, list({"bogus"}), "/n/2"}))), "[2]");

    // The guest's own job, through its life; another user's never. Each change is read again once
    // its statement has returned, so each is let arrive before the next.
    const auto heard_then = [&](const any& change, std::size_t count) {
      apply(change);
      EXPECT_TRUE(pump_until([&] { return one->notified("/notifications/7").size() >= count; })) << one->all();
    };
    apply(entry(0, "job", 46, record("job", 2, "theirs", 41)));
    heard_then(entry(0, "job", 45, record("job", 2, "report", 40)), 1);
    heard_then(entry(1, "job", 45, record("job", 3, "report-2", 40)), 2);
    heard_then(olvane::test::removal("job", 45, 900), 3);
    kavrone::notification::shared().publish(kavrone::notification::local_resource(), 0, 0, "a/notification/b",
                                            kavrone::json::inflate(R"({"x": 1})"));
    ASSERT_TRUE(pump_until([&] { return one->notified("/notifications/7").size() >= 4; })) << one->all();
    settle();
    const auto heard = one->notified("/notifications/7");
    ASSERT_EQ(heard.size(), 4u);
    const auto job_change = [](const std::string& json) {
      const any m = kavrone::json::inflate(json);
      return std::string(m["scope"].text()) + " " + std::to_string(m["action"].to_int64()) + " " +
             std::to_string(m["oid"].to_uint64()) + " " +
             (m["value"].is_null() ? std::string("null") : std::string(m["value"]["name"].text()));
    };
    EXPECT_EQ(job_change(heard[0]), "job 0 45 report");
    EXPECT_EQ(job_change(heard[1]), "job 1 45 report-2");
    EXPECT_EQ(job_change(heard[2]), "job 2 45 null");
    const any event = kavrone::json::inflate(heard[3]);
    EXPECT_EQ(event.size(), 2u);
    EXPECT_EQ(event["scope"].text(), "a/notification/b");
    EXPECT_EQ(kavrone::json::deflate(event["value"]), R"({"x":1})");
    EXPECT_TRUE(two->notified("/n/2").empty());

    // Another connection cannot end it; an unknown id is no failure.
    EXPECT_EQ(outcome(call(two.get(), "unsubscribe", list({guest, 1}))), "0");
    EXPECT_EQ(outcome(call(two.get(), "cancel_changes", list({guest, 1}))), "0");
    EXPECT_EQ(outcome(call(one.get(), "unsubscribe", list({guest, 99}))), "0");
    apply(entry(0, "job", 47, record("job", 4, "still", 40)));
    ASSERT_TRUE(pump_until([&] { return one->notified("/notifications/7").size() == 5; }));

    // Closing the connection ends it: the next change sends nothing.
    one->socket.close();
    ASSERT_TRUE(pump_until([&] { return s.logged("subscription 1 ended"); }));
    const std::size_t written = one->written->size();
    apply(entry(1, "job", 47, record("job", 5, "gone", 40)));
    kavrone::notification::shared().publish(kavrone::notification::local_resource(), 0, 0, "a/notification/b",
                                            any::object());
    settle();
    kavrone::test::pump_for(std::chrono::milliseconds(200));
    EXPECT_EQ(one->written->size(), written);

    // The owner's own unsubscribe ends its subscription (and its close watch with it).
    EXPECT_EQ(outcome(call(two.get(), "unsubscribe", list({guest, 2}))), "0");
    EXPECT_TRUE(s.logged("subscription 2 ended"));
  });
}

TEST(RepeaterRelays, ChangesAreForAdministratorsOnTheObjectTables) {
  on_stage(true, [](stage&) {
    kavrone::ip::tcp::acceptor listener;
    std::optional<error_t> bound;
    listener.bind(kavrone::ip::endpoint(kavrone::ip::address::v4_loopback(), 0), [&](error_t e) { bound = e; });
    ASSERT_TRUE(pump_until([&] { return bound.has_value(); }));
    auto one = connect_client(listener);
    ASSERT_TRUE(one);
    const std::string administrator = token_of(1, true).to_string();

    struct refused_case {
      std::string token;
      const char* table;
      const char* expected;
    };
    const std::vector<refused_case> refused = {
        {token_of(40).to_string(), "service", "error -32008"},
        {administrator, "trash", "error -32602"},
        {administrator, "service; DROP TABLE user", "error -32602"},
        {administrator, "", "error -32602"},
    };
    for (const auto& c : refused)
      EXPECT_EQ(outcome(call(one.get(), "changes", list({c.token, c.table, "/c", any::object()}))), c.expected)
          << c.table;

    // Refusals took no id: this is the first.
    EXPECT_EQ(outcome(call(one.get(), "changes", list({administrator, "service", "/c", any::object()}))), "[1]");
    any printer = record("service", 2, "printer");
    apply(entry(0, "service", 60, printer));
    ASSERT_TRUE(pump_until([&] { return !one->notified("/c").empty(); }));
    const any m = kavrone::json::inflate(one->notified("/c")[0]);
    EXPECT_EQ(m["scope"].text(), "service");
    EXPECT_EQ(m["action"].to_int64(), 0);
    EXPECT_EQ(m["oid"].to_uint64(), 60u);
    EXPECT_EQ(m["value"]["name"].text(), "printer");

    EXPECT_EQ(outcome(call(one.get(), "cancel_changes", list({administrator, 1}))), "0");
    apply(entry(1, "service", 60, record("service", 3, "renamed")));
    settle();
    kavrone::test::pump_for(std::chrono::milliseconds(200));
    EXPECT_EQ(one->notified("/c").size(), 1u);
  });
}

}  // namespace
