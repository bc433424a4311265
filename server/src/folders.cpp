#include "folders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kavrone/fs.h"
#include "kavrone/log.h"

namespace server::folders {

namespace {

// SQLite's own locks guard only a database someone has open, and a role keeps its
// file open all the time through SQLite's POSIX locks, which a removal ignores: a lock
// file of our own tells --tidy that a role is there.
constexpr const char* lock_name = ".running";

struct lock_file {
  int fd = -1;
  ~lock_file() {
    if (fd >= 0) ::close(fd);
  }
};

enum class outcome { held, busy, failed };

outcome take_lock(const kavrone::path& root, int operation, std::shared_ptr<lock_file>& lock) {
  const kavrone::path folder = top(root);
  if (!kavrone::fs::instance().private_folder(folder)) return outcome::failed;
  lock = std::make_shared<lock_file>();
  const kavrone::path file = folder + lock_name;
  lock->fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock->fd < 0) {
    KLOG_ERROR("unable to open %: %", file, std::strerror(errno));
    return outcome::failed;
  }
  // flock, not fcntl: the lock belongs to this open file alone, so the SQLite connection
  // that opens and closes other descriptors of the process cannot drop it.
  if (::flock(lock->fd, operation | LOCK_NB) == 0) return outcome::held;
  if (errno == EWOULDBLOCK) return outcome::busy;
  KLOG_ERROR("unable to lock %: %", file, std::strerror(errno));
  return outcome::failed;
}

}  // namespace

kavrone::path top(const kavrone::path& root) { return root + "olvane"; }

kavrone::path data(const kavrone::path& root, const std::string& group) {
  kavrone::path folder = top(root);
  if (!group.empty()) folder.append(group);
  return folder;
}

std::shared_ptr<void> hold(const kavrone::path& root) {
  std::shared_ptr<lock_file> lock;
  switch (take_lock(root, LOCK_SH, lock)) {
    case outcome::held:
      return lock;
    case outcome::busy:
      KLOG_ERROR("% is being removed (--tidy)", top(root));
      return nullptr;
    case outcome::failed:
      break;
  }
  return nullptr;
}

kavrone::error_t tidy(const kavrone::path& root) {
  const kavrone::path folder = top(root);
  if (!kavrone::fs::instance().exists(folder)) return kavrone::error_t::ok;
  std::shared_ptr<lock_file> lock;
  switch (take_lock(root, LOCK_EX, lock)) {
    case outcome::held:
      break;
    case outcome::busy:
      KLOG_ERROR("a role is running with its data in %: stop it before --tidy", folder);
      return kavrone::error_t::invalid_request;
    case outcome::failed:
      return kavrone::error_t::internal_error;
  }
  // The exclusive hold lasts through the removal: a role that starts meanwhile fails its own
  // hold instead of writing into a folder on its way out.
  if (!kavrone::fs::instance().rmdir(folder)) {
    KLOG_ERROR("unable to remove folder %: %", folder, std::strerror(errno));
    return kavrone::error_t::internal_error;
  }
  return kavrone::error_t::ok;
}

}  // namespace server::folders
