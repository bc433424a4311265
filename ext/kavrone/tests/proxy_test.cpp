#include "kavrone/proxy.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kavrone/log.h"
#include "kavrone/log_categories.h"
#include "kavrone/notification.h"
#include "kavrone/runloop.h"
#include "log_capture.h"

namespace {

using kavrone::uri;
using kavrone::proxy::manager;

manager& proxies() { return manager::instance(); }

class ProxyManager : public ::testing::Test {
 protected:
  void SetUp() override {
    proxies().clear();
    proxies().clear_credentials();
    kavrone::runloop::shared().run(kavrone::runloop::nowait);
    kavrone::notification::shared().subscribe(
        kavrone::notification::local_resource(), 0, manager::changed_event,
        [this](const kavrone::any& payload) {
          EXPECT_TRUE(payload.is_null());
          ++changes;
          return true;
        },
        [this](kavrone::scoped_operation op) { subscription = std::move(op); });
  }
  void TearDown() override {
    proxies().clear();
    proxies().clear_credentials();
    proxies().set_auth_challenge_handler(nullptr);
  }
  int changes_seen() {
    kavrone::runloop::shared().run(kavrone::runloop::nowait);
    return std::exchange(changes, 0);
  }

  int changes = 0;
  kavrone::scoped_operation subscription;
};

TEST_F(ProxyManager, Bypass) {
  struct bypass_case {
    const char* host;
    bool direct;
  };
  const bypass_case cases[] = {
      {"localhost", true}, {"127.0.0.1", true},  {"LOCALHOST", false},
      {"::1", false},      {"127.0.0.2", false}, {"192.0.2.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxies().bypass(uri("tcp", c.host, 0)), c.direct) << c.host;
  }
}

TEST_F(ProxyManager, ChangesAreAnnouncedOnce) {
  proxies().set_proxy(uri("socks://127.0.0.1:1080"));
  EXPECT_EQ(changes_seen(), 1);
  proxies().set_proxy(uri("socks://127.0.0.1:1080"));
  EXPECT_EQ(changes_seen(), 0);
  proxies().set_proxy(uri("http://10.0.0.1:3128"));
  EXPECT_EQ(changes_seen(), 1);
  proxies().clear();
  proxies().clear();
  EXPECT_EQ(changes_seen(), 1);
  EXPECT_TRUE(proxies().proxy().scheme.empty());
}

TEST_F(ProxyManager, ModesAndFilters) {
  struct mode_case {
    const char* proxy;
    bool socks;
    bool http;
    const char* endpoint;  // "" when the proxy cannot be reached by address
  };
  const mode_case cases[] = {
      {"socks://127.0.0.1:1080", true, false, "127.0.0.1:1080"},
      {"socks://[::1]:1081", true, false, "::1:1081"},
      {"SOCKS://127.0.0.1:1080", false, false, "127.0.0.1:1080"},
      {"http://10.0.0.1:3128", false, true, "10.0.0.1:3128"},
      {"socks://proxy.example:1080", true, false, ""},  // a name is not resolved
      {"socks://127.0.0.1", true, false, ""},           // no port
  };
  const kavrone::ip::endpoint destination(kavrone::ip::address("192.0.2.10"), 80);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    proxies().set_proxy(uri(c.proxy));
    EXPECT_EQ(proxies().is_socks(), c.socks);
    EXPECT_EQ(proxies().is_http(), c.http);
    const auto through = proxies().proxy_endpoint();
    if (*c.endpoint) {
      EXPECT_EQ(through.to_string(), c.endpoint);
    } else {
      EXPECT_FALSE(through.address.is_v4() || through.address.is_v6());
    }
    const auto filter = proxies().create_filter(destination);
    ASSERT_EQ(filter != nullptr, c.socks);
    if (filter) {
      EXPECT_EQ(filter->name(), "socks5-proxy");
    }
  }
}

TEST_F(ProxyManager, Credentials) {
  std::string user = "before";
  std::string password = "before";
  proxies().credentials(user, password);  // none held: outputs untouched
  EXPECT_EQ(user, "before");
  EXPECT_FALSE(proxies().has_credentials());

  // Both come back whole, wherever a ":" stands; empty ones are credentials all the same.
  const std::pair<std::string, std::string> cases[] = {
      {"alice", "s3cret"}, {"alice", "a:b:c"}, {"al:ice", "pw"}, {"a:b", ":c:"}, {":", ""}, {"", ":"}, {"", ""},
  };
  for (const auto& [set_user, set_password] : cases) {
    SCOPED_TRACE(set_user + " / " + set_password);
    proxies().set_credentials(set_user, set_password);
    EXPECT_TRUE(proxies().has_credentials());
    proxies().credentials(user, password);
    EXPECT_EQ(user, set_user);
    EXPECT_EQ(password, set_password);
  }

  // The user part of the proxy URI replaces them, percent-decoded; a URI without a user name
  // keeps them, even with a password.
  struct from_uri_case {
    const char* proxy;
    const char* user;
    const char* password;
  };
  const from_uri_case from_uri[] = {
      {"socks://bob:p%40ss%3Aw@127.0.0.1:1080", "bob", "p@ss:w"},
      {"socks://bob:a:b:c@127.0.0.1:1081", "bob", "a:b:c"},
      {"socks://do%3Amain:pw@127.0.0.1:1082", "do:main", "pw"},
      {"socks://carl@127.0.0.1:1083", "carl", ""},
      {"socks://127.0.0.1:1090", "carl", ""},
      {"socks://:secret@127.0.0.1:1091", "carl", ""},
  };
  for (const auto& c : from_uri) {
    SCOPED_TRACE(c.proxy);
    proxies().set_proxy(uri(c.proxy));
    proxies().credentials(user, password);
    EXPECT_EQ(user, c.user);
    EXPECT_EQ(password, c.password);
  }

  proxies().clear_credentials();
  EXPECT_FALSE(proxies().has_credentials());
  user = password = "kept";
  proxies().credentials(user, password);
  EXPECT_EQ(user, "kept");
  EXPECT_EQ(password, "kept");
}

TEST_F(ProxyManager, CredentialsNeverReachTheLog) {
  kavrone::test::log_capture logs(kavrone::log::debug);
  kavrone::log::enable_markers("kavrone.proxy", true);
  proxies().set_proxy(uri("socks://carol:hunter2@127.0.0.1:1080"));
  auto filter = proxies().create_filter(kavrone::ip::endpoint(kavrone::ip::address("192.0.2.1"), 80));
  kavrone::buffer in("x");
  kavrone::buffer out;
  filter->send(in, out);
  std::vector<kavrone::buffer> replies;
  const std::uint8_t choice[] = {0x05, 0x02};
  replies.emplace_back(choice, 2, 2);
  std::vector<kavrone::buffer> delivered;
  out = kavrone::buffer();
  filter->recv(replies, out, delivered);
  EXPECT_NE(kavrone::buffer(out).find("hunter2", 7), kavrone::buffer::npos);  // it went to the proxy
  filter.reset();
  // A password without a user name is no user name either.
  proxies().set_proxy(uri("socks://:hunter2@127.0.0.1:1081"));
  const std::vector<std::string> lines = logs.texts();
  kavrone::log::enable_markers("kavrone.proxy", false);
  ASSERT_FALSE(lines.empty()) << "the markers wrote nothing: the test would prove nothing";
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  }
}

TEST_F(ProxyManager, AuthChallenge) {
  EXPECT_FALSE(proxies().auth_challenge());
  proxies().set_auth_challenge_handler([] { return true; });
  EXPECT_TRUE(proxies().auth_challenge());
}

}  // namespace
