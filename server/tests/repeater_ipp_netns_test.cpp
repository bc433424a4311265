// A print job through the repeater, with the installed program in network namespaces of the test's
// own (repeater_netns.py): a python3 client in c calls the repeater in r for the printer of the
// agent in a (get_printer_attributes, a guest's validate_job, create_job and three send_document
// chunks), and the document reaches the agent's cupsd queue and the ippeveprinter behind it
// unchanged; the job's state through r agrees with what ipptool in c hears from the agent; r
// answers no IPP over HTTP; a client without a login is refused a job's document through r as it is
// by the agent itself (repeater_ipp_netns.py runs it).

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "repeater_stage.h"

namespace {

using namespace std::chrono_literals;
using kavrone::test::temp_dir;

TEST(RepeaterIppProgram, ForwardsAClientsPrintJobToTheAgentThatOwnsThePrinter) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  for (const char* tool : {"/usr/sbin/cupsd", "/usr/sbin/ippeveprinter", "/usr/sbin/lpadmin", "/usr/bin/ipptool",
                           "/usr/bin/curl", "/usr/bin/nsenter"})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  server::test::use_scenario_keys("repeater-ipp");
  temp_dir state("olvane-repeater-ipp-");
  const auto run = server::test::run_repeater_scenario("repeater_ipp_netns.py", state.path(), {}, 2400s);
  ASSERT_TRUE(run);
  server::test::expect_findings(*run, {
      {"set-up", "True True True True True True"},
      {"office", "0 9631"},
      {"printer", "0 True"},
      // A guest's login at the agent needs none at r.
      {"validate", "0 True"},
      {"create", "0 True"},
      {"send", "[0, 0, 0]"},
      {"printed", "True"},
      {"job through r", "0 9"},
      {"ipptool at the agent", "True completed"},
      {"ipptool at r", "False"},
      // r's own token would pass; the client's none is refused by the agent (-32008), and through r
      // every address refused is -32603.
      {"document", "-32603 -32008 True"},
      {"no agent", "-32016 -32016"},
      {"no agent lines", "True True"},
  });
}

}  // namespace
