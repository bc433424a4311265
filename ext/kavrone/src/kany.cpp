/*
 * Implements a dynamically typed value: a union whose live member is named by `kind_`, with short
 * texts held inline and long ones in pool blocks. A change of kind runs in a fixed order: the new
 * content is built or moved aside, the old payload is released, then `kind_` and the new payload
 * are put in place. That order lets a value be assigned from something inside itself. Const
 * lookups leave the value alone and answer a miss with one shared null, while non-const
 * conversions and member or element access may turn the value into the kind asked for and drop
 * what it held.
 */
#include "kavrone/any.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <system_error>

#include "kany_pool.h"

namespace kavrone {

namespace {

// Constant-initialised, so it exists before any code can miss a lookup and needs no guard.
constinit const any shared_null;

// Lets `bytes()` hand out a reference even when there is no buffer; being static, it outlives the
// value that was asked.
const buffer& empty_buffer() {
  static const buffer empty;
  return empty;
}

// Fresh storage of exactly the used bytes, never the source's release callback.
std::unique_ptr<buffer> copy_bytes(const buffer& source) {
  return std::make_unique<buffer>(source.data(), source.size(), source.size());
}

// Parses optional leading white space, one optional sign and the decimal digits up to the
// first character that is not one. Fails on no digits or a magnitude above 64 bits.
struct decimal {
  bool ok = false;
  bool negative = false;
  // Kept without the sign so that 2^63, the magnitude of the lowest 64-bit integer, still fits.
  std::uint64_t magnitude = 0;
};

decimal parse_decimal(std::string_view text) noexcept {
  decimal result;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (i < text.size() && space(text[i])) ++i;
  // Only one sign is taken: in "+-5" the minus then stands where a digit is needed, and the parse
  // fails.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    result.negative = text[i] == '-';
    ++i;
  }
  const std::size_t first_digit = i;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    // Tested before multiplying, since the product could wrap unnoticed. After 1844674407370955161
    // a digit 5 passes, because (max - 5) / 10 is that same number, and gives 2^64 - 1; a digit 6
    // lowers the bound by one and is refused.
    if (result.magnitude > (max - digit) / 10) return decimal{};
    result.magnitude = result.magnitude * 10 + digit;
  }
  // "12abc" succeeds with 12, while "abc", "-" and an empty text have no digit and fail.
  result.ok = i > first_digit;
  return result;
}

// Unsigned reading: a minus sign negates modulo 2^64.
bool parse_uint64(std::string_view text, std::uint64_t& out) noexcept {
  const decimal d = parse_decimal(text);
  if (!d.ok) return false;
  // "-1" gives 18446744073709551615, the same number `to_uint64` reads from a stored integer -1.
  out = d.negative ? std::uint64_t{0} - d.magnitude : d.magnitude;
  return true;
}

// Refuses what does not fit instead of wrapping, and leaves `out` untouched on failure.
bool parse_int64(std::string_view text, std::int64_t& out) noexcept {
  const decimal d = parse_decimal(text);
  if (!d.ok) return false;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (d.negative) {
    // The negative side reaches one further: 9223372036854775808 is accepted after a minus sign
    // and refused without one.
    if (d.magnitude > max + 1) return false;
    // Two's complement negation of the magnitude, -2^63 included.
    out = static_cast<std::int64_t>(std::uint64_t{0} - d.magnitude);
  } else {
    if (d.magnitude > max) return false;
    out = static_cast<std::int64_t>(d.magnitude);
  }
  return true;
}

}  // namespace

// --- construction --------------------------------------------------------------------

any::any(type_t kind) noexcept : i_(0), kind_(kind) {
  // Vector, map and pointer members are built with placement new, because none of them is alive in
  // the union yet and assigning to one would use an object that does not exist.
  switch (kind) {
    case type_t::null:
    case type_t::boolean:
    case type_t::integer: i_ = 0; break;
    case type_t::real: d_ = 0.0; break;
    case type_t::string: text_length_ = 0; break;
    // A new blob has no buffer at all, which is why the readers of `blob_` test it for null before
    // following it.
    case type_t::blob: new (&blob_) std::unique_ptr<buffer>(); break;
    case type_t::array: new (&a_) array_t(); break;
    case type_t::object: new (&obj_) object_t(); break;
    // A number outside the enumeration gives a null value, so `kind_` can be trusted to name a
    // real member afterwards.
    default: kind_ = type_t::null; break;
  }
}

any::any(const buffer& bytes) : blob_(copy_bytes(bytes)), kind_(type_t::blob) {}

any::any(buffer&& bytes) : blob_(std::make_unique<buffer>(std::move(bytes))), kind_(type_t::blob) {}

any::any(const std::vector<std::string>& texts) : a_(), kind_(type_t::array) {
  a_.reserve(texts.size());
  for (const auto& text : texts) a_.emplace_back(text);
}

// Decides between object and array by shape: a non-empty list whose elements are all two-element
// arrays starting with a string becomes an object, anything else an array. The elements ["a", 1]
// and ["b", 2] give an object with members a and b; ["a", 1] and 3 give an array of two; an empty
// list gives an empty array.
any::any(std::initializer_list<any> list) : i_(0), kind_(type_t::null) {
  bool pairs = list.size() > 0;
  for (const any& e : list) {
    if (!(e.is_array() && e.a_.size() == 2 && e.a_[0].is_string())) {
      pairs = false;
      break;
    }
  }
  if (!pairs) {
    new (&a_) array_t(list.begin(), list.end());
    kind_ = type_t::array;
    return;
  }
  // Built in a local first: if copying a member throws, the local frees itself, whereas the
  // destructor of a value whose constructor threw does not run.
  object_t members;
  members.reserve(list.size());
  for (const any& pair : list) {
    const auto [entry, inserted] = members.try_emplace(pair.a_[0].text_view());
    // The first of two equal keys wins: ["a", 1] followed by ["a", 2] leaves a as 1.
    if (inserted) entry->second = pair.a_[1];
  }
  new (&obj_) object_t(std::move(members));
  kind_ = type_t::object;
}

any::any(const any& other) : i_(0), kind_(other.kind_) {
  switch (kind_) {
    case type_t::null: break;
    case type_t::boolean: b_ = other.b_; break;
    case type_t::integer: i_ = other.i_; break;
    case type_t::real: d_ = other.d_; break;
    case type_t::string: init_text(other.text_view()); break;
    case type_t::blob:
      // A blob without a buffer is copied as one without a buffer; there is nothing to
      // dereference.
      new (&blob_) std::unique_ptr<buffer>(other.blob_ ? copy_bytes(*other.blob_) : nullptr);
      break;
    case type_t::array: new (&a_) array_t(other.a_); break;
    case type_t::object: new (&obj_) object_t(other.obj_); break;
  }
}

const any& any::null() noexcept { return shared_null; }

void any::init_heap_text(std::string_view text) {
  // Room in whole pool granules; most long texts of a document are then pool blocks.
  const std::size_t capacity = (text.size() + 7) & ~std::size_t{7};
  // Close to the largest size the rounding wraps round to a small number, which would allocate far
  // too little for the copy below. In the ordinary case 13 bytes get a capacity of 16, and 16 stay
  // 16.
  if (capacity < text.size()) throw std::length_error("kavrone::any: text too long");
  char* data = static_cast<char*>(detail::pool_allocate(capacity));
  std::memcpy(data, text.data(), text.size());
  h_ = heap_text{data, text.size(), capacity};
  text_length_ = on_heap;
}

// Gives the pool the capacity, not the text's length: `assign_text` changes the length in place,
// while the capacity stays the number the block was allocated with.
void any::release_heap_text() noexcept { detail::pool_release(h_.data, h_.capacity); }

// Destroys the payload but leaves `kind_` as it was, so the value is unusable until the caller
// sets a new kind and payload. A second call in between would destroy the same member twice.
void any::release_payload() noexcept {
  switch (kind_) {
    case type_t::string:
      if (text_on_heap()) release_heap_text();
      break;
    case type_t::blob: blob_.~unique_ptr(); break;
    case type_t::array: a_.~vector(); break;
    case type_t::object: obj_.~object_t(); break;
    default: break;
  }
}

// --- assignment ----------------------------------------------------------------------

any& any::operator=(const any& other) {
  if (this == &other) return *this;
  if (is_scalar() && other.is_scalar()) {
    kind_ = other.kind_;
    take_payload(const_cast<any&>(other));  // scalars are only read
    return *this;
  }
  if (is_string() && other.is_string()) {
    assign_text(other.text_view());  // reuses the storage; a string holds no other value
    return *this;
  }
  // `other` may live inside this value: copy it out before the payload goes.
  any copy(other);
  // Copying is what can throw, and it is done by now, so a failed assignment leaves the old value
  // whole.
  release_payload();
  kind_ = copy.kind_;
  take_payload(copy);
  return *this;
}

any& any::assign_moved(any& other) noexcept {
  if (this == &other) return *this;
  // `other` may live inside this value: take it out before the payload goes.
  any taken(std::move(other));
  if (!is_scalar()) release_payload();
  kind_ = taken.kind_;
  take_payload(taken);
  return *this;
}

// Writes into the existing storage when the text fits, otherwise builds a new value and moves it
// in. A heap string given a short text keeps its block, so later growth up to the capacity costs
// no allocation.
void any::assign_text(std::string_view text) {
  if (is_string()) {
    // In the storage the string has, when it fits; memmove, since the text may be its own.
    if (!text_on_heap() && text.size() <= inline_text_capacity) {
      // An empty view may carry a null pointer, which `memmove` must not be given even for zero
      // bytes.
      if (!text.empty()) std::memmove(inline_text(), text.data(), text.size());
      text_length_ = static_cast<unsigned char>(text.size());
      return;
    }
    if (text_on_heap() && text.size() <= h_.capacity) {
      if (!text.empty()) std::memmove(h_.data, text.data(), text.size());
      h_.size = text.size();
      return;
    }
  }
  // The text may be a member's string of this value: copy it before the payload goes.
  any copy(text);
  assign_moved(copy);
}

// Old content is dropped even when the value already has this kind, so callers that want to keep
// it test the kind first, as `element` and `object_payload` do.
void any::set_type(type_t kind) {
  clear();
  any empty(kind);
  // Read back from `empty` and not from the argument, since the constructor may have turned an
  // unknown kind into null.
  kind_ = empty.kind_;
  take_payload(empty);
}

void any::swap(any& other) noexcept {
  if (this == &other) return;
  any held(std::move(other));
  // Each side is released before it takes the other's payload, since the new payload is written
  // over the union without destroying what was there.
  other.release_payload();
  other.kind_ = kind_;
  other.take_payload(*this);
  release_payload();
  kind_ = held.kind_;
  take_payload(held);
}

// --- kind tests and size -------------------------------------------------------------

bool any::is_member(std::string_view key) const noexcept {
  return is_object() && obj_.find(key) != obj_.end();
}

// Texts and blobs count bytes. Null, booleans and numbers answer 0 as well, so 0 alone does not
// tell an empty container from a scalar.
std::size_t any::size() const noexcept {
  switch (kind_) {
    case type_t::string: return text_view().size();
    case type_t::blob: return blob_ ? static_cast<std::size_t>(blob_->size()) : 0;
    case type_t::array: return a_.size();
    case type_t::object: return obj_.size();
    default: return 0;
  }
}

// --- accessors -----------------------------------------------------------------------

std::int64_t any::to_int64() {
  if (is_integer()) return i_;
  std::int64_t result = 0;
  // A text that parses is replaced by its number: "12abc" turns into the integer 12, the rest of
  // the text is lost, and views into it are dead. A text that fails stays a string, and booleans
  // and reals give 0 unchanged.
  if (!is_string() || !parse_int64(text_view(), result)) return 0;
  *this = result;
  return result;
}

std::uint64_t any::to_uint64() {
  if (is_integer()) return static_cast<std::uint64_t>(i_);
  std::uint64_t result = 0;
  if (!is_string() || !parse_uint64(text_view(), result)) return 0;
  *this = result;
  return result;
}

// Gives the same answers as the non-const form but keeps the string, so it is parsed again on each
// call.
std::int64_t any::to_int64() const noexcept {
  if (is_integer()) return i_;
  std::int64_t result = 0;
  return is_string() && parse_int64(text_view(), result) ? result : 0;
}

std::uint64_t any::to_uint64() const noexcept {
  if (is_integer()) return static_cast<std::uint64_t>(i_);
  std::uint64_t result = 0;
  return is_string() && parse_uint64(text_view(), result) ? result : 0;
}

std::string any::to_string() const {
  switch (kind_) {
    case type_t::string: return std::string(text_view());
    case type_t::boolean: return b_ ? "true" : "false";
    case type_t::integer: return std::to_string(i_);
    case type_t::real: {
      // "%f" without the locale: a decimal comma would corrupt every reader of this text.
      char text[400];
      // The largest double has 309 digits before the point; with a sign, the point and six
      // decimals that is 317 characters, so the array has room to spare.
      const auto r = std::to_chars(text, text + sizeof text, d_, std::chars_format::fixed, 6);
      return r.ec == std::errc() ? std::string(text, r.ptr) : std::string();
    }
    case type_t::blob: return blob_ ? blob_->to_base64() : std::string();
    default: return std::string();
  }
}

std::uint8_t* any::to_blob() {
  if (is_string()) {
    // Decoded before the release, because the text being read is the payload about to be
    // destroyed.
    auto decoded = std::make_unique<buffer>(buffer::from_base64(text_view()));
    release_payload();
    new (&blob_) std::unique_ptr<buffer>(std::move(decoded));
    kind_ = type_t::blob;
  }
  if (!is_blob() || !blob_) return nullptr;
  return blob_->data();
}

// Unlike `to_blob`, this does not decode a string: it reads as empty here.
const buffer& any::bytes() const noexcept { return is_blob() && blob_ ? *blob_ : empty_buffer(); }

// --- member and element access -------------------------------------------------------

any::object_t& any::object_payload() {
  // An existing object keeps its members; any other kind loses its content here.
  if (!is_object()) set_type(type_t::object);
  return obj_;
}

any& any::coerced_member(std::string&& key) {
  // The key was taken out before the coercion: it may have pointed into the old payload.
  set_type(type_t::object);
  return object_payload().try_emplace(std::move(key)).first->second;
}

// Inserts the key when it is absent, so reading through this form changes the value. On an integer
// 5, asking for "a" leaves an object with the single member a.
any& any::member(std::string_view key) {
  if (!is_object()) return coerced_member(std::string(key));
  return object_payload().try_emplace(key).first->second;
}

any& any::operator[](const std::string& key) { return member(key); }

any& any::operator[](std::string&& key) {
  if (!is_object()) return coerced_member(std::move(key));
  return object_payload().try_emplace(std::move(key)).first->second;
}

// A miss returns the shared null itself, so a caller can tell it by address from a member that
// merely holds null; the expression code does so.
const any& any::find(std::string_view key) const noexcept {
  if (!is_object()) return null();
  const object_t::value_type* entry = obj_.lookup(key, detail::any_key_hash(key));
  return entry ? entry->second : null();
}

any& any::element(std::size_t index) {
  if (!is_array()) set_type(type_t::array);
  if (index >= a_.size()) {
    // Also keeps `index + 1` from wrapping to 0, which would empty the array and then index past
    // its end.
    if (index >= a_.max_size()) throw std::length_error("kavrone::any: array index out of reach");
    // Fills the gap with default values: index 3 on an array of one adds three elements.
    a_.resize(index + 1);
  }
  return a_[index];
}

// A hint only: a value that is neither array nor object is left as it is, not coerced.
void any::reserve(std::size_t count) {
  if (is_array()) {
    a_.reserve(count);
  } else if (is_object() && count > 0) {
    object_payload().reserve(count);
  }
}

bool any::insert(object_t::node& member) {
  // Checked before the payload is asked for, so an empty node does not turn the value into an
  // object.
  if (!member) return false;
  return object_payload().insert(member);
}

void any::push_back(any value) {
  // `value` is already a copy of its own, so coercing this value cannot destroy it.
  if (!is_array()) set_type(type_t::array);
  a_.push_back(std::move(value));
}

any::member_range any::members() noexcept {
  // Two default iterators make an empty range, so a loop over a value that is not an object simply
  // does not run.
  if (!is_object()) return member_range(object_t::iterator(), object_t::iterator());
  return member_range(obj_.begin(), obj_.end());
}

any::const_member_range any::members() const noexcept {
  if (!is_object()) return const_member_range(object_t::const_iterator(), object_t::const_iterator());
  return const_member_range(obj_.begin(), obj_.end());
}

// --- comparison ----------------------------------------------------------------------

bool operator==(const any& a, const any& b) noexcept {
  // Besides saving work, this makes a value holding NaN equal to itself, while two separate NaN
  // values differ below.
  if (&a == &b) return true;
  // No conversion between kinds: the integer 1 and the real 1.0 are different.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case any::type_t::null: return true;
    case any::type_t::boolean: return a.b_ == b.b_;
    case any::type_t::integer: return a.i_ == b.i_;
    case any::type_t::real: return a.d_ == b.d_;
    case any::type_t::string: return a.text_view() == b.text_view();
    case any::type_t::blob: return a.bytes() == b.bytes();
    case any::type_t::array: return a.a_ == b.a_;
    case any::type_t::object: {
      // Keys are unique within an object, so with equal sizes it is enough to find each member of
      // `a` in `b`; the reverse search is not needed.
      if (a.size() != b.size()) return false;
      if (a.size() == 0) return true;
      // Both maps hash alike: the hash each member of `a` already has finds it in `b`.
      const any::object_t& theirs = b.obj_;
      for (auto it = a.obj_.begin(), last = a.obj_.end(); it != last; ++it) {
        const any::object_t::value_type* other = theirs.lookup(it->first, it.hash());
        if (!other || !(other->second == it->second)) return false;
      }
      return true;
    }
  }
  return false;
}

// --- stream inserters ----------------------------------------------------------------

std::ostream& operator<<(std::ostream& os, any::type_t kind) {
  switch (kind) {
    case any::type_t::null: return os << "null";
    case any::type_t::boolean: return os << "boolean";
    case any::type_t::integer: return os << "integer";
    case any::type_t::real: return os << "real";
    case any::type_t::string: return os << "string";
    case any::type_t::blob: return os << "blob";
    case any::type_t::array: return os << "array";
    case any::type_t::object: return os << "object";
  }
  // Reached only for a number outside the enumeration.
  return os << "unknown";
}


}  // namespace kavrone
