// olvaned: the server program. The first argument picks what it does: a service command
// (--install, --remove, --start, --stop, --restart, --tidy, --scm) or, for anything else, a
// console run of the role its switch names.
//
// Exit status: 0 when the command or the run ended well, 1 when it failed, 2 with a usage
// message for a command line it does not take (also one without a role switch: there is
// nothing to run, and a quiet 0 would hide a forgotten --master).

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "../daemon.h"
#include "../folders.h"
#include "../markers.h"
#include "../options.h"
#include "kavrone/application.h"
#include "kavrone/log.h"
#include "kavrone/path.h"
#include "service.h"

namespace {

using option = kavrone::application::option;

// The role switches this build runs, in the service table's order.
std::vector<std::string> built_roles() {
  const std::vector<std::string> made = server::daemon::factory::role_switches();
  std::vector<std::string> built;
  for (const auto& entry : server::service::roles())
    if (std::find(made.begin(), made.end(), entry.role_switch) != made.end()) built.emplace_back(entry.role_switch);
  return built;
}

std::string roles_text() {
  std::string text;
  for (const auto& role : built_roles()) text += (text.empty() ? "" : "|") + role;
  return text;
}

std::string usage_text() {
  const std::string roles = roles_text();
  return "usage: olvaned [--install | --remove | --scm] " + roles +
         " [--port N] [--group NAME]\n"
         "               [--demo] [--document-root FOLDER] [--no-quick-login] [--log-level N] [--log-markers LIST]\n"
         "               [--unset-log-markers LIST] [--log-throttle N]\n"
         "               --master only: [--dump DATA_FILE] [--reset-admin-password] [--set-proxy URL]\n"
         "               [--no-run] [--advertise-wan-address]\n"
         "               --agent only: [--directory-provider] [--print-provider] [--vesper-queue]\n"
         "       olvaned --start | --stop | --restart " +
         roles +
         "\n"
         "       olvaned --tidy";
}

int usage(const std::string& reason) {
  std::cerr << "olvaned: " << reason << "\n" << usage_text() << std::endl;
  return 2;
}

// What a service command misses: "--install needs a role switch right after it (--master)".
std::string role_needed(const std::string& command, bool right_after) {
  return command + " needs a role switch" + (right_after ? " right after it" : "") + " (" + roles_text() + ")";
}

bool is_option_word(std::string_view word) { return word.size() >= 2 && word[0] == '-' && word[1] == '-'; }

bool has_role_switch(const std::vector<const char*>& argv) {
  return std::any_of(argv.begin() + 1, argv.end(), [](const char* word) { return server::service::find_role(word); });
}

// The role switches first: a word that starts with "--" is never a value, so they can be
// judged before anything else, and a second one or one of a role this build lacks is the
// clearer reason even when other words are wrong too.
std::string check_roles(const std::vector<const char*>& argv) {
  std::vector<std::string> given;
  for (std::size_t i = 1; i < argv.size(); ++i)
    if (server::service::find_role(argv[i])) given.emplace_back(argv[i]);
  if (given.size() > 1) {
    std::string listed;
    for (const auto& role : given) listed += (listed.empty() ? "" : ", ") + role;
    return "one role switch at a time: each process runs one role (" + listed + ")";
  }
  const auto built = built_roles();
  if (!given.empty() && std::find(built.begin(), built.end(), given.front()) == built.end())
    return "the " + given.front().substr(2) + " role is not built yet: this build runs " + roles_text();
  // An option of one role given to another would be taken and silently not used.
  struct role_only {
    const char* role;
    std::vector<std::string_view> options;
  };
  static const std::vector<role_only> role_options = {
      {"--master", {"--dump", "--reset-admin-password", "--set-proxy", "--no-run", "--advertise-wan-address"}},
      {"--agent", {"--directory-provider", "--print-provider", "--vesper-queue"}},
  };
  for (std::size_t i = 1; i < argv.size(); ++i) {
    for (const auto& entry : role_options) {
      if (std::find(entry.options.begin(), entry.options.end(), argv[i]) == entry.options.end()) continue;
      if (!given.empty() && given.front() != entry.role)
        return std::string(argv[i]) + " is an option of " + entry.role + ", not of " + given.front();
    }
  }
  return {};
}

// Checks the words the way the parser reads them, so that nothing is skipped unnoticed,
// then fills the options. An empty text when the command line is good, else the reason.
std::string parse(const std::vector<const char*>& argv) {
  if (std::string reason = check_roles(argv); !reason.empty()) return reason;
  const auto& registry = option::registry();
  std::vector<std::string> with_values;
  for (std::size_t i = 1; i < argv.size();) {
    const std::string word = argv[i];
    if (!is_option_word(word)) return "unexpected value '" + word + "'";
    const auto found = registry.find(word);
    if (found == registry.end()) return "unknown option '" + word + "'";
    const std::size_t wanted = found->second->number_of_arguments();
    std::size_t taken = 0;
    while (taken < wanted && i + 1 + taken < argv.size() && !is_option_word(argv[i + 1 + taken])) ++taken;
    if (taken < wanted) return "option '" + word + "' needs " + std::to_string(wanted) + " value(s)";
    // The parser would keep the first value and fail on the second: which one was meant is
    // a guess. A switch given twice is merely set.
    if (wanted > 0) {
      if (std::find(with_values.begin(), with_values.end(), word) != with_values.end())
        return "option '" + word + "' is given more than once";
      with_values.push_back(word);
    }
    i += 1 + taken;
  }
  // The parser creates the markers its lists name, so what exists is taken before.
  const auto known_markers = server::markers::existing_paths();
  if (!kavrone::application::parse_command_line(static_cast<int>(argv.size()), argv.data()))
    return "the command line does not parse";
  if (std::string reason = server::options::check_values(); !reason.empty()) return reason;
  // The level takes effect when the role object is made; these warnings heed it already.
  const option& level = kavrone::application::log_level_option();
  if (!level.is_set() || level.int_at_index(0) >= kavrone::log::warning) {
    for (const option* list :
         {&kavrone::application::log_markers_option(), &kavrone::application::unset_log_markers_option()}) {
      if (list->is_set()) server::markers::warn_unknown_paths(list->name(), list->string_at_index(0), known_markers);
    }
  }
  return {};
}

// Bare olvaned says what it needs; otherwise the first option names what was meant for a role.
std::string nothing_to_run(const std::vector<const char*>& argv) {
  if (argv.size() < 2) return "nothing to run: name a role switch (" + roles_text() + ")";
  return std::string(argv[1]) + " needs a role switch (" + roles_text() + ")";
}

int run_role(const std::vector<const char*>& argv, bool under_systemd) {
  if (const std::string reason = parse(argv); !reason.empty()) return usage(reason);
  if (!has_role_switch(argv)) return usage(nothing_to_run(argv));
  if (under_systemd) {
    server::service::quiet_console_under_journal();
    server::service::handle_stop_signals([] { server::service::notify("STOPPING=1"); });
  } else {
    server::service::handle_stop_signals();
  }
  std::function<void()> started;
  if (under_systemd) started = [] { server::service::notify("READY=1"); };
  // The run loop writes a turn's log lines together rather than one system call each.
  kavrone::log::set_console_holding(true);
  return server::daemon::launch(std::move(started)) == kavrone::error_t::ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<const char*> arguments(argv, argv + argc);
  kavrone::log::init(server::service::name_for(argc, argv));
  server::service::handle_fatal_signals();

  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "--install" || command == "--remove") {
    if (argc < 3) return usage("invalid command line parameters: " + role_needed(command, true));
    if (!server::service::find_role(argv[2]))
      return usage("no artifact named " + std::string(argv[2]) + ": " + role_needed(command, true));
    if (const std::string reason = parse(arguments); !reason.empty()) return usage(reason);
    if (command == "--install") return server::service::install(argc, argv);
    kavrone::log::remove_event_source(server::service::name_for(argc, argv));
    return server::service::remove(argc, argv);
  }
  if (command == "--start" || command == "--stop" || command == "--restart") {
    if (const std::string reason = parse(arguments); !reason.empty()) return usage(reason);
    // Without one there is no service to address: "olvane-server" names none we install.
    if (!has_role_switch(arguments)) return usage(role_needed(command, false));
    return server::service::control(command.substr(2), server::service::name_for(argc, argv));
  }
  if (command == "--tidy") {
    if (const std::string reason = parse(arguments); !reason.empty()) return usage(reason);
    const kavrone::path root = kavrone::path::app_data();
    if (root.empty()) return 1;
    return server::folders::tidy(root) == kavrone::error_t::ok ? 0 : 1;
  }
  if (command == "--scm") {
    if (argc < 3) return usage(role_needed(command, true));
    if (!server::service::find_role(argv[2]))
      return usage("unknown switch " + std::string(argv[2]) + ": " + role_needed(command, true));
    // The parser never sees "--scm": it is no option.
    std::vector<const char*> rest;
    for (const char* word : arguments)
      if (std::string_view(word) != "--scm") rest.push_back(word);
    return run_role(rest, true);
  }
  return run_role(arguments, false);
}
