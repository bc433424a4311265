#pragma once
// Promises: the outcome of an operation that finishes later, either a value of type T or a
// failure as a std::error_code (usually a kavrone::error_t code; codes of other categories
// travel through unchanged).
//
// The operation creates a promise, keeps a copy and settles it once, with resolve or reject;
// its caller receives another copy and attaches continuations with then. Nothing here owns a
// thread, a timer or a queue: a continuation runs inside the call that makes it due, that is
// inside resolve or reject when it was attached first, inside then when the promise had
// already settled. A promise has no time-out: one that nobody settles stays pending.
//
//   kavrone::promise<int> p;
//   p.then([](int&& v) { use(v); }, [](std::error_code ec) { report(ec); });
//   p.resolve(42);   // runs the first handler, here and now
//
// Thread ownership: a promise and all its copies belong to the run-loop thread. The share
// count is plain arithmetic (no atomics, no lock), so copies must never be made or dropped on
// another thread. Work done elsewhere moves its promise (a move leaves the count alone) into
// the function it hands back with kavrone::runloop::dispatch; that function runs on the loop,
// asks is_resolved / is_rejected first and settles the promise only while it is pending.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "kavrone/log.h"

namespace kavrone {

template <typename T>
class promise;

namespace detail {

template <typename T>
struct is_promise : std::false_type {};
template <typename U>
struct is_promise<promise<U>> : std::true_type {};

template <typename T>
struct promise_resolve_handler {
  using type = std::function<void(T&&)>;
};
template <>
struct promise_resolve_handler<void> {
  using type = std::function<void()>;
};

// What a continuation given to the one-function then returns for a promise of T.
template <typename F, typename T>
struct continuation_result {
  using type = std::invoke_result_t<F&, T&&>;
};
template <typename F>
struct continuation_result<F, void> {
  using type = std::invoke_result_t<F&>;
};

template <typename F, typename T>
struct continuation_invocable : std::is_invocable<F&, T&&> {};
template <typename F>
struct continuation_invocable<F, void> : std::is_invocable<F&> {};

struct no_value {};

template <typename T>
struct promise_state {
  bool resolved = false;
  bool rejected = false;
  typename promise_resolve_handler<T>::type on_resolve;
  std::function<void(std::error_code)> on_reject;
  std::uint32_t shares = 1;
  // Value-initialised, so that plain types (integers, enumerations, bool) start at zero.
  std::conditional_t<std::is_void_v<T>, no_value, T> value{};
  std::error_code error;
};

}  // namespace detail

template <typename T>
class promise {
  using state = detail::promise_state<T>;

public:
  using value_type = T;
  using resolve_handler = typename detail::promise_resolve_handler<T>::type;
  using reject_handler = std::function<void(std::error_code)>;

  // A fresh pending promise with no handlers.
  promise() : state_(std::make_unique<state>().release()) {}

  promise(const promise& other) noexcept : state_(other.state_) {
    if (state_) ++state_->shares;
  }
  // The source is left without a state; settling it is an invalid call.
  promise(promise&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

  promise& operator=(const promise& other) noexcept {
    promise(other).swap(*this);
    return *this;
  }
  promise& operator=(promise&& other) noexcept {
    promise(std::move(other)).swap(*this);
    return *this;
  }

  // The last copy of a pending promise takes its handlers with it; they never run.
  ~promise() { release(); }

  // Settles the promise with a value. The value is given away whether it is a temporary or
  // a named object: a named T is moved from exactly like a temporary. Settling a promise that
  // has already settled, or one without a state, logs "invalid promise", calls debug_break
  // and changes nothing (the argument is not touched either).
  template <typename U = T>
    requires(!std::is_void_v<T> && std::is_constructible_v<T, U &&>)
  void resolve(U&& value) {
    if (!pending()) {
      KLOG_ERROR("invalid promise");
      debug_break();
      return;
    }
    if constexpr (std::is_same_v<std::remove_cvref_t<U>, T> && !std::is_const_v<std::remove_reference_t<U>>) {
      settle_with(static_cast<T&&>(value));
    } else {
      T converted(std::forward<U>(value));
      settle_with(std::move(converted));
    }
  }

  void resolve()
    requires std::is_void_v<T>
  {
    if (!pending()) {
      KLOG_ERROR("invalid promise");
      debug_break();
      return;
    }
    state_->resolved = true;
    auto [on_resolve, on_reject] = take_handlers(*state_);
    if (on_resolve) on_resolve();
  }

  // Settles the promise with a failure; the same rules as resolve for invalid calls.
  void reject(std::error_code error) {
    if (!pending()) {
      KLOG_ERROR("invalid promise");
      debug_break();
      return;
    }
    state_->rejected = true;
    auto [on_resolve, on_reject] = take_handlers(*state_);
    if (on_reject) {
      on_reject(error);
    } else {
      state_->error = error;
    }
  }

  // Installs the handlers, replacing any installed before; either may be empty. On a settled
  // promise the matching handler runs at once, with the stored error or the stored value (as
  // an rvalue: what the handler leaves in it stays in the promise). A promise without a state
  // (moved from) can never settle: the call logs "invalid promise", calls debug_break and
  // reports invalid_argument to the reject handler, so that the continuation is not lost.
  void then(resolve_handler on_resolve, reject_handler on_reject) {
    if (!state_) {
      KLOG_ERROR("invalid promise");
      debug_break();
      if (on_reject) on_reject(std::make_error_code(std::errc::invalid_argument));
      return;
    }
    // The handler runs on the stored value and may drop or reassign the promise it was
    // reached through; this copy keeps the state alive until the call returns.
    const promise keep(*this);
    state* s = keep.state_;
    if (!s->resolved && !s->rejected) {
      s->on_resolve = std::move(on_resolve);
      s->on_reject = std::move(on_reject);
      return;
    }
    // A settled promise keeps no handlers (none of them could ever run again); the ones given
    // here run now and go when this call returns.
    take_handlers(*s);
    if (s->rejected) {
      if (on_reject) on_reject(s->error);
    } else if (on_resolve) {
      if constexpr (std::is_void_v<T>) {
        on_resolve();
      } else {
        on_resolve(std::move(s->value));
      }
    }
  }

  // Chains an operation: func takes the value (nothing for promise<void>) and returns a
  // promise of some type U. The promise returned here resolves with the value of func's
  // promise and rejects with the first failure along the chain, this promise's or func's;
  // func is not called when this promise rejects.
  template <typename F>
    requires detail::continuation_invocable<F, T>::value &&
             detail::is_promise<typename detail::continuation_result<F, T>::type>::value
  auto then(F func) -> typename detail::continuation_result<F, T>::type {
    using next = typename detail::continuation_result<F, T>::type;
    next result;
    reject_handler on_reject = [result](std::error_code error) mutable { result.reject(error); };
    if constexpr (std::is_void_v<T>) {
      then(
          [func = std::move(func), result]() mutable {
            next produced = func();
            follow(produced, result);
          },
          std::move(on_reject));
    } else {
      then(
          [func = std::move(func), result](T&& value) mutable {
            next produced = func(std::move(value));
            follow(produced, result);
          },
          std::move(on_reject));
    }
    return result;
  }

  // False for a promise without a state.
  bool is_resolved() const noexcept { return state_ && state_->resolved; }
  bool is_rejected() const noexcept { return state_ && state_->rejected; }

  // Resolves, with the values in input order, once every input has resolved; rejects with
  // the first failure. With no inputs it is resolved (with an empty vector) on return.
  // Outcomes that arrive after it settled are ignored. Each input's handlers are replaced.
  template <typename U = T>
    requires(!std::is_void_v<U>)
  static promise<std::vector<U>> all(std::vector<promise<U>> inputs) {
    promise<std::vector<U>> result;
    const std::size_t total = inputs.size();
    if (total == 0) {
      result.resolve(std::vector<U>{});
      return result;
    }
    struct progress {
      std::size_t arrived = 0;
      std::vector<U> values;
    };
    auto shared = std::make_shared<progress>();
    shared->values.resize(total);
    for (std::size_t i = 0; i < total; ++i) {
      inputs[i].then(
          [result, shared, i, total](U&& value) mutable {
            ++shared->arrived;
            if (result.is_resolved() || result.is_rejected()) return;
            shared->values[i] = std::move(value);
            if (shared->arrived == total) result.resolve(std::move(shared->values));
          },
          [result, shared](std::error_code error) mutable {
            ++shared->arrived;
            if (result.is_resolved() || result.is_rejected()) return;
            result.reject(error);
          });
    }
    return result;
  }

  // Resolves with the first value to arrive; rejects only when every input has rejected,
  // with the failure of the input that settled last. With no inputs it is rejected with
  // invalid_argument (22) of the generic category on return. Each input's handlers are
  // replaced.
  static promise any_resolved(std::vector<promise> inputs) {
    promise result;
    const std::size_t total = inputs.size();
    if (total == 0) {
      result.reject(std::make_error_code(std::errc::invalid_argument));
      return result;
    }
    auto arrived = std::make_shared<std::size_t>(0);
    reject_handler on_reject = [result, arrived, total](std::error_code error) mutable {
      ++*arrived;
      if (result.is_resolved() || result.is_rejected() || *arrived != total) return;
      result.reject(error);
    };
    for (auto& input : inputs) {
      if constexpr (std::is_void_v<T>) {
        input.then(
            [result, arrived]() mutable {
              ++*arrived;
              if (result.is_resolved() || result.is_rejected()) return;
              result.resolve();
            },
            on_reject);
      } else {
        input.then(
            [result, arrived](T&& value) mutable {
              ++*arrived;
              if (result.is_resolved() || result.is_rejected()) return;
              result.resolve(std::move(value));
            },
            on_reject);
      }
    }
    return result;
  }

private:
  template <typename>
  friend class promise;

  bool pending() const noexcept { return state_ && !state_->resolved && !state_->rejected; }

  // Handlers of a settled promise can never run again, so settling takes both out of the
  // state. The one that runs lives in the settling call, not in the state: it is not destroyed
  // under its own feet when it calls then on this promise or drops the promise's last copy,
  // and a handler that holds a copy of its own promise does not keep the state alive for ever.
  static std::pair<resolve_handler, reject_handler> take_handlers(state& s) {
    std::pair<resolve_handler, reject_handler> taken(std::move(s.on_resolve), std::move(s.on_reject));
    s.on_resolve = nullptr;
    s.on_reject = nullptr;
    return taken;
  }

  template <typename V>
  void settle_with(V&& value) {
    state_->resolved = true;
    auto [on_resolve, on_reject] = take_handlers(*state_);
    if (on_resolve) {
      on_resolve(std::move(value));
    } else {
      state_->value = std::move(value);
    }
  }

  // Hands the outcome of `produced` on to `result` when it arrives.
  template <typename U>
  static void follow(promise<U>& produced, promise<U> result) {
    typename promise<U>::reject_handler on_reject = [result](std::error_code error) mutable {
      result.reject(error);
    };
    if constexpr (std::is_void_v<U>) {
      produced.then([result]() mutable { result.resolve(); }, std::move(on_reject));
    } else {
      produced.then([result](U&& value) mutable { result.resolve(std::move(value)); }, std::move(on_reject));
    }
  }

  void swap(promise& other) noexcept { std::swap(state_, other.state_); }

  void release() noexcept {
    state* s = std::exchange(state_, nullptr);
    // The promise is the owning handle of its intrusively counted state: a shared_ptr would
    // make every copy an atomic operation, which a loop-thread object has no need of.
    if (s && --s->shares == 0) delete s;
  }

  state* state_;
};

}  // namespace kavrone
