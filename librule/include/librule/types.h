#pragma once
// The rule vocabulary that the library shares with its callers: condition subject and
// operator codes, service groups, and the display names of service types that default rules
// carry.
//
//   int group = 0;
//   if (rule::service_group::name_to_type("Media Sharing", group)) ...
//   rule::service_type_display_name("_ipp._tcp.")   // "Printer Sharing"
//
// Runs on the run-loop thread (the group's type set reads the service table).

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>

#include "libolvane/meta_service_set.h"

namespace rule {

// Subject codes of a leaf condition.
namespace subject {
inline constexpr std::uint16_t service_type = 0;
inline constexpr std::uint16_t service_name = 1;
inline constexpr std::uint16_t query_location = 4;
inline constexpr std::uint16_t service_tags = 6;
inline constexpr std::uint16_t query_tags = 7;
inline constexpr std::uint16_t invalid_subject = 9;
inline constexpr std::uint16_t query_user_guest = 10;
inline constexpr std::uint16_t service_group = 11;
}  // namespace subject

// Operator codes of a leaf condition (the ones the definitions accept).
namespace op {
inline constexpr std::uint16_t equal_to = 4;
inline constexpr std::uint16_t matches = 6;
}  // namespace op

// Actions of a rule.
namespace action {
inline constexpr std::uint16_t advertise = 0;
inline constexpr std::uint16_t block = 1;
}  // namespace action

// The service groups: one, number 0, "Media Sharing".
class service_group {
public:
  static constexpr int media_sharing = 0;

  // Exact, case-sensitive look-up of a group name; false (logged) for an unknown name.
  static bool name_to_type(const std::string& name, int& out);
  // "Media Sharing", whatever the number.
  static std::string name_of(int group);
  // Every group number.
  static const std::set<int>& groups();
  // The types of the media-sharing group ("_airplay._tcp.", "_raop._tcp.",
  // "_googlecast._tcp."), as meta services. Built again on every read while it holds no
  // type, kept once it holds one.
  static const olvane::meta_service_set& media_sharing_types();
};

// Friendly names of service types, keyed by the type with its trailing dot.
const std::unordered_map<std::string, std::string>& service_type_friendly_names();
// The friendly name of a type, or the type itself when it has none.
std::string service_type_display_name(const std::string& type);

}  // namespace rule
