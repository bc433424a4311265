// Query contexts come from DNS clients (long-lived query options) and reach the rule engine
// as they are. Any type choice and any list of context entries through the context form of
// add_query: the query gets exactly one first answer before add_query returns (its subnet is
// known, absent, or cannot be made here, since no conductor is reachable), its entity holds
// only numbers, with its three attributes and nothing else of the context; after
// terminate_query and the posted task, nothing more reaches the visitor and working memory
// is as it was.
//
// Input: one byte picks the type, one the context's origin, then entries, each a byte that
// picks a key ("la=" ... "su=" or none, the entry's bytes then being all its own) and a
// length byte followed by that many bytes.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kavrone/database.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/runloop.h"
#include "libolvane/class_setup.h"
#include "libolvane/configuration.h"
#include "libolvane/rule.h"
#include "libolvane/service.h"
#include "libolvane/subnet.h"
#include "libolvane/user.h"
#include "libolvane/vocabulary.h"
#include "librule/rule_engine.h"

#include "fuzz_support.h"

namespace {

using olvane::service;

void settle() {
  for (int i = 0; i < 4; ++i) kavrone::runloop::shared().run(kavrone::runloop::nowait);
}

rule::rule_engine& engine() {
  static rule::rule_engine* made = [] {
    kavrone::log::set_level(0);  // bad entries log their reason by the thousand
    char folder[] = "/tmp/olvane-query-fuzz-XXXXXX";
    if (::mkdtemp(folder) == nullptr) std::abort();
    ::setenv("STATE_DIRECTORY", folder, 1);  // an empty secret store
    auto& db = kavrone::database::manager::instance();
    if (!db.open(":memory:")) std::abort();
    if (olvane::setup_database({{"olvane::configuration", &olvane::configuration::initialize_class},
                                {"olvane::service", &service::initialize_class},
                                {"olvane::subnet", &olvane::subnet::initialize_class},
                                {"olvane::user", &olvane::user::initialize_class},
                                {"olvane::rule", &olvane::rule::initialize_class}}) != kavrone::error_t::ok) {
      std::abort();
    }
    settle();
    for (const char* type : {"_ipp._tcp.", "_airplay._tcp."}) {
      service s(type, service::meta_service_type(), 0);
      s.created_logical = s.modified_logical = 1;
      if (s.insert() != kavrone::error_t::ok) std::abort();
    }
    olvane::rule printers("Printers");
    printers.attributes = kavrone::json::inflate(
        R"({"condition":{"class":"compound_condition_spec","logical_operator":0,"operands":[{"class":"condition_spec",)"
        R"("subject":0,"operator":4,"parameter_value":"_ipp._tcp."}]},"action":0,"enabled":true})");
    printers.created_logical = printers.modified_logical = 1;
    if (printers.insert() != kavrone::error_t::ok) std::abort();
    olvane::subnet known{kavrone::ip::address("10.1.0.0")};
    known.created_logical = known.modified_logical = 1;
    olvane::user alice("local", "", "alice", "alice", "guid-alice");
    alice.tags.set(olvane::tag_vocabulary::instance().add("staff").index);
    alice.created_logical = alice.modified_logical = 1;
    if (known.insert() != kavrone::error_t::ok || alice.insert() != kavrone::error_t::ok) std::abort();
    auto& e = rule::rule_engine::instance();
    e.initialize();
    if (!e.make_service_instance(service(900, "Office", dns::dname("_ipp._tcp."), 631))) std::abort();
    e.run_and_dispatch(false);
    return &e;
  }();
  return *made;
}

std::string eval(rule::rule_engine& e, const std::string& expression) { return e.env.eval(expression).value_or("?"); }

std::string instances(rule::rule_engine& e) { return eval(e, "(length$ (find-all-instances ((?i USER)) TRUE))"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* const types[] = {"_ipp._tcp.", "_airplay._tcp", "_none._tcp."};
  static const char* const keys[] = {"la=", "lo=", "al=", "hz=", "ve=", "id=", "se=", "su=", ""};
  auto& e = engine();
  fuzz::bytes_reader in(data, size);
  const std::string type = types[in.pick(3)];
  const auto origin = in.pick(2) == 1 ? rule::rule_engine::context_origin::own
                                      : rule::rule_engine::context_origin::outside;
  std::vector<std::string> context;
  while (!in.empty() && context.size() < 16) {
    std::string entry = keys[in.pick(9)];
    entry += in.text(in.byte());
    context.push_back(std::move(entry));
  }

  const std::string before = instances(e);
  const std::string rules = eval(e, "(length$ (get-defrule-list))");
  const std::uint64_t id = e.query_id_counter;
  int first = 0, later = 0;
  bool returned = false;
  e.add_query(type, "local.", context, [&](std::uint64_t got, const rule::rule_engine::result_list& list, bool added) {
    require(got == id);
    if (returned) {
      ++later;
      return;
    }
    ++first;
    require(added);
    require(list.empty() || (list.size() == 1 && list[0].second == 900));
  }, origin);
  returned = true;
  require(first == 1);

  const auto at = e.query_instances.find(id);
  if (at != e.query_instances.end()) {
    const std::string entity = "[" + at->second + "]";
    require(eval(e, "(integerp (send " + entity + " get-user-oid))") == "TRUE");
    require(eval(e, "(integerp (send " + entity + " get-subnet-oid))") == "TRUE");
    require(eval(e, "(send " + entity + " get-query-tag)") == std::to_string(id));
    // Its three attributes, each holding numbers only.
    require(eval(e, "(length$ (send " + entity + " get-attributes))") == "3");
    require(eval(e, "(length$ (find-all-instances ((?a attribute-base)) (and (eq ?a:entity-name " + entity +
                        ") (not (numberp (nth$ 1 ?a:value))))))") == "0");
    e.terminate_query(id);
    settle();
  }
  require(later == 0);
  require(e.query_instances.empty() && e.termination_requests.empty() && e.awaiting_subnet.empty());
  require(e.dispatcher.visitors.empty());
  require(instances(e) == before);
  require(eval(e, "(length$ (get-defrule-list))") == rules);
  return 0;
}
