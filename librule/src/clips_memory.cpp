// The memory under CLIPS. Its allocator (genalloc, genfree) takes every structure of working
// memory from malloc one at a time: instances, slots, partial matches, alpha memories, most
// of them 24 to 200 bytes. At a large site that is millions of small blocks, each with
// malloc's header and rounding, and a new block from malloc's slow path for every one the
// working memory grows by. The library's copy of the CLIPS archive calls the two functions
// below instead of malloc and free (see librule/CMakeLists.txt): small blocks come from
// 16 KiB chunks of one size each, carved from one reserved stretch of address space, with
// no header; a freed block goes on its size's free list for the next one. Like CLIPS's own
// pools, the chunks stay with the process. The environment's hash tables (a megabyte and a
// half, made and zeroed when it is created) come from the stretch as runs of whole chunks,
// so that they lie in its huge pages: from malloc each of their 4 KiB pages was a page fault
// of its own, and on a virtual machine those faults were most of the environment's creation.
// A freed run is kept for the next run of its length (the next environment's same table).
// Other blocks, and anything once the stretch or the runs' share of it is used up, are
// malloc's.
//
// Under AddressSanitizer both functions are malloc and free, so that it still sees every
// block CLIPS uses.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OLVANE_CLIPS_PLAIN_MALLOC 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define OLVANE_CLIPS_PLAIN_MALLOC 1
#endif

extern "C" void* olvane_clips_malloc(std::size_t size);
extern "C" void olvane_clips_free(void* block);

#if defined(OLVANE_CLIPS_PLAIN_MALLOC)

extern "C" void* olvane_clips_malloc(std::size_t size) { return std::malloc(size); }
extern "C" void olvane_clips_free(void* block) { std::free(block); }

#else

namespace {

// Blocks up to this size come from the chunks, in steps of 8 bytes (CLIPS's structures hold
// pointers, longs and doubles, nothing aligned wider).
constexpr std::size_t largest_small = 512;
constexpr std::size_t step = 8;
constexpr std::size_t size_classes = largest_small / step;
constexpr std::size_t chunk_size = 16 * 1024;
// Address space only: pages become memory when a chunk is first written.
constexpr std::size_t reserved_size = std::size_t{16} << 30;
// Blocks from this size up are runs of whole chunks; together the runs take at most
// `largest_runs` of the stretch (an environment's tables take 1.5 MiB).
constexpr std::size_t smallest_run = 32 * 1024;
constexpr std::size_t largest_runs = 16 << 20;
// The size class that marks the first chunk of a run; the chunk after it holds the run's
// length in chunks.
constexpr std::uint16_t run_marker = 0xffff;

struct free_block {
  free_block* next;
};

struct size_class {
  free_block* free = nullptr;
  // The unused end of the class's newest chunk.
  char* next = nullptr;
  char* end = nullptr;
};

class chunk_heap {
public:
  void* allocate(std::size_t size) {
    if (size == 0) size = 1;
    if (size >= smallest_run) return allocate_run(size);
    if (size > largest_small) return std::malloc(size);
    const std::size_t index = (size + step - 1) / step - 1;
    const std::size_t block = (index + 1) * step;
    std::lock_guard<std::mutex> hold(lock_);
    size_class& c = classes_[index];
    if (c.free != nullptr) {
      free_block* b = c.free;
      c.free = b->next;
      return b;
    }
    if (c.end - c.next < static_cast<std::ptrdiff_t>(block)) {
      char* chunk = new_chunks(1);
      if (chunk == nullptr) return std::malloc(size);
      c.next = chunk;
      c.end = chunk + chunk_size;
      size_of_chunk(chunk) = static_cast<std::uint16_t>(index);
    }
    void* out = c.next;
    c.next += block;
    return out;
  }

  void release(void* p) {
    if (p == nullptr) return;
    const auto address = reinterpret_cast<std::uintptr_t>(p);
    const auto base = reinterpret_cast<std::uintptr_t>(reserved_);
    if (reserved_ == nullptr || address < base || address >= base + reserved_size) {
      std::free(p);
      return;
    }
    const std::size_t chunk = (address - base) / chunk_size;
    std::lock_guard<std::mutex> hold(lock_);
    if (chunk_classes_[chunk] == run_marker) {
      free_runs_.push_back({chunk_classes_[chunk + 1], static_cast<char*>(p)});
      return;
    }
    size_class& c = classes_[chunk_classes_[chunk]];
    auto* b = static_cast<free_block*>(p);
    b->next = c.free;
    c.free = b;
  }

private:
  struct free_run {
    std::size_t chunks;
    char* start;
  };

  void* allocate_run(std::size_t size) {
    const std::size_t chunks = (size + chunk_size - 1) / chunk_size;
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (auto at = free_runs_.begin(); at != free_runs_.end(); ++at) {
        if (at->chunks != chunks) continue;
        char* start = at->start;
        free_runs_.erase(at);
        return start;
      }
      if ((runs_used_ + chunks) * chunk_size <= largest_runs) {
        if (char* start = new_chunks(chunks); start != nullptr) {
          runs_used_ += chunks;
          size_of_chunk(start) = run_marker;
          size_of_chunk(start + chunk_size) = static_cast<std::uint16_t>(chunks);
          return start;
        }
      }
    }
    return std::malloc(size);
  }

  // `count` chunks one after the other; null when the stretch cannot be had or has no room.
  char* new_chunks(std::size_t count) {
    if (reserved_ == nullptr && !reserve_failed_) {
      void* region = ::mmap(nullptr, reserved_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                            -1, 0);
      if (region == MAP_FAILED) {
        reserve_failed_ = true;
        return nullptr;
      }
      // Written from its start up, the stretch can take huge pages: a page fault for every
      // 4 KiB that working memory grows by was a tenth of loading a large site, more on a
      // virtual machine. What they cost in resident memory is the unused ends of the classes'
      // newest chunks (kept small for that) and of the huge page being filled.
      ::madvise(region, reserved_size, MADV_HUGEPAGE);
      reserved_ = static_cast<char*>(region);
      chunk_classes_ = static_cast<std::uint16_t*>(std::calloc(reserved_size / chunk_size, sizeof(std::uint16_t)));
      if (chunk_classes_ == nullptr) {
        ::munmap(region, reserved_size);
        reserved_ = nullptr;
        reserve_failed_ = true;
        return nullptr;
      }
    }
    if (reserved_ == nullptr || used_ + count * chunk_size > reserved_size) return nullptr;
    char* chunk = reserved_ + used_;
    used_ += count * chunk_size;
    return chunk;
  }
  std::uint16_t& size_of_chunk(const char* chunk) {
    return chunk_classes_[static_cast<std::size_t>(chunk - reserved_) / chunk_size];
  }

  std::mutex lock_;
  size_class classes_[size_classes];
  char* reserved_ = nullptr;
  bool reserve_failed_ = false;
  std::size_t used_ = 0;
  // The size class of every chunk handed out, by its place in the stretch.
  std::uint16_t* chunk_classes_ = nullptr;
  // Runs given back, for the next of the same length; and the chunks the runs have taken.
  std::vector<free_run> free_runs_;
  std::size_t runs_used_ = 0;
};

// Never destroyed: CLIPS environments may outlive static destruction at exit.
chunk_heap& heap() {
  static chunk_heap* const h = new chunk_heap;
  return *h;
}

}  // namespace

extern "C" void* olvane_clips_malloc(std::size_t size) { return heap().allocate(size); }
extern "C" void olvane_clips_free(void* block) { heap().release(block); }

#endif
