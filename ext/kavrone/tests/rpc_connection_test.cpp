// Our JSON-RPC and msgpack-RPC client connections against real peers: node's ws (JSON text)
// and python's websockets with msgpack, plain and over TLS.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kavrone/connection.h"
#include "kavrone/rpc.h"
#include "log_capture.h"
#include "loop_support.h"
#include "peer_process.h"
#include "program_peer.h"

namespace kavrone::test {
namespace {

// A peer program whose lines (standard error included) reach the loop thread; the
// destructor kills it.
struct line_peer : program_peer {
  explicit line_peer(std::vector<std::string> args) : program_peer(std::move(args), false, true) {}
};

// A JSON-RPC server on node's ws: "/echo" answers with its params, "/bad" sends a frame
// that is not JSON before its answer, "/split" spreads its answer over two frames,
// "/call-me" sends one frame holding a request for our "/local/add" and a notification
// for our "/local/note" before its answer, "/never" never answers. With "tls" it serves
// wss with the key and certificate given.
const char* const node_json_server = R"(
const WebSocket = require('/usr/share/nodejs/ws');
setTimeout(() => process.exit(3), 30000);
let wss;
if (process.argv[2] === 'tls') {
  const fs = require('fs');
  const server = require('https').createServer(
      { key: fs.readFileSync(process.argv[3]), cert: fs.readFileSync(process.argv[4]) });
  wss = new WebSocket.WebSocketServer({ server });
  server.listen(0, '127.0.0.1', () => console.log(server.address().port));
} else {
  wss = new WebSocket.WebSocketServer({ host: '127.0.0.1', port: 0 }, () => console.log(wss.address().port));
}
wss.on('connection', (ws, req) => {
  console.log('path ' + req.url.split('?')[0]);
  ws.on('message', (data, isBinary) => {
    console.log('frame ' + (isBinary ? 'binary' : 'text'));
    let msg;
    try { msg = JSON.parse(data.toString()); } catch (e) { console.log('unparsable'); return; }
    if (msg.method === undefined) {
      console.log('response ' + msg.id + ' ' + JSON.stringify(msg.result) + ' ' + JSON.stringify(msg.error));
      return;
    }
    if (msg.id === undefined) { console.log('notification ' + msg.method + ' ' + JSON.stringify(msg.params)); return; }
    const answer = (result) => JSON.stringify({ jsonrpc: '2.0', id: msg.id, result });
    if (msg.method === '/echo') ws.send(answer(msg.params));
    else if (msg.method === '/bad') { ws.send('x'); ws.send(answer('after bad')); }
    else if (msg.method === '/split') { const t = answer('split'); ws.send(t.slice(0, 10)); ws.send(t.slice(10)); }
    else if (msg.method === '/call-me') {
      ws.send(JSON.stringify({ jsonrpc: '2.0', method: '/local/add', params: [2, 3], id: 1001 }) +
              JSON.stringify({ jsonrpc: '2.0', method: '/local/note', params: ['second'] }));
      ws.send(answer('called'));
    }
  });
  ws.on('close', () => console.log('closed'));
});
)";

// The msgpack counterpart on python's websockets: the same methods, except that "/bad"
// sends the byte C1 and then a map with an integer key, and "/call-me" puts two msgpack
// values in one frame (only the first counts).
const char* const python_msgpack_server = R"(
import asyncio, msgpack, websockets
def out(*words): print(*words, flush=True)
async def handler(ws, path=None):
    out('path', (path or ws.path).split('?')[0])
    try:
        async for data in ws:
            out('frame', 'binary' if isinstance(data, bytes) else 'text')
            if not isinstance(data, bytes): data = data.encode()
            msg = msgpack.unpackb(data, raw=False)
            method = msg.get('method')
            if method is None:
                out('response', msg.get('id'), msg.get('result'), msg.get('error'))
                continue
            if 'id' not in msg:
                out('notification', method, msg.get('params'))
                continue
            answer = lambda result: msgpack.packb({'jsonrpc': '2.0', 'id': msg['id'], 'result': result})
            if method == '/echo':
                await ws.send(answer(msg['params']))
            elif method == '/bad':
                await ws.send(b'\xc1')
                await ws.send(msgpack.packb({1: 'x'}))
                await ws.send(answer('after bad'))
            elif method == '/call-me':
                await ws.send(msgpack.packb({'jsonrpc': '2.0', 'method': '/local/add', 'params': [2, 3], 'id': 1001}) +
                              msgpack.packb({'jsonrpc': '2.0', 'method': '/local/note', 'params': ['second']}))
                await ws.send(answer('called'))
    finally:
        out('closed')
async def main():
    async with websockets.serve(handler, '127.0.0.1', 0, max_size=None) as server:
        out(server.sockets[0].getsockname()[1])
        await asyncio.sleep(30)
asyncio.run(main())
)";

struct outcome {
  bool done = false;
  int calls = 0;
  error_t code = error_t::ok;
  std::string message;
  any result;
};

std::shared_ptr<rpc::connection> build(const std::string& text) {
  auto c = std::dynamic_pointer_cast<rpc::connection>(connection::factory::build(uri(text)));
  if (!c) throw std::runtime_error("no RPC connection for " + text);
  return c;
}

// Sends a request and pumps until its outcome arrives.
outcome call(rpc::connection& c, const std::string& method, const std::vector<any>& params = {}) {
  auto out = std::make_shared<outcome>();
  c.send_request(method, params, [out](error_t code, const std::string& message, const any& result) {
    out->done = true;
    ++out->calls;
    out->code = code;
    out->message = message;
    out->result = result;
  });
  EXPECT_TRUE(pump_until([&] { return out->done; })) << method;
  return *out;
}

class RpcConnectionTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    auto& m = rpc::manager::shared();
    m.bind_request("*", "/local/add", 2, [this](const any& params, rpc::reply_function reply) {
      ++adds;
      origin_had_connection = !m_origin_connection().expired();
      any response;
      response["result"] = params[0].to_int64() + params[1].to_int64();
      reply(response, false);
    });
    m.bind_notification("*", "/local/note", 1, [this](const any& params) { notes.push_back(params[0].to_string()); });
  }
  static std::weak_ptr<connection> m_origin_connection() {
    const auto* from = rpc::manager::shared().current_origin();
    return from != nullptr ? from->connection : std::weak_ptr<connection>();
  }

  bool msgpack() const { return std::string(GetParam()) == "msgpack"; }

  std::unique_ptr<line_peer> start_peer() {
    if (msgpack()) {
      temp_file_ = std::make_unique<temp_file>(python_msgpack_server);
      return std::make_unique<line_peer>(std::vector<std::string>{"/usr/bin/python3", temp_file_->path()});
    }
    temp_file_ = std::make_unique<temp_file>(node_json_server);
    return std::make_unique<line_peer>(std::vector<std::string>{"/usr/bin/node", temp_file_->path()});
  }
  std::string scheme() const { return msgpack() ? "msgpackrpc+ws" : "jsonrpc+ws"; }
  std::string path() const { return msgpack() ? "/msgpackrpc" : "/jsonrpc"; }

  int adds = 0;
  bool origin_had_connection = false;
  std::vector<std::string> notes;
  std::unique_ptr<temp_file> temp_file_;
};

TEST_P(RpcConnectionTest, TalksToARealPeer) {
  log_capture logs;
  auto peer = start_peer();
  const std::uint16_t port = peer->port();
  auto c = build(scheme() + "://127.0.0.1:" + std::to_string(port) + path());

  // The first request connects and is answered.
  outcome echo = call(*c, "/echo", {1, "two", any::null()});
  EXPECT_EQ(echo.code, error_t::ok) << echo.message;
  EXPECT_EQ(echo.result.size(), 3u);
  EXPECT_EQ(echo.result[1].text(), "two");

  c->send_notification("/tell", {"hello"});
  EXPECT_TRUE(pump_until(
      [&] { return peer->has(R"(notification /tell ["hello"])") || peer->has("notification /tell ['hello']"); }));

  // Frames the codec cannot read are dropped; the connection keeps working.
  outcome bad = call(*c, "/bad");
  EXPECT_EQ(bad.result.text(), "after bad");
  EXPECT_EQ(logs.count_ending(msgpack() ? "unable to process msgpack encoded rpc message"
                                        : "unable to process JSON encoded rpc message"),
            msgpack() ? 2u : 1u);

  // The peer's request reaches our bound method and is answered on this connection.
  outcome called = call(*c, "/call-me");
  EXPECT_EQ(called.result.text(), "called");
  EXPECT_TRUE(pump_until([&] { return peer->has("response 1001 5 None") || peer->has("response 1001 5 undefined"); }));
  EXPECT_EQ(adds, 1);
  EXPECT_TRUE(origin_had_connection);
  // JSON dispatches every message of a frame; msgpack reads the first value only.
  EXPECT_EQ(notes, msgpack() ? std::vector<std::string>{} : std::vector<std::string>{"second"});

  if (!msgpack()) {
    outcome split = call(*c, "/split");
    EXPECT_EQ(split.result.text(), "split");
  }

  // What we send goes out in the encoding's frame kind.
  EXPECT_TRUE(pump_until([&] { return peer->count_prefix("frame ") >= 5u; }));
  EXPECT_EQ(peer->count_prefix("frame "), peer->count_prefix(msgpack() ? "frame binary" : "frame text"));
  EXPECT_TRUE(peer->has("path " + path()));
}

TEST_P(RpcConnectionTest, CloseAndTimeoutFailPendingRequestsOnce) {
  auto peer = start_peer();
  const std::uint16_t port = peer->port();
  auto c = build(scheme() + "://127.0.0.1:" + std::to_string(port) + path());
  ASSERT_EQ(call(*c, "/echo").code, error_t::ok);

  const auto saved = rpc::manager::request_timeout();
  rpc::manager::set_request_timeout(std::chrono::milliseconds(50));
  outcome late = call(*c, "/never");
  rpc::manager::set_request_timeout(saved);
  EXPECT_EQ(late.code, error_t::timeout);
  EXPECT_TRUE(late.result.is_null());

  auto pending = std::make_shared<outcome>();
  c->send_request("/never", {}, [pending](error_t code, const std::string& message, const any&) {
    ++pending->calls;
    pending->code = code;
    pending->message = message;
  });
  EXPECT_TRUE(pump_until([&] { return peer->count_prefix("frame ") >= 3; }));
  c->close();
  EXPECT_EQ(pending->calls, 1);
  EXPECT_EQ(pending->code, error_t::network_error);
  EXPECT_EQ(pending->message, "network error");
  c->close();
  EXPECT_EQ(pending->calls, 1);
  EXPECT_EQ(rpc::manager::shared().pending_count(), 0u);

  // The registry lets the connection go once its close event has been delivered.
  std::weak_ptr<rpc::connection> watch = c;
  c.reset();
  EXPECT_TRUE(pump_until([&] { return watch.expired(); }));
  EXPECT_TRUE(pump_until([&] { return peer->has("closed"); }));
}

INSTANTIATE_TEST_SUITE_P(Encodings, RpcConnectionTest, ::testing::Values("json", "msgpack"));

// A connection destroyed without close fails its requests as close does, once.
TEST(RpcConnectionLifetime, DestroyingAConnectionFailsItsRequests) {
  auto pending = std::make_shared<outcome>();
  {
    // Never sent: the connection is still connecting when it goes away.
    auto raw = std::make_shared<json::rpc::connection>(uri("jsonrpc+ws://127.0.0.1:1/jsonrpc"));
    raw->send_request("/never", {}, [pending](error_t code, const std::string&, const any&) {
      ++pending->calls;
      pending->code = code;
    });
  }
  EXPECT_EQ(pending->calls, 1);
  EXPECT_EQ(pending->code, error_t::network_error);
  pump_for(std::chrono::milliseconds(20));
  EXPECT_EQ(pending->calls, 1);
  EXPECT_EQ(rpc::manager::shared().pending_count(), 0u);
}

TEST(RpcConnectionTls, JsonOverWss) {
  temp_dir dir("kavrone-rpc-tls-");
  const std::string key = dir.path() + "/key.pem";
  const std::string cert = dir.path() + "/cert.pem";
  run_peer({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-sha256", "-nodes", "-days", "1", "-subj",
            "/CN=127.0.0.1", "-keyout", key, "-out", cert});
  temp_file script(node_json_server);
  line_peer peer({"/usr/bin/node", script.path(), "tls", key, cert});
  const std::uint16_t port = peer.port();
  auto c = build("jsonrpc+wss://127.0.0.1:" + std::to_string(port) + "/jsonrpc");
  EXPECT_TRUE(connection::factory::secure(uri("jsonrpc+wss://h/")));
  EXPECT_FALSE(connection::factory::secure(uri("jsonrpc+ws://h/")));
  EXPECT_TRUE(connection::factory::secure(uri("msgpackrpc+wss://h/")));
  EXPECT_FALSE(connection::factory::secure(uri("msgpackrpc+ws://h/")));
  outcome echo = call(*c, "/echo", {"over tls"});
  EXPECT_EQ(echo.code, error_t::ok) << echo.message;
  EXPECT_EQ(echo.result[0].text(), "over tls");
  EXPECT_TRUE(pump_until([&] { return peer.has("frame text"); }));
  c->close();
}

}  // namespace
}  // namespace kavrone::test
