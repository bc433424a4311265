#include "helper/helper.h"

#include <memory>
#include <mutex>

#include "kavrone/error.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "libolvane/helper_status.h"
#include "markers.h"

namespace server {

namespace {

// What one launch keeps while its child runs: the value the parser fills, and the parser.
struct launch_state {
  kavrone::any result;
  kavrone::json::parser parser{result};
  helper::value_callback on_value;
  helper::end_callback on_end;
  bool ended = false;
};

constexpr auto internal_error = static_cast<std::int32_t>(kavrone::error_t::internal_error);

}  // namespace

helper& helper::instance() {
  // The constructor is protected, so the instance is a local subclass.
  struct process_helper final : helper {
    process_helper() : helper(kavrone::path::folder_name(kavrone::path::self()) + kavrone::path(program_name)) {}
  };
  static process_helper the_helper;
  return the_helper;
}

std::int32_t helper::status_of(std::int32_t exit_code) noexcept {
  if (exit_code < 0) return exit_code;
  return olvane::helper_status::error_code_of(exit_code);
}

void helper::launch(const std::string& program, const std::vector<std::string>& arguments,
                    const environment_t& environment, const std::string& working_folder, input_source input,
                    value_callback on_value, end_callback on_end, std::chrono::milliseconds timeout) {
  environment_t full;
  full.reserve(environment.size() + 2);
  full.emplace_back("OLVANE_SYSTEM_SERVICE", "1");
  full.emplace_back("OLVANE_LOG_LEVEL", std::to_string(kavrone::log::level()));
  full.insert(full.end(), environment.begin(), environment.end());

  auto state = std::make_shared<launch_state>();
  state->on_value = std::move(on_value);
  state->on_end = std::move(on_end);
  // The handler runs inside parser.process, so it reaches the state through a raw pointer:
  // a shared one would keep the state alive through its own member.
  launch_state* raw = state.get();
  state->parser.handler = [raw](kavrone::any& value) {
    KLOG_CAT(markers::helper, "%", value);  // operator<< hides secret members
    const kavrone::any copy = value;
    if (raw->on_value) raw->on_value(copy);
  };

  auto output = [state](const kavrone::buffer& chunk) {
    // The size only: the output carries account and job data.
    KLOG_CAT(markers::helper, "helper output: % bytes", chunk.size());
    state->parser.process(chunk.data(), chunk.size());
  };
  auto ended = [state](std::int32_t code) {
    if (state->ended) return;
    state->ended = true;
    if (state->on_end) state->on_end(status_of(code));
  };

  std::int32_t pid = 0;
  const bool started =
      kavrone::process::create(program, arguments, full, working_folder, pid, std::move(input), output, ended, timeout);
  // An empty path is refused without an exit call; every launch still ends exactly once.
  if (!started && !state->ended) ended(internal_error);
}

void helper::launch(const std::vector<std::string>& arguments, const environment_t& environment, input_source input,
                    value_callback on_value, end_callback on_end, std::chrono::milliseconds timeout) const {
  launch(program_.string(), arguments, environment, kavrone::path::folder_name(program_).string(), std::move(input),
         std::move(on_value), std::move(on_end), timeout);
}

}  // namespace server
