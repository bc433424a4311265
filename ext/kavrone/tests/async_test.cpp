// Retry schedules, iterators and sequential asynchronous walks, driven on the real run loop
// with attempts of the test's own (one that never answers, one that fails at once) and
// time-outs of a few milliseconds. Nothing here asserts on elapsed time: the tests check the
// sequence and count of attempts and the time-outs the schedulers hand out.

#include "kavrone/async.h"

#include <gtest/gtest.h>

#include <list>
#include <random>
#include <string>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/ip.h"
#include "kavrone/log_categories.h"
#include "kavrone/notification.h"
#include "kavrone/udp.h"
#include "log_capture.h"
#include "loop_support.h"

namespace kavrone {
namespace {

using test::loop;
using test::pump_until;
using status_t = async_repeater::status_t;
using retry_ptr = std::shared_ptr<async_retry_with_timeout>;

// What the exponential schedule must give for the count-th attempt, drawn from the
// standard library's minimal-standard generator (seed 1) as an independent reference.
std::vector<std::uint64_t> reference_backoff(std::uint64_t initial, std::uint32_t cap, std::uint32_t attempts) {
  // The scheduler's jitter has to match this generator draw for draw. Attempt 0 takes no number
  // from it, so attempt 1 gets the first output, 48271, and attempt 2 the second, 182605794. With
  // 1000 and cap 3 that makes 1000 + 271 = 1271 and 2000 + 1794 = 3794.
  std::minstd_rand reference;  // 48271, 2^31 - 1, seeded with 1
  std::vector<std::uint64_t> out;
  for (std::uint32_t n = 0; n < attempts; ++n) {
    if (n == 0) {
      out.push_back(initial);
      continue;
    }
    // The exponent is one less than the attempt number and stops growing at cap - 1: 1000 with cap
    // 3 gives bases 1000, 2000, 4000, 4000 for attempts 1 to 4. Both arguments must be at least 1
    // here, since cap - 1 is unsigned and would wrap, and the next line takes a remainder by the
    // base.
    const std::uint64_t base = initial << std::min(n - 1, cap - 1);
    out.push_back(base + reference() % base);
  }
  return out;
}

// Plays the part of a repeater: reads the time-out first and counts the attempt afterwards,
// because the count at the time of the call selects the base. It does not ask may_continue, so a
// test may draw more values than the scheduler's attempt limit.
std::vector<std::uint64_t> draw(scheduler& s, std::uint32_t attempts) {
  std::vector<std::uint64_t> out;
  for (std::uint32_t n = 0; n < attempts; ++n) {
    out.push_back(s.next_timeout());
    s.increment();
  }
  return out;
}

TEST(backoff, follows_the_minimal_standard_jitter_within_its_bounds) {
  struct row {
    std::uint64_t initial;
    std::uint32_t cap;
    std::uint32_t attempts;
  };
  // The rows cover a cap reached early and held for long (1000/3 over 40 attempts), one that is
  // not passed until the last attempts (7/10), and the smallest setting 1/1, where the base stays
  // 1, the remainder is 0 and each time-out is exactly 1.
  for (const row r : {row{1000, 3, 5}, row{1000, 3, 40}, row{1, 1, 10}, row{7, 10, 12}, row{30000, 2, 6}}) {
    SCOPED_TRACE(std::to_string(r.initial) + "/" + std::to_string(r.cap));
    count_limited_exponential_backoff_scheduler s(r.initial, r.cap, 1000);
    const auto got = draw(s, r.attempts);
    EXPECT_EQ(got, reference_backoff(r.initial, r.cap, r.attempts));
    // Starts at 1 because attempt 0 is the plain initial value without jitter. The bounds restate
    // the schedule without the generator, so a failure here but not in the comparison above would
    // point at the reference itself.
    for (std::uint32_t n = 1; n < r.attempts; ++n) {
      const std::uint64_t base = r.initial << std::min(n - 1, r.cap - 1);
      EXPECT_GE(got[n], base);
      EXPECT_LT(got[n], 2 * base);
      EXPECT_LT(got[n], 2 * (r.initial << (r.cap - 1))) << "the cap bounds the factor";
    }
  }
  // The resolver's UDP settings: 1000, then [1000, 2000), [2000, 4000), [4000, 8000) twice.
  count_limited_exponential_backoff_scheduler udp(1000, 3, 5);
  const auto t = draw(udp, 5);
  EXPECT_EQ(t[0], 1000u);
  EXPECT_TRUE(t[1] >= 1000 && t[1] < 2000);
  EXPECT_TRUE(t[2] >= 2000 && t[2] < 4000);
  EXPECT_TRUE(t[3] >= 4000 && t[3] < 8000);
  EXPECT_TRUE(t[4] >= 4000 && t[4] < 8000);
}

TEST(backoff, equal_settings_give_equal_sequences) {
  // Each scheduler must own a generator that starts from the same state; one shared between the
  // two would give the second a different sequence. Drawing 20 values from a limit of 5 also shows
  // that next_timeout keeps answering past the limit.
  count_limited_exponential_backoff_scheduler a(1000, 3, 5), b(1000, 3, 5);
  EXPECT_EQ(draw(a, 20), draw(b, 20));
}

TEST(backoff, degenerate_settings_neither_crash_nor_wrap) {
  test::log_capture logs;
  count_limited_exponential_backoff_scheduler zero_initial(0, 3, 1000);
  EXPECT_TRUE(logs.logged("initial time-out 0, using 1 ms"));
  // With 1 in place of 0 the bases are 1, 1, 2, 4, 4 for attempts 1 to 5, so no time-out can be 0.
  for (auto t : draw(zero_initial, 6)) EXPECT_GE(t, 1u);

  count_limited_exponential_backoff_scheduler zero_cap(100, 0, 1000);
  EXPECT_TRUE(logs.logged("exponent cap 0, using 1"));
  // A cap of 1 keeps the base at 100 for all attempts, so with jitter each value lies in [100,
  // 200).
  for (auto t : draw(zero_cap, 6)) EXPECT_LT(t, 200u);

  // A base past 64 bits saturates instead of shifting out of range.
  count_limited_exponential_backoff_scheduler huge(std::uint64_t{1} << 40, 100, 1000);
  // The base of attempt n is 2^(40 + n - 1). It reaches 2^63 at attempt 24 and would need a 65th
  // bit at attempt 25, long before the exponent cap of 100 or the 80th draw, so the last value
  // must be the saturated one.
  const auto t = draw(huge, 80);
  EXPECT_EQ(t.back(), std::numeric_limits<std::uint64_t>::max());
  // Jitter stays below one base, so a time-out is under twice its own base, and the next base is
  // never smaller. Half the previous value is therefore a floor that a wrapped or over-shifted
  // base would fall through.
  for (std::size_t i = 1; i < t.size(); ++i) EXPECT_GE(t[i], t[i - 1] / 2) << i;
}

TEST(policies, limits_and_steppers) {
  count_limited_fixed_interval_scheduler fixed(30000, 2);
  EXPECT_EQ(fixed.next_timeout(), 30000u);
  // With a limit of 2, may_continue holds at counts 0 and 1 and turns false at 2. The interval
  // itself does not depend on the count.
  EXPECT_TRUE(fixed.may_continue());
  fixed.increment();
  EXPECT_EQ(fixed.next_timeout(), 30000u);
  EXPECT_TRUE(fixed.may_continue());
  fixed.increment();
  EXPECT_FALSE(fixed.may_continue());
  fixed.reset();
  EXPECT_TRUE(fixed.may_continue());
  // One aborted flag, whichever base it is reached through.
  static_cast<base_limiter&>(static_cast<count_limiter&>(fixed)).abort();
  // The abort follows a reset, so the count is 0 again and the false may_continue below can only
  // come from the aborted flag, not from the limit.
  EXPECT_TRUE(static_cast<scheduler&>(fixed).is_aborted());
  EXPECT_FALSE(fixed.may_continue());

  container_stepper<std::vector<int>> steps({10, 20, 30});
  std::vector<int> seen;
  while (steps.may_continue()) {
    // current() yields an iterator into the container, so it may be dereferenced only while
    // may_continue is true; after the third increment it has no element to point at.
    seen.push_back(*steps.current());
    steps.increment();
  }
  EXPECT_EQ(seen, (std::vector<int>{10, 20, 30}));
  EXPECT_EQ(steps.count(), 3u);
  steps.reset();
  EXPECT_EQ(*steps.current(), 10);
  EXPECT_EQ(steps.count(), 0u);

  container_stepper<std::vector<int>> empty({});
  EXPECT_FALSE(empty.may_continue());
}

TEST(repeater, status_texts) {
  EXPECT_EQ(async_repeater::status_to_string(status_t::inactive), "inactive");
  EXPECT_EQ(async_repeater::status_to_string(status_t::in_progress), "in_progress");
  EXPECT_EQ(async_repeater::status_to_string(status_t::timed_out), "timed_out");
  EXPECT_EQ(async_repeater::status_to_string(status_t::succeeded), "succeeded");
  EXPECT_EQ(async_repeater::status_to_string(status_t::failed), "failed");
  // A value outside the enumerators must still give a text, since status_to_string also feeds log
  // lines such as the one checked in misuse_is_logged_not_fatal.
  EXPECT_EQ(async_repeater::status_to_string(static_cast<status_t>(9)), "unknown");
}

// Records the actions of a retry in order: "a0" for the attempt with count 0, "t1" for the
// time-out of the attempt with count 1, "f" for the failure action.
struct journal {
  // The counts are read when the action runs, so the order of steps in the repeater shows up here:
  // "t0" after "a0" proves that the scheduler is incremented after the time-out action and not
  // before it. The actions capture this, so a journal must outlive the repeaters that use it.
  std::vector<std::string> events;
  int failures = 0;
  // Only the failure action sets this. A repeater that succeeds or is aborted never finishes its
  // journal, so tests of those endings must wait for something else.
  bool finished() const { return failures > 0; }

  async_retry_with_timeout::action on_attempt(std::function<void(retry_ptr)> then = {}) {
    return [this, then](retry_ptr r) {
      // The event is recorded before the follow-up runs. If the follow-up fails the attempt at
      // once, what comes of that is still listed after its "a" entry.
      events.push_back("a" + std::to_string(r->counter()->count()));
      if (then) then(r);
    };
  }
  async_retry_with_timeout::action on_timeout() {
    return [this](retry_ptr r) { events.push_back("t" + std::to_string(r->counter()->count())); };
  }
  async_retry_with_timeout::action on_failure() {
    return [this](retry_ptr) {
      events.push_back("f");
      ++failures;
    };
  }
};

// A scheduler that lets the test see each time-out it hands out, shortened to a few
// milliseconds so that the schedule runs quickly on the loop.
class recording_backoff : public count_limited_exponential_backoff_scheduler {
public:
  using count_limited_exponential_backoff_scheduler::count_limited_exponential_backoff_scheduler;
  std::uint64_t next_timeout() override {
    // Stores the unshortened value, which is what gets compared with the reference. The loop
    // receives the quotient: 1000 becomes 1 ms and 7999 becomes 7 ms. Initial values below 1000
    // would be cut to 0.
    handed_out.push_back(count_limited_exponential_backoff_scheduler::next_timeout());
    return handed_out.back() / 1000;  // seconds of the real schedule become milliseconds
  }
  std::vector<std::uint64_t> handed_out;
};

TEST(retry, silent_peer_with_fixed_interval_times_out_each_attempt_then_fails) {
  journal j;
  auto policy = std::make_shared<count_limited_fixed_interval_scheduler>(2, 2);
  auto retry = std::make_shared<async_retry_with_timeout>(policy, j.on_attempt(), j.on_timeout(), j.on_failure());
  retry->start();
  // The first attempt has already run inside start, and its timer is armed. Nothing can expire
  // before the loop is pumped, so these two checks do not race with the 2 ms interval.
  EXPECT_EQ(retry->status(), status_t::in_progress);
  EXPECT_TRUE(retry->timer_pending());
  ASSERT_TRUE(pump_until([&] { return j.finished(); }));
  EXPECT_EQ(j.events, (std::vector<std::string>{"a0", "t0", "a1", "t1", "f"}));
  // The status keeps the way the last attempt ended: timed_out here, but failed when the action
  // itself reports the failure. The failure action runs in both cases. The count of 2 shows that
  // the last attempt is counted too.
  EXPECT_EQ(retry->status(), status_t::timed_out);
  EXPECT_EQ(policy->count(), 2u);
  EXPECT_FALSE(retry->timer_pending());
}

TEST(retry, silent_peer_with_backoff_asks_the_scheduler_once_per_attempt) {
  journal j;
  auto policy = std::make_shared<recording_backoff>(1000, 3, 5);
  auto retry = std::make_shared<async_retry_with_timeout>(policy, j.on_attempt(), j.on_timeout(), j.on_failure());
  retry->start();
  ASSERT_TRUE(pump_until([&] { return j.finished(); }));
  EXPECT_EQ(j.events, (std::vector<std::string>{"a0", "t0", "a1", "t1", "a2", "t2", "a3", "t3", "a4", "t4", "f"}));
  // Comparing the whole list also catches a second call per attempt: it would add entries and use
  // up jitter numbers, shifting all later time-outs.
  EXPECT_EQ(policy->handed_out, reference_backoff(1000, 3, 5));
}

TEST(retry, failing_attempts_retry_without_timeout_action_and_fail_once) {
  journal j;
  // The interval of one minute rules out a real expiry during the test, so a "t" entry could only
  // come from failed() wrongly running the time-out action.
  auto retry = std::make_shared<async_retry_with_timeout>(
      std::make_shared<count_limited_fixed_interval_scheduler>(60000, 3), j.on_attempt([](retry_ptr r) { r->failed(); }),
      j.on_timeout(), j.on_failure());
  retry->start();
  // Every failure came at once, inside its attempt: the whole series ran inside start.
  EXPECT_EQ(j.events, (std::vector<std::string>{"a0", "a1", "a2", "f"}));
  EXPECT_EQ(retry->status(), status_t::failed);
  EXPECT_FALSE(retry->timer_pending());
}

TEST(retry, a_long_series_of_immediate_failures_keeps_the_stack_flat) {
  // Calling the next attempt from inside failed() would nest 100000 levels deep and exhaust the
  // stack. A failure reported during an attempt must therefore only be noted, with the next
  // attempt started once the action has returned. The missing time-out action is allowed.
  constexpr std::uint32_t limit = 100000;
  std::uint32_t attempts = 0;
  int failures = 0;
  auto retry = std::make_shared<async_retry_with_timeout>(
      std::make_shared<count_limited_fixed_interval_scheduler>(60000, limit),
      [&](retry_ptr r) {
        ++attempts;
        r->failed();
      },
      nullptr, [&](retry_ptr) { ++failures; });
  retry->start();
  EXPECT_EQ(attempts, limit);
  EXPECT_EQ(failures, 1);
  loop().run(runloop::nowait);  // the cancelled timers' records
}

TEST(retry, later_failure_reports_the_next_attempt_on_the_loop) {
  journal j;
  auto policy = std::make_shared<count_limited_fixed_interval_scheduler>(60000, 2);
  // Here failed() arrives on a later turn, when no attempt is on the stack to pick up the failure,
  // so failed() has to get the next attempt going by itself. The captured pointer keeps the
  // repeater alive until the dispatched call has run.
  auto retry = std::make_shared<async_retry_with_timeout>(
      policy, j.on_attempt([](retry_ptr r) { loop().dispatch([r] { r->failed(); }); }), j.on_timeout(),
      j.on_failure());
  retry->start();
  ASSERT_TRUE(pump_until([&] { return j.finished(); }));
  EXPECT_EQ(j.events, (std::vector<std::string>{"a0", "a1", "f"}));
}

// The first attempt times out at once, the next ones never within a test: one turn of a busy
// loop may run several expired timers, and the test must stop at the second attempt.
class first_attempt_short : public count_limited_fixed_interval_scheduler {
public:
  // The limit of 3 leaves one attempt unused when the second succeeds, so the end of the series is
  // due to the success and not to the schedule running out.
  first_attempt_short() : count_limited_fixed_interval_scheduler(2, 3) {}
  std::uint64_t next_timeout() override { return count() == 0 ? 2 : 60000; }
};

TEST(retry, success_cancels_the_timeout_and_marks_late_replies_stale) {
  journal j;
  retry_ptr held;
  auto retry = std::make_shared<async_retry_with_timeout>(
      std::make_shared<first_attempt_short>(), j.on_attempt([&](retry_ptr r) { held = r; }), j.on_timeout(),
      j.on_failure());
  retry->start();
  ASSERT_TRUE(pump_until([&] { return j.events.size() >= 3; }));  // a0, t0, a1
  EXPECT_EQ(j.events, (std::vector<std::string>{"a0", "t0", "a1"}));
  // A reply is stale if its attempt number is not the current count or if the repeater is no
  // longer in progress. At count 1, number 0 is stale and 1 is not; once succeeded() has run, 1 is
  // stale as well.
  EXPECT_FALSE(retry->is_stale(1));
  EXPECT_TRUE(retry->is_stale(0)) << "the reply to the first attempt comes too late";
  retry->succeeded();
  EXPECT_EQ(retry->status(), status_t::succeeded);
  EXPECT_FALSE(retry->timer_pending());
  EXPECT_TRUE(retry->is_stale(1));
  held.reset();
}

TEST(retry, is_stale_after_each_kind_of_ending) {
  for (const char* ending : {"succeeded", "failed", "timed out"}) {
    SCOPED_TRACE(ending);
    const std::string e = ending;
    // The start values are chosen to fail the checks: if the attempt action never ran,
    // stale_during would still be true at the end.
    std::uint32_t number = 99;
    bool stale_during = true;
    bool ended = false;
    auto retry = std::make_shared<async_retry_with_timeout>(
        std::make_shared<count_limited_fixed_interval_scheduler>(e == "timed out" ? 1 : 60000, 1),
        [&](retry_ptr r) {
          number = r->counter()->count();
          stale_during = r->is_stale(number);
          if (e == "succeeded") r->succeeded();
          if (e == "failed") r->failed();
        },
        nullptr, [&](retry_ptr) { ended = true; });
    retry->start();
    if (e == "timed out") {
      ASSERT_TRUE(pump_until([&] { return ended; }));
    }
    EXPECT_FALSE(stale_during);
    EXPECT_TRUE(retry->is_stale(number));
  }
}

TEST(retry, a_late_failure_after_the_end_is_reported_and_fails_again) {
  test::log_capture logs;
  journal j;
  auto retry = std::make_shared<async_retry_with_timeout>(
      std::make_shared<count_limited_fixed_interval_scheduler>(60000, 1), j.on_attempt([](retry_ptr r) { r->failed(); }),
      j.on_timeout(), j.on_failure());
  retry->start();
  EXPECT_EQ(j.failures, 1);
  // Failing inside the attempt logs nothing because the timer is armed before the action runs. The
  // message belongs to the second failed() below, which finds the timer gone, yet still runs the
  // failure action again. Reply handlers therefore have to check is_stale before they report a
  // result.
  EXPECT_FALSE(logs.logged("expected non-null timer"));
  retry->failed();  // a caller that did not check is_stale first
  EXPECT_TRUE(logs.logged("expected non-null timer"));
  EXPECT_EQ(j.failures, 2);
}

TEST(retry, abort_during_an_attempt_cancels_its_timeout) {
  journal j;
  auto retry = std::make_shared<async_retry_with_timeout>(std::make_shared<count_limited_fixed_interval_scheduler>(1, 5),
                                                          j.on_attempt(), j.on_timeout(), j.on_failure());
  retry->start();
  // Unlike failed(), abort runs neither another attempt nor the failure action; it sets the flag
  // and cancels the timer. Whoever waits for the outcome gets no call from it.
  retry->abort();
  EXPECT_TRUE(retry->is_aborted());
  EXPECT_FALSE(retry->timer_pending());
  EXPECT_EQ(retry->status(), status_t::in_progress) << "abort leaves the status alone";
  // A second repeater on the same interval shows the loop went past the first one's expiry.
  journal witness;
  auto other = std::make_shared<async_retry_with_timeout>(std::make_shared<count_limited_fixed_interval_scheduler>(1, 2),
                                                          witness.on_attempt(), witness.on_timeout(),
                                                          witness.on_failure());
  other->start();
  // Without this wait the journal would hold just "a0" even if the timer were still armed, because
  // the loop would not have turned yet.
  ASSERT_TRUE(pump_until([&] { return witness.finished(); }));
  EXPECT_EQ(j.events, (std::vector<std::string>{"a0"}));
}

TEST(retry, start_when_no_attempt_is_allowed_does_nothing) {
  journal j;
  auto aborted = std::make_shared<async_retry_with_timeout>(
      std::make_shared<count_limited_fixed_interval_scheduler>(1, 5), j.on_attempt(), j.on_timeout(), j.on_failure());
  // Covers both reasons for may_continue to be false at the outset: the aborted flag and a limit
  // of 0. In neither case does the failure action run, so a caller cannot rely on it to learn that
  // nothing was started.
  aborted->abort();
  aborted->start();
  auto no_attempts = std::make_shared<async_retry_with_timeout>(
      std::make_shared<count_limited_fixed_interval_scheduler>(1, 0), j.on_attempt(), j.on_timeout(), j.on_failure());
  no_attempts->start();
  EXPECT_TRUE(j.events.empty());
  EXPECT_EQ(aborted->status(), status_t::inactive);
  EXPECT_FALSE(aborted->timer_pending());
  EXPECT_FALSE(no_attempts->timer_pending());
}

TEST(retry, misuse_is_logged_not_fatal) {
  test::log_capture logs(log::warning);
  journal j;
  {
    // A null scheduler allows nothing.
    auto none = std::make_shared<async_retry_with_timeout>(nullptr, j.on_attempt(), j.on_timeout(), j.on_failure());
    // The null pointer is accepted at construction; the repeater must cope with having no counter
    // when it is asked to start.
    none->start();
    EXPECT_TRUE(logs.logged("null policy: no attempt will start"));
  }
  {
    // Not owned by a shared pointer: it cannot hand itself to its actions.
    async_retry_with_timeout on_stack(std::make_shared<count_limited_fixed_interval_scheduler>(1, 1), j.on_attempt(),
                                      j.on_timeout(), j.on_failure());
    // The actions receive a shared pointer to the repeater, which does not exist for an object on
    // the stack. start must notice this before it calls an action, hence the empty journal below.
    on_stack.start();
    EXPECT_TRUE(logs.logged("async_retry_with_timeout is not owned by a shared pointer"));
  }
  EXPECT_TRUE(j.events.empty());
  {
    // attempt() again while one is in progress replaces its time-out.
    auto retry = std::make_shared<async_retry_with_timeout>(
        std::make_shared<count_limited_fixed_interval_scheduler>(60000, 3), j.on_attempt(), j.on_timeout(),
        j.on_failure());
    retry->start();
    // Calling attempt() directly skips the increment, so the same attempt number is used twice and
    // the journal reads "a0", "a0". The old timer must be replaced, or two time-outs would be
    // running for one attempt.
    retry->attempt();
    EXPECT_TRUE(logs.logged("entering attempt, status was in_progress", log::warning));
    EXPECT_TRUE(logs.logged("expected null timer"));
    EXPECT_TRUE(retry->timer_pending());
  }
  EXPECT_EQ(j.events, (std::vector<std::string>{"a0", "a0"}));
}

TEST(retry, limiter_aborted_behind_its_back_warns_at_expiry_until_destroyed) {
  test::log_capture logs(log::warning);
  journal j;
  auto policy = std::make_shared<count_limited_fixed_interval_scheduler>(1, 3);
  auto retry = std::make_shared<async_retry_with_timeout>(policy, j.on_attempt(), j.on_timeout(), j.on_failure());
  retry->start();
  // This sets the flag on the scheduler alone, so the repeater does not learn of it and its timer
  // stays armed. Two warnings are awaited because the timer goes on firing after the first. To
  // stop a series and its timer, call abort on the repeater itself, as the earlier abort test
  // does.
  policy->abort();
  ASSERT_TRUE(pump_until([&] { return logs.count_ending("async retry attempt 0 timeout, is_aborted() true", log::warning) >= 2; }));
  EXPECT_TRUE(retry->timer_pending());
  retry.reset();  // cancels the timer that still runs
  EXPECT_EQ(j.events, (std::vector<std::string>{"a0"}));
  loop().run(runloop::nowait);
}

TEST(retry, dropping_the_repeater_from_its_timeout_action_is_safe) {
  int timeouts = 0;
  retry_ptr owner;
  owner = std::make_shared<async_retry_with_timeout>(
      std::make_shared<count_limited_fixed_interval_scheduler>(1, 5), nullptr,
      [&](retry_ptr) {
        ++timeouts;
        // The lambda captures owner by reference; a copy held inside the repeater's own action
        // would keep the object alive for good. After this reset the repeater has to live on the
        // pointer passed to the action until it has finished, and then be destroyed.
        owner.reset();  // the owner lets go while its repeater is still running
      },
      nullptr);
  std::weak_ptr<async_retry_with_timeout> weak = owner;
  owner->start();
  // The weak pointer expires only when no timer or callback still holds the repeater. The count of
  // 1, with a limit of 5, shows that the series ends there.
  ASSERT_TRUE(pump_until([&] { return weak.expired(); }));
  EXPECT_EQ(timeouts, 1);
  loop().run(runloop::nowait);
}

// ---- the sleep event ----

TEST(sleep_event, aborts_every_live_repeater_once) {
  test::log_capture logs;
  // The handler's message belongs to this category, so it has to be enabled for the counts below.
  // It is switched off again at the end to leave the other tests unaffected.
  log::categories::async_iter.set_enabled(true);
  journal j;
  auto retry = std::make_shared<async_retry_with_timeout>(
      std::make_shared<count_limited_fixed_interval_scheduler>(60000, 3), j.on_attempt(), j.on_timeout(), j.on_failure());
  std::vector<std::string> tried;
  auto iter = std::make_shared<async_iterator<std::vector<std::string>::const_iterator>>(
      std::make_shared<container_stepper<std::vector<std::string>>>(std::vector<std::string>{"x", "y"}),
      [&](auto self) { tried.push_back(*self->stepper()->current()); }, nullptr);
  retry->start();
  iter->start();
  EXPECT_TRUE(retry->timer_pending());

  auto& n = notification::shared();
  n.publish(notification::local_resource(), 0, 0, async_repeater::sleep_event, any());
  EXPECT_FALSE(retry->is_aborted()) << "delivery comes later, on the loop";
  ASSERT_TRUE(pump_until([&] { return retry->is_aborted() && iter->is_aborted(); }));
  EXPECT_FALSE(retry->timer_pending());
  // One line for the retry and one for the iterator: both kinds of repeater react to the event
  // through the same base.
  EXPECT_EQ(logs.count_ending("async_repeater sleep_event handler called", log::info), 2u);

  // The handlers were dropped after that one delivery.
  bool later = false;
  kavrone::scoped_operation witness;
  n.subscribe(notification::local_resource(), 0, async_repeater::sleep_event, [&](const any&) {
    later = true;
    return false;
  }, [&](scoped_operation op) { witness = std::move(op); });
  n.publish(notification::local_resource(), 0, 0, async_repeater::sleep_event, any());
  // Waiting for the witness proves that the second event was delivered. Otherwise the unchanged
  // count of 2 could just mean that the loop had not got to it.
  ASSERT_TRUE(pump_until([&] { return later; }));
  EXPECT_EQ(logs.count_ending("async_repeater sleep_event handler called", log::info), 2u);
  log::categories::async_iter.set_enabled(false);
  // The iterator's attempt never answers, and an abort does not move it on, so "y" is not tried.
  EXPECT_EQ(tried, (std::vector<std::string>{"x"}));
}

TEST(sleep_event, a_repeater_gone_before_delivery_is_skipped) {
  auto retry = std::make_shared<async_retry_with_timeout>(
      std::make_shared<count_limited_fixed_interval_scheduler>(60000, 3), nullptr, nullptr, nullptr);
  retry->start();
  notification::shared().publish(notification::local_resource(), 0, 0, async_repeater::sleep_event, any());
  // The event is already queued at this point, so its delivery must find out that the repeater no
  // longer exists instead of calling into it.
  retry.reset();
  bool delivered = false;
  loop().dispatch([&] { delivered = true; });
  ASSERT_TRUE(pump_until([&] { return delivered; }));
}

TEST(sleep_event, repeaters_share_one_subscription) {
  // Every subscription is announced; a repeater that subscribed on its own left an ended
  // record in the event's list until the next delivery, one per query on a busy resolver.
  auto& n = notification::shared();
  int announced = 0;
  scoped_operation watch;
  n.subscribe(notification::local_resource(), 0, notification::subscribe_event, [&](const any& a) {
    // The watch sees subscriptions to all events, so only those naming the sleep event are
    // counted.
    if (a["event"].to_string() == async_repeater::sleep_event) ++announced;
    return true;
  }, [&](scoped_operation op) { watch = std::move(op); });
  // Each repeater starts, succeeds and is destroyed within its turn of the loop. With a
  // subscription each, the count would reach 200.
  for (int i = 0; i < 200; ++i) {
    auto retry = std::make_shared<async_retry_with_timeout>(
        std::make_shared<count_limited_fixed_interval_scheduler>(60000, 1), nullptr, nullptr, nullptr);
    retry->start();
    retry->succeeded();
  }
  bool drained = false;
  loop().dispatch([&] { drained = true; });
  ASSERT_TRUE(pump_until([&] { return drained; }));
  // Not exactly 1: the count is 0 if an earlier test in the same process has already set up the
  // shared subscription.
  EXPECT_LE(announced, 1);

  // Still one abort per live repeater, and none for those already gone.
  auto live = std::make_shared<async_retry_with_timeout>(
      std::make_shared<count_limited_fixed_interval_scheduler>(60000, 3), nullptr, nullptr, nullptr);
  live->start();
  n.publish(notification::local_resource(), 0, 0, async_repeater::sleep_event, any());
  ASSERT_TRUE(pump_until([&] { return live->is_aborted(); }));
}

// ---- the iterator ----

using endpoint_list = std::list<std::string>;
using list_iterator = async_iterator<endpoint_list::const_iterator>;

TEST(iterator, tries_elements_in_order_until_one_succeeds) {
  struct row {
    const char* name;
    std::size_t succeed_at;  // index of the element that succeeds; past the end: none does
    std::vector<std::string> tried;
    int failures;
  };
  for (const auto& r : {row{"first", 0, {"a"}, 0}, row{"last", 2, {"a", "b", "c"}, 0},
                        row{"none", 9, {"a", "b", "c"}, 1}}) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> tried;
    int failures = 0;
    auto iter = std::make_shared<list_iterator>(
        std::make_shared<container_stepper<endpoint_list>>(endpoint_list{"a", "b", "c"}),
        [&](std::shared_ptr<list_iterator> self) {
          tried.push_back(*self->stepper()->current());
          // The index of the current element is the number tried so far less one. With succeed_at
          // 2 the third element succeeds; with 9 the comparison is never true and the list runs
          // out.
          if (tried.size() - 1 == r.succeed_at) {
            self->succeeded();
          } else {
            // Answer on a later turn, as a real peer would.
            loop().dispatch([self] { self->failed(); });
          }
        },
        [&](std::shared_ptr<list_iterator> self) {
          ++failures;
          // The status is already final when the failure action runs, so the action may read it.
          EXPECT_EQ(self->status(), status_t::failed);
        });
    iter->start();
    // Success has no action of its own, so it has to be read from the status, while running out of
    // elements shows in the counter.
    ASSERT_TRUE(pump_until([&] { return failures > 0 || iter->status() == status_t::succeeded; }));
    EXPECT_EQ(tried, r.tried);
    EXPECT_EQ(failures, r.failures);
  }
}

TEST(iterator, empty_container_or_abort_starts_nothing) {
  int calls = 0;
  // The same counter serves as attempt and failure action. It staying at 0 shows that an empty
  // list does not count as a failure: the caller is told nothing and has to handle that case
  // itself.
  auto count_calls = [&](std::shared_ptr<list_iterator>) { ++calls; };
  auto empty = std::make_shared<list_iterator>(std::make_shared<container_stepper<endpoint_list>>(endpoint_list{}),
                                               count_calls, count_calls);
  empty->start();
  auto aborted = std::make_shared<list_iterator>(
      std::make_shared<container_stepper<endpoint_list>>(endpoint_list{"a"}), count_calls, count_calls);
  aborted->abort();
  aborted->start();
  auto null_stepper = std::make_shared<list_iterator>(nullptr, count_calls, count_calls);
  null_stepper->start();
  // The resolver's instance: name servers tried one after another.
  using server_iterator = async_iterator<std::list<ip::endpoint>::const_iterator>;
  auto no_servers = std::make_shared<server_iterator>(
      std::make_shared<container_stepper<std::list<ip::endpoint>>>(std::list<ip::endpoint>{}),
      [&](std::shared_ptr<server_iterator>) { ++calls; }, [&](std::shared_ptr<server_iterator>) { ++calls; });
  no_servers->start();
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(empty->status(), status_t::inactive);
}

TEST(iterator, immediate_failures_over_a_long_list_keep_the_stack_flat) {
  std::vector<int> many(100000);
  std::size_t tried = 0;
  int failures = 0;
  using vec_iterator = async_iterator<std::vector<int>::const_iterator>;
  auto iter = std::make_shared<vec_iterator>(
      std::make_shared<container_stepper<std::vector<int>>>(std::move(many)),
      [&](std::shared_ptr<vec_iterator> self) {
        ++tried;
        // As with the retry, failing inside the attempt must not start the next one from within
        // failed(), or 100000 elements would nest as many calls.
        self->failed();
      },
      [&](std::shared_ptr<vec_iterator>) { ++failures; });
  iter->start();
  EXPECT_EQ(tried, 100000u);
  EXPECT_EQ(failures, 1);
}

// ---- async::for_each ----

TEST(for_each, empty_range_calls_done_at_once) {
  std::vector<int> none;
  int steps = 0, done = 0;
  // Unlike an iterator over an empty container, which stays silent, for_each reports the end, and
  // does so before it returns.
  async::for_each(none.begin(), none.end(), [&](int, std::function<void()>) { ++steps; }, [&] { ++done; });
  EXPECT_EQ(steps, 0);
  EXPECT_EQ(done, 1);
}

TEST(for_each, each_step_waits_for_the_previous_next) {
  const std::vector<std::string> items{"one", "two", "three"};
  std::vector<std::string> seen;
  std::function<void()> pending;
  int done = 0;
  async::for_each(
      items.begin(), items.end(),
      [&](const std::string& item, std::function<void()> next) {
        // Holds only because pending is emptied before the next step runs; see the exchange below.
        EXPECT_FALSE(pending) << "a step ran before the previous one went on";
        seen.push_back(item);
        pending = std::move(next);
      },
      [&] { ++done; });
  for (std::size_t i = 1; i <= 3; ++i) {
    ASSERT_EQ(seen.size(), i);
    EXPECT_EQ(done, 0);
    // The exchange clears pending first, so that the following step can store its own continuation
    // and the check inside it passes. The third continuation leads to no further step but to done,
    // which is why the wait below accepts either.
    auto next = std::exchange(pending, nullptr);
    loop().dispatch(next);  // go on from a later turn of the loop
    ASSERT_TRUE(pump_until([&] { return seen.size() > i || done > 0; }));
  }
  EXPECT_EQ(seen, items);
  EXPECT_EQ(done, 1);
}

TEST(for_each, synchronous_steps_over_a_long_range_keep_the_stack_flat) {
  std::vector<int> values(100000);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int>(i);
  long long sum = 0;
  int done = 0;
  async::for_each(
      values.cbegin(), values.cend(),
      [&](int v, const std::function<void()>& next) {
        // next is called while the step is still running. The walk must only note this and go on
        // after the step returns, or the stack would grow with the range.
        sum += v;
        next();
      },
      [&] { ++done; });
  EXPECT_EQ(done, 1);
  // The sum of 0 to 99999 is 4999950000, which does not fit in 32 bits; hence the long long total
  // and the LL on the first factor.
  EXPECT_EQ(sum, 100000LL * 99999 / 2);
}

TEST(for_each, a_step_that_stops_ends_the_walk_and_a_second_next_is_ignored) {
  test::log_capture logs;
  const std::vector<int> items{1, 2, 3};
  std::vector<int> seen;
  int done = 0;
  async::for_each(
      items.begin(), items.end(),
      [&](int v, std::function<void()> next) {
        seen.push_back(v);
        if (v == 1) {
          next();
          next();  // must not skip an element
        }
        // v == 2 never goes on
      },
      [&] { ++done; });
  // If the second call counted, element 2 would be passed over or the walk would go on to 3. The
  // walk then rests at 2, whose step drops its continuation, so done is never called.
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  EXPECT_EQ(done, 0);
  EXPECT_TRUE(logs.logged("next called twice for one element"));
}

// ---- against a silent UDP peer ----

// A peer that takes every datagram and never answers, on loopback: the queries of a retry
// go out one per attempt, in order, until the schedule runs out or the sleep event stops it.
class silent_peer {
public:
  silent_peer() {
    // The handler is installed before bind, so it is in place when the first datagram can arrive.
    // It captures this, so the object has to stay where it was built.
    peer_.set_recv_handler([this](error_t status, const ip::endpoint&, buffer datagram) {
      if (status == error_t::ok) heard.emplace_back(reinterpret_cast<const char*>(datagram.data()), datagram.size());
    });
    bool bound = false;
    // Port 0 lets the system choose a free port, which where() then reports. The result of the
    // bind comes through a callback, so the constructor pumps the loop until it is there.
    peer_.bind(ip::endpoint(ip::address("127.0.0.1"), 0), [&](error_t status) { bound = status == error_t::ok; });
    EXPECT_TRUE(pump_until([&] { return bound; }));
  }
  ip::endpoint where() const { return peer_.name(); }
  // The attempt action: one query naming the attempt.
  async_retry_with_timeout::action query(journal& j) {
    return j.on_attempt([this](retry_ptr r) {
      // The number is read at the moment of sending, so each datagram names its own attempt. The
      // action uses both this object and the journal; the tests declare them before the repeater
      // so that they are destroyed after it.
      client_.send(buffer("query " + std::to_string(r->counter()->count())), where(), nullptr);
    });
  }

  std::vector<std::string> heard;

private:
  ip::udp::socket peer_;
  ip::udp::socket client_;
};

TEST(silent_udp_peer, each_schedule_sends_one_query_per_attempt_then_gives_up) {
  struct row {
    const char* name;
    // A factory, so that the scheduler is built when its row runs and starts from a count of 0.
    // The exponential row waits 2 ms, then [2, 4), [4, 8) and [8, 16) ms.
    std::function<std::shared_ptr<scheduler>()> make;
  };
  const row rows[] = {
      {"fixed", [] { return std::make_shared<count_limited_fixed_interval_scheduler>(3, 4); }},
      {"exponential", [] { return std::make_shared<count_limited_exponential_backoff_scheduler>(2, 3, 4); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    silent_peer peer;
    journal j;
    auto retry = std::make_shared<async_retry_with_timeout>(r.make(), peer.query(j), j.on_timeout(), j.on_failure());
    retry->start();
    // Both conditions are needed: the journal and the socket are served by separate loop events,
    // so the last datagram may be read after the failure action has run, or before it.
    ASSERT_TRUE(pump_until([&] { return j.finished() && peer.heard.size() == 4; }));
    EXPECT_EQ(j.events, (std::vector<std::string>{"a0", "t0", "a1", "t1", "a2", "t2", "a3", "t3", "f"}));
    EXPECT_EQ(peer.heard, (std::vector<std::string>{"query 0", "query 1", "query 2", "query 3"}));
    test::pump_for(std::chrono::milliseconds(20));
    EXPECT_EQ(peer.heard.size(), 4u) << "nothing is sent after the last attempt";
  }
}

TEST(silent_udp_peer, the_sleep_event_stops_the_queries) {
  silent_peer peer;
  journal j;
  // With a limit of 1000 at 5 ms the schedule would last about five seconds, so when the queries
  // stop, it is the event that stopped them.
  auto retry = std::make_shared<async_retry_with_timeout>(
      std::make_shared<count_limited_fixed_interval_scheduler>(5, 1000), peer.query(j), j.on_timeout(), j.on_failure());
  retry->start();
  ASSERT_TRUE(pump_until([&] { return peer.heard.size() >= 2; }));
  notification::shared().publish(notification::local_resource(), 0, 0, async_repeater::sleep_event, any());
  ASSERT_TRUE(pump_until([&] { return retry->is_aborted(); }));
  // Taken after the abort, since further attempts may run between publishing and delivery. The 30
  // ms that follow span six intervals, enough for a surviving timer to add entries.
  const std::size_t seen = j.events.size();
  test::pump_for(std::chrono::milliseconds(30));
  EXPECT_EQ(j.events.size(), seen) << "no attempt, time-out or failure action after the sleep event";
  EXPECT_EQ(j.failures, 0);
  EXPECT_FALSE(retry->timer_pending());
}

}  // namespace
}  // namespace kavrone
