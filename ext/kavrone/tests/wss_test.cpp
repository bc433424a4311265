// WebSocket over the TLS filter against node's ws (Debian's node-ws) on loopback, both
// ways: our server with a node wss:// client that trusts our certificate, and our client
// with a node https server holding a certificate the openssl tool made.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavrone/http.h"
#include "kavrone/path.h"
#include "kavrone/tls.h"
#include "kavrone/uri.h"
#include "kavrone/ws.h"
#include "log_capture.h"
#include "loop_support.h"
#include "peer_process.h"
#include "tcp_support.h"
#include "ws_support.h"

namespace kavrone::test {
namespace {

using bytes = std::string;

bytes text_of(const buffer& b) { return bytes(reinterpret_cast<const char*>(b.data()), b.size()); }
buffer buf(const bytes& s) { return buffer(std::string_view(s)); }

// The same bytes as the scripts' payload(n, 0).
bytes payload_of(std::size_t n) {
  bytes s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + n) % 26);
  return s;
}

// The prefix of the tests' temporary folders.
constexpr const char* folder_prefix = "kavrone-wss-";

void write_file(const std::string& file, const std::string& contents) {
  std::ofstream f(file, std::ios::binary);
  f << contents;
  if (!f) throw std::runtime_error("cannot write " + file);
}

// What a clean exchange logs at warning level or above: nothing.
std::vector<std::string> troubles(const log_capture& log) {
  auto out = log.errors();
  for (auto& w : log.texts(log::warning)) out.push_back(w);
  return out;
}

// The server identity lives in a folder of the test's own, so that nothing is written under
// the installation's data folder; the folder is made before any test can set up a chain.
class identity_environment : public ::testing::Environment {
public:
  void SetUp() override {
    dir_ = std::make_unique<temp_dir>(folder_prefix);
    tls::set_identity_file(dir_->path() + "/identity.pem");
  }
  void TearDown() override { dir_.reset(); }

private:
  std::unique_ptr<temp_dir> dir_;
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new identity_environment);

// Our server: TLS first, then the upgrade request read as plaintext, parsed, and answered
// by the WebSocket filter, which echoes every message. The node client trusts only our
// certificate (its name is not checked: it names no address) and sends text and binary
// messages of each size, pings, and closes.
TEST(WssInterop, ServerEchoesANodeClient) {
  temp_dir dir(folder_prefix);
  const std::string ca = dir.path() + "/ca.pem";
  const std::string pem = tls::server_certificate_pem();
  ASSERT_FALSE(pem.empty());
  write_file(ca, pem);

  log_capture log;
  listener l;
  ASSERT_EQ(l.bind_status, error_t::ok);
  std::string head;
  bool upgraded = false;
  int messages = 0;
  int eofs = 0;
  l.on_accept = [&](ip::tcp::socket& s) {
    ip::tcp::socket* sp = &s;
    sp->push(tls::filter::create(tls::role_t::server, kavrone::tls::verify::none()));
    s.set_recv_handler([&, sp](error_t status, buffer& b) {
      if (status != error_t::ok) {
        // The closing handshake is over (or the stream failed): end the connection.
        ++eofs;
        sp->close();
        return;
      }
      if (upgraded) {
        ++messages;
        sp->send(buffer(b), nullptr);
        return;
      }
      head += text_of(b);
      const auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) return;
      // A client waits for the 101 before it sends a frame: nothing may follow the head.
      ASSERT_EQ(end + 4, head.size());
      http::message request;
      std::string why;
      ASSERT_TRUE(http::parse_head(buf(head), request, &why)) << why;
      auto f = ws::filter::create_server(request, true);
      ASSERT_TRUE(f);
      upgraded = true;
      sp->push(std::move(f));
    });
  };

  const std::string script = node_echo_client(true);
  node_peer peer(script, {std::to_string(l.endpoint().port), ca});
  EXPECT_TRUE(pump_until([&] { return peer.done; }));
  EXPECT_TRUE(peer.exit_ok) << peer.output;
  ASSERT_TRUE(peer.first_line) << peer.output;
  EXPECT_TRUE(peer.first_line->starts_with("open TLSv1.")) << *peer.first_line;
  EXPECT_TRUE(peer.first_line->ends_with(" true")) << *peer.first_line;
  EXPECT_EQ(peer.output.substr(peer.output.find('\n') + 1),
            "echo 1\necho 1\necho 125\necho 125\necho 126\necho 126\necho 65535\necho 65535\n"
            "echo 65536\necho 65536\npong are you there\nclose 1000\n");
  EXPECT_EQ(messages, 10);
  EXPECT_EQ(eofs, 1);
  EXPECT_EQ(troubles(log), std::vector<std::string>{});
}

// Our client, text on one connection and binary on another, against a node https server
// with a WebSocketServer on it that echoes each message with its kind; node refuses a
// client's unmasked frame. The server pings after the last message, then closes.
TEST(WssInterop, ClientTalksToANodeServer) {
  temp_dir dir(folder_prefix);
  const std::string key = dir.path() + "/server.key";
  const std::string cert = dir.path() + "/server.pem";
  // An EC key: its generation prints no progress, and the client then meets an ECDSA peer
  // besides the RSA one of the other test.
  run_peer({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost"});

  const std::string script = std::string(node_prelude) + R"(
const fs = require('fs');
const https = require('https');
const server = https.createServer({ key: fs.readFileSync(process.argv[2]), cert: fs.readFileSync(process.argv[3]) });
const wss = new WebSocket.WebSocketServer({ server });
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
let closed = 0;
wss.on('connection', (ws, req) => {
  let count = 0;
  let kinds = '';
  ws.on('message', (data, isBinary) => {
    kinds += isBinary ? 'b' : 't';
    ws.send(data, { binary: isBinary });
    if (++count === sizes.length) ws.ping('xyz');
  });
  ws.on('pong', (data) => { console.log('pong ' + data.toString() + ' ' + kinds + ' ' + req.url); ws.close(1000, 'bye'); });
  ws.on('close', (code) => { console.log('close ' + code); if (++closed === 2) process.exit(0); });
  ws.on('error', (e) => { console.log('error ' + e.message); process.exit(1); });
});
)";
  log_capture log;
  node_peer peer(script, {key, cert});
  ASSERT_TRUE(pump_until([&] { return peer.first_line.has_value() || peer.done; }));
  ASSERT_TRUE(peer.first_line) << peer.output;
  const auto port = static_cast<std::uint16_t>(std::stoi(*peer.first_line));

  struct client {
    ip::tcp::socket s;
    std::vector<bytes> got;
    int eofs = 0;
  };
  std::vector<bytes> sent;
  for (const std::size_t n : {1, 125, 126, 65535, 65536}) sent.push_back(payload_of(n));

  client text_client, binary_client;
  for (auto* c : {&text_client, &binary_client}) {
    ASSERT_EQ(connect(c->s, ip::endpoint(ip::address::v4_loopback(), port)), error_t::ok);
    c->s.set_recv_handler([c](error_t status, buffer& b) {
      if (status == error_t::ok) {
        c->got.push_back(text_of(b));
      } else {
        ++c->eofs;
        c->s.close();
      }
    });
    c->s.push(tls::filter::create(tls::role_t::client, kavrone::tls::verify::none()));
    c->s.push(ws::filter::create_client(uri("wss://127.0.0.1:" + std::to_string(port) + "/jsonrpc"),
                                        c == &binary_client));
    // Sent before either handshake has finished: held, in order, until both have.
    for (const auto& m : sent) c->s.send(buf(m), nullptr);
  }
  EXPECT_TRUE(pump_until([&] { return peer.done; }));
  EXPECT_TRUE(peer.exit_ok) << peer.output;
  // The connections run side by side: their lines may interleave.
  const std::string lines = peer.output.substr(peer.output.find('\n') + 1);
  EXPECT_NE(lines.find("pong xyz ttttt /jsonrpc?encoding=text\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("pong xyz bbbbb /jsonrpc?encoding=text\n"), std::string::npos) << lines;
  std::size_t closes = 0;
  for (auto at = lines.find("close 1000\n"); at != std::string::npos; at = lines.find("close 1000\n", at + 1)) ++closes;
  EXPECT_EQ(closes, 2u) << lines;
  EXPECT_EQ(lines.find("error"), std::string::npos) << lines;
  for (auto* c : {&text_client, &binary_client}) {
    EXPECT_EQ(c->got, sent);
    EXPECT_EQ(c->eofs, 1);
  }
  EXPECT_EQ(troubles(log), std::vector<std::string>{});
}

}  // namespace
}  // namespace kavrone::test
