#pragma once
// The last step of a creation whose duplicate look-up found a conflicting stored row: the
// creation is refused with already_exists, and nothing is saved after it.
//
//   if (stmt->advance() == row) existing = olvane::create_object::reject_existing<olvane::user>(stmt, promise);
//
// Run-loop thread only (the statement belongs to the process's database).

#include <cstdint>
#include <utility>

#include "kavrone/any.h"
#include "kavrone/error.h"
#include "kavrone/promise.h"
#include "libolvane/object.h"

namespace olvane::create_object {

// `stmt` stands on the conflicting row (column 0 its oid, column 1 its stored record). The
// row is read as a T, as every typed look-up hands a found row on, and `creation` is
// rejected with already_exists whatever the row holds. Returns the row's oid, which the
// refusal names to the caller; the statement is released.
template <class T>
std::uint64_t reject_existing(statement_ptr stmt, kavrone::promise<kavrone::any>& creation) {
  std::uint64_t oid = 0;
  if (stmt) {
    const T existing(row_oid(*stmt), inflate_row(*stmt));
    oid = existing.oid;
  }
  stmt.reset();
  creation.reject(kavrone::make_error_code(kavrone::error_t::already_exists));
  return oid;
}

}  // namespace olvane::create_object
