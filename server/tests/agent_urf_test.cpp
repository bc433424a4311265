// URF to PDF: rasters written by libcups and by hand, the PDFs checked by qpdf and poppler.
#include <cups/raster.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/urf_to_pdf.h"
#include "kavrone/log.h"
#include "kavrone/runloop.h"
#include "libipp/media.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is destroyed at the end of the statement, so the bytes are flushed and the
// file closed before the function returns.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Standard output of a shell command, and its exit status.
std::string run(const std::string& command, int* status = nullptr) {
  // Standard error is merged in, so a tool's complaint reaches the failure message. A command that
  // did not exit normally gives status -1, and if popen fails the status is left as the caller set
  // it, which is why callers start from -1.
  std::string out;
  std::FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int rc = ::pclose(p);
  if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// For a program on the path, command -v prints its full path, so a slash in the output means the
// tool was found.
bool have(const char* tool) { return run(std::string("command -v ") + tool).find('/') != std::string::npos; }

// Most significant byte first, whatever the host's order: 258 becomes 00 00 01 02.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// The length of 8 takes in the literal's terminating zero after the seven letters. With the page
// count the header is 12 bytes.
std::string file_header(std::uint32_t pages) { return std::string("UNIRAST", 8) + be32(pages); }
// The fields add up to 32 bytes: two single bytes, ten zeros, width, height, a fixed 300 and eight
// zeros. The second byte is 0 for 8 bits and 1 for any other depth, so the unsupported depths in
// the failure cases also carry 1.
std::string page_header(unsigned bits, std::uint32_t width, std::uint32_t height) {
  return std::string(1, static_cast<char>(bits)) + std::string(1, bits == 8 ? '\0' : '\1') + std::string(10, '\0') +
         be32(width) + be32(height) + be32(300) + std::string(8, '\0');
}

// A name missing from the list is put on a letter-sized medium. That is why custom_name_10x10in is
// expected to give a page of 612 x 792 points.
ipp::media media_named(const std::string& name) {
  ipp::media m = ipp::media::letter();
  for (const ipp::media& e : ipp::media::all())
    if (e.name == name) m = e;
  if (m.name != name) m.name = name;
  return m;
}

// The image data of a binary PGM or PPM file.
std::string pnm_pixels(const std::string& pnm) {
  std::istringstream in(pnm);
  std::string magic;
  unsigned w = 0, h = 0, max = 0;
  in >> magic >> w >> h >> max;
  // Exactly one whitespace byte separates the maximum value from the pixels. Skipping whitespace
  // in general would also eat leading pixels that happen to be 0x20 or 0x0a.
  in.get();
  // A header that did not parse, or a file that is missing and so read as empty, gives no pixels,
  // and the comparison in check_pdf then fails.
  if (!in) return {};
  return pnm.substr(static_cast<std::size_t>(in.tellg()));
}

// Gives each test its own directory and collects the error lines logged during it. The mutex
// guards errors_ because a conversion may log from a worker thread while the test thread reads.
class agent_urf : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/agent_urf.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    kavrone::log::init("agent_urf_test");
    kavrone::log::set_throttle_rate(0);
    // The sink captures this, so TearDown has to remove it before the fixture is destroyed. Only
    // errors are kept, because the tests count them exactly.
    kavrone::log::add_sink("agent_urf_test", [this](kavrone::log::level_t level, const std::string& line) {
      if (level != kavrone::log::error) return;
      std::lock_guard<std::mutex> lock(mutex_);
      errors_.push_back(line);
    });
  }
  void TearDown() override {
    kavrone::log::remove_sink("agent_urf_test");
    std::filesystem::remove_all(dir_);
  }
  std::vector<std::string> errors() {
    // Returns a copy made under the lock, so the caller can go through it while logging continues.
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }

  // Writes an Apple raster through libcups; returns each page's pixels as libcups reads them back.
  std::vector<std::string> write_cups_urf(const std::string& path, const char* type, int dpi, int pages,
                                          unsigned width_px = 0, unsigned height_px = 0) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    cups_raster_t* raster = cupsRasterOpen(fd, CUPS_RASTER_WRITE_APPLE);
    for (int p = 0; p < pages; ++p) {
      cups_page_header2_t h;
      cupsRasterInitPWGHeader(&h, pwgMediaForPWG("na_letter_8.5x11in"), type, dpi, dpi, "one-sided", nullptr);
      // A width of 0 keeps the letter size of the PWG header, and the height is then ignored too.
      // An explicit width needs a new line length to match: 100 pixels at 24 bits are 300 bytes.
      if (width_px != 0) {
        h.cupsWidth = width_px;
        h.cupsHeight = height_px;
        h.cupsBytesPerLine = width_px * h.cupsBitsPerPixel / 8;
      }
      h.cupsInteger[CUPS_RASTER_PWG_TotalPageCount] = static_cast<unsigned>(pages);
      EXPECT_TRUE(cupsRasterWriteHeader2(raster, &h));
      // The row lives outside the line loop on purpose: when y % 7 is 1 neither branch touches it,
      // so the white line before is written again as a repeat.
      std::string row(h.cupsBytesPerLine, '\0');
      for (unsigned y = 0; y < h.cupsHeight; ++y) {
        // White lines, repeated lines, runs and noise, so that every code occurs.
        if (y % 7 == 0) {
          row.assign(row.size(), '\xff');
        } else if (y % 7 != 1) {
          // The left half holds runs of 40 equal bytes and the right half noise; the shift applies
          // to the noise alone. Adding 50 per page makes the pages differ, so swapped pages would
          // be noticed.
          for (unsigned x = 0; x < row.size(); ++x)
            row[x] = static_cast<char>(x < row.size() / 2 ? (x / 40 + y + static_cast<unsigned>(p) * 50) : (x * 7919u + y * 31u) >> 3);
        }
        cupsRasterWritePixels(raster, reinterpret_cast<unsigned char*>(row.data()), h.cupsBytesPerLine);
      }
    }
    cupsRasterClose(raster);
    ::close(fd);

    std::vector<std::string> decoded;
    const int rfd = ::open(path.c_str(), O_RDONLY);
    cups_raster_t* reader = cupsRasterOpen(rfd, CUPS_RASTER_READ);
    cups_page_header2_t h;
    // Reading ends at the first header that cannot be read, so the caller compares the number of
    // pages returned with the number it asked for.
    while (cupsRasterReadHeader2(reader, &h)) {
      std::string page(std::size_t{h.cupsBytesPerLine} * h.cupsHeight, '\0');
      for (unsigned y = 0; y < h.cupsHeight; ++y)
        cupsRasterReadPixels(reader, reinterpret_cast<unsigned char*>(page.data()) + std::size_t{y} * h.cupsBytesPerLine,
                             h.cupsBytesPerLine);
      decoded.push_back(std::move(page));
    }
    cupsRasterClose(reader);
    ::close(rfd);
    return decoded;
  }

  // Checks the PDF with qpdf and poppler: the page sizes, one image per page of the raster's
  // kind and size, and its pixels.
  void check_pdf(const std::string& pdf, const std::string& page_size, const std::vector<std::string>& pixels,
                 const char* color, unsigned width, unsigned height) {
    int status = -1;
    const std::string check = run("qpdf --check '" + pdf + "'", &status);
    EXPECT_EQ(status, 0) << check;
    const std::string info = run("pdfinfo -l 1000 '" + pdf + "'");
    // The padding is part of the text searched for, as pdfinfo aligns its values in a column. The
    // -l option makes it print a size for each page and not just the first.
    EXPECT_NE(info.find("Pages:           " + std::to_string(pixels.size()) + "\n"), std::string::npos) << info;
    for (std::size_t p = 1; p <= pixels.size(); ++p) {
      char line[96];
      // The page number is padded to four places as pdfinfo prints it. The text stops at "pts", so
      // a paper name after it does not matter.
      std::snprintf(line, sizeof line, "Page %4zu size:  %s pts", p, page_size.c_str());
      EXPECT_NE(info.find(line), std::string::npos) << line << "\n" << info;
    }
    const std::string list = run("pdfimages -list '" + pdf + "'");
    std::istringstream rows(list);
    std::string row;
    // The listing opens with two lines of headings, which are skipped before images are counted.
    std::getline(rows, row);
    std::getline(rows, row);
    std::size_t images = 0;
    while (std::getline(rows, row)) {
      std::istringstream fields(row);
      std::string page, num, type, w, h, c;
      fields >> page >> num >> type >> w >> h >> c;
      // Requiring row n to name page n, together with the final count, rules out a page with two
      // images as well as a page with none.
      EXPECT_EQ(page, std::to_string(images + 1)) << list;
      EXPECT_EQ(type, "image");
      EXPECT_EQ(w, std::to_string(width));
      EXPECT_EQ(h, std::to_string(height));
      EXPECT_EQ(c, color);
      ++images;
    }
    EXPECT_EQ(images, pixels.size()) << list;
    run("pdfimages '" + pdf + "' '" + dir_ + "/img'");
    for (std::size_t p = 0; p < pixels.size(); ++p) {
      char name[32];
      // pdfimages numbers its files from 000 through the whole document. With one image a page,
      // the file number is also the page index.
      std::snprintf(name, sizeof name, "/img-%03zu.ppm", p);
      const std::string got = pnm_pixels(read_file(dir_ + name));
      // pdfimages writes grey images as PPM too, each grey byte three times.
      std::string want;
      if (std::string(color) == "gray") {
        for (char c : pixels[p]) want.append(3, c);
      } else {
        want = pixels[p];
      }
      // The strings are compared inside EXPECT_TRUE so that a mismatch reports sizes and a
      // directory listing, not megabytes of pixels.
      EXPECT_TRUE(got == want) << "page " << p << " differs: " << got.size() << " bytes, "
                                    << run("ls -l '" + dir_ + "'");
    }
  }

  std::string dir_;
  std::mutex mutex_;
  std::vector<std::string> errors_;
};

TEST_F(agent_urf, cups_rasters_become_one_image_a_page_sized_by_media) {
  if (!have("qpdf") || !have("pdfinfo") || !have("pdfimages")) GTEST_SKIP() << "qpdf or poppler-utils missing";
  struct row {
    const char* type;
    int dpi;
    int pages;
    const char* media;
    const char* size;
    const char* color;
  };
  // The rasters all have letter proportions, so the A4 and index card rows show that the page size
  // follows the medium and not the pixel count.
  const row rows[] = {
      {"sgray_8", 300, 3, "na_letter_8.5x11in", "612 x 792", "gray"},
      {"srgb_8", 300, 2, "iso_a4_210x297mm", "595.276 x 841.89", "rgb"},
      {"sgray_8", 600, 1, "iso_a4_210x297mm", "595.276 x 841.89", "gray"},
      {"srgb_8", 72, 2, "na_index-4x6_4x6in", "288 x 432", "rgb"},
      {"sgray_8", 100, 1, "custom_name_10x10in", "612 x 792", "gray"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.type) + " " + std::to_string(r.dpi) + " " + r.media);
    const std::string path = dir_ + "/job.urf";
    const std::vector<std::string> pixels = write_cups_urf(path, r.type, r.dpi, r.pages);
    ASSERT_EQ(read_file(path).substr(0, 7), "UNIRAST");
    ASSERT_EQ(pixels.size(), static_cast<std::size_t>(r.pages));
    ASSERT_TRUE(server::convert_urf_to_pdf(path, media_named(r.media))) << ::testing::PrintToString(errors());
    EXPECT_EQ(read_file(path).substr(0, 5), "%PDF-");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // write_cups_urf asks for mode 0644, so 0600 here shows that the PDF does not keep the mode of
    // the URF.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The width is 8.5 inches reckoned in tenths to stay in integers: 85 * 300 / 10 = 2550 pixels,
    // and 11 * 300 = 3300 lines.
    check_pdf(path, r.size, pixels, r.color, 85u * static_cast<unsigned>(r.dpi) / 10, 11u * static_cast<unsigned>(r.dpi));
    // check_pdf has left one extracted image per page beside the document, so three pages make
    // four entries. They are removed below, or the next row would count them as well.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1 + r.pages) << "a temp file was left";
    for (int p = 0; p < r.pages; ++p) {
      char name[32];
      std::snprintf(name, sizeof name, "/img-%03d.ppm", p);
      std::filesystem::remove(dir_ + name);
    }
  }
  EXPECT_TRUE(errors().empty()) << ::testing::PrintToString(errors());
}

// Hand-made codes: a white line, literals, a long run and a long line repeat.
TEST_F(agent_urf, hand_made_codes_decode_as_documented) {
  if (!have("pdfimages")) GTEST_SKIP() << "poppler-utils missing";
  const std::string path = dir_ + "/job.urf";
  // 130 x 258 grey: line 0 white; line 1 two literals, a run of 128; then 256 copies of a line.
  std::string urf = file_header(1) + page_header(8, 130, 258);
  // Each line starts with its repeat count less one, then its codes. Here 0x00 means once and 0x80
  // fills the rest of the line with white. The lengths are given explicitly because a zero byte
  // would end the literal.
  urf += std::string("\x00\x80", 2);
  // 0xff announces 257 - 255 = 2 literal pixels, 0x11 and 0x22. 0x7f then repeats 0x33 for 127 + 1
  // = 128 pixels, which fills the 130.
  urf += std::string("\x00\xff\x11\x22\x7f\x33", 6);
  // The line count 0xff stands for 256 lines, each 128 pixels of 0x44 and two of 0x55. With the
  // two lines before, that makes the 258 of the header.
  urf += std::string("\xff\x7f\x44\x01\x55", 5);
  write_file(path, urf);
  std::string want(130, '\xff');
  want += "\x11\x22" + std::string(128, '\x33');
  std::string repeated = std::string(128, '\x44') + std::string(2, '\x55');
  for (int i = 0; i < 256; ++i) want += repeated;
  ASSERT_TRUE(server::convert_urf_to_pdf(path, ipp::media::letter())) << ::testing::PrintToString(errors());
  check_pdf(path, "612 x 792", {want}, "gray", 130, 258);

  // A header without pages gives a PDF without pages.
  write_file(path, file_header(0));
  ASSERT_TRUE(server::convert_urf_to_pdf(path, ipp::media::letter()));
  int status = -1;
  EXPECT_EQ(run("qpdf --show-npages '" + path + "'", &status), "0\n");
  EXPECT_EQ(status, 0);
}

TEST_F(agent_urf, failures_leave_the_file_as_it_was_with_one_error) {
  struct row {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // Only the headers of a one-page grey raster of 2 x 2 pixels; each row adds the line data that
  // breaks it.
  const std::string gray_2x2 = file_header(1) + page_header(8, 2, 2);
  // The overruns are small: code 0x02 is a run of three in a line of two pixels, 0xfd is 257 - 253
  // = 4 literals, and a line count of 0x02 asks for three lines of two. The sizes are width *
  // height * 3 for 24 bits, so 14032 * 19842 * 3 = 835268832. The largest product does not fit in
  // 64 bits, and the message must still show it in full. In the last row the first page decodes
  // completely, so a failure on a later page must leave the file alone too.
  const row rows[] = {
      {"short header", std::string("UNIRAST", 7), "unable to read URF doc header"},
      {"wrong signature", std::string("UNIRASX\0\0\0\0\1", 12), "unable to read URF doc header"},
      {"short page header", file_header(1) + std::string(20, '\x08'), "unable to read URF page header"},
      {"end inside a page", gray_2x2 + std::string("\x00\x01\x10", 3), "unexpected EOF while reading URF document"},
      {"end inside a literal", gray_2x2 + std::string("\x01\xff\x10", 3), "unexpected EOF while reading URF document"},
      {"run past the line", gray_2x2 + std::string("\x00\x02\x10", 3), "URF run past the end of line 0 of page 0"},
      {"literal past the line", gray_2x2 + std::string("\x00\x80\x00\xfd\x01\x02\x03", 7),
       "URF run past the end of line 1 of page 0"},
      {"repeat past the page", gray_2x2 + std::string("\x02\x80", 2), "URF run past the end of line 0 of page 0"},
      {"depth 16", file_header(1) + page_header(16, 2, 2) + std::string("\x00\x80", 2),
       "unsupported URF depth of 16 bits per pixel on page 0"},
      {"depth 32", file_header(1) + page_header(32, 2, 2), "unsupported URF depth of 32 bits per pixel on page 0"},
      {"width 0", file_header(1) + page_header(8, 0, 2), "unable to allocate 0 bytes"},
      {"height 0", file_header(1) + page_header(24, 2, 0), "unable to allocate 0 bytes"},
      {"A3 at 1200 dpi", file_header(1) + page_header(24, 14032, 19842), "unable to allocate 835268832 bytes"},
      {"largest sizes", file_header(1) + page_header(24, 0xFFFFFFFF, 0xFFFFFFFF),
       "unable to allocate 55340232195358851075 bytes"},
      {"second page bad", gray_2x2 + std::string("\x01\x80", 2) + page_header(8, 2, 2) + "\x00",
       "unexpected EOF while reading URF document"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = dir_ + "/job.urf";
    write_file(path, r.bytes);
    { std::lock_guard<std::mutex> lock(mutex_); errors_.clear(); }
    EXPECT_FALSE(server::convert_urf_to_pdf(path, ipp::media::letter()));
    const auto lines = errors();
    // Exactly one line: a failure reported both where it is found and by a caller further up would
    // fail here. The assertion also guards lines[0] below.
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_NE(lines[0].find(r.error), std::string::npos) << lines[0];
    EXPECT_EQ(read_file(path), r.bytes);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1) << "a temp file was left";
  }
  { std::lock_guard<std::mutex> lock(mutex_); errors_.clear(); }
  // A document that does not exist fails in the same way, with one error that names the path.
  EXPECT_FALSE(server::convert_urf_to_pdf(dir_ + "/none.urf", ipp::media::letter()));
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_NE(errors()[0].find("unable to open temp file '" + dir_ + "/none.urf' for reading"), std::string::npos);
}

// A save that cannot make its file beside the URF (the name with the temp suffix is too long)
// leaves the URF.
TEST_F(agent_urf, failed_save_leaves_the_urf) {
  // A name of 250 characters is still within the usual limit of 255, so the URF itself can be
  // written, but a suffix of more than five characters goes over it.
  const std::string path = dir_ + "/" + std::string(250, 'u');
  // 0x01 0x80 is a white line written twice, a complete 2 x 2 page, so decoding succeeds and the
  // failure comes from the save.
  const std::string urf = file_header(1) + page_header(8, 2, 2) + std::string("\x01\x80", 2);
  write_file(path, urf);
  EXPECT_FALSE(server::convert_urf_to_pdf(path, ipp::media::letter()));
  EXPECT_EQ(read_file(path), urf);
  ASSERT_EQ(errors().size(), 1u) << ::testing::PrintToString(errors());
  EXPECT_NE(errors()[0].find("unable to create a file beside"), std::string::npos) << errors()[0];
}

// The conversion runs off the loop: the loop turns while the worker waits for the document
// (a FIFO the loop's own timer starts filling), and the answer comes on the loop thread.
TEST_F(agent_urf, converts_on_a_worker_and_answers_on_the_loop) {
  const std::string path = dir_ + "/job.urf";
  // Opening a FIFO for reading blocks until a writer opens it. A conversion on the loop thread
  // would therefore keep the timer from firing, and the test would hang.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::string urf = file_header(20);
  // Each page is white: 0xff covers 256 lines and 0x8f another 144, together the 400 of the
  // header.
  for (int p = 0; p < 20; ++p) urf += page_header(24, 300, 400) + std::string("\xff\x80\x8f\x80", 4);
  auto& loop = kavrone::runloop::shared();
  ipp::job::options options;
  options.format("image/urf");
  bool timer_fired = false, answered = false, answer = false, on_loop = false;
  std::string format;
  std::thread writer;
  loop.schedule_oneshot_timer(1, [&](kavrone::runloop::event*) {
    timer_fired = true;
    // The writer needs its own thread, because opening and filling the FIFO can block until the
    // worker reads, and that would stall the loop.
    writer = std::thread([&] { write_file(path, urf); });
  });
  const auto loop_thread = std::this_thread::get_id();
  server::urf_to_pdf(path, options, [&](bool ok, ipp::job::options now) {
    answered = true;
    answer = ok;
    // Two facts are checked at once: the callback runs on the thread that runs the loop, and the
    // loop had already served the timer.
    on_loop = std::this_thread::get_id() == loop_thread && timer_fired;
    format = now.format();
    loop.stop();
  });
  // Nothing may be answered before the loop runs, so a caller can finish its own setup after
  // urf_to_pdf returns.
  EXPECT_FALSE(answered);
  loop.run();
  writer.join();
  EXPECT_TRUE(answer) << ::testing::PrintToString(errors());
  EXPECT_TRUE(on_loop);
  EXPECT_EQ(format, "application/pdf");
  // The new format appears only in the options handed to the callback; the caller's own object
  // keeps the old one.
  EXPECT_EQ(options.format(), "image/urf");
  EXPECT_EQ(read_file(path).substr(0, 5), "%PDF-");
}

// A failed conversion answers on the loop too, false, with the options as they were and the
// document untouched.
TEST_F(agent_urf, failed_conversion_answers_false_with_the_options_unchanged) {
  const std::string path = dir_ + "/job.urf";
  // One white line where the header promises two, so the data ends in the middle of the page.
  const std::string urf = file_header(1) + page_header(8, 2, 2) + std::string("\x00\x80", 2);
  write_file(path, urf);
  auto& loop = kavrone::runloop::shared();
  ipp::job::options options;
  options.format("image/urf");
  // A medium other than the fixture's usual letter, so that the check below shows the media came
  // back along with the format.
  options.media(media_named("iso_a4_210x297mm"));
  bool answered = false, answer = true;
  ipp::job::options got;
  server::urf_to_pdf(path, options, [&](bool ok, ipp::job::options now) {
    answered = true;
    answer = ok;
    got = std::move(now);
    loop.stop();
  });
  loop.run();
  ASSERT_TRUE(answered);
  EXPECT_FALSE(answer);
  EXPECT_EQ(got.format(), "image/urf");
  EXPECT_EQ(got.media().name, "iso_a4_210x297mm");
  EXPECT_EQ(read_file(path), urf);
  ASSERT_EQ(errors().size(), 1u) << ::testing::PrintToString(errors());
  EXPECT_NE(errors()[0].find("unexpected EOF while reading URF document"), std::string::npos) << errors()[0];
}

// Pages are compressed as they are decoded and wait for the save on disk: ten pages of 300 dpi
// letter RGB raise the peak memory of a conversion by less than a quarter of a raw page (25 MB)
// over what one page does, where holding the raw pages until the save took nine more. Measured
// in a child, from its own peak at the fork.
TEST_F(agent_urf, ten_pages_take_the_peak_memory_of_about_one) {
  // Letter at 300 dpi: 8.5 * 300 by 11 * 300 pixels.
  constexpr std::uint32_t width = 2550, height = 3300;
  // A document-like page: white margins, dark text-like runs, a grey gradient band.
  std::string page = page_header(24, width, height);
  // One code covers at most 256 lines, so a longer stretch is split: 300 lines become 256 (0xff)
  // and 44 (0x2b), each followed by the fill-with-white code.
  const auto white = [&](std::uint32_t lines) {
    for (std::uint32_t n; lines != 0; lines -= n) {
      n = std::min<std::uint32_t>(256, lines);
      page += static_cast<char>(n - 1);
      page += '\x80';
    }
  };
  white(300);
  // 2700 lines between two white margins of 300 add up to the height of 3300. Each is written
  // once, hence the zero that starts it.
  for (std::uint32_t y = 300; y < height - 300; ++y) {
    page += '\0';
    if (y >= 1500 && y < 1800) {
      // The band uses literals, at most 128 pixels a code. The first 19 chunks have the code 257 -
      // 128 = 129; the last holds the remaining 118 pixels, code 139.
      for (std::uint32_t x = 0; x < width; x += 128) {
        const std::uint32_t n = std::min<std::uint32_t>(128, width - x);
        page += static_cast<char>(257 - n);
        for (std::uint32_t i = 0; i < n; ++i) page.append(3, static_cast<char>((x + i) / 10));
      }
    } else {
      // Fifty dark pixels then fifty light ones, shifting from line to line.
      for (std::uint32_t x = 0; x < width; x += 100) {
        // A run code is the count less one, so 49 gives fifty pixels.
        page += static_cast<char>(49);
        page.append(3, static_cast<char>(0x10 + (x / 100 + y) % 32));
        // At x = 2500 the dark run already ends at 2550, the line's width; a light run after it
        // would pass the end of the line and fail the conversion.
        if (x + 50 < width) {
          page += static_cast<char>(49);
          page.append(3, static_cast<char>(0xf0 - y % 16));
        }
      }
    }
  }
  white(300);
  // Returns how far one conversion raises the peak resident size, or -1 if the pipe, the
  // conversion or the read fails. The peak of a process never falls, so each measurement needs a
  // fresh child.
  const auto peak_growth_kb = [&](int pages) -> long {
    const std::string path = dir_ + "/job" + std::to_string(pages) + ".urf";
    std::string urf = file_header(static_cast<std::uint32_t>(pages));
    for (int p = 0; p < pages; ++p) urf += page;
    write_file(path, urf);
    // Releases the encoded pages before the fork, so the child does not start with them in its
    // resident set.
    urf.clear();
    urf.shrink_to_fit();
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
      rusage before{}, after{};
      ::getrusage(RUSAGE_SELF, &before);
      const bool ok = server::convert_urf_to_pdf(path, ipp::media::letter());
      ::getrusage(RUSAGE_SELF, &after);
      const long growth = ok ? after.ru_maxrss - before.ru_maxrss : -1;
      // The parent treats a short read as a failure, so the result of the write needs no check
      // here. _exit then ends the child without running the fixture's TearDown, which would delete
      // the directory the parent still uses.
      [[maybe_unused]] const ssize_t n = ::write(fds[1], &growth, sizeof growth);
      ::_exit(0);
    }
    ::close(fds[1]);
    // The parent has closed its own write end, so if the child dies before writing, the read
    // returns 0 instead of waiting forever, and the growth stays -1.
    long growth = -1;
    if (::read(fds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    int npages_status = -1;
    // Checked in the parent on the file the child saved, so a low figure cannot come from a
    // conversion that dropped pages.
    EXPECT_EQ(run("qpdf --show-npages '" + path + "'", &npages_status), std::to_string(pages) + "\n");
    return growth;
  };
  // 2550 * 3300 * 3 bytes are 24653 kB, so the margin allowed below is about 6163 kB.
  const long raw_page_kb = long{width} * height * 3 / 1024;
  // The single page serves as the baseline, since it carries the costs that do not depend on the
  // number of pages.
  const long one = peak_growth_kb(1);
  const long ten = peak_growth_kb(10);
  ASSERT_GE(one, 0) << ::testing::PrintToString(errors());
  ASSERT_GE(ten, 0) << ::testing::PrintToString(errors());
  EXPECT_LT(ten, one + raw_page_kb / 4) << "one page grew the peak by " << one << " kB, ten pages by " << ten << " kB";
}

}  // namespace
