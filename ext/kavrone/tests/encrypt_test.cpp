// The string codec: round trips over every byte value and key length, the key's wrap-around,
// and coreutils' base64 as the outside reader of the printable form.
#include "kavrone/encrypt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peer_process.h"

namespace {

std::string all_bytes() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes;
}

TEST(Encrypt, RoundTripsEveryByteWithKeysOfAnyLength) {
  const std::string text = all_bytes() + std::string("\0tail\0", 6);
  const std::vector<std::string> keys = {"", "7", std::string("\0", 1), "40271958306614",
                                         std::string(text.size() + 9, '\xff'), all_bytes()};
  for (const auto& key : keys) {
    const std::string sealed = kavrone::encrypt(text, key);
    EXPECT_EQ(sealed.size(), 4 * ((text.size() + 2) / 3)) << key.size();
    EXPECT_EQ(sealed.find('\n'), std::string::npos);
    EXPECT_EQ(kavrone::decrypt(sealed, key), text) << "key of " << key.size() << " bytes";
    EXPECT_EQ(kavrone::encrypt(text, key), sealed) << "nothing carries over between calls";
  }
  EXPECT_EQ(kavrone::encrypt("", "123"), "");
  EXPECT_EQ(kavrone::decrypt("", "123"), "");
}

TEST(Encrypt, XorsByteIWithKeyByteIModM) {
  // Decrypting with an empty key shows the XOR-ed bytes themselves.
  const std::string scrambled = kavrone::decrypt(kavrone::encrypt(std::string(5, '\0'), "ab"), "");
  EXPECT_EQ(scrambled, "ababa");
  // A key longer than the text: only its first bytes are used.
  EXPECT_EQ(kavrone::decrypt(kavrone::encrypt(std::string(2, '\0'), "xyz123"), ""), "xy");
  // One byte of key differing in a position the text reaches changes the result.
  const std::string sealed = kavrone::encrypt("{\"user\":1}", "12345678901234");
  EXPECT_NE(kavrone::decrypt(sealed, "12445678901234"), "{\"user\":1}");
  EXPECT_EQ(kavrone::decrypt(sealed, "12345678901234"), "{\"user\":1}");
}

TEST(Encrypt, EmptyKeyGivesPlainBase64AsCoreutilsWritesIt) {
  const std::string text = "a 28-byte text with \x01\x7f\x80\xff" "abc!";
  ASSERT_EQ(text.size(), 28u);
  kavrone::test::temp_file file(text);
  std::string expected = kavrone::test::run_peer({"base64", "-w", "0", file.path()});
  EXPECT_EQ(kavrone::encrypt(text, ""), expected);
  EXPECT_EQ(expected.size(), 40u);
  // And coreutils decodes the keyed form back to the XOR-ed bytes.
  kavrone::test::temp_file sealed(kavrone::encrypt(text, "k"));
  std::string decoded = kavrone::test::run_peer({"base64", "-d", sealed.path()});
  ASSERT_EQ(decoded.size(), text.size());
  for (std::size_t i = 0; i < text.size(); ++i) EXPECT_EQ(decoded[i], static_cast<char>(text[i] ^ 'k'));
}

TEST(Encrypt, DecryptSkipsCharactersOutsideTheAlphabet) {
  const std::string sealed = kavrone::encrypt("hello world", "key");
  std::string noisy;
  for (char c : sealed) noisy += std::string(1, c) + "\n*";
  EXPECT_EQ(kavrone::decrypt(noisy, "key"), "hello world");
}

}  // namespace
