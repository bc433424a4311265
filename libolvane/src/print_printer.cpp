#include "libolvane/print_printer.h"

namespace olvane::print {

namespace {

bool flag(const kavrone::any& value) { return value.is_bool() && value.to_bool(); }

std::string text(const kavrone::any& value) { return value.is_string() ? value.to_string() : std::string(); }

// A URI as its own printed form reads it. The first printing of a parsed text may still
// change it (an explicit port 0 prints as none and comes back as the scheme's default; empty
// path segments go), the second no longer does: so what is read here writes back to a text
// that reads as the same record.
kavrone::uri settled(const kavrone::uri& parsed) { return kavrone::uri(parsed.to_string()); }

}  // namespace

printer::printer(const kavrone::any& value)
    : ipp::printer(value),
      provider(text(value["provider"])),
      connection(settled(kavrone::uri(text(value["connection"])))),
      ipp(flag(value["ipp"])),
      airprint(flag(value["airprint"])),
      airscan(flag(value["airscan"])),
      snmp(flag(value["snmp"])) {
  resource = settled(resource);
}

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
