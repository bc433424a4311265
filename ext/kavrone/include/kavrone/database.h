#pragma once
// The process's SQL database: one connection owned by the manager, compiled statements with
// typed binds and getters, and the base of objects stored as rows.
//
// Values from outside always travel as bound parameters; the formatting select/exec exist
// only for SQL built from constants (table names of the fixed class list, integers).
//
//   auto& db = kavrone::database::manager::instance();
//   db.open(path, key);
//   auto insert = db.prepare("INSERT INTO host(name) VALUES (@name);");
//   insert->bind_text(name, "@name");
//   if (insert->exec_prepared() != kavrone::error_t::ok) report(db.error_string(insert->result_code()));
//
// Everything here runs on the run-loop thread. The connection is opened in SQLite's
// serialized mode, so that a later backup thread may read it through SQLite's backup
// interface from its own connection.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "kavrone/buffer.h"
#include "kavrone/error.h"
#include "kavrone/expected.h"
#include "kavrone/format.h"
#include "kavrone/scoped_operation.h"

namespace kavrone {

class any;

namespace database {

// A change of a row.
enum class action_t : std::uint8_t { insert = 0, update = 1, remove = 2 };
// "insert", "update", "remove"; any other value writes nothing.
std::ostream& operator<<(std::ostream& os, action_t action);

// System-clock time in ticks of 100 ns. Columns hold whole seconds.
using ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
using time_point = std::chrono::time_point<std::chrono::system_clock, ticks>;

// One compiled SQL statement. Column indexes are 0-based, parameter indexes 1-based,
// parameter names carry their prefix ("@oid"). Binds take the value first, the position
// second, and return false on failure with last_error() saying why: uninitialized (no
// compiled statement), invalid_params (no parameter of that name) or database_error (SQLite
// refused). Getters on a statement without a compiled handle return zero values.
// Used from one thread at a time.
class statement {
public:
  // What advance() found.
  enum class step_result { row, done, error };

  virtual ~statement() = default;

  // Drops the compiled statement; later calls behave as for one that never compiled.
  // Harmless when repeated.
  virtual void finalize() = 0;
  // Outcome of the last step, exec_prepared, reset or bind.
  virtual error_t last_error() const = 0;
  // SQLite's result code of the last step, exec_prepared or bind (reset stores 0).
  virtual int result_code() const = 0;
  // True while a row is available. False at the end and on failure: tell them apart with
  // last_error(), or use advance().
  virtual bool step() = 0;
  // One step for a statement that returns no rows, then reset with all parameters NULL,
  // ready for reuse. ok, uninitialized or database_error (logged with SQLite's text).
  virtual error_t exec_prepared() = 0;
  // Back to before the first row with all parameters NULL. ok or uninitialized.
  virtual error_t reset() = 0;

  virtual bool column_bool(unsigned column) const = 0;
  virtual int column_int(unsigned column) const = 0;
  virtual std::int64_t column_int64(unsigned column) const = 0;
  // The stored signed integer's bits.
  virtual std::uint64_t column_uint64(unsigned column) const = 0;
  virtual double column_real(unsigned column) const = 0;
  // Stored seconds as ticks.
  virtual time_point column_time(unsigned column) const = 0;
  // Every byte of the text, NULs included; NULL gives "".
  virtual std::string column_text(unsigned column) const = 0;
  // A copy of the bytes; NULL or no bytes give an empty buffer.
  virtual buffer column_blob(unsigned column) const = 0;

  virtual bool bind_bool(bool value, int index) = 0;
  virtual bool bind_bool(bool value, const std::string& name) = 0;
  virtual bool bind_int(int value, int index) = 0;
  virtual bool bind_int(int value, const std::string& name) = 0;
  virtual bool bind_int64(std::int64_t value, int index) = 0;
  virtual bool bind_int64(std::int64_t value, const std::string& name) = 0;
  // Stored as the signed integer with the same bits.
  virtual bool bind_uint64(std::uint64_t value, int index) = 0;
  virtual bool bind_uint64(std::uint64_t value, const std::string& name) = 0;
  virtual bool bind_real(double value, int index) = 0;
  virtual bool bind_real(double value, const std::string& name) = 0;
  // Stored as whole seconds, truncated toward zero.
  virtual bool bind_time(time_point value, int index) = 0;
  virtual bool bind_time(time_point value, const std::string& name) = 0;
  // The whole text by its length, NULs included.
  virtual bool bind_text(const std::string& value, int index) = 0;
  virtual bool bind_text(const std::string& value, const std::string& name) = 0;
  // Takes the bytes over: a non-empty buffer is left empty (also when SQLite refuses them);
  // an empty one binds NULL and keeps what it holds. A name that is not found leaves the
  // buffer untouched.
  virtual bool bind_blob(buffer& value, int index) = 0;
  virtual bool bind_blob(buffer& value, const std::string& name) = 0;

  // step() with its failure kept apart from the end of the rows.
  step_result advance() {
    if (step()) return step_result::row;
    return last_error() == error_t::ok ? step_result::done : step_result::error;
  }
};

// Called inside the step that changes a row of its table, before SQLite writes the change,
// with the row id (the deleted row's for remove, the row's id after the change otherwise)
// and read-only views of the row before and after it. The old view is readable for update
// and remove, the new one for insert and update; a getter on the other returns the zero
// value. Column indexes are positions in the table's definition. The views live for the
// call only. A listener must not run SQL on the connection: it reads the views and queues
// work. The change is not final until the transaction listeners hear of its commit.
using table_listener =
    std::function<void(action_t action, std::uint64_t oid, const statement& old_row, const statement& new_row)>;

// A continuous select's report: `row` is the select's row (column 0 the row id) for insert
// and update; for remove it holds no row and the row id alone tells which one left.
using row_callback = std::function<void(action_t action, std::uint64_t oid, statement& row)>;

// The end of a transaction that changed rows: true once its changes are committed, false
// when they were rolled back (they never happened). Explicit transactions and statements
// in autocommit mode alike. A rollback is reported as SQLite makes it; a commit when the
// next statement starts or on the next turn of the run loop, whichever comes first. Like a
// table listener it may be called inside a step, so it must not run SQL.
using transaction_listener = std::function<void(bool committed)>;

// What became of a savepoint inside a transaction. Savepoints nest: `rolled_back` and
// `released` concern the innermost open one. A rolled-back savepoint stays open (its rows
// changed since it began never happened, so what a listener queued since then is to be
// dropped); `released` closes it, its changes now part of the enclosing one. The end of the
// transaction ends every savepoint without a report of its own. Like a table listener it may
// be called inside a step, so it must not run SQL.
enum class savepoint_action : std::uint8_t { begin = 0, rolled_back = 1, released = 2 };
using savepoint_listener = std::function<void(savepoint_action action)>;

// The base of objects stored as one row of their class's table.
class object {
public:
  virtual ~object() = default;
  // Sets "table" and "oid" in `value` (made an object first), replacing earlier values.
  // Derived classes call it, then add their own members.
  virtual void deflate(any& value) const;
  // The object's table; the reference outlives the call.
  virtual const std::string& table() const = 0;

  // Row id in the table; 0 until first stored.
  std::uint64_t oid = 0;
  // Whether the object differs from what was last stored.
  bool changed = true;
};

// Each single quote written twice, for a text placed inside a quoted SQL literal built from
// constants. Values from outside are bound instead.
std::string sql_escape(std::string_view text);

// The gateway to the process's database. Failures of open, exec (and the transaction
// calls), prepare, close and set_version are recorded in failed()/result_code(); SQLite
// failures come back as database_error.
class manager {
public:
  virtual ~manager() = default;

  // The process-wide manager, created on first use (thread-safe); lives until exit.
  static manager& instance();
  // A manager of its own, for tools and tests; the process's database goes through
  // instance().
  static std::unique_ptr<manager> create();

  // Opens (creating when missing) the UTF-8 database file at `path`, or a private
  // in-memory database for ":memory:". A non-empty key encrypts the file; the key goes to
  // the codec, never into SQL or a log, and is checked by reading the schema, so a wrong
  // key fails here. The file is never opened through a symbolic link at its name, nor at the
  // name of a journal, WAL or shared-memory file beside it: that fails with result code 14
  // (SQLITE_CANTOPEN), logged. A new file gets mode 0600, an existing one is set to 0600, and
  // the side files SQLite creates take that mode. Foreign keys are turned on. An open manager
  // is closed first. On failure the manager stays closed and the error state is set.
  virtual bool open(const std::string& path, const std::string& key = {}) = 0;
  // Opens the existing database file at `path` for reading only (SQLite's read-only mode),
  // unlocked with `key` as open() does: nothing is created, and the file's mode, content and
  // side files stay as they are, so another process may keep writing it meanwhile. A missing
  // path, a symbolic link at its name or at a side file's, or anything but a regular file
  // fails with result code 14 (SQLITE_CANTOPEN), logged. Every write then fails with
  // SQLite's read-only error. Otherwise as open().
  virtual bool open_read_only(const std::string& path, const std::string& key = {}) = 0;
  // How long a statement waits for a lock that another connection to the same file holds
  // before it fails as busy; 0 (the default) fails at once. Applies to the open connection
  // and to every later open of this manager. A waiting statement blocks its thread.
  virtual void set_busy_timeout(std::chrono::milliseconds timeout) = 0;
  virtual bool is_open() const = 0;
  // SQLite's English text for a result code.
  virtual std::string error_string(int code) const = 0;
  // Keeps a statement until close(), which finalizes it.
  virtual void retain_statement(std::shared_ptr<statement> stmt) = 0;
  // Runs every statement of the text in order, stopping at the first failure (earlier
  // statements keep their effect). ok or database_error; an empty text is ok.
  virtual error_t exec(const std::string& sql) = 0;
  // Compiles the first statement of the text. A text that does not compile gives a
  // statement without handle (uninitialized on use); the error state is left alone. A
  // statement let go is reset (its lock released, nothing bound) and kept for the next
  // select of the same text, which then skips the compiling; close() finalizes those kept.
  virtual std::shared_ptr<statement> select(const std::string& sql) = 0;
  // As select, and records the outcome in the error state.
  virtual std::shared_ptr<statement> prepare(const std::string& sql) = 0;

  // Transactions do not nest. A failed commit rolls back whatever SQLite left open, so
  // later writes never land in a forgotten transaction. Prefer the transaction guard.
  virtual error_t begin_transaction() = 0;
  virtual error_t end_transaction() = 0;
  // Abandons the open transaction; database_error when none is open.
  virtual error_t rollback_transaction() = 0;
  // Whether a transaction is open (SQLite may have ended one itself after a failure).
  virtual bool in_transaction() const = 0;
  // A savepoint inside the open transaction, so that part of it can be undone alone: a
  // failing prepared statement that had changed rows then undoes only the innermost
  // savepoint's work (reported as rolled_back) instead of the whole transaction. Outside a
  // transaction begin_savepoint gives invalid_request; release and rollback concern the
  // innermost savepoint and give invalid_request when none is open. rollback_savepoint
  // undoes the savepoint's changes and releases it. Prefer the savepoint guard.
  virtual error_t begin_savepoint() = 0;
  virtual error_t release_savepoint() = 0;
  virtual error_t rollback_savepoint() = 0;

  // The schema version kept in the database's user version. Without a value when the
  // database cannot be read (closed, wrong key, corrupt).
  virtual expected<int> version() = 0;
  virtual error_t set_version(int version) = 0;

  // Row id of the most recent row change in the main database (for an insert, the new
  // row's id); kept across close() and a later open().
  virtual std::uint64_t last_oid() const = 0;
  // Rows that the most recent INSERT, UPDATE or DELETE statement changed (0 while closed):
  // an UPDATE that found no row tells itself apart from one that did.
  virtual std::uint64_t changes() const = 0;

  // Calls `listener` for every change of a row of `table` in the main database (the name
  // compared exactly, letter case included) until the last copy of the handle is released
  // or a successful close(). Listeners of one table are called in registration order. An
  // empty listener registers nothing and gives the empty handle.
  virtual scoped_operation add_table_listener(const std::string& table, table_listener listener) = 0;
  // Reports first every row of "SELECT columns FROM table where" as insert, in the call;
  // then, on the run loop after each changing statement has returned, each row that starts
  // to match (insert), changes while matching (update) or stops matching (remove). The
  // first column must be the table's oid; `where` is empty or starts with "WHERE" and, like
  // the formatting select, is built from constants only. Active until the last copy of the
  // handle is released; a report already queued then is dropped. A where that does not
  // compile is logged, and the handle reports nothing. An empty callback gives the empty
  // handle. While the handle lives the connection cannot be closed (close() fails).
  virtual scoped_operation continuous_select(const std::string& columns, const std::string& table,
                                             const std::string& where, row_callback callback) = 0;
  // Tells `listener` how each transaction that changed rows ended, until the last copy of
  // the handle is released. A commit is reported once SQLite has made it (a commit that
  // fails and is rolled back is reported as a rollback only). A prepared statement that
  // fails inside a transaction after it changed rows rolls the whole transaction back (it
  // is logged and reported), since its rows were already announced; exec() does not, so a
  // failing exec inside a transaction wants a rollback from its caller.
  virtual scoped_operation add_transaction_listener(transaction_listener listener) = 0;
  // Tells `listener` of every savepoint's begin, roll-back and release, until the last copy
  // of the handle is released.
  virtual scoped_operation add_savepoint_listener(savepoint_listener listener) = 0;
  // Finalizes the retained statements and closes the connection. False (connection kept)
  // while a statement made by select or prepare and not retained is still alive. True on a
  // closed manager.
  virtual bool close() = 0;

  // Copies the open database, every page in one step of SQLite's backup interface, into the
  // file at `path`: a new file is created with mode 0600, an existing one is overwritten and
  // set to 0600; a symbolic link at the path or at its journal's name is refused. The copy of an encrypted database is encrypted with the same key, so only
  // that key opens it. ok once SQLite reports the copy done; otherwise database_error
  // (logged, never with the key), also when the manager is closed, the path is the
  // database's own file or the source stays busy. A file that the call created is removed
  // again on failure. The connection, error state and listeners are left alone.
  virtual error_t backup(const std::string& path) = 0;
  // Copies the open database into `path` as backup() does, `pages_per_step` pages at a time
  // (negative: all at once; 0 gives invalid_params), sleeping `pause` between steps so that
  // writers on the run-loop thread keep their turn; their changes during the copy reach the
  // copy. `statements` run on the copy's connection (after the key) before the copy starts.
  // Once `exiting` is set the remaining steps run without pauses, and a source that is busy
  // then ends the copy with database_error; a source busy for many steps in a row does so
  // too. The one call that may run on a thread of its own: it uses a connection of its own
  // for the copy and reads the manager's connection only through SQLite, which serializes
  // it with the run-loop thread's work. The manager must stay open, and must not be
  // reopened, until the call returns.
  virtual error_t backup_database(const std::string& path, const std::vector<std::string>& statements,
                                  int pages_per_step, std::chrono::milliseconds pause,
                                  const std::atomic<bool>& exiting) = 0;
  // Closes the connection and opens the same file again through open(), with the key it was
  // opened with: the foreign-key setting and the row-change hook come back, and table and
  // transaction listeners registered before keep hearing of changes. database_error
  // (logged) when the manager is closed or holds an in-memory database (which would come
  // back empty); when a statement made by select or prepare and not retained is still
  // alive the connection is kept open and usable. The error state is that of close/open.
  virtual error_t restore() = 0;

  virtual bool failed() const = 0;
  virtual int result_code() const = 0;
  virtual void clear_error() = 0;

  // The SQL text built with kavrone::printf ("%%" for a literal "%"); arguments go in
  // unquoted. Throws std::runtime_error or std::logic_error when the arguments do not
  // match the placeholders. A text without arguments goes to the plain overloads.
  template <typename Arg, typename... Args>
  std::shared_ptr<statement> select(const char* format, const Arg& first, const Args&... rest) {
    return select(format_sql(format, first, rest...));
  }
  template <typename Arg, typename... Args>
  error_t exec(const char* format, const Arg& first, const Args&... rest) {
    return exec(format_sql(format, first, rest...));
  }

private:
  template <typename... Args>
  static std::string format_sql(const char* format, const Args&... args) {
    std::ostringstream os;
    kavrone::printf(os, format, args...);
    return os.str();
  }
};

// Keeps a transaction open for a scope: rolled back when the scope ends without commit().
//
//   kavrone::database::transaction tx(db);
//   if (!tx) return tx.error();
//   ... writes ...
//   return tx.commit();
class transaction {
public:
  explicit transaction(manager& db) : db_(db), error_(db.begin_transaction()), open_(error_ == error_t::ok) {}
  transaction(const transaction&) = delete;
  transaction& operator=(const transaction&) = delete;
  ~transaction() {
    if (open_ && db_.in_transaction()) db_.rollback_transaction();
  }

  // Whether the transaction began.
  explicit operator bool() const noexcept { return open_; }
  // Why it did not begin, or why commit failed.
  error_t error() const noexcept { return error_; }
  // Ends the transaction; on failure nothing stays open. uninitialized when it never
  // began or was already ended.
  error_t commit() {
    if (!open_) return error_t::uninitialized;
    open_ = false;
    error_ = db_.end_transaction();
    return error_;
  }

private:
  manager& db_;
  error_t error_;
  bool open_;
};

// Keeps a savepoint open for a scope inside a transaction: its changes are undone when the
// scope ends without release(), and the transaction goes on.
//
//   kavrone::database::savepoint sp(db);
//   if (!sp) return sp.error();
//   ... writes ...
//   return sp.release();
class savepoint {
public:
  explicit savepoint(manager& db) : db_(db), error_(db.begin_savepoint()), open_(error_ == error_t::ok) {}
  savepoint(const savepoint&) = delete;
  savepoint& operator=(const savepoint&) = delete;
  ~savepoint() {
    if (open_) db_.rollback_savepoint();
  }

  // Whether the savepoint began.
  explicit operator bool() const noexcept { return open_; }
  // Why it did not begin, or why release failed.
  error_t error() const noexcept { return error_; }
  // Keeps its changes in the enclosing transaction. uninitialized when it never began or
  // was already released.
  error_t release() {
    if (!open_) return error_t::uninitialized;
    open_ = false;
    error_ = db_.release_savepoint();
    return error_;
  }

private:
  manager& db_;
  error_t error_;
  bool open_;
};

}  // namespace database
}  // namespace kavrone
