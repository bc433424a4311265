// The database manager and compiled statements over SQLCipher.
#include "kdatabase_sqlite.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <limits>
#include <mutex>
#include <ostream>
#include <stdexcept>

#include "kavrone/any.h"
#include "kavrone/log.h"
#include "kavrone/log_categories.h"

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
  result_code_ = sqlite3_step(stmt_);
  if (result_code_ == SQLITE_ROW) {
    error_ = error_t::ok;
    return true;
  }
  error_ = (result_code_ == SQLITE_DONE || result_code_ == SQLITE_OK) ? error_t::ok : error_t::database_error;
  return false;
}

error_t statement_impl::exec_prepared() {
  if (!stmt_) return error_ = error_t::uninitialized;
  const int code = sqlite3_step(stmt_);
  // The detail text (which constraint failed) lives on the connection until the reset.
  const std::string detail = sqlite3_errmsg(sqlite3_db_handle(stmt_));
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  error_t result = error_t::ok;
  if (code != SQLITE_ROW && code != SQLITE_DONE && code != SQLITE_OK) {
    KLOG_ERROR("% (%)", sqlite3_errstr(code), detail);
    result = error_t::database_error;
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

time_point statement_impl::column_time(unsigned column) const {
  const std::int64_t seconds = column_int64(column);
  std::int64_t count = 0;
  // A stored value beyond the range of ticks saturates rather than overflowing.
  if (__builtin_mul_overflow(seconds, ticks_per_second, &count)) {
    count = seconds < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return time_point(ticks(count));
}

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
// manager_impl

manager& manager::instance() {
  static manager_impl the_manager;
  return the_manager;
}

std::unique_ptr<manager> manager::create() { return std::make_unique<manager_impl>(); }

manager_impl::manager_impl() {
  // SQLite accepts its log callback only before it initialises itself, so this comes
  // before any other SQLite call of the library; a refusal changes nothing else.
  static std::once_flag configured;
  std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_LOG, &log_callback, nullptr); });
}

manager_impl::~manager_impl() {
  // No logging: this may run during static destruction, after the log facility.
  for (auto& stmt : statements_) stmt->finalize();
  // The _v2 form defers the close until statements that outlive the manager are gone.
  if (db_) sqlite3_close_v2(db_);
}

error_t manager_impl::record(int code) {
  result_code_ = code;
  failed_ = code != SQLITE_OK;
  return failed_ ? error_t::database_error : error_t::ok;
}

std::string manager_impl::error_string(int code) const { return sqlite3_errstr(code); }

bool manager_impl::open(const std::string& path, const std::string& key) {
  KLOG_CAT(cat::database, "opening %", path);
  if (db_ && !close()) return false;
  // A NUL would silently open a shorter path.
  if (path.find('\0') != std::string::npos) {
    KLOG_ERROR("sqlite3_open() failed: the path holds a NUL");
    record(SQLITE_CANTOPEN);
    return false;
  }

  // The file holds every secret of the site: it is created private before SQLite opens it
  // (SQLite gives its journals the database file's mode).
  if (!is_memory_path(path)) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }

  sqlite3* db = nullptr;
  int code = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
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
  record(SQLITE_OK);
  on_open();
  return true;
}

void manager_impl::on_open() {
  // The row-change hook is installed here, next to the per-connection pragmas.
  sqlite3_exec(db_, "PRAGMA foreign_keys = ON;", nullptr, nullptr, nullptr);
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
  char* raw_message = nullptr;
  const int code = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &raw_message);
  const std::unique_ptr<char, sqlite_free> message(raw_message);
  KLOG_CAT(cat::database, "exec result code = %(%)", code, sqlite3_errstr(code));
  if (code != SQLITE_OK) {
    KLOG_ERROR("sqlite3_exec() failed: %, %", code, loggable(message ? message.get() : sqlite3_errstr(code)));
    KLOG_ERROR("exec string: %", loggable(sql));
  }
  return record(code);
}

std::shared_ptr<statement> manager_impl::compile(const std::string& sql, int& code) {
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
  return std::make_shared<statement_impl>(stmt, true);
}

std::shared_ptr<statement> manager_impl::select(const std::string& sql) {
  int code = SQLITE_OK;
  return compile(sql, code);
}

std::shared_ptr<statement> manager_impl::prepare(const std::string& sql) {
  int code = SQLITE_OK;
  auto stmt = compile(sql, code);
  record(code);
  return stmt;
}

error_t manager_impl::begin_transaction() { return exec("BEGIN TRANSACTION;"); }

error_t manager_impl::end_transaction() {
  const error_t result = exec("COMMIT TRANSACTION;");
  // A commit can fail and leave the transaction open (busy, a deferred constraint): give
  // it up, so that the writes that follow do not vanish into it.
  if (result != error_t::ok && in_transaction()) sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
  return result;
}

error_t manager_impl::rollback_transaction() { return exec("ROLLBACK TRANSACTION;"); }

bool manager_impl::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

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

std::uint64_t manager_impl::last_oid() const {
  if (db_) {
    const auto id = sqlite3_last_insert_rowid(db_);
    if (id != 0) return static_cast<std::uint64_t>(id);
  }
  return last_oid_;
}

bool manager_impl::close() {
  KLOG_CAT(cat::database, "closing db");
  for (auto& stmt : statements_) stmt->finalize();
  statements_.clear();
  if (!db_) return true;
  last_oid_ = last_oid();
  const int code = sqlite3_close(db_);
  if (code != SQLITE_OK) {
    KLOG_ERROR("closing the database failed: %", sqlite3_errstr(code));
    record(code);
    return false;
  }
  db_ = nullptr;
  record(SQLITE_OK);
  return true;
}

}  // namespace kavrone::database
