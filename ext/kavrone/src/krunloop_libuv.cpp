#include "kavrone/runloop.h"

#include <uv.h>

#include <cstring>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kavrone/log.h"

namespace kavrone {

static_assert(runloop::readable == UV_READABLE && runloop::writable == UV_WRITABLE);
static_assert(runloop::renamed == UV_RENAME && runloop::changed == UV_CHANGE);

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

struct runloop::impl {
  using callable = std::function<void()>;

  impl() {
    // The handle stays active and referenced, so run(normal) ends only through stop().
    uv_async_init(uv_default_loop(), &wake, &impl::on_wake);
    wake.data = this;
    uv_idle_init(uv_default_loop(), &soon);
    soon.data = this;
    // Only ever started for work already queued: it must not keep the loop alive by itself.
    uv_unref(reinterpret_cast<uv_handle_t*>(&soon));
    // The console's lines are held from the end of one poll to the start of the next: the
    // timers, the queued callables and the closes of a turn write theirs together, before
    // the loop may sleep. Neither keeps the loop alive.
    uv_check_init(uv_default_loop(), &after_poll);
    uv_check_start(&after_poll, [](uv_check_t*) { log::hold_console(); });
    uv_unref(reinterpret_cast<uv_handle_t*>(&after_poll));
    uv_prepare_init(uv_default_loop(), &before_poll);
    uv_prepare_start(&before_poll, [](uv_prepare_t*) { log::release_console(); });
    uv_unref(reinterpret_cast<uv_handle_t*>(&before_poll));
  }

  static void on_wake(uv_async_t* handle);
  static void on_soon(uv_idle_t* handle);
  static void on_poll(uv_poll_t* handle, int status, int events);
  static void on_wait_ready(uv_poll_t* handle, int status, int events);
  static void on_timer(uv_timer_t* handle);
  static void on_fs_event(uv_fs_event_t* handle, const char* filename, int events, int status);
  static void on_close(uv_handle_t* handle);

  event* adopt(std::unique_ptr<record> rec);
  // Starts the record's libuv handle: libuv's result, and the name of the call that gave it.
  static int start(record* rec, std::uint64_t timeout_ms, const char*& call);
  static void stop(record* rec);
  // After a failed start: inactive, whatever ran before.
  static void abandon(record* rec);
  static std::string target(record* rec);

  // Any thread: queues the callable and wakes the loop if it needs waking; libuv's result.
  int push(callable&& c);
  // Runs up to per_turn callables in arrival order; what is left waits for the next turn.
  void drain();

  uv_async_t wake{};
  // The wake-up of the loop's own thread while it runs: the next turn drains before it
  // polls, and its poll does not wait meanwhile. Saves the eventfd write, its poll and its
  // read that the async handle costs (a connection's close dispatches its end, so a
  // connection per request paid them every time the loop was idle).
  uv_idle_t soon{};
  uv_check_t after_poll{};
  uv_prepare_t before_poll{};
  // Loop thread only: every record from creation until its close callback.
  std::unordered_map<event*, std::unique_ptr<record>> events;

  // Loop thread only: the callables taken out of the queue together, run from `next` on.
  // They are members so that a drain nested in one of them (a callable that pumps the
  // loop) goes on where the outer one stands, keeping arrival order.
  std::vector<callable> batch;
  std::size_t next = 0;
  static constexpr std::size_t kept_capacity = 16384;
  // A drain runs at most this many callables before libuv gets the thread back for the
  // timers and descriptors that are due: a producer that keeps the queue full (a callable
  // that dispatches another, a thread that posts without pause) would otherwise hold them
  // back for as long as it keeps posting. Large enough that the turn between two drains (a
  // wake-up written and read, one epoll_wait) costs next to nothing per callable.
  static constexpr std::size_t per_turn = 1024;

  // The producers' side, on a cache line of its own. The mutex guards `queue` and
  // `wake_owed` only, and is never held while a callable runs, is destroyed, or a line is
  // logged.
  alignas(64) std::mutex queue_mutex;
  std::vector<callable> queue;
  // A wake-up was sent for what the queue holds, or a drain is under way and will look at
  // the queue again, so a producer that appends need not send one: the loop is woken once
  // per idle spell rather than once per callable.
  bool wake_owed = false;
};

namespace {

// Runs of the loop under way on this thread: a dispatch from inside one may start the idle
// handle, which only the loop's own thread may touch.
thread_local int loop_depth = 0;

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

runloop::event* runloop::impl::adopt(std::unique_ptr<record> rec) {
  rec->uv.handle.data = rec.get();
  event* ev = rec.get();
  events.emplace(ev, std::move(rec));
  return ev;
}

int runloop::impl::start(record* rec, std::uint64_t timeout_ms, const char*& call) {
  switch (rec->type_) {
    case event::poll:
      call = "uv_poll_start()";
      return uv_poll_start(&rec->uv.poll, rec->mask, &impl::on_poll);
    case event::timer:
      call = "uv_timer_start()";
      // libuv counts from the time it read at the start of the turn, and a timer started
      // late in a long turn would fire early by the turn's length (a 300 ms limit after
      // 20 ms). One clock read per start: the HTTP connections' limits share one timer
      // that is seldom restarted, so requests do not pay it.
      uv_update_time(rec->uv.timer.loop);
      return uv_timer_start(&rec->uv.timer, &impl::on_timer, timeout_ms, timeout_ms);
    case event::handle_wait:
      // The timeout plays no part in a wait.
      call = "uv_poll_start()";
      return uv_poll_start(&rec->uv.poll, UV_READABLE, &impl::on_wait_ready);
    case event::fs_watch:
      call = "uv_fs_event_start()";
      // libuv refuses to start a watch that runs already; a new schedule restarts it.
      if (uv_is_active(&rec->uv.handle)) uv_fs_event_stop(&rec->uv.fs);
      return uv_fs_event_start(&rec->uv.fs, &impl::on_fs_event, rec->path_.c_str(), 0);
  }
  call = "start";
  return UV_EINVAL;
}

void runloop::impl::stop(record* rec) {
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
}

void runloop::impl::abandon(record* rec) {
  // Only a handle that runs is stopped: stopping a poll handle also takes its descriptor
  // out of epoll, and a poll refused because another event polls the same descriptor
  // would take that event's registration with it.
  if (uv_is_active(&rec->uv.handle)) stop(rec);
  rec->active_ = false;
}

std::string runloop::impl::target(record* rec) {
  if (rec->type_ == event::fs_watch) return rec->path_;
  if (rec->type_ == event::timer) return "timer";
  uv_os_fd_t fd = -1;
  uv_fileno(&rec->uv.handle, &fd);
  return "descriptor " + std::to_string(fd);
}

runloop& runloop::shared() {
  // Kept until the process ends: worker threads may still dispatch while static objects
  // are being destroyed. The static's initialisation runs once even under concurrent calls.
  static runloop* const instance = std::make_unique<runloop>(construct_key{}).release();
  return *instance;
}

runloop::runloop(construct_key) : impl_(std::make_unique<impl>()) {}

runloop::~runloop() {
  KLOG_DEBUG("");
  std::vector<impl::callable> discarded;
  {
    std::lock_guard<std::mutex> lock(impl_->queue_mutex);
    discarded.swap(impl_->queue);
  }
  // Destroyed unrun, and outside the lock: a callable's captures may dispatch as they go.
  discarded.clear();
  impl_->batch.clear();
  // libuv may still hold the wake-up handle and the events' handles; leave them rather than
  // free memory it points to.
  for (auto& entry : impl_->events) (void)entry.second.release();
  (void)impl_.release();
}

runloop::event* runloop::create(int socket, std::int32_t flags) {
  auto rec = std::make_unique<record>(event::poll);
  const int err = socket < 0 ? UV_EBADF : uv_poll_init_socket(default_loop(), &rec->uv.poll, socket);
  KCHECK(err == 0, nullptr);
  if (flags & readable) rec->mask |= UV_READABLE;
  if (flags & writable) rec->mask |= UV_WRITABLE;
  return impl_->adopt(std::move(rec));
}

runloop::event* runloop::create(std::uint64_t timeout_ms) {
  auto rec = std::make_unique<record>(event::timer);
  const int err = uv_timer_init(default_loop(), &rec->uv.timer);
  KCHECK(err == 0, nullptr);
  rec->timeout_ = timeout_ms;
  rec->repeat_ = true;
  return impl_->adopt(std::move(rec));
}

runloop::event* runloop::create(const std::string& path) {
  auto rec = std::make_unique<record>(event::fs_watch);
  rec->path_ = path;
  if (uv_fs_event_init(default_loop(), &rec->uv.fs) != 0) {
    KLOG_ERROR("uv_fs_event_init() failed");
    return nullptr;
  }
  return impl_->adopt(std::move(rec));
}

runloop::event* runloop::create(wait_handle handle) {
  auto rec = std::make_unique<record>(event::handle_wait);
  // uv_poll_init refuses descriptors that epoll cannot watch (regular files) and ones
  // that another event already polls.
  const int err = handle.fd < 0 ? UV_EBADF : uv_poll_init(default_loop(), &rec->uv.poll, handle.fd);
  KCHECK(err == 0, nullptr);
  return impl_->adopt(std::move(rec));
}

void runloop::schedule(event* ev, std::uint64_t timeout_ms, event_callback callback) {
  KRUNLOOP_REQUIRE_EVENT(ev);
  auto* rec = static_cast<record*>(ev);
  if (rec->closing) return;
  rec->callback = std::move(callback);
  ++rec->generation;
  if (rec->type_ == event::fs_watch) rec->reports_entries = false;
  const char* call = "";
  const int err = impl::start(rec, timeout_ms, call);
  if (err != 0) {
    // An event that libuv would not start must not look as if it runs: its owner would
    // wait for a callback that never comes.
    impl::abandon(rec);
    rec->callback = nullptr;
    KLOG_ERROR("% on % failed: %", call, impl::target(rec), uv_strerror(err));
    return;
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
  const char* call = "";
  const int err = impl::start(rec, 0, call);
  if (err != 0) {
    impl::abandon(rec);
    rec->watch = nullptr;
    KLOG_ERROR("% on % failed: %", call, impl::target(rec), uv_strerror(err));
    return;
  }
  rec->active_ = true;
}

void runloop::schedule_oneshot_timer(std::uint64_t timeout_ms, event_callback callback) {
  auto rec = std::make_unique<record>(event::timer);
  const int err = uv_timer_init(default_loop(), &rec->uv.timer);
  KCHECK_RETURN(err == 0);
  rec->timeout_ = timeout_ms;
  rec->repeat_ = false;
  event* ev = impl_->adopt(std::move(rec));
  schedule(ev, std::move(callback));
  // Nobody else holds the record: one that did not start would never be released.
  if (!ev->active_) cancel(ev);
}

void runloop::suspend(event* ev) {
  KRUNLOOP_REQUIRE_EVENT(ev);
  auto* rec = static_cast<record*>(ev);
  if (rec->closing) return;
  impl::stop(rec);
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
  uv_close(&rec->uv.handle, &impl::on_close);
}

void runloop::dispatch(std::function<void()> callable) {
  // Called from any thread.
  const int err = impl_->push(std::move(callable));
  if (err != 0) {
    KLOG_ERROR("uv_async_send() failed (%)", err);
    debug_break();
  }
}

int runloop::impl::push(callable&& c) {
  bool send;
  {
    std::lock_guard<std::mutex> lock(queue_mutex);
    queue.push_back(std::move(c));
    send = !wake_owed;
    wake_owed = true;
  }
  if (!send) return 0;
  if (loop_depth > 0) return uv_idle_start(&soon, &impl::on_soon);
  const int err = uv_async_send(&wake);
  if (err != 0) {
    // The callable stays queued and runs at the next drain; the next dispatch tries again.
    std::lock_guard<std::mutex> lock(queue_mutex);
    wake_owed = false;
  }
  return err;
}

namespace {

// A drain's callables hold the console's lines when the turn does not already (the
// wake-up's drain runs inside the poll); what they held is written when it returns.
struct console_hold {
  const bool own = log::console_holding() && !log::console_held();
  console_hold() {
    if (own) log::hold_console();
  }
  ~console_hold() {
    if (own) log::release_console();
  }
  console_hold(const console_hold&) = delete;
  console_hold& operator=(const console_hold&) = delete;
};

}  // namespace

void runloop::impl::drain() {
  const console_hold hold;
  for (std::size_t ran = 0;; ++ran) {
    if (next == batch.size()) {
      // The previous batch is spent (its callables are moved-from): its storage serves the
      // producers next, unless a burst made it large.
      if (batch.capacity() > kept_capacity) {
        std::vector<callable>().swap(batch);
      } else {
        batch.clear();
      }
      next = 0;
      std::lock_guard<std::mutex> lock(queue_mutex);
      // While a drain runs it comes back here before it returns, so producers need not wake
      // the loop; once it finds nothing, the next dispatch must. A callable that pumps the
      // loop goes through run(), whose drain gets here or sends a wake-up before libuv may
      // sleep.
      if (queue.empty()) {
        wake_owed = false;
        return;
      }
      if (ran == per_turn) break;
      batch.swap(queue);
    } else if (ran == per_turn) {
      break;
    }
    // Moved out before the call: a drain nested in this callable may clear the batch.
    callable c = std::move(batch[next++]);
    guarded("dispatched callable", c);
  }
  // The rest, in the batch and the queue, runs on the next turn, after the timers and
  // with the descriptors that are ready by then polled first. wake_owed stays set: this
  // wake-up is the one owed for it, started from the loop thread so that producers never
  // have to.
  const int err = uv_idle_start(&soon, &impl::on_soon);
  if (err != 0) {
    // As after a failed send in push(): the next dispatch tries again.
    {
      std::lock_guard<std::mutex> lock(queue_mutex);
      wake_owed = false;
    }
    KLOG_ERROR("uv_idle_start() failed (%)", err);
  }
}

void runloop::run(mode_t mode) {
  ++loop_depth;
  struct leave {
    // A run that ends after its check phase leaves no line held for the code after it.
    ~leave() {
      --loop_depth;
      if (log::console_holding()) log::release_console();
    }
  } on_return;
  impl_->drain();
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

void runloop::impl::on_wake(uv_async_t* handle) { static_cast<impl*>(handle->data)->drain(); }

void runloop::impl::on_soon(uv_idle_t* handle) {
  // Stopped first: a drain that leaves work behind starts it again.
  uv_idle_stop(handle);
  static_cast<impl*>(handle->data)->drain();
}

void runloop::impl::on_poll(uv_poll_t* handle, int, int) {
  // The callback reads or writes the socket itself and meets any error there.
  run_callback(static_cast<record*>(handle->data), &record::callback);
}

void runloop::impl::on_wait_ready(uv_poll_t* handle, int status, int) {
  auto* rec = static_cast<record*>(handle->data);
  if (status < 0) {
    // As a failed wait: no callback, and the event stays active with no wait running
    // until it is suspended, cancelled or scheduled again.
    uv_poll_stop(handle);
    KLOG_ERROR("wait on % failed (%)", target(rec), uv_strerror(status));
    return;
  }
  run_callback(rec, &record::callback);
}

void runloop::impl::on_timer(uv_timer_t* handle) {
  auto* rec = static_cast<record*>(handle->data);
  run_callback(rec, &record::callback);
  if (!rec->repeat_) shared().cancel(rec);
}

void runloop::impl::on_fs_event(uv_fs_event_t* handle, const char* filename, int events, int status) {
  if (!filename) return;
  auto* rec = static_cast<record*>(handle->data);
  if (rec->reports_entries) {
    run_callback(rec, &record::watch, join_entry(rec->path_, filename), std::int32_t{events},
                 std::int32_t{status});
  } else {
    run_callback(rec, &record::callback);
  }
}

void runloop::impl::on_close(uv_handle_t* handle) {
  shared().impl_->events.erase(static_cast<record*>(handle->data));
}

}  // namespace kavrone
