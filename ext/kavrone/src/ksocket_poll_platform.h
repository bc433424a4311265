#pragma once
// How the libuv socket changes the way the system's poller reports a stream's
// readability, and reads a stream before the poller reports it. Library-internal.

#include <uv.h>

#include <cstddef>

namespace kavrone::detail {

// Readability of a connected stream reported once for each arrival of bytes (true), or for
// as long as bytes wait unread (false, libuv's own way). Only a stream that libuv has
// registered with its poller for reads alone, and does not mean to register anew, is
// changed; false when nothing changed.
bool report_reads_by_arrival(uv_stream_t* stream, bool by_arrival) noexcept;

// What waits unread on a connected stream: nothing, bytes, or (with no bytes before it) the
// peer's end of the stream or a failure.
enum class unread { nothing, bytes, end };
unread what_waits_unread(uv_stream_t* stream) noexcept;

// Reads what waits on a connected stream without waiting for more: the count of bytes read,
// 0 when none wait (the end of the stream, which no read takes away, counts as none: libuv's
// own read finds it), or a failure as a negative libuv error code.
long read_waiting(uv_stream_t* stream, char* into, std::size_t size) noexcept;

}  // namespace kavrone::detail
