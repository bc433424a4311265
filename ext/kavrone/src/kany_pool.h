#pragma once
// Recycling storage for the small blocks that values are built from (object members, member
// maps and their small tables).
//
// Blocks are kept per size class in lists of the calling thread, so allocating and releasing
// them takes no lock. A value may be released on a thread other than the one that built it:
// the block then joins the releasing thread's list, and a list that grows long hands batches
// to a shared store that every thread refills from, so memory released on one thread is
// reused by the others. Storage is kept for reuse, never returned
// to the system. Under AddressSanitizer every block is a plain allocation, so that a use
// after release is still caught.

#include <cstddef>
#include <cstdint>

namespace kavrone::detail {

// Blocks up to this size are pooled; larger ones are plain allocations.
inline constexpr std::size_t pool_max_block = 512;

// Blocks are aligned to 8 bytes only. `size` must be the same for the release as for the
// allocation.
void* pool_allocate(std::size_t size);
void pool_release(void* block, std::size_t size) noexcept;

// --- from the platform (linux/kmemory_linux.cpp) ---

// A fresh zeroed mapping of `bytes` (a power of two), aligned to its own size and advised
// for huge pages; never released. Throws std::bad_alloc when the system has none.
void* map_aligned_region(std::size_t bytes);

// Random bits from the system, for seeding hashes that outside input must not predict;
// mixed from the clock and addresses when the system has none to give.
std::uint64_t system_random_seed() noexcept;

}  // namespace kavrone::detail
