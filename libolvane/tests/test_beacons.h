#pragma once
// A beacon configurator for the tests and the conductor peer: it reaches two beacons
// ("lobby", tx_power -59 as its 32-bit pattern, and "stairs") and records each call as one
// line; configuring a beacon whose uuid is "refuse" fails with permission denied. With `empty`
// set it reaches none. Header-only, run-loop thread only.

#include <functional>
#include <string>
#include <vector>

#include "kavrone/error.h"
#include "libolvane/beacon.h"
#include "libolvane/service.h"

namespace olvane::test {

class test_beacons : public beacon::configurator {
public:
  static std::vector<beacon::device> devices() {
    beacon::device lobby;
    lobby.name = "lobby";
    lobby.model = "B1";
    lobby.version = "1.2";
    lobby.uuid = "f7826da6-4fa2-4e98-8024-bc5b71e0893e";
    lobby.major = 4660;
    lobby.minor = 4294967295u;
    lobby.url = kavrone::uri("https://example.org/lobby");
    lobby.tx_power = static_cast<std::uint32_t>(-59);
    beacon::device stairs;
    stairs.name = "stairs";
    stairs.uuid = "e2c56db5-dffb-48d2-b060-d0f5a71096e0";
    stairs.major = 1;
    stairs.minor = 2;
    return {lobby, stairs};
  }

  void discover_beacons(devices_callback cb) override {
    record("discover_beacons");
    cb(kavrone::error_t::ok, empty ? std::vector<beacon::device>{} : devices());
  }
  void configure_beacon(const beacon::device& d, const olvane::service& s, done_callback cb) override {
    record("configure_beacon " + d.name + " " + s.name + " oid=" + std::to_string(s.oid));
    cb(d.uuid == "refuse" ? kavrone::error_t::permission_denied : kavrone::error_t::ok);
  }

  bool empty = false;
  std::vector<std::string> calls;
  std::function<void(const std::string&)> on_call;

private:
  void record(std::string line) {
    if (on_call) on_call(line);
    calls.push_back(std::move(line));
  }
};

}  // namespace olvane::test
