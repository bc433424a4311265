// Which services the master's timed checks accept, in-process: a master on an in-memory
// database (--demo) is built in a forked child with a network namespace of its own (its
// front door opens listeners on every interface), and the scheduling methods are called on
// it directly. A service the checks do not apply to gets its ERROR line and no timer; the
// program tests (master_housekeeping_timers_test) cover what the timers do when they fire.
// The reapers of one loop turn share a transaction: one that fails is undone alone.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_support.h"
#include "kavrone/application.h"
#include "kavrone/database.h"
#include "libolvane/class_setup.h"
#include "libolvane/trash.h"
#include "log_capture.h"
#include "loop_support.h"
#include "master/master.h"
#include "peer_process.h"

namespace {

using kavrone::test::in_child;

struct scheduling_case {
  const char* what;
  const char* type;
  std::int32_t status;
  bool check_pending;
  bool reaper_pending;
  // The start of the ERROR line each scheduling logs; empty when it schedules.
  std::string check_error;
  std::string reaper_error;
};

bool logged(const std::vector<std::string>& errors, const std::string& start) {
  for (const auto& line : errors)
    if (line.find(start) != std::string::npos) return true;
  return false;
}

// A master on an in-memory database in `state`; null when it did not start. Never destroyed,
// as the entry point keeps it: the process ends with the child.
server::master* start_master(const kavrone::test::temp_dir& state) {
  ::setenv("STATE_DIRECTORY", state.path().c_str(), 1);
  ::setenv("OLVANE_SITE_KEY", "master-housekeeping-checks-site-key", 1);
  const char* argv[] = {"olvaned", "--master", "--demo"};
  if (!kavrone::application::parse_command_line(3, argv)) return nullptr;
  auto* m = new server::master();
  return m->construction_status() == kavrone::error_t::ok ? m : nullptr;
}

TEST(MasterHousekeepingChecks, OnlyAnOfflineAgentOrRepeaterGetsTimers) {
  in_child(true, []() -> std::string {
    kavrone::test::temp_dir state("olvane-housekeeping-checks-");
    server::master* started = start_master(state);
    if (started == nullptr) return "the master did not start";
    auto& m = *started;

    constexpr std::int32_t offline = static_cast<std::int32_t>(kavrone::error_t::offline);
    const std::vector<scheduling_case> cases = {
        {"a printer", "_ipp._tcp", offline, false, false, "not an agent: P1,_ipp._tcp.(901)",
         "not an artifact: P1._ipp._tcp. (901)"},
        {"an agent at 0", "_olvane-agent._tcp", 0, false, false,
         "scheduling status check for agent P1,_olvane-agent._tcp.(901) is inappropriate",
         "scheduling reaper for artifact P1._olvane-agent._tcp. (901) is inappropriate"},
        {"a repeater at 0", "_olvane-repeater._tcp", 0, false, false, "not an agent: P1,_olvane-repeater._tcp.(901)",
         "scheduling reaper for artifact P1._olvane-repeater._tcp. (901) is inappropriate"},
        {"a legacy service", "_olvane._tcp", offline, false, false, "not an agent: P1,_olvane._tcp.(901)",
         "not an artifact: P1._olvane._tcp. (901)"},
        {"an offline repeater", "_olvane-repeater._tcp", offline, false, true,
         "not an agent: P1,_olvane-repeater._tcp.(901)", ""},
        {"an offline agent", "_olvane-agent._tcp", offline, true, true, "", ""},
    };
    for (const auto& c : cases) {
      olvane::service s(901, "P1", dns::dname(c.type), 631);
      s.status = c.status;
      kavrone::test::log_capture capture;
      m.schedule_agent_status_check(s);
      m.schedule_artifact_reaper(s);
      const auto errors = capture.errors();
      const std::string where = std::string(" for ") + c.what;
      if (m.agent_status_check_pending(901) != c.check_pending) return "status check pending" + where;
      if (m.artifact_reaper_pending(901) != c.reaper_pending) return "reaper pending" + where;
      if (!c.check_error.empty() && !logged(errors, c.check_error)) return "no line '" + c.check_error + "'" + where;
      if (!c.reaper_error.empty() && !logged(errors, c.reaper_error)) return "no line '" + c.reaper_error + "'" + where;
      const std::size_t expected = (c.check_error.empty() ? 0 : 1) + (c.reaper_error.empty() ? 0 : 1);
      if (errors.size() != expected) return std::to_string(errors.size()) + " ERROR lines" + where;
      m.cancel_agent_status_check(901);
      m.cancel_artifact_reaper(901);
    }
    return "";
  });
}

// Reapers that fire in one turn commit together, and one whose writes fail is undone alone:
// its agent service, trash entry and delete event never appear, while the others' do.
TEST(MasterHousekeepingChecks, OneFailingReapInABatchLeavesTheOthersCommitted) {
  in_child(true, []() -> std::string {
    kavrone::test::temp_dir state("olvane-housekeeping-batch-");
    ::setenv("OLVANE_ARTIFACT_REAPER_DELAY_MS", "1", 1);
    ::setenv("OLVANE_AGENT_STATUS_CHECK_DELAY_MS", "3600000", 1);
    server::master* started = start_master(state);
    if (started == nullptr) return "the master did not start";
    auto& m = *started;

    constexpr std::int32_t offline = static_cast<std::int32_t>(kavrone::error_t::offline);
    const auto store = [&m](const char* name, const char* type, std::uint64_t agent) -> std::uint64_t {
      olvane::service s(0, name, dns::dname(type), 631);
      s.status = offline;
      s.agent = agent;
      bool saved = false;
      m.save_object(s, true).then([&saved](kavrone::any&&) { saved = true; }, [](std::error_code) {});
      return saved ? s.oid : 0;
    };
    std::vector<std::uint64_t> agents, printers;
    for (const char* name : {"PC1", "PC2", "PC3"}) {
      agents.push_back(store(name, "_olvane-agent._tcp", 0));
      printers.push_back(store((std::string(name) + "-printer").c_str(), "_ipp._tcp", agents.back()));
    }
    for (const auto oid : agents)
      if (oid == 0) return "the fixture's services were not stored";
    auto& db = kavrone::database::manager::instance();
    // PC2's reap fails after its agent service and trash entry are written: disowning its
    // printer is refused.
    if (db.exec("CREATE TEMP TRIGGER refuse_disown BEFORE UPDATE ON main.service WHEN old.oid = " +
                std::to_string(printers[1]) + " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;") !=
        kavrone::error_t::ok)
      return "the trigger was not made";
    kavrone::test::pump_until([] { return false; }, std::chrono::milliseconds(50), kavrone::runloop::nowait);

    std::set<std::uint64_t> deleted;
    auto deletes = olvane::listen_delete<olvane::service>([&](const olvane::service& s) { deleted.insert(s.oid); });
    std::vector<bool> ends;
    auto transactions = db.add_transaction_listener([&ends](bool committed) { ends.push_back(committed); });
    kavrone::test::log_capture capture;
    for (std::size_t i = 0; i < agents.size(); ++i) {
      olvane::service s(agents[i], "PC" + std::to_string(i + 1), dns::dname("_olvane-agent._tcp"), 631);
      s.status = offline;
      m.schedule_artifact_reaper(s);
    }
    // Every timer due before the loop's next turn, so that all three fire in it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!kavrone::test::pump_until([&] { return deleted.size() >= 2 && !capture.errors().empty(); },
                                   std::chrono::seconds(120)))
      return "the reaps did not end: " + std::to_string(deleted.size()) + " deleted";
    kavrone::test::pump_until([] { return false; }, std::chrono::milliseconds(50), kavrone::runloop::nowait);

    if (deleted != std::set<std::uint64_t>{agents[0], agents[2]}) return "delete events other than PC1's and PC3's";
    if (ends != std::vector<bool>{true}) return std::to_string(ends.size()) + " transactions instead of one commit";
    bool logged = false;
    for (const auto& line : capture.errors())
      logged |= line.find("reaping artifact PC2._olvane-agent._tcp. (" + std::to_string(agents[1]) + ") failed") !=
                std::string::npos;
    if (!logged) return "no ERROR line for PC2's reap";

    std::set<std::uint64_t> rows;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> owners;  // (printer, agent)
    olvane::object::for_each<olvane::service>([&](const olvane::service& s) {
      rows.insert(s.oid);
      if (s.type == dns::dname("_ipp._tcp")) owners.emplace_back(s.oid, s.agent);
    });
    if (rows.count(agents[0]) != 0 || rows.count(agents[2]) != 0) return "a reaped agent service is still stored";
    if (rows.count(agents[1]) == 0) return "PC2's agent service was deleted";
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected_owners = {
        {printers[0], 0}, {printers[1], agents[1]}, {printers[2], 0}};
    if (owners != expected_owners) return "the printers' agents are not as expected";
    std::set<std::uint64_t> trashed;
    olvane::object::for_each<olvane::trash>([&](const olvane::trash& t) {
      if (t.type == "service") trashed.insert(t.ooid);
    });
    if (trashed != std::set<std::uint64_t>{agents[0], agents[2]}) return "trash entries other than PC1's and PC3's";
    return "";
  });
}

}  // namespace
