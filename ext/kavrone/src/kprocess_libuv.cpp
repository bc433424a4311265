#include "kavrone/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <uv.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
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

// The child's side of the spawn: its standard input from `in` and its output into `out` (either
// /dev/null when below zero), standard error shared, every signal back to its default and none
// blocked, as a freshly started program expects. posix_spawn starts it without copying this process's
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
  if (err == 0)
    err = out >= 0 ? ::posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO)
                   : ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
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

// A program to start, checked, with its argument vector and full environment.
struct program_spec {
  std::string file;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string cwd;
};

// The texts as the NULL-ended vector of pointers that exec takes.
std::vector<char*> exec_vector(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const auto& t : texts) pointers.push_back(const_cast<char*>(t.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// The starter of a checked program: posix_spawn.
starter spawn_starter(std::shared_ptr<const program_spec> spec) {
  return [spec = std::move(spec)](int in, int out) -> std::int32_t {
    std::vector<char*> args = exec_vector(spec->argv);
    std::vector<char*> vars = exec_vector(spec->env);
    pid_t pid = 0;
    if (const int err = spawn_program(spec->file, args.data(), vars.data(), spec->cwd, in, out, pid); err != 0) {
      KLOG_ERROR("spawn(%) failed: %", spec->file, std::strerror(err));
      return -err;
    }
    return static_cast<std::int32_t>(pid);
  };
}

// One running child, on the loop thread only (the input provider aside, which runs on
// libuv's worker pool and touches nothing but `input`). It keeps itself alive through
// `self_` until every libuv handle it opened has closed and its input work has returned.
class child : public std::enable_shared_from_this<child> {
public:
  child(input_provider provider, output_handler output, exit_handler on_exit)
      : provider_(std::move(provider)), output_(std::move(output)), on_exit_(std::move(on_exit)) {}
  ~child() { close_fd(pidfd_); }

  // True when the child runs. On false the exit handler has been called. `spec`, when given,
  // is what libuv spawns where process descriptors cannot be had.
  bool start(const starter& start_with, const program_spec* spec, std::chrono::milliseconds timeout,
             std::int32_t& pid);
  // As start, for a child that runs already; its descriptors are this object's from now on.
  bool start_adopted(const running_child& given, std::chrono::milliseconds timeout);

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

  bool spawn(uv_loop_t* loop, const starter& start_with);
  bool watch(uv_loop_t* loop, const running_child& made);
  bool begin(const std::function<bool(uv_loop_t*)>& make, std::chrono::milliseconds timeout);
  bool spawn_by_libuv(uv_loop_t* loop, const program_spec& spec);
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

bool child::start(const starter& start_with, const program_spec* spec, std::chrono::milliseconds timeout,
                  std::int32_t& pid) {
  has_input_ = static_cast<bool>(provider_);
  const bool started = begin(
      [&](uv_loop_t* loop) {
        if (pidfd_usable()) return start_with && spawn(loop, start_with);
        if (spec != nullptr) return spawn_by_libuv(loop, *spec);
        KLOG_ERROR("cannot start a child: its end cannot be watched without process descriptors");
        return false;
      },
      timeout);
  if (started) pid = pid_;
  return started;
}

bool child::start_adopted(const running_child& given, std::chrono::milliseconds timeout) {
  running_child made = given;
  has_input_ = provider_ && made.input >= 0;
  if (!has_input_) close_fd(made.input);
  return begin(
      [&](uv_loop_t* loop) {
        if (pidfd_usable()) return watch(loop, made);
        KLOG_ERROR("cannot adopt child %: its end cannot be watched without process descriptors", made.pid);
        close_fd(made.input);
        close_fd(made.output);
        ::kill(made.pid, SIGKILL);
        while (::waitpid(made.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return false;
      },
      timeout);
}

bool child::begin(const std::function<bool(uv_loop_t*)>& make, std::chrono::milliseconds timeout) {
  self_ = shared_from_this();
  uv_loop_t* loop = uv_default_loop();

  uv_pipe_init(loop, &in_, 0);
  adopt(reinterpret_cast<uv_handle_t*>(&in_));
  uv_pipe_init(loop, &out_, 0);
  adopt(reinterpret_cast<uv_handle_t*>(&out_));

  ignore_sigpipe_once();
  const bool started = make(loop);
  if (!started) {
    close(reinterpret_cast<uv_handle_t*>(&in_));
    close(reinterpret_cast<uv_handle_t*>(&out_));
    finished_ = true;
    auto handler = std::move(on_exit_);
    if (handler) handler(internal_error_code);
    return false;
  }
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

bool child::spawn_by_libuv(uv_loop_t* loop, const program_spec& spec) {
  std::vector<char*> args = exec_vector(spec.argv);
  std::vector<char*> vars = exec_vector(spec.env);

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

  uv_process_options_t options{};
  options.exit_cb = &child::on_exit;
  options.file = spec.file.c_str();
  options.args = args.data();
  options.env = vars.data();
  options.cwd = spec.cwd.empty() ? nullptr : spec.cwd.c_str();
  options.stdio_count = 3;
  options.stdio = stdio;
  // The child shares standard error: the lines logged before it starts come first.
  log::flush_console();
  const int err = uv_spawn(loop, &process_, &options);
  // libuv has initialised the process handle even when the spawn failed.
  adopt(reinterpret_cast<uv_handle_t*>(&process_));
  if (err != 0) {
    KLOG_ERROR("spawn(%) failed: %", spec.file, uv_strerror(err));
    close(reinterpret_cast<uv_handle_t*>(&process_));
    return false;
  }
  pid_ = static_cast<std::int32_t>(process_.pid);
  return true;
}

bool child::spawn(uv_loop_t* loop, const starter& start_with) {
  int input[2] = {-1, -1};
  int output[2] = {-1, -1};
  if ((has_input_ && !make_pipe(input)) || !make_pipe(output)) {
    KLOG_ERROR("cannot start a child: no pipe: %", std::strerror(errno));
    close_fd(input[0]);
    close_fd(input[1]);
    return false;
  }
  const std::int32_t made = start_with(input[0], output[1]);
  // The child's ends are its own now.
  close_fd(input[0]);
  close_fd(output[1]);
  if (made <= 0) {
    close_fd(input[1]);
    close_fd(output[0]);
    return false;
  }
  return watch(loop, running_child{made, input[1], output[0]});
}

bool child::watch(uv_loop_t* loop, const running_child& made) {
  const auto pid = static_cast<pid_t>(made.pid);
  int input = made.input;
  int output = made.output;
  pid_ = made.pid;
  pidfd_ = open_pidfd(pid);
  const int watch = pidfd_ < 0 ? -errno : uv_poll_init(loop, &exit_watch_, pidfd_);
  if (watch != 0) {
    // A child whose end nobody would see: ended at once.
    KLOG_ERROR("child % ended: its end cannot be watched: %", pid, uv_strerror(watch));
    close_fd(pidfd_);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    close_fd(input);
    close_fd(output);
    return false;
  }
  adopt(reinterpret_cast<uv_handle_t*>(&exit_watch_));
  if (has_input_) uv_pipe_open(&in_, input);
  uv_pipe_open(&out_, output);
  uv_poll_start(&exit_watch_, UV_READABLE, &child::on_exit_ready);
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
    log::flush_console();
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

namespace {

std::shared_ptr<const program_spec> prepare(const std::string& path, const std::vector<std::string>& arguments,
                                            const std::vector<std::pair<std::string, std::string>>& environment,
                                            const std::string& working_directory, const char*& why);

// Checks a program's start as create takes it and makes its spec; null, logged, when it is
// refused: `refused` is then false only for an empty path.
std::shared_ptr<const program_spec> checked_program(const std::string& path, const std::vector<std::string>& arguments,
                                                    const std::vector<std::pair<std::string, std::string>>& environment,
                                                    const std::string& working_directory, bool& refused) {
  refused = false;
  if (path.empty()) {
    KLOG_ERROR("no path");
    return nullptr;
  }
  const char* why = "";
  auto spec = prepare(path, arguments, environment, working_directory, why);
  if (!spec) {
    KLOG_ERROR("cannot start a child: %", why);
    refused = true;
  }
  return spec;
}

// The spec of a program whose path is not empty; null with `why` set when it is refused.
std::shared_ptr<const program_spec> prepare(const std::string& path, const std::vector<std::string>& arguments,
                                            const std::vector<std::pair<std::string, std::string>>& environment,
                                            const std::string& working_directory, const char*& why) {
  if (has_nul(path) || has_nul(working_directory) ||
      std::any_of(arguments.begin(), arguments.end(), [](const std::string& a) { return has_nul(a); })) {
    why = "a NUL byte in the path, an argument or the working directory";
    return nullptr;
  }

  auto spec = std::make_shared<program_spec>();
  // Names given by the caller win over inherited ones, and the first of repeated names
  // wins: a child's lookup must not depend on which duplicate its C library picks.
  std::unordered_set<std::string> names;
  for (const auto& [name, value] : environment) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
      why = "an environment name that is empty or holds '=', or a NUL byte in a variable";
      return nullptr;
    }
    if (names.insert(name).second) spec->env.push_back(name + "=" + value);
  }
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    if (eq != std::string_view::npos && names.count(std::string(text.substr(0, eq)))) continue;
    spec->env.emplace_back(text);
  }

  // The executable path is never searched, and a relative path does not move with the
  // child's working directory.
  spec->file = path;
  if (spec->file.front() != '/') {
    std::string here(4096, '\0');
    while (::getcwd(here.data(), here.size()) == nullptr) {
      if (errno != ERANGE) {
        why = "the current directory is unknown";
        return nullptr;
      }
      here.resize(here.size() * 2);
    }
    here.resize(std::char_traits<char>::length(here.c_str()));
    spec->file = here + (here.back() == '/' ? "" : "/") + spec->file;
  }

  // execvp hands a file of no known format to the shell; such a file is refused instead.
  if (!known_program_format(spec->file)) {
    why = "not a program: neither an executable file nor a '#!' script";
    return nullptr;
  }

  spec->argv.reserve(arguments.size() + 1);
  spec->argv.push_back(path);
  spec->argv.insert(spec->argv.end(), arguments.begin(), arguments.end());
  spec->cwd = working_directory;
  // Arguments may carry secrets: the trace names the program and counts the rest.
  KLOG_CAT(log::categories::process, "args: % (% arguments)", spec->file, arguments.size());
  return spec;
}

}  // namespace

bool create(const std::string& path, const std::vector<std::string>& arguments,
            const std::vector<std::pair<std::string, std::string>>& environment,
            const std::string& working_directory, std::int32_t& pid, input_provider input, output_handler output,
            exit_handler on_exit, std::chrono::milliseconds timeout) {
  pid = 0;
  bool refused = false;
  auto spec = checked_program(path, arguments, environment, working_directory, refused);
  if (!spec) {
    if (refused && on_exit) on_exit(internal_error_code);
    return false;
  }
  auto c = std::make_shared<child>(std::move(input), std::move(output), std::move(on_exit));
  const program_spec* raw = spec.get();
  return c->start(spawn_starter(std::move(spec)), raw, timeout, pid);
}

bool create(const starter& start, std::int32_t& pid, input_provider input, output_handler output,
            exit_handler on_exit, std::chrono::milliseconds timeout) {
  pid = 0;
  auto c = std::make_shared<child>(std::move(input), std::move(output), std::move(on_exit));
  return c->start(start, nullptr, timeout, pid);
}

bool adopt(const running_child& made, input_provider input, output_handler output, exit_handler on_exit,
           std::chrono::milliseconds timeout) {
  auto c = std::make_shared<child>(std::move(input), std::move(output), std::move(on_exit));
  return c->start_adopted(made, timeout);
}

starter spawner(const std::string& path, const std::vector<std::string>& arguments,
                const std::vector<std::pair<std::string, std::string>>& environment,
                const std::string& working_directory) {
  bool refused = false;
  auto spec = checked_program(path, arguments, environment, working_directory, refused);
  return spec ? spawn_starter(std::move(spec)) : nullptr;
}

// ---------------------------------------------------------------------------------------
// templates
//
// Each answer is one int32 datagram. The template's first says whether it serves (0) or why
// not (-errno); a request is two int32, the log level and 1 for a child in the idle class (else
// 0), with the child's standard input and output as SCM_RIGHTS; its answer is the child's pid or
// -errno.

namespace {

bool send_word(int socket, std::int32_t word) {
  for (;;) {
    const ssize_t n = ::send(socket, &word, sizeof word, MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(sizeof word)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// The numbered entries of a folder of /proc (descriptors, threads), the listing's own
// descriptor left out; nothing when it cannot be read.
std::optional<std::vector<long>> proc_entries(const char* folder) {
  DIR* listing = ::opendir(folder);
  if (listing == nullptr) return std::nullopt;
  std::vector<long> numbers;
  while (const dirent* entry = ::readdir(listing)) {
    char* end = nullptr;
    const long n = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && n != ::dirfd(listing)) numbers.push_back(n);
  }
  ::closedir(listing);
  return numbers;
}

// The readable mapping's end beyond `address`, from /proc/self/maps; `address` itself when it
// lies in none.
std::uintptr_t readable_end(std::uintptr_t address) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    unsigned long long from = 0;
    unsigned long long to = 0;
    char permissions[8] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %7s", &from, &to, permissions) != 3) continue;
    if (address >= from && address < to) return permissions[0] == 'r' ? static_cast<std::uintptr_t>(to) : address;
  }
  return address;
}

// The C library keeps the calling thread's id in its thread block, where raise, abort and the
// mutexes that record their owner read it; a copy made by a raw clone must have its own there.
// The slot is the one 4-byte word within the block's first 4 KiB that holds gettid() (glibc
// 2.36 on x86_64: 0x2d0); null when not exactly one does. Read word by word, outside the
// address checker's view: the block is the C library's, not this program's.
__attribute__((no_sanitize("address"))) int* thread_id_slot() {
  const auto tid = static_cast<std::int32_t>(::gettid());
  const auto block = reinterpret_cast<std::uintptr_t>(::pthread_self());
  if (block == 0 || block % alignof(std::int32_t) != 0) return nullptr;
  const std::uintptr_t end = std::min(block + 4096, readable_end(block));
  int* found = nullptr;
  int count = 0;
  for (std::uintptr_t at = block; at + sizeof(std::int32_t) <= end; at += sizeof(std::int32_t)) {
    if (*reinterpret_cast<const volatile std::int32_t*>(at) != tid) continue;
    found = reinterpret_cast<int*>(at);
    ++count;
  }
  return count == 1 ? found : nullptr;
}

// A fork made by clone(2) itself: the child's parent is this process's parent, and the kernel
// writes the child's id to `tid_slot` in the child. Only where the argument order is known.
long clone_sibling(int* tid_slot) {
  constexpr unsigned long flags = CLONE_PARENT | CLONE_CHILD_SETTID | SIGCHLD;
  // The copy would otherwise inherit the held lines and write them a second time.
  log::flush_console();
#if defined(__x86_64__)
  return ::syscall(SYS_clone, flags, nullptr, nullptr, tid_slot, nullptr);
#elif defined(__aarch64__) || defined(__arm__) || defined(__i386__) || defined(__powerpc__)
  return ::syscall(SYS_clone, flags, nullptr, nullptr, nullptr, tid_slot);
#else
  (void)tid_slot;
  errno = ENOSYS;
  return -1;
#endif
}

// What the template keeps for its copies.
struct template_self {
  int* tid_slot = nullptr;
  void* robust_head = nullptr;
  std::size_t robust_size = 0;
};

// Whether this process can serve as a template: 0, or the errno of the reason it cannot.
// Descriptors left by the loading, besides the standard three and the socket, are closed.
std::int32_t check_template(int socket, template_self& self) {
  int type = 0;
  socklen_t size = sizeof type;
  if (::getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_SEQPACKET) return ENOTSOCK;
  const auto threads = proc_entries("/proc/self/task");
  if (!threads) return ENOENT;
  if (threads->size() != 1) return EBUSY;
  const auto fds = proc_entries("/proc/self/fd");
  if (!fds) return ENOENT;
  for (const long fd : *fds)
    if (fd > STDERR_FILENO && fd != socket) ::close(static_cast<int>(fd));
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
    if (::fcntl(fd, F_GETFD) < 0) return EBADF;
  self.tid_slot = thread_id_slot();
  if (self.tid_slot == nullptr) return EOPNOTSUPP;
  if (::syscall(SYS_get_robust_list, 0, &self.robust_head, &self.robust_size) != 0) return errno;
  return 0;
}

// A request as a message: its words, and room for two descriptors.
struct request_message {
  request_message(std::int32_t level, std::int32_t idle) : word{level, idle} {
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
  }
  request_message(const request_message&) = delete;
  request_message& operator=(const request_message&) = delete;

  std::int32_t word[2];
  iovec io{word, sizeof word};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 2)] = {};
  msghdr message{};
};

// One request: 1 with its descriptors in `fds`, 0 at the socket's end, -1 for a request of
// another form (whatever descriptors it brought are closed).
int receive_request(int socket, std::int32_t& level, bool& idle, int (&fds)[2]) {
  request_message request(0, 0);
  msghdr& message = request.message;
  const auto& word = request.word;
  ssize_t n = -1;
  do {
    n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  std::vector<int> received;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      received.push_back(fd);
    }
  }
  if (n != static_cast<ssize_t>(sizeof word) || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 ||
      received.size() != 2) {
    for (const int fd : received) ::close(fd);
    return -1;
  }
  level = word[0];
  idle = word[1] != 0;
  fds[0] = received[0];
  fds[1] = received[1];
  return 1;
}

// In a copy, right after the clone: what a spawned child starts with.
void become_child(int socket, const int (&fds)[2], const template_self& self, bool idle) {
  if (idle) {
    const sched_param none{};
    ::sched_setscheduler(0, SCHED_IDLE, &none);
  }
  if (::dup2(fds[0], STDIN_FILENO) < 0 || ::dup2(fds[1], STDOUT_FILENO) < 0) ::_exit(127);
  ::close(fds[0]);
  ::close(fds[1]);
  if (socket > STDERR_FILENO) ::close(socket);
  // The kernel gives a new process no list of held robust mutexes; the C library's fork
  // registers the thread's again.
  ::syscall(SYS_set_robust_list, self.robust_head, self.robust_size);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigemptyset(&default_action.sa_mask);
  // Signals the C library keeps for itself refuse a change, which is what they should.
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &default_action, nullptr);
  sigset_t unblocked;
  ::sigemptyset(&unblocked);
  ::sigprocmask(SIG_SETMASK, &unblocked, nullptr);
}

}  // namespace

bool serve_template(int socket, std::int32_t& level) {
  template_self self;
  const std::int32_t refusal = check_template(socket, self);
  if (!send_word(socket, -refusal)) return false;
  for (;;) {
    int fds[2] = {-1, -1};
    std::int32_t requested = 0;
    bool idle = false;
    const int got = receive_request(socket, requested, idle, fds);
    if (got == 0) return false;
    std::int32_t answer = -EINVAL;
    if (got > 0 && refusal != 0) {
      answer = -refusal;
    } else if (got > 0) {
      // Output buffered here must not come out of both.
      std::fflush(nullptr);
      const long pid = clone_sibling(self.tid_slot);
      if (pid == 0) {
        become_child(socket, fds, self, idle);
        level = requested;
        return true;
      }
      answer = pid > 0 ? static_cast<std::int32_t>(pid) : -errno;
    }
    if (got > 0) {
      ::close(fds[0]);
      ::close(fds[1]);
    }
    if (!send_word(socket, answer)) return false;
  }
}

namespace {

// One word from the template without waiting: 1 with it in `word`, 0 while none has come, or a
// negative errno (-EPIPE at the template's end, -EPROTO for a datagram of another size).
std::int32_t receive_word(int socket, std::int32_t& word) {
  ssize_t n = -1;
  do {
    n = ::recv(socket, &word, sizeof word, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof word)) return 1;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  return n == 0 ? -EPIPE : n < 0 ? -errno : -EPROTO;
}

}  // namespace

std::int32_t template_state(int socket) {
  std::int32_t word = 0;
  const std::int32_t got = receive_word(socket, word);
  if (got <= 0) return got == 0 ? 1 : got;
  return word > 0 ? -EPROTO : word;
}

std::int32_t send_child_request(int socket, int input, int output, std::int32_t level, bool idle) {
  request_message request(level, idle ? 1 : 0);
  msghdr& message = request.message;
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int) * 2);
  const int fds[2] = {input, output};
  std::memcpy(CMSG_DATA(rights), fds, sizeof fds);
  ssize_t n = -1;
  log::flush_console();
  do {
    n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof request.word)) return n < 0 ? -errno : -EPROTO;
  return 0;
}

std::int32_t child_answer(int socket) {
  std::int32_t answer = 0;
  const std::int32_t got = receive_word(socket, answer);
  if (got <= 0) return got;
  return answer == 0 ? -EPROTO : answer;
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
