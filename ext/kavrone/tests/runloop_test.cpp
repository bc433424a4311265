#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kavrone/log.h"
#include "kavrone/runloop.h"
#include "log_capture.h"
#include "loop_support.h"

namespace {

using kavrone::runloop;
using namespace std::chrono_literals;

using kavrone::test::loop;
using kavrone::test::pump_for;
using kavrone::test::pump_until;

class RunLoop : public ::testing::Test {
protected:
  void SetUp() override {
    loop().run(runloop::nowait);  // whatever earlier tests left behind
  }

  kavrone::test::log_capture logs;
};

TEST_F(RunLoop, DispatchFromEightThreadsRunsEachCallableOnceInOrderPerThread) {
  constexpr int threads = 8;
  constexpr int per_thread = 100000;
  std::array<int, threads> next{};  // loop thread only
  int out_of_order = 0;
  int ran = 0;
  bool timed_out = false;

  auto* watchdog = loop().create(std::uint64_t{60000});
  loop().schedule(watchdog, [&](runloop::event*) {
    timed_out = true;
    loop().stop();
  });

  // A blocking turn sleeps until the next event even when its own drain already ran what the
  // pump waits for; once the producers are done, this tick is that event.
  auto* tick = loop().create(std::uint64_t{1});
  loop().schedule(tick, [](runloop::event*) {});

  std::vector<std::thread> producers;
  for (int t = 0; t < threads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        loop().dispatch([&, t, i] {
          if (next[t] != i) ++out_of_order;
          next[t] = i + 1;
          if (++ran == threads * per_thread) loop().stop();
        });
      }
    });
  }
  loop().run(runloop::normal);
  for (auto& p : producers) p.join();
  loop().cancel(watchdog);
  loop().run(runloop::nowait);

  ASSERT_FALSE(timed_out) << ran << " callables ran";
  EXPECT_EQ(ran, threads * per_thread);
  EXPECT_EQ(out_of_order, 0);
  for (int t = 0; t < threads; ++t) EXPECT_EQ(next[t], per_thread);
}

TEST_F(RunLoop, QueuedCallablesRunFirstInOrderAndNestedOnesInTheSameDrain) {
  std::vector<std::string> order;
  auto* timer = loop().create(std::uint64_t{0});
  loop().schedule(timer, [&](runloop::event* ev) {
    order.push_back("timer");
    loop().cancel(ev);
  });
  loop().dispatch([&] {
    order.push_back("a");
    loop().dispatch([&] { order.push_back("c"); });
  });
  loop().dispatch([&] { order.push_back("b"); });

  // A mode outside the three runs the queue only.
  loop().run(static_cast<runloop::mode_t>(7));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));

  ASSERT_TRUE(pump_until([&] { return order.size() == 4; }));
  EXPECT_EQ(order.back(), "timer");
}

// A callable that waits for a result pumps the loop; the callables queued after it, already
// taken off the queue with it or not, must still run inside that pump and in their order.
TEST_F(RunLoop, ACallablePumpingTheLoopSeesTheLaterOnesRunInOrder) {
  std::vector<std::string> order;
  bool c_ran = false;
  bool d_ran = false;
  loop().dispatch([&] {
    order.push_back("a<");
    for (int turns = 0; turns < 100 && !c_ran; ++turns) loop().run(runloop::nowait);
    order.push_back("a>");
  });
  loop().dispatch([&] {
    order.push_back("b");
    loop().dispatch([&] {
      order.push_back("d");
      d_ran = true;
    });
  });
  loop().dispatch([&] {
    order.push_back("c");
    c_ran = true;
  });
  loop().dispatch([&] {
    order.push_back("e");
    EXPECT_TRUE(pump_until([&] { return d_ran; }));  // a pump inside a pump
  });
  loop().run(runloop::nowait);
  EXPECT_EQ(order, (std::vector<std::string>{"a<", "b", "c", "e", "d", "a>"}));
}

TEST_F(RunLoop, DispatchFromManyThreadsWhileCallablesPumpTheLoop) {
  constexpr int threads = 8;
  constexpr int per_thread = 4000;
  constexpr int max_depth = 3;
  // Loop thread only.
  std::array<int, threads> next{};
  int out_of_order = 0;
  int ran = 0;
  int depth = 0;
  int deepest = 0;
  int pumps = 0;
  bool stalled = false;  // a pump never saw what it waited for: fail once, not at every pump

  // A blocking turn sleeps until the next event even when its own drain already ran what the
  // pump waits for; once the producers are done, this tick is that event.
  auto* tick = loop().create(std::uint64_t{1});
  loop().schedule(tick, [](runloop::event*) {});

  std::vector<std::thread> producers;
  for (int t = 0; t < threads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        loop().dispatch([&, t, i] {
          if (next[t] != i) ++out_of_order;
          next[t] = i + 1;
          ++ran;
          // Every so often wait for this producer's next callable, which comes later in
          // the queue, by pumping the loop: one turn at a time, blocking or not.
          if (i % 97 != 0 || i + 1 == per_thread || depth == max_depth || stalled) return;
          ++depth;
          ++pumps;
          deepest = std::max(deepest, depth);
          auto arrived = [&, t, i] { return next[t] > i + 1; };
          if (!pump_until(arrived, 60s, i % 2 == 0 ? runloop::once : runloop::nowait)) stalled = true;
          --depth;
        });
      }
    });
  }
  const bool all_ran = pump_until([&] { return ran == threads * per_thread; }, 120s);
  for (auto& p : producers) p.join();
  loop().cancel(tick);
  loop().run(runloop::nowait);

  ASSERT_TRUE(all_ran) << ran << " callables ran";
  EXPECT_EQ(ran, threads * per_thread);
  EXPECT_FALSE(stalled);
  EXPECT_EQ(out_of_order, 0);
  for (int t = 0; t < threads; ++t) EXPECT_EQ(next[t], per_thread);
  EXPECT_GT(pumps, 0);
  RecordProperty("deepest_pump", deepest);
}

// Producers that keep the queue full must not hold back the events that are due: those run
// between batches. The events are due before the first callable runs, so the producer's own
// count at the moment each one fires says how many callables went first, with no clock in
// the check; run to empty, the queue would have let all of them go first.
TEST_F(RunLoop, ASelfDispatchingCallableLetsDueTimersAndSocketsRunBetweenBatches) {
  constexpr int chain = 100000;
  int ran = 0;
  int ran_at_timer = -1;
  int ran_at_socket = -1;
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  auto* reader = loop().create(pair[0], runloop::readable);
  ASSERT_NE(reader, nullptr);
  loop().schedule(reader, [&](runloop::event* ev) {
    char c;
    ASSERT_EQ(read(pair[0], &c, 1), 1);
    ran_at_socket = ran;
    loop().suspend(ev);
  });
  loop().schedule_oneshot_timer(10, [&](runloop::event*) { ran_at_timer = ran; });
  ASSERT_EQ(write(pair[1], "x", 1), 1);
  std::this_thread::sleep_for(20ms);

  std::function<void()> step = [&] {
    if (++ran < chain) loop().dispatch(step);
  };
  loop().dispatch(step);
  ASSERT_TRUE(pump_until([&] { return ran == chain && ran_at_socket >= 0; })) << ran;

  EXPECT_GE(ran_at_timer, 0);
  EXPECT_LT(ran_at_timer, chain / 20);
  EXPECT_LT(ran_at_socket, chain / 20);
  loop().cancel(reader);
  loop().run(runloop::nowait);
  close(pair[0]);
  close(pair[1]);
}

TEST_F(RunLoop, AThreadPostingWithoutPauseLetsADueTimerRunAndKeepsItsOrder) {
  constexpr int prefill = 100000;
  constexpr int most = 4 * prefill;  // so that a loop which runs the queue to empty ends too
  std::atomic<bool> filled{false};
  std::atomic<bool> enough{false};
  int posted = 0;  // the producer's until it is joined
  int next = 0;    // loop thread only
  int out_of_order = 0;
  int ran_at_timer = -1;

  loop().schedule_oneshot_timer(10, [&](runloop::event*) {
    ran_at_timer = next;
    enough = true;
  });
  std::this_thread::sleep_for(20ms);  // due before the first callable runs
  std::thread producer([&] {
    int i = 0;
    for (; i < most && (i < prefill || !enough.load()); ++i) {
      loop().dispatch([&, i] {
        if (next != i) ++out_of_order;
        next = i + 1;
      });
      if (i + 1 == prefill) {
        filled = true;
        filled.notify_one();
      }
    }
    posted = i;
  });
  filled.wait(false);
  const bool fired = pump_until([&] { return ran_at_timer >= 0; });
  enough = true;
  producer.join();
  const bool all_ran = pump_until([&] { return next == posted; });

  ASSERT_TRUE(fired);
  ASSERT_TRUE(all_ran) << next << " of " << posted;
  EXPECT_LT(ran_at_timer, prefill / 20);
  EXPECT_EQ(out_of_order, 0);
}

// Many batches' worth queued at once, some of them dispatching more from inside: each runs
// after everything queued before it, whichever batch it falls in.
// The write system calls this process has made so far.
long write_calls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long value = 0;
  while (io >> key >> value) {
    if (key == "syscw:") return value;
  }
  return -1;
}

// A dispatch from the loop's own callbacks runs on the next turn without a wake-up through
// the eventfd (a write, its poll and its read each time), and a loop with nothing else to
// do does not go to sleep on it: here the last callable is what stops run().
TEST_F(RunLoop, DispatchFromTheLoopsOwnCallbacksNeedsNoWakeUp) {
  int dispatched = 0, ran = 0;
  auto* timer = loop().create(std::uint64_t{1});
  const long writes_before = write_calls();
  loop().schedule(timer, [&](runloop::event* ev) {
    if (++dispatched == 40) loop().cancel(ev);
    loop().dispatch([&] {
      if (++ran == 40) loop().stop();
    });
  });
  std::atomic<bool> ended{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 6000 && !ended; ++i) std::this_thread::sleep_for(10ms);
    if (!ended) loop().stop();
  });
  loop().run();
  ended = true;
  watchdog.join();
  EXPECT_EQ(ran, 40);
  EXPECT_LT(write_calls() - writes_before, 10);
}

TEST_F(RunLoop, ArrivalOrderHoldsAcrossBatches) {
  constexpr int queued = 5000;
  std::vector<int> order;
  std::vector<int> expected;
  for (int i = 0; i < queued; ++i) {
    expected.push_back(i);
    loop().dispatch([&, i] {
      order.push_back(i);
      if (i % 7 == 0) loop().dispatch([&, i] { order.push_back(queued + i); });
    });
  }
  for (int i = 0; i < queued; i += 7) expected.push_back(queued + i);
  ASSERT_TRUE(pump_until([&] { return order.size() >= expected.size(); }));
  EXPECT_EQ(order, expected);
}

TEST_F(RunLoop, ThrowingCallablesAreLoggedAndTheLoopGoesOn) {
  bool after = false;
  loop().dispatch([] { throw std::runtime_error("boom"); });
  loop().dispatch([&] { after = true; });
  int fired = 0;
  loop().schedule_oneshot_timer(0, [&](runloop::event*) {
    ++fired;
    throw 42;
  });
  ASSERT_TRUE(pump_until([&] { return after && fired == 1; }));
  EXPECT_TRUE(logs.logged("dispatched callable threw: boom"));
  EXPECT_TRUE(logs.logged("event callback threw an unknown exception"));
}

TEST_F(RunLoop, StopFromAnotherThreadEndsRun) {
  bool timed_out = false;
  auto* watchdog = loop().create(std::uint64_t{60000});
  loop().schedule(watchdog, [&](runloop::event*) {
    timed_out = true;
    loop().stop();
  });
  std::thread other([] {
    std::this_thread::sleep_for(20ms);
    loop().dispatch([] { loop().stop(); });
  });
  loop().run(runloop::normal);
  other.join();
  loop().cancel(watchdog);
  loop().run(runloop::nowait);
  EXPECT_FALSE(timed_out);
}

TEST_F(RunLoop, RepeatingTimerFiresUntilItCancelsItself) {
  int fired = 0;
  auto* timer = loop().create(std::uint64_t{5});
  EXPECT_EQ(timer->type(), runloop::event::timer);
  EXPECT_FALSE(timer->active());
  loop().schedule(timer, [&](runloop::event* ev) {
    if (++fired == 3) loop().cancel(ev);
  });
  EXPECT_TRUE(timer->active());
  ASSERT_TRUE(pump_until([&] { return fired == 3; }));
  pump_for(50ms);
  EXPECT_EQ(fired, 3);
}

TEST_F(RunLoop, ExplicitTimeoutAppliesToThisStartOnly) {
  int fired = 0;
  auto* timer = loop().create(std::uint64_t{60000});
  loop().schedule(timer, 5, [&](runloop::event*) { ++fired; });
  EXPECT_EQ(timer->timeout(), 60000u);
  ASSERT_TRUE(pump_until([&] { return fired >= 2; }));

  // Suspended, it stays quiet; scheduled again with the stored timeout, it waits a minute.
  loop().suspend(timer);
  EXPECT_FALSE(timer->active());
  pump_for(30ms);
  const int at_suspend = fired;
  loop().schedule(timer, [&](runloop::event*) { ++fired; });
  pump_for(30ms);
  EXPECT_EQ(fired, at_suspend);
  loop().cancel(timer);
  loop().run(runloop::nowait);
}

// libuv reads the clock once per turn: a timer started late in a long turn would count from
// the turn's start and fire that much early.
TEST_F(RunLoop, ATimerStartedAfterALongTurnCountsFromTheRealTime) {
  using clock = std::chrono::steady_clock;
  clock::time_point oneshot_start{}, oneshot_fired{}, repeating_start{}, repeating_fired{};
  auto* repeating = loop().create(std::uint64_t{300});
  pump_for(5ms);  // the loop's cached time is fresh before the long turn
  loop().dispatch([&] {
    std::this_thread::sleep_for(200ms);
    oneshot_start = clock::now();
    loop().schedule_oneshot_timer(300, [&](runloop::event*) { oneshot_fired = clock::now(); });
    repeating_start = clock::now();
    loop().schedule(repeating, [&](runloop::event* ev) {
      repeating_fired = clock::now();
      loop().suspend(ev);
    });
  });
  ASSERT_TRUE(pump_until([&] { return oneshot_fired != clock::time_point{} && repeating_fired != clock::time_point{}; }));
  // The loop counts in whole milliseconds, its time the real one cut down: a timer may
  // end up to a millisecond short of the real span (a stale loop time would make it 200).
  EXPECT_GE(oneshot_fired - oneshot_start, 299ms);
  EXPECT_GE(repeating_fired - repeating_start, 299ms);
  loop().cancel(repeating);
  loop().run(runloop::nowait);
}

TEST_F(RunLoop, OneShotTimerFiresOnceEvenWhenItCancelsItself) {
  int plain = 0;
  int self_cancelling = 0;
  loop().schedule_oneshot_timer(1, [&](runloop::event*) { ++plain; });
  loop().schedule_oneshot_timer(1, [&](runloop::event* ev) {
    ++self_cancelling;
    loop().cancel(ev);  // the automatic cancel after the callback must do nothing more
  });
  ASSERT_TRUE(pump_until([&] { return plain == 1 && self_cancelling == 1; }));
  pump_for(30ms);
  EXPECT_EQ(plain, 1);
  EXPECT_EQ(self_cancelling, 1);
}

TEST_F(RunLoop, CallbackMayReplaceItselfWhileRunning) {
  // The first callable owns heap state; replacing it while it runs must not free that
  // state under its feet (ASan sees it if it does).
  std::vector<std::string> seen;
  auto* timer = loop().create(std::uint64_t{1});
  auto payload = std::make_shared<std::string>("first callable's state, long enough for the heap");
  loop().schedule(timer, [&, payload](runloop::event* ev) {
    loop().schedule(ev, [&](runloop::event* again) {
      seen.push_back("second");
      loop().cancel(again);
    });
    seen.push_back(*payload);
  });
  std::weak_ptr<std::string> watch = payload;
  payload.reset();
  ASSERT_TRUE(pump_until([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen[1], "second");
  EXPECT_TRUE(watch.expired());  // the replaced callable was released
}

TEST_F(RunLoop, NullAndWrongEventsAreRefusedAndTheirCallbacksReleased) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> alive = token;
  auto* timer = loop().create(std::uint64_t{1000});

  struct row {
    const char* message;
    std::function<void()> call;
  };
  const std::vector<row> rows = {
      {" event", [&] { loop().schedule(nullptr, 10, [token](runloop::event*) {}); }},
      {" event", [&] { loop().schedule(nullptr, [token](runloop::event*) {}); }},
      {" event", [&] { loop().suspend(nullptr); }},
      {" event", [&] { loop().cancel(nullptr); }},
      {"null event", [&] { loop().schedule(nullptr, [token](runloop::event*, const std::string&, int, int) {}); }},
      {"event type is wrong", [&] { loop().schedule(timer, [token](runloop::event*, const std::string&, int, int) {}); }},
  };
  for (const auto& r : rows) {
    logs.clear();
    r.call();
    EXPECT_TRUE(logs.logged(r.message)) << r.message;
  }
  token.reset();
  EXPECT_TRUE(alive.expired());
  EXPECT_FALSE(timer->active());
  loop().cancel(timer);
  loop().run(runloop::nowait);
}

// Descriptor waits: an eventfd stands where a signalled handle was.
TEST_F(RunLoop, DescriptorWaitRepeatsUntilSuspendedOrCancelled) {
  const int efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(efd, 0);
  int fired = 0;
  auto* wait = loop().create(runloop::wait_handle(efd));
  ASSERT_NE(wait, nullptr);
  EXPECT_EQ(wait->type(), runloop::event::handle_wait);
  loop().schedule(wait, [&](runloop::event*) {
    std::uint64_t count = 0;
    ASSERT_EQ(read(efd, &count, sizeof count), static_cast<ssize_t>(sizeof count));  // re-arm
    ++fired;
  });

  auto signal = [efd] {
    std::thread([efd] {
      const std::uint64_t one = 1;
      ASSERT_EQ(write(efd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    }).join();
  };
  signal();
  ASSERT_TRUE(pump_until([&] { return fired == 1; }));
  signal();
  ASSERT_TRUE(pump_until([&] { return fired == 2; }));

  // Signalled while suspended: nothing until it is scheduled again.
  loop().suspend(wait);
  signal();
  pump_for(30ms);
  EXPECT_EQ(fired, 2);
  loop().schedule(wait, [&](runloop::event*) {
    std::uint64_t count = 0;
    ASSERT_EQ(read(efd, &count, sizeof count), static_cast<ssize_t>(sizeof count));
    fired += 10;
  });
  ASSERT_TRUE(pump_until([&] { return fired == 12; }));

  // Signalled just before cancel: no callback afterwards.
  signal();
  loop().cancel(wait);
  pump_for(30ms);
  EXPECT_EQ(fired, 12);
  close(efd);
}

TEST_F(RunLoop, UnpollableDescriptorsGiveNoEvent) {
  char name[] = "/tmp/runloop_test_XXXXXX";
  const int file = mkstemp(name);
  ASSERT_GE(file, 0);
  unlink(name);
  const int efd = eventfd(0, EFD_CLOEXEC);
  auto* first = loop().create(runloop::wait_handle(efd));
  ASSERT_NE(first, nullptr);
  loop().schedule(first, [](runloop::event*) {});

  struct row {
    const char* what;
    std::function<runloop::event*()> make;
  };
  const std::vector<row> rows = {
      {"negative descriptor", [] { return loop().create(runloop::wait_handle(-1)); }},
      {"regular file", [file] { return loop().create(runloop::wait_handle(file)); }},
      {"descriptor already polled", [efd] { return loop().create(runloop::wait_handle(efd)); }},
      {"negative socket", [] { return loop().create(-1, runloop::readable); }},
  };
  for (const auto& r : rows) {
    logs.clear();
    EXPECT_EQ(r.make(), nullptr) << r.what;
    EXPECT_TRUE(logs.logged(" err == 0")) << r.what;
  }
  loop().cancel(first);
  loop().run(runloop::nowait);
  close(efd);
  close(file);
}

TEST_F(RunLoop, SocketPollFiresForItsConditions) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);

  int readable_calls = 0;
  auto* reader = loop().create(pair[0], runloop::readable | 8);  // unknown bits are ignored
  ASSERT_NE(reader, nullptr);
  loop().schedule(reader, [&](runloop::event*) {
    char buf[16];
    if (read(pair[0], buf, sizeof buf) > 0) ++readable_calls;
  });
  pump_for(20ms);
  EXPECT_EQ(readable_calls, 0);

  int writable_calls = 0;
  auto* writer = loop().create(pair[1], runloop::writable);
  loop().schedule(writer, [&](runloop::event* ev) {
    ASSERT_EQ(write(pair[1], "x", 1), 1);
    ++writable_calls;
    loop().suspend(ev);
  });
  ASSERT_TRUE(pump_until([&] { return writable_calls == 1 && readable_calls == 1; }));

  loop().cancel(reader);
  loop().cancel(writer);
  loop().run(runloop::nowait);
  close(pair[0]);
  close(pair[1]);
}

// A scratch folder, removed with everything in it.
struct scratch_folder {
  scratch_folder() {
    char tmpl[] = "/tmp/runloop_watch_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~scratch_folder() { std::filesystem::remove_all(path); }
  std::string path;
};

struct change {
  std::string path;
  int events;
  int status;
};

TEST_F(RunLoop, FolderWatchReportsCreatedChangedRenamedAndRemovedEntries) {
  scratch_folder folder;
  std::vector<change> changes;
  auto* watch = loop().create(folder.path);
  ASSERT_NE(watch, nullptr);
  EXPECT_EQ(watch->path(), folder.path);
  loop().schedule(watch, [&](runloop::event*, const std::string& path, int events, int status) {
    changes.push_back({path, events, status});
  });
  EXPECT_TRUE(watch->active());

  const std::string a = folder.path + "/a.txt";
  const std::string b = folder.path + "/b.txt";
  auto seen = [&](const std::string& path, int bit) {
    return pump_until([&] {
      for (const auto& c : changes) {
        if (c.path == path && (c.events & bit) && c.status == 0) return true;
      }
      return false;
    });
  };
  struct step {
    const char* what;
    std::function<void()> act;
    std::string path;
    int bit;
  };
  const std::vector<step> steps = {
      {"create", [&] { std::ofstream(a) << "one"; }, a, runloop::renamed},
      {"change", [&] { std::ofstream(a, std::ios::app) << "two"; }, a, runloop::changed},
      {"rename", [&] { std::filesystem::rename(a, b); }, b, runloop::renamed},
      {"remove", [&] { std::filesystem::remove(b); }, b, runloop::renamed},
  };
  for (const auto& s : steps) {
    changes.clear();
    s.act();
    EXPECT_TRUE(seen(s.path, s.bit)) << s.what;
  }
  loop().cancel(watch);
  loop().run(runloop::nowait);
}

TEST_F(RunLoop, FolderWatchWithAnEventCallbackStopsWhenSuspended) {
  scratch_folder folder;
  int fired = 0;
  runloop::event* seen_event = nullptr;
  auto* watch = loop().create(folder.path);
  loop().schedule(watch, [&](runloop::event* ev) {
    ++fired;
    seen_event = ev;
  });
  std::ofstream(folder.path + "/x") << "x";
  ASSERT_TRUE(pump_until([&] { return fired > 0; }));
  EXPECT_EQ(seen_event, watch);

  loop().suspend(watch);
  fired = 0;
  std::ofstream(folder.path + "/y") << "y";
  pump_for(50ms);
  EXPECT_EQ(fired, 0);
  loop().cancel(watch);
  loop().run(runloop::nowait);
}

TEST_F(RunLoop, StartsThatLibuvRefusesAreLoggedAndLeaveTheEventInactive) {
  scratch_folder folder;
  const std::string missing = folder.path + "/not-yet";
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // libuv lets two handles be made on one descriptor, but only one of them poll it.
  auto* first_poll = loop().create(pair[0], runloop::readable);
  auto* second_poll = loop().create(pair[0], runloop::readable);
  ASSERT_NE(first_poll, nullptr);
  ASSERT_NE(second_poll, nullptr);
  loop().schedule(first_poll, [](runloop::event*) {});
  auto* watch = loop().create(missing);  // the path is only looked at when the watch starts
  ASSERT_NE(watch, nullptr);

  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> alive = token;
  struct row {
    const char* what;
    runloop::event* ev;
    std::function<void()> start;
    std::string message;
  };
  const std::vector<row> rows = {
      {"watch on a missing folder, event callback", watch,
       [&] { loop().schedule(watch, [token](runloop::event*) {}); },
       "uv_fs_event_start() on " + missing + " failed: no such file or directory"},
      {"watch on a missing folder, watch callback", watch,
       [&] { loop().schedule(watch, [token](runloop::event*, const std::string&, int, int) {}); },
       "uv_fs_event_start() on " + missing + " failed: no such file or directory"},
      {"poll on a descriptor another event polls", second_poll,
       [&] { loop().schedule(second_poll, [token](runloop::event*) {}); },
       "uv_poll_start() on descriptor " + std::to_string(pair[0]) + " failed: file already exists"},
  };
  for (const auto& r : rows) {
    logs.clear();
    r.start();
    EXPECT_TRUE(logs.logged(r.message)) << r.what << ": " << ::testing::PrintToString(logs.errors());
    EXPECT_FALSE(r.ev->active()) << r.what;
  }
  token.reset();
  EXPECT_TRUE(alive.expired()) << "a refused start keeps its callback";
  EXPECT_TRUE(first_poll->active());

  // Once the folder exists the same event starts and reports.
  std::filesystem::create_directory(missing);
  int fired = 0;
  logs.clear();
  loop().schedule(watch, [&](runloop::event*) { ++fired; });
  EXPECT_TRUE(watch->active());
  EXPECT_TRUE(logs.errors().empty());
  std::ofstream(missing + "/x") << "x";
  ASSERT_TRUE(pump_until([&] { return fired > 0; }));

  loop().cancel(watch);
  loop().cancel(first_poll);
  loop().cancel(second_poll);
  loop().run(runloop::nowait);
  close(pair[0]);
  close(pair[1]);
}

TEST_F(RunLoop, SchedulingARunningWatchAgainSwitchesToTheNewCallback) {
  scratch_folder folder;
  int old_calls = 0;
  int new_calls = 0;
  auto* watch = loop().create(folder.path);
  loop().schedule(watch, [&](runloop::event*) { ++old_calls; });
  loop().schedule(watch, [&](runloop::event*, const std::string&, int, int) { ++new_calls; });
  EXPECT_TRUE(watch->active());
  EXPECT_TRUE(logs.errors().empty()) << ::testing::PrintToString(logs.errors());
  std::ofstream(folder.path + "/x") << "x";
  ASSERT_TRUE(pump_until([&] { return new_calls > 0; }));
  EXPECT_EQ(old_calls, 0);
  loop().cancel(watch);
  loop().run(runloop::nowait);
}

TEST(RunLoopShared, ConcurrentFirstCallsGiveOneLoop) {
  std::vector<std::thread> threads;
  std::array<runloop*, 8> seen{};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &runloop::shared(); });
  }
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
