#pragma once
// Child programs whose standard output is a stream of JSON results: the helper program's
// tasks, plug-in provider commands, discovery and the probe.
//
//   server::helper::instance().launch({"--probe"}, {}, nullptr,
//       [](const kavrone::any& value) { ... },          // each top-level object or array
//       [](std::int32_t status) { ... });               // once, after the last value
//
// A child gets OLVANE_SYSTEM_SERVICE=1 and OLVANE_LOG_LEVEL=<the server's level> first, then
// the caller's pairs, then the server's own environment. Its exit byte becomes a status
// through olvane::helper_status; a child that cannot start or dies by a signal ends with
// -32603, one still running at the time-out is killed and ends with -32018.
//
// Everything here runs on the run-loop thread, except the input source (see below).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/path.h"
#include "kavrone/process.h"

namespace server {

class helper {
public:
  using environment_t = std::vector<std::pair<std::string, std::string>>;
  // Called once on the process's waiting thread, before any output is read: the text for
  // the child's standard input (nothing is written when it is empty). It must not touch
  // run-loop state. May be empty.
  using input_source = kavrone::process::input_provider;
  // Each complete top-level JSON object or array the child writes, in order.
  using value_callback = std::function<void(const kavrone::any& value)>;
  // Once, after every value: 0, or the failure the child's end stands for.
  using end_callback = std::function<void(std::int32_t status)>;

  // How long a child may run before it is killed.
  static constexpr std::chrono::milliseconds default_timeout = std::chrono::minutes(10);
  // The helper program's file name, looked for beside the server program.
  static constexpr std::string_view program_name = "olvaned_helper";

  virtual ~helper() = default;
  helper(const helper&) = delete;
  helper& operator=(const helper&) = delete;

  // The process's one instance, made on first use.
  static helper& instance();

  // The helper program's full path.
  const kavrone::path& program() const noexcept { return program_; }

  // Starts `program` with `arguments` in `working_folder` (empty: the server's own). The end
  // callback always runs exactly once, also when nothing could be started (then before this
  // returns).
  static void launch(const std::string& program, const std::vector<std::string>& arguments,
                     const environment_t& environment, const std::string& working_folder, input_source input,
                     value_callback on_value, end_callback on_end,
                     std::chrono::milliseconds timeout = default_timeout);

  // The helper program, run in its own folder.
  void launch(const std::vector<std::string>& arguments, const environment_t& environment, input_source input,
              value_callback on_value, end_callback on_end,
              std::chrono::milliseconds timeout = default_timeout) const;

  // As launch with no environment of the caller's and no input, but through a child of
  // `program` started ahead of its task when one is ready: `program --await-task` (a mode of
  // the helper program) loads and then waits for its task's arguments on standard input, each
  // ended by a NUL byte; an empty input ends it. The exec and the loading are then off the
  // task's path. Either way ready_depth children are left ready behind the task for the next
  // calls with the same program, folder and time-out: at once, or, when the task took a ready
  // child, once that child has printed its first value or ended, so that no start competes with
  // the task's own. A ready child is taken only while it is younger than max_ready_age, so a
  // task's time-out runs at least `timeout` and at most that much longer.
  //
  // The ready children of a program and folder are forked by a template of their own kind,
  // `program --task-template` (a mode of the helper program, see kavrone::process::
  // serve_template), started beside the first ready child of the kind: each child is then a copy
  // of a loaded helper, a child of the server as a spawned one is, and costs a fork instead of
  // an exec and the loading. Until the template serves, and when it has gone, ready children
  // are spawned with `program --await-task` as before (a template that went is replaced at the
  // next start; one that refused is not asked for again before max_ready_age). A template is
  // replaced once older than max_ready_age, as the program may have been replaced since.
  // The loop does not wait for a template's answer: the child asked for counts as ready for
  // the depth above but is taken only once the answer has come (a task before that spawns its
  // own); a template that has not answered within 5 s is killed, and what it was asked for
  // spawned. When the server may lift a child out of it again (CAP_SYS_NICE, or a nice limit
  // that allows it), a ready child waits in the idle class, so that its loading (for a forked
  // one: taking its own copy of the pages it will touch) takes only CPU time nothing else wants,
  // and runs its task in the normal class. The template stays in the normal class, where a busy
  // machine still leaves it its share.
  static void launch_ready(const std::string& program, const std::vector<std::string>& arguments,
                           const std::string& working_folder, value_callback on_value, end_callback on_end,
                           std::chrono::milliseconds timeout = default_timeout);
  // Ends every ready child (they read an empty input) and every template (its socket closed):
  // at the role's end, and in tests.
  static void release_ready();
  // How many children wait for a task now (those a template has not answered for yet left out).
  static std::size_t ready_count();
  static constexpr std::chrono::milliseconds max_ready_age = std::chrono::minutes(10);
  // Children kept ready of one kind: with two, a task that comes right behind another still
  // finds one loaded while the one started after the other's first value loads.
  static constexpr std::size_t ready_depth = 2;
  // The helper program's mode in which it waits for its task's arguments.
  static constexpr std::string_view await_task_option = "--await-task";
  // The helper program's mode in which it loads and then forks children waiting as in
  // await_task_option's mode, on the requests of the server (its standard input).
  static constexpr std::string_view task_template_option = "--task-template";
  // Whether the ready children of `program` in `working_folder` come from a template now: it
  // said it serves and has not gone.
  static bool template_serves(const std::string& program, const std::string& working_folder);

  // The status an exit code of kavrone::process stands for: its negative errors as they are,
  // an exit byte through olvane::helper_status.
  static std::int32_t status_of(std::int32_t exit_code) noexcept;

protected:
  explicit helper(kavrone::path program) : program_(std::move(program)) {}

private:
  kavrone::path program_;
};

}  // namespace server
