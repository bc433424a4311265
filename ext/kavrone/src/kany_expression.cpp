// Preconditions and mutators of stored objects, and erasing from arrays and objects.
//
// The step codes are a wire format shared by every role: the same number is a test when the
// expression is a precondition and a change when it is a mutator. Each step reads only its
// own members; anything missing or of the wrong kind reads as 0, an empty list or null.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "kavrone/any.h"
#include "kavrone/json.h"  // the inserter that shows a value in a log line
#include "kavrone/log.h"

namespace kavrone {

namespace {

enum code_t : std::uint8_t {
  constant = 0,
  assign = 1,
  assign_except = 2,
  equals = 3,
  differs = 4,
  type_or_erase_at = 5,
  has_key_or_erase_key = 6,
  negate_or_pop_back = 7,
  empty_or_pop_front = 8,
  not_empty_or_append_then = 9,
  all_of_or_append = 10,
  any_of_or_steps = 11,
  at_key = 12,
  at_index = 13,
  at_last = 14,
};

// Only the low bits are read, so 256 is code 0.
std::uint8_t code_of(const any& step) noexcept { return step["element"].to_uint8(); }
std::uint32_t index_of(const any& step) noexcept { return step["index"].to_uint32(); }

// "key" as text: a string in place, anything else through its text form.
class key_of {
public:
  explicit key_of(const any& step) {
    const any& key = step["key"];
    if (key.is_string()) {
      view_ = key.text();
    } else {
      owned_ = key.to_string();
      view_ = owned_;
    }
  }
  std::string_view view() const noexcept { return view_; }

private:
  std::string owned_;
  std::string_view view_;
};

bool is_missing(const any& looked_up) noexcept { return &looked_up == &any::null(); }

bool sized_kind(const any& value) noexcept {
  return value.is_string() || value.is_blob() || value.is_array() || value.is_object();
}

bool excluded(const any& exclusions, std::string_view key) {
  for (const any& entry : exclusions) {
    if (entry.is_string() ? entry.text() == key : entry.to_string() == key) return true;
  }
  return false;
}

// Every member of `expected` is in `target` with an equal value.
bool contains(const any& target, const any& expected) {
  for (const auto& [key, value] : expected.members()) {
    const any& member = target[std::string_view(key)];
    if (is_missing(member) || !(member == value)) return false;
  }
  return true;
}

// Both objects have the same members outside the exclusions, with equal values.
bool equal_except(const any& target, const any& expected, const any& exclusions) {
  std::size_t target_count = 0;
  for (const auto& [key, value] : target.members()) {
    if (excluded(exclusions, key)) continue;
    ++target_count;
    const any& other = expected[std::string_view(key)];
    if (is_missing(other) || !(other == value)) return false;
  }
  std::size_t expected_count = 0;
  for (const auto& member : expected.members()) {
    if (!excluded(exclusions, member.first)) ++expected_count;
  }
  return target_count == expected_count;
}

bool holds(const any& step, const any& target) {
  const any& value = step["value"];
  switch (code_of(step)) {
    case constant: return value.to_bool();
    case assign:
      if (target.is_object() && value.is_object()) return contains(target, value);
      return target == value;
    case assign_except:
      if (target.is_object() && value.is_object()) return equal_except(target, value, step["exclusions"]);
      return target == value;
    case equals: return target == value;
    case differs: return !(target == value);
    case type_or_erase_at:
      return static_cast<std::uint32_t>(target.type()) == step["type"].to_uint32();
    case has_key_or_erase_key: return target.is_object() && target.is_member(key_of(step).view());
    case negate_or_pop_back: return !holds(step["next"], target);
    case empty_or_pop_front: return sized_kind(target) && target.size() == 0;
    case not_empty_or_append_then: return sized_kind(target) && target.size() != 0;
    case all_of_or_append:
      for (const any& operand : step["operands"]) {
        if (!holds(operand, target)) return false;
      }
      return true;
    case any_of_or_steps:
      for (const any& operand : step["operands"]) {
        if (holds(operand, target)) return true;
      }
      return false;
    case at_key:
      // Looked up, never inserted: evaluating leaves the target as it was.
      return target.is_object() && holds(step["next"], target[key_of(step).view()]);
    case at_index: return target.is_array() && holds(step["next"], target[index_of(step)]);
    case at_last: return target.is_array() && target.size() != 0 && holds(step["next"], *(target.end() - 1));
    default: return false;
  }
}

// In creating mode a target of the wrong kind becomes an empty container of the right one.
bool make_kind(any& target, any::type_t kind, bool creating) {
  if (target.type() == kind) return true;
  if (!creating) return false;
  target.set_type(kind);
  return true;
}

bool change(const any& step, any& target, bool creating) {
  switch (code_of(step)) {
    case constant: return true;
    case assign: target = step["value"]; return true;
    case assign_except: {
      const any& value = step["value"];
      if (creating && !target.is_object()) target.set_type(any::type_t::object);
      if (!target.is_object() || !value.is_object()) return false;
      for (const auto& [key, member] : value.members()) target[std::string_view(key)] = member;
      return true;
    }
    case equals: {
      const key_of key(step);
      if (!creating && (!target.is_object() || target.is_member(key.view()))) return false;
      if (!target.is_object()) target.set_type(any::type_t::object);
      target[key.view()] = step["value"];
      return true;
    }
    case differs: return false;
    case type_or_erase_at: {
      const std::uint32_t index = index_of(step);
      if (!target.is_array() || index >= target.size()) return false;
      return target.erase(index);
    }
    case has_key_or_erase_key: {
      const key_of key(step);
      if (!target.is_object() || !target.is_member(key.view())) return false;
      return target.erase(key.view());
    }
    case negate_or_pop_back:
      if (!target.is_array() || target.size() == 0) return false;
      return target.erase(target.size() - 1);
    case empty_or_pop_front:
      if (!target.is_array() || target.size() == 0) return false;
      return target.erase(std::size_t{0});
    case not_empty_or_append_then:
      if (!make_kind(target, any::type_t::array, creating)) return false;
      target.push_back(any());
      return change(step["next"], *(target.end() - 1), creating);
    case all_of_or_append:
      if (!make_kind(target, any::type_t::array, creating)) return false;
      target.push_back(step["value"]);
      return true;
    case any_of_or_steps:
      for (const any& inner : step["steps"]) {
        if (!change(inner, target, creating)) return false;
      }
      return true;
    case at_key: {
      const key_of key(step);
      if (!creating && (!target.is_object() || !target.is_member(key.view()))) return false;
      return change(step["next"], target[key.view()], creating);
    }
    case at_index: {
      const std::size_t index = index_of(step);
      if (!creating && (!target.is_array() || index >= target.size())) return false;
      if (!target.is_array()) target.set_type(any::type_t::array);
      // An index from outside (-1 reads as 4294967295) must not grow an array to billions
      // of elements: creating mode only reaches a little beyond the end.
      if (index >= target.size() && index - target.size() >= any::max_created_elements) return false;
      return change(step["next"], target[index], creating);
    }
    case at_last:
      if (!make_kind(target, any::type_t::array, creating)) return false;
      if (target.size() == 0) {
        if (!creating) return false;
        target.push_back(any());
      }
      return change(step["next"], *(target.end() - 1), creating);
    default: return false;
  }
}

}  // namespace

bool any::evaluate_precondition(const any& target) const { return holds(*this, target); }

bool any::apply_mutator(any& target, bool creating) const { return change(*this, target, creating); }

bool any::erase(std::size_t index) {
  if (!is_array()) {
    KLOG_ERROR("any (%) is not an array", *this);
    return false;
  }
  if (index >= a_.size()) {
    KLOG_ERROR("index (%) is out of range for array of size %", index, a_.size());
    return false;
  }
  a_.erase(a_.begin() + static_cast<std::ptrdiff_t>(index));
  return true;
}

bool any::erase(std::string_view key) {
  if (!is_object()) {
    KLOG_ERROR("any (%) is not an object", *this);
    return false;
  }
  const auto it = obj_.find(key);
  if (it == obj_.end()) {
    KLOG_ERROR("key % does not exist in object", key);
    return false;
  }
  obj_.erase(it);
  return true;
}

}  // namespace kavrone
