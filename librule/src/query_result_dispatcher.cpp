// The query result dispatcher: results held between a run and the visit after it.
#include "librule/query_result_dispatcher.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "kavrone/log.h"
#include "librule/log_categories.h"

namespace rule {

namespace {

namespace categories = rule::log::categories;

// Takes (name, oid) out of the id's list in `pending` when it is there: the later change
// undoes the earlier one before anyone heard of it.
bool cancel_pending(std::map<std::uint64_t, query_result_dispatcher::result_list>& pending,
                    std::uint64_t id, const std::string& name, std::uint64_t oid) {
  const auto at = pending.find(id);
  if (at == pending.end()) return false;
  auto& list = at->second;
  // The latest entry is the one undone; searching from the back finds it first.
  const auto found = std::find_if(list.rbegin(), list.rend(),
                                  [&](const auto& entry) { return entry.second == oid && entry.first == name; });
  if (found == list.rend()) return false;
  list.erase(std::next(found).base());
  if (list.empty()) pending.erase(at);
  return true;
}

}  // namespace

void query_result_dispatcher::add_visitor(std::uint64_t id, visitor v) { visitors[id] = std::move(v); }

void query_result_dispatcher::add_service(std::uint64_t id, const std::string& name, std::uint64_t oid) {
  KLOG_CAT(categories::query, "adding query result: query tag %, service %, oid %", id, name, oid);
  pend(id, name, oid, true);
}

void query_result_dispatcher::remove_service(std::uint64_t id, const std::string& name, std::uint64_t oid) {
  KLOG_CAT(categories::query, "removing query result: query tag %, service %, oid %", id, name, oid);
  pend(id, name, oid, false);
}

void query_result_dispatcher::pend(std::uint64_t id, const std::string& name, std::uint64_t oid, bool added) {
  if (terminated.contains(id)) {
    KLOG_CAT(categories::query, "% query result aborted, query terminated: query tag %", added ? "add" : "remove", id);
    return;
  }
  auto& pending = added ? pending_additions : pending_removals;
  if (cancel_pending(added ? pending_removals : pending_additions, id, name, oid)) return;
  pending[id].emplace_back(name, oid);
}

void query_result_dispatcher::null_response(std::uint64_t id) {
  if (terminated.contains(id)) return;
  const auto at = visitors.find(id);
  if (at == visitors.end()) {
    KLOG_ERROR("visitor not found for null response with query tag %", id);
    return;
  }
  // A copy: the visitor may end its own query, which forgets the stored one.
  const visitor v = at->second;
  v(id, {}, true);
}

void query_result_dispatcher::terminate(std::uint64_t id) { terminated.insert(id); }

void query_result_dispatcher::visit_changes(const std::unordered_set<std::uint64_t>& skipped) {
  for (const auto id : terminated) {
    visitors.erase(id);
    pending_additions.erase(id);
    pending_removals.erase(id);
  }
  terminated.clear();

  // Taken out first: a visitor's terminate_query may end a query of a later list, and what
  // a visitor causes belongs to a later visit.
  const auto additions = std::exchange(pending_additions, {});
  const auto removals = std::exchange(pending_removals, {});
  const auto deliver = [&](const auto& lists, bool added) {
    for (const auto& [id, list] : lists) {
      if (skipped.contains(id)) continue;
      const auto at = visitors.find(id);
      if (at == visitors.end()) {
        if (added) {
          KLOG_ERROR("visitor not found for pending additions with query tag %", id);
        } else {
          KLOG_WARNING("visitor not found for pending terminations with query tag %", id);
        }
        continue;
      }
      const visitor v = at->second;
      v(id, list, added);
    }
  };
  deliver(additions, true);
  deliver(removals, false);
}

query_result_sink query_result_dispatcher::sink() {
  return {
      [this](std::uint64_t id, const std::string& name, std::uint64_t oid) { add_service(id, name, oid); },
      [this](std::uint64_t id, const std::string& name, std::uint64_t oid) { remove_service(id, name, oid); },
      [this](std::uint64_t id) { null_response(id); },
  };
}

}  // namespace rule
