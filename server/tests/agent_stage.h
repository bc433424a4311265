#pragma once
// A real master beside an in-process server::agent for the agent's tests: olvaned --master
// and the agent share a network namespace of the test's own (the program runs itself there)
// with a private D-Bus without Avahi, one site key, and the agent's hosts file naming
// 127.0.0.1. The agent learns every write as it comes back by synchronisation, so the
// helpers below wait for its own copy of a row. The beacon tool named by OLVANE_BEACON_TOOL
// is missing until a test writes one into files().

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "cups_scheduler.h"
#include "kavrone/application.h"
#include "kavrone/machine.h"
#include "libolvane/auth_token.h"
#include "libolvane/service.h"
#include "log_capture.h"
#include "loop_support.h"
#include "namespace_rerun.h"
#include "olvaned_process.h"
#include "peer_process.h"
#include "program_peer.h"

namespace server::test {

// A token of the site's for `user`, valid for `valid` from now (negative: expired that long
// ago).
inline std::string site_token(std::uint64_t user, std::chrono::seconds valid, bool administrator = false) {
  const auto expiry = olvane::auth_token::now() + valid.count() * olvane::auth_token::ticks_per_second;
  return olvane::auth_token(user, administrator, kavrone::ip::address::v4_any(), kavrone::ip::address::v4_any(),
                            expiry)
      .to_string();
}

inline void write_file(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

class agent_stage {
public:
  // `tag` names the temporary folders and keys; `options` follow "--agent" on the agent's
  // command line.
  agent_stage(const std::string& tag, std::vector<std::string> options)
      : options_(std::move(options)),
        master_state_("olvane-" + tag + "-master-"),
        agent_state_("olvane-" + tag + "-agent-"),
        files_("olvane-" + tag + "-files-") {
    ::setenv("OLVANE_SITE_KEY", (tag + "-test-site-key-0123456789").c_str(), 1);
    ::setenv("OLVANE_TOKEN_KEY", (tag + "-test-token-key").c_str(), 1);
    ::setenv("OLVANE_DATABASE_KEY", (tag + "-test-database-key").c_str(), 1);
    ::setenv("OLVANE_API_KEY", (tag + "-test-api-key").c_str(), 1);
    ::setenv("OLVANE_BEACON_TOOL", missing_tool().c_str(), 1);
  }
  ~agent_stage() {
    stop_master();
    if (bus_ > 0) ::kill(bus_, SIGTERM);
  }
  agent_stage(const agent_stage&) = delete;
  agent_stage& operator=(const agent_stage&) = delete;

  // Empty when both run and the agent has set itself up and has its own service; else what
  // went wrong.
  std::string start() {
    bus_ = cups_test::private_bus();
    if (bus_ == 0) return "no private D-Bus";
    master_ = std::make_unique<kavrone::test::program_peer>(
        std::vector<std::string>{"/usr/bin/env", "STATE_DIRECTORY=" + master_state_.path(), OLVANED_PATH, "--master",
                                 "--log-throttle", "0", "--log-markers", "server.daemon"},
        false, true);
    if (!kavrone::test::pump_until([this] { return master_line("running...") || master_->done; },
                                   std::chrono::seconds(300)) ||
        master_->done)
      return "the master did not start:\n" + master_output();

    const std::string data = agent_state_.path() + "/olvane";
    ::mkdir(data.c_str(), 0700);
    write_file(data + "/hosts.json", "[\"127.0.0.1\"]", 0600);
    ::setenv("STATE_DIRECTORY", agent_state_.path().c_str(), 1);
    kavrone::log::init("olvane-agent-test");
    if (!parse(options_)) return "the command line does not parse";
    // Never destroyed: the process ends with it, as olvaned's does.
    agent_ = new server::agent();
    if (agent_->construction_status() != kavrone::error_t::ok) return "the agent was not constructed";
    if (!kavrone::test::pump_until(
            [this] { return agent_->is_ready() && agent_->setup_runs() >= 1 && agent_->oid() != 0; },
            std::chrono::seconds(300)))
      return "the agent did not get ready: ready " + std::to_string(agent_->is_ready()) + ", set-up runs " +
             std::to_string(agent_->setup_runs()) + ", own oid " + std::to_string(agent_->oid());
    return "";
  }

  // Parses the agent's command line again with these options after "--agent": how a test
  // switches an option of the running agent.
  static bool parse(const std::vector<std::string>& options) {
    std::vector<const char*> argv = {"olvaned", "--agent", "--log-throttle", "0", "--log-markers", "server.agent"};
    for (const auto& o : options) argv.push_back(o.c_str());
    return kavrone::application::parse_command_line(static_cast<int>(argv.size()), argv.data());
  }

  void stop_master() {
    if (!master_ || master_->done) return;
    master_->kill();
    master_->wait_done();
  }

  server::agent& agent() { return *agent_; }
  kavrone::test::log_capture& log() { return capture_; }
  // A folder of the test's own for tools, plans and gates.
  const std::string& files() const { return files_.path(); }
  std::string missing_tool() const { return files_.path() + "/missing"; }
  std::string master_output() const {
    if (!master_) return {};
    if (master_->done) return master_->output;
    std::string so_far;
    for (const auto& line : master_->lines) so_far += line + "\n";
    return so_far;
  }

  olvane::host own_host() {
    olvane::host found;
    agent_->find_own_host([&found](const olvane::host& h) { found = h; });
    return found;
  }

private:
  bool master_line(const std::string& part) const {
    for (const auto& line : master_->lines)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }

  std::vector<std::string> options_;
  kavrone::test::log_capture capture_;
  kavrone::test::temp_dir master_state_;
  kavrone::test::temp_dir agent_state_;
  kavrone::test::temp_dir files_;
  pid_t bus_ = 0;
  std::unique_ptr<kavrone::test::program_peer> master_;
  server::agent* agent_ = nullptr;
};

// Runs `scenario` on a stage inside a network namespace of its own: the outer test starts
// this program again there, filtered to `name` and marked by the variable `inside_flag`; the
// inner run ends the process itself, leaving the agent (which the loop's callbacks still
// point to) as olvaned leaves it.
inline void run_on_stage(const char* inside_flag, const std::string& name, const std::string& tag,
                         const std::vector<std::string>& options, void (*scenario)(agent_stage&)) {
  if (std::getenv(inside_flag) != nullptr) {
    {
      agent_stage s(tag, options);
      const std::string failure = s.start();
      EXPECT_EQ(failure, "");
      if (failure.empty()) scenario(s);
      if (::testing::Test::HasFailure())
        std::fprintf(stderr, "--- the master's output ---\n%s\n", s.master_output().c_str());
    }
    end_rerun();
  }
  rerun_in_network_namespace(inside_flag, "1", name);
}

// The agent's copy of the service (name, type), if it has one.
inline std::optional<olvane::service> stored_service(const std::string& name, const dns::dname& type) {
  std::optional<olvane::service> found;
  olvane::service::select_by_name_and_type(name, type, [&found](const olvane::service& s) { found = s; });
  return found;
}

// What a promise of the agent settled with; `settled` false when it did not in time.
struct settlement {
  bool settled = false;
  bool rejected = false;
  kavrone::error_t value = kavrone::error_t::ok;
  kavrone::error_t failure = kavrone::error_t::ok;
};

inline settlement settle(server::agent::promise_t p) {
  auto o = std::make_shared<settlement>();
  p.then(
      [o](kavrone::error_t&& e) {
        o->settled = true;
        o->value = e;
      },
      [o](std::error_code ec) {
        o->settled = true;
        o->rejected = true;
        o->failure = kavrone::to_error_t(ec);
      });
  kavrone::test::pump_until([o] { return o->settled; }, std::chrono::seconds(120));
  return *o;
}

}  // namespace server::test
