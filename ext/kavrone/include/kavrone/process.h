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

// The reading loop for a blocking source, on the worker thread that owns the source: reads
// chunks until the reader answers false and hands each non-empty one to the output handler
// on the loop thread, in order (through runloop::dispatch). Buffers come back to a small
// pool once delivered. Without a handler the data is read and discarded. Returns after the
// reader's end; deliveries may still be queued then.
void read_stdout(output_handler output, reader read);

// The process's resident memory in bytes; 0 (logged) when the system does not say.
std::uint64_t resident_memory();

}  // namespace kavrone::process
