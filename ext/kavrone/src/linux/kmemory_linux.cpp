// Large mappings and random bits for value storage on Linux.
#include <cstddef>  // first: it tells whether the C library is glibc
#if defined(__GLIBC__)
#include <malloc.h>
#endif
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

void release_pages(void* at, std::size_t bytes) noexcept {
  // Private anonymous pages: the range reads as zeros afterwards, and the pages are freed
  // now rather than when the system runs short (MADV_FREE would leave them counted).
  ::madvise(at, bytes, MADV_DONTNEED);
}

void advise_huge_pages(void* region, std::size_t bytes, bool huge) noexcept {
#if defined(MADV_HUGEPAGE)
  // khugepaged collapses a range into a huge page even when most of it is not resident: the
  // advice must go before the region holds pages it has given back.
  ::madvise(region, bytes, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
#else
  (void)region, (void)bytes, (void)huge;
#endif
}

void unmap_region(void* region, std::size_t bytes) noexcept { ::munmap(region, bytes); }

void trim_system_heap() noexcept {
#if defined(__GLIBC__)
  // Also the free pages inside the heap, not only its top.
  ::malloc_trim(0);
#endif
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
