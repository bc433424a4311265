/*
 * Holds a tag's text with two flags and moves them between objects, records and rows. A tag made
 * from text alone derives its flags from the spelling, whereas one read from a record takes them
 * from there.
 */
#include "libolvane/tag.h"

#include <utility>

namespace olvane {

class_table& tag::table_info() {
  static class_table info{"tag", {{"value", "TEXT", true}, {"visible", "INTEGER", true}, {"destructible", "INTEGER", true}}};
  return info;
}

bool tag::destructible_by_default(std::string_view value) {
  return value.find(':') == std::string_view::npos && !value.starts_with('$');
}

bool tag::visible_by_default(std::string_view value) { return !value.starts_with('$'); }

tag::tag(std::string value_)
    : destructible(destructible_by_default(value_)), visible(visible_by_default(value_)) {
  // Assigned here and not in the initializer list, so both flags are derived before value_ is
  // moved from, whatever order the members are declared in.
  value = std::move(value_);
}

tag::tag(std::string value_, bool destructible_, bool visible_)
    : value(std::move(value_)), destructible(destructible_), visible(visible_) {}

// A flag that is missing or not a bool reads as false; the spelling defaults are not applied.
tag::tag(std::uint64_t oid, const kavrone::any& record)
    : persistent(oid, record),
      value(record["value"].is_string() ? record["value"].text() : std::string()),
      destructible(record["destructible"].is_bool() && record["destructible"].to_bool()),
      visible(record["visible"].is_bool() && record["visible"].to_bool()) {}

void tag::deflate(kavrone::any& record) const {
  object::deflate(record);
  record["value"] = value;
  record["visible"] = visible;
  record["destructible"] = destructible;
}

kavrone::error_t tag::bind(kavrone::database::statement& stmt) const {
  return column_binder(stmt).text("@value", value).boolean("@visible", visible).boolean("@destructible", destructible).error();
}

// The flags are given outright because this text, with no colon or leading '$', would default to
// destructible.
const tag& tag::do_not_advertise() {
  static const tag instance("do not advertise", false, true);
  return instance;
}

const tag& tag::mDNS_subnet_tag() {
  static const tag instance("subnet:224.0.0.251");
  return instance;
}

}  // namespace olvane
