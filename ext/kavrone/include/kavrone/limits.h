#pragma once
// Bounds shared by the readers and writers of outside data, so that text or bytes from a
// peer cannot exhaust the stack or the heap.

#include <cstddef>

namespace kavrone {

// The deepest nesting of arrays and objects that a value may have on the wire. yajl's
// generator refuses the 128th level, so a deeper value could not be written back as JSON;
// the readers refuse deeper input with their parse error.
inline constexpr std::size_t max_nesting_depth = 127;

inline constexpr std::size_t default_max_document_size = std::size_t{64} << 20;

// The largest document the JSON and msgpack readers take from outside, in bytes; 64 MiB
// unless set otherwise. A document is refused with the reader's parse error when either
//  - the input it spans passes the limit: its text, counted from the end of the previous
//    value of the stream (white space between values counts toward the next one), which
//    also bounds what yajl buffers of a token split over many chunks; or
//  - the value built from it would pass the limit: every value counts sizeof(any), every
//    member its key and the room of its node, every string and blob its bytes. Many small
//    values add up like one large one: a flat array of 2-byte numbers holds 32 bytes for
//    each of them.
// The JSON parser reads the setting when it is made and whenever it starts afresh (after a
// parse error or reset()); the msgpack reader at every call. Any thread may set it.
std::size_t max_document_size() noexcept;
// 0 is taken as 1: nothing at all would be no setting.
void set_max_document_size(std::size_t bytes) noexcept;

}  // namespace kavrone
