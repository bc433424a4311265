#include "kavrone/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

#include "kavrone/buffer.h"
#include "kavrone/log.h"

namespace kavrone {

uuid::uuid() {
  // The kernel's random source stands for the platform's GUID generator. Names made here
  // label jobs, connections and temporary files, so a failure must not fall back to
  // anything guessable.
  std::size_t filled = 0;
  while (filled < bytes_.size()) {
    const ssize_t got = ::getrandom(bytes_.data() + filled, bytes_.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      KLOG_ERROR("unable to make uuid: getrandom failed (%)", error);
      throw std::system_error(error, std::system_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(got);
  }
}

std::string uuid::to_string(const char* separator) const {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(35);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if ((i == 4 || i == 8 || i == 12) && separator) text += separator;
    const std::uint8_t b = bytes_[i];
    if (b >= 0x10) text += digits[b >> 4];
    text += digits[b & 0xFu];
  }
  return text;
}

std::string uuid::to_base64() const { return buffer(bytes_.data(), bytes_.size(), bytes_.size()).to_base64(); }

}  // namespace kavrone
