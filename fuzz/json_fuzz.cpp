// The JSON reader on arbitrary bytes: whole, split in two at a point the input chooses, and
// one byte at a time must agree, also under a small document limit that the input chooses;
// a limit only ever refuses, it never changes a value; whatever reads as one value must
// write back to text that reads as the same value.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kavrone/json.h"
#include "kavrone/limits.h"
#include "kavrone/log.h"

#include "fuzz_support.h"

namespace {

struct outcome {
  bool ok = true;
  std::vector<std::string> values;  // compact text of every delivered value, in order
};

outcome feed(std::string_view text, const std::vector<std::size_t>& cuts) {
  outcome result;
  kavrone::any target;
  kavrone::json::parser reader(target);
  reader.handler = [&](kavrone::any& value) { result.values.push_back(kavrone::json::deflate(value)); };
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    if (reader.process(text.substr(from, cut - from)) != 0) result.ok = false;
    from = cut;
  }
  if (reader.process(text.substr(from)) != 0) result.ok = false;
  return result;
}

bool strings_valid(const kavrone::any& value) {
  if (value.is_string()) return kavrone::json::is_valid_utf8(value.text());
  for (const kavrone::any& element : value) {
    if (!strings_valid(element)) return false;
  }
  for (const auto& [key, member] : value.members()) {
    if (!kavrone::json::is_valid_utf8(key) || !strings_valid(member)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kavrone::log::set_level(0);  // parse errors are expected here by the million
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Chunking never changes the outcome: an error is an error wherever the chunk ends,
  // and without one the same values come out. The last byte picks a document limit small
  // enough for the inputs to reach (or none of its own).
  const std::uint8_t pick = size ? data[size - 1] : 0;
  kavrone::set_max_document_size(pick < 128 ? 8 + pick * 8 : kavrone::default_max_document_size);
  const outcome whole = feed(text, {});
  const std::size_t split = size ? size * data[0] / 255 : 0;
  const outcome halves = feed(text, {split});
  require(whole.ok == halves.ok);
  if (whole.ok) require(whole.values == halves.values);
  if (size <= 4096) {
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < size; ++i) cuts.push_back(i);
    const outcome bytes = feed(text, cuts);
    require(whole.ok == bytes.ok);
    if (whole.ok) require(whole.values == bytes.values);
  }
  kavrone::any limited;
  const bool limited_ok = kavrone::json::inflate_buffer(limited, text);
  kavrone::set_max_document_size(kavrone::default_max_document_size);

  kavrone::any value;
  if (!kavrone::json::inflate_buffer(value, text)) {
    require(value.is_null());
    require(!limited_ok);
    return 0;
  }
  require(value.is_array() || value.is_object());
  if (limited_ok) require(kavrone::json::deflate(limited) == kavrone::json::deflate(value));
  const outcome unlimited = feed(text, {});
  require(unlimited.ok && unlimited.values.size() == 1);

  // Writing back: compact and pretty both read back as the same value. Only strings that
  // the reader let through but that are not strict UTF-8 change on the way (to U+FFFD), and
  // after that first trip the value stays as it is.
  const std::string compact = kavrone::json::deflate(value);
  require(compact == unlimited.values[0]);
  kavrone::any again;
  require(kavrone::json::inflate_buffer(again, compact));
  if (strings_valid(value)) {
    require(again == value);
  } else {
    require(strings_valid(again));
    require(kavrone::json::inflate(kavrone::json::deflate(again)) == again);
  }
  kavrone::any pretty;
  require(kavrone::json::inflate_buffer(pretty, kavrone::json::deflate(value, true)));
  require(pretty == again);
  kavrone::any logged;
  require(kavrone::json::inflate_buffer(logged, kavrone::json::log_text(value)));
  return 0;
}
