#include "kany_pool.h"

#include <algorithm>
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

// Slabs are cut from large regions, whose pages the system may back with huge pages: a
// document is spread over many blocks, and small pages would cost a TLB miss on nearly
// every one. The first slab of a region holds its header; the others hold blocks of one
// size class each.
constexpr std::size_t slab_bytes = 64 * 1024;
constexpr std::size_t region_bytes = 2 * 1024 * 1024;
constexpr std::size_t slabs_per_region = region_bytes / slab_bytes;
constexpr std::size_t usable_slabs = slabs_per_region - 1;

// When the pool gives memory back (see trim_due): the free memory a burst must leave before
// a trim, which adapts between these bounds (see adapt_threshold).
constexpr std::size_t min_trim_bytes = std::size_t{1} << 20;
constexpr std::size_t max_trim_bytes = std::size_t{1} << 30;
// Empty chunks kept for the next lists that need one when the rest go back after a trim.
constexpr std::size_t kept_empty_chunks = 16;
// What a trim must give back before the system heap is trimmed after it: a burst's end frees
// its plain allocations too, while a trim of fragments leaves the heap with little to return
// for a walk over all of its free pages.
constexpr std::size_t system_trim_bytes = min_trim_bytes;

std::size_t block_size(std::size_t size_class) noexcept { return (size_class + 1) * pool_granule; }

enum class slab_state : std::uint8_t {
  unused,   // no blocks: never cut, or given back
  cutting,  // a thread (or the shared store) is cutting blocks from it
  cut,      // done with: `blocks` were cut from it, each now in use or free
  dying,    // every block free: being given back (only inside a trim)
};

struct slab_info {
  std::uint32_t blocks;
  std::uint32_t free_seen;  // a trim's count of its free blocks
  std::uint16_t size_class;
  slab_state state;
};

struct region_header {
  region_header* next;
  region_header* prev;
  std::size_t slabs_used;
  // Advised for huge pages only while none of its slabs has given pages back.
  bool pages_given_back;
  slab_info slabs[slabs_per_region];  // [0] is the header's own slab, never used
};
static_assert(sizeof(region_header) <= slab_bytes);

region_header* region_of(const void* p) noexcept {
  return reinterpret_cast<region_header*>(reinterpret_cast<std::uintptr_t>(p) & ~std::uintptr_t{region_bytes - 1});
}
slab_info& slab_of(const void* p) noexcept {
  region_header* r = region_of(p);
  return r->slabs[(reinterpret_cast<std::uintptr_t>(p) - reinterpret_cast<std::uintptr_t>(r)) / slab_bytes];
}

// Shared by all threads, under `lock`. Constant-initialised and trivially destructible, so
// that values released by destructors of static objects at exit still find it.
struct shared_store {
  std::mutex lock;
  // Chunks of free blocks per class (none of them empty), and chunks with nothing in them.
  pool_chunk* full[pool_classes];
  pool_chunk* empty;
  std::size_t empty_count;
  // Every region, and where the search for an unused slab starts.
  region_header* regions;
  region_header* cursor;
  std::size_t unused_slabs;
  std::size_t slabs_in_use;
  // Slabs no longer being cut: what a burst has built and may give back.
  std::size_t retired_slabs;
  // Bytes of the blocks in `full`.
  std::size_t free_bytes;
  std::size_t trim_bytes = min_trim_bytes;
  // free_bytes when a trim that gave back little ended, lowered as blocks are taken again:
  // what a trim could not give back (free blocks in slabs that also hold blocks in use) does
  // not count toward the next one.
  std::size_t trim_floor;
  // Slabs given back by the trims since slabs were last taken, and slabs taken since the
  // last trim (see adapt_threshold).
  std::size_t released_since_burst;
  std::size_t taken_since_trim;
  // Blocks for threads that have ended (their exit hook has run), cut under the lock.
  std::uint8_t* fresh[pool_classes];
  std::uint8_t* fresh_end[pool_classes];
};
static_assert(std::is_trivially_destructible_v<std::mutex>);
constinit shared_store shared{};

// --- slabs (the lock is held) ---

std::uint8_t* take_slab(std::size_t size_class) {
  region_header* r = nullptr;
  if (shared.unused_slabs > 0) {
    r = shared.cursor ? shared.cursor : shared.regions;
    while (r->slabs_used == usable_slabs) r = r->next ? r->next : shared.regions;
  } else {
    r = static_cast<region_header*>(map_aligned_region(region_bytes));  // zeroed: every slab unused
    r->next = shared.regions;
    if (r->next) r->next->prev = r;
    shared.regions = r;
    shared.unused_slabs += usable_slabs;
  }
  shared.cursor = r;
  std::size_t i = 1;
  while (r->slabs[i].state != slab_state::unused) ++i;
  r->slabs[i] = slab_info{0, 0, static_cast<std::uint16_t>(size_class), slab_state::cutting};
  if (++r->slabs_used == usable_slabs && r->pages_given_back) {
    // Full again: worth a huge page.
    advise_huge_pages(r, region_bytes, true);
    r->pages_given_back = false;
  }
  --shared.unused_slabs;
  ++shared.slabs_in_use;
  ++shared.taken_since_trim;
  return reinterpret_cast<std::uint8_t*>(r) + i * slab_bytes;
}

// The slab that ends at `fresh_end` is cut no further: `fresh` is where cutting stopped.
void retire_slab(std::size_t size_class, const std::uint8_t* fresh, std::uint8_t* fresh_end) noexcept {
  if (!fresh_end) return;
  std::uint8_t* start = fresh_end - slab_bytes;
  slab_info& slab = slab_of(start);
  slab.blocks = static_cast<std::uint32_t>(static_cast<std::size_t>(fresh - start) / block_size(size_class));
  slab.state = slab_state::cut;
  ++shared.retired_slabs;
}

void unmap_free_region(region_header* r) noexcept {
  if (r->prev) r->prev->next = r->next;
  else shared.regions = r->next;
  if (r->next) r->next->prev = r->prev;
  if (shared.cursor == r) shared.cursor = shared.regions;
  unmap_region(r, region_bytes);
}

// Gives back the dying slabs of a region: the whole region when no other slab of it is in
// use (its header goes with it), else each slab's pages.
void give_back_dying(region_header* r, std::size_t dying) noexcept {
  shared.slabs_in_use -= dying;
  shared.retired_slabs -= dying;
  if (dying == r->slabs_used) {
    shared.unused_slabs -= usable_slabs - r->slabs_used;
    unmap_free_region(r);
    return;
  }
  if (!r->pages_given_back) {
    advise_huge_pages(r, region_bytes, false);
    r->pages_given_back = true;
  }
  // A run of neighbouring slabs in one call: each call costs the other threads' cores a
  // TLB flush, which costs more than the pages it gives back.
  for (std::size_t i = 1; i < slabs_per_region;) {
    if (r->slabs[i].state != slab_state::dying) {
      ++i;
      continue;
    }
    const std::size_t first = i;
    for (; i < slabs_per_region && r->slabs[i].state == slab_state::dying; ++i) r->slabs[i].state = slab_state::unused;
    release_pages(reinterpret_cast<std::uint8_t*>(r) + first * slab_bytes, (i - first) * slab_bytes);
  }
  r->slabs_used -= dying;
  shared.unused_slabs += dying;
}

// --- trimming (the lock is held) ---

// A burst is over when at least half of the pool's slabs (those done with: a slab still
// being cut has mostly nothing in it) sit free in the shared store, and
// that has grown by more than the threshold since the last trim. Half: a workload that keeps
// its values while it makes more never gets there, since what it holds is in use; only one
// that has released most of what it built does, and each trim of its end halves what is
// left, so the steps cost no more than the release itself. The shared store: blocks free in
// a thread's own lists are few (two small chunks a class) and are that thread's to reuse at
// once. The threshold keeps a steady stream of small documents from trimming after each,
// and adapts (see adapt_threshold).
bool trim_due() noexcept {
  return shared.free_bytes >= shared.trim_floor + shared.trim_bytes &&
         2 * shared.free_bytes >= shared.retired_slabs * slab_bytes;
}

void lower_trim_floor() noexcept { shared.trim_floor = std::min(shared.trim_floor, shared.free_bytes); }

// Called as a trim starts. Trims with no slab taken between them are steps of the end of
// one burst; the first trim after new slabs were taken judges the last burst's trims: when
// the workload took back about what they gave (the same documents again), giving it back
// was wasted, and the threshold grows to cover that working set at once (at least doubling:
// growing by doubles alone, a burst of tens of megabytes gave its slabs back and faulted them
// in again for several bursts more); when it took far less, the threshold comes back down.
// A much larger burst is new demand and changes nothing.
void adapt_threshold() noexcept {
  const std::size_t taken = shared.taken_since_trim;
  const std::size_t released = shared.released_since_burst;
  if (taken == 0) return;
  if (released > 0 && 2 * taken >= released && taken <= 2 * released) {
    shared.trim_bytes = std::min(std::max(2 * shared.trim_bytes, taken * slab_bytes), max_trim_bytes);
  } else if (8 * taken < released) {
    shared.trim_bytes = std::max(shared.trim_bytes / 2, min_trim_bytes);
  }
  shared.released_since_burst = 0;
}

// Takes the blocks of dying slabs out of a class's list, packing the rest into the first
// chunks; chunks left with nothing go to the empty list.
void drop_dying_blocks(std::size_t size_class) noexcept {
  pool_chunk* head = shared.full[size_class];
  pool_chunk* into = head;
  std::size_t at = 0;
  for (pool_chunk* from = head; from; from = from->next) {
    const std::size_t count = from->count;
    for (std::size_t i = 0; i < count; ++i) {
      void* block = from->blocks[i];
      if (slab_of(block).state == slab_state::dying) continue;
      // Writing never overtakes reading: at most as many blocks are written as were read.
      if (at == pool_chunk_capacity) {
        into->count = at;
        into = into->next;
        at = 0;
      }
      into->blocks[at++] = block;
    }
  }
  pool_chunk* rest = nullptr;
  if (at == 0) {
    // Nothing kept in `into`: it and every chunk after it are empty.
    rest = into;
    if (into == head) {
      shared.full[size_class] = nullptr;
    } else {
      pool_chunk* before = head;
      while (before->next != into) before = before->next;
      before->next = nullptr;
    }
  } else {
    into->count = at;
    rest = into->next;
    into->next = nullptr;
  }
  while (rest) {
    pool_chunk* next = rest->next;
    rest->count = 0;
    rest->limit = pool_chunk_capacity;
    rest->next = shared.empty;
    shared.empty = rest;
    ++shared.empty_count;
    rest = next;
  }
}

// Moves the calling thread's own free blocks into the shared store (the lock is held): the
// thread whose release ends a burst holds the last blocks of it, which would otherwise keep
// their slabs from going back. It takes them again from there, a chunk at a time.
void flush_own_lists() noexcept {
  if (pool_cache.exited) return;
  for (std::size_t c = 0; c < pool_classes; ++c) {
    pool_list& list = pool_cache.lists[c];
    for (pool_chunk** slot : {&list.top, &list.spare}) {
      pool_chunk* k = std::exchange(*slot, nullptr);
      if (!k) continue;
      if (k->count == 0) {
        k->next = shared.empty;
        shared.empty = k;
        ++shared.empty_count;
        continue;
      }
      k->next = shared.full[c];
      shared.full[c] = k;
      shared.free_bytes += k->count * block_size(c);
    }
  }
}

// Gives back every slab whose blocks are all free in the shared store, and the empty chunks
// beyond a few. Slabs with a block in use or in a thread's list stay, and so do slabs still
// being cut. The count needs no bookkeeping on the common paths: it walks the free blocks
// once, which the burst's own release has already paid for many times over. Returns the
// bytes of the slabs given back.
std::size_t trim() noexcept {
  adapt_threshold();
  flush_own_lists();
  for (region_header* r = shared.regions; r; r = r->next) {
    for (std::size_t i = 1; i < slabs_per_region; ++i) r->slabs[i].free_seen = 0;
  }
  for (std::size_t c = 0; c < pool_classes; ++c) {
    for (pool_chunk* k = shared.full[c]; k; k = k->next) {
      for (std::size_t i = 0; i < k->count; ++i) ++slab_of(k->blocks[i]).free_seen;
    }
  }
  bool dying_class[pool_classes] = {};
  std::size_t dying = 0;
  for (region_header* r = shared.regions; r; r = r->next) {
    for (std::size_t i = 1; i < slabs_per_region; ++i) {
      slab_info& s = r->slabs[i];
      if (s.state != slab_state::cut || s.free_seen != s.blocks) continue;
      s.state = slab_state::dying;
      dying_class[s.size_class] = true;
      ++dying;
    }
  }
  for (std::size_t c = 0; c < pool_classes; ++c) {
    if (dying_class[c]) drop_dying_blocks(c);
  }
  if (dying > 0) {
    for (region_header* r = shared.regions; r;) {
      // An unmapped region takes its links with it: step on before.
      region_header* next = r->next;
      std::size_t in_region = 0;
      for (std::size_t i = 1; i < slabs_per_region; ++i) in_region += r->slabs[i].state == slab_state::dying;
      if (in_region > 0) give_back_dying(r, in_region);
      r = next;
    }
  }
  while (shared.empty_count > kept_empty_chunks) {
    pool_chunk* k = shared.empty;
    shared.empty = k->next;
    --shared.empty_count;
    ::operator delete(k);
  }
  shared.free_bytes = 0;
  for (std::size_t c = 0; c < pool_classes; ++c) {
    for (pool_chunk* k = shared.full[c]; k; k = k->next) shared.free_bytes += k->count * block_size(c);
  }
  // A trim that gave back little found fragments, not a burst's end: the next one waits for
  // more to be released. One that gave back much may be followed at once by the next step
  // of the same burst.
  shared.trim_floor = dying * slab_bytes < shared.trim_bytes ? shared.free_bytes : 0;
  shared.released_since_burst += dying;
  shared.taken_since_trim = 0;
  return dying * slab_bytes;
}

// Called after a release into the shared store, with the lock held by `guard`.
void trim_if_due(std::unique_lock<std::mutex>& guard) noexcept {
  if (!trim_due()) return;
  const std::size_t given_back = trim();
  guard.unlock();
  // The arrays and long texts of the same burst were plain allocations.
  if (given_back >= system_trim_bytes) trim_system_heap();
}

// --- chunks ---

void give_full(std::size_t size_class, pool_chunk* c) noexcept {
  std::unique_lock guard(shared.lock);
  c->next = shared.full[size_class];
  shared.full[size_class] = c;
  shared.free_bytes += c->count * block_size(size_class);
  trim_if_due(guard);
}

void give_empty(pool_chunk* c) noexcept {
  std::lock_guard guard(shared.lock);
  c->next = shared.empty;
  shared.empty = c;
  ++shared.empty_count;
}

pool_chunk* take_full(std::size_t size_class) noexcept {
  std::lock_guard guard(shared.lock);
  pool_chunk* c = shared.full[size_class];
  if (c) {
    shared.full[size_class] = c->next;
    shared.free_bytes -= c->count * block_size(size_class);
    lower_trim_floor();
  }
  return c;
}

// A chunk with nothing in it; the lock is held.
pool_chunk* take_empty_locked() {
  pool_chunk* c = shared.empty;
  if (c) {
    shared.empty = c->next;
    --shared.empty_count;
  } else {
    c = static_cast<pool_chunk*>(::operator new(sizeof(pool_chunk)));
  }
  c->next = nullptr;
  c->count = 0;
  c->limit = pool_chunk_capacity;
  return c;
}

pool_chunk* take_empty() {
  if (pool_chunk* c = std::exchange(pool_cache.empty, nullptr)) return c;
  std::lock_guard guard(shared.lock);
  return take_empty_locked();
}

void keep_empty(pool_chunk* c) noexcept {
  if (pool_cache.empty) give_empty(c);
  else pool_cache.empty = c;
}

// Hands the thread's blocks and chunks to the shared store when the thread ends. Blocks it
// has cut from a slab but not handed out stay unused.
struct exit_hook {
  ~exit_hook() {
    {
      std::lock_guard guard(shared.lock);
      for (std::size_t c = 0; c < pool_classes; ++c) {
        pool_list& list = pool_cache.lists[c];
        retire_slab(c, list.fresh, list.fresh_end);
        list.fresh = list.fresh_end = nullptr;
      }
    }
    for (std::size_t c = 0; c < pool_classes; ++c) {
      // Taken off the list first: handing a chunk over may trim, and a trim takes what is
      // still on this thread's lists.
      pool_list& list = pool_cache.lists[c];
      pool_chunk* const chunks[] = {list.top, list.spare};
      list = {};
      for (pool_chunk* k : chunks) {
        if (!k) continue;
        if (k->count) give_full(c, k);
        else give_empty(k);
      }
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
    next->limit = pool_chunk_limit(block_size(size_class));
    list.top = next;
    return next->blocks[--next->count];
  }
  // Nothing free anywhere: a chunk's worth of blocks is cut from the slab at once, so that
  // building from fresh storage takes the lock once a chunk, not once a block. Cutting only
  // writes addresses: the blocks' pages are touched when they are handed out.
  const std::size_t size = block_size(size_class);
  if (static_cast<std::size_t>(list.fresh_end - list.fresh) < size) {
    std::lock_guard guard(shared.lock);
    std::uint8_t* slab = take_slab(size_class);
    retire_slab(size_class, list.fresh, list.fresh_end);
    list.fresh = slab;
    list.fresh_end = slab + slab_bytes;
  }
  pool_chunk* top = list.top;
  if (!top) list.top = top = take_empty();
  top->limit = pool_chunk_limit(size);
  const std::size_t room = static_cast<std::size_t>(list.fresh_end - list.fresh) / size;
  const std::size_t n = room < top->limit ? room : top->limit;
  // Highest address first, so that they are handed out in address order.
  for (std::size_t i = n; i-- > 0;) top->blocks[top->count++] = list.fresh + i * size;
  list.fresh += n * size;
  return top->blocks[--top->count];
}

// Under the lock, for threads whose exit hook has run: blocks come from the shared store
// and go back to it, so that every block the pool hands out lies in one of its slabs.
void* allocate_from_shared(std::size_t size_class) {
  const std::size_t size = block_size(size_class);
  std::lock_guard guard(shared.lock);
  if (pool_chunk* k = shared.full[size_class]) {
    void* b = k->blocks[--k->count];
    shared.free_bytes -= size;
    lower_trim_floor();
    if (k->count == 0) {
      shared.full[size_class] = k->next;
      k->next = shared.empty;
      shared.empty = k;
      ++shared.empty_count;
    }
    return b;
  }
  std::uint8_t*& fresh = shared.fresh[size_class];
  std::uint8_t*& fresh_end = shared.fresh_end[size_class];
  if (static_cast<std::size_t>(fresh_end - fresh) < size) {
    std::uint8_t* slab = take_slab(size_class);
    retire_slab(size_class, fresh, fresh_end);
    fresh = slab;
    fresh_end = slab + slab_bytes;
  }
  void* b = fresh;
  fresh += size;
  return b;
}

void release_to_shared(std::size_t size_class, void* block) noexcept {
  std::unique_lock guard(shared.lock);
  pool_chunk* c = shared.full[size_class];
  if (!c || c->count == pool_chunk_capacity) {
    pool_chunk* fresh = nullptr;
    try {
      fresh = take_empty_locked();
    } catch (const std::bad_alloc&) {
      return;  // no memory even for the bookkeeping: the block is given up
    }
    fresh->next = c;
    shared.full[size_class] = c = fresh;
  }
  c->blocks[c->count++] = block;
  shared.free_bytes += block_size(size_class);
  trim_if_due(guard);
}

}  // namespace

void* pool_allocate_slow(std::size_t size) {
  if (size > pool_max_block) return ::operator new(size);
  const std::size_t c = pool_class_of(size);
  if (pool_cache.exited) return allocate_from_shared(c);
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
  if (top && top->count < top->limit) {
    top->blocks[top->count++] = block;
    return;
  }
  // A thread may only ever release (values built elsewhere): it too hands its blocks back
  // when it ends.
  pool_chunk* handed = nullptr;
  try {
    arm_exit_hook();
    pool_chunk* fresh = take_empty();
    fresh->limit = pool_chunk_limit(block_size(c));
    if (top) {
      handed = list.spare;
      list.spare = top;
    }
    list.top = top = fresh;
  } catch (...) {
    release_to_shared(c, block);
    return;
  }
  top->blocks[top->count++] = block;
  // Last: handing a chunk over may trim, and a trim takes this thread's lists.
  if (handed) give_full(c, handed);
}

#endif

}  // namespace kavrone::detail
