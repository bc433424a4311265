/*
 * Checks the DNS wire stream in both directions: names, integers, character strings and length
 * slots. Writer tests push values into a stream of fixed capacity, then compare the detached bytes
 * or the overflow flag. Reader tests wrap literal bytes in `reader`, extract a value, then look at
 * the result code, the read position and, for failures, the captured log text. Expected log
 * strings quote the stream's own check expressions, so rewording a check there breaks tests here.
 */
#include "libdns/stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "sample_message.h"

namespace {

using dns::dname;
using dns::rcode_t;
using dns::stream;
using dns::test::hex;
using kavrone::test::log_capture;

std::vector<std::string> labels_of(const dname& name) { return {name.begin(), name.end()}; }

// A reader over `bytes`, its read position moved to `at`.
struct reader {
  explicit reader(std::string b, std::size_t at = 0) : bytes(std::move(b)), is(data(), bytes.size(), false) {
    is.skip(at);
  }
  const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(bytes.data()); }
  // Must stay declared before `is`: members are initialised in declaration order, and `is` is
  // built from data() and bytes.size().
  std::string bytes;
  stream is;
};

TEST(stream, name_compression_bytes_for_udp_and_tcp) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    stream os(768, tcp);
    // Twelve bytes fill the space of a DNS header, so the first name starts at offset 12 and its
    // "example" label at 14, which is the 0x0e in pointer c00e. The TCP length prefix isn't
    // counted in offsets, so both transports expect the same pointer.
    for (int i = 0; i < 12; ++i) os << std::uint8_t{0};
    os << dname("a.example") << dname("b.example");
    const kavrone::buffer out = os.detach();
    const std::size_t prefix = tcp ? 2 : 0;
    EXPECT_EQ(hex(out.data() + prefix + 12, out.size() - prefix - 12),
              "0161076578616d706c6500"
              "0162c00e");
    if (tcp) {
      // The prefix counts what follows it: 12 filler bytes, 11 for the first name and 4 for the
      // second make 27, or 0x1b.
      EXPECT_EQ(hex(out.data(), 2), "001b");
    }
  }
}

TEST(stream, compression_keys_are_case_sensitive_and_srv_style_names_are_recorded) {
  stream os(768, false);
  os << dname("Example");
  os.set_compress(false);
  os << dname("x.example");  // written whole, but recorded
  os.set_compress(true);
  os << dname("example") << dname("x.example");
  const kavrone::buffer out = os.detach();
  // "Example" takes offsets 0 to 8, so x.example starts at 9 and its "example" at 11. Lowercase
  // "example" therefore points to 11 (c00b), not to 0, and the repeated x.example points to 9
  // (c009).
  EXPECT_EQ(hex(out), "074578616d706c6500" "0178076578616d706c6500" "c00b" "c009");
}

TEST(stream, decompression_follows_pointers_and_leaves_the_position_after_the_first) {
  // 0: 01 a 07 example 00 | 11: forward pointer to 15 | 13: 01 b c0 00 (pointer into 0)
  std::string bytes("\x01" "a" "\x07" "example" "\x00" "\xc0\x0f" "xx" "\x01" "b" "\xc0\x00", 19);
  reader r(bytes, 11);
  dname name;
  r.is >> name;
  EXPECT_EQ(r.is.code(), rcode_t::ok);
  EXPECT_EQ(labels_of(name), (std::vector<std::string>{"b", "a", "example"}));
  // Reading jumps from 11 to 15 for "b", then to 0 for "a" and "example". The position still ends
  // at 13, just past the two bytes of the first pointer, so the next field is read from the right
  // place.
  EXPECT_EQ(r.is.goffset(), 13u);
}

TEST(stream, hostile_names_fail_bounded) {
  struct row {
    const char* what;
    std::string bytes;
    std::string logged;
    kavrone::log::level_t level;
  };
  // 255 pointers, each to the next, then a zero: 510 + 1 bytes.
  std::string chain;
  // Pointer i sits at offset 2(i-1) and targets 2i. Offsets above 255 spill into the low bits of
  // the first byte: i = 128 gives c1 00.
  for (int i = 1; i <= 255; ++i) {
    chain += static_cast<char>(0xC0 | ((i * 2) >> 8));
    chain += static_cast<char>((i * 2) & 0xFF);
  }
  const std::string chain_ok = chain + std::string(1, '\0');
  // Four labels of 63: 257 bytes of wire name.
  const std::string label63(63, 'x');
  std::string long_name;
  for (int i = 0; i < 4; ++i) long_name += static_cast<char>(63) + label63;
  long_name += std::string(1, '\0');
  // A self-pointer never runs out of bytes, so only the loop counter ends it. Sizes 64 and 128
  // have top bits 01 and 10, which mark neither a plain label nor a pointer; these log at info,
  // while the failed checks log at error.
  const row rows[] = {
      {"pointer to itself", std::string("\xc0\x00", 2), "++loop < 256", kavrone::log::error},
      {"pointer past the end", std::string("\x01" "a" "\xc0\x10", 4), "( m_end - *pgptr ) >= 1", kavrone::log::error},
      {"label past the end", std::string("\x05" "ab", 3), "( m_end - *pgptr ) >= len", kavrone::log::error},
      {"label size 64", std::string("\x40" "a", 2), "bad label size: 64", kavrone::log::info},
      {"label size 0x80", std::string("\x80" "a", 2), "bad label size: 128", kavrone::log::info},
      {"more than 255 wire bytes", long_name, "wire size <= dname::max_wire_size", kavrone::log::error},
      {"no bytes", std::string(), "( m_end - *pgptr ) >= 1", kavrone::log::error},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Set up before the read, because the message is logged during extraction.
    log_capture capture;
    reader in(r.bytes);
    dname name;
    in.is >> name;
    EXPECT_EQ(in.is.code(), rcode_t::format_error);
    EXPECT_TRUE(capture.logged(r.logged, r.level));
  }
  reader ok(chain_ok);
  dname name;
  ok.is >> name;
  EXPECT_EQ(ok.is.code(), rcode_t::ok);
  EXPECT_TRUE(name.empty());
  // 255 jumps are still within the loop limit, and the position moves past the first pointer only,
  // not to the zero at 510.
  EXPECT_EQ(ok.is.goffset(), 2u);
  // 255 bytes of wire name is still a name.
  std::string fits;
  // Three labels of 64 bytes with their length bytes, one of 62 and the final zero: 192 + 62 + 1 =
  // 255.
  for (int i = 0; i < 3; ++i) fits += static_cast<char>(63) + label63;
  fits += static_cast<char>(61) + std::string(61, 'y') + std::string(1, '\0');
  reader edge(fits);
  edge.is >> name;
  EXPECT_EQ(edge.is.code(), rcode_t::ok);
  EXPECT_EQ(name.size(), 4u);
}

TEST(stream, reads_fail_without_moving_or_changing_the_target) {
  log_capture capture;
  reader r(std::string("\x01\x02\x03", 3));
  std::uint32_t v32 = 7;
  r.is >> v32;
  EXPECT_EQ(v32, 7u);
  EXPECT_EQ(r.is.code(), rcode_t::format_error);
  EXPECT_TRUE(capture.logged("gleft() >= sizeof( val )"));
  std::uint16_t v16 = 0;
  r.is >> v16;  // still bounded on its own, and still performed
  // The failed four-byte read consumed nothing, so this one starts at the first byte, in
  // big-endian order. The earlier error code doesn't block it.
  EXPECT_EQ(v16, 0x0102);
  EXPECT_EQ(r.is.gleft(), 1u);
}

TEST(stream, writer_bounds_overflow_and_detach) {
  stream os(768, false);
  for (int i = 0; i < 768; ++i) os << std::uint8_t{1};
  EXPECT_FALSE(os.overflowed());
  // The byte past capacity is dropped and sets the flag, while the 768 already written can still
  // be detached.
  os << std::uint8_t{2};
  EXPECT_TRUE(os.overflowed());
  EXPECT_EQ(os.detach().size(), 768u);

  stream tcp(65535, true);
  for (int i = 0; i < 100; ++i) tcp << std::uint8_t{0xAA};
  const kavrone::buffer out = tcp.detach();
  ASSERT_EQ(out.size(), 102u);
  // The prefix holds 100 (0x0064) and leaves out its own two bytes, hence 102 in total.
  EXPECT_EQ(hex(out.data(), 3), "0064aa");
}

TEST(stream, writer_refuses_what_the_wire_cannot_carry) {
  struct row {
    const char* what;
    dname name;
  };
  // A label length must fit in six bits: 200 is 0xC8, whose top two bits mark a pointer. An empty
  // label would be written as the zero that ends a name. The last row comes to 3 * 64 + 63 + 1 =
  // 256.
  const row rows[] = {
      {"label of 64 bytes", dname(std::string(64, 'x') + ".example")},
      {"label of 200 bytes (would read as a pointer)", dname(std::string(200, 'x'), true)},
      {"empty label", dname(std::string(), true)},
      {"256 wire bytes", dname(std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                               std::string(62, 'd'))},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    stream os(768, false);
    os << r.name;
    EXPECT_TRUE(os.overflowed());
    // A refused name leaves no partial labels behind.
    EXPECT_EQ(os.written(), 0u);
  }
  stream os(768, false);
  os.write_character_string(std::string(256, 's'));
  EXPECT_TRUE(os.overflowed());
  EXPECT_EQ(os.written(), 0u);
  stream fine(768, false);
  fine.write_character_string(std::string(255, 's'));
  fine << dname(std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                std::string(61, 'd'));
  EXPECT_FALSE(fine.overflowed());
  // A length byte plus 255 characters, then a name of exactly 255 wire bytes: both sit on their
  // limits.
  EXPECT_EQ(fine.written(), 256u + 255u);
}

TEST(stream, character_strings_consume_their_whole_field) {
  // A zero length byte is an empty string: it neither ends the field nor hides what follows.
  reader r(std::string("\x03" "a=b" "\x00" "\x02" "cd" "\x01" "z", 10));
  std::vector<std::string> strings;
  // The eight bytes are 4 for "a=b", 1 for the empty string and 3 for "cd". The empty one is
  // consumed but not added to the result, and "z" beyond the field stays unread.
  EXPECT_TRUE(r.is.read_character_strings(strings, 8));
  EXPECT_EQ(strings, (std::vector<std::string>{"a=b", "cd"}));
  EXPECT_EQ(r.is.goffset(), 8u);

  reader over(std::string("\x05" "ab" "\x01" "z", 5));
  strings.clear();
  // The first length asks for five bytes, but only four remain in the field.
  EXPECT_FALSE(over.is.read_character_strings(strings, 5));
  EXPECT_EQ(over.is.code(), rcode_t::format_error);
}

TEST(stream, length_slot_counts_the_bytes_after_it_and_does_nothing_without_room) {
  stream os(6, false);
  os << std::uint8_t{9};
  // Reserves two bytes here, to be filled by complete(), which must run before detach(). With 1 +
  // 2 + 2 of 6 bytes used, the second 16-bit value is refused whole, so the slot records 2.
  stream::length_slot slot(os);
  os << std::uint16_t{0xBEEF};
  os << std::uint16_t{1};  // does not fit
  slot.complete();
  EXPECT_EQ(hex(os.detach()), "090002beef");
  stream full(1, false);
  full << std::uint8_t{1};
  // No room for the two slot bytes: this sets the overflow flag, and complete() then leaves the
  // existing byte alone.
  stream::length_slot none(full);
  none.complete();
  EXPECT_TRUE(full.overflowed());
  EXPECT_EQ(hex(full.detach()), "01");
}

}  // namespace
