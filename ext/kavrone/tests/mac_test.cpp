/*
 * Checks a six-byte hardware address in its text, value and stored forms. Input of another length,
 * or a null pointer, gives the zero address and one logged error, so the tests look at both the
 * bytes and the captured log. In the value form the address is a blob: msgpack keeps it binary,
 * while JSON turns it into base64 text that has to be converted back before use.
 */
#include "kavrone/mac.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/mpack.h"
#include "log_capture.h"
#include "read_file.h"

using kavrone::any;
using kavrone::buffer;
using kavrone::mac::address;

namespace {

class Mac : public ::testing::Test {
protected:
  kavrone::test::log_capture logs;
};

// Two bytes longer than an address, so lengths on both sides of six can be passed without reading
// past the array.
const std::uint8_t sample[8] = {0x00, 0x1C, 0x42, 0x0D, 0x2E, 0x12, 0xAA, 0xBB};
const address::bytes_t zero{};

using kavrone::test::read_file;

}  // namespace

TEST_F(Mac, TextForm) {
  const address a(sample, 6);
  EXPECT_EQ(a.to_string('-'), "00-1c-42-0d-2e-12");
  EXPECT_EQ(a.to_string(':'), "00:1c:42:0d:2e:12");
  // 0x0B and 0x01 need a leading zero digit, and 0xFF, 0xA0 and 0x80 would print wrongly if a byte
  // were widened as a signed number.
  const std::uint8_t high[6] = {0xFF, 0xA0, 0x0B, 0x80, 0x7F, 0x01};
  EXPECT_EQ(address(high, 6).to_string('-'), "ff-a0-0b-80-7f-01");
  EXPECT_EQ(address().to_string('-'), "00-00-00-00-00-00");
  EXPECT_TRUE(logs.errors().empty());
}

TEST_F(Mac, OnlySixBytesMakeAnAddress) {
  const std::string message = "can only construct mac::address with 48 bit values";
  struct row {
    const std::uint8_t* bytes;
    std::size_t length;
  };
  // A null pointer is refused even with the right length of 6, and a valid pointer is refused with
  // 0, 5, 7 or 8.
  const row rows[] = {{sample, 8}, {sample, 0}, {sample, 5}, {sample, 7}, {nullptr, 6}, {nullptr, 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.length);
    // Emptied for each row, so that the count of one below belongs to this construction alone.
    logs.clear();
    EXPECT_EQ(address(r.bytes, r.length).bytes(), zero);
    ASSERT_EQ(logs.errors().size(), 1u);
    EXPECT_TRUE(logs.errors()[0].ends_with(message)) << logs.errors()[0];
  }

  logs.clear();
  // The explicit length is needed because the first byte is zero and would otherwise end the text
  // at once.
  EXPECT_EQ(address(buffer(std::string_view("\x00\x1c\x42\x0d\x2e\x12", 6))).to_string('-'), "00-1c-42-0d-2e-12");
  EXPECT_TRUE(logs.errors().empty());
  EXPECT_EQ(address(buffer()).bytes(), zero);
  EXPECT_EQ(address(buffer(std::string_view("1234567"))).bytes(), zero);
  // One error for the empty buffer and one for the seven-byte buffer.
  EXPECT_EQ(logs.errors().size(), 2u);
}

TEST_F(Mac, ValueFormIsASixByteBlob) {
  const any zero_value = address().to_any();
  ASSERT_TRUE(zero_value.is_blob());
  EXPECT_EQ(zero_value.bytes(), buffer(std::string_view("\0\0\0\0\0\0", 6)));

  const any value = address(sample, 6).to_any();
  ASSERT_TRUE(value.is_blob());
  EXPECT_EQ(address(value.bytes()).to_string('-'), "00-1c-42-0d-2e-12");
  // A copy that travelled as text (base64) reads back through to_blob.
  any text = value.to_string();
  ASSERT_TRUE(text.is_string());
  ASSERT_NE(text.to_blob(), nullptr);
  EXPECT_EQ(address(text.bytes()).bytes(), address(sample, 6).bytes());
}

// The stored forms: JSON carries the blob as base64 text, msgpack as bin. The fixtures were
// written outside this code and are compared as parsed values.
TEST_F(Mac, StoredFormsMatchTheFixtures) {
  const any json_doc = kavrone::json::inflate(read_file(KAVRONE_TEST_DATA "/mac_values.json"));
  const any mpack_doc = kavrone::mpack::inflate(read_file(KAVRONE_TEST_DATA "/mac_values.msgpack"));
  // Both documents hold the same four addresses in the same order, so one index pairs their
  // entries in the loop.
  ASSERT_EQ(json_doc["macs"].size(), 4u);
  ASSERT_EQ(mpack_doc["macs"].size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const any& stored_bin = mpack_doc["macs"][i]["value"];
    const std::string text = json_doc["macs"][i]["text"].to_string();
    SCOPED_TRACE(text);
    EXPECT_EQ(mpack_doc["macs"][i]["text"].to_string(), text);
    ASSERT_TRUE(stored_bin.is_blob());
    const address mac(stored_bin.bytes());
    EXPECT_EQ(mac.to_string('-'), text);
    EXPECT_EQ(mac.to_any(), stored_bin);

    // JSON: the blob is written as base64 text and read back through to_blob.
    any list = any::array();
    list.push_back(mac.to_any());
    any from_json = kavrone::json::inflate(kavrone::json::deflate(list));
    // Compared while still text, which pins the base64 spelling as well as the bytes behind it.
    EXPECT_EQ(from_json[0], json_doc["macs"][i]["value"]);
    ASSERT_NE(from_json[0].to_blob(), nullptr);
    EXPECT_EQ(address(from_json[0].bytes()).bytes(), mac.bytes());

    // msgpack keeps the blob a blob.
    EXPECT_EQ(kavrone::mpack::inflate(kavrone::mpack::deflate(list)), list);
  }
  EXPECT_TRUE(logs.errors().empty());
}
