#pragma once
// The local CUPS scheduler's print queues as the helper sees them: the queue listing of the
// printer lookup, and the classification of a queue's device URI into the connection URI
// that the probe follows (also used by the network probe for its printers).
//
//   for (const auto& q : olvane::cups::list_queues(error))
//     olvane::print::printer::connection = olvane::cups::connection_of(q.device_uri);
//
// libcups finds the scheduler as its clients do (CUPS_SERVER, client.conf, the default
// socket). Both calls block: run them at task start, never from a callback that must be quick.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kavrone/uri.h"

namespace olvane::cups {

// The queue that hands jobs to the agent (see vesper_linux.cpp): never looked up as a printer.
inline constexpr const char* vesper_queue_name = "Vesper_Queue";

// The connection URI of a device URI:
//   usb:...                          -> "usb"
//   file:/dev/null (any file: form)  -> "nul"
//   dnssd://<instance>._ipp._tcp...  -> "dnssd://<instance>" (the service instance name)
//   a host with an IPv4 address      -> "net://<the last IPv4 address getaddrinfo gives>"
//   anything else                    -> "win://<the device URI's scheme>"
// The host of the device URI itself is resolved (getaddrinfo, which blocks); a name that does
// not resolve to IPv4, a URI without a host and text that is no URI give "win".
kavrone::uri connection_of(const std::string& device_uri);

// One queue of cupsd, from its CUPS-Get-Printers record.
struct queue {
  std::string name;          // printer-name
  std::string uri;           // printer-uri-supported (first value), may be empty
  std::string device_uri;    // device-uri, empty when cupsd does not tell us
  std::string info;          // printer-info
  std::string location;      // printer-location
  std::string make_and_model;  // printer-make-and-model
  std::uint32_t type = 0;    // printer-type bits (CUPS_PRINTER_*)
  int state = 3;             // printer-state: 3 idle, 4 processing, 5 stopped
  std::vector<std::string> reasons;  // printer-state-reasons keywords, "none" dropped
  bool accepting = true;     // printer-is-accepting-jobs
  // What the queue's driver offers; get_queue and a listing with capabilities fill these.
  bool color = false;                        // color-supported
  std::vector<int> orientations;             // orientation-requested-supported
  std::vector<std::string> sides;            // sides-supported keywords
  int copies_max = 1;                        // upper bound of copies-supported
  std::vector<std::string> media_supported;  // media-supported keywords
  std::vector<std::string> media_ready;      // media-ready keywords

  bool is_fax() const noexcept;
  bool is_remote() const noexcept;
  bool is_class() const noexcept;
  // A reason keyword starting with "offline" (with or without a -report/-warning suffix).
  bool is_offline() const noexcept;
};

// Every queue (printers and classes) in the order cupsd lists them. False with `error` set
// when the scheduler cannot be reached or refuses the request; an empty list and true when
// it has no queues. With `capabilities` each record is filled as get_queue fills it, in the
// same one request.
bool list_queues(std::vector<queue>& out, std::string& error, bool capabilities = false);

// One queue by name; false with `error` set when cupsd does not know it or cannot be reached.
bool get_queue(const std::string& name, queue& out, std::string& error);

// A whole queue record as one line of text without NUL bytes (for an environment variable),
// and back: every field in a fixed order, one per line, list items each after a tab, with
// "%", line feeds, tabs and NUL bytes written as "%25", "%0A", "%09" and "%00". from_text
// is false for text that to_text did not make.
std::string to_text(const queue& q);
bool from_text(std::string_view text, queue& out);

}  // namespace olvane::cups
