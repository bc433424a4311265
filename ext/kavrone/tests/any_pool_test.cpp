// The storage behind kavrone::any gives memory back to the system once a burst is over:
// resident memory after building and releasing a 200 MB value returns to where it was.
// (Bursts of the same size again and again are a steady workload, for which the pool keeps
// its storage; only a single burst is checked here.)
// Under AddressSanitizer values use plain allocations and the pool is not there to test,
// so this runs in the optimised build.

#include "kavrone/any.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "kavrone/json.h"

#if defined(__SANITIZE_ADDRESS__)
#define POOL_BYPASSED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define POOL_BYPASSED 1
#endif
#endif

namespace {

using kavrone::any;

#if defined(POOL_BYPASSED)

TEST(AnyPool, MemoryGoesBackWhenABurstIsOver) { GTEST_SKIP() << "the pool is bypassed under AddressSanitizer"; }

#else

std::size_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long size = 0, resident = 0;
  const int got = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return got == 2 ? resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

// Records shaped like stored objects: members, short and long texts (inline, pooled and
// plain allocations), nested objects and arrays.
any record(std::size_t n) {
  any r;
  r["oid"] = n;
  r["name"] = "printer " + std::to_string(n);
  r["uri"] = "ipp://host-" + std::to_string(n) + ".example.net:631/printers/queue";
  r["note"] = std::string(100 + n % 300, 'n');
  r["description"] = std::string(600 + n % 200, 'd');  // past the pool's largest block
  r["media"].push_back("iso_a4_210x297mm");
  r["media"].push_back("na_letter_8.5x11in");
  r["caps"]["color"] = n % 2 == 0;
  r["caps"]["resolution"] = {600, 1200};
  for (int t = 0; t < 3; ++t) r["trays"][t]["level"] = 0.25 * t;
  return r;
}

// Grows a value until the process holds `bytes` more than `from`.
any burst(std::size_t bytes, std::size_t from) {
  any value = any::array();
  for (std::size_t n = 0;; ++n) {
    value.push_back(record(n));
    if (n % 1000 == 999 && resident_bytes() >= from + bytes) return value;
  }
}

TEST(AnyPool, MemoryGoesBackWhenABurstIsOver) {
  // A process that has done some work: what the pool and the heap keep for reuse by design
  // (their small reserves, a slab per size class still being cut) is already there.
  {
    any warm = burst(16 << 20, resident_bytes());
    const std::string text = kavrone::json::deflate(warm);
    any read = kavrone::json::inflate(text);
    ASSERT_TRUE(read.is_array());
  }
  const std::size_t before = resident_bytes();
  ASSERT_GT(before, 0u);
  std::size_t peak = 0;
  {
    any big = burst(200 << 20, before);
    peak = resident_bytes();
    EXPECT_GE(peak, before + (200 << 20));
  }
  const std::size_t after = resident_bytes();
  std::printf("resident: %.1f MB before, %.1f MB with the value, %.1f MB after\n", before / 1048576.0,
              peak / 1048576.0, after / 1048576.0);
  EXPECT_LE(after, before + before / 10);
}

#endif

}  // namespace
