/*
 * Gives tests a small record type to store and read back: table_info declares the columns, bind
 * fills the statement's parameters, and deflate and the record constructor convert to and from the
 * any form. A new member needs adding to all four.
 */
#pragma once
// A persistent class of the tests' own: two own columns, "name" (indexed text) and "size".

#include <cstdint>
#include <string>

#include "kavrone/any.h"
#include "libolvane/object.h"

namespace olvane::test {

class gadget : public persistent<gadget> {
public:
  static class_table& table_info() {
    static class_table info{"gadget", {{"name", "TEXT", true}, {"size", "INTEGER", false}}};
    return info;
  }

  gadget() = default;
  explicit gadget(std::uint64_t oid) : persistent(oid) {}
  gadget(std::uint64_t oid, const kavrone::any& record)
      : persistent(oid, record), name(record["name"].to_string()), size(record["size"].to_int64()) {}

  void deflate(kavrone::any& value) const override {
    // Writes the inherited members; without it the record would hold only name and size.
    object::deflate(value);
    value["name"] = name;
    value["size"] = size;
  }
  kavrone::error_t bind(kavrone::database::statement& stmt) const override {
    return column_binder(stmt).text("@name", name).int64("@size", size).error();
  }

  std::string name;
  std::int64_t size = 0;
};

}  // namespace olvane::test
