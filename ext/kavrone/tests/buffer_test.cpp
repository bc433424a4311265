/*
 * Checks the byte buffer's ownership, growth and range rules, its base64 and hex dump output, and
 * the case-folding string comparison. Ownership becomes visible through tracked_storage, whose
 * wrapping buffers report each pointer they let go, so a test can tell a missing release from a
 * double one. The rotate tests use a fixture that captures the log, because a refused range is
 * reported there and not by an exception. Tables of cases state the exact capacities and results,
 * and base64 is also compared with the system's own tool.
 */
#include "kavrone/buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavrone/log.h"
#include "log_capture.h"
#include "peer_process.h"

namespace {

using kavrone::buffer;

// Takes the length from size(), so zero bytes inside the buffer are kept and spare capacity is
// left out.
std::string text_of(const buffer& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// A wrapped array that records every release of its pointer.
struct tracked_storage {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t*> released;
  explicit tracked_storage(std::string_view text) : bytes(text.begin(), text.end()) {}
  // The callback captures this and frees nothing; the vector still owns the bytes. The storage
  // must therefore outlive each buffer made here and stay at the same address.
  buffer wrap() {
    return buffer(bytes.data(), bytes.size(), bytes.size(), [this](std::uint8_t* p) { released.push_back(p); });
  }
};

class buffer_log : public ::testing::Test {
protected:
  kavrone::test::log_capture logs;
};

TEST(buffer, constructors_copy_and_own) {
  const buffer empty;
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(empty.capacity(), 0u);

  const buffer reserved(32);
  EXPECT_EQ(reserved.size(), 0u);
  EXPECT_EQ(reserved.capacity(), 32u);
  EXPECT_NE(reserved.data(), nullptr);

  const buffer from_text(std::string_view("hello"));
  EXPECT_EQ(text_of(from_text), "hello");
  EXPECT_EQ(from_text.capacity(), 5u);
  EXPECT_EQ(buffer(std::string_view()).data(), nullptr);

  const buffer roomy("abc", 3, 10);
  EXPECT_EQ(text_of(roomy), "abc");
  EXPECT_EQ(roomy.capacity(), 10u);

  // A capacity below the size is not raised to fit and does not throw: the result is an empty
  // buffer with no storage.
  const buffer too_small("abc", 3, 2);
  EXPECT_EQ(too_small.data(), nullptr);
  EXPECT_EQ(too_small.size(), 0u);
  EXPECT_EQ(too_small.capacity(), 0u);

  buffer copy(roomy);
  EXPECT_EQ(copy.size(), 3u);
  EXPECT_EQ(copy.capacity(), 10u);
  EXPECT_NE(copy.data(), roomy.data());
  copy.data()[0] = 'X';
  EXPECT_EQ(text_of(roomy), "abc");

  buffer assigned;
  assigned = roomy;
  EXPECT_EQ(assigned, roomy);
  EXPECT_EQ(assigned.capacity(), 10u);
#if defined(__clang__)
  // clang takes the self-assignment for a slip; here it is what the test checks.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wself-assign-overloaded"
#endif
  assigned = assigned;
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
  EXPECT_EQ(text_of(assigned), "abc");
}

TEST(buffer, copying_a_wrapping_buffer_gives_an_owning_copy) {
  tracked_storage storage("wrapped");
  {
    buffer wrapping = storage.wrap();
    buffer copy(wrapping);
    EXPECT_NE(copy.data(), storage.bytes.data());
    copy.data()[0] = 'W';
    EXPECT_EQ(storage.bytes[0], 'w');
  }
  // Only the wrapping buffer hands the pointer back, once; the copy frees its own.
  ASSERT_EQ(storage.released.size(), 1u);
  EXPECT_EQ(storage.released[0], storage.bytes.data());
}

TEST(buffer, move_takes_storage_and_callback) {
  tracked_storage storage("moved");
  buffer source = storage.wrap();
  buffer target(std::move(source));
  EXPECT_EQ(source.data(), nullptr);
  EXPECT_EQ(source.size(), 0u);
  EXPECT_EQ(source.capacity(), 0u);
  EXPECT_EQ(text_of(target), "moved");
  EXPECT_TRUE(storage.released.empty());

  // Assigning over the target lets go of the wrapped storage exactly once.
  target = buffer(std::string_view("other"));
  EXPECT_EQ(storage.released.size(), 1u);
  EXPECT_EQ(text_of(target), "other");

  buffer& self = target;
  // A self-move is expected to empty the buffer, not to keep "other". The release count stays at 1
  // because the wrapped pointer was already handed back by the assignment before.
  target = std::move(self);
  EXPECT_EQ(target.data(), nullptr);
  EXPECT_EQ(target.size(), 0u);
  EXPECT_EQ(storage.released.size(), 1u);
}

TEST(buffer, no_delete_and_growth_leave_wrapped_memory_alone) {
  char memory[] = "static bytes";
  {
    // The size covers "static" while the capacity is the whole 13-byte array, so one more byte
    // fits at index 6, where the space was.
    buffer wrapping(memory, 6, sizeof memory, buffer::no_delete);
    EXPECT_EQ(wrapping.data(), reinterpret_cast<std::uint8_t*>(memory));
    wrapping.append("!", 1);  // fits: written in place
    EXPECT_EQ(memory[6], '!');
  }
  EXPECT_STREQ(memory, "static!bytes");

  tracked_storage storage("abcd");
  buffer grown = storage.wrap();
  // Wrapped memory cannot be enlarged, so the four bytes move to storage the buffer owns, and
  // later writes no longer reach the vector.
  grown.capacity(8);
  ASSERT_EQ(storage.released.size(), 1u);  // handed back at growth, never again
  EXPECT_NE(grown.data(), storage.bytes.data());
  EXPECT_EQ(text_of(grown), "abcd");
  grown.data()[0] = 'Z';
  EXPECT_EQ(storage.bytes[0], 'a');
  grown = buffer();
  EXPECT_EQ(storage.released.size(), 1u);

  // assign beyond the capacity also ends the wrapping.
  tracked_storage other("xy");
  buffer assigned = other.wrap();
  assigned.assign("longer", 6);
  EXPECT_EQ(other.released.size(), 1u);
  EXPECT_EQ(text_of(assigned), "longer");
  EXPECT_EQ(assigned.capacity(), 6u);
}

TEST(buffer, capacity_and_size_grow_exactly_and_zero_fill) {
  buffer b("abc", 3, 3);
  // A request at or below the current capacity succeeds and changes nothing; capacity() never
  // shrinks the buffer here.
  EXPECT_TRUE(b.capacity(2));
  EXPECT_TRUE(b.capacity(3));
  EXPECT_EQ(b.capacity(), 3u);
  EXPECT_TRUE(b.capacity(9));
  EXPECT_EQ(b.capacity(), 9u);
  EXPECT_EQ(b.size(), 3u);
  for (int i = 3; i < 9; ++i) EXPECT_EQ(b.data()[i], 0) << i;

  b.size(12);
  EXPECT_EQ(b.capacity(), 12u);
  EXPECT_EQ(b.size(), 12u);
  b.size(1);
  EXPECT_EQ(b.capacity(), 12u);
  EXPECT_EQ(b.data()[2], 'c');  // bytes behind the new size stay
}

TEST(buffer, append_grows_by_half) {
  // When an append does not fit, the new capacity is the larger of the needed size and one and a
  // half times the old one. For 10 + 1 that is 15, for 10 + 20 it is 30, and for 1 + 1 the half
  // rounds down to 0, so the needed 2 wins.
  struct growth_case {
    std::uint64_t capacity;
    std::uint64_t appended;
    std::uint64_t expected_capacity;
  } cases[] = {{0, 1, 1}, {1, 1, 2}, {10, 1, 15}, {10, 0, 10}, {10, 20, 30}, {4, 1, 6}};
  for (const auto& c : cases) {
    buffer b(c.capacity);
    // Fills the buffer up to its capacity, so that appending even one byte has to grow it.
    b.size(c.capacity);
    const std::string more(c.appended, 'm');
    b.append(more.data(), more.size());
    EXPECT_EQ(b.capacity(), c.expected_capacity) << c.capacity << " + " << c.appended;
    EXPECT_EQ(b.size(), c.capacity + c.appended);
  }

  buffer text;
  for (const char* piece : {"ab", "", "cde", "f"}) text.append(piece, std::strlen(piece));
  EXPECT_EQ(text_of(text), "abcdef");
}

TEST(buffer, put_grows_exactly_and_extends_size) {
  buffer b("abcd", 4, 4);
  // Writing 2 bytes at offset 8 ends at 10, and the gap from 4 to 7 must read as zeros.
  b.put("XY", 8, 2);
  EXPECT_EQ(b.capacity(), 10u);
  EXPECT_EQ(b.size(), 10u);
  EXPECT_EQ(text_of(b), std::string("abcd\0\0\0\0XY", 10));

  b.put("Q", 1, 1);
  EXPECT_EQ(b.size(), 10u);
  EXPECT_EQ(b.data()[1], 'Q');
  // A put of no bytes does nothing, even at an offset far beyond the capacity.
  b.put("nothing", 50, 0);
  EXPECT_EQ(b.capacity(), 10u);
}

TEST_F(buffer_log, rotate_moves_inside_the_used_bytes) {
  buffer b(std::string_view("abcdef"));
  // The arguments are destination, source start and source end. "def" is moved to the front while
  // the size stays 6, so the caller has to cut the leftover tail with size(3).
  b.rotate(0, 3, 6);
  b.size(3);
  EXPECT_EQ(text_of(b), "def");
  EXPECT_TRUE(logs.errors().empty());

  buffer up(std::string_view("abcdef"));
  up.rotate(1, 0, 5);  // overlapping move towards the end
  EXPECT_EQ(text_of(up), "aabcde");
  up.rotate(2, 4, 4);  // empty range
  EXPECT_EQ(text_of(up), "aabcde");
  EXPECT_TRUE(logs.errors().empty());
}

TEST_F(buffer_log, rotate_refuses_ranges_outside_the_used_bytes) {
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  struct rotate_case {
    // An empty range is still refused when its source is at the size, unlike the accepted (2, 4,
    // 4) above. In the last case end - src wraps round to 3, and 1 + 3 would seem to fit in 6
    // bytes, so the source has to be compared with the end before any subtraction is relied on.
    std::uint64_t dst, src, end;
  } cases[] = {
      {0, 6, 6},     // source at the size
      {6, 0, 1},     // destination at the size
      {0, 1, 7},     // end beyond the size
      {0, 4, 2},     // source after the end
      {4, 0, 6},     // would write 4 bytes past the storage
      {5, 3, 5},     // ends one byte past the used bytes
      {huge, huge, huge},
      {1, huge, 2},
  };
  for (const auto& c : cases) {
    // Drops the message of the previous case, so that the count of one below belongs to this case
    // alone.
    logs.clear();
    buffer b(std::string_view("abcdef"));
    b.rotate(c.dst, c.src, c.end);
    EXPECT_EQ(text_of(b), "abcdef") << c.dst << ' ' << c.src << ' ' << c.end;
    EXPECT_EQ(b.capacity(), 6u);
    ASSERT_EQ(logs.errors().size(), 1u) << c.dst << ' ' << c.src << ' ' << c.end;
    EXPECT_NE(logs.errors()[0].find("unable to rotate buffer"), std::string::npos);
  }
}

TEST(buffer, own_bytes_survive_growth) {
  // Each of these reads the buffer's storage while growth gives that storage up.
  buffer appended(std::string_view("abcd"));
  // 4 + 4 bytes exceed the capacity of 4, so the source has to be copied before the old storage is
  // released.
  appended.append(appended.data(), appended.size());
  EXPECT_EQ(text_of(appended), "abcdabcd");

  buffer put(std::string_view("abcd"));
  put.put(put.data() + 1, 3, 3);
  EXPECT_EQ(text_of(put), "abcbcd");

  tracked_storage storage("wxyz");
  buffer wrapping = storage.wrap();
  wrapping.append(wrapping.data() + 2, 2);
  EXPECT_EQ(text_of(wrapping), "wxyzyz");
  EXPECT_EQ(storage.released.size(), 1u);

  // Without growth the bytes may overlap their destination.
  buffer assigned(std::string_view("abcdef"));
  assigned.assign(assigned.data() + 2, 4);
  EXPECT_EQ(text_of(assigned), "cdef");
  buffer shifted(std::string_view("abcdef"));
  // Moves "abcd" one place up over itself. A plain forward byte copy would read bytes it had just
  // written and give "aaaaaf".
  shifted.put(shifted.data(), 1, 4);
  EXPECT_EQ(text_of(shifted), "aabcdf");
}

TEST(buffer, impossible_sizes_are_clear_errors) {
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  buffer b(std::string_view("abc"));
  const std::uint8_t* before = b.data();
  EXPECT_THROW(b.capacity(huge), std::bad_alloc);
  EXPECT_THROW(b.size(huge), std::bad_alloc);
  // 3 plus the largest 64-bit value wraps to 2, which would look as if it fitted the capacity of
  // 3; the put below wraps to 1 in the same way. Such sums are expected to end in length_error,
  // while a representable size that cannot be allocated gives bad_alloc.
  EXPECT_THROW(b.append("x", huge), std::length_error);
  EXPECT_THROW(b.put("x", huge, 2), std::length_error);
  // The braces matter: with parentheses this statement would declare a variable named huge instead
  // of constructing a buffer.
  EXPECT_THROW(buffer{huge}, std::bad_alloc);
  // Nothing changed on the way out.
  EXPECT_EQ(b.data(), before);
  EXPECT_EQ(text_of(b), "abc");
  EXPECT_EQ(b.capacity(), 3u);
}

TEST(buffer, find) {
  const std::string crlf2 = "\r\n\r\n";
  struct find_case {
    std::string haystack;
    std::string pattern;
    std::uint64_t start;
    // An index from the start of the haystack, not from the start offset. An empty pattern matches
    // at the start offset itself, but only while that offset is below the size.
    std::uint64_t expected;
  } cases[] = {
      {crlf2, crlf2, 0, 0},
      {"ab" + crlf2, crlf2, 0, 2},
      {"abcdef", crlf2, 0, buffer::npos},
      {crlf2 + "ab", crlf2, 1, buffer::npos},
      {"a\x80z\x80q", "\x80q", 0, 3},
      {"abcabc", "bc", 2, 4},
      {"abc", "", 1, 1},
      {"abc", "", 3, buffer::npos},
      {"", "", 0, buffer::npos},
      {"abc", "abcd", 0, buffer::npos},
      {"abc", "c", buffer::npos, buffer::npos},
      {"abc", "c", buffer::npos - 1, buffer::npos},
  };
  for (const auto& c : cases) {
    const buffer b(std::string_view(c.haystack));
    EXPECT_EQ(b.find(c.pattern.data(), c.pattern.size(), c.start), c.expected)
        << '"' << c.haystack << "\" \"" << c.pattern << "\" " << c.start;
  }
}

TEST(buffer, equality_ignores_capacity) {
  EXPECT_EQ(buffer("ab", 2, 2), buffer("ab", 2, 10));
  EXPECT_FALSE(buffer("ab", 2, 2) == buffer("ac", 2, 2));
  EXPECT_FALSE(buffer("ab", 2, 2) == buffer("abc", 3, 3));
  // One side has no storage and the other has 16 reserved bytes; both hold zero bytes, so they are
  // equal.
  EXPECT_EQ(buffer(), buffer(16));
}

TEST(buffer, dump) {
  std::string bytes;
  // Gives 17 bytes, one full row of 16 and a second row with a single byte.
  for (char c = 0x41; c <= 0x51; ++c) bytes += c;
  const buffer b(bytes);
  std::ostringstream os;
  // Sets a base and a fill that differ from what the dump prints with, so the checks afterwards
  // show that both are put back.
  os << std::dec << std::setfill('*');
  b.dump(os);
  // Each absent byte takes three columns, so the short row is padded by 15 * 3 = 45 spaces to keep
  // the text column aligned. The three-byte dump further down needs 13 * 3 = 39.
  const std::string expected = "\n"
                               "00000000: 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50     ABCDEFGHIJKLMNOP\n"
                               "00000010: 51 " + std::string(45, ' ') + "    Q\n";
  EXPECT_EQ(os.str(), expected);
  EXPECT_EQ(os.fill(), '*');
  EXPECT_TRUE(os.flags() & std::ios::dec);

  std::ostringstream upper;
  upper << std::uppercase;
  // The explicit length is needed because the text starts with a zero byte.
  buffer(std::string_view("\x00\xff\n", 3)).dump(upper);
  EXPECT_EQ(upper.str(), "\n00000000: 00 FF 0A " + std::string(39, ' ') + "    ...\n");

  std::ostringstream empty;
  buffer().dump(empty);
  EXPECT_EQ(empty.str(), "\n");
}

TEST(base64, encodes_rfc4648_vectors) {
  struct vector_case {
    std::string plain, encoded;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="}};
  for (const auto& c : cases) {
    EXPECT_EQ(buffer(std::string_view(c.plain)).to_base64(), c.encoded);
    const buffer decoded = buffer::from_base64(c.encoded);
    EXPECT_EQ(text_of(decoded), c.plain);
    // The fill characters must not be counted as room: "Zg==" gives a capacity of 1, not 3.
    EXPECT_EQ(decoded.capacity(), decoded.size());
  }
}

TEST(base64, decoding_is_lenient) {
  struct lenient_case {
    // Characters outside the alphabet, "=" included, are dropped and the rest is read as one run.
    // "Zg==Zg==" becomes "ZgZg", a full group of three bytes: 0x66, 0x06, 0x60. In the entry with
    // \xff the literal is split because the 9 would otherwise be taken into the hex escape.
    std::string text, plain;
  } cases[] = {
      {"Zm9vYmFy\r\n", "foobar"},
      {"Zm9v YmFy", "foobar"},
      {"Zm9vYg", "foob"},            // fill missing
      {"Zm9vYg=", "foob"},
      {"Zm9vY", "foo"},              // a lone trailing character adds nothing
      {"Z", ""},
      {"====\r\n \t", ""},
      {"Zm\x80\xff" "9v", "foo"},    // bytes from 0x80 are skipped
      {"Zg==Zg==", "f\x06`"},        // "=" does not end a group
      {"-_-_", ""},                  // the URL-safe alphabet is not read
  };
  for (const auto& c : cases) {
    const buffer decoded = buffer::from_base64(c.text);
    EXPECT_EQ(text_of(decoded), c.plain) << c.text;
    if (c.plain.empty()) {
      EXPECT_EQ(decoded.data(), nullptr) << c.text;
    }
  }
}

TEST(base64, garbage_decodes_as_its_alphabet_characters_alone) {
  // Random bytes of every value: the result must equal decoding only the alphabet
  // characters, and its size follows from their count. Run under ASan, this also shows
  // that nothing is read or written outside the input and the result.
  std::mt19937 rng(1234);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int round = 0; round < 500; ++round) {
    std::string text(rng() % 70, '\0');
    // A quarter of the characters are drawn from the alphabet on purpose, so that enough survive
    // the filter to form groups. The fixed seed makes a failing round repeatable.
    for (auto& c : text) c = static_cast<char>(rng() % 4 == 0 ? alphabet[rng() % 64] : rng());
    std::string kept;
    for (char c : text)
      if (alphabet.find(c) != std::string::npos) kept += c;
    const buffer decoded = buffer::from_base64(text);
    EXPECT_EQ(decoded, buffer::from_base64(kept));
    const std::size_t m = kept.size();
    // Four characters give three bytes; a remainder of 2 gives one byte, 3 gives two, and 1 gives
    // none. With 7 kept characters the size is 3 + 2 = 5.
    EXPECT_EQ(decoded.size(), m / 4 * 3 + (m % 4 > 1 ? m % 4 - 1 : 0));
  }
}

TEST(base64, agrees_with_coreutils) {
  for (const std::size_t n : kavrone::test::peer_sizes) {
    const std::string bytes = kavrone::test::generated_bytes(n);
    const kavrone::test::temp_file plain(bytes);
    // Needs the base64 program on the machine; -w0 turns off its line breaks, which to_base64()
    // does not produce.
    const std::string reference = kavrone::test::run_peer({"base64", "-w0", plain.path()});
    const std::string ours = buffer(std::string_view(bytes)).to_base64();
    // The output is padded to whole groups of four: 4 bytes give 6 / 3 * 4 = 8 characters.
    EXPECT_EQ(ours.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(ours, reference) << n << " bytes";
    EXPECT_EQ(text_of(buffer::from_base64(reference)), bytes) << n << " bytes";

    // coreutils' own line-broken form decodes to the same bytes.
    const std::string wrapped = kavrone::test::run_peer({"base64", plain.path()});
    EXPECT_EQ(text_of(buffer::from_base64(wrapped)), bytes) << n << " bytes";
  }
}

TEST(case_insensitive_equal, folds_ascii_letters_only) {
  // Letters match when they differ only by 0x20, but that bit alone is not enough: 0xc4 and 0xe4
  // differ by it too and must stay distinct, being outside ASCII. The nine-byte pair ending in "@"
  // and "`" puts the same trap just after eight equal bytes.
  struct fold_case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"WebSocket", "websocket", true},
      {"Upgrade", "upgrade ", false},
      {"", "", true},
      {"@[`{", "@[`{", true},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are not letters
      {"[", "{", false},
      {"\xc4", "\xe4", false},
      {"TRUE", "true", true},
      // Longer than a word: equal words are skipped, then the bytes after them still count.
      {"Content-Length", "Content-length", true},
      {"Content-Length", "Content-Lengtx", false},
      {"Sec-WebSocket-Key", "sec-websocket-key", true},
      {"abcdefgh@", "abcdefgh`", false},
      {"abcdefgh", "ABCDEFGH", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kavrone::case_insensitive_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
}

}  // namespace
