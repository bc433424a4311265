#pragma once
// Starting the printer probe of one lookup_printer task in a test, and reading its outcome.

#include <memory>
#include <string>

#include "kavrone/uri.h"
#include "tasks.h"

namespace helper_test {

struct probed {
  std::shared_ptr<olvane::lookup_printer> task;
  bool done = false;
};

// Starts the probe of a printer reached through `connection`; `timing` shortens its delays.
inline std::unique_ptr<probed> start_probe(const std::string& connection,
                                           olvane::lookup_printer::probe_timing timing) {
  auto p = std::make_unique<probed>();
  p->task = std::make_shared<olvane::lookup_printer>(kavrone::uri("winspool://127.0.0.1/Printer"),
                                                     kavrone::uri(connection));
  p->task->set_probe_timing(timing);
  p->task->probe().then([raw = p.get()] { raw->done = true; }, nullptr);
  return p;
}

}  // namespace helper_test
