#include "kavrone/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <uv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "kavrone/error.h"
#include "kavrone/log.h"
#include "kavrone/log_categories.h"
#include "kavrone/runloop.h"

extern char** environ;

namespace kavrone::process {

namespace {

// A child's input may be a password: once written (or given up) no copy stays in this
// process's memory. explicit_bzero is not optimised away as a plain memset before a free
// could be.
void wipe(std::string& text) {
  if (!text.empty()) ::explicit_bzero(text.data(), text.size());
  text.clear();
}

constexpr std::int32_t internal_error_code = static_cast<std::int32_t>(error_t::internal_error);
constexpr std::int32_t timeout_code = static_cast<std::int32_t>(error_t::timeout);

// Room for one read from the child's pipe: the size libuv suggests, so that a steady
// writer is drained in few turns of the loop.
constexpr std::uint64_t pipe_chunk = 64 * 1024;
// Buffers kept for reuse once their chunk has been delivered; more than this many chunks
// waiting for the loop is a burst, and the surplus is freed.
constexpr std::size_t kept_buffers = 8;

// A child that exits while its input is still being written would end the whole process
// with SIGPIPE instead of failing the write. Left alone when someone installed a handler.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  });
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// False only for a readable file that starts with neither the ELF magic nor "#!". A file
// that cannot be read is left to the spawn, whose error names the cause.
bool known_program_format(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return true;
  char head[4] = {};
  ssize_t n = -1;
  do {
    n = ::read(fd, head, sizeof head);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < 0) return true;  // a folder, say: the spawn refuses it
  const std::string_view start(head, static_cast<std::size_t>(n));
  return start == std::string_view("\x7f" "ELF", 4) || start.substr(0, 2) == "#!";
}

// A descriptor of a child's pipe that is not one of the standard three, so that placing it
// there in the child is always a real copy (which drops its close-on-exec flag).
int above_standard(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return moved;
}

// A pipe whose both ends close on exec and lie above the standard descriptors.
bool make_pipe(int (&ends)[2]) {
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  ends[0] = above_standard(ends[0]);
  ends[1] = above_standard(ends[1]);
  if (ends[0] >= 0 && ends[1] >= 0) return true;
  if (ends[0] >= 0) ::close(ends[0]);
  if (ends[1] >= 0) ::close(ends[1]);
  return false;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Whether a child's end can be watched through a process descriptor (Linux 5.3 and later,
// unless a sandbox refuses the call). Without one, children are started by libuv.
bool pidfd_usable() {
  static const bool usable = [] {
    const int fd = open_pidfd(::getpid());
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }();
  return usable;
}

// The child's side of the spawn: its standard input from `in` (or /dev/null), its output
// into `out`, standard error shared, every signal back to its default and none blocked, as
// a freshly started program expects. posix_spawn starts it without copying this process's
// page tables: a fork of a large daemon costs a copy of them and a copy-on-write fault for
// every page the daemon writes before the child has replaced itself.
int spawn_program(const std::string& file, char* const* args, char* const* vars, const std::string& cwd, int in,
                  int out, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (int err = ::posix_spawn_file_actions_init(&actions); err != 0) return err;
  if (int err = ::posix_spawnattr_init(&attributes); err != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return err;
  }
  int err = in >= 0 ? ::posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO)
                    : ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (err == 0) err = ::posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  if (err == 0 && !cwd.empty()) err = ::posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  sigset_t all;
  sigset_t none;
  ::sigfillset(&all);
  ::sigemptyset(&none);
  if (err == 0) err = ::posix_spawnattr_setsigdefault(&attributes, &all);
  if (err == 0) err = ::posix_spawnattr_setsigmask(&attributes, &none);
  if (err == 0) err = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (err == 0) err = ::posix_spawn(&pid, file.c_str(), &actions, &attributes, args, vars);
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  return err;
}

// One running child, on the loop thread only (the input provider aside, which runs on
// libuv's worker pool and touches nothing but `input`). It keeps itself alive through
// `self_` until every libuv handle it opened has closed and its input work has returned.
class child : public std::enable_shared_from_this<child> {
public:
  child(input_provider provider, output_handler output, exit_handler on_exit)
      : provider_(std::move(provider)), output_(std::move(output)), on_exit_(std::move(on_exit)) {}
  ~child() { close_fd(pidfd_); }

  // True when the child runs. On false the exit handler has been called.
  bool start(const std::string& file, const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& cwd, std::chrono::milliseconds timeout, std::int32_t& pid);

private:
  static void on_exit(uv_process_t* handle, std::int64_t status, int term_signal);
  static void on_exit_ready(uv_poll_t* handle, int status, int events);
  static void on_alloc(uv_handle_t* handle, std::size_t suggested, uv_buf_t* buf);
  static void on_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
  static void on_timer(uv_timer_t* handle);
  static void on_work(uv_work_t* work);
  static void on_work_done(uv_work_t* work, int status);
  static void on_written(uv_write_t* request, int status);
  static void on_closed(uv_handle_t* handle);

  bool spawn(uv_loop_t* loop, const std::string& file, char* const* args, char* const* vars, const std::string& cwd,
             uv_stdio_container_t* stdio);
  void exited(std::int64_t status, int term_signal);
  void kill_child();
  uv_handle_t* exit_handle() {
    return pidfd_ >= 0 ? reinterpret_cast<uv_handle_t*>(&exit_watch_) : reinterpret_cast<uv_handle_t*>(&process_);
  }

  static child* owner(const void* handle_data) { return static_cast<child*>(const_cast<void*>(handle_data)); }

  void adopt(uv_handle_t* handle) {
    handle->data = this;
    ++pending_;
  }
  void close(uv_handle_t* handle) {
    if (!uv_is_closing(handle)) uv_close(handle, &child::on_closed);
  }
  void release_one();
  void end_output();
  void maybe_finish();
  void finish();
  std::int32_t exit_code() const;
  void deliver(std::shared_ptr<buffer> chunk);
  void give_back(buffer&& chunk);

  input_provider provider_;
  output_handler output_;
  exit_handler on_exit_;

  uv_process_t process_{};
  // Without libuv's process handle: the child's process descriptor, readable once it ended.
  int pidfd_ = -1;
  uv_poll_t exit_watch_{};
  uv_pipe_t in_{};
  uv_pipe_t out_{};
  uv_timer_t timer_{};
  uv_work_t work_{};
  uv_write_t write_{};
  bool has_input_ = false;
  bool has_timer_ = false;

  std::string input_;      // written by the worker, then read on the loop after the work
  buffer reading_;         // the buffer libuv is reading into
  std::vector<buffer> pool_;

  std::int32_t pid_ = 0;
  bool exited_ = false;
  bool output_ended_ = false;
  bool timed_out_ = false;
  bool finished_ = false;
  std::int64_t exit_status_ = 0;
  int term_signal_ = 0;

  int pending_ = 0;  // open handles and outstanding work
  std::shared_ptr<child> self_;
};

bool child::start(const std::string& file, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& cwd, std::chrono::milliseconds timeout, std::int32_t& pid) {
  self_ = shared_from_this();
  uv_loop_t* loop = uv_default_loop();
  has_input_ = static_cast<bool>(provider_);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> vars;
  for (const auto& v : env) vars.push_back(const_cast<char*>(v.c_str()));
  vars.push_back(nullptr);

  uv_pipe_init(loop, &in_, 0);
  adopt(reinterpret_cast<uv_handle_t*>(&in_));
  uv_pipe_init(loop, &out_, 0);
  adopt(reinterpret_cast<uv_handle_t*>(&out_));

  uv_stdio_container_t stdio[3];
  if (has_input_) {
    // Flags are seen from the child: it reads this pipe.
    stdio[0].flags = static_cast<uv_stdio_flags>(UV_CREATE_PIPE | UV_READABLE_PIPE);
    stdio[0].data.stream = reinterpret_cast<uv_stream_t*>(&in_);
  } else {
    // /dev/null: the child sees the end of its input at once instead of waiting on us.
    stdio[0].flags = UV_IGNORE;
  }
  stdio[1].flags = static_cast<uv_stdio_flags>(UV_CREATE_PIPE | UV_WRITABLE_PIPE);
  stdio[1].data.stream = reinterpret_cast<uv_stream_t*>(&out_);
  stdio[2].flags = UV_INHERIT_FD;
  stdio[2].data.fd = STDERR_FILENO;

  ignore_sigpipe_once();
  if (!spawn(loop, file, args.data(), vars.data(), cwd, stdio)) {
    close(reinterpret_cast<uv_handle_t*>(&in_));
    close(reinterpret_cast<uv_handle_t*>(&out_));
    finished_ = true;
    auto handler = std::move(on_exit_);
    handler(internal_error_code);
    return false;
  }
  pid = pid_;
  KLOG_CAT(log::categories::process, "created new process %", pid_);

  if (const int rerr = uv_read_start(reinterpret_cast<uv_stream_t*>(&out_), &child::on_alloc, &child::on_read);
      rerr != 0) {
    KLOG_ERROR("uv_read_start(%) failed: %", pid_, uv_strerror(rerr));
    output_ended_ = true;
    close(reinterpret_cast<uv_handle_t*>(&out_));
  }

  if (has_input_) {
    work_.data = this;
    ++pending_;
    if (const int werr = uv_queue_work(loop, &work_, &child::on_work, &child::on_work_done); werr != 0) {
      --pending_;
      KLOG_ERROR("uv_queue_work(%) failed: %", pid_, uv_strerror(werr));
      close(reinterpret_cast<uv_handle_t*>(&in_));
    }
  } else {
    close(reinterpret_cast<uv_handle_t*>(&in_));
  }

  if (timeout > std::chrono::milliseconds::zero()) {
    uv_timer_init(loop, &timer_);
    adopt(reinterpret_cast<uv_handle_t*>(&timer_));
    has_timer_ = true;
    uv_timer_start(&timer_, &child::on_timer, static_cast<std::uint64_t>(timeout.count()), 0);
  }
  return true;
}

bool child::spawn(uv_loop_t* loop, const std::string& file, char* const* args, char* const* vars,
                  const std::string& cwd, uv_stdio_container_t* stdio) {
  if (!pidfd_usable()) {
    uv_process_options_t options{};
    options.exit_cb = &child::on_exit;
    options.file = file.c_str();
    options.args = const_cast<char**>(args);
    options.env = const_cast<char**>(vars);
    options.cwd = cwd.empty() ? nullptr : cwd.c_str();
    options.stdio_count = 3;
    options.stdio = stdio;
    const int err = uv_spawn(loop, &process_, &options);
    // libuv has initialised the process handle even when the spawn failed.
    adopt(reinterpret_cast<uv_handle_t*>(&process_));
    if (err != 0) {
      KLOG_ERROR("spawn(%) failed: %", file, uv_strerror(err));
      close(reinterpret_cast<uv_handle_t*>(&process_));
      return false;
    }
    pid_ = static_cast<std::int32_t>(process_.pid);
    KLOG_CAT(log::categories::process, "created new process %", pid_);
    return true;
  }

  int input[2] = {-1, -1};
  int output[2] = {-1, -1};
  if ((has_input_ && !make_pipe(input)) || !make_pipe(output)) {
    KLOG_ERROR("spawn(%) failed: no pipe: %", file, std::strerror(errno));
    close_fd(input[0]);
    close_fd(input[1]);
    return false;
  }
  pid_t pid = 0;
  const int err = spawn_program(file, args, vars, cwd, input[0], output[1], pid);
  // The child's ends are its own now.
  close_fd(input[0]);
  close_fd(output[1]);
  if (err != 0) {
    KLOG_ERROR("spawn(%) failed: %", file, std::strerror(err));
    close_fd(input[1]);
    close_fd(output[0]);
    return false;
  }
  pid_ = static_cast<std::int32_t>(pid);
  pidfd_ = open_pidfd(pid);
  const int watch = pidfd_ < 0 ? -errno : uv_poll_init(loop, &exit_watch_, pidfd_);
  if (watch != 0) {
    // A child whose end nobody would see: ended at once.
    KLOG_ERROR("spawn(%) failed: its end cannot be watched: %", file, uv_strerror(watch));
    close_fd(pidfd_);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    close_fd(input[1]);
    close_fd(output[0]);
    return false;
  }
  adopt(reinterpret_cast<uv_handle_t*>(&exit_watch_));
  if (has_input_) uv_pipe_open(&in_, input[1]);
  uv_pipe_open(&out_, output[0]);
  uv_poll_start(&exit_watch_, UV_READABLE, &child::on_exit_ready);
  KLOG_CAT(log::categories::process, "created new process %", pid_);
  return true;
}

void child::on_exit_ready(uv_poll_t* handle, int, int) {
  child* c = owner(handle->data);
  int status = 0;
  pid_t reaped = -1;
  do {
    reaped = ::waitpid(c->pid_, &status, WNOHANG);
  } while (reaped < 0 && errno == EINTR);
  if (reaped == 0) return;  // not ended yet
  uv_poll_stop(handle);
  if (reaped < 0) {
    KLOG_ERROR("waiting for process % failed: %", c->pid_, std::strerror(errno));
    c->exited(-1, 0);
    return;
  }
  c->exited(WIFEXITED(status) ? WEXITSTATUS(status) : 0, WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

void child::on_exit(uv_process_t* handle, std::int64_t status, int term_signal) {
  owner(handle->data)->exited(status, term_signal);
}

void child::exited(std::int64_t status, int term_signal) {
  exited_ = true;
  exit_status_ = status;
  term_signal_ = term_signal;
  KLOG_CAT(log::categories::process, "reaping process %", pid_);
  // A child killed at its time-out may have left a descendant holding the output pipe:
  // its output is not waited for.
  if (timed_out_) {
    finish();
  } else {
    maybe_finish();
  }
}

void child::kill_child() {
  // Not reaped before its exit is seen, so the id still names this child.
  const int err = pidfd_ >= 0 ? (::kill(pid_, SIGKILL) == 0 ? 0 : -errno) : uv_process_kill(&process_, SIGKILL);
  if (err != 0) KLOG_ERROR("killing process % failed: %", pid_, uv_strerror(err));
}

void child::on_alloc(uv_handle_t* handle, std::size_t, uv_buf_t* buf) {
  child* c = owner(handle->data);
  if (c->reading_.capacity() == 0) {
    if (!c->pool_.empty()) {
      c->reading_ = std::move(c->pool_.back());
      c->pool_.pop_back();
    } else {
      c->reading_ = buffer(pipe_chunk);
    }
  }
  *buf = uv_buf_init(reinterpret_cast<char*>(c->reading_.data()), static_cast<unsigned>(c->reading_.capacity()));
}

void child::on_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t*) {
  child* c = owner(stream->data);
  if (nread > 0) {
    // Discarded output keeps its buffer for the next read.
    if (!c->output_) return;
    c->reading_.size(static_cast<std::uint64_t>(nread));
    KLOG_CAT(log::categories::process, "stdout: % bytes", nread);
    c->deliver(std::make_shared<buffer>(std::move(c->reading_)));
    return;
  }
  if (nread == 0) return;  // nothing this time (EAGAIN)
  if (nread != UV_EOF) KLOG_ERROR("reading the output of process % failed: %", c->pid_, uv_strerror(static_cast<int>(nread)));
  c->end_output();
  c->maybe_finish();
}

void child::deliver(std::shared_ptr<buffer> chunk) {
  // Through the dispatch queue, so that the exit call, queued the same way, comes after
  // the last chunk, and a handler that pumps the loop does so outside libuv's callback.
  runloop::shared().dispatch([self = shared_from_this(), chunk = std::move(chunk)] {
    if (self->output_) self->output_(*chunk);
    self->give_back(std::move(*chunk));
  });
}

void child::give_back(buffer&& chunk) {
  if (pool_.size() < kept_buffers) pool_.push_back(std::move(chunk));
}

void child::end_output() {
  if (output_ended_) return;
  output_ended_ = true;
  uv_read_stop(reinterpret_cast<uv_stream_t*>(&out_));
  close(reinterpret_cast<uv_handle_t*>(&out_));
}

void child::on_timer(uv_timer_t* handle) {
  child* c = owner(handle->data);
  if (c->finished_) return;
  c->timed_out_ = true;
  if (!c->exited_) {
    KLOG_WARNING("process % outlived its time-out: killed", c->pid_);
    c->kill_child();
    // on_exit finishes once the kill has been reaped.
  } else {
    KLOG_WARNING("output of process % still open at its time-out", c->pid_);
    c->finish();
  }
}

void child::on_work(uv_work_t* work) {
  // On libuv's worker pool: only the provider and `input_` are touched here.
  child* c = owner(work->data);
  try {
    c->input_ = c->provider_();
  } catch (const std::exception& e) {
    KLOG_ERROR("input provider of process % threw: %", c->pid_, e.what());
    wipe(c->input_);
  } catch (...) {
    KLOG_ERROR("input provider of process % threw", c->pid_);
    wipe(c->input_);
  }
}

void child::on_work_done(uv_work_t* work, int) {
  child* c = owner(work->data);
  c->provider_ = nullptr;  // on the loop thread, whatever it captured
  auto* in = reinterpret_cast<uv_handle_t*>(&c->in_);
  if (!c->finished_ && !uv_is_closing(in) && !c->input_.empty()) {
    // One libuv buffer holds at most 4 GiB - 1 bytes.
    constexpr std::size_t slice = std::size_t{1} << 30;
    std::vector<uv_buf_t> bufs;
    for (std::size_t at = 0; at < c->input_.size(); at += slice) {
      const std::size_t n = std::min(slice, c->input_.size() - at);
      bufs.push_back(uv_buf_init(c->input_.data() + at, static_cast<unsigned>(n)));
    }
    c->write_.data = c;
    // libuv carries a partial write on until every byte is out or the pipe fails.
    if (const int err = uv_write(&c->write_, reinterpret_cast<uv_stream_t*>(&c->in_), bufs.data(),
                                 static_cast<unsigned>(bufs.size()), &child::on_written);
        err == 0) {
      c->release_one();
      return;
    }
    KLOG_ERROR("writing the input of process % failed", c->pid_);
  }
  wipe(c->input_);
  c->close(in);
  c->release_one();
}

void child::on_written(uv_write_t* request, int status) {
  child* c = owner(request->data);
  if (status != 0 && status != UV_ECANCELED) {
    KLOG_WARNING("input of process % not written whole: %", c->pid_, uv_strerror(status));
  }
  // libuv is done with the bytes, written or not.
  wipe(c->input_);
  // The end of its input lets a child that reads to the end go on.
  c->close(reinterpret_cast<uv_handle_t*>(&c->in_));
}

void child::on_closed(uv_handle_t* handle) { owner(handle->data)->release_one(); }

void child::release_one() {
  if (--pending_ > 0) return;
  // The last reference may be this one: it goes when the local does, after every use.
  auto last = std::move(self_);
}

void child::maybe_finish() {
  if (!finished_ && exited_ && output_ended_) finish();
}

void child::finish() {
  finished_ = true;
  const std::int32_t code = exit_code();
  if (has_timer_) {
    uv_timer_stop(&timer_);
    close(reinterpret_cast<uv_handle_t*>(&timer_));
  }
  end_output();
  close(reinterpret_cast<uv_handle_t*>(&in_));
  close(exit_handle());
  runloop::shared().dispatch([self = shared_from_this(), code] {
    auto handler = std::move(self->on_exit_);
    self->output_ = nullptr;
    if (handler) handler(code);
  });
}

std::int32_t child::exit_code() const {
  if (timed_out_) return timeout_code;
  if (term_signal_ != 0) {
    KLOG_ERROR("process % ended by signal %", pid_, term_signal_);
    return internal_error_code;
  }
  if (exit_status_ < 0 || exit_status_ > 255) {
    KLOG_ERROR("process % left no readable status (%)", pid_, exit_status_);
    return internal_error_code;
  }
  return static_cast<std::int32_t>(exit_status_);
}

// Guards the free buffers of one read_stdout loop: its worker takes, the loop gives back.
struct chunk_pool {
  std::mutex mutex;
  std::deque<std::shared_ptr<buffer>> free;

  std::shared_ptr<buffer> take() {
    std::lock_guard<std::mutex> lock(mutex);
    if (free.empty()) return std::make_shared<buffer>(1024);
    auto chunk = std::move(free.front());
    free.pop_front();
    return chunk;
  }
  void give(std::shared_ptr<buffer> chunk) {
    std::lock_guard<std::mutex> lock(mutex);
    free.push_back(std::move(chunk));
  }
};

}  // namespace

bool create(const std::string& path, const std::vector<std::string>& arguments,
            const std::vector<std::pair<std::string, std::string>>& environment,
            const std::string& working_directory, std::int32_t& pid, input_provider input, output_handler output,
            exit_handler on_exit, std::chrono::milliseconds timeout) {
  pid = 0;
  if (path.empty()) {
    KLOG_ERROR("no path");
    return false;
  }
  auto refuse = [&on_exit](const char* why) {
    KLOG_ERROR("cannot start a child: %", why);
    if (on_exit) on_exit(internal_error_code);
    return false;
  };
  if (has_nul(path) || has_nul(working_directory) ||
      std::any_of(arguments.begin(), arguments.end(), [](const std::string& a) { return has_nul(a); })) {
    return refuse("a NUL byte in the path, an argument or the working directory");
  }

  // Names given by the caller win over inherited ones, and the first of repeated names
  // wins: a child's lookup must not depend on which duplicate its C library picks.
  std::vector<std::string> env;
  std::unordered_set<std::string> names;
  for (const auto& [name, value] : environment) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
      return refuse("an environment name that is empty or holds '=', or a NUL byte in a variable");
    }
    if (names.insert(name).second) env.push_back(name + "=" + value);
  }
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    if (eq != std::string_view::npos && names.count(std::string(text.substr(0, eq)))) continue;
    env.emplace_back(text);
  }

  // The executable path is never searched, and a relative path does not move with the
  // child's working directory.
  std::string file = path;
  if (file.front() != '/') {
    std::string here(4096, '\0');
    while (::getcwd(here.data(), here.size()) == nullptr) {
      if (errno != ERANGE) return refuse("the current directory is unknown");
      here.resize(here.size() * 2);
    }
    here.resize(std::char_traits<char>::length(here.c_str()));
    file = here + (here.back() == '/' ? "" : "/") + file;
  }

  // execvp hands a file of no known format to the shell; such a file is refused instead.
  if (!known_program_format(file)) return refuse("not a program: neither an executable file nor a '#!' script");

  std::vector<std::string> argv;
  argv.reserve(arguments.size() + 1);
  argv.push_back(path);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // Arguments may carry secrets: the trace names the program and counts the rest.
  KLOG_CAT(log::categories::process, "args: % (% arguments)", file, arguments.size());

  auto c = std::make_shared<child>(std::move(input), std::move(output), std::move(on_exit));
  return c->start(file, argv, env, working_directory, timeout, pid);
}

void read_stdout(output_handler output, reader read) {
  if (!read) return;
  if (!output) {
    buffer scratch(4192);
    std::uint64_t n = 0;
    while (read(scratch, n)) n = 0;
    return;
  }
  auto pool = std::make_shared<chunk_pool>();
  auto handler = std::make_shared<output_handler>(std::move(output));
  auto& loop = runloop::shared();
  for (;;) {
    std::shared_ptr<buffer> chunk = pool->take();
    std::uint64_t n = 0;
    if (!read(*chunk, n)) break;
    if (n == 0) {
      pool->give(std::move(chunk));
      continue;
    }
    chunk->size(std::min(n, chunk->capacity()));
    KLOG_CAT(log::categories::process, "stdout: % bytes", chunk->size());
    loop.dispatch([pool, handler, chunk] {
      (*handler)(*chunk);
      pool->give(chunk);
    });
  }
  // The handler's captures are released on the loop thread, after the last delivery.
  loop.dispatch([handler = std::move(handler)] {});
}

}  // namespace kavrone::process
