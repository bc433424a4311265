// The wide-area DNS-SD server on a fixture, for the tests that ask it with real clients:
//
//   olvane_wab_peer FIXTURE.json [--log-markers LIST] [--log-level N]
//
// The fixture is a JSON object:
//   "self":     the host that runs the server (stored, and known as the local host)
//   "hosts":    more hosts
//     each host {"name": TEXT, "nifs": [[NAME, ADDRESS, FLAGS], ...], "listen": [ADDRESS, ...]}
//   "services": [{"name", "type", "host": TEXT, "addresses": [ADDRESS...], "priority", "weight",
//                 "status": INTEGER}]
//                 optional: "port", "tags": [TEXT], "txt": [TEXT], "location": [LAT, LON],
//                 "release": boolean (a printer held for release), "macs": [TEXT]
//   "zones":    forward lookup zone names
//   "ports":    port numbers; "multicast": boolean (the private multicast listener)
//   "metas":    service types ("_ipp._tcp.") stored as meta services; with them the rule
//               engine runs, on "subnets" (addresses) and "rules" ({"name", "leaves":
//               [[SUBJECT, VALUE], ...]}, all of them to hold, operator "equal to")
//
// It prints "setup <code>" when a set-up has completed. Commands on standard input, one a
// line: "setup" (the same set-up again), "setup-without ADDRESS" (the set-up of the host
// without the interfaces of that address), "listeners" (prints "listeners" and the sorted
// listener names), "connections" (prints "connections N"), "status NAME TYPE N" (stores the
// service's status as a change; prints "status NAME N"), "llqs" (prints "llqs <long-lived
// queries held> <rule-engine queries open>"), "dropped" (prints "dropped <responses received
// and dropped>"); the end of the input ends it. A host's nif may
// carry a MAC address as its fourth element.
// Log lines go to standard error.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kavrone/database.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/runloop.h"
#include "libolvane/class_setup.h"
#include "libolvane/host.h"
#include "libolvane/rule.h"
#include "libolvane/service.h"
#include "libolvane/subnet.h"
#include "libolvane/vocabulary.h"
#include "librule/rule_engine.h"
#include "wab/wab.h"

using kavrone::any;

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "olvane_wab_peer: %s\n", why.c_str());
  std::exit(2);
}

// The elements of an array; nothing for anything else.
std::vector<any> elements(const any& value) {
  std::vector<any> out;
  if (!value.is_array()) return out;
  for (std::size_t i = 0; i < value.size(); ++i) out.push_back(value[i]);
  return out;
}

// "02:00:00:00:53:01": six hexadecimal bytes.
kavrone::mac::address mac_of(const std::string& text) {
  std::uint8_t bytes[6] = {};
  for (std::size_t i = 0; i < 6 && i * 3 + 1 < text.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(std::stoul(text.substr(i * 3, 2), nullptr, 16));
  }
  return kavrone::mac::address(bytes, 6);
}

olvane::host make_host(const any& value) {
  kavrone::machine m(value["name"].to_string());
  std::vector<kavrone::machine::nif> nifs;
  for (const auto& n : elements(value["nifs"])) {
    kavrone::machine::nif nif;
    nif.name = n[0].to_string();
    nif.display_name = nif.name;
    nif.ip_address = kavrone::ip::address(n[1].to_string());
    nif.flags = static_cast<std::uint32_t>(n[2].to_int64());
    if (n.size() > 3) nif.mac_address = mac_of(n[3].to_string());
    nifs.push_back(nif);
  }
  m.set_nifs(nifs);
  olvane::host h(m);
  std::vector<kavrone::machine::nif> listen;
  for (const auto& a : elements(value["listen"])) {
    for (const auto& nif : nifs) {
      if (nif.ip_address == kavrone::ip::address(a.to_string())) listen.push_back(nif);
    }
  }
  h.set_listen_addresses(listen);
  return h;
}

std::uint64_t store(olvane::host h) {
  h.modified_logical = 1;
  if (h.insert() != kavrone::error_t::ok) fail("cannot store host " + h.name());
  return h.oid;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: olvane_wab_peer FIXTURE.json [--log-markers LIST]");
  kavrone::log::init("olvane_wab_peer");
  kavrone::log::set_throttle_rate(0);
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--log-markers") {
      kavrone::log::set_level(kavrone::log::info);
      kavrone::log::enable_markers(argv[i + 1], true);
    } else if (std::string(argv[i]) == "--log-level") {
      kavrone::log::set_level(std::atoi(argv[i + 1]));
    }
  }
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  const any fixture = kavrone::json::inflate(text.str());
  if (!fixture.is_object()) fail("the fixture is not a JSON object");

  if (!kavrone::database::manager::instance().open(":memory:")) fail("cannot open the database");
  if (olvane::setup_database() != kavrone::error_t::ok) fail("cannot set up the classes");

  const olvane::host self = make_host(fixture["self"]);
  olvane::host::local_oid = store(self);
  for (const auto& h : elements(fixture["hosts"])) store(make_host(h));
  for (const auto& s : elements(fixture["services"])) {
    olvane::service service(s["name"].to_string(), dns::dname(s["type"].to_string()), 9629);
    service.host = dns::dname(s["host"].to_string());
    for (const auto& a : elements(s["addresses"])) service.addresses.emplace_back(a.to_string());
    service.priority = static_cast<std::uint16_t>(s["priority"].to_int64());
    service.weight = static_cast<std::uint16_t>(s["weight"].to_int64());
    service.status = static_cast<std::int32_t>(s["status"].to_int64());
    if (s["port"].is_integer()) service.port = static_cast<std::uint16_t>(s["port"].to_int64());
    for (const auto& t : elements(s["tags"])) service.tags.set(olvane::tag_vocabulary::instance().add(t.to_string()).index);
    std::string txt;
    for (const auto& t : elements(s["txt"])) txt += static_cast<char>(t.to_string().size()) + t.to_string();
    if (!txt.empty()) service.set_txt_record(kavrone::buffer(std::string_view(txt)));
    if (s["location"].is_array()) {
      kavrone::location where;
      where.latitude = s["location"][0].to_real();
      where.longitude = s["location"][1].to_real();
      service.set_location(where);
    }
    if (s["release"].to_bool()) service.extra = kavrone::json::inflate(R"({"printer":{"release":true}})");
    for (const auto& m : elements(s["macs"])) service.mac_addresses.push_back(mac_of(m.to_string()));
    service.created_logical = 1;
    service.modified_logical = 1;
    if (service.insert() != kavrone::error_t::ok) fail("cannot store service " + service.name);
  }
  const bool engine = !elements(fixture["metas"]).empty();
  for (const auto& t : elements(fixture["metas"])) {
    olvane::service meta(t.to_string(), olvane::service::meta_service_type(), 0);
    meta.created_logical = meta.modified_logical = 1;
    if (meta.insert() != kavrone::error_t::ok) fail("cannot store meta service " + t.to_string());
  }
  for (const auto& a : elements(fixture["subnets"])) {
    olvane::subnet subnet{kavrone::ip::address(a.to_string())};
    subnet.created_logical = subnet.modified_logical = 1;
    if (subnet.insert() != kavrone::error_t::ok) fail("cannot store subnet " + a.to_string());
  }
  for (const auto& r : elements(fixture["rules"])) {
    any operands = any::array();
    for (const auto& leaf : elements(r["leaves"])) {
      any condition;
      condition["class"] = "condition_spec";
      condition["subject"] = leaf[0];
      condition["operator"] = 4;
      condition["parameter_value"] = leaf[1];
      operands.push_back(condition);
    }
    olvane::rule stored(r["name"].to_string());
    stored.attributes["condition"]["class"] = "compound_condition_spec";
    stored.attributes["condition"]["logical_operator"] = 0;
    stored.attributes["condition"]["operands"] = operands;
    stored.attributes["action"] = 0;
    stored.attributes["enabled"] = true;
    stored.created_logical = stored.modified_logical = 1;
    if (stored.insert() != kavrone::error_t::ok) fail("cannot store rule " + stored.name);
  }
  if (engine) rule::rule_engine::instance().initialize();

  std::vector<dns::dname> zones;
  for (const auto& z : elements(fixture["zones"])) zones.emplace_back(z.to_string());
  wab::connection::set_forward_lookup_zones(zones);

  std::vector<std::uint16_t> ports;
  for (const auto& p : elements(fixture["ports"])) ports.push_back(static_cast<std::uint16_t>(p.to_int64()));
  const bool multicast = fixture["multicast"].to_bool();

  auto& manager = wab::manager::instance();
  auto setup = [&](const std::string& without = {}) {
    olvane::host::with_local([&](const olvane::host& h) {
      olvane::host changed = h;
      auto nifs = changed.nifs();
      std::erase_if(nifs, [&](const kavrone::machine::nif& n) { return n.ip_address.to_string() == without; });
      changed.set_nifs(std::move(nifs));
      manager.setup_network(changed, ports, multicast,
                            [](kavrone::error_t e) { say("setup " + std::to_string(static_cast<int>(e))); });
    });
  };
  auto& loop = kavrone::runloop::shared();
  loop.dispatch([&] { setup(); });

  std::thread reader([&] {
    std::string line;
    char c;
    while (::read(0, &c, 1) > 0) {
      if (c != '\n') {
        line += c;
        continue;
      }
      loop.dispatch([&, command = line] {
        if (command == "setup") {
          setup();
        } else if (command.rfind("setup-without ", 0) == 0) {
          setup(command.substr(14));
        } else if (command == "listeners") {
          auto names = manager.listener_names();
          std::sort(names.begin(), names.end());
          std::string out = "listeners";
          for (const auto& n : names) out += " " + n;
          say(out);
        } else if (command == "dropped") {
          say("dropped " + std::to_string(wab::connection::responses_dropped()));
        } else if (command == "connections") {
          say("connections " + std::to_string(manager.connection_count()));
        } else if (command == "llqs") {
          const std::size_t open = engine ? rule::rule_engine::instance().dispatcher.visitors.size() : 0;
          say("llqs " + std::to_string(wab::connection::llq_total()) + " " + std::to_string(open));
        } else if (command.rfind("status ", 0) == 0) {
          std::istringstream words(command.substr(7));
          std::string name, type;
          std::int32_t status = 0;
          words >> name >> type >> status;
          olvane::service::select_by_name_and_type(name, dns::dname(type), [&](const olvane::service& found) {
            olvane::service changed = found;
            changed.set_status(status);
            ++changed.modified_logical;
            if (changed.update_cache() != kavrone::error_t::ok) fail("cannot store the status of " + name);
          });
          say("status " + name + " " + std::to_string(status));
        }
      });
      line.clear();
    }
    loop.dispatch([&loop] { loop.stop(); });
  });
  loop.run();
  reader.join();
  std::fflush(stdout);
  ::_exit(0);
}
