// The ZIP reader over archives from outside: the input itself, and archives written here from
// the input's choices (names, contents, stored or deflated), optionally with one byte changed.
//
// Checked: nothing crashes; no extraction hands over more than the size limit or more than the
// entry's central record declares; an entry that extracts has the CRC-32 that its central record
// holds (read here by a walk of our own) and extracts the same way again; an archive written
// here, unchanged, reads back byte for byte, with later duplicates winning, and its directory
// entries and names that climb out or are absolute are never found.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kavrone/zip.h"

#include "fuzz_support.h"

namespace {

using bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t size_limit = 64 * 1024;
constexpr std::uint32_t probed_entries = 16;

std::uint32_t u16(const std::uint8_t* p) { return p[0] | p[1] << 8; }
std::uint32_t u32(const std::uint8_t* p) { return u16(p) | u16(p + 2) << 16; }

// The central records of a classic (not ZIP64) archive: CRC and declared size per entry.
struct record {
  std::uint32_t crc;
  std::uint32_t size;
};

std::vector<record> walk_directory(const std::uint8_t* data, std::size_t size) {
  std::vector<record> out;
  if (size < 22) return out;
  std::size_t end = size - 22 + 1;
  const std::size_t first = size - 22 > 0xFFFF ? size - 22 - 0xFFFF : 0;
  bool found = false;
  while (end-- > first) {
    if (u32(data + end) == 0x06054b50 && end + 22 + u16(data + end + 20) == size) {
      found = true;
      break;
    }
  }
  // A ZIP64 archive keeps its directory elsewhere; this walk leaves it alone.
  if (!found || u16(data + end + 10) == 0xFFFF || u32(data + end + 12) == 0xFFFFFFFF ||
      u32(data + end + 16) == 0xFFFFFFFF) {
    return out;
  }
  const std::uint64_t count = u16(data + end + 10);
  std::uint64_t at = u32(data + end + 16);
  for (std::uint64_t i = 0; i < count && at + 46 <= size; ++i) {
    const std::uint8_t* p = data + at;
    if (u32(p) != 0x02014b50) break;
    out.push_back({u32(p + 16), u32(p + 24)});
    at += 46 + u16(p + 28) + u16(p + 30) + u16(p + 32);
  }
  return out;
}

void check_any_archive(const std::uint8_t* data, std::size_t size) {
  kavrone::zip_limits limits;
  limits.max_entry_size = size_limit;
  const auto reader = kavrone::zip::create(data, size, limits);
  const std::vector<record> records = walk_directory(data, size);
  for (std::uint32_t index = 0; index < probed_entries; ++index) {
    bytes first;
    const bool ok = reader->extract(index, [&](const std::uint8_t* p, std::size_t n) {
      require(n > 0);
      first.insert(first.end(), p, p + n);
      require(first.size() <= size_limit);
    });
    if (index < records.size()) require(first.size() <= records[index].size || records[index].size == 0xFFFFFFFF);
    if (!ok) continue;
    if (index < records.size() && records[index].size != 0xFFFFFFFF) {
      require(crc32(0, first.data(), static_cast<uInt>(first.size())) == records[index].crc);
      require(first.size() == records[index].size);
    }
    bytes again;
    require(reader->extract(index, [&](const std::uint8_t* p, std::size_t n) { again.insert(again.end(), p, p + n); }));
    require(again == first);
  }
}

struct written_entry {
  std::string name;
  bytes content;
};

void put16(bytes& out, std::uint32_t v) { out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); }
void put32(bytes& out, std::uint32_t v) { put16(out, v & 0xFFFF), put16(out, v >> 16); }

bytes deflate_raw(const bytes& in, int level) {
  z_stream s{};
  if (deflateInit2(&s, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  bytes out(deflateBound(&s, static_cast<uLong>(in.size())));
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  require(deflate(&s, Z_FINISH) == Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// Writes an archive of up to four entries chosen by the input and checks that it reads back.
void check_written_archive(fuzz::bytes_reader& in) {
  static const char* const parts[] = {"a", "b", "dir/", "..", "/", "\\", "C:", "x.txt", ".", "sub/"};
  std::vector<written_entry> entries;
  bytes archive, central;
  const std::uint32_t count = 1 + in.pick(4);
  for (std::uint32_t i = 0; i < count; ++i) {
    written_entry e;
    for (std::uint32_t n = 1 + in.pick(3); n > 0; --n) e.name += parts[in.pick(10)];
    const std::size_t length = in.pick(4) == 0 ? 0 : in.byte() * (1 + in.pick(16));
    const std::size_t period = 1 + in.pick(3) * 50;  // 1, 51 or 101: from one byte repeated to a wider mix
    for (std::size_t k = 0; k < length; ++k) e.content.push_back(static_cast<std::uint8_t>(k % period));
    const bool deflated = in.pick(2) == 1;
    const bytes stored = deflated ? deflate_raw(e.content, in.pick(10)) : e.content;
    const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, e.content.data(), static_cast<uInt>(e.content.size())));
    const std::uint32_t offset = static_cast<std::uint32_t>(archive.size());
    for (bytes* out : {&archive, &central}) {
      const bool is_central = out == &central;
      put32(*out, is_central ? 0x02014b50 : 0x04034b50);
      if (is_central) put16(*out, 20);
      put16(*out, 20), put16(*out, 0), put16(*out, deflated ? 8 : 0), put16(*out, 0), put16(*out, 0);
      put32(*out, crc), put32(*out, static_cast<std::uint32_t>(stored.size()));
      put32(*out, static_cast<std::uint32_t>(e.content.size()));
      put16(*out, static_cast<std::uint32_t>(e.name.size())), put16(*out, 0);
      if (is_central) put16(*out, 0), put16(*out, 0), put16(*out, 0), put32(*out, 0), put32(*out, offset);
      out->insert(out->end(), e.name.begin(), e.name.end());
      if (!is_central) out->insert(out->end(), stored.begin(), stored.end());
    }
    entries.push_back(std::move(e));
  }
  const std::uint32_t central_at = static_cast<std::uint32_t>(archive.size());
  archive.insert(archive.end(), central.begin(), central.end());
  put32(archive, 0x06054b50), put16(archive, 0), put16(archive, 0), put16(archive, count), put16(archive, count);
  put32(archive, static_cast<std::uint32_t>(central.size())), put32(archive, central_at), put16(archive, 0);

  const bool damaged = in.pick(2) == 1;
  if (damaged) {
    const std::size_t high = in.byte();
    const std::size_t at = (high << 8 | in.byte()) % archive.size();
    archive[at] ^= static_cast<std::uint8_t>(1 + in.pick(255));
  }
  check_any_archive(archive.data(), archive.size());
  if (damaged) return;

  const auto reader = kavrone::zip::create(archive.data(), archive.size());
  std::map<std::string, std::uint32_t> expected;  // the later duplicate wins
  for (std::uint32_t i = 0; i < count; ++i) expected["/" + entries[i].name] = i;
  for (const auto& [path, i] : expected) {
    const std::string& name = entries[i].name;
    bool safe = name.back() != '/' && name.front() != '/' && name.front() != '\\' && name.find(':') != 1;
    std::size_t start = 0;
    while (safe && start <= name.size()) {
      std::size_t end = name.find_first_of("/\\", start);
      if (end == std::string::npos) end = name.size();
      if (name.compare(start, end - start, "..") == 0) safe = false;
      start = end + 1;
    }
    std::uint32_t index = UINT32_MAX;
    require(reader->find(path, index) == safe);
    if (!safe) continue;
    require(index == i);
    bytes got;
    require(reader->extract(index, [&](const std::uint8_t* p, std::size_t n) { got.insert(got.end(), p, p + n); }));
    require(got == entries[i].content);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0 && data[0] % 2 == 1) {
    fuzz::bytes_reader in(data + 1, size - 1);
    check_written_archive(in);
  } else {
    check_any_archive(size > 0 ? data + 1 : data, size > 0 ? size - 1 : 0);
  }
  return 0;
}
