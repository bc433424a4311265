// The file system on Linux: POSIX calls with the semantics the rest of the runtime expects.
// Locks are open-file-description locks, so that a second open of the file fails to lock it
// even in the same process; moves never replace their destination; folder removal walks by
// descriptor and never follows a symbolic link; private folders and files are checked through
// descriptors, and private files are written under unpredictable names, never through a link.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "../kfs_platform.h"
#include "kavrone/fs.h"
#include "kavrone/log.h"
#include "kavrone/uuid.h"
#include "kerrno_linux.h"

namespace kavrone {

namespace {

class unique_fd {
public:
  unique_fd() = default;
  explicit unique_fd(int fd) noexcept : fd_(fd) {}
  unique_fd(unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~unique_fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

private:
  int fd_ = -1;
};

struct dir_closer {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using unique_dir = std::unique_ptr<DIR, dir_closer>;

struct file_closer {
  void operator()(std::FILE* f) const noexcept {
    if (f) std::fclose(f);
  }
};

fs::stream_t null_stream() { return fs::stream_t(nullptr, file_closer{}); }

// The open(2) flags and the fdopen mode of a C stream mode; nullopt when it is not one.
struct open_mode {
  int flags = 0;
  std::string fdopen_mode;
};

std::optional<open_mode> parse_mode(const std::string& mode) {
  if (mode.empty()) return std::nullopt;
  bool plus = false;
  bool exclusive = false;
  for (std::size_t i = 1; i < mode.size(); ++i) {
    switch (mode[i]) {
      case '+': plus = true; break;
      case 'x': exclusive = true; break;
      case 'b':
      case 'e':
      case 't': break;
      default: return std::nullopt;
    }
  }
  open_mode out;
  switch (mode[0]) {
    case 'r': out.flags = plus ? O_RDWR : O_RDONLY; break;
    case 'w': out.flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a': out.flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: return std::nullopt;
  }
  if (exclusive) {
    if (mode[0] == 'r') return std::nullopt;
    out.flags |= O_EXCL;
  }
  out.flags |= O_CLOEXEC;
  out.fdopen_mode = std::string(1, mode[0]) + (plus ? "+" : "");
  return out;
}

// Wraps an open descriptor that must not be a folder (a folder opens for reading on Linux,
// but no caller wants one as a stream).
fs::stream_t wrap(unique_fd fd, const std::string& fdopen_mode) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) return null_stream();
  std::FILE* f = ::fdopen(fd.get(), fdopen_mode.c_str());
  if (!f) return null_stream();
  fd.release();
  return fs::stream_t(f, file_closer{});
}

constexpr mode_t file_mode = 0600;
constexpr mode_t folder_mode = 0700;

// Creates every missing folder of `text` (0700). 0 or the errno that stopped it.
int make_folders(const std::string& text) {
  if (text.empty()) return ENOENT;
  for (std::size_t end = text.find('/', 1);; end = text.find('/', end + 1)) {
    const std::string prefix = text.substr(0, end);
    if (::mkdir(prefix.c_str(), folder_mode) != 0 && errno != EEXIST) return errno;
    if (end == std::string::npos) return 0;
  }
}

// Writes all of `bytes`. 0 or the errno that stopped it.
int write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

fs::time_point whole_seconds(std::int64_t seconds) {
  return fs::time_point(std::chrono::duration_cast<fs::time_point::duration>(std::chrono::seconds(seconds)));
}

// Copies what is left of `in` to `out`. 0 or the errno that stopped it.
int copy_content(int in, int out) {
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    // Not offered between these two files: copy through a buffer instead.
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
    return errno;
  }
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got == 0) return 0;
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (const int error = write_fully(out, std::string_view(buffer.data(), static_cast<std::size_t>(got)))) return error;
  }
}

// Opens a regular file for copying. 0 or the errno; EISDIR/EINVAL for anything not a file.
int open_source(const path& from, unique_fd& fd, struct stat& st) {
  fd = unique_fd(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errno;
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  return 0;
}

mode_t copy_mode(const struct stat& source) { return (source.st_mode & S_IRWXU) | S_IRUSR | S_IWUSR; }

// Copies `from` to the new file `to`, which must not exist yet. 0 or the errno; a partial
// copy is removed.
int copy_to_new(const path& from, const path& to) {
  unique_fd in;
  struct stat st {};
  if (const int error = open_source(from, in, st)) return error;
  unique_fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, copy_mode(st)));
  if (!out) return errno;
  int error = copy_content(in.get(), out.get());
  if (::close(out.release()) != 0 && error == 0) error = errno;
  if (error) ::unlink(to.c_str());
  return error;
}

class fs_linux final : public fs {
public:
  bool exists(const path& p) const override {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  }

  std::uint64_t size(const path& p) const override {
    unique_fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) return 0;
    return static_cast<std::uint64_t>(st.st_size);
  }

  time_point creation_time(const path& p) const override {
    struct statx sx {};
    if (::statx(AT_FDCWD, p.c_str(), 0, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME)) return {};
    return whole_seconds(sx.stx_btime.tv_sec);
  }

  time_point modification_time(const path& p) const override {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return {};
    return whole_seconds(st.st_mtim.tv_sec);
  }

  bool is_directory(const path& p) const override {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    // A dangling link is there, and it is no folder; nothing there has every attribute.
    return ::lstat(p.c_str(), &st) != 0;
  }

  bool is_archive(const path& p) const override {
    struct stat st {};
    return ::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
  }

  std::vector<std::string> files(const path& folder) const override {
    std::vector<std::string> names;
    unique_fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return names;
    const int dfd = fd.get();
    unique_dir dir(::fdopendir(dfd));
    if (!dir) return names;
    fd.release();
    while (const dirent* entry = ::readdir(dir.get())) {
      bool folder_entry = entry->d_type == DT_DIR;
      if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
        struct stat st {};
        folder_entry = ::fstatat(dfd, entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
      }
      if (!folder_entry) names.emplace_back(entry->d_name);
    }
    return names;
  }

  bool mkdir(const path& p) const override {
    const std::string& text = p.string();
    int error = make_folders(text);
    if (error == 0) {
      struct stat st {};
      if (::stat(text.c_str(), &st) != 0) {
        error = errno;
      } else if (!S_ISDIR(st.st_mode)) {
        error = EEXIST;
      }
    }
    if (error == 0) return true;
    KLOG_ERROR("mkdir() failed creating directory % (%)", text, describe_errno(error));
    return false;
  }

  bool copy(const path& from, const path& to) const override {
    const int error = copy_replacing(from, to);
    if (error == 0) return true;
    KLOG_ERROR("copy failed copying % to % (%)", from, to, describe_errno(error));
    return false;
  }

  bool move(const path& from, const path& to) const override {
    const int error = move_no_replace(from, to);
    if (error == 0) return true;
    KLOG_ERROR("renameat2() failed moving % to % (%)", from, to, describe_errno(error));
    return false;
  }

  bool unlink(const path& p) const override { return ::unlink(p.c_str()) == 0; }

  bool rmdir(const path& p) const override {
    if (p.empty()) return false;
    unique_fd fd = open_folder(AT_FDCWD, p.c_str());
    if (!fd) return false;
    remove_content(std::move(fd), p, 1);
    return ::rmdir(p.c_str()) == 0;
  }

  bool lock(stream_t stream) const override { return set_lock(std::move(stream), F_WRLCK); }
  bool unlock(stream_t stream) const override { return set_lock(std::move(stream), F_UNLCK); }

private:
  static int copy_replacing(const path& from, const path& to) {
    unique_fd in;
    struct stat st {};
    if (const int error = open_source(from, in, st)) return error;
    // A new file beside the destination, renamed over it at the end, so that the old file
    // stays whole until the new one is.
    std::string temp = to.string() + ".XXXXXX";
    unique_fd out(::mkostemp(temp.data(), O_CLOEXEC));
    if (!out) return errno;
    int error = copy_content(in.get(), out.get());
    if (error == 0 && ::fchmod(out.get(), copy_mode(st)) != 0) error = errno;
    if (::close(out.release()) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temp.c_str(), to.c_str()) != 0) error = errno;
    if (error) ::unlink(temp.c_str());
    return error;
  }

  static int move_no_replace(const path& from, const path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int error = errno;
    if (error == EINVAL) {
      // A file system without RENAME_NOREPLACE: link(2) refuses an existing name atomically.
      struct stat st {};
      if (::lstat(from.c_str(), &st) != 0) return errno;
      if (S_ISDIR(st.st_mode)) return EINVAL;
      if (::link(from.c_str(), to.c_str()) != 0) return errno == EXDEV ? move_across(from, to) : errno;
      if (::unlink(from.c_str()) != 0) {
        const int unlink_error = errno;
        ::unlink(to.c_str());
        return unlink_error;
      }
      return 0;
    }
    if (error != EXDEV) return error;
    return move_across(from, to);
  }

  // Another file system: a file is copied to a new name and then removed; a folder is not
  // moved. When the source cannot be removed the copy goes again, so nothing is doubled.
  static int move_across(const path& from, const path& to) {
    if (const int error = copy_to_new(from, to)) return error;
    if (::unlink(from.c_str()) != 0) {
      const int error = errno;
      ::unlink(to.c_str());
      return error;
    }
    return 0;
  }

  // Opens a folder for walking, without following a final symbolic link; a folder its owner
  // cannot read, enter or write is given those rights first (the folder is going anyway).
  static unique_fd open_folder(int parent, const char* name) {
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    unique_fd fd(::openat(parent, name, flags));
    if (!fd && errno == EACCES) {
      struct stat st {};
      if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
          ::fchmodat(parent, name, (st.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW) == 0) {
        fd = unique_fd(::openat(parent, name, flags));
      }
    }
    if (!fd) return fd;
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU) {
      ::fchmod(fd.get(), (st.st_mode & 07777) | S_IRWXU);
    }
    return fd;
  }

  // Deletes everything inside the open folder `fd` (whose path, for the log, is `where`).
  static void remove_content(unique_fd fd, const path& where, int depth) {
    const int dfd = fd.get();
    unique_dir dir(::fdopendir(dfd));
    if (!dir) return;
    fd.release();
    // Collect the names first: removing entries while reading the listing may skip some.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    for (const auto& name : names) {
      const path entry_path = where + path(name);
      struct stat st {};
      if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (depth <= rmdir_depth) {
          if (unique_fd child = open_folder(dfd, name.c_str())) remove_content(std::move(child), entry_path, depth + 1);
        }
        // Its own result does not matter: what is left in it keeps this folder too.
        ::unlinkat(dfd, name.c_str(), AT_REMOVEDIR);
        continue;
      }
      if (::unlinkat(dfd, name.c_str(), 0) != 0) KLOG_WARNING("unable to delete %", entry_path);
    }
  }

  static bool set_lock(stream_t stream, short type) {
    const char* call = type == F_UNLCK ? "fcntl(F_OFD_SETLK, F_UNLCK)" : "fcntl(F_OFD_SETLK, F_WRLCK)";
    const int fd = stream ? ::fileno(stream.get()) : -1;
    if (fd < 0) {
      KLOG_ERROR("bad handle");
      return false;
    }
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 1;
    range.l_pid = 0;  // required by open-file-description locks
    if (::fcntl(fd, F_OFD_SETLK, &range) != 0) {
      KLOG_ERROR("% failed: %", call, describe_errno(errno));
      return false;
    }
    return true;
  }
};

// Walks `relative` below `dir` one component at a time, refusing every symbolic link and
// every "..": the strict form for kernels without openat2.
unique_fd open_beneath_strictly(int dir, const std::string& relative, int flags) {
  unique_fd current;
  int at = dir;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = relative.find('/', start);
    const std::string part = relative.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part == "..") {
      errno = EXDEV;
      return {};
    }
    if (end == std::string::npos) return unique_fd(::openat(at, part.empty() ? "." : part.c_str(), flags | O_NOFOLLOW, file_mode));
    if (!part.empty() && part != ".") {
      unique_fd next(::openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return {};
      current = std::move(next);
      at = current.get();
    }
    start = end + 1;
  }
}

std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Opens the folder `p` as private_folder() describes it. An invalid descriptor after an ERROR
// line.
unique_fd open_private_folder(const path& given) {
  // A trailing '/' would make the system follow a link at the last component after all.
  std::string text = given.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const path p(text);
  if (const int error = make_folders(text)) {
    KLOG_ERROR("cannot create the folder % (%)", p, describe_errno(error));
    return {};
  }
  // Opened first and checked through the descriptor: a check of the name could be answered
  // by another folder than the one used afterwards.
  unique_fd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int error = errno;
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      KLOG_ERROR("refusing the folder %: it is a symbolic link", p);
    } else {
      KLOG_ERROR("cannot open the folder % (%)", p, describe_errno(error));
    }
    return {};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    KLOG_ERROR("cannot inspect the folder % (%)", p, describe_errno(errno));
    return {};
  }
  // Another user, or anyone who may add entries, could plant a link or a file of their own in
  // it for us to write through or to trust.
  if (st.st_uid != ::geteuid()) {
    KLOG_ERROR("refusing the folder %: it belongs to user %, not to us", p, st.st_uid);
    return {};
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    KLOG_ERROR("refusing the folder %: others may write in it (mode %)", p, octal_mode(st.st_mode));
    return {};
  }
  if ((st.st_mode & 07777) != folder_mode && ::fchmod(fd.get(), folder_mode) != 0) {
    KLOG_ERROR("cannot make the folder % private (%)", p, describe_errno(errno));
    return {};
  }
  return fd;
}

}  // namespace

namespace detail {
std::unique_ptr<fs> make_platform_fs() { return std::make_unique<fs_linux>(); }
}  // namespace detail

fs::stream_t fs::open(const path& p, const std::string& mode) const {
  const auto parsed = parse_mode(mode);
  if (!parsed || p.empty()) return null_stream();
  unique_fd fd(::open(p.c_str(), parsed->flags, file_mode));
  if (!fd) return null_stream();
  return wrap(std::move(fd), parsed->fdopen_mode);
}

namespace {

// `relative` opened with `flags` inside the folder `folder` only (see open_beneath); an invalid
// descriptor otherwise.
unique_fd open_fd_beneath(const path& folder, const std::string& rel, int flags) {
  if (folder.empty() || rel.empty() || rel.front() == '/' || rel.find('\0') != std::string::npos) return {};
  unique_fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return {};
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = (flags & O_CREAT) ? file_mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dir.get(), rel.c_str(), &how, sizeof how);
  if (fd >= 0) return unique_fd(static_cast<int>(fd));
  if (errno != ENOSYS) return {};
  return open_beneath_strictly(dir.get(), rel, flags);
}

}  // namespace

fs::stream_t fs::open_beneath(const path& folder, const path& relative, const std::string& mode) const {
  const auto parsed = parse_mode(mode);
  if (!parsed) return null_stream();
  unique_fd fd = open_fd_beneath(folder, relative.string(), parsed->flags);
  if (!fd) return null_stream();
  return wrap(std::move(fd), parsed->fdopen_mode);
}

fs::stream_t fs::open_file_beneath(const path& folder, const path& relative) const {
  // O_NONBLOCK: a FIFO without a writer would hold the open, and so the caller's thread,
  // forever. The kind is read from the descriptor, not the name, which may change meanwhile.
  unique_fd fd = open_fd_beneath(folder, relative.string(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (!fd) return null_stream();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return null_stream();
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return null_stream();
  return wrap(std::move(fd), "r");
}

fs::stream_t fs::create_only(const path& p) const {
  unique_fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_EXCL | O_CLOEXEC, file_mode));
  if (!fd) {
    KLOG_ERROR("exclusive open failed: %", describe_errno(errno));
    return null_stream();
  }
  return wrap(std::move(fd), "wb");
}

}  // namespace kavrone

namespace kavrone {

bool fs::private_folder(const path& p) const { return static_cast<bool>(open_private_folder(p)); }

fs::written_t fs::write_private(const path& file, std::string_view bytes, publish_t how) const {
  const std::string& text = file.string();
  const std::size_t slash = text.rfind('/');
  const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  const path folder = slash == std::string::npos ? path(".") : path(slash == 0 ? std::string("/") : text.substr(0, slash));
  if (name.empty() || name == "." || name == "..") {
    KLOG_ERROR("cannot write %: it names no file", file);
    return written_t::failed;
  }
  const unique_fd dir = open_private_folder(folder);
  if (!dir) return written_t::failed;

  std::string temp;
  unique_fd out;
  for (int attempt = 0; attempt < 16 && !out; ++attempt) {
    // A name no one can guess ahead: a predictable one lets another user plant a link there.
    temp = "." + name + ".tmp-" + uuid().to_string(nullptr);
    out = unique_fd(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode));
    if (!out && errno != EEXIST) break;
  }
  if (!out) {
    KLOG_ERROR("cannot create a file beside % (%)", file, describe_errno(errno));
    return written_t::failed;
  }
  // The umask may have taken bits from the creation mode; the owner needs both.
  int error = ::fchmod(out.get(), file_mode) != 0 ? errno : 0;
  if (error == 0) error = write_fully(out.get(), bytes);
  if (error == 0 && ::fsync(out.get()) != 0) error = errno;
  if (::close(out.release()) != 0 && error == 0) error = errno;
  written_t result = written_t::written;
  if (error == 0) {
    if (how == publish_t::replace) {
      if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) error = errno;
    } else if (::linkat(dir.get(), temp.c_str(), dir.get(), name.c_str(), 0) != 0) {
      if (errno == EEXIST) {
        result = written_t::existing;
      } else {
        error = errno;
      }
    }
  }
  // After a rename the name is gone already; after a link the file lives on under `name`.
  if (how == publish_t::keep_existing || error != 0) ::unlinkat(dir.get(), temp.c_str(), 0);
  if (error != 0) {
    KLOG_ERROR("cannot write % (%)", file, describe_errno(error));
    return written_t::failed;
  }
  if (result == written_t::written && ::fsync(dir.get()) != 0) {
    // The file is in place; only its survival across a crash is in doubt.
    KLOG_ERROR("cannot flush the folder of % (%)", file, describe_errno(errno));
  }
  return result;
}

bool fs::private_file(const path& p, bool* created) const {
  if (created) *created = false;
  if (p.empty() || p.string().find('\0') != std::string::npos) {
    KLOG_ERROR("cannot use the file %: an empty name or one with a NUL", p);
    return false;
  }
  // O_EXCL never follows a link, nor creates through a dangling one.
  unique_fd fresh(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode));
  if (fresh) {
    // No one else can hold a lock on a file that did not exist a moment ago.
    if (::fchmod(fresh.get(), file_mode) != 0) {
      KLOG_ERROR("cannot make the file % private (%)", p, describe_errno(errno));
      ::unlink(p.c_str());
      return false;
    }
    if (created) *created = true;
    return true;
  }
  if (errno != EEXIST) {
    KLOG_ERROR("cannot create the file % (%)", p, describe_errno(errno));
    return false;
  }
  // A path descriptor neither opens the file (a pipe does not block) nor, when closed, drops
  // locks; with O_NOFOLLOW it stands for a link itself rather than its target.
  const unique_fd held(::open(p.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!held || ::fstat(held.get(), &st) != 0) {
    KLOG_ERROR("cannot open the file % (%)", p, describe_errno(errno));
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    KLOG_ERROR("refusing the file %: it is a symbolic link", p);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    KLOG_ERROR("refusing the file %: it is not a regular file", p);
    return false;
  }
  if ((st.st_mode & 07777) == file_mode) return true;
  // fchmod() refuses a path descriptor; its /proc name reaches the very file it holds.
  const std::string by_descriptor = "/proc/self/fd/" + std::to_string(held.get());
  if (::chmod(by_descriptor.c_str(), file_mode) != 0) {
    KLOG_ERROR("cannot make the file % private (%)", p, describe_errno(errno));
    return false;
  }
  return true;
}

bool fs::write_all(int fd, const void* bytes, std::size_t size) {
  const auto* at = static_cast<const unsigned char*>(bytes);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace kavrone
