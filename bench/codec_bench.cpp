// Reading and writing a 10 MB document of stored printer and service records through the
// JSON and msgpack codecs, each set against the bare dependency on the same bytes in the
// same run, in paired rounds (ours first, then the reference first, ...) after a warm-up pair,
// on one thread on one core; the median ratio of the CPU times of the pairs is printed with
// its range (lower is better; 1.00 is the bare dependency). The references:
// - JSON parse: yajl's parse with callbacks that do nothing (it builds nothing), and yajl's
//   own tree (yajl_tree_parse), which builds a value as ours does;
// - JSON write: yajl's generator walking its own tree of the document, generating only;
// - msgpack: msgpack-cxx's unpack to its object tree, and its pack of that tree.

#include <msgpack.hpp>
#include <yajl/yajl_gen.h>
#include <yajl/yajl_parse.h>
#include <yajl/yajl_tree.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.h"
#include "kavrone/any.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/mpack.h"

namespace {

using kavrone::any;
using bench::thread_seconds;

constexpr int rounds = 9;
// CPU time each side of a pair runs for (at least two runs).
constexpr double slice_seconds = 0.25;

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

// Runs `once`, which returns the CPU seconds it counts (what it leaves out, such as freeing
// the value, runs outside them), until a slice of CPU time is spent; seconds per run.
double per_run(const std::function<double()>& once) {
  double counted = 0;
  int runs = 0;
  const double start = thread_seconds();
  while (runs < 2 || thread_seconds() - start < slice_seconds) {
    counted += once();
    ++runs;
  }
  return counted / runs;
}

// The seconds `work` takes, all of it counted.
template <class Work>
double timed(Work work) {
  const double start = thread_seconds();
  work();
  return thread_seconds() - start;
}

bool failed = false;

void expect(bool ok, const char* what) {
  if (!ok && !failed) std::fprintf(stderr, "%s failed\n", what);
  failed = failed || !ok;
}

// --- JSON ----------------------------------------------------------------------------

int ignore_0(void*) { return 1; }
int ignore_bool(void*, int) { return 1; }
int ignore_integer(void*, long long) { return 1; }
int ignore_double(void*, double) { return 1; }
int ignore_text(void*, const unsigned char*, std::size_t) { return 1; }

const yajl_callbacks bare_callbacks = {ignore_0,    ignore_bool, ignore_integer, ignore_double, nullptr, ignore_text,
                                       ignore_0,    ignore_text, ignore_0,       ignore_0,      ignore_0};

double yajl_bare_parse() {
  const std::string& text = document().json;
  return timed([&] {
    yajl_handle h = yajl_alloc(&bare_callbacks, nullptr, nullptr);
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    expect(yajl_parse(h, p, text.size()) == yajl_status_ok && yajl_complete_parse(h) == yajl_status_ok, "yajl parse");
    yajl_free(h);
  });
}

// yajl's tree; `and_free` counts its freeing as well.
double yajl_tree(bool and_free) {
  const std::string& text = document().json;
  yajl_val tree = nullptr;
  double seconds = timed([&] { tree = yajl_tree_parse(text.c_str(), nullptr, 0); });
  expect(YAJL_IS_ARRAY(tree), "yajl_tree_parse");
  const double free_seconds = timed([&] { yajl_tree_free(tree); });
  return and_free ? seconds + free_seconds : seconds;
}

// Building the value; `and_free` counts its freeing as well.
double json_parse(bool and_free) {
  const std::string& text = document().json;
  any value;
  double seconds = timed([&] { value = kavrone::json::inflate(text); });
  expect(value.is_array(), "json parse");
  const double free_seconds = timed([&] { value.clear(); });
  return and_free ? seconds + free_seconds : seconds;
}

// As a connection reads it: 64 KB at a time through one parser.
double json_parse_chunked() {
  const std::string& text = document().json;
  constexpr std::size_t chunk = 64 * 1024;
  any target;
  const double seconds = timed([&] {
    kavrone::json::parser reader(target);
    for (std::size_t at = 0; at < text.size(); at += chunk) {
      reader.process(text.data() + at, std::min(chunk, text.size() - at));
    }
  });
  expect(target.is_array(), "json chunked parse");
  target.clear();
  return seconds;
}

// yajl's own tree of the document, for its generator to walk.
yajl_val yajl_document() {
  static const yajl_val tree = yajl_tree_parse(document().json.c_str(), nullptr, 0);
  return tree;
}

bool generate(yajl_gen g, yajl_val v) {
  const auto text = [g](const char* s) {
    return yajl_gen_string(g, reinterpret_cast<const unsigned char*>(s), std::strlen(s)) == yajl_gen_status_ok;
  };
  switch (v->type) {
    case yajl_t_string:
      return text(v->u.string);
    case yajl_t_number:
      // Numbers are formatted from their value, as ours does, not copied from the input.
      if ((v->u.number.flags & YAJL_NUMBER_INT_VALID) && std::strpbrk(v->u.number.r, ".eE") == nullptr) {
        return yajl_gen_integer(g, v->u.number.i) == yajl_gen_status_ok;
      }
      return yajl_gen_double(g, v->u.number.d) == yajl_gen_status_ok;
    case yajl_t_object:
      if (yajl_gen_map_open(g) != yajl_gen_status_ok) return false;
      for (std::size_t i = 0; i < v->u.object.len; ++i) {
        if (!text(v->u.object.keys[i]) || !generate(g, v->u.object.values[i])) return false;
      }
      return yajl_gen_map_close(g) == yajl_gen_status_ok;
    case yajl_t_array:
      if (yajl_gen_array_open(g) != yajl_gen_status_ok) return false;
      for (std::size_t i = 0; i < v->u.array.len; ++i) {
        if (!generate(g, v->u.array.values[i])) return false;
      }
      return yajl_gen_array_close(g) == yajl_gen_status_ok;
    case yajl_t_true:
      return yajl_gen_bool(g, 1) == yajl_gen_status_ok;
    case yajl_t_false:
      return yajl_gen_bool(g, 0) == yajl_gen_status_ok;
    default:
      return yajl_gen_null(g) == yajl_gen_status_ok;
  }
}

// The text ends in a std::string, as ours returns it.
double yajl_generate(bool pretty) {
  const yajl_val tree = yajl_document();
  std::string copy;
  const double seconds = timed([&] {
    yajl_gen g = yajl_gen_alloc(nullptr);
    if (pretty) yajl_gen_config(g, yajl_gen_beautify, 1);
    expect(generate(g, tree), "yajl generate");
    const unsigned char* out = nullptr;
    std::size_t size = 0;
    yajl_gen_get_buf(g, &out, &size);
    copy.assign(reinterpret_cast<const char*>(out), size);
    yajl_gen_free(g);
  });
  expect(copy.size() >= document().json.size(), "yajl generate");
  return seconds;
}

double json_write(bool pretty) {
  std::string text;
  const double seconds = timed([&] { text = kavrone::json::deflate(document().value, pretty); });
  expect(text.size() >= document().json.size(), "json write");
  return seconds;
}

// --- msgpack -------------------------------------------------------------------------

// Its tree lives in a zone freed with the handle, counted here.
double msgpack_unpack() {
  const kavrone::buffer& bytes = document().msgpack;
  return timed([&] {
    msgpack::object_handle handle =
        msgpack::unpack(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(bytes.size()));
    expect(handle.get().type == msgpack::type::ARRAY, "msgpack::unpack");
  });
}

double mpack_inflate(bool and_free) {
  const kavrone::buffer& bytes = document().msgpack;
  any value;
  const double seconds = timed([&] { value = kavrone::mpack::inflate(bytes); });
  expect(value.is_array(), "msgpack read");
  const double free_seconds = timed([&] { value.clear(); });
  return and_free ? seconds + free_seconds : seconds;
}

double msgpack_pack() {
  static const msgpack::object_handle tree = msgpack::unpack(
      reinterpret_cast<const char*>(document().msgpack.data()), static_cast<std::size_t>(document().msgpack.size()));
  return timed([&] {
    msgpack::sbuffer out;
    msgpack::pack(out, tree.get());
    expect(out.size() > 0, "msgpack::pack");
  });
}

double mpack_deflate() {
  return timed([&] {
    kavrone::buffer bytes = kavrone::mpack::deflate(document().value);
    expect(bytes.size() == document().msgpack.size(), "msgpack write");
  });
}

struct comparison {
  const char* what;
  std::function<double()> ours;
  std::function<double()> reference;
};

}  // namespace

int main(int argc, char** argv) {
  bench::steady_heap();
  kavrone::log::set_level(0);
  // An argument keeps only the comparisons whose description contains it.
  const std::string_view only = argc > 1 ? argv[1] : "";
  const std::string where = bench::pin_main_thread();
  const corpus& doc = document();
  yajl_document();
  std::printf("document: %zu records, %zu bytes of JSON, %llu bytes of msgpack\n", doc.value.size(), doc.json.size(),
              static_cast<unsigned long long>(doc.msgpack.size()));

  const comparison comparisons[] = {
      {"json parse to any / yajl bare parse (builds nothing)", [] { return json_parse(false); }, yajl_bare_parse},
      {"json parse to any / yajl_tree_parse", [] { return json_parse(false); }, [] { return yajl_tree(false); }},
      {"json parse and free / yajl_tree_parse and free", [] { return json_parse(true); }, [] { return yajl_tree(true); }},
      {"json parse, 64 KB chunks / yajl bare parse", json_parse_chunked, yajl_bare_parse},
      {"json write / yajl generate from its tree", [] { return json_write(false); }, [] { return yajl_generate(false); }},
      {"json pretty write / yajl beautified generate", [] { return json_write(true); }, [] { return yajl_generate(true); }},
      {"msgpack read to any / msgpack::unpack", [] { return mpack_inflate(false); }, msgpack_unpack},
      {"msgpack read and free / msgpack::unpack", [] { return mpack_inflate(true); }, msgpack_unpack},
      {"msgpack write / msgpack::pack of its tree", mpack_deflate, msgpack_pack},
  };
  std::printf("\nratios of CPU time, one thread%s (lower is better; 1.00 is the bare dependency;\n"
              "median of %d alternating pairs after a warm-up pair, each side running %.2f s a round):\n",
              where.c_str(), rounds, slice_seconds);
  for (const comparison& c : comparisons) {
    if (!only.empty() && std::string_view(c.what).find(only) == std::string_view::npos) continue;
    const bench::paired p = bench::paired_rounds(
                                rounds, 1, [&] { return per_run(c.ours); }, [&] { return per_run(c.reference); })
                                .front();
    std::printf("  %-54s %6.2fx  (%.2f-%.2f)  ours %7.2f ms, reference %7.2f ms\n", c.what, p.ratio, p.low, p.high,
                p.ours * 1e3, p.reference * 1e3);
    std::fflush(stdout);
  }
  return failed ? 1 : 0;
}
