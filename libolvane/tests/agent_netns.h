#pragma once
// What the namespace tests of olvane_agent_peer against agent_master.py share: the loopback
// brought up, the token the master issues, and the two programs started and ready. The test
// targets define OLVANE_TEST_DIR (the master's script) and OLVANE_PEER_DIR (the agent).

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavrone/ip.h"
#include "libolvane/auth_token.h"
#include "peer_process.h"
#include "program_peer.h"

namespace olvane::test {

// Empty once the namespace's loopback is up, else why not.
inline std::string set_up_loopback() {
  try {
    kavrone::test::run_peer({"ip", "link", "set", "lo", "up"});
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return {};
}

// The token the master issues: user 45, an administrator (as a master's machine tokens are,
// and as a role requires), for the loopback, valid an hour.
inline olvane::auth_token issued_agent_token() {
  const auto expires = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                           .count();
  return olvane::auth_token(45, true, kavrone::ip::address::v4_loopback(), kavrone::ip::address::v4_any(),
                            expires * 10'000'000);
}

// agent_master.py issuing `token`, with its options, once it said READY; null if it did not.
inline std::unique_ptr<kavrone::test::program_peer> start_agent_master(const std::string& token,
                                                                       const std::vector<std::string>& options) {
  std::vector<std::string> args{"/usr/bin/python3", std::string(OLVANE_TEST_DIR) + "/agent_master.py", token};
  args.insert(args.end(), options.begin(), options.end());
  auto peer = std::make_unique<kavrone::test::program_peer>(args, true, true);
  return peer->next("READY").empty() ? nullptr : std::move(peer);
}

// olvane_agent_peer with these log markers and arguments, once it said its port; null if it
// did not.
inline std::unique_ptr<kavrone::test::program_peer> start_agent_peer(const std::string& markers,
                                                                     const std::vector<std::string>& extra) {
  std::vector<std::string> args{std::string(OLVANE_PEER_DIR) + "/olvane_agent_peer", "--log-markers", markers};
  args.insert(args.end(), extra.begin(), extra.end());
  auto peer = std::make_unique<kavrone::test::program_peer>(args, true, true);
  return peer->next("port ").empty() ? nullptr : std::move(peer);
}

}  // namespace olvane::test
