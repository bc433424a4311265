// The helper program's cost per task as the server pays it, each side pinned to the same core,
// in alternating pairs after a warm-up; every line gives the median times and the median ratio
// ours / reference (above 1 is slower) with its range over the pairs.
//
// 1. A child's start, as the agent pays it once per job: olvaned_helper --start-system-job on a
//    raw queue of a cupsd of the bench's own (a stopped /dev/null queue, so the job waits) from
//    exec to its first line (its first report, after Create-Job), against `lpstat -h <socket>
//    -r` from exec to exit (libcups loaded, the scheduler asked). Target: within 1.5x on an
//    idle core. Then where the start goes, by what ends earlier on the same core: exec and exit
//    of /bin/true (the process alone), `olvaned_helper --help` less that (loading and static
//    set-up), the first line less --help (the runtime's start, libcups opened, the task), and
//    the dynamic loader's own count of libraries and relocations at start for both programs
//    (the helper's from --help: a printing task opens libcups later, when it asks cupsd; the
//    loader does not count packed relative relocations, DT_RELR, which the optimised helper
//    has: `readelf -r` lists them).
// 2. An account task: --lookup-system-user root from exec to exit, against `id root` from exec
//    to exit (the same NSS look-ups of the account and its groups, printed).
//
// What ours does that the references do not: it sets up its application (options, log,
// settings, the object layer's classes), reads helper.json and writes JSON records; for the
// job it also reads the spool file's format and sends the document after the first line.
//
// HELPER_BENCH_ROUNDS (default 15) sets the measured pairs.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.h"
#include "cups_scheduler.h"
#include "process_support.h"

namespace {

// Seconds from the fork of `args` to the first line on its standard output; the child is then
// ended. Negative when it wrote no line.
double timed_first_line(const std::vector<std::string>& args, const bench::spawn_options& options) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  const auto begun = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    bench::spawn_options rest = options;
    rest.quiet = false;
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    bench::exec_child(args, rest);
  }
  ::close(pipe_fds[1]);
  bool line = false;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    if (std::string_view(chunk, static_cast<std::size_t>(n)).find('\n') != std::string_view::npos) {
      line = true;
      break;
    }
  }
  const double seconds = bench::since(begun);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(pipe_fds[0]);
  return line ? seconds : -1;
}

// "<libraries> libraries, <relocations> relocations" from LD_DEBUG=statistics of `args`.
std::string loader_statistics(const std::vector<std::string>& args, const std::string& cups_socket) {
  std::string command = "CUPS_SERVER='" + cups_socket + "' LD_DEBUG=statistics";
  for (const auto& a : args) command += " '" + a + "'";
  command += " 2>&1 >/dev/null";
  std::string relocations = "?", relative = "?";
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
      const std::string text = line;
      auto value = [&](const char* label, std::string& into) {
        const std::size_t at = text.find(label);
        if (at == std::string::npos) return;
        into = text.substr(at + std::char_traits<char>::length(label));
        while (!into.empty() && (into.back() == '\n' || into.back() == ' ')) into.pop_back();
        while (!into.empty() && into.front() == ' ') into.erase(0, 1);
      };
      if (text.find("final number") == std::string::npos) value("number of relocations:", relocations);
      value("number of relative relocations:", relative);
    }
    ::pclose(pipe);
  }
  std::string libraries = "?";
  if (FILE* pipe = ::popen(("ldd '" + args.front() + "' | wc -l").c_str(), "r")) {
    char line[64];
    if (std::fgets(line, sizeof line, pipe)) libraries = std::to_string(std::atoi(line));
    ::pclose(pipe);
  }
  return libraries + " libraries, " + relocations + " symbol and " + relative + " relative relocations";
}

double median_of(int n, const std::function<double()>& run) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(run());
  return bench::median(v);
}

// Part 1; false when its set-up failed.
bool job_start(int rounds, int cpu) {
  if (::access("/usr/sbin/cupsd", X_OK) != 0) {
    std::printf("1. the helper's start: skipped, cupsd is not installed\n");
    return true;
  }
  cups_test::scheduler cups;
  if (!cups.start() || !cups.add_queue("Held") || !cups_test::run({"cupsdisable", "-h", cups.socket(), "Held"})) {
    std::fprintf(stderr, "helper_bench: cupsd or its queue did not start\n");
    return false;
  }
  const std::string document = cups.folder() + "/one.pdf";
  std::ofstream(document) << "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
                             "2 0 obj<</Type/Pages/Kids[]/Count 0>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";
  bench::spawn_options options;
  options.quiet = true;
  options.cpu = cpu;
  options.env = {"CUPS_SERVER=" + cups.socket()};
  const std::vector<std::string> ours{OLVANED_HELPER_PATH,
                                      "--start-system-job",
                                      R"({"user": {"oid": "1", "name": "bench"}, "address": "127.0.0.1"})",
                                      R"({"name": "Held"})",
                                      R"({"name": "bench", "format": "application/pdf"})",
                                      document};
  const std::vector<std::string> reference{"lpstat", "-h", cups.socket(), "-r"};
  // The jobs wait on the stopped queue; each round removes its own.
  auto first_line = [&] {
    const double s = timed_first_line(ours, options);
    cups_test::run({"cancel", "-h", cups.socket(), "-a", "-x", "Held"});
    return s;
  };
  if (first_line() < 0 || bench::timed_exit(reference, options) < 0) {
    std::fprintf(stderr, "helper_bench: --start-system-job wrote no line, or lpstat failed\n");
    return false;
  }
  const auto result = bench::paired_rounds(rounds, 3, first_line, [&] { return bench::timed_exit(reference, options); });
  const bench::paired& p = result.at(0);
  std::printf("1. the helper's start on core %d: --start-system-job to its first line %.2f ms, lpstat -r to exit "
              "%.2f ms, %s (target within 1.5x: %s)\n",
              cpu, p.ours * 1e3, p.reference * 1e3, bench::describe(p).c_str(), p.ratio <= 1.5 ? "met" : "NOT met");
  const double process = median_of(15, [&] { return bench::timed_exit({"/bin/true"}, options); });
  const double usage = median_of(15, [&] { return bench::timed_exit({OLVANED_HELPER_PATH, "--help"}, options); });
  std::printf("   where it goes: exec and exit of a process %.2f ms; loading and static set-up (--help to exit, "
              "less that) %.2f ms; the runtime's start, libcups and the task (to the first line, less --help) "
              "%.2f ms\n",
              process * 1e3, (usage - process) * 1e3, (p.ours - usage) * 1e3);
  std::printf("   the dynamic loader (LD_DEBUG=statistics): helper %s; lpstat %s\n",
              loader_statistics({OLVANED_HELPER_PATH, "--help"}, cups.socket()).c_str(), loader_statistics({"/usr/bin/lpstat", "-r"}, cups.socket()).c_str());
  cups_test::run({"cancel", "-h", cups.socket(), "-a", "-x", "Held"});
  return true;
}

}  // namespace

int main() {
  const int rounds = bench::env_int("HELPER_BENCH_ROUNDS", 15);
  const int cpu = bench::core(0);
  if (!job_start(rounds, cpu)) return 1;
  bench::spawn_options options;
  options.quiet = true;
  options.cpu = cpu;
  const std::vector<std::string> ours{OLVANED_HELPER_PATH, "--lookup-system-user", "root"};
  const std::vector<std::string> reference{"id", "root"};
  if (bench::timed_exit(ours, options) < 0 || bench::timed_exit(reference, options) < 0) {
    std::fprintf(stderr, "helper_bench: a program failed to run\n");
    return 1;
  }
  const auto result = bench::paired_rounds(
      rounds, 3, [&] { return bench::timed_exit(ours, options); }, [&] { return bench::timed_exit(reference, options); });
  const bench::paired& p = result.at(0);
  std::printf("2. helper --lookup-system-user root: %.2f ms, id root: %.2f ms, %s\n", p.ours * 1e3,
              p.reference * 1e3, bench::describe(p).c_str());
  return 0;
}
