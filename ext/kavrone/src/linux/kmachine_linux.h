#pragma once
// The live machine description on Linux: names from gethostname and /etc/machine-info, the
// product name from os-release, DNS settings from resolv.conf, memory from libuv and the
// interface addresses from getifaddrs.

#include <string>
#include <string_view>

#include "kavrone/machine.h"

namespace kavrone {

class machine_linux : public machine {
public:
  // The configuration files are read below `root` ("" for the real system), so that tests
  // can hand it a folder of their own; names, memory and interfaces always come from the
  // running system.
  explicit machine_linux(std::string root = {});

  void refresh() override;

private:
  std::string root_;
};

namespace detail {

// The value of `key` in an environment-like file (os-release(5), machine-info(5)): one
// KEY=VALUE per line, "#" comments, values optionally in single or double quotes, with
// "\\", "\"", "\$" and "\`" escapes inside double quotes. The last assignment wins; "" when
// the file or the key is missing.
std::string read_env_file_value(const std::string& file, std::string_view key);

}  // namespace detail
}  // namespace kavrone
