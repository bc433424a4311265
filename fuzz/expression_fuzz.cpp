// Preconditions and mutators, which peers send with their changes to stored objects. The
// expressions and targets are built by a small generator from the fuzzer's bytes, so that
// every input is a well-formed value and the search goes into the step codes rather than
// into text the JSON reader would refuse.
//
// Checked, for arbitrary expressions E, E1, E2 and targets:
// - negation, all-of and any-of hold exactly when the logic says they do;
// - a lookup by key or index holds exactly when its step holds on the member or element
//   (null when missing), and never on a target of the wrong kind;
// - evaluation changes neither target nor expression;
// - a mutator that succeeds without creating gives the same result when creating;
// - an assignment leaves the target equal to its value, which an equality test then sees.
// (The growth bound of creating mutators is checked by patch_fuzz.)

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/log.h"

#include "fuzz_support.h"

namespace {

using kavrone::any;
using fuzz::bytes_reader;

enum step : std::int64_t { constant = 0, assign = 1, equals = 3, negate = 7, all_of = 10, any_of = 11, at_key = 12, at_index = 13 };

const char* const keys[] = {"", "a", "b", "status", "0", "1", "~", "a/b"};

std::string key(bytes_reader& in) { return keys[in.pick(std::size(keys))]; }

any make_value(bytes_reader& in, int depth) {
  switch (in.pick(depth > 0 ? 10 : 7)) {
    case 0: return any();
    case 1: return any(in.pick(2) == 1);
    case 2: return any(static_cast<std::int64_t>(in.byte()) - 128);
    case 3: return any(static_cast<double>(in.byte()) / 2);  // never a NaN: it equals nothing
    case 4: return any(key(in));
    case 5: return any(kavrone::buffer(std::string_view(key(in))));
    case 6: return any(static_cast<std::int64_t>(in.pick(4)));  // small indexes and type codes
    case 7:
    case 8: {
      any object = any::object();
      for (std::uint32_t n = in.pick(4); n > 0; --n) object[key(in)] = make_value(in, depth - 1);
      return object;
    }
    default: {
      any array = any::array();
      for (std::uint32_t n = in.pick(4); n > 0; --n) array.push_back(make_value(in, depth - 1));
      return array;
    }
  }
}

// Any step code, members of the right kind most of the time and of any kind sometimes.
any make_expression(bytes_reader& in, int depth) {
  if (in.pick(16) == 0) return make_value(in, 1);  // not a step at all
  any e = any::object();
  e["element"] = in.pick(8) == 0 ? make_value(in, 0) : any(static_cast<std::int64_t>(in.pick(17)));
  if (in.pick(2)) e["value"] = make_value(in, 2);
  if (in.pick(2)) e["key"] = in.pick(8) ? any(key(in)) : make_value(in, 0);
  if (in.pick(2)) e["index"] = in.pick(8) ? any(static_cast<std::int64_t>(in.pick(5))) : make_value(in, 0);
  if (in.pick(3) == 0) e["type"] = static_cast<std::int64_t>(in.pick(9));
  if (depth > 0 && in.pick(2)) e["next"] = make_expression(in, depth - 1);
  if (depth > 0 && in.pick(3) == 0) {
    any list = any::array();
    for (std::uint32_t n = in.pick(4); n > 0; --n) list.push_back(make_expression(in, depth - 1));
    e[in.pick(2) ? "operands" : "steps"] = list;
  }
  if (in.pick(4) == 0) {
    any exclusions = any::array();
    for (std::uint32_t n = in.pick(3); n > 0; --n) exclusions.push_back(any(key(in)));
    e["exclusions"] = exclusions;
  }
  return e;
}

any step_of(std::int64_t code) {
  any e = any::object();
  e["element"] = code;
  return e;
}

bool holds(const any& expression, const any& target) { return expression.evaluate_precondition(target); }

void check_logic(bytes_reader& in, const any& target) {
  const any e1 = make_expression(in, 3);
  const any e2 = make_expression(in, 3);
  const any target_before = target;
  const any e1_before = e1;
  const bool h1 = holds(e1, target);
  const bool h2 = holds(e2, target);

  any negation = step_of(negate);
  negation["next"] = e1;
  require(holds(negation, target) == !h1);

  any both = step_of(all_of);
  any either = step_of(any_of);
  both["operands"] = either["operands"] = any(std::vector<any>{e1, e2});
  require(holds(both, target) == (h1 && h2));
  require(holds(either, target) == (h1 || h2));

  const std::string k = key(in);
  any by_key = step_of(at_key);
  by_key["key"] = k;
  by_key["next"] = e1;
  require(holds(by_key, target) == (target.is_object() && holds(e1, target[std::string_view(k)])));

  const std::int64_t i = in.pick(4);
  any by_index = step_of(at_index);
  by_index["index"] = i;
  by_index["next"] = e1;
  require(holds(by_index, target) == (target.is_array() && holds(e1, target[i])));

  require(target == target_before);
  require(e1 == e1_before);
}

void check_mutators(bytes_reader& in, const any& target) {
  const any mutator = make_expression(in, 3);
  any strict = target;
  if (mutator.apply_mutator(strict, false)) {
    any creating = target;
    require(mutator.apply_mutator(creating, true));
    require(creating == strict);
  }
  const any value = make_value(in, 2);
  any assignment = step_of(assign);
  assignment["value"] = value;
  any assigned = target;
  require(assignment.apply_mutator(assigned, in.pick(2) == 1));
  require(assigned == value);
  any equality = step_of(equals);
  equality["value"] = value;
  require(holds(equality, assigned));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Refused erasures log their reason; formatting it would only slow the search down.
  kavrone::log::set_level(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bytes_reader in(data, size);
  const any target = make_value(in, 3);
  check_logic(in, target);
  check_mutators(in, target);
  return 0;
}
