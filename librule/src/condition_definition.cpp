// The condition definitions, variable templates, parameter definitions and condition
// templates.
#include "librule/condition_definition.h"

#include <map>
#include <regex>

#include "kavrone/log.h"
#include "libolvane/vocabulary.h"
#include "librule/clips_text.h"
#include "librule/stored_rule.h"
#include "librule/types.h"

namespace rule {

namespace {

// Keyed by the ids that definitions() lists as a subject's variables. Each entry pairs a CLIPS
// variable with the pattern text that binds it, where ${var} stands for the variable. The
// query_entity and service_entity patterns are bare slot tests; a separate_pattern entry is a
// whole object pattern that joins to its entity through ?qry-inst-name or ?srv-inst-name, so
// renaming either variable means changing those patterns too. Entry 0 has to stay, because
// variable_template::find falls back to it.
const std::unordered_map<std::uint16_t, variable_template>& variable_templates() {
  using vt = variable_template;
  static const std::unordered_map<std::uint16_t, variable_template> table = {
      {0, {"?qry-inst-name", vt::query_entity, " (name ${var}) "}},
      {2, {"?qry-srv-type", vt::query_entity, " (service-type ${var}) "}},
      {3, {"$?qry-srv-type-set", vt::query_entity, " (service-type-set ${var}) "}},
      {4,
       {"$?qry-user-tags", vt::separate_pattern,
        " (object (is-a enum-set-attribute) (entity-name ?qry-inst-name) (attribute-name user-tags) (value ${var})) "}},
      {5,
       {"$?qry-loc", vt::separate_pattern,
        " (object (is-a location-attribute) (entity-name ?qry-inst-name) (attribute-name location) (value ${var})) "}},
      {6, {"?qry-user-oid", vt::query_entity, " (user-oid ${var}) "}},
      {7,
       {"$?qry-subnet-tags", vt::separate_pattern,
        " (object (is-a enum-set-attribute) (entity-name ?qry-inst-name) (attribute-name subnet-tags) (value ${var})) "}},
      {8, {"?srv-inst-name", vt::service_entity, " (name ${var}) "}},
      {9, {"?srv-name", vt::service_entity, " (service-name ${var}) "}},
      {10, {"?srv-type", vt::service_entity, " (service-type ${var}) "}},
      {11, {"$?srv-type-set", vt::service_entity, " (service-type-set ${var}) "}},
      {12,
       {"$?srv-tags", vt::separate_pattern,
        " (object (is-a enum-set-attribute) (entity-name ?srv-inst-name) (attribute-name service-tags) (value ${var})) "}},
      {13, {"?srv-oid", vt::service_entity, " (service-oid ${var}) "}},
      {14, {"$?srv-loc", vt::service_entity, " (service-loc ${var}) "}},
  };
  return table;
}

// The operator names a rule may use, shared by all subjects. Being listed here does not make an
// operator usable: parse and generate also look for its code among the operators of the definition
// at hand, and define gives each definition exactly one.
const std::unordered_map<std::string, std::uint16_t>& operator_names() {
  static const std::unordered_map<std::string, std::uint16_t> names = {
      {"less_than", 0},   {"less_than_or_equal", 1}, {"greater_than", 2}, {"greater_than_or_equal", 3},
      {"equal_to", 4},    {"not_equal_to", 5},       {"matches", 6},      {"like", 7},
      {"begins_with", 8}, {"ends_with", 9},          {"in", 10},          {"custom", 11},
      {"contains", 99},   {"between", 100},          {"member_of", 1000}, {"within", 1001},
  };
  return names;
}

// The name becomes the label of a condition template, while the key is what log messages print for
// the subject.
struct subject_names {
  const char* name;
  const char* key;
};

const std::map<std::uint16_t, subject_names>& subjects() {
  static const std::map<std::uint16_t, subject_names> table = {
      {subject::service_type, {"service_type", "kServiceType"}},
      {subject::service_name, {"service_name", "kServiceName"}},
      {subject::query_location, {"query_location", "kQueryLocation"}},
      {subject::service_tags, {"service_tags", "kServiceTags"}},
      {subject::query_tags, {"query_tags", "kQueryUserTags"}},
      {subject::invalid_subject, {"invalid_subject", ""}},
      {subject::query_user_guest, {"query_user_guest", "kQueryUserGuest"}},
      {subject::service_group, {"service_group", "kServiceGroup"}},
  };
  return table;
}

// A transformer for values that go into the text as they are; it never refuses one.
std::optional<std::string> unchanged(std::string value) { return value; }

// Only the first character is restricted: "a:b" passes, ":a" and the empty string do not. Nothing
// is logged here, since parse reports the refusal together with the place in the rule.
bool valid_tag_name(const std::string& value) { return !value.empty() && value[0] != '$' && value[0] != ':'; }

// Turns a tag name into the number list that fits inside ( create$ ... ). Each word of the tag's
// bit set is written in decimal after a space, so words 5 and 0 give " 5 0". The name goes through
// add on the vocabulary instance, not through a plain lookup.
std::optional<std::string> tag_bits(std::string value) {
  return bitset_text(olvane::tag_vocabulary::instance().add(value).bits);
}

// Builds a definition with a single operator. The code is stored twice, as the map key and inside
// the entry, so that the entry still knows its code when taken alone.
condition_definition define(std::uint16_t subj, std::vector<std::uint16_t> variables, std::string text,
                            std::uint16_t op, std::string function, std::function<bool(std::string)> validator,
                            condition_definition::transformer_t transformer, parameter_definition parameter) {
  condition_definition d{.subject = subj,
                         .variables = std::move(variables),
                         .clips_template = text_template(std::move(text)),
                         .operators = {{op, {op, std::move(function)}}},
                         .validator = std::move(validator),
                         .transformer = std::move(transformer),
                         .parameter = std::move(parameter)};
  return d;
}

// In the order the templates are listed.
const std::vector<condition_definition>& definitions() {
  // Built once, on first use, and kept until the process ends, so references into it that
  // definition_of returns stay valid.
  static const std::vector<condition_definition> table = [] {
    std::vector<condition_definition> out;
    out.push_back(define(
        subject::service_type, {2}, "( test ( ${operator_function} ${var0} \"${parameter_value}\" ) ) ", op::equal_to,
        "eq",
        [](std::string value) {
          // An id of 0 means the name is not a known service type.
          if (service_type_memo::find_type_id(value) != 0) return true;
          KLOG_ERROR("parameter value % in service type condition must be a valid service type", value);
          return false;
        },
        unchanged, parameter_definition(parameter_definition::dynamic_choice, "meta_services")));
    out.push_back(define(
        subject::service_group, {3},
        "( service-type-set ${var0}&:( or ( bitset-empty ${var0} ) ( bitset-non-empty-intersection ${var0} ( "
        "create$  ${parameter_value} ) ) ) )",
        op::equal_to, "eq", [](std::string) { return true; },
        [](std::string value) -> std::optional<std::string> {
          int group = 0;
          service_group::name_to_type(value, group);  // an unknown name is logged; the only group serves
          return bitset_text(service_group::media_sharing_types().bits());
        },
        parameter_definition(std::vector<std::string>{"Media Sharing"})));
    // Variables 4 and 7 are the user's tags and the subnet's tags. The test works on their union,
    // so a tag found in either place counts. For a tag whose words are 5 and 0 the text comes out
    // as ( test ( bitset-non-empty-intersection ( bitset-union $?qry-user-tags $?qry-subnet-tags )
    // ( create$ 5 0 ) ) ), give or take spaces.
    out.push_back(define(subject::query_tags, {4, 7},
                         "( test ( ${operator_function}  ( bitset-union ${var0} ${var1} ) ( create$ ${parameter_value} "
                         ") ) )",
                         op::equal_to, "bitset-non-empty-intersection", valid_tag_name, tag_bits,
                         parameter_definition(parameter_definition::dynamic_choice, "tags")));
    // The operator equal_to is written as <=, because "near service" means a distance within a
    // limit. The transformer ignores the value it is given and always writes 300, so the test
    // compares geodist with 300 whatever the rule says. expand$ passes the fields of both
    // locations to geodist as separate arguments.
    out.push_back(define(subject::query_location, {5, 14},
                         "( test ( ${operator_function} (geodist ( expand$ ${var0} ) ( expand$ ${var1} ) ) "
                         "${parameter_value} ) ) ",
                         op::equal_to, "<=", [](std::string) { return true; },
                         [](std::string) -> std::optional<std::string> { return "300"; },
                         parameter_definition(std::vector<std::string>{"near service"})));
    // The pattern reaches match-regex as typed: it enters the text as a string literal, so
    // that neither its backslashes nor its double quotes change it or end it.
    out.push_back(define(
        subject::service_name, {9}, "( test ( ${operator_function} ${var0} ${parameter_value} ) ) ", op::matches,
        "match-regex",
        [](std::string value) {
          // std::regex reports bad syntax by throwing from its constructor, so building the object
          // is the whole check and the object is then dropped. A pattern such as "ab(" ends in the
          // handler below, which turns the exception into an ordinary refusal.
          try {
            std::regex compiled(value, std::regex::ECMAScript);
            return true;
          } catch (const std::regex_error& e) {
            KLOG_ERROR("regex syntax error in expression \"%\" in service name condition: %", value, e.what());
            return false;
          }
        },
        [](std::string value) { return clips_string_literal(value); },
        parameter_definition(parameter_definition::free_text,
                             "function validateRegExp( regx ) { try { var regex = new RegExp( regx ); } catch (e) { "
                             "return e.message; } return 0; } ")));
    out.push_back(define(subject::service_tags, {12},
                         "( test ( ${operator_function}  ${var0} ( create$ ${parameter_value} ) ) )", op::equal_to,
                         "bitset-non-empty-intersection", valid_tag_name, tag_bits,
                         parameter_definition(parameter_definition::dynamic_choice, "tags")));
    // The inner eq yields TRUE when the user oid is 0, and the outer eq compares that with the
    // wanted answer. "not guest" gives ( test ( eq ( eq ?qry-user-oid 0 ) FALSE ) ), which holds
    // for every oid other than 0.
    out.push_back(define(
        subject::query_user_guest, {6}, "( test ( ${operator_function} ( eq ${var0} 0 ) ${parameter_value} ) )",
        op::equal_to, "eq",
        [](std::string value) {
          // Both spellings must match exactly. The transformer below turns everything except
          // "guest" into FALSE, so without this check a misspelt "Guest" would mean "not guest".
          if (value == "guest" || value == "not guest") return true;
          KLOG_ERROR("parameter value % for user guest in condition must be 'guest' or 'not guest'", value);
          return false;
        },
        [](std::string value) -> std::optional<std::string> { return value == "guest" ? "TRUE" : "FALSE"; },
        parameter_definition(std::vector<std::string>{"guest", "not guest"})));
    // Stands in for subjects that have no definition. Its validator refuses every value, so parse
    // on it always returns null. It must stay in the table: definition_of ends its search here,
    // and without this entry would call itself without end.
    out.push_back(define(
        subject::invalid_subject, {}, "", op::equal_to, "eq", [](std::string) { return false; },
        [](std::string) -> std::optional<std::string> { return std::string(); },
        parameter_definition(std::vector<std::string>{"error", "invalid condition element"})));
    return out;
  }();
  return table;
}

}  // namespace

// Replaces every occurrence of the marker followed by the key. The search resumes after the
// inserted value, so a value that contains the placeholder itself is neither expanded again nor
// able to keep the loop running forever.
std::string substitute(const std::string& text, const std::string& key, const std::string& value, char marker) {
  const std::string placeholder = marker + key;
  std::string out = text;
  std::size_t at = 0;
  while ((at = out.find(placeholder, at)) != std::string::npos) {
    out.replace(at, placeholder.size(), value);
    at += value.size();
  }
  return out;
}

// The pairs are applied one after another, each to the result of the last, so placeholder text
// inside an early value is still replaced by a later pair. Callers therefore have to choose the
// order with care.
std::string text_template::render(const std::vector<std::pair<std::string, std::string>>& values) const {
  std::string out = text_;
  for (const auto& [key, value] : values) out = substitute(out, key, value, marker_);
  return out;
}

// An unknown id is not an error: it yields entry 0, ?qry-inst-name. Id 1, which the table lacks,
// ends up there too.
const variable_template& variable_template::find(std::uint16_t id) {
  const auto& table = variable_templates();
  if (auto found = table.find(id); found != table.end()) return found->second;
  return table.at(0);
}

// The mode decides which field receives the text. With static_choice the text is dropped, since
// such choices come through the other constructor.
parameter_definition::parameter_definition(std::uint16_t mode, std::string text) : input_mode(mode) {
  if (mode == free_text) validation = std::move(text);
  if (mode == dynamic_choice) dynamic_choice_tag = std::move(text);
}

parameter_definition::parameter_definition(std::vector<std::string> choices)
    : input_mode(static_choice), static_choices(std::move(choices)) {}

// Replaces whatever out held. Besides the mode, only the field that belongs to it is written, so a
// reader should look at input_mode first and expect static_choices to be absent when there are
// none.
void parameter_definition::to_any(kavrone::any& out) const {
  out = kavrone::any::object();
  out["input_mode"] = static_cast<std::int64_t>(input_mode);
  if (input_mode == free_text) out["validation"] = validation;
  if (input_mode == dynamic_choice) out["dynamic_choice_tag"] = dynamic_choice_tag;
  if (input_mode == static_choice && !static_choices.empty()) {
    kavrone::any choices = kavrone::any::array();
    for (const auto& choice : static_choices) choices.push_back(kavrone::any(choice));
    out["static_choices"] = std::move(choices);
  }
}

// The label is derived from the subject, and is empty for a subject that the names table lacks.
condition_template::condition_template(std::uint16_t subject_, std::vector<std::uint16_t> operators_,
                                       parameter_definition parameter_)
    : subject(subject_),
      subject_label(condition_definition::subject_name(subject_)),
      operators(std::move(operators_)),
      parameter(std::move(parameter_)) {}

// The operators member is left out, not written as an empty array, when there are no codes.
void condition_template::to_any(kavrone::any& out) const {
  out = kavrone::any::object();
  out["subject"] = static_cast<std::int64_t>(subject);
  out["subject_label"] = subject_label;
  if (!operators.empty()) {
    kavrone::any codes = kavrone::any::array();
    for (const auto code : operators) codes.push_back(kavrone::any(static_cast<std::int64_t>(code)));
    out["operators"] = std::move(codes);
  }
  parameter.to_any(out["parameter"]);
}

// Gives the place that parse puts in its log messages: rule "r1" with path 0, 2 becomes "r1:0.2",
// and an empty path leaves "r1:".
std::string condition_location::text() const {
  std::string out = rule + ":";
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i != 0) out += '.';
    out += std::to_string(path[i]);
  }
  return out;
}

// Always returns a usable reference. An unknown subject is logged and answered with the
// invalid_subject definition, so a caller that needs to know has to compare the subject of what it
// gets.
const condition_definition& condition_definition::definition_of(std::uint16_t subj) {
  const auto& table = definitions();
  for (const auto& d : table) {
    if (d.subject == subj) return d;
  }
  KLOG_ERROR("condtion definition not found for condition of type % in condition definition map", key_name(subj));
  return definition_of(subject::invalid_subject);
}

std::string condition_definition::subject_name(std::uint16_t subj) {
  const auto& table = subjects();
  auto found = table.find(subj);
  return found == table.end() ? std::string() : found->second.name;
}

// Empty both for an unknown subject and for invalid_subject, whose key is an empty string.
std::string condition_definition::key_name(std::uint16_t subj) {
  const auto& table = subjects();
  auto found = table.find(subj);
  return found == table.end() ? std::string() : found->second.key;
}

// The match is exact, including case. An unknown name gives nullopt because 0 is a real code, that
// of less_than.
std::optional<std::uint16_t> condition_definition::operator_code(const std::string& name) {
  const auto& names = operator_names();
  if (auto found = names.find(name); found != names.end()) return found->second;
  return std::nullopt;
}

// Writes the subject's test to out. Each failing path returns before the first write, so a false
// result leaves the stream untouched.
bool condition_definition::generate(std::ostream& out, std::uint16_t op, std::string value) const {
  const auto entry = operators.find(op);
  // The test has no function for an operator its subject does not take: the rule is refused
  // rather than loaded with a test that means something else.
  if (entry == operators.end()) {
    KLOG_ERROR("operator % not valid for subject % in condition", op, key_name(subject));
    return false;
  }
  // These two subjects succeed without writing a test or calling their transformer, so true does
  // not mean that text was added to out.
  if (subject == subject::service_type || subject == subject::service_group) return true;
  // A transformer refuses by returning nullopt, as clips_string_literal does for a service name
  // pattern holding a NUL or a backspace.
  const auto transformed = transformer(std::move(value));
  if (!transformed) {
    KLOG_ERROR("parameter value of a % condition cannot be written into a rule", key_name(subject));
    return false;
  }
  // A vector, because render follows the order of the pairs. A sorted map would put
  // {parameter_value} ahead of {var0}, and variable placeholders inside a user's value would then
  // be replaced.
  std::vector<std::pair<std::string, std::string>> values;
  values.emplace_back("{operator_function}", entry->second.function);
  // The number in a placeholder is the position in the list, not the variable's id: for query
  // tags, {var0} is id 4 and {var1} is id 7. The closing brace keeps {var1} from matching the
  // start of {var10}.
  for (std::size_t i = 0; i < variables.size(); ++i) {
    values.emplace_back("{var" + std::to_string(i) + "}", variable_template::find(variables[i]).variable);
  }
  // The value last: whatever placeholder text it holds stays as it is.
  values.emplace_back("{parameter_value}", *transformed);
  out << "\n\t\t" << clips_template.render(values);
  return true;
}

// Checks one condition element and returns its spec, or null after logging the reason with the
// place in the rule. The checks build on each other: both members must exist before they are read,
// and the operator must be known before it is looked up for this subject.
std::shared_ptr<condition_spec> condition_definition::parse(const condition_location& location,
                                                            const kavrone::any& element) const {
  const std::string where = location.text();
  if (!element.is_object() || !element.is_member("operator")) {
    KLOG_ERROR("syntax error rule % -- no operator element in condition", where);
    return nullptr;
  }
  if (!element.is_member("value")) {
    KLOG_ERROR("syntax error rule % -- no value element in condition", where);
    return nullptr;
  }
  const std::string name = element["operator"].to_string();
  const auto code = operator_code(name);
  if (!code) {
    KLOG_ERROR("syntax error rule % -- unknown operator % in condition", where, name);
    return nullptr;
  }
  // The name is a known operator, but this subject may still have no function for it.
  if (operators.find(*code) == operators.end()) {
    KLOG_ERROR("syntax error rule % -- operator % not valid for subject % ", where, name, key_name(subject));
    return nullptr;
  }
  std::string value = element["value"].to_string();
  // The validator gets its own copy, so the value is still whole when it moves into the spec
  // below.
  if (!validator(value)) {
    KLOG_ERROR("syntax error rule % -- parameter value % validation failure", where, value);
    return nullptr;
  }
  // The spec keeps the value as the rule gave it; the transformer runs only in generate.
  return std::make_shared<condition_spec>(subject, *code, std::move(value));
}

// Made once from the definitions, in their order. invalid_subject is left out because no condition
// on it can pass parse.
const std::vector<condition_template>& condition_definition::templates() {
  static const std::vector<condition_template> list = [] {
    std::vector<condition_template> out;
    for (const auto& d : definitions()) {
      if (d.subject != subject::invalid_subject) out.push_back(d.to_template());
    }
    return out;
  }();
  return list;
}

// Carries over only the operator codes; the CLIPS function names stay behind in the definition.
condition_template condition_definition::to_template() const {
  std::vector<std::uint16_t> codes;
  for (const auto& [code, entry] : operators) codes.push_back(code);
  return condition_template(subject, std::move(codes), parameter);
}

}  // namespace rule
