#pragma once
// Typed reads of persistent objects. A query is a fixed SQL text with "?" parameters; the
// values travel as bound parameters, never inside the text. Each row (column 0 the oid,
// column 1 the msgpack record) becomes a T through T's constructor from (oid, record) and is
// handed to the callable inside the call, while the statement is open.
//
//   auto found = olvane::query::first_row<host>(
//       "SELECT oid,deflated FROM host WHERE name = ?;", {name}, [&](const host& h) { ... });
//   if (found.failed()) return found.error;   // the database failed: not "no such host"
//   if (!found) ...                           // no such host
//
// Runs on the run-loop thread, which owns the database connection.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/buffer.h"
#include "kavrone/database.h"
#include "kavrone/error.h"

namespace olvane {

using statement_ptr = std::shared_ptr<kavrone::database::statement>;

// One bound value of a query, given in the order of the "?" in the text.
using sql_param = std::variant<std::int64_t, std::uint64_t, std::string>;

// What a query did: how many objects reached the callable, and the failure that stopped it
// (a statement that did not compile, a step that failed, a bad argument). A failure is never
// an empty result: callers that decide on "not found" check failed() first.
struct query_result {
  std::size_t delivered = 0;
  kavrone::error_t error = kavrone::error_t::ok;

  bool failed() const noexcept { return error != kavrone::error_t::ok; }
  // Something was found (and the query did not fail).
  explicit operator bool() const noexcept { return !failed() && delivered > 0; }
};

// Column 0 of the current row as an unsigned 64-bit oid.
inline std::uint64_t row_oid(const kavrone::database::statement& stmt) { return stmt.column_uint64(0); }
// Column 1 of the current row decoded from msgpack; NULL, empty or undecodable bytes give null.
kavrone::any inflate_row(const kavrone::database::statement& stmt);
// The same decoding of column 1's bytes read already.
kavrone::any inflate_row_bytes(const kavrone::buffer& bytes);

// `value` with "\", "%" and "_" escaped by "\", so that `LIKE ? ESCAPE '\'` matches only the
// value itself (ASCII letter case still ignored, as LIKE does).
std::string like_escape(std::string_view value);
// Whether `name` may stand in SQL text as a table or column name: [A-Za-z_][A-Za-z0-9_]*.
bool is_identifier(std::string_view name);

namespace query {

namespace detail {
// Compiles `sql` on the process's database and binds `params` to ?1..?n. On failure the
// error is returned and `out` may hold a statement that must not be stepped.
kavrone::error_t prepare(const std::string& sql, const std::vector<sql_param>& params, statement_ptr& out);
}  // namespace detail

// Up to `limit` rows (0: all), each handed to `deliver`, which returns true to stop. The row
// is the caller's to keep: `deliver` may take it as `T&` and move it away (a table read into
// a container then copies no object).
template <class T, class Deliver>
query_result run(const std::string& sql, const std::vector<sql_param>& params, std::size_t limit, Deliver&& deliver) {
  query_result result;
  statement_ptr stmt;
  result.error = detail::prepare(sql, params, stmt);
  if (result.failed()) return result;
  while (limit == 0 || result.delivered < limit) {
    switch (stmt->advance()) {
      case kavrone::database::statement::step_result::done:
        return result;
      case kavrone::database::statement::step_result::error:
        result.error = stmt->last_error();
        return result;
      case kavrone::database::statement::step_result::row:
        break;
    }
    const kavrone::any record = inflate_row(*stmt);
    T row(row_oid(*stmt), record);
    ++result.delivered;
    if (deliver(row)) break;
  }
  return result;
}

// The first row only: delivered is 1 when `f` was called.
template <class T, class F>
query_result first_row(const std::string& sql, const std::vector<sql_param>& params, F f) {
  return run<T>(sql, params, 1, [&](const T& object) {
    f(object);
    return true;
  });
}

// Every row, in the database's order (the text's ORDER BY where it has one).
template <class T, class F>
query_result every_row(const std::string& sql, const std::vector<sql_param>& params, F f) {
  return run<T>(sql, params, 0, [&](T& object) {
    f(object);
    return false;
  });
}

// Rows offered to `p` until it accepts one: delivered is 1 when it did, 0 when it accepted
// none (delivered counts accepted rows only).
template <class T, class P>
query_result first_accepted(const std::string& sql, const std::vector<sql_param>& params, P p) {
  bool accepted = false;
  query_result result = run<T>(sql, params, 0, [&](const T& object) { return accepted = static_cast<bool>(p(object)); });
  result.delivered = accepted ? 1 : 0;
  return result;
}

}  // namespace query

}  // namespace olvane
