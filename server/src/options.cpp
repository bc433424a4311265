/*
 * Creates the daemon's command-line options, checks the values given to them and chooses the port
 * to listen on. Each option is made on the first call of its accessor, and a static initialiser
 * calls them all so that they exist early. check_values turns the first bad value into a message,
 * while port_for reports nothing and falls back to the role's default port when --port does not
 * parse. A bad --port is therefore noticed only if check_values has run first.
 */
#include "options.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libolvane/application.h"

namespace server::options {

namespace {

option& make(const char* name, int values) {
  // Never destroyed: the registry keeps pointers to the options for the whole run.
  return *new option(name, values);
}

// Reads a port as written: decimal digits only, 1 to 65535.
bool parse_port(const std::string& text, std::uint16_t& port) {
  // Five digits at most keep the sum far below overflow; 70000 gets through the loop and is
  // refused by the range test. Leading zeros count as digits: "00080" is 80, "000080" is refused.
  // `port` is written only on success.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

// A 32-bit signed decimal number, as the runtime reads the logging options.
bool is_int32(const std::string& text) {
  // A sign is skipped only when something follows it, so a lone "-" reaches the loop and fails
  // there as a non-digit. Empty text fails on the next line, which also makes text[0] valid at the
  // end.
  std::size_t i = text.size() > 1 && (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (i == text.size() || text.size() - i > 10) return false;
  long long value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  // The magnitude is compared, without its sign, so the negative side gets one more: "-2147483648"
  // passes and "2147483648" does not. Ten digits always fit a long long.
  return value <= 2147483647LL + (text[0] == '-' ? 1 : 0);
}

}  // namespace

// This and the accessors below hold a function-local static, so an option can be used from another
// file's static initialiser, whatever order those run in.
option& install() {
  static option& o = make("--install", 0);
  return o;
}
option& remove() {
  static option& o = make("--remove", 0);
  return o;
}
option& restart() {
  static option& o = make("--restart", 0);
  return o;
}
option& start() {
  static option& o = make("--start", 0);
  return o;
}
option& stop() {
  static option& o = make("--stop", 0);
  return o;
}
option& tidy() {
  static option& o = make("--tidy", 0);
  return o;
}
option& port() {
  static option& o = make("--port", 1);
  return o;
}
option& document_root() {
  static option& o = make("--document-root", 1);
  return o;
}
option& no_quick_login() {
  static option& o = make("--no-quick-login", 0);
  return o;
}
option& demo() {
  static option& o = make("--demo", 0);
  return o;
}

namespace {
// In the order the daemon creates them.
[[maybe_unused]] const bool registered = [] {
  // The comma operator runs the calls left to right, which fixes the order of creation.
  install(), remove(), restart(), start(), stop(), tidy();
  port(), document_root(), no_quick_login(), demo();
  olvane::application::group_option();
  return true;
}();
}  // namespace

bool is_folder_name(const std::string& text) {
  // The name must stay a single path component: a slash, "." or ".." would lead to another folder,
  // and a zero byte would cut the name short in system calls.
  return !text.empty() && text != "." && text != ".." && text.size() <= 255 &&
         text.find('/') == std::string::npos && text.find('\0') == std::string::npos;
}

// Returns the message for the first problem found, or empty text when there is none. Options that
// were not given are not checked.
std::string check_values() {
  std::uint16_t ignored = 0;
  if (port().is_set() && !parse_port(port().string_at_index(0), ignored))
    return "--port takes a number from 1 to 65535, not '" + port().string_at_index(0) + "'";
  for (const option* numeric :
       {&kavrone::application::log_level_option(), &kavrone::application::log_throttle_option()}) {
    if (numeric->is_set() && !is_int32(numeric->string_at_index(0)))
      return numeric->name() + " takes a decimal number, not '" + numeric->string_at_index(0) + "'";
  }
  const auto& group = olvane::application::group_option();
  if (group.is_set() && !is_folder_name(group.string_at_index(0)))
    return "--group takes one folder name, not '" + group.string_at_index(0) + "'";
  // A group's port is the system's choice: a --port beside it would be silently not used.
  if (group.is_set() && port().is_set())
    return "--port and --group do not go together: with --group the system chooses a free port";
  if (document_root().is_set()) {
    const std::string folder = document_root().string_at_index(0);
    struct stat st {};
    // stat follows symbolic links, so a link to a folder is accepted.
    if (::stat(folder.c_str(), &st) != 0)
      return "--document-root '" + folder + "': " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return "--document-root '" + folder + "' is not a folder";
  }
  return {};
}

// Binds to port 0, left so by the zeroed address, and asks the system which port it chose. The
// socket is closed before returning, so the port is not held for the caller. Returns 0 when no
// socket can be made or 16 attempts fail.
std::uint16_t find_free_port() {
  for (int attempt = 0; attempt < 16; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t size = sizeof addr;
    std::uint16_t chosen = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0)
      chosen = ntohs(addr.sin_port);
    ::close(fd);
    if (chosen != 0) return chosen;
  }
  return 0;
}

std::uint16_t port_for(olvane::role role) {
  // Each call with --group looks for a port afresh and may give another number, or 0, so the
  // caller should keep the result.
  if (olvane::application::group_option().is_set()) return find_free_port();
  std::uint16_t chosen = 0;
  if (port().is_set() && parse_port(port().string_at_index(0), chosen)) return chosen;
  return olvane::default_port(role);
}

}  // namespace server::options
