#pragma once
// rule::query_result_dispatcher: where the rule program's decisions about queries wait until
// the run that made them has ended. The environment's pair decisions (and the result
// functions add-result and remove-result) report each service advertised to a query or taken
// back, null-response each empty first answer; after the run, visit_changes
// hands every query's visitor its additions in one call, and only then anyone's removals.
//
//   rule::query_result_dispatcher d;
//   env.set_query_results(d.sink());
//   d.add_visitor(7, visitor);
//   env.run_if_dirty();
//   d.visit_changes(termination_requests);
//
// A service added and removed again (or removed and added again) before a visit reaches the
// visitor not at all: the visitor's picture of the answer stays right whatever the order of
// the run. Only the null response is delivered during the run, at once.
//
// Run-loop thread only. Visitors may terminate queries while they are called; the maps are
// taken out before any visitor runs, so what a visitor causes is delivered by a later visit.

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "libolvane/query_service.h"
#include "librule/rule_engine_linkage.h"

namespace rule {

class query_result_dispatcher {
public:
  using result_list = olvane::abstract_query_service::result_list;
  using visitor = olvane::abstract_query_service::visitor;

  query_result_dispatcher() = default;
  // The sink refers to this object: it stays where it was made.
  query_result_dispatcher(const query_result_dispatcher&) = delete;
  query_result_dispatcher& operator=(const query_result_dispatcher&) = delete;

  void add_visitor(std::uint64_t id, visitor v);
  // An advertisement of `oid` to query `id` was made; dropped for a terminated query.
  void add_service(std::uint64_t id, const std::string& name, std::uint64_t oid);
  // An advertisement was deleted; dropped for a terminated query.
  void remove_service(std::uint64_t id, const std::string& name, std::uint64_t oid);
  // The query's first answer is empty: its visitor hears (id, {}, true) now.
  void null_response(std::uint64_t id);
  // The query's working memory is going: its results are dropped, and the next visit
  // forgets its visitor.
  void terminate(std::uint64_t id);
  // Forgets the terminated queries, then calls each visitor with its additions, then each
  // with its removals. Lists of queries in `skipped` (termination asked for) are dropped.
  void visit_changes(const std::unordered_set<std::uint64_t>& skipped);

  // The three result callables for clips_env::set_query_results, bound to this object.
  query_result_sink sink();

  std::unordered_map<std::uint64_t, visitor> visitors;
  // Ordered by query id: the queries are visited in the order they were made, whatever
  // order the run reported their results in.
  std::map<std::uint64_t, result_list> pending_additions;
  std::map<std::uint64_t, result_list> pending_removals;
  std::unordered_set<std::uint64_t> terminated;

private:
  // Adds (name, oid) to the additions or removals of `id`, or cancels it against the other.
  void pend(std::uint64_t id, const std::string& name, std::uint64_t oid, bool added);
};

}  // namespace rule
