// What hosts send the discovery and the network probe: any page body through the web
// share's title rule, and any TXT strings through the probe's "txt" rule.
//
// Checked on every input: the title is valid UTF-8 of at most 63 bytes with no white space
// at either end, and it is a piece of the body whenever no byte needed replacing; a page
// without title gets a "New Share " name; the "txt" member is an object whose JSON text
// reads back to the same value, with one member per distinct key of the strings of one or
// two parts, each with the right value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "discover.h"
#include "kavrone/json.h"
#include "network_probe.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

void check_title(std::string_view body) {
  const std::string title = olvane::web_share::title_of(body);
  check(title.size() <= olvane::web_share::max_name);
  check(kavrone::json::is_valid_utf8(title));
  if (!title.empty()) {
    check(!is_blank(title.front()) && !is_blank(title.back()));
    if (kavrone::json::is_valid_utf8(body)) check(body.find(title) != std::string_view::npos);
    check(body.find("<title>") != std::string_view::npos);
  } else {
    check(olvane::web_share::name_of(body).rfind("New Share ", 0) == 0);
  }
}

// TXT strings: the input split at byte 0, each cut to a character-string's 255 bytes.
void check_txt(std::string_view data) {
  std::vector<std::string> strings;
  std::size_t from = 0;
  while (from <= data.size() && strings.size() < 64) {
    auto end = data.find('\0', from);
    if (end == std::string_view::npos) end = data.size();
    strings.emplace_back(data.substr(from, std::min<std::size_t>(end - from, 255)));
    from = end + 1;
  }
  const kavrone::any txt = olvane::network_probe::txt_members(strings);
  check(txt.is_object());
  check(kavrone::json::inflate(kavrone::json::deflate(txt)) == txt);

  // The model: later strings replace earlier ones of the same key.
  std::map<std::string, std::string> expected;
  for (const auto& s : strings) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= s.size()) {
      auto eq = s.find('=', at);
      if (eq == std::string::npos) eq = s.size();
      if (eq > at) parts.push_back(s.substr(at, eq - at));
      at = eq + 1;
    }
    if (parts.size() == 1) expected[kavrone::json::make_valid_utf8(parts[0])] = "";
    if (parts.size() == 2) expected[kavrone::json::make_valid_utf8(parts[0])] = kavrone::json::make_valid_utf8(parts[1]);
  }
  check(txt.size() == expected.size());
  for (const auto& [key, value] : expected) check(txt[key].text() == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_title(input);
  check_txt(input);
  return 0;
}
