#pragma once
// Child programs with captured output, and the process's own memory use.
//
//   std::int32_t pid = 0;
//   kavrone::process::create("/usr/bin/helper", {"--list"}, {{"LANG", "C.UTF-8"}}, "", pid,
//       [] { return std::string("input"); },
//       [](const kavrone::buffer& chunk) { reader.feed(chunk); },
//       [](std::int32_t code) { ... },                  // once, after the last chunk
//       std::chrono::seconds(30));
//
// The child is started from an argument vector, never through a shell. Its standard input
// gets the provider's text, written whole, and is then closed, so a child that reads to the
// end of its input goes on; without a provider it reads an empty input. Its standard output
// arrives in chunks, in order; its standard error is the caller's.
//
// Call create on the run-loop thread only; the handlers run there too.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kavrone/buffer.h"

namespace kavrone::process {

// Runs on a worker thread, once: the text for the child's standard input. It must not touch
// loop-thread state.
using input_provider = std::function<std::string()>;
// Runs on the loop thread for each chunk of output. The buffer is valid only during the
// call: it is reused afterwards.
using output_handler = std::function<void(const buffer& chunk)>;
// Runs on the loop thread once with the exit code (0 to 255), or with a negative
// kavrone::error_t: timeout (-32018) for a child killed at the caller's time-out,
// internal_error (-32603) for one that could not be started, was ended by any other signal,
// or whose status could not be read.
using exit_handler = std::function<void(std::int32_t code)>;
// Runs on a worker thread: fills the buffer up to its capacity, sets `read` to the bytes
// it put there and answers false at the end of the stream (or on an error).
using reader = std::function<bool(buffer& into, std::uint64_t& read)>;

// Starts `path` with `arguments` (the program itself not among them) and the caller's
// environment, overridden by `environment`: a name given there replaces the inherited
// variable of that name (the first of repeated names wins). A relative path is taken from
// the caller's current directory; the executable path is not searched. An empty
// `working_directory` keeps the caller's.
//
// True when the child runs: `pid` is then its process id, and the loop delivers zero or
// more output calls followed by exactly one exit call. An empty output handler reads the
// output and discards it. A time-out above zero kills a child still running then (SIGKILL)
// and reports timeout without waiting for the rest of its output.
//
// False when nothing runs, with `pid` 0: an empty path is only logged ("no path"); any
// other failure (text with a NUL byte, an environment name that is empty or holds "=", a
// program that cannot be executed, a working directory that does not exist) is logged and
// reported to the exit handler with internal_error before create returns.
bool create(const std::string& path, const std::vector<std::string>& arguments,
            const std::vector<std::pair<std::string, std::string>>& environment,
            const std::string& working_directory, std::int32_t& pid, input_provider input, output_handler output,
            exit_handler on_exit, std::chrono::milliseconds timeout = std::chrono::milliseconds::zero());

// Makes a child for create below in place of a spawn: given the descriptors for the child's
// standard input and output (-1: /dev/null), it answers the child's process id, or a negative
// errno when it made none (and has said why in the log). The child must be a child of this
// process, as a spawned one is: its end is waited for here. The descriptors stay the caller's.
using starter = std::function<std::int32_t(int input, int output)>;

// As create above, with the child made by `start`: the input, the output, the time-out and
// the exit call are the same. It needs process descriptors (Linux 5.3 and later): without
// them, or when the starter fails, false with `pid` 0 and the exit handler called with
// internal_error before create returns.
bool create(const starter& start, std::int32_t& pid, input_provider input, output_handler output,
            exit_handler on_exit, std::chrono::milliseconds timeout = std::chrono::milliseconds::zero());

// A child of this process made elsewhere and running already (a template's copy): its process
// id and this process's ends of the pipes on its standard input (-1 for none) and output.
struct running_child {
  std::int32_t pid = 0;
  int input = -1;
  int output = -1;
};

// As create above, for a child that runs already: the input, the output, the time-out (from
// now) and the exit call are the same. The descriptors are the call's from now on, closed on
// every path (the input when there is no provider). False when its end cannot be watched: the
// child is then killed and reaped, and the exit handler called with internal_error.
bool adopt(const running_child& made, input_provider input, output_handler output, exit_handler on_exit,
           std::chrono::milliseconds timeout = std::chrono::milliseconds::zero());

// The starter that create(path, ...) spawns with, after the same checks of its arguments:
// empty (and logged) where that create refuses.
starter spawner(const std::string& path, const std::vector<std::string>& arguments,
                const std::vector<std::pair<std::string, std::string>>& environment,
                const std::string& working_directory);

// A template: a loaded process that makes copies of itself as children of its parent, so that
// a child of a program that is slow to load costs a fork instead of an exec and the loading.
// The parent keeps one end of a socketpair(AF_UNIX, SOCK_SEQPACKET), close-on-exec, and starts
// the template with the other end as its standard input; closing its end ends the template.
//
//   template:  if (!kavrone::process::serve_template(STDIN_FILENO, level)) return 0;
//              ... a child: set up what cannot be shared, then work ...
//   parent:    template_state(socket) == 0, then send_child_request(socket, input, output,
//              kavrone::log::level(), false), and adopt the pid child_answer(socket) gives
//
// The template's side. It serves only while it is single-threaded and holds no descriptor but
// the standard three and `socket` (any other, left by its loading, is closed now), and while
// the thread block slot of the C library that holds the thread's id can be told (a copy made
// without the C library's fork must have its own id there). It says first whether it serves,
// then answers each request with the pid of a copy made by clone with CLONE_PARENT: the
// copy's parent is the template's parent, which waits for its end as for a spawned child's.
// Requests are of one fixed size, with exactly two descriptors.
//
// Returns false in the template once `socket` ends (or fails), true in each copy it made: the
// copy's standard input and output are the request's descriptors, its standard error the
// template's; it holds no other descriptor, every signal has its default action and none is
// blocked, and `level` is the log level the request carried; asked to, it has put itself in the
// idle scheduling class before anything else (a parent that can lift it out again asks, so that
// what the copy does while it waits takes only CPU time nothing else wants, and the template's
// answer comes first). Only the calling thread's id is mended: the C library's fork handlers do
// not run (nothing may rely on them).
bool serve_template(int socket, std::int32_t& level);

// The parent's side, without waiting: 0 once the template on `socket` said it serves, a
// negative errno when it refused (or its end came first: -EPIPE), 1 while it has said
// nothing. Call until it answers other than 1; after that, only send_child_request and
// child_answer.
std::int32_t template_state(int socket);

// Asks the serving template on `socket` for a child with `input` and `output` as its standard
// input and output (they stay the caller's), in the idle class when `idle`, without waiting:
// 0, or a negative errno (-EAGAIN when the socket's queue is full). The template's answers are
// read by child_answer, also without waiting: the child's pid (a child of this process, to be
// adopted), 0 while none has come, or a negative errno (-EPIPE once the template has ended; the
// template is then not to be asked again). Answers come in the order of the requests.
std::int32_t send_child_request(int socket, int input, int output, std::int32_t level, bool idle);
std::int32_t child_answer(int socket);

// The reading loop for a blocking source, on the worker thread that owns the source: reads
// chunks until the reader answers false and hands each non-empty one to the output handler
// on the loop thread, in order (through runloop::dispatch). Buffers come back to a small
// pool once delivered. Without a handler the data is read and discarded. Returns after the
// reader's end; deliveries may still be queued then.
void read_stdout(output_handler output, reader read);

// The process's resident memory in bytes; 0 (logged) when the system does not say.
std::uint64_t resident_memory();

}  // namespace kavrone::process
