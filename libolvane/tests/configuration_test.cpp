// The configuration record: password digests (coreutils' sha1sum as the outside reference),
// the site URL, the record's reading and checks, the single-instance read, and the settings
// that stand for built-in secrets.
#include "libolvane/configuration.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "kavrone/any.h"
#include "kavrone/database.h"
#include "kavrone/json.h"
#include "libolvane/class_setup.h"
#include "libolvane/settings.h"
#include "log_capture.h"
#include "peer_process.h"

using kavrone::any;
using olvane::configuration;
namespace db = kavrone::database;

namespace {

// Here rather than at file scope, where glibc's error_t (errno.h) would make the name ambiguous.
using kavrone::error_t;

any parse(const std::string& text) { return kavrone::json::inflate(text); }

// Site URLs need the remote-access domain, which is off unless configured.
class public_domain_environment : public ::testing::Environment {
public:
  // The final argument 1 overwrites a value already in the process environment, so the expected
  // host names hold whatever the caller had exported.
  void SetUp() override { ::setenv("OLVANE_PUBLIC_DOMAIN", "sites.example", 1); }
};
// GoogleTest takes ownership of the registered object, so nothing here may delete it.
// Initialization at namespace scope registers it before the tests run, and its SetUp then runs
// ahead of the first test.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new public_domain_environment);

std::string sha1sum(const std::string& text) {
  kavrone::test::temp_file file(text);
  // sha1sum prints the digest first and the file name after it; the first 40 characters are the
  // 160-bit digest in hex.
  return kavrone::test::run_peer({"sha1sum", file.path()}).substr(0, 40);
}

std::string upper(std::string s) {
  // std::toupper is undefined for negative values other than EOF, and a plain char can be
  // negative, hence the detour through unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(ConfigurationPassword, DigestIsLowerCaseSha1AndOnlyThePasswordMatches) {
  const std::string digest = sha1sum("qerub");
  EXPECT_EQ(olvane::hash_password("qerub"), digest);
  // The explicit length 3 keeps the NUL and the byte after it, so a hash that stopped at the NUL
  // would differ from the reference.
  EXPECT_EQ(olvane::hash_password(std::string("a\0b", 3)), sha1sum(std::string("a\0b", 3)));
  // An empty password gives an empty digest, not the SHA-1 of empty input. An empty stored digest
  // therefore has to be refused separately, which the {"", "", false} row below pins down.
  EXPECT_EQ(olvane::hash_password(""), "");

  struct row {
    std::string stored;
    std::string candidate;
    bool match;
  };
  // The comparison is exact: an upper-case digest, one cut to 39 characters and a candidate with a
  // trailing space all fail.
  const row rows[] = {
      {digest, "qerub", true},         {digest, "qerub ", false}, {digest, "", false},
      {upper(digest), "qerub", false}, {"", "", false},           {"", "qerub", false},
      {digest.substr(0, 39), "qerub", false},
  };
  for (const auto& r : rows) {
    configuration c;
    c.admin_password_hash = r.stored;
    EXPECT_EQ(c.check_admin_password(r.candidate), r.match) << "'" << r.stored << "' / '" << r.candidate << "'";
  }
}

TEST(ConfigurationPassword, SettingTheSamePasswordChangesNothingAndTheDigestIsNeverLogged) {
  // Loading from a record leaves changed false, so a later true can only come from the setter.
  configuration c(4, parse(R"({"admin_password_hash": ")" + sha1sum("secret1") + R"("})"));
  ASSERT_FALSE(c.changed);
  c.set_admin_password("secret1");
  EXPECT_FALSE(c.changed);
  c.set_admin_password("secret2");
  EXPECT_TRUE(c.changed);
  EXPECT_TRUE(c.check_admin_password("secret2"));

  // Capturing from debug level upward, and before the log call, lets the loop below see that line.
  kavrone::test::log_capture log(kavrone::log::debug);
  KLOG_INFO("configuration %", c.to_any());
  // Streaming the value directly is a second way to text. The digest is hidden only there: the
  // record itself still carries it, since ReadsAndChecks verifies a password after a round trip
  // through to_any().
  std::ostringstream shown;
  shown << c.to_any();
  EXPECT_EQ(shown.str().find(c.admin_password_hash), std::string::npos);
  for (const auto& line : log.texts()) EXPECT_EQ(line.find(c.admin_password_hash), std::string::npos) << line;
}

TEST(ConfigurationSite, UrlFromTheSiteName) {
  struct row {
    const char* name;
    const char* url;  // "" for an empty uri
  };
  // Letters are lowered and a run of other characters becomes one hyphen, with none left at the
  // ends: " #" in the first name yields a single "-". The two UTF-8 bytes of the last name's first
  // letter vanish the same way, and its literal is split because a hex escape would otherwise
  // swallow the following "be".
  const row rows[] = {
      {"Main Office #2", "https://main-office-2.sites.example:9630"},
      {"", ""},
      {"#!?-.", ""},
      {"\xc3\x9c" "ber\tHaus", "https://ber-haus.sites.example:9630"},
  };
  for (const auto& r : rows) {
    configuration c;
    c.set_site_name(r.name);
    EXPECT_EQ(c.build_site_url().to_string(), r.url) << r.name;
    EXPECT_EQ(c.site_url.to_string(), r.url) << r.name;
  }
  // No remote-access domain configured: no remote-access address.
  ::unsetenv("OLVANE_PUBLIC_DOMAIN");
  {
    // The rows above already used the domain, so an empty URL here shows that the variable is read
    // again and not remembered. It is restored afterwards because the environment's SetUp runs
    // only once, while later tests still need it.
    configuration unset;
    unset.set_site_name("Lab");
    EXPECT_TRUE(unset.site_url.to_string().empty());
  }
  ::setenv("OLVANE_PUBLIC_DOMAIN", "sites.example", 1);

  // The stored URL deliberately differs from the one "Lab" would produce, so its survival proves
  // that setting an unchanged name does not rebuild it.
  configuration c(1, parse(R"({"site_name": "Lab", "site_url": "https://kept.example:1"})"));
  c.set_site_name("Lab");
  EXPECT_FALSE(c.changed);
  EXPECT_EQ(c.site_url.to_string(), "https://kept.example:1");
  c.set_site_name("Lab 2");
  EXPECT_TRUE(c.changed);
  EXPECT_EQ(c.site_url.host, "lab-2.sites.example");
  EXPECT_EQ(c.site_url.port, 9630);
}

TEST(ConfigurationRecord, ReadsAndChecks) {
  configuration c;
  c.site_id = "id-1";
  c.set_site_name("Lab");
  c.company_name = "Co";
  c.set_admin_password("pw");
  c.allow_user_generated_guest_users = true;
  c.job_name_prefix = "J-";
  c.default_location.latitude = 47.5;
  c.advertise_wan_address = true;
  const any record = c.to_any();
  EXPECT_TRUE(configuration::integrity_check(record));
  const configuration back(2, record);
  EXPECT_EQ(back.site_id, "id-1");
  EXPECT_EQ(back.site_name(), "Lab");
  EXPECT_EQ(back.site_url.to_string(), "https://lab.sites.example:9630");
  EXPECT_EQ(back.company_name, "Co");
  EXPECT_TRUE(back.check_admin_password("pw"));
  EXPECT_TRUE(back.allow_user_generated_guest_users);
  EXPECT_EQ(back.job_name_prefix, "J-");
  EXPECT_EQ(back.default_location.latitude, 47.5);
  EXPECT_TRUE(back.advertise_wan_address);

  any text_switch = record;
  // The text "true" is not a boolean: reading falls back to false, although the original record
  // held true, and the integrity check rejects the record.
  text_switch["allow_user_generated_guest_users"] = "true";
  EXPECT_FALSE(configuration(2, text_switch).allow_user_generated_guest_users);
  EXPECT_FALSE(configuration::integrity_check(text_switch));
  // This key alone may be absent among those tried here; each key in the loop below is removed
  // from a fresh copy, so one missing key is enough to fail.
  any no_wan = record;
  no_wan.erase("advertise_wan_address");
  EXPECT_TRUE(configuration::integrity_check(no_wan));
  for (const char* key : {"job_name_prefix", "site_url", "admin_password_hash", "default_location"}) {
    any missing = record;
    missing.erase(key);
    EXPECT_FALSE(configuration::integrity_check(missing)) << key;
  }
  // An unparsable URL reads as empty, and the constructor accepts a record lacking the other keys
  // that integrity_check demands.
  EXPECT_TRUE(configuration(2, parse(R"({"site_url": "not a uri at all"})")).site_url.to_string().empty());
}

class ConfigurationTable : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(manager.open(":memory:")); }
  void TearDown() override { manager.close(); }
  // Kept apart from SetUp so that a test can also run without the table. A failed ASSERT leaves
  // only this helper, not the test that called it.
  void set_up_class() {
    ASSERT_EQ(olvane::setup_database({{"olvane::configuration", &configuration::initialize_class}}), error_t::ok);
  }
  // The manager is one shared instance, so each test must close it for the next to open its own
  // empty in-memory database.
  db::manager& manager = db::manager::instance();
};

TEST_F(ConfigurationTable, InstanceWithoutARowHandsATemporaryDefault) {
  // The case without a table has to come first, since the table stays once created.
  for (bool with_table : {false, true}) {
    if (with_table) set_up_class();
    kavrone::test::log_capture log(kavrone::log::info);
    int calls = 0;
    configuration::instance([&](configuration c) {
      ++calls;
      EXPECT_EQ(c.oid, 0u);
      EXPECT_TRUE(c.site_id.empty());
      EXPECT_TRUE(c.admin_password_hash.empty());
      EXPECT_FALSE(c.check_admin_password(""));
      EXPECT_FALSE(c.allow_user_generated_guest_users);
      EXPECT_EQ(c.default_location.latitude, 0.0);
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(log.count_ending("configuration not found...creating temporary", kavrone::log::warning), 1u);
  }
  // The temporary handed out twice was never stored.
  EXPECT_EQ(olvane::object::count("configuration").get(), 0);
}

TEST_F(ConfigurationTable, InstanceHandsTheLowestOidAndWarnsAboutSeveral) {
  set_up_class();
  for (const char* id : {"first", "second", "third"}) {
    configuration c;
    c.site_id = id;
    ASSERT_EQ(c.insert(), error_t::ok);
  }
  // The rows got oids 1, 2 and 3; moving the first to 100 leaves "second" with the lowest, so
  // insertion order no longer gives the answer.
  ASSERT_EQ(manager.exec("UPDATE configuration SET oid = 100 WHERE oid = 1;"), error_t::ok);
  kavrone::test::log_capture log(kavrone::log::info);
  int calls = 0;
  configuration::instance([&](configuration c) {
    ++calls;
    EXPECT_EQ(c.site_id, "second");
    EXPECT_TRUE(log.texts().empty()) << "the warning comes after the callable";
    // The callable owns its copy; the later read still finding "second" shows that this edit never
    // reaches the row.
    c.site_id = "changed in a copy";
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(log.count_ending("multiple instances (3) of configuration extant", kavrone::log::warning), 1u);

  ASSERT_EQ(manager.exec("DELETE FROM configuration WHERE oid <> 2;"), error_t::ok);
  // The earlier warning must go, or the check for a single row would find it.
  log.clear();
  configuration::instance([](const configuration& c) { EXPECT_EQ(c.site_id, "second"); });
  EXPECT_TRUE(log.texts(kavrone::log::warning).empty());
}

// --- settings ---------------------------------------------------------------------------

class Settings : public ::testing::Test {
protected:
  // Runs after a failed assertion too, so no setting leaks into the next test.
  void TearDown() override {
    ::unsetenv("OLVANE_SETTINGS_FILE");
    ::unsetenv("OLVANE_DEFAULT_ADMIN_PASSWORD");
  }
};

TEST_F(Settings, EnvironmentThenFileThenDefault) {
  kavrone::test::temp_dir dir;
  ::setenv("OLVANE_SETTINGS_FILE", (dir.path() + "/none.json").c_str(), 1);
  // A settings file that does not exist counts as having none.
  EXPECT_EQ(olvane::settings::default_admin_password(), "qerub");

  kavrone::test::temp_file file(R"({"default_admin_password": "from-file", "token_key": 5})");
  ::setenv("OLVANE_SETTINGS_FILE", file.path().c_str(), 1);
  EXPECT_EQ(olvane::settings::default_admin_password(), "from-file");
  // The file key is the variable's name without its OLVANE_ prefix, in lower case.
  EXPECT_EQ(olvane::settings::value("OLVANE_TOKEN_KEY", "dflt"), "5");  // a number reads as its decimal text

  ::setenv("OLVANE_DEFAULT_ADMIN_PASSWORD", "from-env", 1);
  EXPECT_EQ(olvane::settings::default_admin_password(), "from-env");
  ::setenv("OLVANE_DEFAULT_ADMIN_PASSWORD", "", 1);
  // An empty variable counts as unset, so the file's value shows through again.
  EXPECT_EQ(olvane::settings::default_admin_password(), "from-file");
}

TEST_F(Settings, AFileThatDoesNotReadGivesTheDefaultAndIsNotShown) {
  // The text stops inside the string, so neither the quote nor the brace is closed.
  kavrone::test::temp_file file(R"({"default_admin_password": "hunter2-half)");
  ::setenv("OLVANE_SETTINGS_FILE", file.path().c_str(), 1);
  kavrone::test::log_capture log(kavrone::log::debug);
  EXPECT_EQ(olvane::settings::default_admin_password(), "qerub");
  EXPECT_TRUE(log.contains("not a JSON object", kavrone::log::warning));
  // The warning may report the failure but must not quote the file, whose broken text can still
  // hold a password.
  for (const auto& line : log.texts()) EXPECT_EQ(line.find("hunter2"), std::string::npos);

  // 71,680 spaces hold no JSON object, so the default applies again.
  kavrone::test::temp_file big(std::string(70 * 1024, ' '));
  ::setenv("OLVANE_SETTINGS_FILE", big.path().c_str(), 1);
  EXPECT_EQ(olvane::settings::default_admin_password(), "qerub");
}

}  // namespace
