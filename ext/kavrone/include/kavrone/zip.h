#pragma once
// A reader of ZIP archives held in memory: the file entries indexed by path when the reader is
// made, and an entry's content handed over in pieces through a callback.
//
// The archive is outside input: every offset and size it declares is checked against the bytes
// given, an entry inflates to no more than it declares nor more than the size limit, and its
// CRC-32 is checked at the end. An entry whose name climbs out of its folder ("..") or is
// absolute is never indexed, so no path can reach it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kavrone {

// Bounds on what one archive may make the reader do.
struct zip_limits {
  // Entries declared larger than this (uncompressed) are refused by `extract`.
  std::uint64_t max_entry_size = std::uint64_t{256} << 20;
  // An archive with more entries in its central directory cannot be opened.
  std::uint32_t max_entries = 1u << 20;
};

class zip {
public:
  // Receives consecutive pieces of an entry's content, in order. The bytes are valid only
  // during the call.
  using content_handler = std::function<void(const std::uint8_t* bytes, std::size_t size)>;

  // What an entry is, as its central directory record says: a name ending in "/" or the
  // directory bit is a folder; a Unix mode (the record made on Unix) tells links and other
  // special files from regular files; an entry without one is a regular file.
  enum class kind_t { file, directory, link, other };
  struct entry {
    std::string name;  // as stored, unchecked
    kind_t kind = kind_t::file;
    std::uint64_t size = 0;  // declared, uncompressed
    // Whether find() would index the name (no "..", not absolute).
    bool safe = false;
  };

  // A reader over `size` bytes at `bytes`, which are not copied: they must stay valid and
  // unchanged while the reader lives. Never fails: bytes that are not a readable archive give a
  // reader that finds nothing.
  static std::shared_ptr<zip> create(const void* bytes, std::size_t size);
  static std::shared_ptr<zip> create(const void* bytes, std::size_t size, const zip_limits& limits);

  // True, with the entry's index in `index`, when `path` ("/" followed by the entry's name as
  // stored, compared exactly) names a file entry; false leaves `index` untouched. Directory
  // entries and entries with unsafe names are not found. When two entries share a name, the
  // later one in the central directory wins.
  virtual bool find(const std::string& path, std::uint32_t& index) const = 0;

  // Every entry of the central directory, in its order, the entry's index being its place in
  // the list; unsafe names and special files included, so that a caller can refuse an archive
  // that holds any. Empty for bytes that are not a readable archive.
  virtual std::vector<entry> entries() const = 0;

  // Hands the content of entry `index` to `handler` and answers true when the whole entry was
  // delivered and its CRC-32 matched. False for an index out of range, an entry that is
  // encrypted, uses a method other than stored or deflate, is corrupt or truncated, declares a
  // size above the limit, or fails its CRC check; the handler may already have had some pieces.
  // An empty entry succeeds without calling the handler. Not re-entrant on one reader.
  virtual bool extract(std::uint32_t index, content_handler handler) = 0;

protected:
  // Owners hold the reader through the shared pointer of `create`, which destroys the
  // concrete reader; deleting through this interface is not allowed.
  ~zip() = default;
};

}  // namespace kavrone
