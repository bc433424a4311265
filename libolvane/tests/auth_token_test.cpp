// The authentication token: its text form round-trips, texts that are not tokens or that
// have expired are refused, and the text never reaches a log line.
#include "libolvane/auth_token.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

#include "kavrone/encrypt.h"
#include "kavrone/json.h"
#include "libolvane/settings.h"
#include "libolvane/user.h"
#include "libolvane/vocabulary.h"
#include "log_capture.h"

using kavrone::ip::address;
using olvane::auth_token;

namespace {

// Here rather than at file scope, where glibc's error_t (errno.h) would make the name ambiguous.
using kavrone::error_t;

auth_token::ticks now_plus_seconds(std::int64_t s) {
  return std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() +
         s * 10'000'000;
}

// A text whose plain form is `plain`, as a client could send it.
std::string sealed(const std::string& plain) { return kavrone::encrypt(plain, olvane::settings::token_key()); }

TEST(AuthToken, TextFormRoundTripsLosingOnlySubSeconds) {
  const auth_token token(1, true, address("127.0.0.1"), address("127.0.0.0"), now_plus_seconds(60) + 1234567);
  const std::string text = token.to_string();
  const auth_token back(text);
  EXPECT_EQ(back, token);
  EXPECT_EQ(back.user, 1u);
  EXPECT_TRUE(back.administrator);
  EXPECT_EQ(back.address.to_string(), "127.0.0.1");
  EXPECT_EQ(back.subnet.to_string(), "127.0.0.0");
  EXPECT_EQ(back.expiration_date % 10'000'000, 0);

  auth_token accepted;
  EXPECT_EQ(auth_token::accept(text, accepted), error_t::ok);
  EXPECT_EQ(accepted, token);
  EXPECT_EQ(kavrone::decrypt(text, olvane::settings::token_key()), kavrone::json::deflate(token.to_any()));

  const auth_token v6(7, false, address("fe80::1"), address("fe80::"), now_plus_seconds(60));
  EXPECT_EQ(auth_token(v6.to_string()), v6);
  EXPECT_NE(auth_token(v6.to_string()), token);
}

TEST(AuthToken, RefusesTextsThatAreNotTokensAndExpiredTokens) {
  struct row {
    std::string text;
    kavrone::error_t refusal;
  };
  const row rows[] = {
      {"", error_t::bad_token},
      {"!!!not base64!!!", error_t::bad_token},
      {sealed("[1]"), error_t::bad_token},
      {sealed("{"), error_t::bad_token},
      {sealed(R"( {"user": 1})"), error_t::bad_token},  // must start with "{"
      {sealed(R"({"user": 0, "expiration_date": 99999999999})"), error_t::bad_token},
      {sealed(R"({"user": 3})"), error_t::expired},
      {sealed(R"({"user": 3, "expiration_date": "99999999999"})"), error_t::expired},
      {kavrone::encrypt(R"({"user": 3, "expiration_date": 99999999999})", "another key 12"), error_t::bad_token},
      {sealed(R"({"user": "3", "expiration_date": 99999999999})"), error_t::ok},
  };
  for (const auto& r : rows) {
    auth_token out;
    EXPECT_EQ(auth_token::accept(r.text, out), r.refusal) << r.text;
  }
  const auth_token past(5, false, address("10.0.0.1"), address("10.0.0.0"), now_plus_seconds(-2));
  auth_token out;
  EXPECT_EQ(auth_token::accept(past.to_string(), out), error_t::expired);
  EXPECT_TRUE(out.is_expired());
  EXPECT_EQ(out.user, 5u);
  EXPECT_FALSE(auth_token(5, false, address(), address(), now_plus_seconds(5)).is_expired());
  EXPECT_TRUE(auth_token().is_expired());
}

TEST(AuthToken, ReadsRecordsStrictly) {
  auth_token token(std::string_view(sealed(R"({"user": 2, "administrator": 1, "address": [10, 0, 0, 1]})")));
  EXPECT_EQ(token.user, 2u);
  EXPECT_FALSE(token.administrator);
  EXPECT_EQ(token.address.to_string(), "10.0.0.1");
  EXPECT_EQ(token.subnet.type(), address::type_t::none);
  EXPECT_EQ(token.expiration_date, 0);

  const auth_token a(1, false, address("10.0.0.1"), address("10.0.0.0"), 10'000'000 * 100 + 1);
  const auth_token b(1, false, address("10.0.0.1"), address("10.0.0.0"), 10'000'000 * 100 + 9'999'999);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, auth_token(1, false, address("::ffff:10.0.0.1"), address("10.0.0.0"), a.expiration_date));
}

TEST(AuthToken, AdministratorFromTheUsersTag) {
  olvane::user u("System", "", "root", "Root", "g-root");
  u.oid = 12;
  EXPECT_FALSE(auth_token(u, address("10.0.0.1"), address("10.0.0.0"), 0).administrator);
  u.tags.set(olvane::tag_vocabulary::instance().add(std::string(auth_token::administrators_tag)).index);
  const auth_token token(u, address("10.0.0.1"), address("10.0.0.0"), 0);
  EXPECT_TRUE(token.administrator);
  EXPECT_EQ(token.user, 12u);
}

TEST(AuthToken, TheTextNeverReachesALogLine) {
  kavrone::test::log_capture log(kavrone::log::debug);
  const auth_token token(9, true, address("10.0.0.1"), address("10.0.0.0"), now_plus_seconds(60));
  const std::string text = token.to_string();
  KLOG_INFO("token %", token);
  const auth_token bad{std::string_view(sealed("{not json"))};  // logs its error
  EXPECT_EQ(bad.user, 0u);
  EXPECT_TRUE(log.contains("invalid object type", kavrone::log::error));
  for (const auto& line : log.texts()) {
    EXPECT_EQ(line.find(text), std::string::npos) << line;
    EXPECT_EQ(line.find("not json"), std::string::npos) << line;
  }
  std::ostringstream shown;
  shown << token;
  EXPECT_NE(shown.str().find("user 9"), std::string::npos);
}

}  // namespace
