// Get-Printer-Attributes to ippeveprinter: the helper's IPP client against libcups'
// cupsDoRequest, in the same run, inside a network namespace of the bench's own (loopback
// only). Each side sends its requests one after another, each on a connection of its own
// (the client's rule: nothing is pooled), so libcups gets a fresh http_t per request too.
// The figure is requests per second over paired rounds (ours, libcups, ours, ...) after a
// warm-up pair; the median ratio of the pairs is printed with its range (higher is better;
// 1.00 is libcups). ippeveprinter runs on a core of its own, the clients on another.
// Where the two differ in work: ours builds an ipp::printer (markers, media, formats) from
// every answer, libcups only parses the answer into an ipp_t.

#include <cups/cups.h>
#include <cups/ipp.h>
#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "ipp_client.h"
#include "kavrone/log.h"
#include "kavrone/runloop.h"
#include "netns_support.h"

namespace {

using bench::output_of;
using bench::private_bus;

constexpr std::uint16_t port = 8631;
constexpr int requests_per_round = 200;
constexpr int rounds = 7;

bool failed = false;

pid_t start_printer(int cpu, const std::string& spool, const std::string& attributes) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const auto args = bench::on_core(cpu, {"ippeveprinter", "-r", "off", "-n", "localhost", "-p", std::to_string(port),
                                           "-d", spool, "-a", attributes, "Bench"});
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, 1);
    ::dup2(quiet, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

const std::string printer_uri = "ipp://127.0.0.1:" + std::to_string(port) + "/ipp/print";

bool theirs_once() {
  http_t* http = httpConnect2("127.0.0.1", port, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 30000, nullptr);
  if (http == nullptr) return false;
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printer_uri.c_str());
  ipp_t* response = cupsDoRequest(http, request, "/ipp/print");
  const bool ok = response != nullptr && ippGetStatusCode(response) <= 0xFF;
  ippDelete(response);
  httpClose(http);
  return ok;
}

bool ours_once() {
  bool done = false;
  bool ok = false;
  ipp::client().get_printer_attributes(kavrone::uri(printer_uri)).then(
      [&](ipp::printer&& p) {
        ok = !p.markers.empty();
        done = true;
      },
      [&](std::error_code) { done = true; });
  while (!done) kavrone::runloop::shared().run(kavrone::runloop::once);
  return ok;
}

template <class F>
double requests_per_second(F once) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < requests_per_round; ++i) {
    if (!once() && !failed) {
      std::fprintf(stderr, "a request failed\n");
      failed = true;
    }
  }
  return requests_per_round / bench::since(start);
}

}  // namespace

int main(int argc, char** argv) {
  bench::steady_heap();
  if (!bench::in_own_network(argc, argv)) return 1;
  kavrone::log::set_level(kavrone::log::error);
  const int printer_core = bench::core(1);
  const std::string heading = bench::pin_main_thread();
  char spool[] = "/tmp/olvane-ipp-client-bench-XXXXXX";
  if (::mkdtemp(spool) == nullptr) return 1;
  const pid_t bus = private_bus();
  const pid_t printer = start_printer(printer_core, spool, IPP_CLIENT_BENCH_ATTRIBUTES);
  bool up = false;
  for (int i = 0; i < 3000 && !up; ++i) {
    up = theirs_once();
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  int status = 0;
  if (up) {
    const auto figures = bench::paired_rounds(
        rounds, 1, [] { return requests_per_second(ours_once); }, [] { return requests_per_second(theirs_once); });
    std::printf("Get-Printer-Attributes to ippeveprinter (core %d), a connection per request, %d requests a round,"
                " client%s\n",
                printer_core, requests_per_round, heading.c_str());
    std::printf("  ipp::client %.0f/s, cupsDoRequest %.0f/s: %s\n", figures[0].ours, figures[0].reference,
                bench::describe(figures[0]).c_str());
    status = failed ? 1 : 0;
  } else {
    std::fprintf(stderr, "ippeveprinter did not answer on port %u\n", port);
    status = 1;
  }
  if (printer > 0) {
    ::kill(printer, SIGTERM);
    ::waitpid(printer, nullptr, 0);
  }
  if (bus > 0) ::kill(bus, SIGTERM);
  output_of({"rm", "-rf", spool});
  return status;
}
