// Rule bodies (condition trees), their JSON forms and their CLIPS defrules.
#include "librule/stored_rule.h"

#include "kavrone/log.h"
#include "libolvane/meta_service_set.h"
#include "libolvane/vocabulary.h"
#include "librule/clips_text.h"
#include "librule/condition_definition.h"
#include "librule/types.h"

namespace rule {

namespace {

std::uint16_t code_of(const kavrone::any& value) {
  return value.is_integer() ? static_cast<std::uint16_t>(value.to_int64()) : 0;
}

// Whether a node writes text in a compound: every compound does, a leaf unless its subject
// acts through the rule's type set.
bool produces_text(const predicate_spec& node) {
  const auto* leaf = dynamic_cast<const condition_spec*>(&node);
  return leaf == nullptr || (leaf->subject != subject::service_type && leaf->subject != subject::service_group);
}

const condition_spec* first_leaf(const std::vector<predicate_ptr>& operands, std::uint16_t subj) {
  for (const auto& operand : operands) {
    const auto* leaf = dynamic_cast<const condition_spec*>(operand.get());
    if (leaf != nullptr && leaf->subject == subj) return leaf;
  }
  return nullptr;
}

// Whether the template reads the service entity (its slot, or a pattern of its own joined to
// it) rather than the query entity.
bool reads_service_entity(std::int16_t id) {
  const auto& t = variable_template::find(static_cast<std::uint16_t>(id));
  if (t.entity != variable_template::separate_pattern) return t.entity == variable_template::service_entity;
  return t.pattern.find("?srv-inst-name") != std::string::npos;
}

void write_template(std::ostream& out, std::int16_t id) {
  const auto& t = variable_template::find(static_cast<std::uint16_t>(id));
  out << substitute(t.pattern, "{var}", t.variable);
}

// The memo innermost in scope, if any.
service_type_memo* type_memo = nullptr;

}  // namespace

service_type_memo::service_type_memo() : outer_(type_memo) { type_memo = this; }

service_type_memo::~service_type_memo() { type_memo = outer_; }

std::uint64_t service_type_memo::find_type_id(const std::string& type) {
  if (type_memo == nullptr) return olvane::meta_service_set::find_type_id(type);
  auto [at, added] = type_memo->ids_.try_emplace(type, 0);
  if (added) at->second = olvane::meta_service_set::find_type_id(type);
  return at->second;
}

// --- compound nodes -------------------------------------------------------------------------

compound_condition_spec::compound_condition_spec(const kavrone::any& form)
    : logical_operator(code_of(form["logical_operator"])) {
  const kavrone::any& list = form["operands"];
  if (!list.is_array()) return;
  for (const auto& element : list) {
    const kavrone::any& cls = element["class"];
    if (!cls.is_string()) continue;
    const std::string name = cls.to_string();
    if (name == "condition_spec") {
      operands.push_back(std::make_shared<condition_spec>(element));
    } else if (name == "compound_condition_spec") {
      operands.push_back(std::make_shared<compound_condition_spec>(element));
    }
  }
}

void compound_condition_spec::to_any(kavrone::any& out) const {
  out = kavrone::any::object();
  out["class"] = "compound_condition_spec";
  out["logical_operator"] = static_cast<std::int64_t>(logical_operator);
  if (operands.empty()) return;
  kavrone::any list = kavrone::any::array();
  for (const auto& operand : operands) {
    kavrone::any form;
    operand->to_any(form);
    list.push_back(std::move(form));
  }
  out["operands"] = std::move(list);
}

bool compound_condition_spec::generate(std::ostream& out) const {
  // Every operand is written aside first, so that a leaf that cannot be written fails the
  // whole condition wherever it stands, even where its text would not be used.
  std::vector<std::string> texts;
  std::size_t counted = 0;
  bool ok = true;
  for (const auto& operand : operands) {
    std::ostringstream text;
    ok = operand->generate(text) && ok;
    texts.push_back(text.str());
    if (produces_text(*operand)) ++counted;
  }
  if (!ok) return false;
  if (counted == 0) return true;
  if (counted == 1) {
    for (const auto& text : texts) out << text;
    return true;
  }
  if (logical_operator != logical_and && logical_operator != logical_or) return true;
  out << (logical_operator == logical_and ? "\n\t( and " : "\n\t( or ");
  for (const auto& text : texts) out << text;
  out << " ) ";
  return true;
}

void compound_condition_spec::collect_service_types(std::set<std::string>& out) const {
  for (const auto& operand : operands) operand->collect_service_types(out);
}

void compound_condition_spec::collect_tags(std::set<std::string>& out) const {
  for (const auto& operand : operands) operand->collect_tags(out);
}

void compound_condition_spec::collect_variables(std::set<std::int16_t>& query, std::set<std::int16_t>& service,
                                                std::set<std::int16_t>& patterns) const {
  for (const auto& operand : operands) operand->collect_variables(query, service, patterns);
}

bool operator==(const compound_condition_spec& a, const compound_condition_spec& b) {
  if (a.logical_operator != b.logical_operator || a.operands.size() != b.operands.size()) return false;
  for (std::size_t i = 0; i < a.operands.size(); ++i) {
    if (!a.operands[i]->equals(*b.operands[i])) return false;
  }
  return true;
}

// --- leaves ---------------------------------------------------------------------------------

condition_spec::condition_spec(const kavrone::any& form)
    : subject(code_of(form["subject"])), op(code_of(form["operator"])), parameter_value(form["parameter_value"].to_string()) {}

void condition_spec::to_any(kavrone::any& out) const {
  out = kavrone::any::object();
  out["class"] = "condition_spec";
  out["subject"] = static_cast<std::int64_t>(subject);
  out["operator"] = static_cast<std::int64_t>(op);
  out["parameter_value"] = parameter_value;
}

bool condition_spec::generate(std::ostream& out) const {
  return condition_definition::definition_of(subject).generate(out, op, parameter_value);
}

void condition_spec::collect_service_types(std::set<std::string>& out) const {
  if (subject == subject::service_type) out.insert(parameter_value);
}

void condition_spec::collect_tags(std::set<std::string>& out) const {
  if (subject != subject::service_tags && subject != subject::query_tags) return;
  olvane::tag_vocabulary::instance().add(parameter_value);
  out.insert(parameter_value);
}

void condition_spec::collect_variables(std::set<std::int16_t>& query, std::set<std::int16_t>& service,
                                       std::set<std::int16_t>& patterns) const {
  for (const auto id : condition_definition::definition_of(subject).variables) {
    switch (variable_template::find(id).entity) {
      case variable_template::query_entity:
        query.insert(static_cast<std::int16_t>(id));
        break;
      case variable_template::service_entity:
        service.insert(static_cast<std::int16_t>(id));
        break;
      default:
        patterns.insert(static_cast<std::int16_t>(id));
    }
  }
}

// --- rules ----------------------------------------------------------------------------------

rule_spec::rule_spec(const olvane::rule& rule)
    : name(rule.name),
      condition(std::make_shared<compound_condition_spec>(rule.attributes["condition"])),
      action(code_of(rule.attributes["action"])),
      enabled(rule.attributes["enabled"].to_bool()),
      clips_name(encode_name(rule.name)) {}

rule_spec::rule_spec(std::string name_, predicate_ptr condition_, std::uint16_t action_, bool enabled_)
    : name(std::move(name_)),
      condition(condition_ ? std::move(condition_) : std::make_shared<compound_condition_spec>()),
      action(action_),
      enabled(enabled_),
      clips_name(encode_name(name)) {}

void rule_spec::to_any(kavrone::any& out) const {
  out = kavrone::any::object();
  condition->to_any(out["condition"]);
  out["action"] = static_cast<std::int64_t>(action);
  out["enabled"] = enabled;
}

const std::vector<predicate_ptr>* rule_spec::top_level() const {
  const auto* root = dynamic_cast<const compound_condition_spec*>(condition.get());
  if (root == nullptr) {
    KLOG_ERROR("malformed rule spec, null condition in rule");
    return nullptr;
  }
  return &root->operands;
}

bool rule_spec::get_service_type(std::string& out) const {
  const auto* operands = top_level();
  if (operands == nullptr) return false;
  const auto* leaf = first_leaf(*operands, subject::service_type);
  if (leaf == nullptr) return false;
  out = leaf->parameter_value;
  return true;
}

bool rule_spec::get_service_group(int& out) const {
  const auto* operands = top_level();
  if (operands == nullptr) return false;
  const auto* leaf = first_leaf(*operands, subject::service_group);
  return leaf != nullptr && service_group::name_to_type(leaf->parameter_value, out);
}

bool rule_spec::is_service_type() const {
  const auto* operands = top_level();
  return operands != nullptr && first_leaf(*operands, subject::service_type) != nullptr;
}

bool rule_spec::is_service_group() const {
  const auto* operands = top_level();
  return operands != nullptr && first_leaf(*operands, subject::service_group) != nullptr;
}

bool rule_spec::get_service_type_set(olvane::bit_vector& out) const {
  std::string type;
  if (get_service_type(type)) {
    const std::uint64_t id = service_type_memo::find_type_id(type);
    if (id == 0) {
      KLOG_ERROR("unknown service type % in rule spec", type);
      return false;
    }
    out = olvane::bit_vector(out.size());
    out.set(olvane::id_vocabulary::instance().add(id).index);
    if (const auto count = out.count(); count != 1) {
      KLOG_ERROR("internal error, expected service type set cardinality 1, found %", count);
      return false;
    }
    return true;
  }
  int group = 0;
  if (is_service_group() && get_service_group(group)) {
    out = service_group::media_sharing_types().bits();
    return true;
  }
  KLOG_ERROR("malformed rule, no service type or group specified");
  return false;
}

bool rule_spec::generate(std::ostringstream& out, const std::string& name_) const {
  const std::string& r = name_.empty() ? clips_name : name_;
  olvane::bit_vector types = olvane::id_vocabulary::instance().make_set();
  if (!get_service_type_set(types)) {
    KLOG_ERROR("malformed rule %, service type set could not be determined", r);
    out.str("");
    return false;
  }
  std::ostringstream condition_text;
  if (!condition->generate(condition_text)) {
    KLOG_ERROR("malformed rule %, its condition could not be written", r);
    out.str("");
    return false;
  }
  const std::string w = bitset_text(types);

  out << "\n( defrule " << r << " \" created: modified: \" ";
  out << "\n\t( declare (salience " << (action != action::advertise ? 60 : 40) << " ) ) ";

  std::set<std::int16_t> query = {0, 3}, service = {8, 11, 9, 13}, patterns;
  condition->collect_variables(query, service, patterns);

  // CLIPS joins the patterns in the order written and keeps every partial match, so that the
  // order decides what a rule costs in time and memory: queries x services when the side that
  // narrows comes last. Tests that read only the query are written right after the query's
  // patterns, tests of the service alone right after the service's, before those that read
  // both; the side with tests of its own goes first. Only the operands of a top-level "and"
  // can be placed apart; any other condition is written last, as it stands.
  std::string query_tests, service_tests, joint_tests;
  const auto* root = dynamic_cast<const compound_condition_spec*>(condition.get());
  if (root != nullptr && root->logical_operator == compound_condition_spec::logical_and) {
    for (const auto& operand : root->operands) {
      std::set<std::int16_t> q, sv, p;
      operand->collect_variables(q, sv, p);
      bool reads_query = !q.empty(), reads_service = !sv.empty();
      for (const auto id : p) (reads_service_entity(id) ? reads_service : reads_query) = true;
      std::ostringstream text;
      operand->generate(text);
      (reads_query && !reads_service   ? query_tests
       : reads_service && !reads_query ? service_tests
                                       : joint_tests) += text.str();
    }
  } else {
    joint_tests = condition_text.str();
  }

  const auto write_patterns = [&](bool of_service) {
    for (const auto id : patterns) {
      if (reads_service_entity(id) != of_service) continue;
      out << "\n\t";
      write_template(out, id);
    }
  };

  const auto write_query = [&] {
    out << "\n\t( object (is-a query-entity) "
        << substitute(" (service-type-set $?qry-srv-type-set&:( or ( bitset-empty $?qry-srv-type-set ) ( "
                      "bitset-non-empty-intersection $?qry-srv-type-set ( create$ ${param} ) ) ) ) ",
                      "{param}", w);
    for (const auto id : query) {
      if (id != 2 && id != 3) write_template(out, id);
    }
    out << " ) ";
    write_patterns(false);
    out << query_tests;
  };
  const auto write_service = [&] {
    out << "\n\t( object (is-a service-entity) "
        << "\n\t\t( status-ok TRUE ) "
        << substitute(" (service-type-set $?srv-type-set&:( bitset-non-empty-intersection $?srv-type-set ( create$ "
                      "${param} ) )) ",
                      "{param}", w);
    for (const auto id : service) {
      if (id != 10 && id != 11) write_template(out, id);
    }
    out << " ) ";
  };
  const auto write_service_tests = [&] {
    write_patterns(true);
    out << service_tests;
  };
  const std::string both_types = "\n\t\t( test ( bitset-non-empty-intersection $?srv-type-set $?qry-srv-type-set ) ) ";

  // Everything the proposal rests on is its logical support: when a pattern stops matching,
  // or a slot it reads changes (a tag set, the switch, the service's status, the query's
  // types), CLIPS takes the proposal back at once, and the rule makes it again if it still
  // holds. No dependency instances and no clean-up rules per answer.
  out << "\n\t( logical ";
  out << "\n\t( object (is-a rule-switch) ( name [" << r << "] ) ( active TRUE )  ) ";
  // A block only matters where some rule proposes the pair: a block rule is joined with the
  // proposals, not with every service of its type, once its own side with tests has narrowed
  // them (a block for a group of users would otherwise make one block per user and service).
  const std::string proposal = "\n\t( object (is-a proposed-advertisement) (query-id ?qry-inst-name) (service-id "
                               "?srv-inst-name) ) ";
  const bool blocks = action != action::advertise;
  if (blocks && query_tests.empty() && !service_tests.empty()) {
    write_service();
    write_service_tests();
    out << proposal;
    write_query();
    out << both_types;
  } else if (blocks) {
    if (query_tests.empty()) out << proposal;
    write_query();
    if (!query_tests.empty()) out << proposal;
    write_service();
    out << both_types;
    write_service_tests();
  } else if (!service_tests.empty()) {
    // The services the rule can offer are picked first, once for every query; a new query
    // is joined with those only, its own tests then applied to each.
    write_service();
    write_service_tests();
    write_query();
    out << both_types;
  } else {
    write_query();
    write_service();
    out << both_types;
    write_service_tests();
  }
  out << joint_tests;
  out << " ) ";
  // A pair proposed twice (by two rules, or again after a proposal went) is blocked once.
  if (blocks) {
    out << "\n\t( not ( object (is-a rule-block) (rule-id [" << r
        << "]) (query-id ?qry-inst-name) (service-id ?srv-inst-name) ) ) ";
  }
  // A proposed-advertisement or a rule-block, made by the library's functions: what make-instance
  // of those slots makes, without its messages (a rule fires once for every pair it decides).
  out << "\n=> ";
  if (action == action::advertise) {
    out << "\n\t(make-proposal [" << r << "] ?qry-inst-name ?srv-inst-name ?srv-oid ?srv-name) ";
  } else {
    out << "\n\t(make-block [" << r << "] ?qry-inst-name ?srv-inst-name) ";
  }
  out << "\n) ";
  return true;
}

bool operator==(const rule_spec& a, const rule_spec& b) {
  return a.enabled == b.enabled && a.name == b.name && a.clips_name == b.clips_name && a.action == b.action &&
         a.condition->equals(*b.condition);
}

bool rule_spec::only_enabled_differs(const rule_spec& other) const {
  return enabled != other.enabled && name == other.name && clips_name == other.clips_name && action == other.action &&
         condition->equals(*other.condition);
}

std::string rule_spec::encode_name(const std::string& name) {
  static constexpr char hex[] = "0123456789ABCDEF";
  const auto kept = [](unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
    switch (c) {
      case '!': case '#': case '$': case '*': case '+': case ',': case '-': case '.': case '/':
      case ':': case '=': case '[': case ']': case '_': case '{': case '}':
        return true;
      default:
        return false;
    }
  };
  // CLIPS reads "::" in a name as a module reference ("MAIN::x"), and a rule so named would
  // never build: a colon beside another colon is encoded, a lone one kept.
  const auto in_colon_run = [&](std::size_t i) {
    return name[i] == ':' && ((i > 0 && name[i - 1] == ':') || (i + 1 < name.size() && name[i + 1] == ':'));
  };
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char ch = name[i];
    const auto c = static_cast<unsigned char>(ch);
    if (kept(c) && !in_colon_run(i)) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace rule
