// The repeater's tunnels in-process: each request goes through the conductor's binding as if it
// had come over a client's connection (the accepted end of a loopback socket, whose writes the
// test reads back), and the provider answers by handing its response to the RPC manager from that
// same connection. The test runs this program again in a network namespace of its own, where the
// repeater opens its listeners; no master is needed, since the test binds the repeater's methods
// itself. The program test (repeater_tunnels_netns_test) has real WebSocket clients.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// For the site key it sets before main runs, which the tokens below are signed with.
#include "../../libolvane/tests/test_conductor.h"
#include "agent_stage.h"
#include "kavrone/acceptor.h"
#include "kavrone/application.h"
#include "kavrone/connection.h"
#include "kavrone/json.h"
#include "kavrone/notification.h"
#include "kavrone/rpc.h"
#include "kavrone/tcp.h"
#include "log_capture.h"
#include "loop_support.h"
#include "namespace_rerun.h"
#include "peer_process.h"
#include "repeater/repeater.h"

namespace {

using kavrone::any;
using kavrone::error_t;
using kavrone::test::pump_until;
using namespace std::chrono_literals;

class accepted_end : public kavrone::connection {
 public:
  using connection::connection;
  bool process(kavrone::buffer&) override { return true; }
};

// A client of the repeater: the socket it holds, the repeater's end of it, and every message the
// repeater wrote to it.
struct peer {
  kavrone::ip::tcp::socket socket;
  std::shared_ptr<accepted_end> at_repeater;
  std::shared_ptr<std::vector<any>> received = std::make_shared<std::vector<any>>();

  // The messages of `method` the repeater wrote to this client.
  std::vector<any> of(const std::string& method) const {
    std::vector<any> out;
    for (const auto& m : *received)
      if (m["method"].is_string() && m["method"].text() == method) out.push_back(m);
    return out;
  }
  kavrone::rpc::manager::origin origin() const {
    kavrone::rpc::manager::origin from;
    from.connection = at_repeater;
    from.sender = [received = received](any& message, bool) { received->push_back(message); };
    return from;
  }
  // Answers the repeater's request `id` from this connection with `reply` ("result" or "error").
  void respond(std::int64_t id, any reply) const {
    reply["jsonrpc"] = "2.0";
    reply["id"] = id;
    kavrone::rpc::manager::shared().dispatch("*", reply, [](any&, bool) {}, origin());
  }
};

struct stage {
  server::repeater* repeater = nullptr;  // never destroyed: the process ends with it
  kavrone::test::log_capture log{kavrone::log::debug};
  kavrone::ip::tcp::acceptor listener;

  std::string start(const std::string& state) {
    ::setenv("STATE_DIRECTORY", state.c_str(), 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    std::vector<const char*> argv = {"olvaned", "--repeater", "--log-throttle", "0", "--log-markers",
                                     "server.repeater"};
    if (!kavrone::application::parse_command_line(static_cast<int>(argv.size()), argv.data()))
      return "the command line does not parse";
    repeater = new server::repeater();
    if (repeater->construction_status() != error_t::ok) return "the repeater was not constructed";
    // What readiness would bind, without a master to become ready with.
    repeater->setup_complete_bindings();
    std::optional<error_t> bound;
    listener.bind(kavrone::ip::endpoint(kavrone::ip::address::v4_loopback(), 0), [&](error_t e) { bound = e; });
    if (!pump_until([&] { return bound.has_value(); }) || *bound != error_t::ok) return "no listener";
    return "";
  }

  std::unique_ptr<peer> connect() {
    auto p = std::make_unique<peer>();
    peer* raw = p.get();
    listener.accept(kavrone::ip::tcp::acceptor::default_backlog, [raw](error_t e, kavrone::ip::tcp::socket s) {
      if (e == error_t::ok && !raw->at_repeater) raw->at_repeater = std::make_shared<accepted_end>(std::move(s));
    });
    std::optional<error_t> opened;
    raw->socket.connect(listener.name(), [&opened](error_t e) { opened = e; });
    const bool up = pump_until([&] { return opened == error_t::ok && raw->at_repeater != nullptr; });
    return up ? std::move(p) : nullptr;
  }

  std::size_t logged(const std::string& part, std::optional<kavrone::log::level_t> level = std::nullopt) const {
    std::size_t n = 0;
    for (const auto& line : log.texts(level))
      if (line.find(part) != std::string::npos) ++n;
    return n;
  }
};

void on_stage(void (*scenario)(stage&)) {
  if (const char* state = std::getenv("OLVANE_REPEATER_TUNNELS_STATE")) {
    {
      static stage* s = new stage();  // outlives the repeater's callbacks
      const std::string failure = s->start(state);
      EXPECT_EQ(failure, "");
      if (failure.empty()) scenario(*s);
    }
    server::test::end_rerun();
  }
  const kavrone::test::temp_dir state("olvane-repeater-tunnels-");
  server::test::rerun_in_network_namespace("OLVANE_REPEATER_TUNNELS_STATE", state.path());
}

// One token per user for the whole run, so that the log can be searched for each.
const std::string& token(std::uint64_t user) {
  static std::map<std::uint64_t, std::string> issued;
  auto found = issued.find(user);
  if (found == issued.end()) found = issued.emplace(user, server::test::site_token(user, 3600s)).first;
  return found->second;
}

any params(std::initializer_list<any> values) {
  any out = any::array();
  for (const auto& v : values) out.push_back(v);
  return out;
}

any object(const char* json) { return kavrone::json::inflate(json); }

// Dispatches "/conductor/<method>" as if it had come over `from` (none: one request per HTTP
// POST, as "/rpcbridge" has it); its response lands in the slot when it comes.
std::shared_ptr<std::optional<any>> dispatch(const peer* from, const std::string& method, any list) {
  any request = any::object();
  request["jsonrpc"] = "2.0";
  request["id"] = 9;
  request["method"] = "/conductor/" + method;
  request["params"] = std::move(list);
  auto response = std::make_shared<std::optional<any>>();
  kavrone::rpc::manager::shared().dispatch(
      "*", request, [response](any& message, bool) { *response = message; },
      from ? from->origin() : kavrone::rpc::manager::origin{});
  return response;
}

std::optional<any> send(const peer* from, const std::string& method, any list) {
  auto response = dispatch(from, method, std::move(list));
  pump_until([&response] { return response->has_value(); });
  return *response;
}

// "error CODE", or the result as JSON ("0" for none).
std::string outcome(const std::optional<any>& response) {
  if (!response) return "no answer";
  const any& r = *response;
  if (!r["error"].is_null()) return "error " + std::to_string(r["error"]["code"].to_int64());
  return r["result"].is_null() ? "0" : kavrone::json::deflate(r["result"]);
}

// The message every caller sends.
const any& hello() {
  static const any message = object(R"({"a":1})");
  return message;
}

TEST(RepeaterTunnels, TheBindingChecksTokenAndMessageBeforeAnyTunnelIsTouched) {
  on_stage([](stage& s) {
    auto provider = s.connect();
    ASSERT_TRUE(provider);
    const std::string expired = server::test::site_token(40, -60s);
    ASSERT_EQ(outcome(send(provider.get(), "register_tunnel_provider", params({token(40), "station-1"}))), "0");

    struct refused_case {
      const char* method;
      any list;
      const char* expected;
    };
    const std::vector<refused_case> refused = {
        // The web application's empty token does not pass: it logs in first.
        {"register_tunnel_provider", params({"", "station-1"}), "error -32017"},
        {"unregister_tunnel_provider", params({"forged", "station-1"}), "error -32017"},
        {"tunnel_notification", params({"", "station-1", hello()}), "error -32017"},
        {"tunnel_request", params({"forged", "station-1", hello()}), "error -32017"},
        {"unregister_tunnel_provider", params({expired, "station-1"}), "error -32000"},
        {"tunnel_request", params({expired, "station-1", hello()}), "error -32000"},
        // Messages are objects.
        {"tunnel_notification", params({token(41), "station-1", "text"}), "error -32602"},
        {"tunnel_request", params({token(41), "station-1", params({1})}), "error -32602"},
    };
    for (const auto& c : refused) {
      EXPECT_EQ(outcome(send(provider.get(), c.method, c.list)), c.expected)
          << c.method << " " << kavrone::json::deflate(c.list);
    }
    // Nothing reached the provider, and its name stands.
    EXPECT_TRUE(provider->of("/tunnel/notification").empty());
    EXPECT_TRUE(provider->of("/tunnel/request").empty());
    EXPECT_EQ(outcome(send(provider.get(), "unregister_tunnel_provider", params({token(40), "station-1"}))), "0");
  });
}

TEST(RepeaterTunnels, MessagesReachTheProviderAndItsAnswerReachesTheCaller) {
  on_stage([](stage& s) {
    auto provider = s.connect();
    auto caller = s.connect();
    ASSERT_TRUE(provider && caller);
    ASSERT_EQ(outcome(send(provider.get(), "register_tunnel_provider", params({token(40), "station-1"}))), "0");

    EXPECT_EQ(outcome(send(caller.get(), "tunnel_notification", params({token(41), "station-1", hello()}))), "0");
    const auto notes = provider->of("/tunnel/notification");
    ASSERT_EQ(notes.size(), 1u);
    const any expected = object(R"({"jsonrpc":"2.0","method":"/tunnel/notification","params":[{"a":1}]})");
    EXPECT_EQ(kavrone::json::deflate(notes[0]), kavrone::json::deflate(expected));

    // The provider's result, whatever its shape, and its error codes.
    struct answer_case {
      const char* reply;
      const char* expected;
    };
    const std::vector<answer_case> answers = {
        {R"({"result":[{"ok":true}]})", R"([[{"ok":true}]])"},
        {R"({"result":"plain"})", R"(["plain"])"},
        {R"({"error":{"code":-32008,"message":"no"}})", "error -32008"},
        {R"({"error":{"code":-31999,"message":"its own"}})", "error -31999"},
    };
    for (const auto& c : answers) {
      const auto response = dispatch(caller.get(), "tunnel_request", params({token(41), "station-1", hello()}));
      const auto requests = provider->of("/tunnel/request");
      ASSERT_FALSE(requests.empty()) << c.reply;
      const any& forwarded = requests.back();
      EXPECT_TRUE(forwarded["id"].is_integer());
      EXPECT_EQ(kavrone::json::deflate(forwarded["params"]), R"([{"a":1}])");
      kavrone::test::pump_for(50ms);
      EXPECT_FALSE(response->has_value()) << "answered before the provider";
      provider->respond(forwarded["id"].to_int64(), object(c.reply));
      ASSERT_TRUE(pump_until([&] { return response->has_value(); })) << c.reply;
      EXPECT_EQ(outcome(*response), c.expected) << c.reply;
    }

    // Two in flight, answered in the other order: each caller hears its own.
    const auto one = dispatch(caller.get(), "tunnel_request", params({token(41), "station-1", object(R"({"n":1})")}));
    const auto two = dispatch(caller.get(), "tunnel_request", params({token(41), "station-1", object(R"({"n":2})")}));
    const auto requests = provider->of("/tunnel/request");
    ASSERT_GE(requests.size(), 2u);
    for (auto it = requests.rbegin(); it != requests.rbegin() + 2; ++it) {
      any reply = any::object();
      reply["result"] = params({(*it)["params"][0]["n"]});
      provider->respond((*it)["id"].to_int64(), reply);
    }
    ASSERT_TRUE(pump_until([&] { return one->has_value() && two->has_value(); }));
    EXPECT_EQ(outcome(*one), "[[1]]");
    EXPECT_EQ(outcome(*two), "[[2]]");
  });
}

TEST(RepeaterTunnels, ANameIsItsRegistrantsAndLeavesOnlyWithTheConnectionThatHoldsIt) {
  on_stage([](stage& s) {
    auto first = s.connect();
    auto second = s.connect();
    auto other = s.connect();
    ASSERT_TRUE(first && second && other);
    const auto notify = [&](const std::string& name) {
      return outcome(send(other.get(), "tunnel_notification", params({token(41), name, hello()})));
    };

    EXPECT_EQ(outcome(send(first.get(), "register_tunnel_provider", params({token(40), "station-1"}))), "0");
    // Another user may neither take nor drop a live name.
    EXPECT_EQ(outcome(send(other.get(), "register_tunnel_provider", params({token(41), "station-1"}))),
              "error -32008");
    EXPECT_EQ(outcome(send(other.get(), "unregister_tunnel_provider", params({token(41), "station-1"}))),
              "error -32008");
    EXPECT_EQ(notify("station-1"), "0");
    EXPECT_EQ(first->of("/tunnel/notification").size(), 1u);

    // The same user moves it to a second connection; the first one's close leaves it there.
    EXPECT_EQ(outcome(send(second.get(), "register_tunnel_provider", params({token(40), "station-1"}))), "0");
    bool first_closed = false;
    kavrone::scoped_operation watch;
    kavrone::notification::shared().subscribe(
        kavrone::notification::local_resource(), first->at_repeater->source_oid(), kavrone::connection::close_event,
        [&first_closed](const any&) {
          first_closed = true;
          return false;
        },
        [&watch](kavrone::scoped_operation op) { watch = std::move(op); });
    first->socket.close();
    // Watches are told in the order they were made: the repeater's has been told by then.
    ASSERT_TRUE(pump_until([&] { return first_closed; }));
    EXPECT_EQ(notify("station-1"), "0");
    EXPECT_EQ(first->of("/tunnel/notification").size(), 1u);
    EXPECT_EQ(second->of("/tunnel/notification").size(), 1u);

    // Its holder's close takes it: every method on it hears not exist, a request with {}.
    second->socket.close();
    ASSERT_TRUE(pump_until([&] { return s.logged("tunnel provider 'station-1' gone with connection") == 1; }));
    EXPECT_EQ(notify("station-1"), "error -32016");
    std::optional<std::pair<error_t, std::string>> direct;
    s.repeater->tunnel_request(olvane::auth_token(), "station-1", hello(), [&direct](error_t code, const any& value) {
      direct.emplace(code, kavrone::json::deflate(value));
    });
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->first, error_t::not_exist);
    EXPECT_EQ(direct->second, "{}");
    EXPECT_EQ(outcome(send(other.get(), "unregister_tunnel_provider", params({token(40), "station-1"}))),
              "error -32016");
    EXPECT_EQ(s.logged("tunnel provider 'station-1' not found", kavrone::log::warning), 3u);

    // Free again, anyone may take it; unregistered twice: 0, then not exist.
    EXPECT_EQ(outcome(send(other.get(), "register_tunnel_provider", params({token(41), "station-1"}))), "0");
    EXPECT_EQ(outcome(send(other.get(), "unregister_tunnel_provider", params({token(41), "station-1"}))), "0");
    EXPECT_EQ(outcome(send(other.get(), "unregister_tunnel_provider", params({token(41), "station-1"}))),
              "error -32016");
  });
}

TEST(RepeaterTunnels, WithoutAConnectionNothingIsRegisteredAndAFailedSendAnswersItsCode) {
  on_stage([](stage& s) {
    // Over "/rpcbridge" there is no connection to forward on.
    EXPECT_EQ(outcome(send(nullptr, "register_tunnel_provider", params({token(40), "station-1"}))), "error -32010");
    EXPECT_EQ(outcome(send(nullptr, "tunnel_notification", params({token(41), "station-1", hello()}))),
              "error -32016");

    // The provider's connection has closed and its close is not delivered yet: the request cannot
    // be sent, and the caller hears the manager's code at once.
    auto provider = s.connect();
    ASSERT_TRUE(provider);
    ASSERT_EQ(outcome(send(provider.get(), "register_tunnel_provider", params({token(40), "station-1"}))), "0");
    provider->at_repeater->close();
    std::optional<error_t> heard;
    s.repeater->tunnel_request(olvane::auth_token(), "station-1", hello(),
                               [&heard](error_t code, const any&) { heard = code; });
    EXPECT_EQ(heard, std::optional<error_t>(error_t::network_error));
    EXPECT_EQ(s.logged("unable to send request", kavrone::log::error), 1u);
    EXPECT_EQ(kavrone::rpc::manager::shared().pending_count(), 0u);
    EXPECT_TRUE(provider->of("/tunnel/request").empty());

    // No line shows a token, at any level.
    for (const auto& line : s.log.texts()) {
      for (const std::uint64_t user : {40, 41}) EXPECT_EQ(line.find(token(user)), std::string::npos) << line;
    }
  });
}

}  // namespace
