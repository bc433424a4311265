#pragma once
// Sync reply entries for the benchmarks that apply service records: the insert of service
// `oid` as a master sends it. Both sync benchmarks store the same records, so that their
// figures (one reply applied, the whole synchronisation) can be set side by side.

#include <cstdint>
#include <string>

#include "kavrone/any.h"
#include "libolvane/service.h"

namespace bench {

inline kavrone::any service_insert_entry(int oid) {
  olvane::service s(static_cast<std::uint64_t>(oid), "printer " + std::to_string(oid), dns::dname("_ipp._tcp."),
                    static_cast<std::uint16_t>(631));
  s.created_logical = s.modified_logical = static_cast<std::uint64_t>(oid);
  s.priority = 10;
  s.weight = 20;
  kavrone::any entry = kavrone::any::object();
  entry["action"] = 0;
  entry["scope"] = "service";
  entry["oid"] = oid;
  entry["value"] = s.to_any();
  return entry;
}

}  // namespace bench
