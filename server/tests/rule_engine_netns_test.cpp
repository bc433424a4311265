// The master's rule engine as the program loads it: in a network namespace of its own, a
// demonstration master builds its whole rule program, and CLIPS has nothing to complain of.
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "librule/base_program.h"
#include "olvaned_process.h"

namespace {

TEST(RuleEngineProgram, ADemoMasterLoadsEveryConstruct) {
  char folder[] = "/tmp/olvane-rule-engine-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  {
    server::test::olvaned_process master(
        {std::string("STATE_DIRECTORY=") + folder},
        {"--master", "--demo", "--log-throttle", "0", "--log-markers", "librule.constructs"});
    const std::string line = "load_initial_constructs loaded " +
                             std::to_string(rule::base_constructs().size() + 2) + " constructs";
    ASSERT_TRUE(master.wait_for(line)) << master.output;
    // The engine is set up in one go on the loop's thread: everything it built is logged
    // before the stop signal is handled.
    master.signal(SIGTERM);
    master.finish();
    EXPECT_EQ(master.output.find("CLIPS_werror"), std::string::npos) << master.output;
    EXPECT_EQ(master.output.find("could not build"), std::string::npos) << master.output;
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
