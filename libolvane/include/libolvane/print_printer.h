#pragma once
// A printer as a print provider reports it: the IPP description the agent stores, plus the
// provider that prints to it, where the printer is reached and what its network host offers.
// The helper's printer lookup writes one of these per value (its probe fills the four flags);
// the agent reads them back, and keeps one in each printer service's `printer` property.

#include <string>

#include "kavrone/any.h"
#include "kavrone/uri.h"
#include "libipp/printer.h"

namespace olvane::print {

class printer : public ipp::printer {
public:
  printer() = default;
  // Tolerant, as the values come from provider programs: any JSON value reads (a non-object
  // as an empty description), the IPP description's keys as ipp::printer reads them, a flag
  // that is absent or not a boolean false, "provider" and "connection" absent or not strings
  // empty, a URI that does not parse empty. Both URIs are kept as their printed form reads
  // them, so that writing what was read and reading it again gives the same record.
  explicit printer(const kavrone::any& value);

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
