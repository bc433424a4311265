#include "helper/helper.h"

#include <dirent.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

namespace {

helper::environment_t child_environment(const helper::environment_t& environment) {
  helper::environment_t full;
  full.reserve(environment.size() + 2);
  full.emplace_back("OLVANE_SYSTEM_SERVICE", "1");
  full.emplace_back("OLVANE_LOG_LEVEL", std::to_string(kavrone::log::level()));
  full.insert(full.end(), environment.begin(), environment.end());
  return full;
}

std::shared_ptr<launch_state> make_state(helper::value_callback on_value, helper::end_callback on_end) {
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
  return state;
}

kavrone::process::output_handler output_of(const std::shared_ptr<launch_state>& state) {
  return [state](const kavrone::buffer& chunk) {
    // The size only: the output carries account and job data.
    KLOG_CAT(markers::helper, "helper output: % bytes", chunk.size());
    state->parser.process(chunk.data(), chunk.size());
  };
}

// The task's arguments for a child started ahead of it, passed from the loop thread to the
// worker thread that writes the child's input; the worker waits here until they come.
class handoff {
public:
  // The first text given wins; an empty one ends a child that was not needed.
  void give(std::string text) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (input_) return;
      input_ = std::move(text);
    }
    given_.notify_all();
  }
  std::string wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    given_.wait(lock, [this] { return input_.has_value(); });
    return std::move(*input_);
  }

private:
  std::mutex mutex_;
  std::condition_variable given_;
  std::optional<std::string> input_;
};

// Whether a child lowered to the idle class can be given back the server's own scheduling:
// leaving it takes CAP_SYS_NICE, or a nice limit that reaches the server's nice value. Only a
// server of the normal class lends its children out; any other keeps them as it is.
bool can_idle_children() {
  static const bool can = [] {
    if (::sched_getscheduler(0) != SCHED_OTHER) return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) == 0 &&
        (data[CAP_TO_INDEX(CAP_SYS_NICE)].effective & CAP_TO_MASK(CAP_SYS_NICE)) != 0)
      return true;
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    rlimit limit{};
    if (errno != 0 || ::getrlimit(RLIMIT_NICE, &limit) != 0) return false;
    return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= static_cast<rlim_t>(20 - nice);
  }();
  return can;
}

// A child waiting for its task loads in the idle class: the system's other work, above all
// this server's own loop and the task children it follows, goes first, and the loading fills
// the time they wait for their peers. False when it stays as it was started.
bool lower_to_idle(std::int32_t pid) {
  if (!can_idle_children()) return false;
  const sched_param none{};
  return ::sched_setscheduler(pid, SCHED_IDLE, &none) == 0;
}

// Gives every thread of `pid` back the normal class (its nice value was kept): its task has come.
void restore_from_idle(std::int32_t pid) {
  const sched_param none{};
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* folder = ::opendir(tasks.c_str());
  if (folder == nullptr) {
    ::sched_setscheduler(pid, SCHED_OTHER, &none);
    return;
  }
  while (const dirent* entry = ::readdir(folder)) {
    const long tid = std::strtol(entry->d_name, nullptr, 10);
    // A thread that ended meanwhile (ESRCH) keeps nothing.
    if (tid > 0 && ::sched_setscheduler(static_cast<pid_t>(tid), SCHED_OTHER, &none) != 0 && errno != ESRCH)
      KLOG_WARNING("a helper's thread % keeps the idle class (%)", tid, errno);
  }
  ::closedir(folder);
}

// A child started ahead and not yet given a task.
struct ready_child {
  std::string program;
  std::string folder;
  std::chrono::milliseconds timeout{};
  std::chrono::steady_clock::time_point started;
  std::int32_t pid = 0;
  // Lowered to the idle class while it waits.
  bool idle = false;
  std::shared_ptr<handoff> input = std::make_shared<handoff>();
  std::shared_ptr<launch_state> state;
};

// The ready children, touched on the loop thread only, and never destroyed: the process's end
// releases them (below) after its other statics may be gone.
std::vector<std::shared_ptr<ready_child>>& ready_children() {
  static auto* children = new std::vector<std::shared_ptr<ready_child>>();
  return *children;
}

// Sends a waiting child away with an empty input. One still loading in the idle class gets the
// normal class first: on busy cores it would otherwise take its time to end, and the process's
// end waits for it.
void release(ready_child& child) {
  if (child.idle) restore_from_idle(child.pid);
  child.idle = false;
  child.input->give({});
}

void release_all() {
  for (const auto& child : ready_children()) release(*child);
  ready_children().clear();
}

// A waiting child holds a worker thread of the loop's pool, which the process's end joins:
// the waits are given an empty input before that.
void release_at_exit() {
  static const bool registered = [] { return std::atexit([] { release_all(); }) == 0; }();
  (void)registered;
}

void start_one_ready(const std::string& program, const std::string& folder, std::chrono::milliseconds timeout);

// Tops the waiting children of a kind up to helper::ready_depth: tasks that overlap more start
// children of their own.
void start_ready(const std::string& program, const std::string& folder, std::chrono::milliseconds timeout) {
  std::size_t waiting = 0;
  for (const auto& child : ready_children())
    if (child->program == program && child->folder == folder && child->timeout == timeout) ++waiting;
  for (; waiting < helper::ready_depth; ++waiting) {
    const std::size_t before = ready_children().size();
    start_one_ready(program, folder, timeout);
    // A child that could not start, or ended at once, is not tried again now.
    if (ready_children().size() == before) return;
  }
}

void start_one_ready(const std::string& program, const std::string& folder, std::chrono::milliseconds timeout) {
  auto child = std::make_shared<ready_child>();
  child->program = program;
  child->folder = folder;
  child->timeout = timeout;
  child->started = std::chrono::steady_clock::now();
  child->state = make_state(nullptr, nullptr);
  const std::chrono::milliseconds limit = timeout > std::chrono::milliseconds::max() - helper::max_ready_age
                                              ? std::chrono::milliseconds::max()
                                              : timeout + helper::max_ready_age;
  std::weak_ptr<ready_child> weak = child;
  auto ended = [state = child->state, input = child->input, weak](std::int32_t code) {
    input->give({});
    if (const auto self = weak.lock()) std::erase(ready_children(), self);
    if (state->ended) return;
    state->ended = true;
    // A child that ends before it was given a task answers nobody.
    if (state->on_end) state->on_end(helper::status_of(code));
  };
  release_at_exit();
  std::int32_t pid = 0;
  const bool started = kavrone::process::create(
      program, {std::string(helper::await_task_option)}, child_environment({}), folder, pid,
      [input = child->input] { return input->wait(); }, output_of(child->state), ended, limit);
  if (!started) {
    child->input->give({});
    return;
  }
  child->pid = pid;
  child->idle = lower_to_idle(pid);
  if (!child->state->ended) ready_children().push_back(std::move(child));
}

}  // namespace

void helper::launch(const std::string& program, const std::vector<std::string>& arguments,
                    const environment_t& environment, const std::string& working_folder, input_source input,
                    value_callback on_value, end_callback on_end, std::chrono::milliseconds timeout) {
  auto state = make_state(std::move(on_value), std::move(on_end));
  auto ended = [state](std::int32_t code) {
    if (state->ended) return;
    state->ended = true;
    if (state->on_end) state->on_end(status_of(code));
  };

  std::int32_t pid = 0;
  const bool started = kavrone::process::create(program, arguments, child_environment(environment), working_folder,
                                                pid, std::move(input), output_of(state), ended, timeout);
  // An empty path is refused without an exit call; every launch still ends exactly once.
  if (!started && !state->ended) ended(internal_error);
}

void helper::launch_ready(const std::string& program, const std::vector<std::string>& arguments,
                          const std::string& working_folder, value_callback on_value, end_callback on_end,
                          std::chrono::milliseconds timeout) {
  auto& ready = ready_children();
  std::shared_ptr<ready_child> taken;
  const auto found = std::find_if(ready.begin(), ready.end(), [&](const std::shared_ptr<ready_child>& c) {
    return c->program == program && c->folder == working_folder && c->timeout == timeout;
  });
  if (found != ready.end()) {
    taken = *found;
    ready.erase(found);
    if (std::chrono::steady_clock::now() - taken->started > max_ready_age) {
      release(*taken);
      taken.reset();
    }
  }
  // No argument, or one that the input could not carry (a NUL ends an argument there): as
  // launch takes them.
  const bool plain = arguments.empty() || std::any_of(arguments.begin(), arguments.end(), [](const std::string& a) {
                       return a.find('\0') != std::string::npos;
                     });
  if (taken && !plain) {
    std::string text;
    for (const std::string& a : arguments) {
      text += a;
      text += '\0';
    }
    // The next child is started once this one has said something or ended, not now: its start
    // would hold the loop (and, on a busy core, the CPU) while this task's arguments wait to
    // be written, and the caller usually has a wait of its own on what the first value sets off.
    auto next = std::make_shared<std::function<void()>>([program, working_folder, timeout] {
      start_ready(program, working_folder, timeout);
    });
    auto start_next = [next] {
      if (!*next) return;
      const auto start = std::move(*next);
      *next = nullptr;
      start();
    };
    taken->state->on_value = [on_value = std::move(on_value), start_next](const kavrone::any& value) {
      if (on_value) on_value(value);
      start_next();
    };
    taken->state->on_end = [on_end = std::move(on_end), start_next](std::int32_t status) {
      if (on_end) on_end(status);
      start_next();
    };
    if (taken->idle) restore_from_idle(taken->pid);
    taken->input->give(std::move(text));
    return;
  }
  if (taken) release(*taken);
  launch(program, arguments, {}, working_folder, nullptr, std::move(on_value), std::move(on_end), timeout);
  if (!program.empty()) start_ready(program, working_folder, timeout);
}

void helper::release_ready() { release_all(); }

std::size_t helper::ready_count() { return ready_children().size(); }

void helper::launch(const std::vector<std::string>& arguments, const environment_t& environment, input_source input,
                    value_callback on_value, end_callback on_end, std::chrono::milliseconds timeout) const {
  launch(program_.string(), arguments, environment, kavrone::path::folder_name(program_).string(), std::move(input),
         std::move(on_value), std::move(on_end), timeout);
}

}  // namespace server
