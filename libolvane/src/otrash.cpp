/*
 * Notes that an object was deleted, keeping its table name, its oid and its __deleted_logical
 * value. One constructor takes the deleted object's own record, the other reads back a trash
 * record as deflate writes it. The two records use different keys, so the constructors are not
 * interchangeable.
 */
#include "libolvane/trash.h"

namespace olvane {

class_table& trash::table_info() {
  static class_table info{
      "trash", {{"type", "TEXT", true}, {"ooid", "INTEGER", true}, {"deleted_logical", "INTEGER", true}}};
  return info;
}

// The deleted object's oid goes into ooid and is not passed to the base, so it does not become
// this entry's own.
trash::trash(const kavrone::any& deleted)
    : type(deleted["table"].to_string()),
      ooid(deleted["oid"].to_uint64()),
      deleted_logical(deleted["__deleted_logical"].to_uint64()) {}

trash::trash(std::uint64_t oid, const kavrone::any& record)
    : persistent(oid, record),
      type(record["type"].to_string()),
      ooid(record["ooid"].to_uint64()),
      deleted_logical(record["deleted_logical"].to_uint64()) {}

void trash::deflate(kavrone::any& value) const {
  object::deflate(value);
  value["type"] = type;
  value["ooid"] = ooid;
  value["deleted_logical"] = deleted_logical;
}

kavrone::error_t trash::bind(kavrone::database::statement& stmt) const {
  return column_binder(stmt).text("@type", type).uint64("@ooid", ooid).uint64("@deleted_logical", deleted_logical).error();
}

bool trash::integrity_check(const kavrone::any& record) {
  if (!base_integrity_check(record) || record["table"].to_string() != table_name()) return false;
  const kavrone::any& t = record["type"];
  return t.is_string() && t.size() != 0 && record["ooid"].is_integer() && record["deleted_logical"].is_integer();
}

}  // namespace olvane
