#include "kavrone/log.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "klog_internal.h"
#include "klog_platform.h"

namespace kavrone {

// Kept out of line and opaque to the optimiser so that a breakpoint on it always hits.
__attribute__((noinline)) void debug_break() noexcept { asm volatile(""); }

namespace log {

// ---------------------------------------------------------------------------------------
// markers

struct marker::marker_impl {
  marker_impl(std::string name_, marker_impl* parent_)
      : name(std::move(name_)),
        full_name(!parent_ || parent_->full_name.empty() ? (parent_ ? name : std::string())
                                                         : parent_->full_name + "." + name),
        parent(parent_) {}

  std::atomic<bool> enabled{true};
  const std::string name;
  // Names never change, so the dotted path is fixed at creation and read without a lock.
  const std::string full_name;
  // Guarded by tree_mutex(). Nodes of an unordered_map never move, so a reference to a
  // child marker stays valid while others are added.
  std::unordered_map<std::string, marker> children;
  // Markers live as long as the process, so the parent can be a plain pointer; a shared
  // one would tie every parent and child in a reference cycle.
  marker_impl* const parent;
};

namespace {

// Guards the shape of the marker tree (every children table). Never destroyed: threads may
// log, and so read categories, while the process exits.
std::mutex& tree_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

}  // namespace

marker::marker(std::shared_ptr<marker_impl> impl) : impl_(std::move(impl)), flag_(&impl_->enabled) {}

marker& marker::root() {
  static marker* r = new marker(std::make_shared<marker_impl>("_root", nullptr));  // never destroyed
  return *r;
}

marker& marker::find_or_create(const std::vector<std::string>& path) {
  std::lock_guard lock(tree_mutex());
  marker* m = this;
  for (const auto& component : path) {
    if (component.empty()) continue;
    auto& children = m->impl_->children;
    auto it = children.find(component);
    if (it == children.end()) {
      it = children.emplace(component, marker(std::make_shared<marker_impl>(component, m->impl_.get()))).first;
    }
    m = &it->second;
  }
  return *m;
}

void marker::set_enabled(bool enabled) {
  std::lock_guard lock(tree_mutex());
  // An explicit stack rather than recursion: a tree made from outside paths can be deep.
  std::vector<marker_impl*> pending{impl_.get()};
  while (!pending.empty()) {
    marker_impl* node = pending.back();
    pending.pop_back();
    node->enabled.store(enabled, std::memory_order_relaxed);
    for (auto& [name, child] : node->children) pending.push_back(child.impl_.get());
  }
}

const std::string& marker::name() const noexcept { return impl_->name; }
const std::string& marker::full_name() const noexcept { return impl_->full_name; }

void marker::for_each(const std::function<void(const marker&)>& visit) const {
  // Taken under the lock, visited without it: markers are never removed, and what a
  // marker holds besides its children and flag never changes.
  std::vector<const marker*> order;
  {
    std::lock_guard lock(tree_mutex());
    std::vector<const marker*> pending{this};
    while (!pending.empty()) {
      const marker* m = pending.back();
      pending.pop_back();
      order.push_back(m);
      // Pushed in reverse so that children are visited in the order of the table.
      const std::size_t first = pending.size();
      for (const auto& [name, child] : m->impl_->children) pending.push_back(&child);
      std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first), pending.end());
    }
  }
  for (const marker* m : order) visit(*m);
}

marker& declare_category(marker& parent, const char* name) {
  marker& m = parent.find_or_create({name});
  m.set_enabled(false);
  return m;
}

void enable_markers(std::string_view list, bool enabled) {
  for (const auto& item : split(std::string(list), ',')) {
    marker::root().find_or_create(split(item, '.')).set_enabled(enabled);
  }
}

// ---------------------------------------------------------------------------------------
// process-wide state

namespace {

struct sink_entry {
  bool enabled = true;
  // Shared so that a sink replaced or removed from inside its own call stays alive
  // until that call returns.
  std::shared_ptr<const sink_t> sink;
};

struct facility {
  // Recursive: a sink may log on the same thread.
  std::recursive_mutex mutex;
  std::atomic<bool> initialised{false};
  std::map<std::string, sink_entry> sinks;
  std::string event_source;  // the system-log ident; openlog keeps a pointer to it
  bool event_source_open = false;
  // Console text kept back (whole lines with their line feeds) while `holder` holds.
  std::string held;
  std::thread::id holder;
  bool holding = false;
};

// Read by the run loop on each turn; set once by the program.
std::atomic<bool> holding_enabled{false};

// Never more than a pipe's atomic write: another process writing to the same stream then
// still cannot split a line.
constexpr std::size_t held_limit = 4096;

facility& state() {
  static facility* f = new facility;  // never destroyed: threads may log during exit
  return *f;
}

constexpr const char* weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const char* level_name(std::int32_t level) {
  switch (level) {
    case error: return "ERROR";
    case warning: return "WARNING";
    case info: return "INFO";
    case verbose: return "VERBOSE";
    case voluminous: return "VOLUMINOUS";
    case debug: return "DEBUG";
    default: return nullptr;
  }
}

}  // namespace

void set_level(std::int32_t level) {
  std::lock_guard lock(state().mutex);
  detail::current_level.store(level, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------
// sinks

void add_sink(const std::string& name, sink_t sink) {
  auto& f = state();
  std::lock_guard lock(f.mutex);
  f.sinks[name] = sink_entry{true, std::make_shared<const sink_t>(std::move(sink))};
}

void remove_sink(const std::string& name) {
  auto& f = state();
  std::lock_guard lock(f.mutex);
  f.sinks.erase(name);
}

namespace {
thread_local std::uint64_t lines_of_this_thread = 0;
}  // namespace

std::uint64_t thread_line_count() noexcept { return lines_of_this_thread; }

void notify_sinks(std::int32_t level, const std::string& text) {
  auto& f = state();
  std::lock_guard lock(f.mutex);
  // Walk by name rather than by iterator: a sink may add or remove sinks while it runs.
  for (auto it = f.sinks.begin(); it != f.sinks.end();) {
    const std::string name = it->first;
    if (it->second.enabled) {
      auto sink = it->second.sink;
      // Cleared while the sink runs, so that what it logs itself does not come back to
      // it. Should it throw, the flag stays clear and it receives nothing more.
      it->second.enabled = false;
      (*sink)(static_cast<level_t>(level), text);
      auto again = f.sinks.find(name);
      if (again != f.sinks.end() && again->second.sink == sink) again->second.enabled = true;
    }
    it = f.sinks.upper_bound(name);
  }
}

void init(const std::string& name) {
  // Every line names the process and its user, which the system's user database gives: read
  // where the process sets up its log rather than at its first line (a helper started ahead of
  // its task then has them before the task comes).
  (void)process_identity();
  auto& f = state();
  std::lock_guard lock(f.mutex);
  if (!f.initialised.load()) {
    install_throttle_notice();
    f.initialised.store(true);
  }
  if (f.event_source_open) return;
  f.event_source = name;
  f.event_source_open = platform::open_event_source(f.event_source);
}

void remove_event_source(const std::string&) {}

void report_event(std::int32_t level, const std::string& line) {
  if (!state().event_source_open) return;
  platform::report_event(level, line);
}

namespace {

// Under the log mutex.
void write_held(facility& f) {
  if (f.held.empty()) return;
  std::fwrite(f.held.data(), 1, f.held.size(), stderr);
  f.held.clear();
  detail::console_text_held.store(false, std::memory_order_release);
}

// Under the log mutex: whether the line was kept back.
bool hold_line(facility& f, const std::string& labelled) {
  if (!f.holding || f.holder != std::this_thread::get_id() || !f.sinks.empty()) return false;
  if (f.held.size() + labelled.size() + 1 > held_limit) write_held(f);
  if (labelled.size() + 1 > held_limit) return false;
  if (f.held.capacity() < held_limit) f.held.reserve(held_limit);
  f.held.append(labelled).push_back('\n');
  detail::console_text_held.store(true, std::memory_order_release);
  return true;
}

void flush_at_exit() { detail::flush_held_console(); }

}  // namespace

void warm_up() {
  detail::line_builder text(__FILE__, __PRETTY_FUNCTION__, __LINE__);
  kavrone::printf(text.stream(), "% % %", 12345, std::string_view("warm"), 1.5);
}

void set_console_holding(bool on) {
  static const bool registered = std::atexit(flush_at_exit) == 0;
  (void)registered;
  holding_enabled.store(on, std::memory_order_relaxed);
  if (!on) release_console();
}

bool console_holding() noexcept { return holding_enabled.load(std::memory_order_relaxed); }

bool console_held() noexcept {
  auto& f = state();
  std::lock_guard lock(f.mutex);
  return f.holding && f.holder == std::this_thread::get_id();
}

void hold_console() {
  if (!console_holding()) return;
  auto& f = state();
  std::lock_guard lock(f.mutex);
  // Another thread's hold ends with what it held written.
  if (f.holding && f.holder != std::this_thread::get_id()) write_held(f);
  f.holding = true;
  f.holder = std::this_thread::get_id();
}

void release_console() {
  auto& f = state();
  std::lock_guard lock(f.mutex);
  write_held(f);
  f.holding = false;
}

namespace detail {

void flush_held_console() {
  auto& f = state();
  std::lock_guard lock(f.mutex);
  write_held(f);
}

void write_held_console(int fd) noexcept {
  if (!console_text_held.load(std::memory_order_acquire)) return;
  const std::string& held = state().held;
  const char* at = held.data();
  std::size_t left = held.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, at, left);
    if (n <= 0) return;
    at += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace detail

void write_console(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 1);
  out.append(text).push_back('\n');
  // One write, so that lines from other processes sharing the stream do not interleave.
  std::fwrite(out.data(), 1, out.size(), stderr);
}

// ---------------------------------------------------------------------------------------
// throttle

std::int64_t throttle::monotonic_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

throttle::throttle(double rate, double per, clock_fn clock)
    : clock_(clock), last_check_(clock()), rate_(rate), per_(per), allowance_(rate) {}

bool throttle::allow() {
  if (rate_ == 0) return true;
  const std::int64_t now = clock_();
  const std::int64_t elapsed = now - last_check_;
  last_check_ = now;
  allowance_ += static_cast<double>(elapsed) / 1000.0 / 1000000.0 * (rate_ / per_);
  if (allowance_ > rate_) allowance_ = rate_;
  bool answer = false;
  if (allowance_ >= 1) {
    allowance_ -= 1;
    answer = true;
  }
  if (answer != admitting_) {
    admitting_ = answer;
    const auto& callback = answer ? on_unthrottle : on_throttle;
    if (callback) callback();
  }
  return answer;
}

throttle& console_throttle() {
  static throttle* t = new throttle(100, 1);  // never destroyed, like the facility
  return *t;
}

void set_throttle_rate(double rate) {
  std::lock_guard lock(state().mutex);
  console_throttle().set_rate(rate);
}

double throttle_rate() {
  std::lock_guard lock(state().mutex);
  return console_throttle().rate();
}

void throttle_notice() {
  // Called under the log mutex: the notice comes after what is held.
  write_held(state());
  std::ostringstream os;
  os << process_identity().pid << ' ' << format_time(std::chrono::system_clock::now()) << " throttling logs";
  write_console(level_line(warning, os.str()));
}

void install_throttle_notice() { console_throttle().on_throttle = &throttle_notice; }

// ---------------------------------------------------------------------------------------
// lines

const process_identity_t& process_identity() {
  static const process_identity_t identity = platform::read_process_identity();
  return identity;
}

std::string format_time(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(when));
  std::tm tm{};
  if (!localtime_r(&seconds, &tm)) return std::string(24, '?');
  // Fixed English names: the line must not depend on the locale.
  char text[64];
  std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %04d", weekdays[tm.tm_wday % 7], months[tm.tm_mon % 12],
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
  return text;
}

namespace {

std::string_view basename_of(std::string_view path) {
  const auto pos = path.find_last_of("/\\");
  if (pos == std::string_view::npos || pos == 0) return path;
  return path.substr(pos + 1);
}

}  // namespace

std::string file_basename(std::string_view path) { return std::string(basename_of(path)); }

std::string level_line(std::int32_t level, const std::string& line) {
  const char* name = level_name(level);
  if (!name) return {};
  const std::size_t len = std::strlen(name);
  std::string text(10 - len, ' ');
  text.append(name).push_back(' ');
  text.append(line);
  return text;
}

std::string function_name(std::string_view pretty) {
  // The compiler's form is "<return type> <qualified name>(<parameters>) [qualifiers]".
  // The name ends at the parameter list: the first '(' outside template brackets that
  // follows a name. A group that starts a component instead, like clang's "(anonymous
  // namespace)" or "(lambda at ...)", belongs to the name, and so do the symbols of an
  // operator's name ("operator()", "operator<<"). The name begins after the last blank
  // outside brackets.
  const auto is_word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  int angle = 0;
  std::size_t begin = 0;
  std::size_t end = pretty.size();
  for (std::size_t i = 0; i < pretty.size(); ++i) {
    if (pretty.substr(i, 8) == "operator" && (i == 0 || !is_word(pretty[i - 1])) &&
        (i + 8 == pretty.size() || !is_word(pretty[i + 8]))) {
      std::size_t j = i + 8;
      if (pretty.substr(j, 2) == "()") j += 2;
      while (j < pretty.size() && std::strchr("<>=!+-*/%^&|~,[]", pretty[j]) && pretty[j] != '\0') ++j;
      if (j < pretty.size() && pretty[j] == '(') {
        end = j;
        break;
      }
      i = j - 1;
      continue;
    }
    const char c = pretty[i];
    if (c == '<') ++angle;
    else if (c == '>' && angle > 0) --angle;
    else if (c == ' ' && angle == 0) begin = i + 1;
    else if (c == '(' && angle == 0) {
      if (i > 0 && (is_word(pretty[i - 1]) || pretty[i - 1] == '>')) {
        end = i;
        break;
      }
      int depth = 0;
      for (; i < pretty.size(); ++i) {
        if (pretty[i] == '(') ++depth;
        else if (pretty[i] == ')' && --depth == 0) break;
      }
    }
  }
  return std::string(pretty.substr(begin, end - begin));
}

namespace {

// A line's prefix repeats from line to line: the time's text changes once a second and a
// function's name is the same each time it logs, so both are kept instead of formatted
// again (the local time takes a lock and a zone conversion). Neither is ever destroyed:
// lines may still be logged while the process's statics go.
std::string_view time_text(std::chrono::system_clock::time_point when) {
  thread_local std::time_t second = -1;
  thread_local char text[32];
  thread_local std::size_t length = 0;
  const std::time_t now =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(when));
  if (now != second || length == 0) {
    const std::string formatted = format_time(when);
    length = std::min(formatted.size(), sizeof text);
    std::memcpy(text, formatted.data(), length);
    second = now;
  }
  return {text, length};
}

// Writes the name of `pretty`, kept by its address and checked against the whole text: a
// caller may hand a text of its own rather than the compiler's constant.
void put_function_name(std::ostream& os, const char* pretty) {
  struct entry {
    const char* address = nullptr;
    std::string pretty;
    std::string name;
  };
  static auto& guard = *new std::mutex;
  static auto& kept = *new std::array<entry, 128>;
  std::lock_guard lock(guard);
  // Neighbouring constants share the address's low bits: the slot comes from a mix of all.
  const std::uint64_t mixed =
      static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(pretty)) * 0x9E3779B97F4A7C15ULL;
  entry& e = kept[(mixed >> 57) % kept.size()];
  if (e.address != pretty || e.pretty != pretty) {
    e.address = pretty;
    e.pretty = pretty;
    e.name = function_name(pretty);
  }
  os << e.name;
}

}  // namespace

void begin_line(std::ostream& os, const char* file, const char* function, int line) {
  // Put together first and written at once: every insertion into the stream pays for a
  // sentry and a formatting of its own, and the prefix is most of a short line.
  static const std::string pid = std::to_string(process_identity().pid);
  thread_local std::string prefix;
  prefix.assign(pid).push_back(' ');
  prefix.append(time_text(std::chrono::system_clock::now())).push_back(' ');
  prefix.append(basename_of(file)).push_back(':');
  char digits[16];
  const auto converted = std::to_chars(digits, digits + sizeof digits, line);
  prefix.append(digits, converted.ptr).push_back(' ');
  os.write(prefix.data(), static_cast<std::streamsize>(prefix.size()));
  put_function_name(os, function);
  os.put(' ');
}

void write(std::int32_t level, const std::string& text) {
  auto& f = state();
  if (!f.initialised.load(std::memory_order_acquire)) return;
  ++lines_of_this_thread;
  std::lock_guard lock(f.mutex);
  const bool admitted = console_throttle().allow();
  report_event(level, text);
  if (admitted) {
    const std::string labelled = level_line(level, text);
    if (hold_line(f, labelled)) return;
    write_held(f);
    write_console(labelled);
    notify_sinks(level, labelled);
  }
}

namespace detail {

namespace {

// How many bytes of a UTF-8 character its first byte announces; 0 for a byte that cannot
// start one.
std::size_t utf8_length(unsigned char lead) noexcept {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

}  // namespace

bool line_buf::grow() {
  if (text_.size() >= max_line_size) return false;
  const auto used = pptr() - pbase();
  // Most lines are short: the put area starts small and doubles.
  text_.resize(std::min(std::max<std::size_t>(text_.size() * 2, 256), max_line_size));
  setp(text_.data(), text_.data() + text_.size());
  pbump(static_cast<int>(used));
  return true;
}

line_buf::int_type line_buf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  if (pptr() == epptr() && !grow()) {
    ++dropped_;
    return c;
  }
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

std::streamsize line_buf::xsputn(const char* s, std::streamsize n) {
  std::streamsize done = 0;
  while (done < n) {
    if (pptr() == epptr() && !grow()) {
      dropped_ += static_cast<std::uint64_t>(n - done);
      break;
    }
    const std::streamsize take = std::min<std::streamsize>(epptr() - pptr(), n - done);
    traits_type::copy(pptr(), s + done, static_cast<std::size_t>(take));
    pbump(static_cast<int>(take));
    done += take;
  }
  // All of it taken, kept or counted: the stream must not fail the statement's later values.
  return n;
}

std::string line_buf::finish() {
  std::string line = std::move(text_);
  line.resize(static_cast<std::size_t>(pptr() - pbase()));
  text_.clear();
  setp(nullptr, nullptr);
  if (dropped_ == 0) return line;
  // A character that the bound split goes whole: its first bytes alone would be no text.
  std::size_t lead = line.size();
  std::size_t continuation = 0;
  while (lead > 0 && continuation < 3 && (static_cast<unsigned char>(line[lead - 1]) & 0xC0) == 0x80) {
    --lead;
    ++continuation;
  }
  if (lead > 0 && utf8_length(static_cast<unsigned char>(line[lead - 1])) > continuation + 1) {
    dropped_ += line.size() - (lead - 1);
    line.resize(lead - 1);
  }
  line += "\xe2\x80\xa6 [cut: ";  // U+2026, the ellipsis
  line += std::to_string(dropped_);
  line += " bytes]";
  dropped_ = 0;
  return line;
}

line_builder::line_builder(const char* file, const char* function, int line) { begin_line(os_, file, function, line); }

void line_builder::write(std::int32_t level) { log::write(level, buf_.finish()); }

void line_builder::write_remote() { log::write_remote(buf_.finish()); }

}  // namespace detail

void logging_exception(const char* function, int line) noexcept {
  try {
    detail::flush_held_console();
    std::fprintf(stderr, "logging exception at %s:%d\n", function_name(function).c_str(), line);
  } catch (...) {
    std::fprintf(stderr, "logging exception at %s:%d\n", function, line);
  }
}

void check_failed(const char* file, const char* function, int line, const char* condition) noexcept {
  if (level() >= error) {
    try {
      // The condition is source text, not a value from outside: written as it is.
      detail::line_builder text(file, function, line);
      text.stream() << condition;
      text.write(error);
    } catch (...) {
      logging_exception(function, line);
    }
  }
  debug_break();
}

// ---------------------------------------------------------------------------------------
// what the remote sender shares with the facility

std::recursive_mutex& log_mutex() { return state().mutex; }

bool log_initialised() noexcept { return state().initialised.load(std::memory_order_acquire); }

// ---------------------------------------------------------------------------------------
// options

void apply_marker_options(const options& opts) {
  if (opts.markers) enable_markers(*opts.markers, true);
  if (opts.unset_markers) enable_markers(*opts.unset_markers, false);
}

void apply_options(const options& opts) {
  apply_marker_options(opts);
  set_level(opts.level.value_or(info));
  if (opts.throttle) set_throttle_rate(*opts.throttle);
}

}  // namespace log
}  // namespace kavrone
