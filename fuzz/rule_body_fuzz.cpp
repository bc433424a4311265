// Stored rules come from administrators through the master and reach every role. Any name
// and any body (JSON or msgpack) as a stored rule, generated and loaded beside the base
// program through the engine: either the engine refuses the rule and nothing changes, or
// exactly one new defrule named by the rule's id and one switch instance of that name
// appear, and nothing else. Removing it again leaves the environment as it was, so that
// every input meets the same environment.
//
// Input: one byte picks JSON or msgpack, one byte the name's length, then the name, then
// the body's encoding.

#include <cstddef>
#include <cstdint>
#include <string>

#include "kavrone/database.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/mpack.h"
#include "kavrone/runloop.h"
#include "libolvane/class_setup.h"
#include "libolvane/rule.h"
#include "libolvane/service.h"
#include "librule/rule_engine.h"

#include "fuzz_support.h"

namespace {

rule::rule_engine& engine() {
  static rule::rule_engine* made = [] {
    kavrone::log::set_level(0);  // refused rules log their reason by the thousand
    auto& db = kavrone::database::manager::instance();
    if (!db.open(":memory:")) std::abort();
    if (olvane::setup_database({{"olvane::service", &olvane::service::initialize_class},
                                {"olvane::rule", &olvane::rule::initialize_class}}) != kavrone::error_t::ok) {
      std::abort();
    }
    for (int i = 0; i < 4; ++i) kavrone::runloop::shared().run(kavrone::runloop::nowait);
    for (const char* type : {"_ipp._tcp.", "_airplay._tcp.", "_raop._tcp.", "_smb._tcp."}) {
      olvane::service s(type, olvane::service::meta_service_type(), 0);
      s.created_logical = s.modified_logical = 1;
      if (s.insert() != kavrone::error_t::ok) std::abort();
    }
    auto& e = rule::rule_engine::instance();
    e.initialize();
    return &e;
  }();
  return *made;
}

std::string count(rule::rule_engine& e, const char* expression) { return e.env.eval(expression).value_or("?"); }

struct snapshot {
  std::string rules, instances, classes;
  explicit snapshot(rule::rule_engine& e)
      : rules(count(e, "(length$ (get-defrule-list))")),
        instances(count(e, "(length$ (find-all-instances ((?i USER)) TRUE))")),
        classes(count(e, "(length$ (get-defclass-list))")) {}
  bool operator==(const snapshot&) const = default;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::uint64_t next_oid = 1;
  auto& e = engine();
  fuzz::bytes_reader in(data, size);
  const bool msgpack = in.pick(2) == 1;
  olvane::rule stored(in.text(in.byte()));
  const std::string encoded = in.text(size);
  stored.attributes = msgpack ? kavrone::mpack::inflate(encoded) : kavrone::json::inflate(encoded);
  const std::uint64_t oid = next_oid++;

  const snapshot before(e);
  const bool loaded = e.load(oid, rule::rule_spec(stored));
  if (!loaded) {
    require(e.rule_states.count(oid) == 0);
    require(snapshot(e) == before);
    return 0;
  }
  const auto& state = e.rule_states.at(oid);
  const snapshot after(e);
  require(std::stoll(after.rules) == std::stoll(before.rules) + 1);
  require(std::stoll(after.instances) == std::stoll(before.instances) + 1);
  require(after.classes == before.classes);
  require(e.env.eval("(nth$ " + after.rules + " (get-defrule-list))") == state.rule_id);
  void* switch_instance = e.env.find_instance(state.rule_id);
  require(switch_instance != nullptr);

  state.unload_rule(state.name, state.rule_id);
  e.rule_states.erase(oid);
  e.run(true);
  require(snapshot(e) == before);
  return 0;
}
