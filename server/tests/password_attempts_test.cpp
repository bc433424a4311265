// The failed-password table on a clock the test moves: the sliding window, the one warning
// per window, how addresses are grouped, and the bound on the table.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "kavrone/ip.h"
#include "log_capture.h"
#include "password_attempts.h"

namespace {

using namespace std::chrono_literals;
using kavrone::ip::address;
using server::password_attempts;

// As a dual-stack socket reports an IPv4 peer (the text form does not parse it).
address from_socket(const char* v6_text) {
  in6_addr raw{};
  EXPECT_EQ(::inet_pton(AF_INET6, v6_text, &raw), 1);
  return address(raw);
}

class PasswordAttempts : public ::testing::Test {
protected:
  password_attempts::clock::time_point now{std::chrono::hours(1)};
  password_attempts::now_function clock = [this] { return now; };

  std::size_t warnings_naming(const std::string& text) {
    const auto lines = log.texts(kavrone::log::warning);
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find("refusing password checks from " + text + ":") != std::string::npos;
    }));
  }
  kavrone::test::log_capture log;
};

TEST_F(PasswordAttempts, TenFailuresWithinAMinuteCloseTheAddressUntilTheOldestLeaves) {
  password_attempts attempts(clock);
  const address guesser("192.0.2.7"), other("192.0.2.8");
  const auto first = now;
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(attempts.admit(guesser)) << i;
    attempts.failed(guesser);
    now += 1s;
  }
  EXPECT_FALSE(attempts.admit(guesser));
  EXPECT_FALSE(attempts.admit(guesser));
  EXPECT_TRUE(attempts.admit(other));
  EXPECT_EQ(warnings_naming("192.0.2.7"), 1u);

  // A sliding window: the first failure leaves it, one check is allowed, and its failure
  // closes the address again.
  now = first + 59s;
  EXPECT_FALSE(attempts.admit(guesser));
  now = first + 60s;
  EXPECT_TRUE(attempts.admit(guesser));
  attempts.failed(guesser);
  EXPECT_FALSE(attempts.admit(guesser));
  EXPECT_EQ(warnings_naming("192.0.2.7"), 1u);  // within the minute of the warning
  now = first + 61s;
  EXPECT_TRUE(attempts.admit(guesser));  // and the next one leaves

  // A new run of failures a minute after the warning gets one of its own.
  now = first + 130s;
  for (int i = 0; i < 10; ++i) attempts.failed(guesser);
  EXPECT_FALSE(attempts.admit(guesser));
  EXPECT_FALSE(attempts.admit(guesser));
  EXPECT_EQ(warnings_naming("192.0.2.7"), 2u);

  // Once every failure has left the window, the address is forgotten.
  now = first + 260s;
  EXPECT_TRUE(attempts.admit(guesser));
  EXPECT_TRUE(attempts.admit(other));
  EXPECT_EQ(attempts.size(), 0u);
}

TEST_F(PasswordAttempts, AddressesCountAsTheirHost) {
  const struct {
    address failing;
    address asking;
    bool shared;
  } cases[] = {
      {address("2001:db8:1:2::5"), address("2001:db8:1:2:ffff::9"), true},  // one /64
      {address("2001:db8:1:2::5"), address("2001:db8:1:3::5"), false},
      {from_socket("::ffff:198.51.100.4"), address("198.51.100.4"), true},
      {address("198.51.100.4"), address("198.51.100.5"), false},
  };
  for (const auto& c : cases) {
    password_attempts attempts(clock);
    for (int i = 0; i < 10; ++i) attempts.failed(c.failing);
    EXPECT_FALSE(attempts.admit(c.failing)) << c.failing;
    EXPECT_EQ(attempts.admit(c.asking), !c.shared) << c.failing << " " << c.asking;
  }
}

TEST_F(PasswordAttempts, TheTableStaysWithinItsCapacity) {
  password_attempts attempts(clock, 3);
  const address a("10.0.0.1"), b("10.0.0.2"), c("10.0.0.3"), d("10.0.0.4");
  for (int i = 0; i < 10; ++i) attempts.failed(a);
  now += 1s;
  attempts.failed(b);
  now += 1s;
  attempts.failed(c);
  now += 1s;
  // Full of addresses that failed within the minute: the one that failed longest ago goes.
  for (int i = 0; i < 10; ++i) attempts.failed(d);
  EXPECT_EQ(attempts.size(), 3u);
  EXPECT_TRUE(attempts.admit(a));
  EXPECT_FALSE(attempts.admit(d));

  // Idle addresses go first, however many failures they had.
  now += 61s;
  const address e("10.0.0.5");
  attempts.failed(e);
  EXPECT_EQ(attempts.size(), 1u);
  EXPECT_TRUE(attempts.admit(d));
}

TEST_F(PasswordAttempts, OutsideARequestTheCallerIsTheOneNamed) {
  EXPECT_EQ(password_attempts::caller(address("203.0.113.9")), address("203.0.113.9"));
  EXPECT_EQ(password_attempts::caller().type(), address::type_t::none);
}

}  // namespace
