#pragma once
// The SQLite side of kavrone/database.h, shared by the manager and the row-change hook.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kavrone/database.h"

namespace kavrone::database {

// A compiled statement over an SQLite handle.
class statement_impl final : public statement {
public:
  // `owned`: whether destruction finalizes the handle (false for views the hook lends out).
  statement_impl(sqlite3_stmt* stmt, bool owned) noexcept : stmt_(stmt), owned_(owned) {}
  statement_impl(const statement_impl&) = delete;
  statement_impl& operator=(const statement_impl&) = delete;
  ~statement_impl() override;

  void finalize() override;
  error_t last_error() const override { return error_; }
  int result_code() const override { return result_code_; }
  bool step() override;
  error_t exec_prepared() override;
  error_t reset() override;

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

  sqlite3_stmt* stmt_;
  bool owned_;
  int result_code_ = 0;
  error_t error_ = error_t::ok;
};

class manager_impl final : public manager {
public:
  manager_impl();
  manager_impl(const manager_impl&) = delete;
  manager_impl& operator=(const manager_impl&) = delete;
  ~manager_impl() override;

  bool open(const std::string& path, const std::string& key) override;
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
  expected<int> version() override;
  error_t set_version(int version) override;
  std::uint64_t last_oid() const override;
  bool close() override;
  bool failed() const override { return failed_; }
  int result_code() const override { return result_code_; }
  void clear_error() override {
    failed_ = false;
    result_code_ = 0;
  }

private:
  // Records an error-tracking operation's outcome.
  error_t record(int code);
  // Per-connection set-up after every successful open; the row-change hook goes here.
  void on_open();
  // Compiles the first statement of the text; the SQLite code goes to `code`.
  std::shared_ptr<statement> compile(const std::string& sql, int& code);

  std::uint64_t last_oid_ = 0;
  sqlite3* db_ = nullptr;
  bool failed_ = false;
  int result_code_ = SQLITE_OK;
  std::vector<std::shared_ptr<statement>> statements_;
};

}  // namespace kavrone::database
