#include "libolvane/helper_status.h"

#include <gtest/gtest.h>

namespace hs = olvane::helper_status;
using E = kavrone::error_t;

TEST(helper_status, every_named_error_survives_the_exit_byte) {
  const std::pair<E, int> rows[] = {
      {E::ok, 0},
      {E::expired, 1},
      {E::bad_password, 4},
      {E::timeout, 19},
      {E::offline, 240},
      {E::unknown_user, 241},
      {E::invalid_request, 242},
      {E::method_not_found, 243},
      {E::invalid_params, 244},
      {E::parse_error, 245},
      {E::already_exists, 246},
      {E::update_conflict, 247},
      {E::database_error, 248},
      {E::internal_error, 255},
  };
  for (const auto& [e, byte] : rows) {
    SCOPED_TRACE(static_cast<int>(e));
    EXPECT_EQ(hs::exit_byte(e), byte);
    EXPECT_EQ(hs::error_of(byte), e);
  }
  // Every code from -32000 to -32018 has its own byte, in order.
  for (int code = -32000; code >= -32018; --code)
    EXPECT_EQ(hs::error_code_of(hs::exit_byte(static_cast<E>(code))), code);
}

TEST(helper_status, errors_without_a_byte_exit_as_internal_error) {
  EXPECT_EQ(hs::exit_byte(static_cast<E>(-32019 - 1000)), 255);
  EXPECT_EQ(hs::exit_byte(static_cast<E>(-1)), 255);
  EXPECT_EQ(hs::exit_byte(static_cast<E>(5)), 255);
}

TEST(helper_status, bytes_no_helper_writes_name_themselves) {
  EXPECT_EQ(hs::error_code_of(20), -32619);
  EXPECT_EQ(hs::error_code_of(239), -32838);
  EXPECT_EQ(hs::error_code_of(249), -32848);
  EXPECT_EQ(hs::error_code_of(254), -32853);
}
