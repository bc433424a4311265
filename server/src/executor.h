#pragma once
// The master's object-store writer. Every row of a persistent class that the master inserts
// or updates is written by save_object, under a new logical clock value, with a revision row
// when more than the stamps changed and, for jobs, the job's archive row; every create,
// reservation, update and delete that reaches the master through its conductor is dispatched
// by the operations below to the typed work of the table it names.
//
//   server::executor writer;
//   writer.create_object(record, [](kavrone::error_t status, std::uint64_t oid, std::uint64_t clock) {...});
//
// Requests name their table in "table"; only the nine object tables of the handler tables
// below can be written this way ("condition_template" and "trash" are the master's own).
// Every operation does its database work before it returns: its reply has been called (its
// promise settled) by then. An update and its revision and archive rows are one
// transaction, and so is a whole batch of update_objects: a failure rolls all of it back.
//
// Run-loop thread only: the process's database belongs to it.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/database.h"
#include "kavrone/error.h"
#include "kavrone/promise.h"
#include "libolvane/conductor.h"
#include "libolvane/object.h"

namespace server {

class executor {
public:
  using time_point = kavrone::database::time_point;
  // (status, oid, modified_logical): create, reserve and both update forms.
  using update_reply = std::function<void(kavrone::error_t, std::uint64_t, std::uint64_t)>;
  using delete_reply = std::function<void(kavrone::error_t)>;
  // (status, the saved records in request order, or null on failure).
  using batch_reply = std::function<void(kavrone::error_t, const kavrone::any&)>;

  using integrity_check_handler = std::function<void()>;
  using create_object_handler =
      std::function<kavrone::promise<kavrone::any>(executor&, std::uint64_t, const kavrone::any&)>;
  using reserve_object_handler = std::function<kavrone::promise<kavrone::any>(executor&)>;
  using update_object_handler =
      std::function<kavrone::promise<kavrone::any>(executor&, std::uint64_t, const kavrone::any&)>;
  using mutate_object_handler = std::function<kavrone::promise<kavrone::any>(
      executor&, std::uint64_t, const kavrone::any& precondition, const kavrone::any& mutator)>;
  using patch_object_handler =
      std::function<kavrone::promise<kavrone::any>(executor&, std::uint64_t, const kavrone::any& patches)>;
  using delete_object_handler = std::function<void(executor&, std::uint64_t, const kavrone::any&, delete_reply)>;

  template <class Handler>
  using handler_table = std::unordered_map<std::string, Handler>;

  // Filled once before main runs, never changed. Keys: the eleven class tables for the
  // integrity checks, the nine object tables for the others; names match byte for byte.
  static const handler_table<integrity_check_handler> integrity_check_handlers;
  static const handler_table<create_object_handler> create_object_handlers;
  static const handler_table<reserve_object_handler> reserve_object_handlers;
  static const handler_table<update_object_handler> update_object_handlers;
  static const handler_table<mutate_object_handler> mutate_object_handlers;
  static const handler_table<patch_object_handler> patch_object_handlers;
  static const handler_table<delete_object_handler> delete_object_handlers;

  // The eleven class tables in the order of the start-up integrity pass.
  static const std::vector<std::string>& integrity_check_order();

  // Writes `object` (its oid, stamps, clocks and changed flag are updated): oid 0 inserts a
  // new row; an oid with both clocks 0 finalises a reserved row; an oid with clocks updates
  // the stored row, with its revision and, for jobs, archive row, in one transaction (or in
  // the transaction the caller holds open, which a failure leaves for the caller to roll
  // back). Unless `force`, an unchanged object is not written. Resolves with the record as
  // written; a failure rejects and leaves the object changed.
  kavrone::promise<kavrone::any> save_object(olvane::object& object, bool force);

  // request: {"table", "oid" (0 new, or the reserved oid to finalise), members...}. A
  // duplicate is refused with already_exists and the oid of the stored object.
  void create_object(const kavrone::any& request, update_reply reply);
  // A placeholder row of `table` with both clocks 0: its oid, clock 0.
  void reserve_object(const std::string& table, update_reply reply);
  // The object form: the whole object as it is to be stored. The stored row's identity
  // (created time and clocks) is kept whatever the request carries.
  void update_object(const kavrone::any& request, update_reply reply);
  // The conditional form: key {"table", "oid"}; the mutator is applied to the stored record
  // when the precondition holds on it (update_conflict otherwise).
  void update_object(const kavrone::any& key, const kavrone::any& precondition, const kavrone::any& mutator,
                     update_reply reply);
  // [{"table", "oid" (an integer), "patches"}, ...], applied in order as one transaction.
  void update_objects(const kavrone::any& updates, batch_reply reply);
  // request: {"table", "oid"}. Deletes the row (its revisions go with it).
  void delete_object(const kavrone::any& request, delete_reply reply);

  // Revision rows of `table` from `since` (whole seconds) on, newest first; of one object
  // unless `head` is 0. Never rejects: a table outside the eleven gives an empty list.
  kavrone::promise<std::vector<olvane::revision>> revs(const std::string& table, std::uint64_t head,
                                                       time_point since);
  // The archived records of `table` ("job") from `since` on; of one oid unless it is 0.
  // Never rejects; a table without an archive gives an empty list.
  kavrone::promise<std::vector<kavrone::any>> select_archives(const std::string& table, std::uint64_t oid,
                                                              time_point since);

  // Whether `table` is one of the eleven class tables.
  static bool is_class_table(std::string_view table);

  // The oid of the stored object that refused the last create as a duplicate; the typed
  // creation sets it before it rejects with already_exists.
  std::uint64_t existing_oid = 0;
  // What the last refused request got wrong, in words for its reply's message (the record
  // member of the wrong type or out of range); empty when the refusal has no such words.
  // Each request method clears it before its work.
  std::string refusal;

  // Deletes row `oid` of `table` (one of the eleven class tables) and, in the same
  // transaction, whatever the deletion asks to have written with it (deleted_rows_written:
  // the master's trash entry), so that a crash keeps both or neither. Uses the caller's open
  // transaction when there is one (its commit or rollback then decides). Every delete of
  // the master goes through here. not_exist when no row had that oid; database_error when a
  // statement fails (nothing is deleted then).
  kavrone::error_t delete_row(std::string_view table, std::uint64_t oid);

  virtual ~executor() = default;

protected:
  // Runs inside delete_row's transaction after its DELETE: a failure rolls the delete back.
  virtual kavrone::error_t deleted_rows_written() { return kavrone::error_t::ok; }
};

}  // namespace server
