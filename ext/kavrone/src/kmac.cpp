/*
 * Holds a six-byte hardware address built from raw bytes or a buffer, and gives it back as a value
 * or as lowercase hex text. Input of another length is logged and not copied.
 */
#include "kavrone/mac.h"

#include <cstring>

#include "kavrone/log.h"

namespace kavrone::mac {

address::address(const std::uint8_t* bytes, std::size_t length) noexcept {
  // A null pointer cannot hold six bytes, whatever length comes with it.
  if (length != bytes_.size() || bytes == nullptr) {
    KLOG_ERROR("can only construct mac::address with 48 bit values");
    return;
  }
  std::memcpy(bytes_.data(), bytes, bytes_.size());
}

address::address(const buffer& bytes) noexcept : address(bytes.data(), static_cast<std::size_t>(bytes.size())) {}

any address::to_any() const { return any(buffer(bytes_.data(), bytes_.size(), bytes_.size())); }

std::string address::to_string(char separator) const {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // Six pairs of digits and five separators: 6 * 2 + 5 = 17.
  out.reserve(17);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i) out += separator;
    out += hex[bytes_[i] >> 4];
    out += hex[bytes_[i] & 0xF];
  }
  return out;
}

}  // namespace kavrone::mac
