#pragma once
// The password prompt's terminal side. Streams stay as the parent gave them; only while a
// secret is read from a terminal is its echo off.

#include <string>

namespace olvane::console {

// Writes `prompt` to standard error (no line end), then reads bytes from `fd` up to the
// first line feed or byte 0x01 (neither kept), or to the end of input (or a read error),
// whatever comes first. When `fd` is a terminal its echo is off from before the prompt to
// the end of the read; SIGINT and SIGTERM meanwhile restore it before they end the process
// as they would have.
std::string read_secret(int fd, const char* prompt);

}  // namespace olvane::console
