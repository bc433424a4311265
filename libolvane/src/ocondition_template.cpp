#include "libolvane/condition_template.h"

namespace olvane {

class_table& condition_template::table_info() {
  static class_table info{"condition_template", {}};
  return info;
}

condition_template::condition_template(std::uint64_t oid, const kavrone::any& record)
    : persistent(oid, record), attributes(kavrone::any::object()) {
  for (const auto& [key, value] : record.members()) {
    if (!is_base_key(key)) attributes[key] = value;
  }
}

void condition_template::deflate(kavrone::any& value) const {
  object::deflate(value);
  // Attributes given to the constructor as they came may hold base keys; the record's own
  // identity and clocks win over them.
  for (const auto& [key, member] : attributes.members()) {
    if (!is_base_key(key)) value[key] = member;
  }
}

bool condition_template::integrity_check(const kavrone::any& record) {
  if (!base_integrity_check(record) || record["table"].to_string() != table_name()) return false;
  return record["subject"].is_integer() && record["subject_label"].is_string() && record["operators"].is_array() &&
         record["parameter"].is_object();
}

}  // namespace olvane
