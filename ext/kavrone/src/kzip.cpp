#include "kavrone/zip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kavrone {
namespace {

constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::uint32_t zip64_end_signature = 0x06064b50;
constexpr std::uint32_t zip64_locator_signature = 0x07064b50;
constexpr std::uint32_t central_signature = 0x02014b50;
constexpr std::uint32_t local_signature = 0x04034b50;

constexpr std::size_t end_record_size = 22;
constexpr std::size_t zip64_locator_size = 20;
constexpr std::size_t zip64_end_record_size = 56;
constexpr std::size_t central_header_size = 46;
constexpr std::size_t local_header_size = 30;
constexpr std::size_t max_comment_size = 0xFFFF;

constexpr std::uint16_t method_stored = 0;
constexpr std::uint16_t method_deflate = 8;
constexpr std::uint16_t flag_encrypted = 0x0001;
constexpr std::uint16_t zip64_extra_id = 0x0001;

// Small enough to stay in cache, large enough that a big entry takes few handler calls.
constexpr std::size_t piece_size = 64 * 1024;

// Bounds-checked little-endian reads over the archive; every read of outside data goes through
// here, so a declared offset or size can never lead outside the bytes given.
class bytes_view {
public:
  bytes_view(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::size_t size() const { return size_; }
  const std::uint8_t* data() const { return data_; }
  bool has(std::uint64_t at, std::uint64_t n) const { return at <= size_ && n <= size_ - at; }

  std::uint16_t u16(std::size_t at) const { return std::uint16_t(data_[at] | data_[at + 1] << 8); }
  std::uint32_t u32(std::size_t at) const { return std::uint32_t(u16(at)) | std::uint32_t(u16(at + 2)) << 16; }
  std::uint64_t u64(std::size_t at) const { return std::uint64_t(u32(at)) | std::uint64_t(u32(at + 4)) << 32; }

private:
  const std::uint8_t* data_;
  std::size_t size_;
};

struct entry_info {
  std::string name;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint64_t local_offset = 0;
  std::uint32_t crc = 0;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  zip::kind_t kind = zip::kind_t::file;
};

constexpr std::uint8_t made_on_unix = 3;
constexpr std::uint32_t dos_directory_bit = 0x10;

// The kind an entry's record declares: its Unix file type when it was made on Unix and has one,
// else the directory marks.
zip::kind_t kind_of(std::string_view name, std::uint8_t made_on, std::uint32_t external) {
  // Some writers give a Unix entry its permission bits only, no file type: that reads as what
  // the name and the directory bit say.
  const std::uint32_t mode = external >> 16;
  if (made_on == made_on_unix && (mode & 0170000) != 0) {
    switch (mode & 0170000) {
      case 0100000: return zip::kind_t::file;
      case 0040000: return zip::kind_t::directory;
      case 0120000: return zip::kind_t::link;
      default: return zip::kind_t::other;
    }
  }
  if ((!name.empty() && name.back() == '/') || (external & dos_directory_bit)) return zip::kind_t::directory;
  return zip::kind_t::file;
}

// A name that could climb out of the folder it is unpacked into, or that a file system would
// read as absolute, is refused even though the index matches exactly: whoever joins the path
// to a folder later must not be handed a way out.
bool safe_name(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  if (name.front() == '/' || name.front() == '\\') return false;
  if (name.size() >= 2 && name[1] == ':') return false;  // a drive letter
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view segment = name.substr(start, end - start);
    if (segment == "..") return false;
    start = end + 1;
  }
  return true;
}

// Where the central directory lies and how many entries it declares.
struct directory_location {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t entries = 0;
};

bool locate_directory(const bytes_view& in, directory_location& out) {
  if (in.size() < end_record_size) return false;
  // The end record sits at the very end unless a comment follows it; the last candidate whose
  // comment length reaches exactly to the end is the real one, so a signature inside the
  // comment cannot mislead.
  const std::size_t last = in.size() - end_record_size;
  const std::size_t first = last > max_comment_size ? last - max_comment_size : 0;
  std::size_t at = last + 1;
  bool found = false;
  while (at-- > first) {
    if (in.u32(at) == end_signature && at + end_record_size + in.u16(at + 20) == in.size()) {
      found = true;
      break;
    }
  }
  if (!found) return false;
  // Archives split over several disks are not read.
  if (in.u16(at + 4) != 0 || in.u16(at + 6) != 0) return false;
  out.entries = in.u16(at + 10);
  out.size = in.u32(at + 12);
  out.offset = in.u32(at + 16);
  if (in.u16(at + 10) == 0xFFFF || out.size == 0xFFFFFFFF || out.offset == 0xFFFFFFFF) {
    if (at < zip64_locator_size) return false;
    const std::size_t locator = at - zip64_locator_size;
    if (in.u32(locator) != zip64_locator_signature) return false;
    const std::uint64_t record = in.u64(locator + 8);
    if (!in.has(record, zip64_end_record_size) || in.u32(record) != zip64_end_signature) return false;
    out.entries = in.u64(record + 32);
    out.size = in.u64(record + 40);
    out.offset = in.u64(record + 48);
  }
  return in.has(out.offset, out.size);
}

// Replaces the 32-bit fields that are saturated with their 64-bit values from the ZIP64 extra
// field, which holds only those, in this order.
bool apply_zip64_extra(const bytes_view& in, std::size_t extra, std::size_t extra_size, entry_info& e,
                       bool need_size, bool need_compressed, bool need_offset) {
  std::size_t at = extra;
  const std::size_t end = extra + extra_size;
  while (at + 4 <= end) {
    const std::uint16_t id = in.u16(at);
    const std::size_t length = in.u16(at + 2);
    at += 4;
    if (length > end - at) return false;
    if (id == zip64_extra_id) {
      std::size_t field = at;
      const auto take = [&](std::uint64_t& value) {
        if (field + 8 > at + length) return false;
        value = in.u64(field);
        field += 8;
        return true;
      };
      if (need_size && !take(e.size)) return false;
      if (need_compressed && !take(e.compressed_size)) return false;
      if (need_offset && !take(e.local_offset)) return false;
      return true;
    }
    at += length;
  }
  return !(need_size || need_compressed || need_offset);
}

class zip_impl final : public zip {
public:
  zip_impl(const void* bytes, std::size_t size, const zip_limits& limits)
      : in_(static_cast<const std::uint8_t*>(bytes), bytes ? size : 0), limits_(limits) {
    if (!read_directory()) {
      entries_.clear();
      index_.clear();
    }
  }

  bool find(const std::string& path, std::uint32_t& index) const override {
    const auto found = index_.find(path);
    if (found == index_.end()) return false;
    index = found->second;
    return true;
  }

  std::vector<entry> entries() const override {
    std::vector<entry> listed;
    listed.reserve(entries_.size());
    for (const auto& e : entries_) {
      const bool directory = e.kind == kind_t::directory || (!e.name.empty() && e.name.back() == '/');
      listed.push_back({e.name, directory ? kind_t::directory : e.kind, e.size, safe_name(e.name)});
    }
    return listed;
  }

  bool extract(std::uint32_t index, content_handler handler) override {
    handler_ = std::move(handler);
    const bool ok = index < entries_.size() && extract_entry(entries_[index]);
    handler_ = nullptr;
    return ok;
  }

private:
  bool read_directory() {
    directory_location where;
    if (!locate_directory(in_, where)) return false;
    // Each entry takes at least a fixed header, so the declared count cannot make us reserve
    // more than the directory's bytes could hold.
    if (where.entries > limits_.max_entries || where.entries > where.size / central_header_size) return false;
    entries_.reserve(static_cast<std::size_t>(where.entries));
    std::uint64_t at = where.offset;
    const std::uint64_t end = where.offset + where.size;
    for (std::uint64_t n = 0; n < where.entries; ++n) {
      if (at > end || end - at < central_header_size) return false;
      const auto p = static_cast<std::size_t>(at);
      if (in_.u32(p) != central_signature) return false;
      const std::size_t name_size = in_.u16(p + 28);
      const std::size_t extra_size = in_.u16(p + 30);
      const std::size_t comment_size = in_.u16(p + 32);
      const std::uint64_t record_size = central_header_size + name_size + extra_size + comment_size;
      if (end - at < record_size) return false;

      entry_info e;
      e.flags = in_.u16(p + 8);
      e.method = in_.u16(p + 10);
      e.crc = in_.u32(p + 16);
      e.compressed_size = in_.u32(p + 20);
      e.size = in_.u32(p + 24);
      e.local_offset = in_.u32(p + 42);
      e.name.assign(reinterpret_cast<const char*>(in_.data() + p + central_header_size), name_size);
      e.kind = kind_of(e.name, static_cast<std::uint8_t>(in_.u16(p + 4) >> 8), in_.u32(p + 38));
      const bool need_size = e.size == 0xFFFFFFFF;
      const bool need_compressed = e.compressed_size == 0xFFFFFFFF;
      const bool need_offset = e.local_offset == 0xFFFFFFFF;
      if (need_size || need_compressed || need_offset) {
        if (!apply_zip64_extra(in_, p + central_header_size + name_size, extra_size, e, need_size,
                               need_compressed, need_offset)) {
          return false;
        }
      }
      at += record_size;

      const auto number = static_cast<std::uint32_t>(entries_.size());
      const bool directory = !e.name.empty() && e.name.back() == '/';
      if (!directory && safe_name(e.name)) index_.insert_or_assign("/" + e.name, number);
      entries_.push_back(std::move(e));
    }
    return true;
  }

  bool extract_entry(const entry_info& e) {
    if (e.flags & flag_encrypted) return false;
    if (e.size > limits_.max_entry_size) return false;
    if (!in_.has(e.local_offset, local_header_size)) return false;
    const auto local = static_cast<std::size_t>(e.local_offset);
    if (in_.u32(local) != local_signature) return false;
    const std::uint64_t data_at =
        e.local_offset + local_header_size + in_.u16(local + 26) + in_.u16(local + 28);
    if (!in_.has(data_at, e.compressed_size)) return false;
    const std::uint8_t* data = in_.data() + data_at;
    const auto data_size = static_cast<std::size_t>(e.compressed_size);

    crc_ = crc32(0L, Z_NULL, 0);
    bool ok = false;
    if (e.method == method_stored) {
      ok = e.compressed_size == e.size && copy(data, data_size);
    } else if (e.method == method_deflate) {
      // Some writers mark an empty entry deflated yet store no stream at all.
      ok = (data_size == 0 && e.size == 0) || inflate_raw(data, data_size, e.size);
    }
    return ok && crc_ == e.crc;
  }

  bool copy(const std::uint8_t* data, std::size_t size) {
    for (std::size_t at = 0; at < size; at += piece_size) deliver(data + at, std::min(piece_size, size - at));
    return true;
  }

  // Inflates the raw deflate stream into exactly `expected` bytes: more output than declared,
  // a stream that ends early or never ends, or one that needs input past the entry fails.
  bool inflate_raw(const std::uint8_t* data, std::size_t size, std::uint64_t expected) {
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return false;
    const std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, inflateEnd);
    std::vector<std::uint8_t> out(piece_size);
    std::size_t consumed = 0;
    std::uint64_t produced = 0;
    for (;;) {
      if (stream.avail_in == 0 && consumed < size) {
        const std::size_t take = std::min<std::size_t>(size - consumed, 1u << 30);
        stream.next_in = const_cast<Bytef*>(data + consumed);
        stream.avail_in = static_cast<uInt>(take);
        consumed += take;
      }
      stream.next_out = out.data();
      stream.avail_out = static_cast<uInt>(out.size());
      const int status = inflate(&stream, Z_NO_FLUSH);
      if (status != Z_OK && status != Z_STREAM_END) return false;  // Z_BUF_ERROR: no progress
      const std::size_t got = out.size() - stream.avail_out;
      if (got > expected - produced) return false;
      produced += got;
      if (got != 0) deliver(out.data(), got);
      if (status == Z_STREAM_END) return produced == expected;
    }
  }

  void deliver(const std::uint8_t* bytes, std::size_t size) {
    crc_ = crc32(crc_, bytes, static_cast<uInt>(size));
    if (handler_) handler_(bytes, size);
  }

  bytes_view in_;
  zip_limits limits_;
  std::vector<entry_info> entries_;
  std::unordered_map<std::string, std::uint32_t> index_;
  content_handler handler_;
  uLong crc_ = 0;
};

}  // namespace

std::shared_ptr<zip> zip::create(const void* bytes, std::size_t size) { return create(bytes, size, zip_limits{}); }

std::shared_ptr<zip> zip::create(const void* bytes, std::size_t size, const zip_limits& limits) {
  return std::make_shared<zip_impl>(bytes, size, limits);
}

}  // namespace kavrone
