#pragma once
// The DNS-SD TXT record of a printer service: what agent::update_text_record sets, kept apart
// from the agent object so that it needs nothing but the service, the printer and the port.
//
//   if (!server::set_printer_txt_record(s, printer, port())) ...  // logged: no address yet
//
// Run-loop thread only, as the services it changes.

#include <cstdint>

#include "kavrone/uri.h"
#include "libipp/printer.h"
#include "libolvane/service.h"

namespace server {

// Where clients reach the printer of service `s`: ipp, the service's first address (an IPv6
// one in brackets, as kavrone::uri prints it), `port`, and the service's object path
// ("/services/<oid>"). The empty URI when the service has no address.
kavrone::uri printer_uri(const olvane::service& s, std::uint16_t port);

// Sets `s`'s TXT record to `p`'s record for printer_uri(s, port); the service is marked
// changed only when the bytes differ. A service without an address keeps its record: false,
// after ERROR "service % has no addresses".
bool set_printer_txt_record(olvane::service& s, const ipp::printer& p, std::uint16_t port);

}  // namespace server
