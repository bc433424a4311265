#pragma once
// The stored record of one IP network the system serves: its network address (10.0.0.0; no
// prefix length) and the geographic location of that network. The repeater makes one per
// network of its machine, the rule engine finds them by address and judges them by their
// tags and location. A subnet made from an address carries the tag "subnet:<address>".
//
// Runs on the run-loop thread, like every persistent class.

#include <cstdint>
#include <string>

#include "kavrone/any.h"
#include "kavrone/database.h"
#include "kavrone/error.h"
#include "kavrone/ip.h"
#include "kavrone/machine.h"
#include "libolvane/class_setup.h"
#include "libolvane/object.h"

namespace olvane {

// Whether `value` is a location record: an object whose "latitude", "longitude",
// "altitude", "size", "horizontal_accuracy" and "vertical_accuracy" are each present and a
// real (an integer fails). Logs nothing; the callers report the record.
bool location_integrity_check(const kavrone::any& value);

class subnet : public persistent<subnet> {
public:
  // "subnet": address (TEXT, indexed), the address's text form.
  static class_table& table_info();

  // "subnet:" followed by the address's text form (the unset address gives "subnet:").
  static std::string tag_name(const kavrone::ip::address& address);

  // Address 0.0.0.0, location all zeros, no tag.
  subnet() = default;
  // The address, a zero location, and the tag tag_name(address) (learned by the process's
  // tag vocabulary when new).
  explicit subnet(const kavrone::ip::address& address);
  // Base fields as object's; "address" through the address's value form (anything else
  // leaves it unset); "location" as kavrone::location reads it. Never fails.
  subnet(std::uint64_t oid, const kavrone::any& record);

  // The base keys, then "address" (value form) and "location" (six reals).
  void deflate(kavrone::any& value) const override;
  // "@address": the address's text form, as it is (a bound parameter needs no escaping).
  kavrone::error_t bind(kavrone::database::statement& stmt) const override;

  const kavrone::ip::address& address() const noexcept { return address_; }
  const kavrone::location& location() const noexcept { return location_; }
  // Copies all six members and marks the subnet changed when latitude, longitude or
  // altitude differ from the stored ones (a NaN always differs); otherwise does nothing,
  // whatever the size and accuracies say.
  void set_location(const kavrone::location& value);

  // The base check, "table" "subnet", a valid "address" value form (the address check logs
  // what is wrong) and a valid "location". Failures other than the address's log nothing;
  // the writer that asks reports the record.
  // check_types: "address" a list (the default subnet's is null; the integrity check wants
  // the array).
  static member_rules record_rules();
  static bool integrity_check(const kavrone::any& record);
  // The table-wide check after the record checks: nothing for subnets.
  static void class_integrity_check() {}

  // Table, statements, change events (class_setup.h).
  static bool initialize_class() { return olvane::initialize_class<subnet>(); }

  // The first subnet whose address column holds the text of `address` (exactly, ASCII case
  // aside), handed to `f`; delivered 1 when found, an error when the query failed.
  template <class F>
  static query_result select_by_address(const kavrone::ip::address& address, F f) {
    return object::find_like<subnet>("address", address.to_string(), std::move(f));
  }

private:
  kavrone::ip::address address_ = kavrone::ip::address::v4_any();
  kavrone::location location_;
};

}  // namespace olvane
