// olvaned as a systemd service: the unit --install writes (checked and rated by
// systemd-analyze, and its sandbox rebuilt around a real run of the master), the systemctl
// calls of the service commands (a fake systemctl records them), the readiness and stop
// notices of --scm (a python3 NOTIFY_SOCKET listener), the system log under the service name
// and the backtrace of a fatal signal.
#include <gtest/gtest.h>
#include <linux/audit.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "linux/service.h"
#include "olvaned_process.h"

namespace {

namespace fs = std::filesystem;
using server::test::child_process;
using server::test::olvaned_process;
using server::test::read_file;
using server::test::run_olvaned;

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// A unit's settings by name; the sections do not matter here, each name appears once.
std::map<std::string, std::string> directives(const std::string& unit) {
  std::map<std::string, std::string> found;
  std::istringstream in(unit);
  for (std::string line; std::getline(in, line);) {
    const auto equals = line.find('=');
    if (equals != std::string::npos && line[0] != '[' && line[0] != '#')
      found[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return found;
}

// systemd's rating of the unit file: its overall exposure level, from 0.0 to 10.0 ("9.6
// UNSAFE" for a unit without a sandbox). None when the tool gave no level.
std::optional<double> exposure(const std::string& file, std::string& report) {
  child_process rating({"systemd-analyze", "security", "--offline=true", file});
  const int status = rating.finish();
  report = rating.output;
  const std::string mark = "Overall exposure level for ";
  const auto at = report.find(mark);
  const auto colon = at == std::string::npos ? at : report.find(": ", at);
  if (status != 0 || colon == std::string::npos) return std::nullopt;
  return std::strtod(report.c_str() + colon + 2, nullptr);
}

TEST(exec_start, words_read_back_as_given) {
  const struct {
    const char* word;
    const char* written;
  } cases[] = {
      {"--port", "--port"},
      {"9700", "9700"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"50%", "50%%"},
      {"$HOME", "$$HOME"},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"it's", "\"it's\""},
      {";", "\";\""},
      {"line\nfeed", "\"line\\nfeed\""},
      {"bell\a", "\"bell\\x07\""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(server::service::exec_word(c.word), c.written) << c.word;
}

class service_commands : public ::testing::Test {
protected:
  kavrone::test::temp_dir dir{"olvane-service-"};
  std::string units() const { return dir.path() + "/units"; }
  std::string calls_file() const { return dir.path() + "/calls"; }
  std::string unit_file() const { return units() + "/olvane-master.service"; }

  void SetUp() override {
    fs::create_directories(units());
    // Records each call's words, one call a line, and answers with $FAKE_STATUS.
    std::ofstream(dir.path() + "/systemctl") << "#!/bin/sh\necho \"$*\" >> \"" << calls_file()
                                              << "\"\nexit \"${FAKE_STATUS:-0}\"\n";
    fs::permissions(dir.path() + "/systemctl", fs::perms::owner_all);
  }
  std::vector<std::string> env(int status = 0) const {
    return {"OLVANE_SYSTEMCTL=" + dir.path() + "/systemctl", "OLVANE_UNIT_DIR=" + units(),
            "FAKE_STATUS=" + std::to_string(status)};
  }
  // The calls since the last take.
  std::string take_calls() {
    const std::string calls = read_file(calls_file());
    fs::remove(calls_file());
    return calls;
  }
};

TEST_F(service_commands, install_reinstall_remove) {
  auto [status, output] = run_olvaned(env(), {"--install", "--master", "--group", "x 5%$"}, false);
  ASSERT_EQ(status, 0) << output;
  EXPECT_NE(output.find("installing olvane-master..."), std::string::npos) << output;
  EXPECT_EQ(take_calls(), "daemon-reload\nenable olvane-master.service\nstart olvane-master.service\n");

  const std::string unit = read_file(unit_file());
  EXPECT_NE(unit.find("\nType=notify\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nRestart=on-failure\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nRestartSec=1\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nExecStart=" + server::test::olvaned_path +
                      " --scm --master --group \"x 5%%$$\"\n"),
            std::string::npos)
      << unit;
  // systemd's own reading of the unit, and its rating of the sandbox.
  child_process verify({"systemd-analyze", "verify", unit_file()});
  EXPECT_EQ(verify.finish(), 0) << verify.output;
  std::string report;
  const auto level = exposure(unit_file(), report);
  ASSERT_TRUE(level) << report;
  EXPECT_LE(*level, 6.0) << report;

  // Installed again: rewritten and restarted, so the old process has ended before the new one.
  std::tie(status, output) = run_olvaned(env(), {"--install", "--master", "--port", "9701"}, false);
  ASSERT_EQ(status, 0) << output;
  EXPECT_NE(output.find("updating olvane-master..."), std::string::npos) << output;
  EXPECT_EQ(take_calls(), "daemon-reload\nenable olvane-master.service\nrestart olvane-master.service\n");
  EXPECT_NE(read_file(unit_file()).find(" --scm --master --port 9701\n"), std::string::npos);

  std::tie(status, output) = run_olvaned(env(), {"--remove", "--master"}, false);
  ASSERT_EQ(status, 0) << output;
  EXPECT_EQ(take_calls(), "disable --now olvane-master.service\ndaemon-reload\n");
  EXPECT_FALSE(fs::exists(unit_file()));

  // Nothing left to remove.
  std::tie(status, output) = run_olvaned(env(), {"--remove", "--master"}, false);
  EXPECT_EQ(status, 1) << output;
  EXPECT_EQ(take_calls(), "");
}

TEST_F(service_commands, systemctl_by_argument_vector) {
  const struct {
    std::vector<std::string> args;
    const char* call;
  } cases[] = {
      {{"--start", "--master"}, "start olvane-master.service\n"},
      {{"--stop", "--master", "--port", "9700"}, "stop olvane-master.service\n"},
      {{"--restart", "--master"}, "restart olvane-master.service\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_olvaned(env(), c.args, false).first, 0);
    EXPECT_EQ(take_calls(), c.call);
    // A failing systemctl is a failed command.
    EXPECT_EQ(run_olvaned(env(5), c.args, false).first, 1);
    EXPECT_EQ(take_calls(), c.call);
  }
  // Without a role switch there is no service to address: nothing is called.
  EXPECT_EQ(run_olvaned(env(), {"--start"}, false).first, 2);
  EXPECT_EQ(take_calls(), "");
  // A failing step of an install stops it there, and the unit it wrote goes again.
  EXPECT_EQ(run_olvaned(env(1), {"--install", "--master"}, false).first, 1);
  EXPECT_EQ(take_calls(), "daemon-reload\ndaemon-reload\n");
  EXPECT_FALSE(fs::exists(unit_file()));
  EXPECT_TRUE(fs::is_empty(units()));
}

// Enabled before the start failed: disabled again, and an update puts back the unit before it.
TEST_F(service_commands, a_failed_install_leaves_what_was_there) {
  const std::string fail_start = "FAKE_STATUS=$(case \"$1\" in start|restart) echo 1;; *) echo 0;; esac)";
  std::ofstream(dir.path() + "/systemctl") << "#!/bin/sh\necho \"$*\" >> \"" << calls_file() << "\"\n"
                                            << fail_start << "\nexit \"$FAKE_STATUS\"\n";
  auto [status, output] = run_olvaned(env(), {"--install", "--master"}, false);
  EXPECT_EQ(status, 1) << output;
  EXPECT_EQ(take_calls(),
            "daemon-reload\nenable olvane-master.service\nstart olvane-master.service\n"
            "disable olvane-master.service\ndaemon-reload\n");
  EXPECT_FALSE(fs::exists(unit_file()));

  std::ofstream(unit_file()) << "[Unit]\nDescription=before\n";
  std::tie(status, output) = run_olvaned(env(), {"--install", "--master", "--port", "9702"}, false);
  EXPECT_EQ(status, 1) << output;
  EXPECT_EQ(read_file(unit_file()), "[Unit]\nDescription=before\n");
  EXPECT_FALSE(fs::exists(unit_file() + ".new"));
}

TEST(unit_sandbox, each_role_read_and_rated_by_systemd) {
  kavrone::test::temp_dir dir("olvane-units-");
  const struct {
    const char* role;
    const char* capabilities;
    const char* writable;
  } cases[] = {
      {"--master", "CAP_NET_BIND_SERVICE", ""},
      {"--repeater", "CAP_NET_BIND_SERVICE", ""},
      // It installs its CUPS backend and checks passwords through PAM; nobody else may.
      {"--agent", "CAP_NET_BIND_SERVICE CAP_AUDIT_WRITE", "-/usr/lib/cups/backend"},
  };
  for (const auto& c : cases) {
    const auto* role = server::service::find_role(c.role);
    ASSERT_NE(role, nullptr) << c.role;
    const std::string file = dir.path() + "/" + role->name + ".service";
    const std::string unit = server::service::make_unit(*role, server::test::olvaned_path, {"--scm", c.role});
    std::ofstream(file) << unit;
    auto settings = directives(unit);
    EXPECT_EQ(settings["CapabilityBoundingSet"], c.capabilities) << c.role;
    EXPECT_EQ(settings["ReadWritePaths"], c.writable) << c.role;
    child_process verify({"systemd-analyze", "verify", file});
    EXPECT_EQ(verify.finish(), 0) << verify.output;
    std::string report;
    const auto level = exposure(file, report);
    ASSERT_TRUE(level) << report;
    EXPECT_LE(*level, 6.0) << report;
  }
}

TEST(unit_sandbox, home_folders_hidden_unless_the_command_line_needs_one) {
  const struct {
    const char* program;
    std::vector<std::string> arguments;
    const char* protect_home;
  } cases[] = {
      {"/usr/local/bin/olvaned", {"--scm", "--master"}, "yes"},
      {"/root/olvane/build/server/olvaned", {"--scm", "--master"}, "read-only"},
      {"/home/dev/olvaned", {"--scm", "--master"}, "read-only"},
      {"/usr/local/bin/olvaned", {"--scm", "--master", "--document-root", "/home/web/www"}, "read-only"},
      {"/usr/local/bin/olvaned", {"--scm", "--master", "--document-root", "/run/user/1000/www"}, "read-only"},
      // Only the folders themselves count, not names that start alike.
      {"/homes/olvaned", {"--scm", "--master", "--group", "/rooted"}, "yes"},
      {"/usr/local/bin/olvaned", {"--scm", "--master", "--group", "home"}, "yes"},
  };
  const auto& master = *server::service::find_role("--master");
  for (const auto& c : cases) {
    EXPECT_EQ(directives(server::service::make_unit(master, c.program, c.arguments))["ProtectHome"], c.protect_home)
        << c.program << " " << c.arguments.back();
  }
}

// The stand-in for NoNewPrivileges= and RestrictAddressFamilies=, run last before the
// program: <audit arch> <socket call number> <families, comma-separated> <command...>. A
// socket of another family ends the process (SIGSYS) instead of failing quietly as under
// systemd, so that a role reaching for one is seen.
constexpr const char* seccomp_wrapper = R"py(
import ctypes, os, struct, sys
arch, call = int(sys.argv[1]), int(sys.argv[2])
families = [int(f) for f in sys.argv[3].split(",")]
def op(code, k, jt=0, jf=0):
    return struct.pack("HBBI", code, jt, jf, k)
load, equal, ret, kill, allow, n = 0x20, 0x15, 0x06, 0x80000000, 0x7FFF0000, len(families)
# Other architectures and calls pass; socket() passes when its first argument is a family
# of the list, and is killed otherwise.
program = [op(load, 4), op(equal, arch, 0, n + 4), op(load, 0), op(equal, call, 0, n + 2), op(load, 16)]
program += [op(equal, family, n - i, 0) for i, family in enumerate(families)]
program += [op(ret, kill), op(ret, allow)]
code = ctypes.create_string_buffer(b"".join(program))
class fprog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]
filter = fprog(len(program), ctypes.addressof(code))
libc = ctypes.CDLL(None, use_errno=True)
word = ctypes.c_ulong
no_new_privs, set_seccomp, filter_mode = 38, 22, 2
if (libc.prctl(no_new_privs, word(1), word(0), word(0), word(0))
        or libc.prctl(set_seccomp, word(filter_mode), ctypes.byref(filter), word(0), word(0))):
    sys.exit("seccomp: " + os.strerror(ctypes.get_errno()))
os.execvp(sys.argv[4], sys.argv[4:])
)py";

// The file system of a unit, in the mount namespace of `unshare -rmn`: <data root standing
// for /var/lib> <StateDirectory> <ReadWritePaths> <ProtectHome> <PrivateTmp> <UMask>
// <command...>.
constexpr const char* sandbox_script = R"sh(
set -e
root=$1 state=$2 writable=$3 home=$4 tmp=$5 mask=$6
shift 6
ip link set lo up
mount --bind "$root" /var/lib
mkdir -p "/var/lib/$state"
mount --bind "/var/lib/$state" "/var/lib/$state"
keep=" /var/lib/$state "
for path in $writable; do
  path=${path#-}
  if [ -e "$path" ]; then
    mount --bind "$path" "$path"
    keep="$keep$path "
  fi
done
# ProtectSystem=strict: the rest read-only, but for the kernel's own file systems.
awk '$6 !~ /^ro/ { print $5 }' /proc/self/mountinfo | while read -r point; do
  case "$keep" in *" $point "*) continue ;; esac
  case "$point" in /proc | /proc/* | /sys | /sys/* | /dev | /dev/*) continue ;; esac
  mount -o remount,bind,ro "$point"
done
if [ "$home" = yes ]; then
  for folder in /home /root /run/user; do
    if [ -d "$folder" ]; then mount -t tmpfs -o mode=000 tmpfs "$folder"; fi
  done
fi
if [ "$tmp" = yes ]; then
  for folder in /tmp /var/tmp; do mount -t tmpfs -o mode=1777 tmpfs "$folder"; done
fi
umask "$mask"
exec "$@"
)sh";

std::optional<std::uint32_t> native_audit_arch() {
#if defined(__x86_64__)
  return AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  return AUDIT_ARCH_AARCH64;
#else
  return std::nullopt;
#endif
}

// The unit --install writes, run as systemd would run it as far as a test can without
// systemd: the sandbox rebuilt from its settings around the master's real start, with its
// database and TLS identity written. It must come up and stop well, with no write, socket or
// privilege refused, and keep its files where a console run as root keeps them.
TEST_F(service_commands, master_lives_in_its_unit_sandbox) {
  const auto arch = native_audit_arch();
  if (!arch) GTEST_SKIP() << "no seccomp architecture known for this machine";
  const std::vector<std::string> args{"--install", "--master", "--log-throttle", "0", "--log-markers", "server.daemon"};
  ASSERT_EQ(run_olvaned(env(), args, false).first, 0);
  auto unit = directives(read_file(unit_file()));

  // setpriv's form of the bounding set: "-all,+net_bind_service".
  std::string bounding = "-all";
  for (const auto& name : words_of(unit["CapabilityBoundingSet"])) {
    ASSERT_EQ(name.rfind("CAP_", 0), 0u) << name;
    bounding += ",+";
    for (const char c : name.substr(4)) bounding += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const std::map<std::string, int> numbers{{"AF_UNIX", AF_UNIX}, {"AF_INET", AF_INET}, {"AF_INET6", AF_INET6},
                                           {"AF_NETLINK", AF_NETLINK}, {"AF_PACKET", AF_PACKET}};
  std::string families;
  for (const auto& name : words_of(unit["RestrictAddressFamilies"])) {
    ASSERT_TRUE(numbers.count(name)) << name;
    families += (families.empty() ? "" : ",") + std::to_string(numbers.at(name));
  }
  ASSERT_FALSE(families.empty());
  // A program built under /tmp could not run with PrivateTmp= at all; such a test build
  // keeps the machine's /tmp.
  const bool private_tmp = unit["PrivateTmp"] == "yes" && server::test::olvaned_path.rfind("/tmp/", 0) != 0 &&
                           server::test::olvaned_path.rfind("/var/tmp/", 0) != 0;
  const std::string root = dir.path() + "/var-lib";
  fs::create_directories(root);

  std::vector<std::string> words{"unshare", "-rmn", "sh", "-c", sandbox_script, "sh", root, unit["StateDirectory"],
                                 unit["ReadWritePaths"], unit["ProtectHome"], private_tmp ? "yes" : "no",
                                 unit["UMask"], "setpriv", "--bounding-set", bounding,
                                 // systemd names the state folder; UnsetEnvironment= takes it back.
                                 "env", "STATE_DIRECTORY=/var/lib/" + unit["StateDirectory"], "env"};
  for (const auto& name : words_of(unit["UnsetEnvironment"])) words.insert(words.end(), {"-u", name});
  words.insert(words.end(),
               {"python3", "-c", seccomp_wrapper, std::to_string(*arch), std::to_string(__NR_socket), families});
  for (const auto& word : words_of(unit["ExecStart"])) words.push_back(word);

  child_process master(words);
  const std::string sigsys = "(" + std::to_string(128 + SIGSYS) + " is a socket of a family the unit refuses)\n";
  if (!master.wait_for("running...")) {
    master.signal(SIGKILL);  // when it is still there
    FAIL() << "ended with " << master.finish() << " " << sigsys << master.output;
  }
  master.signal(SIGTERM);
  EXPECT_EQ(master.finish(), 0) << sigsys << master.output;
  for (const char* refusal : {"Read-only file system", "Permission denied", "Operation not permitted"})
    EXPECT_EQ(master.output.find(refusal), std::string::npos) << refusal << "\n" << master.output;
  EXPECT_TRUE(fs::exists(root + "/olvane/tls/identity.pem")) << master.output;
  EXPECT_TRUE(fs::exists(root + "/olvane/data")) << master.output;
}

TEST(scm_run, ready_and_stopping_reach_notify_socket) {
  kavrone::test::temp_dir dir("olvane-notify-");
  const std::string socket_path = dir.path() + "/notify";
  child_process listener({"python3", "-c",
                          "import socket, sys\n"
                          "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
                          "s.bind(sys.argv[1])\n"
                          "print('listening', flush=True)\n"
                          "while True:\n"
                          "    data = s.recv(4096).decode()\n"
                          "    print('got ' + data, flush=True)\n"
                          "    if data == 'STOPPING=1':\n"
                          "        break\n",
                          socket_path});
  ASSERT_TRUE(listener.wait_for("listening")) << listener.output;

  olvaned_process role({"NOTIFY_SOCKET=" + socket_path, "STATE_DIRECTORY=" + dir.path()},
                       {"--scm", "--master", "--demo", "--log-throttle", "0", "--log-markers", "server.daemon"});
  ASSERT_TRUE(listener.wait_for("got READY=1")) << listener.output << role.output;
  EXPECT_TRUE(role.wait_for("running...")) << role.output;
  role.signal(SIGTERM);
  EXPECT_TRUE(listener.wait_for("got STOPPING=1")) << listener.output;
  EXPECT_EQ(role.finish(), 0) << role.output;
  EXPECT_EQ(listener.finish(), 0);
  EXPECT_EQ(count(listener.output, "got "), 2u) << listener.output;
}

TEST(scm_run, system_log_under_the_service_name_once) {
  kavrone::test::temp_dir dir("olvane-syslog-");
  child_process run({"unshare", "-rmn", std::string(SERVER_TEST_DIR) + "/run_with_dev_log.sh", dir.path(), "env",
                     "STATE_DIRECTORY=" + dir.path() + "/state", server::test::olvaned_path, "--scm", "--master",
                     "--demo", "--log-throttle", "0", "--log-markers", "server.daemon"});
  EXPECT_EQ(run.finish(), 0) << run.output;
  const std::string syslog = read_file(dir.path() + "/syslog");
  for (const char* line : {"running...", "shutting down\n", "shutting down..."}) {
    EXPECT_EQ(count(syslog, line), 1u) << line << "\n" << syslog;
  }
  // LOG_DAEMON with LOG_INFO, under the unit's name.
  const auto at = syslog.find("running...");
  ASSERT_NE(at, std::string::npos);
  const auto start = syslog.rfind('\n', at);
  const std::string line = syslog.substr(start == std::string::npos ? 0 : start + 1, at - start);
  EXPECT_EQ(line.rfind("<30>", 0), 0u) << line;
  EXPECT_NE(line.find(" olvane-master: "), std::string::npos) << line;
  // Standard error is the journal's stream there: the lines go through the system log alone.
  EXPECT_EQ(read_file(dir.path() + "/console").find("running..."), std::string::npos);
}

TEST(fatal_signal, leaves_a_backtrace) {
  kavrone::test::temp_dir dir("olvane-crash-");
  olvaned_process role({"STATE_DIRECTORY=" + dir.path(), "ASAN_OPTIONS=handle_segv=0"},
                       {"--master", "--demo", "--log-throttle", "0", "--log-markers", "server.daemon"});
  ASSERT_TRUE(role.wait_for("running...")) << role.output;
  role.signal(SIGSEGV);
  EXPECT_EQ(role.finish(), 128 + SIGSEGV) << role.output;
  EXPECT_NE(role.output.find("fatal signal 11; backtrace:"), std::string::npos) << role.output;
  const std::string crash = read_file(dir.path() + "/olvane/crash.txt");
  EXPECT_NE(crash.find("fatal signal 11; backtrace:"), std::string::npos) << crash;
  EXPECT_NE(crash.find("olvaned"), std::string::npos) << crash;
}

}  // namespace
