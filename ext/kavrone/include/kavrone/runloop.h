#pragma once
// The one event loop of the process, on libuv's default loop.
//
// All program logic runs on the thread that calls run(): timers, socket polls, folder
// watches and waits on file descriptors are events of this loop and their callbacks run
// there. dispatch() is the only member that other threads may call; everything else is for
// the loop thread (a worker that needs one of them dispatches a callable that calls it).
//
//   auto& loop = kavrone::runloop::shared();
//   auto* tick = loop.create(std::uint64_t{1000});
//   loop.schedule(tick, [](kavrone::runloop::event*) { ... });   // every second
//   loop.cancel(tick);                                             // tick is gone now

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kavrone {

class runloop {
public:
  enum mode_t : std::int32_t {
    normal = 0,  // until stop()
    once = 1,    // one turn, blocking for an event when there is nothing to do
    nowait = 2,  // one turn without blocking
  };

  // Poll flags of create(socket, flags); other bits are ignored.
  static constexpr std::int32_t readable = 1;
  static constexpr std::int32_t writable = 2;

  // Event bits of a watch callback: the entry appeared, disappeared or was renamed; its
  // content or attributes changed.
  static constexpr std::int32_t renamed = 1;
  static constexpr std::int32_t changed = 2;

  // An event record, created and owned by the loop. Callers hold the pointer until they
  // cancel() it and never touch it afterwards.
  class event {
  public:
    enum type_t : std::int32_t { poll = 0, timer = 1, fs_watch = 2, handle_wait = 3 };

    type_t type() const noexcept { return type_; }
    // Set by schedule, cleared by suspend.
    bool active() const noexcept { return active_; }
    // Timers: the stored timeout in milliseconds, and whether it fires more than once.
    std::uint64_t timeout() const noexcept { return timeout_; }
    bool repeat() const noexcept { return repeat_; }
    // Folder watches: the watched path, as given.
    const std::string& path() const noexcept { return path_; }

    event(const event&) = delete;
    event& operator=(const event&) = delete;

  protected:
    explicit event(type_t type) : type_(type) {}
    ~event() = default;

  private:
    friend class runloop;
    type_t type_;
    bool active_ = false;
    std::uint64_t timeout_ = 0;
    bool repeat_ = true;
    std::string path_;
  };

  using event_callback = std::function<void(event*)>;
  // The changed entry's path (the watched path joined with its name), its event bits
  // (renamed, changed) and libuv's status.
  using watch_callback = std::function<void(event*, const std::string& path, std::int32_t events, std::int32_t status)>;

  // A file descriptor to wait on (an eventfd, a socket, a netlink socket): the callback
  // runs whenever it is readable, again and again until the event is suspended or
  // cancelled, so the owner re-arms it (reads the eventfd, drains the socket) inside the
  // callback. The owner keeps the descriptor open until it has suspended or cancelled the
  // wait. libuv switches the descriptor to non-blocking mode, and one descriptor can be
  // polled by only one event at a time.
  struct wait_handle {
    explicit wait_handle(int descriptor) noexcept : fd(descriptor) {}
    int fd;
  };

  // The process-wide loop, created on the first call (once, whatever the threads) and
  // kept until the process ends.
  static runloop& shared();

  // New events are inactive; a failed creation logs and gives null.
  event* create(int socket, std::int32_t flags);
  // A repeating timer.
  event* create(std::uint64_t timeout_ms);
  event* create(const std::string& path);
  event* create(wait_handle handle);

  // Starts an event; the timeout applies to this start only (timers). Scheduling an
  // active event again restarts it with the new callback; a callback may do so from
  // inside itself. A start that libuv refuses (a folder that does not exist, a descriptor
  // that another event polls) is logged and leaves the event inactive, its callback
  // dropped.
  void schedule(event* ev, std::uint64_t timeout_ms, event_callback callback);
  void schedule(event* ev, event_callback callback);
  // Starts a folder watch that reports each changed entry.
  void schedule(event* ev, watch_callback callback);
  // Runs the callback once, timeout_ms from now.
  void schedule_oneshot_timer(std::uint64_t timeout_ms, event_callback callback);
  // Stops an event and keeps it for a later schedule.
  void suspend(event* ev);
  // Ends an event, active or not; no callback of it runs afterwards. The record is
  // released on a later turn of the loop.
  void cancel(event* ev);

  // Queues the callable to run on the loop thread, after everything queued before it.
  // Safe from any thread. The queue runs in batches of a bounded size with the timers and
  // descriptors that are due between them, so callables that keep the queue full (one that
  // dispatches another, a thread that posts without pause) delay events by a batch or two,
  // not until the queue is empty.
  void dispatch(std::function<void()> callable);

  // Runs a batch of the queued callables, then the libuv default loop in the given mode,
  // whose turns run the rest batch by batch; any other mode runs that one batch only. A
  // callable may call run(once) or run(nowait) to pump the loop while it waits for a
  // result: the callables queued after it still run in their order, inside that nested run.
  void run(mode_t mode = normal);
  // Makes run(normal) return once the current turn is over.
  void stop();

  // For make_unique inside shared() only.
  struct construct_key {
    explicit construct_key() = default;
  };
  explicit runloop(construct_key);
  // Never called while the process runs: queued callables are discarded unrun.
  ~runloop();
  runloop(const runloop&) = delete;
  runloop& operator=(const runloop&) = delete;

private:
  // Both live in the implementation, with the libuv handles and the dispatch queue.
  struct record;
  struct impl;

  std::unique_ptr<impl> impl_;
};

}  // namespace kavrone
