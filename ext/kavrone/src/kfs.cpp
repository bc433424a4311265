// The portable half of the file system: file-name sanitising, stream reads and writes, and the
// process-wide object. The system calls are in linux/kfs_linux.cpp.
#include "kavrone/fs.h"

#include <array>
#include <memory>

#include "kfs_platform.h"

namespace kavrone {

fs& fs::instance() {
  // A function-local static: concurrent first calls wait for the one construction.
  static fs* const the_fs = detail::make_platform_fs().release();
  return *the_fs;
}

std::string fs::sanitize_filename(std::string_view text) const {
  std::string safe(text);
  for (char& c : safe) {
    switch (c) {
      case '\n':
      case '\0':
      case '"':
      case '*':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '\\':
      case '|':
        c = '_';
        break;
      default:
        break;
    }
  }
  // Joined to a folder, these would name the folder itself or its parent.
  if (safe.empty()) return "_";
  if (safe == "." || safe == "..") return std::string(safe.size(), '_');
  return safe;
}

bool fs::write(stream_t stream, const void* bytes, std::size_t size) const {
  if (!stream) return false;
  if (size == 0) return true;
  return std::fwrite(bytes, 1, size, stream.get()) == size;
}

void fs::read(stream_t stream, chunk_fn chunk) const {
  if (!stream || !chunk) return;
  // One buffer for the whole stream; a member or static buffer would be shared between
  // threads and between nested reads.
  auto buffer = std::make_unique<std::array<std::uint8_t, read_piece + 1>>();
  for (;;) {
    const std::size_t got = std::fread(buffer->data(), 1, read_piece, stream.get());
    if (got == 0) break;
    chunk(buffer->data(), got);
  }
}

void fs::read_all(stream_t stream, chunk_fn chunk) const {
  read(std::move(stream), std::move(chunk));
}

}  // namespace kavrone
