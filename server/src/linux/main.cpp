// olvaned: the server program. The first argument picks what it does: a service command
// (--install, --remove, --start, --stop, --restart, --tidy, --scm) or, for anything else, a
// console run of the role its switch names.
//
// Exit status: 0 when the command or the run ended well (also without a role switch: there
// is nothing to run), 1 when it failed, 2 with a usage message for a command line it does
// not take.

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "../daemon.h"
#include "../folders.h"
#include "../options.h"
#include "kavrone/application.h"
#include "kavrone/log.h"
#include "kavrone/path.h"
#include "service.h"

namespace {

constexpr const char* usage_text =
    "usage: olvaned [--install | --remove | --scm] --master|--repeater|--agent [--port N] [--group NAME]\n"
    "               [--demo] [--document-root FOLDER] [--no-quick-login] [--log-level N] [--log-markers LIST]\n"
    "               [--unset-log-markers LIST] [--log-throttle N]\n"
    "       olvaned --start | --stop | --restart --master|--repeater|--agent\n"
    "       olvaned --tidy";

int usage(const std::string& reason) {
  std::cerr << "olvaned: " << reason << "\n" << usage_text << std::endl;
  return 2;
}

bool is_option_word(std::string_view word) { return word.size() >= 2 && word[0] == '-' && word[1] == '-'; }

// Checks the words the way the parser reads them, so that nothing is skipped unnoticed,
// then fills the options. An empty text when the command line is good, else the reason.
std::string parse(const std::vector<const char*>& argv) {
  const auto& registry = kavrone::application::option::registry();
  int roles = 0;
  for (std::size_t i = 1; i < argv.size();) {
    const std::string word = argv[i];
    if (!is_option_word(word)) return "unexpected value '" + word + "'";
    const auto found = registry.find(word);
    if (found == registry.end()) return "unknown option '" + word + "'";
    if (server::service::find_role(word)) ++roles;
    const std::size_t wanted = found->second->number_of_arguments();
    std::size_t taken = 0;
    while (taken < wanted && i + 1 + taken < argv.size() && !is_option_word(argv[i + 1 + taken])) ++taken;
    if (taken < wanted) return "option '" + word + "' needs " + std::to_string(wanted) + " value(s)";
    i += 1 + taken;
  }
  if (roles > 1) return "one role switch at a time";
  if (!kavrone::application::parse_command_line(static_cast<int>(argv.size()), argv.data()))
    return "the command line does not parse";
  return server::options::check_values();
}

int run_role(const std::vector<const char*>& argv, bool under_systemd) {
  if (const std::string reason = parse(argv); !reason.empty()) return usage(reason);
  if (under_systemd) {
    server::service::quiet_console_under_journal();
    server::service::handle_stop_signals([] { server::service::notify("STOPPING=1"); });
  } else {
    server::service::handle_stop_signals();
  }
  std::function<void()> started;
  if (under_systemd) started = [] { server::service::notify("READY=1"); };
  return server::daemon::launch(std::move(started)) == kavrone::error_t::ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<const char*> arguments(argv, argv + argc);
  kavrone::log::init(server::service::name_for(argc, argv));
  server::service::handle_fatal_signals();

  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "--install" || command == "--remove") {
    if (argc < 3) return usage("invalid command line parameters");
    if (!server::service::find_role(argv[2])) return usage("no artifact named " + std::string(argv[2]));
    if (const std::string reason = parse(arguments); !reason.empty()) return usage(reason);
    if (command == "--install") return server::service::install(argc, argv);
    kavrone::log::remove_event_source(server::service::name_for(argc, argv));
    return server::service::remove(argc, argv);
  }
  if (command == "--start" || command == "--stop" || command == "--restart") {
    if (const std::string reason = parse(arguments); !reason.empty()) return usage(reason);
    return server::service::control(command.substr(2), server::service::name_for(argc, argv));
  }
  if (command == "--tidy") {
    if (const std::string reason = parse(arguments); !reason.empty()) return usage(reason);
    const kavrone::path root = kavrone::path::app_data();
    if (root.empty()) return 1;
    return server::folders::tidy(root) == kavrone::error_t::ok ? 0 : 1;
  }
  if (command == "--scm") {
    if (argc < 3 || !server::service::find_role(argv[2]))
      return usage("unknown switch " + std::string(argc < 3 ? "" : argv[2]));
    // The parser never sees "--scm": it is no option.
    std::vector<const char*> rest;
    for (const char* word : arguments)
      if (std::string_view(word) != "--scm") rest.push_back(word);
    return run_role(rest, true);
  }
  return run_role(arguments, false);
}
