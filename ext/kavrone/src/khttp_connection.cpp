// The HTTP connection: what both roles share, and the server role. The client role's
// request and response handling lives in khttp_client.cpp.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <typeinfo>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "khttp_connection_internal.h"
#include "kany_pool.h"
#include "kavrone/http_connection.h"
#include "kavrone/http_server.h"
#include "kavrone/log.h"
#include "kavrone/log_categories.h"
#include "kavrone/proxy.h"
#include "kavrone/tls.h"
#include "kavrone/ws.h"

namespace kavrone::http {

namespace {

std::atomic<std::int64_t> header_timeout_ms{30'000};
std::atomic<std::int64_t> idle_timeout_ms{60'000};
std::atomic<std::int64_t> request_timeout_ms{30'000};
std::atomic<std::uint64_t> max_body_bytes{16 * 1024 * 1024};
std::atomic<std::uint64_t> max_buffered_body_bytes{64 * 1024 * 1024};
// What every connection's buffered request body holds now (run-loop thread only).
std::uint64_t buffered_body_bytes = 0;
// How far a connection's place on its limit's list may lag behind the limit (update_timer).
constexpr std::chrono::milliseconds deadline_lag{250};

// The piece of a file sent through the socket's queue when the system takes nothing more
// (continue_transfer): its completion tells when it takes bytes again.
constexpr std::size_t full_socket_piece = 16 * 1024;

// The blocks of those pieces, kept for the next ones. A reader slower than the server meets
// a full socket every few dozen KiB of its file, since the socket keeps little unsent, and
// a new block each time churned the allocator (the address sanitizer's quarantine grew by a
// fifth of every file sent). At most `most_kept` wait here; the rest are freed.
struct spare_pieces {
  static constexpr std::size_t most_kept = 256;
  std::vector<std::uint8_t*> blocks;
  bool gone = false;
  ~spare_pieces() {
    for (std::uint8_t* b : blocks) delete[] b;
    blocks.clear();
    gone = true;
  }
};
thread_local spare_pieces spare_piece_blocks;

void give_back_piece(std::uint8_t* block) noexcept {
  auto& spare = spare_piece_blocks;
  if (!spare.gone && spare.blocks.size() < spare_pieces::most_kept) {
    try {
      spare.blocks.push_back(block);
      return;
    } catch (...) {
    }
  }
  delete[] block;
}

// An empty buffer over a block of full_socket_piece bytes, which goes back to the spare
// ones when the buffer lets go of it.
buffer full_socket_block() {
  auto& spare = spare_piece_blocks;
  std::uint8_t* block = nullptr;
  if (!spare.blocks.empty()) {
    block = spare.blocks.back();
    spare.blocks.pop_back();
  } else {
    block = new std::uint8_t[full_socket_piece];
  }
  return buffer(block, 0, full_socket_piece, &give_back_piece);
}

// Makes the server's active connection `c` for the scope, restoring the earlier one, and
// keeps a reference so that a handler closing the connection cannot destroy it under us.
class active_scope {
public:
  explicit active_scope(connection* c)
      : previous_(server::instance().swap_active_connection(c)), keep_(server::instance().active_connection()) {}
  ~active_scope() { server::instance().restore_active_connection(std::move(previous_)); }
  bool keeps_alive() const noexcept { return keep_ != nullptr; }
  active_scope(const active_scope&) = delete;
  active_scope& operator=(const active_scope&) = delete;

private:
  std::shared_ptr<connection> previous_;
  std::shared_ptr<connection> keep_;
};

// The time the bytes being processed arrived. A request moves its connection through three
// limits while it is read and answered at once, and each move counting from this time spares
// a clock read; a limit set while a handler runs long is early by that much at worst. Null
// outside a read: a later answer reads the clock.
const std::chrono::steady_clock::time_point* g_read_time = nullptr;

class read_time_scope {
public:
  explicit read_time_scope(std::chrono::steady_clock::time_point t) noexcept : time_(t), previous_(g_read_time) {
    g_read_time = &time_;
  }
  ~read_time_scope() { g_read_time = previous_; }
  read_time_scope(const read_time_scope&) = delete;
  read_time_scope& operator=(const read_time_scope&) = delete;

private:
  std::chrono::steady_clock::time_point time_;
  const std::chrono::steady_clock::time_point* previous_;
};

// What a request line or a header block that cannot be answered normally gets.
message error_response(const message* request, code_t status) {
  message blank;
  blank.kind = message::request_kind;
  message response(request != nullptr ? *request : blank, status);
  response.keep_alive = false;
  response.remove_header("Connection");
  response.add_header("Connection", "Close");
  response.add_header("Content-Type", "text/html");
  if (status == code_t::not_found) {
    response << "<html>Error 404: Content Not Found</html>";
  } else {
    response << "<html>Error " << static_cast<std::int32_t>(status) << ": " << code_to_string(status) << "</html>";
  }
  response.add_header("Content-Length", static_cast<std::int32_t>(response.body.size()));
  return response;
}

bool routed_method(method_t m) {
  return m != method_t::connect;
}

// The bytes of the word that are CR or LF have their top bit set, and no other byte has:
// the sum of each byte's low seven bits and 0x7F stays inside the byte, so no carry marks a
// byte wrongly (as the usual subtract-and-mask test can, in bytes above a match).
constexpr std::uint64_t line_break_bytes(std::uint64_t word) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t lows = 0x7F7F7F7F7F7F7F7FULL;
  const auto zero_bytes = [](std::uint64_t x) { return ~(((x & lows) + lows) | x | lows); };
  return zero_bytes(word ^ (ones * '\r')) | zero_bytes(word ^ (ones * '\n'));
}

std::uint64_t load_word(const char* at) noexcept {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

#if defined(__SSE2__)
// 0xFF in each of the sixteen bytes from `at` that is CR or LF, 0 in the others.
__m128i line_break_lanes(const char* at) noexcept {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  return _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n')));
}
#endif

// How many bytes of [from, to) are CR or LF: an answer's header lines are checked at once,
// their own line ends counted. A last piece shorter than a vector is read with the bytes
// before it, which are masked off, when they are readable (from `readable` on).
std::size_t count_line_breaks(const char* readable, const char* from, const char* to) noexcept {
  std::size_t total = 0;
  const auto one_by_one = [&] {
    for (; from != to; ++from) total += *from == '\r' || *from == '\n';
  };
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  // The lanes' counts (at most 255 each) summed into the two halves' totals.
  const auto add = [&](__m128i counts) {
    const __m128i sums = _mm_sad_epu8(counts, zero);
    total += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) + static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
  };
  while (to - from >= 16) {
    const char* const stop = from + std::min<std::ptrdiff_t>((to - from) / 16, 255) * 16;
    __m128i counts = zero;
    for (; from != stop; from += 16) counts = _mm_sub_epi8(counts, line_break_lanes(from));
    add(counts);
  }
  if (from != to && to - readable < 16) {
    one_by_one();
  } else if (from != to) {
    // Lane j of the last sixteen bytes is kept when mask[(to - from) + j] is set.
    static constexpr signed char mask[32] = {0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
                                             -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    const __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask + (to - from)));
    add(_mm_sub_epi8(zero, _mm_and_si128(line_break_lanes(to - 16), keep)));
  }
#else
  // Each matching byte's top bit, moved to the byte's low bit and summed by a multiply.
  const auto count = [](std::uint64_t found) {
    return static_cast<std::size_t>(((found >> 7) * 0x0101010101010101ULL) >> 56);
  };
  for (; to - from >= 8; from += 8) total += count(line_break_bytes(load_word(from)));
  if (from != to && to - readable < 8) {
    one_by_one();
  } else if (from != to) {
    const auto before = static_cast<unsigned>(8 - (to - from)) * 8;
    const std::uint64_t found = line_break_bytes(load_word(to - 8));
    total += count(std::endian::native == std::endian::little ? found >> before : found << before);
  }
#endif
  return total;
}

// How many bytes from the start are neither CR nor LF.
std::size_t plain_run(const char* data, std::size_t size) noexcept {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; size - i >= 16; i += 16) {
    const auto found = static_cast<unsigned>(_mm_movemask_epi8(line_break_lanes(data + i)));
    if (found != 0) return i + static_cast<std::size_t>(std::countr_zero(found));
  }
#endif
  for (; size - i >= 8; i += 8) {
    const std::uint64_t found = line_break_bytes(load_word(data + i));
    if (found != 0) {
      const int bit = std::endian::native == std::endian::little ? std::countr_zero(found) : std::countl_zero(found);
      return i + static_cast<std::size_t>(bit / 8);
    }
  }
  while (i < size && data[i] != '\r' && data[i] != '\n') ++i;
  return i;
}

// Copies n bytes: up to sixteen by two copies of a fixed size that overlap (as many as the
// bytes need), longer ones by memcpy. An answer is a dozen short pieces (names, values, the
// status line), for each of which a call of memcpy cost more than the copy.
void copy_short(char* to, const char* from, std::size_t n) noexcept {
  if (n >= 8 && n <= 16) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4 && n < 8) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
  } else {
    std::memcpy(to, from, n);
  }
}

// What message's write_start_line, write_headers and write_body produce for a response of
// the class itself, written straight into one buffer: the stream operators cost more than
// the answer to a small request. A derived message, or another kind, takes the streams.
bool serialise_plain(message& response, buffer& out) {
  if (typeid(response) != typeid(message) || response.kind != message::response_kind) return false;
  char status[16];
  const auto [status_end, ec] = std::to_chars(status, status + sizeof status, static_cast<std::int32_t>(response.status));
  if (ec != std::errc()) return false;
  const std::string_view status_text(status, static_cast<std::size_t>(status_end - status));
  const std::string& reason = code_to_string(response.status);
  constexpr std::string_view version = "HTTP/1.1 ";
  std::size_t total = version.size() + status_text.size() + 1 + reason.size() + 2;
  for (const auto& [name, value] : response.headers) total += name.size() + 2 + value.size() + 2;
  total += 2 + static_cast<std::size_t>(response.body.size());
  out = buffer(static_cast<std::uint64_t>(total));
  char* at = reinterpret_cast<char*>(out.data());
  const auto put = [&at](std::string_view text) {
    copy_short(at, text.data(), text.size());
    at += text.size();
  };
  put(version);
  // Straight, not through the short copy, whose longer branch the compiler would see
  // reading past the digits' array.
  std::memcpy(at, status_text.data(), status_text.size());
  at += status_text.size();
  put(" ");
  put(reason);
  put("\r\n");
  char* const lines = at;
  for (const auto& [name, value] : response.headers) {
    put(name);
    put(": ");
    put(value);
    put("\r\n");
  }
  // CR and LF inside a name or value become spaces, as write_headers makes them: only when
  // the lines hold more than their own ends.
  if (count_line_breaks(reinterpret_cast<const char*>(out.data()), lines, at) != 2 * response.headers.size()) {
    char* p = lines;
    for (const auto& [name, value] : response.headers) {
      for (char* const end = p + name.size() + 2 + value.size(); p != end; ++p) {
        if (*p == '\r' || *p == '\n') *p = ' ';
      }
      p += 2;
    }
  }
  put("\r\n");
  if (response.body.size() > 0) {
    put(std::string_view(reinterpret_cast<const char*>(response.body.data()), static_cast<std::size_t>(response.body.size())));
  }
  out.size(static_cast<std::uint64_t>(total));
  return true;
}

}  // namespace

void file_response::set_file(fs::stream_t file, std::uint64_t offset, std::uint64_t length) {
  file_ = std::move(file);
  offset_ = offset;
  length_ = file_ ? length : 0;
  body = buffer();
}

void file_response::prepare() {
  message::prepare();
  if (!file_) return;
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, length_);
  headers.insert_or_assign("Content-Length", std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)));
  content_length = static_cast<std::int64_t>(
      std::min<std::uint64_t>(length_, static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())));
}

void file_response::write_body(std::ostream& os, std::function<void(error_t)> done) {
  if (!file_) {
    message::write_body(os, std::move(done));
    return;
  }
  std::vector<char> block(static_cast<std::size_t>(std::min<std::uint64_t>(length_, connection::file_block)));
  std::uint64_t at = offset_;
  std::uint64_t left = length_;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    const ssize_t got = ::pread(::fileno(file_.get()), block.data(), want, static_cast<off_t>(at));
    if (got <= 0) break;
    os.write(block.data(), got);
    at += static_cast<std::uint64_t>(got);
    left -= static_cast<std::uint64_t>(got);
  }
  // Short of the promised length: the peer learns it only from the connection's end.
  if (done) done(left == 0 ? error_t::ok : error_t::eof);
}

connection* find_http(const std::string& id) {
  auto& table = kavrone::connection::active_connections();
  const auto it = table.find(id);
  if (it == table.end()) return nullptr;
  return it->second->as_http();
}

namespace {

// The peer of the connection with this live key, while it exists.
ip::endpoint peer_of_live(std::uint64_t live_key) {
  const kavrone::connection* c = kavrone::connection::find_live(live_key);
  return c != nullptr ? c->socket().peer() : ip::endpoint();
}

}  // namespace

connection* find_http(std::uint64_t live_key) {
  kavrone::connection* found = kavrone::connection::find_live(live_key);
  return found != nullptr ? found->as_http() : nullptr;
}

// ---------------------------------------------------------------------------------------
// parser callbacks

struct parser_callbacks {
  static connection& of(http_parser* p) { return *static_cast<connection*>(p->data); }
  static int message_begin(http_parser* p) { return of(p).on_message_begin(); }
  static int url(http_parser* p, const char* at, std::size_t n) { return of(p).on_url(at, n); }
  static int header_field(http_parser* p, const char* at, std::size_t n) { return of(p).on_header_field(at, n); }
  static int header_value(http_parser* p, const char* at, std::size_t n) { return of(p).on_header_value(at, n); }
  static int headers_complete(http_parser* p) { return of(p).on_headers_complete(); }
  static int body(http_parser* p, const char* at, std::size_t n) { return of(p).on_body(at, n); }
  static int message_complete(http_parser* p) { return of(p).on_message_complete(); }
};

// One callback table for every connection: the parser's `data` tells them apart.
const http_parser_settings& parser_settings() {
  static const http_parser_settings settings = [] {
    http_parser_settings s;
    http_parser_settings_init(&s);
    s.on_message_begin = &parser_callbacks::message_begin;
    s.on_url = &parser_callbacks::url;
    s.on_header_field = &parser_callbacks::header_field;
    s.on_header_value = &parser_callbacks::header_value;
    s.on_headers_complete = &parser_callbacks::headers_complete;
    s.on_body = &parser_callbacks::body;
    s.on_message_complete = &parser_callbacks::message_complete;
    return s;
  }();
  return settings;
}

// The time limits of every server connection: one list per limit length, each in deadline
// order (a new deadline of a limit comes after every earlier one unless the limit was
// shortened meanwhile), and one loop timer armed for the soonest head. A connection holds
// two pointers instead of a loop timer of its own. Never destroyed: connections may go
// during the process's exit.
struct deadline_lists {
  struct list {
    connection* head = nullptr;
    connection* tail = nullptr;
  };
  list lists[2];  // the idle limit's, and the header limit's (head, body, closing)
  runloop::event* timer = nullptr;
  bool armed = false;
  bool firing = false;
  std::chrono::steady_clock::time_point due{};

  static deadline_lists& instance() {
    static deadline_lists* const one = std::make_unique<deadline_lists>().release();
    return *one;
  }

  void link(connection& c, int which) {
    list& l = lists[which];
    connection* after = l.tail;
    while (after != nullptr && after->timer_deadline_ > c.timer_deadline_) after = after->deadline_prev_;
    c.deadline_prev_ = after;
    c.deadline_next_ = after != nullptr ? after->deadline_next_ : l.head;
    if (c.deadline_next_ != nullptr) {
      c.deadline_next_->deadline_prev_ = &c;
    } else {
      l.tail = &c;
    }
    if (after != nullptr) {
      after->deadline_next_ = &c;
    } else {
      l.head = &c;
    }
    c.deadline_list_ = static_cast<std::int8_t>(which);
    if (!firing && (!armed || due > c.timer_deadline_)) arm(c.timer_deadline_);
  }

  // A connection taken off leaves the timer as it is: it fires early at worst, and is
  // armed again for what is left.
  void unlink(connection& c) noexcept {
    if (c.deadline_list_ < 0) return;
    list& l = lists[c.deadline_list_];
    if (c.deadline_prev_ != nullptr) {
      c.deadline_prev_->deadline_next_ = c.deadline_next_;
    } else {
      l.head = c.deadline_next_;
    }
    if (c.deadline_next_ != nullptr) {
      c.deadline_next_->deadline_prev_ = c.deadline_prev_;
    } else {
      l.tail = c.deadline_prev_;
    }
    c.deadline_prev_ = nullptr;
    c.deadline_next_ = nullptr;
    c.deadline_list_ = -1;
  }

  // A connection that goes: once none is left to watch, nothing keeps the loop running on
  // their behalf, as nothing did when each had a timer of its own.
  void forget(connection& c) noexcept {
    unlink(c);
    if (!firing && armed && lists[0].head == nullptr && lists[1].head == nullptr && timer != nullptr) {
      runloop::shared().suspend(timer);
      armed = false;
    }
  }

  connection* soonest() const noexcept {
    connection* first = nullptr;
    for (const auto& l : lists) {
      if (l.head != nullptr && (first == nullptr || l.head->timer_deadline_ < first->timer_deadline_)) first = l.head;
    }
    return first;
  }

  void arm(std::chrono::steady_clock::time_point when) {
    auto& loop = runloop::shared();
    const auto now = std::chrono::steady_clock::now();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
    const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(left, 1));
    if (timer == nullptr) timer = loop.create(ms);
    if (timer == nullptr) return;
    loop.schedule(timer, ms, [](runloop::event*) { instance().fire(); });
    armed = true;
    due = now + std::chrono::milliseconds(ms);
  }

  void fire() {
    const auto now = std::chrono::steady_clock::now();
    firing = true;
    // A connection's time-out may end others' or move them: the heads are read afresh.
    while (connection* first = soonest()) {
      if (first->timer_deadline_ > now) break;
      const int which = first->deadline_list_;
      unlink(*first);
      // Its place was kept while its limit moved on (see update_timer): it takes the place
      // of its real deadline.
      if (first->timer_due_ > now) {
        first->timer_deadline_ = first->timer_due_;
        link(*first, which);
        continue;
      }
      // Its bytes are being processed (a handler runs the loop): its limit is placed anew
      // from its state once they are, and nothing fires meanwhile.
      if (first->timer_held_) {
        first->timer_stale_ = true;
        continue;
      }
      first->on_timer(now);
    }
    firing = false;
    if (connection* next = soonest()) {
      arm(next->timer_deadline_);
    } else {
      if (timer != nullptr) runloop::shared().suspend(timer);
      armed = false;
    }
  }
};

// ---------------------------------------------------------------------------------------
// construction

connection::connection(const uri& destination) : kavrone::connection(destination) { init(client_role); }

connection::connection(ip::tcp::socket&& accepted) : kavrone::connection(std::move(accepted)) {
  init(server_role);
}

void connection::init(std::int32_t role) {
  role_ = role;
  parser_ = std::make_unique<parser_state>();
  http_parser_init(&parser_->parser, role == server_role ? HTTP_REQUEST : HTTP_RESPONSE);
  parser_->parser.data = this;
  // The put area is made when something is written through it, and given back once sent.
  update_timer();
}

connection::~connection() {
  KLOG_CAT(log::categories::connection_http, "");
  release_body();
  deadline_lists::instance().forget(*this);
  if (request_timer_ != nullptr) runloop::shared().cancel(request_timer_);
}

// ---------------------------------------------------------------------------------------
// settings

void connection::set_header_timeout(std::chrono::milliseconds t) noexcept { header_timeout_ms = t.count(); }
std::chrono::milliseconds connection::header_timeout() noexcept { return std::chrono::milliseconds(header_timeout_ms.load()); }
void connection::set_idle_timeout(std::chrono::milliseconds t) noexcept { idle_timeout_ms = t.count(); }
std::chrono::milliseconds connection::idle_timeout() noexcept { return std::chrono::milliseconds(idle_timeout_ms.load()); }
void connection::set_request_timeout(std::chrono::milliseconds t) noexcept { request_timeout_ms = t.count(); }
std::chrono::milliseconds connection::request_timeout() noexcept {
  return std::chrono::milliseconds(request_timeout_ms.load());
}
void connection::set_max_body_size(std::uint64_t bytes) noexcept { max_body_bytes = bytes; }
std::uint64_t connection::max_body_size() noexcept { return max_body_bytes.load(); }
void connection::set_max_buffered_bodies(std::uint64_t bytes) noexcept { max_buffered_body_bytes = bytes; }
std::uint64_t connection::max_buffered_bodies() noexcept { return max_buffered_body_bytes.load(); }
std::uint64_t connection::buffered_bodies() noexcept { return buffered_body_bytes; }

// ---------------------------------------------------------------------------------------
// accessors

std::uint16_t connection::http_major() const noexcept { return parser_->parser.http_major; }
std::uint16_t connection::http_minor() const noexcept { return parser_->parser.http_minor; }
std::uint32_t connection::method() const noexcept { return parser_->parser.method; }
std::uint32_t connection::status_code() const noexcept { return parser_->parser.status_code; }

uri connection::destination() const {
  auto& proxy = proxy::manager::instance();
  if (proxy.is_http()) return proxy.proxy();
  return kavrone::connection::destination();
}

void connection::close() {
  if (role_ == client_role && pending_reply_) deliver_reply(error_t::eof, current_message_);
  // A client whose requests were all read whole and answered sends nothing unasked: the
  // socket need not linger for its input unless some is found waiting.
  if (role_ == server_role && !raw_mode_ && input_whole_ && next_to_send_ == next_sequence_) socket().input_taken();
  release_body();
  // Nothing of a file still to go can reach the peer now.
  transfer_.reset();
  kavrone::connection::close();
  update_timer();
}

// ---------------------------------------------------------------------------------------
// receiving

// A request read and answered in one go passes through the header, body and idle limits;
// only the state it ends in needs a place on a list, taken once the read is processed
// (which also touches the neighbours on the lists once, not at every step). Held only
// while something keeps the connection alive to the end of the processing.
class connection::timer_hold {
public:
  timer_hold(connection& c, bool alive_to_the_end) noexcept
      : c_(alive_to_the_end ? &c : nullptr), held_(alive_to_the_end && std::exchange(c.timer_held_, true)) {}
  ~timer_hold() {
    if (c_ == nullptr) return;
    c_->timer_held_ = held_;
    if (!held_ && c_->timer_stale_) c_->update_timer();
  }
  timer_hold(const timer_hold&) = delete;
  timer_hold& operator=(const timer_hold&) = delete;

private:
  connection* c_;
  bool held_;
};

bool connection::process(buffer& bytes) {
  if (raw_mode_) {
    if (ws_waiting_) {
      // Not yet through the WebSocket filter: held, within the bound of one message.
      if (ws_held_.size() + bytes.size() > ws::filter::max_message_size() + max_head_size) {
        KLOG_ERROR("% sent more than a message ahead of its WebSocket upgrade", socket().peer());
        return false;
      }
      ws_held_.append(bytes.data(), bytes.size());
      return true;
    }
    // The filter delivers each message behind its kind byte.
    if (bytes.size() == 0) return true;
    const bool binary = bytes.data()[0] == static_cast<std::uint8_t>(ws::message_kind::binary);
    buffer payload(bytes.data() + 1, bytes.size() - 1, bytes.size() - 1, buffer::no_delete);
    active_scope scope(role_ == server_role ? this : nullptr);
    auto handler = ws_handler_;  // the handler may replace itself
    if (handler) {
      handler(payload, binary, [key = live_key()](buffer out, bool close) {
        if (connection* self = find_http(key)) self->send_ws_message(std::move(out), close);
      });
    }
    return true;
  }
  if (role_ != server_role) return process_http(bytes);
  last_input_ = std::chrono::steady_clock::now();
  read_time_scope clock(last_input_);
  active_scope scope(this);
  const timer_hold hold(*this, scope.keeps_alive());
  return process_http(bytes);
}

bool connection::process_http(buffer& bytes) {
  // Once the last answer is on its way (or the last request is in), further input is
  // dropped, not parsed.
  if (bytes.size() > 0) input_whole_ = false;  // until a request's end is parsed in them
  if (reads_no_more()) return true;
  parser_->parsed_to = nullptr;
  auto& p = parser_->parser;
  if (reset_parser_) {
    http_parser_init(&p, HTTP_BOTH);
    p.data = this;
    reset_parser_ = false;
  }
  const char* data = reinterpret_cast<const char*>(bytes.data());
  const std::size_t size = static_cast<std::size_t>(bytes.size());
  std::size_t offset = 0;
  parser_->end = data + size;
  if (!check_head(data, size) || !check_chunks(data, size)) return true;
  while (offset < size) {
    const std::size_t n = http_parser_execute(&p, &parser_settings(), data + offset, size - offset);
    offset += n;
    if (offset >= size) break;
    if (HTTP_PARSER_ERRNO(&p) == HPE_PAUSED) {
      // Paused on the last line end of a chunked request's head: the body starts behind it.
      http_parser_pause(&p, 0);
      if (!check_chunks(data + offset + 1, size - offset - 1)) return true;
      continue;
    }
    if (raw_mode_) {
      // Bytes behind an accepted upgrade belong to the new protocol.
      buffer rest(data + offset, size - offset, size - offset);
      return process(rest);
    }
    if (reset_parser_ || reads_no_more()) return true;
    const auto err = HTTP_PARSER_ERRNO(&p);
    if (err == HPE_OK && p.upgrade && n > 0) {
      // An Upgrade that no handler took: the connection stays HTTP.
      p.upgrade = 0;
      continue;
    }
    KLOG_INFO("http_parser_execute() failed: bytes read = %, processed = %, state = %", size, offset,
              static_cast<unsigned>(p.state));
    if (role_ == server_role && (err < HPE_CB_message_begin || err > HPE_CB_chunk_complete)) {
      // http-parser's refusal of transfer codings that do not end in chunked is a 400 too.
      fail(err == HPE_HEADER_OVERFLOW ? code_t{431} : code_t::bad_request);
      return true;
    }
    return false;
  }
  return true;
}

int connection::on_message_begin() {
  // Requests pipelined behind the last one stay unread.
  if (role_ == server_role && reads_no_more()) return -1;
  parser_->parser.upgrade = 0;
  release_body();
  parser_->chunks.reset();
  parser_->head.reset();
  parser_->head_begun = false;
  field_name_length_ = 0;
  host_count_ = 0;
  current_message_ =
      pending_request_ ? pending_request_->create() : std::allocate_shared<message>(detail::pool_allocator<message>());
  current_message_->set_peer_source(&peer_of_live, live_key());
  current_message_->kind = role_;
  current_message_->on_message_begin();
  // The header limits count per message, responses on a kept-alive client connection too.
  head_bytes_ = 0;
  header_count_ = 0;
  in_field_ = false;
  if (role_ == server_role) {
    current_binding_ = nullptr;
    current_sequence_ = next_sequence_++;
    in_head_ = true;
    in_request_ = true;
    update_timer();
  }
  return 0;
}

int connection::on_url(const char* at, std::size_t length) {
  if (role_ != server_role) return 0;
  head_bytes_ += length;
  if (head_bytes_ > max_head_size) {
    fail(code_t{414});
    return -1;
  }
  current_message_->on_url(at, length);
  if (!parser_->head_begun) {
    // The method before the target is letters only: the head's line ends start here.
    parser_->head_begun = true;
    parser_->head.emplace();
    if (!check_head(at, static_cast<std::size_t>(parser_->end - at))) return -1;
  }
  return 0;
}

int connection::on_header_field(const char* at, std::size_t length) {
  if (!in_field_) {
    ++header_count_;
    field_name_length_ = 0;
  }
  in_field_ = true;
  head_bytes_ += length;
  if (head_bytes_ > max_head_size || header_count_ > max_header_count) {
    if (role_ == server_role) fail(code_t{431});
    return -1;
  }
  if (role_ == server_role) {
    // http-parser takes blanks into a name: "Transfer-Encoding : chunked" would frame the
    // body while a proxy in front reads no such field.
    if (!std::all_of(at, at + length, token_char)) {
      fail(code_t::bad_request);
      return -1;
    }
    // Only whether the name is "Host" matters: a longer one is just marked as longer.
    if (field_name_length_ + length <= sizeof field_name_) {
      std::memcpy(field_name_ + field_name_length_, at, length);
      field_name_length_ = static_cast<std::uint8_t>(field_name_length_ + length);
    } else {
      field_name_length_ = sizeof field_name_ + 1;
    }
  }
  current_message_->on_header_field(at, length);
  return 0;
}

int connection::on_header_value(const char* at, std::size_t length) {
  if (in_field_) finish_field_name();
  in_field_ = false;
  head_bytes_ += length;
  if (head_bytes_ > max_head_size) {
    if (role_ == server_role) fail(code_t{431});
    return -1;
  }
  current_message_->on_header_value(at, length);
  return 0;
}

int connection::on_headers_complete() {
  if (role_ == server_role) return route();
  return on_client_headers_complete();
}

int connection::on_body(const char* at, std::size_t length) {
  parser_->parsed_to = at + length;
  if (role_ == server_role) return server_body(at, length);
  buffer chunk(const_cast<char*>(at), length, length, buffer::no_delete);
  current_message_->on_body(chunk);
  return 0;
}

int connection::on_message_complete() {
  if (role_ == server_role) return server_message_complete();
  return message_was_received();
}

// ---------------------------------------------------------------------------------------
// server role

int connection::route() {
  in_head_ = false;
  update_timer();
  auto& p = parser_->parser;
  auto& request = *current_message_;
  request.on_headers_complete();
  request.major = p.http_major;
  request.minor = p.http_minor;
  request.keep_alive = http_should_keep_alive(&p) != 0;
  if (in_field_) finish_field_name();
  in_field_ = false;
  if (const code_t refused = check_request(); refused != code_t{0}) {
    fail(refused);
    return -1;
  }
  if (!request.keep_alive) final_sequence_ = current_sequence_;
  // Every method goes to its own binding list, so that a method without bindings is never
  // routed as the message's default method.
  const auto parsed = method_from_parser(p.method);
  if (!parsed || !routed_method(*parsed)) {
    KLOG_ERROR("unable to find binding for method % -> %", http_method_str(static_cast<http_method>(p.method)),
               request.uri.path);
    fail(code_t::not_found);
    return -1;
  }
  request.method = *parsed;
  binding* b = server::instance().resolve(current_message_);
  if (b == nullptr) {
    fail(code_t::not_found);
    return -1;
  }
  if (b->message_hook) {
    const std::shared_ptr<message> head = current_message_;
    b->message_hook(current_message_);
    if (!current_message_) {
      fail(code_t::not_found);
      return -1;
    }
    // A message's copy leaves out what belongs to one request; the replacement is that
    // request, and this connection goes on reading Expect from it.
    if (current_message_ != head) {
      current_message_->method = head->method;
      current_message_->uri = head->uri;
      current_message_->host = head->host;
      current_message_->expect = head->expect;
      current_message_->user_agent = head->user_agent;
    }
  }
  // An HTTP/1.0 client knows no 100 and would take it for the answer.
  if (current_message_->expect == "100-continue" && p.http_minor >= 1) {
    message interim(*current_message_, code_t::continue_);
    interim.remove_header("Connection");
    queue_interim(current_sequence_, interim);
  }
  current_binding_ = b;
  if ((p.flags & F_CHUNKED) != 0) {
    // The parser stops on the head's last byte, so that the body's framing is checked
    // from the first byte behind it (process_http).
    parser_->chunks.emplace();
    http_parser_pause(&p, 1);
  }
  return 0;
}

code_t connection::check_request() {
  const auto& p = parser_->parser;
  const message& request = *current_message_;
  if (p.http_major != 1) return code_t::not_supported;
  const std::string& codings = request.header("Transfer-Encoding");
  if (!codings.empty()) {
    // HTTP/1.0 has no transfer codings: such a body's end cannot be known.
    if (p.http_minor == 0) return code_t::bad_request;
    std::size_t chunked = 0;
    bool unknown = false;
    bool chunked_last = false;
    for (std::string_view coding : list_elements(codings)) {
      // A coding's parameters follow ";".
      coding = coding.substr(0, coding.find(';'));
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (coding.empty()) continue;
      chunked_last = case_insensitive_equal(coding, "chunked");
      if (chunked_last) {
        ++chunked;
      } else {
        unknown = true;
      }
    }
    // Without chunked last the body's end cannot be known, whatever the codings are: the
    // framing fault comes first (RFC 9112 6.3), and only a body we could frame but not
    // decode is "not implemented".
    if (!chunked_last || chunked != 1) return code_t::bad_request;
    if (unknown) return code_t::not_implemented;
  }
  // The target's authority: exactly one Host (HTTP/1.0 may leave it out), well formed.
  if (host_count_ > 1 || (host_count_ == 0 && p.http_minor >= 1)) return code_t::bad_request;
  // The received Host is mirrored in its field as it is stored: no search of the map.
  if (!valid_host(request.host)) return code_t::bad_request;
  return code_t{0};
}

void connection::finish_field_name() {
  if (role_ == server_role && field_name_length_ == sizeof field_name_ &&
      case_insensitive_equal(std::string_view(field_name_, sizeof field_name_), "Host")) {
    ++host_count_;
  }
}

namespace {

// Runs one of the framing checks over received bytes: true when they break its rule. The
// check is dropped once its part of the message is over.
template <class Check>
bool refuses(std::optional<Check>& check, const char* data, std::size_t size) {
  if (!check || size == 0) return false;
  const scan_result result = check->scan(data, size);
  if (result != scan_result::more) check.reset();
  return result == scan_result::bad;
}

}  // namespace

bool connection::check_head(const char* data, std::size_t size) {
  auto& head = parser_->head;
  if (!head || size == 0) return true;
  const scan_result result = head->scan(data, size);
  if (result == scan_result::done) parser_->parsed_to = data + head->scanned();
  if (result != scan_result::more) head.reset();
  if (result != scan_result::bad) return true;
  KLOG_INFO("bare CR in the request head from %", socket().peer());
  fail(code_t::bad_request);
  return false;
}

scan_result head_check::scan(const char* data, std::size_t size) noexcept {
  for (std::size_t i = 0; i < size; ++i) {
    if (!after_cr_) {
      // The bytes of a line up to its end, a word at a time.
      const std::size_t run = plain_run(data + i, size - i);
      if (run > 0) {
        line_empty_ = false;
        i += run;
        if (i == size) break;
      }
    }
    const char c = data[i];
    if (after_cr_) {
      if (c != '\n') return scan_result::bad;
      after_cr_ = false;
    } else if (c == '\r') {
      after_cr_ = true;
      continue;
    }
    if (c == '\n') {
      if (line_empty_) {
        scanned_ = i + 1;
        return scan_result::done;
      }
      line_empty_ = true;
    } else {
      line_empty_ = false;
    }
  }
  return scan_result::more;
}

bool connection::check_chunks(const char* data, std::size_t size) {
  if (!refuses(parser_->chunks, data, size)) return true;
  KLOG_INFO("malformed chunked body from %", socket().peer());
  fail(code_t::bad_request);
  return false;
}

scan_result chunk_check::scan(const char* data, std::size_t size) noexcept {
  for (std::size_t used = 0; used < size; ++used) {
    const char c = data[used];
    switch (state_) {
      case state::size: {
        const auto b = static_cast<unsigned char>(c);
        if (std::isxdigit(b)) {
          if (remaining_ > (std::numeric_limits<std::uint64_t>::max() >> 4)) return scan_result::bad;
          const std::uint64_t digit = static_cast<std::uint64_t>(std::isdigit(b) ? c - '0' : (std::tolower(b) - 'a' + 10));
          remaining_ = remaining_ * 16 + digit;
          digits_ = true;
        } else if (!digits_) {
          return scan_result::bad;
        } else if (c == ';') {
          state_ = state::extension;
        } else if (c == ' ' || c == '\t') {
          state_ = state::size_blank;
        } else if (c == '\r') {
          state_ = state::size_lf;
        } else {
          return scan_result::bad;
        }
        break;
      }
      case state::size_blank:
        if (c == ';') {
          state_ = state::extension;
        } else if (c != ' ' && c != '\t') {
          return scan_result::bad;
        }
        break;
      case state::extension:
        if (c == '\r') {
          state_ = state::size_lf;
        } else if (c == '\n') {
          return scan_result::bad;
        }
        break;
      case state::size_lf:
        if (c != '\n') return scan_result::bad;
        state_ = remaining_ == 0 ? state::trailer_start : state::data;
        break;
      case state::data: {
        const std::uint64_t take = std::min<std::uint64_t>(remaining_, size - used);
        remaining_ -= take;
        used += static_cast<std::size_t>(take) - 1;
        if (remaining_ == 0) state_ = state::data_cr;
        break;
      }
      case state::data_cr:
        if (c != '\r') return scan_result::bad;
        state_ = state::data_lf;
        break;
      case state::data_lf:
        if (c != '\n') return scan_result::bad;
        state_ = state::size;
        digits_ = false;
        break;
      case state::trailer_start:
        if (c == '\n') return scan_result::done;
        state_ = c == '\r' ? state::end_lf : state::trailer;
        break;
      case state::trailer:
        if (c == '\n') state_ = state::trailer_start;
        break;
      case state::end_lf:
        if (c != '\n') return scan_result::bad;
        return scan_result::done;
    }
  }
  return scan_result::more;
}

int connection::server_body(const char* at, std::size_t length) {
  if (current_binding_ == nullptr || !current_binding_->body_handler) return 0;
  if (current_binding_->buffers_body && !hold_body(length)) return -1;
  buffer chunk(const_cast<char*>(at), length, length, buffer::no_delete);
  const auto keep = current_message_;
  const int result = current_binding_->body_handler(*keep, chunk, make_reply(current_sequence_));
  // A body its handler stopped (too large) grows no more.
  if (result != 0) release_body();
  return result;
}

int connection::server_message_complete() {
  in_request_ = false;
  // Known to end where the bytes read end (a head, or a body of known length; a chunked
  // body's last line is not tracked): nothing of the client's came after it.
  input_whole_ = parser_->parsed_to != nullptr && parser_->parsed_to == parser_->end;
  parser_->chunks.reset();
  if (final_sequence_) {
    last_request_ = true;
    // The client asked for the close and its request is all in: it sends nothing more.
    socket().expect_no_more_input();
  }
  binding* b = current_binding_;
  int result = -1;
  if (b != nullptr && b->connection_handler) {
    auto self = server::instance().active_connection();
    b->connection_handler(self.get() == this ? self : nullptr);
    server::instance().remove_connection(this);
  } else if (b != nullptr && b->request_handler) {
    const auto keep = current_message_;
    keep->on_message_complete();
    result = b->request_handler(*keep, make_reply(current_sequence_));
  }
  // Handed over whole: what the handler keeps of it is the handler's.
  release_body();
  update_timer();
  return result;
}

bool connection::hold_body(std::size_t length) {
  const std::uint64_t bound = max_buffered_bodies();
  if (length <= bound && buffered_body_bytes <= bound - length) {
    buffered_body_bytes += length;
    body_held_ += length;
    return true;
  }
  // Many bodies dripped slowly would each stay under the body limit and the time-outs, and
  // together take the memory: the one that would pass the bound is refused and let go.
  KLOG_INFO("request body from % refused: bodies held in memory would pass % bytes", socket().peer(), bound);
  release_body();
  if (current_message_) current_message_->body = buffer();
  fail(code_t::service_unavailable);
  return false;
}

void connection::release_body() noexcept {
  buffered_body_bytes -= std::min(body_held_, buffered_body_bytes);
  body_held_ = 0;
}

connection::reply_t connection::make_reply(std::uint64_t sequence) {
  return [key = live_key(), sequence](message& response, bool close) {
    connection* self = find_http(key);
    if (self == nullptr) return;  // the client has gone: nothing to say, nothing to log
    self->queue_response(sequence, response, close, nullptr);
  };
}

void connection::fail(code_t status) {
  if (closing_ || role_ != server_role) return;
  std::uint64_t sequence = current_sequence_;
  const auto it = waiting_.find(sequence);
  // The request in progress may already be answered (or there is none): the error gets a
  // place of its own behind everything owed.
  if (!in_request_ || sequence < next_to_send_ || (it != waiting_.end() && it->second.ready)) {
    sequence = next_sequence_++;
  }
  in_request_ = false;
  in_head_ = false;
  release_body();
  message response = error_response(current_message_.get(), status);
  queue_response(sequence, response, true, nullptr);
}

void connection::queue_interim(std::uint64_t sequence, message& response, std::function<void()> after) {
  auto out = std::make_shared<buffer>();
  http::ostream os(*out);
  // A 1xx has no content, so no framing headers either.
  response.remove_header("Content-Length");
  response.remove_header("Content-Type");
  response.write_start_line(os);
  response.write_headers(os);
  os.flush();
  waiting_[sequence].interim.emplace_back(std::move(*out), std::move(after));
  pump_responses();
}

void connection::queue_response(std::uint64_t sequence, message& response, bool close, std::function<void()> after) {
  if (sequence < next_to_send_) return;  // at most one answer per request
  if (const auto it = waiting_.find(sequence); it != waiting_.end() && it->second.ready) return;
  if (final_sequence_ && sequence >= *final_sequence_) close = true;
  if (close) {
    closing_ = true;
    // Said as well as done, so that the client sends nothing more on this connection.
    response.keep_alive = false;
    response.remove_header("Connection");
    response.add_header("Connection", "Close");
  }
  response.prepare();
  if (buffer bytes; serialise_plain(response, bytes)) {
    queue_bytes(sequence, std::move(bytes), close, std::move(after));
    return;
  }
  if (auto* from_file = dynamic_cast<file_response*>(&response); from_file != nullptr && from_file->has_file()) {
    // The head now; the file's bytes when its turn comes, as the peer takes them.
    buffer head;
    {
      http::ostream os(head);
      response.write_start_line(os);
      response.write_headers(os);
    }
    auto file = std::make_unique<file_transfer>();
    file->file = from_file->file();
    file->offset = from_file->file_offset();
    file->remaining = from_file->file_length();
    // The file's first bytes leave with the head, so that the client wakes once for both.
    const std::uint64_t head_size = head.size();
    const auto first = static_cast<std::size_t>(std::min<std::uint64_t>(file->remaining, file_head_piece));
    head.size(head_size + first);
    const ssize_t got = ::pread(::fileno(file->file.get()), head.data() + head_size, first, static_cast<off_t>(file->offset));
    const std::uint64_t taken = got > 0 ? static_cast<std::uint64_t>(got) : 0;
    head.size(head_size + taken);
    file->offset += taken;
    file->remaining -= taken;
    queue_bytes(sequence, std::move(head), close, std::move(after), std::move(file));
    return;
  }
  auto out = std::make_shared<buffer>();
  auto os = std::make_shared<http::ostream>(*out);
  response.write_start_line(*os);
  response.write_headers(*os);
  // A derived message may finish its body later; its place in the order is kept till then.
  response.write_body(*os, [key = live_key(), sequence, out, os, close, after = std::move(after)](error_t status) mutable {
    os->flush();
    connection* self = find_http(key);
    if (self == nullptr) return;
    self->queue_bytes(sequence, std::move(*out), close || status != error_t::ok, std::move(after));
  });
}

void connection::queue_bytes(std::uint64_t sequence, buffer&& bytes, bool close, std::function<void()>&& after,
                             std::unique_ptr<file_transfer> file) {
  if (sequence < next_to_send_) return;
  if (sequence == next_to_send_ && !transfer_ && waiting_.find(sequence) == waiting_.end()) {
    // Its turn, and nothing (no interim answer, no file) waits for it: it goes at once,
    // without an entry in the table, as pump_responses would send it.
    if (final_sequence_ && sequence >= *final_sequence_) close = true;
    if (close) closing_ = true;
    if (send_answer(bytes, close, after, std::move(file))) {
      update_timer();
      return;
    }
    pump_responses();
    return;
  }
  auto& entry = waiting_[sequence];
  if (entry.ready) return;
  if (final_sequence_ && sequence >= *final_sequence_) close = true;
  if (close) closing_ = true;
  entry.ready = true;
  entry.bytes = std::move(bytes);
  entry.close = close;
  entry.after = std::move(after);
  entry.file = std::move(file);
  pump_responses();
}

void connection::pump_responses() {
  for (;;) {
    // A file on its way holds everything behind it, interim answers included.
    if (transfer_) break;
    const auto it = waiting_.find(next_to_send_);
    if (it == waiting_.end()) break;
    auto& entry = it->second;
    auto interim = std::move(entry.interim);
    entry.interim.clear();
    for (auto& [bytes, after] : interim) {
      sputn(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      if (after) {
        flush();
        after();
      }
    }
    if (!entry.ready) {
      flush();
      break;
    }
    buffer bytes = std::move(entry.bytes);
    auto after = std::move(entry.after);
    auto file = std::move(entry.file);
    const bool close_after = entry.close;
    waiting_.erase(it);
    if (send_answer(bytes, close_after, after, std::move(file))) break;
  }
  update_timer();
}

bool connection::send_answer(buffer& bytes, bool close, std::function<void()>& after,
                             std::unique_ptr<file_transfer> file) {
  // Counted as sent first: a second answer to the same request, from whatever the send
  // sets off, is dropped as it would be once sent.
  ++next_to_send_;
  if (bytes.size() > 0) {
    if (pptr() == pbase()) {
      // Nothing ahead of it in the put area: the serialised answer leaves as it is.
      send_out(std::move(bytes), nullptr);
    } else {
      sputn(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
  }
  flush();
  if (file) {
    file->close = close;
    file->after = std::move(after);
    transfer_ = std::move(file);
    last_output_ = std::chrono::steady_clock::now();
    continue_transfer();
    // Whatever comes next waits for the file, or went out behind it already.
    return true;
  }
  if (after) after();
  if (!close) return false;
  close_when_sent();
  return true;
}

void connection::continue_transfer() {
  // A send's completion may come while a step sends: the running loop goes on from there.
  if (in_transfer_) return;
  in_transfer_ = true;
  while (transfer_ && sends_in_flight_ == 0) {
    file_transfer& t = *transfer_;
    if (write_failed_ || !connected()) {
      // The peer has gone or takes nothing more: nothing after the file will be sent.
      transfer_.reset();
      break;
    }
    if (t.remaining == 0) {
      finish_transfer();
      break;
    }
    const int fd = ::fileno(t.file.get());
    bool ended = false;
    std::uint64_t block = file_block;
    if (!t.by_copy) {
      const std::uint64_t before = t.offset;
      switch (socket().send_file_if_taken(fd, t.offset, t.remaining)) {
        case ip::tcp::socket::file_send_t::taken:
          t.remaining -= t.offset - before;
          continue;
        case ip::tcp::socket::file_send_t::end_of_file:
          ended = true;
          break;
        case ip::tcp::socket::file_send_t::full:
          // A small piece through the socket's queue: its completion tells when the system
          // takes bytes again, and the file goes on from there.
          block = full_socket_piece;
          break;
        case ip::tcp::socket::file_send_t::unsupported:
          t.by_copy = true;
          break;
      }
    }
    if (!ended) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block, t.remaining));
      buffer piece = block == full_socket_piece ? full_socket_block() : buffer(want);
      const ssize_t got = ::pread(fd, piece.data(), want, static_cast<off_t>(t.offset));
      if (got > 0) {
        piece.size(static_cast<std::uint64_t>(got));
        t.offset += static_cast<std::uint64_t>(got);
        t.remaining -= static_cast<std::uint64_t>(got);
        send_out(std::move(piece), nullptr);
        continue;
      }
      ended = true;
    }
    // The file is shorter than its Content-Length said (it shrank since, or cannot be read
    // on): the peer can only tell by the connection's end.
    KLOG_INFO("answer to % ends % bytes short: the file shrank or cannot be read; closing", socket().peer(),
              t.remaining);
    transfer_.reset();
    close_when_sent();
    break;
  }
  in_transfer_ = false;
  update_timer();
}

void connection::finish_transfer() {
  const auto done = std::move(transfer_);
  if (done->after) done->after();
  if (done->close) {
    close_when_sent();
    return;
  }
  pump_responses();
}

void connection::close_when_sent() {
  closing_ = true;
  // Sends the system took whole need not wait for their completions, which come only
  // once the loop's turn ends: a client that has the answer would close first meanwhile,
  // and the TIME_WAIT its side then holds makes every later connect of it dearer.
  if (sends_in_flight_ == 0 || socket().output_taken()) {
    close();
  } else {
    close_when_sent_ = true;
  }
}

// ---------------------------------------------------------------------------------------
// time limits of the server role

void connection::update_timer() {
  // The hold's end places the limit from the state the bytes leave behind; the steps on
  // the way need not be worked out.
  if (timer_held_) {
    timer_stale_ = true;
    return;
  }
  timer_kind wanted = timer_kind::none;
  if (role_ == server_role && connected() && !raw_mode_) {
    if (transfer_) {
      // However long the file takes, as long as the peer keeps taking it.
      wanted = timer_kind::sending;
    } else if (closing_) {
      wanted = timer_kind::closing;
    } else if (in_head_) {
      wanted = timer_kind::header;
    } else if (in_request_) {
      wanted = timer_kind::body;
    } else if (!in_request_ && waiting_.empty() && next_to_send_ == next_sequence_) {
      // Idle only once every request has its answer: a handler may take longer than the
      // idle time to reply, and its client is waiting, not idle.
      wanted = timer_kind::idle;
      // Its answer has gone, so nothing answers from the request any more (a WebSocket
      // upgrade needs its request's turn, which has passed): an idle connection does not
      // hold its last request.
      current_message_.reset();
    }
  }
  if (wanted == timer_kind_ && !timer_stale_) return;
  timer_kind_ = wanted;
  timer_stale_ = false;
  auto& lists = deadline_lists::instance();
  if (wanted == timer_kind::none) {
    lists.forget(*this);
    return;
  }
  // Every request passes through three of these states: a change moves the connection on
  // a list, which costs less than starting and stopping a loop timer of its own.
  const bool idle_limit = wanted == timer_kind::idle || wanted == timer_kind::sending;
  const auto limit = idle_limit ? idle_timeout() : header_timeout();
  const auto now = g_read_time != nullptr ? *g_read_time : std::chrono::steady_clock::now();
  const auto deadline = now + std::chrono::milliseconds(std::max<std::int64_t>(1, limit.count()));
  const int which = idle_limit ? 0 : 1;
  timer_due_ = deadline;
  // A kept-alive connection's limit moves on with every request, and a move on the list
  // touches its neighbours, which belong to other connections: its place is kept while the
  // limit moves on by less than the lag, and the list's timer puts it back by its real
  // deadline when the place comes up. Never later: a place behind the limit would fire late.
  if (deadline_list_ == which && deadline >= timer_deadline_ && deadline - timer_deadline_ < deadline_lag) return;
  lists.unlink(*this);
  timer_deadline_ = deadline;
  lists.link(*this, which);
}

bool connection::rearm_before_silence(timer_kind kind, int list, std::chrono::milliseconds limit,
                                      std::chrono::steady_clock::time_point last,
                                      std::chrono::steady_clock::time_point now) {
  const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
  if (silent >= limit) return false;
  timer_kind_ = kind;
  timer_deadline_ = now + std::chrono::milliseconds(std::max<std::int64_t>(1, (limit - silent).count()));
  timer_due_ = timer_deadline_;
  deadline_lists::instance().link(*this, list);
  return true;
}

void connection::on_timer(std::chrono::steady_clock::time_point now) {
  const timer_kind fired = timer_kind_;
  timer_kind_ = timer_kind::none;
  switch (fired) {
    case timer_kind::header:
      KLOG_INFO("request headers from % not complete in time", socket().peer());
      fail(code_t::request_timeout);
      break;
    case timer_kind::body:
      // The body may take long, but not stall: silence as long as the header time-out ends
      // it, so that a stalled upload does not hold its buffered part for ever.
      if (rearm_before_silence(timer_kind::body, 1, header_timeout(), last_input_, now)) break;
      KLOG_INFO("request body from % silent for % ms", socket().peer(),
                std::chrono::duration_cast<std::chrono::milliseconds>(now - last_input_).count());
      fail(code_t::request_timeout);
      break;
    case timer_kind::idle:
      KLOG_CAT(log::categories::connection_http, "closing idle connection");
      close();
      break;
    case timer_kind::sending:
      if (rearm_before_silence(timer_kind::sending, 0, idle_timeout(), last_output_, now)) break;
      KLOG_INFO("% took nothing of its answer for % ms; closing", socket().peer(),
                std::chrono::duration_cast<std::chrono::milliseconds>(now - last_output_).count());
      transfer_.reset();
      close();
      break;
    case timer_kind::closing:
      close();
      break;
    case timer_kind::none:
      break;
  }
}

// ---------------------------------------------------------------------------------------
// writing

void connection::send_response(message& response, std::function<void(error_t)> completion) {
  auto os = std::make_shared<std::ostream>(this);
  response.prepare();
  response.write_start_line(*os);
  response.write_headers(*os);
  error_t result = error_t::ok;
  bool returned = false;
  response.write_body(*os, [os, &result, &returned, key = live_key()](error_t status) {
    if (!returned) result = status;
    if (connection* self = find_http(key)) self->flush();
  });
  returned = true;
  if (completion) completion(result);
}

std::size_t connection::flush() { return flush_with(nullptr); }

std::size_t connection::flush_with(std::function<void(error_t)> sent) {
  const std::size_t n = static_cast<std::size_t>(pptr() - pbase());
  if (n == 0) return 0;
  if (write_failed_) {
    release_put_area();
    return 0;
  }
  buffer piece(pbase(), n, n);
  // An idle connection holds no output buffer.
  release_put_area();
  return send_out(std::move(piece), std::move(sent));
}

void connection::release_put_area() noexcept {
  setp(nullptr, nullptr);
  output_ = buffer();
}

bool connection::make_put_area() {
  if (pbase() != nullptr) return true;
  output_ = buffer(output_size);
  char* base = reinterpret_cast<char*>(output_.data());
  setp(base, base + output_size);
  return true;
}

std::size_t connection::send_out(buffer&& piece, std::function<void(error_t)>&& sent) {
  const std::size_t n = static_cast<std::size_t>(piece.size());
  if (write_failed_) return 0;
  // Taken whole at once, the bytes leave nothing in flight: no completion to come back for.
  if (!sent && connected() && socket().send_if_taken_whole(piece)) return n;
  ++sends_in_flight_;
  if (!sent) {
    // Small enough to live inside the completion's std::function: an answer's send then
    // allocates nothing for it.
    kavrone::connection::send(std::move(piece), [key = live_key(), n](error_t status) { sent_out(key, n, status, nullptr); });
  } else {
    kavrone::connection::send(std::move(piece), [key = live_key(), n, sent = std::move(sent)](error_t status) {
      sent_out(key, n, status, &sent);
    });
  }
  return n;
}

void connection::sent_out(std::uint64_t key, std::size_t n, error_t status, const std::function<void(error_t)>* sent) {
  if (status != error_t::ok) KLOG_CAT(log::categories::connection_http, "unable to write % bytes (%)", n, status);
  if (sent != nullptr) (*sent)(status);
  connection* self = find_http(key);
  if (self == nullptr) return;
  if (status != error_t::ok) self->on_write_failed(status);
  if (self->sends_in_flight_ > 0) --self->sends_in_flight_;
  if (self->sends_in_flight_ == 0 && self->close_when_sent_) {
    self->close_when_sent_ = false;
    self->close();
    return;
  }
  if (self->transfer_ && status == error_t::ok) {
    self->last_output_ = std::chrono::steady_clock::now();
    self->continue_transfer();
  }
}

void connection::on_write_failed(error_t status) {
  // A client whose answers cannot be written (it stopped reading, or went) would otherwise
  // be answered, and logged, for every request still queued or arriving. The socket has
  // said why, once; this connection just ends.
  if (role_ != server_role || write_failed_) return;
  write_failed_ = true;
  KLOG_CAT(log::categories::connection_http, "answers cannot be written (%): closing", status);
  closing_ = true;
  close();
}

connection::int_type connection::overflow(int_type c) {
  flush();
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  make_put_area();
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

std::streamsize connection::xsputn(const char* s, std::streamsize n) {
  std::streamsize done = 0;
  while (done < n) {
    const std::streamsize room = epptr() - pptr();
    if (room == 0) {
      flush();
      make_put_area();
      continue;
    }
    const std::streamsize take = std::min(room, n - done);
    std::memcpy(pptr(), s + done, static_cast<std::size_t>(take));
    pbump(static_cast<int>(take));
    done += take;
  }
  return done;
}

int connection::sync() {
  flush();
  return 0;
}

// ---------------------------------------------------------------------------------------
// upgrades

namespace {

// The first TLS protocol the client offers ("TLS/1.0", or "TLS" bare), as it wrote it; empty
// when it offers none. The version of the token does not bound the handshake, which settles
// its own.
std::string_view offered_tls(const std::string& upgrade) {
  for (const std::string_view protocol : list_elements(upgrade)) {
    const std::string_view name = protocol.substr(0, protocol.find('/'));
    if (case_insensitive_equal(name, "TLS")) return protocol;
  }
  return {};
}

}  // namespace

bool connection::upgrade_to_tls(message& request, reply_t reply) {
  // The 101 is an interim answer: encryption starts right behind it, and the answer to the
  // request itself, which the handler gives through `reply`, follows inside TLS (RFC 2817;
  // CUPS' clients wait for it).
  (void)reply;
  if (tls_upgraded_ || socket().find_filter("tls") != nullptr) {
    // The client takes this connection for clear text, and would begin a handshake inside
    // the one under way: it and we disagree about what the connection is, so it ends.
    KLOG_INFO("% asked to upgrade a connection already inside tls", socket().peer());
    message response = error_response(&request, code_t::bad_request);
    queue_response(current_sequence_, response, true, nullptr);
    return false;
  }
  // A server may switch only to a protocol the client named (RFC 9110 7.8).
  const std::string_view protocol = offered_tls(request.header("Upgrade"));
  if (protocol.empty()) return false;
  message response(request, code_t::switching_protocols);
  KLOG_DEBUG("upgrading http connection to tls");
  response.remove_header("Connection");
  response.add_header("Connection", "Upgrade");
  response.add_header("Upgrade", std::string(protocol) + ", HTTP/1.1");
  tls_upgraded_ = true;
  queue_interim(current_sequence_, response, [key = live_key()] {
    if (connection* self = find_http(key)) self->socket().push(tls::filter::create(tls::role_t::server, kavrone::tls::verify::none()));
  });
  return true;
}

bool connection::upgrade_to_websocket(bool binary, raw_handler_t handler) {
  return upgrade_to_websocket(binary, [handler = std::move(handler)](buffer& payload, bool, send_back_t send_back) {
    if (handler) handler(payload, std::move(send_back));
  });
}

bool connection::upgrade_to_websocket(bool binary, ws_handler_t handler) {
  ws_handler_ = std::move(handler);
  ws_binary_ = binary;
  raw_mode_ = true;
  update_timer();
  if (role_ == client_role) {
    auto filter = ws::filter::create_client(destination(), binary);
    filter->set_typed_delivery(true);
    socket().push(std::move(filter));
    return true;
  }
  const code_t status = current_message_ ? ws::filter::handshake_status(*current_message_) : code_t::bad_request;
  auto filter = status == code_t::switching_protocols ? ws::filter::create_server(*current_message_, binary) : nullptr;
  if (!filter) {
    KLOG_ERROR("unable to create ws filter");
    raw_mode_ = false;
    ws_handler_ = nullptr;
    message response =
        error_response(current_message_.get(), status == code_t::upgrade_required ? status : code_t::bad_request);
    if (status == code_t::upgrade_required) response.add_header("Sec-WebSocket-Version", "13");
    queue_response(current_sequence_, response, true, nullptr);
    return false;
  }
  filter->set_typed_delivery(true);
  ws_waiting_ = true;
  // The filter answers the handshake itself, once every earlier answer has gone. It is
  // pushed from the loop rather than inside the delivery under way, which may still hand
  // up buffers that passed no WebSocket filter.
  auto pending = std::make_shared<std::unique_ptr<stream::filter>>(std::move(filter));
  queue_bytes(current_sequence_, buffer(), false, [key = live_key(), pending] {
    runloop::shared().dispatch([key, pending] {
      connection* self = find_http(key);
      if (self != nullptr && *pending) self->start_websocket(std::move(*pending));
    });
  });
  return true;
}

void connection::start_websocket(std::unique_ptr<stream::filter> filter) {
  if (!ws_waiting_ || !socket().is_open()) return;
  stream::filter& ws = *filter;
  socket().push(std::move(filter));
  ws_waiting_ = false;
  auto sends = std::move(ws_held_sends_);
  ws_held_sends_.clear();
  for (auto& [bytes, reply] : sends) kavrone::connection::send(std::move(bytes), std::move(reply));
  if (ws_held_.size() == 0) return;
  // The bytes have passed the filters below already: they enter at the WebSocket filter,
  // and what it answers leaves below it, as the socket would do.
  std::vector<buffer> in;
  in.push_back(std::move(ws_held_));
  ws_held_ = buffer();
  buffer out;
  std::vector<buffer> delivered;
  const auto state = ws.recv(in, out, delivered);
  if (out.size() > 0) socket().send_below(ws, std::move(out), nullptr);
  const std::uint64_t self_key = live_key();
  for (auto& piece : delivered) {
    if (find_http(self_key) != this || !raw_mode_) return;
    if (piece.size() > 0 && !process(piece)) {
      close();
      return;
    }
  }
  if (state != stream::filter::state_t::connected && find_http(self_key) == this) close();
}

void connection::send(buffer bytes, kavrone::connection::reply_t reply) {
  if (ws_waiting_) {
    ws_held_sends_.emplace_back(std::move(bytes), std::move(reply));
    return;
  }
  kavrone::connection::send(std::move(bytes), std::move(reply));
}

void connection::send_ws_message(buffer bytes, bool close) {
  auto done = [key = live_key(), close](error_t) {
    if (!close) return;
    if (connection* c = find_http(key)) c->close();
  };
  auto* filter = dynamic_cast<ws::filter*>(socket().find_filter("ws"));
  if (filter == nullptr || ws_waiting_ || !connected()) {
    // Not upgraded on this socket yet (a client still connecting): the filter frames it
    // when it gets there.
    send(std::move(bytes), std::move(done));
    return;
  }
  const auto state = filter->state();
  if (state == stream::filter::state_t::error || state == stream::filter::state_t::disconnected) {
    done(error_t::write_failed);
    return;
  }
  buffer frame;
  filter->message(frame, bytes.data(), bytes.size(), ws_binary_ ? ws::message_kind::binary : ws::message_kind::text);
  socket().send_below(*filter, std::move(frame), std::move(done));
}

}  // namespace kavrone::http
