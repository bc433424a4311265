#pragma once
// A token for something that lasts until its holder lets go of it: a subscription, a watch,
// a registration. Copies share the token; the cleanup runs once, when the last copy is
// released (destroyed, reset or assigned over). An empty handle runs nothing.
//
//   kavrone::scoped_operation op([] { unregister(); });
//   auto copy = op;   // both keep it alive
//   op.reset();       // still alive through copy
//   copy.reset();     // unregister() runs here
//
// Loop-thread objects: copies share a std::shared_ptr, so they may be dropped on any thread,
// but the cleanup then runs on the thread that drops the last copy.

#include <functional>
#include <memory>
#include <utility>

#include "kavrone/log.h"

namespace kavrone {

class scoped_operation {
public:
  using cleanup_fn = std::function<void()>;

  // The empty handle.
  scoped_operation() noexcept = default;
  // An empty cleanup gives the empty handle.
  explicit scoped_operation(cleanup_fn cleanup)
      : token_(cleanup ? std::make_shared<token>(std::move(cleanup)) : nullptr) {}

  // Lets go of this copy; the cleanup runs if it was the last one.
  void reset() noexcept { token_.reset(); }

  // True while this copy holds a token.
  explicit operator bool() const noexcept { return token_ != nullptr; }

  // Copies of one token are equal; empty handles are equal to each other.
  friend bool operator==(const scoped_operation& a, const scoped_operation& b) noexcept {
    return a.token_ == b.token_;
  }

private:
  struct token {
    explicit token(cleanup_fn fn) : cleanup(std::move(fn)) {}
    token(const token&) = delete;
    token& operator=(const token&) = delete;
    // Runs from destructors: a cleanup that throws is logged, never propagated.
    ~token() {
      try {
        cleanup();
      } catch (...) {
        KLOG_ERROR("scoped operation cleanup failed");
      }
    }
    cleanup_fn cleanup;
  };

  std::shared_ptr<token> token_;
};

}  // namespace kavrone
