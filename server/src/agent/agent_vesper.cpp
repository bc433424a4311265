// Services the agent makes itself rather than discovering them: the catch-all queue's printer
// service, and with --demo a fixed inventory of sample services for an installation that has
// no printers of its own yet.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "agent/service_fields.h"
#include "kavrone/log.h"
#include "kavrone/runloop.h"
#include "libolvane/tag.h"
#include "libolvane/vocabulary.h"
#include "markers.h"

namespace server {

namespace {

using kavrone::error_t;

// How long the demo set-up waits for the own service on a first start before it looks again.
constexpr std::uint64_t demo_owner_retry_ms = 1000;

const olvane::tag& vesper_queue_tag() {
  static const olvane::tag& tag = *new olvane::tag("$vesper_queue");
  return tag;
}

// The printer name is the queue's IPP name, not the service name: the helper installs the
// queue under that name, and jobs arriving for it are told apart by it.
const std::string& vesper_queue_printer_name() { return ipp::printer::vesper_queue().name; }

agent::provider_printer vesper_queue_printer() {
  agent::provider_printer p;
  p.provider = plugins::system_name;
  p.name = vesper_queue_printer_name();
  p.info = agent::vesper_queue_name();
  p.make_and_model = "Olvane Vesper Queue";
  p.bpp = 24;
  p.secure = true;
  return p;
}

// --- demo inventory --------------------------------------------------------------------------

struct demo_service {
  const char* name;
  const dns::dname& (*type)();
  // A host name, an address, or nullptr for none.
  const char* host;
  double latitude;
  double longitude;
};

// Three invented venues: a library whose building holds four printers and a media receiver,
// a museum known only by its web site, and a studio building with three printers.
constexpr double library_latitude = 46.2291;
constexpr double library_longitude = 7.3604;
constexpr double museum_latitude = 43.7125;
constexpr double museum_longitude = -7.9851;
constexpr double studios_latitude = 51.0412;
constexpr double studios_longitude = 3.7286;
constexpr const char* library_building = "192.168.1.10";

const std::vector<demo_service>& demo_services() {
  using olvane::service;
  static const std::vector<demo_service> services = {
      {"Quillmere Library", &service::http_type, "www.quillmere-library.example", library_latitude,
       library_longitude},
      {"Harrowgate Maritime Museum", &service::http_type, "www.harrowgate-museum.example", museum_latitude,
       museum_longitude},
      {"Corvane LP-4410", &service::airprint_type, library_building, library_latitude, library_longitude},
      {"Brightwell InkStation 22", &service::airprint_type, library_building, library_latitude, library_longitude},
      {"Tamsin Mono 9000", &service::airprint_type, library_building, library_latitude, library_longitude},
      {"Orrery ColorJet 350", &service::airprint_type, library_building, library_latitude, library_longitude},
      {"Reading Room", &service::airplay_type, library_building, library_latitude, library_longitude},
      {"Fenwick Street Studios", &service::http_type, "www.fenwick-studios.example", studios_latitude,
       studios_longitude},
      {"Halden Office 7", &service::airprint_type, nullptr, studios_latitude, studios_longitude},
      {"Pellucid Draft 180", &service::airprint_type, nullptr, studios_latitude, studios_longitude},
      {"Wrenmark Photo 6", &service::airprint_type, nullptr, studios_latitude, studios_longitude},
  };
  return services;
}

olvane::service make_demo_service(const demo_service& d, std::uint64_t owner) {
  olvane::service s(d.name, d.type(), 80);
  if (d.host != nullptr) {
    const dns::dname host(d.host);
    if (!(s.host == host)) {
      s.host = host;
      s.changed = true;
    }
  }
  kavrone::location where;
  where.latitude = d.latitude;
  where.longitude = d.longitude;
  s.set_location(where);
  s.agent = owner;
  return s;
}

}  // namespace

const std::string& agent::vesper_queue_name() {
  static const std::string& name = *new std::string("Vesper Queue");
  return name;
}

bool agent::is_vesper_queue(const olvane::service& s) {
  if (!(s.type == olvane::service::airprint_type())) return false;
  const kavrone::any& printer = s["printer"];
  // Read as provider_printer reads its name; building the whole record (media table and
  // all) for every stored printer a discovery run compares would cost more than the answer.
  return printer.is_object() && printer["name"].to_string() == vesper_queue_printer_name();
}

agent::promise_t agent::setup_vesper_queue() {
  promise_t result;
  if (!vesper_queue_option().is_set()) {
    // A queue made while the option was on stays: its printer may still be installed.
    result.resolve(error_t::ok);
    return result;
  }
  const dns::dname& type = olvane::service::airprint_type();
  const olvane::query_result found = olvane::service::select_by_name_and_type(
      vesper_queue_name(), type, [](const olvane::service&) {});
  if (found.failed()) {
    KLOG_ERROR("unable to look for %.% (%)", vesper_queue_name(), type.to_string(true), found.error);
    result.reject(kavrone::make_error_code(found.error));
    return result;
  }
  if (found) {
    KLOG_CAT(markers::agent, "found %.%", vesper_queue_name(), type.to_string(true));
    result.resolve(error_t::ok);
    return result;
  }
  olvane::service s(vesper_queue_name(), type, port());
  s.tags.set(olvane::tag_vocabulary::instance().add(vesper_queue_tag().value).index);
  s["printer"] = vesper_queue_printer().to_any();
  return agent_fields::failing_on_code(create_service(std::move(s), own_host()));
}

void agent::setup_demo_services() {
  // One wait at a time: two would each make the whole set.
  static bool waiting = false;
  if (waiting) return;
  const std::uint64_t owner = oid();
  if (owner == 0) {
    // On a first start the own service is made only after the agent is ready; the samples
    // are to be this agent's.
    KLOG_CAT(markers::agent, "waiting for the own service before the demo services");
    waiting = true;
    kavrone::runloop::shared().schedule_oneshot_timer(demo_owner_retry_ms, [this](kavrone::runloop::event*) {
      waiting = false;
      setup_demo_services();
    });
    return;
  }
  for (const demo_service& d : demo_services()) {
    olvane::service s = make_demo_service(d, owner);
    // Every start with --demo comes here: what an earlier start made is left as it is. A
    // lookup that failed makes nothing either, as the master would refuse the twin after
    // its reservation.
    const olvane::query_result stored =
        olvane::service::select_by_name_and_type(s.name, s.type, [](const olvane::service&) {});
    if (stored.failed() || stored.delivered > 0) continue;
    KLOG_CAT(markers::agent, "creating demo service %.%...", s.name, s.type.to_string(true));
    reserve_object(olvane::service::table_name(),
                   [this, s](error_t status, const std::uint64_t& reserved, const std::uint64_t&) mutable {
                     if (status != error_t::ok) return;
                     s.oid = reserved;
                     create_object(s.to_any(), [](error_t, const std::uint64_t&, const std::uint64_t&) {});
                   });
  }
}

}  // namespace server
