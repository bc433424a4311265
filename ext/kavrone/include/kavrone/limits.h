#pragma once
// Bounds shared by the readers and writers of outside data, so that text or bytes from a
// peer cannot exhaust the stack or the heap.

#include <cstddef>

namespace kavrone {

// The deepest nesting of arrays and objects that a value may have on the wire. yajl's
// generator refuses the 128th level, so a deeper value could not be written back as JSON;
// the readers refuse deeper input with their parse error.
inline constexpr std::size_t max_nesting_depth = 127;

}  // namespace kavrone
