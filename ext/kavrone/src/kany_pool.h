#pragma once
// Recycling storage for the small blocks that values are built from (object members, member
// maps and their small tables, texts).
//
// Blocks are kept per size class in lists of the calling thread, so allocating and releasing
// them takes no lock. A value may be released on a thread other than the one that built it:
// the block then joins the releasing thread's list, and a list that grows long hands batches
// to a shared store that every thread refills from, so memory released on one thread is
// reused by the others. When a burst is over (much of the pool's storage sits free in the
// shared store), the slabs whose blocks are all free there go back to the system; see
// kany_pool.cpp. Under AddressSanitizer every block is a plain allocation, so that a use
// after release is still caught.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define KAVRONE_POOL_BYPASS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KAVRONE_POOL_BYPASS 1
#endif
#endif

namespace kavrone::detail {

// Blocks up to this size are pooled; larger ones are plain allocations. An HTTP request
// (its message and the count beside it) fits.
inline constexpr std::size_t pool_max_block = 1024;

// --- from the platform (linux/kmemory_linux.cpp) ---

// A fresh zeroed mapping of `bytes` (a power of two), aligned to its own size and advised
// for huge pages. Throws std::bad_alloc when the system has none.
void* map_aligned_region(std::size_t bytes);
// Gives the pages of [at, at + bytes) back to the system; the range stays mapped and reads
// as zeros when it is touched again.
void release_pages(void* at, std::size_t bytes) noexcept;
// Turns the huge-page advice of a region on or off: a region that has given pages back
// must not be filled up to a huge page again in the background.
void advise_huge_pages(void* region, std::size_t bytes, bool huge) noexcept;
// Unmaps a region that map_aligned_region gave.
void unmap_region(void* region, std::size_t bytes) noexcept;
// Asks the C heap to give its free memory back to the system (arrays and long texts are
// plain allocations).
void trim_system_heap() noexcept;

// Random bits from the system, for seeding hashes that outside input must not predict;
// mixed from the clock and addresses when the system has none to give.
std::uint64_t system_random_seed() noexcept;

// --- allocating and releasing ---
//
// Blocks are aligned to 8 bytes only. `size` must be the same for the release as for the
// allocation. The common paths are inline: values allocate and release for every member.

void* pool_allocate_slow(std::size_t size);
void pool_release_slow(void* block, std::size_t size) noexcept;

#if defined(KAVRONE_POOL_BYPASS)

inline void* pool_allocate(std::size_t size) { return ::operator new(size); }
inline void pool_release(void* block, std::size_t) noexcept { ::operator delete(block); }

#else

inline constexpr std::size_t pool_granule = 8;
inline constexpr std::size_t pool_classes = pool_max_block / pool_granule;

// Free blocks are kept as arrays of their addresses, not as lists threaded through the blocks:
// a released block is soon evicted from the cache, and a list would make every allocation
// wait for the miss that reads the next link. Popping an address touches only the array, and
// blocks a few pops ahead are fetched while the caller fills this one.
struct pool_chunk {
  // In the shared store's lists.
  pool_chunk* next;
  std::uint32_t count;
  // How many blocks a thread keeps in it before it goes to the shared store (see
  // pool_chunk_limit); chunks filled in the shared store itself use every place.
  std::uint32_t limit;
  void* blocks[510];
};
inline constexpr std::size_t pool_chunk_capacity = std::size(pool_chunk{}.blocks);
static_assert(sizeof(pool_chunk) == 4096);

// A thread keeps about this many bytes of free blocks in one chunk of a class, and so at most
// twice as many (its top and spare chunks): enough that most releases and allocations take
// no lock, little enough that a thread's lists of sixty-odd classes do not hold megabytes
// that the shared store cannot give back.
inline constexpr std::size_t pool_chunk_bytes = 16 * 1024;
constexpr std::uint32_t pool_chunk_limit(std::size_t block_size) noexcept {
  const std::size_t n = pool_chunk_bytes / block_size;
  return static_cast<std::uint32_t>(n < 32 ? 32 : n > pool_chunk_capacity ? pool_chunk_capacity : n);
}

// A class's blocks on one thread: `top` is popped and pushed; a full `top` is set aside as
// `spare` when more are released, and a spare already there goes to the shared store. New
// blocks are cut in address order from the class's own slab, which ends at `fresh_end`.
struct pool_list {
  pool_chunk* top;
  pool_chunk* spare;
  std::uint8_t* fresh;
  std::uint8_t* fresh_end;
};

// The calling thread's lists. Constant-initialised and trivially destructible: touching it
// costs no guard.
struct pool_thread_cache {
  pool_list lists[pool_classes];
  // One chunk with nothing in it, kept for the next list that needs one.
  pool_chunk* empty;
  // Set once the thread's exit hook has run: later calls go to the shared store.
  bool exited;
};
inline thread_local constinit pool_thread_cache pool_cache{};

inline std::size_t pool_class_of(std::size_t size) noexcept { return (size + pool_granule - 1) / pool_granule - 1; }

inline void* pool_allocate(std::size_t size) {
  if (size > pool_max_block || pool_cache.exited) [[unlikely]] return pool_allocate_slow(size);
  pool_chunk* top = pool_cache.lists[pool_class_of(size)].top;
  if (!top || top->count == 0) [[unlikely]] return pool_allocate_slow(size);
  constexpr std::size_t prefetch_distance = 6;
  const std::size_t left = --top->count;
  if (left >= prefetch_distance) __builtin_prefetch(top->blocks[left - prefetch_distance], 1);
  return top->blocks[left];
}

inline void pool_release(void* block, std::size_t size) noexcept {
  if (size <= pool_max_block && block && !pool_cache.exited) [[likely]] {
    pool_chunk* top = pool_cache.lists[pool_class_of(size)].top;
    if (top && top->count < top->limit) [[likely]] {
      top->blocks[top->count++] = block;
      return;
    }
  }
  pool_release_slow(block, size);
}

#endif

// For standard containers and std::allocate_shared: objects of a few hundred bytes that
// come and go all the time (a request's message) take pooled blocks instead of the heap.
template <class T>
struct pool_allocator {
  using value_type = T;
  pool_allocator() noexcept = default;
  template <class U>
  pool_allocator(const pool_allocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= 8, "pooled blocks are aligned to 8 bytes");
    return static_cast<T*>(pool_allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { pool_release(p, n * sizeof(T)); }
  friend bool operator==(const pool_allocator&, const pool_allocator&) noexcept { return true; }
};

}  // namespace kavrone::detail
