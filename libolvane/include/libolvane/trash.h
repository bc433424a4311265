#pragma once
// The record of one deleted object (table "trash"): the table it was in, its oid and the
// logical clock of its deletion. The master writes one for every deletion and tidies old
// ones; synchronisation turns each into a removal for clients whose clock is older.
//
// Runs on the run-loop thread, like every persistent class.

#include <cstdint>
#include <string>

#include "kavrone/any.h"
#include "kavrone/database.h"
#include "kavrone/error.h"
#include "libolvane/class_setup.h"
#include "libolvane/object.h"

namespace olvane {

class trash : public persistent<trash> {
public:
  // "trash": type (TEXT), ooid (INTEGER), deleted_logical (INTEGER), each indexed.
  static class_table& table_info();

  trash() = default;
  // A new object for a deleted object's record: its "table", its "oid" and the
  // "__deleted_logical" the deletion stamped on it.
  explicit trash(const kavrone::any& deleted);
  // Reads a stored record: "type" as its text form, "ooid" and "deleted_logical" from
  // integers or decimal strings (else 0). Never fails.
  trash(std::uint64_t oid, const kavrone::any& record);

  // The base keys, then "type", "ooid", "deleted_logical".
  void deflate(kavrone::any& value) const override;
  // "@type" (as it is: the parameter carries quotes unharmed), "@ooid", "@deleted_logical".
  kavrone::error_t bind(kavrone::database::statement& stmt) const override;

  // The record is a trash record: the base check, "table" "trash", a non-empty string
  // "type", integers "ooid" and "deleted_logical". Silent.
  static bool integrity_check(const kavrone::any& record);
  // Nothing table-wide for trash.
  static void class_integrity_check() {}

  // Table, statements, change events (class_setup.h).
  static bool initialize_class() { return olvane::initialize_class<trash>(); }

  std::string type;
  std::uint64_t ooid = 0;
  std::uint64_t deleted_logical = 0;
};

}  // namespace olvane
