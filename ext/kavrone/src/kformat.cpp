/*
 * Splits text at a separator, dropping empty pieces, and prints a list of strings in braces.
 */
#include "kavrone/format.h"

namespace kavrone {

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::string::size_type start = 0;
  while (start <= text.size()) {
    auto end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) pieces.emplace_back(text, start, end - start);
    // After the last piece this is size + 1, which ends the loop: "a,,b" yields "a" and "b", then
    // stops at 5.
    start = end + 1;
  }
  return pieces;
}

std::ostream& operator<<(std::ostream& os, const std::vector<std::string>& texts) {
  os << "{ ";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) os << ", ";
    os << texts[i];
  }
  return os << " }";
}

}  // namespace kavrone
