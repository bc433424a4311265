#pragma once
// The live machine description on Linux: names from gethostname and /etc/machine-info, the
// product name from os-release, DNS settings from resolv.conf, memory from libuv and the
// interface addresses from getifaddrs.

#include <memory>
#include <string>
#include <string_view>

#include "kavrone/machine.h"

namespace kavrone {
namespace detail {
class network_watch;
class printer_watch;
}

class machine_linux : public machine {
public:
  // The configuration files are read below `root` ("" for the real system), so that tests
  // can hand it a folder of their own; names, memory and interfaces always come from the
  // running system.
  explicit machine_linux(std::string root = {});
  // With watch::on the description follows the system: the watch starts before the first
  // read, so that no change between the two goes unnoticed.
  enum class watch { off, on };
  machine_linux(std::string root, watch mode);
  ~machine_linux() override;

  void refresh() override;

  // Follows the kernel's link and address changes (loop thread only): after each burst of
  // them, refresh() runs and "machine_network_change_event" is published on
  // "notification://local" with the refreshed value form, this record as its source.
  // It also follows the local CUPS scheduler's queues (asked every 2 seconds, its socket
  // taken from CUPS_SERVER when that names one) and publishes "machine_printer_change_event"
  // with the null value when they were added or deleted. Calling it again changes nothing.
  void watch_changes();
  // Whether network changes are being followed.
  bool watching_network() const noexcept;

private:
  std::string root_;
  std::unique_ptr<detail::network_watch> network_watch_;
  std::unique_ptr<detail::printer_watch> printer_watch_;
};

namespace detail {

// The value of `key` in an environment-like file (os-release(5), machine-info(5)): one
// KEY=VALUE per line, "#" comments, values optionally in single or double quotes, with
// "\\", "\"", "\$" and "\`" escapes inside double quotes. The last assignment wins; "" when
// the file or the key is missing.
std::string read_env_file_value(const std::string& file, std::string_view key);

}  // namespace detail
}  // namespace kavrone
