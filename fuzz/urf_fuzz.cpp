// URF documents from outside through the agent's conversion to PDF: the input is the spooled
// file as a client sent it.
//
// Checked: nothing crashes; no allocation, by us, libharu or zlib, is larger than the 256 MiB
// cap on a raw page; the conversion succeeds exactly when a decoder of our own (below) reads
// the whole file, and then the PDF has one page and one image per page header, each image of
// the page's size whose inflated pixels are the ones our decoder made; a failure leaves the
// file byte for byte as it was and no other file beside it.
//
// Inputs whose pages together hold more than a few MiB of raw pixels are passed over: a few
// bytes of line repeats describe a 256 MiB page, whose compression would turn the smoke run into
// minutes. Pages over the cap still go through, as the converter refuses them before allocating.

#include <dirent.h>
#include <sanitizer/allocator_interface.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/urf_to_pdf.h"
#include "kavrone/log.h"
#include "libipp/media.h"

#include "fuzz_support.h"

namespace {

constexpr std::uint64_t page_cap = 256ull << 20;
constexpr std::uint64_t raw_budget = 4ull << 20;

struct page {
  std::uint32_t width;
  std::uint32_t height;
  unsigned pixel_bytes;
  std::string pixels;
};

// What the converter must make of the input: nothing (it fails), the pages, or a pass (too much
// raw pixel data for a smoke run).
struct expectation {
  bool converts = false;
  bool skip = false;
  std::vector<page> pages;
};

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The format decoded pixel by pixel into a growing string, apart from the converter's decoder.
expectation decode(const std::uint8_t* data, std::size_t size) {
  expectation out;
  if (size < 12 || std::memcmp(data, "UNIRAST", 7) != 0) return out;
  std::size_t at = 12;
  std::uint64_t raw_total = 0;
  while (at < size) {
    if (size - at < 32) return out;
    const unsigned bits = data[at];
    page p{be32(data + at + 12), be32(data + at + 16), bits / 8, {}};
    at += 32;
    if (bits != 8 && bits != 24) return out;
    const unsigned __int128 raw = static_cast<unsigned __int128>(p.width) * p.height * p.pixel_bytes;
    if (raw == 0 || raw > page_cap) return out;
    raw_total += static_cast<std::uint64_t>(raw);
    if (raw_total > raw_budget) {
      out.skip = true;
      return out;
    }
    const std::size_t line_size = std::size_t{p.width} * p.pixel_bytes;
    std::uint32_t lines = 0;
    while (lines < p.height) {
      if (at >= size) return out;
      const unsigned copies = data[at++] + 1u;
      if (copies > p.height - lines) return out;
      std::string line;
      while (line.size() < line_size) {
        if (at >= size) return out;
        const unsigned code = data[at++];
        if (code == 0x80) {
          line.append(line_size - line.size(), '\xff');
          continue;
        }
        const bool literal = code > 0x80;
        const std::size_t count = literal ? 257 - code : code + 1;
        if (count * p.pixel_bytes > line_size - line.size()) return out;
        for (std::size_t i = 0; i < count; ++i) {
          if (size - at < p.pixel_bytes) return out;
          line.append(reinterpret_cast<const char*>(data + at), p.pixel_bytes);
          if (literal || i + 1 == count) at += p.pixel_bytes;
        }
      }
      for (unsigned i = 0; i < copies; ++i) p.pixels += line;
      lines += copies;
    }
    out.pages.push_back(std::move(p));
  }
  out.converts = true;
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::size_t files_in(const std::string& dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// The data of the stream that starts at `from`, inflated; nothing when it is no whole stream.
std::optional<std::string> inflate_at(const std::string& pdf, std::size_t from) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(pdf.data() + from));
  z.avail_in = static_cast<uInt>(pdf.size() - from);
  std::string out;
  char chunk[16384];
  int status;
  do {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    status = inflate(&z, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
  } while (status == Z_OK);
  inflateEnd(&z);
  if (status != Z_STREAM_END) return std::nullopt;
  return out;
}

void check_pdf(const std::string& pdf, const std::vector<page>& pages) {
  require(pdf.compare(0, 5, "%PDF-") == 0);
  require(count(pdf, "/Type /Page\012") == pages.size());
  require(count(pdf, "/Subtype /Image\012") == pages.size());
  // libharu writes the images in the order the pages made them.
  std::size_t at = 0;
  for (const page& p : pages) {
    const std::size_t image = pdf.find("/Subtype /Image\012", at);
    require(image != std::string::npos);
    const std::size_t data = pdf.find("stream\015\012", image);
    require(data != std::string::npos);
    const std::string dict = pdf.substr(image, data - image);
    require(dict.find("/Width " + std::to_string(p.width) + "\012") != std::string::npos);
    require(dict.find("/Height " + std::to_string(p.height) + "\012") != std::string::npos);
    require(dict.find(p.pixel_bytes == 1 ? "/ColorSpace /DeviceGray\012" : "/ColorSpace /DeviceRGB\012") !=
            std::string::npos);
    require(dict.find("/Filter /FlateDecode\012") != std::string::npos);
    const std::optional<std::string> pixels = inflate_at(pdf, data + 8);
    require(pixels.has_value());
    require(*pixels == p.pixels);
    at = data;
  }
}

void refuse_large_allocations(const volatile void*, std::size_t size) {
  if (size > page_cap) {
    std::fprintf(stderr, "allocation of %zu bytes, past the page cap\n", size);
    std::abort();
  }
}
void ignore_free(const volatile void*) {}

std::string work_dir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kavrone::log::set_level(0);  // every refused document logs its reason
  char tmpl[] = "/tmp/urf_fuzz.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  work_dir = tmpl;
  std::atexit([] {
    ::unlink((work_dir + "/job.urf").c_str());
    ::rmdir(work_dir.c_str());
  });
  __sanitizer_install_malloc_and_free_hooks(refuse_large_allocations, ignore_free);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const expectation want = decode(data, size);
  if (want.skip) return 0;
  const std::string path = work_dir + "/job.urf";
  const std::string input(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << input;
  }
  const bool ok = server::convert_urf_to_pdf(path, ipp::media::letter());
  require(ok == want.converts);
  require(files_in(work_dir) == 1);
  if (ok) {
    check_pdf(read_file(path), want.pages);
  } else {
    require(read_file(path) == input);
  }
  ::unlink(path.c_str());
  return 0;
}
