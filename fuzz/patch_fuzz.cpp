// Differences, patches and expressions driven by the fuzzer's bytes. The values are built
// by a small generator of our own, so that every input is a value and no time is spent
// on text the JSON reader would refuse.
//
// Checked: a difference applied to the older value gives the newer one, both ways; a
// patch or a single operation that fails leaves the document as it was, and a patch that
// succeeds equals its records applied one by one; evaluating a precondition changes
// nothing; a creating mutator stays within its growth bound.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kavrone/any.h"
#include "kavrone/log.h"

#include "fuzz_support.h"

namespace {

using kavrone::any;

using fuzz::bytes_reader;

// Keys and path pieces that meet the interesting rules: empty keys, escapes, "-",
// numbers with blanks, signs and trailing text.
const char* const pieces[] = {"",   "a", "b",  "/", "~",  "~0", "~1", "a/b", "-",  "0",   "1",
                              "2",  "3", "-1", "01", " 1", "1x", "~2", "//", "4294967296", "+0"};

std::string piece(bytes_reader& in) { return pieces[in.pick(std::size(pieces))]; }

any make_value(bytes_reader& in, int depth) {
  switch (in.pick(depth > 0 ? 9 : 6)) {
    case 0: return any();
    case 1: return any(in.pick(2) == 1);
    case 2: return any(static_cast<std::int64_t>(in.byte()) - 128);
    case 3: return any(static_cast<double>(in.byte()) / 4);  // never a NaN: it equals nothing
    case 4: return any(piece(in));
    case 5: return any(kavrone::buffer(std::string_view(piece(in))));
    case 6:
    case 7: {
      any object = any::object();
      for (std::uint32_t n = in.pick(5); n > 0; --n) object[piece(in)] = make_value(in, depth - 1);
      return object;
    }
    default: {
      any array = any::array();
      for (std::uint32_t n = in.pick(5); n > 0; --n) array.push_back(make_value(in, depth - 1));
      return array;
    }
  }
}

any mutate(bytes_reader& in, const any& value, int depth) {
  if (in.pick(6) == 0) return make_value(in, depth);
  if (value.is_object()) {
    any changed = any::object();
    for (const auto& [k, v] : value.members()) {
      if (in.pick(5) == 0) continue;
      changed[k] = mutate(in, v, depth - 1);
    }
    if (in.pick(3) == 0) changed[piece(in)] = make_value(in, depth - 1);
    return changed;
  }
  if (value.is_array()) {
    any changed = any::array();
    for (const any& v : value) {
      if (in.pick(5) == 0) continue;
      changed.push_back(mutate(in, v, depth - 1));
    }
    for (std::uint32_t n = in.pick(3); n > 0; --n) changed.push_back(make_value(in, depth - 1));
    return changed;
  }
  return value;
}

std::string make_path(bytes_reader& in) {
  std::string path;
  const std::uint32_t n = in.pick(5);
  if (n > 0 && in.pick(4) != 0) path.push_back('/');
  for (std::uint32_t i = 0; i < n; ++i) {
    if (i > 0) path.push_back('/');
    path += piece(in);
  }
  return path;
}

any make_operation(bytes_reader& in) {
  static const char* const ops[] = {"add", "remove", "replace", "copy", "move", "test", "ADD", "Move", "nope"};
  any operation = any::object();
  if (in.pick(16) != 0) operation["op"] = ops[in.pick(std::size(ops))];
  if (in.pick(16) != 0) operation["path"] = make_path(in);
  if (in.pick(2) == 0) operation["value"] = make_value(in, 2);
  if (in.pick(2) == 0) operation["from"] = make_path(in);
  return operation;
}

any make_expression(bytes_reader& in, int depth) {
  any step = any::object();
  step["element"] = static_cast<std::int64_t>(in.pick(17));
  if (in.pick(2)) step["value"] = make_value(in, 2);
  if (in.pick(2)) step["key"] = piece(in);
  if (in.pick(2)) step["index"] = static_cast<std::int64_t>(in.byte()) - 8;
  if (in.pick(2)) step["type"] = static_cast<std::int64_t>(in.pick(9));
  if (depth > 0 && in.pick(2)) step["next"] = make_expression(in, depth - 1);
  if (depth > 0 && in.pick(3) == 0) {
    any list = any::array();
    for (std::uint32_t n = in.pick(4); n > 0; --n) list.push_back(make_expression(in, depth - 1));
    step[in.pick(2) ? "operands" : "steps"] = list;
  }
  if (in.pick(4) == 0) step["exclusions"] = any(std::vector<std::string>{piece(in), piece(in)});
  return step;
}

std::size_t count_nodes(const any& value) {
  std::size_t n = 1;
  for (const any& element : value) n += count_nodes(element);
  for (const auto& member : value.members()) n += count_nodes(member.second);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Rejected operations log their reason; formatting it would only slow the search down.
  kavrone::log::set_level(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bytes_reader in(data, size);
  const any a = make_value(in, 4);
  const any b = in.pick(2) ? mutate(in, a, 4) : make_value(in, 4);

  const any forward = any::diff(a, b);
  const any backward = any::diff(b, a);
  require(forward.is_null() == (a == b));
  require(any::patch(a, forward.is_null() ? any::array() : forward) == b);
  require(any::patch(b, backward.is_null() ? any::array() : backward) == a);

  any records = forward.is_null() ? any::array() : forward;
  for (std::uint32_t n = in.pick(6); n > 0; --n) records.push_back(make_operation(in));
  any whole = a;
  const std::error_code ec = whole.patch(records);
  if (ec) require(whole == a);

  any one_by_one = a;
  bool all_applied = true;
  for (const any& record : records) {
    const any before = one_by_one;
    if (one_by_one.apply(record)) {
      require(one_by_one == before);
      all_applied = false;
      break;
    }
  }
  require(all_applied == !ec);
  if (all_applied) require(one_by_one == whole);

  const any expression = make_expression(in, 3);
  (void)expression.evaluate_precondition(a);
  any target = a;
  const std::size_t before = count_nodes(target);
  (void)expression.apply_mutator(target, in.pick(2) == 1);
  // Each step adds at most its own operand, a member or element, or a bounded run of nulls.
  require(count_nodes(target) <= before + count_nodes(expression) * (any::max_created_elements + 2));

  whole.sanitize();
  return 0;
}
