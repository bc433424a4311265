#pragma once
// Log streams: a client on an RPC WebSocket ("/jsonrpc" or "/msgpackrpc") asks for the
// process's log with "/daemon/start_logging" and receives every line written from then on as
// the notification {"jsonrpc": "2.0", "method": "/notify/log_event", "params": [level, line]},
// JSON text in a text frame whatever the connection's encoding, until "/daemon/stop_logging"
// names its stream or the connection closes.
//
// The log writer calls a stream's sink on whichever thread logs; the sink only queues the
// line and the run loop does the sending, one write in flight per stream. A stream whose
// client does not read keeps at most max_waiting_lines lines, dropping the oldest, so that it
// costs the same memory however long it lasts. What the streams' own sending logs (the socket
// and WebSocket lines of their writes, the completion of a write included) is never streamed,
// so a stream never feeds itself or another stream.
//
// Only a peer on this machine may start a stream: the log tells what the process does to
// everyone it serves. Everything here runs on the run-loop thread, except the sinks.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "kavrone/connection.h"
#include "kavrone/error.h"
#include "kavrone/log.h"

namespace server::log_streams {

inline constexpr std::size_t max_waiting_lines = 1000;

using started_t = std::function<void(kavrone::error_t, const std::string& name)>;
using stopped_t = std::function<void(kavrone::error_t)>;

// "/daemon/start_logging" (no parameters; answers the stream's name) and "/daemon/stop_logging"
// (the name; answers an empty value, -32602 for a name that is not a text). Starting refuses a
// peer elsewhere (-32008, with a WARNING) and a request that came without a connection to
// stream on, a POST to "/rpcbridge" (-32600).
void bind();

// A sink that streams to `connection`, which it holds weakly.
kavrone::log::sink_t make_sink(const std::shared_ptr<kavrone::connection>& connection);
// Registers `sink` under a new name (logging "adding log sink %") and answers ok and the name.
void start(kavrone::log::sink_t sink, started_t done);
// Logs "removing log sink %" and removes the stream of that name when there is one; no other
// sink (the application's own) is ever removed. Answers ok.
void stop(const std::string& name, stopped_t done);
// The streams that exist now.
std::size_t count();

}  // namespace server::log_streams
