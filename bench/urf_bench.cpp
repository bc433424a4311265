// URF to PDF as the agent converts a client's raster job: convert_urf_to_pdf, run as this
// program in a child process, against rastertopdf of Debian's cups-filters run as a CUPS filter
// (CONTENT_TYPE=image/urf rastertopdf 1 user title 1 "" file.urf, the PDF on its standard
// output), each from exec to reaped exit on the same core, in alternating pairs after a
// warm-up. Two documents that libcups writes as Apple raster, document-like (white margins,
// lines of dark runs like text, a gradient band like a picture): 10 pages of 300 dpi letter
// RGB and 1 page of 600 dpi A4 grey. Prints per document the median ratios ours / rastertopdf,
// with their range over the pairs, of pages per second (above 1 is faster), of peak RSS (wait4's
// ru_maxrss; below 1 is smaller) and of PDF size; and each side's peak for the 10 pages against
// its peak for the first page alone. Targets: pages per second at least half rastertopdf's; a
// peak at most rastertopdf's, and for the 10 pages within 1.5 times that for the first alone.
//
// What rastertopdf does that ours does not: it embeds an ICC profile (sRGB) and describes RGB
// images by it, where ours says DeviceRGB (both say DeviceGray for grey); it reads the raster
// through libcups' general reader (CUPS and PWG rasters as well).
//
// URF_BENCH_ROUNDS (default 7) sets the measured pairs.

#include <cups/raster.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agent/urf_to_pdf.h"
#include "bench_support.h"
#include "kavrone/log.h"
#include "libipp/media.h"
#include "process_support.h"

namespace {

constexpr const char* rastertopdf = "/usr/lib/cups/filter/rastertopdf";

// One run: seconds from fork to reaped exit, the peak resident set and the PDF's size.
struct run_result {
  bool ok = false;
  double seconds = 0;
  double peak_kb = 0;
  double pdf_bytes = 0;
};

// Runs `args` on `cpu` with `env` added and standard output to `out` (or /dev/null), and
// reaps it with wait4 for its peak resident set.
run_result measured(const std::vector<std::string>& args, const std::vector<std::string>& env,
                    const std::string& out, int cpu) {
  run_result r;
  const auto begun = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) bench::exec_child(args, {.env = env, .quiet = true, .cpu = cpu, .output = out});
  int status = 0;
  rusage usage{};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return r;
  r.seconds = bench::since(begun);
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  r.peak_kb = static_cast<double>(usage.ru_maxrss);
  return r;
}

std::uintmax_t file_size(const std::string& path) {
  std::error_code ignored;
  const auto size = std::filesystem::file_size(path, ignored);
  return ignored ? 0 : size;
}

// A cheap deterministic hash, for the word lengths of the text-like lines.
std::uint32_t mix(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

// Writes `pages` document-like pages of `media` at `dpi` as Apple raster through libcups.
bool write_document(const std::string& path, const char* media, const char* type, int dpi, int pages) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  cups_raster_t* raster = cupsRasterOpen(fd, CUPS_RASTER_WRITE_APPLE);
  bool ok = raster != nullptr;
  for (int p = 0; ok && p < pages; ++p) {
    cups_page_header2_t h;
    ok = cupsRasterInitPWGHeader(&h, pwgMediaForPWG(media), type, dpi, dpi, "one-sided", nullptr);
    if (!ok) break;
    h.cupsInteger[CUPS_RASTER_PWG_TotalPageCount] = static_cast<unsigned>(pages);
    ok = cupsRasterWriteHeader2(raster, &h);
    const unsigned bpp = h.cupsBitsPerPixel / 8;
    const unsigned width = h.cupsWidth, height = h.cupsHeight;
    const unsigned margin = static_cast<unsigned>(dpi) * 3 / 4;
    const unsigned line_pitch = static_cast<unsigned>(dpi) / 6;  // 12 pt lines
    const unsigned glyph_height = line_pitch * 2 / 3;
    const unsigned band_top = height / 2, band_bottom = height / 2 + height / 6;
    std::vector<unsigned char> row(h.cupsBytesPerLine);
    for (unsigned y = 0; ok && y < height; ++y) {
      std::fill(row.begin(), row.end(), 0xFF);
      if (y >= margin && y + margin < height) {
        if (y >= band_top && y < band_bottom) {
          // A picture-like band: a gradient across, shifting down the band, a hue per channel.
          for (unsigned x = margin; x + margin < width; ++x) {
            for (unsigned c = 0; c < bpp; ++c)
              row[x * bpp + c] = static_cast<unsigned char>((x * 255 / width + (y - band_top) / (2 + c) + c * 60) & 0xFF);
          }
        } else if ((y - margin) % line_pitch < glyph_height) {
          // Text-like: words of dark strokes and white gaps, a new pattern every few lines.
          const unsigned text_line = (y - margin) / line_pitch;
          const unsigned stroke_row = (y - margin) % line_pitch / 3;
          unsigned x = margin;
          for (unsigned word = 0; x + margin < width; ++word) {
            const std::uint32_t r = mix(static_cast<std::uint32_t>(p * 100003 + text_line * 1009 + word));
            const unsigned word_length = 40 + r % 160;
            for (unsigned i = 0; i < word_length && x + margin < width; ++i, ++x) {
              // Strokes a few pixels wide, their places changing with the glyph row.
              if (mix(r + i / 4 + stroke_row * 7919) % 3 == 0) {
                for (unsigned c = 0; c < bpp; ++c) row[x * bpp + c] = 0x20;
              }
            }
            x += 15 + r % 20;
          }
        }
      }
      ok = cupsRasterWritePixels(raster, row.data(), h.cupsBytesPerLine) == h.cupsBytesPerLine;
    }
  }
  if (raster != nullptr) cupsRasterClose(raster);
  ::close(fd);
  return ok;
}

struct document {
  const char* name;
  std::string urf;
  std::string media;
  int pages;
  const char* our_colour_space;
};

// Each side's figures for one run: pages per second, peak RSS in kB, PDF bytes.
class sides {
public:
  sides(std::string folder, int cpu) : folder_(std::move(folder)), cpu_(cpu) {}

  run_result ours(const document& d) {
    // The converter replaces its input: each run gets a fresh copy, made before the clock.
    const std::string work = folder_ + "/ours.urf";
    std::error_code ignored;
    std::filesystem::copy_file(d.urf, work, std::filesystem::copy_options::overwrite_existing, ignored);
    run_result r = measured({"/proc/self/exe", "--convert", work, d.media}, {}, "", cpu_);
    r.pdf_bytes = static_cast<double>(file_size(work));
    return r;
  }
  run_result reference(const document& d) {
    const std::string out = folder_ + "/reference.pdf";
    run_result r = measured({rastertopdf, "1", "user", "title", "1", "", d.urf}, {"CONTENT_TYPE=image/urf"}, out, cpu_);
    r.pdf_bytes = static_cast<double>(file_size(out));
    return r;
  }
  std::string reference_pdf() const { return folder_ + "/reference.pdf"; }

private:
  std::string folder_;
  int cpu_;
};

std::vector<double> figures(const run_result& r, int pages) {
  if (!r.ok || r.seconds <= 0) return {0, 0, 0};
  return {pages / r.seconds, r.peak_kb, r.pdf_bytes};
}

double median_peak(int runs, const std::function<run_result()>& run) {
  std::vector<double> peaks;
  for (int i = 0; i < runs; ++i) peaks.push_back(run().peak_kb);
  return bench::median(peaks);
}

// Whether poppler's image list of the PDF shows an image described by an ICC profile; the
// profile's objects may sit in a compressed object stream, out of a plain search's reach.
bool images_by_icc(const std::string& pdf) {
  std::FILE* list = ::popen(("pdfimages -list '" + pdf + "' 2>/dev/null").c_str(), "r");
  if (list == nullptr) return false;
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, list)) > 0;) text.append(buf, n);
  ::pclose(list);
  return text.find(" icc ") != std::string::npos;
}

// The child's side: one conversion of the file in place, as the agent runs it.
int convert(const std::string& path, const std::string& media_name) {
  kavrone::log::set_level(0);
  ipp::media media = ipp::media::letter();
  for (const ipp::media& m : ipp::media::all())
    if (m.name == media_name) media = m;
  return server::convert_urf_to_pdf(path, media) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--convert") == 0) return convert(argv[2], argv[3]);

  const int rounds = bench::env_int("URF_BENCH_ROUNDS", 7);
  if (::access(rastertopdf, X_OK) != 0) {
    std::fprintf(stderr, "urf_bench: %s is missing (cups-filters-core-drivers)\n", rastertopdf);
    return 1;
  }
  bench::temp_folder folder("urf_bench");
  if (!folder.made()) return 1;
  const std::vector<document> documents{
      {"10 pages of 300 dpi letter RGB", folder.path() + "/letter.urf", "na_letter_8.5x11in", 10, "DeviceRGB"},
      {"1 page of 600 dpi A4 grey", folder.path() + "/a4.urf", "iso_a4_210x297mm", 1, "DeviceGray"},
  };
  const document first_page{"its first page alone", folder.path() + "/letter-1.urf", "na_letter_8.5x11in", 1, "DeviceRGB"};
  if (!write_document(documents[0].urf, "na_letter_8.5x11in", "srgb_8", 300, 10) ||
      !write_document(first_page.urf, "na_letter_8.5x11in", "srgb_8", 300, 1) ||
      !write_document(documents[1].urf, "iso_a4_210x297mm", "sgray_8", 600, 1)) {
    std::fprintf(stderr, "urf_bench: libcups could not write the rasters\n");
    return 1;
  }
  const int cpu = bench::core(0);
  sides run(folder.path(), cpu);
  std::printf("URF to PDF, ours (convert_urf_to_pdf in a child) against rastertopdf, both on core %d, "
              "%d pairs:\n", cpu, rounds);

  bool targets_hold = true;
  for (const document& d : documents) {
    const run_result first_ours = run.ours(d), first_reference = run.reference(d);
    if (!first_ours.ok || !first_reference.ok) {
      std::fprintf(stderr, "urf_bench: a conversion of %s failed (ours %d, rastertopdf %d)\n", d.name,
                   first_ours.ok, first_reference.ok);
      return 1;
    }
    const auto result = bench::paired_rounds(
        rounds, 1, [&] { return figures(run.ours(d), d.pages); }, [&] { return figures(run.reference(d), d.pages); });
    const bench::paired &speed = result.at(0), &peak = result.at(1), &size = result.at(2);
    std::printf("  %s (%.1f MB of URF):\n", d.name, static_cast<double>(file_size(d.urf)) / 1e6);
    std::printf("    pages/s: ours %.2f, rastertopdf %.2f, %s\n", speed.ours, speed.reference,
                bench::describe(speed).c_str());
    std::printf("    peak RSS: ours %.1f MB, rastertopdf %.1f MB, %s\n", peak.ours / 1024, peak.reference / 1024,
                bench::describe(peak).c_str());
    std::printf("    PDF size: ours %.2f MB, rastertopdf %.2f MB, %s\n", size.ours / 1e6, size.reference / 1e6,
                bench::describe(size).c_str());
    const bool icc = images_by_icc(run.reference_pdf());
    std::printf("    images: rastertopdf's %s, ours %s\n",
                icc ? "described by the ICC profile it embeds" : "without an ICC profile",
                d.our_colour_space);
    const bool fast = speed.ratio >= 0.5, small = peak.ratio <= 1.0;
    std::printf("    targets: pages/s ratio >= 0.5 %s, peak RSS ratio <= 1 %s\n", fast ? "holds" : "MISSED",
                small ? "holds" : "MISSED");
    targets_hold = targets_hold && fast && small;
    if (&d == &documents[0]) {
      const double ours_one = median_peak(rounds, [&] { return run.ours(first_page); });
      const double reference_one = median_peak(rounds, [&] { return run.reference(first_page); });
      const double growth = peak.ours / ours_one;
      std::printf("    peak RSS for %s: ours %.1f MB (10 pages / 1: %.2f, target <= 1.5 %s), rastertopdf %.1f MB "
                  "(10 pages / 1: %.2f)\n",
                  first_page.name, ours_one / 1024, growth, growth <= 1.5 ? "holds" : "MISSED", reference_one / 1024,
                  peak.reference / reference_one);
      targets_hold = targets_hold && growth <= 1.5;
    }
  }
  std::printf("  rastertopdf also embeds an ICC profile (sRGB, for RGB pages), which ours does not.\n");
  std::printf("  targets: %s\n", targets_hold ? "all hold" : "MISSED (see above)");
  return 0;
}
