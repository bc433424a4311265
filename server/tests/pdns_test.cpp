// The public DNS zone client in-process. The request it builds; then, in a network namespace of
// the test's own, python https stand-ins in place of both zone servers (each case's answers,
// every request recorded) and Debian's pdns_server behind stunnel4, with a test certificate
// authority (public_dns_netns_peers.py); and a master built in this process (--demo) that
// updates and withdraws its public name through them.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/application.h"
#include "kavrone/http_connection.h"
#include "kavrone/json.h"
#include "kavrone/tls.h"
#include "libolvane/configuration.h"
#include "libolvane/service.h"
#include "log_capture.h"
#include "loop_support.h"
#include "master/master.h"
#include "master/pdns.h"
#include "namespace_rerun.h"
#include "peer_process.h"
#include "program_peer.h"

namespace {

using namespace std::chrono_literals;
using kavrone::error_t;
using kavrone::test::program_peer;
using kavrone::test::pump_until;
using server::pdns;

// Tests the client that publishes a master's name on two public DNS servers, from the JSON it
// builds to the records a real zone server then gives out. The namespace tests run twice: with
// this variable unset they only start the rerun, and with it set to a folder they do the work
// there. The client takes its settings from the environment, so a test sets them before each use.
// Requests finish on the event loop, so after starting one a test pumps until a callback or a log
// line shows the end.
constexpr char state_variable[] = "OLVANE_PDNS_TEST_STATE";
const std::string peers_script = std::string(SERVER_TEST_DIR) + "/public_dns_netns_peers.py";
const std::string api_key = "pdns-test-api-key-51d2";
// With the closing dot, as the client writes it in requests and log lines, even where a test
// passes the name without it.
const std::string name_text = "front-office.sites.test.";
const std::string one_record =
    R"({"rrsets":[{"name":"front-office.sites.test.","type":"A","ttl":60,"changetype":"REPLACE",)"
    R"("records":[{"content":"10.1.2.3","disabled":false}]}]})";
// A withdrawal is the same REPLACE with an empty record list, not another kind of change.
const std::string no_record =
    R"({"rrsets":[{"name":"front-office.sites.test.","type":"A","ttl":60,"changetype":"REPLACE","records":[]}]})";

std::vector<kavrone::ip::address> addresses(std::initializer_list<const char*> texts) {
  std::vector<kavrone::ip::address> out;
  for (const char* t : texts) out.emplace_back(t);
  return out;
}

// The blanks and the empty entry in the server list are there on purpose: two servers must come
// out of it. Existing values are overwritten, so a call also restores a setting that a test
// removed or changed.
void set_zone_settings(const std::string& key = api_key) {
  ::setenv("OLVANE_PUBLIC_DNS_SERVERS", " 127.0.0.2 ,, 127.0.0.3", 1);
  ::setenv("OLVANE_PUBLIC_DNS_API_KEY", key.c_str(), 1);
  ::setenv("OLVANE_PUBLIC_DOMAIN", "sites.test", 1);
}

// Needs no network: it looks at the parsed settings, the URL and the body, and at an update that
// ends before anything is sent.
TEST(Pdns, RequestAndSettings) {
  set_zone_settings();
  EXPECT_EQ(pdns::servers(), (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));
  EXPECT_TRUE(pdns::configured());
  // The domain is set as "sites.test"; the dot at the end of the zone's name is added by the
  // client.
  EXPECT_EQ(pdns::server_url("127.0.0.2").to_string(),
            "https://127.0.0.2:8009/api/v1/servers/localhost/zones/sites.test.");
  const struct {
    const char* name;
    std::vector<kavrone::ip::address> given;
    // Only the record list differs between cases; the rest of the body is the same text each time.
    std::string records;
  } cases[] = {
      {"front-office.sites.test", addresses({"::1", "10.1.2.3", "fe80::1"}),
       R"([{"content":"10.1.2.3","disabled":false}])"},
      // IPv4 only, in the order given; a name with its dot stays as it is
      {"front-office.sites.test.", addresses({"10.1.2.9", "2001:db8::1", "10.1.2.3"}),
       R"([{"content":"10.1.2.9","disabled":false},{"content":"10.1.2.3","disabled":false}])"},
      {"front-office.sites.test", {}, "[]"},
      {"front-office.sites.test", addresses({"::1"}), "[]"},
  };
  for (const auto& c : cases) {
    const std::string body = pdns::body(dns::dname(c.name), c.given);
    EXPECT_EQ(body, R"({"rrsets":[{"name":"front-office.sites.test.","type":"A","ttl":60,"changetype":"REPLACE",)"
                    R"("records":)" + c.records + "}]}")
        << c.name << " " << c.given.size();
  }

  // Each setting missing turns the client off, and then it sends nothing anywhere.
  for (const char* unset : {"OLVANE_PUBLIC_DNS_SERVERS", "OLVANE_PUBLIC_DNS_API_KEY", "OLVANE_PUBLIC_DOMAIN"}) {
    // Puts all three settings back first, so that exactly one is missing in each round.
    set_zone_settings();
    ::unsetenv(unset);
    EXPECT_FALSE(pdns::configured()) << unset;
    int calls = 0;
    error_t status = error_t::ok;
    // Nothing pumps the loop here, so the callback has to come before the call returns. That is
    // also why it may hold references to the two locals.
    pdns().update_all_servers(dns::dname(name_text), addresses({"10.1.2.3"}), [&](error_t s) {
      ++calls;
      status = s;
    });
    EXPECT_EQ(calls, 1) << unset;
    EXPECT_EQ(status, error_t::not_configured) << unset;
  }
}

// --- in the namespace -------------------------------------------------------------------------

// The peers script in a folder of its own ("zone" or "standins" with two behaviours), ready, and
// the authority it made trusted by this process's TLS clients.
struct peers {
  // The first argument is the script's mode and has to precede the folder, the rest follow it:
  // {"standins", "200", "500"} becomes "standins", folder, "200", "500". An empty list makes at(0)
  // throw.
  peers(const std::string& folder, std::vector<std::string> args)
      : process([&] {
          std::vector<std::string> words = {"/usr/bin/python3", peers_script, args.at(0), folder};
          words.insert(words.end(), args.begin() + 1, args.end());
          return program_peer(words, true);
        }()) {
    // The wait also ends when the script does, so a script that fails early does not cost the full
    // 600 seconds. The second look for "ready" tells the two ends apart, and callers assert on the
    // result.
    ready = pump_until([&] { return process.has("ready") || process.done; }, 600s) && process.has("ready");
    // Has to follow the wait, because ca.pem is written by the script while it starts.
    kavrone::tls::set_authority_file(kavrone::path(folder + "/ca.pem"));
  }
  // The requests the stand-ins recorded, in the order they arrived.
  std::vector<kavrone::any> requests() const {
    // The script prints each request as a line of JSON; lines that do not begin with a brace, such
    // as "ready", are its own messages.
    std::vector<kavrone::any> found;
    for (const auto& line : process.lines)
      if (!line.empty() && line.front() == '{') found.push_back(kavrone::json::inflate(line));
    return found;
  }
  program_peer process;
  bool ready = false;
};

// Only for use in the rerun: with the variable unset getenv returns null, from which no string may
// be built.
std::string folder(const std::string& name) {
  const std::string path = std::string(std::getenv(state_variable)) + "/" + name;
  std::filesystem::create_directories(path);
  return path;
}

// Counts lines, not occurrences: a line that holds the text twice counts once.
std::size_t count(const std::vector<std::string>& lines, const std::string& text) {
  std::size_t n = 0;
  for (const auto& line : lines) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

struct outcome {
  // Tells whether the callback came at all. The status starts as ok, so it means nothing while
  // this is still 0.
  int calls = 0;
  error_t status = error_t::ok;
};

outcome update_both(const std::vector<kavrone::ip::address>& given) {
  // Shared with the callback, because the pump can give up after 300 seconds and a later callback
  // must still find somewhere to write.
  auto result = std::make_shared<outcome>();
  // The pdns object is a temporary, gone before the pump starts, so requests in flight must not
  // depend on it.
  pdns().update_all_servers(dns::dname("front-office.sites.test"), given, [result](error_t s) {
    ++result->calls;
    result->status = s;
  });
  // The result is not checked here: after a time-out calls is still 0, and the caller's check for
  // 1 fails.
  pump_until([&] { return result->calls > 0; }, 300s);
  return *result;
}

// Both servers get the update whatever the other one answers, and the caller hears one joined
// result: ok only when both succeed, otherwise the error of the one that failed.
TEST(Pdns, EachServerGetsOnePatchAndTheOutcomesJoin) {
  if (std::getenv(state_variable) != nullptr) {
    set_zone_settings();
    // A server that accepts and never answers is ended by the client's own time-out.
    kavrone::http::connection::set_request_timeout(3s);
    const struct {
      const char* first;
      const char* second;
      error_t status;
      // An ERROR line each case logs exactly once; none for "".
      std::string error;
    } cases[] = {
        {"together:204", "together:204", error_t::ok, ""},
        {"200", "500", error_t::network_error, "update failed on 127.0.0.3 for name " + name_text + " (500)"},
        {"201", "204", error_t::network_error, "update failed on 127.0.0.2 for name " + name_text + " (201)"},
        {"hang", "204", error_t::timeout, "update failed on 127.0.0.2 for name " + name_text + ": timeout"},
        // nothing listens: the connection's own error
        {"204", "none", error_t::network_error, "update failed on 127.0.0.3 for name " + name_text + ": network error"},
    };
    int n = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.first) + " " + c.second);
      peers stand_ins(folder("case" + std::to_string(++n)), {"standins", c.first, c.second});
      ASSERT_TRUE(stand_ins.ready) << stand_ins.process.output;
      kavrone::test::log_capture capture;
      const outcome o = update_both(addresses({"::1", "10.1.2.3"}));
      EXPECT_EQ(o.calls, 1);
      EXPECT_EQ(o.status, c.status);
      const auto errors = capture.errors();
      // Two checks on purpose: this one rules out a second failure line about the other server,
      // the next one requires the exact text.
      EXPECT_EQ(count(errors, "update failed on"), c.error.empty() ? 0u : 1u) << ::testing::PrintToString(errors);
      if (!c.error.empty()) EXPECT_EQ(count(errors, c.error), 1u) << ::testing::PrintToString(errors);

      const auto requests = stand_ins.requests();
      // A server that never answers has still received and recorded its request; only "none",
      // where nothing listens, leaves a single one.
      ASSERT_EQ(requests.size(), std::string(c.second) == "none" ? 1u : 2u) << stand_ins.process.output;
      for (const auto& r : requests) {
        EXPECT_EQ(r["method"].to_string(), "PATCH");
        EXPECT_EQ(r["path"].to_string(), "/api/v1/servers/localhost/zones/sites.test.");
        EXPECT_EQ(r["headers"]["X-API-Key"].to_string(), api_key);
        EXPECT_EQ(r["body"].to_string(), one_record);
      }
      // Both were in flight at once.
      if (n == 1) EXPECT_TRUE(stand_ins.process.has("together True")) << stand_ins.process.output;
    }
    server::test::end_rerun();
  }
  // The temporary temp_dir lives until this call returns, so the folder is there for as long as
  // the call runs.
  server::test::rerun_in_network_namespace(state_variable, kavrone::test::temp_dir("olvane-pdns-").path());
}

// A master on an in-memory database, built in this process; never destroyed, as the entry
// point keeps it.
server::master* start_master() {
  // The state folder and the site key are put into the environment before the master is built.
  const std::string state = folder("master");
  ::setenv("STATE_DIRECTORY", state.c_str(), 1);
  ::setenv("OLVANE_SITE_KEY", "pdns-test-site-key-0123456789", 1);
  // The count passed to the parser below has to match this array.
  const char* argv[] = {"olvaned", "--master", "--demo", "--log-markers", "server.master"};
  if (!kavrone::application::parse_command_line(5, argv)) return nullptr;
  auto* m = new server::master();
  // A command line or a construction that fails comes back as null, which the test asserts on.
  return m->construction_status() == error_t::ok ? m : nullptr;
}

template <class T>
bool save(server::master& m, T& object) {
  object.changed = true;
  bool saved = false;
  // saved is read right after this, without pumping, so the helper counts on the save settling at
  // once; one that settled later would be reported as failed.
  m.save_object(object, true).then([&saved](kavrone::any&&) { saved = true; }, [](std::error_code) {});
  return saved;
}

void set_site_url(server::master& m, const std::string& url) {
  // The stored configuration is const, so a copy is changed and saved; its other fields stay as
  // they were.
  olvane::configuration::instance([&](const olvane::configuration& stored) {
    olvane::configuration c = stored;
    c.site_url = kavrone::uri(url);
    EXPECT_TRUE(save(m, c));
  });
}

// Runs the master's update to its end (every run it covers).
void update_public_dns(server::master& m) {
  bool done = false;
  // The master reports ok here even when a zone server refused: the 500 and 401 rounds below pass
  // through this check, and their failures show only in the log.
  m.update_public_dns([&done](error_t status) {
    EXPECT_EQ(status, error_t::ok);
    done = true;
  });
  ASSERT_TRUE(pump_until([&] { return done; }, 300s));
}

// Prints the answer lines alone, so that the result can be compared whole.
std::string dig(const char* server) {
  return kavrone::test::run_peer({"/usr/bin/kdig", std::string("@") + server, name_text, "A", "+noall", "+answer",
                                  "+timeout=5", "+retry=3"});
}

// Keeps the full output, because the status stands in the header that dig() above leaves out.
std::string status_of(const char* server) {
  return kavrone::test::run_peer({"/usr/bin/kdig", std::string("@") + server, name_text, "A", "+timeout=5",
                                  "+retry=3"});
}

TEST(Pdns, TheMastersNameOnStandInsAndOnPdns) {
  if (std::getenv(state_variable) != nullptr) {
    set_zone_settings();
    server::master* started = start_master();
    ASSERT_NE(started, nullptr);
    server::master& m = *started;
    // Runs for the whole test, so the counts below add up from one step to the next.
    kavrone::test::log_capture capture;
    // The host in the site URL is the name that gets published; the port has no part in it.
    set_site_url(m, "https://front-office.sites.test:9630");
    {
      peers stand_ins(folder("stand-ins-200-500"), {"standins", "200", "500"});
      ASSERT_TRUE(stand_ins.ready) << stand_ins.process.output;
      olvane::service repeater(0, "rep", olvane::service::repeater_type(), 9630);
      repeater.addresses = addresses({"127.0.0.1", "10.1.2.3"});
      ASSERT_TRUE(save(m, repeater));
      // The run the creation queued, then this one behind it.
      ASSERT_TRUE(pump_until([&] { return count(capture.texts(), "setting " + name_text + " to 10.1.2.3...") == 1; },
                             300s));
      update_public_dns(m);
      const auto errors = capture.errors();
      const std::size_t runs = count(errors, "unable to update corvask dns");
      EXPECT_EQ(runs, 2u);
      EXPECT_EQ(count(errors, "update failed on 127.0.0.3 for name " + name_text + " (500)"), runs);
      EXPECT_EQ(count(errors, "update failed on 127.0.0.2"), 0u);
      for (const auto& r : stand_ins.requests()) EXPECT_EQ(r["body"].to_string(), one_record);
    }
    {
      peers stand_ins(folder("stand-ins-clear"), {"standins", "204", "204"});
      ASSERT_TRUE(stand_ins.ready) << stand_ins.process.output;
      // Takes no callback, so its end is recognised by the log line.
      m.clear_public_dns();
      ASSERT_TRUE(pump_until([&] { return count(capture.texts(), "addresses unset successfully") == 1; }, 300s));
      EXPECT_EQ(count(capture.texts(), "unsetting addresses on " + name_text), 1u);
      const auto requests = stand_ins.requests();
      ASSERT_EQ(requests.size(), 2u);
      for (const auto& r : requests) EXPECT_EQ(r["body"].to_string(), no_record);

      // Without a site URL nothing goes out, for a withdrawal or an update.
      set_site_url(m, "");
      // With no callback to wait for, the update behind it is pumped to its end before the request
      // and log counts are shown to be unchanged.
      m.clear_public_dns();
      update_public_dns(m);
      EXPECT_EQ(stand_ins.requests().size(), 2u);
      EXPECT_EQ(count(capture.texts(), "unsetting addresses on"), 1u);
      // The zone server's part below needs the public name again.
      set_site_url(m, "https://front-office.sites.test:9630");
    }

    peers zone(folder("zone"), {"zone", api_key});
    ASSERT_TRUE(zone.ready) << zone.process.output;
    // The zone server refuses another key, and says so.
    ::setenv("OLVANE_PUBLIC_DNS_API_KEY", "not-the-zone-key", 1);
    update_public_dns(m);
    // One refusal for each of the two addresses. The key was changed in the environment only, so
    // the running master reads it anew for an update.
    EXPECT_EQ(count(capture.errors(), "for name " + name_text + " (401)"), 2u);
    ::setenv("OLVANE_PUBLIC_DNS_API_KEY", api_key.c_str(), 1);
    // Earlier lines stay in the capture, so the next update is measured against this count.
    const std::size_t successes = count(capture.texts(), "addresses set successfully");
    update_public_dns(m);
    EXPECT_EQ(count(capture.texts(), "addresses set successfully"), successes + 1);
    for (const char* server : {"127.0.0.2", "127.0.0.3"}) {
      // The TTL of 60 and the address are those of the request body, now read back over DNS from
      // each server.
      EXPECT_EQ(dig(server), name_text + "\t60\tIN\tA\t10.1.2.3\n") << server;
    }
    m.clear_public_dns();
    ASSERT_TRUE(pump_until([&] { return count(capture.texts(), "addresses unset successfully") == 2; }, 300s));
    for (const char* server : {"127.0.0.2", "127.0.0.3"}) {
      // Once the empty record list has replaced the address, the name itself is gone, not merely
      // without an A record.
      EXPECT_NE(status_of(server).find("status: NXDOMAIN"), std::string::npos) << server;
    }
    server::test::end_rerun();
  }
  server::test::rerun_in_network_namespace(state_variable, kavrone::test::temp_dir("olvane-pdns-master-").path());
}

}  // namespace
