// Values from outside are escaped on their way into a log line, so that a line feed, a
// carriage return or a terminal escape inside a value cannot make a sink show something
// that looks like a line of its own. The escaping sits between each argument's inserter and
// the line, so it covers every type, whatever its inserter writes; the format text and the
// prefix, which come from the code, are not touched.
#include <array>
#include <cstddef>
#include <ios>
#include <ostream>
#include <streambuf>

#include "kavrone/any.h"
#include "kavrone/log.h"
#include "klog_internal.h"

namespace kavrone::log {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// A stream buffer that escapes what is written into it and passes the result on to
// another. It reads UTF-8 as it comes, so that a character split over two writes is still
// judged whole; finish() settles a sequence left unfinished at the end.
class escaping_buf final : public std::streambuf {
public:
  escaping_buf(std::streambuf& out, bool json) : out_(out), json_(json) { setp(buf_.data(), buf_.data() + buf_.size()); }

  void finish() {
    drain();
    settle_pending();
  }

protected:
  int_type overflow(int_type c) override {
    drain();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (n <= epptr() - pptr()) {
      traits_type::copy(pptr(), s, static_cast<std::size_t>(n));
      pbump(static_cast<int>(n));
    } else {
      drain();
      feed(s, static_cast<std::size_t>(n));
    }
    return n;
  }

  int sync() override {
    drain();
    return 0;
  }

private:
  void drain() {
    feed(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    setp(buf_.data(), buf_.data() + buf_.size());
  }

  void feed(const char* s, std::size_t n) {
    // Runs of plain printable ASCII go out in one piece.
    std::size_t run = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const auto b = static_cast<unsigned char>(s[i]);
      if (needed_ == 0 && b >= 0x20 && b < 0x7f && (b != '\\' || json_)) continue;
      emit(s + run, i - run);
      step(b);
      run = i + 1;
    }
    emit(s + run, n - run);
  }

  void step(unsigned char b) {
    if (needed_ > 0) {
      if (continues(b)) {
        pending_[pending_size_++] = b;
        if (--needed_ == 0) complete();
        return;
      }
      settle_pending();  // cut short: the bytes so far are not a character
    }
    if (b < 0x80) return ascii(b);
    if (b >= 0xc2 && b <= 0xdf) return start(b, 1);
    if (b >= 0xe0 && b <= 0xef) return start(b, 2);
    if (b >= 0xf0 && b <= 0xf4) return start(b, 3);
    byte(b);  // a stray continuation, an overlong lead or no UTF-8 at all
  }

  void start(unsigned char lead, std::size_t needed) {
    pending_[0] = lead;
    pending_size_ = 1;
    needed_ = needed;
  }

  // Well-formed UTF-8 only: no overlong forms, no surrogates, nothing above U+10FFFF.
  bool continues(unsigned char b) const {
    unsigned char low = 0x80, high = 0xbf;
    if (pending_size_ == 1) {
      switch (pending_[0]) {
        case 0xe0: low = 0xa0; break;
        case 0xed: high = 0x9f; break;
        case 0xf0: low = 0x90; break;
        case 0xf4: high = 0x8f; break;
        default: break;
      }
    }
    return b >= low && b <= high;
  }

  void complete() {
    const std::size_t size = pending_size_;
    pending_size_ = 0;
    char32_t cp = pending_[0] & (size == 2 ? 0x1f : size == 3 ? 0x0f : 0x07);
    for (std::size_t i = 1; i < size; ++i) cp = (cp << 6) | (pending_[i] & 0x3f);
    // The C1 controls (NEL among them) and the Unicode line and paragraph separators end a
    // line for some readers.
    const bool control = (cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029;
    if (!control) {
      emit(reinterpret_cast<const char*>(pending_.data()), size);
    } else if (json_) {
      unicode(cp);
    } else {
      for (std::size_t i = 0; i < size; ++i) byte(pending_[i]);
    }
  }

  void settle_pending() {
    const std::size_t size = pending_size_;
    pending_size_ = 0;
    needed_ = 0;
    for (std::size_t i = 0; i < size; ++i) byte(pending_[i]);
  }

  void ascii(unsigned char b) {
    if (json_) {
      if (b == '\n' || (b >= 0x20 && b < 0x7f)) return emit_char(static_cast<char>(b));
      return unicode(b);
    }
    switch (b) {
      case '\n': return emit("\\n", 2);
      case '\r': return emit("\\r", 2);
      case '\t': return emit("\\t", 2);
      case '\\': return emit("\\\\", 2);
      default: break;
    }
    if (b >= 0x20 && b < 0x7f) return emit_char(static_cast<char>(b));
    byte(b);
  }

  void byte(unsigned char b) {
    const char text[] = {'\\', 'x', hex_digits[b >> 4], hex_digits[b & 0xf]};
    emit(text, sizeof text);
  }

  void unicode(char32_t cp) {
    const char text[] = {'\\', 'u', hex_digits[(cp >> 12) & 0xf], hex_digits[(cp >> 8) & 0xf],
                         hex_digits[(cp >> 4) & 0xf], hex_digits[cp & 0xf]};
    emit(text, sizeof text);
  }

  void emit(const char* s, std::size_t n) {
    if (n) out_.sputn(s, static_cast<std::streamsize>(n));
  }
  void emit_char(char c) { out_.sputc(c); }

  std::streambuf& out_;
  const bool json_;
  std::array<unsigned char, 4> pending_{};
  std::size_t pending_size_ = 0;
  std::size_t needed_ = 0;
  std::array<char, 256> buf_;
};

// Writes through an escaping buffer for as long as `insert` runs, then puts the stream's
// own buffer back, keeping whatever state the inserter left on the stream.
void insert_through(std::ostream& os, bool json, detail::insert_fn insert, const void* value) {
  std::streambuf* const target = os.rdbuf();
  if (!target) return;
  escaping_buf escaper(*target, json);
  // rdbuf() clears the stream's state each time it is called: keep what was there before
  // and add what the inserter set.
  struct restore {
    std::ostream& os;
    std::streambuf* target;
    std::ios_base::iostate before;
    ~restore() {
      const auto state = before | os.rdstate();
      os.rdbuf(target);
      os.clear(state);
    }
  } guard{os, target, os.rdstate()};
  os.rdbuf(&escaper);
  insert(os, value);
  escaper.finish();
}

}  // namespace

void write_escaped(std::ostream& os, std::string_view text, bool json) {
  insert_through(
      os, json, [](std::ostream& s, const void* v) { s << *static_cast<const std::string_view*>(v); }, &text);
}

namespace detail {

void insert_escaped(std::ostream& os, insert_fn insert, const void* value) { insert_through(os, false, insert, value); }

std::ostream& operator<<(std::ostream& os, const log_arg<any>& arg) {
  // The JSON writer escapes every control character inside strings and keys, so the only
  // line feeds in a container's text are its own layout; a scalar is written as its bare
  // text and gets no such help.
  const bool json = arg.value.is_array() || arg.value.is_object();
  insert_through(os, json, &insert_value<any>, &arg.value);
  return os;
}

}  // namespace detail

}  // namespace kavrone::log
