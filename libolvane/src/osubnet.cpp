/*
 * Ties a subnet's address to a location and carries both between memory, records and a database
 * row. A subnet built from an address also registers a tag name in the shared tag vocabulary and
 * sets that tag's bit on itself. Records hold address and location, while the row gets a column
 * for the address alone. integrity_check tests a record's shape; the record constructor reads the
 * same two keys without testing them.
 */
#include "libolvane/subnet.h"

#include "libolvane/vocabulary.h"

namespace olvane {

bool location_integrity_check(const kavrone::any& value) {
  if (!value.is_object()) return false;
  for (const char* key : {"latitude", "longitude", "altitude", "size", "horizontal_accuracy", "vertical_accuracy"}) {
    if (!value[key].is_real()) return false;
  }
  return true;
}

member_rules subnet::record_rules() {
  static constexpr member_rule rules[] = {{"address", member_rule::form::array}};
  return rules;
}

class_table& subnet::table_info() {
  static class_table info{"subnet", {{"address", "TEXT", true}}};
  return info;
}

std::string subnet::tag_name(const kavrone::ip::address& address) { return "subnet:" + address.to_string(); }

// The bit is the name's index in the vocabulary, which depends on the order in which names were
// added, so it has meaning only beside that vocabulary.
subnet::subnet(const kavrone::ip::address& address) : address_(address) {
  tags.set(tag_vocabulary::instance().add(tag_name(address_)).index);
}

subnet::subnet(std::uint64_t oid, const kavrone::any& record)
    : persistent(oid, record), address_(record["address"]), location_(record["location"]) {}

void subnet::deflate(kavrone::any& value) const {
  object::deflate(value);
  value["address"] = address_.to_any();
  value["location"] = location_.to_any();
}

kavrone::error_t subnet::bind(kavrone::database::statement& stmt) const {
  return column_binder(stmt).text("@address", address_.to_string()).error();
}

void subnet::set_location(const kavrone::location& value) {
  // Written as "not equal" so that a NaN on either side counts as a difference.
  const bool same = value.latitude == location_.latitude && value.longitude == location_.longitude &&
                    value.altitude == location_.altitude;
  if (same) return;
  location_ = value;
  changed = true;
}

bool subnet::integrity_check(const kavrone::any& record) {
  if (!base_integrity_check(record)) return false;
  if (record["table"].to_string() != table_name()) return false;
  if (!record.is_member("address") || !kavrone::ip::address::integrity_check(record["address"])) return false;
  return record.is_member("location") && location_integrity_check(record["location"]);
}

}  // namespace olvane
