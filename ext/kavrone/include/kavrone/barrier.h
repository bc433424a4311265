#pragma once
// A meeting point for a fixed number of threads: each calls wait(), and none returns until
// the last of them has arrived. Then the barrier is ready for the next meeting, so the same
// threads may meet again and again.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kavrone {

class barrier {
public:
  // Throws std::invalid_argument for a threshold of 0, which no meeting could ever reach.
  explicit barrier(std::uint64_t threshold);
  barrier(const barrier&) = delete;
  barrier& operator=(const barrier&) = delete;

  // Blocks until `threshold` threads have called wait() in the current meeting. Failures
  // of the platform's mutex or condition variable are thrown as std::system_error.
  void wait();

  // Completed meetings so far.
  std::uint64_t generation() const;

private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t threshold_;
  std::uint64_t remaining_;
  std::uint64_t generation_ = 0;
};

}  // namespace kavrone
