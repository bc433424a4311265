// The authentication token: its text form round-trips, texts that are not tokens, that are
// not signed with this process's site key or that have expired are refused, and the text
// never reaches a log line.
#include "libolvane/auth_token.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>

#include "kavrone/encrypt.h"
#include "kavrone/json.h"
#include "libolvane/settings.h"
#include "libolvane/site_key.h"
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

constexpr const char* site_key = "a3f1c09e5b7d2468a3f1c09e5b7d2468a3f1c09e5b7d2468a3f1c09e5b7d2468";

// Every test here runs with the site key above unless it says otherwise.
class AuthToken : public ::testing::Test {
protected:
  void SetUp() override { olvane::site_key::use(site_key); }
  void TearDown() override { olvane::site_key::use(site_key); }
};

// A text whose plain form is `plain`, as a client could send it.
std::string sealed(const std::string& plain) { return kavrone::encrypt(plain, olvane::settings::token_key()); }
// The plain JSON record of a token text.
kavrone::any opened(const std::string& text) {
  return kavrone::json::inflate(kavrone::decrypt(text, olvane::settings::token_key()));
}
std::string resealed(const kavrone::any& record) { return sealed(kavrone::json::deflate(record)); }

TEST_F(AuthToken, TextFormRoundTripsLosingOnlySubSeconds) {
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
  // The five members stay as they were, with the signature beside them.
  kavrone::any record = opened(text);
  EXPECT_EQ(record["mac"].text().size(), 64u);
  record.erase("mac");
  EXPECT_EQ(kavrone::json::deflate(record), kavrone::json::deflate(token.to_any()));

  const auth_token v6(7, false, address("fe80::1"), address("fe80::"), now_plus_seconds(60));
  EXPECT_EQ(auth_token(v6.to_string()), v6);
  EXPECT_NE(auth_token(v6.to_string()), token);
}

TEST_F(AuthToken, AcceptsOnlyTokensSignedWithTheSiteKey) {
  const std::int64_t far = now_plus_seconds(86400 * 365) / 10'000'000;
  const std::string far_text = std::to_string(far);
  const auth_token alice(42, false, address("10.0.0.9"), address("10.0.0.0"), now_plus_seconds(3600));
  const auth_token admin(43, true, address("fe80::9"), address("fe80::"), now_plus_seconds(3600));
  // A machine login's token: the host, administrator, both addresses 0.0.0.0.
  const auth_token host(7, true, address::v4_any(), address::v4_any(), now_plus_seconds(3600));
  kavrone::any copied_mac = opened(alice.to_string());
  copied_mac["user"] = 43;
  kavrone::any upper = opened(alice.to_string());
  std::string mac(upper["mac"].text());
  for (char& c : mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper["mac"] = mac;
  kavrone::any short_mac = opened(alice.to_string());
  short_mac["mac"] = mac.substr(1);
  kavrone::any number_mac = opened(alice.to_string());
  number_mac["mac"] = 1;
  const std::string forged_admin =
      R"({"user":1,"administrator":true,"address":[0,0,0,0],"subnet":[0,0,0,0],"expiration_date":)" + far_text + "}";
  struct row {
    const char* what;
    std::string text;
    kavrone::error_t answer;
  };
  const row rows[] = {
      {"empty", "", error_t::bad_token},
      {"not base64", "!!!not base64!!!", error_t::bad_token},
      {"an array", sealed("[1]"), error_t::bad_token},
      {"not JSON", sealed("{"), error_t::bad_token},
      {"not starting with {", sealed(R"( {"user": 1})"), error_t::bad_token},
      {"zero token", auth_token().to_string(), error_t::bad_token},
      {"forged administrator", sealed(forged_admin), error_t::bad_token},
      {"forged, empty mac", sealed(forged_admin.substr(0, forged_admin.size() - 1) + R"(,"mac":""})"),
       error_t::bad_token},
      {"mac of another token", resealed(copied_mac), error_t::bad_token},
      {"mac in upper case", resealed(upper), error_t::bad_token},
      {"mac one digit short", resealed(short_mac), error_t::bad_token},
      {"mac a number", resealed(number_mac), error_t::bad_token},
      {"under another token key", kavrone::encrypt(kavrone::decrypt(alice.to_string(), olvane::settings::token_key()),
                                                   "another key 12"),
       error_t::bad_token},
      {"signed, user 0", auth_token(0, true, address(), address(), now_plus_seconds(60)).to_string(),
       error_t::bad_token},
      {"signed, expired", auth_token(5, false, address("10.0.0.1"), address(), now_plus_seconds(-2)).to_string(),
       error_t::expired},
      {"user", alice.to_string(), error_t::ok},
      {"administrator", admin.to_string(), error_t::ok},
      {"host", host.to_string(), error_t::ok},
  };
  for (const auto& r : rows) {
    auth_token out(9, true, address("10.0.0.1"), address(), 0);
    EXPECT_EQ(auth_token::accept(r.text, out), r.answer) << r.what;
    if (r.answer == error_t::bad_token) {
      EXPECT_EQ(out, auth_token()) << r.what;  // nothing of a refused text
    }
  }
  auth_token out;
  ASSERT_EQ(auth_token::accept(host.to_string(), out), error_t::ok);
  EXPECT_EQ(out, host);
  ASSERT_EQ(auth_token::accept(admin.to_string(), out), error_t::ok);
  EXPECT_EQ(out, admin);
  EXPECT_EQ(auth_token::accept(auth_token(5, false, address(), address(), now_plus_seconds(-2)).to_string(), out),
            error_t::expired);
  EXPECT_EQ(out.user, 5u);
  EXPECT_TRUE(out.is_expired());
  EXPECT_FALSE(auth_token(5, false, address(), address(), now_plus_seconds(5)).is_expired());
  EXPECT_TRUE(auth_token().is_expired());
}

TEST_F(AuthToken, NoByteOfASignedTokenChangesUnnoticed) {
  const auth_token admin(43, true, address("10.1.2.3"), address("10.1.0.0"), now_plus_seconds(3600));
  const std::string text = admin.to_string();
  const std::string plain = kavrone::decrypt(text, olvane::settings::token_key());
  auth_token out;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    std::string changed = plain;
    changed[i] = static_cast<char>(changed[i] ^ 1);
    EXPECT_EQ(auth_token::accept(sealed(changed), out), error_t::bad_token) << changed;
  }
  // In the text form a change either decodes to the same token (unused base64 bits) or fails.
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string changed = text;
    changed[i] = changed[i] == 'A' ? 'B' : 'A';
    const error_t answer = auth_token::accept(changed, out);
    EXPECT_TRUE(answer == error_t::bad_token || (answer == error_t::ok && out == admin)) << i;
  }
}

TEST_F(AuthToken, TheSiteKeyDecides) {
  const auth_token token(42, false, address("10.0.0.9"), address("10.0.0.0"), now_plus_seconds(3600));
  const std::string ours = token.to_string();
  auth_token out;
  olvane::site_key::use("another site");
  const std::string theirs = token.to_string();
  EXPECT_NE(theirs, ours);
  EXPECT_EQ(auth_token::accept(ours, out), error_t::bad_token);
  EXPECT_EQ(auth_token::accept(theirs, out), error_t::ok);

  // Without a key nothing is accepted, and what is written carries no signature.
  olvane::site_key::use("");
  EXPECT_EQ(auth_token::accept(ours, out), error_t::bad_token);
  EXPECT_EQ(auth_token::accept(theirs, out), error_t::bad_token);
  EXPECT_TRUE(opened(token.to_string())["mac"].is_null());

  // The same key in another process (here: given again) accepts what the first one signed.
  olvane::site_key::use(site_key);
  EXPECT_EQ(auth_token::accept(ours, out), error_t::ok);
  EXPECT_EQ(out, token);
}

// The signature as any peer computes it: HMAC-SHA256 under HMAC-SHA256(site key,
// "olvane auth token") of the compact JSON of the five members in their field order, in
// lower-case hex.
// verify judges the signature alone: what accept refuses for the user or the expiry passes,
// so that its caller can answer those cases itself; anything unsigned or altered does not.
TEST_F(AuthToken, VerifyChecksTheSignatureOnly) {
  const auth_token no_user(0, true, address("10.0.0.9"), address("10.0.0.0"), now_plus_seconds(60));
  const auth_token expired(5, false, address("10.0.0.9"), address("10.0.0.0"), now_plus_seconds(-60));
  const auth_token never(6, false, address(), address(), 0);
  const auth_token valid(7, true, address("10.0.2.5"), address("10.0.2.0"), now_plus_seconds(60));
  kavrone::any unsigned_record = opened(valid.to_string());
  unsigned_record.erase("mac");
  kavrone::any flipped = opened(valid.to_string());
  std::string mac(flipped["mac"].text());
  mac[10] = mac[10] == '0' ? '1' : '0';
  flipped["mac"] = mac;
  struct row {
    const char* what;
    std::string text;
    error_t answer;
    auth_token read;
  };
  const row rows[] = {
      {"user 0", no_user.to_string(), error_t::ok, no_user},
      {"expired", expired.to_string(), error_t::ok, expired},
      {"no expiry", never.to_string(), error_t::ok, never},
      {"valid", valid.to_string(), error_t::ok, valid},
      {"no mac", resealed(unsigned_record), error_t::bad_token, auth_token()},
      {"one mac digit changed", resealed(flipped), error_t::bad_token, auth_token()},
      {"not a token", "garbage", error_t::bad_token, auth_token()},
  };
  for (const auto& r : rows) {
    auth_token out(9, true, address("10.0.0.1"), address(), 0);
    EXPECT_EQ(auth_token::verify(r.text, out), r.answer) << r.what;
    EXPECT_EQ(out, r.read) << r.what;
  }
  // Without a site key nothing verifies, not even what this process signed before.
  const std::string text = valid.to_string();
  olvane::site_key::use("");
  auth_token out;
  EXPECT_EQ(auth_token::verify(text, out), error_t::bad_token);
}

TEST_F(AuthToken, TheSignatureIsTheDocumentedHmac) {
  const auth_token token(42, true, address("10.0.0.9"), address("10.0.0.0"), now_plus_seconds(3600));
  const std::string label = "olvane auth token";
  unsigned char token_key[32];
  unsigned int size = 0;
  HMAC(EVP_sha256(), site_key, static_cast<int>(std::strlen(site_key)),
       reinterpret_cast<const unsigned char*>(label.data()), label.size(), token_key, &size);
  // The five members in the record's field order, whatever order the text form shows.
  const std::string body = R"({"user":42,"administrator":true,"address":[10,0,0,9],"subnet":[10,0,0,0],)"
                           R"("expiration_date":)" +
                           std::to_string(token.expiration_date / 10'000'000) + "}";
  unsigned char mac[32];
  HMAC(EVP_sha256(), token_key, sizeof token_key, reinterpret_cast<const unsigned char*>(body.data()), body.size(),
       mac, &size);
  std::string hex;
  for (const unsigned char b : mac) {
    static constexpr char digits[] = "0123456789abcdef";
    hex += digits[b >> 4];
    hex += digits[b & 0xF];
  }
  EXPECT_EQ(opened(token.to_string())["mac"].text(), hex);
  // The record spelled otherwise (a decimal string for the user) is the same token.
  kavrone::any record = token.to_any();
  record["user"] = "42";
  record["mac"] = hex;
  auth_token out;
  EXPECT_EQ(auth_token::accept(resealed(record), out), error_t::ok);
}

TEST_F(AuthToken, ReadsRecordsStrictly) {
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

TEST_F(AuthToken, AdministratorFromTheUsersTag) {
  olvane::user u("System", "", "root", "Root", "g-root");
  u.oid = 12;
  EXPECT_FALSE(auth_token(u, address("10.0.0.1"), address("10.0.0.0"), 0).administrator);
  u.tags.set(olvane::tag_vocabulary::instance().add(std::string(auth_token::administrators_tag)).index);
  const auth_token token(u, address("10.0.0.1"), address("10.0.0.0"), 0);
  EXPECT_TRUE(token.administrator);
  EXPECT_EQ(token.user, 12u);
}

TEST_F(AuthToken, TheTextNeverReachesALogLine) {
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
