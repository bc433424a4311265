// The repeater's discover and beacon methods through the installed program, in the namespaces of
// repeater_netns.py (repeater_discover_netns.py): a page in c found through the repeater's
// helper, and the beacons of two olvane_conductor_peer in r. The test mints the site's tokens
// the scenario asks for.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "repeater_stage.h"

namespace {

using namespace std::chrono_literals;
using kavrone::test::temp_dir;

// Built beside olvaned, in the library's folder of the same build.
std::string conductor_peer() {
  return (std::filesystem::path(OLVANED_PATH).parent_path().parent_path() / "libolvane" / "olvane_conductor_peer")
      .string();
}

TEST(RepeaterDiscoverProgram, DiscoversNewSharesForAdministratorsAndGathersEveryConfiguratorsBeacons) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  ASSERT_EQ(::access(conductor_peer().c_str(), X_OK), 0) << "build olvane_conductor_peer: " << conductor_peer();
  server::test::use_scenario_keys("repeater-discover");
  temp_dir state("olvane-repeater-discover-");
  const auto run = server::test::run_repeater_scenario("repeater_discover_netns.py", state.path(), {conductor_peer()},
                                                       1200s);
  ASSERT_TRUE(run);
  server::test::expect_findings(*run, {
      {"ready", "True"},
      {"page", "True"},
      // One web share, named by its title, where the repeater's /status says this machine is.
      {"discover", R"(True [['Docs', ['_http', '_tcp'], 8080]] True)"},
      {"written", "0"},
      // A user's token, then a scheme the helper does not know (its exit status 244).
      {"refused", "-32008 False -32602 False"},
      // Offline type: nothing; in service again: back; "DOCS" stored: nothing.
      {"filtered", "0 True 0 True 0 True"},
      {"no configurators", "0 False"},
      {"peers", "True"},
      // Reply order, each peer's "lobby" then "stairs"; the one without address is never asked.
      {"two configurators",
       R"([0, 0, 0] True 0 [["lobby", 4294967237], ["stairs", 0], ["lobby", 4294967237], ["stairs", 0]])"},
      // The closed port's network error, beside the others' devices.
      {"closed configurator",
       R"(0 True -32010 [["lobby", 4294967237], ["stairs", 0], ["lobby", 4294967237], ["stairs", 0]])"},
      {"configure", "-32005 False"},
  });
}

}  // namespace
