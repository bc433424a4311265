// The base rule program and the two built-in rules of every role.
#include "librule/base_program.h"

#include <string_view>

#include "kavrone/log.h"
#include "libolvane/meta_service_set.h"
#include "libolvane/service_type.h"
#include "libolvane/tag.h"
#include "libolvane/vocabulary.h"
#include "librule/clips_text.h"
#include "librule/log_categories.h"
#include "librule/rule_engine_linkage.h"

namespace rule {

namespace {

namespace categories = rule::log::categories;

// The kinds of value, each with the declaration of its `value` slot.
struct value_kind {
  const char* name;
  const char* slot;
};

constexpr value_kind kinds[] = {
    {"string", "(slot value (type STRING) (visibility public))"},
    {"symbol", "(slot value (type SYMBOL) (visibility public))"},
    {"symbol-list", "(multislot value (type SYMBOL) (visibility public))"},
    {"integer", "(slot value (type INTEGER) (visibility public))"},
    {"integer-list", "(multislot value (type INTEGER) (visibility public))"},
    {"float", "(slot value (type FLOAT) (visibility public))"},
    {"boolean", "(slot value (type SYMBOL) (allowed-symbols TRUE FALSE) (visibility public))"},
    // A bit set as signed 64-bit words.
    {"enum-set", "(multislot value (type INTEGER) (visibility public))"},
    // Latitude and longitude in degrees, then four numbers the rules do not read.
    {"location", "(multislot value (type FLOAT) (cardinality 6 6) (visibility public))"},
};

// The orders in which the attribute and update classes are declared.
constexpr const char* attribute_kinds[] = {"string",  "symbol", "symbol-list", "integer-list", "integer",
                                           "float",   "boolean", "enum-set",   "location"};
constexpr const char* update_kinds[] = {"string", "symbol",  "symbol-list", "integer", "integer-list",
                                        "float",  "boolean", "enum-set",    "location"};
// Subnets and users carry no integer-list attribute.
constexpr const char* scoped_update_kinds[] = {"string", "symbol",  "symbol-list", "integer",
                                               "float",  "boolean", "enum-set",    "location"};

std::string cat(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (auto piece : pieces) out += piece;
  return out;
}

void add_value_holders(std::vector<std::string>& out) {
  for (const auto& kind : kinds) {
    const std::string holder = cat({kind.name, "-value-holder"});
    out.push_back(cat({"(defclass ", holder, " (is-a USER) (role abstract) ", kind.slot, ")"}));
    out.push_back(cat({"(defmessage-handler ", holder,
                       " assign-value-to (?other) (send ?other put-value ?self:value))"}));
    out.push_back(cat({"(defmessage-handler ", holder,
                       " is-equal-to-value (?other) (eq (send ?other get-value) ?self:value))"}));
  }
}

void add_scoped_updates(std::vector<std::string>& out, std::string_view scope, std::string_view key) {
  const std::string base = cat({scope, "-attribute-update"});
  out.push_back(cat({"(defclass ", base, " (is-a USER) (role abstract) (slot ", key,
                     " (type INTEGER) (visibility public)) (slot attribute-name (type SYMBOL) (visibility public)))"}));
  for (const char* kind : scoped_update_kinds) {
    const std::string cls = cat({kind, "-", scope, "-attribute-update"});
    out.push_back(cat({"(defclass ", cls, " (is-a ", kind, "-value-holder ", base,
                       ") (role concrete) (pattern-match reactive))"}));
    out.push_back(cat({"(defmessage-handler ", cls, " make-attribute-update (?entityid) (make-instance of ", kind,
                       "-attribute-update (entity-name ?entityid) (attribute-name ?self:attribute-name)"
                       " (value ?self:value)))"}));
  }
}

std::vector<std::string> make_base_constructs() {
  std::vector<std::string> out;

  // Dependents and rule switches.
  // Public: the handlers of proposals and blocks read them.
  out.push_back("(defclass query-dependent (is-a USER) (role abstract)"
                " (slot query-id (type INSTANCE-NAME) (visibility public)))");
  out.push_back("(defclass service-dependent (is-a USER) (role abstract)"
                " (slot service-id (type INSTANCE-NAME) (visibility public)))");
  // active: TRUE, FALSE, or ZOMBIE while the rule is being removed.
  out.push_back("(defclass rule-switch (is-a USER) (role concrete) (pattern-match reactive) (slot active (type SYMBOL)))");

  add_value_holders(out);

  // Attributes: each joins its entity's list when made and leaves it when deleted.
  out.push_back("(defclass attribute-base (is-a USER) (role abstract)"
                " (slot entity-name (type INSTANCE-NAME)) (slot attribute-name (type SYMBOL)))");
  out.push_back("(defmessage-handler attribute-base delete before ()"
                " (if (instance-existp ?self:entity-name) then"
                " (send ?self:entity-name remove-attribute (instance-name ?self))))");
  out.push_back("(defmessage-handler attribute-base init after ()"
                " (if (instance-existp ?self:entity-name) then"
                " (send ?self:entity-name add-attribute (instance-name ?self))))");
  for (const char* kind : attribute_kinds) {
    out.push_back(cat({"(defclass ", kind, "-attribute (is-a attribute-base ", kind,
                       "-value-holder) (role concrete) (pattern-match reactive))"}));
  }

  // Entities.
  out.push_back("(defclass entity (is-a USER) (role abstract) (multislot attributes (type INSTANCE-NAME)))");
  out.push_back("(defmessage-handler entity remove-attribute (?attrname)"
                " (bind ?at (member$ ?attrname ?self:attributes))"
                " (if ?at then (slot-direct-delete$ attributes ?at ?at)))");
  out.push_back("(defmessage-handler entity add-attribute (?attrname)"
                " (if (not (member$ ?attrname ?self:attributes)) then"
                " (slot-direct-insert$ attributes 1 ?attrname)))");
  // Each attribute takes itself off the list as it goes; one that is already gone, or that
  // names another entity, is taken off here, so that the loop always ends.
  out.push_back("(defmessage-handler entity delete before ()"
                " (while (> (length$ ?self:attributes) 0) do"
                " (bind ?attr (nth$ 1 ?self:attributes))"
                " (if (instance-existp ?attr) then (send ?attr delete))"
                " (bind ?at (member$ ?attr ?self:attributes))"
                " (if ?at then (slot-direct-delete$ attributes ?at ?at))))");
  out.push_back("(defclass query-entity (is-a entity) (role concrete) (pattern-match reactive)"
                " (slot query-tag (type INTEGER))"
                " (multislot service-type-set (type INTEGER) (visibility public))"
                " (slot namespace (type STRING)) (slot user-oid (type INTEGER)) (slot subnet-oid (type INTEGER)))");
  // The pair decisions remember the tag of each query they have read.
  out.push_back("(defmessage-handler query-entity delete before () (query-gone (instance-name ?self)))");
  out.push_back("(defclass service-entity (is-a entity) (role concrete) (pattern-match reactive)"
                " (slot service-type (type STRING))"
                " (multislot service-type-set (type INTEGER) (visibility public))"
                " (slot service-name (type STRING)) (slot service-oid (type INTEGER))"
                " (slot status-ok (type SYMBOL)) (multislot service-loc (type FLOAT) (cardinality 6 6)))");

  // Proposals, blocks and results.
  out.push_back("(defclass rule-proposal (is-a query-dependent service-dependent) (role abstract)"
                " (slot rule-id (type INSTANCE-NAME)))");
  out.push_back("(defclass block (is-a query-dependent service-dependent) (role abstract))");
  out.push_back("(defclass rule-block (is-a block rule-proposal) (role concrete) (pattern-match reactive))");
  out.push_back("(defclass proposed-advertisement (is-a rule-proposal) (role concrete) (pattern-match reactive)"
                " (slot service-name (type STRING)) (slot service-oid (type INTEGER)))");
  out.push_back("(defclass initial-response (is-a query-dependent) (role concrete) (pattern-match reactive)"
                " (slot null-response (type SYMBOL)))");
  // What the rules decided for each pair is counted by the library as proposals and blocks
  // come and go (the environment's pair decisions): a pair with a proposal and no block is
  // advertised, its service added to the query's result and taken out again when that stops.
  // Instances made by the library's make- functions are counted there; these handlers count
  // those made or deleted any other way (make-instance, logical support).
  for (const char* cls : {"proposed-advertisement", "rule-block"}) {
    const char* note = std::string_view(cls) == "rule-block" ? "note-block" : "note-proposal";
    out.push_back(cat({"(defmessage-handler ", cls, " init after () (", note, " ?self:query-id ?self:service-id 1))"}));
    out.push_back(
        cat({"(defmessage-handler ", cls, " delete before () (", note, " ?self:query-id ?self:service-id -1))"}));
  }

  // Attribute updates: for one entity, or for every query of a subnet or a user.
  out.push_back("(defclass attribute-update (is-a USER) (role abstract)"
                " (slot entity-name (type INSTANCE-NAME)) (slot attribute-name (type SYMBOL)))");
  for (const char* kind : update_kinds) {
    out.push_back(cat({"(defclass ", kind, "-attribute-update (is-a ", kind,
                       "-value-holder attribute-update) (role concrete) (pattern-match reactive))"}));
  }
  add_scoped_updates(out, "subnet", "subnet-oid");
  add_scoped_updates(out, "user", "user-oid");

  // The fixed rules. Saliences: 90-70 attribute propagation, 0 clean-up, -50 first answers.
  //
  // What a rule made rests on its logical support: the generated rules make their proposals
  // and blocks under (logical ...), so that CLIPS takes them back the moment a pattern they
  // rest on stops matching or changes (a switch turned off, a service gone or down, a query
  // gone or given other types, a tag set changed), and the pair decisions hear of it through
  // the handlers above; a first answer rests on its query. No rule has to match every
  // proposal to clean up after it, and no rule joins a proposal with its pair: at a large
  // site that join, and an advertisement instance per answer, were most of what a change cost.
  out.push_back("(defrule propagate-subnet-attribute-update (declare (salience 90))"
                " ?update <- (object (is-a subnet-attribute-update) (subnet-oid ?oid) (attribute-name ?attr))"
                " (object (is-a query-entity) (subnet-oid ?oid) (name ?query))"
                " (object (is-a attribute-base) (entity-name ?query) (attribute-name ?attr))"
                " => (send ?update make-attribute-update ?query))");
  out.push_back("(defrule clean-up-subnet-attribute-update (declare (salience 85))"
                " ?update <- (object (is-a subnet-attribute-update)) => (unmake-instance ?update))");
  out.push_back("(defrule propagate-user-attribute-update (declare (salience 90))"
                " ?update <- (object (is-a user-attribute-update) (user-oid ?oid) (attribute-name ?attr))"
                " (object (is-a query-entity) (user-oid ?oid) (name ?query))"
                " (object (is-a attribute-base) (entity-name ?query) (attribute-name ?attr))"
                " => (send ?update make-attribute-update ?query))");
  out.push_back("(defrule clean-up-user-attribute-update (declare (salience 85))"
                " ?update <- (object (is-a user-attribute-update)) => (unmake-instance ?update))");
  // An equal value is not written: CLIPS matches a written slot afresh even when its value
  // stays, which would take back and make again everything that rests on it.
  out.push_back("(defrule assign-attribute-update-and-cleanup (declare (salience 70))"
                " ?update <- (object (is-a attribute-update) (entity-name ?entity) (attribute-name ?attr))"
                " ?current <- (object (is-a attribute-base) (entity-name ?entity) (attribute-name ?attr))"
                " => (if (not (send ?update is-equal-to-value ?current)) then (send ?update assign-value-to ?current))"
                " (unmake-instance ?update))");
  out.push_back("(defrule clean-up-zombie-rule-switch (declare (salience 0))"
                " ?switch <- (object (is-a rule-switch) (active ZOMBIE)) => (unmake-instance ?switch))");
  // The first answer, once every other rule has fired: empty when nothing is advertised to
  // the query by then. Either way the query gets one initial-response and is never answered
  // empty twice.
  out.push_back("(defrule create-initial-null-response (declare (salience -50))"
                " (logical (object (is-a query-entity) (name ?query) (query-tag ?tag)))"
                " (not (object (is-a initial-response) (query-id ?query)))"
                " => (make-instance of initial-response (query-id ?query) (null-response TRUE))"
                " (if (not (has-results ?query)) then (null-response ?tag)))");
  return out;
}

}  // namespace

const std::vector<std::string>& base_constructs() {
  static const std::vector<std::string> constructs = make_base_constructs();
  return constructs;
}

std::string olvane_services_rule_text(const olvane::bit_vector& types) {
  const std::string set = bitset_text(types);
  return cat({"( defrule olvane-services ( declare ( salience 40 ) ) ( logical ( object ( is-a query-entity )  "
              "(service-type-set $?qry-srv-type-set&:( or ( bitset-empty $?qry-srv-type-set ) "
              "( bitset-non-empty-intersection $?qry-srv-type-set ( create$  ",
              set,
              " ) ) ) )  (name ?qry-inst-name)  ) ( object (is-a service-entity) ( status-ok TRUE )  "
              "(service-type-set $?srv-type-set&:( bitset-non-empty-intersection $?srv-type-set ( create$ ",
              set,
              " ) ))  (service-name ?srv-name)  (service-oid ?srv-oid)  (name ?srv-inst-name)  ) "
              "( test ( bitset-non-empty-intersection $?srv-type-set $?qry-srv-type-set )) ) => "
              "(make-proposal [olvane-services] ?qry-inst-name ?srv-inst-name ?srv-oid ?srv-name) ) "});
}

std::string do_not_advertise_rule_text(const olvane::bit_vector& tag) {
  return cat({"(defrule block-do-not-advertise-tag (declare (salience 60)) (logical (object (is-a  enum-set-attribute) "
              "(entity-name ?srvid) (attribute-name service-tags) (value $?srv-tags&:( "
              "bitset-non-empty-intersection $?srv-tags ( create$ ",
              bitset_text(tag),
              " ) ) ) ) (object (is-a proposed-advertisement) (query-id ?qryid) (service-id ?srvid) ) ) => "
              "(make-block [block-do-not-advertise-tag] ?qryid ?srvid) ) "});
}

bool generate_olvane_service_rule(clips_env& env) {
  auto& ids = olvane::id_vocabulary::instance();
  olvane::bit_vector types = ids.make_set();
  for (const auto& type : olvane::service_types::internal_types()) {
    // Meta services are named by the type with its trailing dot.
    const std::uint64_t id = olvane::meta_service_set::find_type_id(type.to_string(true));
    if (id != 0) types.set(ids.add(id).index);
  }
  KLOG_CAT(categories::rules, "generating olvane service rule, service set: %", bitset_text(types));
  const std::string text = olvane_services_rule_text(types);
  KLOG_CAT(categories::rules, "construct: %", text);
  if (env.build(text)) return true;
  KLOG_ERROR("could not build olvane-services rule");
  return false;
}

bool generate_do_not_advertise_rule(clips_env& env) {
  const auto& entry = olvane::tag_vocabulary::instance().add(olvane::tag::do_not_advertise().value);
  const std::string set = bitset_text(entry.bits);
  KLOG_CAT(categories::tags, "tag set property value for do not advertise tag:%", set);
  const std::string text = do_not_advertise_rule_text(entry.bits);
  KLOG_CAT(categories::rules, "construct: %", text);
  if (env.build(text)) return true;
  KLOG_ERROR("could not build block-do-not-advertise-tag rule");
  return false;
}

std::size_t build_initial_constructs(clips_env& env) {
  std::size_t built = 0;
  for (const auto& text : base_constructs()) {
    KLOG_CAT(categories::base_constructs, "inital construct: %", text);
    if (env.build(text)) {
      ++built;
    } else {
      KLOG_ERROR("load_initial_constructs failed on %", text.substr(0, 50));
    }
  }
  built += generate_do_not_advertise_rule(env) ? 1 : 0;
  built += generate_olvane_service_rule(env) ? 1 : 0;
  return built;
}

bool load_initial_constructs(clips_env& env) {
  const bool ok = build_initial_constructs(env) == base_constructs().size() + 2;
  env.reset();
  return ok;
}

}  // namespace rule
