// The master's data file: opening and validating it, bringing older versions up to the
// current one, giving up a broken file (after a byte copy of it), setting up a clean one,
// the lock that keeps a second master out of the same data folder, and --dump.
//
// What gives a file up is its content alone: a file that unlocks but fails SQLite's quick
// check, or whose version is too old to convert. A file that cannot be opened or unlocked
// (another key, not a database, held by another program, no file at all), or one written by
// a later version, stops the start and stays as it is; so does one whose copy cannot be
// made, since the copy would be the only record of what it held.

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <set>
#include <utility>
#include <vector>

#include "../markers.h"
#include "../options.h"
#include "../schema_upgrade.h"
#include "kavrone/any.h"
#include "kavrone/database.h"
#include "kavrone/fs.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/logical_clock.h"
#include "kavrone/machine.h"
#include "libolvane/class_setup.h"
#include "libolvane/configuration.h"
#include "libolvane/host.h"
#include "libolvane/service.h"
#include "libolvane/settings.h"
#include "libolvane/subnet.h"
#include "libolvane/tag.h"
#include "libolvane/trash.h"
#include "libolvane/user.h"
#include "libolvane/version.h"
#include "master.h"

namespace server {

using kavrone::error_t;
namespace db = kavrone::database;

namespace {

[[maybe_unused]] const bool registered = [] {
  master::dump_option();
  return true;
}();

constexpr const char* data_file_name = "data";
constexpr const char* lock_file_name = "master.lock";
constexpr const char* key_setting = "OLVANE_DATABASE_KEY";
// The connection's page cache in KiB (SQLite's own default is 2000).
constexpr int page_cache_kib = 16 * 1024;
// And once the start's reads are done: SQLite's default.
constexpr int settled_page_cache_kib = 2000;
bool page_cache_enlarged = false;

// SQLite's primary result codes that say something about the file's content; the others
// (busy, locked, full, I/O, read-only, out of memory, cannot open) are about this moment.
constexpr int sqlite_corrupt = 11;
constexpr int sqlite_notadb = 26;

// The tables whose modified_logical the clock must stay above.
constexpr const char* clocked_tables[] = {"condition_template", "configuration", "host", "job",  "message", "rule",
                                          "service",            "subnet",        "tag",  "user", "trash"};

db::manager& database() { return db::manager::instance(); }

// How long a statement waits while another reader of the file (--dump, the SQLCipher shell)
// or the master holds a lock on it, rather than failing as busy.
std::chrono::milliseconds busy_timeout() {
  return std::chrono::milliseconds(std::min<std::uint64_t>(olvane::settings::database_busy_ms(), INT_MAX));
}

std::string database_error(db::manager& m) {
  return std::to_string(m.result_code()) + "(" + m.error_string(m.result_code()) + ")";
}

// Where a failed step leaves the file.
enum class verdict {
  usable,   // validated (or set up) and open
  give_up,  // its content is unusable: copy it aside and start a clean file
  stop,     // leave it as it is and do not start
};

struct outcome {
  error_t status = error_t::ok;
  verdict what = verdict::usable;
};

outcome failed(error_t status, verdict what) { return {status, what}; }

// A failure during the upgrade or the set-up of an opened file: its content when SQLite says
// the file is damaged, a passing condition otherwise.
outcome classify(error_t status) {
  const int code = database().result_code() & 0xff;
  return failed(status, code == sqlite_corrupt || code == sqlite_notadb ? verdict::give_up : verdict::stop);
}

std::uint64_t highest_logical_clock() {
  std::uint64_t highest = 0;
  for (const char* table : clocked_tables) {
    auto stmt = database().select("SELECT MAX(modified_logical) FROM %;", table);
    if (stmt && stmt->advance() == db::statement::step_result::row)
      highest = std::max(highest, stmt->column_uint64(0));
  }
  return highest;
}

void set_clock(std::uint64_t value) {
  auto& clock = kavrone::logical_clock::instance();
  if (clock.is_initialized())
    clock.force_reinitialize(value);
  else
    clock.initialize(value);
}

// Opens and unlocks `path`, runs the quick check and turns foreign keys off.
outcome open_db(const std::string& path) {
  auto& m = database();
  // SQLite's own word for it ("unable to open database file") sends the reader after the key.
  if (kavrone::fs::instance().is_directory(path)) {
    KLOG_ERROR("database error on open: % is a folder, not the data file: the master does not start; move the "
               "folder away and the master makes a new data file there",
               path);
    return failed(error_t::internal_error, verdict::stop);
  }
  if (!m.open(path, master::database_key())) {
    KLOG_ERROR("database error on open: %: the data file % is left as it is and the master does not start; "
               "check that % is the key the file was written with and that no other program holds it",
               database_error(m), path, key_setting);
    return failed(error_t::internal_error, verdict::stop);
  }
  // The start reads whole tables several times over (the quick check, the integrity pass, the
  // tidies, the tag and rule counts), and each page read past the cache is decrypted and
  // authenticated again: with room for the whole file of a large site, the quick check's
  // pass leaves every later one in memory. The cache only grows with the pages read.
  if (m.exec("PRAGMA cache_size = -%;", page_cache_kib) == error_t::ok)
    page_cache_enlarged = true;
  else
    KLOG_WARNING("unable to set the data file's page cache: %", database_error(m));
  {
    auto check = m.select("PRAGMA quick_check;");
    const auto step = check ? check->advance() : db::statement::step_result::error;
    if (step == db::statement::step_result::error) {
      KLOG_ERROR("database error on quick integrity check: %", database_error(m));
      check.reset();
      return classify(error_t::database_error);
    }
    if (step != db::statement::step_result::row || check->column_text(0) != "ok") {
      KLOG_ERROR("database error on quick integrity check: %",
                 step == db::statement::step_result::row ? check->column_text(0) : std::string("no result"));
      return failed(error_t::database_error, verdict::give_up);
    }
  }
  if (m.exec("PRAGMA foreign_keys = OFF;") != error_t::ok) {
    KLOG_ERROR("database error on exec: %, can't turn foreign key constraint off", database_error(m));
    return classify(error_t::database_error);
  }
  return {};
}

// Back to the rollback journal at the process's end: the file then stands alone again, with
// no log beside it that a byte copy would miss, and a reader that opens it read-only (--dump,
// the SQLCipher shell) while no master runs creates nothing beside it. A master that dies
// leaves its log, which the next opening of the file takes in.
void leave_write_ahead_log() {
  // No logging: other statics may be on their way out.
  auto mode = database().select("PRAGMA journal_mode = DELETE;");
  if (mode) mode->advance();
}

// Commits go to a write-ahead log beside the file instead of through a rollback journal: a
// commit then costs one append, and the log is synced to the disk at its checkpoints rather
// than at every commit. At the NORMAL level a commit is in the log when it returns, so a crash
// of this process loses nothing committed; a power loss or a crash of the system may take back
// the commits made since the last checkpoint, and leaves the file consistent. SQLite's readers
// (--dump, the SQLCipher shell) read such a file as any other. Set once the file is validated
// and brought to the current version, since it rewrites the file's header.
void use_write_ahead_log() {
  auto& m = database();
  auto mode = m.select("PRAGMA journal_mode = WAL;");
  const bool wal = mode && mode->advance() == db::statement::step_result::row && mode->column_text(0) == "wal";
  const std::string said = mode && !wal ? mode->column_text(0) : std::string();
  mode.reset();
  if (!wal) {
    KLOG_WARNING("the data file keeps its rollback journal (journal mode %): %", said, database_error(m));
    return;
  }
  if (m.exec("PRAGMA synchronous = NORMAL;") != error_t::ok)
    KLOG_WARNING("unable to set the data file's synchronous level: %", database_error(m));
  static const bool registered = std::atexit(leave_write_ahead_log) == 0;
  (void)registered;
}

// In one transaction: on a file that has its tables every statement finds them and the
// transaction only reads, so the file is locked and looked at once instead of once a
// statement; a new file gets them all in one commit, not one (with its syncs) a statement.
error_t setup_tables() {
  KLOG_CAT(markers::master, "setting up database tables");
  auto& m = database();
  db::transaction tx(m);
  if (!tx) return tx.error();
  if (const error_t status = olvane::setup_database(); status != error_t::ok) return status;
  return tx.commit();
}

// One version step, all of it or nothing: a failure leaves the file at the version before.
template <class Step>
outcome version_step(int next, Step step) {
  auto& m = database();
  db::transaction tx(m);
  if (!tx) return classify(tx.error());
  if (const error_t status = step(); status != error_t::ok) return classify(status);
  if (const error_t status = m.set_version(next); status != error_t::ok) {
    KLOG_ERROR("unable to set the database version to %: %", next, database_error(m));
    return classify(status);
  }
  if (const error_t status = tx.commit(); status != error_t::ok) return classify(status);
  return {};
}

// Flushes `file` and the folder entry naming it to the disk; false after an ERROR line.
bool flush_to_disk(const std::string& file) {
  const std::string folder = file.substr(0, file.rfind('/') + 1);
  for (const std::string& name : {file, folder.empty() ? std::string(".") : folder}) {
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    const bool flushed = fd >= 0 && ::fsync(fd) == 0;
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (!flushed) {
      KLOG_ERROR("unable to flush % to disk: %", name, std::strerror(error));
      return false;
    }
  }
  return true;
}

// Copies the data file onto `target`, replacing it. The copy is on the disk when this says
// true: the callers go on to change or delete the file it keeps.
bool copy_data_file(const std::string& data, const std::string& target) {
  auto& fs = kavrone::fs::instance();
  if (fs.exists(target) && !fs.unlink(target)) KLOG_WARNING("couldn't delete database file copy target %", target);
  if (!fs.copy(data, target) || !flush_to_disk(target)) {
    KLOG_ERROR("unable to copy % to %", data, target);
    return false;
  }
  KLOG_CAT(markers::master, "database file copied to %", target);
  return true;
}

// The local time of `when` as "%Y%m%dT%H%M%S".
std::string timestamp(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &local);
  return std::string(text, n);
}

// "data.postmortem.<time>", or with ".0", ".1" ... when that name is taken.
std::string post_mortem_path(const kavrone::path& folder) {
  auto& fs = kavrone::fs::instance();
  const std::string stem = std::string(data_file_name) + "." + "postmortem." + timestamp(std::time(nullptr));
  std::string name = stem;
  for (unsigned count = 0; fs.exists(folder + name); ++count) name = stem + "." + std::to_string(count);
  return (folder + name).string();
}

struct lock_file {
  int fd = -1;
  ~lock_file() {
    if (fd >= 0) ::close(fd);
  }
};

// An exclusive hold on the data folder's lock file, or null (after an ERROR line) when
// another master holds it or it cannot be made.
std::shared_ptr<void> hold_data_folder(const kavrone::path& folder) {
  const kavrone::path file = folder + lock_file_name;
  auto lock = std::make_shared<lock_file>();
  lock->fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock->fd < 0) {
    KLOG_ERROR("unable to open %: %", file, std::strerror(errno));
    return nullptr;
  }
  // flock, not fcntl: SQLite's POSIX locks on other descriptors of the process cannot drop it.
  if (::flock(lock->fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      KLOG_ERROR("another master is running with its data in %: this one does not start", folder);
    else
      KLOG_ERROR("unable to lock %: %", file, std::strerror(errno));
    return nullptr;
  }
  return lock;
}

// The record of every stored object of T, as pretty JSON on standard error (secrets as
// "***"). The rows are read first and written after the statement has ended: the file may
// be a running master's, whose commits wait for the read lock, and standard error may be a
// pipe that a pager drains at leisure. False after an ERROR line when the rows cannot be read.
template <class T>
bool dump_table(const std::string& path) {
  std::vector<kavrone::any> records;
  {
    auto stmt = database().select("SELECT oid,deflated FROM %;", T::table_name());
    for (bool more = true; more;) {
      switch (stmt ? stmt->advance() : db::statement::step_result::error) {
        case db::statement::step_result::row:
          records.push_back(T(olvane::object::row_oid(*stmt), olvane::object::inflate_row(*stmt)).to_any());
          break;
        case db::statement::step_result::done:
          more = false;
          break;
        case db::statement::step_result::error:
          KLOG_ERROR("database error reading the % table of %: %", T::table_name(), path, database_error(database()));
          return false;
      }
    }
  }
  for (const auto& record : records) std::cerr << record << "\n" << std::flush;
  return true;
}

}  // namespace

daemon::option& master::dump_option() {
  static option& o = *new option("--dump", 1);
  return o;
}

// --- validation and set-up ---------------------------------------------------------------

namespace {

// An existing file brought to the current version with its tables set up.
outcome initialize_current_db(executor& writer, const std::string& path,
                              std::vector<kavrone::ip::address>& listen_addresses, kavrone::uri& proxy) {
  auto& m = database();
  if (const outcome opened = open_db(path); opened.what != verdict::usable) {
    KLOG_ERROR("error occurred during open, status %", opened.status);
    return opened;
  }
  const kavrone::expected<int> read = m.version();
  if (!read) {
    KLOG_ERROR("unable to read the database version: %", database_error(m));
    return classify(error_t::database_error);
  }
  int version = read.get();
  if (version < 11) {
    KLOG_WARNING("can't upgrade database from earlier version (%), deleting current data", version);
    return failed(error_t::expired, verdict::give_up);
  }
  if (version > master::database_version) {
    // Written by a later program: converting it down or starting it over would lose what the
    // later version keeps.
    KLOG_ERROR("invalid database version %: the data file % was written by a later version; it is left as it is",
               version, path);
    return failed(error_t::database_error, verdict::stop);
  }
  if (version == 11) {
    if (!m.close()) {
      KLOG_ERROR("couldn't close database to copy (preposterous error)");
      return failed(error_t::database_error, verdict::stop);
    }
    const std::string copy = path.substr(0, path.rfind('/') + 1) + "data.2_0";
    if (!copy_data_file(path, copy)) {
      // Not a word of the file changes before its copy exists.
      KLOG_ERROR("copy database failed");
      return failed(error_t::internal_error, verdict::stop);
    }
    if (const outcome reopened = open_db(path); reopened.what != verdict::usable) {
      KLOG_ERROR("open after copy failed, status %", reopened.status);
      return reopened;
    }
    const outcome upgraded = version_step(12, [&] {
      return schema_upgrade::upgrade_db_11_to_12(listen_addresses, proxy, [&writer](olvane::object& o) {
        error_t status = error_t::ok;
        writer.save_object(o, true).then([](kavrone::any&&) {},
                                         [&status](std::error_code ec) { status = kavrone::to_error_t(ec); });
        return status;
      });
    });
    if (upgraded.what != verdict::usable) {
      KLOG_ERROR("11 to 12 upgrade failed");
      return upgraded;
    }
    version = 12;
  }
  if (version == 12) {
    if (const outcome upgraded = version_step(13, [] { return schema_upgrade::upgrade_db_12_to_13(); });
        upgraded.what != verdict::usable)
      return upgraded;
    version = 13;
  }
  if (version == 13) {
    const outcome upgraded = version_step(14, [&m] {
      // Print jobs of older versions are discarded; the table comes back with the others.
      const error_t dropped = m.exec("DROP TABLE IF EXISTS job;");
      if (dropped != error_t::ok) KLOG_ERROR("error occurred dropping job table: %", database_error(m));
      return dropped;
    });
    if (upgraded.what != verdict::usable) return upgraded;
  }
  if (const error_t status = setup_tables(); status != error_t::ok) {
    KLOG_ERROR("setup_tables failed");
    return classify(status);
  }
  set_clock(highest_logical_clock());
  return {};
}

outcome initialize_and_validate_db(executor& writer, const std::string& path,
                                   std::vector<kavrone::ip::address>& listen_addresses, kavrone::uri& proxy) {
  if (const outcome current = initialize_current_db(writer, path, listen_addresses, proxy);
      current.what != verdict::usable) {
    KLOG_ERROR("intialize current db failed, status %", current.status);
    return current;
  }
  // The integrity pass removes what an earlier run left half made before any client is
  // served.
  if (const error_t status = master::run_integrity_checks(); status != error_t::ok) {
    return failed(status, verdict::stop);
  }
  master::kill_mDNS_print_rule(writer);
  master::force_tag_integrity(writer);
  if (database().exec("PRAGMA foreign_keys = ON;") != error_t::ok) KLOG_ERROR("PRAGMA foreign_keys = ON failed");
  return {};
}

// Opens (creating) `path` and lays out an empty database of the current version; ":memory:"
// for a demonstration run.
error_t initialize_clean_db(const std::string& path) {
  auto& m = database();
  if (!m.open(path, path == ":memory:" ? std::string() : master::database_key())) {
    KLOG_ERROR("error occurred during open, status %", database_error(m));
    return error_t::internal_error;
  }
  if (m.exec("PRAGMA foreign_keys = OFF;") != error_t::ok) {
    KLOG_ERROR("database error on exec: %, can't turn foreign key constraint off", database_error(m));
    return error_t::database_error;
  }
  if (const error_t status = setup_tables(); status != error_t::ok) {
    KLOG_ERROR("setup_tables failed on clean data file, status %", status);
    return status;
  }
  set_clock(highest_logical_clock());
  if (const error_t status = m.set_version(master::database_version); status != error_t::ok) {
    KLOG_ERROR("unable to set the database version: %", database_error(m));
    return status;
  }
  if (m.exec("PRAGMA foreign_keys = ON;") != error_t::ok) {
    KLOG_ERROR("database error on exec: %, can't turn foreign key constraint on", database_error(m));
    return error_t::database_error;
  }
  return error_t::ok;
}

}  // namespace

error_t master::setup_database() {
  KLOG_CAT(markers::master, "setting up database...");
  auto& m = database();
  m.set_busy_timeout(busy_timeout());
  auto& fs = kavrone::fs::instance();
  std::vector<kavrone::ip::address> listen_addresses;
  kavrone::uri proxy;
  error_t validation = error_t::ok;

  if (options::demo().is_set()) {
    // Demonstration runs leave every file alone, a data file of an earlier run included.
    if (const error_t status = initialize_clean_db(":memory:"); status != error_t::ok) {
      fail_construction(status);
      return status;
    }
  } else {
    const kavrone::path folder(data_folder);
    const std::string path = (folder + data_file_name).string();
    data_lock_ = hold_data_folder(folder);
    if (!data_lock_) {
      fail_construction(error_t::conflict);
      return error_t::conflict;
    }
    bool clean = !fs.exists(path);
    if (!clean) {
      const outcome validated = initialize_and_validate_db(*this, path, listen_addresses, proxy);
      if (validated.what == verdict::stop) {
        fail_construction(validated.status);
        return validated.status;
      }
      if (validated.what == verdict::give_up) {
        validation = validated.status;
        KLOG_ERROR("error initializing database: %", database_error(m));
        if (!m.close()) KLOG_WARNING("error closing database: %", database_error(m));
        const std::string target = post_mortem_path(folder);
        KLOG_WARNING("copying database file to post mortem file %", target);
        if (!copy_data_file(path, target)) {
          KLOG_ERROR("no post mortem copy of % could be made: the file is left as it is and the master does not start",
                     path);
          fail_construction(validated.status);
          return validated.status;
        }
        if (!fs.unlink(path)) {
          KLOG_WARNING(
              "catastrophic db initialization failure -- could not delete unusable data file, check permissions");
          fail_construction(validated.status);
          return validated.status;
        }
        clean = true;
      }
    }
    if (clean) {
      if (const error_t status = initialize_clean_db(path); status != error_t::ok) {
        KLOG_WARNING("catastrophic db initialization failure -- intialize clean db failed");
        // What the failed set-up left holds nothing: the next start begins again from no file.
        if (!m.close()) KLOG_WARNING("error closing database: %", database_error(m));
        fs.unlink(path);
        fail_construction(status);
        return status;
      }
    }
    use_write_ahead_log();
  }

  setup_configuration();
  tidy_hosts();
  std::uint64_t own_host = 0;
  setup_host(type_t::master, std::string(), olvane::version::current(), kavrone::machine::self(), own_host,
             listen_addresses, proxy, false);
  setup_admin_user();
  prune_masters();
  tidy_services();
  tidy_jobs();
  return validation;
}

void settle_page_cache() {
  auto& m = database();
  if (!std::exchange(page_cache_enlarged, false) || !m.is_open()) return;
  if (m.exec("PRAGMA cache_size = -%;", settled_page_cache_kib) != error_t::ok) return;
  // The pages past the smaller cache go back to the heap, and the heap's free pages to the
  // system: a large site's file would otherwise stay resident twice, as rows and as pages.
  if (m.exec("PRAGMA shrink_memory;") == error_t::ok) ::malloc_trim(0);
}

// A batch that rewrites many rows (the timed checks of a start with many agents) touches
// more pages than the settled cache holds: SQLite would write the surplus dirty pages to the
// log before the commit, read them back (decrypting each again) and write them once more
// at the commit. While `rows` calls for it, the cache has the start's room.
batch_page_cache::batch_page_cache(std::size_t rows) {
  if (rows < roomy_batch_rows || page_cache_enlarged) return;
  auto& m = database();
  if (!m.is_open() || m.exec("PRAGMA cache_size = -%;", page_cache_kib) != error_t::ok) return;
  roomy_ = page_cache_enlarged = true;
}

batch_page_cache::~batch_page_cache() {
  if (roomy_) settle_page_cache();
}

error_t master::dump(const std::string& path) {
  auto& fs = kavrone::fs::instance();
  // A plainer word than SQLite's for a path that names no file.
  if (!fs.exists(path) || fs.is_directory(path)) {
    KLOG_ERROR("database error on open: % is no data file", path);
    return error_t::not_exist;
  }
  auto& m = database();
  // Read-only, and waiting out the moments in which the master commits: the file may be a
  // running master's, whose writes must not fail because of the dump nor the dump because of
  // them.
  m.set_busy_timeout(busy_timeout());
  if (!m.open_read_only(path, database_key())) {
    KLOG_ERROR("database error on open: %: check that % is the key % was written with", database_error(m),
               key_setting, path);
    return error_t::database_error;
  }
  const bool dumped = dump_table<olvane::configuration>(path) && dump_table<olvane::host>(path) &&
                      dump_table<olvane::service>(path) && dump_table<olvane::tag>(path) &&
                      dump_table<olvane::user>(path) && dump_table<olvane::subnet>(path) &&
                      dump_table<olvane::trash>(path);
  m.close();
  return dumped ? error_t::ok : error_t::database_error;
}

}  // namespace server
