#pragma once
// The standing questions a role puts to the rule engine: which services of some types may a
// client see. The answer is not returned once: the caller hands in a visitor, which hears the
// first answer and then every addition and removal until the caller terminates the query.
// The rule engine implements this interface; the sync sessions hold it without knowing it.
//
//   auto& q = service;                         // an olvane::abstract_query_service
//   const auto id = q.next_query_id();
//   q.add_query(id, types, where, user, tags, client,
//       [](std::uint64_t id, const auto& services, bool added) { ... },
//       [](kavrone::error_t status) { ... });  // only when the query was abandoned
//   q.modify_query_service_set(id, other_types);
//   q.terminate_query(id);                     // no call reaches the visitor after this
//
// Everything runs on the run-loop thread. A visitor may call terminate_query; it must not add
// a query or change a service set while it is being called.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kavrone/error.h"
#include "kavrone/ip.h"
#include "kavrone/machine.h"
#include "libolvane/bit_vector.h"
#include "libolvane/meta_service_set.h"

namespace olvane {

class abstract_query_service {
public:
  // (service name, service oid) pairs, in the order the engine decided them.
  using result_list = std::vector<std::pair<std::string, std::uint64_t>>;
  // (query id, services, added): added true for services joining the answer (an empty list
  // is the empty first answer), false for services leaving it.
  using visitor = std::function<void(std::uint64_t id, const result_list& services, bool added)>;
  // Called only when a query is abandoned before its first answer, with the reason.
  using completion = std::function<void(kavrone::error_t status)>;

  virtual ~abstract_query_service() = default;

  // Puts query `id` (from next_query_id) for the types of `services`, a client at `location`
  // (all zero: none), user `user_oid` (0: none) with `user_tags`, from the network of
  // `client` (the unspecified address: none). The subnet of `client` is created when
  // unknown, and the first answer then comes once it has arrived. Visitor and completion
  // must hold callables.
  virtual void add_query(std::uint64_t id, const meta_service_set& services, const kavrone::location& location,
                         std::uint64_t user_oid, const bit_vector& user_tags, const kavrone::ip::address& client,
                         visitor v, completion k) = 0;
  // Replaces the types of a constructed query; its answer follows at once.
  virtual void modify_query_service_set(std::uint64_t id, const meta_service_set& services) = 0;
  // Ends a query: its visitor is not called again.
  virtual void terminate_query(std::uint64_t id) = 0;
  // 1, 2, 3 ... unique in the process.
  virtual std::uint64_t next_query_id() = 0;
};

}  // namespace olvane
