#pragma once
// What the message encoder shares with the value encoder: a check before anything is
// written, so that a refused message leaves no partial record behind.

#include <cstddef>

#include "libipp/value.h"

namespace ipp::detail {

// Whether the value (at this collection depth) fits the wire's 16-bit lengths and the
// nesting limit.
bool writable(const value& v, std::size_t depth) noexcept;
// Value-length and body, without the check.
void write_unchecked(const value& v, writebuf& out);

}  // namespace ipp::detail
