#include "kavrone/runloop.h"

#include <cstring>
#include <exception>
#include <utility>

#include "kavrone/log.h"

namespace kavrone {

struct runloop::record : runloop::event {
  explicit record(type_t type) : event(type) { std::memset(&uv, 0, sizeof uv); }

  union handles {
    uv_handle_t handle;
    uv_poll_t poll;
    uv_timer_t timer;
    uv_fs_event_t fs;
  } uv;
  std::int32_t mask = 0;        // poll events: UV_READABLE | UV_WRITABLE
  event_callback callback;      // poll, timer, handle_wait, and folder watches started without paths
  watch_callback watch;         // folder watches that report each entry
  bool reports_entries = false;
  bool closing = false;         // cancelled: the close callback will release the record
  std::uint64_t generation = 0; // counts callback replacements, see run_callback
};

namespace {

// A throwing callable must not unwind through libuv, which would leave the loop's own state
// half updated: the failure is logged and the loop goes on with the next callback.
template <typename F>
void guarded(const char* what, F&& f) noexcept {
  try {
    f();
  } catch (const std::exception& e) {
    KLOG_ERROR("% threw: %", what, e.what());
  } catch (...) {
    KLOG_ERROR("% threw an unknown exception", what);
  }
}

// Calls the callable in the record's slot without running it from inside the slot: the
// callback may schedule its event again with a new callable, which replaces the slot, or
// cancel it. The old callable is put back only when nothing replaced it.
template <typename Record, typename Callback, typename... Args>
void run_callback(Record* rec, Callback Record::*slot, Args&&... args) {
  if (!(rec->*slot)) return;
  Callback running = std::move(rec->*slot);
  rec->*slot = nullptr;
  const std::uint64_t generation = rec->generation;
  guarded("event callback", [&] { running(rec, std::forward<Args>(args)...); });
  if (rec->generation == generation && !rec->closing) rec->*slot = std::move(running);
}

std::string join_entry(const std::string& folder, const char* name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + '/' + name;
}

uv_loop_t* default_loop() { return uv_default_loop(); }

// The check macro's failure, with the text that names the missing event.
#define KRUNLOOP_REQUIRE_EVENT(ev)                                                   \
  do {                                                                               \
    if (!(ev)) {                                                                     \
      ::kavrone::log::check_failed(__FILE__, __PRETTY_FUNCTION__, __LINE__, "event"); \
      return;                                                                        \
    }                                                                                \
  } while (0)

}  // namespace

runloop& runloop::shared() {
  // Kept until the process ends: worker threads may still dispatch while static objects
  // are being destroyed. The static's initialisation runs once even under concurrent calls.
  static runloop* const instance = std::make_unique<runloop>(construct_key{}).release();
  return *instance;
}

runloop::runloop(construct_key) {
  // The handle stays active and referenced, so run(normal) ends only through stop().
  uv_async_init(default_loop(), &wake_, &runloop::on_wake);
  wake_.data = this;
}

runloop::~runloop() {
  KLOG_DEBUG("");
  {
    std::lock_guard<std::recursive_mutex> lock(queue_mutex_);
    queue_.clear();
  }
  // libuv may still hold these handles; leave them rather than free memory it points to.
  for (auto& entry : events_) (void)entry.second.release();
}

runloop::event* runloop::adopt(std::unique_ptr<record> rec) {
  rec->uv.handle.data = rec.get();
  event* ev = rec.get();
  events_.emplace(ev, std::move(rec));
  return ev;
}

runloop::event* runloop::create(int socket, std::int32_t flags) {
  auto rec = std::make_unique<record>(event::poll);
  const int err = socket < 0 ? UV_EBADF : uv_poll_init_socket(default_loop(), &rec->uv.poll, socket);
  KCHECK(err == 0, nullptr);
  if (flags & readable) rec->mask |= UV_READABLE;
  if (flags & writable) rec->mask |= UV_WRITABLE;
  return adopt(std::move(rec));
}

runloop::event* runloop::create(std::uint64_t timeout_ms) {
  auto rec = std::make_unique<record>(event::timer);
  const int err = uv_timer_init(default_loop(), &rec->uv.timer);
  KCHECK(err == 0, nullptr);
  rec->timeout_ = timeout_ms;
  rec->repeat_ = true;
  return adopt(std::move(rec));
}

runloop::event* runloop::create(const std::string& path) {
  auto rec = std::make_unique<record>(event::fs_watch);
  rec->path_ = path;
  if (uv_fs_event_init(default_loop(), &rec->uv.fs) != 0) {
    KLOG_ERROR("uv_fs_event_init() failed");
    return nullptr;
  }
  return adopt(std::move(rec));
}

runloop::event* runloop::create(wait_handle handle) {
  auto rec = std::make_unique<record>(event::handle_wait);
  // uv_poll_init refuses descriptors that epoll cannot watch (regular files) and ones
  // that another event already polls.
  const int err = handle.fd < 0 ? UV_EBADF : uv_poll_init(default_loop(), &rec->uv.poll, handle.fd);
  KCHECK(err == 0, nullptr);
  return adopt(std::move(rec));
}

void runloop::schedule(event* ev, std::uint64_t timeout_ms, event_callback callback) {
  KRUNLOOP_REQUIRE_EVENT(ev);
  auto* rec = static_cast<record*>(ev);
  if (rec->closing) return;
  rec->callback = std::move(callback);
  ++rec->generation;
  switch (rec->type_) {
    case event::poll:
      uv_poll_start(&rec->uv.poll, rec->mask, &runloop::on_poll);
      break;
    case event::timer:
      uv_timer_start(&rec->uv.timer, &runloop::on_timer, timeout_ms, timeout_ms);
      break;
    case event::handle_wait:
      // The timeout plays no part in a wait.
      uv_poll_start(&rec->uv.poll, UV_READABLE, &runloop::on_wait_ready);
      break;
    case event::fs_watch:
      rec->reports_entries = false;
      uv_fs_event_start(&rec->uv.fs, &runloop::on_fs_event, rec->path_.c_str(), 0);
      break;
  }
  rec->active_ = true;
}

void runloop::schedule(event* ev, event_callback callback) {
  KRUNLOOP_REQUIRE_EVENT(ev);
  schedule(ev, ev->timeout_, std::move(callback));
}

void runloop::schedule(event* ev, watch_callback callback) {
  if (!ev) {
    KLOG_ERROR("null event");
    return;
  }
  if (ev->type_ != event::fs_watch) {
    KLOG_ERROR("event type is wrong");
    return;
  }
  auto* rec = static_cast<record*>(ev);
  if (rec->closing) return;
  rec->watch = std::move(callback);
  ++rec->generation;
  rec->reports_entries = true;
  uv_fs_event_start(&rec->uv.fs, &runloop::on_fs_event, rec->path_.c_str(), 0);
  rec->active_ = true;
}

void runloop::schedule_oneshot_timer(std::uint64_t timeout_ms, event_callback callback) {
  auto rec = std::make_unique<record>(event::timer);
  const int err = uv_timer_init(default_loop(), &rec->uv.timer);
  KCHECK_RETURN(err == 0);
  rec->timeout_ = timeout_ms;
  rec->repeat_ = false;
  schedule(adopt(std::move(rec)), std::move(callback));
}

void runloop::suspend(event* ev) {
  KRUNLOOP_REQUIRE_EVENT(ev);
  auto* rec = static_cast<record*>(ev);
  if (rec->closing) return;
  switch (rec->type_) {
    case event::poll:
    case event::handle_wait:
      uv_poll_stop(&rec->uv.poll);
      break;
    case event::timer:
      uv_timer_stop(&rec->uv.timer);
      break;
    case event::fs_watch:
      uv_fs_event_stop(&rec->uv.fs);
      break;
  }
  rec->active_ = false;
}

void runloop::cancel(event* ev) {
  KRUNLOOP_REQUIRE_EVENT(ev);
  auto* rec = static_cast<record*>(ev);
  // A second cancel, e.g. a one-shot timer's callback cancelling itself, finds it closing.
  if (rec->closing) return;
  // Inactive events are closed too: the caller drops its pointer either way.
  suspend(ev);
  rec->closing = true;
  uv_close(&rec->uv.handle, &runloop::on_close);
}

void runloop::dispatch(std::function<void()> callable) {
  // Called from any thread. The lock covers the append only: logging takes the log mutex,
  // which must never be taken while the queue's is held.
  {
    std::lock_guard<std::recursive_mutex> lock(queue_mutex_);
    queue_.push_back(std::move(callable));
  }
  const int err = uv_async_send(&wake_);
  if (err != 0) {
    // The callable stays queued and runs at the next drain.
    KLOG_ERROR("uv_async_send() failed (%)", err);
    debug_break();
  }
}

void runloop::drain() {
  for (;;) {
    std::function<void()> next;
    {
      std::lock_guard<std::recursive_mutex> lock(queue_mutex_);
      if (queue_.empty()) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    guarded("dispatched callable", next);
  }
}

void runloop::run(mode_t mode) {
  drain();
  switch (mode) {
    case normal:
      uv_run(default_loop(), UV_RUN_DEFAULT);
      break;
    case once:
      uv_run(default_loop(), UV_RUN_ONCE);
      break;
    case nowait:
      uv_run(default_loop(), UV_RUN_NOWAIT);
      break;
  }
}

void runloop::stop() { uv_stop(default_loop()); }

void runloop::on_wake(uv_async_t* handle) { static_cast<runloop*>(handle->data)->drain(); }

void runloop::on_poll(uv_poll_t* handle, int, int) {
  // The callback reads or writes the socket itself and meets any error there.
  run_callback(static_cast<record*>(handle->data), &record::callback);
}

void runloop::on_wait_ready(uv_poll_t* handle, int status, int) {
  auto* rec = static_cast<record*>(handle->data);
  if (status < 0) {
    // As a failed wait: no callback, and the event stays active with no wait running
    // until it is suspended, cancelled or scheduled again.
    uv_poll_stop(handle);
    uv_os_fd_t fd = -1;
    uv_fileno(&rec->uv.handle, &fd);
    KLOG_ERROR("wait on descriptor % failed (%)", fd, uv_strerror(status));
    return;
  }
  run_callback(rec, &record::callback);
}

void runloop::on_timer(uv_timer_t* handle) {
  auto* rec = static_cast<record*>(handle->data);
  run_callback(rec, &record::callback);
  if (!rec->repeat_) shared().cancel(rec);
}

void runloop::on_fs_event(uv_fs_event_t* handle, const char* filename, int events, int status) {
  if (!filename) return;
  auto* rec = static_cast<record*>(handle->data);
  if (rec->reports_entries) {
    run_callback(rec, &record::watch, join_entry(rec->path_, filename), std::int32_t{events},
                 std::int32_t{status});
  } else {
    run_callback(rec, &record::callback);
  }
}

void runloop::on_close(uv_handle_t* handle) {
  shared().events_.erase(static_cast<record*>(handle->data));
}

}  // namespace kavrone
