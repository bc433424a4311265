#pragma once
// The last words of a process that dies of a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT): a backtrace on the console and, once a folder is named, appended to "crash.txt"
// in it (0600). The signal then ends the process as it would have, core dump included.
// Nothing is sent anywhere.
//
//   kavrone::crash::handle_fatal_signals();     // early in main
//   kavrone::crash::set_folder(data_folder);    // when the data folder is known

#include <string>

namespace kavrone::crash {

// Installs the handler (on a stack of its own, so that a stack overflow is reported too).
// Call once, from the main thread.
void handle_fatal_signals();

// The folder of "crash.txt"; a path too long for the handler's buffer is ignored.
void set_folder(const std::string& folder);

// The descriptor the backtrace goes to besides the file: standard error unless changed
// (a service whose standard error is pointed elsewhere keeps its journal stream here).
void set_console(int fd);

}  // namespace kavrone::crash
