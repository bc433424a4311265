// The rule program on 10,000 services and 100 queries with one advertising rule, loaded and
// run through rule::clips_env (each construct built, each instance made through the wrapper,
// then one run), against CLIPS loading the same text with EnvBatchStar and the same run, in
// the same process: alternating paired rounds after a warm-up pair, one thread on one core;
// the median ratio of the load-and-run rates is printed with its range (higher is better;
// 1.00 is EnvBatchStar).
//
// Both sides run in an environment of the wrapper, with the library's user functions and no
// output router; each round starts from a new environment. What differs: the reference
// reads one file through CLIPS's own parser loop; ours hands CLIPS one text per construct
// and per instance, and keeps its dirty flag.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "kavrone/log.h"
#include "librule/base_program.h"
#include "librule/clips_text.h"
#include "librule/rule_engine_linkage.h"

namespace {

constexpr int services = 10'000;
constexpr int queries = 100;
constexpr int types = 10;

// One bit per service type, as the id vocabulary would give them.
std::string type_set(int type) { return " " + std::to_string(std::int64_t{1} << type); }

std::vector<std::string> constructs() {
  std::vector<std::string> out = rule::base_constructs();
  out.push_back(
      "(defrule advertise (declare (salience 40))"
      " (object (is-a rule-switch) (name [advertise]) (active TRUE))"
      " (object (is-a query-entity) (service-type-set $?q&:(or (bitset-empty $?q)"
      " (bitset-non-empty-intersection $?q (create$ 1023)))) (name ?query))"
      " (object (is-a service-entity) (status-ok TRUE) (service-type-set $?s&:(bitset-non-empty-intersection $?s"
      " (create$ 1023))) (service-name ?name) (service-oid ?oid) (name ?service))"
      " (test (bitset-non-empty-intersection $?s $?q))"
      " => (make-instance (gensym) of proposed-advertisement (rule-id [advertise]) (query-id ?query)"
      " (service-id ?service) (service-oid ?oid) (service-name ?name)))");
  return out;
}

std::vector<std::string> instances() {
  std::vector<std::string> out;
  out.push_back("([advertise] of rule-switch (active TRUE))");
  for (int i = 0; i < services; ++i) {
    out.push_back("([s" + std::to_string(i) + "] of service-entity (service-name " +
                  *rule::clips_string_literal("Printer \"" + std::to_string(i) + "\" on floor 2") + ") (service-oid " +
                  std::to_string(1000 + i) + ") (service-type-set" + type_set(i % types) +
                  ") (status-ok TRUE) (service-loc 48.1 11.5 0.0 0.0 0.0 0.0))");
  }
  for (int i = 0; i < queries; ++i) {
    out.push_back("([q" + std::to_string(i) + "] of query-entity (query-tag " + std::to_string(i) +
                  ") (service-type-set" + type_set(i % types) + ") (user-oid 0) (subnet-oid 0))");
  }
  return out;
}

struct counted {
  std::uint64_t added = 0;
};

void count_results(rule::clips_env& env, counted& c) {
  env.set_query_results({[&c](std::uint64_t, const std::string&, std::uint64_t) { ++c.added; }, {}, {}});
}

constexpr std::uint64_t expected_results = static_cast<std::uint64_t>(services / types) * queries;

}  // namespace

int main() {
  bench::steady_heap();
  kavrone::log::set_level(kavrone::log::error);
  const auto program = constructs();
  const auto made = instances();

  // The reference's batch file: the same constructs, each instance as a make-instance command.
  char path[] = "/tmp/olvane-clips-bench-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return 1;
  ::close(fd);
  {
    std::ofstream batch(path);
    for (const auto& text : program) batch << text << "\n";
    for (const auto& text : made) batch << "(make-instance " << text.substr(1) << "\n";
  }

  const auto ours = [&] {
    counted c;
    const auto start = std::chrono::steady_clock::now();
    {
      rule::clips_env env;
      count_results(env, c);
      env.increment_gc_locks();
      for (const auto& text : program) {
        if (!env.build(text)) std::abort();
      }
      env.reset();
      for (const auto& text : made) {
        if (env.make_instance(text) == nullptr) std::abort();
      }
      env.decrement_gc_locks();
      env.run_if_dirty();
    }
    const double seconds = bench::since(start);
    if (c.added != expected_results) std::abort();
    return 1 / seconds;
  };
  const auto reference = [&] {
    counted c;
    const auto start = std::chrono::steady_clock::now();
    {
      rule::clips_env env;
      count_results(env, c);
      env.reset();
      if (!env.batch_star(path)) std::abort();
      env.run();
    }
    const double seconds = bench::since(start);
    if (c.added != expected_results) std::abort();
    return 1 / seconds;
  };

  const std::string where = bench::pin_main_thread();
  const int rounds = 5;
  std::printf("Rule program, %d services x %d queries, one advertising rule (%llu results): load and run%s\n"
              "(higher is better; 1.00 is EnvBatchStar of the same text; median of %d alternating pairs after a "
              "warm-up pair):\n",
              services, queries, static_cast<unsigned long long>(expected_results), where.c_str(), rounds);
  const auto result = bench::paired_rounds(rounds, 1, ours, reference);
  std::printf("  clips_env %6.2fx (%.2f-%.2f)  ours %.3f s  EnvBatchStar %.3f s\n", result[0].ratio, result[0].low,
              result[0].high, 1 / result[0].ours, 1 / result[0].reference);
  std::remove(path);
  return 0;
}
