// Large mappings and random bits for value storage on Linux.
#include <sys/mman.h>
#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <new>

#include "../kany_pool.h"

namespace kavrone::detail {

void* map_aligned_region(std::size_t bytes) {
  // Twice the size, then the unaligned ends go back.
  void* mapped = ::mmap(nullptr, 2 * bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  auto* start = static_cast<std::uint8_t*>(mapped);
  const auto address = reinterpret_cast<std::uintptr_t>(start);
  auto* region = start + ((bytes - address % bytes) % bytes);
  if (region > start) ::munmap(start, static_cast<std::size_t>(region - start));
  auto* end = start + 2 * bytes;
  if (region + bytes < end) ::munmap(region + bytes, static_cast<std::size_t>(end - (region + bytes)));
#if defined(MADV_HUGEPAGE)
  ::madvise(region, bytes, MADV_HUGEPAGE);
#endif
  return region;
}

std::uint64_t system_random_seed() noexcept {
  std::uint64_t seed = 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t got = ::getrandom(&seed, sizeof seed, GRND_NONBLOCK);
    if (got == static_cast<ssize_t>(sizeof seed)) return seed;
    if (got < 0 && errno != EINTR) break;
  }
  // No entropy to be had: weaker, but still not a constant an attacker can read off.
  int local = 0;
  seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  seed ^= reinterpret_cast<std::uintptr_t>(&local) * 0x9E3779B97F4A7C15ull;
  seed ^= reinterpret_cast<std::uintptr_t>(&system_random_seed) << 17;
  return seed;
}

}  // namespace kavrone::detail
