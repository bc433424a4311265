// Reading and writing a 10 MB document of stored printer and service records through the
// JSON and msgpack codecs, each set against the bare dependency on the same bytes in the
// same run: yajl's parse with callbacks that do nothing, and msgpack-cxx's own unpack to
// its object tree. The ratios are printed at the end.

#include <benchmark/benchmark.h>
#include <msgpack.hpp>
#include <yajl/yajl_gen.h>
#include <yajl/yajl_parse.h>

#include <cstdint>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/mpack.h"

namespace {

using kavrone::any;

// --- the document --------------------------------------------------------------------

class generator {
public:
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  std::int64_t below(std::int64_t n) { return static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(n)); }
  std::string word(std::size_t min, std::size_t max) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz";
    std::string w(min + static_cast<std::size_t>(below(static_cast<std::int64_t>(max - min + 1))), 'a');
    for (char& c : w) c = letters[below(26)];
    return w;
  }

private:
  std::uint64_t state_ = 0x2545F4914F6CDD1Dull;
};

any printer_record(generator& g, std::int64_t oid) {
  any r;
  r["oid"] = oid;
  r["uuid"] = g.word(32, 32);
  r["name"] = "Printer " + g.word(4, 12) + " " + std::to_string(g.below(100));
  r["location"] = "Building " + std::to_string(g.below(9)) + ", floor " + std::to_string(g.below(12));
  r["uri"] = "ipp://" + g.word(5, 10) + ".example.net:631/printers/" + g.word(4, 10);
  r["enabled"] = g.below(2) == 1;
  r["shared"] = g.below(2) == 1;
  r["state"] = g.below(6);
  r["pages_per_minute"] = 10.0 + static_cast<double>(g.below(500)) / 10.0;
  r["toner_level"] = static_cast<double>(g.below(1000)) / 1000.0;
  r["job_count"] = g.below(1000000);
  any& media = r["media"];
  for (const char* m : {"iso_a4_210x297mm", "na_letter_8.5x11in", "iso_a3_297x420mm"}) {
    if (g.below(3) != 0) media.push_back(m);
  }
  any& caps = r["capabilities"];
  caps["color"] = g.below(2) == 1;
  caps["duplex"] = g.below(2) == 1;
  caps["resolution"]["x"] = 600;
  caps["resolution"]["y"] = g.below(2) ? 600 : 1200;
  caps["trays"] = any::array();
  for (std::int64_t t = 0, n = 1 + g.below(4); t < n; ++t) {
    any tray;
    tray["id"] = t;
    tray["name"] = "Tray " + std::to_string(t + 1);
    tray["capacity"] = 250 + g.below(4) * 250;
    tray["level"] = static_cast<double>(g.below(100)) / 100.0;
    caps["trays"].push_back(std::move(tray));
  }
  any& service = r["service"];
  service["type"] = "_ipp._tcp";
  service["port"] = 631;
  service["txt"]["rp"] = "printers/" + g.word(4, 10);
  service["txt"]["note"] = g.word(0, 30);
  service["txt"]["pdl"] = "application/pdf,image/urf,image/jpeg";
  return r;
}

struct corpus {
  any value;
  std::string json;
  kavrone::buffer msgpack;
};

const corpus& document() {
  static const corpus doc = [] {
    corpus c;
    generator g;
    c.value = any::array();
    std::int64_t oid = 1;
    // Records until the compact text reaches 10 MB (each record and its comma).
    for (std::size_t size = 2; size < 10u * 1024 * 1024;) {
      any record = printer_record(g, oid++);
      size += kavrone::json::deflate(record).size() + 1;
      c.value.push_back(std::move(record));
    }
    c.json = kavrone::json::deflate(c.value);
    c.msgpack = kavrone::mpack::deflate(c.value);
    return c;
  }();
  return doc;
}

void set_bytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// --- JSON ----------------------------------------------------------------------------

int ignore_0(void*) { return 1; }
int ignore_bool(void*, int) { return 1; }
int ignore_integer(void*, long long) { return 1; }
int ignore_double(void*, double) { return 1; }
int ignore_text(void*, const unsigned char*, std::size_t) { return 1; }

const yajl_callbacks bare_callbacks = {ignore_0,    ignore_bool, ignore_integer, ignore_double, nullptr, ignore_text,
                                       ignore_0,    ignore_text, ignore_0,       ignore_0,      ignore_0};

void BM_json_yajl_bare_parse(benchmark::State& state) {
  const std::string& text = document().json;
  for (auto _ : state) {
    yajl_handle h = yajl_alloc(&bare_callbacks, nullptr, nullptr);
    yajl_config(h, yajl_allow_multiple_values, 1);
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    if (yajl_parse(h, p, text.size()) != yajl_status_ok || yajl_complete_parse(h) != yajl_status_ok) {
      state.SkipWithError("yajl refused the document");
    }
    yajl_free(h);
  }
  set_bytes(state, text.size());
}

// Building the value only: freeing it is the value's own cost, and the bare parse has
// nothing to free. BM_json_parse_and_free counts both.
void BM_json_parse(benchmark::State& state) {
  const std::string& text = document().json;
  for (auto _ : state) {
    any value = kavrone::json::inflate(text);
    if (!value.is_array()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(value);
    state.PauseTiming();
    value.clear();
    state.ResumeTiming();
  }
  set_bytes(state, text.size());
}

void BM_json_parse_and_free(benchmark::State& state) {
  const std::string& text = document().json;
  for (auto _ : state) {
    any value = kavrone::json::inflate(text);
    if (!value.is_array()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(value);
  }
  set_bytes(state, text.size());
}

// As a connection reads it: 64 KB at a time through one parser.
void BM_json_parse_chunked(benchmark::State& state) {
  const std::string& text = document().json;
  constexpr std::size_t chunk = 64 * 1024;
  any target;
  for (auto _ : state) {
    {
      kavrone::json::parser reader(target);
      for (std::size_t at = 0; at < text.size(); at += chunk) {
        reader.process(text.data() + at, std::min(chunk, text.size() - at));
      }
    }
    if (!target.is_array()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(target);
    state.PauseTiming();
    target.clear();
    state.ResumeTiming();
  }
  set_bytes(state, text.size());
}

// The reference for writing: yajl regenerating the same text from its own parse events.
struct reformat_context {
  yajl_gen gen;
};
int gen_null(void* c) { return yajl_gen_null(static_cast<reformat_context*>(c)->gen) == yajl_gen_status_ok; }
int gen_bool(void* c, int b) { return yajl_gen_bool(static_cast<reformat_context*>(c)->gen, b) == yajl_gen_status_ok; }
int gen_integer(void* c, long long i) {
  return yajl_gen_integer(static_cast<reformat_context*>(c)->gen, i) == yajl_gen_status_ok;
}
int gen_double(void* c, double d) {
  return yajl_gen_double(static_cast<reformat_context*>(c)->gen, d) == yajl_gen_status_ok;
}
int gen_string(void* c, const unsigned char* s, std::size_t n) {
  return yajl_gen_string(static_cast<reformat_context*>(c)->gen, s, n) == yajl_gen_status_ok;
}
int gen_map_open(void* c) { return yajl_gen_map_open(static_cast<reformat_context*>(c)->gen) == yajl_gen_status_ok; }
int gen_map_close(void* c) { return yajl_gen_map_close(static_cast<reformat_context*>(c)->gen) == yajl_gen_status_ok; }
int gen_array_open(void* c) { return yajl_gen_array_open(static_cast<reformat_context*>(c)->gen) == yajl_gen_status_ok; }
int gen_array_close(void* c) {
  return yajl_gen_array_close(static_cast<reformat_context*>(c)->gen) == yajl_gen_status_ok;
}
const yajl_callbacks reformat_callbacks = {gen_null,     gen_bool,   gen_integer,   gen_double,
                                           nullptr,      gen_string, gen_map_open,  gen_string,
                                           gen_map_close, gen_array_open, gen_array_close};

void BM_json_yajl_reformat(benchmark::State& state) {
  const std::string& text = document().json;
  for (auto _ : state) {
    reformat_context context{yajl_gen_alloc(nullptr)};
    yajl_handle h = yajl_alloc(&reformat_callbacks, nullptr, &context);
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    if (yajl_parse(h, p, text.size()) != yajl_status_ok || yajl_complete_parse(h) != yajl_status_ok) {
      state.SkipWithError("yajl refused the document");
    }
    const unsigned char* out = nullptr;
    std::size_t size = 0;
    yajl_gen_get_buf(context.gen, &out, &size);
    std::string copy(reinterpret_cast<const char*>(out), size);
    benchmark::DoNotOptimize(copy);
    yajl_free(h);
    yajl_gen_free(context.gen);
  }
  set_bytes(state, text.size());
}

void BM_json_write(benchmark::State& state) {
  const corpus& doc = document();
  for (auto _ : state) {
    std::string text = kavrone::json::deflate(doc.value);
    benchmark::DoNotOptimize(text);
  }
  set_bytes(state, doc.json.size());
}

void BM_json_write_pretty(benchmark::State& state) {
  const corpus& doc = document();
  for (auto _ : state) {
    std::string text = kavrone::json::deflate(doc.value, true);
    benchmark::DoNotOptimize(text);
  }
  set_bytes(state, doc.json.size());
}

// --- msgpack -------------------------------------------------------------------------

void BM_mpack_msgpack_unpack(benchmark::State& state) {
  const kavrone::buffer& bytes = document().msgpack;
  for (auto _ : state) {
    msgpack::object_handle handle =
        msgpack::unpack(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(bytes.size()));
    benchmark::DoNotOptimize(handle.get());
  }
  set_bytes(state, static_cast<std::size_t>(bytes.size()));
}

// msgpack::unpack's own tree is freed with its zone inside the loop; the value here is
// freed outside the timing, as in BM_json_parse.
void BM_mpack_inflate(benchmark::State& state) {
  const kavrone::buffer& bytes = document().msgpack;
  for (auto _ : state) {
    any value = kavrone::mpack::inflate(bytes);
    if (!value.is_array()) state.SkipWithError("msgpack read failed");
    benchmark::DoNotOptimize(value);
    state.PauseTiming();
    value.clear();
    state.ResumeTiming();
  }
  set_bytes(state, static_cast<std::size_t>(bytes.size()));
}

// The fair match for msgpack::unpack, whose zone is freed inside its loop.
void BM_mpack_inflate_and_free(benchmark::State& state) {
  const kavrone::buffer& bytes = document().msgpack;
  for (auto _ : state) {
    any value = kavrone::mpack::inflate(bytes);
    if (!value.is_array()) state.SkipWithError("msgpack read failed");
    benchmark::DoNotOptimize(value);
  }
  set_bytes(state, static_cast<std::size_t>(bytes.size()));
}

void BM_mpack_msgpack_pack(benchmark::State& state) {
  const kavrone::buffer& bytes = document().msgpack;
  const msgpack::object_handle tree =
      msgpack::unpack(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(bytes.size()));
  for (auto _ : state) {
    msgpack::sbuffer out;
    msgpack::pack(out, tree.get());
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state, static_cast<std::size_t>(bytes.size()));
}

void BM_mpack_deflate(benchmark::State& state) {
  const corpus& doc = document();
  for (auto _ : state) {
    kavrone::buffer bytes = kavrone::mpack::deflate(doc.value);
    benchmark::DoNotOptimize(bytes.data());
  }
  set_bytes(state, static_cast<std::size_t>(doc.msgpack.size()));
}

// The machines these run on are shared and their speed drifts, at times for seconds on end.
// Each case therefore runs nine short repetitions of at least half a second each after a
// warm-up (the first iterations pay for page faults the later ones reuse), the repetitions
// of all cases are interleaved in random order (main turns that on), and the ratios compare
// the medians: a slow spell then shifts a few repetitions of each case, not the median.
void configure(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.3)->MinTime(0.5)->Repetitions(9)->DisplayAggregatesOnly(true);
}

BENCHMARK(BM_json_yajl_bare_parse)->Apply(configure);
BENCHMARK(BM_json_parse)->Apply(configure);
BENCHMARK(BM_json_parse_and_free)->Apply(configure);
BENCHMARK(BM_json_parse_chunked)->Apply(configure);
BENCHMARK(BM_json_yajl_reformat)->Apply(configure);
BENCHMARK(BM_json_write)->Apply(configure);
BENCHMARK(BM_json_write_pretty)->Apply(configure);
BENCHMARK(BM_mpack_msgpack_unpack)->Apply(configure);
BENCHMARK(BM_mpack_inflate)->Apply(configure);
BENCHMARK(BM_mpack_inflate_and_free)->Apply(configure);
BENCHMARK(BM_mpack_msgpack_pack)->Apply(configure);
BENCHMARK(BM_mpack_deflate)->Apply(configure);

// Keeps each benchmark's CPU time so that the ratios can be printed after the table. CPU
// time, not wall time: the benchmarks are single-threaded, and on a shared machine the wall
// time also counts the moments the process waited for a core.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // The median of the repetitions stands for the case.
      if (run.run_type == Run::RT_Iteration && !medians_.count(run.run_name.function_name)) {
        times_[run.run_name.function_name] = run.GetAdjustedCPUTime();
      } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times_[run.run_name.function_name] = run.GetAdjustedCPUTime();
        medians_.insert(run.run_name.function_name);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratio(const char* what, const std::string& ours, const std::string& reference) const {
    const auto a = times_.find(ours);
    const auto b = times_.find(reference);
    if (a == times_.end() || b == times_.end() || b->second <= 0) return;
    std::printf("  %-50s %6.2fx  (%s / %s)\n", what, a->second / b->second, ours.c_str(), reference.c_str());
  }

private:
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  kavrone::log::set_level(0);
#if defined(__GLIBC__)
  // The heap keeps what it has between iterations. Otherwise whether an iteration finds its
  // memory still mapped or pays the kernel to fault it in afresh depends on what the cases
  // before it left behind (a case that frees into a pool of its own leaves glibc's heap
  // empty, and the next reference then pays for every page), which swung the ratios by 3x.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
#endif
  // Interleaved repetitions unless the command line says otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  bool chosen = false;
  for (int i = 1; i < argc; ++i) chosen = chosen || std::string_view(argv[i]).starts_with("--benchmark_enable_random");
  if (!chosen) args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  const corpus& doc = document();
  std::printf("document: %zu records, %zu bytes of JSON, %llu bytes of msgpack\n", doc.value.size(), doc.json.size(),
              static_cast<unsigned long long>(doc.msgpack.size()));
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nratios of CPU time (lower is better; 1.00 is the bare dependency):\n");
  reporter.print_ratio("json parse to any / yajl bare parse", "BM_json_parse", "BM_json_yajl_bare_parse");
  reporter.print_ratio("json parse and free the value / yajl bare parse", "BM_json_parse_and_free",
                       "BM_json_yajl_bare_parse");
  reporter.print_ratio("json parse, 64 KB chunks / yajl bare parse", "BM_json_parse_chunked",
                       "BM_json_yajl_bare_parse");
  reporter.print_ratio("json write / yajl parse+generate", "BM_json_write", "BM_json_yajl_reformat");
  reporter.print_ratio("json pretty write / yajl parse+generate", "BM_json_write_pretty", "BM_json_yajl_reformat");
  reporter.print_ratio("msgpack read to any / msgpack::unpack", "BM_mpack_inflate", "BM_mpack_msgpack_unpack");
  reporter.print_ratio("msgpack read and free the value / msgpack::unpack", "BM_mpack_inflate_and_free",
                       "BM_mpack_msgpack_unpack");
  reporter.print_ratio("msgpack write / msgpack::pack of its tree", "BM_mpack_deflate", "BM_mpack_msgpack_pack");
  benchmark::Shutdown();
  return 0;
}
