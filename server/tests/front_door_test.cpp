// The front door against real peers on loopback: curl (plain and TLS on one port), python3's
// ssl and websockets (the OPTIONS upgrade, the WebSocket RPC endpoints), raw sockets for the
// first bytes of a connection, openssl s_client for the identity, jq for the status document
// and dnspython for the TXT record; and the listeners' failures with sockets of the test's own.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "front_door.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/machine.h"
#include "kavrone/tls.h"
#include "libolvane/configuration.h"
#include "libolvane/version.h"
#include "log_capture.h"
#include "log_streams.h"
#include "loop_support.h"
#include "peer_process.h"
#include "program_peer.h"

namespace server::front {
namespace {

using namespace std::chrono_literals;
using kavrone::error_t;
using kavrone::test::log_capture;
using kavrone::test::program_peer;
using kavrone::test::pump_until;
using kavrone::test::temp_dir;
using kavrone::test::temp_file;

constexpr const char* python = "/usr/bin/python3";

// What a peer printed (standard error merged), once it has ended.
std::string run(std::vector<std::string> args, std::chrono::seconds limit = 60s) {
  program_peer peer(std::move(args), false, true);
  EXPECT_TRUE(pump_until([&] { return peer.done; }, limit)) << "peer did not end";
  return peer.output;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string read_whole(const std::string& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A socket of the test's own, listening (or only bound) on a loopback address; -1 port picks
// a free one.
struct own_socket {
  int fd = -1;
  std::uint16_t port = 0;
  own_socket(const char* address, std::uint16_t wanted, bool listening, bool reuse = false) {
    const bool v6 = std::string(address).find(':') != std::string::npos;
    fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_storage storage{};
    socklen_t size = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(wanted);
      ::inet_pton(AF_INET6, address, &a->sin6_addr);
      size = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      a->sin_port = htons(wanted);
      ::inet_pton(AF_INET, address, &a->sin_addr);
      size = sizeof *a;
    }
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&storage), size) == 0;
    if (bound && listening) bound = ::listen(fd, 4) == 0;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size);
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  }
  ~own_socket() { ::close(fd); }
  bool bound = false;
};

kavrone::machine::nif nif_of(const char* address, std::uint32_t flags = kavrone::machine::nif::up) {
  kavrone::machine::nif n;
  n.ip_address = kavrone::ip::address(address);
  n.flags = flags;
  return n;
}

// ---- the front door on a loopback port, with its bindings ----------------------------------

bool role_ready = false;

olvane::configuration site() {
  olvane::configuration c;
  c.site_id = "b5a1c0de";
  c.set_site_name("Front Office");
  return c;
}

class FrontDoor : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    identity_folder = std::make_unique<temp_dir>("olvane-front-");
    kavrone::tls::set_identity_file(kavrone::path(identity_folder->path() + "/tls/identity.pem"));
    ASSERT_EQ(setup_tls(), error_t::ok);
    daemon_view view;
    view.type = [] { return 1; };
    view.ready = [] { return role_ready; };
    view.status = [] {
      kavrone::any binder = kavrone::any::object();
      binder["state"] = 0;
      return status_document({"192.0.2.7"}, binder, 1);
    };
    view.site_identity = [] { return site_identity(site(), olvane::version::current()); };
    bind_bootstrap(view);
    log_streams::bind();
    complete = view;

    error_t status = error_t::unexpected;
    listen_http(listeners, std::make_shared<kavrone::ip::tcp::acceptor>(),
                kavrone::ip::endpoint(kavrone::ip::address::v4_loopback(), 0), [&](error_t s) { status = s; });
    ASSERT_TRUE(pump_until([&] { return status != error_t::unexpected; }));
    ASSERT_EQ(status, error_t::ok);
    port = listeners.back()->name().port;
  }
  static void TearDownTestSuite() {
    listeners.clear();
    identity_folder.reset();
  }
  void TearDown() override { role_ready = false; }

  static std::string url(const std::string& scheme, const std::string& path) {
    return scheme + "://127.0.0.1:" + std::to_string(port) + path;
  }

  static inline acceptor_list listeners;
  static inline std::uint16_t port = 0;
  static inline daemon_view complete;
  static inline std::unique_ptr<temp_dir> identity_folder;
};

// Each row: curl's arguments after the URL's scheme and path, and what its output holds.
TEST_F(FrontDoor, AnswersCurlOnOnePortPlainAndTls) {
  struct row {
    std::string scheme, path;
    std::vector<std::string> extra;
    std::vector<std::string> expected;
  };
  const std::vector<row> rows = {
      {"http", "/ping", {}, {"HTTP/1.1 200", "Content-Type: text/plain", "\r\n\r\npong"}},
      {"https", "/ping", {}, {"HTTP/1.1 200", "\r\n\r\npong"}},
      {"http", "/status", {"-H", "Content-Type: application/json"},
       {"Content-Type: application/json", "Expires: -1", "\"mothership\":[\"192.0.2.7\"]", "\"nifs\""}},
      {"http", "/elsewhere", {"-X", "OPTIONS"},
       {"HTTP/1.1 200", "Access-Control-Allow-Origin: *", "Allow: GET, HEAD, OPTIONS, POST"}},
      {"http", "/jsonrpc", {}, {"HTTP/1.1 404", "Content-Length: 0"}},
      {"https", "/rpcbridge", {"-d", R"({"jsonrpc":"2.0","method":"/daemon/gestalt","params":[],"id":3})"},
       {"Keep-Alive: timeout=3600", "Content-Type: application/json", "\"result\":[1]"}},
      // A log stream needs a connection to go on: one POST has none.
      {"http", "/rpcbridge", {"-d", R"({"jsonrpc":"2.0","method":"/daemon/start_logging","params":[],"id":4})"},
       {"-32600"}},
      {"http", "/rpcbridge", {"-d", "not json"}, {"-32600"}},
      // Before readiness "/four11" has no binding of its own.
      {"http", "/four11", {}, {"HTTP/1.1 404"}},
  };
  for (const auto& r : rows) {
    std::vector<std::string> args = {"/usr/bin/curl", "-s", "-k", "-i", "--max-time", "10", url(r.scheme, r.path)};
    args.insert(args.end(), r.extra.begin(), r.extra.end());
    const std::string out = run(args);
    for (const auto& e : r.expected) EXPECT_TRUE(has(out, e)) << r.scheme << " " << r.path << ": " << e << "\n" << out;
  }

  // jq reads the status document as the README shows it.
  temp_file body("");
  run({"/usr/bin/curl", "-s", "-o", body.path(), "-H", "Content-Type: application/json", url("http", "/status")});
  EXPECT_EQ(run({"/usr/bin/jq", ".type", body.path()}), "1\n");

  bind_complete(complete);
  const std::string identity = run({"/usr/bin/curl", "-s", "-k", url("https", "/four11")});
  const kavrone::any parsed = kavrone::json::inflate(identity);
  EXPECT_EQ(parsed["site_id"].to_string(), "b5a1c0de") << identity;
  EXPECT_EQ(parsed["site_name"].to_string(), "Front Office");
  EXPECT_EQ(parsed["version"][0].to_uint32(), olvane::version::current().major);
  EXPECT_TRUE(parsed["default_location"].is_object());
}

// RFC 2817's upgrade answers 101 in clear text, naming the TLS the client offered, and the 200
// inside TLS; an upgrade asked inside TLS is refused with 400 and a close; the WebSocket endpoints
// answer "/daemon/gestalt" in JSON text and msgpack frames over TLS; before readiness an error
// closes a WebSocket, after it the connection stays.
TEST_F(FrontDoor, UpgradesAndWebSocketsWithPython) {
  temp_file script(R"(
import asyncio, json, socket, ssl, sys, msgpack, websockets
port = int(sys.argv[1])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
s = socket.create_connection(('127.0.0.1', port), timeout=8)
s.sendall(b'OPTIONS /x HTTP/1.1\r\nHost: a\r\nUpgrade: TLS/1.0, HTTP/1.1\r\nConnection: Upgrade\r\n\r\n')
head = b''
while not head.endswith(b'\r\n\r\n'): head += s.recv(1)
print('clear', head.split(b'\r\n')[0].decode())
t = ctx.wrap_socket(s)
data = b''
while b'\r\n\r\n' not in data: data += t.recv(4096)
lines = data.decode().split('\r\n')
print('tls', lines[0], 'Allow: GET, HEAD, OPTIONS, POST' in lines)
print('offered', [l for l in head.decode().split('\r\n') if l.startswith('Upgrade:')])
def upgrade_refused(t):
    t.sendall(b'OPTIONS /x HTTP/1.1\r\nHost: a\r\nUpgrade: TLS/1.0\r\nConnection: Upgrade\r\n\r\n')
    got = b''
    while True:
        d = t.recv(4096)
        if not d: return got.split(b'\r\n')[0].decode()
        got += d
print('again', upgrade_refused(t))
print('direct', upgrade_refused(ctx.wrap_socket(socket.create_connection(('127.0.0.1', port), timeout=8))))
async def call(path, binary, method):
    async with websockets.connect('wss://127.0.0.1:%d%s' % (port, path), ssl=ctx) as ws:
        req = {'jsonrpc': '2.0', 'method': method, 'params': [], 'id': 7}
        await ws.send(msgpack.packb(req) if binary else json.dumps(req))
        raw = await ws.recv()
        r = msgpack.unpackb(raw) if binary else json.loads(raw)
        try:
            await asyncio.wait_for(ws.recv(), 1)
            state = 'open'
        except asyncio.TimeoutError:
            state = 'open'
        except websockets.ConnectionClosed:
            state = 'closed'
        print(path, type(raw).__name__, r.get('result'), r.get('error', {}).get('code'), state)
async def main():
    await call('/jsonrpc', False, '/daemon/gestalt')
    await call('/msgpackrpc', True, '/daemon/gestalt')
    await call('/msgpackrpc', True, '/daemon/none')
    print('ready', flush=True)
    sys.stdin.readline()
    await call('/msgpackrpc', True, '/daemon/none')
asyncio.run(asyncio.wait_for(main(), 15))
)");
  program_peer peer({python, script.path(), std::to_string(port)}, true, true);
  ASSERT_NE(peer.next("ready"), "") << peer.output;
  role_ready = true;
  peer.send("go");
  ASSERT_TRUE(pump_until([&] { return peer.done; }));
  EXPECT_TRUE(peer.exit_ok) << peer.output;
  EXPECT_TRUE(peer.has("clear HTTP/1.1 101 Switching Protocols")) << peer.output;
  EXPECT_TRUE(peer.has("tls HTTP/1.1 200 OK True")) << peer.output;
  // The protocol the client named, and no second TLS inside the first, or inside the TLS a
  // connection began with.
  EXPECT_TRUE(peer.has("offered ['Upgrade: TLS/1.0, HTTP/1.1']")) << peer.output;
  EXPECT_TRUE(peer.has("again HTTP/1.1 400 Bad Request")) << peer.output;
  EXPECT_TRUE(peer.has("direct HTTP/1.1 400 Bad Request")) << peer.output;
  EXPECT_TRUE(peer.has("/jsonrpc str [1] None open")) << peer.output;
  EXPECT_TRUE(peer.has("/msgpackrpc bytes [1] None open")) << peer.output;
  // The unready role's error closes; the ready role's keeps the connection.
  EXPECT_TRUE(peer.has("/msgpackrpc bytes None -32601 closed")) << peer.output;
  EXPECT_TRUE(peer.has("/msgpackrpc bytes None -32601 open")) << peer.output;
}

// The first bytes decide: a request split into one-byte segments is still served, a PUT in
// clear text is taken for TLS and closed, and a silent client is closed after the limit.
TEST_F(FrontDoor, FirstBytesOfAConnection) {
  set_silence_timeout(600ms);
  temp_file script(R"(
import socket, sys, time
port, mode = int(sys.argv[1]), sys.argv[2]
s = socket.create_connection(('127.0.0.1', port), timeout=30)
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
if mode == 'split':
    for piece in [b'G', b'E', b'T /ping HTTP/1.1\r\nHost: a\r\n\r\n']:
        s.sendall(piece); time.sleep(0.2)
elif mode == 'put':
    s.sendall(b'PUT /ping HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n')
elif mode == 'one':
    s.sendall(b'G')
data = b''
while True:
    d = s.recv(4096)  # raises when the server has not closed within the client's own 30 s
    if not d: break
    data += d
print(mode, 'http' if data.startswith(b'HTTP/1.1') else 'other', data.endswith(b'pong'))
)");
  const std::string split = run({python, script.path(), std::to_string(port), "split"});
  EXPECT_TRUE(has(split, "split http True")) << split;
  const std::string put = run({python, script.path(), std::to_string(port), "put"});
  EXPECT_TRUE(has(put, "put other False")) << put;
  for (const char* mode : {"silent", "one"}) {
    const std::string out = run({python, script.path(), std::to_string(port), mode});
    // Closed by the limit (0.6 s), not by the client's own 30 s.
    EXPECT_TRUE(has(out, std::string(mode) + " other False")) << out;
  }
  set_silence_timeout(30s);
}

// Client hellos that come together with a request on a connection already open: the request
// is answered first, and the handshakes begin one a turn behind it. The order is read from the
// kernel's arrival times of the first bytes on each socket, which a loaded machine's pauses
// before the client reads them do not change.
TEST_F(FrontDoor, HandshakesWaitBehindTheRequestsOfOpenConnections) {
  temp_file script(R"(
import socket, ssl, struct, sys, time
port, n = int(sys.argv[1]), 16
SO_TIMESTAMPNS = getattr(socket, 'SO_TIMESTAMPNS', 35)
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
def connect():
    s = socket.create_connection(('127.0.0.1', port), timeout=30)
    s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    return s
def receive(s, peek=False):
    # Bytes waiting on the socket, and when the kernel received them.
    data, ancillary, _, _ = s.recvmsg(65536, socket.CMSG_SPACE(16), socket.MSG_PEEK if peek else 0)
    for level, kind, stamp in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
            sec, nsec = struct.unpack('qq', stamp[:16])
            return data, sec * 1000000000 + nsec
    return data, None
def hello():
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_hostname='localhost')
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()
# The open connection's TLS runs over memory, so that the arrival of the bytes that carry the
# answer is known, apart from the session tickets that follow the handshake.
a = connect()
incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
tls = ctx.wrap_bio(incoming, outgoing, server_hostname='localhost')
while True:
    try:
        tls.do_handshake()
        break
    except ssl.SSLWantReadError:
        a.sendall(outgoing.read())
        d = a.recv(65536)
        if not d:
            raise SystemExit('closed during the handshake')
        incoming.write(d)
a.sendall(outgoing.read())
raws = [connect() for _ in range(n)]
hellos = [hello() for _ in range(n)]
time.sleep(0.5)
for r, h in zip(raws, hellos):
    r.sendall(h)
tls.write(b'GET /ping HTTP/1.1\r\nHost: a\r\n\r\n')
a.sendall(outgoing.read())
data, answer_at = b'', None
while not data.endswith(b'pong'):
    d, at = receive(a)
    if not d:
        break
    incoming.write(d)
    try:
        while True:
            piece = tls.read(65536)
            if not piece:
                break
            data += piece
            answer_at = answer_at or at
    except (ssl.SSLWantReadError, ssl.SSLZeroReturnError):
        pass
hellos_at = [receive(r, peek=True)[1] for r in raws]
if answer_at is None or None in hellos_at:
    raise SystemExit('no arrival time')
begun = sum(1 for at in hellos_at if at < answer_at)
answered = sum(1 for r in raws if r.recv(1) == b'\x16')
print('answered', data.endswith(b'pong'), 'begun', begun, 'hellos answered', answered)
)");
  const std::string out = run({python, script.path(), std::to_string(port)});
  EXPECT_TRUE(has(out, "answered True")) << out;
  EXPECT_TRUE(has(out, "hellos answered 16")) << out;
  // Begun in the turn of the request, all 16 would be answered before it.
  const auto at = out.find("begun ");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_LE(std::atoi(out.c_str() + at + 6), 4) << out;
}

// The descriptor of this process that an accepted connection on `port` holds: bound to the
// port and connected (the listener has no peer); -1 when there is none.
int accepted_on(std::uint16_t port) {
  for (int fd = 3; fd < 1024; ++fd) {
    sockaddr_storage name{}, peer{};
    socklen_t name_size = sizeof name, peer_size = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&name), &name_size) != 0 || name.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<sockaddr_in*>(&name)->sin_port) != port) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0) return fd;
  }
  return -1;
}

// Keep-alive comes from the listening socket, which the system copies to what it accepts:
// a connection has it from its accept on, before its first bytes.
TEST_F(FrontDoor, ConnectionsHaveKeepAliveFromTheListener) {
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  int accepted = -1;
  ASSERT_TRUE(pump_until([&] { return (accepted = accepted_on(port)) >= 0; }));
  int on = 0, idle = 0;
  socklen_t size = sizeof on;
  EXPECT_EQ(::getsockopt(accepted, SOL_SOCKET, SO_KEEPALIVE, &on, &size), 0);
  size = sizeof idle;
  EXPECT_EQ(::getsockopt(accepted, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &size), 0);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(idle, static_cast<int>(kavrone::ip::tcp::socket::keepalive_delay_seconds));
  ::close(client);
}

// Header dumps and the bridge's line never show a secret.
TEST_F(FrontDoor, LogsHideSecrets) {
  log_capture log(kavrone::log::info);
  kavrone::log::enable_markers("server.daemon,kavrone.connection.rpc", true);
  const std::vector<std::string> secrets = {
      "Authorization: Bearer sekrit1", "Cookie: session=sekrit2",  "X-Api-Key: sekrit3",
      "X-Auth-Token: sekrit4",         "X-Client-Secret: sekrit5", "X-Password: sekrit6",
      "X-Pin: sekrit7",                "X-Note: plain-note"};
  for (const std::string path : {"/x", "/jsonrpc"}) {
    std::vector<std::string> args = {"/usr/bin/curl", "-s", "-X", path == "/x" ? "OPTIONS" : "GET", url("http", path)};
    for (const auto& h : secrets) {
      args.push_back("-H");
      args.push_back(h);
    }
    run(args);
  }
  for (const char* body : {R"({"jsonrpc":"2.0","method":"/olvane/login","params":["admin","sekrit8"],"id":1})",
                           R"({"jsonrpc":"2.0","method":"/x","params":[{"who":{"pin":"sekrit9"}}],"id":2})"}) {
    run({"/usr/bin/curl", "-s", "-d", body, url("http", "/rpcbridge")});
  }
  kavrone::log::enable_markers("server.daemon,kavrone.connection.rpc", false);

  std::string all;
  for (const auto& line : log.texts()) all += line + "\n";
  EXPECT_FALSE(has(all, "sekrit")) << all;
  EXPECT_TRUE(has(all, "Authorization -> ***")) << all;    // the OPTIONS dump
  EXPECT_TRUE(has(all, "X-Note -> plain-note")) << all;
  EXPECT_TRUE(has(all, "X-Api-Key: ***")) << all;          // the failed upgrade's dump
  EXPECT_TRUE(has(all, "rpcbridge request from 127.0.0.1")) << all;
  EXPECT_TRUE(has(all, "/olvane/login")) << all;
}

// The bridge's line of a request of megabytes (as every line) is cut to the log's bound with a
// mark, and the request is served.
TEST_F(FrontDoor, TheBridgeLineOfALargeRequestIsCut) {
  log_capture log(kavrone::log::info);
  kavrone::log::enable_markers("server.daemon", true);
  temp_file body(R"({"jsonrpc":"2.0","method":"/daemon/gestalt","params":[],"id":3,"pad":")" + std::string(2 << 20, 'p') +
                 R"("})");
  const std::string out = run({"/usr/bin/curl", "-s", "--data-binary", "@" + body.path(), url("http", "/rpcbridge")});
  kavrone::log::enable_markers("server.daemon", false);
  EXPECT_TRUE(has(out, R"("result":[1])")) << out.substr(0, 200);
  std::vector<std::string> bridge;
  for (const auto& line : log.texts()) {
    if (has(line, "rpcbridge request from")) bridge.push_back(line);
  }
  ASSERT_EQ(bridge.size(), 1u);
  EXPECT_LE(bridge[0].size(), 11 + kavrone::log::max_line_size + 40);
  EXPECT_TRUE(bridge[0].ends_with(" bytes]")) << bridge[0].substr(bridge[0].size() - 60);
  EXPECT_TRUE(has(bridge[0], "\xe2\x80\xa6 [cut: ")) << bridge[0].substr(bridge[0].size() - 60);
}

// s_client sees the installation's own identity, then a chain and key named by the settings,
// leaf first; settings that do not load leave the identity in use.
TEST_F(FrontDoor, PresentsTheIdentityOpensslSees) {
  const std::string connect = "127.0.0.1:" + std::to_string(port);
  const std::string own = run({"/usr/bin/openssl", "s_client", "-connect", connect, "-showcerts"});
  EXPECT_TRUE(has(own, "CN = Olvane Server")) << own;
  EXPECT_TRUE(has(own, kavrone::tls::server_certificate_pem())) << own;

  temp_dir d("olvane-front-chain-");
  const std::string p = d.path() + "/";
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "2", "-subj", "/CN=Front Test CA",
            "-keyout", p + "ca.key", "-out", p + "ca.pem"},
           {"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=front.example", "-keyout", p + "leaf.key", "-out",
            p + "leaf.csr"},
           {"x509", "-req", "-sha256", "-days", "2", "-in", p + "leaf.csr", "-CA", p + "ca.pem", "-CAkey", p + "ca.key",
            "-CAcreateserial", "-out", p + "leaf.pem"}}) {
    std::vector<std::string> args = {"/usr/bin/openssl"};
    args.insert(args.end(), step.begin(), step.end());
    run(args);
  }
  std::ofstream(p + "chain.pem") << read_whole(p + "leaf.pem") << read_whole(p + "ca.pem");

  {
    log_capture log;
    ::setenv(std::string(chain_setting).c_str(), (p + "chain.pem").c_str(), 1);
    ::setenv(std::string(key_setting).c_str(), (p + "missing.key").c_str(), 1);
    EXPECT_EQ(setup_tls(), error_t::ok);
    EXPECT_TRUE(log.contains("using the installation's own"));
    EXPECT_TRUE(has(run({"/usr/bin/openssl", "s_client", "-connect", connect}), "CN = Olvane Server"));
  }
  ::setenv(std::string(key_setting).c_str(), (p + "leaf.key").c_str(), 1);
  EXPECT_EQ(setup_tls(), error_t::ok);
  ::unsetenv(std::string(chain_setting).c_str());
  ::unsetenv(std::string(key_setting).c_str());
  const std::string named = run({"/usr/bin/openssl", "s_client", "-connect", connect, "-showcerts"});
  const auto leaf = named.find(" 0 s:CN = front.example");
  const auto ca = named.find(" 1 s:CN = Front Test CA");
  EXPECT_NE(leaf, std::string::npos) << named;
  EXPECT_NE(ca, std::string::npos) << named;
  EXPECT_LT(leaf, ca);
  EXPECT_TRUE(has(run({"/usr/bin/curl", "-s", "-k", url("https", "/ping")}), "pong"));
}

// ---- listeners ----------------------------------------------------------------------------

TEST(FrontListeners, UsableAddresses) {
  struct row {
    const char* address;
    std::uint32_t flags;
    bool usable;
  };
  for (const row& r : std::vector<row>{{"192.0.2.1", kavrone::machine::nif::up, true},
                                       {"2001:db8::1", kavrone::machine::nif::up, true},
                                       {"127.0.0.1", kavrone::machine::nif::up | kavrone::machine::nif::loopback, true},
                                       {"192.0.2.1", 0, false},
                                       {"0.0.0.0", kavrone::machine::nif::up, false},
                                       {"::", kavrone::machine::nif::up, false},
                                       {"169.254.3.4", kavrone::machine::nif::up, false},
                                       {"fe80::1", kavrone::machine::nif::up, false}}) {
    EXPECT_EQ(usable_address(nif_of(r.address, r.flags)), r.usable) << r.address << " " << r.flags;
  }
}

// A listen refused after a good bind (another socket took the port in between) is not ready.
TEST(FrontListeners, ListenRefusedAfterBindIsNotReady) {
  log_capture log;
  std::uint16_t free_port = 0;
  {
    own_socket probe("127.0.0.1", 0, false);
    free_port = probe.port;
  }
  acceptor_list list;
  error_t status = error_t::unexpected;
  listen_http(list, std::make_shared<kavrone::ip::tcp::acceptor>(),
              kavrone::ip::endpoint(kavrone::ip::address::v4_loopback(), free_port), [&](error_t s) { status = s; });
  own_socket thief("127.0.0.1", free_port, true, true);
  ASSERT_TRUE(thief.bound);
  ASSERT_TRUE(pump_until([&] { return status != error_t::unexpected; }));
  EXPECT_EQ(status, error_t::network_error);
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(log.logged("unable to listen on tcp/127.0.0.1:" + std::to_string(free_port)));
}

// A later set-up removed the acceptor before its bind reported: the caller still hears, with
// internal error.
TEST(FrontListeners, AcceptorRemovedBeforeItsBindReports) {
  log_capture log;
  acceptor_list list;
  error_t status = error_t::unexpected;
  listen_http(list, std::make_shared<kavrone::ip::tcp::acceptor>(),
              kavrone::ip::endpoint(kavrone::ip::address::v4_loopback(), 0), [&](error_t s) { status = s; });
  list.clear();
  ASSERT_TRUE(pump_until([&] { return status != error_t::unexpected; }));
  EXPECT_EQ(status, error_t::internal_error);
  EXPECT_TRUE(log.contains("in acceptor list"));
}

// The port taken on every address fails the set-up; one taken address leaves the other up, and
// a second set-up keeps the loopback listener instead of binding it again.
TEST(FrontListeners, TakenPorts) {
  log_capture log;
  own_socket v4("127.0.0.1", 0, true);
  const std::uint16_t port = v4.port;
  const std::vector<kavrone::machine::nif> loopbacks = {nif_of("127.0.0.1"), nif_of("::1")};
  acceptor_list list;
  bool done = false;
  {
    own_socket v6("::1", port, true);
    if (!v6.bound) GTEST_SKIP() << "no ::1 or its port is taken";
    open_listeners(list, port, loopbacks, [&] { done = true; });
    ASSERT_TRUE(pump_until([&] { return done; }));
    EXPECT_EQ(listeners_result(list), error_t::internal_error);
    EXPECT_TRUE(log.logged("unable to bind tcp/127.0.0.1:" + std::to_string(port)));
    EXPECT_TRUE(log.logged("tcp/::1:" + std::to_string(port) + " is not ready"));
    EXPECT_TRUE(log.logged("unable to create listen sockets"));
  }

  done = false;
  open_listeners(list, port, loopbacks, [&] { done = true; });
  ASSERT_TRUE(pump_until([&] { return done; }));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->name(), kavrone::ip::endpoint(kavrone::ip::address::v6_loopback(), port));
  EXPECT_EQ(listeners_result(list), error_t::ok);
  EXPECT_TRUE(log.logged("only listening on loopback device", kavrone::log::warning));

  const auto* kept = list[0].get();
  done = false;
  open_listeners(list, port, loopbacks, [&] { done = true; });
  ASSERT_TRUE(pump_until([&] { return done; }));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].get(), kept);
}

// A network change keeps the listener of every address still held, with the connection that
// waits in its backlog (127.0.0.2 is no loopback address to the front door, though the system
// routes it there); a gone address loses its listener and a new one gains one.
TEST(FrontListeners, NetworkChangeKeepsTheListenersOfAddressesStillHeld) {
  std::uint16_t port = 0;
  {
    own_socket probe("127.0.0.1", 0, false);
    port = probe.port;
  }
  acceptor_list list;
  const auto set_up = [&](std::vector<kavrone::machine::nif> nifs) {
    bool done = false;
    open_listeners(list, port, std::move(nifs), [&] { done = true; });
    ASSERT_TRUE(pump_until([&] { return done; }));
  };
  const auto bound = [&] {
    std::vector<kavrone::ip::endpoint> names;
    for (const auto& a : list) names.push_back(a->name());
    return names;
  };
  const auto at = [port](const char* address) { return kavrone::ip::endpoint(kavrone::ip::address(address), port); };
  set_up({nif_of("127.0.0.1"), nif_of("127.0.0.2")});
  ASSERT_EQ(bound(), (std::vector{at("127.0.0.1"), at("127.0.0.2")}));
  const auto* loopback = list[0].get();
  const auto* other = list[1].get();

  // Connected and its request sent before the set-up, accepted only after it.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(0x7f000002);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string request = "GET /ping HTTP/1.0\r\n\r\n";
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));

  set_up({nif_of("127.0.0.2"), nif_of("127.0.0.1")});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].get(), loopback);
  EXPECT_EQ(list[1].get(), other);
  std::string reply;
  int error = 0;
  ASSERT_TRUE(pump_until([&] {
    char data[512];
    const ssize_t got = ::recv(client, data, sizeof data, MSG_DONTWAIT);
    if (got > 0) reply.append(data, static_cast<std::size_t>(got));
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) error = errno;
    return got == 0 || error != 0;
  }));
  ::close(client);
  EXPECT_EQ(error, 0) << std::strerror(error);
  EXPECT_EQ(reply.rfind("HTTP/1.1 ", 0), 0u) << reply;

  set_up({nif_of("127.0.0.1"), nif_of("127.0.0.3")});
  ASSERT_EQ(bound(), (std::vector{at("127.0.0.1"), at("127.0.0.3")}));
  EXPECT_EQ(list[0].get(), loopback);
  set_up({nif_of("127.0.0.1")});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].get(), loopback);
}

// ---- the TXT record -------------------------------------------------------------------------

// Long strings are cut at 255 bytes on a character boundary, and dnspython reads the record;
// a record past 768 bytes is refused.
TEST(FrontTxtRecord, CutsAndRefuses) {
  olvane::configuration c = site();
  c.site_id = std::string(300, 'i');
  // "sn=x" leaves 251 bytes: the cut falls inside the 126th é.
  std::string name = "x";
  while (name.size() < 300) name += "\xc3\xa9";
  c.set_site_name(name);
  std::vector<std::uint8_t> record;
  ASSERT_EQ(make_txt_record(c, olvane::version(2, 5, 3707), record), error_t::ok);

  std::string hex;
  for (auto b : record) {
    static const char digits[] = "0123456789abcdef";
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  temp_file script(R"(
import sys, dns.rdata, dns.rdataclass, dns.rdatatype
wire = bytes.fromhex(sys.argv[1])
r = dns.rdata.from_wire(dns.rdataclass.IN, dns.rdatatype.TXT, wire, 0, len(wire))
for s in r.strings:
    print(len(s), s.decode('utf-8')[:12])
)");
  const std::string out = run({python, script.path(), hex});
  EXPECT_TRUE(has(out, "9 txtvers=1\n")) << out;
  EXPECT_TRUE(has(out, "255 id=iiiiiiiii\n")) << out;
  EXPECT_TRUE(has(out, "254 sn=xéééééééé\n")) << out;
  EXPECT_TRUE(has(out, "4 ma=2\n")) << out;
  EXPECT_TRUE(has(out, "7 mc=3707\n")) << out;

  log_capture log;
  c.set_site_name(std::string(300, 'n'));
  c.site_url = kavrone::uri("https://" + std::string(250, 'u') + ".example/");
  EXPECT_EQ(make_txt_record(c, olvane::version(2, 5, 3707), record), error_t::limit);
  EXPECT_TRUE(record.empty());
  EXPECT_TRUE(log.contains("txt record of"));
}

}  // namespace
}  // namespace server::front
