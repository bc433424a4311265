/*
 * Asks the CUPS scheduler for its print queues and turns the attributes it answers with into queue
 * records. list_queues and get_queue send their request through ask and feed the answer to
 * read_attribute one attribute at a time; the listing also splits the answer into printers by
 * group number. connection_of sorts a device URI into a short connection URI. to_text and
 * from_text carry one record as text and must agree on the order of its lines. Nothing is kept
 * between calls, but both queries and the host lookup block.
 */
#include "cups_queues.h"

#include <arpa/inet.h>
#include <cups/cups.h>
#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <memory>

#include "cups_requests.h"

namespace olvane::cups {

namespace {

// The last IPv4 address `host` resolves to, empty when it has none.
std::string last_ipv4(const std::string& host) {
  struct addrinfo hints {};
  hints.ai_family = AF_INET;
  // One socket type keeps getaddrinfo from listing the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return {};
  std::string address;
  for (const struct addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(a->ai_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) address = text;
  }
  ::freeaddrinfo(found);
  return address;
}

// "<instance>.<_service>._tcp.<domain>" -> "<instance>"; a host without a service part is
// taken whole. Instance names may hold dots, so the split is at the service label.
std::string dnssd_instance(const std::string& host) {
  std::size_t proto = host.find("._tcp");
  if (proto == std::string::npos) proto = host.find("._udp");
  // Position 0 is refused as well, since proto - 1 below would wrap around and search the whole
  // string.
  if (proto == std::string::npos || proto == 0) return host;
  // Searching backwards from just before the protocol label finds the service label and passes
  // over dots in the instance name. In "Office 2.1._ipp._tcp.local" the protocol is at 15 and the
  // service at 10, which leaves "Office 2.1".
  const std::size_t service = host.rfind("._", proto - 1);
  if (service == std::string::npos) return host;
  return host.substr(0, service);
}

std::string text_of(const attribute& a, std::size_t index = 0) {
  return index < a.values.size() ? a.values[index].text : std::string();
}

// An attribute that came without values reads as 0 and so replaces the queue's default, while an
// attribute missing from the answer leaves the default as it is.
std::int32_t number_of(const attribute& a, std::size_t index = 0) {
  return index < a.values.size() ? a.values[index].number : 0;
}

// What get_queue asks for; the listing asks only for the first listing_count of them.
const char* const queue_attributes[] = {
    "printer-name",        "printer-uri-supported", "device-uri",        "printer-info",
    "printer-location",    "printer-make-and-model", "printer-type",     "printer-state",
    "printer-state-reasons", "printer-is-accepting-jobs", "color-supported",
    "orientation-requested-supported", "sides-supported", "copies-supported", "media-supported",
    "media-ready",
};
// Counts from the front of queue_attributes, up to and including printer-is-accepting-jobs. A name
// inserted or moved among the first ten changes what a plain listing asks for.
constexpr int listing_count = 10;

// Reads one attribute into the queue; attributes it does not know are left alone.
void read_attribute(const attribute& a, queue& q) {
  const std::string& name = a.name;
  auto all_texts = [&] {
    std::vector<std::string> out;
    for (const auto& v : a.values) out.push_back(v.text);
    return out;
  };
  if (name == "printer-name") {
    q.name = text_of(a);
  } else if (name == "printer-uri-supported") {
    q.uri = text_of(a);
  } else if (name == "device-uri") {
    q.device_uri = text_of(a);
  } else if (name == "printer-info") {
    q.info = text_of(a);
  } else if (name == "printer-location") {
    q.location = text_of(a);
  } else if (name == "printer-make-and-model") {
    q.make_and_model = text_of(a);
  } else if (name == "printer-type") {
    q.type = static_cast<std::uint32_t>(number_of(a));
  } else if (name == "printer-state") {
    q.state = number_of(a);
  } else if (name == "printer-state-reasons") {
    // Cleared before filling, so a repeated attribute replaces the earlier keywords and does not
    // add to them.
    q.reasons.clear();
    for (auto& r : all_texts())
      if (r != "none" && !r.empty()) q.reasons.push_back(std::move(r));
  } else if (name == "printer-is-accepting-jobs") {
    q.accepting = number_of(a) != 0;
  } else if (name == "color-supported") {
    q.color = number_of(a) != 0;
  } else if (name == "orientation-requested-supported") {
    q.orientations.clear();
    for (const auto& v : a.values) q.orientations.push_back(v.number);
  } else if (name == "sides-supported") {
    q.sides = all_texts();
  } else if (name == "copies-supported") {
    // A range such as 1-99 gives its upper bound 99; a plain integer is itself the maximum.
    // Without values the default stays, as front() needs at least one.
    if (!a.values.empty()) q.copies_max = a.tag == range_tag ? a.values.front().upper : a.values.front().number;
  } else if (name == "media-supported") {
    q.media_supported = all_texts();
  } else if (name == "media-ready") {
    q.media_ready = all_texts();
  }
}

std::string failure_text(const answer& a) {
  return status_text(a.status) + (a.message.empty() ? std::string() : ": " + a.message);
}

// Successful answers are 0x0000 to 0x00FF.
bool failed(const answer& a) { return a.status > 0x00FF; }

// The first line of a record's text: a text of another form is refused whole.
constexpr std::string_view record_mark = "olvane-queue 1";

// Escapes the separators of the text form, and "%" itself so that text which already looks like an
// escape survives: "%0A" is written as "%250A" and reads back as "%0A".
void put_escaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '%': out += "%25"; break;
      case '\n': out += "%0A"; break;
      case '\t': out += "%09"; break;
      case '\0': out += "%00"; break;
      default: out += c;
    }
  }
}

bool take_escaped(std::string_view text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A "%" too close to the end yields a shorter code, which matches none of the four and is
    // refused, as lower-case "%0a" is.
    const std::string_view code = text.substr(i + 1, 2);
    if (code == "25") {
      out += '%';
    } else if (code == "0A") {
      out += '\n';
    } else if (code == "09") {
      out += '\t';
    } else if (code == "00") {
      out += '\0';
    } else {
      return false;
    }
    // Skips the two code characters; the loop's own step passes the "%".
    i += 2;
  }
  return true;
}

void put_list(std::string& out, const std::vector<std::string>& items) {
  for (const auto& item : items) {
    out += '\t';
    put_escaped(out, item);
  }
}

// Items each after a tab: "" is no item, "\t" one empty item.
bool take_list(std::string_view text, std::vector<std::string>& out) {
  out.clear();
  if (text.empty()) return true;
  // The leading tab is what tells a list with one empty item from an empty list. After it is
  // removed, "a\tb" splits into "a" and "b", and the piece without a further tab is the last.
  if (text.front() != '\t') return false;
  text.remove_prefix(1);
  for (;;) {
    const std::size_t tab = text.find('\t');
    std::string item;
    if (!take_escaped(text.substr(0, tab), item)) return false;
    out.push_back(std::move(item));
    if (tab == std::string_view::npos) return true;
    text.remove_prefix(tab + 1);
  }
}

template <class Number>
bool take_number(std::string_view text, Number& out) {
  // The number must fill the whole text and fit the type: "12x", " 12" and, for an unsigned field,
  // "-1" are all refused.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

kavrone::uri connection_of(const std::string& device_uri) {
  const kavrone::uri device(device_uri);
  if (device.scheme.empty()) return kavrone::uri("win", "", 0);
  if (device.scheme == "usb") return kavrone::uri("usb", "", 0);
  if (device.scheme == "file" && device.path == "/dev/null" && device.host.empty()) return kavrone::uri("nul", "", 0);
  // Handled before the address lookup because the host here is a service instance name, which is
  // kept as a name and not resolved.
  if (device.scheme == "dnssd" && !device.host.empty()) return kavrone::uri("dnssd", dnssd_instance(device.host), 0);
  if (!device.host.empty()) {
    const std::string address = last_ipv4(device.host);
    // The wildcard address names no particular host, so it is treated like a failed lookup and
    // falls through to "win" with the scheme.
    if (!address.empty() && address != "0.0.0.0") return kavrone::uri("net", address, 0);
  }
  return kavrone::uri("win", device.scheme, 0);
}

bool queue::is_fax() const noexcept { return (type & CUPS_PRINTER_FAX) != 0; }
bool queue::is_remote() const noexcept { return (type & CUPS_PRINTER_REMOTE) != 0; }
bool queue::is_class() const noexcept { return (type & CUPS_PRINTER_CLASS) != 0; }
bool queue::is_offline() const noexcept {
  // The hyphen is part of the prefix, so "offline-report" counts but a longer word that merely
  // begins with "offline" does not.
  for (const auto& r : reasons)
    if (r == "offline" || r.starts_with("offline-")) return true;
  return false;
}

bool list_queues(std::vector<queue>& out, std::string& error, bool capabilities) {
  out.clear();
  // Without capabilities the later attributes are not requested, and those fields keep their
  // defaults in each record.
  const std::vector<std::string> requested(std::begin(queue_attributes),
                                           capabilities ? std::end(queue_attributes)
                                                        : std::begin(queue_attributes) + listing_count);
  answer a;
  if (!ask(get_printers, std::string(), requested, a, error)) return false;
  // A scheduler without queues answers client-error-not-found.
  if (a.status == 0x0406) return true;
  if (failed(a)) {
    error = failure_text(a);
    return false;
  }
  // Each printer's attributes form one group of their own.
  queue current;
  // decode_answer numbers groups from 1, so 0 matches none and the first printer group always
  // starts a fresh record.
  std::size_t group_number = 0;
  for (const attribute& attr : a.attributes) {
    if (attr.group != printer_group) continue;
    if (attr.group_number != group_number) {
      // A change of group number closes the record before it. With printers in groups 2 and 3, the
      // first is stored when group 3 begins and the second after the loop. Records without a name
      // are dropped, which also covers the empty one at the start.
      if (!current.name.empty()) out.push_back(std::move(current));
      current = queue();
      group_number = attr.group_number;
    }
    read_attribute(attr, current);
  }
  if (!current.name.empty()) out.push_back(std::move(current));
  return true;
}

bool get_queue(const std::string& name, queue& out, std::string& error) {
  // Reset first, so values left from an earlier call cannot mix with this answer. On failure the
  // record may be partly filled and should not be used.
  out = queue();
  const std::string uri = kavrone::uri("ipp", "localhost", 0, "/printers/" + name).to_string();
  answer a;
  if (!ask(get_printer_attributes, uri, std::vector<std::string>(std::begin(queue_attributes), std::end(queue_attributes)),
           a, error))
    return false;
  if (failed(a)) {
    error = failure_text(a);
    return false;
  }
  for (const attribute& attr : a.attributes)
    if (attr.group == printer_group) read_attribute(attr, out);
  // A successful answer can still lack a printer-name; it is then reported as an unknown printer.
  if (out.name.empty()) {
    error = "no printer named " + name;
    return false;
  }
  return true;
}

// Writes 17 lines: the mark, six texts, type, state, reasons, accepting, color, orientations,
// sides, copies, supported media and ready media. An empty list still takes up its line, which
// keeps the later positions fixed.
std::string to_text(const queue& q) {
  std::string out(record_mark);
  for (const std::string* text : {&q.name, &q.uri, &q.device_uri, &q.info, &q.location, &q.make_and_model}) {
    out += '\n';
    put_escaped(out, *text);
  }
  out += '\n' + std::to_string(q.type) + '\n' + std::to_string(q.state) + '\n';
  put_list(out, q.reasons);
  // The leading line feed ends the reasons line, and the trailing one opens the color line.
  out += q.accepting ? "\n1\n" : "\n0\n";
  out += q.color ? "1\n" : "0\n";
  for (const int o : q.orientations) out += '\t' + std::to_string(o);
  out += '\n';
  put_list(out, q.sides);
  out += '\n' + std::to_string(q.copies_max) + '\n';
  put_list(out, q.media_supported);
  out += '\n';
  put_list(out, q.media_ready);
  return out;
}

bool from_text(std::string_view text, queue& out) {
  // Splitting before unescaping is sound because put_escaped leaves no raw line feed inside a
  // field.
  std::vector<std::string_view> lines;
  for (std::size_t at = 0;;) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  // The count must follow any field added to to_text. A line feed at the end of the text makes an
  // 18th line and is refused too.
  if (lines.size() != 17 || lines[0] != record_mark) return false;
  // Filled apart from `out`, which is assigned only after every line has been read, so a refused
  // text leaves the caller's record unchanged.
  queue q;
  std::string* const texts[] = {&q.name, &q.uri, &q.device_uri, &q.info, &q.location, &q.make_and_model};
  for (std::size_t i = 0; i < std::size(texts); ++i)
    if (!take_escaped(lines[i + 1], *texts[i])) return false;
  int accepting = 0, color = 0;
  std::vector<std::string> orientations;
  if (!take_number(lines[7], q.type) || !take_number(lines[8], q.state) || !take_list(lines[9], q.reasons) ||
      !take_number(lines[10], accepting) || !take_number(lines[11], color) || !take_list(lines[12], orientations) ||
      !take_list(lines[13], q.sides) || !take_number(lines[14], q.copies_max) ||
      !take_list(lines[15], q.media_supported) || !take_list(lines[16], q.media_ready))
    return false;
  // to_text writes only 0 or 1 here, so another number marks foreign text.
  if ((accepting != 0 && accepting != 1) || (color != 0 && color != 1)) return false;
  q.accepting = accepting == 1;
  q.color = color == 1;
  for (const auto& o : orientations) {
    int number = 0;
    if (!take_number(std::string_view(o), number)) return false;
    q.orientations.push_back(number);
  }
  out = std::move(q);
  return true;
}

}  // namespace olvane::cups
