#pragma once
// A synchronous result that either holds a T or records that there is none.
//
// Built from a failure (any exception object derived from std::exception, which callers pass
// instead of throwing it) it keeps only the fact that there is no value: the failure itself
// is not stored. The value is then value-initialised, so plain types read as zero.
//
//   kavrone::expected<int> port = attribute_as_int(attrs, "port");
//   if (!port) return default_port;
//   use(port.get());

#include <concepts>
#include <exception>
#include <type_traits>
#include <utility>

#include "kavrone/log.h"

namespace kavrone {

template <typename T>
class expected {
public:
  using value_type = T;

  expected(const T& value) : valid_(true), value_(value) {}
  expected(T&& value) : valid_(true), value_(std::move(value)) {}

  // Anything a T can be made from ("text" for a std::string, say).
  template <typename U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, T> && !std::is_same_v<std::remove_cvref_t<U>, expected> &&
             !std::derived_from<std::remove_cvref_t<U>, std::exception> && std::is_convertible_v<U &&, T>)
  expected(U&& value) : valid_(true), value_(std::forward<U>(value)) {}

  template <typename E>
    requires(std::derived_from<E, std::exception> && !std::is_convertible_v<const E&, T>)
  expected(const E&) : valid_(false), value_() {}

  explicit operator bool() const noexcept { return valid_; }

  // The value; without one, logs "unexpected value" and returns the value-initialised T all
  // the same.
  T& get() {
    if (!valid_) KLOG_ERROR("unexpected value");
    return value_;
  }
  const T& get() const {
    if (!valid_) KLOG_ERROR("unexpected value");
    return value_;
  }

private:
  bool valid_;
  T value_;
};

}  // namespace kavrone
