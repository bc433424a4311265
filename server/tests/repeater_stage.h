#pragma once
// The repeater's program scenarios as their tests run them: a python3 scenario on the
// namespaces of repeater_netns.py, under `unshare -n` as root, with one site key (and token,
// database and API keys) per scenario named after it. The scenario prints "label value" lines
// that the test compares; a line "mint USER ADMIN SECONDS" asks the test for a token of the
// site (it alone holds the site key's signature code), answered on the scenario's standard
// input.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "agent_stage.h"
#include "peer_process.h"
#include "program_peer.h"

namespace server::test {

// The keys of scenario `name`: each different, none the built-in default.
inline void use_scenario_keys(const std::string& name) {
  ::setenv("OLVANE_SITE_KEY", (name + "-test-site-key-0123456789").c_str(), 1);
  ::setenv("OLVANE_TOKEN_KEY", (name + "-test-token-key").c_str(), 1);
  ::setenv("OLVANE_DATABASE_KEY", (name + "-test-database-key").c_str(), 1);
  ::setenv("OLVANE_API_KEY", (name + "-test-api-key").c_str(), 1);
}

// Runs SERVER_TEST_DIR/<script> with olvaned, a state folder and `more` arguments, answers its
// "mint" lines, and waits for its end (up to `limit`). Null, after a test failure, when it did not end.
inline std::unique_ptr<kavrone::test::program_peer> run_repeater_scenario(const std::string& script,
                                                                          const std::string& state,
                                                                          const std::vector<std::string>& more,
                                                                          std::chrono::seconds limit) {
  std::vector<std::string> words = {"/usr/bin/unshare", "-n", "/bin/sh", "-c",
                                    "ip link set lo up && exec \"$0\" \"$@\"", "/usr/bin/python3",
                                    std::string(SERVER_TEST_DIR) + "/" + script, OLVANED_PATH, state};
  words.insert(words.end(), more.begin(), more.end());
  auto run = std::make_unique<kavrone::test::program_peer>(words, true, true);
  std::size_t seen = 0;
  const bool ended = kavrone::test::pump_until(
      [&] {
        for (; seen < run->lines.size(); ++seen) {
          const std::string& line = run->lines[seen];
          if (line.rfind("mint ", 0) != 0 || line == "mint end") continue;
          std::istringstream asked(line.substr(5));
          std::uint64_t user = 0;
          int administrator = 0;
          std::int64_t seconds = 0;
          asked >> user >> administrator >> seconds;
          run->send(site_token(user, std::chrono::seconds(seconds), administrator != 0));
        }
        return run->done;
      },
      limit);
  if (!ended) {
    ADD_FAILURE() << script << " did not end\n" << run->output;
    return nullptr;
  }
  return run;
}

// The scenario ended well and printed each label with its value, and no python traceback.
inline void expect_findings(const kavrone::test::program_peer& run,
                            const std::vector<std::pair<std::string, std::string>>& expected) {
  EXPECT_TRUE(run.exit_ok) << run.output;
  for (const auto& [label, value] : expected) EXPECT_EQ(run.line_of(label), value) << label << "\n" << run.output;
  EXPECT_EQ(run.output.find("Traceback"), std::string::npos) << run.output;
}

}  // namespace server::test
