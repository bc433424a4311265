#pragma once
// MessagePack bytes of a kavrone::any: the stored form of persistent objects and the frames
// of the msgpack-RPC connection. The byte level is msgpack-cxx; this is the mapping around it.
//
// Writing: null -> nil, boolean -> bool, integer -> the shortest int/uint form (uint forms
// for every value >= 0), real -> float 64 (never float 32), string -> str with its bytes as
// they are (no UTF-8 check), blob -> bin, array -> array, object -> map with str keys.
//
// Reading: every integer form gives an integer (a uint 64 above INT64_MAX wraps to a
// negative one), float 32 and 64 give a real, ext gives null, a map needs str keys (the
// first of two equal keys wins). Input from outside is bounded: containers nested deeper
// than max_nesting_depth, lengths that the input's size cannot hold, and a value that would
// build more than max_document_size (limits.h: one byte of input can make a 32-byte value)
// are parse errors, and nothing is allocated for a length before its bytes are there.

#include <cstddef>
#include <string>

#include "kavrone/any.h"
#include "kavrone/buffer.h"
#include "kavrone/error.h"
#include "kavrone/limits.h"

namespace kavrone::mpack {

// The bytes of exactly one msgpack value. A container nested deeper than max_nesting_depth,
// and a string, blob, array or object beyond the format's 32-bit lengths, is written as nil
// and logged: the output is always one complete value that the reader accepts.
buffer deflate(const any& value);

// Reads the first msgpack value of the bytes into the target and returns ok, or the first
// failure: parse_error when the bytes hold no complete value, hold a byte that starts no
// type, nest too deep, announce a length the input cannot hold or pass the document limit
// (the target is then left as it was); internal_error for a map key that is not a str
// (the target then keeps what was read before it, for example the first members of an
// object). Bytes after the first value are ignored. Nothing refers to the input afterwards.
error_t read_value(any& target, const void* data, std::size_t size);

// The decoded value; null when reading fails, so a value read only in part never passes
// for a whole one.
any inflate(const buffer& bytes);

// True on success. An empty buffer succeeds and leaves the target as it is; otherwise as
// read_value.
bool inflate(any& target, const buffer& bytes);

// As above over the string's bytes, except that an empty string fails: there is no value.
bool inflate(any& target, const std::string& bytes);

// The decoded value, null when reading fails (never a part of a value).
any inflate(const std::string& bytes);

}  // namespace kavrone::mpack
