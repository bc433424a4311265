/*
 * Collects the machine's name and system, its installed software and its network printers into one
 * JSON object and prints it when all of it is there. probe::run() takes the software list, the
 * printer list and the probing in that order; if one of these steps fails, nothing is printed and
 * the task replies internal_error. The printers are probed side by side, but one printer is asked
 * over IPP, then eSCL, then mDNS, and the answers are merged so that the earlier one wins. A
 * printer that stays silent yields false flags, not a failure. Connections and resolvers are kept
 * in held_ while their callbacks are pending.
 */
#include "network_probe.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>

#include "app.h"
#include "ipp_client.h"
#include "kavrone/connection.h"
#include "kavrone/http.h"
#include "kavrone/http_connection.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/machine.h"
#include "libdns/dname.h"
#include "libdns/resolver.h"

namespace olvane {

namespace network_probe {

namespace {

// Empty parts are dropped, so "a=" gives just "a", and an empty text gives no parts.
std::vector<std::string> nonempty_parts(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  while (from <= text.size()) {
    const auto at = text.find(separator, from);
    const auto end = at == std::string_view::npos ? text.size() : at;
    if (end > from) parts.emplace_back(text.substr(from, end - from));
    if (at == std::string_view::npos) break;
    from = at + 1;
  }
  return parts;
}

bool contains_microsoft(const std::string& text) { return text.find("Microsoft") != std::string::npos; }

}  // namespace

// "note=Room 2" becomes "note": "Room 2", while "duplex" and "duplex=" both become "duplex": "".
// The strings come from the network as raw bytes, hence the conversion to valid UTF-8 before they
// go into JSON.
kavrone::any txt_members(const std::vector<std::string>& strings) {
  kavrone::any txt = kavrone::any::object();
  for (const auto& s : strings) {
    const auto parts = nonempty_parts(s, '=');
    if (parts.size() == 1) {
      txt[kavrone::json::make_valid_utf8(parts[0])] = "";
    } else if (parts.size() == 2) {
      txt[kavrone::json::make_valid_utf8(parts[0])] = kavrone::json::make_valid_utf8(parts[1]);
    }
  }
  return txt;
}

// Members already in `into` stay as they are: {"name": "A"} merged with {"name": "B", "ipp": true}
// gives {"name": "A", "ipp": true}. A `from` that is no object adds nothing.
void merge(kavrone::any& into, const kavrone::any& from) {
  if (!into.is_object()) into = kavrone::any::object();
  if (!from.is_object()) return;
  for (const auto& [key, value] : from.members())
    if (!into.is_member(key)) into[key] = value;
}

// The name is the first non-empty one of model, info and name. With all three empty the member is
// left out, which lets probe_printers() put in the name from the printer list.
kavrone::any airprint_object(const ipp::printer& p) {
  kavrone::any o = kavrone::any::object();
  if (!p.make_and_model.empty()) {
    o["name"] = p.make_and_model;
  } else if (!p.info.empty()) {
    o["name"] = p.info;
  } else if (!p.name.empty()) {
    o["name"] = p.name;
  }
  o["driver"] = p.device_id;
  o["ipp"] = true;
  // image/urf is the raster format of AirPrint: a printer that offers just application/pdf gets
  // "ipp" true and "airprint" false.
  o["airprint"] =
      std::find(p.document_formats.begin(), p.document_formats.end(), "image/urf") != p.document_formats.end();
  if (!p.markers.empty()) {
    kavrone::any levels = kavrone::any::array();
    for (const auto& m : p.markers) levels.push_back(m.to_any());
    o["levels"] = std::move(levels);
  }
  return o;
}

// Expects one package a line with tabs between the fields. The map sorts the result by package
// name, and a name that occurs twice keeps its later line.
kavrone::any software_from_dpkg(std::string_view output) {
  std::map<std::string, kavrone::any> collection;
  std::size_t from = 0;
  while (from < output.size()) {
    auto end = output.find('\n', from);
    // A last line without a newline is still read; `from` then lies past the end and stops the
    // loop.
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(from, end - from);
    from = end + 1;
    // status, package, maintainer, version: the maintainer may be empty, never holds a tab.
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    // Splits at the first three tabs and leaves the rest of the line as the version. "installed",
    // "curl", an empty maintainer and "7.88" make a valid entry; a line with fewer than three tabs
    // is skipped.
    while (fields.size() < 3) {
      const auto tab = line.find('\t', at);
      if (tab == std::string_view::npos) break;
      fields.push_back(line.substr(at, tab - at));
      at = tab + 1;
    }
    if (fields.size() != 3) continue;
    fields.push_back(line.substr(at));
    if (fields[0] != "installed" || fields[1].empty()) continue;
    const std::string name = kavrone::json::make_valid_utf8(fields[1]);
    const std::string publisher = kavrone::json::make_valid_utf8(fields[2]);
    if (contains_microsoft(name) || contains_microsoft(publisher)) continue;
    kavrone::any entry = kavrone::any::object();
    entry["name"] = name;
    entry["publisher"] = publisher;
    entry["version"] = kavrone::json::make_valid_utf8(fields[3]);
    collection[name] = std::move(entry);
  }
  kavrone::any list = kavrone::any::array();
  for (auto& [name, entry] : collection) list.push_back(std::move(entry));
  return list;
}

}  // namespace network_probe

namespace {

constexpr std::uint16_t ipp_port = 631;
constexpr std::uint16_t escl_port = 8080;
constexpr std::uint16_t mdns_port = 5353;

// A promise that never rejects: a failure becomes `fallback`.
kavrone::promise<kavrone::any> or_else(kavrone::promise<kavrone::any> source, kavrone::any fallback) {
  // Copies of a promise share one state, so resolving the copy held by a callback settles the one
  // the caller got.
  kavrone::promise<kavrone::any> out;
  source.then([out](kavrone::any&& value) mutable { out.resolve(std::move(value)); },
              [out, fallback](std::error_code) mutable { out.resolve(fallback); });
  return out;
}

kavrone::promise<kavrone::any> resolved(kavrone::any value) {
  kavrone::promise<kavrone::any> p;
  p.resolve(std::move(value));
  return p;
}

// One DNS question with its answers of the asked type; rejected when there is none.
kavrone::promise<dns::records_t> ask(dns::resolver& resolver, const dns::dname& name, dns::type_t type) {
  kavrone::promise<dns::records_t> p;
  resolver.query(name, type, dns::class_in, dns::flags_t::nocache,
                 [p, type](dns::rcode_t code, const dns::records_t& records, bool) mutable {
                   // The first call settles the promise and later ones are ignored. Records of
                   // other types are filtered out, and a successful code without a matching record
                   // is a rejection too, so callers may use front() without a check.
                   if (!p.is_resolved() && !p.is_rejected()) {
                     dns::records_t answers;
                     for (const auto& r : records)
                       if (r && r->type == type) answers.push_back(r);
                     if (code != dns::rcode_t::ok || answers.empty())
                       p.reject(kavrone::make_error_code(kavrone::error_t::not_exist));
                     else
                       p.resolve(std::move(answers));
                   }
                 });
  return p;
}

// The printer probe's time-out of the command line or helper.json; 3000 ms when it is no number.
std::chrono::milliseconds configured_timeout() {
  const std::string text = app::probe_timeout();
  std::uint64_t ms = 0;
  // The whole text must be a number: "2500" gives 2500 ms, while "", "0", "-5" and "2500ms" give
  // 3000. Values above 600000 are cut to that, ten minutes.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (ec != std::errc() || end != text.data() + text.size() || ms == 0) ms = 3000;
  return std::chrono::milliseconds(std::min<std::uint64_t>(ms, 600'000));
}

// The scheme is http for the IPP port as well, because IPP requests travel over HTTP.
kavrone::uri device_uri(const kavrone::ip::address& address, std::uint16_t port, const std::string& path) {
  return kavrone::uri("http", address.to_string(), port, path);
}

}  // namespace

void probe::run(reply_t reply) {
  // Must come before the probes start, since they read request_timeout_ when they set their
  // limits.
  set_request_timeout(configured_timeout());
  auto output = std::make_shared<kavrone::any>(kavrone::any::object());
  const kavrone::machine& self = kavrone::machine::self();
  kavrone::any machine = kavrone::any::object();
  machine["name"] = self.display_name();
  machine["os"] = self.description();
  (*output)["machine"] = std::move(machine);

  // The success path and the three failure handlers share the one reply; std::exchange empties it
  // on use, so it is called at most once.
  auto shared_reply = std::make_shared<reply_t>(std::move(reply));
  // Makes the failure handler for one step. It keeps the bare pointer `source`, so pass a string
  // literal.
  auto fail = [shared_reply](const char* source) {
    return [shared_reply, source](std::error_code ec) {
      KLOG_ERROR("network probe: % failed (%)", source, ec.message());
      if (*shared_reply) std::exchange(*shared_reply, nullptr)(kavrone::error_t::internal_error);
    };
  };

  // The callbacks hold a plain `this`, so the task has to live until the reply.
  installed_software().then(
      [this, output, shared_reply, fail](kavrone::any&& software) {
        (*output)["software"] = std::move(software);
        network_printers().then(
            [this, output, shared_reply, fail](device_map&& devices) {
              probe_printers(devices).then(
                  [output, shared_reply](kavrone::any&& printers) {
                    (*output)["printers"] = std::move(printers);
                    const std::string text = kavrone::json::deflate(*output);
                    std::fprintf(stdout, "%s", text.c_str());
                    // Flushed before the reply, so that the text is out whatever the reply sets
                    // off.
                    std::fflush(stdout);
                    if (*shared_reply) std::exchange(*shared_reply, nullptr)(kavrone::error_t::ok);
                  },
                  fail("probing the printers"));
            },
            fail("the printer list"));
      },
      fail("the software list"));
}

// The time limit counts for each question, not for each printer: at 3000 ms a silent printer takes
// about 9 s, for IPP, eSCL and the first mDNS question in turn. Its object then holds the name and
// driver from the list and "ipp", "airprint", "airscan" and "mdns" as false.
kavrone::promise<kavrone::any> probe::probe_printers(const device_map& devices) {
  std::vector<kavrone::promise<kavrone::any>> chains;
  chains.reserve(devices.size());
  for (const auto& [address, names] : devices) {
    auto device = std::make_shared<kavrone::any>(kavrone::any::object());
    // Copied, because the map belongs to the caller and may be gone when the callbacks run.
    const std::string name = names.first, driver = names.second;
    const kavrone::ip::address a = address;
    chains.push_back(probe_airprint(a)
                         .then([this, device, a, name, driver](kavrone::any&& answer) {
                           network_probe::merge(*device, answer);
                           // Put in after the IPP answer and before the other two, so the
                           // printer's own name comes first, the list's second, and later answers
                           // change neither.
                           if (!device->is_member("name")) (*device)["name"] = name;
                           if (!device->is_member("driver")) (*device)["driver"] = driver;
                           return probe_airscan(a);
                         })
                         .then([this, device, a](kavrone::any&& answer) {
                           network_probe::merge(*device, answer);
                           return probe_mdns(a);
                         })
                         .then([device](kavrone::any&& answer) {
                           network_probe::merge(*device, answer);
                           return resolved(std::move(*device));
                         }));
  }
  kavrone::promise<kavrone::any> out;
  // The probes turn their failures into flags, so one dead printer does not cost the others their
  // entries.
  kavrone::promise<kavrone::any>::all(std::move(chains))
      .then(
          [out](std::vector<kavrone::any>&& objects) mutable {
            kavrone::any list = kavrone::any::array();
            for (auto& o : objects) list.push_back(std::move(o));
            out.resolve(std::move(list));
          },
          [out](std::error_code ec) mutable { out.reject(ec); });
  return out;
}

kavrone::promise<kavrone::any> probe::probe_airprint(const kavrone::ip::address& address) {
  kavrone::any unreachable = kavrone::any::object();
  unreachable["airprint"] = false;
  unreachable["ipp"] = false;
  kavrone::promise<kavrone::any> answer;
  network_probe::within(ipp::client().get_printer_attributes(device_uri(address, ipp_port, "/")), request_timeout_)
      .then([answer](ipp::printer&& p) mutable { answer.resolve(network_probe::airprint_object(p)); },
            [answer](std::error_code ec) mutable { answer.reject(ec); });
  // A time-out, a refused connection and an IPP error all end in the same two false flags.
  return or_else(answer, unreachable);
}

kavrone::promise<kavrone::any> probe::probe_airscan(const kavrone::ip::address& address) {
  kavrone::any no_scanner = kavrone::any::object();
  no_scanner["airscan"] = false;
  const kavrone::uri target = device_uri(address, escl_port, "/eSCL/ScannerStatus");
  auto connection = std::dynamic_pointer_cast<kavrone::http::connection>(kavrone::connection::factory::build(target));
  if (!connection) return resolved(no_scanner);
  held_.push_back(connection);
  // The callbacks hold the connection weakly; held_ is what keeps it alive. A strong reference in
  // its own callback could keep the connection alive through itself.
  std::weak_ptr<kavrone::http::connection> weak = connection;
  kavrone::promise<kavrone::any> answer;
  connection->send_request(std::make_shared<kavrone::http::message>(kavrone::http::method_t::get, target),
                           [answer, weak](kavrone::error_t status, std::shared_ptr<kavrone::http::message>& response) mutable {
                             if (answer.is_resolved() || answer.is_rejected()) return;
                             kavrone::any o = kavrone::any::object();
                             // A response with another status, such as 404, is an answer too: it
                             // resolves with "airscan" false.
                             o["airscan"] = status == kavrone::error_t::ok && response &&
                                            response->status == kavrone::http::code_t::ok;
                             // Settled before the close, so that if closing calls this handler
                             // again, the check at its top ends that call.
                             answer.resolve(std::move(o));
                             if (auto c = weak.lock()) c->close();
                           });
  return or_else(network_probe::within(answer, request_timeout_,
                                       [weak] {
                                         if (auto c = weak.lock()) c->close();
                                       }),
                 no_scanner);
}

// "mdns" is true as soon as the printer names an IPP service; "srv" and "txt" may still be
// missing.
kavrone::promise<kavrone::any> probe::probe_mdns(const kavrone::ip::address& address) {
  kavrone::any none = kavrone::any::object();
  none["mdns"] = false;
  kavrone::promise<kavrone::any> answer;
  query_mdns(address, "_ipp._tcp.local.")
      .then(
          [answer](kavrone::any&& r) mutable {
            r["mdns"] = true;
            answer.resolve(std::move(r));
          },
          [answer](std::error_code ec) mutable { answer.reject(ec); });
  return or_else(answer, none);
}

kavrone::promise<kavrone::any> probe::query_mdns(const kavrone::ip::address& address, const std::string& type) {
  // The question goes to the printer's own address, not to the multicast group, so the answer
  // describes this printer.
  auto resolver = dns::resolver::create({kavrone::ip::endpoint(address, mdns_port)});
  held_.push_back(resolver);
  // The callbacks below capture this plain reference, so the entry in held_ must stay until the
  // last of them has run.
  dns::resolver& r = *resolver;
  const auto limit = request_timeout_;
  kavrone::promise<kavrone::any> out;
  network_probe::within(ask(r, dns::dname(type), dns::type_t::ptr), limit)
      .then(
          [&r, limit, out](dns::records_t&& pointers) mutable {
            // Only the first service instance is followed, even when the printer announces
            // several.
            const dns::dname* found = pointers.front()->target();
            if (!found) {
              out.reject(kavrone::make_error_code(kavrone::error_t::not_exist));
              return;
            }
            // Copied out, since the SRV and TXT questions outlast the records handed to this
            // callback.
            const dns::dname instance = *found;
            auto result = std::make_shared<kavrone::any>(kavrone::any::object());
            // Runs after the SRV question whether that succeeded or not. A missing TXT record
            // resolves as well, with what has been found so far; from here on nothing rejects.
            auto with_txt = [&r, limit, out, instance, result]() mutable {
              network_probe::within(ask(r, instance, dns::type_t::txt), limit)
                  .then(
                      [out, result](dns::records_t&& texts) mutable {
                        (*result)["txt"] = network_probe::txt_members(texts.front()->txt_strings());
                        out.resolve(std::move(*result));
                      },
                      [out, result](std::error_code) mutable { out.resolve(std::move(*result)); });
            };
            network_probe::within(ask(r, instance, dns::type_t::srv), limit)
                .then(
                    [result, with_txt](dns::records_t&& services) mutable {
                      if (const dns::srv_rdata* srv = services.front()->srv()) {
                        kavrone::any s = kavrone::any::object();
                        s["host"] = kavrone::json::make_valid_utf8(srv->target.to_string(true));
                        s["port"] = srv->port;
                        (*result)["srv"] = std::move(s);
                      }
                      with_txt();
                    },
                    [with_txt](std::error_code) mutable { with_txt(); });
          },
          [out](std::error_code ec) mutable { out.reject(ec); });
  return out;
}

}  // namespace olvane
