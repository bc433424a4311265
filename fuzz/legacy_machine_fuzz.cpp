// An old client's machine description, as "/controller/setup_session" takes it: any JSON value
// through the repeater's conversion to the current form.
//
// Checked, whatever the value:
// - the result is an object with the nine keys of every converted machine, each of its kind,
//   "domains" [] and "cores" 1;
// - "nifs" is absent or a non-empty array, as long as the legacy array, of objects with the six
//   interface keys of their kinds;
// - kavrone::machine reads it back: the texts, the memory, the cores and one interface per
//   element.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kavrone/any.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/machine.h"
#include "repeater/repeater.h"

#include "fuzz_support.h"

namespace {

using kavrone::any;
using kind = any::type_t;

bool has(const any& record, std::string_view key, kind expected) {
  return record.is_member(key) && record[key].type() == expected;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kavrone::log::set_level(0);  // every defaulted key has its line
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const any legacy = kavrone::json::inflate(std::string_view(reinterpret_cast<const char*>(data), size));
  const any upgraded = server::repeater::upgrade_legacy_machine(legacy);

  require(upgraded.is_object());
  for (const char* key : {"name", "display_name", "mdnsname", "description"}) require(has(upgraded, key, kind::string));
  require(has(upgraded, "location", kind::object));
  require(has(upgraded, "memory", kind::integer));
  require(has(upgraded, "name_servers", kind::array));
  require(has(upgraded, "domains", kind::array) && upgraded["domains"].size() == 0);
  require(has(upgraded, "cores", kind::integer) && upgraded["cores"].to_int64() == 1);

  const any& legacy_nifs = legacy["nifs"];
  const std::size_t expected_nifs = legacy_nifs.is_array() ? legacy_nifs.size() : 0;
  if (expected_nifs == 0) {
    require(!upgraded.is_member("nifs"));
  } else {
    require(has(upgraded, "nifs", kind::array) && upgraded["nifs"].size() == expected_nifs);
    for (const any& nif : upgraded["nifs"]) {
      require(has(nif, "name", kind::string) && has(nif, "display_name", kind::string));
      require(has(nif, "ip_address", kind::array) && has(nif, "ip_netmask", kind::array));
      require(has(nif, "index", kind::integer) && has(nif, "flags", kind::integer));
    }
  }

  const kavrone::machine read(upgraded);
  require(read.name() == upgraded["name"].text());
  require(read.display_name() == upgraded["display_name"].text());
  require(read.mdnsname() == upgraded["mdnsname"].text());
  require(read.description() == upgraded["description"].text());
  require(read.memory() == upgraded["memory"].to_uint64());
  require(read.cores() == 1);
  require(read.nifs().size() == expected_nifs);
  return 0;
}
