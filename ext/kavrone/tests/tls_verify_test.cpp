// The TLS filter's authority mode, as an outside service's https request meets it: against
// openssl s_server holding certificates of a test authority and others, against a python3 TLS
// server that records the server name and whether any request byte arrived, and through the
// HTTP client's redirects.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kavrone/connection.h"
#include "kavrone/http.h"
#include "kavrone/http_connection.h"
#include "kavrone/path.h"
#include "kavrone/tls.h"
#include "kavrone/uri.h"
#include "log_capture.h"
#include "loop_support.h"
#include "peer_process.h"
#include "program_peer.h"
#include "test_authority.h"

namespace kavrone::test {
namespace {

const std::string peer_script = std::string(KAVRONE_TEST_DATA) + "/../tls_verify_peer.py";

// The material every test uses, made once: a test authority and another one, and the
// certificates the servers present.
struct material {
  temp_dir dir{"kavrone-tls-verify-"};
  test_authority ca{dir.path(), "ca"};
  test_authority other{dir.path(), "other"};
  tls_leaf for_ip = ca.issue("for-ip", "IP:127.0.0.1");
  tls_leaf for_name = ca.issue("for-name", "DNS:localhost");
  tls_leaf for_other_ip = ca.issue("for-other-ip", "IP:127.0.0.2");
  tls_leaf for_other_name = ca.issue("for-other-name", "DNS:printer.example");
  tls_leaf of_other_ca = other.issue("of-other-ca", "IP:127.0.0.1");
  tls_leaf self_signed = test_authority::self_signed(dir.path(), "self", "IP:127.0.0.1");
};

// Destroyed at exit, which removes the folder.
material& certs() {
  static material m;
  return m;
}

struct fetched {
  bool done = false;
  error_t status = error_t::internal_error;
  int code = 0;
  std::string body;
};

// One GET with the authority check, as every request to an outside service makes it.
fetched fetch(const std::string& target) {
  auto c = std::dynamic_pointer_cast<http::connection>(kavrone::connection::factory::build(uri(target)));
  fetched out;
  if (!c) {
    ADD_FAILURE() << "no client for " << target;
    return out;
  }
  auto request = std::make_shared<http::message>(http::method_t::get, uri(target));
  request->tls_authority = true;
  c->send_request(request, [&out](error_t status, std::shared_ptr<http::message>& response) {
    out.done = true;
    out.status = status;
    if (response) {
      out.code = static_cast<int>(response->status);
      out.body.assign(reinterpret_cast<const char*>(response->body.data()), response->body.size());
    }
  });
  EXPECT_TRUE(pump_until([&] { return out.done; })) << target;
  return out;
}

std::string https(const std::string& host, std::uint16_t port, const std::string& path = "/") {
  return "https://" + host + ":" + std::to_string(port) + path;
}

// The python3 server: its port, then one line per connection ("request sni=..." or
// "refused sni=...").
class recording_server {
public:
  explicit recording_server(const tls_leaf& leaf, const std::string& location = "")
      : peer_(args(leaf, location), false, true), port_(peer_.port()) {}
  std::uint16_t port() const { return port_; }
  // The record of the n-th connection (from 0), waiting for it; "" when none came.
  std::string connection(std::size_t n) {
    pump_until([&] { return peer_.lines.size() > n + 1; });
    return peer_.lines.size() > n + 1 ? peer_.lines[n + 1] : std::string();
  }
  std::size_t connections() const { return peer_.lines.empty() ? 0 : peer_.lines.size() - 1; }

private:
  static std::vector<std::string> args(const tls_leaf& leaf, const std::string& location) {
    std::vector<std::string> a{"/usr/bin/python3", peer_script, leaf.cert, leaf.key};
    if (!location.empty()) a.push_back(location);
    return a;
  }
  program_peer peer_;
  std::uint16_t port_;
};

// openssl s_server -www on a free loopback port.
class s_server {
public:
  explicit s_server(const tls_leaf& leaf)
      : peer_({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", leaf.cert, "-key", leaf.key, "-www"},
              false, true) {
    const std::string accept = peer_.next("ACCEPT ");
    port_ = static_cast<std::uint16_t>(std::stoi(accept.substr(accept.rfind(':') + 1)));
  }
  std::uint16_t port() const { return port_; }

private:
  program_peer peer_;
  std::uint16_t port_ = 0;
};

class TlsVerify : public ::testing::Test {
protected:
  void SetUp() override { tls::set_authority_file(path(certs().ca.certificate())); }
  void TearDown() override {
    tls::set_authority_file(path(""));
    loop().run(runloop::nowait);
  }
};

std::string refusal(const std::string& host) { return "TLS peer certificate for " + host + " not trusted"; }

// Which certificates pass: the chain must end at the authority file's authority (or the
// system's, which knows no test authority), and the leaf must name the URL's host as the URL
// writes it, an IP entry for an address, a DNS entry for a name.
TEST_F(TlsVerify, OpensslServerCertificatesPassOnlyForTheirAuthorityAndHost) {
  material& m = certs();
  const std::string missing = m.dir.path() + "/missing.pem";
  struct row {
    const char* what;
    const tls_leaf& leaf;
    std::string host;
    std::string authorities;
    bool passes;
  };
  const std::vector<row> rows = {
      {"the authority's certificate for the address", m.for_ip, "127.0.0.1", m.ca.certificate(), true},
      {"the authority's certificate for the name", m.for_name, "localhost", m.ca.certificate(), true},
      {"self-signed", m.self_signed, "127.0.0.1", m.ca.certificate(), false},
      {"another authority's", m.of_other_ca, "127.0.0.1", m.ca.certificate(), false},
      {"for another address", m.for_other_ip, "127.0.0.1", m.ca.certificate(), false},
      {"for another name", m.for_other_name, "localhost", m.ca.certificate(), false},
      {"a name where the URL has an address", m.for_name, "127.0.0.1", m.ca.certificate(), false},
      {"an address where the URL has a name", m.for_ip, "localhost", m.ca.certificate(), false},
      {"the system's store, which lacks the test authority", m.for_ip, "127.0.0.1", "", false},
      {"an authority file that cannot be read", m.for_ip, "127.0.0.1", missing, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    tls::set_authority_file(path(r.authorities));
    log_capture log;
    s_server server(r.leaf);
    const fetched got = fetch(https(r.host, server.port()));
    if (r.passes) {
      // The page has no length: the close notification ends it.
      EXPECT_EQ(got.code, 200);
      EXPECT_NE(got.body.find("s_server"), std::string::npos) << got.body;
      EXPECT_FALSE(log.contains("not trusted", log::warning));
    } else {
      EXPECT_NE(got.status, error_t::ok);
      EXPECT_EQ(got.code, 0);
      EXPECT_TRUE(log.contains(refusal(r.host), log::warning)) << r.host;
    }
    // A refusal is the warning; the client adds no error of its own, but for a file it cannot read.
    if (r.authorities != missing) EXPECT_EQ(log.errors(), std::vector<std::string>{});
    if (r.authorities == missing) EXPECT_TRUE(log.contains("loading the certificate authorities of " + missing));
  }
}

// What the server sees: a name travels as the server name and an address does not; a refused
// handshake ends before the request's first byte.
TEST_F(TlsVerify, ServerNameAndNoRequestByteBeforeTheCheck) {
  material& m = certs();
  struct row {
    const char* what;
    const tls_leaf& leaf;
    std::string host;
    std::string seen;  // the start of the server's record
  };
  const std::vector<row> rows = {
      {"address", m.for_ip, "127.0.0.1", "request sni=- GET /probe HTTP/1.1"},
      {"name", m.for_name, "localhost", "request sni=localhost GET /probe HTTP/1.1"},
      {"self-signed", m.self_signed, "127.0.0.1", "refused sni=-"},
      {"another name", m.for_other_name, "localhost", "refused sni=localhost"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    log_capture log;
    recording_server server(r.leaf);
    const fetched got = fetch(https(r.host, server.port(), "/probe"));
    EXPECT_EQ(server.connection(0).rfind(r.seen, 0), 0u) << server.connection(0);
    EXPECT_EQ(server.connections(), 1u);
    if (r.seen.starts_with("request")) {
      EXPECT_EQ(got.code, 200);
      EXPECT_EQ(got.body, "hello");
    } else {
      EXPECT_EQ(got.code, 0);
    }
  }
}

// A redirect never steps down to plain http, and one to another host is checked against that
// host: the new connection sends the new name and holds the new certificate to it.
TEST_F(TlsVerify, RedirectsAreCheckedAgainstTheirNewHost) {
  material& m = certs();
  {
    log_capture log;
    recording_server first(m.for_ip, "http://127.0.0.1:9/plain");
    const fetched got = fetch(https("127.0.0.1", first.port()));
    EXPECT_EQ(got.status, error_t::ok);
    EXPECT_EQ(got.code, 302);
    EXPECT_EQ(first.connections(), 1u);
  }
  struct row {
    const char* what;
    const tls_leaf& target_leaf;
    std::string seen;  // the start of the target's record
    bool passes;
  };
  const std::vector<row> rows = {
      {"a certificate for the new name", m.for_name, "request sni=localhost GET /next HTTP/1.1", true},
      // It names the first host, which the first connection's check would have taken.
      {"a certificate for the first host only", m.for_ip, "refused sni=localhost", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    log_capture log;
    recording_server target(r.target_leaf);
    recording_server first(m.for_ip, https("localhost", target.port(), "/next"));
    const fetched got = fetch(https("127.0.0.1", first.port()));
    EXPECT_EQ(first.connection(0).rfind("request sni=- GET / HTTP/1.1", 0), 0u) << first.connection(0);
    EXPECT_EQ(target.connection(0).rfind(r.seen, 0), 0u) << target.connection(0);
    if (r.passes) {
      EXPECT_EQ(got.code, 200);
      EXPECT_EQ(got.body, "hello");
    } else {
      EXPECT_EQ(got.code, 0);
      EXPECT_TRUE(log.contains(refusal("localhost"), log::warning));
    }
  }
}

}  // namespace
}  // namespace kavrone::test
