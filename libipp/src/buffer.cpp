/*
 * Moves IPP bytes between callers and a sink or source in blocks of up to 512. Small writes
 * collect in the buffer and reach the sink in order; a file goes straight to the sink once the
 * buffer has been flushed ahead of it. One failure flag stops all later output.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "kavrone/log.h"
#include "libipp/value.h"

namespace ipp {

namespace {

struct file_closer {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

}  // namespace

writebuf::~writebuf() {
  flush();
  // The end of the data: sinks that frame or count take it as such.
  if (sink_) sink_(nullptr, 0);
}

void writebuf::put_bytes(const void* bytes, std::size_t count) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  while (count > 0) {
    // Flushing only when more bytes arrive leaves a full buffer waiting: 600 bytes into an empty
    // writer send 512 and keep 88.
    if (length_ == capacity) flush();
    const std::size_t take = std::min(count, capacity - length_);
    std::memcpy(buffer_ + length_, p, take);
    length_ += take;
    p += take;
    count -= take;
  }
}

void writebuf::flush() {
  // The length is reset even after a failure, so later puts still have room and their bytes are
  // dropped.
  if (length_ > 0 && !failed_ && sink_(buffer_, length_) < 0) failed_ = true;
  length_ = 0;
}

kavrone::error_t writebuf::write_file(const std::string& path) {
  KLOG_DEBUG("opening: %", path);
  std::unique_ptr<std::FILE, file_closer> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    KLOG_ERROR("error opening file % (%)", path, std::generic_category().message(errno));
    return kavrone::error_t::internal_error;
  }
  std::uint8_t chunk[capacity];
  for (;;) {
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
    if (n > 0) {
      flush();
      // A document with a hole is no document: the first failed write ends the copy.
      if (failed_ || sink_(chunk, n) < 0) {
        failed_ = true;
        return kavrone::error_t::write_failed;
      }
    }
    // A short read means end of file or an error; ferror below tells which.
    if (n < sizeof chunk) break;
  }
  if (std::ferror(file.get())) {
    KLOG_ERROR("error reading file % (%)", path, std::generic_category().message(errno));
    return kavrone::error_t::internal_error;
  }
  return kavrone::error_t::ok;
}

int readbuf::get() {
  if (end_) return end;
  if (position_ == available_) {
    const std::int32_t n = source_(buffer_, capacity);
    if (n <= 0) {
      end_ = true;
      return end;
    }
    // A count over 512 is cut so that position_ stays inside the buffer.
    available_ = std::min<std::size_t>(static_cast<std::size_t>(n), capacity);
    position_ = 0;
  }
  return buffer_[position_++];
}

}  // namespace ipp
