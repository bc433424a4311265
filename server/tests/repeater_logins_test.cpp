// The repeater's client logins and the subnets they make, in-process: a
// server::repeater of the test's own without a master, in a network namespace
// of its own (each test runs this program again inside `unshare -n`). Its
// creations go to a stand-in that answers as the test says (the master's
// refusal, an "already exists", a row that never comes back); rows that "come
// back" are written into the repeater's database here. The program test
// (repeater_logins_netns_test) covers the same logins against a real master.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent_stage.h"
#include "namespace_rerun.h"
#include "kavrone/encrypt.h"
#include "kavrone/json.h"
#include "kavrone/rpc.h"
#include "libolvane/settings.h"
#include "libolvane/site_key.h"
#include "libolvane/subnet.h"
#include "libolvane/user.h"
#include "repeater/repeater.h"

namespace {

using namespace std::chrono_literals;
using kavrone::error_t;
using kavrone::ip::address;
using kavrone::test::log_capture;
using kavrone::test::pump_until;

constexpr const char* inside_flag = "REPEATER_LOGINS_INSIDE";

void in_namespace(const std::function<void()>& body) {
  if (std::getenv(inside_flag) != nullptr) {
    body();
    server::test::end_rerun();
  }
  server::test::rerun_in_network_namespace(inside_flag, "1");
}

kavrone::machine::nif nif(const std::string& ip, const std::string& mask, std::uint32_t flags = 1) {
  kavrone::machine::nif n;
  n.name = "eth" + ip;
  n.ip_address = address(ip);
  n.ip_netmask = address(mask);
  n.flags = flags;
  return n;
}

kavrone::machine machine_of(std::vector<kavrone::machine::nif> nifs, double latitude = 0.0) {
  kavrone::machine m("c-host");
  m.set_nifs(std::move(nifs));
  kavrone::location where;
  where.latitude = latitude;
  where.longitude = latitude == 0.0 ? 0.0 : 7.25;
  m.set_location(where);
  return m;
}

// How the stand-in master answers the creation of a subnet.
enum class answer_t { ok, refused, exists, lost };

// The repeater with its creations answered here: each creation is recorded, and
// answered as `answers` says for its address (ok when not named) with the oid
// 1000 + its number.
class test_repeater : public server::repeater {
 public:
  struct creation {
    std::string address;
    kavrone::location location;
    std::uint64_t oid = 0;
  };

  void create_subnet(const kavrone::any& record, write_completion completion) override {
    const olvane::subnet s(0, record);
    const std::uint64_t oid = 1000 + created.size();
    created.push_back({s.address().to_string(), s.location(), oid});
    const auto found = answers.find(s.address().to_string());
    switch (found == answers.end() ? answer_t::ok : found->second) {
      case answer_t::refused: completion(error_t::invalid_params, 0, 0); return;
      case answer_t::exists: completion(error_t::already_exists, oid, 0); return;
      case answer_t::ok:
      case answer_t::lost: completion(error_t::ok, oid, 0); return;
    }
  }

  // Writes the row of a creation as synchronisation would.
  static void arrive(const creation& c) {
    olvane::subnet s{address(c.address)};
    s.oid = c.oid;
    s.set_location(c.location);
    s.created_logical = s.modified_logical = c.oid;
    EXPECT_EQ(s.insert_cache(), error_t::ok) << c.address;
  }

  std::vector<creation> created;
  std::map<std::string, answer_t> answers;
};

// `arrival_ms`: how long a created subnet is waited for.
test_repeater* start_repeater(const char* arrival_ms = "30000") {
  static kavrone::test::temp_dir state("olvane-repeater-logins-");
  ::setenv("STATE_DIRECTORY", state.path().c_str(), 1);
  ::setenv("OLVANE_SITE_KEY", "repeater-logins-test-site-key-0123456789", 1);
  ::setenv("OLVANE_TOKEN_KEY", "repeater-logins-test-token-key", 1);
  ::setenv("OLVANE_DATABASE_KEY", "repeater-logins-test-database-key", 1);
  ::setenv("OLVANE_SUBNET_ARRIVAL_TIMEOUT_MS", arrival_ms, 1);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  std::vector<const char*> argv = {"olvaned", "--repeater", "--log-throttle", "0", "--log-markers", "server.repeater"};
  EXPECT_TRUE(kavrone::application::parse_command_line(static_cast<int>(argv.size()), argv.data()));
  // Never destroyed: the process ends with it, as olvaned's does.
  auto* r = new test_repeater();
  EXPECT_EQ(r->construction_status(), error_t::ok);
  return r;
}

// The code a maybe_create_subnets call completed with, once it has.
struct completion_seen {
  bool done = false;
  error_t code = error_t::ok;
};

std::shared_ptr<completion_seen> create_for(server::repeater& r, const kavrone::machine& m) {
  auto seen = std::make_shared<completion_seen>();
  r.maybe_create_subnets(m, [seen](error_t code) {
    EXPECT_FALSE(seen->done) << "completed twice";
    seen->done = true;
    seen->code = code;
  });
  return seen;
}

// One interface of each kind that makes no subnet, two that share one, one on
// another network: two creations, each once; the completion waits for both
// rows; the same machine again creates nothing and completes at once.
TEST(RepeaterLogins, EachNewSubnetIsCreatedOnceAndAwaited) {
  in_namespace([] {
    test_repeater& r = *start_repeater();
    log_capture log;
    const kavrone::machine m = machine_of(
        {
            nif("10.0.2.5", "255.255.255.0"),
            nif("fd00::5", "ffff:ffff:ffff:ffff::"),
            nif("169.254.7.7", "255.255.0.0"),
            nif("10.0.7.5", "255.255.255.0", 0),  // down
            nif("127.0.0.1", "255.0.0.0"),
            nif("0.0.0.0", "0.0.0.0"),
            nif("10.0.9.5", "255.255.255.0"),
            nif("10.0.9.6", "255.255.255.0"),
        },
        51.5);
    const auto seen = create_for(r, m);
    ASSERT_EQ(r.created.size(), 2u);
    EXPECT_EQ(r.created[0].address, "10.0.2.0");
    EXPECT_EQ(r.created[1].address, "10.0.9.0");
    EXPECT_EQ(r.created[0].location.latitude, 51.5);
    EXPECT_EQ(r.created[1].location.longitude, 7.25);
    EXPECT_TRUE(log.contains("creating subnet 10.0.2.0...", kavrone::log::info));
    EXPECT_TRUE(log.contains("creating subnet 10.0.9.0...", kavrone::log::info));

    test_repeater::arrive(r.created[0]);
    kavrone::test::pump_for(100ms);
    EXPECT_FALSE(seen->done) << "completed before 10.0.9.0 came back";
    test_repeater::arrive(r.created[1]);
    ASSERT_TRUE(pump_until([seen] { return seen->done; }, 30s));
    EXPECT_EQ(seen->code, error_t::ok);

    const auto again = create_for(r, m);
    EXPECT_TRUE(again->done);
    EXPECT_EQ(again->code, error_t::ok);
    EXPECT_EQ(r.created.size(), 2u);
    EXPECT_FALSE(log.contains("subnet"));
  });
}

// A client that names no location of its own: the subnet takes the repeater's
// machine's. A description past max_interfaces is read no further, and says so.
TEST(RepeaterLogins, LocationFallsBackAndInterfacesAreCapped) {
  in_namespace([] {
    test_repeater& r = *start_repeater();
    log_capture log;
    kavrone::location here;
    here.latitude = 48.25;
    here.longitude = 16.5;
    here.altitude = 170.0;
    kavrone::machine::self().set_location(here);

    std::vector<kavrone::machine::nif> many;
    for (int i = 0; i < 40; ++i) many.push_back(nif("10.1." + std::to_string(i) + ".5", "255.255.255.0"));
    create_for(r, machine_of(many));
    ASSERT_EQ(r.created.size(), server::repeater::max_interfaces);
    EXPECT_EQ(r.created.back().address, "10.1.31.0");
    EXPECT_EQ(r.created.front().location.latitude, 48.25);
    EXPECT_EQ(r.created.front().location.altitude, 170.0);
    EXPECT_TRUE(log.contains("lists 40 interfaces", kavrone::log::warning));
    // Only the first 32 are searched for the peer as well.
    EXPECT_EQ(server::repeater::to_subnet(address("10.1.35.5"), machine_of(many)), address::v4_any());
  });
}

// Each failure reaches the completion and the login goes on: a refusal with its
// code and ERROR line, a creation whose row never comes (timeout), an "already
// exists" whose row is awaited like a new one.
TEST(RepeaterLogins, FailedCreationsReachTheCompletion) {
  in_namespace([] {
    test_repeater& r = *start_repeater("300");
    log_capture log;
    r.answers = {{"10.0.3.0", answer_t::refused},
                 {"10.0.4.0", answer_t::lost},
                 {"10.0.5.0", answer_t::exists},
                 {"10.0.6.0", answer_t::exists}};
    struct row {
      const char* address;
      bool arrives;
      error_t code;
    };
    const row rows[] = {
        {"10.0.3.5", false, error_t::invalid_params},
        {"10.0.4.5", false, error_t::timeout},
        {"10.0.5.5", true, error_t::ok},
        {"10.0.6.5", false, error_t::timeout},
    };
    for (const auto& row : rows) {
      const std::size_t before = r.created.size();
      const auto seen = create_for(r, machine_of({nif(row.address, "255.255.255.0")}));
      ASSERT_EQ(r.created.size(), before + 1) << row.address;
      if (row.arrives) test_repeater::arrive(r.created.back());
      ASSERT_TRUE(pump_until([seen] { return seen->done; }, 30s)) << row.address;
      EXPECT_EQ(seen->code, row.code) << row.address;
    }
    EXPECT_TRUE(log.contains("error creating subnet 10.0.3.0"));
    EXPECT_FALSE(log.contains("error creating subnet 10.0.5.0"));

    // A later failure replaces an earlier one, and a refusal stops no other
    // creation.
    r.answers["10.0.7.0"] = answer_t::refused;
    r.answers["10.0.8.0"] = answer_t::lost;
    const std::size_t before = r.created.size();
    const auto mixed = create_for(r, machine_of({nif("10.0.7.5", "255.255.255.0"), nif("10.0.8.5", "255.255.255.0")}));
    ASSERT_EQ(r.created.size(), before + 2);
    ASSERT_TRUE(pump_until([mixed] { return mixed->done; }, 30s));
    EXPECT_EQ(mixed->code, error_t::timeout);
  });
}

// The peer's interface decides its subnet; one that is down, or missing, gives
// 0.0.0.0 with the ERROR line, and a machine without interfaces gives 0.0.0.0
// silently.
TEST(RepeaterLogins, ToSubnetFindsThePeersInterface) {
  in_namespace([] {
    log_capture log;
    const kavrone::machine m = machine_of({nif("10.0.7.5", "255.255.255.0", 0), nif("10.0.2.5", "255.255.255.0"),
                                           nif("10.0.9.5", "255.255.0.0"), nif("fd00::5", "ffff:ffff::")});
    struct row {
      const char* peer;
      const char* subnet;
      bool logged;
    };
    const row rows[] = {
        {"10.0.2.5", "10.0.2.0", false}, {"10.0.9.5", "10.0.0.0", false}, {"fd00::5", "fd00::", false},
        {"10.0.7.5", "0.0.0.0", true},   {"10.0.2.6", "0.0.0.0", true},
    };
    for (const auto& row : rows) {
      log.clear();
      EXPECT_EQ(server::repeater::to_subnet(address(row.peer), m), address(row.subnet)) << row.peer;
      EXPECT_EQ(log.contains("unable to find subnet address for address " + std::string(row.peer) + " using machine"),
                row.logged)
          << row.peer;
    }
    log.clear();
    EXPECT_EQ(server::repeater::to_subnet(address("10.0.2.5"), kavrone::machine("bare")), address::v4_any());
    EXPECT_TRUE(log.errors().empty());
  });
}

struct login_seen {
  bool done = false;
  error_t code = error_t::ok;
  olvane::auth_token token{7, true, address("1.2.3.4"), address("1.2.3.0"), 1};
  olvane::user user;
};

// The token check after the signature passed, at a chosen instant: its refusals
// with their ERROR lines and empty token and user, the expiry's own instant
// still valid, and a pass that keeps user, administrator and expiry and takes
// the caller's address and subnet.
TEST(RepeaterLogins, TokenCheckTable) {
  in_namespace([] {
    start_repeater();
    log_capture log;
    olvane::user alice("system", "", "alice", "Alice", "guid-alice");
    alice.created_logical = alice.modified_logical = 1;
    ASSERT_EQ(alice.insert(), error_t::ok);
    const olvane::auth_token::ticks now = 17'000'000'000'000'000;
    const address peer("10.0.2.5");
    const address subnet("10.0.2.0");
    struct row {
      const char* what;
      olvane::auth_token presented;
      error_t code;
      std::string line;
    };
    const row rows[] = {
        {"no user", {0, true, peer, subnet, now + 1}, error_t::invalid_params, "no user in token"},
        {"expired a tick ago", {alice.oid, false, peer, subnet, now - 1}, error_t::expired, "expired token"},
        {"no expiry", {alice.oid, false, peer, subnet, 0}, error_t::expired, "expired token"},
        {"unknown user",
         {alice.oid + 50, false, peer, subnet, now + 1},
         error_t::unknown_user,
         "unknown user " + std::to_string(alice.oid + 50)},
        {"expires now", {alice.oid, true, address("10.9.9.9"), address("10.9.9.0"), now}, error_t::ok, ""},
        {"valid", {alice.oid, false, address::v4_any(), address::v4_any(), now + 3600}, error_t::ok, ""},
    };
    for (const auto& row : rows) {
      log.clear();
      login_seen seen;
      server::repeater::check_token_login(row.presented, peer, subnet, now,
                                          [&seen](error_t code, const olvane::auth_token& t, const olvane::user& u) {
                                            seen = {true, code, t, u};
                                          });
      ASSERT_TRUE(seen.done) << row.what;
      EXPECT_EQ(seen.code, row.code) << row.what;
      if (row.code != error_t::ok) {
        EXPECT_TRUE(log.logged(row.line)) << row.what;
        EXPECT_EQ(seen.token, olvane::auth_token()) << row.what;
        EXPECT_EQ(seen.user.oid, 0u) << row.what;
        continue;
      }
      EXPECT_EQ(seen.token,
                olvane::auth_token(alice.oid, row.presented.administrator, peer, subnet, row.presented.expiration_date))
          << row.what;
      EXPECT_EQ(seen.user.name(), "alice") << row.what;
    }
  });
}

// "/conductor/login_token" as a client sends it: the text's signature is
// checked before anything else (a forged token makes no subnet), then the token
// check answers with a signed token for the peer's address and subnet. A
// machine login is refused unread.
TEST(RepeaterLogins, TokenLoginChecksTheSignatureFirst) {
  in_namespace([] {
    // The client's subnet never comes back here: the login goes on after the wait.
    test_repeater& r = *start_repeater("300");
    r.setup_complete_bindings();
    olvane::user alice("system", "", "alice", "Alice", "guid-alice");
    alice.created_logical = alice.modified_logical = 1;
    ASSERT_EQ(alice.insert(), error_t::ok);
    const std::string valid = server::test::site_token(alice.oid, 3600s, true);

    const auto call = [](const kavrone::any& token) {
      kavrone::any message = kavrone::any::object();
      message["jsonrpc"] = "2.0";
      message["id"] = 5;
      message["method"] = "/conductor/login_token";
      kavrone::any params = kavrone::any::array();
      params.push_back(token);
      params.push_back(machine_of({nif("10.0.2.5", "255.255.255.0")}).to_any());
      message["params"] = std::move(params);
      auto response = std::make_shared<kavrone::any>();
      kavrone::rpc::manager::origin from;
      from.peer = kavrone::ip::endpoint(address("10.0.2.5"), 40000);
      kavrone::rpc::manager::shared().dispatch(
          "*", message, [response](kavrone::any& sent, bool) { *response = sent; }, from);
      EXPECT_TRUE(pump_until([response] { return !response->is_null(); }, 30s));
      return *response;
    };

    // The signature's refusals: a byte of the text changed, the same record
    // without "mac", and a record signed under another site key.
    std::string flipped = valid;
    flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';
    kavrone::any bare = olvane::auth_token(valid).to_any();
    const std::string unsigned_text = kavrone::encrypt(kavrone::json::deflate(bare), olvane::settings::token_key());
    olvane::site_key::use("another-site-key-0123456789");
    const std::string foreign = server::test::site_token(alice.oid, 3600s, true);
    olvane::site_key::use("repeater-logins-test-site-key-0123456789");
    for (const std::string& text : {flipped, unsigned_text, foreign}) {
      const kavrone::any refused = call(text);
      EXPECT_EQ(refused["error"]["code"].to_int64(), -32017) << refused;
    }
    EXPECT_TRUE(r.created.empty()) << "a refused token made a subnet";
    EXPECT_EQ(call(5)["error"]["code"].to_int64(), -32602);

    const kavrone::any accepted = call(valid);
    ASSERT_TRUE(accepted["error"].is_null()) << accepted;
    ASSERT_EQ(r.created.size(), 1u);
    EXPECT_EQ(r.created[0].address, "10.0.2.0");
    olvane::auth_token issued;
    ASSERT_EQ(olvane::auth_token::accept(accepted["result"][0].text(), issued), error_t::ok);
    EXPECT_EQ(issued.user, alice.oid);
    EXPECT_TRUE(issued.administrator);
    EXPECT_EQ(issued.address, address("10.0.2.5"));
    EXPECT_EQ(issued.subnet, address("10.0.2.0"));
    EXPECT_EQ(issued.expiration_date, olvane::auth_token(valid).expiration_date);
    EXPECT_EQ(accepted["result"][1]["name"].text(), "alice");

    login_seen root;
    r.login(olvane::role::repeater, "whatever", olvane::version(), kavrone::machine("x"),
            [&root](error_t code, const olvane::auth_token& t, const olvane::user& u) {
              root = {true, code, t, u};
            });
    ASSERT_TRUE(root.done);
    EXPECT_EQ(root.code, error_t::permission_denied);
    EXPECT_EQ(root.token, olvane::auth_token());
  });
}

}  // namespace
