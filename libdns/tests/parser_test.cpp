/*
 * Checks that the stream parser cuts length-prefixed DNS messages out of bytes arriving in
 * arbitrary pieces, and what it does when a length or body is bad. Sample queries are encoded with
 * their prefixes into one string, fed through a collector in chunks, and the messages handed to
 * the callback are compared by count, id and rcode.
 */
#include "libdns/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "sample_message.h"

namespace {

using namespace dns;
using kavrone::test::log_capture;

// The framed bytes of a few queries, the ids 1, 2, 3.
std::string framed_queries() {
  std::string all;
  for (std::uint16_t id = 1; id <= 3; ++id) {
    message m;
    m.id = id;
    m.rd = true;
    m.questions.push_back(std::make_shared<question>(dname("q" + std::to_string(id) + ".example"), type_t::a));
    const kavrone::buffer b = to_buffer(m, true);
    all.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  return all;
}

// The callback captures this, so a collector must stay where it was constructed: a copy's parser
// would still append to the original's list.
struct collector {
  parser p;
  std::vector<message> got;
  collector() {
    p.on_read = [this](message& m) { got.push_back(m); };
  }
  void feed(const std::string& bytes) { p.process(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()); }
};

TEST(parser, frames_any_split_of_the_stream) {
  const std::string all = framed_queries();
  // Every chunk size from 1 byte to the whole: splits inside prefixes, bodies and between.
  for (std::size_t chunk = 1; chunk <= all.size(); ++chunk) {
    SCOPED_TRACE(chunk);
    collector c;
    for (std::size_t at = 0; at < all.size(); at += chunk) c.feed(all.substr(at, chunk));
    ASSERT_EQ(c.got.size(), 3u);
    for (std::uint16_t i = 0; i < 3; ++i) {
      EXPECT_EQ(c.got[i].id, i + 1);
      EXPECT_EQ(c.got[i].rcode, rcode_t::ok);
      EXPECT_EQ(c.got[i].questions.at(0)->name, dname("q" + std::to_string(i + 1) + ".example"));
    }
  }
}

TEST(parser, a_message_arrives_with_the_chunk_that_completes_it) {
  const std::string all = framed_queries();
  // The prefix is big-endian and excludes its own two bytes: 00 1c would give 28 + 2 = 30. The
  // casts keep a byte above 0x7f from sign-extending where char is signed.
  const std::size_t first = (std::size_t{static_cast<std::uint8_t>(all[0])} << 8 | static_cast<std::uint8_t>(all[1])) + 2;
  collector c;
  c.feed(all.substr(0, 2));
  // Stops one byte short of the frame: with first = 30, bytes 2 to 28 go in here and byte 29
  // follows alone.
  c.feed(all.substr(2, first - 3));
  EXPECT_TRUE(c.got.empty());
  c.feed(all.substr(first - 1, 1));
  EXPECT_EQ(c.got.size(), 1u);
}

TEST(parser, the_largest_message_collects_over_many_chunks) {
  // 65535 announced bytes: a header announcing nothing, then padding the decoder ignores.
  std::string big("\xff\xff" "\x00\x07\x81\x80\x00\x00\x00\x00\x00\x00\x00\x00", 14);
  big.resize(2 + 65535, '\0');
  // These queries decode only if the parser resumes exactly after byte 65537, hence four messages.
  big += framed_queries();
  collector c;
  for (std::size_t at = 0; at < big.size(); at += 1000) c.feed(big.substr(at, 1000));
  ASSERT_EQ(c.got.size(), 4u);
  EXPECT_EQ(c.got[0].id, 7);
  EXPECT_EQ(c.got[3].id, 3);
  collector whole;
  whole.feed(big);
  EXPECT_EQ(whole.got.size(), 4u);
}

TEST(parser, a_zero_length_stops_framing_for_good) {
  log_capture capture;
  collector c;
  // The explicit count keeps the NUL, and feeding it alone splits the zero prefix across two
  // calls.
  c.feed(std::string("\x00", 1));
  c.feed(std::string("\x00", 1) + framed_queries());
  ASSERT_EQ(c.got.size(), 1u);
  EXPECT_EQ(c.got[0].rcode, rcode_t::format_error);
  EXPECT_TRUE(c.got[0].questions.empty());
  EXPECT_TRUE(capture.logged("tcp message length is zero"));
  EXPECT_TRUE(c.p.failed());
  c.feed(framed_queries());
  EXPECT_EQ(c.got.size(), 1u);
}

TEST(parser, a_body_that_does_not_decode_is_delivered_as_a_format_error) {
  log_capture capture;
  collector c;
  // Length 13 covers a 12-byte header claiming one question, then a label length of 5 with no
  // label behind it. The frame's end is still known, so the queries fed next decode normally.
  c.feed(std::string("\x00\x0d" "\x00\x09\x81\x80\x00\x01\x00\x00\x00\x00\x00\x00" "\x05", 15));
  c.feed(framed_queries());
  ASSERT_EQ(c.got.size(), 4u);
  EXPECT_EQ(c.got[0].id, 9);
  EXPECT_EQ(c.got[0].rcode, rcode_t::format_error);
  EXPECT_EQ(c.got[1].rcode, rcode_t::ok);
  EXPECT_EQ(multicast_endpoint.to_string(), "224.0.0.251:5335");
}

}  // namespace
