// The ZIP reader against archives made by Debian's `zip` and by Python's zipfile, and against
// those archives damaged in the ways outside input can be.

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kavrone/zip.h"
#include "peer_process.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

using kavrone::test::temp_dir;
constexpr const char* folder_prefix = "kzip_test.";

// Creates the parent folders first, since sample names such as assets/js/app.js lie several levels
// below the root.
void write_file(const fs::path& p, const bytes& content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

// A file that is missing or cannot be opened gives an empty vector and no error, so tests assert
// that the archive is not empty before using it.
bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

// The standard fixes the sequence mt19937 yields for a given seed, so the same n and seed give the
// same bytes on each run. The cast keeps the low 8 bits of each draw.
bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

// Content that spans several output pieces and compresses well, so that both the inflate loop
// and the piece boundaries are exercised.
bytes repetitive_bytes(std::size_t n) {
  bytes out(n);
  // The phrase is 18 characters long with its newline, so i % 18 cycles through it and stops short
  // of the literal's terminating zero.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>("olvane zip reader\n"[i % 18]);
  return out;
}

// What one extraction delivered. The content is kept even when ok is false, which lets tests check
// how much came out before a failure; calls counts the pieces handed to the callback.
struct extraction {
  bool ok = false;
  bytes content;
  std::size_t calls = 0;
};

extraction extract(kavrone::zip& reader, std::uint32_t index) {
  extraction result;
  result.ok = reader.extract(index, [&](const std::uint8_t* p, std::size_t n) {
    ++result.calls;
    result.content.insert(result.content.end(), p, p + n);
  });
  return result;
}

// The offset of the central directory record of `name`.
std::size_t central_record(const bytes& archive, const std::string& name) {
  // Tries each offset for a record signature instead of starting from the end record. The fixed
  // part of a central record is 46 bytes, so the bound keeps the reads of the name length at 28
  // and 29 inside the archive. With duplicate names the first record is the one returned.
  for (std::size_t at = 0; at + 46 <= archive.size(); ++at) {
    if (std::memcmp(&archive[at], "PK\1\2", 4) != 0) continue;
    const std::size_t name_size = archive[at + 28] | archive[at + 29] << 8;
    if (at + 46 + name_size <= archive.size() &&
        std::string(reinterpret_cast<const char*>(&archive[at + 46]), name_size) == name) {
      return at;
    }
  }
  // This failure is not fatal: the caller carries on with offset 0, and the test is still reported
  // as failed.
  ADD_FAILURE() << "no central record for " << name;
  return 0;
}

// Overwrites four bytes in place, lowest first, as ZIP stores integers: 0xDEADBEEF becomes EF BE
// AD DE. The bounds are not checked, so at + 3 must lie inside the archive.
void put_u32(bytes& archive, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) archive[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t get_u32(const bytes& archive, std::size_t at) {
  // Only the top byte needs the cast: the bytes promote to int, and a shift by 24 could reach the
  // sign bit.
  return archive[at] | archive[at + 1] << 8 | archive[at + 2] << 16 | std::uint32_t(archive[at + 3]) << 24;
}

// Where an entry's data begins, read from its local header.
std::size_t data_offset(const bytes& archive, const std::string& name) {
  // Offset 42 of a central record holds the position of the entry's local header.
  const std::size_t local = get_u32(archive, central_record(archive, name) + 42);
  // The lengths of the name and the extra field come from the local header, after whose 30 fixed
  // bytes they lie, because the central record's extra field may have a different length.
  return local + 30 + (archive[local + 26] | archive[local + 27] << 8) + (archive[local + 28] | archive[local + 29] << 8);
}

// Built on the first call and then shared, so archives are made from and compared with the same
// bytes. Random noise hardly compresses, while the repeated phrase does, and the empty file covers
// an entry with no output.
const std::map<std::string, bytes>& sample_tree() {
  static const std::map<std::string, bytes> tree = {
      {"index.html", text("<html><body>hello</body></html>\n")},
      {"empty.txt", {}},
      {"assets/js/app.js", repetitive_bytes(300 * 1024)},
      {"assets/img/noise.bin", random_bytes(200 * 1024, 7)},
      {"assets/deep/er/still/leaf.txt", text("leaf")},
  };
  return tree;
}

// Checks that each file in the tree is found and extracts to the expected bytes; extra entries in
// the archive go unnoticed. A failed ASSERT leaves only this helper, and the calling test goes on.
void expect_tree(kavrone::zip& reader, const std::map<std::string, bytes>& tree) {
  for (const auto& [name, content] : tree) {
    SCOPED_TRACE(name);
    std::uint32_t index = 0;
    ASSERT_TRUE(reader.find("/" + name, index));
    const extraction got = extract(reader, index);
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.content, content);
    if (content.empty()) {
      EXPECT_EQ(got.calls, 0u);
    }
    // A failed find must leave its output argument alone, which the sentinel value shows.
    std::uint32_t untouched = 12345;
    EXPECT_FALSE(reader.find(name, untouched)) << "found without the leading /";
    EXPECT_EQ(untouched, 12345u);
  }
}

// Runs `zip` in a folder holding `tree`; the options choose stored (-0) or deflated (-9).
bytes zip_with_tool(const std::map<std::string, bytes>& tree, const std::string& options) {
  temp_dir dir(folder_prefix);
  const fs::path root = dir.path();
  for (const auto& [name, content] : tree) write_file(root / "in" / name, content);
  // Running inside the in folder makes the stored names relative to it, and writing out.zip beside
  // that folder keeps the archive from including itself.
  const std::string command = "cd '" + (root / "in").string() + "' && zip -q -r " + options + " '" +
                              (root / "out.zip").string() + "' .";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return read_file(root / "out.zip");
}

// Runs a python3 program that writes the archive to the path in sys.argv[1].
bytes zip_with_python(const std::string& program) {
  temp_dir dir(folder_prefix);
  const fs::path root = dir.path();
  write_file(root / "make.py", text(program));
  const std::string command = "python3 '" + (root / "make.py").string() + "' '" + (root / "out.zip").string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return read_file(root / "out.zip");
}

TEST(zip, reads_archives_of_the_zip_tool) {
  for (const std::string options : {"-0", "-9", "-1 -D"}) {
    SCOPED_TRACE(options);
    const bytes archive = zip_with_tool(sample_tree(), options);
    ASSERT_FALSE(archive.empty());
    const auto reader = kavrone::zip::create(archive.data(), archive.size());
    expect_tree(*reader, sample_tree());
    std::uint32_t index = 0;
    // With -D zip writes no directory entries, so only the other two runs can show that the reader
    // passes over them.
    if (options != "-1 -D") {
      EXPECT_FALSE(reader->find("/assets/", index)) << "directory entries are not files";
      EXPECT_FALSE(reader->find("/assets", index));
    }
    EXPECT_FALSE(reader->find("/INDEX.HTML", index)) << "paths compare exactly";
  }
}

constexpr const char* python_archive = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('stored.txt', b'stored bytes', compress_type=zipfile.ZIP_STORED)
    z.writestr('deflated.txt', b'deflated ' * 5000, compress_type=zipfile.ZIP_DEFLATED)
    z.writestr('empty', b'', compress_type=zipfile.ZIP_DEFLATED)
    z.writestr('a/b/c/nested.bin', bytes(range(256)) * 3, compress_type=zipfile.ZIP_DEFLATED)
    z.writestr(zipfile.ZipInfo('folder/'), b'')
    z.writestr('dup.txt', b'first', compress_type=zipfile.ZIP_STORED)
    z.writestr('dup.txt', b'second wins', compress_type=zipfile.ZIP_DEFLATED)
    for name in ['../evil.txt', '/etc/absolute', 'a/../../climb', 'C:/drive', 'win\\..\\up']:
        z.writestr(zipfile.ZipInfo(name), b'unsafe')
    z.writestr('dots..name/ok..txt', b'dots in a name are fine')
)";

TEST(zip, reads_archives_of_python_zipfile) {
  // Python only warns about the second dup.txt and writes both entries, so the script still exits
  // with 0. The expected tree holds the later content.
  const bytes archive = zip_with_python(python_archive);
  ASSERT_FALSE(archive.empty());
  const auto reader = kavrone::zip::create(archive.data(), archive.size());
  bytes nested;
  for (int i = 0; i < 3; ++i)
    for (int b = 0; b < 256; ++b) nested.push_back(static_cast<std::uint8_t>(b));
  bytes deflated;
  for (int i = 0; i < 5000; ++i) deflated.insert(deflated.end(), {'d', 'e', 'f', 'l', 'a', 't', 'e', 'd', ' '});
  expect_tree(*reader, {{"stored.txt", text("stored bytes")},
                        {"deflated.txt", deflated},
                        {"empty", {}},
                        {"a/b/c/nested.bin", nested},
                        {"dup.txt", text("second wins")},
                        {"dots..name/ok..txt", text("dots in a name are fine")}});
  std::uint32_t index = 0;
  // Each path is the stored name with a slash in front, so '/etc/absolute' is looked up as
  // //etc/absolute. A miss therefore means the entry was left out, not that the lookup was spelled
  // differently.
  for (const char* path : {"/folder/", "/folder", "/../evil.txt", "//etc/absolute", "/a/../../climb", "/C:/drive",
                           "/win\\..\\up"}) {
    EXPECT_FALSE(reader->find(path, index)) << path;
  }
}

TEST(zip, input_that_is_no_archive_finds_nothing) {
  const bytes archive = zip_with_tool(sample_tree(), "-9");
  // Every way of cutting the archive short loses its end record or a part that the directory
  // points at; none may crash, and none may yield content that does not check out.
  std::vector<bytes> inputs = {{}, text("not a zip archive at all"), bytes(22, 0), random_bytes(4096, 3)};
  // An end record without a comment is 22 bytes: the first cut leaves it one byte short and the
  // second removes it whole. Thirty bytes is just the fixed part of the first local header.
  for (std::size_t keep : {archive.size() - 1, archive.size() - 22, archive.size() / 2, std::size_t{30}})
    inputs.emplace_back(archive.begin(), archive.begin() + static_cast<std::ptrdiff_t>(keep));
  for (const bytes& input : inputs) {
    const auto reader = kavrone::zip::create(input.data(), input.size());
    std::uint32_t index = 0;
    EXPECT_FALSE(reader->find("/index.html", index)) << input.size();
    EXPECT_FALSE(extract(*reader, 0).ok);
  }
  std::uint32_t index = 0;
  // A null pointer must count as no archive even when the length given is not zero.
  EXPECT_FALSE(kavrone::zip::create(nullptr, 100)->find("/index.html", index));
}

TEST(zip, damaged_entries_fail_cleanly) {
  const std::string program = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('s', b'stored content here', compress_type=zipfile.ZIP_STORED)
    z.writestr('d', b'deflated content ' * 1000, compress_type=zipfile.ZIP_DEFLATED)
)";
  const bytes original = zip_with_python(program);
  // One way to damage an entry. The lambdas capture nothing, so they convert to a plain function
  // pointer, and each finds its offsets in the copy it is given.
  struct damage {
    const char* what;
    const char* name;
    void (*apply)(bytes&, const std::string&);
  };
  // Offsets within the central record: 8 flags, 10 method, 16 CRC, 20 compressed size, 24
  // uncompressed size, 42 local header position. Entry d holds 17 * 1000 = 17000 bytes, so a
  // declared 17001 is one too many and 100 far too few.
  const damage cases[] = {
      {"bad crc", "s", [](bytes& a, const std::string& n) { put_u32(a, central_record(a, n) + 16, 0xDEADBEEF); }},
      {"bad crc", "d", [](bytes& a, const std::string& n) { put_u32(a, central_record(a, n) + 16, 0xDEADBEEF); }},
      {"changed stored byte", "s", [](bytes& a, const std::string& n) { a[data_offset(a, n) + 3] ^= 1; }},
      {"corrupt deflate", "d", [](bytes& a, const std::string& n) { a[data_offset(a, n)] ^= 0xFF; }},
      {"huge size", "d", [](bytes& a, const std::string& n) { put_u32(a, central_record(a, n) + 24, 0xFFFFFFF0); }},
      {"huge size", "s",
       [](bytes& a, const std::string& n) {
         // A stored entry has equal compressed and uncompressed sizes, so both are changed to keep
         // them in agreement. 0xFFFFFFF0 stays below 0xFFFFFFFF, which would mark a ZIP64 value.
         put_u32(a, central_record(a, n) + 20, 0xFFFFFFF0);
         put_u32(a, central_record(a, n) + 24, 0xFFFFFFF0);
       }},
      {"size below content", "d", [](bytes& a, const std::string& n) { put_u32(a, central_record(a, n) + 24, 100); }},
      {"size above content", "d", [](bytes& a, const std::string& n) { put_u32(a, central_record(a, n) + 24, 17001); }},
      {"compressed data past the end", "d",
       [](bytes& a, const std::string& n) { put_u32(a, central_record(a, n) + 20, 0x7FFFFFFF); }},
      {"deflate cut short", "d", [](bytes& a, const std::string& n) { put_u32(a, central_record(a, n) + 20, 10); }},
      {"local header outside", "s", [](bytes& a, const std::string& n) { put_u32(a, central_record(a, n) + 42, 0xFFFFFF); }},
      {"local header misplaced", "d", [](bytes& a, const std::string& n) { put_u32(a, central_record(a, n) + 42, 1); }},
      {"encrypted", "s", [](bytes& a, const std::string& n) { a[central_record(a, n) + 8] |= 1; }},
      {"unknown method", "s", [](bytes& a, const std::string& n) { a[central_record(a, n) + 10] = 12; }},
  };
  for (const damage& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " in " + c.name);
    // A fresh copy for each case keeps the damage from piling up.
    bytes archive = original;
    c.apply(archive, c.name);
    const auto reader = kavrone::zip::create(archive.data(), archive.size());
    std::uint32_t index = 0;
    // The name in the directory is intact, so the entry must still be found; the damage has to
    // show up in extract.
    ASSERT_TRUE(reader->find(std::string("/") + c.name, index));
    const extraction got = extract(*reader, index);
    EXPECT_FALSE(got.ok);
    // Read after the damage, so this is the altered size: for "size below content" at most 100
    // bytes may have reached the callback before the failure.
    const std::uint32_t declared = get_u32(archive, central_record(archive, c.name) + 24);
    EXPECT_LE(got.content.size(), declared) << "more output than the entry declares";
  }
}

TEST(zip, size_limit_and_index_bounds) {
  const bytes archive = zip_with_tool(sample_tree(), "-9");
  kavrone::zip_limits limits;
  // index.html is 32 bytes and passes, while app.js unpacks to 307200 and is refused.
  limits.max_entry_size = 1000;
  const auto reader = kavrone::zip::create(archive.data(), archive.size(), limits);
  std::uint32_t small = 0, large = 0;
  ASSERT_TRUE(reader->find("/index.html", small));
  ASSERT_TRUE(reader->find("/assets/js/app.js", large));
  EXPECT_TRUE(extract(*reader, small).ok);
  const extraction refused = extract(*reader, large);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.calls, 0u) << "refused before any output";
  // Both indexes lie beyond the last entry; the largest 32-bit value would also reveal a bounds
  // check that wraps around.
  EXPECT_FALSE(extract(*reader, 5000).ok);
  EXPECT_FALSE(extract(*reader, UINT32_MAX).ok);

  // Restores the default entry size, so that only the entry count can cause the refusal. The
  // tree's five files already exceed a limit of 2.
  limits = {};
  limits.max_entries = 2;
  EXPECT_FALSE(kavrone::zip::create(archive.data(), archive.size(), limits)->find("/index.html", small))
      << "an archive with more entries than allowed is not opened";
}

// A ZIP64 archive: the 32-bit size and offset fields are saturated and the real values live in
// the extra field and the ZIP64 end records. Built here, since neither tool writes one for small
// files.
TEST(zip, reads_zip64_records) {
  const bytes content = text("zip64 content");
  const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, content.data(), static_cast<uInt>(content.size())));
  const std::string name = "big.txt";
  bytes a;
  // The helpers append fields lowest byte first, so 0x04034b50 comes out as 50 4B 03 04. The comma
  // operator runs left to right, which keeps the fields in the order written.
  auto u16 = [&](std::uint16_t v) { a.insert(a.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); };
  auto u32 = [&](std::uint32_t v) { u16(std::uint16_t(v)), u16(std::uint16_t(v >> 16)); };
  auto u64 = [&](std::uint64_t v) { u32(std::uint32_t(v)), u32(std::uint32_t(v >> 32)); };
  auto str = [&](const std::string& s) { a.insert(a.end(), s.begin(), s.end()); };
  // local header
  u32(0x04034b50), u16(45), u16(0), u16(0), u16(0), u16(0), u32(crc), u32(0xFFFFFFFF), u32(0xFFFFFFFF);
  // The 20 bytes of extra field are a 4-byte header (id 1, length 16) and two 64-bit sizes, equal
  // because the content is stored.
  u16(std::uint16_t(name.size())), u16(20), str(name), u16(1), u16(16), u64(content.size()), u64(content.size());
  a.insert(a.end(), content.begin(), content.end());
  // The directory starts at 30 + 7 + 20 + 13 = 70: header, name, extra field and content.
  const std::size_t central = a.size();
  u32(0x02014b50), u16(45), u16(45), u16(0), u16(0), u16(0), u16(0), u32(crc), u32(0xFFFFFFFF), u32(0xFFFFFFFF);
  u16(std::uint16_t(name.size())), u16(28), u16(0), u16(0), u16(0), u32(0), u32(0xFFFFFFFF), str(name);
  // The values follow in fixed order: uncompressed size, compressed size, then local header
  // offset, here 0. With the 4-byte header they make the 28 bytes declared above.
  u16(1), u16(24), u64(content.size()), u64(content.size()), u64(0);
  const std::size_t central_size = a.size() - central;
  const std::size_t end64 = a.size();
  // The 44 counts what follows the signature and this size field itself: 2 + 2 + 4 + 4 + 4 * 8.
  u32(0x06064b50), u64(44), u16(45), u16(45), u32(0), u32(0), u64(1), u64(1), u64(central_size), u64(central);
  // The locator gives the position of the ZIP64 end record, so end64 has to be taken before that
  // record is appended.
  u32(0x07064b50), u32(0), u64(end64), u32(1);
  // The saturated counts, size and offset send the reader to the ZIP64 end record for the real
  // values.
  u32(0x06054b50), u16(0), u16(0), u16(0xFFFF), u16(0xFFFF), u32(0xFFFFFFFF), u32(0xFFFFFFFF), u16(0);

  const auto reader = kavrone::zip::create(a.data(), a.size());
  expect_tree(*reader, {{name, content}});

  // The ZIP64 field missing where a saturated field needs it: the archive is refused.
  bytes broken = a;
  // This is the low byte of the extra field's id, at 70 + 46 + 7 = 123. The id turns from 1 into
  // 0x99 while the length stays right, so the field can still be stepped over but no longer
  // supplies the 64-bit values.
  broken[central + 46 + name.size()] = 0x99;
  std::uint32_t index = 0;
  EXPECT_FALSE(kavrone::zip::create(broken.data(), broken.size())->find("/" + name, index));
}

}  // namespace
