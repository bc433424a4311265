// The application base, the option registry and the command-line parser.
#include "kavrone/application.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <vector>

#include "kavrone/log.h"

namespace kavrone {

// ---------------------------------------------------------------------------------------
// options

application::option::option(std::string name, int number_of_arguments)
    : name_(std::move(name)), number_of_arguments_(number_of_arguments > 0 ? number_of_arguments : 0) {
  registry()[name_] = this;
}

application::option::~option() {
  // Options are meant to live as long as the process; one that goes earlier must not be
  // left behind for the next parse to write into.
  auto& options = registry();
  const auto it = options.find(name_);
  if (it != options.end() && it->second == this) options.erase(it);
}

application::option::registry_t& application::option::registry() {
  // Made on first use, whether by the first option or the first parse. Every option finishes
  // its construction after it, so it outlives every option with static storage.
  static registry_t options;
  return options;
}

const std::string& application::option::string_at_index(std::size_t i) const noexcept {
  static const std::string empty;
  return i < values_.size() ? values_[i] : empty;
}

int application::option::int_at_index(std::size_t i) const {
  return i < values_.size() ? std::stoi(values_[i], nullptr, 10) : 0;
}

bool application::option::add_value(std::string value) {
  if (values_.size() >= number_of_arguments_) return false;
  values_.push_back(std::move(value));
  return true;
}

void application::option::reset() noexcept {
  is_set_ = false;
  values_.clear();
}

application::option& application::log_level_option() {
  static option option("--log-level", 1);
  return option;
}

application::option& application::log_markers_option() {
  static option option("--log-markers", 1);
  return option;
}

application::option& application::unset_log_markers_option() {
  static option option("--unset-log-markers", 1);
  return option;
}

application::option& application::log_throttle_option() {
  static option option("--log-throttle", 1);
  return option;
}

namespace {

// The runtime's own options are known to every parse, even one that runs before anything
// else has asked for them.
const struct register_runtime_options {
  register_runtime_options() {
    application::log_level_option();
    application::log_markers_option();
    application::unset_log_markers_option();
    application::log_throttle_option();
  }
} runtime_options;

bool looks_like_option(const std::string& arg) { return arg.size() >= 2 && arg[0] == '-' && arg[1] == '-'; }

// Arguments arrive as the process received them, already UTF-8; a missing entry counts as an
// empty word.
std::string argument(const char* const* argv, int i) {
  const char* arg = argv ? argv[i] : nullptr;
  return arg ? std::string(arg) : std::string();
}

log::options marker_options() {
  log::options opts;
  if (application::log_markers_option().is_set()) opts.markers = application::log_markers_option().string_at_index(0);
  if (application::unset_log_markers_option().is_set()) {
    opts.unset_markers = application::unset_log_markers_option().string_at_index(0);
  }
  return opts;
}

// Every option the program knows, in name order.
std::string usage(const std::string& program) {
  std::vector<const application::option*> known;
  for (const auto& [name, registered] : application::option::registry()) known.push_back(registered);
  std::sort(known.begin(), known.end(), [](auto* a, auto* b) { return a->name() < b->name(); });
  std::string text = "usage: " + program;
  for (const auto* option : known) {
    text += " [" + option->name();
    for (std::size_t k = 0; k < option->number_of_arguments(); ++k) text += " VALUE";
    text += "]";
  }
  return text;
}

// A program cannot start with a log level or throttle it cannot read; it says so the way
// command-line tools do, instead of letting the conversion's exception end it with an abort.
std::optional<std::int32_t> numeric_value_or_exit(const application::option& option, const std::string& program) {
  if (!option.is_set()) return std::nullopt;
  try {
    return option.int_at_index(0);
  } catch (const std::exception&) {
    std::fprintf(stderr, "%s: invalid value '%s' for option '%s': a decimal integer in the 32-bit range is expected\n%s\n",
                 program.c_str(), option.string_at_index(0).c_str(), option.name().c_str(), usage(program).c_str());
    std::fflush(stderr);
    std::exit(2);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// parsing

bool application::parse_command_line(int argc, const char* const* argv) {
  auto& options = option::registry();
  for (auto& [name, registered] : options) registered->reset();

  bool result = true;
  int i = 0;
  while (i < argc) {
    const std::string arg = argument(argv, i);
    if (!looks_like_option(arg)) {
      ++i;
      continue;
    }
    const auto found = options.find(arg);
    if (found == options.end()) {
      KLOG_ERROR("unknown option '%'", arg);
      result = false;
      break;
    }
    option& current = *found->second;
    current.is_set_ = true;
    int j = i + 1;
    for (; j < argc; ++j) {
      std::string value = argument(argv, j);
      if (looks_like_option(value)) break;
      if (!current.add_value(std::move(value))) {
        // One word too many: reported once, and the scan goes on from it, skipping it and
        // any further words that follow no option.
        KLOG_ERROR("syntax error for option '%'", current.name());
        result = false;
        break;
      }
    }
    if (current.values_.size() < current.number_of_arguments_) {
      KLOG_ERROR("syntax error for option '%'", current.name());
      result = false;
      break;
    }
    i = j;
  }

  log::apply_marker_options(marker_options());
  return result;
}

// ---------------------------------------------------------------------------------------
// the application object

application::application(std::string name) : name_(std::move(name)) {
  log::init(name_);
  shared = this;
  log::options opts = marker_options();
  opts.level = numeric_value_or_exit(log_level_option(), name_);
  opts.throttle = numeric_value_or_exit(log_throttle_option(), name_);
  log::apply_options(opts);
}

application::~application() {
  if (shared == this) shared = nullptr;
}

}  // namespace kavrone
