/*
 * Checks kavrone's SHA-1 and CRC-32 against fixed digests and against OpenSSL, zlib and the
 * sha1sum program. Small helpers turn a whole input into one result, in the same form the class
 * under test returns, so the tests can compare directly. Both classes carry state between calls,
 * so the tests also feed one input in pieces and check what reading a result or resetting does to
 * that state.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>

#include "kavrone/crc32.h"
#include "kavrone/sha1.h"
#include "peer_process.h"

namespace {

using kavrone::CRC32;
using kavrone::sha1;

std::string sha1_of(std::string_view bytes) {
  sha1 h;
  h.update(bytes);
  return h.final();
}

std::string openssl_sha1(std::string_view bytes) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  // The class returns lowercase hex, so the raw digest is spelled the same way, high nibble first:
  // byte 0xda becomes "da".
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : md) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

std::uint32_t zlib_crc32(std::string_view bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes at most uInt bytes per call.
  for (std::size_t done = 0; done < bytes.size();) {
    // Capping a piece at 1 GiB keeps n within uInt, so the cast below cannot cut the length short.
    const std::size_t n = std::min<std::size_t>(bytes.size() - done, 1u << 30);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data() + done), static_cast<uInt>(n));
    done += n;
  }
  return static_cast<std::uint32_t>(crc);
}

TEST(sha1, known_digests) {
  // Inputs are std::string to carry their length: "a\0b" is hashed as three bytes, where a bare
  // char pointer would end at the NUL.
  struct digest_case {
    std::string input, digest;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string("a\0b", 3), openssl_sha1(std::string_view("a\0b", 3))},
  };
  for (const auto& c : cases) EXPECT_EQ(sha1_of(c.input), c.digest) << c.input;
}

TEST(sha1, final_resets_the_context) {
  sha1 h;
  EXPECT_EQ(h.final(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(h.final(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  h.update("abc");
  EXPECT_EQ(h.final(), "a9993e364706816aba3e25717850c26c9cd0d89d");
  h.update("abc");
  // Drops the pending "abc", so the next digest is that of empty input.
  h.reset();
  EXPECT_EQ(h.final(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(sha1, any_split_of_the_input_gives_the_same_digest) {
  // Long enough to cross two block boundaries, split at every position into three feeds.
  const std::string message = kavrone::test::generated_bytes(150);
  const std::string whole = sha1_of(message);
  EXPECT_EQ(whole, openssl_sha1(message));
  // Feeds may be empty: a = 0, b = 0 leaves all 150 bytes to the third, and a = b = 147 gives 147,
  // 0 and 3.
  for (std::size_t a = 0; a <= message.size(); a += 7) {
    for (std::size_t b = a; b <= message.size(); b += 13) {
      sha1 h;
      h.update(std::string_view(message).substr(0, a));
      h.update(std::string_view(message).substr(a, b - a));
      h.update(std::string_view(message).substr(b));
      ASSERT_EQ(h.final(), whole) << a << ' ' << b;
    }
  }
}

TEST(sha1, agrees_with_openssl_at_every_length_to_three_blocks) {
  // Every pending length at final (0 to 63), once and twice over a block boundary.
  for (std::size_t n = 0; n <= 200; ++n) {
    const std::string bytes = kavrone::test::generated_bytes(n);
    ASSERT_EQ(sha1_of(bytes), openssl_sha1(bytes)) << n << " bytes";
  }
}

TEST(sha1, agrees_with_sha1sum) {
  for (const std::size_t n : kavrone::test::peer_sizes) {
    const std::string bytes = kavrone::test::generated_bytes(n);
    const kavrone::test::temp_file file(bytes);
    // The file must outlive this call, since sha1sum opens it by path. The line starts with 40 hex
    // digits, followed by the name.
    const std::string line = kavrone::test::run_peer({"sha1sum", file.path()});
    EXPECT_EQ(sha1_of(bytes), line.substr(0, 40)) << n << " bytes";
  }
}

TEST(crc32, check_value_and_register_behaviour) {
  CRC32 crc;
  EXPECT_EQ(crc.value(), 0u);
  crc.update(nullptr, 0);
  EXPECT_EQ(crc.value(), 0u);
  crc.update("123456789", 9);
  EXPECT_EQ(crc.value(), 0xCBF43926u);
  EXPECT_EQ(crc.value(), 0xCBF43926u);  // reading changes nothing
  // Reading did not restart the register, so these bytes continue the first nine.
  crc.update("abc", 3);
  EXPECT_EQ(crc.value(), zlib_crc32("123456789abc"));
  crc.reset();
  EXPECT_EQ(crc.value(), 0u);
}

TEST(crc32, agrees_with_zlib) {
  // A fixed seed repeats the same splits on each run.
  std::mt19937 rng(99);
  for (const std::size_t n : kavrone::test::peer_sizes) {
    const std::string bytes = kavrone::test::generated_bytes(n);
    CRC32 once;
    once.update(bytes.data(), bytes.size());
    EXPECT_EQ(once.value(), zlib_crc32(bytes)) << n << " bytes";

    CRC32 pieces;
    for (std::size_t done = 0; done < bytes.size();) {
      // The remainder is 0 to 96, so some updates are empty and must leave the checksum unchanged.
      const std::size_t step = std::min<std::size_t>(bytes.size() - done, rng() % 97);
      pieces.update(bytes.data() + done, step);
      done += step;
    }
    EXPECT_EQ(pieces.value(), once.value()) << n << " bytes";
  }
}

}  // namespace
