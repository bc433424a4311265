// What a local link can announce, through the agent's two browsing callbacks: arbitrary event
// codes, instance names, types, domains, hosts, ports, addresses and TXT bytes, to the
// type-enumeration callback (meta-service proposals) and to the callback of an enabled
// type's browse (arrivals and removals). The agent runs in-process, its master a conductor
// of this process that stores each write in the agent's database; browses and MAC look-ups
// go to stand-ins (in a network namespace of its own when the process may make one, since
// the agent listens on every interface).
//
// What must hold, whatever the bytes:
//   - nothing crashes, and each event leads to one write to the master at most, plus the
//     second match of an arrival whose creation came back -32800;
//   - a created service carries the event's name byte for byte, the browsed type and this
//     agent's oid, and a proposed meta service a type of plain labels, disabled.
// Each input starts from the same state: the browse restarted, which deletes what the last
// input's arrivals created, and the proposals of the last input taken out.

#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "kavrone/application.h"
#include "kavrone/log.h"
#include "kavrone/runloop.h"
#include "libolvane/service.h"
#include "../libolvane/tests/storing_conductor.h"
#include "../server/tests/browse_stand_ins.h"

#include "fuzz_support.h"

namespace {

using event_t = dns::discovery::browse_event;

const dns::dname widget("_widget._tcp.");

olvane::test::storing_conductor* master = nullptr;
server::test::fake_discovery* discovery = nullptr;
server::test::fake_arp* arp = nullptr;
server::agent* agent = nullptr;
std::set<std::uint64_t> kept_metas;

void settle() {
  for (int i = 0; i < 16; ++i) kavrone::runloop::shared().run(kavrone::runloop::nowait);
}

void own_network() {
  if (::unshare(CLONE_NEWNET) != 0) return;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    ::ioctl(fd, SIOCSIFFLAGS, &request);
  }
  ::close(fd);
}

void set_up() {
  own_network();
  static char state[] = "/tmp/olvane-agent-browse-fuzz-XXXXXX";
  require(::mkdtemp(state) != nullptr);
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(state, ignored);
  });
  ::setenv("STATE_DIRECTORY", state, 1);
  ::setenv("OLVANE_BEACON_TOOL", "/nonexistent/vavad_wrapper", 1);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  master = new olvane::test::storing_conductor();
  discovery = new server::test::fake_discovery();
  arp = new server::test::fake_arp();
  olvane::conductor::bind(master, olvane::master_service_type(), 9629);
  std::vector<const char*> argv = {"olvaned", "--agent", "--log-level", "0"};
  require(kavrone::application::parse_command_line(static_cast<int>(argv.size()), argv.data()));
  agent = new server::agent();
  require(agent->construction_status() == kavrone::error_t::ok);
  agent->use_discovery(discovery);
  agent->use_arp(arp);
  for (const auto& type : olvane::service::internal_types()) {
    olvane::service m(type.to_string(true), olvane::service::meta_service_type(), 0);
    kept_metas.insert(master->store(m.to_any()));
  }
  for (int i = 0; i < 100000 && !(agent->is_ready() && agent->oid() != 0 &&
                                   discovery->browsing(dns::service_enumeration_type));
       ++i)
    kavrone::runloop::shared().run(kavrone::runloop::once);
  require(agent->is_ready() && agent->oid() != 0);
  olvane::service m(widget.to_string(true), olvane::service::meta_service_type(), 0);
  kept_metas.insert(master->store(m.to_any()));
  settle();
  require(discovery->browsing(widget));
  kavrone::log::set_level(0);
  for (int i = 1; i < 8; ++i) {
    const std::uint8_t bytes[6] = {0x02, 0, 0, 0, 0, static_cast<std::uint8_t>(i)};
    arp->table["10.0.0." + std::to_string(i)] = kavrone::mac::address(bytes, 6);
  }
}

// Back to the state every input starts from.
void reset() {
  master->refuse.clear();
  agent->start_discovery(widget, {});
  for (const auto& s : [] {
         std::vector<olvane::service> all;
         olvane::service::select_by_type(widget, [&all](const olvane::service& s) { all.push_back(s); });
         return all;
       }())
    master->remove(s.oid);
  std::vector<std::uint64_t> proposed;
  olvane::service::select_by_type(olvane::service::meta_service_type(), [&proposed](const olvane::service& s) {
    if (!kept_metas.contains(s.oid)) proposed.push_back(s.oid);
  });
  for (auto oid : proposed) master->remove(oid);
  settle();
}

std::string short_text(fuzz::bytes_reader& in) { return in.text(in.pick(24)); }

dns::dname name_from(fuzz::bytes_reader& in, const std::vector<const char*>& usual) {
  const std::uint32_t choice = in.pick(static_cast<std::uint32_t>(usual.size()) + 1);
  if (choice < usual.size()) return dns::dname(usual[choice]);
  return dns::dname(short_text(in));
}

std::vector<kavrone::ip::address> addresses_from(fuzz::bytes_reader& in) {
  std::vector<kavrone::ip::address> out;
  const std::uint32_t n = in.pick(4);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (in.pick(4) != 0) {
      out.emplace_back(("10.0.0." + std::to_string(in.pick(10))).c_str());
    } else {
      const std::string raw = in.text(16);
      in6_addr v6{};
      std::memcpy(&v6, raw.data(), raw.size());
      out.emplace_back(v6);
    }
  }
  return out;
}

// One event through one of the two callbacks; the writes it led to are checked.
void one_event(fuzz::bytes_reader& in) {
  const std::size_t before = master->writes.size();
  const std::size_t existing_before = master->already_exists_answers;
  const std::uint64_t oid_before = master->next_oid;
  const auto code = static_cast<event_t>(static_cast<std::int32_t>(in.pick(6)) - 1);
  std::string name = short_text(in);
  if (in.pick(2) == 0) {
    const dns::dname type = name_from(in, {"_airplay._tcp", "_tcp.local.", "_x._tcp,_y", "_services._dns-sd._udp"});
    const dns::dname domain = name_from(in, {"local", "."});
    discovery->callback(dns::service_enumeration_type)(code, name, type, domain, dns::dname(), 0, {},
                                                        kavrone::buffer());
  } else {
    const dns::dname type = in.pick(4) != 0 ? widget : name_from(in, {"_other._tcp"});
    const dns::dname host = name_from(in, {"dev.local", "two.local.", "", "a.b.local"});
    const auto port = static_cast<std::uint16_t>(in.byte() << 8 | in.byte());
    const auto at = addresses_from(in);
    const std::string txt = in.text(in.pick(40));
    if (in.pick(8) == 0) master->refuse[name] = kavrone::error_t::internal_error;
    discovery->callback(widget)(code, name, type, dns::dname("local"), host, port, at,
                                kavrone::buffer(txt.data(), txt.size(), txt.size()));
  }
  settle();
  const std::size_t writes = master->writes.size() - before;
  require(writes <= 1 + (master->already_exists_answers - existing_before));
  // What was created in this event carries the event's own name, this agent and a type it
  // may hold.
  for (std::uint64_t oid = oid_before; oid < master->next_oid; ++oid) {
    const auto created = master->stored(oid);
    if (!created) continue;
    if (created->type == widget) {
      require(created->name == name);
      require(created->agent == agent->oid());
    } else {
      require(created->type == olvane::service::meta_service_type());
      require(created->status == -32019);
      const dns::dname proposed(created->name);
      require(server::agent::has_plain_labels(proposed) && server::agent::is_service_type(proposed));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = (set_up(), true);
  (void)ready;
  reset();
  fuzz::bytes_reader in(data, size);
  for (int i = 0; i < 8 && !in.empty(); ++i) one_event(in);
  return 0;
}
