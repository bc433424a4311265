// Handing a 20 MB PDF to cupsd as the print task does it: olvaned_helper --start-system-job
// from exec to its state-5 line (the job created and the whole document sent), against
// `lp -d QUEUE FILE` from exec to exit (the same upload of the same file to the same cupsd),
// each pinned to the same core, in alternating pairs after a warm-up. Prints the median
// times and the median ratio ours / lp (above 1 is slower) with its range over the pairs.
//
// The queue is stopped, so that no backend competes for the machine; the jobs are purged
// between pairs, outside the measured time. cupsd runs with its own folders and socket.
//
// What ours does that lp does not: it starts the helper's application (object layer, options,
// machine description), reads three JSON parameters, writes a JSON line per state, and asks
// cupsd once more (Create-Job, then Send-Document, where lp sends Print-Job).
//
// PRINT_BENCH_ROUNDS (default 9) sets the measured pairs; PRINT_BENCH_MB (default 20) the
// file's size.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "cups_scheduler.h"
#include "process_support.h"

namespace {

// A PDF of `megabytes` MB: one page whose content stream is that much incompressible data in
// a comment-free stream that readers skip; cupsd types it by its header.
bool write_pdf(const std::string& path, int megabytes) {
  std::ofstream out(path, std::ios::binary);
  const std::size_t size = static_cast<std::size_t>(megabytes) << 20;
  std::string data(size, '\0');
  std::mt19937 random(42);
  for (auto& c : data) c = static_cast<char>('A' + random() % 26);
  std::string head = "%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
                     "2 0 obj << /Type /Pages /Count 1 /Kids [3 0 R] >> endobj\n"
                     "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >> endobj\n"
                     "4 0 obj << /Length " + std::to_string(size + 2) + " >>\nstream\n% ";
  out << head << data << "\nendstream\nendobj\ntrailer << /Root 1 0 R >>\n%%EOF\n";
  return static_cast<bool>(out);
}

// Seconds from the fork to the helper's line with state 5; negative when none came.
double timed_helper(const std::vector<std::string>& args, const std::vector<std::string>& env, int cpu) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  const auto begun = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    bench::spawn_options options;
    options.cpu = cpu;
    options.env = env;
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    bench::exec_child(args, options);
  }
  ::close(out[1]);
  std::string text;
  double seconds = -1;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    if (text.find("\"state\":5") != std::string::npos) {
      seconds = bench::since(begun);
      break;
    }
  }
  // The job waits on the stopped queue: the helper would follow it for ever.
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  return seconds;
}

double timed_lp(const std::vector<std::string>& args, const std::vector<std::string>& env, int cpu) {
  bench::spawn_options options;
  options.quiet = true;
  options.cpu = cpu;
  options.env = env;
  const auto begun = std::chrono::steady_clock::now();
  const pid_t pid = bench::spawn(args, options);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double seconds = bench::since(begun);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

}  // namespace

int main() {
  const int rounds = bench::env_int("PRINT_BENCH_ROUNDS", 9);
  const int megabytes = bench::env_int("PRINT_BENCH_MB", 20);
  if (::access("/usr/sbin/cupsd", X_OK) != 0) {
    std::printf("print_bench: skipped, cupsd is not installed\n");
    return 0;
  }
  cups_test::scheduler cups;
  if (!cups.start() || !cups.add_queue("bench") || !cups_test::run({"cupsdisable", "-h", cups.socket(), "bench"})) {
    std::fprintf(stderr, "print_bench: cupsd did not start\n");
    return 1;
  }
  const std::string file = cups.folder() + "/tmp/bench.pdf";
  if (!write_pdf(file, megabytes)) {
    std::fprintf(stderr, "print_bench: cannot write %s\n", file.c_str());
    return 1;
  }
  const int cpu = bench::core(1);
  const std::vector<std::string> env{"CUPS_SERVER=" + cups.socket()};
  const std::vector<std::string> ours{
      OLVANED_HELPER_PATH, "--start-system-job", R"({"user": {"oid": "1", "name": "bench"}, "address": "127.0.0.1"})",
      R"({"name": "bench"})", R"({"name": "bench", "format": "application/pdf"})", file};
  const std::vector<std::string> reference{"lp", "-h", cups.socket(), "-d", "bench", "-t", "bench", file};
  auto purge = [&] { cups_test::run({"cancel", "-h", cups.socket(), "-a", "-x", "bench"}); };
  if (timed_helper(ours, env, cpu) < 0 || timed_lp(reference, env, cpu) < 0) {
    std::fprintf(stderr, "print_bench: a program failed to print\n");
    return 1;
  }
  purge();
  const auto result = bench::paired_rounds(
      rounds, 2,
      [&] {
        const double s = timed_helper(ours, env, cpu);
        purge();
        return s;
      },
      [&] {
        const double s = timed_lp(reference, env, cpu);
        purge();
        return s;
      });
  const bench::paired& p = result.at(0);
  std::printf("%d MB PDF to cupsd: helper to its state-5 line %.1f ms, lp to exit %.1f ms, %s\n", megabytes,
              p.ours * 1e3, p.reference * 1e3, bench::describe(p).c_str());
  return 0;
}
