// The job tasks' portable part: the ticket fitted to the printer, the test document's format
// from its path, and the built-in test page as PDF tools read it.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "doc.h"
#include "kavrone/any.h"
#include "tasks.h"

namespace {

using print_job = olvane::print_job_linux;
using test_job = olvane::test_job_linux;

// The job is const and its options are read straight after construction, so the fit has to show
// through options() without any other call. Each row gives what the printer can do, what the job
// asks for and what must come out.
TEST(print_job, fits_colour_and_sides_to_the_printer) {
  struct row {
    int printer_bpp;
    std::vector<std::int32_t> sides_supported;
    int asked_bpp;
    ipp::side_t asked_side;
    int bpp;
    ipp::side_t side;
  };
  using s = ipp::side_t;
  // In the first row a 24-bit request meets an 8-bit printer and becomes 8, while its sides stay.
  // With the single entry {0}, both two-sided requests fall back to one_sided.
  const row rows[] = {
      {8, {0, 1, 2}, 24, s::two_sided_long_edge, 8, s::two_sided_long_edge},
      {8, {0, 1, 2}, 8, s::one_sided, 8, s::one_sided},
      // Only the pair 8 / 24 changes.
      {8, {0, 1, 2}, 16, s::one_sided, 16, s::one_sided},
      {24, {0, 1, 2}, 24, s::one_sided, 24, s::one_sided},
      {24, {0}, 24, s::two_sided_short_edge, 24, s::one_sided},
      {24, {0}, 24, s::two_sided_long_edge, 24, s::one_sided},
      // Two entries keep the side asked for, even one they do not list.
      {24, {0, 2}, 24, s::two_sided_long_edge, 24, s::two_sided_long_edge},
  };
  for (const row& r : rows) {
    ipp::printer printer;
    printer.bpp = r.printer_bpp;
    printer.side_supported = r.sides_supported;
    ipp::job::options options;
    options.bpp(static_cast<std::uint8_t>(r.asked_bpp));
    options.side(r.asked_side);
    const print_job job(olvane::user(), kavrone::ip::address(), printer, options, "/tmp/x");
    EXPECT_EQ(job.options().bpp(), r.bpp) << r.printer_bpp << " " << r.asked_bpp;
    EXPECT_EQ(job.options().side(), r.side) << r.sides_supported.size() << " " << static_cast<int>(r.asked_side);
  }
}

// What follows the last dot of the file name decides, compared letter for letter: "a.tar.pdf" is a
// PDF and "a.JPG" is unknown. A dot in a folder name, as in "a.pdf/file", does not count. An
// unknown format is an empty string.
TEST(test_job, takes_the_format_from_the_extension_with_letter_case) {
  const std::pair<const char*, const char*> rows[] = {
      {"/tmp/a.pdf", "application/pdf"},
      {"/tmp/a.png", "image/png"},
      {"/tmp/a.jpg", "image/jpeg"},
      {"/tmp/a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"/tmp/a.tar.pdf", "application/pdf"},
      {"/tmp/a.JPG", ""},
      {"/tmp/a.Pdf", ""},
      {"/tmp/a.txt", ""},
      {"/tmp/pdf", ""},
      {"/tmp/a.pdf/file", ""},
      {"/tmp/a.", ""},
      // No path: the built-in page, a PDF.
      {"", "application/pdf"},
  };
  for (const auto& [path, format] : rows) {
    const test_job job("q", path);
    EXPECT_EQ(job.format(), format) << path;
    // The path comes back as given, so the built-in page keeps an empty path although its format
    // is set.
    EXPECT_EQ(job.path(), path);
  }
}

// The page as qpdf and pdfinfo read it: a sound PDF 1.7 of three 540 x 648 pt pages.
TEST(test_page, is_a_three_page_pdf_that_pdf_tools_accept) {
  // Checked before the temporary file is made, so a skip leaves nothing behind.
  if (::access("/usr/bin/qpdf", X_OK) != 0 || ::access("/usr/bin/pdfinfo", X_OK) != 0)
    GTEST_SKIP() << "qpdf and poppler-utils are not installed";
  // mkstemp writes the real name over the X's, so this must be a writable array.
  char name[] = "/tmp/olvane-test-page-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  const std::string_view page = olvane::test_page();
  ASSERT_EQ(::write(fd, page.data(), page.size()), static_cast<ssize_t>(page.size()));
  ::close(fd);
  // popen runs the command through the shell, which is what makes the redirections and "; echo"
  // below work. If the pipe cannot be opened the text stays empty, and the searches below fail.
  auto output_of = [](const std::string& command) {
    std::string text;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    char chunk[4096];
    while (pipe && std::fgets(chunk, sizeof chunk, pipe.get())) text += chunk;
    return text;
  };
  // The deleter drops the status pclose returns, so the shell prints qpdf's exit status into the
  // text instead.
  const std::string check = output_of(std::string("qpdf --check ") + name + " 2>&1; echo status $?");
  const std::string info = output_of(std::string("pdfinfo ") + name + " 2>&1");
  ::unlink(name);
  EXPECT_NE(check.find("No syntax or stream encoding errors"), std::string::npos) << check;
  EXPECT_NE(check.find("status 0"), std::string::npos) << check;
  // The line end after the 3 keeps a count such as 3 from matching the start of 30.
  EXPECT_NE(info.find("Pages:           3\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Page size:       540 x 648 pts"), std::string::npos) << info;
  EXPECT_NE(info.find("PDF version:     1.7"), std::string::npos) << info;
  EXPECT_EQ(page.substr(0, 8), "%PDF-1.7");
}

}  // namespace
