#pragma once
// The stored record of one print job (table "job"): the IPP job (resource URI, id, name,
// owner, pages, state, times) joined to who sent it and from where, the printer service it
// went to, the print provider that prints it, its ticket and its spooled document. The agent
// creates a job when a client submits one and follows it through the print provider's
// reports; every change goes to the master like any object; the master deletes jobs that
// have not changed for a while (delete_older_than).
//
//   olvane::print::job j(0, "system", local_host, 9631, {sender, client_address}, printer_oid,
//                        ipp::job::options(request), spool_name);
//   auto in = j.open_document(spool_folder, "rb");   // null when the name would lead out
//
// The table's own columns "source" (the sender's user oid), "dest" and "state" let the agent
// watch one sender's jobs; "source" refers to the user table, so deleting a user deletes his
// jobs (each with its delete event). The table "job_archive" beside it belongs to the
// executor.
//
// Runs on the run-loop thread, like every persistent class.

#include <cstdint>
#include <string>

#include "kavrone/any.h"
#include "kavrone/database.h"
#include "kavrone/error.h"
#include "kavrone/fs.h"
#include "kavrone/ip.h"
#include "kavrone/path.h"
#include "libipp/job.h"
#include "libolvane/class_setup.h"
#include "libolvane/host.h"
#include "libolvane/object.h"
#include "libolvane/print.h"

namespace olvane::print {

class job : public persistent<job>, public ipp::job {
public:
  // "job": source, dest and state (INTEGER), state indexed; source refers to user(oid) with
  // ON DELETE CASCADE (the table is created by initialize_class, not by create_table alone).
  static class_table& table_info();

  // Base and IPP job at their defaults, empty texts, oids 0, source address 0.0.0.0,
  // default ticket and default actual job.
  job();
  // Reads a stored record: the base, the IPP job's keys at the top level, "provider",
  // "source" {"oid", "address"}, "dest", "options", "actual", "filename"; the oids from
  // integers or decimal strings (else 0); a missing or mistyped key gives the field's zero.
  // Last, the IPP id becomes the low 32 bits of `oid`. Never fails.
  job(std::uint64_t oid, const kavrone::any& record);
  // A job submitted by `from` to the printer service `dest`, printed by `provider` on
  // `printing_host`, whose IPP port is `port`. The IPP id is the low 32 bits of `oid`, the
  // owner from.user_name() (a different owner marks the job changed), and the resource
  // "ipp://<first usable IPv4 of the host>:<port>/jobs/<oid>": an interface is usable when it
  // is up, its address is IPv4 and neither 0.0.0.0, 169.254.0.0/16 nor 127.0.0.1, and the
  // host enables it; without one the URI's host stays empty.
  job(std::uint64_t oid, std::string provider, const olvane::host& printing_host, std::uint16_t port,
      const print::source& from, std::uint64_t dest, const ipp::job::options& options, std::string filename);
  job(const job&) = default;
  job& operator=(const job&) = default;
  ~job() override;

  // The record (object's form), not the IPP job's.
  using object::to_any;

  // The base keys, the IPP job's keys, then "provider", "source", "dest", "actual",
  // "options", "filename".
  void deflate(kavrone::any& value) const override;
  // "@source", "@dest", "@state".
  kavrone::error_t bind(kavrone::database::statement& stmt) const override;

  // Same IPP job (its resource aside), provider, source, destination, ticket (ipp::job::options
  // equality), actual job and file name; the object part takes no part. How the agent tells
  // that a reported job changed nothing.
  friend bool operator==(const job& a, const job& b) noexcept;

  // The document's path: `folder` with the file name appended as one component. The name
  // comes from peers and from synchronisation, so anything that is not exactly one plain
  // name ("", ".", "..", a '/' anywhere, a NUL) gives the empty path.
  kavrone::path absolute_path(const kavrone::path& folder) const;
  // The document opened beneath `folder` (kavrone::fs::open_beneath): null for a name that
  // absolute_path refuses, a missing file, or a symbolic link that leads out of the folder.
  kavrone::fs::stream_t open_document(const kavrone::path& folder, const std::string& mode) const;
  // Removes the document when open_document would open it (so a link leading out is left
  // alone; a link that stays inside is removed itself, never its target). Whether a file
  // was removed.
  bool remove_document(const kavrone::path& folder) const;

  // The record is a job: the base check, "table" "job", a non-empty string "provider", an
  // object "source" with a non-zero integer "oid" and a valid "address" (an array of 1, 4
  // or 16 integers), a non-zero integer "dest".
  // check_types: "id" 32-bit, "state" 32-bit signed, "dest" an oid.
  static member_rules record_rules();
  static bool integrity_check(const kavrone::any& record);
  // Nothing table-wide for jobs.
  static void class_integrity_check() {}

  // Deletes every job whose modified time, in whole seconds, lies before now minus
  // `age_seconds` (a row whose record does not decode counts as modified at 1970). The old
  // jobs are collected first and then deleted in one transaction (inside the caller's when
  // one is open); each deletion is an ordinary row delete with its delete event and its
  // revisions going with it. delivered counts the deleted rows; a failed read or delete is
  // the error (the walk goes on past a failed delete).
  static query_result delete_older_than(std::int64_t age_seconds);

  // Table, indexes, statements, revision table, the job archive and the change events.
  // False when a table step failed (also left in the manager's error state).
  static bool initialize_class();
  // The tables and statements of initialize_class without its change events (tools and
  // benchmarks); the first failure.
  static kavrone::error_t create_tables();

  // The "job" entries of synchronisation's three handler tables (create, update, remove),
  // of the handler shape (oid, value): each builds the job from the master's oid and record
  // and writes it under that oid, rewriting the row stored there (object::store_cache), so
  // that a create or update replayed by the master lands either way. cache_remove deletes the
  // row of `oid` (none when it is 0)
  // and stores the trash record `value` (the entry's "trash" member) under its own "oid".
  // Each returns the first failure, on which olvane::sync::apply abandons the whole reply.
  static kavrone::error_t cache_create(const std::uint64_t& oid, const kavrone::any& value);
  static kavrone::error_t cache_update(const std::uint64_t& oid, const kavrone::any& value);
  static kavrone::error_t cache_remove(const std::uint64_t& oid, const kavrone::any& value);

  // The print provider that prints the job.
  std::string provider;
  // The user who submitted it and the address it came from (the record's "source").
  std::uint64_t source_oid = 0;
  kavrone::ip::address source_address = kavrone::ip::address::v4_any();
  // The printer service it was sent to.
  std::uint64_t dest = 0;
  // The job ticket.
  ipp::job::options options;
  // A second IPP job: the job as the printing side reports it.
  ipp::job actual;
  // The spooled document's name inside the spool folder.
  std::string filename;
};

}  // namespace olvane::print
