// Settings read from the environment: the bound on one peer's notification subscriptions.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kavrone/notification.h"
#include "libolvane/settings.h"

namespace olvane {
namespace {

TEST(settings, MaxPeerSubscriptionsReachesTheRuntime) {
  // No file of the user's may take part.
  ::setenv("OLVANE_SETTINGS_FILE", "/nonexistent/olvane-settings.json", 1);
  struct setting_case {
    const char* text;
    std::size_t expected;
  };
  const std::vector<setting_case> cases = {
      {"5", 5},       {"200000", 200000}, {"", settings::max_peer_subscriptions_default},
      {"0", 1024},    {"-3", 1024},       {"12x", 1024},
      {" 7", 1024},   {"99999999999999999999999", 1024},
  };
  const std::size_t saved = kavrone::notification::max_peer_subscriptions();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("value '") + c.text + "'");
    ::setenv("OLVANE_MAX_PEER_SUBSCRIPTIONS", c.text, 1);
    EXPECT_EQ(settings::max_peer_subscriptions(), c.expected);
    settings::apply_peer_limits();
    EXPECT_EQ(kavrone::notification::max_peer_subscriptions(), c.expected);
  }
  ::unsetenv("OLVANE_MAX_PEER_SUBSCRIPTIONS");
  ::unsetenv("OLVANE_SETTINGS_FILE");
  kavrone::notification::set_max_peer_subscriptions(saved);
}

}  // namespace
}  // namespace olvane
