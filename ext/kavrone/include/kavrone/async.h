#pragma once
// Repeating an asynchronous attempt until it succeeds, runs out of attempts or is aborted,
// and walking a range one asynchronous step at a time.
//
// A repeater is built from a policy (a scheduler or a stepper, owned by a shared pointer)
// and its actions, owned by a shared pointer itself, then started:
//
//   auto policy = std::make_shared<kavrone::count_limited_exponential_backoff_scheduler>(1000, 3, 5);
//   auto retry = std::make_shared<kavrone::async_retry_with_timeout>(
//       policy,
//       [](auto self) { send_query(self, self->counter()->count()); },  // ends with succeeded/failed
//       [](auto) { /* one attempt timed out */ },
//       [](auto) { /* no attempt left */ });
//   retry->start();
//
// A reply that arrives late checks is_aborted() and is_stale(attempt number) before it
// reports succeeded() or failed(). Every repeater alive when "process_sleep_event" is
// delivered on "notification://local" is aborted.
//
// Everything here runs on the run-loop thread: time-outs are run-loop timers and every
// action runs on the loop.

#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "kavrone/log.h"
#include "kavrone/log_categories.h"
#include "kavrone/runloop.h"
#include "kavrone/scoped_operation.h"

namespace kavrone {

// ---- policies -------------------------------------------------------------------------
// Every policy inherits counter and base_limiter virtually, so one policy object has one
// count and one aborted flag whichever part it is reached through.

// Counts the attempts that ended without success.
class counter {
public:
  virtual ~counter() = default;
  virtual void reset() { count_ = 0; }
  virtual std::uint32_t count() const { return count_; }
  virtual void increment() { ++count_; }

protected:
  std::uint32_t count_ = 0;
};

// Says whether another attempt may start; abort() makes the answer no for good.
class base_limiter {
public:
  virtual ~base_limiter() = default;
  virtual bool may_continue() const = 0;
  virtual void abort() { aborted_ = true; }
  virtual bool is_aborted() const { return aborted_; }

private:
  bool aborted_ = false;
};

// Allows attempts while not aborted and count < limit.
class count_limiter : public virtual counter, public virtual base_limiter {
public:
  explicit count_limiter(std::uint32_t limit) : limit_(limit) {}
  bool may_continue() const override;

private:
  std::uint32_t limit_;
};

// Gives each attempt its time-out.
class scheduler : public virtual counter, public virtual base_limiter {
public:
  // Milliseconds for the attempt about to start (the count-th failed one before it).
  virtual std::uint64_t next_timeout() = 0;
};

// The initial time-out for the first attempt; after n failures base = initial *
// 2^min(n - 1, cap - 1) and the time-out is base plus a jitter drawn from a minimal-standard
// linear congruential generator (seeded with 1, so equal settings give equal sequences),
// that is a value in [base, 2 * base). An initial time-out of 0 is taken as 1 and a cap of
// 0 as 1 (both logged at ERROR); a base too large for 64 bits saturates.
class exponential_backoff_scheduler : public scheduler {
public:
  exponential_backoff_scheduler(std::uint64_t initial_ms, std::uint32_t exponent_cap);
  std::uint64_t next_timeout() override;

private:
  std::uint64_t initial_;
  std::uint32_t cap_;
  std::uint32_t state_ = 1;
};

// The same time-out for every attempt.
class fixed_interval_scheduler : public scheduler {
public:
  explicit fixed_interval_scheduler(std::uint64_t interval_ms) : interval_(interval_ms) {}
  std::uint64_t next_timeout() override { return interval_; }

private:
  std::uint64_t interval_;
};

class count_limited_exponential_backoff_scheduler : public exponential_backoff_scheduler, public count_limiter {
public:
  count_limited_exponential_backoff_scheduler(std::uint64_t initial_ms, std::uint32_t exponent_cap,
                                              std::uint32_t limit)
      : exponential_backoff_scheduler(initial_ms, exponent_cap), count_limiter(limit) {}
  bool may_continue() const override { return count_limiter::may_continue(); }
};

class count_limited_fixed_interval_scheduler : public fixed_interval_scheduler, public count_limiter {
public:
  count_limited_fixed_interval_scheduler(std::uint64_t interval_ms, std::uint32_t limit)
      : fixed_interval_scheduler(interval_ms), count_limiter(limit) {}
  bool may_continue() const override { return count_limiter::may_continue(); }
};

// Walks positions of type It: current() is the element to try.
template <typename It>
class stepper : public virtual counter, public virtual base_limiter {
public:
  virtual It current() const = 0;
};

// Steps through a container it owns, first element to last; may_continue() is false once
// the end is reached or after abort().
template <typename C>
class container_stepper : public stepper<typename C::const_iterator> {
public:
  using const_iterator = typename C::const_iterator;

  explicit container_stepper(C container)
      : container_(std::move(container)), current_(container_.cbegin()), end_(container_.cend()) {}
  // The positions point into the owned container.
  container_stepper(const container_stepper&) = delete;
  container_stepper& operator=(const container_stepper&) = delete;

  const_iterator current() const override { return current_; }
  void reset() override {
    this->count_ = 0;
    current_ = container_.cbegin();
  }
  void increment() override {
    ++this->count_;
    if (may_continue()) ++current_;
  }
  bool may_continue() const override { return !this->is_aborted() && current_ != end_; }

private:
  C container_;
  const_iterator current_;
  const_iterator end_;
};

// A stopwatch in whole milliseconds, on the system clock.
class timer {
public:
  virtual ~timer() = default;
  virtual void start();
  // elapsed = whole milliseconds since start().
  virtual void stop();
  virtual std::uint64_t elapsed() const { return elapsed_; }

private:
  std::uint64_t elapsed_ = 0;
  std::uint64_t start_ = 0;  // system-clock ticks of 100 ns
};

// ---- repeaters ------------------------------------------------------------------------

class async_repeater {
public:
  enum class status_t : std::int32_t { inactive = 0, in_progress = 1, timed_out = 2, succeeded = 3, failed = 4 };

  // The event that aborts every repeater alive when it is delivered.
  static constexpr const char* sleep_event = "process_sleep_event";

  // "inactive", "in_progress", "timed_out", "succeeded", "failed"; "unknown" otherwise.
  static const std::string& status_to_string(status_t status);

  async_repeater(const async_repeater&) = delete;
  async_repeater& operator=(const async_repeater&) = delete;

  // No further attempt starts; the status stays as it is and no action runs.
  virtual void abort();
  virtual ~async_repeater();
  virtual bool is_aborted();
  // The counter and limiter parts of the policy, sharing its ownership.
  virtual std::shared_ptr<kavrone::counter> counter() = 0;
  virtual std::shared_ptr<base_limiter> limiter() = 0;
  // Starts one attempt.
  virtual void attempt() = 0;
  // The current attempt has ended.
  virtual void failed() = 0;
  virtual void succeeded() = 0;
  // True when `attempt_number` is not the current attempt (a late reply), or none runs.
  virtual bool is_stale(std::uint32_t attempt_number);
  // Starts the first attempt if the limiter allows one.
  virtual void start();

  status_t status() const noexcept { return status_; }
  // Started at the beginning of every attempt.
  kavrone::timer& timer() noexcept { return timer_; }

protected:
  // Joins the repeaters that the sleep event aborts; the destructor leaves them.
  async_repeater();

  void set_status(status_t status) noexcept { status_ = status; }

  // Runs `one` (one attempt); an attempt asked for from inside it (an action that fails at
  // once) runs after it returns instead of nesting, so that a long series of immediate
  // failures keeps the stack flat.
  void run_attempts(const std::function<void()>& one);
  bool in_attempt() const noexcept { return in_attempt_; }

private:
  std::uint64_t sleep_serial_ = 0;
  status_t status_ = status_t::inactive;
  kavrone::timer timer_;
  bool in_attempt_ = false;
  bool attempt_again_ = false;
};

// Gives every attempt a time-out from its scheduler and retries after a time-out or a
// failure while the scheduler allows. Must be owned by a shared pointer (make_shared): it
// hands itself to its actions as one.
class async_retry_with_timeout : public async_repeater, public std::enable_shared_from_this<async_retry_with_timeout> {
public:
  using action = std::function<void(std::shared_ptr<async_retry_with_timeout>)>;

  // An empty action does nothing; a null scheduler (logged at ERROR) allows no attempt.
  async_retry_with_timeout(std::shared_ptr<kavrone::scheduler> scheduler, action attempt_action,
                           action timeout_action, action failure_action);
  // Aborts unless aborted already, which cancels a pending time-out.
  ~async_retry_with_timeout() override;

  // Also cancels the pending time-out: neither the time-out action nor another attempt
  // follows.
  void abort() override;
  std::shared_ptr<kavrone::counter> counter() override { return scheduler_; }
  std::shared_ptr<base_limiter> limiter() override { return scheduler_; }
  // Status in_progress, a fresh time-out timer, then the attempt action.
  void attempt() override;
  // Counts the failure, then the next attempt or (none left) the failure action; the
  // time-out action does not run.
  void failed() override;
  // Cancels the time-out; no action runs.
  void succeeded() override;

  void cancel_timer();
  void schedule_next_timeout();
  // Whether an attempt's time-out is pending.
  bool timer_pending() const noexcept { return attempt_timer_ != nullptr; }

private:
  void on_timeout();
  void call(const action& a);

  std::shared_ptr<kavrone::scheduler> scheduler_;
  action attempt_action_;
  action timeout_action_;
  action failure_action_;
  runloop::event* attempt_timer_ = nullptr;
};

namespace detail {
// Allows nothing: stands in for a null stepper.
template <typename It>
class no_stepper : public stepper<It> {
public:
  It current() const override { return It{}; }
  bool may_continue() const override { return false; }
};

void log_iterator_attempt(async_repeater::status_t status);
void log_iterator_destructor();
void log_null_policy();
}  // namespace detail

// Tries the elements of a stepper one after another until one succeeds; the attempt action
// reads the element from stepper()->current() and must end each attempt with succeeded()
// or failed(): there is no time-out. Must be owned by a shared pointer (make_shared).
template <typename It>
class async_iterator : public async_repeater, public std::enable_shared_from_this<async_iterator<It>> {
public:
  using action = std::function<void(std::shared_ptr<async_iterator>)>;

  // An empty action does nothing; a null stepper (logged at ERROR) allows no attempt.
  async_iterator(std::shared_ptr<kavrone::stepper<It>> stepper, action attempt_action, action failure_action)
      : stepper_(std::move(stepper)),
        attempt_action_(std::move(attempt_action)),
        failure_action_(std::move(failure_action)) {
    if (!stepper_) {
      detail::log_null_policy();
      stepper_ = std::make_shared<detail::no_stepper<It>>();
    }
  }
  ~async_iterator() override {
    detail::log_iterator_destructor();
    if (!is_aborted()) abort();
  }

  std::shared_ptr<kavrone::stepper<It>> stepper() const { return stepper_; }
  std::shared_ptr<kavrone::counter> counter() override { return stepper_; }
  std::shared_ptr<base_limiter> limiter() override { return stepper_; }

  void attempt() override {
    auto self = this->weak_from_this().lock();
    if (!self) {
      KLOG_ERROR("async_iterator is not owned by a shared pointer");
      return;
    }
    run_attempts([this, &self] {
      detail::log_iterator_attempt(status());
      set_status(status_t::in_progress);
      timer().start();
      if (attempt_action_) attempt_action_(self);
    });
  }
  // Moves to the next element and tries it, or (none left) runs the failure action.
  void failed() override {
    set_status(status_t::failed);
    stepper_->increment();
    if (stepper_->may_continue()) {
      attempt();
    } else if (failure_action_) {
      auto self = this->weak_from_this().lock();
      if (self) failure_action_(self);
    }
  }
  void succeeded() override { set_status(status_t::succeeded); }

private:
  std::shared_ptr<kavrone::stepper<It>> stepper_;
  action attempt_action_;
  action failure_action_;
};

// ---- sequential asynchronous iteration -------------------------------------------------

namespace async {

namespace detail {
template <typename It, typename Step, typename Done>
struct walk {
  It first;
  It last;
  Step step;
  Done done;
  bool driving = false;  // the loop in drive() runs for this walk
  bool advanced = false; // a step called its next while drive() was running it
};

void log_next_called_twice();

template <typename It, typename Step, typename Done>
void drive(std::shared_ptr<walk<It, Step, Done>> w) {
  // A step that calls next before it returns only marks the walk advanced, and this loop
  // goes on: the stack stays flat however long the range. A step that calls next later
  // re-enters here from wherever it is called.
  w->driving = true;
  for (;;) {
    if (w->first == w->last) {
      w->driving = false;
      w->done();
      return;
    }
    w->advanced = false;
    auto used = std::make_shared<bool>(false);
    std::function<void()> next = [w, used] {
      if (*used) {
        log_next_called_twice();
        return;
      }
      *used = true;
      ++w->first;
      if (w->driving) {
        w->advanced = true;
      } else {
        drive(w);
      }
    };
    w->step(*w->first, std::move(next));
    if (!w->advanced) {
      w->driving = false;
      return;
    }
  }
}
}  // namespace detail

// Walks [first, last) one element at a time: step(element, next) handles an element and
// calls next() once, now or later, to go on to the following one; after the last, done()
// runs. Over an empty range done() runs at once. A step that never calls next ends the walk
// without done(); a second call of the same next is ignored (logged at ERROR). The range
// must stay valid until the walk ends.
template <typename It, typename Step, typename Done>
void for_each(It first, It last, Step step, Done done) {
  using walk_t = detail::walk<It, std::decay_t<Step>, std::decay_t<Done>>;
  auto w = std::make_shared<walk_t>(walk_t{std::move(first), std::move(last), std::move(step), std::move(done)});
  detail::drive(std::move(w));
}

}  // namespace async

}  // namespace kavrone
