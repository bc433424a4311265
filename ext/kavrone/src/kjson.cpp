#include "kavrone/json.h"

#include <yajl/yajl_gen.h>
#include <yajl/yajl_parse.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <new>
#include <ostream>
#include <utility>

#include "kavrone/error.h"
#include "kavrone/limits.h"
#include "kavrone/log.h"
#include "kvalue_builder.h"

namespace kavrone {
namespace json {

// --- UTF-8 ---------------------------------------------------------------------------

namespace {

// The length of the well-formed sequence at p, or 0 with `bad` set to the length of the
// maximal ill-formed subpart (at least 1) that one U+FFFD replaces.
std::size_t utf8_sequence(const unsigned char* p, std::size_t n, std::size_t& bad) noexcept {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;          // overlong
    else if (c == 0xED) hi = 0x9F;     // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;          // overlong
    else if (c == 0xF4) hi = 0x8F;     // above U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= n) break;
    const unsigned char t = p[i];
    const bool ok = i == 1 ? (t >= lo && t <= hi) : (t >= 0x80 && t <= 0xBF);
    if (!ok) break;
  }
  if (i == need + 1) return need + 1;
  bad = i;
  return 0;
}

bool all_ascii(const unsigned char* p, std::size_t n) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (word & 0x8080808080808080ull) return false;
  }
  for (; i < n; ++i) {
    if (p[i] & 0x80) return false;
  }
  return true;
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  if (all_ascii(p, n)) return true;
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence(p + i, n - i, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string make_valid_utf8(std::string_view text) {
  static constexpr char replacement[] = "\xEF\xBF\xBD";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::string out;
  out.reserve(n + 8);
  std::size_t i = 0;
  while (i < n) {
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence(p + i, n - i, bad);
    if (len) {
      out.append(text.data() + i, len);
      i += len;
    } else {
      out.append(replacement, 3);
      i += bad;
    }
  }
  return out;
}

// --- secret member names -------------------------------------------------------------

namespace {

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_upper(char c) noexcept { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) noexcept { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_alnum(char c) noexcept { return is_upper(c) || is_lower(c) || is_digit(c); }

// "key" and "pin" are too short to look for inside words ("monkey", "shipping"): they count
// only as words of their own, split at punctuation, case changes and digits.
bool is_secret_word(std::string_view word) noexcept {
  return word == "key" || word == "keys" || word == "pin" || word == "pins";
}

}  // namespace

bool is_secret_name(std::string_view name) {
  std::string folded(name.size(), '\0');
  for (std::size_t i = 0; i < name.size(); ++i) folded[i] = lower(name[i]);
  for (std::string_view word : {"password", "secret", "token"}) {
    if (folded.find(word) != std::string::npos) return true;
  }
  std::size_t start = 0;
  auto word_ends_at = [&](std::size_t end) {
    const bool hit = end > start && is_secret_word(std::string_view(folded).substr(start, end - start));
    start = end;
    return hit;
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!is_alnum(c)) {
      if (word_ends_at(i)) return true;
      start = i + 1;
      continue;
    }
    if (i == start) continue;
    const char prev = name[i - 1];
    const bool boundary =
        (is_upper(c) && (is_lower(prev) || is_digit(prev))) ||
        (is_upper(c) && is_upper(prev) && i + 1 < name.size() && is_lower(name[i + 1])) ||  // "APIKey"
        (is_digit(c) != is_digit(prev));
    if (boundary && word_ends_at(i)) return true;
  }
  return word_ends_at(name.size());
}

// --- writing -------------------------------------------------------------------------

namespace {

class writer {
public:
  writer(bool pretty, bool redact) : gen_(yajl_gen_alloc(nullptr)), redact_(redact) {
    if (gen_ && pretty) yajl_gen_config(gen_.get(), yajl_gen_beautify, 1);
  }

  std::string run(const any& value) {
    if (!gen_) failed_ = true;
    else write(value, 0);
    if (too_deep_) {
      KLOG_WARNING("json: containers nested deeper than % levels written as null", max_nesting_depth);
    }
    if (failed_) {
      KLOG_ERROR("json: generator failed; writing null");
      return "null";
    }
    const unsigned char* text = nullptr;
    std::size_t size = 0;
    yajl_gen_get_buf(gen_.get(), &text, &size);
    return std::string(reinterpret_cast<const char*>(text), size);
  }

private:
  struct gen_deleter {
    void operator()(yajl_gen_t* g) const noexcept { yajl_gen_free(g); }
  };

  void check(yajl_gen_status status) noexcept {
    if (status != yajl_gen_status_ok) failed_ = true;
  }

  void write_string(std::string_view text) {
    if (is_valid_utf8(text)) {
      check(yajl_gen_string(gen_.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size()));
      return;
    }
    const std::string mended = make_valid_utf8(text);
    check(yajl_gen_string(gen_.get(), reinterpret_cast<const unsigned char*>(mended.data()), mended.size()));
  }

  // `depth` counts the containers around the value.
  void write(const any& value, std::size_t depth) {
    yajl_gen g = gen_.get();
    switch (value.type()) {
      case any::type_t::null: check(yajl_gen_null(g)); return;
      case any::type_t::boolean: check(yajl_gen_bool(g, value.to_bool() ? 1 : 0)); return;
      case any::type_t::integer: check(yajl_gen_integer(g, value.to_int64())); return;
      case any::type_t::real: {
        // yajl refuses NaN and infinities after a key has gone out; null keeps the text valid.
        const double d = value.to_real();
        check(std::isfinite(d) ? yajl_gen_double(g, d) : yajl_gen_null(g));
        return;
      }
      case any::type_t::string: write_string(value.text()); return;
      case any::type_t::blob: write_string(value.to_string()); return;
      case any::type_t::array:
      case any::type_t::object: break;
    }
    if (depth >= max_nesting_depth) {
      too_deep_ = true;
      check(yajl_gen_null(g));
      return;
    }
    if (value.is_array()) {
      check(yajl_gen_array_open(g));
      for (const any& element : value) write(element, depth + 1);
      check(yajl_gen_array_close(g));
      return;
    }
    check(yajl_gen_map_open(g));
    for (const auto& [key, member] : value.members()) {
      write_string(key);
      if (redact_ && is_secret_name(key)) {
        write_string("***");
      } else {
        write(member, depth + 1);
      }
    }
    check(yajl_gen_map_close(g));
  }

  std::unique_ptr<yajl_gen_t, gen_deleter> gen_;
  bool redact_;
  bool too_deep_ = false;
  bool failed_ = false;
};

std::string write_text(const any& value, bool pretty, bool redact) {
  // Scalars are not JSON texts of their own here: they are written as their plain text.
  if (!value.is_array() && !value.is_object()) return value.to_string();
  return writer(pretty, redact).run(value);
}

}  // namespace

std::string deflate(const any& value, bool pretty) { return write_text(value, pretty, false); }

std::string log_text(const any& value) { return write_text(value, true, true); }

// --- reading -------------------------------------------------------------------------

struct parser::impl {
  impl(parser& owner, any& target) : owner_(owner), target_(target), builder_(max_document_size()) {}

  struct yajl_deleter {
    void operator()(yajl_handle_t* handle) const noexcept { yajl_free(handle); }
  };

  // Where the text of the document being read begins, counted like stream_pos_: a document
  // ends at its last byte, and the next one begins there (white space between them counts
  // toward it) or, for an array or object, at its opening bracket.
  std::uint64_t here() const noexcept { return stream_pos_ + yajl_get_bytes_consumed(handle_.get()); }

  void start_afresh();
  int run(bool finishing, const unsigned char* data, std::size_t size);
  int feed(const unsigned char* data, std::size_t size);
  void drop(any value);
  bool open(bool object);
  void close();

  // yajl calls these with the parser's impl as its context. An exception must not unwind
  // through yajl's C frames: it is kept, the parse is cancelled, and process() rethrows it.
  template <class F>
  static int guarded(void* context, F&& event) noexcept {
    auto& self = *static_cast<impl*>(context);
    try {
      if (!event(self)) return 0;
    } catch (...) {
      self.failure_ = std::current_exception();
      return 0;
    }
    return self.reset_requested_ ? 0 : 1;
  }

  template <class T>
  static bool put(impl& p, T&& value) {
    if (p.builder_.empty()) [[unlikely]] {
      p.drop(any(std::forward<T>(value)));
      return true;
    }
    return p.builder_.add(std::forward<T>(value));
  }

  static int on_null(void* ctx) {
    return guarded(ctx, [](impl& p) { return put(p, any()); });
  }
  static int on_boolean(void* ctx, int value) {
    return guarded(ctx, [value](impl& p) { return put(p, value != 0); });
  }
  static int on_integer(void* ctx, long long value) {
    return guarded(ctx, [value](impl& p) { return put(p, static_cast<std::int64_t>(value)); });
  }
  static int on_double(void* ctx, double value) {
    return guarded(ctx, [value](impl& p) { return put(p, value); });
  }
  static int on_string(void* ctx, const unsigned char* text, std::size_t size) {
    return guarded(ctx, [=](impl& p) {
      return put(p, std::string_view(reinterpret_cast<const char*>(text), size));
    });
  }
  static int on_start_map(void* ctx) {
    return guarded(ctx, [](impl& p) { return p.open(true); });
  }
  static int on_map_key(void* ctx, const unsigned char* text, std::size_t size) {
    return guarded(ctx, [=](impl& p) {
      if (p.builder_.empty() || !p.builder_.frames().back().object) return true;  // yajl sends keys only inside maps
      return p.builder_.key(std::string_view(reinterpret_cast<const char*>(text), size));
    });
  }
  static int on_end(void* ctx) {
    return guarded(ctx, [](impl& p) { return p.close(), true; });
  }
  static int on_start_array(void* ctx) {
    return guarded(ctx, [](impl& p) { return p.open(false); });
  }

  // yajl_number stays unset, so that yajl itself tells integers from reals.
  static constexpr yajl_callbacks table = {
      on_null, on_boolean, on_integer, on_double, nullptr, on_string,
      on_start_map, on_map_key, on_end, on_start_array, on_end,
  };

  parser& owner_;
  any& target_;
  std::unique_ptr<yajl_handle_t, yajl_deleter> handle_;
  detail::value_builder builder_;
  // The document limit, read when the parser starts afresh.
  std::size_t limit_ = 0;
  // Bytes handed to yajl since it started afresh, before the slice it is reading now.
  std::uint64_t stream_pos_ = 0;
  std::uint64_t document_start_ = 0;
  // Counts kept for the one-shot readers: top-level containers delivered and top-level
  // scalars dropped since construction.
  std::size_t delivered_ = 0;
  std::size_t dropped_ = 0;
  bool in_parse_ = false;
  bool reset_requested_ = false;
  std::exception_ptr failure_;
};

parser::parser(any& target) : impl_(std::make_unique<impl>(*this, target)) { impl_->start_afresh(); }

parser::~parser() = default;

void parser::impl::start_afresh() {
  handle_.reset();
  builder_.clear();
  limit_ = max_document_size();
  builder_.set_limit(limit_);
  stream_pos_ = 0;
  document_start_ = 0;
  yajl_handle handle = yajl_alloc(&table, nullptr, this);
  if (!handle) throw std::bad_alloc();
  yajl_config(handle, yajl_allow_multiple_values, 1);
  handle_.reset(handle);
}

void parser::reset() {
  if (impl_->in_parse_) {
    // yajl is inside this handle: the handle is replaced once it has returned.
    impl_->reset_requested_ = true;
    return;
  }
  impl_->start_afresh();
}

bool parser::impl::open(bool object) {
  if (builder_.empty()) document_start_ = here() - 1;
  if (builder_.open(object)) return true;
  if (builder_.too_deep()) KLOG_WARNING("json: nesting deeper than % levels", max_nesting_depth);
  return false;
}

void parser::impl::close() {
  if (builder_.empty()) return;  // yajl balances its brackets; nothing to close
  any done;
  if (!builder_.close(done)) return;
  document_start_ = here();
  target_ = std::move(done);
  ++delivered_;
  if (owner_.handler) owner_.handler(target_);
}

void parser::impl::drop(any value) {
  document_start_ = here();
  ++dropped_;
  KLOG_REMOTE("attempting to add value (%) to null stack", value.type());
}

void parser::add(any value) {
  if (impl_->builder_.empty()) {
    impl_->drop(std::move(value));
    return;
  }
  // Past the limit the value is dropped; the parser's next event then fails the document.
  impl_->builder_.add(std::move(value));
}

int parser::impl::run(bool finishing, const unsigned char* data, std::size_t size) {
  in_parse_ = true;
  const yajl_status status = finishing ? yajl_complete_parse(handle_.get()) : yajl_parse(handle_.get(), data, size);
  in_parse_ = false;
  if (failure_) {
    std::exception_ptr failure = std::exchange(failure_, nullptr);
    reset_requested_ = false;
    start_afresh();
    std::rethrow_exception(failure);
  }
  if (reset_requested_) {
    reset_requested_ = false;
    start_afresh();
    return 1;  // the rest of the chunk is dropped
  }
  if (status != yajl_status_ok) {
    if (builder_.over_limit()) KLOG_WARNING("json: document larger than % bytes", limit_);
    KLOG_WARNING("resetting parser (%)", static_cast<int>(status));
    start_afresh();
    return static_cast<int>(error_t::parse_error);
  }
  return 0;
}

// yajl is fed in slices that end where the document being read would pass the limit: if
// it is still open there, it is too large, and yajl has buffered no more than the limit of
// it. The slices cost nothing in the common case: a chunk is one slice unless a boundary
// falls inside it.
int parser::impl::feed(const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const std::uint64_t room = document_start_ + limit_ - stream_pos_;
    const std::size_t slice = room < size ? static_cast<std::size_t>(room) : size;
    const int result = run(false, data, slice);
    if (result < 0) return result;
    if (result > 0) return 0;  // reset from the handler
    stream_pos_ += slice;
    data += slice;
    size -= slice;
    if (stream_pos_ - document_start_ >= limit_) {
      KLOG_WARNING("json: document larger than % bytes", limit_);
      KLOG_WARNING("resetting parser (%)", static_cast<int>(yajl_status_error));
      start_afresh();
      return static_cast<int>(error_t::parse_error);
    }
  }
  return 0;
}

int parser::process(const void* data, std::size_t size) {
  if (size == 0) return 0;
  if (impl_->in_parse_) {
    KLOG_ERROR("json: parser fed again from inside its own handler");
    return static_cast<int>(error_t::parse_error);
  }
  return impl_->feed(static_cast<const unsigned char*>(data), size);
}

int parser::finish() {
  if (impl_->in_parse_) {
    KLOG_ERROR("json: parser fed again from inside its own handler");
    return static_cast<int>(error_t::parse_error);
  }
  const int result = impl_->run(true, nullptr, 0);
  if (result == 0) impl_->start_afresh();
  return result < 0 ? result : 0;
}

bool inflate_buffer(any& target, std::string_view text) {
  parser reader(target);
  const bool ok = reader.process(text) == 0 && reader.finish() == 0 && reader.impl_->delivered_ == 1 &&
                  reader.impl_->dropped_ == 0;
  if (!ok) target = any();
  return ok;
}

any inflate(std::string_view text) {
  any result;
  inflate_buffer(result, text);
  return result;
}

}  // namespace json

std::ostream& operator<<(std::ostream& os, const any& value) { return os << json::log_text(value); }

}  // namespace kavrone
