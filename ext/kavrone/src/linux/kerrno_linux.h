#pragma once
// The system's text for an errno value, with the number, as the platform layer logs it:
// "No such file or directory (2)".

#include <string>
#include <system_error>

namespace kavrone {

inline std::string describe_errno(int error) {
  return std::system_category().message(error) + " (" + std::to_string(error) + ")";
}

}  // namespace kavrone
