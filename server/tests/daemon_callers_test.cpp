// Who is calling, in-process on a role of the test's own whose front door listens on a free
// loopback port: the caller a token login leaves on its RPC connection, as python3's
// websockets client and a POST to "/rpcbridge" meet it (daemon_callers.py), and the pinned,
// logged-in links of role_link, the role calling its own service.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "daemon.h"
#include "kavrone/acceptor.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/tls.h"
#include "log_capture.h"
#include "loop_support.h"
#include "peer_process.h"
#include "program_peer.h"
#include "role_link.h"

namespace {

using namespace std::chrono_literals;
using kavrone::error_t;
using kavrone::test::pump_until;
using kavrone::test::temp_dir;

// A role without a master, ready from the start, so that a refused call does not end its
// WebSocket.
class test_role : public server::daemon {
public:
  test_role() : daemon(type_t::master, nullptr) {
    setup_database();
    ready = true;
    bind_token_login();
    bind_whoami();
  }
  ~test_role() override = default;
  type_t type() const override { return type_t::master; }
  void create_sync_token(const std::string&, sync_token_completion) override {}
  void request_credentials(const olvane::site&, credentials_completion) override {}
  void request_token(const olvane::site&, token_completion) override {}
  // Network set-ups would open the role port on every interface: the test opens its own.
  void setup_network(const olvane::host&, reply_t reply) override { reply(kavrone::error_t::ok); }
  using daemon::setup_network;
};

olvane::auth_token::ticks ticks_from_now(std::chrono::seconds offset) {
  return std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(
             (std::chrono::system_clock::now() + offset).time_since_epoch())
      .count();
}

olvane::auth_token token_for(std::uint64_t user, bool administrator, std::chrono::seconds valid = 3600s) {
  return olvane::auth_token(user, administrator, kavrone::ip::address::v4_any(), kavrone::ip::address::v4_any(),
                            ticks_from_now(valid));
}

class DaemonCallers : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    ::setenv("STATE_DIRECTORY", state->path().c_str(), 1);
    ::setenv("OLVANE_SITE_KEY", "daemon-callers-test-site-key-0123456789", 1);
    role = new test_role();
    ASSERT_EQ(role->construction_status(), error_t::ok);
    auto acceptor = std::make_shared<kavrone::ip::tcp::acceptor>();
    std::optional<error_t> bound;
    role->listen_http(acceptor, kavrone::ip::endpoint(kavrone::ip::address::v4_loopback(), 0),
                      [&bound](error_t status) { bound = status; });
    ASSERT_TRUE(pump_until([&] { return bound.has_value(); }));
    ASSERT_EQ(*bound, error_t::ok);
    port = acceptor->name().port;
  }
  static void TearDownTestSuite() {
    delete role;
    role = nullptr;
  }

  // The role's own service as the master would record it, with `pin` as its certificate.
  static olvane::service own_service(const std::string& pin) {
    olvane::service s("callers", olvane::service::agent_type(), port);
    s.addresses = {kavrone::ip::address::v4_loopback()};
    s.set_certificate_sha256(pin);
    return s;
  }

  struct opened {
    bool done = false;
    error_t code = error_t::internal_error;
    server::role_link::link_t link;
  };
  static std::shared_ptr<opened> open_link(const olvane::service& peer, const olvane::auth_token& token) {
    auto result = std::make_shared<opened>();
    server::role_link::open(peer, token, [result](error_t code, server::role_link::link_t link) {
      result->done = true;
      result->code = code;
      result->link = std::move(link);
    });
    return result;
  }

  static inline std::unique_ptr<temp_dir> state = std::make_unique<temp_dir>("olvane-callers-");
  static inline test_role* role = nullptr;
  static inline std::uint16_t port = 0;
};

TEST_F(DaemonCallers, TokenLoginMakesTheConnectionsCallerUntilItCloses) {
  const olvane::auth_token token = token_for(42, false);
  kavrone::test::program_peer client({"/usr/bin/python3", SERVER_TEST_DIR "/daemon_callers.py", std::to_string(port),
                                      token.to_string(), token_for(43, true, -3600s).to_string()},
                                     true, true);
  ASSERT_TRUE(pump_until([&] { return client.has("holding") || client.done; }, 120s)) << client.output;
  // One connection logged in: the refused logins, the second connection and the POSTs left none.
  EXPECT_EQ(role->caller_count(), 1u);
  client.send("close");
  ASSERT_TRUE(pump_until([&] { return client.done; }, 120s)) << client.output;
  EXPECT_TRUE(client.exit_ok) << client.output;
  EXPECT_TRUE(pump_until([] { return role->caller_count() == 0; }));

  const std::pair<const char*, const char*> expected[] = {
      {"before", "-32008"},
      {"bad token", "-32017 -32008"},
      {"expired", "-32000 -32008"},
      {"wrong types", "-32602"},
      {"login", "0 True {}"},
      {"whoami", "0 [42, False]"},
      {"other connection", "-32008"},
      // A login through a POST answers, but the next POST is no one's.
      {"bridge", "-32008 0 -32008"},
      {"still", "0"},
  };
  for (const auto& [label, value] : expected) EXPECT_EQ(client.line_of(label), value) << label << "\n" << client.output;
  EXPECT_EQ(client.output.find("Traceback"), std::string::npos) << client.output;
}

TEST_F(DaemonCallers, RoleLinkLogsInOnlyOverThePinnedCertificate) {
  const std::string own = kavrone::tls::server_certificate_sha256();
  ASSERT_EQ(own.size(), 64u);
  std::string other = own;
  other[0] = other[0] == '0' ? '1' : '0';

  // The right certificate and a valid token: the link calls as the token's user.
  auto good = open_link(own_service(own), token_for(7, true));
  ASSERT_TRUE(pump_until([&] { return good->done; }));
  ASSERT_EQ(good->code, error_t::ok);
  ASSERT_TRUE(good->link);
  EXPECT_EQ(role->caller_count(), 1u);
  std::optional<kavrone::any> who;
  good->link->send_request("/daemon/whoami", {}, [&who](error_t code, const std::string&, const kavrone::any& result) {
    who = code == error_t::ok ? result : kavrone::any(static_cast<std::int64_t>(code));
  });
  ASSERT_TRUE(pump_until([&] { return who.has_value(); }));
  EXPECT_EQ(kavrone::json::deflate(*who), "[7,true]");

  // The same certificate with an expired token: the peer refuses the login.
  auto expired = open_link(own_service(own), token_for(7, true, -60s));
  ASSERT_TRUE(pump_until([&] { return expired->done; }));
  EXPECT_EQ(expired->code, error_t::expired);
  EXPECT_FALSE(expired->link);

  {
    // Another certificate: the handshake fails before the login leaves, with the filter's
    // one WARNING; the role never sees a token.
    kavrone::test::log_capture log;
    auto refused = open_link(own_service(other), token_for(8, false));
    ASSERT_TRUE(pump_until([&] { return refused->done; }));
    EXPECT_EQ(refused->code, error_t::permission_denied);
    EXPECT_FALSE(refused->link);
    std::size_t pin_warnings = 0;
    for (const auto& line : log.texts(kavrone::log::warning)) {
      EXPECT_EQ(line.find("token login refused"), std::string::npos) << line;
      if (line.find(other) != std::string::npos) ++pin_warnings;
    }
    EXPECT_EQ(pin_warnings, 1u);
  }
  {
    // No certificate known: refused before open returns, with nothing connected.
    kavrone::test::log_capture log;
    auto unknown = open_link(own_service(""), token_for(8, false));
    EXPECT_TRUE(unknown->done);
    EXPECT_EQ(unknown->code, error_t::permission_denied);
    bool warned = false;
    for (const auto& line : log.texts(kavrone::log::warning))
      warned = warned || (line.find("no link to callers.") != std::string::npos &&
                          line.find("its certificate is not known") != std::string::npos);
    EXPECT_TRUE(warned);
  }
  EXPECT_EQ(role->caller_count(), 1u);

  // The link's close ends its caller at the role.
  good->link->close();
  good->link.reset();
  EXPECT_TRUE(pump_until([] { return role->caller_count() == 0; }));
}

}  // namespace
