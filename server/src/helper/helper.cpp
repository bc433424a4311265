#include "helper/helper.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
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

// A loaded helper that forks the ready children of one program and folder.
struct task_template {
  std::string program;
  std::string folder;
  std::chrono::steady_clock::time_point started;
  // The server's end of the template's socket (close-on-exec); -1 once it is sent away.
  int socket = -1;
  std::int32_t pid = 0;
  // Until it says whether it serves: then it is either serving or sent away.
  bool serving = false;
};

// A kind whose template refused to serve, and when.
struct refusal {
  std::string program;
  std::string folder;
  std::chrono::steady_clock::time_point when;
};

// Templates and refusals: loop thread only, never destroyed, as the ready children.
std::vector<std::shared_ptr<task_template>>& templates() {
  static auto* all = new std::vector<std::shared_ptr<task_template>>();
  return *all;
}
std::vector<refusal>& refusals() {
  static auto* all = new std::vector<refusal>();
  return *all;
}

// How long the loop waits for a template's answer: a fork takes about a millisecond, so only a
// template that hangs comes near it; it is then sent away, and the child spawned.
constexpr std::chrono::milliseconds template_answer_limit = std::chrono::seconds(5);

// Sends a template away: closing its socket ends it. One that hangs is killed.
void end_template(const std::shared_ptr<task_template>& t, bool kill) {
  if (t->socket >= 0) ::close(t->socket);
  t->socket = -1;
  if (kill && t->pid > 0) ::kill(t->pid, SIGKILL);
  std::erase(templates(), t);
}

// The template of a kind that serves now, or null. One that is too old is sent away; one that
// has not said yet whether it serves is asked without waiting (until then, children are
// spawned); one that refused is sent away and its kind remembered.
std::shared_ptr<task_template> serving_template(const std::string& program, const std::string& folder) {
  const auto found = std::find_if(templates().begin(), templates().end(), [&](const auto& t) {
    return t->program == program && t->folder == folder;
  });
  if (found == templates().end()) return nullptr;
  const std::shared_ptr<task_template> t = *found;
  if (std::chrono::steady_clock::now() - t->started > helper::max_ready_age) {
    end_template(t, false);
    return nullptr;
  }
  if (t->serving) return t;
  const std::int32_t state = kavrone::process::template_state(t->socket);
  if (state == 0) {
    t->serving = true;
    return t;
  }
  if (state > 0) return nullptr;
  KLOG_WARNING("the helper template % of % does not serve (%): its children are spawned", t->pid, program,
               std::strerror(-state));
  // One that ended before it said is tried again at the next start; a refusal would come again.
  if (state != -EPIPE && state != -ECONNRESET)
    refusals().push_back({program, folder, std::chrono::steady_clock::now()});
  end_template(t, false);
  return nullptr;
}

// Starts the template of a kind unless one runs or it refused lately. Its standard input is
// its end of the socket, its output /dev/null; its end, whenever it comes, forgets it.
void start_template(const std::string& program, const std::string& folder) {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(refusals(), [&](const refusal& r) { return now - r.when > helper::max_ready_age; });
  for (const refusal& r : refusals())
    if (r.program == program && r.folder == folder) return;
  for (const auto& t : templates())
    if (t->program == program && t->folder == folder) return;
  const kavrone::process::starter spawn =
      kavrone::process::spawner(program, {std::string(helper::task_template_option)}, child_environment({}), folder);
  if (!spawn) return;
  int ends[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    KLOG_WARNING("no socket for a helper template: %", std::strerror(errno));
    return;
  }
  // Placed on the template's standard input by a copy, which must be a real one.
  if (ends[1] <= STDERR_FILENO) {
    const int moved = ::fcntl(ends[1], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(ends[1]);
    ends[1] = moved;
  }
  auto t = std::make_shared<task_template>();
  t->program = program;
  t->folder = folder;
  t->started = now;
  t->socket = ends[0];
  std::weak_ptr<task_template> weak = t;
  const int theirs = ends[1];
  const bool started = theirs >= 0 && kavrone::process::create(
                                          [&spawn, theirs](int, int) { return spawn(theirs, -1); }, t->pid, nullptr,
                                          nullptr,
                                          [weak](std::int32_t) {
                                            if (const auto gone = weak.lock()) end_template(gone, false);
                                          });
  if (theirs >= 0) ::close(theirs);
  if (!started) {
    if (t->socket >= 0) ::close(t->socket);
    return;
  }
  templates().push_back(std::move(t));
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
  while (!templates().empty()) end_template(templates().back(), false);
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

// Starts one ready child, forked by `from` when given, else spawned; false when none runs.
bool start_ready_child(const std::string& program, const std::string& folder, std::chrono::milliseconds timeout,
                       const std::shared_ptr<task_template>& from) {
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
  auto input = [handoff = child->input] { return handoff->wait(); };
  std::int32_t pid = 0;
  bool started = false;
  if (from) {
    std::int32_t failure = 0;
    const kavrone::process::starter fork = [&from, &failure](int in, int out) {
      const std::int32_t made = kavrone::process::request_child(from->socket, in, out, kavrone::log::level(),
                                                                can_idle_children(), template_answer_limit);
      if (made <= 0) failure = made;
      return made;
    };
    started = kavrone::process::create(fork, pid, input, output_of(child->state), ended, limit);
    if (failure != 0) {
      KLOG_WARNING("the helper template % of % made no child (%): it is sent away", from->pid, program,
                   std::strerror(-failure));
      end_template(from, failure == -ETIMEDOUT);
    }
  } else {
    started = kavrone::process::create(program, {std::string(helper::await_task_option)}, child_environment({}),
                                       folder, pid, input, output_of(child->state), ended, limit);
  }
  if (!started) {
    child->input->give({});
    return false;
  }
  child->pid = pid;
  // A forked child put itself in the idle class when asked to, before its template answered.
  child->idle = from ? can_idle_children() : lower_to_idle(pid);
  if (!child->state->ended) ready_children().push_back(std::move(child));
  return true;
}

void start_one_ready(const std::string& program, const std::string& folder, std::chrono::milliseconds timeout) {
  release_at_exit();
  if (const auto from = serving_template(program, folder)) {
    if (start_ready_child(program, folder, timeout, from)) return;
  } else {
    start_template(program, folder);
  }
  start_ready_child(program, folder, timeout, nullptr);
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

bool helper::template_serves(const std::string& program, const std::string& working_folder) {
  return serving_template(program, working_folder) != nullptr;
}

std::size_t helper::ready_count() { return ready_children().size(); }

void helper::launch(const std::vector<std::string>& arguments, const environment_t& environment, input_source input,
                    value_callback on_value, end_callback on_end, std::chrono::milliseconds timeout) const {
  launch(program_.string(), arguments, environment, kavrone::path::folder_name(program_).string(), std::move(input),
         std::move(on_value), std::move(on_end), timeout);
}

}  // namespace server
