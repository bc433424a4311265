#pragma once
// The dynamic value that every layer exchanges: RPC parameters and results, change events,
// the stored form of persistent objects, configuration read as JSON, log arguments.
//
// Reading never fails: a missing member or element is the shared null, an accessor on the
// wrong kind gives a neutral value (0, false, "", nullptr). Writing coerces: a non-const
// subscript or push_back on the wrong kind first replaces the value by an empty object or
// array. Integers and reals are never converted into each other.
//
// Object members each live in their own node, so a reference to a member survives inserting
// and erasing other members. Array elements are contiguous: growing an array invalidates
// references to its elements (so v[9] = v[0] on a shorter array reads a moved element: copy
// v[0] into a local first).
//
// Moving or swapping a value into one of its own descendants (v["x"] = std::move(v)) makes
// the value own itself and leaks it. Copying is fine (v["x"] = v), and so is assigning a
// value from one of its own members (v = v["x"], v = std::move(v["x"])).

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "kavrone/any_map.h"
#include "kavrone/buffer.h"

namespace kavrone {

class any;

namespace detail {

template <class T>
concept any_integral = std::integral<T> && !std::same_as<T, bool>;

template <class T>
concept any_text = std::convertible_to<const T&, std::string_view> && !std::same_as<std::remove_cvref_t<T>, any>;

// The plain types a value is made from by a constructor, compared with, and assigned from.
template <class T>
concept any_plain = std::same_as<T, bool> || any_integral<T> || std::floating_point<T> || any_text<T> ||
                    std::same_as<T, buffer> || std::same_as<T, std::vector<std::string>>;

// A read-write or read-only view of a range, for iterating members in place.
template <class It>
class any_range {
public:
  any_range(It first, It last) : first_(first), last_(last) {}
  It begin() const { return first_; }
  It end() const { return last_; }
  bool empty() const { return first_ == last_; }

private:
  It first_;
  It last_;
};

}  // namespace detail

class any {
public:
  // The numbers are fixed: other components compare them and carry them in their data.
  enum class type_t : std::uint8_t {
    null = 0,
    boolean = 1,
    integer = 2,
    real = 3,
    string = 4,
    blob = 5,
    array = 6,
    object = 7,
  };

  using array_t = std::vector<any>;
  // Keyed by the exact bytes; each member in its own allocation (see any_map.h).
  using object_t = detail::any_map;
  using iterator = any*;
  using const_iterator = const any*;
  using member_range = detail::any_range<object_t::iterator>;
  using const_member_range = detail::any_range<object_t::const_iterator>;

  // --- construction -------------------------------------------------------------------

  constexpr any() noexcept : i_(0), tail_{}, text_length_(0), kind_(type_t::null) {}

  template <class T>
    requires std::same_as<T, bool>
  any(T value) noexcept : b_(value), kind_(type_t::boolean) {}

  // Unsigned 64-bit values above the signed range are kept bit for bit.
  template <detail::any_integral T>
  any(T value) noexcept : i_(static_cast<std::int64_t>(value)), kind_(type_t::integer) {}

  template <std::floating_point T>
  any(T value) noexcept : d_(static_cast<double>(value)), kind_(type_t::real) {}

  // A null pointer gives the empty string. The bytes are always copied: texts of up to
  // inline_text_capacity bytes are held in the value itself, without an allocation.
  any(const char* text) : kind_(type_t::string) { init_text(text ? std::string_view(text) : std::string_view()); }
  any(std::string_view text) : kind_(type_t::string) { init_text(text); }
  any(const std::string& text) : kind_(type_t::string) { init_text(text); }

  // A copied blob owns storage of exactly its size; a moved-in buffer is taken over as it is.
  any(const buffer& bytes);
  any(buffer&& bytes);

  // One string element per entry; an empty vector gives an empty array, not null.
  any(const std::vector<std::string>& texts);

  // An array of these elements; an object of these members (see object_t::adopt).
  explicit any(array_t&& elements) noexcept : kind_(type_t::array) { new (&a_) array_t(std::move(elements)); }
  explicit any(object_t&& members) noexcept : kind_(type_t::object) { new (&obj_) object_t(std::move(members)); }

  // A non-empty list whose every element is a two-element array starting with a string
  // makes an object (the first pair with a key wins); any other list makes an array.
  // Braces around a single any are a copy to clang and such a list to GCC: a one-element
  // array of an any is made from an array_t.
  any(std::initializer_list<any> list);

  any(const any& other);
  // The source keeps its kind: containers and texts are left empty, scalars keep their value.
  any(any&& other) noexcept : kind_(other.kind_) { take_payload(other); }

  ~any() {
    if (!is_scalar()) release_payload();
  }

  static any array() noexcept { return any(type_t::array); }
  static any object() noexcept { return any(type_t::object); }
  // The process-wide read-only null that every missed lookup returns.
  static const any& null() noexcept;

  // --- assignment ---------------------------------------------------------------------

  // Both are safe when the source lives inside this value.
  any& operator=(const any& other);
  any& operator=(any&& other) noexcept {
    // A scalar holds nothing the source could live in: its payload is taken straight over.
    if (!is_scalar()) return assign_moved(other);
    if (this != &other) {
      kind_ = other.kind_;
      take_payload(other);
    }
    return *this;
  }

  template <class T>
    requires detail::any_plain<std::remove_cvref_t<T>>
  any& operator=(T&& value) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::same_as<U, bool>) {
      reset_scalar(type_t::boolean);
      b_ = value;
    } else if constexpr (detail::any_integral<U>) {
      reset_scalar(type_t::integer);
      i_ = static_cast<std::int64_t>(value);
    } else if constexpr (std::floating_point<U>) {
      reset_scalar(type_t::real);
      d_ = static_cast<double>(value);
    } else if constexpr (detail::any_text<U>) {
      assign_text(text_of(value));
    } else {
      any made(std::forward<T>(value));
      *this = std::move(made);
    }
    return *this;
  }

  // Releases the payload and gives the value the empty payload of `kind`: false, 0, 0.0,
  // "", an empty blob, array or object. A number outside the kinds makes the value null.
  void set_type(type_t kind);
  // Releases the payload; the value becomes null.
  void clear() noexcept {
    if (!is_scalar()) release_payload();
    kind_ = type_t::null;
    i_ = 0;
  }

  void swap(any& other) noexcept;

  // --- kind tests ---------------------------------------------------------------------

  type_t type() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == type_t::null; }
  bool is_bool() const noexcept { return kind_ == type_t::boolean; }
  bool is_integer() const noexcept { return kind_ == type_t::integer; }
  bool is_real() const noexcept { return kind_ == type_t::real; }
  bool is_string() const noexcept { return kind_ == type_t::string; }
  bool is_blob() const noexcept { return kind_ == type_t::blob; }
  bool is_array() const noexcept { return kind_ == type_t::array; }
  bool is_object() const noexcept { return kind_ == type_t::object; }
  bool is_member(std::string_view key) const noexcept;

  // Bytes of a string or blob, elements of an array, members of an object; 0 otherwise.
  std::size_t size() const noexcept;

  // --- typed accessors (strict: the payload when the kind matches, neutral otherwise) -

  bool to_bool() const noexcept { return is_bool() && b_; }
  std::uint8_t to_uint8() const noexcept { return static_cast<std::uint8_t>(integer_or_zero()); }
  std::uint16_t to_uint16() const noexcept { return static_cast<std::uint16_t>(integer_or_zero()); }
  std::int32_t to_int32() const noexcept { return static_cast<std::int32_t>(integer_or_zero()); }
  std::uint32_t to_uint32() const noexcept { return static_cast<std::uint32_t>(integer_or_zero()); }
  // A string holding a decimal number is turned into that integer in place; a string that
  // holds none, or a number out of range, gives 0 and stays as it was.
  std::int64_t to_int64();
  std::uint64_t to_uint64();
  // On a const value a string is parsed the same way but not changed.
  std::int64_t to_int64() const noexcept;
  std::uint64_t to_uint64() const noexcept;
  // Only a real: an integer gives 0.0, not its value.
  double to_real() const noexcept { return is_real() ? d_ : 0.0; }
  // The text form of scalars, strings and blobs (base64); "" for null, arrays and objects.
  std::string to_string() const;
  // The first byte of a blob; a string is first decoded from base64 into a blob in place.
  // nullptr for other kinds and for an empty blob.
  std::uint8_t* to_blob();

  // The payload of a string or blob read in place, for writers that must not copy it;
  // empty for other kinds.
  std::string_view text() const noexcept { return is_string() ? text_view() : std::string_view(); }
  const buffer& bytes() const noexcept;

  // --- member and element access ------------------------------------------------------

  // Non-const: a value that is not an object becomes an empty object first, and a missing
  // key is inserted with a null member.
  any& operator[](const char* key) { return member(key ? std::string_view(key) : std::string_view()); }
  any& operator[](std::string_view key) { return member(key); }
  any& operator[](const std::string& key);
  any& operator[](std::string&& key);
  // Const: the member, or the shared null; never inserts.
  const any& operator[](const char* key) const noexcept {
    return find(key ? std::string_view(key) : std::string_view());
  }
  const any& operator[](std::string_view key) const noexcept { return find(key); }

  // Non-const: a value that is not an array becomes an empty array first, and an index at or
  // beyond the end grows the array with nulls. An index no array can reach (a negative one
  // among them) throws std::length_error.
  template <detail::any_integral I>
  any& operator[](I index) {
    return element(static_cast<std::size_t>(index));
  }
  // Const: the element, or the shared null when out of range (negative indexes included).
  template <detail::any_integral I>
  const any& operator[](I index) const noexcept {
    if (!is_array() || (std::is_signed_v<I> && index < 0) || static_cast<std::size_t>(index) >= a_.size()) {
      return null();
    }
    return a_[static_cast<std::size_t>(index)];
  }

  // A value that is not an array becomes an empty array first.
  void push_back(any value);

  // Room for `count` elements of an array or members of an object, so that filling it does
  // not grow it step by step. Other kinds are left alone: this never changes the kind.
  void reserve(std::size_t count);

  // Takes over a member made with object_t::make_node, unless the key is present already
  // (the node is then left as it was). A value that is not an object becomes an empty object
  // first; an empty node changes nothing. True when the member was taken.
  bool insert(object_t::node& member);

  // Elements of an array, in order; an empty range for every other kind.
  iterator begin() noexcept { return is_array() ? a_.data() : nullptr; }
  iterator end() noexcept { return is_array() ? a_.data() + a_.size() : nullptr; }
  const_iterator begin() const noexcept { return is_array() ? a_.data() : nullptr; }
  const_iterator end() const noexcept { return is_array() ? a_.data() + a_.size() : nullptr; }

  // The (key, value) pairs of an object in the map's own order, values writable in place;
  // an empty range for every other kind. Never changes the kind.
  member_range members() noexcept;
  const_member_range members() const noexcept;

  // --- comparison ---------------------------------------------------------------------

  // Deep equality without numeric promotion: integer 1 and real 1.0 differ; a NaN differs
  // from everything but the very same value; member order plays no part. No ordering.
  friend bool operator==(const any& a, const any& b) noexcept;

  // A plain value compares as the value it would construct, without constructing it.
  template <class T>
    requires detail::any_plain<T>
  friend bool operator==(const any& a, const T& value) {
    if constexpr (std::same_as<T, bool>) {
      return a.is_bool() && a.b_ == value;
    } else if constexpr (detail::any_integral<T>) {
      return a.is_integer() && a.i_ == static_cast<std::int64_t>(value);
    } else if constexpr (std::floating_point<T>) {
      return a.is_real() && a.d_ == static_cast<double>(value);
    } else if constexpr (detail::any_text<T>) {
      return a.is_string() && a.text_view() == text_of(value);
    } else {
      return a == any(value);
    }
  }

  // --- differences, patches, preconditions and mutators -------------------------------
  // (kany_patch.cpp and kany_expression.cpp)
  //
  // A patch is an array of records {"op", "path", "value", "from"} shaped like JSON Patch,
  // with this system's own rules: "op" is read without regard to case; a path is cut at
  // every "/" (one leading "/" is optional; empty pieces are kept as empty keys; "~1" reads
  // as "/", then "~0" as "~"); a present "value", null included, is a value; "test" only
  // checks that its path names something; "copy" and "move" at the empty path do nothing;
  // "move" finds its destination once the source is out, as JSON Patch does.
  // An array index is read like strtol (leading blanks, a sign, digits up to the first
  // other character) and must fit the array: an operation that does not fit fails with
  // std::errc::invalid_argument, logs why, and leaves the document as it was.

  // The operations that turn `from` into `to`, or null when nothing differs. Operations
  // whose path is one of `excluded` (whole strings) are left out; the walk still descends
  // into excluded members. Applying the result to a copy of `from` gives `to` (a NaN,
  // which equals nothing, always gives a "replace").
  static any diff(const any& from, const any& to, const std::vector<std::string>& excluded = {});
  // Applies one operation record to this value. The record must not live inside it.
  std::error_code apply(const any& operation);
  // Applies the records of an array in order. All or nothing: when one fails, the records
  // before it are undone and its error is returned. The patch must not live inside this
  // value.
  std::error_code patch(const any& operations);
  // The document with the patch applied; the unchanged document when the patch fails.
  static any patch(const any& document, const any& operations);
  // Replaces control bytes, bytes from 0x80 up and '"' in every string by '_' (keys stay).
  void sanitize();

  // The longest string held inside the value itself.
  static constexpr std::size_t inline_text_capacity = 30;

  // Expressions: a precondition tests a target, a mutator changes it. This value is the
  // expression; a null expression never holds and changes nothing. A mutator's target
  // must not hold the expression.
  bool evaluate_precondition(const any& target) const;
  // `creating` makes missing containers and members; otherwise they fail the step. A
  // failed mutator may have changed the target partly: the caller discards it.
  bool apply_mutator(any& target, bool creating) const;
  // How far a creating mutator may grow an array in one step to reach an index: an index
  // that would add more null elements than this fails instead.
  static constexpr std::size_t max_created_elements = 16;

  // Removes an element (later ones move down) or a member. A value of the wrong kind or a
  // missing element or member is logged and left alone; the result tells whether one went.
  bool erase(std::size_t index);
  bool erase(std::string_view key);

private:
  // Makes the empty payload of a kind; only for the kinds that need no allocation.
  explicit any(type_t kind) noexcept;

  bool is_scalar() const noexcept { return kind_ < type_t::string; }
  std::int64_t integer_or_zero() const noexcept { return is_integer() ? i_ : 0; }

  template <class T>
  static std::string_view text_of(const T& value) {
    if constexpr (std::is_convertible_v<const T&, const char*>) {
      const char* p = value;
      return p ? std::string_view(p) : std::string_view();
    } else {
      return std::string_view(value);
    }
  }

  // A string longer than inline_text_capacity: its bytes on the heap.
  struct heap_text {
    char* data;
    std::size_t size;
    std::size_t capacity;
  };
  // text_length_ of a string whose bytes are on the heap.
  static constexpr unsigned char on_heap = 0xFF;

  bool text_on_heap() const noexcept { return text_length_ == on_heap; }
  // The bytes of an inline string start at the first byte of the value and run on into tail_.
  char* inline_text() noexcept { return reinterpret_cast<char*>(this); }
  const char* inline_text() const noexcept { return reinterpret_cast<const char*>(this); }
  // Only for a string.
  std::string_view text_view() const noexcept {
    return text_on_heap() ? std::string_view(h_.data, h_.size) : std::string_view(inline_text(), text_length_);
  }
  char* text_data() noexcept { return text_on_heap() ? h_.data : inline_text(); }
  // Gives a value whose payload is not constructed yet the string payload of `text`; the
  // caller sets the kind.
  void init_text(std::string_view text) {
    if (text.size() <= inline_text_capacity) {
      copy_short(inline_text(), text.data(), text.size());
      text_length_ = static_cast<unsigned char>(text.size());
    } else {
      init_heap_text(text);
    }
  }
  void init_heap_text(std::string_view text);
  // Up to inline_text_capacity bytes between places that do not overlap, in a few moves of
  // fixed size instead of a call: most texts of a document are this short.
  static void copy_short(char* to, const char* from, std::size_t n) noexcept {
    if (n >= 16) {
      std::memcpy(to, from, 16);
      std::memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 8) {
      std::memcpy(to, from, 8);
      std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(to, from, 4);
      std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n > 0) {
      to[0] = from[0];
      to[n / 2] = from[n / 2];
      to[n - 1] = from[n - 1];
    }
  }
  void release_heap_text() noexcept;

  // Moves the payload of `other` into this value, whose own payload is not constructed yet;
  // `other` keeps its kind with an empty payload (scalars keep their value).
  void take_payload(any& other) noexcept {
    switch (kind_) {
      case type_t::null: i_ = 0; break;
      case type_t::boolean: b_ = other.b_; break;
      case type_t::integer: i_ = other.i_; break;
      case type_t::real: d_ = other.d_; break;
      case type_t::string:
        // Inline bytes or the heap triple, and the length byte: plain bytes either way.
        std::memcpy(inline_text(), other.inline_text(), inline_text_capacity + 1);
        other.text_length_ = 0;
        break;
      case type_t::blob: new (&blob_) std::unique_ptr<buffer>(std::move(other.blob_)); break;
      case type_t::array: new (&a_) array_t(std::move(other.a_)); break;
      case type_t::object: new (&obj_) object_t(std::move(other.obj_)); break;
    }
  }

  // Destroys the payload of a string, blob, array or object; leaves the kind untouched.
  void release_payload() noexcept;
  // Replaces the payload by a scalar kind (the caller stores the scalar).
  void reset_scalar(type_t kind) noexcept {
    if (!is_scalar()) release_payload();
    kind_ = kind;
  }
  any& assign_moved(any& other) noexcept;
  void assign_text(std::string_view text);

  any& member(std::string_view key);
  any& coerced_member(std::string&& key);
  const any& find(std::string_view key) const noexcept;
  any& element(std::size_t index);
  object_t& object_payload();

  // A value is four words: the payload, and in its last bytes the kind. Short strings use
  // every byte before the kind, so that most texts of a document need no allocation of
  // their own; a member (key and value) then fills exactly one cache line. A blob lives on
  // the heap (an empty pointer is the empty blob); an object holds its member map in place
  // (an empty map owns nothing). Creating and moving out of either allocates nothing.
  union {
    bool b_;
    std::int64_t i_;
    double d_;
    heap_text h_;
    array_t a_;
    std::unique_ptr<buffer> blob_;
    object_t obj_;
  };
  // The rest of an inline string's bytes, then its length (or on_heap), then the kind.
  char tail_[inline_text_capacity - sizeof(heap_text)];
  unsigned char text_length_;
  type_t kind_;
};

static_assert(sizeof(any) == 32, "a member (a key and a value) must fill one cache line");

inline void swap(any& a, any& b) noexcept { a.swap(b); }

inline const std::string& detail::any_map::node::key() const noexcept { return entry_->first; }
inline any& detail::any_map::node::value() noexcept { return entry_->second; }

// The kind's name: "null" ... "object"; "unknown" for any other number.
std::ostream& operator<<(std::ostream& os, any::type_t kind);

// Pretty JSON text of the value with secrets hidden, as log lines show it (defined with the
// JSON writer, json.h).
std::ostream& operator<<(std::ostream& os, const any& value);

}  // namespace kavrone
