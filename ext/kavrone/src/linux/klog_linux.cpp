// The system log is syslog(3); the process identity comes from the password database.
#include <pwd.h>
#include <syslog.h>
#include <unistd.h>

#include <vector>

#include "../klog_platform.h"

namespace kavrone::log::platform {

bool open_event_source(const std::string& ident) {
  openlog(ident.c_str(), LOG_NDELAY, LOG_DAEMON);
  return true;
}

void report_event(std::int32_t level, const std::string& line) {
  const int priority = level == error ? LOG_ERR : level == warning ? LOG_WARNING : LOG_INFO;
  syslog(priority, "%s", line.c_str());
}

process_identity_t read_process_identity() {
  process_identity_t identity;
  identity.pid = static_cast<std::uint64_t>(getpid());
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> scratch(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, scratch.data(), scratch.size(), &found) == 0 && found) {
    identity.user = found->pw_name;
  }
  return identity;
}

}  // namespace kavrone::log::platform
