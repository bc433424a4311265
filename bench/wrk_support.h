#pragma once
// What the benchmarks that load a server from outside with wrk (Debian's wrk) share.

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>

#include "bench_support.h"
#include "process_support.h"

namespace bench {

// The server's core and wrk's two. bench::core wraps round on a machine with fewer than
// three, and then client and server fight for a core and the figures say little.
struct load_cores {
  int server = bench::core(0);
  int load_a = bench::core(1);
  int load_b = bench::core(2);

  bool distinct() const { return server != load_a && server != load_b && load_a != load_b; }
};

// Readies this process to load a server: a peer's reset must not kill it, and thousands of
// connections need as many descriptors. False, said on standard error, without wrk or
// without three distinct cores.
inline bool ready_to_load(const load_cores& on) {
  ::signal(SIGPIPE, SIG_IGN);
  raise_file_limit();
  if (::access("/usr/bin/wrk", X_OK) != 0) {
    std::fprintf(stderr, "wrk is not installed (Debian's wrk)\n");
    return false;
  }
  if (!on.distinct()) {
    std::fprintf(stderr, "three cores are needed\n");
    return false;
  }
  return true;
}

// One wrk run as its summary tells it; ok only with a latency figure and no error answers,
// since wrk counts a 4xx or 5xx as a request served.
struct wrk_result {
  double requests_per_second = 0;
  double p99_ms = 0;
  std::uint64_t requests = 0;
  bool ok = false;
  std::string note;  // wrk's "Socket errors" line, when it printed one
};

inline double wrk_ms(const std::string& number, const std::string& unit) {
  const double v = std::stod(number);
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  return v;
}

// wrk with two threads on the load cores, `connections` open for `seconds`, against
// `target` (the URL, after any option of the caller's such as a header). What wrk said goes
// to standard error when the run did not count.
inline wrk_result run_wrk(const load_cores& on, int connections, int seconds, const std::string& target) {
  std::ostringstream command;
  command << "/usr/bin/taskset -c " << on.load_a << ',' << on.load_b << " /usr/bin/wrk -t2 -c" << connections
          << " -d" << seconds << "s --latency " << target << " 2>&1";
  std::string output;
  if (FILE* pipe = ::popen(command.str().c_str(), "r")) {
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
    ::pclose(pipe);
  }
  wrk_result r;
  std::smatch m;
  if (std::regex_search(output, m, std::regex(R"(([0-9]+) requests in)"))) r.requests = std::stoull(m[1]);
  if (std::regex_search(output, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    r.requests_per_second = std::stod(m[1]);
    if (std::regex_search(output, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) r.p99_ms = wrk_ms(m[1], m[2]);
    r.ok = output.find("Non-2xx") == std::string::npos && r.p99_ms > 0;
    if (std::regex_search(output, m, std::regex(R"(Socket errors:[^\n]*)"))) r.note = m[0];
  }
  if (!r.ok) std::fprintf(stderr, "wrk said:\n%s\n", output.c_str());
  return r;
}

// One row of a comparison against nginx, "  <label> ours <figure>  nginx <figure>  ratio ...",
// the labels padded to `width` so that a benchmark's rows line up.
inline void print_row(int width, const char* label, int decimals, const paired& p) {
  std::printf("  %-*s ours %9.*f  nginx %9.*f  %s\n", width, label, decimals, p.ours, decimals, p.reference,
              describe(p).c_str());
}

}  // namespace bench
