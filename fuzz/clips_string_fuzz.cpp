// Text from discovered services and objects enters CLIPS only as string literals. Any bytes
// through the literal helper into a STRING slot of a made instance: the slot reads back the
// same bytes, or the helper refused them (a NUL or a backspace, which CLIPS cannot carry)
// before CLIPS saw anything. The text can never end its string: the instance's other slot,
// and the number of instances, stay as they were.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "librule/clips_text.h"
#include "librule/rule_engine_linkage.h"

#include "fuzz_support.h"

namespace {

rule::clips_env& environment() {
  static rule::clips_env* env = [] {
    auto* made = new rule::clips_env();
    made->build("(defclass holder (is-a USER) (role concrete) (slot text (type STRING)) (slot guard (type INTEGER) (default 7)))");
    return made;
  }();
  return *env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto literal = rule::clips_string_literal(text);
  if (!literal) {
    require(text.find('\0') != std::string_view::npos || text.find('\b') != std::string_view::npos);
    return 0;
  }
  rule::clips_env& env = environment();
  void* made = env.make_instance("([fuzzed] of holder (text " + *literal + "))");
  require(made != nullptr);
  require(env.eval("(send [fuzzed] get-text)") == std::string(text));
  require(env.eval("(send [fuzzed] get-guard)") == "7");
  require(env.eval("(length$ (find-all-instances ((?h holder)) TRUE))") == "1");
  require(env.unmake_instance(made));
  return 0;
}
