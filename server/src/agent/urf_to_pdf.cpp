#include "agent/urf_to_pdf.h"

#include <fcntl.h>
#include <hpdf.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "kavrone/log.h"
#include "kavrone/runloop.h"

namespace server {
namespace {

// A bigger page is refused rather than allocated: A3 at 600 dpi in RGB takes 209 MB.
constexpr std::uint64_t max_page_bytes = 256ull << 20;
constexpr std::size_t file_header_size = 12;
constexpr std::size_t page_header_size = 32;

struct file_closer {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

struct document_freer {
  void operator()(HPDF_Doc d) const noexcept { HPDF_Free(d); }
};
using document_ptr = std::unique_ptr<std::remove_pointer_t<HPDF_Doc>, document_freer>;

std::uint32_t big_endian(const unsigned char* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// Decimal text of a size that may not fit 64 bits (4G x 4G x 3).
std::string decimal(unsigned __int128 n) {
  std::string text;
  do {
    text.insert(text.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  } while (n != 0);
  return text;
}

// The temp file for the PDF, removed unless it was renamed over the URF.
class temp_file {
public:
  explicit temp_file(const std::string& beside) : path_(beside + ".pdf-XXXXXX") {
    // mkstemp opens with O_CREAT | O_EXCL and mode 0600.
    const int fd = ::mkstemp(path_.data());
    if (fd < 0) {
      path_.clear();
      return;
    }
    ::close(fd);
  }
  ~temp_file() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  temp_file(const temp_file&) = delete;
  temp_file& operator=(const temp_file&) = delete;

  bool made() const noexcept { return !path_.empty(); }
  const std::string& path() const noexcept { return path_; }
  bool rename_to(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) return false;
    path_.clear();
    return true;
  }

private:
  std::string path_;
};

enum class decoded { ok, eof, overrun };

// Decodes one page of `height` lines of `width` pixels into `page`, which holds them all.
decoded decode_page(std::FILE* in, unsigned char* page, std::uint32_t width, std::uint32_t height,
                    unsigned pixel_bytes, std::uint32_t& bad_line) {
  const std::size_t line_bytes = std::size_t{width} * pixel_bytes;
  std::uint32_t y = 0;
  while (y < height) {
    const int repeat_code = std::getc(in);
    if (repeat_code == EOF) return decoded::eof;
    bad_line = y;
    const std::uint32_t copies = static_cast<std::uint32_t>(repeat_code) + 1;
    if (copies > height - y) return decoded::overrun;
    unsigned char* const line = page + std::size_t{y} * line_bytes;
    std::uint32_t x = 0;
    while (x < width) {
      const int code = std::getc(in);
      if (code == EOF) return decoded::eof;
      unsigned char* const at = line + std::size_t{x} * pixel_bytes;
      if (code == 0x80) {
        std::memset(at, 0xFF, std::size_t{width - x} * pixel_bytes);
        x = width;
      } else if (code < 0x80) {
        const std::uint32_t count = static_cast<std::uint32_t>(code) + 1;
        if (count > width - x) return decoded::overrun;
        if (std::fread(at, 1, pixel_bytes, in) != pixel_bytes) return decoded::eof;
        for (std::uint32_t i = 1; i < count; ++i) std::memcpy(at + std::size_t{i} * pixel_bytes, at, pixel_bytes);
        x += count;
      } else {
        const std::uint32_t count = 257 - static_cast<std::uint32_t>(code);
        if (count > width - x) return decoded::overrun;
        const std::size_t bytes = std::size_t{count} * pixel_bytes;
        if (std::fread(at, 1, bytes, in) != bytes) return decoded::eof;
        x += count;
      }
    }
    for (std::uint32_t i = 1; i < copies; ++i) std::memcpy(line + std::size_t{i} * line_bytes, line, line_bytes);
    y += copies;
  }
  return decoded::ok;
}

}  // namespace

urf_page_size urf_page_size_for(const ipp::media& media) {
  struct entry {
    const char* name;
    urf_page_size size;
  };
  static constexpr entry sizes[] = {
      {"iso_a4_210x297mm", {595.276f, 841.89f}},       {"iso_a5_148x210mm", {419.528f, 595.276f}},
      {"iso_a6_105x148mm", {298.0f, 419.528f}},        {"iso_dl_110x220mm", {310.0f, 626.0f}},
      {"na_legal_8.5x14in", {612.0f, 1008.0f}},        {"na_letter_8.5x11in", {612.0f, 792.0f}},
      {"na_number-10_4.125x9.5in", {297.0f, 684.0f}},  {"na_index-3x5_3x5in", {216.0f, 360.0f}},
      {"oe_photo-l_3.5x5in", {252.0f, 360.0f}},        {"na_index-4x6_4x6in", {288.0f, 432.0f}},
      {"na_5x7_5x7in", {360.0f, 504.0f}},              {"iso_a3_297x420mm", {841.89f, 1199.551f}},
  };
  for (const entry& e : sizes) {
    if (media.name == e.name) return e.size;
  }
  return {612.0f, 792.0f};
}

bool convert_urf_to_pdf(const std::string& path, const ipp::media& media) {
  file_ptr in(std::fopen(path.c_str(), "rb"));
  if (!in) {
    KLOG_ERROR("unable to open temp file '%' for reading", path);
    return false;
  }
  unsigned char file_header[file_header_size];
  if (std::fread(file_header, 1, sizeof file_header, in.get()) != sizeof file_header ||
      std::memcmp(file_header, "UNIRAST", 7) != 0) {
    KLOG_ERROR("unable to read URF doc header");
    return false;
  }
  KLOG_VERBOSE("URF document has % pages", big_endian(file_header + 8));

  document_ptr pdf(HPDF_New(nullptr, nullptr));
  if (!pdf) {
    KLOG_ERROR("HPDF_New failed");
    return false;
  }
  HPDF_SetCompressionMode(pdf.get(), HPDF_COMP_ALL);
  const urf_page_size size = urf_page_size_for(media);

  for (std::uint32_t index = 0;; ++index) {
    const int next = std::getc(in.get());
    if (next == EOF) break;
    std::ungetc(next, in.get());

    unsigned char header[page_header_size];
    if (std::fread(header, 1, sizeof header, in.get()) != sizeof header) {
      KLOG_ERROR("unable to read URF page header");
      return false;
    }
    const unsigned bits = header[0];
    const std::uint32_t width = big_endian(header + 12);
    const std::uint32_t height = big_endian(header + 16);
    KLOG_VERBOSE("URF Page %( bpp = %, colorspace = %, duplex = %, quality = %, width = %, height = %, resolution = %",
                 index, bits, unsigned{header[1]}, unsigned{header[2]}, unsigned{header[3]}, width, height,
                 big_endian(header + 20));
    // Only grey and RGB at 8 bits a component become an image the PDF describes truly.
    if (bits != 8 && bits != 24) {
      KLOG_ERROR("unsupported URF depth of % bits per pixel on page %", bits, index);
      return false;
    }
    const unsigned pixel_bytes = bits / 8;
    const unsigned __int128 page_bytes = static_cast<unsigned __int128>(width) * height * pixel_bytes;
    if (width == 0 || height == 0 || page_bytes > max_page_bytes) {
      KLOG_ERROR("unable to allocate % bytes", decimal(page_bytes));
      return false;
    }
    std::unique_ptr<unsigned char[]> page;
    try {
      page = std::make_unique_for_overwrite<unsigned char[]>(static_cast<std::size_t>(page_bytes));
    } catch (const std::bad_alloc&) {
      KLOG_ERROR("unable to allocate % bytes", decimal(page_bytes));
      return false;
    }
    std::uint32_t bad_line = 0;
    switch (decode_page(in.get(), page.get(), width, height, pixel_bytes, bad_line)) {
      case decoded::ok:
        break;
      case decoded::eof:
        KLOG_ERROR("unexpected EOF while reading URF document");
        return false;
      case decoded::overrun:
        KLOG_ERROR("URF run past the end of line % of page %", bad_line, index);
        return false;
    }

    HPDF_Page pdf_page = HPDF_AddPage(pdf.get());
    if (pdf_page == nullptr) {
      KLOG_ERROR("HPDF_AddPage failed: %", HPDF_GetError(pdf.get()));
      return false;
    }
    HPDF_Page_SetWidth(pdf_page, size.width);
    HPDF_Page_SetHeight(pdf_page, size.height);
    HPDF_Image image = HPDF_LoadRawImageFromMem(pdf.get(), page.get(), width, height,
                                                pixel_bytes == 1 ? HPDF_CS_DEVICE_GRAY : HPDF_CS_DEVICE_RGB, 8);
    if (image == nullptr) {
      KLOG_ERROR("HPDF_LoadRawImageFromMem() failed: %", HPDF_GetError(pdf.get()));
      return false;
    }
    if (HPDF_Page_DrawImage(pdf_page, image, 0, 0, HPDF_Page_GetWidth(pdf_page), HPDF_Page_GetHeight(pdf_page)) !=
        HPDF_OK) {
      KLOG_ERROR("HPDF_Page_DrawImage() failed: %", HPDF_GetError(pdf.get()));
      return false;
    }
  }

  temp_file out(path);
  if (!out.made()) {
    KLOG_ERROR("unable to create a file beside '%': %", path, std::strerror(errno));
    return false;
  }
  if (HPDF_SaveToFile(pdf.get(), out.path().c_str()) != HPDF_OK) {
    KLOG_ERROR("HPDF_SaveToFile() failed: %", HPDF_GetError(pdf.get()));
    return false;
  }
  if (!out.rename_to(path)) {
    KLOG_ERROR("unable to rename '%' to '%': %", out.path(), path, std::strerror(errno));
    return false;
  }
  return true;
}

void urf_to_pdf(const std::string& path, ipp::job::options options, urf_to_pdf_completion done) {
  std::thread([path, options = std::move(options), done = std::move(done)]() mutable {
    // Worker thread: only its copies, the two files and the dispatch queue, so that a long
    // document does not hold up the loop.
    const bool ok = convert_urf_to_pdf(path, options.media());
    kavrone::runloop::shared().dispatch([ok, options = std::move(options), done = std::move(done)]() mutable {
      if (ok) options.format("application/pdf");
      done(ok, std::move(options));
    });
  }).detach();
}

}  // namespace server
