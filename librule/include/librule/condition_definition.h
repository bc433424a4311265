#pragma once
// The fixed vocabulary of what a rule condition can test. For each subject a definition gives
// the one operator it accepts and the CLIPS function behind it, the CLIPS variables its test
// needs (variable templates), the test's text with placeholders, a validator and a
// transformer for the administrator's value, and how the web application asks for that value
// (a parameter definition). From the definitions come the CLIPS text of every leaf condition
// and the condition templates that the master stores for the web application.
//
//   std::ostringstream out;
//   rule::condition_definition::definition_of(rule::subject::service_tags).generate(out, rule::op::equal_to, "lab");
//   // "\n\t\t( test ( bitset-non-empty-intersection  $?srv-tags ( create$  32 ) ) )"
//
// Runs on the run-loop thread: transformers read the tag vocabulary and the service table.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kavrone/any.h"

namespace rule {

class condition_spec;

// Replaces every `marker` + `key` in `text` with `value`, searching on after each inserted
// value (never inside it), so that a value holding the placeholder itself is left alone.
std::string substitute(const std::string& text, const std::string& key, const std::string& value, char marker = '$');

// A text with placeholders ("${var0}"), rendered with a list of keys and values applied in
// that order.
class text_template {
public:
  explicit text_template(std::string text = {}, char marker = '$') : text_(std::move(text)), marker_(marker) {}
  std::string render(const std::vector<std::pair<std::string, std::string>>& values) const;
  const std::string& text() const noexcept { return text_; }

private:
  std::string text_;
  char marker_;
};

// One CLIPS variable a condition may need, and the pattern that binds it.
struct variable_template {
  // Where the pattern goes: a slot of the query-entity pattern, of the service-entity
  // pattern, or a pattern of its own.
  enum : std::uint16_t { query_entity = 0, service_entity = 1, separate_pattern = 2 };

  std::string variable;
  std::uint16_t entity = 0;
  // With the placeholder ${var} for the variable. A rule's proposal rests on its patterns
  // (logical support), so a proposal made because of an attribute's value goes when the
  // value changes: no dependency is recorded beside it.
  std::string pattern;

  // The template of `id`; only ids of the table exist (0, 2-14), anything else is a
  // programming error and gives template 0.
  static const variable_template& find(std::uint16_t id);
};

// How the web application asks for a condition's value.
struct parameter_definition {
  enum : std::uint16_t { free_text = 0, static_choice = 1, dynamic_choice = 2 };

  // `text` becomes `validation` for free text and `dynamic_choice_tag` for a dynamic choice;
  // it is dropped otherwise.
  parameter_definition(std::uint16_t mode, std::string text);
  // A static choice among `choices`.
  explicit parameter_definition(std::vector<std::string> choices);

  // "input_mode" always; "validation" (free text), "dynamic_choice_tag" (dynamic choice) or
  // "static_choices" (static choice with at least one choice).
  void to_any(kavrone::any& out) const;

  std::uint16_t input_mode = free_text;
  std::string validation;
  std::string dynamic_choice_tag;
  std::vector<std::string> static_choices;
};

// One subject as the rule editor offers it.
class condition_template {
public:
  // `subject_label` is the subject's name ("service_tags").
  condition_template(std::uint16_t subject, std::vector<std::uint16_t> operators, parameter_definition parameter);
  virtual ~condition_template() = default;
  condition_template(const condition_template&) = default;
  condition_template(condition_template&&) = default;
  condition_template& operator=(const condition_template&) = default;
  condition_template& operator=(condition_template&&) = default;

  // "subject", "subject_label", "operators" (when there is one), "parameter".
  virtual void to_any(kavrone::any& out) const;

  std::uint16_t subject;
  std::string subject_label;
  std::vector<std::uint16_t> operators;
  parameter_definition parameter;
};

// Where a condition element sits: the rule's name and the operand indices down to it.
struct condition_location {
  std::string rule;
  std::vector<std::uint16_t> path;
  // "Lab rule:0.2".
  std::string text() const;
};

class condition_definition {
public:
  struct operator_entry {
    std::uint16_t code;
    // The CLIPS function text that replaces ${operator_function}.
    std::string function;
  };
  // The value as it enters the test's text; nothing for a value that cannot be written
  // into CLIPS text.
  using transformer_t = std::function<std::optional<std::string>(std::string)>;

  // The definition of `subject`; an unknown code is logged and gives the invalid subject's.
  static const condition_definition& definition_of(std::uint16_t subject);
  // "service_type" ... for the subjects of the table, "" for other codes.
  static std::string subject_name(std::uint16_t subject);
  // "kServiceType" ... for the subjects of the table, "" for other codes.
  static std::string key_name(std::uint16_t subject);
  // The code of an operator name ("equal_to" 4, "matches" 6 ...).
  static std::optional<std::uint16_t> operator_code(const std::string& name);

  // Appends the leaf's test: a line feed, two tabs and the rendered text. Service-type and
  // service-group leaves write nothing (they act through the rule's type set). False (logged)
  // when the definition does not accept `op`, or the value cannot be written into CLIPS
  // text; nothing is written then.
  bool generate(std::ostream& out, std::uint16_t op, std::string value) const;

  // A leaf of this subject from a condition element {"operator": name, "value": text},
  // checked: null (logged) when a member is missing, the operator is unknown or not this
  // subject's, or the validator refuses the value.
  std::shared_ptr<condition_spec> parse(const condition_location& location, const kavrone::any& element) const;

  // One template per subject except the invalid subject; built once.
  static const std::vector<condition_template>& templates();
  condition_template to_template() const;

  std::uint16_t subject = 0;
  std::vector<std::uint16_t> variables;
  text_template clips_template;
  std::unordered_map<std::uint16_t, operator_entry> operators;
  std::function<bool(std::string)> validator;
  transformer_t transformer;
  parameter_definition parameter;
};

}  // namespace rule
