#include "helper/helper.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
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
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kavrone/error.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/runloop.h"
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
  // Asked of a template that has not answered yet: no process to give a task to.
  bool pending = false;
  std::shared_ptr<handoff> input = std::make_shared<handoff>();
  std::shared_ptr<launch_state> state;
};

// The ready children, touched on the loop thread only, and never destroyed: the process's end
// releases them (below) after its other statics may be gone.
std::vector<std::shared_ptr<ready_child>>& ready_children() {
  static auto* children = new std::vector<std::shared_ptr<ready_child>>();
  return *children;
}

// A child asked of a template: its record, and the server's ends of its pipes.
struct child_request {
  std::shared_ptr<ready_child> child;
  int input = -1;
  int output = -1;
  bool idle = false;
  std::chrono::steady_clock::time_point asked;
};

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
  // Watch the socket for answers once it serves, and the age of the oldest request.
  kavrone::runloop::event* answers = nullptr;
  kavrone::runloop::event* clock = nullptr;
  // Requests not answered yet, in the order they were sent, which is the order of the answers.
  std::deque<child_request> asked;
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

// How long a template may take to answer: a fork takes about a millisecond, and the template
// has the normal class's share of a busy core, so only a template that hangs comes near it; it
// is then sent away, and its children spawned.
constexpr std::chrono::milliseconds template_answer_limit = std::chrono::seconds(5);

void close_request(child_request& request) {
  if (request.input >= 0) ::close(request.input);
  if (request.output >= 0) ::close(request.output);
  request.input = request.output = -1;
}

bool spawn_ready_child(const std::shared_ptr<ready_child>& child);
void adopt_ready_child(child_request request, std::int32_t pid);

// Cancels the loop's watch of a template's answers and of their age.
void stop_watching(task_template& t) {
  for (kavrone::runloop::event** watch : {&t.answers, &t.clock}) {
    if (*watch != nullptr) kavrone::runloop::shared().cancel(*watch);
    *watch = nullptr;
  }
}

// Takes the answers that have come: each made child is adopted; false once the template has
// failed (an error answered, its end, an answer nobody asked for), with `failure` its errno.
bool take_answers(const std::shared_ptr<task_template>& t, std::int32_t& failure) {
  while (t->socket >= 0) {
    const std::int32_t answer = kavrone::process::child_answer(t->socket);
    if (answer == 0) return true;
    if (answer < 0 || t->asked.empty()) {
      failure = answer < 0 ? answer : -EPROTO;
      return false;
    }
    child_request request = std::move(t->asked.front());
    t->asked.pop_front();
    if (t->asked.empty() && t->clock != nullptr) kavrone::runloop::shared().suspend(t->clock);
    adopt_ready_child(std::move(request), answer);
  }
  return true;
}

// Sends a template away: closing its socket ends it; one that hangs is killed. Answers that
// came before are taken; the children it was still asked for are spawned instead, or, at the
// role's end (`respawn` false), forgotten.
void end_template(const std::shared_ptr<task_template>& given, bool kill, bool respawn = true) {
  // `given` may be the list's own entry, which the erase below destroys.
  const std::shared_ptr<task_template> t = given;
  if (t->socket >= 0) {
    std::int32_t failure = 0;
    if (t->serving && !respawn && !kill && !t->asked.empty()) {
      // At the role's end the answers still to come are waited for: a child made after the
      // socket's close would end unknown to the server, and nobody would reap it. Its end of
      // the socket shut, the template answers what it was asked and then ends.
      ::shutdown(t->socket, SHUT_WR);
      const auto deadline = std::chrono::steady_clock::now() + template_answer_limit;
      while (!t->asked.empty() && take_answers(t, failure)) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{t->socket, POLLIN, 0};
        if (left.count() <= 0 || (::poll(&readable, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)) break;
      }
    } else if (t->serving) {
      take_answers(t, failure);
    }
    stop_watching(*t);
    ::close(t->socket);
  }
  t->socket = -1;
  if (kill && t->pid > 0) ::kill(t->pid, SIGKILL);
  std::erase(templates(), t);
  std::deque<child_request> left = std::move(t->asked);
  t->asked.clear();
  for (child_request& request : left) {
    close_request(request);
    if (respawn) {
      spawn_ready_child(request.child);
    } else {
      request.child->input->give({});
      std::erase(ready_children(), request.child);
    }
  }
}

// Sends the template away when its oldest request has waited template_answer_limit; else looks
// again when it would have. Runs only while requests wait.
void check_answer_age(const std::shared_ptr<task_template>& t) {
  if (t->asked.empty() || t->clock == nullptr) return;
  const auto waited = std::chrono::steady_clock::now() - t->asked.front().asked;
  if (waited >= template_answer_limit) {
    KLOG_WARNING("the helper template % of % made no child (%): it is sent away", t->pid, t->program,
                 std::strerror(ETIMEDOUT));
    end_template(t, true);
    return;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(template_answer_limit - waited);
  std::weak_ptr<task_template> weak = t;
  kavrone::runloop::shared().schedule(t->clock, static_cast<std::uint64_t>(left.count()),
                                      [weak](kavrone::runloop::event*) {
                                        if (const auto self = weak.lock()) check_answer_age(self);
                                      });
}

// Reads a serving template's answers as they come.
void watch_answers(const std::shared_ptr<task_template>& t) {
  auto& loop = kavrone::runloop::shared();
  t->answers = loop.create(kavrone::runloop::wait_handle(t->socket));
  t->clock = loop.create(static_cast<std::uint64_t>(template_answer_limit.count()));
  if (t->answers == nullptr || t->clock == nullptr) {
    stop_watching(*t);
    return;
  }
  std::weak_ptr<task_template> weak = t;
  loop.schedule(t->answers, [weak](kavrone::runloop::event*) {
    const auto self = weak.lock();
    if (!self) return;
    std::int32_t failure = 0;
    if (take_answers(self, failure)) return;
    KLOG_WARNING("the helper template % of % made no child (%): it is sent away", self->pid, self->program,
                 std::strerror(-failure));
    end_template(self, false);
  });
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
  if (t->serving) return t->answers != nullptr ? t : nullptr;
  const std::int32_t state = kavrone::process::template_state(t->socket);
  if (state == 0) {
    t->serving = true;
    // It stays in the normal class: one in the idle class gets next to no CPU time on a busy
    // machine, and would be sent away as hung. Its copies go idle themselves when asked.
    watch_answers(t);
    return t->answers != nullptr ? t : nullptr;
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
  // Templates first: the answers that have come are children to release too.
  while (!templates().empty()) end_template(templates().back(), false, false);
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

// Tops the waiting children of a kind (those asked of a template included) up to
// helper::ready_depth: tasks that overlap more start children of their own.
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

// Runs a ready child's process, made by `make` (a spawn, or the adoption of a template's copy)
// with the record's input, output and end; false when none runs, the record then forgotten.
bool run_ready_child(const std::shared_ptr<ready_child>& child,
                     const std::function<bool(std::int32_t& pid, kavrone::process::input_provider,
                                              kavrone::process::output_handler, kavrone::process::exit_handler,
                                              std::chrono::milliseconds)>& make) {
  const std::chrono::milliseconds limit = child->timeout > std::chrono::milliseconds::max() - helper::max_ready_age
                                              ? std::chrono::milliseconds::max()
                                              : child->timeout + helper::max_ready_age;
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
  if (!make(pid, input, output_of(child->state), ended, limit)) {
    child->input->give({});
    std::erase(ready_children(), child);
    return false;
  }
  child->pid = pid;
  child->pending = false;
  auto& ready = ready_children();
  if (!child->state->ended && std::find(ready.begin(), ready.end(), child) == ready.end()) ready.push_back(child);
  return true;
}

bool spawn_ready_child(const std::shared_ptr<ready_child>& child) {
  const bool started = run_ready_child(child, [&child](std::int32_t& pid, auto input, auto output, auto ended,
                                                       std::chrono::milliseconds limit) {
    return kavrone::process::create(child->program, {std::string(helper::await_task_option)},
                                    child_environment({}), child->folder, pid, std::move(input), std::move(output),
                                    std::move(ended), limit);
  });
  if (started) child->idle = lower_to_idle(child->pid);
  return started;
}

void adopt_ready_child(child_request request, std::int32_t pid) {
  const kavrone::process::running_child made{pid, request.input, request.output};
  request.input = request.output = -1;
  if (run_ready_child(request.child, [&made](std::int32_t& adopted, auto input, auto output, auto ended,
                                             std::chrono::milliseconds limit) {
        adopted = made.pid;
        return kavrone::process::adopt(made, std::move(input), std::move(output), std::move(ended), limit);
      }))
    // It put itself in the idle class when asked to, before its template answered.
    request.child->idle = request.idle;
}

std::shared_ptr<ready_child> new_ready_child(const std::string& program, const std::string& folder,
                                             std::chrono::milliseconds timeout) {
  auto child = std::make_shared<ready_child>();
  child->program = program;
  child->folder = folder;
  child->timeout = timeout;
  child->started = std::chrono::steady_clock::now();
  child->state = make_state(nullptr, nullptr);
  return child;
}

// A pipe for a template's copy, both ends close-on-exec; false (logged) when none can be had.
bool copy_pipe(int (&ends)[2]) {
  if (::pipe2(ends, O_CLOEXEC) == 0) return true;
  KLOG_WARNING("no pipe for a helper: %", std::strerror(errno));
  return false;
}

// Asks `from` for a ready child without waiting for its answer: the child waits in the list,
// pending, until the answer comes. False when the request could not be sent (the template is
// then sent away).
bool ask_template(const std::shared_ptr<task_template>& from, const std::shared_ptr<ready_child>& child) {
  int input[2] = {-1, -1};
  int output[2] = {-1, -1};
  if (!copy_pipe(input)) return false;
  if (!copy_pipe(output)) {
    ::close(input[0]);
    ::close(input[1]);
    return false;
  }
  const bool idle = can_idle_children();
  const std::int32_t sent =
      kavrone::process::send_child_request(from->socket, input[0], output[1], kavrone::log::level(), idle);
  // The copy gets its own, carried in the request.
  ::close(input[0]);
  ::close(output[1]);
  child_request request{child, input[1], output[0], idle, std::chrono::steady_clock::now()};
  if (sent != 0) {
    close_request(request);
    KLOG_WARNING("the helper template % of % cannot be asked (%): it is sent away", from->pid, from->program,
                 std::strerror(-sent));
    end_template(from, false);
    return false;
  }
  child->pending = true;
  ready_children().push_back(child);
  from->asked.push_back(std::move(request));
  if (from->asked.size() == 1) check_answer_age(from);
  return true;
}

void start_one_ready(const std::string& program, const std::string& folder, std::chrono::milliseconds timeout) {
  release_at_exit();
  const auto child = new_ready_child(program, folder, timeout);
  if (const auto from = serving_template(program, folder)) {
    if (ask_template(from, child)) return;
  } else {
    start_template(program, folder);
  }
  spawn_ready_child(child);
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
    return !c->pending && c->program == program && c->folder == working_folder && c->timeout == timeout;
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

std::size_t helper::ready_count() {
  return static_cast<std::size_t>(
      std::count_if(ready_children().begin(), ready_children().end(), [](const auto& c) { return !c->pending; }));
}

void helper::launch(const std::vector<std::string>& arguments, const environment_t& environment, input_source input,
                    value_callback on_value, end_callback on_end, std::chrono::milliseconds timeout) const {
  launch(program_.string(), arguments, environment, kavrone::path::folder_name(program_).string(), std::move(input),
         std::move(on_value), std::move(on_end), timeout);
}

}  // namespace server
