// The server program's start and stop: olvaned from exec to its READY=1 on $NOTIFY_SOCKET
// (constructed, front door bound) and from SIGTERM to its exit, against nginx (Debian's
// nginx-light, one worker, a configuration of its own in a temporary folder) from exec to
// its port answering and from SIGTERM to its exit.
//
// Like with like: both run pinned to the same core, inside one network namespace that the
// benchmark makes for itself (only a loopback there, so both bind only loopback addresses),
// and the rounds come in pairs (ours first, then nginx first, ...) after a warm-up. The master
// runs twice: with its data file (created by the warm-up, opened and checked on every later
// start) and with --demo (objects in memory, no file). It prints the median times and the
// median ratio ours / nginx (below 1 is quicker) with its range over the pairs. With its data
// file, it also prints the start past the bare open and key derivation: each pair's start
// less the time this program, re-run as a bare opener ("--bare-open"), takes from exec to
// READY=1 when all it does is open a keyed file and read its schema (SQLCipher derives the
// key there), against nginx's whole start.
//
// What ours does that nginx does not: it opens and checks an encrypted database (with the
// key derivation that takes), sets up its object classes, its data folders and a TLS
// identity, and reports readiness to the service manager; nginx only parses its
// configuration and forks its worker.
//
// Then the master on a keyed data file of 10,000 printer services (filled once, copied afresh
// for each start): from exec to READY=1 (database opened, keyed, quick-checked and checked
// row by row, the rule engine loaded with every service, the tag manager, its own service),
// and its resident memory once ready. The reference, in the same run and pinned to the same
// core, is this program re-run as a bare reader ("--bare"): it opens the same file with
// SQLCipher, keys it, runs the quick check and decodes every service row into a value it
// keeps, then reports READY=1 the same way. The bare reader sets up no object classes,
// schema, rule engine, TLS identity, listener or change event, so the ratios say what all of
// those cost.
//
// DAEMON_START_BENCH_ROUNDS (default 9) sets the measured pairs, DAEMON_START_BENCH_SERVICES
// (default 10000) the services of the keyed file.

#include <poll.h>
#include <sched.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "kavrone/any.h"
#include "kavrone/mpack.h"
#include "process_support.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct timings {
  double start = 0;  // seconds from exec to ready
  double stop = 0;   // seconds from SIGTERM to the exit
};

// Starts `args` pinned to `cpu` with `env` added; the child's pid. Their warnings (no
// printer list here, only loopback to listen on) are not the figures.
pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& env, int cpu) {
  bench::spawn_options options;
  options.env = env;
  options.quiet = true;
  options.cpu = cpu;
  return bench::spawn(args, options);
}

double stop_and_time(pid_t pid) {
  const auto begun = clock_type::now();
  bench::end_process(pid, SIGTERM);
  return bench::since(begun);
}

class notify_socket {
public:
  explicit notify_socket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::perror("bind");
  }
  ~notify_socket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // Waits up to two minutes for a datagram holding `state`.
  bool wait_for(const char* state) {
    const auto deadline = clock_type::now() + std::chrono::minutes(2);
    while (clock_type::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char text[512];
      const ssize_t n = ::recv(fd_, text, sizeof text - 1, 0);
      if (n <= 0) continue;
      text[n] = '\0';
      if (std::strstr(text, state)) return true;
    }
    return false;
  }
  const std::string& path() const { return path_; }

private:
  std::string path_;
  int fd_ = -1;
};

timings run_ours(const std::string& folder, notify_socket& notify, bool demo, int cpu,
                 const std::vector<std::string>& env = {}) {
  std::vector<std::string> args{OLVANED_PATH, "--scm", "--master", "--port", "9629"};
  if (demo) args.push_back("--demo");
  timings t;
  const auto begun = clock_type::now();
  std::vector<std::string> all_env{"NOTIFY_SOCKET=" + notify.path(), "STATE_DIRECTORY=" + folder};
  all_env.insert(all_env.end(), env.begin(), env.end());
  const pid_t pid = start(args, all_env, cpu);
  if (!notify.wait_for("READY=1")) std::fprintf(stderr, "olvaned did not report READY=1\n");
  t.start = bench::since(begun);
  t.stop = stop_and_time(pid);
  return t;
}

timings run_nginx(const std::string& folder, std::uint16_t port, int cpu) {
  timings t;
  const auto begun = clock_type::now();
  const pid_t pid = start(bench::nginx_command(folder), {}, cpu);
  if (!bench::wait_until([&] { return bench::answering(port); }, begun, std::chrono::seconds(60),
                         std::chrono::microseconds(200))) {
    std::fprintf(stderr, "nginx did not answer\n");
  }
  t.start = bench::since(begun);
  t.stop = stop_and_time(pid);
  return t;
}

void write_nginx_conf(const std::string& folder, std::uint16_t port) {
  bench::nginx_settings settings;
  settings.http = "  server { listen 127.0.0.1:" + std::to_string(port) + "; location = /ping { return 200 'pong'; } }\n";
  bench::write_nginx_conf(folder, settings);
}

// A network namespace with only a loopback: both servers bind there and nothing else sees
// them. False where the system refuses (the benchmark then runs on the machine's network).
bool own_network() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const pid_t pid = start({"/usr/sbin/ip", "link", "set", "lo", "up"}, {}, bench::core(0));
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// --- the keyed file -----------------------------------------------------------------------

constexpr const char* database_key = "daemon-start-bench-database-key";

struct connection_closer {
  void operator()(sqlite3* c) const { sqlite3_close_v2(c); }
};
using connection = std::unique_ptr<sqlite3, connection_closer>;

connection open_keyed(const std::string& file, int flags) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  connection c(raw);
  if (opened != SQLITE_OK) return nullptr;
  sqlite3_key_v2(c.get(), "main", database_key, static_cast<int>(std::strlen(database_key)));
  return c;
}

// `count` printer services added to the master's keyed file `file`, as our object layer stores
// them; whether every row went in.
bool fill(const std::string& file, int count) {
  const connection c = open_keyed(file, SQLITE_OPEN_READWRITE);
  if (!c) return false;
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(c.get(),
                         "INSERT INTO service(deflated, created_logical, modified_logical, tags, mac_addresses, name, "
                         "type, host, priority, weight, status) VALUES (?, ?, ?, '', '', ?, '_ipp._tcp.', ?, 0, 0, 0);",
                         -1, &raw, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "prepare: %s\n", sqlite3_errmsg(c.get()));
    return false;
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> insert(raw, sqlite3_finalize);
  bool ok = sqlite3_exec(c.get(), "BEGIN;", nullptr, nullptr, nullptr) == SQLITE_OK;
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  for (int i = 0; ok && i < count; ++i) {
    const std::int64_t clock = 100000 + i;
    const std::string name = "Printer " + std::to_string(i);
    const std::string host = "print-" + std::to_string(i % 500) + ".dnssd.olvane.";
    kavrone::any record = kavrone::any::object();
    record["table"] = "service";
    record["oid"] = std::int64_t{0};
    record["name"] = name;
    kavrone::any type = kavrone::any::array();
    type.push_back("_ipp");
    type.push_back("_tcp");
    record["type"] = std::move(type);
    kavrone::any host_labels = kavrone::any::array();
    host_labels.push_back("print-" + std::to_string(i % 500));
    host_labels.push_back("dnssd");
    host_labels.push_back("olvane");
    record["host"] = std::move(host_labels);
    record["port"] = std::int64_t{631};
    record["status"] = std::int64_t{0};
    record["tags"] = kavrone::any::array();
    record["created"] = now;
    record["modified"] = now;
    record["created_logical"] = clock;
    record["modified_logical"] = clock;
    const kavrone::buffer bytes = kavrone::mpack::deflate(record);
    sqlite3_bind_blob(insert.get(), 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert.get(), 2, clock);
    sqlite3_bind_int64(insert.get(), 3, clock);
    sqlite3_bind_text(insert.get(), 4, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert.get(), 5, host.c_str(), -1, SQLITE_TRANSIENT);
    ok = sqlite3_step(insert.get()) == SQLITE_DONE;
    sqlite3_reset(insert.get());
  }
  if (!ok) std::fprintf(stderr, "insert: %s\n", sqlite3_errmsg(c.get()));
  return sqlite3_exec(c.get(), ok ? "COMMIT;" : "ROLLBACK;", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
}

// Sends READY=1 to $NOTIFY_SOCKET; false when there is none.
bool notify_ready() {
  const char* socket_path = std::getenv("NOTIFY_SOCKET");
  if (socket_path == nullptr) return false;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path);
  static constexpr char ready[] = "READY=1";
  ::sendto(fd, ready, sizeof ready - 1, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::close(fd);
  return true;
}

// A keyed file with one table, for the bare opener; whether it was made.
bool make_opened_file(const std::string& file) {
  const connection c = open_keyed(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  return c && sqlite3_exec(c.get(), "CREATE TABLE IF NOT EXISTS t(x);", nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The bare opener (this program with "--bare-open FILE"): opens and keys the file and reads
// its schema, which is where SQLCipher derives the key, then reports READY=1 and waits for
// its end.
int bare_opener(const std::string& file) {
  const connection c = open_keyed(file, SQLITE_OPEN_READONLY);
  if (!c || sqlite3_exec(c.get(), "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr) != SQLITE_OK)
    return 1;
  if (!notify_ready()) return 1;
  ::pause();
  return 0;
}

// The bare reader (this program with "--bare FILE"): opens, keys, quick-checks and decodes
// every service row, keeps the values, reports READY=1 and waits for its end.
int bare_reader(const std::string& file) {
  const connection c = open_keyed(file, SQLITE_OPEN_READONLY);
  if (!c) return 1;
  std::string check;
  sqlite3_exec(
      c.get(), "PRAGMA quick_check;",
      [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) = values[0] ? values[0] : "";
        return 0;
      },
      &check, nullptr);
  if (check != "ok") return 1;
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(c.get(), "SELECT oid, deflated FROM service;", -1, &raw, nullptr) != SQLITE_OK) return 1;
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> select(raw, sqlite3_finalize);
  std::vector<kavrone::any> kept;
  while (sqlite3_step(select.get()) == SQLITE_ROW) {
    kavrone::any value;
    if (kavrone::mpack::read_value(value, sqlite3_column_blob(select.get(), 1),
                                   static_cast<std::size_t>(sqlite3_column_bytes(select.get(), 1))) !=
        kavrone::error_t::ok)
      return 1;
    kept.push_back(std::move(value));
  }
  if (!notify_ready()) return 1;
  ::pause();
  return kept.empty() ? 1 : 0;
}

// Resident memory of `pid` in MiB (VmRSS).
double resident_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

// Exec to READY=1 in seconds and the resident memory then, of `args` with `env`.
std::vector<double> ready_and_resident(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                       notify_socket& notify, int cpu) {
  const auto begun = clock_type::now();
  const pid_t pid = start(args, env, cpu);
  if (!notify.wait_for("READY=1")) std::fprintf(stderr, "%s did not report READY=1\n", args[0].c_str());
  const double seconds = bench::since(begun);
  const double mib = resident_mib(pid);
  bench::end_process(pid, SIGTERM);
  return {seconds, mib};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--bare") return bare_reader(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--bare-open") return bare_opener(argv[2]);
  bench::steady_heap();
  if (::access(bench::nginx_program, X_OK) != 0) {
    std::fprintf(stderr, "nginx is not installed (Debian's nginx-light)\n");
    return 1;
  }
  if (!own_network()) std::fprintf(stderr, "no network namespace of its own: running on the machine's network\n");
  const char* rounds_text = std::getenv("DAEMON_START_BENCH_ROUNDS");
  const int rounds = rounds_text ? std::max(1, std::atoi(rounds_text)) : 9;
  const int cpu = bench::core(0);

  const bench::temp_folder home("olvane-start-bench");
  if (!home.made()) return 1;
  const std::string& folder = home.path();
  const std::uint16_t nginx_port = 8629;
  write_nginx_conf(folder, nginx_port);
  notify_socket notify(folder + "/notify");

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string opened = folder + "/opened";
  if (!make_opened_file(opened)) {
    std::fprintf(stderr, "the bare opener's file could not be made\n");
    return 1;
  }

  std::printf("olvaned --master from exec to READY=1 and from SIGTERM to exit, against nginx from exec to\n"
              "its port answering and from SIGTERM to exit (ratio ours / nginx: below 1 is quicker)\n");
  for (const bool demo : {false, true}) {
    const std::string state = folder + (demo ? "/demo" : "/file");
    std::filesystem::create_directories(state);
    const auto figures = bench::paired_rounds(
        rounds, 1,
        [&] {
          const timings t = run_ours(state, notify, demo, cpu);
          if (demo) return std::vector<double>{t.start, t.stop};
          // The bare opener runs after ours, so that ours starts as it always did.
          const double open = ready_and_resident({self, "--bare-open", opened}, {"NOTIFY_SOCKET=" + notify.path()},
                                                 notify, cpu)[0];
          return std::vector<double>{t.start, t.stop, t.start - open};
        },
        [&] {
          const timings t = run_nginx(folder, nginx_port, cpu);
          return std::vector<double>{t.start, t.stop, t.start};
        });
    const char* what = demo ? "--demo" : "data file";
    std::printf("\n%s\n", what);
    std::printf("  start ms  ours %8.1f  nginx %8.1f  %s\n", figures[0].ours * 1e3, figures[0].reference * 1e3,
                bench::describe(figures[0]).c_str());
    std::printf("  stop ms   ours %8.1f  nginx %8.1f  %s\n", figures[1].ours * 1e3, figures[1].reference * 1e3,
                bench::describe(figures[1]).c_str());
    if (figures.size() > 2) {
      std::printf("  start past the bare open and key derivation, against nginx's whole start\n");
      std::printf("  past ms   ours %8.1f  nginx %8.1f  %s\n", figures[2].ours * 1e3, figures[2].reference * 1e3,
                  bench::describe(figures[2]).c_str());
    }
  }

  // The master on a keyed file of many services, against the bare reader of the same rows.
  const int services = bench::env_int("DAEMON_START_BENCH_SERVICES", 10000);
  const std::string keyed = folder + "/keyed";
  std::filesystem::create_directories(keyed);
  const std::string key_env = std::string("OLVANE_DATABASE_KEY=") + database_key;
  run_ours(keyed, notify, false, cpu, {key_env});
  const std::string data = keyed + "/olvane/data";
  const std::string filled = folder + "/filled";
  if (!fill(data, services)) {
    std::fprintf(stderr, "the keyed file could not be filled\n");
    return 1;
  }
  std::filesystem::copy_file(data, filled, std::filesystem::copy_options::overwrite_existing);
  const auto keyed_figures = bench::paired_rounds(
      rounds, 1,
      [&] {
        // Each start finds the file as filled: the last one's tidies and templates are gone.
        std::filesystem::copy_file(filled, data, std::filesystem::copy_options::overwrite_existing);
        return ready_and_resident({OLVANED_PATH, "--scm", "--master", "--port", "9629"},
                                  {"NOTIFY_SOCKET=" + notify.path(), "STATE_DIRECTORY=" + keyed, key_env}, notify,
                                  cpu);
      },
      [&] { return ready_and_resident({self, "--bare", filled}, {"NOTIFY_SOCKET=" + notify.path()}, notify, cpu); });
  std::printf("\nmaster on a keyed file of %d services, against a bare reader that opens, keys, quick-checks\n"
              "and decodes the same rows (ratio ours / bare)\n",
              services);
  std::printf("  ready ms     ours %8.1f  bare %8.1f  %s\n", keyed_figures[0].ours * 1e3,
              keyed_figures[0].reference * 1e3, bench::describe(keyed_figures[0]).c_str());
  std::printf("  resident MiB ours %8.1f  bare %8.1f  %s\n", keyed_figures[1].ours, keyed_figures[1].reference,
              bench::describe(keyed_figures[1]).c_str());
  return 0;
}
