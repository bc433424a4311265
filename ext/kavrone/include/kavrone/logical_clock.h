#pragma once
// The process's logical clock: the counter that orders writes to the object database.
// Every saved object takes the next value; synchronisation between roles compares them.
// Nothing is kept across restarts: the owner of the database sets the clock from the
// greatest value stored with its objects.
//
// No lock: read and advance it on the run-loop thread only.

#include <cstdint>

namespace kavrone {

class logical_clock {
public:
  // The process-wide clock, created on first use and never destroyed.
  static logical_clock& instance();

  // Advances the clock and returns the new value; 0 (and an ERROR line) before it has
  // been initialised.
  virtual std::uint64_t increment_and_get() = 0;
  // The current value; 0 (and an ERROR line) before it has been initialised.
  virtual std::uint64_t get() = 0;
  // Sets the starting value, once; a second call is refused with an ERROR line.
  virtual void initialize(std::uint64_t value) = 0;
  virtual bool is_initialized() = 0;
  // Back to uninitialised with value 0.
  virtual void reset() = 0;
  // Sets the value whatever the state, lower values included (with a WARNING when it was
  // already initialised).
  virtual void force_reinitialize(std::uint64_t value) = 0;

protected:
  // Never destroyed through the interface.
  ~logical_clock() = default;
};

}  // namespace kavrone
