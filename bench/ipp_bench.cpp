// Parsing and encoding IPP messages against libcups on the same bytes in the same run: a
// Print-Job request head written by libcups' ippWriteIO, and ippeveprinter's answer to
// Get-Printer-Attributes (libipp/tests/data, captured by capture_ippeveprinter.sh). Each
// figure runs in alternating paired rounds (ours, libcups, ours, ...) after a warm-up pair,
// on one thread on one core; the median ratio of the rates of the pairs is printed with its
// range (higher is better; 1.00 is libcups).
// - parse: ours feeds the body to a message and builds its attribute table; libcups'
//   ippReadIO reads it into a new ipp_t from memory. Both free what they built.
// - encode: ours writes the parsed message through a writebuf into a string; libcups'
//   ippWriteIO writes its parsed ipp_t into a string. The two outputs hold the same records
//   (ours sorted by name) and are the same size.
// Where the two differ in work: ours sorts and merges attributes by name as it reads (libcups
// keeps them in the order read) and stages the whole encoding before handing it over, so that
// a value that cannot be written refuses the message whole; libcups shares repeated strings
// through its process-wide string pool.

#include <cups/ipp.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_support.h"
#include "kavrone/buffer.h"
#include "kavrone/log.h"
#include "libipp/message.h"

namespace {

using bench::thread_seconds;

constexpr int rounds = 9;
constexpr double slice_seconds = 0.25;
bool failed = false;

void expect(bool ok, const char* what) {
  if (!ok && !failed) {
    std::fprintf(stderr, "check failed: %s\n", what);
    failed = true;
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// MB/s of `run` over `bytes` bytes a call, running for about slice_seconds of CPU time. The
// clock is read once per batch of calls: a call takes microseconds, and reading the thread's
// CPU clock is a system call that would otherwise weigh on both sides alike.
template <class F>
double rate(std::size_t bytes, F run) {
  std::size_t calls = 0, batch = 1;
  const double start = thread_seconds();
  double spent = 0;
  do {
    for (std::size_t i = 0; i < batch; ++i) run();
    calls += batch;
    spent = thread_seconds() - start;
    if (spent < 0.001) batch *= 2;
  } while (spent < slice_seconds || calls < 2);
  return static_cast<double>(bytes) * static_cast<double>(calls) / spent / 1e6;
}

// ---- libcups --------------------------------------------------------------------------

struct memory_source {
  const std::string* bytes;
  std::size_t at = 0;
};

ssize_t read_memory(void* context, ipp_uchar_t* buffer, size_t count) {
  auto* source = static_cast<memory_source*>(context);
  const std::size_t n = std::min(count, source->bytes->size() - source->at);
  std::memcpy(buffer, source->bytes->data() + source->at, n);
  source->at += n;
  return static_cast<ssize_t>(n);
}

ssize_t write_memory(void* context, ipp_uchar_t* buffer, size_t count) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(buffer), count);
  return static_cast<ssize_t>(count);
}

ipp_t* cups_parse(const std::string& body) {
  ipp_t* m = ippNew();
  memory_source source{&body};
  expect(ippReadIO(&source, read_memory, 1, nullptr, m) == IPP_STATE_DATA, "ippReadIO");
  return m;
}

std::string cups_encode(ipp_t* m) {
  std::string out;
  out.reserve(16384);
  ippSetState(m, IPP_STATE_IDLE);
  expect(ippWriteIO(&out, write_memory, 1, nullptr, m) == IPP_STATE_DATA, "ippWriteIO");
  return out;
}

// A Print-Job request as a client sends it: the operation attributes and a job ticket with a
// media collection, written by libcups (the document would follow).
std::string print_job_head() {
  ipp_t* m = ippNewRequest(IPP_OP_PRINT_JOB);
  ippSetRequestId(m, 17);
  ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://printserver.local:631/printers/office");
  ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "alice");
  ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "Quarterly report.pdf");
  ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, "application/pdf");
  ippAddString(m, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "compression", nullptr, "none");
  ippAddBoolean(m, IPP_TAG_OPERATION, "ipp-attribute-fidelity", 0);
  ippAddInteger(m, IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", 2);
  ippAddString(m, IPP_TAG_JOB, IPP_TAG_KEYWORD, "sides", nullptr, "two-sided-long-edge");
  ippAddString(m, IPP_TAG_JOB, IPP_TAG_KEYWORD, "print-color-mode", nullptr, "monochrome");
  ippAddInteger(m, IPP_TAG_JOB, IPP_TAG_ENUM, "print-quality", 4);
  ippAddInteger(m, IPP_TAG_JOB, IPP_TAG_ENUM, "orientation-requested", 3);
  ippAddResolution(m, IPP_TAG_JOB, "printer-resolution", IPP_RES_PER_INCH, 600, 600);
  ippAddRange(m, IPP_TAG_JOB, "page-ranges", 1, 12);
  const int finishings[] = {4, 28};
  ippAddIntegers(m, IPP_TAG_JOB, IPP_TAG_ENUM, "finishings", 2, finishings);
  ippAddString(m, IPP_TAG_JOB, IPP_TAG_KEYWORD, "output-bin", nullptr, "face-down");
  ippAddString(m, IPP_TAG_JOB, IPP_TAG_KEYWORD, "job-hold-until", nullptr, "no-hold");
  ippAddInteger(m, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-priority", 50);
  ipp_t* media = ippNew();
  ipp_t* size = ippNew();
  ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "x-dimension", 21000);
  ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "y-dimension", 29700);
  ippAddCollection(media, IPP_TAG_ZERO, "media-size", size);
  for (const char* margin : {"media-bottom-margin", "media-left-margin", "media-right-margin", "media-top-margin"}) {
    ippAddInteger(media, IPP_TAG_ZERO, IPP_TAG_INTEGER, margin, 423);
  }
  ippAddString(media, IPP_TAG_ZERO, IPP_TAG_KEYWORD, "media-source", nullptr, "tray-2");
  ippAddString(media, IPP_TAG_ZERO, IPP_TAG_KEYWORD, "media-type", nullptr, "stationery");
  ippAddCollection(m, IPP_TAG_JOB, "media-col", media);
  ippDelete(size);
  ippDelete(media);
  std::string out = cups_encode(m);
  ippDelete(m);
  return out;
}

// ---- ours -----------------------------------------------------------------------------

void parse(const std::string& body) {
  ipp::message m;
  m.on_body(kavrone::buffer(const_cast<char*>(body.data()), body.size(), body.size(), kavrone::buffer::no_delete));
  m.on_message_complete();
  expect(!m.malformed() && !m.table().empty(), "parse");
}

std::string encode(const ipp::message& m) {
  std::string out;
  out.reserve(16384);
  {
    ipp::writebuf buf([&out](const std::uint8_t* p, std::size_t count) {
      if (p) out.append(reinterpret_cast<const char*>(p), count);
      return static_cast<std::int32_t>(count);
    });
    expect(m.write(buf) == kavrone::error_t::ok, "encode");
  }
  return out;
}

}  // namespace

int main() {
  bench::steady_heap();
  kavrone::log::set_level(0);
  const std::string where = bench::pin_main_thread();
  std::printf("IPP MB/s, one thread%s (higher is better; median of %d alternating pairs after a warm-up\n"
              "pair, each side running %.2f s a round; ratio = ours / libcups):\n",
              where.c_str(), rounds, slice_seconds);
  struct input {
    const char* name;
    std::string body;
  };
  const input inputs[] = {
      {"Print-Job request head written by libcups", print_job_head()},
      {"ippeveprinter Get-Printer-Attributes answer",
       read_file(std::string(IPP_BENCH_DATA) + "/ippeveprinter_get_printer_attributes.bin")},
  };
  for (const input& in : inputs) {
    const std::string& body = in.body;
    expect(body.size() > 100, in.name);
    if (failed) return 1;
    ipp::message message;
    message.on_body(kavrone::buffer(body));
    message.on_message_complete();
    const std::string ours = encode(message);
    ipp_t* theirs = cups_parse(body);
    const std::string cups_bytes = cups_encode(theirs);
    expect(ours.size() == body.size() && cups_bytes.size() == body.size(), "same sizes");
    if (failed) return 1;
    const auto parse_pair = bench::paired_rounds(
        rounds, 1, [&] { return rate(body.size(), [&] { parse(body); }); },
        [&] { return rate(body.size(), [&] { ippDelete(cups_parse(body)); }); });
    const auto encode_pair = bench::paired_rounds(
        rounds, 1, [&] { return rate(ours.size(), [&] { expect(encode(message).size() == ours.size(), "size"); }); },
        [&] { return rate(cups_bytes.size(), [&] { expect(cups_encode(theirs).size() == cups_bytes.size(), "size"); }); });
    ippDelete(theirs);
    std::printf("  %s (%zu bytes)\n", in.name, body.size());
    std::printf("    parse  %8.1f MB/s, ippReadIO  %8.1f MB/s  %s\n", parse_pair.front().ours,
                parse_pair.front().reference, bench::describe(parse_pair.front()).c_str());
    std::printf("    encode %8.1f MB/s, ippWriteIO %8.1f MB/s  %s\n", encode_pair.front().ours,
                encode_pair.front().reference, bench::describe(encode_pair.front()).c_str());
  }
  return failed ? 1 : 0;
}
