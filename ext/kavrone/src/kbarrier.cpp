/*
 * Makes a fixed number of threads wait for each other, round after round, with a generation number
 * marking each completed round.
 */
#include "kavrone/barrier.h"

#include <stdexcept>

namespace kavrone {

barrier::barrier(std::uint64_t threshold) : threshold_(threshold), remaining_(threshold) {
  if (threshold == 0) throw std::invalid_argument("barrier threshold must be at least 1");
}

void barrier::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::uint64_t arrived_in = generation_;
  if (--remaining_ == 0) {
    ++generation_;
    remaining_ = threshold_;
    cv_.notify_all();
    return;
  }
  // The generation tells a release from a spurious wake-up; remaining_ is already refilled by
  // then.
  cv_.wait(lock, [&] { return generation_ != arrived_in; });
}

std::uint64_t barrier::generation() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return generation_;
}

}  // namespace kavrone
