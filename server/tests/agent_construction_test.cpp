// The agent as it is built, in-process: in a forked child with a network namespace of its own
// (its front door opens listeners on every interface) and without a master, so that only
// construction and the bindings it makes ready are seen. The program tests
// (agent_role_netns_test) cover the agent with its master.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "child_support.h"
#include "kavrone/application.h"
#include "kavrone/machine.h"
#include "libipp/server.h"
#include "log_capture.h"
#include "loop_support.h"
#include "peer_process.h"

namespace {

using kavrone::test::in_child;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// An agent under `state` with the words after "olvaned"; null when it did not construct.
// Never destroyed: the child ends with it, as the program does.
server::agent* start_agent(const kavrone::test::temp_dir& state, std::vector<const char*> words) {
  ::setenv("STATE_DIRECTORY", state.path().c_str(), 1);
  ::setenv("OLVANE_SITE_KEY", "agent-construction-site-key-0123456789", 1);
  // Browsing must never reach the machine's Avahi.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  words.insert(words.begin(), "olvaned");
  if (!kavrone::application::parse_command_line(static_cast<int>(words.size()), words.data())) return nullptr;
  auto* a = new server::agent();
  return a->construction_status() == kavrone::error_t::ok ? a : nullptr;
}

TEST(AgentConstruction, WithoutGroupTheMachineNamesItOnItsOwnPort) {
  in_child(true, []() -> std::string {
    kavrone::test::temp_dir state("olvane-agent-construction-");
    server::agent* a = start_agent(state, {"--agent"});
    if (a == nullptr) return "the agent did not construct";
    if (!server::agent::agent_option().is_set()) return "--agent not set";
    if (a->type() != olvane::role::agent) return "type is not 3";
    if (a->instance_name() != kavrone::machine::self().display_name()) return "name " + a->instance_name();
    if (!a->group().empty()) return "group " + a->group();
    if (a->binder::type() != olvane::master_service_type()) return "target " + a->binder::type().to_string(true);
    if (a->port() != 9631) return "port " + std::to_string(a->port());

    // agent.conf exists before anything reads it, as an empty object only root may read.
    const std::string conf = a->configuration_file();
    if (conf != state.path() + "/olvane/conf/agent.conf") return "configuration file " + conf;
    struct stat st {};
    if (::stat(conf.c_str(), &st) != 0) return "no agent.conf";
    if ((st.st_mode & 0777) != 0600) return "agent.conf mode " + std::to_string(st.st_mode & 0777);
    if (read_file(conf) != "{}") return "agent.conf holds " + read_file(conf);

    // The IPP server spools where the daemon cleans once the agent serves.
    a->setup_complete_bindings();
    const auto& ipp_server = ipp::server::instance();
    if (!ipp_server.spool_folder_handler) return "no spool folder handler";
    if (ipp_server.spool_folder_handler().string() != a->spool()) return "spool folder differs";
    return "";
  });
}

TEST(AgentConstruction, AGroupNamesItAndTakesAFreePort) {
  in_child(true, []() -> std::string {
    kavrone::test::temp_dir state("olvane-agent-construction-group-");
    server::agent* a = start_agent(state, {"--agent", "--group", "blob"});
    if (a == nullptr) return "the agent did not construct";
    if (a->instance_name() != "blob") return "name " + a->instance_name();
    if (a->group() != "blob") return "group " + a->group();
    if (a->binder::type() != olvane::master_service_type()) return "target " + a->binder::type().to_string(true);
    if (a->port() == 0 || a->port() == 9631) return "port " + std::to_string(a->port());
    // The group's folder keeps its agent.conf apart from the machine's own agent.
    if (a->configuration_file() != state.path() + "/olvane/blob/conf/agent.conf")
      return "configuration file " + a->configuration_file();
    return "";
  });
}

// An agent.conf that is there already is the administrator's: construction leaves it as it is.
TEST(AgentConstruction, AnExistingConfigurationIsKept) {
  in_child(true, []() -> std::string {
    kavrone::test::temp_dir state("olvane-agent-construction-kept-");
    const std::string folder = state.path() + "/olvane/conf";
    if (::mkdir((state.path() + "/olvane").c_str(), 0700) != 0 || ::mkdir(folder.c_str(), 0700) != 0)
      return "cannot make the folders";
    const std::string text = R"({"plugins": {"directory": []}})";
    std::ofstream(folder + "/agent.conf") << text;
    server::agent* a = start_agent(state, {"--agent"});
    if (a == nullptr) return "the agent did not construct";
    if (read_file(a->configuration_file()) != text) return "agent.conf became " + read_file(a->configuration_file());
    return "";
  });
}

// A service row names the program every agent would run as root: the agent runs a provider's
// command only when the row's definition is one of its own (what its last set-up read), and
// runs its own copy of it.
TEST(AgentConstruction, OnlyItsOwnDefinitionsRun) {
  in_child(true, []() -> std::string {
    kavrone::test::temp_dir state("olvane-agent-own-definitions-");
    server::agent* a = start_agent(state, {"--agent"});
    if (a == nullptr) return "the agent did not construct";
    const std::string script = state.path() + "/users.sh";
    std::ofstream(script) << "#!/bin/sh\nprintf '{\"args\":\"%s\"}' \"$*\"\n";
    ::chmod(script.c_str(), 0700);

    kavrone::any own = kavrone::any::object();
    own["name"] = "Acme";
    kavrone::any lookup = kavrone::any::object();
    lookup["path"] = script;
    kavrone::any args = kavrone::any::array();
    args.push_back("list");
    lookup["args"] = args;
    own["lookup_users"] = lookup;
    kavrone::any definitions = kavrone::any::array();
    definitions.push_back(own);
    // No master answers the writes this makes: only the definitions it holds matter here.
    a->setup_plugins(definitions, server::agent::directory_provider_type());

    struct outcome {
      bool ended = false;
      std::int32_t status = 0;
      std::vector<std::string> values;
    };
    const auto run = [a](const kavrone::any& plugin, const dns::dname& type) {
      olvane::service provider("Acme@test", type, 9631);
      provider["plugin"] = plugin;
      auto result = std::make_shared<outcome>();
      a->run_plugin_command(
          provider, "lookup_users", {"extra"}, nullptr,
          [result](const kavrone::any& value) { result->values.push_back(value["args"].to_string()); },
          [result](std::int32_t status) {
            result->ended = true;
            result->status = status;
          });
      kavrone::test::pump_until([result] { return result->ended; });
      return *result;
    };

    const outcome ran = run(own, server::agent::directory_provider_type());
    if (!ran.ended || ran.status != 0) return "own definition ended with " + std::to_string(ran.status);
    if (ran.values != std::vector<std::string>{"list extra"}) return "own definition printed something else";

    kavrone::any other = own;
    other["lookup_users"]["path"] = "/bin/touch";
    kavrone::test::log_capture capture;
    const outcome refused = run(other, server::agent::directory_provider_type());
    if (refused.status != static_cast<std::int32_t>(kavrone::error_t::permission_denied))
      return "another program ended with " + std::to_string(refused.status);
    const auto errors = capture.errors();
    if (std::none_of(errors.begin(), errors.end(), [](const std::string& line) {
          return line.find("plugin Acme is not this agent's own") != std::string::npos;
        }))
      return "no ERROR naming the plugin";
    // Held for directories, the definition is no print provider of this agent.
    const outcome wrong_type = run(own, server::agent::print_provider_type());
    if (wrong_type.status != static_cast<std::int32_t>(kavrone::error_t::permission_denied))
      return "a print provider ran a directory definition";
    // An operation the definition lacks starts nothing.
    kavrone::any missing = own;
    const outcome absent = [&] {
      olvane::service provider("Acme@test", server::agent::directory_provider_type(), 9631);
      provider["plugin"] = missing;
      auto result = std::make_shared<outcome>();
      a->run_plugin_command(provider, "authenticate_user", {}, nullptr, [](const kavrone::any&) {},
                            [result](std::int32_t status) {
                              result->ended = true;
                              result->status = status;
                            });
      kavrone::test::pump_until([result] { return result->ended; });
      return *result;
    }();
    if (absent.status != static_cast<std::int32_t>(kavrone::error_t::not_exist))
      return "a missing command ended with " + std::to_string(absent.status);
    return "";
  });
}

}  // namespace
