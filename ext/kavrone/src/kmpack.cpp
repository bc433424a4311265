#include "kavrone/mpack.h"

#include <msgpack.hpp>

#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kavrone/limits.h"
#include "kavrone/log.h"
#include "kvalue_builder.h"

namespace kavrone::mpack {

namespace {

// The format's lengths are 32-bit.
constexpr std::uint64_t max_length = 0xFFFFFFFFu;

// msgpack-c's numbering of its object types, which the key-mismatch line shows. Float 32
// and float 64 share one number there.
enum class msgpack_kind : int {
  nil = 0,
  boolean = 1,
  positive_integer = 2,
  negative_integer = 3,
  floating = 4,
  str = 5,
  array = 6,
  map = 7,
  bin = 8,
  ext = 9,
};

std::ostream& operator<<(std::ostream& os, msgpack_kind kind) { return os << static_cast<int>(kind); }

// --- writing ------------------------------------------------------------------------

// The packer's stream. Its storage doubles and is never cleared (every byte below the size
// is written), and it becomes the result buffer without a copy.
class output_stream {
public:
  void write(const char* bytes, std::size_t n) {
    if (capacity_ - size_ < n) grow(n);
    std::memcpy(data_.get() + size_, bytes, n);
    size_ += n;
  }

  buffer take() {
    if (size_ == 0) return buffer();
    const std::size_t size = std::exchange(size_, 0);
    const std::size_t capacity = std::exchange(capacity_, 0);
    // An empty release callback hands the new[] array over to the buffer for good.
    return buffer(data_.release(), size, capacity, buffer::release_fn());
  }

private:
  void grow(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / 2 - size_) throw std::bad_alloc();
    std::size_t capacity = capacity_ < 256 ? 256 : capacity_;
    while (capacity - size_ < n) capacity *= 2;
    auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (size_ > 0) std::memcpy(storage.get(), data_.get(), size_);
    data_ = std::move(storage);
    capacity_ = capacity;
  }

  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

class writer {
public:
  writer() : packer_(stream_) {}

  buffer take() { return stream_.take(); }

  // `depth` counts the containers around the value.
  void write(const any& value, std::size_t depth) {
    switch (value.type()) {
      case any::type_t::null: packer_.pack_nil(); break;
      case any::type_t::boolean:
        if (value.to_bool()) {
          packer_.pack_true();
        } else {
          packer_.pack_false();
        }
        break;
      case any::type_t::integer: packer_.pack_int64(value.to_int64()); break;
      case any::type_t::real: write_real(value.to_real()); break;
      case any::type_t::string: {
        const std::string_view text = value.text();
        if (!fits(text.size())) break;
        packer_.pack_str(static_cast<std::uint32_t>(text.size()));
        if (!text.empty()) packer_.pack_str_body(text.data(), static_cast<std::uint32_t>(text.size()));
        break;
      }
      case any::type_t::blob: {
        const buffer& bytes = value.bytes();
        if (!fits(bytes.size())) break;
        packer_.pack_bin(static_cast<std::uint32_t>(bytes.size()));
        if (bytes.size() != 0) {
          packer_.pack_bin_body(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()));
        }
        break;
      }
      case any::type_t::array:
        if (!fits(value.size()) || !shallow_enough(depth)) break;
        packer_.pack_array(static_cast<std::uint32_t>(value.size()));
        for (const any& element : value) write(element, depth + 1);
        break;
      case any::type_t::object:
        if (!fits(value.size()) || !shallow_enough(depth)) break;
        packer_.pack_map(static_cast<std::uint32_t>(value.size()));
        for (const auto& [name, member] : value.members()) {
          packer_.pack_str(static_cast<std::uint32_t>(name.size()));
          if (!name.empty()) packer_.pack_str_body(name.data(), static_cast<std::uint32_t>(name.size()));
          write(member, depth + 1);
        }
        break;
    }
  }

private:
  // Always float 64. msgpack-cxx's pack_double writes a double without a fraction as an
  // integer (and -0.0 as 0), which would turn reals into integers on the way back.
  void write_real(double d) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &d, sizeof bits);
    char bytes[9];
    bytes[0] = static_cast<char>(0xCB);
    for (int i = 0; i < 8; ++i) bytes[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
    stream_.write(bytes, sizeof bytes);
  }

  // What the format cannot carry (or our readers would refuse) is written as nil, so that
  // the bytes stay one complete value; the first such loss of a call is logged.
  bool fits(std::uint64_t length) {
    if (length <= max_length) return true;
    lose("msgpack cannot carry a length of %, written as nil", length);
    return false;
  }
  bool shallow_enough(std::size_t depth) {
    if (depth < max_nesting_depth) return true;
    lose("value nested deeper than % levels, written as nil", max_nesting_depth);
    return false;
  }
  template <class T>
  void lose(const char* format, const T& arg) {
    packer_.pack_nil();
    if (!logged_loss_) KLOG_ERROR(format, arg);
    logged_loss_ = true;
  }

  output_stream stream_;
  msgpack::packer<output_stream> packer_;
  bool logged_loss_ = false;
};

// --- reading ------------------------------------------------------------------------

// A visitor of msgpack-cxx's parser that builds the value while the bytes are parsed: one
// pass, no intermediate object tree. The containers are built as the JSON reader builds
// them (kvalue_builder.h), so a failed element never reaches its parent, and the value is
// bounded alike: nesting and size past the limits stop the parse.
//
// The parser keeps its own stack of open containers and asks the visitor before pushing,
// so the depth bound here also bounds the parser. Lengths are only counts until their
// bytes arrive; nothing is reserved from them.
class value_visitor {
public:
  value_visitor(std::size_t input_size, std::size_t limit) : input_size_(input_size), limit_(limit), builder_(limit) {}

  bool visit_nil() { return !wanted(msgpack_kind::nil) || place(any()); }
  bool visit_boolean(bool v) { return !wanted(msgpack_kind::boolean) || place(v); }
  // A uint 64 above the signed range keeps its bit pattern.
  bool visit_positive_integer(std::uint64_t v) {
    return !wanted(msgpack_kind::positive_integer) || place(static_cast<std::int64_t>(v));
  }
  // The int forms arrive here whatever their sign; msgpack-c types them by the sign.
  bool visit_negative_integer(std::int64_t v) {
    return !wanted(v < 0 ? msgpack_kind::negative_integer : msgpack_kind::positive_integer) || place(v);
  }
  bool visit_float32(float v) { return !wanted(msgpack_kind::floating) || place(static_cast<double>(v)); }
  bool visit_float64(double v) { return !wanted(msgpack_kind::floating) || place(v); }
  bool visit_str(const char* bytes, std::uint32_t size) {
    if (failed_) return true;
    if (expect_key_) return refuse_if(!builder_.key(std::string_view(bytes, size)));
    return place(std::string_view(bytes, size));
  }
  bool visit_bin(const char* bytes, std::uint32_t size) {
    if (!wanted(msgpack_kind::bin)) return true;
    if (builder_.empty()) {
      if (!fits_alone(size)) return refuse_if(true);
      result_ = any(buffer(bytes, size, size));
      return true;
    }
    return refuse_if(!builder_.add_bytes(bytes, size));
  }
  // Extension types have no value kind of their own.
  bool visit_ext(const char*, std::uint32_t) { return !wanted(msgpack_kind::ext) || place(any()); }

  // Every element takes at least one byte, every pair two.
  bool start_array(std::uint32_t count) { return open(false, count); }
  bool start_map(std::uint32_t count) { return open(true, std::uint64_t{count} * 2); }
  bool end_array() { return close(); }
  bool end_map() { return close(); }

  bool start_array_item() { return true; }
  bool end_array_item() { return true; }
  bool start_map_key() {
    expect_key_ = true;
    return true;
  }
  bool end_map_key() {
    expect_key_ = false;
    return true;
  }
  bool start_map_value() { return true; }
  bool end_map_value() { return true; }

  // The parser's own verdicts reach the caller through its return value.
  void parse_error(std::size_t, std::size_t) {}
  void insufficient_bytes(std::size_t, std::size_t) {}
  bool referenced() const { return false; }
  void set_referenced(bool) {}

  // Once the parser has accepted the whole value: logs the key failure, if any, with one
  // line for each enclosing container, and hands over what was read.
  error_t finish(any& target) {
    if (!failed_) {
      target = std::move(result_);
      return error_t::ok;
    }
    KLOG_ERROR("type mismatch for key: %", bad_key_);
    debug_break();
    const auto& frames = builder_.frames();
    for (std::size_t i = frames.size() - 1; i-- > 0;) {
      if (frames[i].object) {
        KLOG_ERROR("unable to inflate element");
      } else {
        KLOG_ERROR("unable to inflate msgpack element");
      }
      debug_break();
    }
    target = builder_.outermost_part();
    return error_t::internal_error;
  }

private:
  // A top-level string or blob is counted as the builder counts one inside a container.
  bool fits_alone(std::size_t size) const noexcept { return size <= limit_ && sizeof(any) + size <= limit_; }

  // False when the value is to be dropped: after a failure (the rest is only parsed, to
  // learn whether the bytes are complete), or when a map expects a key and this is no str.
  bool wanted(msgpack_kind kind) {
    if (failed_) return false;
    if (expect_key_) {
      failed_ = true;
      bad_key_ = kind;
      return false;
    }
    return true;
  }

  // False stops the parse: the value passed the size limit.
  bool refuse_if(bool over) {
    if (over) KLOG_VERBOSE("msgpack value larger than % bytes", limit_);
    return !over;
  }

  template <class T>
  bool place(T&& value) {
    if (builder_.empty()) {
      if constexpr (std::is_convertible_v<T&&, std::string_view>) {
        if (!fits_alone(std::string_view(value).size())) return refuse_if(true);
      }
      result_ = any(std::forward<T>(value));
      return true;
    }
    return refuse_if(!builder_.add(std::forward<T>(value)));
  }

  bool open(bool is_map, std::uint64_t least_bytes) {
    if (++depth_ > max_nesting_depth) {
      KLOG_VERBOSE("msgpack nested deeper than % levels", max_nesting_depth);
      return false;
    }
    if (least_bytes > input_size_) {
      KLOG_VERBOSE("msgpack % of % entries in % bytes", is_map ? "map" : "array", least_bytes / (is_map ? 2 : 1),
                   input_size_);
      return false;
    }
    if (!wanted(is_map ? msgpack_kind::map : msgpack_kind::array)) return true;
    return refuse_if(!builder_.open(is_map));
  }

  bool close() {
    --depth_;
    if (failed_) return true;
    any done;
    if (builder_.close(done)) result_ = std::move(done);
    return true;
  }

  const std::size_t input_size_;
  const std::size_t limit_;
  std::size_t depth_ = 0;
  detail::value_builder builder_;
  any result_;
  bool expect_key_ = false;
  bool failed_ = false;
  msgpack_kind bad_key_ = msgpack_kind::nil;
};

}  // namespace

buffer deflate(const any& value) {
  writer out;
  out.write(value, 0);
  return out.take();
}

error_t read_value(any& target, const void* data, std::size_t size) {
  try {
    value_visitor builder(size, max_document_size());
    std::size_t offset = 0;
    // False for truncated bytes, an invalid byte, and what the builder refused.
    if (size == 0 || !msgpack::parse(static_cast<const char*>(data), size, offset, builder)) {
      return error_t::parse_error;
    }
    return builder.finish(target);
  } catch (const std::bad_alloc&) {
    return error_t::no_memory;
  } catch (...) {
    return error_t::parse_error;
  }
}

any inflate(const buffer& bytes) {
  any value;
  if (bytes.size() == 0 || read_value(value, bytes.data(), bytes.size()) != error_t::ok) return any();
  return value;
}

bool inflate(any& target, const buffer& bytes) {
  if (bytes.size() == 0) return true;
  return read_value(target, bytes.data(), bytes.size()) == error_t::ok;
}

bool inflate(any& target, const std::string& bytes) {
  if (bytes.empty()) return false;
  return read_value(target, bytes.data(), bytes.size()) == error_t::ok;
}

any inflate(const std::string& bytes) {
  any value;
  if (!inflate(value, bytes)) return any();
  return value;
}

}  // namespace kavrone::mpack
