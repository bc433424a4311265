// Beacons: the device's value form, the stub's reading of discover replies, and both ends of
// "/beacon/discover" and "/beacon/configure" against the conductor peer (which binds the test
// configurator), with python3's websockets as a second client.

#include "libolvane/beacon.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/json.h"
#include "libolvane/beacon_methods.h"
#include "log_capture.h"
#include "loop_support.h"
#include "program_peer.h"
#include "test_beacons.h"

namespace {

using namespace std::chrono_literals;
using kavrone::any;
using kavrone::error_t;
using kavrone::test::program_peer;
using kavrone::test::pump_until;
using olvane::beacon::device;

// These tests check how a beacon device turns into a generic value and back, how the stub reads
// discover replies, and how discover and configure calls behave over real connections. The first
// three cases run in process, parsing JSON text or calling a stub that has no connection. The
// later ones start a conductor peer for each test and reach it through its port, first with the
// library's stub and then with a Python client. Replies from the peer arrive only while the loop
// is pumped, so those tests wait before they compare.
any parse(const std::string& json) { return kavrone::json::inflate(json); }

TEST(beacon_device, value_form_round_trips_all_fields_and_negative_power_as_its_pattern) {
  const device lobby = olvane::test::test_beacons::devices().front();
  const any value = lobby.to_any();
  // The value carries the 32-bit pattern as a non-negative 64-bit integer, so -59 goes out as
  // 4294967296 - 59 = 4294967237. Casting back to a signed 32-bit integer recovers -59.
  EXPECT_EQ(value["tx_power"], any(std::int64_t{4294967237}));
  EXPECT_EQ(value["minor"], any(std::int64_t{4294967295}));
  EXPECT_EQ(value["url"], any("https://example.org:443/lobby"));  // the URI writes its port

  const device back(value);
  EXPECT_EQ(back, lobby);
  EXPECT_EQ(static_cast<std::int32_t>(back.tx_power), -59);
}

TEST(beacon_device, tolerant_reading_of_each_member) {
  struct row {
    const char* json;
    std::string name;
    std::uint32_t major;
    std::uint32_t tx_power;
  };
  // Reading never fails: a member that is missing or of an unusable type leaves an empty name or
  // 0. Integers keep their low 32 bits, so 4294967297 (2^32 + 1) reads as 1 and -1 as 4294967295.
  // Scalar names become text, while lists and maps do not.
  const row rows[] = {
      {R"({"uuid": "u"})", "", 0, 0},                                  // no name
      {R"({"name": null, "tx_power": "-59"})", "", 0, 0},              // a string is no integer
      {R"({"name": true, "major": 4294967297})", "true", 1, 0},        // low 32 bits
      {R"({"name": 7, "major": -1, "tx_power": -59})", "7", 4294967295u, 4294967237u},
      {R"({"name": [1], "major": 2.5})", "", 0, 0},
      {R"({"name": {"a": 1}})", "", 0, 0},
      {R"({"name": 1.5})", "1.500000", 0, 0},
      {R"([1, 2])", "", 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.json);
    const device d(parse(r.json));
    EXPECT_EQ(d.name, r.name);
    EXPECT_EQ(d.major, r.major);
    EXPECT_EQ(d.tx_power, r.tx_power);
  }
}

TEST(beacon_stub, reads_discover_replies_of_any_shape) {
  namespace bm = olvane::beacon_methods;
  struct row {
    const char* result;
    error_t code;
    std::size_t devices;
  };
  // The device list is the first element of the outer array, and later elements are ignored. A
  // result of another shape gives no devices but leaves the code as it came, so ok with an empty
  // list is a valid outcome.
  const row rows[] = {
      {R"([[{"name": "a"}, {"name": "b"}]])", error_t::ok, 2},
      {R"([[{"name": "a"}], "extra"])", error_t::ok, 1},
      {R"(null)", error_t::ok, 0},
      {R"({"name": "a"})", error_t::ok, 0},
      {R"([])", error_t::internal_error, 0},
      {R"([{"name": "a"}])", error_t::permission_denied, 0},
      {R"(["a"])", error_t::ok, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.result);
    std::optional<std::pair<error_t, std::size_t>> got;
    bm::discover::read_reply(r.code, "", parse(r.result),
                             [&](error_t code, const std::vector<device>& d) { got.emplace(code, d.size()); });
    // Nothing is pumped here, so the callback must run before read_reply returns; an empty
    // optional means that it never ran.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, r.code);
    EXPECT_EQ(got->second, r.devices);
  }
}

TEST(beacon_stub, without_a_connection_every_call_fails_with_network_error) {
  kavrone::test::log_capture log;
  const auto s = olvane::beacon::make_stub(kavrone::uri("nosuchscheme://127.0.0.1:1/"));
  std::vector<std::string> got;
  s->discover_beacons([&](error_t code, const std::vector<device>& d) {
    got.push_back("discover " + std::to_string(static_cast<int>(code)) + " " + std::to_string(d.size()));
  });
  s->configure_beacon(device(), olvane::service(), [&](error_t code) {
    got.push_back("configure " + std::to_string(static_cast<int>(code)));
  });
  // Both callbacks have already run inside their calls, in call order, with no pumping. A failed
  // discover still hands over a list, an empty one.
  EXPECT_EQ(got, (std::vector<std::string>{"discover -32010 0", "configure -32010"}));
  EXPECT_EQ(log.count_ending("no connection"), 2u);
}

// Each test gets a fresh peer, so the calls counted in its output come from that test alone.
class beacon_peer : public ::testing::Test {
protected:
  void SetUp() override {
    peer = std::make_unique<program_peer>(std::vector<std::string>{std::string(OLVANE_PEER_DIR) + "/olvane_conductor_peer"},
                                          true);
    port = peer->port();
  }
  std::unique_ptr<program_peer> peer;
  std::uint16_t port = 0;
};

TEST_F(beacon_peer, our_stub_round_trips_discover_and_configure) {
  olvane::service printer(31, "Lobby printer", dns::dname("_ipp._tcp"), 631);
  for (const std::string scheme : {"msgpackrpc+wss", "jsonrpc+wss"}) {
    SCOPED_TRACE(scheme);
    const std::string path = scheme == "jsonrpc+wss" ? "/jsonrpc" : "/msgpackrpc";
    const auto s = olvane::beacon::make_stub(kavrone::uri(scheme + "://127.0.0.1:" + std::to_string(port) + path));
    // Optional, so that an empty device list can be told from a reply that has not come.
    std::optional<std::vector<device>> found;
    std::vector<error_t> configured;
    s->discover_beacons([&](error_t code, const std::vector<device>& d) {
      EXPECT_EQ(code, error_t::ok);
      found = d;
    });
    device refused = olvane::test::test_beacons::devices().front();
    // Only the uuid differs from the accepted device, and this value makes the peer answer
    // permission_denied.
    refused.uuid = "refuse";
    s->configure_beacon(olvane::test::test_beacons::devices().front(), printer,
                        [&](error_t code) { configured.push_back(code); });
    s->configure_beacon(refused, printer, [&](error_t code) { configured.push_back(code); });
    // The callbacks write to locals of this iteration, so all three replies must be in before it
    // ends.
    ASSERT_TRUE(pump_until([&] { return found && configured.size() == 2; }));
    EXPECT_EQ(*found, olvane::test::test_beacons::devices());
    EXPECT_EQ(configured, (std::vector<error_t>{error_t::ok, error_t::permission_denied}));
  }
  EXPECT_TRUE(peer->has("call configure_beacon lobby Lobby printer oid=31"));
}

TEST_F(beacon_peer, python_client_sees_the_wire_form_and_invalid_params) {
  ASSERT_EQ(::access("/usr/bin/python3", X_OK), 0);
  program_peer python({"/usr/bin/python3", std::string(OLVANE_TEST_DIR) + "/beacon_client.py", std::to_string(port)},
                      false, true);
  ASSERT_TRUE(python.wait_done()) << python.output;
  // The lists nest twice because the device list is itself the first element of the result. A
  // successful configure reply has neither a result nor an error key.
  const std::vector<std::string> want = {
      "discover keys=id,jsonrpc,result code=0 shape=[[dict,dict]] lobby:4294967237 stairs:0",
      "configure keys=id,jsonrpc code=0",
      "configure-string keys=error,id,jsonrpc code=-32602",
      "configure-refused keys=error,id,jsonrpc code=-32008",
  };
  EXPECT_EQ(python.lines, want) << python.output;
  // The string never reached the configurator: two configure calls only.
  EXPECT_EQ(peer->count_prefix("call configure_beacon"), 2u) << peer->output;
}

}  // namespace
