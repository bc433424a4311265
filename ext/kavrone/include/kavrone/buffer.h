#pragma once
// The runtime's one container for raw bytes, and the base64 codec that is its text form.
//
// A buffer either owns its storage (allocated by itself, freed by itself) or wraps storage
// from elsewhere together with a release callback that is called once, with the data
// pointer, when the buffer lets go of it. Copies always own their bytes.
//
// Sizes and offsets are 64-bit byte counts. Growth that cannot be satisfied throws
// std::bad_alloc before anything changes; a size or an offset whose sum no longer fits in
// 64 bits throws std::length_error.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kavrone {

class buffer {
public:
  // Receives the data pointer when the buffer lets go of storage it did not allocate.
  using release_fn = std::function<void(std::uint8_t*)>;

  // "Not found" from find(): every bit set.
  static constexpr std::uint64_t npos = ~std::uint64_t{0};

  // The release callback that does nothing: wrap memory with it to read and write memory
  // that must never be freed (data compiled into the program, a region owned elsewhere).
  static void no_delete(std::uint8_t*) noexcept {}

  // Empty: no storage, size 0, capacity 0. Usable for constant-initialised empty buffers.
  constexpr buffer() noexcept = default;
  // Size 0 and `capacity` bytes of storage, not cleared (none for 0).
  explicit buffer(std::uint64_t capacity);
  // Copies `size` bytes into `capacity` bytes of new storage. A capacity below the size
  // gives an empty buffer.
  buffer(const void* bytes, std::uint64_t size, std::uint64_t capacity);
  // The text's bytes, without a terminating NUL; size and capacity are its length.
  explicit buffer(std::string_view text);
  // Wraps storage without allocating or copying; `release` receives `data` once, when the
  // buffer lets go of it. An empty `release` hands over an array allocated with new[] for
  // good: the buffer frees it as its own. The caller vouches that size <= capacity.
  buffer(void* data, std::uint64_t size, std::uint64_t capacity, release_fn release);

  // The copy has the same size and capacity and storage of its own (never the callback).
  buffer(const buffer& other);
  buffer& operator=(const buffer& other);
  // The source is left empty. A buffer moved into itself ends empty.
  // Inline: an answer's bytes pass through several layers by value on their way out, and
  // the buffers they leave behind hold nothing to give up.
  buffer(buffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)),
        owned_(std::exchange(other.owned_, false)) {
    if (other.release_) {
      release_ = std::move(other.release_);
      other.release_.reset();
    }
  }
  buffer& operator=(buffer&& other) noexcept {
    if (release_ || owned_) release();
    if (this == &other) return *this;
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    owned_ = std::exchange(other.owned_, false);
    if (other.release_) {
      release_ = std::move(other.release_);
      other.release_.reset();
    }
    return *this;
  }
  ~buffer() {
    if (release_ || owned_) release();
  }

  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::uint64_t size() const noexcept { return size_; }
  std::uint64_t capacity() const noexcept { return capacity_; }

  // Grows the storage to exactly n bytes (zero-filled, the used bytes kept); a smaller or
  // equal n changes nothing. A wrapping buffer becomes an owning one. Always true.
  bool capacity(std::uint64_t n);
  // Grows exactly when n exceeds the capacity, then sets the size. A smaller n keeps the
  // storage and the bytes behind the new size.
  void size(std::uint64_t n);

  // Replaces the contents with n bytes. More bytes than the capacity give new storage of
  // exactly n bytes; otherwise the existing storage is written, whoever owns it.
  void assign(const void* bytes, std::uint64_t n);
  // Adds n bytes at the end; grows by half the capacity, or to the needed size if more.
  void append(const void* bytes, std::uint64_t n);
  // Writes n bytes at `offset`, growing exactly to offset + n when needed; the size grows
  // to the end of the written bytes when they reach past it.
  void put(const void* bytes, std::uint64_t offset, std::uint64_t n);
  // The three above accept bytes from the buffer's own storage: they are copied aside
  // before the storage can be given up.

  // Moves the bytes [src, end) to start at dst; the ranges may overlap. Size and capacity
  // stay. Offsets that do not fit inside the used bytes change nothing and are logged.
  void rotate(std::uint64_t dst, std::uint64_t src, std::uint64_t end);

  // The first index at or after `start` where the n pattern bytes occur in the used
  // bytes, or npos. An empty pattern is found at `start` when start < size.
  std::uint64_t find(const void* pattern, std::uint64_t n, std::uint64_t start = 0) const;

  // Equal sizes and equal used bytes; capacity and callback play no part.
  bool operator==(const buffer& other) const noexcept;

  // A hex dump of the used bytes: 16 per line, offset, hex columns and printable text.
  void dump(std::ostream& os) const;

  // Base64 (RFC 4648, standard alphabet, "=" fill, no line breaks) of the used bytes.
  std::string to_base64() const;
  // Lenient decoding: characters outside the alphabet are skipped, "=" included, and an
  // incomplete final group yields what it can. Never fails.
  static buffer from_base64(std::string_view text);

private:
  // Gives up the storage (callback or free) and leaves the buffer empty.
  void release() noexcept;
  // Whether [bytes, bytes + n) overlaps this buffer's storage.
  bool overlaps(const void* bytes, std::uint64_t n) const noexcept;

  std::uint8_t* data_ = nullptr;
  std::uint64_t size_ = 0;
  std::uint64_t capacity_ = 0;
  // Set: the storage came from elsewhere. Optional, so that an empty buffer is a constant.
  std::optional<release_fn> release_;
  // Set: the storage is ours, capacity_ bytes from the small blocks' pool (data_).
  bool owned_ = false;
};

// Equal lengths and equal bytes after folding ASCII "A" to "Z" onto "a" to "z"; every
// other byte must match exactly.
bool case_insensitive_equal(std::string_view a, std::string_view b) noexcept;

namespace detail {

// ASCII "A" to "Z" onto "a" to "z", every other byte as it is: by hand, as std::tolower
// asks the locale for every byte.
constexpr unsigned char fold_ascii(unsigned char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// How many of the first n bytes of a and b lie in leading eight-byte words that are equal:
// names compared without regard to case mostly come spelt alike, and a word at a time
// skips what they share ("Content-").
inline std::size_t equal_words(const char* a, const char* b, std::size_t n) noexcept {
  std::size_t i = 0;
  for (; n - i >= 8; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) break;
  }
  return i;
}

}  // namespace detail

}  // namespace kavrone
