#pragma once
// A stored rule in memory: its name, a condition tree, an action (advertise or block) and
// whether it is enabled; and its CLIPS form, one defrule that proposes or blocks a service
// for a query when the service's type fits the rule and the condition holds.
//
// The stored body is {"condition": <compound node>, "action": 0|1, "enabled": bool}; nodes are
// {"class": "compound_condition_spec", "logical_operator": 0|1, "operands": [...]} and
// {"class": "condition_spec", "subject": n, "operator": n, "parameter_value": "..."}.
//
//   rule::rule_spec made(stored);                 // olvane::rule from the database
//   std::ostringstream text;
//   if (made.generate(text, "Printers_42_0")) env.build(text.str());
//
// Nodes are shared, never changed after construction. Runs on the run-loop thread
// (generation reads the service table and the vocabularies).

#include <cstdint>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "kavrone/any.h"
#include "libolvane/bit_vector.h"
#include "libolvane/rule.h"

namespace rule {

class predicate_spec {
public:
  virtual ~predicate_spec() = default;
  // The node's JSON form; `out` becomes an object.
  virtual void to_any(kavrone::any& out) const = 0;
  // Appends the node's conditional-element text. False (logged) when a leaf cannot be
  // written; what was appended is then of no use.
  virtual bool generate(std::ostream& out) const = 0;
  // The values of the service-type leaves of the subtree.
  virtual void collect_service_types(std::set<std::string>& out) const = 0;
  // The tag names of the tag leaves of the subtree, each registered with the tag vocabulary.
  virtual void collect_tags(std::set<std::string>& out) const = 0;
  // The variable-template ids the subtree's leaves need, by their template's entity.
  virtual void collect_variables(std::set<std::int16_t>& query, std::set<std::int16_t>& service,
                                 std::set<std::int16_t>& patterns) const = 0;
  virtual bool equals(const predicate_spec& other) const = 0;
};

// Equality between nodes of the same class T.
template <class T>
class predicate_spec_ : public predicate_spec {
public:
  bool equals(const predicate_spec& other) const override {
    const auto* same = dynamic_cast<const T*>(&other);
    return same != nullptr && static_cast<const T&>(*this) == *same;
  }
};

using predicate_ptr = std::shared_ptr<const predicate_spec>;

class compound_condition_spec : public predicate_spec_<compound_condition_spec> {
public:
  static constexpr std::uint16_t logical_and = 0;
  static constexpr std::uint16_t logical_or = 1;

  compound_condition_spec() = default;
  compound_condition_spec(std::uint16_t logical_operator, std::vector<predicate_ptr>&& operands)
      : logical_operator(logical_operator), operands(std::move(operands)) {}
  // From a node form; operands of an unknown class are dropped, wrong types read as 0.
  explicit compound_condition_spec(const kavrone::any& form);

  void to_any(kavrone::any& out) const override;
  // Writes operands that produce text: alone when there is one, else inside "( and ... )" or
  // "( or ... )" (other operators write nothing).
  bool generate(std::ostream& out) const override;
  void collect_service_types(std::set<std::string>& out) const override;
  void collect_tags(std::set<std::string>& out) const override;
  void collect_variables(std::set<std::int16_t>& query, std::set<std::int16_t>& service,
                         std::set<std::int16_t>& patterns) const override;
  friend bool operator==(const compound_condition_spec& a, const compound_condition_spec& b);

  std::uint16_t logical_operator = logical_and;
  std::vector<predicate_ptr> operands;
};

class condition_spec : public predicate_spec_<condition_spec> {
public:
  condition_spec(std::uint16_t subject, std::uint16_t op, std::string&& value)
      : subject(subject), op(op), parameter_value(std::move(value)) {}
  // From a leaf form; wrong types read as 0 and "".
  explicit condition_spec(const kavrone::any& form);

  void to_any(kavrone::any& out) const override;
  bool generate(std::ostream& out) const override;
  void collect_service_types(std::set<std::string>& out) const override;
  void collect_tags(std::set<std::string>& out) const override;
  void collect_variables(std::set<std::int16_t>& query, std::set<std::int16_t>& service,
                         std::set<std::int16_t>& patterns) const override;
  friend bool operator==(const condition_spec& a, const condition_spec& b) {
    return a.subject == b.subject && a.op == b.op && a.parameter_value == b.parameter_value;
  }

  std::uint16_t subject = 0;
  std::uint16_t op = 0;
  std::string parameter_value;
};

// While one lives, rule bodies look each service type up in the database once and
// then remember its id: for generating many rules at once, during which the service table
// does not change. Scopes nest; run-loop thread only.
class service_type_memo {
public:
  service_type_memo();
  ~service_type_memo();
  service_type_memo(const service_type_memo&) = delete;
  service_type_memo& operator=(const service_type_memo&) = delete;

  // The meta service id of `type`, from the memo innermost in scope, else from the database.
  static std::uint64_t find_type_id(const std::string& type);

private:
  service_type_memo* outer_;
  std::unordered_map<std::string, std::uint64_t> ids_;
};

class rule_spec {
public:
  // From a stored rule: its name and its body (olvane::rule::attributes).
  explicit rule_spec(const olvane::rule& rule);
  rule_spec(std::string name, predicate_ptr condition, std::uint16_t action, bool enabled);
  virtual ~rule_spec() = default;
  rule_spec(const rule_spec&) = default;
  rule_spec(rule_spec&&) = default;
  rule_spec& operator=(const rule_spec&) = default;
  rule_spec& operator=(rule_spec&&) = default;

  virtual void collect_service_types(std::set<std::string>& out) const { condition->collect_service_types(out); }
  virtual void collect_tags(std::set<std::string>& out) const { condition->collect_tags(out); }
  // Appends the defrule text named `name` (clips_name when empty). False (logged) when the
  // rule names no known service type or group, or a leaf cannot be written; `out` is then
  // emptied.
  virtual bool generate(std::ostringstream& out, const std::string& name) const;

  // The body: "condition", "action", "enabled".
  void to_any(kavrone::any& out) const;

  // The first top-level service-type leaf's value.
  bool get_service_type(std::string& out) const;
  // The group of the first top-level service-group leaf; false for an unknown group name.
  bool get_service_group(int& out) const;
  // The rule's service types: the first top-level type's meta service, else the group's
  // types. False (logged) when neither gives any.
  bool get_service_type_set(olvane::bit_vector& out) const;
  bool is_service_type() const;
  bool is_service_group() const;

  friend bool operator==(const rule_spec& a, const rule_spec& b);
  friend bool operator!=(const rule_spec& a, const rule_spec& b) { return !(a == b); }
  // Everything equal but `enabled`.
  bool only_enabled_differs(const rule_spec& other) const;

  // Bytes outside ! # $ * + , - . / 0-9 : = A-Z [ ] _ a-z { }, and a ":" beside another ":",
  // become "%" and two upper-case hex digits: "Printers & Scanners" gives
  // "Printers%20%26%20Scanners", "Floor::2" gives "Floor%3A%3A2", "Floor:2" stays.
  static std::string encode_name(const std::string& name);

  std::string name;
  // Never null.
  predicate_ptr condition;
  std::uint16_t action = 0;
  bool enabled = false;
  std::string clips_name;

private:
  // The top-level leaves, or nothing (logged) when the condition is not a compound node.
  const std::vector<predicate_ptr>* top_level() const;
};

}  // namespace rule
