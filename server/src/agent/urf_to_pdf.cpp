#include "agent/urf_to_pdf.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <hpdf.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <thread>
#include <type_traits>
#include <vector>

#include "kavrone/fs.h"
#include "kavrone/log.h"
#include "kavrone/runloop.h"

namespace server {
namespace {

// A bigger page is refused before anything is allocated for it: A3 at 600 dpi in RGB takes
// 209 MB.
constexpr std::uint64_t max_page_bytes = 256ull << 20;
constexpr std::size_t file_header_size = 12;
constexpr std::size_t page_header_size = 32;
// The last of zlib's fast levels: on document-like pages it runs about three times as fast as
// the default level, for a PDF about a third larger; the levels above it match lazily, which
// costs several times as much.
constexpr int deflate_level = 3;

class unique_fd {
public:
  explicit unique_fd(int fd) noexcept : fd_(fd) {}
  ~unique_fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  int get() const noexcept { return fd_; }

private:
  int fd_;
};

// libharu's functions, from the library opened on the first conversion: only an agent that
// is given a URF document uses it, and linked, it (and libpng under it) was loaded and
// relocated at the start of every role.
struct hpdf_library {
  decltype(&HPDF_New) New = nullptr;
  decltype(&HPDF_Free) Free = nullptr;
  decltype(&HPDF_GetError) GetError = nullptr;
  decltype(&HPDF_SetCompressionMode) SetCompressionMode = nullptr;
  decltype(&HPDF_AddPage) AddPage = nullptr;
  decltype(&HPDF_SaveToFile) SaveToFile = nullptr;
  decltype(&HPDF_Page_SetWidth) Page_SetWidth = nullptr;
  decltype(&HPDF_Page_SetHeight) Page_SetHeight = nullptr;
  decltype(&HPDF_Page_GetWidth) Page_GetWidth = nullptr;
  decltype(&HPDF_Page_GetHeight) Page_GetHeight = nullptr;
  decltype(&HPDF_Page_DrawImage) Page_DrawImage = nullptr;
  decltype(&HPDF_DictStream_New) DictStream_New = nullptr;
  decltype(&HPDF_Dict_AddName) Dict_AddName = nullptr;
  decltype(&HPDF_Dict_AddNumber) Dict_AddNumber = nullptr;
  decltype(&HPDF_CallbackReader_New) CallbackReader_New = nullptr;
  decltype(&HPDF_Stream_WriteStr) Stream_WriteStr = nullptr;
  decltype(&HPDF_Stream_Free) Stream_Free = nullptr;
};

// The library, or null (after an ERROR line, once) when it or one of its functions cannot be
// had. Any thread. It stays loaded for the process's life.
const hpdf_library* hpdf() {
  static const hpdf_library* const loaded = []() -> const hpdf_library* {
    void* handle = ::dlopen(OLVANE_HPDF_FILE_NAME, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      KLOG_ERROR("cannot load %: %", OLVANE_HPDF_FILE_NAME, why != nullptr ? why : "unknown error");
      return nullptr;
    }
    auto functions = std::make_unique<hpdf_library>();
    const char* missing = nullptr;
    const auto take = [&](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(handle, name));
      if (slot == nullptr && missing == nullptr) missing = name;
    };
    take(functions->New, "HPDF_New");
    take(functions->Free, "HPDF_Free");
    take(functions->GetError, "HPDF_GetError");
    take(functions->SetCompressionMode, "HPDF_SetCompressionMode");
    take(functions->AddPage, "HPDF_AddPage");
    take(functions->SaveToFile, "HPDF_SaveToFile");
    take(functions->Page_SetWidth, "HPDF_Page_SetWidth");
    take(functions->Page_SetHeight, "HPDF_Page_SetHeight");
    take(functions->Page_GetWidth, "HPDF_Page_GetWidth");
    take(functions->Page_GetHeight, "HPDF_Page_GetHeight");
    take(functions->Page_DrawImage, "HPDF_Page_DrawImage");
    take(functions->DictStream_New, "HPDF_DictStream_New");
    take(functions->Dict_AddName, "HPDF_Dict_AddName");
    take(functions->Dict_AddNumber, "HPDF_Dict_AddNumber");
    take(functions->CallbackReader_New, "HPDF_CallbackReader_New");
    take(functions->Stream_WriteStr, "HPDF_Stream_WriteStr");
    take(functions->Stream_Free, "HPDF_Stream_Free");
    if (missing != nullptr) {
      KLOG_ERROR("% has no function %", OLVANE_HPDF_FILE_NAME, missing);
      return nullptr;
    }
    return functions.release();
  }();
  return loaded;
}

// Only made once hpdf() has given the library.
struct document_freer {
  void operator()(HPDF_Doc d) const noexcept { hpdf()->Free(d); }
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

// The URF file through a buffer of our own: most of it is read a code byte at a time. A read
// error ends the input like the end of the file.
class urf_reader {
public:
  explicit urf_reader(int fd) : fd_(fd) {}

  // The next byte, or -1 at the end.
  int byte() {
    if (at_ == end_ && !fill()) return -1;
    return buffer_[at_++];
  }
  bool read(unsigned char* to, std::size_t n) {
    while (n != 0) {
      if (at_ == end_ && !fill()) return false;
      const std::size_t take = std::min(n, end_ - at_);
      std::memcpy(to, buffer_ + at_, take);
      at_ += take;
      to += take;
      n -= take;
    }
    return true;
  }
  bool at_end() { return at_ == end_ && !fill(); }

private:
  bool fill() {
    ssize_t n;
    do {
      n = ::read(fd_, buffer_, sizeof buffer_);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    at_ = 0;
    end_ = static_cast<std::size_t>(n);
    return true;
  }

  int fd_;
  std::size_t at_ = 0;
  std::size_t end_ = 0;
  unsigned char buffer_[64 * 1024];
};

// libharu clears the Filter entry of a stream whose data it did not compress itself, so the
// entry of a pre-compressed image is written by the dictionary's own write hook.
HPDF_STATUS write_flate_filter(HPDF_Dict, HPDF_Stream stream) {
  return hpdf()->Stream_WriteStr(stream, "/Filter /FlateDecode\012");
}

// The compressed pages wait for the save in an unnamed file beside the document rather than in
// memory, so that the memory a conversion takes does not grow with its pages.
class page_store {
public:
  // A page's compressed pixels in the file, read back by libharu at the save.
  struct window {
    int fd;
    std::uint64_t offset;
    std::uint32_t size;
    std::uint32_t at = 0;
  };

  // An unnamed file in `folder`; where the file system has none, a named one removed at once.
  bool open(const std::string& folder) {
    fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      std::string name = folder + "/.urf-pages-XXXXXX";
      fd_ = ::mkostemp(name.data(), O_CLOEXEC);
      if (fd_ >= 0) ::unlink(name.c_str());
    }
    return fd_ >= 0;
  }
  ~page_store() {
    if (fd_ >= 0) ::close(fd_);
  }
  page_store() = default;
  page_store(const page_store&) = delete;
  page_store& operator=(const page_store&) = delete;

  bool append(const unsigned char* data, std::size_t size) {
    if (!kavrone::fs::write_all(fd_, data, size)) return false;
    end_ += size;
    return true;
  }
  // The bytes appended since the last call, as one page's window.
  window& close_page() {
    // Deflate grows its input by at most a few bytes in a thousand: a page under the cap
    // compresses to a length libharu's streams can state.
    static_assert(max_page_bytes + max_page_bytes / 256 < 0x7FFFFFFF);
    windows_.push_back({fd_, page_start_, static_cast<std::uint32_t>(end_ - page_start_)});
    page_start_ = end_;
    return windows_.back();
  }

private:
  int fd_ = -1;
  std::uint64_t end_ = 0;
  std::uint64_t page_start_ = 0;
  std::deque<window> windows_;
};

// libharu's reader callbacks over a page's window: it seeks to the start, then reads until
// told the end has come.
HPDF_STATUS window_read(HPDF_Stream stream, HPDF_BYTE* to, HPDF_UINT* size) {
  auto* w = static_cast<page_store::window*>(stream->attr);
  const std::uint32_t want = std::min<std::uint32_t>(*size, w->size - w->at);
  std::uint32_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(w->fd, to + got, want - got, static_cast<off_t>(w->offset + w->at + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return HPDF_FILE_IO_ERROR;
    got += static_cast<std::uint32_t>(n);
  }
  w->at += got;
  *size = got;
  return w->at == w->size ? HPDF_STREAM_EOF : HPDF_OK;
}
HPDF_STATUS window_seek(HPDF_Stream stream, HPDF_INT pos, HPDF_WhenceMode mode) {
  auto* w = static_cast<page_store::window*>(stream->attr);
  const std::int64_t base = mode == HPDF_SEEK_SET ? 0 : mode == HPDF_SEEK_CUR ? std::int64_t{w->at} : std::int64_t{w->size};
  const std::int64_t to = base + pos;
  if (to < 0 || to > std::int64_t{w->size}) return HPDF_FILE_IO_ERROR;
  w->at = static_cast<std::uint32_t>(to);
  return HPDF_OK;
}
HPDF_INT32 window_tell(HPDF_Stream stream) {
  return static_cast<HPDF_INT32>(static_cast<page_store::window*>(stream->attr)->at);
}
HPDF_UINT32 window_size(HPDF_Stream stream) { return static_cast<page_store::window*>(stream->attr)->size; }

// An image XObject whose data is a page already deflated in the store: libharu would
// otherwise hold every page's raw pixels until the document is saved.
HPDF_Image new_flate_image(HPDF_Doc pdf, std::uint32_t width, std::uint32_t height, unsigned pixel_bytes,
                           page_store::window& data) {
  const hpdf_library& lib = *hpdf();
  HPDF_Dict image = lib.DictStream_New(pdf->mmgr, pdf->xref);
  if (image == nullptr) return nullptr;
  HPDF_Stream reader = lib.CallbackReader_New(pdf->mmgr, window_read, window_seek, window_tell, window_size, &data);
  if (reader == nullptr) return nullptr;
  lib.Stream_Free(image->stream);
  image->stream = reader;
  image->header.obj_class |= HPDF_OSUBCLASS_XOBJECT;
  image->write_fn = write_flate_filter;
  HPDF_STATUS status = lib.Dict_AddName(image, "Type", "XObject");
  status += lib.Dict_AddName(image, "Subtype", "Image");
  status += lib.Dict_AddNumber(image, "Width", static_cast<HPDF_INT32>(width));
  status += lib.Dict_AddNumber(image, "Height", static_cast<HPDF_INT32>(height));
  status += lib.Dict_AddName(image, "ColorSpace", pixel_bytes == 1 ? "DeviceGray" : "DeviceRGB");
  status += lib.Dict_AddNumber(image, "BitsPerComponent", 8);
  return status == HPDF_OK ? image : nullptr;
}

// Deflates a page's lines, as they are decoded, into the store, so that the page is never
// held whole, raw. One serves every page of a document, so that nothing is allocated per page.
class page_deflater {
public:
  explicit page_deflater(page_store& out) : out_(out), chunk_(64 * 1024) {}
  ~page_deflater() {
    if (started_) deflateEnd(&z_);
  }
  page_deflater(const page_deflater&) = delete;
  page_deflater& operator=(const page_deflater&) = delete;

  bool start_page() {
    if (started_) return deflateReset(&z_) == Z_OK;
    started_ = deflateInit(&z_, deflate_level) == Z_OK;
    return started_;
  }
  // A line is at most the page cap, so its size fits zlib's counters.
  bool add(const unsigned char* data, std::size_t size) {
    z_.next_in = const_cast<unsigned char*>(data);
    z_.avail_in = static_cast<uInt>(size);
    while (z_.avail_in != 0) {
      z_.next_out = chunk_.data();
      z_.avail_out = static_cast<uInt>(chunk_.size());
      const int status = deflate(&z_, Z_NO_FLUSH);
      if ((status != Z_OK && status != Z_BUF_ERROR) || !flush()) return false;
    }
    return true;
  }
  bool finish() {
    int status;
    do {
      z_.next_out = chunk_.data();
      z_.avail_out = static_cast<uInt>(chunk_.size());
      status = deflate(&z_, Z_FINISH);
      if ((status != Z_OK && status != Z_STREAM_END) || !flush()) return false;
    } while (status != Z_STREAM_END);
    return true;
  }

private:
  bool flush() {
    const std::size_t produced = chunk_.size() - z_.avail_out;
    return produced == 0 || out_.append(chunk_.data(), produced);
  }

  page_store& out_;
  std::vector<unsigned char> chunk_;
  z_stream z_{};
  bool started_ = false;
};

// A temp file for the PDF, removed unless it was renamed over the URF.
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

enum class decoded { ok, eof, overrun, compress };

// Decodes one page of `height` lines of `width` pixels, one line at a time into `line`, and
// hands each line, as often as it repeats, to `out`.
decoded decode_page(urf_reader& in, page_deflater& out, unsigned char* line, std::uint32_t width, std::uint32_t height,
                    unsigned pixel_bytes, std::uint32_t& bad_line) {
  const std::size_t line_bytes = std::size_t{width} * pixel_bytes;
  std::uint32_t y = 0;
  while (y < height) {
    const int repeat_code = in.byte();
    if (repeat_code < 0) return decoded::eof;
    bad_line = y;
    const std::uint32_t copies = static_cast<std::uint32_t>(repeat_code) + 1;
    if (copies > height - y) return decoded::overrun;
    std::uint32_t x = 0;
    while (x < width) {
      const int code = in.byte();
      if (code < 0) return decoded::eof;
      unsigned char* const at = line + std::size_t{x} * pixel_bytes;
      if (code == 0x80) {
        std::memset(at, 0xFF, std::size_t{width - x} * pixel_bytes);
        x = width;
      } else if (code < 0x80) {
        const std::uint32_t count = static_cast<std::uint32_t>(code) + 1;
        if (count > width - x) return decoded::overrun;
        if (!in.read(at, pixel_bytes)) return decoded::eof;
        if (pixel_bytes == 1) {
          std::memset(at + 1, at[0], count - 1);
        } else {
          for (std::uint32_t i = 1; i < count; ++i) std::memcpy(at + std::size_t{i} * pixel_bytes, at, pixel_bytes);
        }
        x += count;
      } else {
        const std::uint32_t count = 257 - static_cast<std::uint32_t>(code);
        if (count > width - x) return decoded::overrun;
        if (!in.read(at, std::size_t{count} * pixel_bytes)) return decoded::eof;
        x += count;
      }
    }
    for (std::uint32_t i = 0; i < copies; ++i) {
      if (!out.add(line, line_bytes)) return decoded::compress;
    }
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
  const unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    KLOG_ERROR("unable to open temp file '%' for reading", path);
    return false;
  }
  urf_reader in(fd.get());
  unsigned char file_header[file_header_size];
  if (!in.read(file_header, sizeof file_header) || std::memcmp(file_header, "UNIRAST", 7) != 0) {
    KLOG_ERROR("unable to read URF doc header");
    return false;
  }
  KLOG_VERBOSE("URF document has % pages", big_endian(file_header + 8));

  const hpdf_library* const lib = hpdf();
  if (lib == nullptr) return false;
  document_ptr pdf(lib->New(nullptr, nullptr));
  if (!pdf) {
    KLOG_ERROR("HPDF_New failed");
    return false;
  }
  lib->SetCompressionMode(pdf.get(), HPDF_COMP_ALL);
  const urf_page_size size = urf_page_size_for(media);
  // The document's image readers use their windows of it only while the document is saved.
  page_store pages;
  const std::string folder = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
  page_deflater deflater(pages);
  std::unique_ptr<unsigned char[]> line;
  std::size_t line_capacity = 0;

  for (std::uint32_t index = 0; !in.at_end(); ++index) {
    unsigned char header[page_header_size];
    if (!in.read(header, sizeof header)) {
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
    const std::size_t line_bytes = std::size_t{width} * pixel_bytes;
    if (line_bytes > line_capacity) {
      line.reset(new (std::nothrow) unsigned char[line_bytes]);
      line_capacity = line ? line_bytes : 0;
    }
    if (!line) {
      KLOG_ERROR("unable to allocate % bytes", line_bytes);
      return false;
    }

    HPDF_Page pdf_page = lib->AddPage(pdf.get());
    if (pdf_page == nullptr) {
      KLOG_ERROR("HPDF_AddPage failed: %", lib->GetError(pdf.get()));
      return false;
    }
    lib->Page_SetWidth(pdf_page, size.width);
    lib->Page_SetHeight(pdf_page, size.height);
    if (index == 0 && !pages.open(folder)) {
      KLOG_ERROR("unable to create a file beside '%': %", path, std::strerror(errno));
      return false;
    }
    if (!deflater.start_page()) {
      KLOG_ERROR("unable to compress page %", index);
      return false;
    }
    std::uint32_t bad_line = 0;
    switch (decode_page(in, deflater, line.get(), width, height, pixel_bytes, bad_line)) {
      case decoded::ok:
        break;
      case decoded::eof:
        KLOG_ERROR("unexpected EOF while reading URF document");
        return false;
      case decoded::overrun:
        KLOG_ERROR("URF run past the end of line % of page %", bad_line, index);
        return false;
      case decoded::compress:
        KLOG_ERROR("unable to compress page %: %", index, std::strerror(errno));
        return false;
    }
    if (!deflater.finish()) {
      KLOG_ERROR("unable to compress page %: %", index, std::strerror(errno));
      return false;
    }
    HPDF_Image image = new_flate_image(pdf.get(), width, height, pixel_bytes, pages.close_page());
    if (image == nullptr) {
      KLOG_ERROR("unable to add the image of page %: %", index, lib->GetError(pdf.get()));
      return false;
    }
    if (lib->Page_DrawImage(pdf_page, image, 0, 0, lib->Page_GetWidth(pdf_page), lib->Page_GetHeight(pdf_page)) !=
        HPDF_OK) {
      KLOG_ERROR("HPDF_Page_DrawImage() failed: %", lib->GetError(pdf.get()));
      return false;
    }
  }

  temp_file out(path);
  if (!out.made()) {
    KLOG_ERROR("unable to create a file beside '%': %", path, std::strerror(errno));
    return false;
  }
  if (lib->SaveToFile(pdf.get(), out.path().c_str()) != HPDF_OK) {
    KLOG_ERROR("HPDF_SaveToFile() failed: %", lib->GetError(pdf.get()));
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
