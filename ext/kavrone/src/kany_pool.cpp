#include "kany_pool.h"

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define KAVRONE_POOL_BYPASS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KAVRONE_POOL_BYPASS 1
#endif
#endif

namespace kavrone::detail {

#if defined(KAVRONE_POOL_BYPASS)

void* pool_allocate(std::size_t size) { return ::operator new(size); }

void pool_release(void* block, std::size_t) noexcept { ::operator delete(block); }

#else

namespace {

constexpr std::size_t granule = 8;
constexpr std::size_t classes = pool_max_block / granule;
constexpr std::size_t slab_bytes = 64 * 1024;
constexpr std::size_t region_bytes = 2 * 1024 * 1024;

std::size_t class_of(std::size_t size) noexcept { return (size + granule - 1) / granule - 1; }
std::size_t block_size(std::size_t size_class) noexcept { return (size_class + 1) * granule; }

// Free blocks are kept as arrays of their addresses, not as lists threaded through the blocks:
// a released block is soon evicted from the cache, and a list would make every allocation
// wait for the miss that reads the next link. Popping an address touches only the array, and
// blocks a few pops ahead are fetched while the caller fills this one.
struct chunk {
  chunk* next;  // in the shared store
  std::size_t count;
  void* blocks[510];
};
constexpr std::size_t chunk_capacity = std::size(chunk{}.blocks);
static_assert(sizeof(chunk) == 4096);
constexpr std::size_t prefetch_distance = 6;

// Shared by all threads. Constant-initialised and trivially destructible, so that values
// released by destructors of static objects at exit still find it.
struct shared_store {
  std::mutex lock;
  // Chunks of free blocks per class, and chunks with nothing in them.
  chunk* full[classes];
  chunk* empty;
  // Slabs and chunks are cut from large regions, whose pages the system may back with huge
  // pages: a document is spread over many blocks, and small pages would cost a TLB miss on
  // nearly every one. Regions are kept for reuse, never freed.
  std::uint8_t* region;
  std::size_t region_left;
};
static_assert(std::is_trivially_destructible_v<std::mutex>);
constinit shared_store shared{};

// Takes `bytes` from the current region; the caller holds the lock.
void* carve(std::size_t bytes) {
  if (shared.region_left < bytes) {
    // A mapping of its own, not heap memory: the huge-page advice would stick to the heap's
    // mapping, and every later heap allocation would inherit it.
    shared.region = static_cast<std::uint8_t*>(map_aligned_region(region_bytes));
    shared.region_left = region_bytes;
  }
  void* at = shared.region;
  shared.region += bytes;
  shared.region_left -= bytes;
  return at;
}

// A class's blocks on one thread: `top` is popped and pushed; a full `top` is set aside as
// `spare` when more are released, and a spare already there goes to the shared store. New
// blocks are cut in address order from the class's own slab.
struct local_list {
  chunk* top;
  chunk* spare;
  std::uint8_t* fresh;
  std::uint8_t* fresh_end;
};

// The calling thread's lists. Trivially destructible: touching it costs no guard.
struct thread_cache {
  local_list lists[classes];
  // One chunk with nothing in it, kept for the next list that needs one.
  chunk* empty;
  // Set once the thread's exit hook has run: later calls go to the shared store.
  bool exited;
};
thread_local constinit thread_cache cache{};

void give_full(std::size_t size_class, chunk* c) noexcept {
  std::lock_guard guard(shared.lock);
  c->next = shared.full[size_class];
  shared.full[size_class] = c;
}

void give_empty(chunk* c) noexcept {
  std::lock_guard guard(shared.lock);
  c->next = shared.empty;
  shared.empty = c;
}

chunk* take_full(std::size_t size_class) noexcept {
  std::lock_guard guard(shared.lock);
  chunk* c = shared.full[size_class];
  if (c) shared.full[size_class] = c->next;
  return c;
}

chunk* take_empty() {
  if (chunk* c = std::exchange(cache.empty, nullptr)) return c;
  std::lock_guard guard(shared.lock);
  chunk* c = shared.empty;
  if (c) {
    shared.empty = c->next;
  } else {
    c = static_cast<chunk*>(carve(sizeof(chunk)));
  }
  c->count = 0;
  return c;
}

void keep_empty(chunk* c) noexcept {
  if (cache.empty) give_empty(c);
  else cache.empty = c;
}

// Hands the thread's blocks and chunks to the shared store when the thread ends. Blocks it
// has cut from a slab but not handed out stay unused.
struct exit_hook {
  ~exit_hook() {
    for (std::size_t c = 0; c < classes; ++c) {
      local_list& list = cache.lists[c];
      for (chunk* k : {list.top, list.spare}) {
        if (!k) continue;
        if (k->count) give_full(c, k);
        else give_empty(k);
      }
      list = {};
    }
    if (cache.empty) give_empty(std::exchange(cache.empty, nullptr));
    cache.exited = true;
  }
};

void arm_exit_hook() {
  thread_local exit_hook hook;
  (void)hook;
}

// A block when `top` has none left: from the spare, the shared store, or a slab.
void* refill(std::size_t size_class, local_list& list) {
  arm_exit_hook();
  chunk* next = std::exchange(list.spare, nullptr);
  if (!next) next = take_full(size_class);
  if (next) {
    if (list.top) keep_empty(list.top);
    list.top = next;
    return next->blocks[--next->count];
  }
  const std::size_t size = block_size(size_class);
  if (static_cast<std::size_t>(list.fresh_end - list.fresh) < size) {
    std::lock_guard guard(shared.lock);
    list.fresh = static_cast<std::uint8_t*>(carve(slab_bytes));
    list.fresh_end = list.fresh + slab_bytes;
  }
  void* b = list.fresh;
  list.fresh += size;
  return b;
}

// Under the lock: for blocks released after the thread's exit hook has run.
void release_to_shared(std::size_t size_class, void* block) noexcept {
  std::lock_guard guard(shared.lock);
  chunk* c = shared.full[size_class];
  if (!c || c->count == chunk_capacity) {
    chunk* fresh = shared.empty;
    if (fresh) {
      shared.empty = fresh->next;
    } else {
      try {
        fresh = static_cast<chunk*>(carve(sizeof(chunk)));
      } catch (const std::bad_alloc&) {
        return;  // no memory even for the bookkeeping: the block is given up
      }
    }
    fresh->count = 0;
    fresh->next = c;
    shared.full[size_class] = c = fresh;
  }
  c->blocks[c->count++] = block;
}

// The rare paths stay out of line, so that the common one saves no registers.
[[gnu::noinline]] void* allocate_slow(std::size_t size) {
  if (size > pool_max_block) return ::operator new(size);
  const std::size_t c = class_of(size);
  if (cache.exited) return ::operator new(block_size(c));
  return refill(c, cache.lists[c]);
}

[[gnu::noinline]] void release_slow(void* block, std::size_t size) noexcept {
  if (!block) return;
  if (size > pool_max_block) {
    ::operator delete(block);
    return;
  }
  const std::size_t c = class_of(size);
  if (cache.exited) {
    release_to_shared(c, block);
    return;
  }
  local_list& list = cache.lists[c];
  chunk* top = list.top;
  if (top && top->count < chunk_capacity) {
    top->blocks[top->count++] = block;
    return;
  }
  // A thread may only ever release (values built elsewhere): it too hands its blocks back
  // when it ends.
  try {
    arm_exit_hook();
    chunk* fresh = take_empty();
    if (top) {
      if (list.spare) give_full(c, list.spare);
      list.spare = top;
    }
    list.top = top = fresh;
  } catch (...) {
    release_to_shared(c, block);
    return;
  }
  top->blocks[top->count++] = block;
}

}  // namespace

void* pool_allocate(std::size_t size) {
  if (size > pool_max_block || cache.exited) [[unlikely]] return allocate_slow(size);
  chunk* top = cache.lists[class_of(size)].top;
  if (!top || top->count == 0) [[unlikely]] return allocate_slow(size);
  const std::size_t left = --top->count;
  if (left >= prefetch_distance) __builtin_prefetch(top->blocks[left - prefetch_distance], 1);
  return top->blocks[left];
}

void pool_release(void* block, std::size_t size) noexcept {
  if (size <= pool_max_block && block && !cache.exited) [[likely]] {
    chunk* top = cache.lists[class_of(size)].top;
    if (top && top->count < chunk_capacity) [[likely]] {
      top->blocks[top->count++] = block;
      return;
    }
  }
  release_slow(block, size);
}

#endif

}  // namespace kavrone::detail
