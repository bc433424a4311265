#include "kavrone/uuid.h"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include "kavrone/buffer.h"
#include "kavrone/log.h"

namespace kavrone {

namespace {

// The kernel's random bytes, fetched a few hundred at a time: one system call per uuid
// cost a connection more than its request. Each thread draws from its own pool; a forked
// child throws away what it inherited, so that parent and child never hand out the same
// bytes.
std::atomic<std::uint64_t> pool_generation{0};

void fill_random(std::uint8_t* into, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = ::getrandom(into + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      KLOG_ERROR("unable to make uuid: getrandom failed (%)", error);
      throw std::system_error(error, std::system_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(got);
  }
}

struct random_pool {
  std::array<std::uint8_t, 512> bytes{};
  std::size_t used = bytes.size();
  std::uint64_t generation = 0;

  void take(std::uint8_t* into, std::size_t size) {
    static const bool registered = [] {
      ::pthread_atfork(nullptr, nullptr, [] { pool_generation.fetch_add(1, std::memory_order_relaxed); });
      return true;
    }();
    (void)registered;
    const std::uint64_t now = pool_generation.load(std::memory_order_relaxed);
    if (generation != now) {
      generation = now;
      used = bytes.size();
    }
    if (bytes.size() - used < size) {
      fill_random(bytes.data(), bytes.size());
      used = 0;
    }
    std::memcpy(into, bytes.data() + used, size);
    // Handed out once: wiped, so that the pool never holds a name already given.
    std::memset(bytes.data() + used, 0, size);
    used += size;
  }
};

}  // namespace

uuid::uuid() {
  // The kernel's random source stands for the platform's GUID generator. Names made here
  // label jobs, connections and temporary files, so a failure must not fall back to
  // anything guessable.
  thread_local random_pool pool;
  pool.take(bytes_.data(), bytes_.size());
}

std::string uuid::to_string(const char* separator) const {
  static constexpr char digits[] = "0123456789ABCDEF";
  // Every connection names itself with one of these: a group of four bytes is appended at
  // once, where appending a character at a time cost more than making the uuid.
  const std::string_view between = separator != nullptr ? std::string_view(separator) : std::string_view();
  std::string text;
  text.reserve(2 * bytes_.size() + 3 * between.size());
  for (std::size_t group = 0; group < bytes_.size(); group += 4) {
    if (group > 0) text.append(between);
    char hex[8];
    std::size_t size = 0;
    for (std::size_t i = group; i < group + 4; ++i) {
      const std::uint8_t b = bytes_[i];
      if (b >= 0x10) hex[size++] = digits[b >> 4];
      hex[size++] = digits[b & 0xFu];
    }
    text.append(hex, size);
  }
  return text;
}

std::string uuid::to_base64() const { return buffer(bytes_.data(), bytes_.size(), bytes_.size()).to_base64(); }

}  // namespace kavrone
