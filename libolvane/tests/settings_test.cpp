// Settings read from the environment: the bound on one peer's notification subscriptions,
// and the IPP server's document bounds; settings read from the file.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "kavrone/http_connection.h"
#include "kavrone/notification.h"
#include "libipp/server.h"
#include "libolvane/settings.h"
#include "log_capture.h"
#include "peer_process.h"

namespace olvane {
namespace {

// Feeds settings in through environment variables and a JSON file, has settings::apply_peer_limits
// push them out, and reads the results back from the notification, HTTP connection and IPP server
// code. The environment and those limits are process-wide, so the tests clear the variables they
// set and put changed limits back by a saved value or by applying again. A variable must be set
// before the lookup or the apply call that is to see it. The later tests cover the file: its
// precedence below the environment, one read shared by several lookups, and the value types it
// accepts.
TEST(settings, MaxPeerSubscriptionsReachesTheRuntime) {
  // No file of the user's may take part.
  ::setenv("OLVANE_SETTINGS_FILE", "/nonexistent/olvane-settings.json", 1);
  struct setting_case {
    const char* text;
    std::size_t expected;
  };
  // An empty value counts as unset. Zero, a sign, trailing letters, a leading blank or a number
  // beyond 64 bits refuses the whole value, so "12x" gives 1024 and not 12.
  const std::vector<setting_case> cases = {
      {"5", 5},       {"200000", 200000}, {"", settings::max_peer_subscriptions_default},
      {"0", 1024},    {"-3", 1024},       {"12x", 1024},
      {" 7", 1024},   {"99999999999999999999999", 1024},
  };
  // The bound outlives this test, so the value found here is put back at the end.
  const std::size_t saved = kavrone::notification::max_peer_subscriptions();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("value '") + c.text + "'");
    ::setenv("OLVANE_MAX_PEER_SUBSCRIPTIONS", c.text, 1);
    EXPECT_EQ(settings::max_peer_subscriptions(), c.expected);
    // The lookup above only returns the number; this call carries it into the notification code,
    // which the next line asks directly.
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
  // 10000000000 does not fit in 32 bits, so the first row also shows that the in-flight bound is
  // not cut short. The last two rows expect 1073741824 and 4294967296 bytes for refused values.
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
  // No earlier values were saved here; applying again with the variables cleared replaces the
  // bounds left by the last row.
  settings::apply_peer_limits();
}

TEST(settings, MaxRequestBodiesInMemoryReachesTheRuntime) {
  ::setenv("OLVANE_SETTINGS_FILE", "/nonexistent/olvane-settings.json", 1);
  constexpr std::uint64_t fallback = settings::max_request_bodies_in_memory_default;
  struct setting_case {
    const char* text;
    std::uint64_t expected;
  };
  // 8589934592 is 2 to the 33rd, beyond 32 bits. "64M" gives the fallback, not 64, since unit
  // suffixes are not understood.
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

// The peer limits are looked up together from one read of the file; the environment still
// wins over it, and a file that has gone since gives the defaults.
TEST(settings, PeerLimitsComeFromTheFileTogether) {
  const std::vector<const char*> names = {"OLVANE_MAX_PEER_SUBSCRIPTIONS", "OLVANE_MAX_DOCUMENT_SIZE",
                                          "OLVANE_MAX_SPOOL_IN_FLIGHT", "OLVANE_MAX_REQUEST_BODIES_IN_MEMORY"};
  // The environment wins over the file, so a variable left set would hide the file's value.
  for (const char* name : names) ::unsetenv(name);
  const std::size_t saved_subscriptions = kavrone::notification::max_peer_subscriptions();
  const std::uint64_t saved_bodies = kavrone::http::connection::max_buffered_bodies();
  {
    // The file lasts only as long as this block. One limit is written as a JSON string, the others
    // as numbers.
    kavrone::test::temp_file file(
        R"({"max_peer_subscriptions": 7, "max_document_size": 4096, "max_spool_in_flight": "8192",)"
        R"( "max_request_bodies_in_memory": 3})");
    ::setenv("OLVANE_SETTINGS_FILE", file.path().c_str(), 1);
    ::setenv("OLVANE_MAX_SPOOL_IN_FLIGHT", "16384", 1);
    settings::apply_peer_limits();
    EXPECT_EQ(kavrone::notification::max_peer_subscriptions(), 7u);
    EXPECT_EQ(ipp::server::max_document_size(), 4096u);
    // The file says 8192, but the variable set above takes precedence.
    EXPECT_EQ(ipp::server::max_spool_in_flight(), 16384u);
    EXPECT_EQ(kavrone::http::connection::max_buffered_bodies(), 3u);
    ::unsetenv("OLVANE_MAX_SPOOL_IN_FLIGHT");
  }
  // The setting still names the file that went away with the block. All four limits must return to
  // their defaults instead of keeping the numbers applied before.
  settings::apply_peer_limits();
  EXPECT_EQ(kavrone::notification::max_peer_subscriptions(), settings::max_peer_subscriptions_default);
  EXPECT_EQ(ipp::server::max_document_size(), settings::max_document_size_default);
  EXPECT_EQ(ipp::server::max_spool_in_flight(), settings::max_spool_in_flight_default);
  EXPECT_EQ(kavrone::http::connection::max_buffered_bodies(), settings::max_request_bodies_in_memory_default);
  ::unsetenv("OLVANE_SETTINGS_FILE");
  kavrone::notification::set_max_peer_subscriptions(saved_subscriptions);
  kavrone::http::connection::set_max_buffered_bodies(saved_bodies);
}

// Settings looked up inside in_one_read come from one read of the file, also after a nested
// one (the peer limits); the next lookup outside reads the file again.
TEST(settings, OneReadServesItsLookUpsAndSurvivesANestedOne) {
  ::unsetenv("OLVANE_HOLD_JOB_URL");
  ::unsetenv("OLVANE_MAX_PEER_SUBSCRIPTIONS");
  const std::size_t saved_subscriptions = kavrone::notification::max_peer_subscriptions();
  kavrone::test::temp_file file(R"({"hold_job_url": "http://first/", "max_peer_subscriptions": 7})");
  ::setenv("OLVANE_SETTINGS_FILE", file.path().c_str(), 1);
  // The temporary stream closes at the end of the statement, so the new text is on disk before the
  // next lookup.
  const auto rewrite = [&](const std::string& text) { std::ofstream(file.path(), std::ios::trunc) << text; };
  settings::in_one_read([&] {
    EXPECT_EQ(settings::value("OLVANE_HOLD_JOB_URL", ""), "http://first/");
    rewrite(R"({"hold_job_url": "http://second/", "max_peer_subscriptions": 9})");
    settings::apply_peer_limits();
    // The file already says 9; getting 7 shows that the nested call used the outer read and did
    // not open the file again.
    EXPECT_EQ(kavrone::notification::max_peer_subscriptions(), 7u);
    // Checked after the nested call, whose end must not discard what the outer read holds.
    EXPECT_EQ(settings::value("OLVANE_HOLD_JOB_URL", ""), "http://first/");
  });
  EXPECT_EQ(settings::value("OLVANE_HOLD_JOB_URL", ""), "http://second/");
  ::unsetenv("OLVANE_SETTINGS_FILE");
  kavrone::notification::set_max_peer_subscriptions(saved_subscriptions);
}

TEST(settings, FileTakesNumbersAndBooleansAndWarnsOnceByKey) {
  // Holds usable numbers, booleans and text, then an object, an array and a null that cannot serve
  // as values, and last a misspelled key. The word "secret" marks contents that must not show up
  // in the log.
  kavrone::test::temp_file file(
      R"({"dns_tcp_idle_ms": 2000, "max_document_size": 4096.0, "dns_llq_max": 1.5,)"
      R"( "public_domain": true, "snmp_community": false, "hold_job_url": "http://h/x",)"
      R"( "site_key": {"k": "secret-in-object"}, "api_key": ["secret-in-array"], "token_key": null,)"
      R"( "dns_tcp_idel_ms": "secret-under-typo"})");
  ::setenv("OLVANE_SETTINGS_FILE", file.path().c_str(), 1);
  const std::vector<const char*> names = {"OLVANE_DNS_TCP_IDLE_MS", "OLVANE_MAX_DOCUMENT_SIZE", "OLVANE_DNS_LLQ_MAX",
                                          "OLVANE_PUBLIC_DOMAIN",   "OLVANE_SNMP_COMMUNITY",    "OLVANE_HOLD_JOB_URL",
                                          "OLVANE_SITE_KEY",        "OLVANE_API_KEY",           "OLVANE_TOKEN_KEY"};
  for (const char* name : names) ::unsetenv(name);
  // Has to be in place before the first lookup, because a warning comes only once. It captures
  // from debug level up so that the search for secrets covers the quieter lines too.
  kavrone::test::log_capture log(kavrone::log::debug);

  struct file_case {
    const char* name;
    const char* expected;
  };
  // Values come back as text: 4096.0 loses its empty fraction, 1.5 keeps its own, and booleans
  // become words. The object, array and null count as not set, so the caller's fallback is
  // returned.
  const std::vector<file_case> cases = {
      {"OLVANE_DNS_TCP_IDLE_MS", "2000"}, {"OLVANE_MAX_DOCUMENT_SIZE", "4096"}, {"OLVANE_DNS_LLQ_MAX", "1.5"},
      {"OLVANE_PUBLIC_DOMAIN", "true"},   {"OLVANE_SNMP_COMMUNITY", "false"},   {"OLVANE_HOLD_JOB_URL", "http://h/x"},
      {"OLVANE_SITE_KEY", "fallback"},    {"OLVANE_API_KEY", "fallback"},       {"OLVANE_TOKEN_KEY", "fallback"},
  };
  // Twice over: the file is read on every lookup, its warnings come once.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(settings::value(c.name, "fallback"), c.expected);
    }
  }
  // The numeric lookups accept the same text; a fallback of 1 would show up if the file's 2000
  // were ignored.
  EXPECT_EQ(settings::positive_number("OLVANE_DNS_TCP_IDLE_MS", 1), 2000u);
  EXPECT_EQ(settings::max_document_size(), 4096u);
  ::unsetenv("OLVANE_SETTINGS_FILE");

  for (const char* key : {"\"site_key\"", "\"api_key\"", "\"token_key\"", "\"dns_tcp_idel_ms\""}) {
    SCOPED_TRACE(key);
    std::size_t naming = 0;
    for (const auto& line : log.lines()) {
      // Adds 1 only for a line that is a warning and also contains the key in its quotes.
      naming += line.level == kavrone::log::warning && line.text.find(key) != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(naming, 1u);
  }
  // Eighteen lookups leave four warnings in total, so neither the repeats nor the keys with usable
  // values add to them.
  EXPECT_EQ(log.texts(kavrone::log::warning).size(), 4u);
  for (const auto& line : log.texts()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

}  // namespace
}  // namespace olvane
