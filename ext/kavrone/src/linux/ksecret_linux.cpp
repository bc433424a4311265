// The secret store on Linux: one JSON file of mode 0600 in a folder of mode 0700 under the
// data folder, replaced atomically on every save.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include "kavrone/fs.h"
#include "kavrone/keychain.h"
#include "kavrone/log.h"
#include "../ksecret_internal.h"
#include "kerrno_linux.h"

namespace kavrone {

namespace {

// A store bigger than this is not one we wrote: refuse it instead of reading it whole.
constexpr std::size_t max_file_size = std::size_t{16} << 20;

class unique_fd {
public:
  explicit unique_fd(int fd = -1) noexcept : fd_(fd) {}
  ~unique_fd() { reset(); }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Closes now and reports whether the close succeeded (a deferred write error shows here).
  bool reset() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

private:
  int fd_;
};

path store_folder() {
  const path base = path::app_data();
  return base.empty() ? path() : base + path("olvane");
}

// The folder, created 0700 when missing and narrowed to 0700 when it is wider. Empty after
// an ERROR line when it cannot be had, or when it is a link, another user's or writable by
// others: a folder someone else controls could hand us their file as our store, or take ours.
path make_store_folder() {
  path folder = store_folder();
  if (folder.empty()) return folder;
  if (!fs::instance().private_folder(folder)) {
    KLOG_ERROR("the secret store's folder % is refused", folder);
    return path();
  }
  return folder;
}

enum class read_result { ok, missing, failed };

// Reads the store file. A missing file is an empty store to a save and a miss to a find.
read_result read_store(const path& file, detail::secret_map& secrets) {
  unique_fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return read_result::missing;
    KLOG_ERROR("open(%) failed: %", file, describe_errno(errno));
    return read_result::failed;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > max_file_size) {
    KLOG_ERROR("% is not a secret store", file);
    return read_result::failed;
  }
  std::string text;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      KLOG_ERROR("read(%) failed: %", file, describe_errno(errno));
      return read_result::failed;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    if (text.size() > max_file_size) {
      KLOG_ERROR("% is not a secret store", file);
      return read_result::failed;
    }
  }
  if (!detail::decode_secrets(text, secrets)) {
    KLOG_ERROR("% is not a secret store", file);
    return read_result::failed;
  }
  return read_result::ok;
}

class keychain_linux final : public keychain {
public:
  error_t save(const uri& key, const std::string& value) override {
    std::string name, text;
    if (const error_t e = detail::secret_text(key.to_string(), name); e != error_t::ok) {
      KLOG_ERROR("key longer than % UTF-16 units", max_text_units);
      return e;
    }
    if (const error_t e = detail::secret_text(value, text); e != error_t::ok) {
      KLOG_ERROR("value longer than % UTF-16 units", max_text_units);
      return e;
    }
    const path folder = make_store_folder();
    if (folder.empty()) return error_t::internal_error;
    const path file = folder + path("secrets.json");

    // Another process's read-modify-write between our read and our rename would be lost.
    const path lock_name = folder + path("secrets.lock");
    unique_fd lock(::open(lock_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) {
      KLOG_ERROR("open(%) failed: %", lock_name, describe_errno(errno));
      return error_t::internal_error;
    }
    while (::flock(lock.get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        KLOG_ERROR("flock(%) failed: %", lock_name, describe_errno(errno));
        return error_t::internal_error;
      }
    }

    detail::secret_map secrets;
    // A store that cannot be read is kept as it is rather than replaced by one that has lost
    // every other secret.
    if (read_store(file, secrets) == read_result::failed) return error_t::internal_error;
    secrets[name] = std::move(text);
    // Readers see the old file or the new one, never a part of it.
    if (fs::instance().write_private(file, detail::encode_secrets(secrets), fs::publish_t::replace) !=
        fs::written_t::written) {
      return error_t::internal_error;
    }
    return error_t::ok;
  }

  error_t find(const uri& key, std::string& value) override {
    std::string name;
    if (const error_t e = detail::secret_text(key.to_string(), name); e != error_t::ok) {
      KLOG_ERROR("key longer than % UTF-16 units", max_text_units);
      return e;
    }
    path folder = store_folder();
    if (folder.empty()) return error_t::not_exist;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
      KLOG_ERROR("no secret store");
      return error_t::not_exist;
    }
    // Secrets taken from a folder someone else controls would be theirs, not ours.
    if (folder = make_store_folder(); folder.empty()) return error_t::not_exist;
    detail::secret_map secrets;
    switch (read_store(folder + path("secrets.json"), secrets)) {
      case read_result::ok: break;
      case read_result::missing: KLOG_ERROR("no secret store"); return error_t::not_exist;
      case read_result::failed: return error_t::not_exist;
    }
    const auto found = secrets.find(name);
    if (found == secrets.end()) {
      KLOG_ERROR("no secret under the key");
      return error_t::not_exist;
    }
    value = found->second;
    return error_t::ok;
  }
};

}  // namespace

keychain& keychain::instance() {
  // Holds nothing, so its destructor is trivial: the store stays usable until the process ends.
  static keychain_linux store;
  return store;
}

path keychain::location() {
  const path folder = store_folder();
  return folder.empty() ? path() : folder + path("secrets.json");
}

}  // namespace kavrone
