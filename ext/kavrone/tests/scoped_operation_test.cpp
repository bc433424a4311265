#include "kavrone/scoped_operation.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

namespace {

using kavrone::scoped_operation;

TEST(ScopedOperation, CleanupRunsOnceWhenTheLastCopyGoes) {
  int runs = 0;
  {
    scoped_operation op([&runs] { ++runs; });
    scoped_operation copy = op;
    scoped_operation moved = std::move(copy);
    EXPECT_TRUE(op == moved);
    op.reset();
    EXPECT_EQ(runs, 0);
    scoped_operation assigned;
    assigned = moved;
    moved = scoped_operation();  // assigning over a copy releases it
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(static_cast<bool>(assigned));
  }
  EXPECT_EQ(runs, 1);
}

TEST(ScopedOperation, EmptyHandlesRunNothing) {
  scoped_operation none;
  scoped_operation from_empty{scoped_operation::cleanup_fn()};
  EXPECT_FALSE(static_cast<bool>(none));
  EXPECT_FALSE(static_cast<bool>(from_empty));
  EXPECT_TRUE(none == from_empty);
  none.reset();
}

TEST(ScopedOperation, ThrowingCleanupDoesNotEscape) {
  scoped_operation op([] { throw std::runtime_error("cleanup"); });
  EXPECT_NO_THROW(op.reset());
}

}  // namespace
