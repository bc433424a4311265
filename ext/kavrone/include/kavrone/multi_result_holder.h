#pragma once
// Gathers the outcomes of several asynchronous participants into one completion. Each
// participant holds a copy of the shared pointer and stores its failure in it; when the last
// copy goes, the completion runs once with the result stored last (the initial value when
// nobody stored anything). An empty completion does nothing.
//
//   auto all = kavrone::multi_result_holder<kavrone::error_t>::make(kavrone::error_t::ok, done);
//   a.bind(x, [all](kavrone::error_t e) { if (e != kavrone::error_t::ok) all->set(e); });
//   b.bind(y, [all](kavrone::error_t e) { if (e != kavrone::error_t::ok) all->set(e); });
//   // done(...) runs when both completions (and this scope's copy) have let go.
//
// Run-loop thread only: the holder has no lock.

#include <functional>
#include <memory>
#include <utility>

namespace kavrone {

template <class T>
class multi_result_holder {
public:
  using completion_t = std::function<void(T)>;

  static std::shared_ptr<multi_result_holder> make(T initial, completion_t completion) {
    return std::shared_ptr<multi_result_holder>(new multi_result_holder(std::move(initial), std::move(completion)));
  }

  ~multi_result_holder() {
    if (completion_) completion_(std::move(result_));
  }
  multi_result_holder(const multi_result_holder&) = delete;
  multi_result_holder& operator=(const multi_result_holder&) = delete;

  // Overwrites any earlier result.
  void set(T value) { result_ = std::move(value); }
  const T& result() const noexcept { return result_; }

private:
  multi_result_holder(T initial, completion_t completion)
      : result_(std::move(initial)), completion_(std::move(completion)) {}

  T result_;
  completion_t completion_;
};

}  // namespace kavrone
