// The services the agent makes itself, against a real master: the catch-all queue's printer
// service with --vesper-queue, and the sample inventory with --demo (agent_stage.h).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent_stage.h"
#include "kavrone/rpc.h"
#include "libolvane/print_printer.h"
#include "libolvane/service.h"
#include "libolvane/vocabulary.h"

namespace {

using namespace std::chrono_literals;
using kavrone::error_t;
using kavrone::test::pump_until;
using server::test::agent_stage;
using server::test::settle;
using server::test::stored_service;

// Drives a staged agent through two scenarios, each started by run_on_stage with its own option,
// and checks the service rows the agent stored at the master. Rows, set-up runs and replies arrive
// while the loop is pumped, so the waits go through pump_until with a limit of 120s. The steps of
// vesper_queue build on each other: the created row, repeated set-ups, the option switched off,
// the deletion, and last the stopped master, after which no request could succeed. demo compares
// its rows by position, which depends on the sorting in demo_rows.
constexpr const char* inside_flag = "OLVANE_AGENT_VESPER_INSIDE";

// Collects every match instead of stopping at the first, so a queue made twice shows up as a size
// of 2.
std::vector<olvane::service> queues() {
  std::vector<olvane::service> found;
  olvane::service::select_by_type(olvane::service::airprint_type(), [&found](const olvane::service& s) {
    if (server::agent::is_vesper_queue(s)) found.push_back(s);
  });
  return found;
}

bool info_line(agent_stage& st, const std::string& text) { return st.log().contains(text, kavrone::log::info); }

void vesper_queue(agent_stage& st) {
  server::agent& a = st.agent();
  const dns::dname& ipp_type = olvane::service::airprint_type();
  const std::string host_name = kavrone::machine::self().name() + olvane::service::host_suffix();
  const std::string queue_line = "Vesper Queue._ipp._tcp.";

  // The start's set-up made it, after the providers.
  std::optional<olvane::service> row;
  // The lambda stores the row and tests it in one expression, so row holds what ended the wait.
  // The result of pump_until can be dropped because the assertion below tests row itself.
  pump_until([&] { return (row = stored_service("Vesper Queue", ipp_type)).has_value(); }, 120s);
  ASSERT_TRUE(row.has_value()) << "the queue did not come back";
  EXPECT_TRUE(server::agent::is_vesper_queue(*row));
  EXPECT_EQ(row->port, a.port());
  // Pins the number too: the comparison above would still pass if the agent and its row moved to
  // another port together.
  EXPECT_EQ(row->port, 9631);
  EXPECT_EQ(row->agent, a.oid());
  EXPECT_EQ(row->status, 0);
  EXPECT_EQ(row->host.to_string(true), host_name);
  EXPECT_FALSE(row->addresses.empty());
  // The whole list is compared, so an additional tag fails as well as a missing one.
  EXPECT_EQ(olvane::tag_vocabulary::instance().names_of(row->tags), std::vector<std::string>{"$vesper_queue"});
  EXPECT_TRUE(row->acl.none());
  const olvane::print::printer p((*row)["printer"]);
  EXPECT_EQ(p.provider, "System");
  EXPECT_EQ(p.name, "__vesper_queue");
  EXPECT_EQ(p.info, "Vesper Queue");
  EXPECT_EQ(p.make_and_model, "Olvane Vesper Queue");
  EXPECT_EQ(p.bpp, 24);
  EXPECT_TRUE(p.secure);
  EXPECT_FALSE(p.strict || p.release || p.ipp || p.airprint || p.airscan || p.snmp);
  EXPECT_FALSE(st.log().contains("Vesper Queue"));

  // Later runs find it and write nothing: a direct run, and agent.conf touched.
  const std::uint64_t written = row->modified_logical;
  // Forgets the lines of the first creation. The log is not cleared again before the "creating"
  // check below, so that check covers both the direct run and the one agent.conf triggers.
  st.log().clear();
  const auto direct = settle(a.setup_services());
  EXPECT_TRUE(direct.settled && !direct.rejected);
  EXPECT_TRUE(info_line(st, "found " + queue_line));
  // Read before the file is written, so that only a run counted after this point ends the wait.
  const std::uint64_t runs = a.setup_runs();
  std::ofstream(a.configuration_file()) << "{ }";
  EXPECT_TRUE(pump_until([&] { return a.setup_runs() > runs; }, 120s)) << "touching agent.conf ran no set-up";
  EXPECT_FALSE(info_line(st, "creating " + queue_line));
  ASSERT_EQ(queues().size(), 1u);
  EXPECT_EQ(queues().front().oid, row->oid);
  // The same oid rules out a deletion with a new creation, the same modified_logical a rewrite of
  // the row.
  EXPECT_EQ(queues().front().modified_logical, written);

  // Without the option the set-up settles at once and a stored queue stays.
  ASSERT_TRUE(agent_stage::parse({}));
  const auto off = settle(a.setup_vesper_queue());
  EXPECT_TRUE(off.settled && !off.rejected);
  ASSERT_EQ(queues().size(), 1u);
  // Gone from the master, it is not made again while the option is off.
  std::optional<error_t> deleted;
  // The reply and the row's disappearance are awaited separately: an ok status alone does not show
  // that queues() has stopped finding the row.
  a.delete_object(row->to_any(), [&deleted](error_t status) { deleted = status; });
  ASSERT_TRUE(pump_until([&] { return deleted.has_value(); }, 120s));
  EXPECT_EQ(*deleted, error_t::ok);
  ASSERT_TRUE(pump_until([] { return queues().empty(); }, 120s));
  st.log().clear();
  const auto without = settle(a.setup_services());
  EXPECT_TRUE(without.settled && !without.rejected);
  EXPECT_FALSE(info_line(st, "creating " + queue_line));

  // A creation the master cannot take fails the run: the master gone, the request times out.
  ASSERT_TRUE(agent_stage::parse({"--vesper-queue"}));
  // The queue was deleted above and the option is on again, so the next set-up has to create it
  // and therefore needs the master.
  st.stop_master();
  // Keeps the timeout far below the 120s the test waits for the failure line.
  kavrone::rpc::manager::set_request_timeout(3s);
  st.log().clear();
  a.conf_folder_did_change(a.configuration_file(), 0);
  EXPECT_TRUE(pump_until([&] { return st.log().contains("setup_services() failed ("); }, 120s))
      << "the refused creation did not fail the set-up";
  // Shows that the run got as far as the creation and did not fail on something before it.
  EXPECT_TRUE(info_line(st, "creating " + queue_line));
}

TEST(AgentVesper, QueueServiceWithTheOption) {
  server::test::run_on_stage(inside_flag, "AgentVesper.QueueServiceWithTheOption", "agent-vesper",
                             {"--vesper-queue"}, vesper_queue);
}

// --- demo services ----------------------------------------------------------------------------

std::vector<olvane::service> demo_rows(std::uint64_t owner) {
  std::vector<olvane::service> found;
  // These are the three types demo() expects; a demo service of another type would not be counted.
  for (const dns::dname* type : {&olvane::service::http_type(), &olvane::service::airprint_type(),
                                 &olvane::service::airplay_type()}) {
    olvane::service::select_by_type(*type, [&](const olvane::service& s) {
      // Owner and port together pick the demo rows: the catch-all queue, for instance, has the
      // same owner but port 9631.
      if (s.agent == owner && s.port == 80) found.push_back(s);
    });
  }
  // The selection runs type by type, so the rows come grouped by type. Ascending oids bring back
  // the order of reservation, which demo() relies on for its indexes.
  std::sort(found.begin(), found.end(), [](const auto& x, const auto& y) { return x.oid < y.oid; });
  return found;
}

// Compares exactly, without a tolerance: rows of one venue are expected to carry identical values,
// not merely close ones.
bool same_position(const kavrone::location& x, const kavrone::location& y) {
  return x.latitude == y.latitude && x.longitude == y.longitude && x.altitude == y.altitude;
}

void demo(agent_stage& st) {
  server::agent& a = st.agent();
  const std::uint64_t own = a.oid();
  std::vector<olvane::service> rows;
  // Waits for at least 11 rows, while the assertion below wants exactly 11. A surplus therefore
  // fails, and the fixed indexes up to 10 stay in range.
  pump_until([&] { return (rows = demo_rows(own)).size() >= 11; }, 120s);
  ASSERT_EQ(rows.size(), 11u) << "the demo services did not all come back";

  // In the order they were reserved: two web sites, four printers and a receiver in one
  // building, the third web site, three printers of another building.
  const dns::dname& web = olvane::service::http_type();
  const dns::dname& printer = olvane::service::airprint_type();
  const dns::dname& receiver = olvane::service::airplay_type();
  struct shape {
    const dns::dname* type;
    enum { name, address, none } host;
  };
  // Entry i describes rows[i]: 2 to 6 are the first building, 8 to 10 the second, and 0, 1 and 7
  // the web sites.
  const std::vector<shape> expected = {
      {&web, shape::name},          {&web, shape::name},          {&printer, shape::address},
      {&printer, shape::address},   {&printer, shape::address},   {&printer, shape::address},
      {&receiver, shape::address},  {&web, shape::name},          {&printer, shape::none},
      {&printer, shape::none},      {&printer, shape::none},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const olvane::service& s = rows[i];
    EXPECT_TRUE(s.type == *expected[i].type) << i << ": " << s.name << " " << s.type.to_string(true);
    const std::string host = s.host.to_string(true);
    switch (expected[i].host) {
      case shape::name:
        // The address has dots too, so looking for a dot alone would accept it as a name.
        EXPECT_TRUE(host.find('.') != std::string::npos && host != "192.168.1.10.") << s.name << " " << host;
        break;
      case shape::address:
        EXPECT_EQ(host, "192.168.1.10.") << s.name;
        break;
      case shape::none:
        EXPECT_TRUE(s.host == dns::dname()) << s.name << " " << host;
        break;
    }
    EXPECT_FALSE(s.name.empty());
    EXPECT_EQ(s.status, 0) << s.name;
    EXPECT_NE(s.location().latitude, 0.0) << s.name;
    EXPECT_FALSE(server::agent::is_vesper_queue(s)) << s.name;
  }
  // One place per venue: the first building's five share theirs, the second's three theirs.
  for (std::size_t i = 3; i < 7; ++i) EXPECT_TRUE(same_position(rows[i].location(), rows[2].location())) << i;
  // Row 8 is the reference for 9 and 10. Row 7, the third web site, belongs to neither building
  // and is left out of both loops.
  for (std::size_t i = 9; i < 11; ++i) EXPECT_TRUE(same_position(rows[i].location(), rows[8].location())) << i;
  EXPECT_FALSE(same_position(rows[2].location(), rows[8].location()));
  EXPECT_FALSE(same_position(rows[0].location(), rows[1].location()));

  // Another start with --demo adds none.
  st.log().clear();
  a.setup_demo_services();
  EXPECT_FALSE(st.log().contains("creating demo service", kavrone::log::info));
  // Counts again because the log check alone would miss a row added without that line.
  EXPECT_EQ(demo_rows(own).size(), 11u);
}

TEST(AgentVesper, DemoServicesOnce) {
  server::test::run_on_stage(inside_flag, "AgentVesper.DemoServicesOnce", "agent-demo", {"--demo"}, demo);
}

}  // namespace
