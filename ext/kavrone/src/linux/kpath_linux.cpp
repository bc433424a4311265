// The machine's well-known folders and folder listings on Linux.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "kavrone/log.h"
#include "kavrone/path.h"
#include "kerrno_linux.h"

namespace kavrone {

namespace {

// Creates the folder and every missing folder above it. Returns 0 or the errno that stopped it.
int make_folders(const std::string& folder) {
  for (std::size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
    const std::string prefix = folder.substr(0, end);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    if (end == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

struct dir_closer {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

}  // namespace

path path::app_data() {
  // systemd separates the folders of several StateDirectory= entries with ':'; the first is
  // the service's own.
  std::string folder;
  if (const char* state = std::getenv("STATE_DIRECTORY")) folder = std::string(state).substr(0, std::string(state).find(':'));
  if (folder.empty()) folder = "/var/lib";
  if (const int error = make_folders(folder)) {
    KLOG_ERROR("mkdir(%) failed: %", folder, describe_errno(error));
    return path();
  }
  return path(folder);
}

path path::system() { return path("/usr/lib"); }

path path::temp() {
  const char* dir = std::getenv("TMPDIR");
  std::string folder = dir && *dir ? dir : "/tmp";
  if (folder.back() != '/') folder.push_back('/');
  return path(folder);
}

path path::self() {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return path();
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return path(buffer);
    }
    // Filled to the brim: the link may have been cut short.
    buffer.resize(buffer.size() * 2);
  }
}

std::vector<std::string> path::children() const {
  std::unique_ptr<DIR, dir_closer> dir(::opendir(text_.c_str()));
  if (!dir) {
    KLOG_ERROR("opendir(%) failed: %", text_, describe_errno(errno));
    return {};
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) break;
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  if (errno != 0) {
    // A listing cut short must not pass for the folder's whole content.
    KLOG_ERROR("readdir(%) failed: %", text_, describe_errno(errno));
    return {};
  }
  return names;
}

}  // namespace kavrone
