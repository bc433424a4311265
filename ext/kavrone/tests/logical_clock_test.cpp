/*
 * Checks one shared unsigned 64-bit clock that has to be started before it counts and that answers
 * misuse with a log line and a fixed result. The fixture tests all work on the same instance, so
 * the fixture resets it before and after each of them and captures the log to tell a refusal from
 * a normal answer. The last test stands outside the fixture and asks for the instance from eight
 * threads at once.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kavrone/log.h"
#include "kavrone/logical_clock.h"
#include "log_capture.h"

namespace {

namespace klog = kavrone::log;
using kavrone::logical_clock;

class LogicalClock : public ::testing::Test {
protected:
  void SetUp() override { clock.reset(); }
  void TearDown() override { clock.reset(); }

  // The one line logged since the last call, or an empty text when there was none.
  std::string take_line(klog::level_t expected_level) {
    const auto got = logs.take();
    if (got.empty()) return "";
    // A surplus line fails here, but the first one is still returned, so the caller's check of the
    // text runs as well.
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].level, expected_level);
    return got[0].text;
  }

  kavrone::test::log_capture logs;
  // A reference to the shared instance, so a count left by one test would reach the next without
  // the resets.
  logical_clock& clock = logical_clock::instance();
};

TEST_F(LogicalClock, CountsFromItsInitialValue) {
  EXPECT_FALSE(clock.is_initialized());
  clock.initialize(1);
  EXPECT_TRUE(clock.is_initialized());
  EXPECT_EQ(clock.increment_and_get(), 2u);
  EXPECT_EQ(clock.increment_and_get(), 3u);
  EXPECT_EQ(clock.get(), 3u);
  EXPECT_TRUE(logs.lines().empty());

  // The second start is refused as a whole: the count stays at 3 and does not jump to 100.
  clock.initialize(100);
  EXPECT_TRUE(
      take_line(klog::error).ends_with("logical_clock_impl::initialize logical clock can only be initialized once"));
  EXPECT_EQ(clock.get(), 3u);
}

TEST_F(LogicalClock, ForcedReinitialisationWarnsOnlyWhenAlreadyInitialised) {
  clock.force_reinitialize(50);
  EXPECT_EQ(take_line(klog::warning), "");
  EXPECT_TRUE(clock.is_initialized());
  EXPECT_EQ(clock.get(), 50u);

  clock.force_reinitialize(7);  // lower values are taken as they are
  EXPECT_TRUE(take_line(klog::warning)
                  .ends_with("logical_clock_impl::force_reinitialize logical clock forced reinitialization"));
  EXPECT_EQ(clock.increment_and_get(), 8u);
}

TEST_F(LogicalClock, UninitialisedClockRefusesAndResetAllowsANewStart) {
  clock.initialize(41);
  clock.reset();
  EXPECT_FALSE(clock.is_initialized());
  EXPECT_EQ(clock.get(), 0u);
  EXPECT_TRUE(take_line(klog::error)
                  .ends_with("logical_clock_impl::get logical_clock::get() called before logical clock was initialized"));
  // The log line is what marks the refusal, because 0 is also a count that a running clock reaches
  // by wrapping.
  EXPECT_EQ(clock.increment_and_get(), 0u);
  EXPECT_TRUE(take_line(klog::error)
                  .ends_with("logical_clock_impl::increment_and_get logical_clock::increment_and_get() called before "
                             "logical clock was initialized"));

  clock.initialize(10);  // accepted again, and the refused increment left no trace
  EXPECT_EQ(take_line(klog::error), "");
  EXPECT_EQ(clock.increment_and_get(), 11u);
}

TEST_F(LogicalClock, WrapsAroundAsUnsigned64Bit) {
  clock.initialize(UINT64_MAX);
  EXPECT_EQ(clock.increment_and_get(), 0u);
}

TEST(LogicalClockInstance, ConcurrentFirstCallsGiveOneClock) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes an element of its own and nothing moves;
  // the elements are read only after the joins.
  std::vector<logical_clock*> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &logical_clock::instance(); });
  }
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
