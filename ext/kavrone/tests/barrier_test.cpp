/*
 * Checks a reusable thread barrier through wait() and generation(), where the generation is
 * expected to rise by one with each completed meeting. The cases go from a single party that needs
 * no partner, through two threads watched by a flag, to six threads that meet 2000 times.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kavrone/barrier.h"

namespace {

using namespace std::chrono_literals;

TEST(Barrier, ThresholdOneNeverBlocksAndCountsEachMeeting) {
  kavrone::barrier b(1);
  for (int i = 0; i < 3; ++i) b.wait();
  EXPECT_EQ(b.generation(), 3u);
}

TEST(Barrier, ZeroThresholdIsRefused) { EXPECT_THROW(kavrone::barrier(0), std::invalid_argument); }

TEST(Barrier, FirstOfTwoWaitsForTheSecond) {
  kavrone::barrier b(2);
  std::atomic<bool> returned{false};
  std::thread first([&] {
    b.wait();
    returned = true;
  });
  // Gives the first thread time to reach wait(). If it is scheduled late the checks below still
  // hold, because the flag is set only after wait() returns, which takes a second arrival.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(b.generation(), 0u);
  b.wait();
  first.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(b.generation(), 1u);

  // The same two meet again.
  std::thread again([&] { b.wait(); });
  b.wait();
  again.join();
  EXPECT_EQ(b.generation(), 2u);
}

// No thread leaves a meeting before every party has arrived at it, however often they
// meet and however the threads are scheduled.
TEST(Barrier, NoThreadPassesAMeetingEarly) {
  constexpr int parties = 6;
  constexpr int meetings = 2000;
  kavrone::barrier b(parties);
  std::vector<std::atomic<int>> arrived(meetings);
  std::atomic<int> early{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < parties; ++t) {
    threads.emplace_back([&] {
      for (int m = 0; m < meetings; ++m) {
        arrived[m].fetch_add(1);
        b.wait();
        if (arrived[m].load() != parties) early.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(early.load(), 0);
  EXPECT_EQ(b.generation(), static_cast<std::uint64_t>(meetings));
}

}  // namespace
