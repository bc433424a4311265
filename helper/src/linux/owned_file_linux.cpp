#include "owned_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kavrone/log.h"

namespace olvane {

using kavrone::error_t;

namespace {

// Closes the descriptor on every way out of the reader.
class closing_fd {
public:
  explicit closing_fd(int fd) noexcept : fd_(fd) {}
  ~closing_fd() { if (fd_ >= 0) ::close(fd_); }
  closing_fd(const closing_fd&) = delete;
  closing_fd& operator=(const closing_fd&) = delete;
  int get() const noexcept { return fd_; }

private:
  int fd_;
};

// The open file's bytes into `text` until its end; false with errno set when a read fails,
// true with more than `max_size` in `text` as soon as the file proves longer.
bool read_to_end(int fd, std::size_t max_size, std::string& text) {
  char chunk[8192];
  ssize_t got = 0;
  while ((got = ::read(fd, chunk, sizeof chunk)) != 0) {
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.append(chunk, static_cast<std::size_t>(got));
    if (text.size() > max_size) break;
  }
  return true;
}

}  // namespace

error_t read_owned_file(const kavrone::path& file, std::string_view what, std::size_t max_size,
                        std::string& text, bool& missing) {
  text.clear();
  missing = false;
  // Non-blocking so that a FIFO put at the name cannot hold the open; fstat refuses it next.
  const closing_fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) {
      missing = true;
      return error_t::ok;
    }
    if (errno == ELOOP) {
      KLOG_ERROR("refusing % %: it is a symbolic link", what, file);
      return error_t::permission_denied;
    }
    KLOG_ERROR("cannot open % %: %", what, file, std::strerror(errno));
    return error_t::internal_error;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    KLOG_ERROR("cannot read % %: %", what, file, std::strerror(errno));
    return error_t::internal_error;
  }
  if (!S_ISREG(st.st_mode)) {
    KLOG_ERROR("refusing % %: it is not a regular file", what, file);
    return error_t::permission_denied;
  }
  if (st.st_uid != ::geteuid()) {
    KLOG_ERROR("refusing % %: it belongs to user %, not to us", what, file, st.st_uid);
    return error_t::permission_denied;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    KLOG_ERROR("refusing % %: others may write it (mode %)", what, file, std::to_string(st.st_mode & 07777));
    return error_t::permission_denied;
  }
  if (!read_to_end(fd.get(), max_size, text)) {
    KLOG_ERROR("cannot read % %: %", what, file, std::strerror(errno));
    text.clear();
    return error_t::internal_error;
  }
  if (text.size() > max_size) {
    KLOG_ERROR("refusing % %: it is larger than % bytes", what, file, max_size);
    text.clear();
    return error_t::parse_error;
  }
  return error_t::ok;
}

file_lock::~file_lock() {
  if (fd_ >= 0) ::close(fd_);
}

error_t file_lock::take(const kavrone::path& lock_file) {
  fd_ = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) {
    KLOG_ERROR("cannot open %: %", lock_file, std::strerror(errno));
    return error_t::write_failed;
  }
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      KLOG_ERROR("cannot lock %: %", lock_file, std::strerror(errno));
      return error_t::write_failed;
    }
  }
  return error_t::ok;
}

}  // namespace olvane
