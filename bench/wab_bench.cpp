// The wide-area DNS-SD server under load, against knotd serving the same names: dnsperf asks
// each, over UDP, for the A records of 1,000 hosts under the DNS-SD zone, the name server's
// A record, and NS and SOA at the DNS-SD zone's apex (one question of each per 1,003 in the
// query file). Ours runs on its fixture program (olvane_wab_peer, one thread), knotd with
// one UDP worker; each server is pinned to a core of its own and dnsperf to a third. After a
// warm-up the rounds alternate (ours, knotd, knotd, ours, ...) and the benchmark prints the
// median ratio of queries per second (ours / knotd; the goal is at least 0.5, for the apex
// scenario below 0.8) and its range.
//
// What knotd does that ours does not: nothing more for these questions. What ours does that
// knotd does not: each answer comes from the object database: a host's addresses are read
// (an SQL query and the decoding of its stored record) on its first question after any
// change of the host table and kept until the next, and so are the name server's, read from
// the machine's own host row; knotd reads a precompiled zone.
//
// A second scenario, "apex", asks only the questions at the zone apexes, NS and SOA of the
// DNS-SD zone and of the server zone, on the same fixture and zones: each answer names the
// name server, whose addresses (the server's own machine) go in the additional section.
//
// A third scenario, "browse", asks each the questions of clients browsing for printers: 200
// printers (IPP services) on 50 subnets, where 20 stored rules (each "printer type, subnet
// tag of one subnet, service tag of one group") give every subnet its own printers; the
// query file holds the PTR browse of every subnet's domain and the SRV and TXT of every
// printer. knotd serves the PTR, SRV, TXT and A records the rules come to, written out.
// What ours does that knotd does not: the first browse of each subnet is a rule-engine query
// (CLIPS matches the rules against the subnet's query, each answered service is read from
// the object database, and the query is torn down) and the first SRV and TXT of a printer
// read its row; later identical questions are answered from what was answered then, kept
// until any change of the services, subnets, users, rules or hosts, or of the engine's
// working memory, and the same reply bytes are reused with the question's id. knotd keeps
// no such dependency: its zone is fixed.
//
// WAB_BENCH_ROUNDS (default 5) and WAB_BENCH_SECONDS (default 3) set the rounds and the
// length of each dnsperf run; WAB_PEER the fixture program; WAB_BENCH_KEEP keeps the folder.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "bench_support.h"
#include "process_support.h"

namespace {

constexpr int hosts = 1000;
// The browse scenario.
constexpr int printers = 200;
constexpr int subnets = 50;
constexpr int rules = 20;

// Subnet s is 10.20.s.1 (browse domain 1.s.20.10.dnssd.olvane.); rule r covers the subnets
// s with s % rules == r and the printers of group r (printer p is in group p % rules), so a
// subnet browses 10 printers and 2 or 3 subnets share each rule.
std::string printer_name(int p) { return "printer-" + std::to_string(p); }
std::string subnet_domain(int s) { return "1." + std::to_string(s) + ".20.10.dnssd.olvane."; }
std::string printer_address(int p) { return "10.30." + std::to_string(p / 250) + "." + std::to_string(p % 250 + 1); }
const std::string printer_txt = "rp=ipp/print";

// A UDP query for ns1.server.olvane. A answered now.
bool answers(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  static const unsigned char query[] = {0x12, 0x34, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                        3,    'n',  's',  '1',  6,    's',  'e',  'r',  'v',  'e',  'r',  6,
                                        'o',  'l',  'v',  'a',  'n',  'e',  0,    0x00, 0x01, 0x00, 0x01};
  bool ok = false;
  if (::sendto(fd, query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
      static_cast<ssize_t>(sizeof query)) {
    pollfd p{fd, POLLIN, 0};
    unsigned char reply[1024];
    ok = ::poll(&p, 1, 200) == 1 && ::recv(fd, reply, sizeof reply, 0) > 12;
  }
  ::close(fd);
  return ok;
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
void write_knot_conf(const std::string& folder, std::uint16_t port);

void write_fixture(const std::string& folder, std::uint16_t port) {
  std::string host_list;
  for (int i = 0; i < hosts; ++i) {
    host_list += std::string(i ? "," : "") + "{\"name\":\"host" + std::to_string(i) + "\",\"nifs\":[[\"eth0\",\"10.1." +
                 std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "\",1]]}";
  }
  // 127.0.0.2 stands for the machine's network address: listened on, and answered for ns1.
  write_file(folder + "/fixture.json",
             "{\"self\":{\"name\":\"srv\",\"nifs\":[[\"lo\",\"127.0.0.1\",3],[\"lo\",\"127.0.0.2\",1]]},"
             "\"hosts\":[" + host_list + "],\"ports\":[" + std::to_string(port) + "],\"multicast\":false}");
}

void write_browse_fixture(const std::string& folder, std::uint16_t port) {
  std::string services, hosts_list, subnet_list, rule_list;
  for (int p = 0; p < printers; ++p) {
    services += std::string(p ? "," : "") + "{\"name\":\"" + printer_name(p) +
                "\",\"type\":\"_ipp._tcp.\",\"host\":\"pc" + std::to_string(p) +
                ".dnssd.olvane.\",\"addresses\":[\"" + printer_address(p) +
                "\"],\"priority\":0,\"weight\":0,\"status\":0,\"port\":631,\"tags\":[\"group" +
                std::to_string(p % rules) + "\"],\"txt\":[\"" + printer_txt + "\"]}";
  }
  for (int s = 0; s < subnets; ++s) subnet_list += std::string(s ? "," : "") + "\"10.20." + std::to_string(s) + ".1\"";
  for (int r = 0; r < rules; ++r) {
    std::string subnet_leaves;
    for (int s = r; s < subnets; s += rules) {
      // One rule per subnet of the group: a leaf cannot say "one of".
      rule_list += std::string(rule_list.empty() ? "" : ",") + "{\"name\":\"rule" + std::to_string(r) + "-" +
                   std::to_string(s) + "\",\"leaves\":[[0,\"_ipp._tcp.\"],[7,\"subnet:10.20." +
                   std::to_string(s) + ".1\"],[6,\"group" + std::to_string(r) + "\"]]}";
    }
  }
  write_file(folder + "/fixture.json",
             "{\"self\":{\"name\":\"srv\",\"nifs\":[[\"lo\",\"127.0.0.1\",3],[\"lo\",\"127.0.0.2\",1]]},"
             "\"hosts\":[],\"services\":[" + services + "],\"metas\":[\"_ipp._tcp.\"],\"subnets\":[" +
                 subnet_list + "],\"rules\":[" + rule_list + "],\"ports\":[" + std::to_string(port) +
                 "],\"multicast\":false}");
}

void write_browse_knot(const std::string& folder, std::uint16_t port) {
  const std::string soa = " 3600 IN SOA ns1 admin 1 3600 600 86400 3600\n";
  std::string dnssd = "$ORIGIN dnssd.olvane.\n@" + soa + "@ 3600 IN NS ns1\nns1 60 IN A 127.0.0.2\n";
  for (int s = 0; s < subnets; ++s) {
    for (int p = s % rules; p < printers; p += rules) {
      dnssd += "_ipp._tcp." + subnet_domain(s) + " 60 IN PTR " + printer_name(p) + "._ipp._tcp\n";
    }
  }
  for (int p = 0; p < printers; ++p) {
    dnssd += printer_name(p) + "._ipp._tcp 3600 IN SRV 0 0 631 pc" + std::to_string(p) + "\n";
    dnssd += printer_name(p) + "._ipp._tcp 60 IN TXT \"" + printer_txt + "\"\n";
    dnssd += "pc" + std::to_string(p) + " 60 IN A " + printer_address(p) + "\n";
  }
  write_file(folder + "/dnssd.zone", dnssd);
  write_file(folder + "/server.zone", "$ORIGIN server.olvane.\n@ 3600 IN SOA ns1 admin 1 3600 600 86400 3600\n"
                                      "@ 3600 IN NS ns1\nns1 3600 IN A 127.0.0.2\n");
  write_knot_conf(folder, port);
}

void write_browse_queries(const std::string& path) {
  std::string q;
  for (int s = 0; s < subnets; ++s) q += "_ipp._tcp." + subnet_domain(s) + " PTR\n";
  for (int p = 0; p < printers; ++p) {
    q += printer_name(p) + "._ipp._tcp.dnssd.olvane. SRV\n";
    q += printer_name(p) + "._ipp._tcp.dnssd.olvane. TXT\n";
  }
  write_file(path, q);
}

void write_knot(const std::string& folder, std::uint16_t port) {
  const std::string soa = " 3600 IN SOA ns1 admin 1 3600 600 86400 3600\n";
  std::string dnssd = "$ORIGIN dnssd.olvane.\n@" + soa + "@ 3600 IN NS ns1\nns1 60 IN A 127.0.0.2\n";
  for (int i = 0; i < hosts; ++i) {
    dnssd += "host" + std::to_string(i) + " 3600 IN A 10.1." + std::to_string(i / 250) + "." +
             std::to_string(i % 250 + 1) + "\n";
  }
  write_file(folder + "/dnssd.zone", dnssd);
  write_file(folder + "/server.zone",
             "$ORIGIN server.olvane.\n@" + soa + "@ 3600 IN NS ns1\nns1 3600 IN A 127.0.0.2\n");
  write_knot_conf(folder, port);
}

void write_knot_conf(const std::string& folder, std::uint16_t port) {
  std::string conf = "server:\n  rundir: \"" + folder + "\"\n  listen: 127.0.0.1@" + std::to_string(port) + "\n";
  conf += "  udp-workers: 1\n  tcp-workers: 1\n  background-workers: 1\n";
  conf += "database:\n  storage: \"" + folder + "\"\nlog:\n  - target: stderr\n    any: error\n";
  conf += "zone:\n  - domain: dnssd.olvane.\n    file: \"" + folder + "/dnssd.zone\"\n";
  conf += "  - domain: server.olvane.\n    file: \"" + folder + "/server.zone\"\n";
  write_file(folder + "/knot.conf", conf);
}

void write_queries(const std::string& path) {
  std::string q;
  for (int i = 0; i < hosts; ++i) q += "host" + std::to_string(i) + ".dnssd.olvane. A\n";
  q += "ns1.server.olvane. A\ndnssd.olvane. NS\ndnssd.olvane. SOA\n";
  write_file(path, q);
}

void write_apex_queries(const std::string& path) {
  write_file(path, "dnssd.olvane. NS\ndnssd.olvane. SOA\nserver.olvane. NS\nserver.olvane. SOA\n");
}

// Queries per second of one dnsperf run on `cpu`; nullopt when it did not run.
std::optional<double> dnsperf(const std::string& queries, std::uint16_t port, int seconds, int cpu) {
  const std::string out = std::filesystem::temp_directory_path() / ("wab-bench-dnsperf-" + std::to_string(::getpid()));
  const std::string command = "taskset -c " + std::to_string(cpu) + " dnsperf -s 127.0.0.1 -p " +
                              std::to_string(port) + " -d " + queries + " -l " + std::to_string(seconds) +
                              " -c 1 -q 100 > " + out + " 2>&1";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  std::ifstream in(out);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(out);
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("Queries per second:\\s+([0-9.]+)"))) return std::nullopt;
  return std::stod(m[1]);
}

// Our fixture program, reading a pipe we keep open: its input's end would end it.
pid_t start_ours(const std::string& program, const std::string& fixture, int cpu, int& input) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[1]);
    bench::spawn_options options;
    options.quiet = true;
    options.die_with_parent = true;
    options.cpu = cpu;
    // Warnings and errors only, as a role runs: the rule engine writes an INFO line per query.
    bench::exec_child({program, fixture, "--log-level", "2"}, options);
  }
  ::close(fds[0]);
  input = fds[1];
  return pid;
}

std::string default_peer(const char* self) {
#ifdef WAB_PEER_PATH
  (void)self;
  return WAB_PEER_PATH;
#else
  return std::filesystem::path(self).parent_path().parent_path().string() + "/server/olvane_wab_peer";
#endif
}

enum class scenario_t { addresses, apex, browse };

// One scenario: the address questions, the apex questions or the printer browses.
int run_scenario(scenario_t scenario, const std::string& peer, int rounds, int seconds) {
  const int ours_core = bench::core(0), knot_core = bench::core(1), load_core = bench::core(2);
  const bool browse = scenario == scenario_t::browse;
  const char* title = browse ? "browse: PTR of 50 subnets under 20 rules, SRV and TXT of 200 printers"
                      : scenario == scenario_t::apex ? "apex: NS and SOA of the DNS-SD zone and the server zone"
                                                     : "addresses: A of 1,000 hosts, ns1 A, apex NS and SOA";
  std::printf("%s\n", title);

  char folder_template[] = "/tmp/olvane-wab-bench-XXXXXX";
  const char* folder_made = ::mkdtemp(folder_template);
  if (folder_made == nullptr) return 1;
  const std::string folder = folder_made;
  const std::uint16_t ours_port = bench::free_port();
  const std::uint16_t knot_port = bench::free_port();
  if (browse) {
    write_browse_fixture(folder, ours_port);
    write_browse_knot(folder, knot_port);
    write_browse_queries(folder + "/queries.txt");
  } else {
    write_fixture(folder, ours_port);
    write_knot(folder, knot_port);
    if (scenario == scenario_t::apex) write_apex_queries(folder + "/queries.txt");
    else write_queries(folder + "/queries.txt");
  }

  int ours_input = -1;
  const pid_t ours = start_ours(peer, folder + "/fixture.json", ours_core, ours_input);
  bench::spawn_options knot_options;
  knot_options.quiet = true;
  knot_options.die_with_parent = true;
  knot_options.cpu = knot_core;
  const pid_t knot = bench::spawn({"knotd", "-c", folder + "/knot.conf"}, knot_options);
  const auto start = std::chrono::steady_clock::now();
  const bool ready = bench::wait_until([&] { return answers(ours_port) && answers(knot_port); }, start,
                                       std::chrono::seconds(60), std::chrono::milliseconds(50));
  int status = 0;
  if (!ready) {
    std::fprintf(stderr, "a server did not answer (ours %s, knotd %s)\n", answers(ours_port) ? "yes" : "no",
                 answers(knot_port) ? "yes" : "no");
    status = 1;
  } else {
    dnsperf(folder + "/queries.txt", ours_port, 1, load_core);
    dnsperf(folder + "/queries.txt", knot_port, 1, load_core);
    std::vector<double> ratios;
    for (int i = 0; i < rounds; ++i) {
      std::optional<double> a, b;
      if (i % 2 == 0) {
        a = dnsperf(folder + "/queries.txt", ours_port, seconds, load_core);
        b = dnsperf(folder + "/queries.txt", knot_port, seconds, load_core);
      } else {
        b = dnsperf(folder + "/queries.txt", knot_port, seconds, load_core);
        a = dnsperf(folder + "/queries.txt", ours_port, seconds, load_core);
      }
      if (!a || !b || *b <= 0) {
        std::fprintf(stderr, "dnsperf failed in round %d\n", i + 1);
        status = 1;
        break;
      }
      std::printf("round %d: ours %.0f q/s, knotd %.0f q/s, ratio %.3f\n", i + 1, *a, *b, *a / *b);
      ratios.push_back(*a / *b);
    }
    if (!ratios.empty()) {
      std::sort(ratios.begin(), ratios.end());
      std::printf("queries/s ours/knotd: median %.3f (range %.3f .. %.3f over %zu rounds; goal >= %s)\n",
                  ratios[ratios.size() / 2], ratios.front(), ratios.back(), ratios.size(),
                  scenario == scenario_t::apex ? "0.8" : "0.5");
    }
  }
  ::close(ours_input);
  bench::end_process(ours, SIGTERM);
  bench::end_process(knot, SIGTERM);
  // WAB_BENCH_KEEP: leave the fixture, zone files and queries for a look.
  if (std::getenv("WAB_BENCH_KEEP") == nullptr) std::filesystem::remove_all(folder);
  return status;
}

}  // namespace

// WAB_BENCH_SCENARIO: "addresses", "apex", "browse", or all three (the default).
int main(int, char** argv) {
  bench::steady_heap();
  const int rounds = std::max(1, bench::env_int("WAB_BENCH_ROUNDS", 5));
  const int seconds = std::max(1, bench::env_int("WAB_BENCH_SECONDS", 3));
  const char* peer_env = std::getenv("WAB_PEER");
  const std::string peer = peer_env && *peer_env ? peer_env : default_peer(argv[0]);
  const char* scenario_env = std::getenv("WAB_BENCH_SCENARIO");
  const std::string scenario = scenario_env ? scenario_env : "";
  int status = 0;
  if (scenario.empty() || scenario == "addresses") {
    status |= run_scenario(scenario_t::addresses, peer, rounds, seconds);
  }
  if (scenario.empty() || scenario == "apex") status |= run_scenario(scenario_t::apex, peer, rounds, seconds);
  if (scenario.empty() || scenario == "browse") status |= run_scenario(scenario_t::browse, peer, rounds, seconds);
  return status;
}
