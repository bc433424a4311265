// Resource identifiers, the reflected secure resource and the service-type check, over an
// object database in memory.

#include "web/resources.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "kavrone/database.h"
#include "kavrone/json.h"
#include "kavrone/logical_clock.h"
#include "libolvane/class_setup.h"
#include "libolvane/host.h"
#include "libolvane/service.h"
#include "libolvane/zones.h"
#include "log_capture.h"

namespace server::web {
namespace {

using kavrone::error_t;
using kavrone::test::log_capture;

// Runs three table-driven checks of the web resource functions against a fresh in-memory object
// database. Each test stores the hosts or meta services it needs through the two helpers, then
// walks rows of input and expected result. The database manager is one shared instance, so every
// test opens it in SetUp and closes it in TearDown, and no rows carry over to the next test.
class WebResources : public ::testing::Test {
protected:
  // Closing first drops a database an earlier test may have left open in the shared manager. A
  // failed ASSERT here keeps the test body from running.
  void SetUp() override {
    auto& manager = kavrone::database::manager::instance();
    manager.close();
    ASSERT_TRUE(manager.open(":memory:"));
    ASSERT_EQ(olvane::setup_database(), error_t::ok);
    kavrone::logical_clock::instance().force_reinitialize(100);
  }
  void TearDown() override { kavrone::database::manager::instance().close(); }

  // Both arguments are pasted into the JSON text unescaped: name must hold no quote or backslash,
  // and nifs must itself be a JSON array. A failed ASSERT leaves only this helper, so the calling
  // test goes on.
  static void store_host(const std::string& name, const std::string& nifs) {
    olvane::host h(0, kavrone::json::inflate(R"({"table":"host","name":")" + name + R"(","display_name":")" + name +
                                             R"(","nifs":)" + nifs + "}"));
    ASSERT_EQ(h.insert(), error_t::ok) << name;
  }
  // The service type goes in the name position of a record whose own type is the meta service
  // type. The status decides the later answer: 0 enables, the nonzero one used below does not.
  static void store_meta(const std::string& type_name, std::int32_t status) {
    olvane::service s(0, type_name, olvane::service::meta_service_type(), 0);
    s.status = status;
    ASSERT_EQ(s.insert(), error_t::ok) << type_name;
  }
};

TEST_F(WebResources, FixupRidReachesOwnZoneHostsByAddress) {
  // The zone as a URI host writes it: without the root's dot.
  std::string zone(olvane::zones::dnssd_zone);
  zone.pop_back();
  store_host("printhost",
             R"([{"name":"lo","ip_address":[127,0,0,1],"flags":3},
                 {"name":"eth0","ip_address":[10,0,0,9],"ip_netmask":[255,255,255,0],"flags":1}])");
  store_host("v6only", R"([{"name":"eth0","ip_address":[32,1,13,184,0,0,0,0,0,0,0,0,0,0,0,1],"flags":1}])");
  // The underscore is a real character of this name, so the lookup must match it literally and
  // still refuse print_ost for printhost.
  store_host("adm_n", R"([{"name":"eth0","ip_address":[10,0,0,77],"flags":1}])");
  struct row {
    std::string rid, expected, error;
  };
  const std::vector<row> rows = {
      {"http://192.168.1.75:9631/services/0", "http://192.168.1.75:9631/msgpackrpc", ""},
      {"http://printhost." + zone + ":9630/services/0", "http://10.0.0.9:9630/msgpackrpc", ""},
      {"https://PRINTHOST." + zone + ":9631/x", "https://10.0.0.9:9631/msgpackrpc", ""},
      // No active IPv4 address: the name stays.
      {"http://v6only." + zone + ":9630/a", "http://v6only." + zone + ":9630/msgpackrpc", ""},
      {"http://nobody." + zone + ":9630/a", "http://nobody.dnssd.olvane:9630/msgpackrpc", "bad host "},
      // "%" and "_" are no wildcards: they name only a host of that very name.
      {"http://%25." + zone + ":9630/a", "http://%25.dnssd.olvane:9630/msgpackrpc", "bad host "},
      {"http://print_ost." + zone + ":9630/a", "http://print_ost.dnssd.olvane:9630/msgpackrpc", "bad host "},
      {"http://adm_n." + zone + ":9630/a", "http://10.0.0.77:9630/msgpackrpc", ""},
      {"http://printhost.olvane:9630/a", "http://printhost.olvane:9630/msgpackrpc", "bad format for host "},
      {"http://a.printhost." + zone + ":9630/a", "http://a.printhost.dnssd.olvane:9630/msgpackrpc", "bad format for host "},
      {"http://printhost.other.olvane:9630/a", "http://printhost.other.olvane:9630/msgpackrpc", "bad format for host "},
      {"http://0.0.0.0:9630/a", "http://0.0.0.0:9630/msgpackrpc", "bad format for host "},
  };
  for (const auto& r : rows) {
    // A new capture for each row, so an error logged by an earlier row cannot satisfy or spoil
    // this one.
    log_capture log;
    const kavrone::uri rid(r.rid);
    // Kept to show that the call leaves its argument unchanged and returns the rewritten URI
    // separately.
    const kavrone::uri before = rid;
    EXPECT_EQ(fixup_rid(rid).to_string(), r.expected) << r.rid;
    EXPECT_TRUE(rid == before) << r.rid;
    if (r.error.empty()) {
      EXPECT_TRUE(log.errors().empty()) << r.rid;
    } else {
      EXPECT_TRUE(log.contains(r.error)) << r.rid;
    }
  }
}

TEST_F(WebResources, ReflectsIPv4EndpointsIntoThePublicDomain) {
  struct row {
    const char* domain;
    const char* address;
    std::uint16_t port;
    error_t code;
    std::string uri;
  };
  const std::vector<row> rows = {
      {"ex.example", "192.168.1.10", 9630, error_t::ok, "wss://192-168-1-10.ex.example:9630/msgpackrpc"},
      {"ex.example", "127.0.0.1", 9631, error_t::ok, "wss://127-0-0-1.ex.example:9631/msgpackrpc"},
      {"ex.example", "::1", 9629, error_t::invalid_params, ""},
      {"", "10.0.0.1", 9629, error_t::not_configured, ""},
  };
  for (const auto& r : rows) {
    ::setenv("OLVANE_PUBLIC_DOMAIN", r.domain, 1);
    log_capture log;
    // Checked right after the call without pumping a loop, so the callback has to run before the
    // function returns, exactly once, on failures too.
    int calls = 0;
    reflect_secure_resource(kavrone::ip::endpoint(kavrone::ip::address(r.address), r.port),
                            [&](error_t code, const kavrone::uri& uri) {
                              ++calls;
                              EXPECT_EQ(code, r.code) << r.address;
                              EXPECT_EQ(uri.to_string(), r.uri) << r.address;
                            });
    EXPECT_EQ(calls, 1);
    if (r.code == error_t::invalid_params) {
      EXPECT_TRUE(log.logged("can only reflect IPv4 addresses"));
    }
  }
  ::unsetenv("OLVANE_PUBLIC_DOMAIN");
}

TEST_F(WebResources, ServiceTypeIsEnabledByItsMetaServiceOnly) {
  store_meta("_ipp._tcp", 0);
  store_meta("_airplay._tcp", -32013);
  store_meta("_a_b._tcp", 0);
  struct row {
    const char* type;
    bool enabled;
  };
  // With _ipp._tcp stored, "_ipp._%" and "_ipp.__cp" would match it if the asked type were used as
  // an SQL LIKE pattern; "_aXb._tcp" would match if the stored _a_b._tcp were the pattern. A
  // trailing root dot makes no difference.
  const std::vector<row> rows = {
      {"_ipp._tcp", true},     {"_ipp._tcp.", true},  {"_airplay._tcp", false}, {"_printer._tcp", false},
      {"%", false},            {"_ipp._%", false},    {"_ipp.__cp", false},     {"_a_b._tcp", true},
      {"_aXb._tcp", false},
  };
  for (const auto& r : rows) EXPECT_EQ(is_service_type_enabled(dns::dname(r.type)), r.enabled) << r.type;
}

}  // namespace
}  // namespace server::web
