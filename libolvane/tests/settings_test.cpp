// Settings read from the environment: the bound on one peer's notification subscriptions,
// and the IPP server's document bounds.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kavrone/http_connection.h"
#include "kavrone/notification.h"
#include "libipp/server.h"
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

TEST(settings, DocumentBoundsReachTheIppServer) {
  ::setenv("OLVANE_SETTINGS_FILE", "/nonexistent/olvane-settings.json", 1);
  struct setting_case {
    const char* document;
    const char* in_flight;
    std::uint64_t document_bytes;
    std::uint64_t in_flight_bytes;
  };
  const std::vector<setting_case> cases = {
      {"4096", "10000000000", 4096, 10000000000},
      {"", "", settings::max_document_size_default, settings::max_spool_in_flight_default},
      {"0", "-1", std::uint64_t{1} << 30, std::uint64_t{4} << 30},
      {"1k", "99999999999999999999999", std::uint64_t{1} << 30, std::uint64_t{4} << 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("values '") + c.document + "', '" + c.in_flight + "'");
    ::setenv("OLVANE_MAX_DOCUMENT_SIZE", c.document, 1);
    ::setenv("OLVANE_MAX_SPOOL_IN_FLIGHT", c.in_flight, 1);
    settings::apply_peer_limits();
    EXPECT_EQ(ipp::server::max_document_size(), c.document_bytes);
    EXPECT_EQ(ipp::server::max_spool_in_flight(), c.in_flight_bytes);
  }
  ::unsetenv("OLVANE_MAX_DOCUMENT_SIZE");
  ::unsetenv("OLVANE_MAX_SPOOL_IN_FLIGHT");
  ::unsetenv("OLVANE_SETTINGS_FILE");
  settings::apply_peer_limits();
}

TEST(settings, MaxRequestBodiesInMemoryReachesTheRuntime) {
  ::setenv("OLVANE_SETTINGS_FILE", "/nonexistent/olvane-settings.json", 1);
  constexpr std::uint64_t fallback = settings::max_request_bodies_in_memory_default;
  struct setting_case {
    const char* text;
    std::uint64_t expected;
  };
  const std::vector<setting_case> cases = {
      {"4096", 4096},   {"8589934592", 8589934592}, {"", fallback},   {"0", fallback},
      {"-1", fallback}, {"64M", fallback},          {" 1", fallback}, {"99999999999999999999999", fallback},
  };
  const std::uint64_t saved = kavrone::http::connection::max_buffered_bodies();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("value '") + c.text + "'");
    ::setenv("OLVANE_MAX_REQUEST_BODIES_IN_MEMORY", c.text, 1);
    EXPECT_EQ(settings::max_request_bodies_in_memory(), c.expected);
    settings::apply_peer_limits();
    EXPECT_EQ(kavrone::http::connection::max_buffered_bodies(), c.expected);
  }
  ::unsetenv("OLVANE_MAX_REQUEST_BODIES_IN_MEMORY");
  ::unsetenv("OLVANE_SETTINGS_FILE");
  kavrone::http::connection::set_max_buffered_bodies(saved);
}

}  // namespace
}  // namespace olvane
