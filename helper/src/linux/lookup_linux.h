#pragma once
// The printer description the helper builds from one cupsd queue (lookup_linux.cpp), apart
// from the run of the lookup task so that it can be checked on a queue record alone.

#include <string>

#include "cups_queues.h"
#include "libolvane/print_printer.h"

namespace olvane::cups {

// The printer URI of a queue at the local scheduler: ipp://localhost/printers/<name>.
kavrone::uri printer_uri(const std::string& queue_name);

// The queue name of such a URI; empty when the URI names no queue there.
std::string queue_name_of(const kavrone::uri& printer);

// Fills the description's IPP part from the queue: identity, info (printer-info, else the
// name, cut at "@" without trailing blanks), location, make and model (kept when cupsd has
// none), kind (2 for a remote queue), colour, orientations, sides, copies, media (the known
// media table matched by name or size against media-supported and media-ready) and the state
// with its reasons as cupsd reports them (a stopped queue is 5 and "paused").
void describe(const queue& q, print::printer& out);

// The device URI without its user information, as the description's "__port" carries it.
std::string port_of(const std::string& device_uri);

// Why the lookup leaves a queue out ("catch-all queue", "fax", "offline", "file" for a file
// device other than /dev/null); null for a queue it looks up.
const char* skip_reason(const queue& q);

// The text of a "SKIP: %" line for a queue left out of the lookup.
std::string skip_text(const queue& q);

}  // namespace olvane::cups
