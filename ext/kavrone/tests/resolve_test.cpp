/*
 * Tests asynchronous host lookup: literals, localhost, canonical names, failures, parallel lookups
 * and promises that the caller settles first. Results come through promise handlers, so each test
 * pumps the shared loop until a handler has written into a local variable. Expected values are
 * either written out here or taken from python3 and getent on the same machine, so the localhost
 * checks follow that machine's own configuration.
 */
#include "kavrone/resolve.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "kavrone/log.h"
#include "kavrone/runloop.h"
#include "log_capture.h"
#include "loop_support.h"
#include "peer_process.h"

namespace {

using kavrone::runloop;
using kavrone::ip::address;

using kavrone::test::loop;
using kavrone::test::pump_for;
using kavrone::test::pump_until;

struct outcome {
  std::optional<std::vector<address>> list;
  std::optional<std::error_code> error;
  // An empty list still counts as settled, because the optional then holds a value.
  bool settled() const { return list || error; }
};

outcome resolve_now(const std::string& host) {
  outcome result;
  auto p = address::resolve(host);
  // Even a literal that needs no name server must settle later, from the loop, and not before the
  // caller has attached its handlers.
  EXPECT_FALSE(p.is_resolved() || p.is_rejected()) << "settled inside the call";
  p.then([&result](std::vector<address>&& list) { result.list = std::move(list); },
         [&result](std::error_code ec) { result.error = ec; });
  EXPECT_TRUE(pump_until([&result] { return result.settled(); })) << host;
  return result;
}

// Keeps order and duplicates, so comparing the texts also checks both.
std::vector<std::string> texts(const std::vector<address>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.to_string());
  return out;
}

class Resolve : public ::testing::Test {
protected:
  void SetUp() override { loop().run(runloop::nowait); }

  // The fixture is built anew for each test, so errors logged in one test do not count in another.
  kavrone::test::log_capture logs;
};

TEST_F(Resolve, NamesAndLiterals) {
  struct resolve_case {
    const char* host;
    std::vector<std::string> expected;
  };
  // /etc/hosts answers "localhost" once per socket type; the list names it once.
  const resolve_case cases[] = {
      {"10.1.2.3", {"10.1.2.3"}},
      {"::1", {"::1"}},
      {"fe80::1", {"fe80::1"}},
      {"127.0.0.2", {"127.0.0.2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const outcome r = resolve_now(c.host);
    // Stops the test here on a failed lookup, since the next line dereferences the optional.
    ASSERT_TRUE(r.list.has_value());
    EXPECT_EQ(texts(*r.list), c.expected);
  }
  EXPECT_TRUE(logs.errors().empty());
}

// The system's own lookup, through Python, as the reference for order and de-duplication.
TEST_F(Resolve, MatchesTheSystemLookupForLocalhost) {
  const std::string reference = kavrone::test::run_peer(
      {"python3", "-c",
       "import socket\n"
       "seen = []\n"
       "for f, t, p, c, sa in socket.getaddrinfo('localhost', '0'):\n"
       "    if sa[0] not in seen: seen.append(sa[0])\n"
       "print(' '.join(seen), end='')\n"});
  const outcome r = resolve_now("localhost");
  ASSERT_TRUE(r.list.has_value());
  std::string ours;
  // The separator goes before every entry but the first, matching Python's join, which prints no
  // trailing newline.
  for (const auto& t : texts(*r.list)) ours += (ours.empty() ? "" : " ") + t;
  EXPECT_EQ(ours, reference);
  EXPECT_NE(ours.find("127.0.0.1"), std::string::npos);
}

// getent ahosts asks with AI_CANONNAME and prints the canonical name on its first line.
TEST_F(Resolve, CanonicalNameAsGetentGivesIt) {
  for (const std::string host : {"localhost", "LocalHost", "127.0.0.2"}) {
    SCOPED_TRACE(host);
    const std::string first_line = kavrone::test::run_peer({"getent", "ahosts", host});
    std::istringstream words(first_line.substr(0, first_line.find('\n')));
    std::string address_text, type, reference;
    words >> address_text >> type >> reference;
    std::optional<kavrone::ip::named_addresses> named;
    kavrone::ip::resolve_with_canonical_name(host).then(
        [&named](kavrone::ip::named_addresses&& n) { named = std::move(n); }, [](std::error_code) {});
    ASSERT_TRUE(pump_until([&named] { return named.has_value(); }));
    EXPECT_EQ(named->canonical_name, reference);
    // Both entry points must give the same addresses in the same order; a failed plain lookup
    // counts as an empty list here.
    EXPECT_EQ(texts(named->addresses), texts(resolve_now(host).list.value_or(std::vector<address>{})));
  }
  std::optional<std::error_code> error;
  kavrone::ip::resolve_with_canonical_name("no-such-host.invalid")
      .then([](kavrone::ip::named_addresses&&) {}, [&error](std::error_code e) { error = e; });
  ASSERT_TRUE(pump_until([&error] { return error.has_value(); }));
  EXPECT_EQ(error->category(), kavrone::ip::resolve_category());
}

TEST_F(Resolve, UnknownNamesFailWithTheLookupsStatus) {
  // A name with a NUL in it must not be looked up cut short at the NUL.
  const std::string names[] = {"no-such-host.invalid", std::string("localhost\0.invalid", 18)};
  for (const auto& host : names) {
    // The length tells the cases apart: 20 for the first name, 18 for the one with the NUL (9 + 1
    // + 8). Cut at the NUL, the second would become "localhost" and resolve.
    SCOPED_TRACE(host.size());
    const outcome r = resolve_now(host);
    ASSERT_TRUE(r.error.has_value()) << host;
    EXPECT_NE(r.error->value(), 0);
    EXPECT_EQ(r.error->category(), kavrone::ip::resolve_category());
    // Without a reachable name server the lookup may answer "temporary failure" instead.
    EXPECT_TRUE(r.error->message() == "unknown node or service" ||
                r.error->message() == "temporary failure")
        << r.error->message();
  }
}

TEST_F(Resolve, ManyLookupsAtOnceAllSettle) {
  std::vector<outcome> results(12);
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Indexes 0, 3, 6 and 9 get names that must fail; the other eight get a literal ending in
    // their own index.
    const std::string host = i % 3 == 0 ? "bad" + std::to_string(i) + ".invalid" : "10.0.0." + std::to_string(i);
    // The index is captured by value because the handlers run after this loop has ended.
    address::resolve(host).then([&results, i](std::vector<address>&& list) { results[i].list = std::move(list); },
                                [&results, i](std::error_code ec) { results[i].error = ec; });
  }
  ASSERT_TRUE(pump_until([&results] {
    for (const auto& r : results)
      if (!r.settled()) return false;
    return true;
  }));
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    if (i % 3 == 0) {
      EXPECT_TRUE(results[i].error.has_value());
    } else {
      ASSERT_TRUE(results[i].list.has_value());
      EXPECT_EQ(texts(*results[i].list), std::vector<std::string>{"10.0.0." + std::to_string(i)});
    }
  }
}

TEST_F(Resolve, APromiseSettledByTheCallerIsLeftAlone) {
  for (const bool reject : {false, true}) {
    // The lookup's own result is the opposite of what the caller does: the literal would resolve
    // but is rejected, the bad name would fail but is resolved. A late settlement would therefore
    // add a different entry to seen.
    auto p = address::resolve(reject ? "10.9.9.9" : "gone.invalid");
    std::vector<std::string> seen;
    p.then([&seen](std::vector<address>&& list) { seen.push_back(std::to_string(list.size())); },
           [&seen](std::error_code) { seen.push_back("rejected"); });
    if (reject) {
      p.reject(std::make_error_code(std::errc::operation_canceled));
    } else {
      p.resolve(std::vector<address>{});
    }
    // Let the lookup finish and its task run: it must neither settle again nor log.
    const auto probe = address::resolve("10.0.0.1");
    bool probe_done = false;
    auto probe_copy = probe;
    probe_copy.then([&probe_done](std::vector<address>&&) { probe_done = true; },
                    [&probe_done](std::error_code) { probe_done = true; });
    ASSERT_TRUE(pump_until([&] { return probe_done; }));
    // The probe finishing does not prove that the earlier lookup has finished too, so the loop
    // gets more time.
    pump_for(std::chrono::milliseconds(200));
    // Exactly one entry: "0" is the size of the empty list passed by the caller.
    EXPECT_EQ(seen, std::vector<std::string>{reject ? "rejected" : "0"});
  }
  // The streamed front() is evaluated only when the check fails, that is, when there is at least
  // one error.
  EXPECT_TRUE(logs.errors().empty()) << logs.errors().front();
}

}  // namespace
