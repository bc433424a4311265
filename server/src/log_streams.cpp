#include "log_streams.h"

#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "daemon.h"
#include "kavrone/any.h"
#include "kavrone/buffer.h"
#include "kavrone/http_connection.h"
#include "kavrone/json.h"
#include "kavrone/log_categories.h"
#include "kavrone/notification.h"
#include "kavrone/rpc.h"
#include "kavrone/runloop.h"
#include "kavrone/scoped_operation.h"
#include "kavrone/uuid.h"
#include "kavrone/ws.h"
#include "libolvane/application.h"
#include "markers.h"

namespace server::log_streams {

namespace {

using kavrone::error_t;

// The lines one write takes, by their length.
constexpr std::size_t max_write_bytes = 64 * 1024;

// Set while a stream writes on the run loop: whatever that logs is the streams' own doing.
thread_local bool sending = false;

struct sending_scope {
  sending_scope() : outer(sending) { sending = true; }
  ~sending_scope() { sending = outer; }
  const bool outer;
  sending_scope(const sending_scope&) = delete;
  sending_scope& operator=(const sending_scope&) = delete;
};

class stream : public std::enable_shared_from_this<stream> {
public:
  stream(std::weak_ptr<kavrone::connection> connection, std::thread::id loop_thread)
      : connection_(std::move(connection)), loop_thread_(loop_thread) {}

  // The log writer's call, on any thread, under the log mutex.
  void take(kavrone::log::level_t level, const std::string& line) {
    if (sending) return;
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (lines_.size() >= max_waiting_lines) lines_.pop_front();
      lines_.push_back(
          {level, line, std::this_thread::get_id() == loop_thread_, kavrone::log::thread_line_count()});
      if (!flush_queued_) flush_queued_ = wake = true;
    }
    if (wake) {
      kavrone::runloop::shared().dispatch([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->flush();
      });
    }
  }

  // Sends what waits, unless a write is in flight: its completion sends the rest.
  void flush() {
    std::vector<waiting> batch;
    {
      std::lock_guard lock(mutex_);
      if (writing_) return;
      // One write carries a bounded part of what waits: a client that reads slowly then holds
      // no more in flight than that, and the rest stays in the bounded queue.
      std::size_t bytes = 0;
      while (!lines_.empty() && bytes < max_write_bytes) {
        bytes += lines_.front().line.size();
        batch.push_back(std::move(lines_.front()));
        lines_.pop_front();
      }
      flush_queued_ = !lines_.empty();
      if (batch.empty()) return;
      writing_ = true;
    }
    sending_scope scope;
    auto c = connection_.lock();
    auto* filter = c && c->connected() ? dynamic_cast<kavrone::ws::filter*>(c->socket().find_filter("ws")) : nullptr;
    if (filter == nullptr) {
      // The connection is going: its close event ends the stream.
      std::lock_guard lock(mutex_);
      writing_ = false;
      flush_queued_ = false;
      return;
    }
    kavrone::buffer frames;
    kavrone::buffer frame;
    auto& rpc = kavrone::rpc::manager::shared();
    for (auto& w : batch) {
      // Always JSON text, also on a msgpack connection: the notification's form is fixed.
      rpc.send_notification("/notify/log_event", {kavrone::any(static_cast<std::int64_t>(w.level)), kavrone::any(w.line)},
                            [&](kavrone::any& message, kavrone::rpc::send_completion) {
                              const std::string text = kavrone::json::deflate(message);
                              filter->message(frame, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                                              kavrone::ws::message_kind::text);
                              frames.append(frame.data(), frame.size());
                            });
    }
    if (frames.size() == 0) {
      // The WebSocket has ended: nothing more goes out on it.
      std::lock_guard lock(mutex_);
      writing_ = false;
      flush_queued_ = false;
      return;
    }
    auto in_send = std::make_shared<bool>(true);
    c->socket().send_below(*filter, std::move(frames), [weak = weak_from_this(), in_send](error_t status) {
      // A completion from the loop comes right after the socket has logged it; one within the
      // send (a refused write) logged nothing of the kind.
      if (!*in_send) retract_completion_line();
      if (auto self = weak.lock()) self->written(status);
    });
    *in_send = false;
  }

  // Drops the newest waiting line of the run-loop thread when it is that thread's `number`
  // (lines of other threads may have come behind it).
  void retract(std::uint64_t number) {
    std::lock_guard lock(mutex_);
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
      if (!it->on_loop) continue;
      if (it->number == number) lines_.erase(std::next(it).base());
      return;
    }
  }

private:
  struct waiting {
    kavrone::log::level_t level;
    std::string line;
    bool on_loop;
    std::uint64_t number;
  };

  void written(error_t status) {
    {
      std::lock_guard lock(mutex_);
      writing_ = false;
      if (status != error_t::ok) {
        // The peer is gone or refuses its bytes; the close event removes the stream.
        lines_.clear();
        flush_queued_ = false;
        return;
      }
    }
    flush();
  }

  // The socket logs the completion of each write, outside the write's own call, just before
  // it calls the write's completion: that line is taken back from every stream here, or each
  // write would cause the next one for ever.
  static void retract_completion_line();

  std::weak_ptr<kavrone::connection> connection_;
  const std::thread::id loop_thread_;
  std::mutex mutex_;
  std::deque<waiting> lines_;
  bool flush_queued_ = false;
  bool writing_ = false;
};

// Every stream that exists, named or not yet (run-loop thread).
std::vector<std::weak_ptr<stream>>& all_streams() {
  static auto* const list = new std::vector<std::weak_ptr<stream>>;  // never destroyed, as the sinks
  return *list;
}

// The close watch of each named stream (run-loop thread).
std::map<std::string, kavrone::scoped_operation>& names() {
  static auto* const table = new std::map<std::string, kavrone::scoped_operation>;
  return *table;
}

void stream::retract_completion_line() {
  namespace cat = kavrone::log::categories;
  if (!cat::socket_ip_tcp_send.enabled() || kavrone::log::level() < kavrone::log::info) return;
  const std::uint64_t number = kavrone::log::thread_line_count();
  for (auto& weak : all_streams())
    if (auto s = weak.lock()) s->retract(number);
}

void watch_close(const std::string& name, const std::shared_ptr<kavrone::connection>& connection) {
  if (!connection->connected()) {
    // Closed already: no close event is to come.
    stop(name, nullptr);
    return;
  }
  kavrone::scoped_operation handle;
  kavrone::notification::shared().subscribe(
      kavrone::notification::local_resource(), connection->source_oid(), kavrone::connection::close_event,
      [name](const kavrone::any&) {
        // Not removed inside its own delivery: the table holds this subscription.
        kavrone::runloop::shared().dispatch([name] { stop(name, nullptr); });
        return false;
      },
      [&handle](kavrone::scoped_operation op) { handle = std::move(op); });
  const auto found = names().find(name);
  if (found != names().end()) found->second = std::move(handle);
}

kavrone::any error_value(error_t code) { return kavrone::rpc::make_error(code); }

}  // namespace

kavrone::log::sink_t make_sink(const std::shared_ptr<kavrone::connection>& connection) {
  auto s = std::make_shared<stream>(connection, std::this_thread::get_id());
  auto& all = all_streams();
  std::erase_if(all, [](const std::weak_ptr<stream>& w) { return w.expired(); });
  all.push_back(s);
  return [s](kavrone::log::level_t level, const std::string& line) { s->take(level, line); };
}

void start(kavrone::log::sink_t sink, started_t done) {
  const std::string name = kavrone::uuid().to_string("-");
  KLOG_CAT(markers::daemon, "adding log sink %", name);
  names()[name] = kavrone::scoped_operation();
  kavrone::log::add_sink(name, std::move(sink));
  if (done) done(error_t::ok, name);
}

void stop(const std::string& name, stopped_t done) {
  KLOG_CAT(markers::daemon, "removing log sink %", name);
  const auto found = names().find(name);
  if (found != names().end()) {
    kavrone::log::remove_sink(name);
    // The close watch may be the one delivering now: released on a later turn.
    kavrone::runloop::shared().dispatch([watch = std::move(found->second)]() mutable { watch.reset(); });
    names().erase(found);
  }
  if (done) done(error_t::ok);
}

std::size_t count() { return names().size(); }

void bind() {
  auto& rpc = kavrone::rpc::manager::shared();
  rpc.bind_request("*", "/daemon/start_logging", 0, [](const kavrone::any&, kavrone::rpc::reply_function reply) {
    const auto* from = kavrone::rpc::manager::shared().current_origin();
    if (from == nullptr || !olvane::on_this_machine(from->peer.address)) {
      KLOG_WARNING("refusing /daemon/start_logging from %: only a peer on this machine may read the log",
                   from != nullptr ? from->peer.to_string() : std::string("no peer"));
      kavrone::any response = error_value(error_t::permission_denied);
      reply(response, false);
      return;
    }
    auto connection = from->connection.lock();
    if (!connection) {
      // One request per POST: nothing to stream on once it is answered.
      kavrone::any response = error_value(error_t::invalid_request);
      reply(response, false);
      return;
    }
    start(make_sink(connection), [connection, reply](error_t status, const std::string& name) {
      kavrone::any response = kavrone::any::object();
      response["result"] = name;
      if (status != error_t::ok) {
        response = error_value(status);
        response["result"] = name;
      } else {
        watch_close(name, connection);
      }
      reply(response, false);
    });
  });
  rpc.bind_request("*", "/daemon/stop_logging", 1, [](const kavrone::any& params, kavrone::rpc::reply_function reply) {
    const kavrone::any name = params.is_array() && params.size() > 0 ? params[0] : kavrone::any();
    if (!name.is_string()) {
      kavrone::any response = error_value(error_t::invalid_params);
      reply(response, false);
      return;
    }
    stop(std::string(name.text()), [reply](error_t status) {
      kavrone::any response;
      if (status != error_t::ok) response = error_value(status);
      reply(response, false);
    });
  });
}

}  // namespace server::log_streams

namespace server {

void daemon::start_logging(kavrone::log::sink_t sink, std::function<void(kavrone::error_t, const std::string&)> done) {
  log_streams::start(std::move(sink), std::move(done));
}

void daemon::stop_logging(const std::string& name, reply_t done) { log_streams::stop(name, std::move(done)); }

}  // namespace server
