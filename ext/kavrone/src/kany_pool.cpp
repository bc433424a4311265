#include "kany_pool.h"

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

namespace kavrone::detail {

#if !defined(KAVRONE_POOL_BYPASS)

namespace {

constexpr std::size_t slab_bytes = 64 * 1024;
constexpr std::size_t region_bytes = 2 * 1024 * 1024;

std::size_t block_size(std::size_t size_class) noexcept { return (size_class + 1) * pool_granule; }

// Shared by all threads. Constant-initialised and trivially destructible, so that values
// released by destructors of static objects at exit still find it.
struct shared_store {
  std::mutex lock;
  // Chunks of free blocks per class, and chunks with nothing in them.
  pool_chunk* full[pool_classes];
  pool_chunk* empty;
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

void give_full(std::size_t size_class, pool_chunk* c) noexcept {
  std::lock_guard guard(shared.lock);
  c->next = shared.full[size_class];
  shared.full[size_class] = c;
}

void give_empty(pool_chunk* c) noexcept {
  std::lock_guard guard(shared.lock);
  c->next = shared.empty;
  shared.empty = c;
}

pool_chunk* take_full(std::size_t size_class) noexcept {
  std::lock_guard guard(shared.lock);
  pool_chunk* c = shared.full[size_class];
  if (c) shared.full[size_class] = c->next;
  return c;
}

pool_chunk* take_empty() {
  if (pool_chunk* c = std::exchange(pool_cache.empty, nullptr)) return c;
  std::lock_guard guard(shared.lock);
  pool_chunk* c = shared.empty;
  if (c) {
    shared.empty = c->next;
  } else {
    c = static_cast<pool_chunk*>(carve(sizeof(pool_chunk)));
  }
  c->count = 0;
  return c;
}

void keep_empty(pool_chunk* c) noexcept {
  if (pool_cache.empty) give_empty(c);
  else pool_cache.empty = c;
}

// Hands the thread's blocks and chunks to the shared store when the thread ends. Blocks it
// has cut from a slab but not handed out stay unused.
struct exit_hook {
  ~exit_hook() {
    for (std::size_t c = 0; c < pool_classes; ++c) {
      pool_list& list = pool_cache.lists[c];
      for (pool_chunk* k : {list.top, list.spare}) {
        if (!k) continue;
        if (k->count) give_full(c, k);
        else give_empty(k);
      }
      list = {};
    }
    if (pool_cache.empty) give_empty(std::exchange(pool_cache.empty, nullptr));
    pool_cache.exited = true;
  }
};

void arm_exit_hook() {
  thread_local exit_hook hook;
  (void)hook;
}

// A block when `top` has none left: from the spare, the shared store, or a slab.
void* refill(std::size_t size_class, pool_list& list) {
  arm_exit_hook();
  pool_chunk* next = std::exchange(list.spare, nullptr);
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
  pool_chunk* c = shared.full[size_class];
  if (!c || c->count == pool_chunk_capacity) {
    pool_chunk* fresh = shared.empty;
    if (fresh) {
      shared.empty = fresh->next;
    } else {
      try {
        fresh = static_cast<pool_chunk*>(carve(sizeof(pool_chunk)));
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

}  // namespace

void* pool_allocate_slow(std::size_t size) {
  if (size > pool_max_block) return ::operator new(size);
  const std::size_t c = pool_class_of(size);
  if (pool_cache.exited) return ::operator new(block_size(c));
  return refill(c, pool_cache.lists[c]);
}

void pool_release_slow(void* block, std::size_t size) noexcept {
  if (!block) return;
  if (size > pool_max_block) {
    ::operator delete(block);
    return;
  }
  const std::size_t c = pool_class_of(size);
  if (pool_cache.exited) {
    release_to_shared(c, block);
    return;
  }
  pool_list& list = pool_cache.lists[c];
  pool_chunk* top = list.top;
  if (top && top->count < pool_chunk_capacity) {
    top->blocks[top->count++] = block;
    return;
  }
  // A thread may only ever release (values built elsewhere): it too hands its blocks back
  // when it ends.
  try {
    arm_exit_hook();
    pool_chunk* fresh = take_empty();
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

#endif

}  // namespace kavrone::detail
