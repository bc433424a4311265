// The portable part of the job tasks: the print ticket fitted to the printer and the test
// document's format. The printing itself is the platform's (linux/doc_linux.cpp,
// linux/print_linux.cpp).

#include <array>
#include <string>
#include <utility>

#include "doc.h"
#include "tasks.h"

namespace olvane {

print_job::print_job(const user& owner, const kavrone::ip::address& address, const ipp::printer& printer,
                     const ipp::job::options& options, const std::string& path)
    : owner_(owner), address_(address), printer_(printer), options_(options), path_(path) {
  if (printer_.bpp == 8 && options_.bpp() == 24) options_.bpp(8);
  if (printer_.side_supported.size() == 1 && options_.side() != ipp::side_t::one_sided)
    options_.side(ipp::side_t::one_sided);
}

test_job::test_job(const std::string& printer, const std::string& path) : printer_(printer), path_(path) {
  if (path_.empty()) {
    // The built-in test page, written out when the task runs.
    format_ = "application/pdf";
    return;
  }
  static constexpr std::array<std::pair<const char*, const char*>, 5> formats = {{
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
  }};
  const std::size_t slash = path_.rfind('/');
  const std::string file = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  const std::size_t dot = file.rfind('.');
  if (dot == std::string::npos) return;
  const std::string extension = file.substr(dot + 1);
  for (const auto& [suffix, format] : formats) {
    if (extension == suffix) {
      format_ = format;
      return;
    }
  }
}

}  // namespace olvane
