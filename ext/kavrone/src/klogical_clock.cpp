/*
 * Hands out increasing 64-bit numbers from one process-wide counter that needs a starting value
 * first. Until initialize() or force_reinitialize() has run, and again after reset(), reading and
 * incrementing log an error and return 0.
 */
#include "kavrone/logical_clock.h"

#include <memory>

#include "kavrone/log.h"

// The clock's one implementation. Its name is what its log lines carry.
class logical_clock_impl final : public kavrone::logical_clock {
public:
  std::uint64_t increment_and_get() override {
    if (!initialized_) {
      KLOG_ERROR("logical_clock::increment_and_get() called before logical clock was initialized");
      return 0;
    }
    // Incremented before it is returned: after initialize(5) the first call gives 6, and get()
    // then gives 6 too.
    return ++value_;
  }

  std::uint64_t get() override {
    if (!initialized_) {
      KLOG_ERROR("logical_clock::get() called before logical clock was initialized");
      return 0;
    }
    return value_;
  }

  void initialize(std::uint64_t value) override {
    // A second call leaves the running value alone, so numbers already given out do not come round
    // again.
    if (initialized_) {
      KLOG_ERROR("logical clock can only be initialized once");
      return;
    }
    value_ = value;
    initialized_ = true;
  }

  bool is_initialized() override { return initialized_; }

  void reset() override {
    value_ = 0;
    initialized_ = false;
  }

  void force_reinitialize(std::uint64_t value) override {
    if (initialized_) KLOG_WARNING("logical clock forced reinitialization");
    value_ = value;
    initialized_ = true;
  }

private:
  std::uint64_t value_ = 0;
  bool initialized_ = false;
};

namespace kavrone {

logical_clock& logical_clock::instance() {
  // Never destroyed; the static's initialisation runs once even under concurrent calls.
  static logical_clock_impl* const clock = std::make_unique<logical_clock_impl>().release();
  return *clock;
}

}  // namespace kavrone
