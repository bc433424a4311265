#include "cups_queues.h"

#include <arpa/inet.h>
#include <cups/cups.h>
#include <netdb.h>
#include <sys/socket.h>

#include <memory>

namespace olvane::cups {

namespace {

struct ipp_deleter {
  void operator()(ipp_t* p) const noexcept { ippDelete(p); }
};
using ipp_ptr = std::unique_ptr<ipp_t, ipp_deleter>;

// The last IPv4 address `host` resolves to, empty when it has none.
std::string last_ipv4(const std::string& host) {
  struct addrinfo hints {};
  hints.ai_family = AF_INET;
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
  if (proto == std::string::npos || proto == 0) return host;
  const std::size_t service = host.rfind("._", proto - 1);
  if (service == std::string::npos) return host;
  return host.substr(0, service);
}

std::string text_of(ipp_attribute_t* a, int index = 0) {
  const char* t = ippGetString(a, index, nullptr);
  return t ? t : "";
}

// What get_queue asks for; the listing asks only for the first listing_count of them.
const char* const queue_attributes[] = {
    "printer-name",        "printer-uri-supported", "device-uri",        "printer-info",
    "printer-location",    "printer-make-and-model", "printer-type",     "printer-state",
    "printer-state-reasons", "printer-is-accepting-jobs", "color-supported",
    "orientation-requested-supported", "sides-supported", "copies-supported", "media-supported",
    "media-ready",
};
constexpr int listing_count = 10;

// Reads one attribute into the queue; attributes it does not know are left alone.
void read_attribute(ipp_attribute_t* a, queue& q) {
  const std::string name = ippGetName(a) ? ippGetName(a) : "";
  const int count = ippGetCount(a);
  auto all_texts = [&] {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(text_of(a, i));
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
    q.type = static_cast<std::uint32_t>(ippGetInteger(a, 0));
  } else if (name == "printer-state") {
    q.state = ippGetInteger(a, 0);
  } else if (name == "printer-state-reasons") {
    q.reasons.clear();
    for (auto& r : all_texts())
      if (r != "none" && !r.empty()) q.reasons.push_back(std::move(r));
  } else if (name == "printer-is-accepting-jobs") {
    q.accepting = ippGetBoolean(a, 0) != 0;
  } else if (name == "color-supported") {
    q.color = ippGetBoolean(a, 0) != 0;
  } else if (name == "orientation-requested-supported") {
    q.orientations.clear();
    for (int i = 0; i < count; ++i) q.orientations.push_back(ippGetInteger(a, i));
  } else if (name == "sides-supported") {
    q.sides = all_texts();
  } else if (name == "copies-supported") {
    int upper = 1;
    const int lower = ippGetRange(a, 0, &upper);
    q.copies_max = ippGetValueTag(a) == IPP_TAG_RANGE ? upper : lower;
  } else if (name == "media-supported") {
    q.media_supported = all_texts();
  } else if (name == "media-ready") {
    q.media_ready = all_texts();
  }
}

std::string failure_text() {
  const char* message = cupsLastErrorString();
  return std::string(ippErrorString(cupsLastError())) + (message ? std::string(": ") + message : std::string());
}

}  // namespace

kavrone::uri connection_of(const std::string& device_uri) {
  const kavrone::uri device(device_uri);
  if (device.scheme.empty()) return kavrone::uri("win", "", 0);
  if (device.scheme == "usb") return kavrone::uri("usb", "", 0);
  if (device.scheme == "file" && device.path == "/dev/null" && device.host.empty()) return kavrone::uri("nul", "", 0);
  if (device.scheme == "dnssd" && !device.host.empty()) return kavrone::uri("dnssd", dnssd_instance(device.host), 0);
  if (!device.host.empty()) {
    const std::string address = last_ipv4(device.host);
    if (!address.empty() && address != "0.0.0.0") return kavrone::uri("net", address, 0);
  }
  return kavrone::uri("win", device.scheme, 0);
}

bool queue::is_fax() const noexcept { return (type & CUPS_PRINTER_FAX) != 0; }
bool queue::is_remote() const noexcept { return (type & CUPS_PRINTER_REMOTE) != 0; }
bool queue::is_class() const noexcept { return (type & CUPS_PRINTER_CLASS) != 0; }
bool queue::is_offline() const noexcept {
  for (const auto& r : reasons)
    if (r == "offline" || r.starts_with("offline-")) return true;
  return false;
}

bool list_queues(std::vector<queue>& out, std::string& error) {
  out.clear();
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                listing_count, nullptr, queue_attributes);
  const ipp_ptr response(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/"));
  // A scheduler without queues answers client-error-not-found.
  if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return true;
  if (!response || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
    error = failure_text();
    return false;
  }
  queue current;
  bool in_printer = false;
  for (ipp_attribute_t* a = ippFirstAttribute(response.get()); a; a = ippNextAttribute(response.get())) {
    if (ippGetGroupTag(a) != IPP_TAG_PRINTER || !ippGetName(a)) {
      if (in_printer && !current.name.empty()) out.push_back(std::move(current));
      current = queue();
      in_printer = false;
      continue;
    }
    in_printer = true;
    read_attribute(a, current);
  }
  if (in_printer && !current.name.empty()) out.push_back(std::move(current));
  return true;
}

bool get_queue(const std::string& name, queue& out, std::string& error) {
  out = queue();
  const std::string uri = kavrone::uri("ipp", "localhost", 0, "/printers/" + name).to_string();
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(queue_attributes)), nullptr, queue_attributes);
  const ipp_ptr response(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/"));
  if (!response || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
    error = failure_text();
    return false;
  }
  for (ipp_attribute_t* a = ippFirstAttribute(response.get()); a; a = ippNextAttribute(response.get())) {
    if (ippGetGroupTag(a) == IPP_TAG_PRINTER && ippGetName(a)) read_attribute(a, out);
  }
  if (out.name.empty()) {
    error = "no printer named " + name;
    return false;
  }
  return true;
}

}  // namespace olvane::cups
