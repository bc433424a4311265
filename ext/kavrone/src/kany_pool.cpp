#include "kany_pool.h"

#include <cstdint>
#include <cstdlib>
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

// A free block. The first block of a batch in the shared store also links the batches and
// counts its blocks, so that taking a batch does not walk it.
struct free_block {
  free_block* next;
  free_block* next_batch;
  std::size_t count;
};

// The smallest blocks hold a free block.
constexpr std::size_t min_block = sizeof(free_block);
static_assert(min_block % granule == 0);
std::size_t class_of(std::size_t size) noexcept {
  return (size <= min_block ? min_block : size + granule - 1) / granule - 1;
}
std::size_t block_size(std::size_t size_class) noexcept { return (size_class + 1) * granule; }

// How many blocks of a class a thread keeps before it hands a batch to the shared store:
// about 32 KB, so that a thread that only releases (values built elsewhere) stays small.
std::size_t batch_blocks(std::size_t size_class) noexcept {
  const std::size_t n = 32 * 1024 / block_size(size_class);
  return n < 16 ? 16 : n;
}

// Shared by all threads. Constant-initialised and trivially destructible, so that values
// released by destructors of static objects at exit still find it.
struct shared_store {
  std::mutex lock;
  free_block* batches[classes];
  // Slabs are cut from large regions, whose pages the system may back with huge pages:
  // a document is spread over many blocks, and small pages would cost a TLB miss on
  // nearly every one. Regions are kept for reuse, never freed.
  std::uint8_t* region;
  std::size_t region_left;
};
static_assert(std::is_trivially_destructible_v<std::mutex>);
constinit shared_store shared{};

// Blocks are taken from `head`. A full list is set aside as `spare` when more are released,
// and a spare already there goes to the shared store: no list is ever walked.
struct local_list {
  free_block* head;
  std::size_t count;
  free_block* spare;
  std::size_t spare_count;
};

// The calling thread's free lists. Trivially destructible: touching it costs no guard.
struct thread_cache {
  local_list lists[classes];
  // Set once the thread's exit hook has run: later releases go to the shared store.
  bool exited;
};
thread_local constinit thread_cache cache{};

void push_batch(std::size_t size_class, free_block* first, std::size_t count) noexcept {
  first->count = count;
  std::lock_guard guard(shared.lock);
  first->next_batch = shared.batches[size_class];
  shared.batches[size_class] = first;
}

// Hands the thread's blocks to the shared store when the thread ends.
struct exit_hook {
  ~exit_hook() {
    for (std::size_t c = 0; c < classes; ++c) {
      local_list& list = cache.lists[c];
      if (list.head) push_batch(c, list.head, list.count);
      if (list.spare) push_batch(c, list.spare, list.spare_count);
      list = {};
    }
    cache.exited = true;
  }
};

void arm_exit_hook() {
  thread_local exit_hook hook;
  (void)hook;
}

// Refills an empty list from the shared store, or else from a new slab.
void refill(std::size_t size_class, local_list& list) {
  arm_exit_hook();
  {
    std::lock_guard guard(shared.lock);
    if (free_block* batch = shared.batches[size_class]) {
      shared.batches[size_class] = batch->next_batch;
      list.head = batch;
      list.count = batch->count;
      return;
    }
  }
  std::uint8_t* slab = nullptr;
  {
    std::lock_guard guard(shared.lock);
    if (shared.region_left < slab_bytes) {
      // A mapping of its own, not heap memory: the huge-page advice would stick to the
      // heap's mapping, and every later heap allocation would inherit it.
      shared.region = static_cast<std::uint8_t*>(map_aligned_region(region_bytes));
      shared.region_left = region_bytes;
    }
    slab = shared.region;
    shared.region += slab_bytes;
    shared.region_left -= slab_bytes;
  }
  const std::size_t size = block_size(size_class);
  free_block* head = nullptr;
  std::size_t n = 0;
  for (std::size_t at = 0; at + size <= slab_bytes; at += size) {
    auto* b = reinterpret_cast<free_block*>(slab + at);
    b->next = head;
    head = b;
    ++n;
  }
  list.head = head;
  list.count = n;
}

}  // namespace

void* pool_allocate(std::size_t size) {
  if (size > pool_max_block) return ::operator new(size);
  const std::size_t c = class_of(size);
  local_list& list = cache.lists[c];
  if (!list.head) {
    if (list.spare) {
      list.head = std::exchange(list.spare, nullptr);
      list.count = std::exchange(list.spare_count, 0);
    } else if (cache.exited) {
      return ::operator new(block_size(c));
    } else {
      refill(c, list);
    }
  }
  free_block* b = list.head;
  list.head = b->next;
  --list.count;
  // Recycled blocks are cold: fetching the next one now hides most of its miss behind the
  // work the caller does with this one.
  __builtin_prefetch(list.head, 1);
  return b;
}

void pool_release(void* block, std::size_t size) noexcept {
  if (!block) return;
  if (size > pool_max_block) {
    ::operator delete(block);
    return;
  }
  const std::size_t c = class_of(size);
  auto* b = static_cast<free_block*>(block);
  if (cache.exited) {
    // The thread is ending: the block goes straight to the shared store.
    b->next = nullptr;
    push_batch(c, b, 1);
    return;
  }
  local_list& list = cache.lists[c];
  // A thread may only ever release (values built elsewhere): it too hands its blocks back
  // when it ends.
  if (!list.head) arm_exit_hook();
  if (list.count >= batch_blocks(c)) {
    if (list.spare) push_batch(c, list.spare, list.spare_count);
    list.spare = list.head;
    list.spare_count = list.count;
    list.head = nullptr;
    list.count = 0;
  }
  b->next = list.head;
  list.head = b;
  ++list.count;
}

#endif

}  // namespace kavrone::detail
