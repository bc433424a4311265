/*
 * Holds the helpers shared by the queries: decoding stored rows, making text fit for SQL, and
 * preparing statements with their parameters bound.
 */
#include "libolvane/query.h"

#include <variant>

#include "kavrone/buffer.h"
#include "kavrone/mpack.h"

namespace olvane {

// Column 1 must be the blob, as in a select that begins with oid,deflated.
kavrone::any inflate_row(const kavrone::database::statement& stmt) { return inflate_row_bytes(stmt.column_blob(1)); }

kavrone::any inflate_row_bytes(const kavrone::buffer& bytes) {
  if (bytes.size() == 0) return {};
  return kavrone::mpack::inflate(bytes);
}

// A value such as 50%_a becomes 50\%\_a and matches literally, provided the query names the
// backslash in its ESCAPE clause.
std::string like_escape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

// Accepts ASCII letters, digits and underscores with no digit in front: a1 passes, 1a and the
// empty string do not.
bool is_identifier(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

namespace query::detail {

kavrone::error_t prepare(const std::string& sql, const std::vector<sql_param>& params, statement_ptr& out) {
  out = kavrone::database::manager::instance().select(sql);
  if (!out) return kavrone::error_t::uninitialized;
  // SQL parameters count from 1, so params must follow the order of the question marks.
  int index = 1;
  for (const auto& param : params) {
    const bool bound = std::visit(
        [&](const auto& value) {
          using V = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<V, std::int64_t>) {
            return out->bind_int64(value, index);
          } else if constexpr (std::is_same_v<V, std::uint64_t>) {
            return out->bind_uint64(value, index);
          } else {
            return out->bind_text(value, index);
          }
        },
        param);
    if (!bound) return out->last_error();
    ++index;
  }
  return kavrone::error_t::ok;
}

}  // namespace query::detail

}  // namespace olvane
