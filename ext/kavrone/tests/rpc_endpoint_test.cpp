// The WebSocket RPC endpoints "/jsonrpc" and "/msgpackrpc" behind the test front door:
// driven by node's ws (JSON) and Python's websockets (msgpack) clients, by raw HTTP for the
// refused upgrades, and by our own msgpack-RPC client against the peer program in another
// process, over ws and wss.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http_listener.h"
#include "kavrone/any.h"
#include "kavrone/connection.h"
#include "kavrone/http_server.h"
#include "kavrone/json.h"
#include "kavrone/log_categories.h"
#include "kavrone/mpack.h"
#include "kavrone/rpc.h"
#include "kavrone/uri.h"
#include "log_capture.h"
#include "loop_support.h"
#include "peer_process.h"
#include "program_peer.h"
#include "tcp_support.h"

namespace kavrone::test {
namespace {

using namespace std::chrono_literals;

// argv: port, path, "text" or "binary", a JSON array of the frames to send. Sends them in
// order, then a request with id 999999 whose answer ("sync") proves that nothing else was
// going to be answered; prints every received message as "<kind> <text>", and "closed".
const char* const json_client = R"(
const WebSocket = require('/usr/share/nodejs/ws');
setTimeout(() => { console.log('timeout'); process.exit(3); }, 60000).unref();
const [port, path, kind, framesText] = process.argv.slice(2);
const binary = kind === 'binary';
const ws = new WebSocket('ws://127.0.0.1:' + port + path);
ws.on('open', () => {
  for (const f of JSON.parse(framesText)) ws.send(f, {binary});
  ws.send(JSON.stringify({jsonrpc: '2.0', method: '/test/echo', params: ['sync'], id: 999999}), {binary});
});
ws.on('message', (data, isBinary) => {
  const text = data.toString();
  console.log((isBinary ? 'binary ' : 'text ') + text);
  if (JSON.parse(text).id === 999999) { console.log('sync'); ws.close(); }
});
ws.on('close', () => { console.log('closed'); process.exit(0); });
ws.on('error', (e) => { console.log('error ' + e.message); process.exit(1); });
)";

// argv: port. Sends msgpack requests in binary and in text frames, a frame that is no
// msgpack, then the sync request; prints "<kind> <JSON of the decoded answer>", an error as
// its code alone.
const char* const msgpack_client = R"(
import asyncio, json, sys
import msgpack, websockets
from websockets.frames import Opcode

def request(method, params, id):
    return msgpack.packb({"jsonrpc": "2.0", "method": method, "params": params, "id": id})

async def main():
    async with websockets.connect("ws://127.0.0.1:%s/msgpackrpc" % sys.argv[1]) as ws:
        await ws.send(request("/test/echo", ["in binary"], 1))
        await ws.write_frame(True, Opcode.TEXT, request("/test/echo", ["in text"], 2))
        await ws.send(request("/nope", [], 3))
        await ws.send(b"\xc1")
        await ws.send(request("/test/echo", [1], 4294967301))
        await ws.send(request("/test/echo", ["sync"], 999999))
        while True:
            m = await ws.recv()
            kind = "binary" if isinstance(m, bytes) else "text"
            value = msgpack.unpackb(m if isinstance(m, bytes) else m.encode())
            if isinstance(value.get("error"), dict):
                value["error"] = value["error"].get("code")
            print(kind, json.dumps(value, separators=(",", ":"), sort_keys=True), flush=True)
            if value.get("id") == 999999:
                break

asyncio.run(asyncio.wait_for(main(), 8))
)";

// argv: port, path, "json" or "msgpack". Peer A calls "/test/ask", which has the process
// send A a request of its own; peer B, on a connection of its own, answers that request's
// id and its neighbours with "forged" and syncs; then A answers it with "genuine" and syncs.
// Prints "asked <id>", "forged", "done".
const char* const forging_clients = R"(
import asyncio, json, sys
import msgpack, websockets

port, path, encoding = sys.argv[1], sys.argv[2], sys.argv[3]
def encode(v):
    return msgpack.packb(v) if encoding == "msgpack" else json.dumps(v)
def decode(m):
    return msgpack.unpackb(m) if isinstance(m, bytes) and encoding == "msgpack" else json.loads(m)

async def sync(ws):
    await ws.send(encode({"jsonrpc": "2.0", "method": "/test/echo", "params": ["sync"], "id": 999999}))
    while decode(await ws.recv()).get("id") != 999999:
        pass

async def main():
    url = "ws://127.0.0.1:%s%s" % (port, path)
    async with websockets.connect(url) as a, websockets.connect(url) as b:
        await a.send(encode({"jsonrpc": "2.0", "method": "/test/ask", "params": [], "id": 1}))
        asked = None
        answered = False
        while asked is None or not answered:
            m = decode(await a.recv())
            if m.get("method") == "/peer/question":
                asked = m["id"]
            elif m.get("id") == 1:
                answered = True
        print("asked", asked, flush=True)
        for n in range(max(1, asked - 3), asked + 4):
            await b.send(encode({"jsonrpc": "2.0", "id": n, "result": "forged"}))
        await sync(b)
        print("forged", flush=True)
        await a.send(encode({"jsonrpc": "2.0", "id": asked, "result": "genuine"}))
        await sync(a)
        print("done", flush=True)

asyncio.run(asyncio.wait_for(main(), 8))
)";

// "<id>:<result>" or "<id>:<error code>" of an answer, "?" for what is not one.
std::string summary(const std::string& line) {
  const auto space = line.find(' ');
  const any v = json::inflate(line.substr(space + 1));
  if (!v.is_object() || v["jsonrpc"].to_string() != "2.0") return "?" + line;
  const std::string id = v["id"].is_null() ? "null" : std::to_string(v["id"].to_int64());
  if (!v["error"].is_null()) return id + ":" + std::to_string(v["error"]["code"].to_int64());
  return id + ":" + json::deflate(v["result"]);
}

class rpc_endpoint_test : public ::testing::Test {
protected:
  void SetUp() override {
    loop().run(runloop::nowait);
    auto& srv = http::server::instance();
    srv.clear_bindings();
    srv.bind(http::method_t::get, "/jsonrpc", "*", rpc::make_websocket_endpoint(false, [this] { return ready_; }));
    srv.bind(http::method_t::get, "/msgpackrpc", "*", rpc::make_websocket_endpoint(true, [this] { return ready_; }));
    auto& m = rpc::manager::shared();
    m.bind_request("*", "/test/echo", 1, [](const any& params, rpc::reply_function reply) {
      any response;
      response["result"] = params[0];
      reply(response, false);
    });
    m.bind_request("*", "/test/count", 1, [this](const any&, rpc::reply_function reply) {
      ++calls_;
      any response;
      response["result"] = calls_;
      reply(response, false);
    });
    m.bind_notification("*", "/test/note", 1, [this](const any&) { ++notes_; });
    front_ = std::make_unique<http_listener>();
    ASSERT_EQ(front_->status(), error_t::ok);
  }
  void TearDown() override {
    front_.reset();
    pump_for(20ms);
    http::server::instance().clear_bindings();
  }

  // The node client's lines after it has ended.
  std::vector<std::string> run_json_client(const std::vector<std::string>& frames, const std::string& kind = "text") {
    program_peer node({"/usr/bin/node", script_.path(), std::to_string(front_->port()), "/jsonrpc", kind,
                       json::deflate(any(frames))},
                      false);
    EXPECT_TRUE(node.wait_done());
    EXPECT_TRUE(node.exit_ok) << node.output;
    return node.lines;
  }

  bool ready_ = true;
  int calls_ = 0;
  int notes_ = 0;
  std::unique_ptr<http_listener> front_;
  temp_file script_{json_client};
};

std::string request(const std::string& method, const std::string& params, const std::string& id) {
  return R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" + params + R"(,"id":)" + id + "}";
}

TEST_F(rpc_endpoint_test, json_messages_are_answered_as_the_protocol_says) {
  const std::vector<std::string> frames = {
      request("/test/echo", R"(["hi"])", "1"),
      request("/nope", "[]", "2"),
      request("/test/count", "[]", "3"),  // wrong count: refused, the handler does not run
      request("/test/echo", "[5]", "4294967301"),
      request("/test/echo", "[6]", "-1"),
      R"({"jsonrpc":"2.0","method":"/test/note","params":[1]})",                 // notification
      R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"no"}})",      // a peer's error
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"bad"}})",  // ... without id
      request("/test/echo", "[11]", "11") + " " + request("/test/echo", "[12]", "12"),  // two in one frame
      R"({"jsonrpc":"2.0","method":"/test/ec)",  // does not parse: dropped, nothing carried over
      R"({"jsonrpc":"2.0","method":"/test/echo","params":[13],"id":13})",
  };
  const auto lines = run_json_client(frames);
  std::vector<std::string> got;
  for (const auto& line : lines) {
    if (line.rfind("text ", 0) == 0) got.push_back(summary(line));
    if (line.rfind("binary ", 0) == 0) got.push_back("binary frame");
  }
  const std::vector<std::string> want = {
      "1:hi", "2:-32601", "3:-32602", "4294967301:5", "-1:6", "11:11", "12:12", "13:13", "999999:sync"};
  EXPECT_EQ(got, want);
  EXPECT_EQ(lines.back(), "closed");
  EXPECT_EQ(calls_, 0);
  EXPECT_EQ(notes_, 1);
}

TEST_F(rpc_endpoint_test, json_in_binary_frames_is_accepted_and_answered_in_text) {
  const auto lines = run_json_client({request("/test/echo", "[1]", "1")}, "binary");
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0].rfind("text ", 0), 0u);
  EXPECT_EQ(summary(lines[0]), "1:1");
  EXPECT_EQ(lines[2], "sync");
}

// An invalid message is answered and closes the connection, its handler not run; before the
// process is ready any error answer closes it too. A good answer never does.
TEST_F(rpc_endpoint_test, invalid_messages_and_errors_before_ready_close_the_connection) {
  struct {
    bool ready;
    std::string frame;
    std::string answer;
    bool closes;
  } cases[] = {
      {true, request("/test/count", "[1]", "\"9\""), "null:-32600", true},
      {true, R"({"jsonrpc":"1.0","method":"/test/echo","params":[1],"id":3})", "null:-32600", true},
      {true, request("/nope", "[]", "2"), "2:-32601", false},
      {false, request("/nope", "[]", "2"), "2:-32601", true},
      {false, R"({"jsonrpc":"1.0","method":"/test/echo","params":[1],"id":3})", "null:-32600", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    ready_ = c.ready;
    const auto lines = run_json_client({request("/test/echo", "[1]", "1"), c.frame});
    ASSERT_GE(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_EQ(summary(lines[0]), "1:1");
    EXPECT_EQ(summary(lines[1]), c.answer);
    if (c.closes) {
      EXPECT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
      EXPECT_EQ(lines.back(), "closed");
    } else {
      EXPECT_EQ(summary(lines[2]), "999999:sync");
    }
  }
  EXPECT_EQ(calls_, 0);
}

TEST_F(rpc_endpoint_test, msgpack_in_either_frame_kind_is_answered_in_binary) {
  ASSERT_EQ(::access("/usr/bin/python3", X_OK), 0) << "/usr/bin/python3 is not installed";
  temp_file script(msgpack_client);
  log_capture logs;
  program_peer python({"/usr/bin/python3", script.path(), std::to_string(front_->port())}, false);
  ASSERT_TRUE(python.wait_done());
  EXPECT_TRUE(python.exit_ok) << python.output;
  const std::vector<std::string> want = {
      R"(binary {"id":1,"jsonrpc":"2.0","result":"in binary"})",
      R"(binary {"id":2,"jsonrpc":"2.0","result":"in text"})",
      R"(binary {"error":-32601,"id":3,"jsonrpc":"2.0"})",
      R"(binary {"id":4294967301,"jsonrpc":"2.0","result":1})",
      R"(binary {"id":999999,"jsonrpc":"2.0","result":"sync"})",
  };
  const auto lines = python.lines;
  EXPECT_EQ(lines, want);
  EXPECT_TRUE(logs.contains("unable to process MSGPACK encoded rpc message"));
}

// Request ids are a small count: another peer that answers them completes nothing, and the
// request still takes the answer of the peer it was sent to.
TEST_F(rpc_endpoint_test, only_the_asked_peer_answers_a_request) {
  ASSERT_EQ(::access("/usr/bin/python3", X_OK), 0) << "/usr/bin/python3 is not installed";
  std::vector<std::string> outcomes;
  rpc::manager::shared().bind_request("*", "/test/ask", 0, [&outcomes](const any&, rpc::reply_function reply) {
    const rpc::manager::origin* from = rpc::manager::shared().current_origin();
    const auto conn = from ? from->connection.lock() : nullptr;
    ASSERT_TRUE(conn);
    const rpc::dispatch_sender sender = from->sender;
    rpc::manager::shared().send_request(
        "/peer/question", {}, conn->id(),
        [&outcomes](error_t code, const std::string&, const any& result) {
          outcomes.push_back(std::to_string(static_cast<int>(code)) + ":" + result.to_string());
        },
        [sender](any& message, rpc::send_completion done) {
          sender(message, false);
          if (done) done(error_t::ok);
        });
    any response;
    response["result"] = "asked";
    reply(response, false);
  });
  temp_file script(forging_clients);
  for (const char* path : {"/jsonrpc", "/msgpackrpc"}) {
    SCOPED_TRACE(path);
    outcomes.clear();
    log_capture logs;
    program_peer python({"/usr/bin/python3", script.path(), std::to_string(front_->port()), path,
                         std::string(path) == "/jsonrpc" ? "json" : "msgpack"},
                        false);
    ASSERT_TRUE(python.wait_done());
    EXPECT_TRUE(python.exit_ok) << python.output;
    ASSERT_EQ(python.lines.size(), 3u) << python.output;
    EXPECT_EQ(python.lines[1], "forged");
    EXPECT_EQ(outcomes, std::vector<std::string>{"0:genuine"});
    const std::string asked = python.lines[0].substr(std::string("asked ").size());
    EXPECT_EQ(logs.count_ending("dropping response for id " + asked + " that arrived on another connection"), 1u);
  }
}

// Requests that the endpoints refuse, straight over TCP: one answer each, then the close.
TEST_F(rpc_endpoint_test, refused_upgrades_are_answered_once_and_closed) {
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct {
    std::string name;
    std::string request;
    std::string status;
    bool closes;
  } cases[] = {
      {"no upgrade", "GET /jsonrpc HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 404", true},
      {"other upgrade", "GET /msgpackrpc HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n",
       "HTTP/1.1 404", true},
      {"bad version",
       "GET /msgpackrpc HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 12\r\n" + key + "\r\n",
       "HTTP/1.1 426", true},
      {"no key",
       "GET /jsonrpc HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 400", true},
      {"upgrade in mixed case",
       "GET /jsonrpc HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: WebSocket\r\n"
       "Sec-WebSocket-Version: 13\r\n" + key + "\r\n",
       "HTTP/1.1 101", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ip::tcp::socket s;
    received got;
    s.set_recv_handler(got.handler());
    ASSERT_EQ(connect(s, front_->endpoint()), error_t::ok);
    s.send(buffer(c.request), nullptr);
    ASSERT_TRUE(pump_until([&] { return got.bytes.find("\r\n\r\n") != std::string::npos; })) << got.bytes;
    EXPECT_EQ(got.bytes.rfind(c.status, 0), 0u) << got.bytes;
    if (!c.closes) continue;
    EXPECT_TRUE(pump_until([&] { return got.eofs > 0; }));
    EXPECT_NE(got.bytes.find("Connection: Close\r\n"), std::string::npos) << got.bytes;
    // The failed upgrade's 400 is the HTTP connection's own, with its page.
    if (c.status == "HTTP/1.1 404") {
      EXPECT_NE(got.bytes.find("Content-Length: 0\r\n"), std::string::npos) << got.bytes;
    }
    EXPECT_EQ(got.bytes.find("HTTP/1.1", 1), std::string::npos) << "answered twice: " << got.bytes;
  }
}

// The front door: a first chunk under three bytes is dropped; one that does not start like
// a plain GET, POST, OPTIONS or HEAD is taken for TLS (and fails as TLS).
TEST_F(rpc_endpoint_test, listener_drops_short_first_chunks_and_takes_the_rest_for_tls) {
  struct {
    std::string first;
    std::size_t dropped, tls;
  } cases[] = {{"GE", 1, 0}, {"PUT /jsonrpc HTTP/1.1\r\nHost: h\r\n\r\n", 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const std::size_t dropped = front_->dropped_count(), tls = front_->tls_count();
    ip::tcp::socket s;
    received got;
    s.set_recv_handler(got.handler());
    ASSERT_EQ(connect(s, front_->endpoint()), error_t::ok);
    s.send(buffer(c.first), nullptr);
    EXPECT_TRUE(pump_until([&] { return got.eofs > 0; }));
    EXPECT_EQ(got.bytes.find("HTTP/"), std::string::npos) << got.bytes;
    EXPECT_EQ(front_->dropped_count() - dropped, c.dropped);
    EXPECT_EQ(front_->tls_count() - tls, c.tls);
  }
  EXPECT_EQ(front_->waiting_count(), 0u);
}

// ---------------------------------------------------------------------------------------
// msgpack-RPC between two of our processes: this test as the client, the peer program as
// the server.

struct outcome {
  int calls = 0;
  error_t code = error_t::ok;
  any result;
  rpc::response_handler handler() {
    return [this](error_t c, const std::string&, const any& r) {
      ++calls;
      code = c;
      result = r;
    };
  }
};

// Our own client against the endpoint in this process: a reply made after the client has
// gone is dropped with a line, and a request that a handler sent back through the
// connection fails when the connection closes, not only at its time-out.
TEST_F(rpc_endpoint_test, late_reply_is_dropped_and_requests_back_fail_when_the_connection_closes) {
  rpc::reply_function later;
  outcome back;
  auto& m = rpc::manager::shared();
  m.bind_request("*", "/test/later", 0, [&](const any&, rpc::reply_function reply) {
    later = std::move(reply);
    const auto* from = m.current_origin();
    ASSERT_NE(from, nullptr);
    auto conn = from->connection.lock();
    ASSERT_TRUE(conn);
    rpc::dispatch_sender sender = from->sender;
    m.send_request("/client/never", {}, conn->id(), back.handler(), [sender](any& message, rpc::send_completion done) {
      sender(message, false);
      if (done) done(error_t::ok);
    });
  });
  bool asked = false;
  m.bind_request("*", "/client/never", 0, [&](const any&, rpc::reply_function) { asked = true; });

  auto c = std::dynamic_pointer_cast<mpack::rpc::connection>(
      connection::factory::build(uri("msgpackrpc+ws://127.0.0.1:" + std::to_string(front_->port()) + "/msgpackrpc")));
  ASSERT_TRUE(c);
  outcome first;
  c->send_request("/test/later", {}, first.handler());
  ASSERT_TRUE(pump_until([&] { return asked && later; }));
  log_capture logs;
  log::categories::connection_rpc.set_enabled(true);
  c->close();
  ASSERT_TRUE(pump_until([&] { return back.calls > 0 && first.calls > 0; }));
  ASSERT_TRUE(pump_until([&] { return http::server::instance().connection_count() == 0; }));
  any response;
  response["result"] = "too late";
  later(response, false);
  log::categories::connection_rpc.set_enabled(false);
  EXPECT_TRUE(logs.contains("dropping response to client because connection went away", log::info));
  EXPECT_EQ(back.calls, 1);
  EXPECT_EQ(back.code, error_t::network_error);
  EXPECT_EQ(first.code, error_t::network_error);
  pump_for(20ms);
  EXPECT_EQ(back.calls, 1);
  EXPECT_EQ(m.pending_count(), 0u);
}

class rpc_peer_test : public ::testing::Test {
protected:
  void SetUp() override {
    loop().run(runloop::nowait);
    rpc::manager::shared().bind_request("*", "/client/double", 1, [](const any& params, rpc::reply_function reply) {
      any response;
      response["result"] = params[0].to_int64() * 2;
      reply(response, false);
    });
  }
  void TearDown() override { rpc::manager::set_request_timeout(60s); }

  std::unique_ptr<program_peer> start_peer() {
    auto peer = std::make_unique<program_peer>(
        std::vector<std::string>{std::string(KAVRONE_PEER_DIR) + "/kavrone_rpc_peer"}, true);
    EXPECT_TRUE(pump_until([&] { return peer->first_line.has_value() || peer->done; }, 30s));
    return peer;
  }
  static std::shared_ptr<rpc::connection> client(const std::string& scheme, const program_peer& peer) {
    auto c = connection::factory::build(uri(scheme + "://127.0.0.1:" + peer.first_line.value_or("0") + "/msgpackrpc"));
    // The class is named so that its factory registration is linked in.
    return std::dynamic_pointer_cast<mpack::rpc::connection>(c);
  }
};

TEST_F(rpc_peer_test, calls_over_ws_and_wss) {
  auto peer = start_peer();
  ASSERT_TRUE(peer->first_line);
  for (const std::string scheme : {"msgpackrpc+ws", "msgpackrpc+wss"}) {
    SCOPED_TRACE(scheme);
    auto c = client(scheme, *peer);
    ASSERT_TRUE(c);
    outcome add, echo, back;
    c->send_request("/test/add", {2, 3}, add.handler());
    c->send_request("/test/echo", {any{{"k", "v"}}}, echo.handler());
    // The peer calls back through the connection the call came on.
    c->send_request("/test/call_back", {"/client/double", 21}, back.handler());
    ASSERT_TRUE(pump_until([&] { return add.calls && echo.calls && back.calls; }));
    EXPECT_EQ(add.code, error_t::ok);
    EXPECT_EQ(add.result.to_int64(), 5);
    EXPECT_EQ(echo.result["k"].to_string(), "v");
    EXPECT_EQ(back.code, error_t::ok);
    EXPECT_EQ(back.result["code"].to_int64(), 0);
    EXPECT_EQ(back.result["result"].to_int64(), 42);
    c->close();
  }
  pump_for(20ms);
  EXPECT_EQ(rpc::manager::shared().pending_count(), 0u);
}

TEST_F(rpc_peer_test, unanswered_request_times_out_and_a_dead_peer_fails_its_requests_once) {
  auto first = start_peer();
  auto second = start_peer();
  ASSERT_TRUE(first->first_line && second->first_line);
  auto a = client("msgpackrpc+wss", *first);
  auto b = client("msgpackrpc+ws", *second);
  ASSERT_TRUE(a && b);

  rpc::manager::set_request_timeout(300ms);
  outcome silent;
  a->send_request("/test/silent", {}, silent.handler());
  ASSERT_TRUE(pump_until([&] { return silent.calls > 0; }));
  EXPECT_EQ(silent.code, error_t::timeout);
  rpc::manager::set_request_timeout(60s);

  outcome one, two, warm;
  b->send_request("/test/add", {1, 1}, warm.handler());  // b is connected before a dies
  a->send_request("/test/silent", {}, one.handler());
  a->send_request("/test/silent", {}, two.handler());
  ASSERT_TRUE(pump_until([&] { return warm.calls > 0; }));
  first->kill();
  ASSERT_TRUE(pump_until([&] { return one.calls > 0 && two.calls > 0; }));
  pump_for(50ms);
  EXPECT_EQ(one.calls, 1);
  EXPECT_EQ(two.calls, 1);
  EXPECT_EQ(silent.calls, 1);
  EXPECT_EQ(one.code, error_t::network_error);
  EXPECT_EQ(two.code, error_t::network_error);

  outcome still;
  b->send_request("/test/add", {40, 2}, still.handler());
  ASSERT_TRUE(pump_until([&] { return still.calls > 0; }));
  EXPECT_EQ(still.code, error_t::ok);
  EXPECT_EQ(still.result.to_int64(), 42);
  b->close();
  pump_for(20ms);
  EXPECT_EQ(rpc::manager::shared().pending_count(), 0u);
}

}  // namespace
}  // namespace kavrone::test
