// Beacon devices and discover replies from arbitrary msgpack. A device read from any value
// writes a value that reads back as the same device (the URL once normalised by its own
// text); the input as a discover result reaches the callback once with the reply's code and
// one device per element of result[0] when that is an array.

#include <cstddef>
#include <cstdint>
#include <string>

#include "kavrone/any.h"
#include "kavrone/mpack.h"
#include "libolvane/beacon.h"
#include "libolvane/beacon_methods.h"
#include "fuzz_support.h"

namespace {

using kavrone::any;
using olvane::beacon::device;

void round_trip(const any& value) {
  const device first(value);
  const device second(first.to_any());
  // The URL is written as its text, which may normalise it once (a default port).
  const device third(second.to_any());
  require(second == third);
  require(first.name == second.name && first.model == second.model && first.version == second.version &&
        first.uuid == second.uuid && first.major == second.major && first.minor == second.minor &&
        first.tx_power == second.tx_power);
}

void as_reply(const any& result, kavrone::error_t code) {
  int calls = 0;
  olvane::beacon_methods::discover::read_reply(code, "", result, [&](kavrone::error_t got, const std::vector<device>& d) {
    ++calls;
    require(got == code);
    const any& first = result.is_array() && result.size() > 0 ? result[0] : any::null();
    require(d.size() == (first.is_array() ? first.size() : 0));
  });
  require(calls == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  any value;
  if (!kavrone::mpack::inflate(value, std::string(reinterpret_cast<const char*>(data), size))) return 0;
  round_trip(value);
  if (value.is_array()) {
    for (const auto& e : value) round_trip(e);
  }
  as_reply(value, kavrone::error_t::ok);
  as_reply(value, kavrone::error_t::permission_denied);
  return 0;
}
