#include "service.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "kavrone/crash.h"
#include "kavrone/log.h"
#include "kavrone/path.h"
#include "kavrone/runloop.h"
#include "libolvane/settings.h"

extern char** environ;

namespace server::service {

namespace {

std::string unit_folder() {
  const char* folder = std::getenv("OLVANE_UNIT_DIR");
  return folder && *folder ? folder : "/etc/systemd/system";
}

std::string systemctl() {
  const char* program = std::getenv("OLVANE_SYSTEMCTL");
  return program && *program ? program : "/usr/bin/systemctl";
}

std::string unit_file(const role_entry& role) { return unit_folder() + "/" + role.name + ".service"; }

int systemctl_step(std::initializer_list<std::string> words) {
  std::vector<std::string> arguments{systemctl()};
  arguments.insert(arguments.end(), words.begin(), words.end());
  const int status = run_program(arguments);
  if (status != 0) {
    std::ostringstream line;
    for (const auto& word : words) line << ' ' << word;
    KLOG_ERROR("systemctl%: failed (status %)", line.str(), status);
  }
  return status;
}

// Written beside the unit and renamed over it, so that systemd never reads half a unit.
bool write_file(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".new";
  ::unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    KLOG_ERROR("unable to create %: %", temporary, std::strerror(errno));
    return false;
  }
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  const bool ok = written == text.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    KLOG_ERROR("unable to write %: %", path, std::strerror(errno));
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

const std::vector<role_entry>& roles() {
  static const std::vector<role_entry> table{
      {"--master", "olvane-master", "Olvane Master"},
      {"--repeater", "olvane-repeater", "Olvane Repeater"},
      {"--agent", "olvane-agent", "Olvane Agent", true},
  };
  return table;
}

const role_entry* find_role(std::string_view role_switch) {
  for (const auto& entry : roles())
    if (role_switch == entry.role_switch) return &entry;
  return nullptr;
}

std::string name_for(int argc, const char* const* argv) {
  for (int i = 0; i < argc; ++i)
    if (argv[i])
      if (const auto* role = find_role(argv[i])) return role->name;
  return "olvane-server";
}

std::string exec_word(std::string_view word) {
  bool quote = word.empty();
  std::string body;
  for (const char c : word) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '%':
        body += "%%";
        continue;
      case '$':
        body += "$$";
        continue;
      case '"':
      case '\\':
        body += '\\';
        body += c;
        quote = true;
        continue;
      case '\'':
      case ';':
      case ' ':
        quote = true;
        break;
      case '\n':
        body += "\\n";
        quote = true;
        continue;
      case '\t':
        body += "\\t";
        quote = true;
        continue;
      default:
        break;
    }
    if (byte < 0x20 || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      body += escaped;
      quote = true;
      continue;
    }
    body += c;
  }
  return quote ? "\"" + body + "\"" : body;
}

namespace {

// A path as a unit's path lists read it: '%' doubled (specifiers are expanded there too) and
// quoted where it holds blanks, quotes or backslashes.
std::string path_word(std::string_view path) {
  bool quote = false;
  std::string body;
  for (const char c : path) {
    if (c == '%') {
      body += "%%";
      continue;
    }
    if (c == '"' || c == '\\') {
      body += '\\';
      quote = true;
    }
    if (c == ' ' || c == '\t' || c == '\'') quote = true;
    body += c;
  }
  return quote ? "\"" + body + "\"" : body;
}

// What ProtectHome=yes hides from the service.
bool in_home_folder(std::string_view path) {
  for (const std::string_view home : {"/home", "/root", "/run/user"})
    if (path.starts_with(home) && (path.size() == home.size() || path[home.size()] == '/')) return true;
  return false;
}

}  // namespace

std::string make_unit(const role_entry& role, const std::string& program, const std::vector<std::string>& arguments) {
  // A program built in a home folder, or a --document-root there, must stay readable.
  bool names_home = in_home_folder(program);
  for (const auto& argument : arguments) names_home = names_home || in_home_folder(argument);

  std::ostringstream unit;
  unit << "[Unit]\n"
       << "Description=" << role.display_name << "\n"
       << "After=network-online.target\n"
       << "Wants=network-online.target\n"
       // Three restarts a second apart, counted afresh after a day: the first start and
       // three restarts fit in the limit, a fourth failure within the day does not restart.
       << "StartLimitIntervalSec=86400\n"
       << "StartLimitBurst=4\n"
       << "\n[Service]\n"
       << "Type=notify\n"
       << "NotifyAccess=main\n"
       << "ExecStart=" << exec_word(program);
  for (const auto& argument : arguments) unit << ' ' << exec_word(argument);
  unit << "\n"
       << "Restart=on-failure\n"
       << "RestartSec=1\n"
       // The data folder, made by systemd before each start (also after --tidy removed it)
       // and writable under ProtectSystem=strict. systemd names it in $STATE_DIRECTORY,
       // which the daemon would take for the data root and put its own "olvane" folder
       // under: without it the root is /var/lib, as for a console run as root, and the
       // daemon's folder is this one.
       << "StateDirectory=olvane\n"
       << "StateDirectoryMode=0700\n"
       << "UnsetEnvironment=STATE_DIRECTORY\n"
       << "UMask=0077\n"
       // Room for 10,000 connections beside the files and pipes the role keeps open.
       << "LimitNOFILE=65536\n"
       << "NoNewPrivileges=yes\n"
       // Still root, whose data this is and whom CUPS and PAM trust, but of root's powers
       // only the low ports (DNS on 53, a --port under 1024) and, where PAM checks
       // passwords, its audit record of each login. What the roles open is root's own (PAM
       // reads /etc/shadow as its owner) or open to all, so no override of file permissions
       // is kept.
       << "CapabilityBoundingSet=CAP_NET_BIND_SERVICE" << (role.prints_locally ? " CAP_AUDIT_WRITE" : "")
       << "\n"
       << "ProtectSystem=strict\n";
  // The catch-all queue's backend goes into CUPS' own folder, when CUPS is there.
  if (role.prints_locally) unit << "ReadWritePaths=-/usr/lib/cups/backend\n";
  // With an update feed the role replaces its own programs, beside the installed ones.
  if (!olvane::settings::value("OLVANE_UPDATE_SERVER", "").empty()) {
    const std::size_t slash = program.rfind('/');
    if (slash != std::string::npos && slash > 0)
      unit << "ReadWritePaths=" << path_word(program.substr(0, slash)) << "\n";
  }
  unit << "ProtectHome=" << (names_home ? "read-only" : "yes") << "\n"
       << "PrivateTmp=yes\n"
       << "PrivateDevices=yes\n"
       << "ProtectClock=yes\n"
       << "ProtectKernelTunables=yes\n"
       << "ProtectKernelModules=yes\n"
       << "ProtectKernelLogs=yes\n"
       << "ProtectControlGroups=yes\n"
       // CUPS, D-Bus, syslog and the notify socket are local sockets; netlink brings the
       // interface changes and the neighbour table, where a MAC address is read after a UDP
       // datagram, so no raw packet socket is needed.
       << "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
       << "RestrictNamespaces=yes\n"
       << "RestrictRealtime=yes\n"
       << "RestrictSUIDSGID=yes\n"
       << "LockPersonality=yes\n"
       << "SystemCallArchitectures=native\n"
       // A call outside the set fails with EPERM rather than killing the role.
       << "SystemCallFilter=@system-service\n"
       << "SystemCallErrorNumber=EPERM\n"
       << "\n[Install]\n"
       << "WantedBy=multi-user.target\n";
  return unit.str();
}

int install(int argc, const char* const* argv) {
  if (argc < 3) {
    KLOG_ERROR("invalid command line parameters");
    return 2;
  }
  const role_entry* role = find_role(argv[2]);
  if (!role) {
    KLOG_ERROR("no artifact named %", argv[2]);
    return 2;
  }
  const std::string program = kavrone::path::self().string();
  if (program.empty()) {
    KLOG_ERROR("unable to find the running program's path");
    return 1;
  }
  std::vector<std::string> arguments{"--scm"};
  for (int i = 2; i < argc; ++i) arguments.emplace_back(argv[i]);

  const std::string file = unit_file(*role);
  struct stat st {};
  const bool installed = ::lstat(file.c_str(), &st) == 0;
  KLOG_INFO(installed ? "updating %..." : "installing %...", role->name);
  // Kept to be put back: a failed update leaves the unit that worked before.
  std::string previous;
  if (installed) {
    std::ifstream in(file, std::ios::binary);
    previous.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (!write_file(file, make_unit(*role, program, arguments))) return 1;
  const std::string unit = std::string(role->name) + ".service";
  bool enabled = false;
  const bool done = [&] {
    if (systemctl_step({"daemon-reload"}) != 0) return false;
    if (systemctl_step({"enable", unit}) != 0) return false;
    enabled = true;
    // A restart waits for the old process to end before the new one starts; stopping and
    // then starting without waiting would find the old one still there.
    return systemctl_step({installed ? "restart" : "start", unit}) == 0;
  }();
  if (done) {
    KLOG_INFO("ok");
    return 0;
  }
  // A unit left behind by a failed install would start at the next boot and make the next
  // --install an update of something that never ran.
  if (installed) {
    if (!write_file(file, previous)) KLOG_ERROR("unable to put back the previous %", file);
  } else {
    if (enabled) systemctl_step({"disable", unit});
    if (::unlink(file.c_str()) != 0) KLOG_ERROR("unable to remove %: %", file, std::strerror(errno));
  }
  systemctl_step({"daemon-reload"});
  return 1;
}

int remove(int argc, const char* const* argv) {
  if (argc < 3) {
    KLOG_ERROR("invalid command line parameters");
    return 2;
  }
  const role_entry* role = find_role(argv[2]);
  if (!role) {
    KLOG_ERROR("invalid artifact name: %", argv[2]);
    return 2;
  }
  KLOG_INFO("removing %...", role->name);
  const std::string file = unit_file(*role);
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    KLOG_ERROR("% is not installed (no %)", role->name, file);
    return 1;
  }
  const std::string unit = std::string(role->name) + ".service";
  int result = systemctl_step({"disable", "--now", unit}) == 0 ? 0 : 1;
  if (::unlink(file.c_str()) != 0) {
    KLOG_ERROR("unable to remove %: %", file, std::strerror(errno));
    return 1;
  }
  if (systemctl_step({"daemon-reload"}) != 0) result = 1;
  if (result == 0) KLOG_INFO("ok");
  return result;
}

int control(const std::string& verb, const std::string& name) {
  return systemctl_step({verb, name + ".service"}) == 0 ? 0 : 1;
}

int run_program(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return -1;
  std::vector<char*> argv;
  for (const auto& word : arguments) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with every signal unblocked and at its default, whatever we set.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0], nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    KLOG_ERROR("unable to run %: %", arguments[0], std::strerror(spawned));
    return -1;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      KLOG_ERROR("waiting for % failed: %", arguments[0], std::strerror(errno));
      return -1;
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  KLOG_ERROR("% ended by signal %", arguments[0], WTERMSIG(status));
  return -1;
}

bool notify(const std::string& state) {
  kavrone::log::flush_console();
  const char* socket_path = std::getenv("NOTIFY_SOCKET");
  if (!socket_path || (socket_path[0] != '/' && socket_path[0] != '@')) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(socket_path);
  if (length >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, socket_path, length);
  socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  if (socket_path[0] == '@')
    address.sun_path[0] = '\0';  // an abstract name: no terminating NUL counts
  else
    size += 1;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), size);
  const int error = errno;
  ::close(fd);
  if (sent != static_cast<ssize_t>(state.size())) {
    KLOG_WARNING("unable to notify systemd (%): %", state, std::strerror(error));
    return false;
  }
  return true;
}

// --- stop signals -------------------------------------------------------------------------

namespace {

int stop_pipe[2] = {-1, -1};

// Async-signal-safe: only a write to the pipe the run loop waits on.
void on_stop_signal(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] const ssize_t n = ::write(stop_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void handle_stop_signals(std::function<void()> on_stop) {
  if (stop_pipe[0] >= 0) return;
  if (::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    KLOG_ERROR("unable to make the signal pipe: %", std::strerror(errno));
    return;
  }
  auto& loop = kavrone::runloop::shared();
  kavrone::runloop::event* wait = loop.create(kavrone::runloop::wait_handle(stop_pipe[0]));
  if (!wait) return;
  loop.schedule(wait, [on_stop = std::move(on_stop), stopping = false](kavrone::runloop::event*) mutable {
    unsigned char drained[64];
    while (::read(stop_pipe[0], drained, sizeof drained) > 0) {
    }
    if (stopping) return;
    stopping = true;
    KLOG_INFO("shutting down");
    if (on_stop) on_stop();
    kavrone::runloop::shared().stop();
  });
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

// --- fatal signals ------------------------------------------------------------------------

void handle_fatal_signals() { kavrone::crash::handle_fatal_signals(); }

void set_crash_folder(const std::string& folder) { kavrone::crash::set_folder(folder); }

void quiet_console_under_journal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream) return;
  unsigned long long device = 0, inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0 || st.st_dev != device || st.st_ino != inode) return;
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  // A backtrace still reaches the journal through the stream.
  const int journal = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (journal >= 0) kavrone::crash::set_console(journal);
  ::dup2(null, STDERR_FILENO);
  ::close(null);
}

}  // namespace server::service
