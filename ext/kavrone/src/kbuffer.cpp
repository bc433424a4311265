/*
 * Keeps a growable run of bytes whose storage is either taken from the pool (owned_) or handed in
 * by the caller with a release callback (release_). size_ counts the bytes in use and capacity_
 * the storage. Writers that outgrow the storage allocate anew, copy, and call release() on the old
 * storage, so pointers into it become invalid. Source bytes may lie inside the buffer itself,
 * which is why the writers check for overlap or copy before releasing. Searching, comparing, hex
 * dumps and Base64 work on the used bytes.
 */
#include "kavrone/buffer.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <ios>
#include <iomanip>
#include <limits>
#include <new>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "kany_pool.h"
#include "kavrone/log.h"

namespace kavrone {

namespace {

// Refused before the allocator is asked, so that a size computed from bad input is an
// ordinary allocation failure and never a request the allocator cannot represent.
constexpr std::uint64_t max_storage = static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max());

// Storage of n bytes, not cleared. Small storage (an answer's head, a short body) comes
// from the pool that values' blocks come from, where the allocator's round trip cost more
// than the request's other work with it.
std::uint8_t* allocate(std::uint64_t n) {
  if (n > max_storage) throw std::bad_alloc();
  return static_cast<std::uint8_t*>(detail::pool_allocate(static_cast<std::size_t>(n)));
}

void free_storage(std::uint8_t* storage, std::uint64_t n) noexcept {
  detail::pool_release(storage, static_cast<std::size_t>(n));
}

std::uint64_t checked_sum(std::uint64_t a, std::uint64_t b) {
  if (a > std::numeric_limits<std::uint64_t>::max() - b) throw std::length_error("buffer size overflow");
  return a + b;
}

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t skip = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = skip;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  return table;
}
constexpr auto decode_table = make_decode_table();

}  // namespace

buffer::buffer(std::uint64_t capacity) {
  if (capacity == 0) return;
  data_ = allocate(capacity);
  owned_ = true;
  capacity_ = capacity;
}

// A capacity smaller than the size does not throw: the constructor takes no storage and copies
// nothing.
buffer::buffer(const void* bytes, std::uint64_t size, std::uint64_t capacity) {
  if (capacity < size || capacity == 0) return;
  data_ = allocate(capacity);
  owned_ = true;
  capacity_ = capacity;
  size_ = size;
  if (size > 0) std::memcpy(data_, bytes, static_cast<std::size_t>(size));
}

buffer::buffer(std::string_view text) : buffer(text.data(), text.size(), text.size()) {}

buffer::buffer(void* data, std::uint64_t size, std::uint64_t capacity, release_fn release)
    : data_(static_cast<std::uint8_t*>(data)), size_(size), capacity_(capacity) {
  // Without a callback the array is handed over for good: new[] made it, delete[] frees it.
  if (release) {
    release_ = std::move(release);
  } else {
    release_ = [](std::uint8_t* array) { delete[] array; };
  }
}

// The copy has pool storage of its own whatever kind the source has, keeps its capacity and copies
// just the used bytes.
buffer::buffer(const buffer& other) : buffer(other.data_, other.size_, other.capacity_) {}

buffer& buffer::operator=(const buffer& other) {
  // The copy is complete before the old storage goes, so a failed allocation leaves this buffer
  // unchanged.
  if (this != &other) *this = buffer(other);
  return *this;
}

void buffer::release() noexcept {
  if (release_) {
    if (data_) (*release_)(data_);
    release_.reset();
  }
  if (owned_) {
    free_storage(data_, capacity_);
    owned_ = false;
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

// Tests the whole capacity, not just the used bytes. Both ends are inclusive: storage at 1000 with
// capacity 16 ends at 1015, so a source starting at 1015 overlaps and one at 1016 does not.
bool buffer::overlaps(const void* bytes, std::uint64_t n) const noexcept {
  if (!data_ || n == 0 || capacity_ == 0) return false;
  // Compared as integers: the pointers may belong to different objects.
  const auto first = reinterpret_cast<std::uintptr_t>(bytes);
  const auto begin = reinterpret_cast<std::uintptr_t>(data_);
  const std::uint64_t last = first + (n - 1);
  const std::uint64_t end = begin + (capacity_ - 1);
  return first <= end && begin <= last;
}

// Grows the storage and does not shrink it; a failed allocation throws before anything has
// changed, so a normal return gives true.
bool buffer::capacity(std::uint64_t n) {
  if (n <= capacity_) return true;
  std::uint8_t* const storage = allocate(n);
  // Cleared because size() can later expose these bytes without a write.
  std::memset(storage, 0, static_cast<std::size_t>(n));
  // An adopted array may come with a size above its capacity; the minimum keeps the copy inside
  // the storage.
  if (size_ > 0) std::memcpy(storage, data_, static_cast<std::size_t>(std::min(size_, capacity_)));
  const std::uint64_t size = size_;
  release();
  data_ = storage;
  owned_ = true;
  capacity_ = n;
  size_ = size;
  return true;
}

void buffer::size(std::uint64_t n) {
  if (n > capacity_) capacity(n);
  size_ = n;
}

void buffer::assign(const void* bytes, std::uint64_t n) {
  if (n > capacity_) {
    // The new storage is made before the old is let go: a failed allocation leaves the
    // buffer as it was, and bytes taken from the old storage are still there to copy.
    std::uint8_t* const storage = allocate(n);
    std::memcpy(storage, bytes, static_cast<std::size_t>(n));
    release();
    data_ = storage;
    owned_ = true;
    capacity_ = n;
    size_ = n;
    return;
  }
  if (n > 0) std::memmove(data_, bytes, static_cast<std::size_t>(n));
  size_ = n;
}

void buffer::append(const void* bytes, std::uint64_t n) {
  if (n == 0) return;
  const std::uint64_t needed = checked_sum(size_, n);
  if (capacity_ < needed) {
    // Growing would release the storage that bytes points into, so they are copied out first; the
    // copy does not overlap, and the second call goes straight on to grow.
    if (overlaps(bytes, n)) {
      const auto* first = static_cast<const std::uint8_t*>(bytes);
      const std::vector<std::uint8_t> copy(first, first + n);
      append(copy.data(), n);
      return;
    }
    const double grown = static_cast<double>(capacity_) * 1.5;
    // A product beyond the 64-bit range cannot be converted; it could not be allocated anyway.
    const std::uint64_t g = grown >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                                            : static_cast<std::uint64_t>(grown);
    // At capacity and size 100, adding 10 bytes gives 150, while adding 80 gives 180, as the need
    // then exceeds the growth.
    capacity(std::max(needed, g));
  }
  std::memmove(data_ + size_, bytes, static_cast<std::size_t>(n));
  size_ = needed;
}

// Overwrites from offset and extends the buffer if needed: with size 4, two bytes at offset 10
// make the size 12. Bytes 4 to 9 are zero if new storage was made, otherwise they keep what the
// storage held.
void buffer::put(const void* bytes, std::uint64_t offset, std::uint64_t n) {
  if (n == 0) return;
  const std::uint64_t end = checked_sum(offset, n);
  if (capacity_ < end) {
    if (overlaps(bytes, n)) {
      const auto* first = static_cast<const std::uint8_t*>(bytes);
      const std::vector<std::uint8_t> copy(first, first + n);
      put(copy.data(), offset, n);
      return;
    }
    capacity(end);
  }
  std::memmove(data_ + offset, bytes, static_cast<std::size_t>(n));
  if (end > size_) size_ = end;
}

// Moves the bytes from src up to end to dst; the size stays and nothing wraps round. With size 10,
// (0, 4, 10) brings six bytes to the front, while (6, 0, 5) is refused because five bytes do not
// fit in the last four.
void buffer::rotate(std::uint64_t dst, std::uint64_t src, std::uint64_t end) {
  // Beyond the three documented bounds, the moved range must also end inside the used
  // bytes, or a move to a higher offset would write past the storage.
  if (dst >= size_ || src >= size_ || end > size_ || src > end || end - src > size_ - dst) {
    KLOG_ERROR("unable to rotate buffer");
    return;
  }
  if (end > src) std::memmove(data_ + dst, data_ + src, static_cast<std::size_t>(end - src));
}

std::uint64_t buffer::find(const void* pattern, std::uint64_t n, std::uint64_t start) const {
  // n is compared first, so that size_ - n cannot wrap.
  if (n > size_ || start > size_ - n) return npos;
  if (n == 0) return start < size_ ? start : npos;
  const auto* needle = static_cast<const std::uint8_t*>(pattern);
  const std::uint8_t* const first = data_ + start;
  const std::uint8_t* const last = data_ + size_;
  const std::uint8_t* hit = std::search(first, last, needle, needle + n);
  return hit == last ? npos : static_cast<std::uint64_t>(hit - data_);
}

bool buffer::operator==(const buffer& other) const noexcept {
  if (size_ != other.size_) return false;
  return size_ == 0 || std::memcmp(data_, other.data_, static_cast<std::size_t>(size_)) == 0;
}

void buffer::dump(std::ostream& os) const {
  const std::ios_base::fmtflags flags = os.flags();
  const char fill = os.fill();
  const std::streamsize width = os.width(0);
  os << std::endl;
  for (std::uint64_t line = 0; line < size_; line += 16) {
    const std::uint64_t count = std::min<std::uint64_t>(16, size_ - line);
    os << std::hex << std::setfill('0') << std::setw(8) << line << ": ";
    for (std::uint64_t i = 0; i < count; ++i) {
      os << std::setw(2) << static_cast<unsigned>(data_[line + i]) << ' ';
    }
    // Three blanks stand for each missing byte, so the text column lines up on a short last line.
    for (std::uint64_t i = count; i < 16; ++i) os << "   ";
    os << "    ";
    os.flags(flags);
    os.fill(fill);
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint8_t b = data_[line + i];
      // Printable in the C locale, whatever the stream's locale says.
      os << (b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.');
    }
    os << std::endl;
  }
  os.flags(flags);
  os.fill(fill);
  os.width(width);
}

// An empty text is also the result when the memory for it cannot be had.
std::string buffer::to_base64() const {
  if (size_ == 0) return {};
  const std::uint64_t groups = size_ / 3 + (size_ % 3 != 0 ? 1 : 0);
  std::string text;
  try {
    if (groups > (text.max_size() - 1) / 4) return {};
    text.reserve(static_cast<std::size_t>(groups * 4 + 1));
  } catch (const std::exception&) {
    return {};
  }
  const std::uint8_t* p = data_;
  const std::uint8_t* const full_end = data_ + (size_ - size_ % 3);
  // Three bytes make four characters: 0x4D 0x61 0x6E split into 19, 22, 5 and 46, which gives
  // TWFu.
  for (; p != full_end; p += 3) {
    text.push_back(alphabet[p[0] >> 2]);
    text.push_back(alphabet[((p[0] & 3) << 4) | (p[1] >> 4)]);
    text.push_back(alphabet[((p[1] & 15) << 2) | (p[2] >> 6)]);
    text.push_back(alphabet[p[2] & 63]);
  }
  // The remainder is filled up with zero bits and padded: 0x4D 0x61 gives TWE= and 0x4D alone
  // gives TQ==.
  switch (size_ % 3) {
    case 2:
      text.push_back(alphabet[p[0] >> 2]);
      text.push_back(alphabet[((p[0] & 3) << 4) | (p[1] >> 4)]);
      text.push_back(alphabet[(p[1] & 15) << 2]);
      text.push_back('=');
      break;
    case 1:
      text.push_back(alphabet[p[0] >> 2]);
      text.push_back(alphabet[(p[0] & 3) << 4]);
      text.append("==");
      break;
    default:
      break;
  }
  return text;
}

buffer buffer::from_base64(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint8_t group[4];
  unsigned k = 0;
  // A group of k characters yields k - 1 bytes: three give two, and a lone last character is
  // dropped. The casts cut off the bits that belong to the byte before.
  auto flush = [&] {
    if (k >= 2) out.push_back(static_cast<std::uint8_t>((group[0] << 2) | (group[1] >> 4)));
    if (k >= 3) out.push_back(static_cast<std::uint8_t>((group[1] << 4) | (group[2] >> 2)));
    if (k >= 4) out.push_back(static_cast<std::uint8_t>((group[2] << 6) | group[3]));
    k = 0;
  };
  for (const char c : text) {
    const std::uint8_t v = decode_table[static_cast<unsigned char>(c)];
    // Characters outside the alphabet, line breaks and = included, are passed over; the final
    // flush() handles a group left short.
    if (v == skip) continue;
    group[k++] = v;
    if (k == 4) flush();
  }
  flush();
  buffer result;
  result.assign(out.data(), out.size());
  return result;
}

bool case_insensitive_equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  // Starts at the index equal_words() returns, so the bytes before it are not compared again here.
  for (std::size_t i = detail::equal_words(a.data(), b.data(), a.size()); i < a.size(); ++i) {
    if (a[i] != b[i] &&
        detail::fold_ascii(static_cast<unsigned char>(a[i])) != detail::fold_ascii(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace kavrone
