#include "kavrone/limits.h"

#include <atomic>

namespace kavrone {

namespace {

// Relaxed: the setting orders nothing else, and a reader that sees it late only keeps the
// previous bound for one document.
std::atomic<std::size_t> document_limit{default_max_document_size};

}  // namespace

std::size_t max_document_size() noexcept { return document_limit.load(std::memory_order_relaxed); }

void set_max_document_size(std::size_t bytes) noexcept {
  document_limit.store(bytes ? bytes : 1, std::memory_order_relaxed);
}

}  // namespace kavrone
