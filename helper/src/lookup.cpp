/*
 * Starts this same program again, one child after another, for the pairs of a printer list and
 * relays the JSON values the children write. lookup() wraps the walk in a promise, get_printer()
 * adds this program's path, the time limit and the environment hook, and run_children() starts a
 * child whose exit callback calls run_children() for the next position. The callbacks share
 * ownership of the list, so iterators and references into it stay valid between children.
 */
#include "lookup.h"

#include <memory>

#include "app.h"
#include "kavrone/application.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/path.h"
#include "kavrone/process.h"
#include "tasks.h"

namespace olvane {

namespace {

kavrone::log::marker& lookup_marker() {
  static kavrone::log::marker& m =
      kavrone::log::marker::root().find_or_create({"helper", "printer", "lookup_printer"});
  return m;
}

// One child's relay: the value its parser fills and the parser, alive until its exit.
struct relay {
  kavrone::any value;
  // Declared after value, since members are built in this order and the parser takes value in its
  // constructor.
  kavrone::json::parser parser{value};
  relay() {
    parser.handler = [](kavrone::any& completed) {
      write_result(completed);
      // Emptied once written, so that the next value from the same child does not start with the
      // last one's content.
      completed = kavrone::any();
    };
  }
};

lookup::child_environment& environment_of_children() {
  static lookup::child_environment variables;
  return variables;
}

}  // namespace

namespace lookup {

// Affects chains started later; a running chain keeps the copy that get_printer() gave it.
void set_child_environment(child_environment variables) { environment_of_children() = std::move(variables); }

std::vector<std::string> child_arguments(const kavrone::uri& printer, const kavrone::uri& connection,
                                         const std::string& timeout, const std::string& markers) {
  return {"--lookup-printer", printer.to_string(), connection.to_string(), "--airprint-probe-timeout",
          timeout, "--log-markers", markers};
}

std::string marker_text() {
  const auto& o = kavrone::application::log_markers_option();
  return o.is_set() ? o.string_at_index(0) : std::string("\"\"");
}

}  // namespace lookup

kavrone::promise<kavrone::error_t> lookup_printers::lookup(std::shared_ptr<const printer_list> printers) {
  kavrone::promise<kavrone::error_t> result;
  get_printer(printers->begin(), printers, [result](kavrone::error_t status) mutable {
    if (!result.is_resolved() && !result.is_rejected()) result.resolve(std::move(status));
  });
  return result;
}

void lookup_printers::get_printer(printer_list::const_iterator position, std::shared_ptr<const printer_list> printers,
                                  std::function<void(kavrone::error_t)> reply) {
  lookup::run_children(kavrone::path::self().string(), child_timeout, position, std::move(printers), std::move(reply),
                       environment_of_children());
}

void lookup::run_children(const std::string& program, std::chrono::milliseconds timeout,
                          printer_list::const_iterator position, std::shared_ptr<const printer_list> printers,
                          std::function<void(kavrone::error_t)> reply, child_environment variables) {
  // With an empty list this is reached at once: no child starts, and the promise of lookup() is
  // resolved before it is returned.
  if (position == printers->end()) {
    reply(kavrone::error_t::ok);
    return;
  }
  const kavrone::uri& printer = position->first;
  const kavrone::uri& connection = position->second;
  auto child = std::make_shared<relay>();
  KLOG_CAT(lookup_marker(), "launching lookup for %|%... (% of %)", printer.to_string(), connection.to_string(),
           (position - printers->begin()) + 1, printers->size());
  const std::string markers = marker_text();
  const std::string probe_timeout = app::airprint_probe_timeout_option().string_at_index(0);
  KLOG_CAT(lookup_marker(), "airprint probe timeout set to %", probe_timeout);

  std::int32_t pid = 0;
  // A chunk may end in the middle of a value, so one parser sees all of a child's output and
  // carries the unfinished part over.
  kavrone::process::create(
      program, child_arguments(printer, connection, probe_timeout, markers),
      variables ? variables(printer) : environment(), "", pid, nullptr,
      [child](const kavrone::buffer& chunk) { child->parser.process(chunk.data(), chunk.size()); },
      [program, timeout, child, position, printers, reply, variables](std::int32_t code) {
        // A value that only the end of the output completes (a bare number) still counts.
        child->parser.finish();
        if (code == static_cast<std::int32_t>(kavrone::error_t::timeout))
          KLOG_WARNING("lookup for % did not finish within % ms: killed", position->first.to_string(),
                       timeout.count());
        KLOG_CAT(lookup_marker(), "finished %|%", position->first.to_string(), position->second.to_string());
        // The exit code goes no further than the warning above: after a failed second child of
        // three, the third still starts and reply gets ok at the end.
        run_children(program, timeout, std::next(position), printers, reply, variables);
      },
      timeout);
}

}  // namespace olvane
