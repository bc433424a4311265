// The agent's printer discovery as a steady site pays for it: a stand-in print provider (cat
// of a file) reporting 1,000 printers, every one stored already and unchanged, through one
// discovery request of an in-process server::agent to its completion; against the least the
// same answer needs: the provider run to its exit with its output read, select_by_type of the
// stored printer rows, and kavrone::json on each line of the output. Both in the same
// process, in alternating pairs after a warm-up, inside a network namespace of the
// benchmark's own (root), with olvaned --master on another core. Prints the median times,
// the median ratio ours / reference (above 1 is slower) with its range, and the writes the
// measured runs made (0 for a site where nothing changed).
//
// What ours does that the reference does not: it starts the provider through the launcher,
// matches each reported printer against the stored ones by name, reads the stored row again,
// rebuilds the service (host, TXT record, printer record) and compares it with the row, and
// looks for stored printers nobody reported.
//
// DISCOVERY_BENCH_ROUNDS (default 9) sets the measured pairs, DISCOVERY_BENCH_PRINTERS
// (default 1000) the printers.

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "bench_support.h"
#include "kavrone/application.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "libolvane/service.h"
#include "loop_support.h"
#include "netns_support.h"
#include "peer_process.h"
#include "process_support.h"

namespace {

using namespace std::chrono_literals;
using kavrone::test::pump_until;

const dns::dname& printer_type() { return olvane::service::airprint_type(); }

std::string printers_file(const std::string& folder, int count) {
  const std::string path = folder + "/printers.jsonl";
  std::ofstream out(path);
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "Bench Printer %04d", i);
    kavrone::any p = kavrone::any::object();
    p["name"] = std::string(name);
    p["info"] = std::string(name);
    p["make_and_model"] = std::string("Bench Laser 12");
    p["connection"] = std::string("net://10.1.") + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    p["ipp"] = true;
    out << kavrone::json::deflate(p) << "\n";
  }
  return path;
}

// Stored printers, by oid, with their modification clock.
std::map<std::uint64_t, std::uint64_t> stored_printers() {
  std::map<std::uint64_t, std::uint64_t> rows;
  olvane::service::select_by_type(printer_type(),
                                  [&rows](const olvane::service& s) { rows[s.oid] = s.modified_logical; });
  return rows;
}

// One request to its completion, in seconds; negative when it failed or did not end.
double request(server::agent& a) {
  auto done = std::make_shared<int>(0);
  auto status = std::make_shared<kavrone::error_t>(kavrone::error_t::ok);
  const auto begun = std::chrono::steady_clock::now();
  a.discover_printers([done, status](kavrone::error_t e) {
    *status = e;
    *done = 1;
  });
  if (!pump_until([done] { return *done != 0; }, 600s)) return -1;
  const double seconds = bench::since(begun);
  return *status == kavrone::error_t::ok ? seconds : -1;
}

double reference(const std::string& file) {
  const auto begun = std::chrono::steady_clock::now();
  const std::string output = bench::output_of({"/bin/cat", file});
  std::size_t rows = 0;
  olvane::service::select_by_type(printer_type(), [&rows](const olvane::service&) { ++rows; });
  std::size_t values = 0;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) values += kavrone::json::inflate(line).is_object() ? 1 : 0;
  const double seconds = bench::since(begun);
  return rows > 0 && values > 0 ? seconds : -1;
}

}  // namespace

int main() {
  bench::steady_heap();
  if (::unshare(CLONE_NEWNET) != 0 || !bench::loopback_up()) {
    std::printf("discovery_bench: skipped, needs root for a network namespace of its own\n");
    return 0;
  }
  const int rounds = bench::env_int("DISCOVERY_BENCH_ROUNDS", 9);
  const int count = bench::env_int("DISCOVERY_BENCH_PRINTERS", 1000);
  const int master_cpu = bench::core(1);
  const std::string pinned = bench::pin_main_thread();
  const pid_t bus = bench::private_bus();
  if (bus == 0) {
    std::fprintf(stderr, "discovery_bench: no private D-Bus\n");
    return 1;
  }
  kavrone::test::temp_dir master_state("olvane-discovery-bench-master-");
  kavrone::test::temp_dir agent_state("olvane-discovery-bench-agent-");
  kavrone::test::temp_dir files("olvane-discovery-bench-files-");
  ::setenv("OLVANE_SITE_KEY", "discovery-bench-site-key-0123456789", 1);
  ::setenv("OLVANE_TOKEN_KEY", "discovery-bench-token-key", 1);
  ::setenv("OLVANE_DATABASE_KEY", "discovery-bench-database-key", 1);
  ::setenv("OLVANE_API_KEY", "discovery-bench-api-key", 1);
  ::setenv("OLVANE_BEACON_TOOL", (files.path() + "/missing").c_str(), 1);

  bench::spawn_options master_options;
  master_options.quiet = true;
  master_options.die_with_parent = true;
  master_options.cpu = master_cpu;
  master_options.env = {"STATE_DIRECTORY=" + master_state.path()};
  const pid_t master = bench::spawn({OLVANED_PATH, "--master"}, master_options);

  const std::string data = agent_state.path() + "/olvane";
  ::mkdir(data.c_str(), 0700);
  std::ofstream(data + "/hosts.json") << "[\"127.0.0.1\"]";
  ::chmod((data + "/hosts.json").c_str(), 0600);
  ::setenv("STATE_DIRECTORY", agent_state.path().c_str(), 1);
  kavrone::log::init("olvane-discovery-bench");
  // Warnings are not figures.
  kavrone::log::set_level(kavrone::log::error);
  const char* argv[] = {"olvaned", "--agent"};
  kavrone::application::parse_command_line(2, argv);
  // Never destroyed: the process ends with it, as olvaned's does.
  auto* a = new server::agent();
  const auto fail = [&](const char* what) {
    std::fprintf(stderr, "discovery_bench: %s\n", what);
    bench::end_process(master, SIGTERM);
    ::kill(bus, SIGTERM);
    std::fflush(nullptr);
    ::_exit(1);
  };
  if (!pump_until([a] { return a->is_ready() && a->setup_runs() >= 1 && a->oid() != 0; }, 600s))
    fail("the agent did not get ready");

  // The stand-in provider in agent.conf: its service's creation starts discovery, whose first
  // run creates every printer.
  const std::string file = printers_file(files.path(), count);
  std::ofstream(a->configuration_file())
      << R"({"plugins":{"print":[{"name":"Stub","lookup_printers":{"path":"/bin/cat","args":[")" << file
      << R"("]}}]}})";
  a->conf_folder_did_change(a->configuration_file(), 0);
  if (!pump_until([count] { return stored_printers().size() >= static_cast<std::size_t>(count); }, 600s))
    fail("the printers were not all stored");
  // Until two runs in a row leave every row as it was: what the first runs settle (addresses,
  // clocks) is not the steady state.
  for (int settled = 0, tries = 0; settled < 2; ++tries) {
    if (tries > 20) fail("the stored printers keep changing");
    const auto before = stored_printers();
    if (request(*a) < 0) fail("a discovery request failed");
    // The writes of the run come back by synchronisation after its completion.
    pump_until([] { return false; }, 500ms);
    settled = stored_printers() == before ? settled + 1 : 0;
  }

  const auto before = stored_printers();
  const auto result = bench::paired_rounds(
      rounds, 2, [&] { return request(*a); }, [&] { return reference(file); });
  pump_until([] { return false; }, 1s);
  const auto after = stored_printers();
  std::size_t writes = 0;
  for (const auto& [oid, clock] : after) {
    const auto it = before.find(oid);
    writes += it == before.end() || it->second != clock ? 1 : 0;
  }

  const bench::paired& p = result.at(0);
  std::printf("discovery of %d stored, unchanged printers%s: request %.1f ms, provider + select + json %.1f ms, %s "
              "(target at most 5), writes in the measured runs: %zu\n",
              count, pinned.c_str(), p.ours * 1e3, p.reference * 1e3, bench::describe(p).c_str(), writes);
  bench::end_process(master, SIGTERM);
  ::kill(bus, SIGTERM);
  std::fflush(nullptr);
  ::_exit(0);
}
