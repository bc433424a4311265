/*
 * Carries a three-part version between a record array, its dotted text and the library's own
 * constant.
 */
#include "libolvane/version.h"

#include <ostream>

#include "kavrone/any.h"

namespace olvane {

namespace {

std::uint32_t element_number(const kavrone::any& element) {
  return element.is_integer() ? static_cast<std::uint32_t>(element.to_uint64()) : 0;
}

}  // namespace

version::version(const kavrone::any& record) {
  // Anything but an array of exactly three elements leaves the fields at their initial values.
  if (!record.is_array() || record.size() != 3) return;
  major = element_number(record[0]);
  minor = element_number(record[1]);
  micro = element_number(record[2]);
}

const version& version::current() noexcept {
  static constexpr version own{2, 5, 3707};
  return own;
}

// Appends, so a target that already holds three parts ends up with six, which the record
// constructor would not read.
void version::to_any(kavrone::any& target) const {
  if (!target.is_array()) target.set_type(kavrone::any::type_t::array);
  target.push_back(kavrone::any(major));
  target.push_back(kavrone::any(minor));
  target.push_back(kavrone::any(micro));
}

std::ostream& operator<<(std::ostream& os, const version& v) { return os << v.major << '.' << v.minor << '.' << v.micro; }

}  // namespace olvane
