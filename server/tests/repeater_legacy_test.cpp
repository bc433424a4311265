// The "/controller/" methods of older clients, in-process: the conversion of a legacy machine
// description (a table), upgrade_key's lines, and, on a server::repeater of the test's own in a
// network namespace of its own (each such test runs this program again inside `unshare -n`),
// the parameter checks and the session table over logins written straight into the secret
// store. The program test (repeater_legacy_netns_test) runs the whole road against a master.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent_stage.h"
#include "namespace_rerun.h"
#include "kavrone/buffer.h"
#include "kavrone/encrypt.h"
#include "kavrone/json.h"
#include "kavrone/keychain.h"
#include "kavrone/rpc.h"
#include "kavrone/sha1.h"
#include "libolvane/settings.h"
#include "markers.h"
#include "repeater/repeater.h"

namespace {

using namespace std::chrono_literals;
using kavrone::any;
using kavrone::error_t;
using kavrone::test::log_capture;
using kavrone::test::pump_until;
using server::repeater;

constexpr const char* inside_flag = "REPEATER_LEGACY_INSIDE";

void in_namespace(const std::function<void()>& body) {
  if (std::getenv(inside_flag) != nullptr) {
    body();
    server::test::end_rerun();
  }
  server::test::rerun_in_network_namespace(inside_flag, "1");
}

repeater* start_repeater() {
  static kavrone::test::temp_dir state("olvane-repeater-legacy-");
  ::setenv("STATE_DIRECTORY", state.path().c_str(), 1);
  ::setenv("OLVANE_SITE_KEY", "repeater-legacy-test-site-key-0123456789", 1);
  ::setenv("OLVANE_TOKEN_KEY", "repeater-legacy-test-token-key", 1);
  ::setenv("OLVANE_DATABASE_KEY", "repeater-legacy-test-database-key", 1);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  std::vector<const char*> argv = {"olvaned", "--repeater", "--log-throttle", "0", "--log-markers", "server.legacy"};
  EXPECT_TRUE(kavrone::application::parse_command_line(static_cast<int>(argv.size()), argv.data()));
  // Never destroyed: the process ends with it, as olvaned's does.
  auto* r = new repeater();
  EXPECT_EQ(r->construction_status(), error_t::ok);
  return r;
}

// The response a request gets through the RPC manager, and the close flag it came with.
struct answered {
  any response;
  bool close = true;
};

answered call(const std::string& method, const any& params) {
  any message = any::object();
  message["jsonrpc"] = "2.0";
  message["id"] = 7;
  message["method"] = method;
  message["params"] = params;
  auto out = std::make_shared<std::optional<answered>>();
  kavrone::rpc::manager::shared().dispatch("*", message,
                                           [out](any& sent, bool close) { *out = answered{sent, close}; });
  EXPECT_TRUE(pump_until([out] { return out->has_value(); }, 30s)) << method;
  return out->value_or(answered{});
}

std::string sha1_of(const std::string& text) {
  kavrone::sha1 digest;
  digest.update(text);
  return digest.final();
}

// --- the conversion ---------------------------------------------------------------------------

const char* const nine_defaults =
    R"("display_name":"","mdnsname":"","description":"",)"
    R"("location":{"latitude":0.0,"longitude":0.0,"altitude":0.0,"size":0.0,"horizontal_accuracy":0.0,)"
    R"("vertical_accuracy":0.0},"memory":0,"name_servers":[],"domains":[],"cores":1)";

TEST(RepeaterLegacy, MachineConversionTable) {
  struct row {
    const char* legacy;
    std::string upgraded;
  };
  const std::string defaults = nine_defaults;
  const std::string zero_nif = R"("display_name":"","ip_address":[0,0,0,0],"ip_netmask":[0,0,0,0],"index":0,"flags":0)";
  const row rows[] = {
      // A text memory has the wrong kind; no "nifs" key without interfaces.
      {R"({"hostname":"pc","memory":"8 GB"})", R"({"name":"pc",)" + defaults + "}"},
      // A dotted address is text, not the byte array the current form needs.
      {R"({"hostname":"pc","nifs":[{"name":"eth0","address":"10.0.0.5"}]})",
       R"({"name":"pc",)" + defaults + R"(,"nifs":[{"name":"eth0",)" + zero_nif + "}]}"},
      {R"({"nifs":"eth0"})", R"({"name":"",)" + defaults + "}"},
      {R"({"nifs":[]})", R"({"name":"",)" + defaults + "}"},
      {"null", R"({"name":"",)" + defaults + "}"},
      {R"(["hostname","pc"])", R"({"name":"",)" + defaults + "}"},
      // Whatever the legacy form says, "domains" is [] and "cores" 1; an element that is no
      // object is an interface of defaults.
      {R"({"hostname":"old-pc","display-name":"Old PC","mdnsname":"old-pc.local","description":"d",)"
       R"("location":{"latitude":1.5},"memory":8,"name-servers":[[10,0,0,1]],"domains":["x"],"cores":4,)"
       R"("nifs":[{"name":"eth0","display-name":"LAN","address":[10,77,0,2],"netmask":[255,255,255,0],)"
       R"("index":2,"flags":1},7]})",
       R"({"name":"old-pc","display_name":"Old PC","mdnsname":"old-pc.local","description":"d",)"
       R"("location":{"latitude":1.5},"memory":8,"name_servers":[[10,0,0,1]],"domains":[],"cores":1,)"
       R"("nifs":[{"name":"eth0","display_name":"LAN","ip_address":[10,77,0,2],"ip_netmask":[255,255,255,0],)"
       R"("index":2,"flags":1},{"name":"",)" + zero_nif + "}]}"},
  };
  for (const row& r : rows) {
    const any upgraded = repeater::upgrade_legacy_machine(kavrone::json::inflate(r.legacy));
    EXPECT_EQ(upgraded, kavrone::json::inflate(r.upgraded))
        << r.legacy << "\n" << kavrone::json::deflate(upgraded);
  }

  // What the session set-up builds from it.
  const kavrone::machine read(repeater::upgrade_legacy_machine(kavrone::json::inflate(rows[6].legacy)));
  EXPECT_EQ(read.name(), "old-pc");
  EXPECT_EQ(read.memory(), 8u);
  EXPECT_EQ(read.cores(), 1u);
  ASSERT_EQ(read.nifs().size(), 2u);
  EXPECT_EQ(read.nifs()[0].ip_address.to_string(), "10.77.0.2");
  EXPECT_EQ(read.nifs()[0].flags, 1u);
}

// Each of the three outcomes has its line, with the kinds as numbers; the key is set in all.
TEST(RepeaterLegacy, UpgradeKeySaysWhatItAssigned) {
  server::markers::legacy.set_enabled(true);
  log_capture log;
  const any legacy = kavrone::json::inflate(R"({"memory":"8 GB","hostname":"pc"})");
  any upgraded = any::object();
  repeater::upgrade_key("machine", legacy, upgraded, "hostname", "name", any::type_t::string, any(""));
  repeater::upgrade_key("machine", legacy, upgraded, "memory", "memory", any::type_t::integer, any(0));
  repeater::upgrade_key("machine", legacy, upgraded, "mdnsname", "mdnsname", any::type_t::string, any("-"));
  repeater::upgrade_key("machine::nif", any(5), upgraded, "flags", "flags", any::type_t::integer, any(0));
  EXPECT_EQ(upgraded, kavrone::json::inflate(R"({"name":"pc","memory":0,"mdnsname":"-","flags":0})"));
  EXPECT_TRUE(log.contains("upgrade machine, new[ name ] = old[ hostname ], value ", kavrone::log::info));
  EXPECT_TRUE(log.contains("value for legacy key memory in machine is type 4 (expected type 2); assigning default 0 "
                           "to key memory",
                           kavrone::log::info));
  EXPECT_TRUE(log.contains("legacy key mdnsname not found in machine; assigning default ", kavrone::log::info));
  EXPECT_TRUE(log.contains("legacy key flags not found in machine::nif", kavrone::log::info));
}

// --- the bindings -----------------------------------------------------------------------------

// Unknown until bound; then a parameter of the wrong kind, or params that are no array, get the
// usual error response alone, with the connection left open and nothing logged.
TEST(RepeaterLegacy, BadParametersGetTheErrorAlone) {
  in_namespace([] {
    repeater& r = *start_repeater();
    EXPECT_EQ(call("/controller/start_session", kavrone::json::inflate(R"(["k"])")).response["error"]["code"], -32601);
    r.setup_legacy_bindings();
    log_capture log;
    struct row {
      const char* method;
      const char* params;
    };
    const row rows[] = {
        {"/controller/login_user", R"(["alice"])"},
        {"/controller/login_user", R"(["alice",5])"},
        {"/controller/login_user", R"({})"},
        {"/controller/login_user", R"({"a":"x","b":"y"})"},
        {"/controller/login_user", R"("ab")"},
        {"/controller/setup_session", R"(["alice","x"])"},
        {"/controller/setup_session", R"([5,{}])"},
        {"/controller/start_session", R"([5])"},
        {"/controller/start_session", R"(["k",1])"},
    };
    for (const row& row : rows) {
      const answered a = call(row.method, kavrone::json::inflate(row.params));
      EXPECT_EQ(a.response["error"]["code"], -32602) << row.method << " " << row.params;
      EXPECT_EQ(a.response["error"]["message"], "invalid params") << row.params;
      EXPECT_FALSE(a.response.is_member("result")) << row.params;
      EXPECT_FALSE(a.close) << row.params;
    }
    for (const std::string& line : log.texts()) EXPECT_EQ(line.find("repeater_legacy.cpp"), std::string::npos) << line;
    // The one-key start is bound with its own count, and answered.
    const answered started = call("/controller/start_session", kavrone::json::inflate(R"(["k"])"));
    EXPECT_EQ(started.response["error"]["code"], -32016);
    EXPECT_EQ(started.response["result"].size(), 2u);
  });
}

// --- the session table ------------------------------------------------------------------------

// A stored login becomes a session under SHA-1(stored text + salt), however its members are
// ordered; the key gives back that very text as often as asked. What cannot become a session
// still gets the salt.
TEST(RepeaterLegacy, SessionsComeFromTheStoredText) {
  in_namespace([] {
    repeater& r = *start_repeater();
    r.setup_legacy_bindings();
    log_capture log;
    log_capture everything;
    auto& store = kavrone::keychain::instance();

    // A valid token whose members come in an order of its own: the signature covers the
    // record, not the text.
    const std::string issued = server::test::site_token(42, 3600s);
    const any record = kavrone::json::inflate(kavrone::decrypt(issued, olvane::settings::token_key()));
    std::string reordered = "{";
    for (const char* member : {"mac", "expiration_date", "subnet", "address", "administrator", "user"}) {
      if (reordered.size() > 1) reordered += ',';
      const any& value = record[member];
      // The writer gives a lone text bare; the mac is hex.
      reordered += "\"" + std::string(member) + "\":" +
                   (value.is_string() ? "\"" + value.to_string() + "\"" : kavrone::json::deflate(value));
    }
    const std::string text = kavrone::encrypt(reordered + "}", olvane::settings::token_key());
    ASSERT_EQ(store.save(repeater::legacy_login_key("alice"), kavrone::buffer(text).to_base64()), error_t::ok);
    ASSERT_EQ(store.save(repeater::legacy_login_key("mallory"), kavrone::buffer("not a token").to_base64()),
              error_t::ok);

    const std::string salt(repeater::legacy_salt);
    const std::string machine = R"({"hostname":"old-pc"})";
    const any setup_params = kavrone::json::inflate(R"(["alice",)" + machine + "]");
    for (int round = 0; round < 2; ++round) {
      const any response = call("/controller/setup_session", setup_params).response;
      EXPECT_EQ(response["result"], kavrone::json::inflate("[\"" + salt + "\"]")) << response;
      EXPECT_FALSE(response.is_member("error")) << response;
    }
    EXPECT_EQ(r.legacy_sessions_size(), 1u);

    const std::string key = sha1_of(text + salt);
    EXPECT_EQ(key, repeater::legacy_session_key(text));
    any key_params = any::array();
    key_params.push_back(key);
    for (int round = 0; round < 2; ++round) {
      const any response = call("/controller/start_session", key_params).response;
      ASSERT_EQ(response["result"].size(), 2u) << response;
      EXPECT_EQ(response["result"][0].to_string(), text);
      EXPECT_EQ(response["result"][1], false);
      EXPECT_FALSE(response.is_member("error"));
    }

    struct row {
      const char* name;
      error_t status;
      const char* line;
    };
    const row rows[] = {
        {"", error_t::not_configured, nullptr},
        {"nobody", error_t::not_exist, "unable to lookup in keychain (not exist)"},
        {"mallory", error_t::not_exist, "unable to inflate token: *** (0)"},
    };
    for (const row& row : rows) {
      log.clear();
      any params = kavrone::json::inflate("[\"\"," + machine + "]");
      params[0] = row.name;
      const any response = call("/controller/setup_session", params).response;
      EXPECT_EQ(response["result"][0].to_string(), salt) << row.name;
      EXPECT_EQ(response["error"]["code"], static_cast<int>(row.status)) << row.name;
      if (row.line) {
        EXPECT_TRUE(log.logged(row.line)) << row.name;
      } else {
        for (const std::string& line : log.errors()) {
          EXPECT_EQ(line.find("repeater_legacy.cpp"), std::string::npos) << row.name << ": " << line;
        }
      }
      EXPECT_TRUE(log.contains("status: ", kavrone::log::info)) << row.name;
    }
    EXPECT_EQ(r.legacy_sessions_size(), 1u);

    log.clear();
    any unknown = any::array();
    unknown.push_back(std::string(40, '0'));
    const any refused = call("/controller/start_session", unknown).response;
    EXPECT_EQ(refused["error"]["code"], -32016);
    EXPECT_EQ(olvane::auth_token(refused["result"][0].to_string()), olvane::auth_token());
    EXPECT_EQ(refused["result"][1], false);
    EXPECT_TRUE(log.logged("unable to find legacy session"));

    // Secrets stay out of the log.
    for (const std::string& line : everything.texts()) {
      EXPECT_EQ(line.find(text), std::string::npos) << line;
      EXPECT_EQ(line.find(key), std::string::npos) << line;
    }
  });
}

}  // namespace
