#pragma once
// File-system paths as UTF-8 text, the machine's well-known folders, and the UTF-8 <-> UTF-16
// conversions for the few formats that carry UTF-16.
//
// A path keeps its text exactly as given: nothing is normalised, resolved or checked until an
// operation hands it to the system. Code that joins a name taken from outside input must check
// that the result stays inside its folder itself.

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavrone {

// UTF-16 to UTF-8. The input ends at its first NUL unit; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::u16string_view text);
std::string narrow(const char16_t* text);  // null gives the empty string

// UTF-8 to UTF-16. The input ends at its first NUL byte; every maximal ill-formed subsequence
// (a stray continuation byte, a truncated or overlong sequence, an encoded surrogate, a code
// point above U+10FFFF) becomes one U+FFFD.
std::u16string widen(std::string_view text);
std::u16string widen(const char* text);  // null gives the empty string

class path {
public:
  path() = default;
  path(std::string text) : text_(std::move(text)) {}
  path(std::string_view text) : text_(text) {}
  path(const char* text) : text_(text ? text : "") {}

  const std::string& string() const noexcept { return text_; }
  operator const std::string&() const noexcept { return text_; }
  const char* c_str() const noexcept { return text_.c_str(); }
  bool empty() const noexcept { return text_.empty(); }

  friend bool operator==(const path&, const path&) = default;

  // The common application-data folder: $STATE_DIRECTORY (its first entry when systemd lists
  // several) or /var/lib, created when missing. Empty, after an ERROR line, when it cannot be
  // made a folder.
  static path app_data();
  // The folder of the system's own libraries.
  static path system();
  // $TMPDIR or /tmp, always with a trailing '/'.
  static path temp();
  // The running program file; empty when /proc cannot tell.
  static path self();
  // The folder part of `p`, as `directory` gives it.
  static path folder_name(const path& p) { return p.directory(); }

  // Joins `more` with exactly one '/' between the two parts. An empty side leaves the other.
  path& append(const path& more);
  path operator+(const path& more) const {
    path joined(*this);
    joined.append(more);
    return joined;
  }

  // The last component: everything after the last '/'.
  path filename() const;
  // The last component's extension with its dot ("c.txt" gives ".txt"), or empty.
  std::string extension() const;
  // Everything before the last component, with its trailing '/'; empty when there is no '/'.
  path directory() const;

  // The names in this folder (not their paths) in the system's order, leaving out every name
  // that begins with '.'. Empty, after an ERROR line, when the folder cannot be read.
  std::vector<std::string> children() const;

private:
  std::string text_;
};

inline std::ostream& operator<<(std::ostream& os, const path& p) { return os << p.string(); }

}  // namespace kavrone
