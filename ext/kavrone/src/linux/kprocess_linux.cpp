// The process's resident memory on Linux.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "kavrone/log.h"
#include "kavrone/process.h"

namespace kavrone::process {

std::uint64_t resident_memory() {
  // statm's second field counts resident pages; status' VmRSS would need text parsing for
  // the same number.
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen("/proc/self/statm", "re"), &std::fclose);
  if (!file) {
    KLOG_ERROR("fopen(/proc/self/statm) failed: %", std::strerror(errno));
    return 0;
  }
  unsigned long long size = 0;
  unsigned long long resident = 0;
  const int fields = std::fscanf(file.get(), "%llu %llu", &size, &resident);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (fields != 2 || page <= 0) {
    KLOG_ERROR("/proc/self/statm unreadable");
    return 0;
  }
  return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(page);
}

}  // namespace kavrone::process
