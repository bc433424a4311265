/*
 * Repeats an asynchronous action until it succeeds, is aborted or runs out of attempts. The
 * scheduler counts attempts and gives each its time-out; attempt() arms a run-loop timer and then
 * runs the action. An attempt ends through succeeded(), failed() or on_timeout(), and the last two
 * either begin the next attempt or run the failure action. Live repeaters are also listed in one
 * process-wide registry, which aborts them on the sleep event. A retry object has to be owned by a
 * shared_ptr, because it reaches itself through weak_from_this().
 */
#include "kavrone/async.h"

#include <chrono>
#include <limits>
#include <unordered_map>
#include <vector>

#include "kavrone/notification.h"

namespace kavrone {

namespace cat = log::categories;

// With a limit of 3, attempts run at counts 0, 1 and 2; a limit of 0 admits none.
bool count_limiter::may_continue() const { return !is_aborted() && count() < limit_; }

exponential_backoff_scheduler::exponential_backoff_scheduler(std::uint64_t initial_ms, std::uint32_t exponent_cap)
    : initial_(initial_ms), cap_(exponent_cap) {
  // The jitter divides by the base, and cap - 1 must not wrap.
  if (initial_ == 0) {
    KLOG_ERROR("initial time-out 0, using 1 ms");
    initial_ = 1;
  }
  if (cap_ == 0) {
    KLOG_ERROR("exponent cap 0, using 1");
    cap_ = 1;
  }
}

// The first attempt gets the plain initial time-out; later ones get a doubling base plus a jitter
// smaller than the base. With initial 100 and cap 3, counts 1, 2, 3 and 4 have bases 100, 200, 400
// and 400, so the last result lies in 400 to 799.
std::uint64_t exponential_backoff_scheduler::next_timeout() {
  const std::uint32_t n = count();
  if (n == 0) return initial_;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::uint32_t exponent = std::min(n - 1, cap_ - 1);
  // A base that does not fit in 64 bits saturates the time-out.
  if (exponent >= 64 || initial_ > (max >> exponent)) return max;
  const std::uint64_t base = initial_ << exponent;
  // One step of a Lehmer generator modulo 2^31 - 1; the product is formed in 64 bits because it
  // would overflow 32.
  state_ = static_cast<std::uint32_t>(static_cast<std::uint64_t>(state_) * 48271u % 2147483647u);
  const std::uint64_t jitter = state_ % base;
  return base > max - jitter ? max : base + jitter;
}

void timer::start() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Ticks of 100 ns since the clock's epoch; stop() divides their difference by 10000 to get
  // milliseconds, so 25000 ticks read as 2 ms.
  start_ = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(now).count());
}

void timer::stop() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ticks = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(now).count());
  // The system clock may step back; a negative span reads as 0.
  elapsed_ = ticks > start_ ? (ticks - start_) / 10000 : 0;
}

// ---- async_repeater -------------------------------------------------------------------

const std::string& async_repeater::status_to_string(status_t status) {
  static const std::string names[] = {"inactive", "in_progress", "timed_out", "succeeded", "failed", "unknown"};
  const auto i = static_cast<std::int32_t>(status);
  return names[i >= 0 && i < 5 ? i : 5];
}

namespace {

// One subscription to the sleep event serves every repeater. A subscription of each
// repeater's own would leave one ended record per repeater in the event's list until the
// next delivery (the resolver's own subscription keeps that list alive), which grows by one
// per query on a busy resolver.
class sleep_registry {
public:
  static sleep_registry& shared() {
    // Never destroyed: repeaters held by other statics may end during exit.
    static sleep_registry* const instance = new sleep_registry();
    return *instance;
  }

  std::uint64_t add(async_repeater* repeater) {
    if (!subscribed_) subscribe();
    const std::uint64_t serial = ++serial_;
    live_.emplace(repeater, serial);
    return serial;
  }

  // Does nothing when abort_all() has already taken the entry out, or when the address now belongs
  // to a newer repeater with another serial.
  void remove(async_repeater* repeater, std::uint64_t serial) {
    const auto found = live_.find(repeater);
    if (found != live_.end() && found->second == serial) live_.erase(found);
  }

private:
  void subscribe() {
    // Set before subscribing, so that an add() made during the call does not subscribe a second
    // time.
    subscribed_ = true;
    notification::shared().subscribe(
        notification::local_resource(), 0, async_repeater::sleep_event,
        [this](const any&) {
          abort_all();
          return true;
        },
        [this](scoped_operation op) { subscription_ = std::move(op); });
  }

  void abort_all() {
    // Repeaters made while this runs wait for the next delivery; one destroyed meanwhile
    // (its address maybe reused) is told apart by its serial.
    const std::vector<std::pair<async_repeater*, std::uint64_t>> snapshot(live_.begin(), live_.end());
    // Walks the copy because abort() may lead to repeaters being created or destroyed, and that
    // changes live_ under the loop.
    for (const auto& [repeater, serial] : snapshot) {
      const auto found = live_.find(repeater);
      if (found == live_.end() || found->second != serial) continue;
      // Each repeater hears the event once.
      live_.erase(found);
      KLOG_CAT(cat::async_iter, "async_repeater sleep_event handler called");
      repeater->abort();
    }
  }

  std::unordered_map<async_repeater*, std::uint64_t> live_;
  std::uint64_t serial_ = 0;
  bool subscribed_ = false;
  scoped_operation subscription_;
};

}  // namespace

async_repeater::async_repeater() {
  KLOG_CAT(cat::async_iter, "async_repeater constructor called");
  sleep_serial_ = sleep_registry::shared().add(this);
}

async_repeater::~async_repeater() {
  KLOG_CAT(cat::async_iter, "async_repeater destructor called");
  sleep_registry::shared().remove(this, sleep_serial_);
}

void async_repeater::abort() {
  KLOG_CAT(cat::async_iter, "async_repeater::abort called");
  limiter()->abort();
}

bool async_repeater::is_aborted() {
  KLOG_CAT(cat::async_iter, "async_repeater::is_aborted called");
  return limiter()->is_aborted();
}

// Tells whether an answer comes too late. If attempt 0 timed out and the count moved to 1, an
// answer carrying number 0 is stale; so is one for the current number once the status has left
// in_progress.
bool async_repeater::is_stale(std::uint32_t attempt_number) {
  return attempt_number != counter()->count() || status_ != status_t::in_progress;
}

void async_repeater::start() {
  KLOG_CAT(cat::async_iter, "async_repeater::start called");
  if (limiter()->may_continue()) attempt();
}

// Turns nested attempts into a loop. An action that fails at once calls attempt() again while
// one() is still running; the inner call just leaves a note and returns, and the outer loop runs
// one() again, so the stack does not grow with the number of attempts.
void async_repeater::run_attempts(const std::function<void()>& one) {
  if (in_attempt_) {
    attempt_again_ = true;
    return;
  }
  // Clears the flag also when one() throws; otherwise later attempts would set attempt_again_ and
  // return without running.
  struct reset_flag {
    bool& flag;
    ~reset_flag() { flag = false; }
  } guard{in_attempt_};
  in_attempt_ = true;
  do {
    attempt_again_ = false;
    one();
  } while (attempt_again_);
}

// ---- async_retry_with_timeout ---------------------------------------------------------

async_retry_with_timeout::async_retry_with_timeout(std::shared_ptr<kavrone::scheduler> scheduler,
                                                   action attempt_action, action timeout_action,
                                                   action failure_action)
    : scheduler_(std::move(scheduler)),
      attempt_action_(std::move(attempt_action)),
      timeout_action_(std::move(timeout_action)),
      failure_action_(std::move(failure_action)) {
  if (!scheduler_) {
    detail::log_null_policy();
    scheduler_ = std::make_shared<count_limited_fixed_interval_scheduler>(0, 0);
  }
}

async_retry_with_timeout::~async_retry_with_timeout() {
  KLOG_CAT(cat::async_iter, "async_retry_with_timeout destructor called");
  if (!is_aborted()) abort();
  // A limiter aborted directly leaves the timer running; its callback holds only a weak
  // reference, but the event must not outlive us.
  if (attempt_timer_) cancel_timer();
}

void async_retry_with_timeout::abort() {
  KLOG_CAT(cat::async_iter, "async_retry_with_timeout::abort called");
  async_repeater::abort();
  KLOG_CAT(cat::async_iter, "canceling timer");
  if (attempt_timer_) cancel_timer();
}

void async_retry_with_timeout::call(const action& a) {
  if (!a) return;
  auto self = weak_from_this().lock();
  if (!self) {
    KLOG_ERROR("async_retry_with_timeout is not owned by a shared pointer");
    return;
  }
  a(std::move(self));
}

void async_retry_with_timeout::attempt() {
  auto self = weak_from_this().lock();
  if (!self) {
    KLOG_ERROR("async_retry_with_timeout is not owned by a shared pointer");
    return;
  }
  // self outlives the loop, so an action that drops the owner's reference does not destroy the
  // object between attempts.
  run_attempts([this, &self] {
    if (status() == status_t::in_progress) {
      KLOG_WARNING("entering attempt, status was %", status_to_string(status()));
    }
    set_status(status_t::in_progress);
    // The status and the timer are set before the action runs, because an action may call
    // succeeded() or failed() directly, and both expect a timer to cancel.
    schedule_next_timeout();
    timer().start();
    if (attempt_action_) attempt_action_(self);
  });
}

void async_retry_with_timeout::schedule_next_timeout() {
  if (attempt_timer_) {
    KLOG_ERROR("expected null timer");
    cancel_timer();
  }
  auto& loop = runloop::shared();
  const std::uint64_t timeout = scheduler_->next_timeout();
  attempt_timer_ = loop.create(timeout);
  if (!attempt_timer_) return;  // logged by the loop
  std::weak_ptr<async_retry_with_timeout> weak = weak_from_this();
  loop.schedule(attempt_timer_, [weak](runloop::event*) {
    if (auto self = weak.lock()) self->on_timeout();
  });
}

void async_retry_with_timeout::cancel_timer() {
  if (!attempt_timer_) {
    KLOG_ERROR("expected non-null timer");
    return;
  }
  runloop::shared().cancel(std::exchange(attempt_timer_, nullptr));
}

void async_retry_with_timeout::on_timeout() {
  // The time-out action may drop the owner's last reference.
  auto self = weak_from_this().lock();
  if (is_aborted()) {
    KLOG_WARNING("async retry attempt % timeout, is_aborted() true", scheduler_->count());
    return;
  }
  if (status() != status_t::in_progress) {
    KLOG_ERROR("attempt timer expired with status %", status_to_string(status()));
    return;
  }
  KLOG_CAT(cat::async_iter, "async retry attempt % timeout, status in_progress, canceling timer", scheduler_->count());
  // The expired event is still held in attempt_timer_; it has to be cleared, or
  // schedule_next_timeout() would find a timer left over.
  cancel_timer();
  set_status(status_t::timed_out);
  call(timeout_action_);
  scheduler_->increment();
  if (scheduler_->may_continue()) {
    KLOG_CAT(cat::async_iter, "async retry timeout, starting next attempt %", scheduler_->count());
    attempt();
  } else {
    KLOG_CAT(cat::async_iter, "async retry timeout, no more attempts, failure");
    call(failure_action_);
  }
}

// Ends the attempt like a time-out, but without the time-out action. With a count limit of 2, the
// first failure raises the count to 1 and starts another attempt; the second raises it to 2 and
// runs the failure action.
void async_retry_with_timeout::failed() {
  set_status(status_t::failed);
  cancel_timer();
  scheduler_->increment();
  if (scheduler_->may_continue()) {
    attempt();
  } else {
    call(failure_action_);
  }
}

// Leaves the count alone; with the timer cancelled and the status changed, nothing here starts a
// further attempt.
void async_retry_with_timeout::succeeded() {
  set_status(status_t::succeeded);
  cancel_timer();
}

// ---- helpers of the templates ---------------------------------------------------------

namespace detail {

void log_iterator_attempt(async_repeater::status_t status) {
  if (status == async_repeater::status_t::in_progress) {
    KLOG_CAT(cat::async_iter, "entering attempt, status was in_progress");
  } else {
    KLOG_CAT(cat::async_iter, "entering attempt, status was %", async_repeater::status_to_string(status));
  }
}

void log_iterator_destructor() { KLOG_CAT(cat::async_iter, "async_iterator destructor called"); }

void log_null_policy() { KLOG_ERROR("null policy: no attempt will start"); }

}  // namespace detail

namespace async::detail {
void log_next_called_twice() { KLOG_ERROR("next called twice for one element"); }
}  // namespace async::detail

}  // namespace kavrone
