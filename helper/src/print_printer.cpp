/*
 * Writes the base class's keys first and the helper's own after them, which therefore win where a
 * name is shared.
 */
#include "print_printer.h"

namespace olvane::print {

void printer::to_any(kavrone::any& out) const {
  ipp::printer::to_any(out);
  out["provider"] = provider;
  out["connection"] = connection.to_string();
  out["ipp"] = ipp;
  out["airprint"] = airprint;
  out["airscan"] = airscan;
  out["snmp"] = snmp;
}

kavrone::any printer::to_any() const {
  kavrone::any out;
  to_any(out);
  return out;
}

}  // namespace olvane::print
