/*
 * Computes SHA-1 incrementally and gives the digest as 40 lowercase hex digits. Input of whatever
 * size gathers in a 64-byte pending block, and each full block is folded into the five-word state
 * and counted. Finishing pads what is pending, takes the message length from the block count, and
 * resets the object for another message.
 */
#include "kavrone/sha1.h"

#include <algorithm>
#include <cstring>

namespace kavrone {

namespace {

// n must stay within 1 to 31: at 0 the right shift would be by 32, which is undefined.
constexpr std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void load_words(const std::uint8_t* block, std::uint32_t* w) {
  for (int i = 0; i < 16; ++i) {
    w[i] = (std::uint32_t{block[4 * i]} << 24) | (std::uint32_t{block[4 * i + 1]} << 16) |
           (std::uint32_t{block[4 * i + 2]} << 8) | std::uint32_t{block[4 * i + 3]};
  }
}

void compress_words(std::array<std::uint32_t, 5>& h, std::uint32_t* w16) {
  std::uint32_t w[80];
  std::memcpy(w, w16, 16 * sizeof(std::uint32_t));
  for (int t = 16; t < 80; ++t) w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int t = 0; t < 80; ++t) {
    std::uint32_t f, k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999u;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1u;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDCu;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6u;
    }
    // Must be computed before the shifts below overwrite a to e; unsigned wraparound supplies the
    // addition modulo 2^32.
    const std::uint32_t temp = rotl(a, 5) + f + e + k + w[t];
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = temp;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

}  // namespace

void sha1::reset() noexcept {
  h_ = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  pending_size_ = 0;
  blocks_ = 0;
}

void sha1::compress(const std::uint8_t* block) noexcept {
  std::uint32_t w[16];
  load_words(block, w);
  compress_words(h_, w);
  ++blocks_;
}

void sha1::update(const void* bytes, std::uint64_t n) noexcept {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  while (n > 0) {
    const std::uint64_t take = std::min<std::uint64_t>(n, 64 - pending_size_);
    std::memcpy(pending_.data() + pending_size_, p, static_cast<std::size_t>(take));
    pending_size_ += static_cast<std::uint32_t>(take);
    p += take;
    n -= take;
    // Emptied as soon as it is full, so between calls pending_size_ is at most 63 and final() has
    // room for its 0x80 byte.
    if (pending_size_ == 64) {
      compress(pending_.data());
      pending_size_ = 0;
    }
  }
}

std::string sha1::final() {
  // Taken before the padding byte raises pending_size_.
  const std::uint64_t bits = (blocks_ * 64 + pending_size_) * 8;
  pending_[pending_size_++] = 0x80;
  const std::uint32_t n = pending_size_;
  std::memset(pending_.data() + n, 0, 64 - n);
  std::uint32_t w[16];
  load_words(pending_.data(), w);
  // The length needs the last 8 bytes. With 55 bytes pending n is 56 and one block suffices; with
  // 56 it is 57, so this block goes first and a zeroed one carries the length.
  if (n > 56) {
    compress_words(h_, w);
    std::memset(w, 0, 14 * sizeof(std::uint32_t));
  }
  w[14] = static_cast<std::uint32_t>(bits >> 32);
  w[15] = static_cast<std::uint32_t>(bits);
  compress_words(h_, w);

  static constexpr char digits[] = "0123456789abcdef";
  std::string text(40, '0');
  for (int i = 0; i < 5; ++i) {
    // Highest nibble first: 0x67452301 is written as "67452301".
    for (int j = 0; j < 8; ++j) text[8 * i + j] = digits[(h_[i] >> (28 - 4 * j)) & 0xFu];
  }
  reset();
  return text;
}

}  // namespace kavrone
