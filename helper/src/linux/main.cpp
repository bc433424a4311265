// olvaned_helper: runs the one task its command line names and ends with that task's status
// as exit byte (libolvane/helper_status.h): 0 for success, 255 when no task was named;
// --help prints the usage and ends with 0.
// Results go to standard output; prompts and the change dump to standard error.

#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../app.h"
#include "kavrone/application.h"
#include "kavrone/crash.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/path.h"
#include "kavrone/process.h"
#include "kavrone/runloop.h"
#include "libolvane/helper_status.h"

namespace {

// Set by the server's launcher for every helper it starts; present and not empty counts.
bool started_by_service() {
  const char* value = std::getenv("OLVANE_SYSTEM_SERVICE");
  return value && *value;
}

// OLVANE_LOG_LEVEL read as strtol reads it ("abc" is 0); 3 when absent or empty.
std::int32_t start_level() {
  const char* value = std::getenv("OLVANE_LOG_LEVEL");
  if (!value || !*value) return kavrone::log::info;
  errno = 0;
  const long level = std::strtol(value, nullptr, 10);
  if (level > INT32_MAX) return INT32_MAX;
  if (level < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(level);
}

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

// Gives the pages of [begin, end) their memory in one call. A helper lives for one task, and
// each first touch of a page is a fault of its own, dear on a virtual machine: the pages that
// the start is sure to write cost far less when asked for together. Older kernels refuse the
// advice, and the faults come as before.
void prefault(const void* begin, const void* end) {
  const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) & ~(page - 1);
  const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(end) + page - 1) & ~(page - 1);
  if (from < to) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
}

// The heap that the C library's allocator holds from the system so far (sbrk's area, which
// it fills from the bottom up).
void prefault_heap() {
  const char* end = static_cast<const char*>(::sbrk(0));
  prefault(end - ::mallinfo2().arena, end);
}

}  // namespace

extern "C" char __bss_start[], _end[];  // the linker's bounds of the zero-filled data

namespace {

// First of the program's static initialisers: the zero-filled data (the part past the file's
// last page) and the heap, which the start writes page by page, a fault each.
__attribute__((constructor(101))) void prefault_start() {
  prefault(__bss_start, _end);
  // The allocator takes its first heap from the system on its first call (volatile: a pair
  // of malloc and free would be left out).
  void* volatile first = ::malloc(1);
  ::free(first);
  prefault_heap();
}

[[noreturn]] void end_process(kavrone::error_t status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(olvane::helper_status::exit_byte(status));
}

}  // namespace

namespace olvane::cups {
void load_ahead();  // cups_library.cpp
}  // namespace olvane::cups

namespace {

constexpr std::string_view await_task_option = "--await-task";
constexpr std::string_view task_template_option = "--task-template";

// What the process sets up first, before anything else runs: also again in a child made by a
// template, which starts with every signal at its default, as a spawned helper does.
void set_up_process() {
  // A helper lives for one task and holds few values: a huge page for the value pool's first
  // region would be zeroed whole (2 MiB) at its first touch, close to a tenth of a printer
  // lookup child's time.
  ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
  // A server that stops reading our results must not kill us mid-task.
  ::signal(SIGPIPE, SIG_IGN);
  if (started_by_service()) {
    kavrone::crash::handle_fatal_signals();
    if (const kavrone::path root = kavrone::path::app_data(); !root.empty())
      kavrone::crash::set_folder((root + kavrone::path("olvane")).string());
  }
}

// The logging of a process that runs tasks: a template has none of its own, for the system
// log's socket would be every child's.
void set_up_log(std::int32_t level) {
  kavrone::log::init("Olvane Helper");
  kavrone::log::set_level(level);
}

// What a helper started ahead of its task loads while it waits, once, in a template before it
// forks.
void load_ahead_of_task() {
  olvane::cups::load_ahead();
  // The time zone, which the first log line reads.
  ::tzset();
}

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22  // Linux 5.14
#endif

// A copy made by the template shares the template's pages and takes a fault at the first touch
// of each (a fork copies no page table entry of a mapped file): the pages of the program and of
// every library it loaded are mapped, and its data and heap copied, while it waits, not when its
// task has come.
void prefault_copy() {
  if (std::FILE* maps = std::fopen("/proc/self/maps", "re")) {
    char line[4096 + 128];
    while (std::fgets(line, sizeof line, maps)) {
      unsigned long from = 0;
      unsigned long to = 0;
      char path[4096] = {};
      if (std::sscanf(line, "%lx-%lx %*s %*s %*s %*s %4095s", &from, &to, path) == 3 && path[0] == '/')
        ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_READ);
    }
    std::fclose(maps);
  }
  prefault(__bss_start, _end);
  prefault_heap();
}

// A child made by the template: a helper of its own now, at the server's log level of the
// moment, named as a helper waiting for its task.
void become_waiting_child(char** argv, std::int32_t level) {
  prefault_copy();
  set_up_process();
  set_up_log(level);
  ::setenv("OLVANE_LOG_LEVEL", std::to_string(level).c_str(), 1);
  const std::size_t room = std::strlen(argv[1]);
  std::memset(argv[1], 0, room);
  std::memcpy(argv[1], await_task_option.data(), std::min(room, await_task_option.size()));
}

// Values of the size and shape of a job's arguments (the user, the printer, the options), read
// and dropped while the helper waits: the value pool's first region and the parser's buffers are
// made, and their pages touched, before the task comes; the task's own values then take the
// blocks these gave back. On a virtual machine each first touch of a page is a fault that costs
// as much as reading the whole arguments.
void warm_values() {
  std::string text = R"({"user":{"oid":1,"name":"warm","tags":[],"acl":[],"last_login":{"time":0,)"
                     R"("address":"0.0.0.0"}},"printer":{"name":"warm","uri":"ipp://localhost/printers/warm",)"
                     R"("media_ready":["iso_a4_210x297mm","na_letter_8.5x11in"],"formats":["application/pdf"]},)"
                     R"("options":{"name":"warm","format":"application/pdf","copies":1,"media":{"name":"a4"}},)";
  text += R"("more":[)";
  for (int i = 0; i < 24; ++i) text += (i ? ",\"" : "\"") + std::string(40, 'x') + "\"";
  text += "]}";
  std::vector<kavrone::any> held;
  for (int i = 0; i < 4; ++i) held.push_back(kavrone::json::inflate(text));
  // What a print task makes of them.
  const olvane::user owner(1, held.front()["user"]);
  const ipp::printer printer(held.front()["printer"]);
  const ipp::job::options options(held.front()["options"]);
  kavrone::log::warm_up();
}

// The task's arguments, each ended by a NUL byte, from standard input; false for an empty input,
// which ends the process unused. What every task sets up first is set up while it waits: the run
// loop, and the values its arguments will be read into.
bool await_task(std::vector<std::string>& task) {
  (void)kavrone::runloop::shared();
  warm_values();
  std::string text;
  for (int c; (c = std::getchar()) != EOF;) text += static_cast<char>(c);
  if (text.empty()) return false;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\0', at), text.size());
    task.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  set_up_process();
  const std::string_view mode = argc == 2 ? std::string_view(argv[1]) : std::string_view();
  const bool as_template = mode == task_template_option;
  std::int32_t level = start_level();
  if (as_template) {
    kavrone::log::set_level(level);
  } else {
    set_up_log(level);
  }
  // Started ahead of its task (the server's launch_ready): the loading above is done before a
  // task comes, whose arguments then arrive on standard input. A template loads once and then
  // makes such waiting helpers on the server's requests, until the server closes its socket.
  std::vector<std::string> task;
  std::vector<char*> task_argv{argv[0]};
  if (as_template || mode == await_task_option) {
    load_ahead_of_task();
    if (as_template) {
      if (!kavrone::process::serve_template(STDIN_FILENO, level)) return 0;
      become_waiting_child(argv, level);
    }
    if (!await_task(task)) return 0;
    for (std::string& a : task) task_argv.push_back(a.data());
    task_argv.push_back(nullptr);
    argc = static_cast<int>(task.size()) + 1;
    argv = task_argv.data();
  }
  // What was parsed before a stop is used: the task options decide what follows.
  kavrone::application::parse_command_line(argc, argv);
  if (olvane::app::help_option().is_set()) {
    std::fputs(olvane::app::usage().c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }
  // Lives until the process ends. Made in its own initialiser, so that it is destroyed at
  // exit before the run loop and the other singletons that its construction brought up.
  static const std::shared_ptr<olvane::app> application = std::make_shared<olvane::app>();
  // The heap has grown while the application was made; its task's allocations come next.
  prefault_heap();
  auto& loop = kavrone::runloop::shared();
  loop.run(kavrone::runloop::nowait);
  application->run([](kavrone::error_t status) { end_process(status); });
  loop.run(kavrone::runloop::normal);
  end_process(kavrone::error_t::ok);
}
