// The repeater's discover and beacon methods in-process: a server::repeater of the test's own (no
// master: the stored services are written into its database here) whose discover task prints what
// the test gives it in the helper's place. Each test runs this program again inside `unshare -n`,
// where the repeater opens its listeners.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kavrone/application.h"
#include "kavrone/json.h"
#include "kavrone/machine.h"
#include "kavrone/runloop.h"
#include "namespace_rerun.h"
#include "repeater/repeater.h"
#include "repeater_stage.h"

namespace {

using kavrone::error_t;
using kavrone::test::pump_until;
using kavrone::test::temp_dir;

constexpr const char* inside_flag = "REPEATER_DISCOVER_INSIDE";

// A repeater whose discover task prints `printed` and ends with `status`, on later turns of the
// loop as the helper's output comes.
class scripted_repeater : public server::repeater {
public:
  std::vector<kavrone::any> printed;
  std::int32_t status = 0;
  std::vector<std::string> launched;

private:
  void launch_discover(const kavrone::uri& resource, std::function<void(const kavrone::any&)> on_value,
                       std::function<void(std::int32_t)> on_end) override {
    launched.push_back(resource.to_string());
    kavrone::runloop::shared().dispatch([values = printed, code = status, on_value, on_end] {
      for (const auto& v : values) on_value(v);
      on_end(code);
    });
  }
};

class stage {
public:
  stage() : state_("olvane-repeater-discover-") {
    ::setenv("STATE_DIRECTORY", state_.path().c_str(), 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    server::test::use_scenario_keys("repeater-discover");
    std::vector<const char*> argv = {"olvaned", "--repeater", "--log-throttle", "0", "--log-markers", "server.repeater"};
    EXPECT_TRUE(kavrone::application::parse_command_line(static_cast<int>(argv.size()), argv.data()));
    // Never destroyed: the process ends with it, as olvaned's does.
    repeater = new scripted_repeater();
    EXPECT_EQ(repeater->construction_status(), error_t::ok);
  }

  void store(std::uint64_t oid, const std::string& name, const std::string& type, std::int32_t status = 0,
             const std::vector<std::string>& addresses = {}, std::uint16_t port = 0) {
    olvane::service s(oid, name, dns::dname(type), port);
    for (const auto& a : addresses) s.addresses.emplace_back(a);
    s.status = status;
    s.created_logical = s.modified_logical = 1;
    EXPECT_EQ(s.insert_cache(), error_t::ok) << name;
  }

  scripted_repeater* repeater = nullptr;

private:
  temp_dir state_;
};

void on_stage(void (*scenario)(stage&)) {
  if (std::getenv(inside_flag) != nullptr) {
    {
      stage s;
      scenario(s);
    }
    server::test::end_rerun();
  }
  server::test::rerun_in_network_namespace(inside_flag, "1");
}

olvane::auth_token token_of(bool administrator) {
  return olvane::auth_token(7, administrator, kavrone::ip::address::v4_any(), kavrone::ip::address::v4_any(),
                            olvane::auth_token::now() + 3600 * olvane::auth_token::ticks_per_second);
}

// What the helper prints for one share: a service record with its oid.
kavrone::any printed(std::uint64_t oid, const std::string& name, const std::string& type) {
  olvane::service s(oid, name, dns::dname(type), 80);
  kavrone::any value = s.to_any();
  value["oid"] = oid;
  return value;
}

struct discovered {
  error_t code = error_t::ok;
  std::vector<olvane::service> services;
};

std::optional<discovered> discover(server::repeater& r, const olvane::auth_token& token, const std::string& uri) {
  std::optional<discovered> got;
  r.discover(token, kavrone::uri(uri), [&got](error_t code, const std::vector<olvane::service>& found) {
    got = discovered{code, found};
  });
  EXPECT_TRUE(pump_until([&got] { return got.has_value(); }));
  return got;
}

std::vector<std::string> names(const std::vector<olvane::service>& services) {
  std::vector<std::string> out;
  for (const auto& s : services) out.push_back(s.name);
  return out;
}

TEST(RepeaterDiscover, KeepsOnlyNewServicesOfEnabledTypesAtThisMachinesLocation) {
  on_stage([](stage& s) {
    s.store(10, "_http._tcp.", "_dns-meta-service._udp.");
    s.store(11, "_ftp._tcp.", "_dns-meta-service._udp.", -32019);
    s.store(20, "Known", "_http._tcp");
    s.store(21, "Office 1", "_http._tcp");
    kavrone::location here;
    here.latitude = 47.5;
    here.longitude = 8.25;
    kavrone::machine::self().set_location(here);

    scripted_repeater& r = *s.repeater;
    r.printed = {
        printed(0, "Fresh", "_http._tcp"),
        // Names compare without letter case: this one is stored.
        printed(0, "KNOWN", "_http._tcp"),
        // "%" and "_" match only themselves: neither names a stored service.
        printed(0, "Office_1", "_http._tcp"),
        printed(0, "%", "_http._tcp"),
        // An offline meta service, and a type without one.
        printed(0, "Files", "_ftp._tcp"),
        printed(0, "Share", "_smb._tcp"),
        kavrone::json::inflate("[1, 2]"),
    };
    r.status = 0;
    const auto got = discover(r, token_of(true), "http://10.77.0.2:8080/files");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->code, error_t::ok);
    EXPECT_EQ(names(got->services), (std::vector<std::string>{"Fresh", "Office_1", "%"}));
    for (const auto& kept : got->services) {
      EXPECT_EQ(kept.location().latitude, 47.5) << kept.name;
      EXPECT_EQ(kept.location().longitude, 8.25) << kept.name;
    }
    EXPECT_EQ(r.launched, (std::vector<std::string>{"http://10.77.0.2:8080/files"}));
    // Nothing was written.
    for (const std::string name : {"Fresh", "Office_1", "%"}) {
      const auto oid = olvane::service::find_oid(dns::dname("_http._tcp"), name);
      ASSERT_TRUE(oid) << name;
      EXPECT_EQ(oid.get(), 0u) << name;
    }
  });
}

TEST(RepeaterDiscover, AnswersTheTasksStatusAndRefusesAnyoneButAnAdministrator) {
  on_stage([](stage& s) {
    s.store(10, "_http._tcp.", "_dns-meta-service._udp.");
    scripted_repeater& r = *s.repeater;
    r.printed = {printed(0, "Docs", "_http._tcp")};

    r.status = static_cast<std::int32_t>(error_t::invalid_params);
    auto got = discover(r, token_of(true), "ftp://x");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->code, error_t::invalid_params);

    // A user's token starts no task.
    got = discover(r, token_of(false), "http://10.77.0.2:8080/files");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->code, error_t::permission_denied);
    EXPECT_TRUE(got->services.empty());
    EXPECT_EQ(r.launched.size(), 1u);
  });
}

TEST(RepeaterBeacons, SkipsConfiguratorsWithoutAddressAndReportsOneThatCannotBeReached) {
  on_stage([](stage& s) {
    scripted_repeater& r = *s.repeater;
    struct answer {
      error_t code = error_t::ok;
      std::size_t devices = 0;
    };
    std::optional<answer> got;
    const auto ask = [&] {
      got.reset();
      r.discover_beacons([&got](error_t code, const std::vector<olvane::beacon::device>& d) {
        got = answer{code, d.size()};
      });
    };

    // No configurator, then one without address: answered before the call returns.
    ask();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->code, error_t::ok);
    s.store(30, "nowhere", "_olvane-beacon-configurator._tcp");
    ask();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->code, error_t::ok);
    EXPECT_EQ(got->devices, 0u);

    // A closed port: the connection's failure, no devices.
    s.store(31, "closed", "_olvane-beacon-configurator._tcp", 0, {"127.0.0.1"}, 1);
    ask();
    ASSERT_TRUE(pump_until([&got] { return got.has_value(); }));
    EXPECT_EQ(got->code, error_t::network_error);
    EXPECT_EQ(got->devices, 0u);

    std::optional<error_t> configured;
    r.configure_beacon(olvane::beacon::device(), olvane::service(), [&](error_t code) { configured = code; });
    EXPECT_EQ(configured, error_t::not_implemented);
  });
}

}  // namespace
