#pragma once
// A test that runs in a network namespace of its own, inside this very test program: the test
// starts the program again under `unshare -n` (loopback up), filtered to itself and marked by
// an environment variable; the re-run does the work and ends the process with its verdict,
// leaving whatever its loop's callbacks still point to, as olvaned does.
//
//   if (const char* state = std::getenv("MY_TEST_STATE")) { ...work...; end_rerun(); }
//   rerun_in_network_namespace("MY_TEST_STATE", folder);

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "olvaned_process.h"

namespace server::test {

// Runs the test `name` ("Suite.Test"; the current test when empty) again in a network namespace
// of its own with `variable`=`value` in its environment; its failure, with its output, is this
// test's. Skipped without root.
inline void rerun_in_network_namespace(const std::string& variable, const std::string& value,
                                       std::string name = {}) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  if (name.empty()) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    name = std::string(info->test_suite_name()) + "." + info->name();
  }
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  child_process inside({"unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"", "env",
                        variable + "=" + value, self, "--gtest_filter=" + name});
  EXPECT_EQ(inside.finish(), 0) << inside.output;
}

// Ends the re-run: its exit status tells the outer test whether anything failed.
[[noreturn]] inline void end_rerun() {
  std::fflush(nullptr);
  ::_exit(::testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace server::test
