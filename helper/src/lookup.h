#pragma once
// The chain of --lookup-printer children behind --lookup-printers (the class is declared in
// tasks.h): one child at a time, each started from the previous one's exit, every JSON value
// a child writes relayed as one line of the parent's standard output before the next child
// starts. A child that hangs is killed after lookup_printers::child_timeout and costs only its
// own line.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kavrone/error.h"
#include "kavrone/uri.h"

namespace olvane::lookup {

// The child's arguments after the program path:
//   --lookup-printer <printer> <connection> --airprint-probe-timeout <timeout>
//   --log-markers <markers>
// `markers` is the parent's own --log-markers text, or `""` (two double quotes) when the
// parent has none, so that the child always gets the option with a value.
std::vector<std::string> child_arguments(const kavrone::uri& printer, const kavrone::uri& connection,
                                         const std::string& timeout, const std::string& markers);

// The parent's marker text as described above, from its command line.
std::string marker_text();

using printer_list = std::vector<std::pair<kavrone::uri, kavrone::uri>>;

// Variables added to one child's environment (kavrone::process::create's form), by printer.
using environment = std::vector<std::pair<std::string, std::string>>;
using child_environment = std::function<environment(const kavrone::uri& printer)>;

// What lookup_printers::get_printer adds to each child's environment: set by the task that
// made the list, before its lookup (the platform's run knows more of each printer than the
// list carries); none when unset.
void set_child_environment(child_environment variables);

// The chain itself, with the program to start and the time a child may run as parameters
// (lookup_printers::get_printer passes this program and child_timeout): starts `program` with
// child_arguments for the pair at `position`, relays its JSON values to standard output and,
// from its exit (or its failure to start, or its kill at `timeout`), goes on with the next
// pair; `reply` gets 0 at the end of the list. Each child's environment has `variables` of its
// printer added, when given. Run-loop thread only.
void run_children(const std::string& program, std::chrono::milliseconds timeout, printer_list::const_iterator position,
                  std::shared_ptr<const printer_list> printers, std::function<void(kavrone::error_t)> reply,
                  child_environment variables = {});

}  // namespace olvane::lookup
