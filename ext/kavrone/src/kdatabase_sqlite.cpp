// The database manager and compiled statements over SQLCipher.
#include "kdatabase_sqlite.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <unordered_set>

#include "kavrone/any.h"
#include "kavrone/fs.h"
#include "kavrone/log.h"
#include "kavrone/log_categories.h"
#include "kavrone/notification.h"
#include "kavrone/runloop.h"

namespace kavrone::database {

namespace cat = kavrone::log::categories;

namespace {

constexpr std::int64_t ticks_per_second = 10'000'000;

struct sqlite_free {
  void operator()(char* p) const noexcept { sqlite3_free(p); }
};

bool contains(std::string_view lowered, std::string_view word) { return lowered.find(word) != std::string_view::npos; }

// Texts that may carry a key (PRAGMA key/rekey, ATTACH ... KEY) never reach a log.
std::string loggable(std::string_view text) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (contains(lowered, "key") && (contains(lowered, "pragma") || contains(lowered, "attach"))) {
    return "[statement with a key, not logged]";
  }
  return std::string(text);
}

// SQLite's error-log events; may arrive on any thread that uses SQLite.
void log_callback(void*, int code, const char* message) {
  KLOG_INFO("sqlite error %, msg: %", code, loggable(message ? message : ""));
}

bool is_memory_path(const std::string& path) { return path.empty() || path == ":memory:"; }

// SQLite's allocations, with its freed small blocks kept for reuse. A savepoint's journal
// is a list of 1 KiB blocks, several per page the savepoint touches, all freed when it ends:
// with one savepoint per row of a batch, the system allocator sorted and merged the same
// blocks thousands of times over. What is kept is bounded; larger blocks go straight to
// the system. Every block starts with a header holding its usable size (what xSize tells).
namespace heap {

constexpr std::size_t header = 16;  // keeps the system's 16-byte alignment
constexpr std::size_t granule = 64;
constexpr std::size_t classes = 17;  // usable sizes up to 1088 bytes
constexpr std::size_t largest = granule * classes;
constexpr std::size_t kept_bytes = 512 * 1024;

struct free_block {
  free_block* next;
};

// Held for a few instructions at a time, nearly always by the one thread that uses the
// database: a lock that spins (yielding) costs a fraction of a mutex's two calls.
class spin_lock {
public:
  void lock() noexcept {
    while (busy_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
  }
  void unlock() noexcept { busy_.store(false, std::memory_order_release); }

private:
  std::atomic<bool> busy_{false};
};

struct cache {
  spin_lock guard;
  free_block* kept[classes] = {};
  std::size_t bytes = 0;
};

// Never destroyed: SQLite may still free while the process's statics go.
cache& state() {
  static auto* c = new cache;
  return *c;
}

std::size_t round8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

std::size_t& usable_of(void* p) { return *reinterpret_cast<std::size_t*>(static_cast<char*>(p) - header); }

void* allocate(int requested) {
  if (requested <= 0) return nullptr;
  const auto n = static_cast<std::size_t>(requested);
  if (n <= largest) {
    const std::size_t c = (n - 1) / granule;
    const std::size_t usable = (c + 1) * granule;
    auto& h = state();
    {
      std::lock_guard lock(h.guard);
      if (free_block* b = h.kept[c]) {
        h.kept[c] = b->next;
        h.bytes -= usable;
        return b;
      }
    }
    auto* base = static_cast<char*>(std::malloc(header + usable));
    if (base == nullptr) return nullptr;
    *reinterpret_cast<std::size_t*>(base) = usable;
    return base + header;
  }
  const std::size_t usable = round8(n);
  auto* base = static_cast<char*>(std::malloc(header + usable));
  if (base == nullptr) return nullptr;
  *reinterpret_cast<std::size_t*>(base) = usable;
  return base + header;
}

void release(void* p) {
  if (p == nullptr) return;
  const std::size_t usable = usable_of(p);
  if (usable <= largest && usable % granule == 0) {
    auto& h = state();
    std::lock_guard lock(h.guard);
    if (h.bytes + usable <= kept_bytes) {
      auto* b = static_cast<free_block*>(p);
      b->next = h.kept[usable / granule - 1];
      h.kept[usable / granule - 1] = b;
      h.bytes += usable;
      return;
    }
  }
  std::free(static_cast<char*>(p) - header);
}

int size_of(void* p) { return p == nullptr ? 0 : static_cast<int>(usable_of(p)); }

void* resize(void* p, int requested) {
  if (p == nullptr) return allocate(requested);
  if (requested <= 0) return nullptr;
  const std::size_t had = usable_of(p);
  const auto n = static_cast<std::size_t>(requested);
  // Still within its block: kept as it is, unless a large block would stay mostly unused.
  if (n <= had && (had <= largest || n * 2 >= had)) return p;
  void* moved = allocate(requested);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, p, std::min(had, n));
  release(p);
  return moved;
}

int roundup(int n) { return static_cast<int>(round8(static_cast<std::size_t>(n))); }
int init(void*) { return SQLITE_OK; }
void shutdown(void*) {}

const sqlite3_mem_methods methods = {allocate, release, resize, size_of, roundup, init, shutdown, nullptr};

}  // namespace heap

// A key must not linger in freed memory.
void wipe(std::string& secret) noexcept {
  if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

// The file a connection is about to open, by device and inode.
struct file_id {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const file_id&) const = default;
};

// Whether `path` names a regular file itself (not through a link), and which.
bool regular_file(const std::string& path, file_id& id) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  id = {st.st_dev, st.st_ino};
  return true;
}

// Claims the file at `path` before a connection opens it: it must be a file of its own, never
// reached through a symbolic link, and is made 0600 (SQLite then gives the journal, WAL and
// shared-memory files it creates the same mode). Side files left by an earlier connection are
// held to the same rule. False after an ERROR line.
bool claim_database_file(const std::string& path, bool* created, file_id& id) {
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    const std::string side = path + suffix;
    struct stat st {};
    if (::lstat(side.c_str(), &st) == 0 && !fs::instance().private_file(side)) {
      KLOG_ERROR("refusing the database %: % is not a file of its own", path, side);
      return false;
    }
  }
  if (!fs::instance().private_file(path, created)) return false;
  if (!regular_file(path, id)) {
    KLOG_ERROR("refusing the database %: it was replaced while being opened", path);
    return false;
  }
  return true;
}

// The checks of claim_database_file for a file only to be read: it must exist, and nothing
// about it or its side files is changed (another process may own and be writing them).
bool check_database_file(const std::string& path, file_id& id) {
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    const std::string side = path + suffix;
    struct stat st {};
    if (::lstat(side.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      KLOG_ERROR("refusing the database %: % is not a file of its own", path, side);
      return false;
    }
  }
  if (!regular_file(path, id)) {
    KLOG_ERROR("refusing the database %: it is missing, a symbolic link or not a regular file", path);
    return false;
  }
  return true;
}

// Whether `path` still names the file claimed: a link put in its place meanwhile would have
// taken SQLite elsewhere.
bool still_names(const file_id& claimed, const std::string& path) {
  file_id now;
  return regular_file(path, now) && now == claimed;
}

// Busy or locked steps in a row after which a copy gives up rather than wait forever on a
// source that some writer keeps holding.
constexpr int max_busy_steps = 1000;

// Copies `source` into the file at `path` through a connection of its own (keyed with `key`
// when it is not empty), `pages` pages per step. The copy's file is created private; one
// made here is removed again when the copy fails, so no partial secret is left behind.
// `max_busy` bounds the busy or locked steps in a row; once `exiting` is set, pauses stop
// and a busy step ends the copy. Safe on any thread: only the new connection and SQLite's
// backup interface (which locks the source connection) are used.
error_t copy_database(sqlite3* source, const std::string& key, const std::string& path,
                      const std::vector<std::string>& statements, int pages, std::chrono::milliseconds pause,
                      const std::atomic<bool>* exiting, int max_busy) {
  if (!source) {
    KLOG_ERROR("backup failed: the database is not open");
    return error_t::database_error;
  }
  if (path.empty() || path.find('\0') != std::string::npos || path == ":memory:") {
    KLOG_ERROR("backup failed: the path is empty, in memory or holds a NUL");
    return error_t::database_error;
  }
  // Copying onto the live file would make both connections fight over its locks.
  const char* source_name = sqlite3_db_filename(source, "main");
  struct stat source_stat {}, target_stat {};
  if (source_name && *source_name && ::stat(source_name, &source_stat) == 0 &&
      ::stat(path.c_str(), &target_stat) == 0 && source_stat.st_dev == target_stat.st_dev &&
      source_stat.st_ino == target_stat.st_ino) {
    KLOG_ERROR("backup failed: % is the database's own file", path);
    return error_t::database_error;
  }

  bool created = false;
  file_id claimed;
  if (!claim_database_file(path, &created, claimed)) {
    KLOG_ERROR("error opening backup database %", path);
    return error_t::database_error;
  }

  error_t result = error_t::ok;
  sqlite3* copy = nullptr;
  int code = sqlite3_open_v2(path.c_str(), &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
  if (code == SQLITE_OK && !still_names(claimed, path)) code = SQLITE_CANTOPEN;
  if (code != SQLITE_OK) {
    KLOG_ERROR("error opening backup database %: %(%)", path, code, copy ? sqlite3_errmsg(copy) : sqlite3_errstr(code));
    result = error_t::database_error;
  }
  // SQLCipher copies only between connections with the same codec settings: the copy gets
  // the source's key, through the codec rather than SQL.
  if (result == error_t::ok && !key.empty()) {
    code = key.size() > static_cast<std::size_t>(INT_MAX)
               ? SQLITE_TOOBIG
               : sqlite3_key_v2(copy, "main", key.data(), static_cast<int>(key.size()));
    if (code != SQLITE_OK) {
      KLOG_ERROR("keying the backup database failed: %(%)", code, sqlite3_errstr(code));
      result = error_t::database_error;
    }
  }
  for (const auto& text : statements) {
    if (result != error_t::ok) break;
    char* raw_message = nullptr;
    code = text.find('\0') != std::string::npos ? SQLITE_MISUSE
                                                 : sqlite3_exec(copy, text.c_str(), nullptr, nullptr, &raw_message);
    std::unique_ptr<char, sqlite_free> message(raw_message);
    if (code != SQLITE_OK) {
      KLOG_ERROR("error %(%) in backup file exec [ % ]", code,
                 loggable(message ? message.get() : sqlite3_errstr(code)), loggable(text));
      result = error_t::database_error;
    }
  }

  if (result == error_t::ok) {
    sqlite3_backup* backup = sqlite3_backup_init(copy, "main", source, "main");
    if (!backup) {
      KLOG_ERROR("error initializing backup: %(%)", sqlite3_errcode(copy), loggable(sqlite3_errmsg(copy)));
      result = error_t::database_error;
    } else {
      int busy_steps = 0;
      for (;;) {
        code = sqlite3_backup_step(backup, pages);
        if (code == SQLITE_DONE) break;
        const bool leaving = exiting && exiting->load(std::memory_order_relaxed);
        if (code == SQLITE_BUSY || code == SQLITE_LOCKED) {
          if (leaving || ++busy_steps > max_busy) {
            KLOG_ERROR("backup did not complete: the source stayed busy (%)", sqlite3_errstr(code));
            result = error_t::database_error;
            break;
          }
        } else if (code == SQLITE_OK) {
          busy_steps = 0;
        } else {
          KLOG_ERROR("backup did not complete: %(%)", code, sqlite3_errstr(code));
          result = error_t::database_error;
          break;
        }
        if (!leaving && pause.count() > 0) std::this_thread::sleep_for(pause);
      }
      // finish repeats a step's failure, already reported above.
      code = sqlite3_backup_finish(backup);
      if (code != SQLITE_OK && result == error_t::ok) {
        KLOG_ERROR("backup finish result code %(%)", code, sqlite3_errstr(code));
        result = error_t::database_error;
      }
    }
  }

  if (copy) {
    code = sqlite3_close(copy);
    if (code != SQLITE_OK) {
      KLOG_ERROR("backup finish result code %(%)", code, sqlite3_errstr(code));
      result = error_t::database_error;
      sqlite3_close_v2(copy);
    }
  }
  if (result != error_t::ok && created) ::unlink(path.c_str());
  return result;
}

// A stored value beyond the range of ticks saturates rather than overflowing.
time_point seconds_to_time(std::int64_t seconds) {
  std::int64_t count = 0;
  if (__builtin_mul_overflow(seconds, ticks_per_second, &count)) {
    count = seconds < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return time_point(ticks(count));
}

constexpr const char* raw_change_event = "raw_change_event";

}  // namespace

std::ostream& operator<<(std::ostream& os, action_t action) {
  switch (action) {
    case action_t::insert:
      return os << "insert";
    case action_t::update:
      return os << "update";
    case action_t::remove:
      return os << "remove";
  }
  return os;
}

std::string sql_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

void object::deflate(any& value) const {
  if (!value.is_object()) value = any::object();
  value["table"] = table();
  value["oid"] = oid;
}

// ---------------------------------------------------------------------------------------
// statement_impl

statement_impl::~statement_impl() {
  if (owned_ && stmt_) sqlite3_finalize(stmt_);
}

void statement_impl::finalize() {
  if (owned_ && stmt_) sqlite3_finalize(stmt_);
  stmt_ = nullptr;
}

bool statement_impl::step() {
  if (!stmt_) {
    error_ = error_t::uninitialized;
    return false;
  }
  settle_before_step();
  result_code_ = sqlite3_step(stmt_);
  if (result_code_ == SQLITE_ROW) {
    error_ = error_t::ok;
    return true;
  }
  error_ = (result_code_ == SQLITE_DONE || result_code_ == SQLITE_OK) ? error_t::ok : error_t::database_error;
  if (error_ != error_t::ok) failed_write();
  return false;
}

void statement_impl::settle_before_step() {
  auto hooks = hooks_.lock();
  if (!hooks) return;
  hooks->settle();
  if (!sqlite3_stmt_busy(stmt_)) changes_at_start_ = hooks->change_count;
}

void statement_impl::failed_write() {
  if (sqlite3_stmt_readonly(stmt_)) return;
  auto hooks = hooks_.lock();
  if (!hooks) return;
  sqlite3* db = sqlite3_db_handle(stmt_);
  if (sqlite3_get_autocommit(db)) {
    hooks->statement_failed(db);
  } else if (hooks->change_count != changes_at_start_) {
    // SQLite undid this statement's rows but keeps the transaction, whose listeners were
    // already told of them: committing it would publish changes that never happened. Inside
    // a savepoint only its own work is given up, and its listeners drop what they queued.
    if (hooks->savepoint_depth > 0) {
      KLOG_ERROR("a failed statement had changed rows: rolling its savepoint back");
      if (hooks->roll_back_innermost(db)) return;
    }
    KLOG_ERROR("a failed statement had changed rows: rolling the transaction back");
    sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
  }
}

error_t statement_impl::exec_prepared() {
  if (!stmt_) return error_ = error_t::uninitialized;
  settle_before_step();
  const int code = sqlite3_step(stmt_);
  // The detail text (which constraint failed) lives on the connection until the reset.
  const std::string detail = sqlite3_errmsg(sqlite3_db_handle(stmt_));
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  error_t result = error_t::ok;
  if (code != SQLITE_ROW && code != SQLITE_DONE && code != SQLITE_OK) {
    KLOG_ERROR("% (%)", sqlite3_errstr(code), detail);
    result = error_t::database_error;
    failed_write();
  }
  error_ = result;
  result_code_ = code;
  return result;
}

error_t statement_impl::reset() {
  error_t result = error_t::uninitialized;
  if (stmt_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    result = error_t::ok;
  }
  error_ = result;
  result_code_ = SQLITE_OK;
  return result;
}

void statement_impl::recycle() {
  reset();
  error_ = error_t::ok;
  result_code_ = 0;
  changes_at_start_ = 0;
}

bool statement_impl::column_bool(unsigned column) const { return column_int(column) != 0; }

int statement_impl::column_int(unsigned column) const {
  return stmt_ ? sqlite3_column_int(stmt_, static_cast<int>(column)) : 0;
}

std::int64_t statement_impl::column_int64(unsigned column) const {
  return stmt_ ? sqlite3_column_int64(stmt_, static_cast<int>(column)) : 0;
}

std::uint64_t statement_impl::column_uint64(unsigned column) const {
  return static_cast<std::uint64_t>(column_int64(column));
}

double statement_impl::column_real(unsigned column) const {
  return stmt_ ? sqlite3_column_double(stmt_, static_cast<int>(column)) : 0.0;
}

time_point statement_impl::column_time(unsigned column) const { return seconds_to_time(column_int64(column)); }

std::string statement_impl::column_text(unsigned column) const {
  if (!stmt_) return {};
  const auto* text = sqlite3_column_text(stmt_, static_cast<int>(column));
  const int size = sqlite3_column_bytes(stmt_, static_cast<int>(column));
  if (!text || size <= 0) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

buffer statement_impl::column_blob(unsigned column) const {
  if (!stmt_) return {};
  const void* bytes = sqlite3_column_blob(stmt_, static_cast<int>(column));
  const int size = sqlite3_column_bytes(stmt_, static_cast<int>(column));
  if (!bytes || size <= 0) return {};
  return buffer(bytes, static_cast<std::uint64_t>(size), static_cast<std::uint64_t>(size));
}

bool statement_impl::begin_bind() {
  error_ = error_t::ok;
  if (stmt_) return true;
  error_ = error_t::uninitialized;
  return false;
}

int statement_impl::position_of(const std::string& name) {
  if (!begin_bind()) return 0;
  const int position = sqlite3_bind_parameter_index(stmt_, name.c_str());
  if (position == 0) error_ = error_t::invalid_params;
  return position;
}

bool statement_impl::bound(int code) {
  result_code_ = code;
  if (code == SQLITE_OK) return true;
  error_ = error_t::database_error;
  return false;
}

bool statement_impl::bind_bool(bool value, int index) { return bind_int(value ? 1 : 0, index); }
bool statement_impl::bind_bool(bool value, const std::string& name) { return bind_int(value ? 1 : 0, name); }

bool statement_impl::bind_int(int value, int index) {
  return begin_bind() && bound(sqlite3_bind_int(stmt_, index, value));
}
bool statement_impl::bind_int(int value, const std::string& name) {
  const int position = position_of(name);
  return position != 0 && bound(sqlite3_bind_int(stmt_, position, value));
}

bool statement_impl::bind_int64(std::int64_t value, int index) {
  return begin_bind() && bound(sqlite3_bind_int64(stmt_, index, value));
}
bool statement_impl::bind_int64(std::int64_t value, const std::string& name) {
  const int position = position_of(name);
  return position != 0 && bound(sqlite3_bind_int64(stmt_, position, value));
}

bool statement_impl::bind_uint64(std::uint64_t value, int index) {
  return bind_int64(static_cast<std::int64_t>(value), index);
}
bool statement_impl::bind_uint64(std::uint64_t value, const std::string& name) {
  return bind_int64(static_cast<std::int64_t>(value), name);
}

bool statement_impl::bind_real(double value, int index) {
  return begin_bind() && bound(sqlite3_bind_double(stmt_, index, value));
}
bool statement_impl::bind_real(double value, const std::string& name) {
  const int position = position_of(name);
  return position != 0 && bound(sqlite3_bind_double(stmt_, position, value));
}

bool statement_impl::bind_time(time_point value, int index) {
  return bind_int64(value.time_since_epoch().count() / ticks_per_second, index);
}
bool statement_impl::bind_time(time_point value, const std::string& name) {
  return bind_int64(value.time_since_epoch().count() / ticks_per_second, name);
}

bool statement_impl::bind_text(const std::string& value, int index) {
  return begin_bind() &&
         bound(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
bool statement_impl::bind_text(const std::string& value, const std::string& name) {
  const int position = position_of(name);
  return position != 0 &&
         bound(sqlite3_bind_text64(stmt_, position, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

namespace {
// SQLite copies the bytes; the buffer is emptied all the same, as the caller handed it over.
int bind_buffer(sqlite3_stmt* stmt, int position, buffer& value) {
  if (value.size() == 0) return sqlite3_bind_null(stmt, position);
  const int code = sqlite3_bind_blob64(stmt, position, value.data(), value.size(), SQLITE_TRANSIENT);
  value = buffer();
  return code;
}
}  // namespace

bool statement_impl::bind_blob(buffer& value, int index) {
  return begin_bind() && bound(bind_buffer(stmt_, index, value));
}
bool statement_impl::bind_blob(buffer& value, const std::string& name) {
  const int position = position_of(name);
  return position != 0 && bound(bind_buffer(stmt_, position, value));
}

// ---------------------------------------------------------------------------------------
// statement_preupdate

sqlite3_value* statement_preupdate::value(unsigned column) const {
  // Asking for the side that does not exist is an SQLite misuse (and a logged one): the
  // view answers with zero values instead.
  if (accessor_ == &sqlite3_preupdate_old && operation_ == SQLITE_INSERT) return nullptr;
  if (accessor_ == &sqlite3_preupdate_new && operation_ == SQLITE_DELETE) return nullptr;
  if (column >= static_cast<unsigned>(std::max(sqlite3_preupdate_count(db_), 0))) return nullptr;
  sqlite3_value* v = nullptr;
  if (accessor_(db_, static_cast<int>(column), &v) != SQLITE_OK) return nullptr;
  return v;
}

bool statement_preupdate::column_bool(unsigned column) const { return column_int(column) != 0; }

int statement_preupdate::column_int(unsigned column) const {
  auto* v = value(column);
  return v ? sqlite3_value_int(v) : 0;
}

std::int64_t statement_preupdate::column_int64(unsigned column) const {
  auto* v = value(column);
  return v ? sqlite3_value_int64(v) : 0;
}

std::uint64_t statement_preupdate::column_uint64(unsigned column) const {
  return static_cast<std::uint64_t>(column_int64(column));
}

double statement_preupdate::column_real(unsigned column) const {
  auto* v = value(column);
  return v ? sqlite3_value_double(v) : 0.0;
}

time_point statement_preupdate::column_time(unsigned column) const { return seconds_to_time(column_int64(column)); }

std::string statement_preupdate::column_text(unsigned column) const {
  auto* v = value(column);
  if (!v) return {};
  const auto* text = sqlite3_value_text(v);
  const int size = sqlite3_value_bytes(v);
  if (!text || size <= 0) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

buffer statement_preupdate::column_blob(unsigned column) const {
  auto* v = value(column);
  if (!v) return {};
  const void* bytes = sqlite3_value_blob(v);
  const int size = sqlite3_value_bytes(v);
  if (!bytes || size <= 0) return {};
  return buffer(bytes, static_cast<std::uint64_t>(size), static_cast<std::uint64_t>(size));
}

// ---------------------------------------------------------------------------------------
// manager_impl

manager& manager::instance() {
  static manager_impl the_manager;
  return the_manager;
}

std::unique_ptr<manager> manager::create() { return std::make_unique<manager_impl>(); }

// Compiling a statement costs more than most of the reads it serves (a look-up by oid, a
// synchronisation's query per table), and the same texts come back all the time: a statement
// that its caller let go is reset and kept under its text for the next select of it. Texts
// used once (values written into them) pass through; the least recently used text makes room.
// A kept statement holds no lock: it is reset when let go. Callers may let statements go on
// any thread, hence the mutex.
struct manager_impl::select_cache {
  static constexpr std::size_t capacity = 128;
  // Copies kept of one text: a caller reading a row may select the same text again from inside
  // its callback (a job looked up inside the wait for that job, a user inside the wait for that
  // user), and with one copy kept the inner select compiled its own every time.
  static constexpr std::size_t copies = 4;

  struct entry {
    std::vector<std::unique_ptr<statement_impl>> idle;
    std::list<std::string>::iterator at;
  };

  std::mutex mutex;
  // Most recently let go first.
  std::list<std::string> order;
  std::unordered_map<std::string, entry> idle;

  std::unique_ptr<statement_impl> take(const std::string& sql) {
    const std::lock_guard<std::mutex> hold(mutex);
    const auto found = idle.find(sql);
    if (found == idle.end()) return nullptr;
    std::unique_ptr<statement_impl> taken = std::move(found->second.idle.back());
    found->second.idle.pop_back();
    if (found->second.idle.empty()) {
      order.erase(found->second.at);
      idle.erase(found);
    }
    return taken;
  }

  void give_back(const std::string& sql, std::unique_ptr<statement_impl> stmt) {
    // Finalized once the lock is let go.
    std::unique_ptr<statement_impl> surplus;
    entry evicted;
    const std::lock_guard<std::mutex> hold(mutex);
    if (const auto found = idle.find(sql); found != idle.end()) {
      order.splice(order.begin(), order, found->second.at);
      if (found->second.idle.size() < copies) {
        found->second.idle.push_back(std::move(stmt));
      } else {
        surplus = std::move(stmt);
      }
      return;
    }
    if (idle.size() >= capacity) {
      const auto oldest = idle.find(order.back());
      evicted = std::move(oldest->second);
      idle.erase(oldest);
      order.pop_back();
    }
    order.push_front(sql);
    entry added;
    added.idle.push_back(std::move(stmt));
    added.at = order.begin();
    idle.emplace(sql, std::move(added));
  }

  std::size_t size() {
    const std::lock_guard<std::mutex> hold(mutex);
    std::size_t kept = 0;
    for (const auto& [text, e] : idle) kept += e.idle.size();
    return kept;
  }

  void clear() {
    std::unordered_map<std::string, entry> dropped;
    const std::lock_guard<std::mutex> hold(mutex);
    dropped.swap(idle);
    order.clear();
  }
};

manager_impl::manager_impl() : select_cache_(std::make_shared<select_cache>()) {
  // SQLite accepts its log callback only before it initialises itself, so this comes
  // before any other SQLite call of the library; a refusal changes nothing else. Nothing
  // here reads SQLite's memory statistics: without them each of its allocations (a
  // savepoint's journal takes several per page) skips a global lock and the counting.
  static std::once_flag configured;
  std::call_once(configured, [] {
    sqlite3_config(SQLITE_CONFIG_LOG, &log_callback, nullptr);
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_config(SQLITE_CONFIG_MALLOC, &heap::methods);
  });
}

manager_impl::~manager_impl() {
  // No logging: this may run during static destruction, after the log facility.
  drop_select_cache();
  for (auto& stmt : statements_) stmt->finalize();
  // A statement that outlives the manager keeps the connection; its changes must not
  // reach a manager that is gone.
  if (db_) install_hooks(false);
  // The _v2 form defers the close until statements that outlive the manager are gone.
  if (db_) sqlite3_close_v2(db_);
  wipe(key_);
}

error_t manager_impl::record(int code) {
  result_code_ = code;
  failed_ = code != SQLITE_OK;
  return failed_ ? error_t::database_error : error_t::ok;
}

std::string manager_impl::error_string(int code) const { return sqlite3_errstr(code); }

bool manager_impl::open(const std::string& path, const std::string& key) { return open_file(path, key, false); }

bool manager_impl::open_read_only(const std::string& path, const std::string& key) {
  return open_file(path, key, true);
}

void manager_impl::set_busy_timeout(std::chrono::milliseconds timeout) {
  busy_ms_ = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX));
  if (db_) sqlite3_busy_timeout(db_, busy_ms_);
}

bool manager_impl::open_file(const std::string& path, const std::string& key, bool read_only) {
  KLOG_CAT(cat::database, "opening %", read_only ? path + " read-only" : path);
  if (db_ && !close()) return false;
  // A NUL would silently open a shorter path.
  if (path.find('\0') != std::string::npos) {
    KLOG_ERROR("sqlite3_open() failed: the path holds a NUL");
    record(SQLITE_CANTOPEN);
    return false;
  }

  // The file holds every secret of the site: never written through a link, and private
  // before SQLite opens it.
  const bool on_disk = !is_memory_path(path);
  file_id claimed;
  if (on_disk &&
      !(read_only ? check_database_file(path, claimed) : claim_database_file(path, nullptr, claimed))) {
    KLOG_ERROR("sqlite3_open() failed: % cannot be used as the database file", path);
    record(SQLITE_CANTOPEN);
    return false;
  }

  sqlite3* db = nullptr;
  const int flags =
      (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) | SQLITE_OPEN_FULLMUTEX;
  int code = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (code == SQLITE_OK && on_disk && !still_names(claimed, path)) code = SQLITE_CANTOPEN;
  // Before the first read: the key check below reads too, and a writer of the file may hold
  // it for a moment.
  if (code == SQLITE_OK) code = sqlite3_busy_timeout(db, busy_ms_);
  if (code == SQLITE_OK && !key.empty()) {
    code = key.size() > static_cast<std::size_t>(INT_MAX)
               ? SQLITE_TOOBIG
               : sqlite3_key_v2(db, "main", key.data(), static_cast<int>(key.size()));
  }
  // The codec checks the key on the first read: a wrong one (or a file that is no
  // database) fails here rather than looking like an empty database later.
  if (code == SQLITE_OK) code = sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema;", nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) {
    KLOG_ERROR("sqlite3_open() failed: code = %, message = %", code, sqlite3_errstr(code));
    sqlite3_close(db);
    record(code);
    return false;
  }
  db_ = db;
  key_ = key;
  read_only_ = read_only;
  record(SQLITE_OK);
  on_open();
  return true;
}

void manager_impl::on_open() {
  sqlite3_exec(db_, "PRAGMA foreign_keys = ON;", nullptr, nullptr, nullptr);
  // Without it SQLite lets the value bound to a LIKE pattern choose the plan, and compiles a
  // statement again at its first step after each new binding: every LIKE query would be
  // compiled twice. The plan never gains from it here: LIKE is case-blind, and no index here is.
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_QPSG, 1, nullptr);
  install_hooks(true);
}

void manager_impl::install_hooks(bool on) {
  void* self = on ? this : nullptr;
  sqlite3_preupdate_hook(db_, on ? &manager_impl::preupdate_callback : nullptr, self);
  sqlite3_commit_hook(db_, on ? &manager_impl::commit_callback : nullptr, self);
  sqlite3_rollback_hook(db_, on ? &manager_impl::rollback_callback : nullptr, self);
  hooks_->db = on ? db_ : nullptr;
  hooks_->changed = false;
  hooks_->commit_pending = false;
  hooks_->savepoint_depth = 0;
}

void manager_impl::preupdate_callback(void* context, sqlite3* db, int operation, const char* database,
                                      const char* table, sqlite3_int64 first_id, sqlite3_int64 second_id) {
  auto* self = static_cast<manager_impl*>(context);
  notification::shared().publish(notification::local_resource(), 0, 0, raw_change_event, any::null());
  // A change outside any transaction after a commit means that commit went through.
  self->hooks_->settle();
  self->hooks_->changed = true;
  ++self->hooks_->change_count;
  if (std::strcmp(database, "main") != 0) return;
  self->last_oid_ = static_cast<std::uint64_t>(second_id);

  action_t action;
  std::int64_t oid;
  switch (operation) {
    case SQLITE_DELETE:
      action = action_t::remove;
      oid = first_id;
      break;
    case SQLITE_INSERT:
      action = action_t::insert;
      oid = second_id;
      break;
    case SQLITE_UPDATE:
      action = action_t::update;
      oid = second_id;
      break;
    default:
      return;
  }
  // The listener ids first: a listener may add or remove listeners while it runs, and one
  // removed by an earlier call is not called.
  const std::shared_ptr<hook_state> state = self->hooks_;
  const auto entry = state->tables.find(table);
  if (entry == state->tables.end() || entry->second.empty()) return;
  std::vector<std::uint64_t> ids;
  ids.reserve(entry->second.size());
  for (const auto& [id, listener] : entry->second) ids.push_back(id);
  const statement_preupdate old_row(db, operation, &sqlite3_preupdate_old);
  const statement_preupdate new_row(db, operation, &sqlite3_preupdate_new);
  for (const auto id : ids) {
    const auto current = state->tables.find(table);
    if (current == state->tables.end()) return;
    const auto found = current->second.find(id);
    if (found == current->second.end()) continue;
    const auto listener = found->second;
    (*listener)(action, static_cast<std::uint64_t>(oid), old_row, new_row);
  }
}

int manager_impl::commit_callback(void* context) {
  auto* self = static_cast<manager_impl*>(context);
  self->hooks_->savepoint_depth = 0;
  if (!self->hooks_->changed) return 0;
  self->hooks_->commit_pending = true;
  // SQLite may still fail the commit after this call: the outcome is read once the
  // committing statement has returned, at the latest on the next turn of the loop.
  std::weak_ptr<hook_state> weak = self->hooks_;
  runloop::shared().dispatch([weak] {
    if (auto state = weak.lock()) state->settle();
  });
  return 0;
}

void manager_impl::rollback_callback(void* context) {
  auto* self = static_cast<manager_impl*>(context);
  auto& state = *self->hooks_;
  const bool changed = state.changed;
  state.savepoint_depth = 0;
  state.changed = false;
  state.commit_pending = false;
  if (changed) state.notify(false);
}

void hook_state::settle() {
  if (!commit_pending || !db || !sqlite3_get_autocommit(db)) return;
  commit_pending = false;
  changed = false;
  notify(true);
}

namespace {
// Calls every listener of `listeners` with `value`. Ids first: a listener may add or remove
// listeners while it runs.
template <class Listeners, class Value>
void call_each(const Listeners& listeners, Value value) {
  std::vector<std::uint64_t> ids;
  for (const auto& [id, listener] : listeners) ids.push_back(id);
  for (const auto id : ids) {
    const auto found = listeners.find(id);
    if (found == listeners.end()) continue;
    const auto listener = found->second;
    (*listener)(value);
  }
}
}  // namespace

void hook_state::notify(bool committed) { call_each(transactions, committed); }

void hook_state::notify_savepoint(savepoint_action action) { call_each(savepoints, action); }

namespace {
std::string savepoint_name(std::size_t depth) { return "kavrone_savepoint_" + std::to_string(depth); }
}  // namespace

bool hook_state::roll_back_innermost(sqlite3* db) {
  if (savepoint_depth == 0) return false;
  const std::string sql = "ROLLBACK TO " + savepoint_name(savepoint_depth) + ";";
  const int code = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) {
    KLOG_ERROR("rolling back to a savepoint failed: %", sqlite3_errstr(code));
    return false;
  }
  notify_savepoint(savepoint_action::rolled_back);
  return true;
}

void hook_state::statement_failed(sqlite3* db) {
  if (!changed || commit_pending || !sqlite3_get_autocommit(db)) return;
  changed = false;
  notify(false);
}

namespace {
// Removes an entry of a listener map when its handle goes, if the manager still exists.
template <typename Select>
scoped_operation listener_handle(const std::shared_ptr<hook_state>& state, std::uint64_t id, Select select) {
  std::weak_ptr<hook_state> weak = state;
  return scoped_operation([weak, id, select] {
    if (auto locked = weak.lock()) select(*locked).erase(id);
  });
}
}  // namespace

scoped_operation manager_impl::add_table_listener(const std::string& table, table_listener listener) {
  if (!listener) return {};
  const auto id = ++hooks_->next_listener_id;
  hooks_->tables[table].emplace(id, std::make_shared<table_listener>(std::move(listener)));
  return listener_handle(hooks_, id, [table](hook_state& state) -> auto& { return state.tables[table]; });
}

scoped_operation manager_impl::add_savepoint_listener(savepoint_listener listener) {
  if (!listener) return {};
  const auto id = ++hooks_->next_listener_id;
  hooks_->savepoints.emplace(id, std::make_shared<savepoint_listener>(std::move(listener)));
  return listener_handle(hooks_, id, [](hook_state& state) -> auto& { return state.savepoints; });
}

scoped_operation manager_impl::add_transaction_listener(transaction_listener listener) {
  if (!listener) return {};
  const auto id = ++hooks_->next_listener_id;
  hooks_->transactions.emplace(id, std::make_shared<transaction_listener>(std::move(listener)));
  return listener_handle(hooks_, id, [](hook_state& state) -> auto& { return state.transactions; });
}

namespace {

// Row ids below this are kept one bit each (2 MiB at most); larger ones (or a negative id
// of a table without AUTOINCREMENT) in a set, so that one odd id cannot make the bit set
// huge.
constexpr std::uint64_t dense_oid_limit = std::uint64_t{1} << 24;

// The state of one continuous select, shared by its handle and the reports in flight.
struct select_context {
  // The table listener; empty once the select stopped, which tells queued reports to do
  // nothing (their per-row statement is finalized by then).
  scoped_operation listener;
  // Row id n is bit n % 64 of word n / 64.
  std::vector<std::uint64_t> matching;
  std::unordered_set<std::uint64_t> sparse;
  sqlite3_stmt* per_row = nullptr;
  row_callback callback;

  bool marked(std::uint64_t oid) const {
    if (oid >= dense_oid_limit) return sparse.count(oid) != 0;
    const auto word = oid / 64;
    return word < matching.size() && (matching[word] >> (oid % 64) & 1u) != 0;
  }
  void mark(std::uint64_t oid) {
    if (oid >= dense_oid_limit) {
      sparse.insert(oid);
      return;
    }
    const auto word = oid / 64;
    if (matching.size() <= word) matching.resize(word + 1, 0);
    matching[word] |= std::uint64_t{1} << (oid % 64);
  }
  void unmark(std::uint64_t oid) {
    if (oid >= dense_oid_limit) {
      sparse.erase(oid);
      return;
    }
    const auto word = oid / 64;
    if (word < matching.size()) matching[word] &= ~(std::uint64_t{1} << (oid % 64));
  }
};

void report_change(const std::shared_ptr<select_context>& context, action_t action, std::uint64_t oid) {
  if (!context->listener || !context->per_row) return;
  sqlite3_stmt* stmt = context->per_row;
  statement_impl view(stmt, false);
  if (action == action_t::remove) {
    if (!context->marked(oid)) return;
    context->unmark(oid);
    context->callback(action_t::remove, oid, view);
    return;
  }
  sqlite3_reset(stmt);
  int code = sqlite3_bind_int64(stmt, 1, static_cast<sqlite3_int64>(oid));
  if (code != SQLITE_OK) {
    KLOG_ERROR("sqlite3_bind_int64() failed (%)", code);
    return;
  }
  code = sqlite3_step(stmt);
  if (code == SQLITE_ROW) {
    if (action == action_t::update && context->marked(oid)) {
      context->callback(action_t::update, oid, view);
    } else {
      context->mark(oid);
      context->callback(action_t::insert, oid, view);
    }
  } else if (code == SQLITE_DONE) {
    if (context->marked(oid)) {
      context->unmark(oid);
      context->callback(action_t::remove, oid, view);
    }
  } else {
    KLOG_ERROR("sqlite3_step() failed (%)", code);
  }
  // An unfinished statement would keep its read transaction open until the next change.
  if (context->per_row) sqlite3_reset(stmt);
}

}  // namespace

scoped_operation manager_impl::continuous_select(const std::string& columns, const std::string& table,
                                                 const std::string& where, row_callback callback) {
  auto context = std::make_shared<select_context>();
  context->callback = std::move(callback);
  if (!context->callback) return {};

  auto initial = select("SELECT " + columns + " FROM " + table + " " + where + ";");
  while (initial->step()) {
    const auto oid = initial->column_uint64(0);
    context->callback(action_t::insert, oid, *initial);
    context->mark(oid);
  }
  initial.reset();

  const std::string per_row_sql = where.empty()
                                      ? "SELECT " + columns + " FROM " + table + " WHERE oid = ?"
                                      : "SELECT " + columns + " FROM " + table + " " + where + " AND oid = ?";
  sqlite3_stmt* per_row = nullptr;
  // SQLite would stop reading at a NUL and compile a shorter query.
  const int code = db_ && per_row_sql.find('\0') == std::string::npos
                       ? sqlite3_prepare_v2(db_, per_row_sql.c_str(), -1, &per_row, nullptr)
                       : SQLITE_MISUSE;
  if (code != SQLITE_OK || !per_row) {
    KLOG_ERROR("sqlite3_prepare_v2() failed (%)", code);
    sqlite3_finalize(per_row);
    per_row = nullptr;
  } else {
    context->per_row = per_row;
    std::weak_ptr<select_context> weak = context;
    context->listener = add_table_listener(table, [weak](action_t action, std::uint64_t oid, const statement&,
                                                         const statement&) {
      // The re-query waits until the changing statement has returned: no SQL inside the hook.
      if (auto shared = weak.lock()) {
        runloop::shared().dispatch([shared, action, oid] { report_change(shared, action, oid); });
      }
    });
  }
  // Something to hold even when nothing will be reported, so that the caller's handle is
  // valid either way.
  return scoped_operation([context] {
    context->listener.reset();
    sqlite3_finalize(context->per_row);
    context->per_row = nullptr;
  });
}

void manager_impl::retain_statement(std::shared_ptr<statement> stmt) {
  if (stmt) statements_.push_back(std::move(stmt));
}

error_t manager_impl::exec(const std::string& sql) {
  KLOG_CAT(cat::database, "m_db = %, %", static_cast<const void*>(db_), loggable(sql));
  if (!db_) {
    KLOG_ERROR("sqlite3_exec() failed: the database is not open");
    return record(SQLITE_MISUSE);
  }
  // SQLite stops reading at a NUL: the rest of the text would silently not run.
  if (sql.find('\0') != std::string::npos) {
    KLOG_ERROR("sqlite3_exec() failed: the SQL text holds a NUL");
    return record(SQLITE_MISUSE);
  }
  hooks_->settle();
  char* raw_message = nullptr;
  const int code = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &raw_message);
  const std::unique_ptr<char, sqlite_free> message(raw_message);
  KLOG_CAT(cat::database, "exec result code = %(%)", code, sqlite3_errstr(code));
  if (code != SQLITE_OK) {
    KLOG_ERROR("sqlite3_exec() failed: %, %", code, loggable(message ? message.get() : sqlite3_errstr(code)));
    KLOG_ERROR("exec string: %", loggable(sql));
  }
  if (code != SQLITE_OK) hooks_->statement_failed(db_);
  hooks_->settle();
  return record(code);
}

error_t manager_impl::exec_kept(const std::string& sql) {
  std::shared_ptr<statement_impl>& kept = kept_[sql];
  if (!db_ || !kept || !kept->handle()) {
    int code = SQLITE_OK;
    std::shared_ptr<statement> compiled = compile(sql, code);
    // exec() reports what does not compile, and a closed database.
    if (code != SQLITE_OK || !db_) {
      kept.reset();
      return exec(sql);
    }
    kept = std::static_pointer_cast<statement_impl>(compiled);
    statements_.push_back(compiled);
  }
  KLOG_CAT(cat::database, "m_db = %, %", static_cast<const void*>(db_), loggable(sql));
  hooks_->settle();
  int code = sqlite3_step(kept->handle());
  const std::string message = code == SQLITE_DONE || code == SQLITE_ROW ? std::string() : sqlite3_errmsg(db_);
  sqlite3_reset(kept->handle());
  if (code == SQLITE_DONE || code == SQLITE_ROW) code = SQLITE_OK;
  KLOG_CAT(cat::database, "exec result code = %(%)", code, sqlite3_errstr(code));
  if (code != SQLITE_OK) {
    KLOG_ERROR("sqlite3_exec() failed: %, %", code, loggable(message));
    KLOG_ERROR("exec string: %", loggable(sql));
    hooks_->statement_failed(db_);
  }
  hooks_->settle();
  return record(code);
}

sqlite3_stmt* manager_impl::compile_handle(const std::string& sql, int& code) {
  KLOG_CAT(cat::database, "%", loggable(sql));
  sqlite3_stmt* stmt = nullptr;
  if (!db_) {
    code = SQLITE_MISUSE;
  } else if (sql.find('\0') != std::string::npos) {
    code = SQLITE_MISUSE;
  } else if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
    code = SQLITE_TOOBIG;
  } else {
    code = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  }
  return stmt;
}

std::shared_ptr<statement> manager_impl::compile(const std::string& sql, int& code) {
  return std::make_shared<statement_impl>(compile_handle(sql, code), true, hooks_);
}

std::shared_ptr<statement> manager_impl::select(const std::string& sql) {
  std::unique_ptr<statement_impl> stmt = db_ ? select_cache_->take(sql) : nullptr;
  if (!stmt) {
    int code = SQLITE_OK;
    sqlite3_stmt* handle = compile_handle(sql, code);
    // A text that does not compile gives its statement without handle, as always.
    if (!handle) return std::make_shared<statement_impl>(nullptr, true, hooks_);
    stmt = std::make_unique<statement_impl>(handle, true, hooks_);
  } else {
    KLOG_CAT(cat::database, "%", loggable(sql));
  }
  std::weak_ptr<select_cache> cache = select_cache_;
  return std::shared_ptr<statement>(stmt.release(), [cache, sql](statement* given) {
    std::unique_ptr<statement_impl> back(static_cast<statement_impl*>(given));
    const std::shared_ptr<select_cache> kept = cache.lock();
    if (!kept || !back->handle()) return;
    back->recycle();
    kept->give_back(sql, std::move(back));
  });
}

void manager_impl::drop_select_cache() { select_cache_->clear(); }

std::size_t manager_impl::kept_selects() const { return select_cache_->size(); }

std::shared_ptr<statement> manager_impl::prepare(const std::string& sql) {
  int code = SQLITE_OK;
  auto stmt = compile(sql, code);
  record(code);
  return stmt;
}

// Each write of the roles is a transaction of its own: kept compiled, as savepoints are.
error_t manager_impl::begin_transaction() { return exec_kept("BEGIN TRANSACTION;"); }

error_t manager_impl::end_transaction() {
  const error_t result = exec_kept("COMMIT TRANSACTION;");
  // A commit can fail and leave the transaction open (busy, a deferred constraint): give
  // it up, so that the writes that follow do not vanish into it.
  if (result != error_t::ok && in_transaction()) sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
  return result;
}

error_t manager_impl::rollback_transaction() { return exec("ROLLBACK TRANSACTION;"); }

bool manager_impl::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

error_t manager_impl::begin_savepoint() {
  // Outside a transaction SQLite would open one that nobody means to commit.
  if (!in_transaction()) {
    KLOG_ERROR("a savepoint needs an open transaction");
    return error_t::invalid_request;
  }
  const error_t e = exec_kept("SAVEPOINT " + savepoint_name(hooks_->savepoint_depth + 1) + ";");
  if (e != error_t::ok) return e;
  ++hooks_->savepoint_depth;
  hooks_->notify_savepoint(savepoint_action::begin);
  return error_t::ok;
}

error_t manager_impl::release_savepoint() {
  if (!in_transaction() || hooks_->savepoint_depth == 0) return error_t::invalid_request;
  const error_t e = exec_kept("RELEASE " + savepoint_name(hooks_->savepoint_depth) + ";");
  if (e != error_t::ok) return e;
  --hooks_->savepoint_depth;
  hooks_->notify_savepoint(savepoint_action::released);
  return error_t::ok;
}

error_t manager_impl::rollback_savepoint() {
  if (!in_transaction() || hooks_->savepoint_depth == 0) return error_t::invalid_request;
  hooks_->settle();
  if (!hooks_->roll_back_innermost(db_)) return record(SQLITE_ERROR);
  return release_savepoint();
}

expected<int> manager_impl::version() {
  if (!db_) return std::runtime_error("database not open");
  sqlite3_stmt* raw = nullptr;
  int code = sqlite3_prepare_v2(db_, "PRAGMA user_version;", -1, &raw, nullptr);
  statement_impl stmt(raw, true);
  int value = 0;
  if (code == SQLITE_OK) {
    while ((code = sqlite3_step(raw)) == SQLITE_ROW) value = sqlite3_column_int(raw, 0);
  }
  if (code != SQLITE_OK && code != SQLITE_DONE) {
    KLOG_ERROR("reading the user version failed: %", sqlite3_errstr(code));
    return std::runtime_error("user version not readable");
  }
  return value;
}

error_t manager_impl::set_version(int version) {
  return exec("PRAGMA user_version = " + std::to_string(version) + ";");
}

std::uint64_t manager_impl::last_oid() const { return last_oid_; }

std::uint64_t manager_impl::changes() const {
  return db_ ? static_cast<std::uint64_t>(sqlite3_changes64(db_)) : 0;
}

bool manager_impl::close() {
  KLOG_CAT(cat::database, "closing db");
  drop_select_cache();
  for (auto& stmt : statements_) stmt->finalize();
  statements_.clear();
  if (!db_) return true;
  const int code = sqlite3_close(db_);
  if (code != SQLITE_OK) {
    KLOG_ERROR("closing the database failed: %", sqlite3_errstr(code));
    record(code);
    return false;
  }
  db_ = nullptr;
  wipe(key_);
  // The listeners belong to this connection; a reopened one starts without them. A
  // continuous select's handle stays valid and reports nothing more.
  hooks_->tables.clear();
  hooks_->db = nullptr;
  hooks_->changed = false;
  hooks_->commit_pending = false;
  record(SQLITE_OK);
  return true;
}

error_t manager_impl::backup(const std::string& path) {
  // On the run-loop thread a busy source is reported at once rather than waited for.
  return copy_database(db_, key_, path, {}, -1, std::chrono::milliseconds(0), nullptr, 0);
}

error_t manager_impl::backup_database(const std::string& path, const std::vector<std::string>& statements,
                                      int pages_per_step, std::chrono::milliseconds pause,
                                      const std::atomic<bool>& exiting) {
  // 0 pages would step forever without progress.
  if (pages_per_step == 0 || pause.count() < 0) {
    KLOG_ERROR("backup failed: 0 pages per step or a negative pause");
    return error_t::invalid_params;
  }
  return copy_database(db_, key_, path, statements, pages_per_step, pause, &exiting, max_busy_steps);
}

error_t manager_impl::restore() {
  if (!db_) {
    KLOG_ERROR("unable to get backing filename: the database is not open");
    return error_t::database_error;
  }
  const char* name = sqlite3_db_filename(db_, "main");
  if (!name || !*name) {
    KLOG_ERROR("unable to get backing filename: the database is in memory");
    return error_t::database_error;
  }
  // A statement still held elsewhere would make the close fail after the retained ones were
  // finalized; refusing first leaves the manager exactly as it was (but for the select
  // cache, which only saves compiling).
  drop_select_cache();
  std::unordered_set<sqlite3_stmt*> retained;
  for (const auto& stmt : statements_) {
    if (auto* impl = dynamic_cast<statement_impl*>(stmt.get())) retained.insert(impl->handle());
  }
  for (sqlite3_stmt* live = sqlite3_next_stmt(db_, nullptr); live; live = sqlite3_next_stmt(db_, live)) {
    if (!retained.count(live)) {
      KLOG_ERROR("sqlite3_close() failed: %", "a statement of the connection is still alive");
      return error_t::database_error;
    }
  }
  const std::string path = name;
  std::string key = key_;
  // Listeners belong to the manager's users, who expect to keep hearing of changes; close()
  // drops them, so they are carried over the reopening.
  auto tables = hooks_->tables;
  const bool reopened = open_file(path, key, read_only_);
  wipe(key);
  if (!reopened) {
    KLOG_ERROR("restore of % failed", path);
    return error_t::database_error;
  }
  hooks_->tables = std::move(tables);
  return error_t::ok;
}

}  // namespace kavrone::database
