// 1,000 stored rules read from the object database, turned into condition trees, generated
// and loaded as rule states (defrule and switch each) by rule::rule_engine::init_load_rules,
// against CLIPS building the same constructs straight from ready texts (EnvBuild of every
// defrule, then EnvMakeInstance of every switch), in the same process: alternating paired
// rounds after a warm-up pair, one thread on one core, timed by the thread's CPU time (the
// machine is shared); the median ratio of the load rates is printed with its range (higher
// is better; 1.00 is the reference).
//
// Both sides start from a new environment holding the base program, loaded and reset before
// the clock starts, and end with the same defrules and switches. What the reference does not
// do: read and decode the rows, build condition trees, look up service types and generate the
// texts; it builds texts generated once beforehand.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "kavrone/database.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/runloop.h"
#include "libolvane/class_setup.h"
#include "libolvane/rule.h"
#include "libolvane/service.h"
#include "librule/base_program.h"
#include "librule/rule_engine.h"

// CLIPS's own header last: its macros clash with the headers above.
extern "C" {
#include <clips/clips.h>
}

namespace {

constexpr int rule_count = 1'000;

std::string leaf(int subject, int op, const std::string& value) {
  return R"({"class":"condition_spec","subject":)" + std::to_string(subject) + R"(,"operator":)" + std::to_string(op) +
         R"(,"parameter_value":")" + value + R"("})";
}

// Rules as administrators write them: a type, and for most a name pattern, a tag or both.
kavrone::any body(int i) {
  static const char* types[] = {"_ipp._tcp.", "_smb._tcp.", "_airplay._tcp.", "_http._tcp."};
  std::string operands = leaf(0, 4, types[i % 4]);
  if (i % 3 != 0) operands += "," + leaf(1, 6, "Floor " + std::to_string(i % 7) + ".*");
  if (i % 2 == 0) operands += "," + leaf(6, 4, "tag-" + std::to_string(i % 11));
  return kavrone::json::inflate(R"({"condition":{"class":"compound_condition_spec","logical_operator":)" +
                                std::to_string(i % 5 == 0 ? 1 : 0) + R"(,"operands":[)" + operands +
                                R"(]},"action":)" + std::to_string(i % 4 == 3 ? 1 : 0) + R"(,"enabled":true})");
}

void set_up_database() {
  auto& db = kavrone::database::manager::instance();
  if (!db.open(":memory:")) std::abort();
  if (olvane::setup_database({{"olvane::service", &olvane::service::initialize_class},
                              {"olvane::rule", &olvane::rule::initialize_class}}) != kavrone::error_t::ok) {
    std::abort();
  }
  for (int i = 0; i < 4; ++i) kavrone::runloop::shared().run(kavrone::runloop::nowait);
  for (const char* type : {"_ipp._tcp.", "_smb._tcp.", "_airplay._tcp.", "_http._tcp."}) {
    olvane::service s(type, olvane::service::meta_service_type(), 0);
    s.created_logical = s.modified_logical = 1;
    if (s.insert() != kavrone::error_t::ok) std::abort();
  }
  for (int i = 0; i < rule_count; ++i) {
    olvane::rule r("Rule " + std::to_string(i));
    r.attributes = body(i);
    r.created_logical = r.modified_logical = 1;
    if (r.insert() != kavrone::error_t::ok) std::abort();
  }
}

}  // namespace

int main() {
  bench::steady_heap();
  kavrone::log::set_level(kavrone::log::error);
  set_up_database();

  // The reference's constructs: what the engine generates, under the same identifiers.
  std::vector<std::string> texts;
  std::vector<std::string> switches;
  rule::rule_engine::for_each_rule([&](std::uint64_t oid, const rule::rule_spec& spec) {
    const rule::rule_state state(oid, spec);
    texts.push_back(state.text);
    switches.push_back("([" + state.rule_id + "] of rule-switch (active TRUE))");
  });
  if (texts.size() != rule_count) std::abort();

  const auto ours = [&] {
    rule::rule_engine::destroy();
    auto& engine = rule::rule_engine::instance();
    engine.load_initial_constructs();
    engine.env.reset();
    const double start = bench::thread_seconds();
    if (!engine.init_load_rules()) std::abort();
    const double seconds = bench::thread_seconds() - start;
    if (engine.rule_states.size() != rule_count) std::abort();
    return rule_count / seconds;
  };
  const auto reference = [&] {
    rule::clips_env env;
    rule::load_initial_constructs(env);
    const double start = bench::thread_seconds();
    for (const auto& text : texts) {
      if (!EnvBuild(env.environment(), text.c_str())) std::abort();
    }
    for (const auto& text : switches) {
      if (EnvMakeInstance(env.environment(), text.c_str()) == nullptr) std::abort();
    }
    const double seconds = bench::thread_seconds() - start;
    return rule_count / seconds;
  };

  const std::string where = bench::pin_main_thread();
  const int rounds = 7;
  std::printf("Stored rules, %d of them: read, generated and loaded%s\n"
              "(rules per second, higher is better; 1.00 is CLIPS building the same defrules and switches from ready texts; median of %d alternating "
              "pairs after a warm-up pair):\n",
              rule_count, where.c_str(), rounds);
  const auto result = bench::paired_rounds(rounds, 1, ours, reference);
  std::printf("  init_load_rules %6.2fx (%.2f-%.2f)  ours %.0f rules/s  CLIPS alone %.0f rules/s\n", result[0].ratio,
              result[0].low, result[0].high, result[0].ours, result[0].reference);
  rule::rule_engine::destroy();
  return 0;
}
