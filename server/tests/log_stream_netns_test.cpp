// Log streams: the installed olvaned read by python3 websockets clients in a network namespace
// of the test's own (log_stream_netns.py), with a peer in a second namespace over a veth pair;
// and, in this process, what stop_logging may remove.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <utility>

#include "kavrone/error.h"
#include "kavrone/log.h"
#include "log_streams.h"
#include "loop_support.h"
#include "peer_process.h"
#include "program_peer.h"

namespace {

using namespace std::chrono_literals;
using kavrone::test::program_peer;
using kavrone::test::pump_until;
using kavrone::test::temp_dir;

TEST(LogStreamProgram, StreamsToLocalClientsOnlyAndNeverFeedsItself) {
  ::setenv("OLVANE_SITE_KEY", "log-stream-test-site-key-0123456789", 1);
  ::setenv("OLVANE_TOKEN_KEY", "log-stream-test-token-key", 1);
  ::setenv("OLVANE_DATABASE_KEY", "log-stream-test-database-key", 1);
  temp_dir state("olvane-log-stream-");
  program_peer run({"/usr/bin/unshare", "-n", "/bin/sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"",
                    "/usr/bin/python3", SERVER_TEST_DIR "/log_stream_netns.py", OLVANED_PATH, state.path()},
                   false, true);
  ASSERT_TRUE(pump_until([&] { return run.done; }, 900s)) << run.output;
  EXPECT_TRUE(run.exit_ok) << run.output;
  const std::pair<std::string, std::string> expected[] = {
      // a name of four hexadecimal groups, logged as added
      {"start", "True True"},
      // a text frame with exactly these members, an INFO line
      {"event", "True ['jsonrpc', 'method', 'params'] 2.0 /notify/log_event 2 [3] True"},
      {"msgpack", "True True /notify/log_event"},
      // never given: an empty reply; a number and nothing: invalid parameters
      {"stop cases", "0 False -32602 -32602"},
      {"bridge", "-32600 True"},
      // nothing heard after its own stop
      {"stopped", "0 False True 0"},
      {"application", "True"},
      // the last line arrives, the older ones that waited too long do not; every line logged
      {"bounded", "True True True"},
      {"close", "True"},
      // refused with a WARNING, no sink
      {"remote", "True -32008 True True"},
      {"feedback", "True True True"},
  };
  for (const auto& [label, value] : expected) EXPECT_EQ(run.line_of(label), value) << label << "\n" << run.output;
  EXPECT_EQ(run.output.find("Traceback"), std::string::npos) << run.output;
}

// stop_logging removes streams only: the application's own sink stays.
TEST(LogStreams, StopLeavesOtherSinks) {
  int heard = 0;
  kavrone::log::init("log-stream-test");
  kavrone::log::add_sink("application", [&heard](kavrone::log::level_t, const std::string&) { ++heard; });
  kavrone::error_t stopped = kavrone::error_t::unexpected;
  server::log_streams::stop("application", [&stopped](kavrone::error_t status) { stopped = status; });
  KLOG_ERROR("after the stop");
  kavrone::log::remove_sink("application");
  EXPECT_EQ(stopped, kavrone::error_t::ok);
  EXPECT_GE(heard, 1);
  EXPECT_EQ(server::log_streams::count(), 0u);
}

}  // namespace
