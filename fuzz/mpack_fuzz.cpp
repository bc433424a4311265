// The msgpack reader on arbitrary bytes: it must neither crash nor exhaust memory, a failed
// parse must leave the target alone, and whatever it reads (a partial value after a bad
// key included) must survive deflate and read back the same. Under a small document limit
// that the input chooses, a read either fails untouched or gives what it gives without one.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kavrone/any.h"
#include "kavrone/buffer.h"
#include "kavrone/error.h"
#include "kavrone/limits.h"
#include "kavrone/log.h"
#include "kavrone/mpack.h"

#include "fuzz_support.h"

namespace {

using kavrone::any;
namespace mpack = kavrone::mpack;

// any's equality, except that reals compare bit for bit, so that a NaN matches itself.
bool same(const any& a, const any& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case any::type_t::real: {
      const double x = a.to_real(), y = b.to_real();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case any::type_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same(a[i], b[i])) return false;
      }
      return true;
    }
    case any::type_t::object: {
      if (a.size() != b.size()) return false;
      for (const auto& [name, member] : a.members()) {
        if (!b.is_member(name) || !same(member, b[name])) return false;
      }
      return true;
    }
    default: return a == b;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Key failures log a line per container; the fuzzer does not need to read them.
  kavrone::log::set_level(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const any sentinel = any{{"untouched", true}};
  const std::uint8_t pick = size ? data[size - 1] : 0;
  any limited = sentinel;
  kavrone::set_max_document_size(pick < 128 ? 8 + pick * 8 : kavrone::default_max_document_size);
  const kavrone::error_t limited_code = mpack::read_value(limited, data, size);
  kavrone::set_max_document_size(kavrone::default_max_document_size);

  any target = sentinel;
  const kavrone::error_t code = mpack::read_value(target, data, size);
  if (limited_code == kavrone::error_t::parse_error) {
    require(same(limited, sentinel));
  } else {
    require(limited_code == code && same(limited, target));
  }
  const kavrone::buffer bytes(data, size, size);
  const std::string text(reinterpret_cast<const char*>(data), size);

  if (code != kavrone::error_t::ok && code != kavrone::error_t::internal_error) {
    require(target == sentinel);
    require(mpack::inflate(bytes).is_null());
    require(mpack::inflate(text).is_null());
    return 0;
  }

  // What was read, whole or in part, is written and read back unchanged.
  const kavrone::buffer written = mpack::deflate(target);
  any back;
  require(mpack::read_value(back, written.data(), written.size()) == kavrone::error_t::ok);
  require(same(back, target));

  // The overloads agree with read_value; the value forms never return a part.
  any into = sentinel;
  require(mpack::inflate(into, text) == (code == kavrone::error_t::ok));
  require(same(into, target));
  if (code == kavrone::error_t::ok) {
    require(same(mpack::inflate(bytes), target));
    require(same(mpack::inflate(text), target));
  } else {
    require(mpack::inflate(bytes).is_null());
    require(mpack::inflate(text).is_null());
  }
  return 0;
}
