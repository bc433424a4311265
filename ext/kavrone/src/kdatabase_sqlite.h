#pragma once
// The SQLite side of kavrone/database.h, shared by the manager and the row-change hook.

#include <sqlite3.h>

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <unordered_map>
#include <memory>
#include <string>
#include <vector>

#include "kavrone/database.h"

namespace kavrone::database {

// The listeners of a manager. Handles reach it weakly, so that one released after the
// manager is gone does nothing.
struct hook_state {
  // table name -> listener id -> listener. Shared pointers let a listener remove itself
  // (or another) while the hook walks the table.
  std::map<std::string, std::map<std::uint64_t, std::shared_ptr<table_listener>>> tables;
  std::map<std::uint64_t, std::shared_ptr<transaction_listener>> transactions;
  std::map<std::uint64_t, std::shared_ptr<savepoint_listener>> savepoints;
  // Savepoints open in the current transaction; the innermost is named after the count.
  std::size_t savepoint_depth = 0;
  std::uint64_t next_listener_id = 0;
  // Row changes seen by the hook, so that a statement can tell whether it changed any.
  std::uint64_t change_count = 0;
  // Rows changed since the last transaction ended.
  bool changed = false;
  // SQLite is committing; final once the connection is back in autocommit mode.
  bool commit_pending = false;

  // The connection whose hooks feed this state; null while closed.
  sqlite3* db = nullptr;

  // Calls the transaction listeners.
  void notify(bool committed);
  // Reports a pending commit once SQLite has finished it (the connection is back in
  // autocommit mode). Called before each statement starts and on the loop after a commit.
  void settle();
  // A statement of the connection failed: in autocommit mode SQLite has undone its changes
  // without calling the rollback hook.
  void statement_failed(sqlite3* db);
  // Calls the savepoint listeners.
  void notify_savepoint(savepoint_action action);
  // Undoes the innermost savepoint's changes, keeping it open; false when SQLite refused.
  bool roll_back_innermost(sqlite3* db);
};

// A compiled statement over an SQLite handle.
class statement_impl final : public statement {
public:
  // `owned`: whether destruction finalizes the handle (false for views the hook lends out).
  // `hooks`: the manager's, told when a writing statement fails.
  statement_impl(sqlite3_stmt* stmt, bool owned, std::weak_ptr<hook_state> hooks = {}) noexcept
      : stmt_(stmt), owned_(owned), hooks_(std::move(hooks)) {}
  statement_impl(const statement_impl&) = delete;
  statement_impl& operator=(const statement_impl&) = delete;
  ~statement_impl() override;

  void finalize() override;
  error_t last_error() const override { return error_; }
  int result_code() const override { return result_code_; }
  // The compiled statement; null once finalized.
  sqlite3_stmt* handle() const noexcept { return stmt_; }
  bool step() override;
  error_t exec_prepared() override;
  error_t reset() override;
  // Back to the state of a statement just compiled (reset, nothing bound, no outcome), for
  // its next user.
  void recycle();

  bool column_bool(unsigned column) const override;
  int column_int(unsigned column) const override;
  std::int64_t column_int64(unsigned column) const override;
  std::uint64_t column_uint64(unsigned column) const override;
  double column_real(unsigned column) const override;
  time_point column_time(unsigned column) const override;
  std::string column_text(unsigned column) const override;
  buffer column_blob(unsigned column) const override;

  bool bind_bool(bool value, int index) override;
  bool bind_bool(bool value, const std::string& name) override;
  bool bind_int(int value, int index) override;
  bool bind_int(int value, const std::string& name) override;
  bool bind_int64(std::int64_t value, int index) override;
  bool bind_int64(std::int64_t value, const std::string& name) override;
  bool bind_uint64(std::uint64_t value, int index) override;
  bool bind_uint64(std::uint64_t value, const std::string& name) override;
  bool bind_real(double value, int index) override;
  bool bind_real(double value, const std::string& name) override;
  bool bind_time(time_point value, int index) override;
  bool bind_time(time_point value, const std::string& name) override;
  bool bind_text(const std::string& value, int index) override;
  bool bind_text(const std::string& value, const std::string& name) override;
  bool bind_blob(buffer& value, int index) override;
  bool bind_blob(buffer& value, const std::string& name) override;

private:
  // The parameter's position, or 0 after recording why there is none.
  int position_of(const std::string& name);
  // Records a bind's outcome.
  bool bound(int code);
  // Clears the outcome; false (recorded) without a handle.
  bool begin_bind();
  // Tells the manager when a writing statement failed, and lets it confirm an earlier commit
  // before this statement starts a new transaction.
  void failed_write();
  void settle_before_step();

  sqlite3_stmt* stmt_;
  bool owned_;
  std::weak_ptr<hook_state> hooks_;
  // hooks_->change_count when the current execution of the statement began.
  std::uint64_t changes_at_start_ = 0;
  int result_code_ = 0;
  error_t error_ = error_t::ok;
};

// A read-only view of one side of the row that the pre-update hook reports; lives on the
// hook's stack for the listener calls. Binds and stepping are refused.
class statement_preupdate final : public statement {
public:
  using accessor_fn = int (*)(sqlite3*, int, sqlite3_value**);
  statement_preupdate(sqlite3* db, int operation, accessor_fn accessor) noexcept
      : db_(db), operation_(operation), accessor_(accessor) {}

  void finalize() override {}
  error_t last_error() const override { return error_t::invalid_request; }
  int result_code() const override { return 0; }
  bool step() override { return false; }
  error_t exec_prepared() override { return error_t::invalid_request; }
  error_t reset() override { return error_t::invalid_request; }

  bool column_bool(unsigned column) const override;
  int column_int(unsigned column) const override;
  std::int64_t column_int64(unsigned column) const override;
  std::uint64_t column_uint64(unsigned column) const override;
  double column_real(unsigned column) const override;
  time_point column_time(unsigned column) const override;
  std::string column_text(unsigned column) const override;
  buffer column_blob(unsigned column) const override;

  bool bind_bool(bool, int) override { return false; }
  bool bind_bool(bool, const std::string&) override { return false; }
  bool bind_int(int, int) override { return false; }
  bool bind_int(int, const std::string&) override { return false; }
  bool bind_int64(std::int64_t, int) override { return false; }
  bool bind_int64(std::int64_t, const std::string&) override { return false; }
  bool bind_uint64(std::uint64_t, int) override { return false; }
  bool bind_uint64(std::uint64_t, const std::string&) override { return false; }
  bool bind_real(double, int) override { return false; }
  bool bind_real(double, const std::string&) override { return false; }
  bool bind_time(time_point, int) override { return false; }
  bool bind_time(time_point, const std::string&) override { return false; }
  bool bind_text(const std::string&, int) override { return false; }
  bool bind_text(const std::string&, const std::string&) override { return false; }
  bool bind_blob(buffer&, int) override { return false; }
  bool bind_blob(buffer&, const std::string&) override { return false; }

private:
  // The column's value, or null when SQLite refuses the access (the missing side of an
  // insert or delete, a column beyond the table's).
  sqlite3_value* value(unsigned column) const;

  sqlite3* db_;
  int operation_;
  accessor_fn accessor_;
};

class manager_impl final : public manager {
public:
  manager_impl();
  manager_impl(const manager_impl&) = delete;
  manager_impl& operator=(const manager_impl&) = delete;
  ~manager_impl() override;

  bool open(const std::string& path, const std::string& key) override;
  bool open_read_only(const std::string& path, const std::string& key) override;
  void set_busy_timeout(std::chrono::milliseconds timeout) override;
  bool is_open() const override { return db_ != nullptr; }
  std::string error_string(int code) const override;
  void retain_statement(std::shared_ptr<statement> stmt) override;
  error_t exec(const std::string& sql) override;
  std::shared_ptr<statement> select(const std::string& sql) override;
  std::shared_ptr<statement> prepare(const std::string& sql) override;
  error_t begin_transaction() override;
  error_t end_transaction() override;
  error_t rollback_transaction() override;
  bool in_transaction() const override;
  error_t begin_savepoint() override;
  error_t release_savepoint() override;
  error_t rollback_savepoint() override;
  expected<int> version() override;
  error_t set_version(int version) override;
  std::uint64_t last_oid() const override;
  std::uint64_t changes() const override;
  bool close() override;
  error_t backup(const std::string& path) override;
  error_t backup_database(const std::string& path, const std::vector<std::string>& statements, int pages_per_step,
                          std::chrono::milliseconds pause, const std::atomic<bool>& exiting) override;
  error_t restore() override;
  bool failed() const override { return failed_; }
  int result_code() const override { return result_code_; }
  void clear_error() override {
    failed_ = false;
    result_code_ = 0;
  }
  scoped_operation add_table_listener(const std::string& table, table_listener listener) override;
  scoped_operation continuous_select(const std::string& columns, const std::string& table, const std::string& where,
                                     row_callback callback) override;
  scoped_operation add_transaction_listener(transaction_listener listener) override;
  scoped_operation add_savepoint_listener(savepoint_listener listener) override;

  // How many compiled statements select() keeps for its next callers.
  std::size_t kept_selects() const;

  // The function given to sqlite3_preupdate_hook, with the manager as context.
  static void preupdate_callback(void* context, sqlite3* db, int operation, const char* database, const char* table,
                                 sqlite3_int64 first_id, sqlite3_int64 second_id);

private:
  // open() and open_read_only().
  bool open_file(const std::string& path, const std::string& key, bool read_only);
  // Records an error-tracking operation's outcome.
  error_t record(int code);
  // Per-connection set-up after every successful open; the row-change hook goes here.
  void on_open();
  // Compiles the first statement of the text; the SQLite code goes to `code`.
  std::shared_ptr<statement> compile(const std::string& sql, int& code);
  sqlite3_stmt* compile_handle(const std::string& sql, int& code);
  // Empties the select cache (its statements finalized), as a close needs.
  void drop_select_cache();
  // exec() of a single statement that runs over and over (a savepoint per row of a batch),
  // compiled once per connection and kept with the retained statements.
  error_t exec_kept(const std::string& sql);
  // Installs or (null) removes the change, commit and rollback hooks.
  void install_hooks(bool on);
  static int commit_callback(void* context);
  static void rollback_callback(void* context);

  std::uint64_t last_oid_ = 0;
  sqlite3* db_ = nullptr;
  // The key db_ was opened with, for copies and restore(); wiped when the connection closes.
  std::string key_;
  // Whether db_ was opened read-only, so that restore() opens it the same way.
  bool read_only_ = false;
  // SQLite's busy time-out of every connection opened, in milliseconds.
  int busy_ms_ = 0;
  bool failed_ = false;
  int result_code_ = SQLITE_OK;
  std::vector<std::shared_ptr<statement>> statements_;
  // exec_kept's statements by text, also in statements_ (close() finalizes them).
  std::map<std::string, std::shared_ptr<statement_impl>> kept_;
  std::shared_ptr<hook_state> hooks_ = std::make_shared<hook_state>();
  // select()'s compiled statements that no caller holds, by text (kdatabase_sqlite.cpp).
  struct select_cache;
  std::shared_ptr<select_cache> select_cache_;
};

}  // namespace kavrone::database
