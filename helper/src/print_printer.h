#pragma once
// What the helper learns about one printer of this machine: the IPP description the agent
// stores, plus where the printer is reached and what its network host offers. The printer
// lookup writes one of these per line; the probe fills the four flags.

#include <string>

#include "kavrone/any.h"
#include "kavrone/uri.h"
#include "libipp/printer.h"

namespace olvane::print {

class printer : public ipp::printer {
public:
  printer() = default;

  // The IPP description's keys, then "provider", "connection" (its text) and the flags.
  void to_any(kavrone::any& out) const;
  kavrone::any to_any() const;

  std::string provider;
  kavrone::uri connection;
  bool ipp = false;
  bool airprint = false;
  bool airscan = false;
  bool snmp = false;
};

}  // namespace olvane::print
