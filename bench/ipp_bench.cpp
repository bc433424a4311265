// Parsing and encoding IPP messages: a Print-Job request head and a Get-Printer-Attributes
// answer about two printers (libipp/tests/data, written in RFC order by ipp_peer.py), each
// set against a reference on the same bytes in the same run, in alternating paired rounds
// (ours, reference, ours, ...) after a warm-up pair, on one thread on one core; the median
// ratio of the rates of the pairs is printed with its range (higher is better).
// The references:
// - parse: a bare walk over the records (tags, lengths, nested collections) that builds
//   nothing; ours builds the whole attribute table with every value decoded;
// - encode: a copy of the same number of bytes in 512-byte blocks (the writebuf's block
//   size); ours walks the table and encodes every value.
// libcups' ippReadIO/ippWriteIO are not the reference here: this tree takes nothing from an
// existing IPP implementation.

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

// MB/s of `run` over `bytes` bytes a call, running for about slice_seconds of CPU time.
template <class F>
double rate(std::size_t bytes, F run) {
  std::size_t calls = 0;
  const double start = thread_seconds();
  double spent = 0;
  do {
    run();
    ++calls;
    spent = thread_seconds() - start;
  } while (spent < slice_seconds || calls < 2);
  return static_cast<double>(bytes) * static_cast<double>(calls) / spent / 1e6;
}

void parse(const std::string& body) {
  ipp::message m;
  m.on_body(kavrone::buffer(const_cast<char*>(body.data()), body.size(), body.size(), kavrone::buffer::no_delete));
  m.on_message_complete();
  expect(!m.malformed() && !m.table().empty(), "parse");
}

// Walks header, delimiters and records without building anything.
std::size_t bare_walk(const std::string& body) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(body.data());
  const std::size_t n = body.size();
  std::size_t at = 8, records = 0;
  while (at < n) {
    const std::uint8_t tag = p[at++];
    if (tag == 0x03) break;
    if (tag < 0x10) continue;
    if (at + 2 > n) break;
    at += 2 + ((std::size_t{p[at]} << 8) | p[at + 1]);
    if (at + 2 > n) break;
    at += 2 + ((std::size_t{p[at]} << 8) | p[at + 1]);
    ++records;
  }
  return records;
}

std::string encode(const ipp::message& m) {
  std::string out;
  out.reserve(8192);
  {
    ipp::writebuf buf([&out](const std::uint8_t* p, std::size_t count) {
      if (p) out.append(reinterpret_cast<const char*>(p), count);
      return static_cast<std::int32_t>(count);
    });
    expect(m.write(buf) == kavrone::error_t::ok, "encode");
  }
  return out;
}

std::string block_copy(const std::string& bytes) {
  std::string out;
  out.reserve(8192);
  for (std::size_t at = 0; at < bytes.size(); at += 512) out.append(bytes, at, 512);
  return out;
}

}  // namespace

int main() {
  bench::steady_heap();
  kavrone::log::set_level(0);
  const int cpu = bench::core(0);
  const bool pinned = bench::pin_thread(cpu);
  std::printf("IPP MB/s, one thread%s%s (higher is better; median of %d alternating pairs after a warm-up\n"
              "pair, each side running %.2f s a round; ratio = ours / reference):\n",
              pinned ? " on core " : " (not pinned)", pinned ? std::to_string(cpu).c_str() : "", rounds, slice_seconds);
  for (const char* name : {"print_job_request.bin", "get_printer_attributes_answer.bin"}) {
    const std::string body = read_file(std::string(IPP_BENCH_DATA) + "/" + name);
    expect(body.size() > 100, name);
    if (failed) return 1;
    ipp::message message;
    message.on_body(kavrone::buffer(body));
    message.on_message_complete();
    const std::string ours = encode(message);
    volatile std::size_t sink = 0;
    const auto parse_pair = bench::paired_rounds(
        rounds, 1, [&] { return rate(body.size(), [&] { parse(body); }); },
        [&] { return rate(body.size(), [&] { sink = sink + bare_walk(body); }); });
    const auto encode_pair = bench::paired_rounds(
        rounds, 1, [&] { return rate(ours.size(), [&] { expect(encode(message).size() == ours.size(), "size"); }); },
        [&] { return rate(ours.size(), [&] { sink = sink + block_copy(ours).size(); }); });
    std::printf("  %s (%zu bytes)\n", name, body.size());
    std::printf("    parse  %8.1f MB/s, bare record walk %8.1f MB/s  %s\n", parse_pair.front().ours,
                parse_pair.front().reference, bench::describe(parse_pair.front()).c_str());
    std::printf("    encode %8.1f MB/s, 512-byte block copy %8.1f MB/s  %s\n", encode_pair.front().ours,
                encode_pair.front().reference, bench::describe(encode_pair.front()).c_str());
  }
  return failed ? 1 : 0;
}
