#pragma once
// JSON shorthands for tests on values: a value from its JSON text, and back.

#include <gtest/gtest.h>

#include <string>

#include "kavrone/any.h"
#include "kavrone/json.h"

namespace kavrone::test {

// Any JSON value, scalars included (the reader takes only arrays and objects).
inline any J(const std::string& text) {
  any wrapped = json::inflate("[" + text + "]");
  EXPECT_TRUE(wrapped.is_array()) << text;
  return wrapped[0];
}

inline std::string text(const any& value) { return json::deflate(any(any::array_t{value})); }

}  // namespace kavrone::test
