// Stored object records on arbitrary bytes, as a row's deflated column or a synchronised
// record brings them: decoding and building the object must never crash, and the object's
// own record must build the same object again (a fixed point after one round).

#include <cstdint>
#include <cstdlib>

#include "kavrone/any.h"
#include "kavrone/buffer.h"
#include "kavrone/log.h"
#include "kavrone/mpack.h"
#include "libolvane/object.h"
#include "libolvane/vocabulary.h"

#include "fuzz_support.h"

namespace {

using kavrone::any;

class record_probe : public olvane::persistent<record_probe> {
public:
  static olvane::class_table& table_info() {
    static olvane::class_table info{"probe", {}};
    return info;
  }
  using persistent::persistent;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    kavrone::log::set_level(kavrone::log::error);
    return true;
  }();
  (void)quiet;
  kavrone::buffer bytes;
  bytes.append(data, size);
  const any record = kavrone::mpack::inflate(bytes);
  const record_probe first(7, record);
  require(olvane::object::base_integrity_check(first.to_any()));
  const any once = first.to_any();
  const record_probe second(7, once);
  require(second.to_any() == once);
  require(second.tags == first.tags && second.acl == first.acl);
  require(second.created == first.created && second.modified_logical == first.modified_logical);
  return 0;
}
