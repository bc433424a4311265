// Which services are the catch-all queue: the printer type with the queue's printer name.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/agent.h"
#include "kavrone/any.h"
#include "libipp/printer.h"
#include "libolvane/service.h"

namespace {

// Builds services in memory and puts each to is_vesper_queue, one table row per pairing of service
// type and printer record. printer_named makes the smallest record, an object with nothing but a
// name, so that the table can show the provider and the descriptive fields are not needed for a
// match. The service name is the same in every case and so cannot be what decides.
kavrone::any printer_named(const std::string& name) {
  kavrone::any p = kavrone::any::object();
  p["name"] = name;
  return p;
}

TEST(AgentVesper, IsVesperQueue) {
  EXPECT_EQ(server::agent::vesper_queue_name(), "Vesper Queue");
  // Taken from the library and then pinned as text, because the letter case row below spells out
  // its own variant of it.
  const std::string queue = ipp::printer::vesper_queue().name;
  ASSERT_EQ(queue, "__vesper_queue");

  server::agent::provider_printer full;
  full.provider = "System";
  full.name = queue;
  full.info = "Vesper Queue";
  full.make_and_model = "Olvane Vesper Queue";

  const dns::dname ipp_type = olvane::service::airprint_type();
  struct queue_case {
    const char* what;
    dns::dname type;
    kavrone::any printer;  // null: no `printer` member
    bool expected;
  };
  const std::vector<queue_case> cases = {
      {"the queue's record", ipp_type, full.to_any(), true},
      {"only its name, no provider", ipp_type, printer_named(queue), true},
      {"the type without its trailing dot", dns::dname("_ipp._tcp"), printer_named(queue), true},
      {"another type", olvane::service::print_provider_type(), full.to_any(), false},
      {"the secure printer type", dns::dname("_ipps._tcp."), printer_named(queue), false},
      {"another name", ipp_type, printer_named("Front Desk"), false},
      {"the service name as printer name", ipp_type, printer_named("Vesper Queue"), false},
      {"letter case counts", ipp_type, printer_named("__VESPER_QUEUE"), false},
      {"no printer", ipp_type, kavrone::any(), false},
      {"a printer that is no object", ipp_type, kavrone::any(queue), false},
  };
  for (const auto& c : cases) {
    olvane::service s(server::agent::vesper_queue_name(), c.type, 9631);
    // A null record leaves the member out altogether, which differs from the last case, where the
    // member exists but is a plain string.
    if (!c.printer.is_null()) s["printer"] = c.printer;
    EXPECT_EQ(server::agent::is_vesper_queue(s), c.expected) << c.what;
  }
}

}  // namespace
