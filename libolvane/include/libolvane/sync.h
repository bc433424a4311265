#pragma once
// The local half of synchronisation: how a program that is not the master writes the
// master's change entries into its own copy of the object database. The application's sync
// loop asks the master for the changes since its sync token and hands each successful
// reply's events here; the rows it writes carry the master's oids and raise the same change
// events as any local write.
//
//   const olvane::sync::outcome applied = olvane::sync::apply(events);
//   if (applied.error != kavrone::error_t::ok) retry_later(old_token);  // nothing was stored
//   else sync(new_token);
//
// An entry is an object {"action": 0 insert | 1 update | 2 remove, "scope": table name,
// "oid": the master's oid, "value": the record, or for a removal {"trash": trash record}}.
// Insert and update both leave the master's record in the row of that oid, whether or not
// one was there (the master's record wins, so a replayed reply lands again); a removal
// deletes the row (none for oid 0) and stores its trash record under the record's own oid.
// A service gives way to the master's record: a local service with the same name and type
// under another oid is stale (the master keeps the pair unique) and is deleted first.
//
// Run-loop thread only, like every write to the database.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "kavrone/any.h"
#include "kavrone/database.h"
#include "kavrone/error.h"

namespace olvane::sync {

// Writes one entry of its table: (the master's oid, the entry's value; for a removal the
// value's "trash" member). The first failure is returned.
using handler = std::function<kavrone::error_t(const std::uint64_t& oid, const kavrone::any& value)>;
// Table name -> handler.
using handler_table = std::unordered_map<std::string, handler>;

// One table per action, each with the same ten tables: configuration, rule, service, user,
// subnet, message, host, tag, condition_template, job. "trash" has no entry: trash rows
// arrive only with the removals they record. Made on first use, never changed.
const handler_table& create_handlers();
const handler_table& update_handlers();
const handler_table& remove_handlers();
// The table of `action`; null for a value that is no action.
const handler_table* handlers_for(std::int64_t action);

struct outcome {
  // ok once the reply is committed (or held nothing to write); otherwise nothing of it
  // was stored and no change event of it is published.
  kavrone::error_t error = kavrone::error_t::ok;
  // Entries written, and entries passed over (not an object, an action other than 0, 1 and
  // 2, a scope without a handler).
  std::size_t applied = 0;
  std::size_t skipped = 0;
};

// Applies a sync reply's events in their order, in one transaction: either every entry is
// stored or, when one fails, none is (the transaction is rolled back, its change events are
// dropped, and the failure is logged and returned so that the caller keeps its old sync
// token). Events that are not an array count as none. Foreign keys are checked at the
// commit, so that a job may arrive before the user it refers to in the same reply. Fails
// with database_error without writing when a transaction is already open on the database
// (transactions do not nest).
outcome apply(const kavrone::any& events);

}  // namespace olvane::sync
