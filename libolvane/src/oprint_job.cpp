/*
 * Keeps print jobs as database rows and finds the documents that belong to them. A job is built
 * from a stored record or from a new request; deflate writes back what the record constructor
 * reads, and bind fills the columns kept beside that record. The cache functions turn incoming
 * changes into stored rows or trash entries, and delete_older_than removes aged rows.
 * initialize_class creates the tables the rest relies on, so it has to come first. Opening and
 * removing a document both go through the name check in absolute_path.
 */
#include "libolvane/print_job.h"

#include <chrono>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "kavrone/log.h"
#include "libolvane/trash.h"
#include "libolvane/user.h"

namespace olvane::print {

namespace {

using kavrone::any;
using kavrone::error_t;
namespace db = kavrone::database;

constexpr std::int64_t ticks_per_second = 10'000'000;

// An integer as it is, a decimal string parsed; anything else 0.
std::uint64_t unsigned_of(const any& value) {
  if (value.is_integer() || value.is_string()) return value.to_uint64();
  return 0;
}

bool usable_for_resource(const olvane::host& h, const kavrone::machine::nif& n) {
  const auto& a = n.ip_address;
  return (n.flags & kavrone::machine::nif::up) != 0 && a.is_v4() && !(a == kavrone::ip::address::v4_any()) &&
         !a.is_link_local_v4() && !a.is_loopback_v4() && h.enabled(n, true);
}

// now - age, in whole seconds as the integer divisions of ticks give them; an age beyond
// what ticks can count saturates instead of wrapping.
std::int64_t cutoff_seconds(std::int64_t now_ticks, std::int64_t age_seconds) {
  // At 17,000,000,005 ticks with an age of 100 seconds, the age is 1,000,000,000 ticks, the
  // difference 16,000,000,005, and the result 1600.
  constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
  std::int64_t age_ticks = 0;
  std::int64_t cutoff = 0;
  if (__builtin_mul_overflow(age_seconds, ticks_per_second, &age_ticks) ||
      __builtin_sub_overflow(now_ticks, age_ticks, &cutoff)) {
    // A huge positive age puts the cutoff at about -922 billion seconds, so no realistic row is
    // older; a huge negative age puts it as far in the future.
    return age_seconds > 0 ? -most / ticks_per_second : most / ticks_per_second;
  }
  return cutoff / ticks_per_second;
}

}  // namespace

member_rules job::record_rules() {
  using form = member_rule::form;
  static constexpr member_rule rules[] = {
      {"id", form::integer, 0, std::numeric_limits<std::uint32_t>::max()},
      {"state", form::integer, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()},
      {"dest", form::integer, 0},
  };
  return rules;
}

class_table& job::table_info() {
  static class_table info{"job", {{"source", "INTEGER", false}, {"dest", "INTEGER", false}, {"state", "INTEGER", true}}};
  return info;
}

job::job() = default;

job::job(std::uint64_t oid, const any& record)
    : persistent(oid, record),
      ipp::job(record),
      provider(record["provider"].to_string()),
      source_oid(unsigned_of(record["source"]["oid"])),
      source_address(record["source"]["address"]),
      dest(unsigned_of(record["dest"])),
      options(record["options"]),
      actual(record["actual"]),
      filename(record["filename"].to_string()) {
  // The row's oid decides the IPP id, whatever the record said. The cast keeps the low 32 bits, so
  // oid 4294967297 becomes id 1.
  id(static_cast<std::uint32_t>(oid));
}

job::job(std::uint64_t oid, std::string provider_, const olvane::host& printing_host, std::uint16_t port,
         const print::source& from, std::uint64_t dest_, const ipp::job::options& options_, std::string filename_)
    : persistent(oid),
      provider(std::move(provider_)),
      source_oid(from.user.oid),
      source_address(from.address),
      dest(dest_),
      options(options_),
      filename(std::move(filename_)) {
  id(static_cast<std::uint32_t>(oid));
  const std::string sender = from.user_name();
  // The job counts as changed here only if the owner really differs from the sender.
  if (sender != owner()) {
    owner(sender);
    changed = true;
  }
  kavrone::uri where;
  where.scheme = "ipp";
  // The first interface that passes the filter supplies the host of the resource; if none does,
  // the host part stays empty while port and path are still set.
  for (const auto& n : printing_host.nifs()) {
    if (!usable_for_resource(printing_host, n)) continue;
    where.host = n.ip_address.to_string();
    break;
  }
  where.port = port;
  where.path = object::path(table_name(), oid);
  resource(where);
}

job::~job() = default;

// The job's own keys are written after those of both bases, so they win if a name is used twice.
// The nested objects start out fresh, which keeps members of an earlier value from surviving.
void job::deflate(any& value) const {
  object::deflate(value);
  ipp::job::to_any(value);
  value["provider"] = provider;
  any& source = value["source"];
  source = any::object();
  source["oid"] = source_oid;
  source["address"] = source_address.to_any();
  value["dest"] = dest;
  any& reported = value["actual"];
  reported = any::object();
  actual.to_any(reported);
  any& ticket = value["options"];
  ticket = any::object();
  options.deflate(ticket);
  value["filename"] = filename;
}

// The parameter names have to match the columns listed in table_info. Members not bound here, such
// as filename and options, are kept through deflate.
error_t job::bind(db::statement& stmt) const {
  return column_binder(stmt)
      .uint64("@source", source_oid)
      .uint64("@dest", dest)
      .int64("@state", static_cast<std::int32_t>(state()))
      .error();
}

// The persistent base is not compared, so this says whether two jobs have the same content, not
// whether they are the same row.
bool operator==(const job& a, const job& b) noexcept {
  return static_cast<const ipp::job&>(a) == static_cast<const ipp::job&>(b) && a.provider == b.provider &&
         a.source_oid == b.source_oid && a.source_address == b.source_address && a.dest == b.dest &&
         a.options == b.options && a.actual == b.actual && a.filename == b.filename;
}

// An empty path means the name was refused, and callers have to test for it. The explicit length 2
// in the search keeps the NUL in the set of refused characters; without it the text would end at
// the slash.
kavrone::path job::absolute_path(const kavrone::path& folder) const {
  // The daemon removes files by this name, and it arrives from peers and synchronisation:
  // only a plain name keeps the result inside the folder.
  if (filename.empty() || filename == "." || filename == ".." ||
      filename.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return {};
  }
  kavrone::path out(folder);
  out.append(kavrone::path(filename));
  return out;
}

kavrone::fs::stream_t job::open_document(const kavrone::path& folder, const std::string& mode) const {
  // The path serves only as a check of the name. The open itself takes folder and name separately,
  // so that it can hold the file beneath the folder.
  if (absolute_path(folder).empty()) return nullptr;
  return kavrone::fs::instance().open_beneath(folder, kavrone::path(filename), mode);
}

bool job::remove_document(const kavrone::path& folder) const {
  const kavrone::path file = absolute_path(folder);
  // A document that cannot be opened for reading is reported as not removed, and unlink is not
  // tried.
  if (file.empty() || !open_document(folder, "rb")) return false;
  return kavrone::fs::instance().unlink(file);
}

// Stricter than the record constructor: a source oid or dest given as a decimal string would be
// read there but is refused here, as is zero.
bool job::integrity_check(const any& record) {
  if (!base_integrity_check(record) || record["table"].to_string() != table_name()) return false;
  const any& p = record["provider"];
  if (!p.is_string() || p.size() == 0) return false;
  const any& source = record["source"];
  if (!source.is_object()) return false;
  const any& oid = source["oid"];
  if (!oid.is_integer() || oid.to_uint64() == 0) return false;
  if (!source.is_member("address") || !kavrone::ip::address::integrity_check(source["address"])) return false;
  const any& d = record["dest"];
  return d.is_integer() && d.to_uint64() != 0;
}

// Works in two passes, first collecting the oids and then deleting them. On return, delivered
// holds the number of rows deleted, and error the first failure met.
query_result job::delete_older_than(std::int64_t age_seconds) {
  const std::int64_t now =
      std::chrono::time_point_cast<db::ticks>(std::chrono::system_clock::now()).time_since_epoch().count();
  const std::int64_t cutoff = cutoff_seconds(now, age_seconds);
  // Collected first: deleting rows of the table that a select is still stepping is left
  // undefined by SQLite.
  std::vector<std::uint64_t> old;
  query_result result = for_each<job>([&](const job& j) {
    // Both sides are whole seconds and the comparison is strict, so a row modified within the
    // cutoff second itself stays.
    if (j.modified.time_since_epoch().count() / ticks_per_second < cutoff) old.push_back(j.oid);
  });
  result.delivered = 0;
  if (result.failed() || old.empty()) return result;

  auto& manager = db::manager::instance();
  // Inside the caller's transaction when it has one: transactions do not nest.
  std::optional<db::transaction> own;
  if (!manager.in_transaction()) {
    own.emplace(manager);
    if (!*own) {
      result.error = own->error();
      return result;
    }
  }
  auto remove = manager.prepare("DELETE FROM " + table_name() + " WHERE oid = ?;");
  for (const auto oid : old) {
    // This value remains if the statement could not be prepared or the oid could not be bound, so
    // such a row counts as failed too.
    error_t e = error_t::uninitialized;
    if (remove && remove->bind_uint64(oid, 1)) e = remove->exec_prepared();
    if (e == error_t::ok) {
      ++result.delivered;
      continue;
    }
    KLOG_ERROR("deleting job % failed: %", oid, e);
    // A failed row does not stop the loop: the first error is kept for the caller, and the rows
    // that could be deleted are still committed.
    if (result.error == error_t::ok) result.error = e;
    if (remove) remove->reset();
  }
  // The statement is let go before the commit, so that it is no longer in use when the transaction
  // ends.
  remove.reset();
  // Within a caller's transaction nothing is committed here, and the count holds only if the
  // caller commits.
  if (own) {
    const error_t committed = own->commit();
    if (committed != error_t::ok) {
      // Nothing of it stayed.
      result.delivered = 0;
      if (result.error == error_t::ok) result.error = committed;
    }
  }
  return result;
}

// The two table names fill the placeholders in order. With foreign keys enforced, deleting a user
// row also deletes the jobs whose source it is.
error_t job::create_tables() {
  auto& manager = db::manager::instance();
  // The foreign key needs the table's own text; create_table then finds the table there and
  // adds the indexes, statements and revision table as for every class.
  error_t first = manager.exec(
      "CREATE TABLE IF NOT EXISTS %(oid INTEGER PRIMARY KEY AUTOINCREMENT, deflated BLOB, created_logical INTEGER, "
      "modified_logical INTEGER, tags TEXT, source INTEGER, dest INTEGER, state INTEGER, FOREIGN KEY(source) "
      "REFERENCES %(oid) ON DELETE CASCADE);",
      table_name(), user::table_name());
  const error_t table = create_table(table_info());
  const error_t archive =
      manager.exec("CREATE TABLE IF NOT EXISTS job_archive(oid INTEGER PRIMARY KEY AUTOINCREMENT, timestamp INTEGER, "
                   "json TEXT );");
  const error_t archive_index =
      manager.exec("CREATE INDEX IF NOT EXISTS job_archive_timestamp_idx ON job_archive(timestamp);");
  // Each step is attempted even after a failure, and the earliest error is the one returned.
  for (const error_t e : {table, archive, archive_index}) {
    if (first == error_t::ok) first = e;
  }
  return first;
}

// Notifications and the change listener are set up even if a table could not be created; the
// result tells only about the tables.
bool job::initialize_class() {
  const error_t created = create_tables();
  setup_database_notifications<job>();
  object_change_event_demux::instance().listen(table_name(), class_change_handler<job>());
  return created == error_t::ok;
}

error_t job::cache_create(const std::uint64_t& oid, const any& value) {
  job j(oid, value);
  return j.store_cache();
}

error_t job::cache_update(const std::uint64_t& oid, const any& value) {
  job j(oid, value);
  return j.store_cache();
}

// Deletes the row and then stores value as a trash entry. An oid of 0 means there is no row to
// delete, and only the trash entry is written.
error_t job::cache_remove(const std::uint64_t& oid, const any& value) {
  error_t first = error_t::ok;
  if (oid != 0) {
    auto& manager = db::manager::instance();
    auto remove = manager.prepare("DELETE FROM " + table_name() + " WHERE oid = ?;");
    first = remove && remove->bind_uint64(oid, 1) ? remove->exec_prepared() : error_t::database_error;
  }
  // The trash entry takes its oid from value, not from the row being deleted.
  olvane::trash t(unsigned_of(value["oid"]), value);
  const error_t stored = t.store_cache();
  // The entry is stored even when the delete failed, and the delete's error is then the one
  // reported.
  return first != error_t::ok ? first : stored;
}

}  // namespace olvane::print
