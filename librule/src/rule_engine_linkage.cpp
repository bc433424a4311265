// The CLIPS environment wrapper and the user functions the library adds to CLIPS.
#include "librule/rule_engine_linkage.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <memory>
#include <numbers>
#include <regex>
#include <span>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "clips_api.h"
#include "kavrone/log.h"
#include "librule/log_categories.h"

namespace rule {

// Keys are the pair's two instance-name symbols, held (their counts raised) while the pair
// has an entry, so that a key never names another instance's symbol.
struct clips_env::decisions {
  struct key {
    void* query;
    void* service;
    bool operator==(const key&) const = default;
  };
  struct key_hash {
    std::size_t operator()(const key& k) const noexcept {
      const auto q = reinterpret_cast<std::uintptr_t>(k.query);
      const auto s = reinterpret_cast<std::uintptr_t>(k.service);
      return std::hash<std::uintptr_t>()(q * 0x9E3779B97F4A7C15ULL ^ s);
    }
  };
  // What an advertisement of the pair reports: the query's tag, the service's name and oid.
  struct answer {
    std::uint64_t tag = 0;
    std::string name;
    std::uint64_t oid = 0;
    bool operator==(const answer&) const = default;
  };
  struct pair {
    int proposals = 0;
    int blocks = 0;
    // Counted since the pair was last settled.
    bool queued = false;
    // The answer read at the first proposal after the pair had none (both entities there);
    // a pair read without them is not advertised.
    bool known = false;
    answer current;
    // Whether the pair is advertised, and with what, as last reported.
    bool advertised = false;
    answer reported;
  };
  std::unordered_map<key, pair, key_hash> pairs;
  // The pairs advertised per query (its name symbol); queries without any have no entry.
  std::unordered_map<void*, std::size_t> advertised;
  // The pairs counted since the last settle, each once.
  std::vector<key> queue;
  // The tag of each query-entity read so far, by its name symbol (held): every first proposal
  // of a pair needs its query's, and a look-up by name walks CLIPS's instance table. The
  // entity's delete handler takes its entry out (query-gone).
  std::unordered_map<void*, std::uint64_t> tags;
  // Set while the environment is destroyed: handlers that run then count nothing.
  bool closing = false;
};

namespace {

namespace categories = rule::log::categories;

// CLIPS functions that reach the shell, files or the standard input, or end the process.
// Rules are written by administrators and replicated to every role, and a rule that could
// call one of these would run it on every machine of the site; reading stdin would block
// the run loop. fetch reads a file into memory.
constexpr const char* forbidden_functions[] = {
    "system",        "open",          "remove",          "rename",          "dribble-on",
    "constructs-to-c", "load",        "load*",           "batch",           "batch*",
    "bload",         "bsave",         "save",            "load-facts",      "save-facts",
    "load-instances", "bload-instances", "bsave-instances", "save-instances", "restore-instances",
    "fetch",         "read",          "readline",        "read-number",     "get-char",
    "exit",
};

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

clips_env* wrapper(void* environment) { return clips_env::from(environment); }

// CLIPS leaves its error flags set after a failed operation, and while they are set every
// later evaluation stops at once: one bad instance text would halt every run after it.
// Its command loop clears them before each command; the wrapper does so before each entry.
void clear_errors(void* environment) {
  SetEvaluationError(environment, FALSE);
  SetHaltExecution(environment, FALSE);
}

// The fields of a bit-set argument as 64-bit words. The bit-set tests run in the joins of
// every generated rule, once per pair of partial matches: the words of a set of the usual
// width stay on the stack.
class words {
public:
  std::size_t size() const { return size_; }
  std::int64_t operator[](std::size_t i) const { return data()[i]; }
  // The word at i, or 0 past the end (a shorter set has no more bits).
  std::int64_t at_or_zero(std::size_t i) const { return i < size_ ? data()[i] : 0; }
  const std::int64_t* data() const { return heap_.empty() ? inline_ : heap_.data(); }

  // Reads argument i, evaluated once; false when it is not a multifield of INTEGERs (CLIPS
  // has reported a wrong type; a field of another type is reported here).
  bool read(void* environment, const char* function, int i) {
    DATA_OBJECT arg;
    if (!EnvArgTypeCheck(environment, function, i, MULTIFIELD, &arg)) return false;
    const long length = GetDOLength(arg);
    size_ = static_cast<std::size_t>(length < 0 ? 0 : length);
    std::int64_t* out = inline_;
    if (size_ > inline_words) {
      heap_.resize(size_);
      out = heap_.data();
    }
    void* fields = GetValue(arg);
    const long begin = GetDOBegin(arg);
    for (long k = 0; k < length; ++k) {
      if (GetMFType(fields, begin + k) != INTEGER) {
        KLOG_ERROR("% expects multifields of INTEGER words, argument % has another field", function, i);
        return false;
      }
      out[k] = ValueToLong(GetMFValue(fields, begin + k));
    }
    return true;
  }

private:
  static constexpr std::size_t inline_words = 16;
  std::int64_t inline_[inline_words] = {};
  std::vector<std::int64_t> heap_;
  std::size_t size_ = 0;
};

bool check_count(void* environment, const char* function, int expected) {
  return EnvArgCountCheck(environment, function, EXACTLY, expected) != -1;
}

bool empty_intersection(const words& a, const words& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if ((a[i] & b[i]) != 0) return false;
  }
  return true;
}

// Reads two bit-set arguments; false (the function then answers FALSE) when either is bad.
bool read_pair(void* environment, const char* function, words& a, words& b) {
  return check_count(environment, function, 2) && a.read(environment, function, 1) &&
         b.read(environment, function, 2);
}

// --- result functions -------------------------------------------------------------------

// The wrapper of a result function's environment when the call has `expected` arguments;
// null (the count logged) when it has not.
clips_env* result_call(void* environment, const char* function, int expected) {
  clips_env* env = wrapper(environment);
  if (env == nullptr) return nullptr;
  const int count = env->arg_count();
  if (count == expected) return env;
  KLOG_ERROR("wrong number of arguments in %: %, expected %", function, count, expected);
  return nullptr;
}

void remove_result(void* environment) {
  clips_env* env = result_call(environment, "remove_result", 3);
  if (env == nullptr) return;
  const auto tag = static_cast<std::uint64_t>(env->arg_long(1));
  const std::string name = env->arg_lexeme(2);
  const auto oid = static_cast<std::uint64_t>(env->arg_long(3));
  if (env->query_results().remove_service) env->query_results().remove_service(tag, name, oid);
}

void add_result(void* environment) {
  clips_env* env = result_call(environment, "add_result", 9);
  if (env == nullptr) return;
  const auto tag = static_cast<std::uint64_t>(env->arg_long(1));
  const std::string name = env->arg_lexeme(2);
  const auto oid = static_cast<std::uint64_t>(env->arg_long(3));
  // The location travels with the call for the dispatcher's later use; evaluated, not kept.
  for (int i = 4; i <= 9; ++i) (void)env->arg_double(i);
  if (env->query_results().add_service) env->query_results().add_service(tag, name, oid);
}

// --- pair decisions -------------------------------------------------------------------------

using decisions = clips_env::decisions;

// The live instance of class `class_name` named by the symbol, or null.
void* entity_of(void* environment, void* name, const char* class_name) {
  INSTANCE_TYPE* instance = FindInstanceBySymbol(environment, static_cast<SYMBOL_HN*>(name));
  if (instance == nullptr || instance->garbage) return nullptr;
  const char* cls = EnvGetDefclassName(environment, EnvGetInstanceClass(environment, instance));
  return cls != nullptr && std::strcmp(cls, class_name) == 0 ? instance : nullptr;
}

bool integer_slot(void* environment, void* instance, const char* slot, std::uint64_t& out) {
  DATA_OBJECT value;
  EnvDirectGetSlot(environment, instance, slot, &value);
  if (GetType(value) != INTEGER) return false;
  out = static_cast<std::uint64_t>(DOToLong(value));
  return true;
}

// The pair's answer: the query entity's tag, and the service's name and oid (`name` and `oid`
// when the caller, a rule that matched the service entity, has them; else the entity's).
// False when an entity is not there.
bool read_pair(void* environment, decisions& d, const decisions::key& k, const char* name, std::uint64_t oid,
               decisions::answer& out) {
  if (const auto known = d.tags.find(k.query); known != d.tags.end()) {
    out.tag = known->second;
  } else {
    void* query = entity_of(environment, k.query, "query-entity");
    if (query == nullptr || !integer_slot(environment, query, "query-tag", out.tag)) return false;
    d.tags.emplace(k.query, out.tag);
    IncrementSymbolCount(k.query);
  }
  if (name != nullptr) {
    out.name = name;
    out.oid = oid;
    return true;
  }
  void* service = entity_of(environment, k.service, "service-entity");
  if (service == nullptr) return false;
  DATA_OBJECT value;
  EnvDirectGetSlot(environment, service, "service-name", &value);
  if (GetType(value) != STRING) return false;
  out.name = DOToString(value);
  return integer_slot(environment, service, "service-oid", out.oid);
}

// Counts a proposal (or a block) of the pair made (+1) or gone (-1); the pair's decision
// waits for the next settle. A count never goes below 0: a removal that nothing counted (an
// instance that failed to be made) changes nothing. `name` (with `oid`) is the service's name
// when the caller has it.
void note(clips_env& env, bool proposal, void* query, void* service, int delta, const char* name = nullptr,
          std::uint64_t oid = 0) {
  decisions& d = env.pair_decisions();
  if (d.closing) return;
  const decisions::key k{query, service};
  auto at = d.pairs.find(k);
  if (at == d.pairs.end()) {
    if (delta < 0) return;
    at = d.pairs.emplace(k, decisions::pair{}).first;
    IncrementSymbolCount(query);
    IncrementSymbolCount(service);
  }
  decisions::pair& p = at->second;
  int& count = proposal ? p.proposals : p.blocks;
  if (count + delta < 0) return;
  // A pair that had nothing left may have lost an entity since (a service replaced under the
  // same name): its answer is read again.
  if (p.proposals == 0 && p.blocks == 0) p.known = false;
  count += delta;
  if (proposal && delta > 0 && !p.known) p.known = read_pair(env.environment(), d, k, name, oid, p.current);
  if (!p.queued) {
    p.queued = true;
    d.queue.push_back(k);
  }
}

// (note-proposal query service delta) and (note-block query service delta), from the base
// program's handlers. Arguments that name no pair (a slot never put) count nothing.
void note_from_arguments(void* environment, const char* function, bool proposal) {
  clips_env* env = result_call(environment, function, 3);
  if (env == nullptr) return;
  DATA_OBJECT query, service;
  EnvRtnUnknown(environment, 1, &query);
  EnvRtnUnknown(environment, 2, &service);
  const std::int64_t delta = env->arg_long(3);
  if (GetType(query) != INSTANCE_NAME || GetType(service) != INSTANCE_NAME || (delta != 1 && delta != -1)) return;
  note(*env, proposal, GetValue(query), GetValue(service), static_cast<int>(delta));
}

void note_proposal(void* environment) { note_from_arguments(environment, "note-proposal", true); }

// (query-gone name), from the query-entity's delete handler: its tag is forgotten.
void query_gone(void* environment) {
  clips_env* env = result_call(environment, "query-gone", 1);
  if (env == nullptr) return;
  DATA_OBJECT query;
  EnvRtnUnknown(environment, 1, &query);
  decisions& d = env->pair_decisions();
  const auto at = d.tags.find(GetValue(query));
  if (d.closing || at == d.tags.end()) return;
  d.tags.erase(at);
  DecrementSymbolCount(environment, static_cast<SYMBOL_HN*>(GetValue(query)));
}

void note_block(void* environment) { note_from_arguments(environment, "note-block", false); }

// (has-results query): whether a pair of the query is advertised, once what was counted so
// far is settled.
int has_results(void* environment) {
  clips_env* env = wrapper(environment);
  if (env == nullptr || !check_count(environment, "has-results", 1)) return FALSE;
  DATA_OBJECT query;
  EnvRtnUnknown(environment, 1, &query);
  env->settle();
  return env->pair_decisions().advertised.contains(GetValue(query)) ? TRUE : FALSE;
}

// Makes an instance of `class_name` from the calling function's arguments, one slot each in
// order, as make-instance of those slots would, without a message (no init message runs: the
// classes made here have no defaults to give, and their init handlers only count what the
// caller counts). Made while a rule fires, the instance rests on that rule's logical support
// as make-instance's would. Null (logged) when it could not be made.
void* make_from_arguments(void* environment, const char* function, const char* class_name,
                          std::span<const char* const> slots, DATA_OBJECT* values) {
  for (std::size_t i = 0; i < slots.size(); ++i) EnvRtnUnknown(environment, static_cast<int>(i + 1), &values[i]);
  void* cls = EnvFindDefclass(environment, class_name);
  if (cls == nullptr) {
    KLOG_ERROR("%: no class %", function, class_name);
    return nullptr;
  }
  void* instance = EnvCreateRawInstance(environment, cls, ValueToString(GensymStar(environment)));
  if (instance == nullptr) return nullptr;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!EnvDirectPutSlot(environment, instance, slots[i], &values[i])) {
      KLOG_ERROR("%: slot % refused its value", function, slots[i]);
      EnvUnmakeInstance(environment, instance);
      return nullptr;
    }
  }
  return instance;
}

// An instance of `class_name` from exactly one argument per slot, for the functions below,
// counted for its pair (arguments 2 and 3).
template <std::size_t N>
void make_with_slots(void* environment, const char* function, const char* class_name,
                     const char* const (&slots)[N], bool proposal) {
  clips_env* env = result_call(environment, function, static_cast<int>(N));
  if (env == nullptr) return;
  DATA_OBJECT values[N];
  const clips_env::matching_hold together(*env);
  if (make_from_arguments(environment, function, class_name, slots, values) == nullptr) return;
  if (GetType(values[1]) != INSTANCE_NAME || GetType(values[2]) != INSTANCE_NAME) return;
  if constexpr (N == 5) {
    if (proposal && GetType(values[3]) == INTEGER && GetType(values[4]) == STRING) {
      note(*env, true, GetValue(values[1]), GetValue(values[2]), 1, DOToString(values[4]),
           static_cast<std::uint64_t>(DOToLong(values[3])));
      return;
    }
  }
  note(*env, proposal, GetValue(values[1]), GetValue(values[2]), 1);
}

// (make-proposal rule query service oid name): a proposed-advertisement. Each generated rule
// fires once for every pair it proposes.
void make_proposal(void* environment) {
  static constexpr const char* slots[] = {"rule-id", "query-id", "service-id", "service-oid", "service-name"};
  make_with_slots(environment, "make-proposal", "proposed-advertisement", slots, true);
}

// (make-block rule query service): a rule-block.
void make_block(void* environment) {
  static constexpr const char* slots[] = {"rule-id", "query-id", "service-id"};
  make_with_slots(environment, "make-block", "rule-block", slots, false);
}

void null_response(void* environment) {
  clips_env* env = result_call(environment, "null_response", 1);
  if (env == nullptr) return;
  const auto tag = static_cast<std::uint64_t>(env->arg_long(1));
  if (env->query_results().null_response) env->query_results().null_response(tag);
}

// --- geodist ------------------------------------------------------------------------------

constexpr double unknown_distance = 1e37;

double geodist(void* environment) {
  const int count = EnvRtnArgCount(environment);
  if (count != 12) {
    KLOG_ERROR("wrong number of arguments in geodist: %, expected 12", count);
    return unknown_distance;
  }
  double v[12];
  for (int i = 0; i < 12; ++i) v[i] = EnvRtnDouble(environment, i + 1);
  const double lat1 = v[0], lon1 = v[1], lat2 = v[6], lon2 = v[7];
  // (0, 0) stands for "no location"; a NaN compares unequal and so counts as a location.
  if ((lat1 == 0 && lon1 == 0) || (lat2 == 0 && lon2 == 0)) return unknown_distance;
  const double distance = haversine_distance(lat1, lon1, lat2, lon2);
  if (categories::geoloc.enabled() && kavrone::log::level() >= kavrone::log::info) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(17) << "geo distance from (" << lat1 << "," << lon1 << ") to (" << lat2
         << "," << lon2 << ") is " << distance;
    KLOG_CAT(categories::geoloc, "%", text.str());
  }
  return distance;
}

// --- bit-set functions --------------------------------------------------------------------

int bitset_empty_intersection(void* environment) {
  words a, b;
  if (!read_pair(environment, "bitset-empty-intersection", a, b)) return FALSE;
  return empty_intersection(a, b) ? TRUE : FALSE;
}

int bitset_empty(void* environment) {
  if (!check_count(environment, "bitset-empty", 1)) return FALSE;
  words a;
  if (!a.read(environment, "bitset-empty", 1)) return FALSE;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != 0) return FALSE;
  }
  return TRUE;
}

int bitset_non_empty_intersection(void* environment) {
  words a, b;
  if (!read_pair(environment, "bitset-non-empty-intersection", a, b)) return FALSE;
  return empty_intersection(a, b) ? FALSE : TRUE;
}

int bitset_subset(void* environment) {
  words a, b;
  if (!read_pair(environment, "bitset-subset", a, b)) return FALSE;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if ((a[i] & b.at_or_zero(i)) != a[i]) return FALSE;
  }
  return TRUE;
}

void bitset_union(void* environment, DATA_OBJECT_PTR result) {
  words a, b;
  const bool read = read_pair(environment, "bitset-union", a, b);
  std::vector<std::int64_t> out(read ? std::max(a.size(), b.size()) : 0);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = a.at_or_zero(i) | b.at_or_zero(i);
  clips_env* env = wrapper(environment);
  if (env != nullptr) {
    env->return_multifield_integers(result, out.data(), static_cast<int>(out.size()));
  } else {
    SetpType(result, MULTIFIELD);
    SetpValue(result, EnvCreateMultifield(environment, 0L));
    SetpDOBegin(result, 1);
    SetpDOEnd(result, 0);
  }
}

// --- match-regex --------------------------------------------------------------------------

// Patterns come from administrators' rules and values from discovered services. Both are
// bounded, and the patterns are compiled once: a rule tests every service on every run.
constexpr std::size_t max_regex_text = 1024;
constexpr std::size_t max_cached_patterns = 256;

struct compiled_pattern {
  std::unique_ptr<std::regex> regex;  // null when the pattern does not compile
  std::string error;
};

const compiled_pattern& compile(const std::string& pattern) {
  static std::unordered_map<std::string, compiled_pattern> cache;
  if (auto found = cache.find(pattern); found != cache.end()) return found->second;
  if (cache.size() >= max_cached_patterns) cache.clear();
  compiled_pattern entry;
  try {
    auto flags = std::regex::ECMAScript;
#if defined(_GLIBCXX_RELEASE)
    // libstdc++'s default matcher backtracks, so that a pattern such as (a*)*b takes
    // exponential time on the run loop. Its polynomial matcher does not, at the price of
    // back-references, which it refuses when compiling.
    flags |= std::regex_constants::__polynomial;
#endif
    entry.regex = std::make_unique<std::regex>(pattern, flags);
  } catch (const std::regex_error& e) {
    entry.error = e.what();
  }
  return cache.emplace(pattern, std::move(entry)).first->second;
}

int match_regex(void* environment) {
  clips_env* env = wrapper(environment);
  if (env == nullptr) return FALSE;
  const std::string value = env->arg_lexeme(1);
  const std::string pattern = env->arg_lexeme(2);
  KLOG_CAT(categories::regex, "regex match pattern \"%\", value \"%\"", pattern, value);
  if (pattern.size() > max_regex_text || value.size() > max_regex_text) {
    KLOG_ERROR("regex match refused: pattern of % bytes, value of % bytes, at most % each", pattern.size(),
               value.size(), max_regex_text);
    return FALSE;
  }
  const compiled_pattern& compiled = compile(pattern);
  if (!compiled.regex) {
    KLOG_ERROR("regex syntax error in pattern \"%\": %", pattern, compiled.error);
    return FALSE;
  }
  bool matched = false;
  try {
    matched = std::regex_match(value, *compiled.regex);
  } catch (const std::regex_error& e) {
    KLOG_ERROR("regex match failed on pattern \"%\": %", pattern, e.what());
    return FALSE;
  }
  KLOG_CAT(categories::regex, "regex match returned %", matched);
  return matched ? TRUE : FALSE;
}

// CLIPS stores every user function as int (*)(void *) and calls it by its return type code.
// The detour through void (*)() is the cast compilers accept between function types.
template <class F>
clips_env::user_function as_user_function(F* f) {
  return reinterpret_cast<clips_env::user_function>(reinterpret_cast<void (*)()>(f));
}

// The library's user functions. Debian's CLIPS archive carries its own empty user-function
// hook, so they are registered here, right after the environment is made.
bool register_user_functions(void* environment) {
  bool ok = true;
  ok &= clips_env::define_function(environment, "remove-result", 'v', as_user_function(&remove_result),
                                   "remove_result", "33llsl");
  ok &= clips_env::define_function(environment, "add-result", 'v', as_user_function(&add_result), "add_result",
                                   "99flsl");
  ok &= clips_env::define_function(environment, "make-proposal", 'v', as_user_function(&make_proposal),
                                   "make_proposal", "55uoools");
  ok &= clips_env::define_function(environment, "make-block", 'v', as_user_function(&make_block), "make_block",
                                   "33uooo");
  ok &= clips_env::define_function(environment, "note-proposal", 'v', as_user_function(&note_proposal),
                                   "note_proposal", "33uuul");
  ok &= clips_env::define_function(environment, "note-block", 'v', as_user_function(&note_block), "note_block",
                                   "33uuul");
  ok &= clips_env::define_function(environment, "has-results", 'b', as_user_function(&has_results), "has_results",
                                   "11u");
  ok &= clips_env::define_function(environment, "query-gone", 'v', as_user_function(&query_gone), "query_gone",
                                   "11u");
  ok &= clips_env::define_function(environment, "null-response", 'v', as_user_function(&null_response),
                                   "null_response", "11l");
  ok &= clips_env::define_function(environment, "geodist", 'd', as_user_function(&geodist), "geodist");
  ok &= clips_env::define_function(environment, "bitset-empty-intersection", 'b',
                                   as_user_function(&bitset_empty_intersection), "bitset_empty_intersection");
  ok &= clips_env::define_function(environment, "bitset-empty", 'b', as_user_function(&bitset_empty), "bitset_empty");
  ok &= clips_env::define_function(environment, "bitset-non-empty-intersection", 'b',
                                   as_user_function(&bitset_non_empty_intersection), "bitset_non_empty_intersection");
  ok &= clips_env::define_function(environment, "bitset-subset", 'b', as_user_function(&bitset_subset),
                                   "bitset_subset");
  ok &= clips_env::define_function(environment, "match-regex", 'b', as_user_function(&match_regex), "match_regex",
                                   "22s");
  ok &= clips_env::define_function(environment, "bitset-union", 'm', as_user_function(&bitset_union), "bitset_union",
                                   "22m");
  return ok;
}

bool remove_forbidden_functions(void* environment) {
  bool ok = true;
  for (const char* name : forbidden_functions) {
    if (FindFunction(environment, name) == nullptr) continue;
    UndefineFunction(environment, name);
    if (FindFunction(environment, name) != nullptr) {
      KLOG_ERROR("could not remove the CLIPS function %", name);
      ok = false;
    }
  }
  return ok;
}

void write_field(std::ostream& os, int type, void* value) {
  switch (type) {
    case INTEGER:
      os << ValueToLong(value);
      break;
    case FLOAT: {
      char text[40];
      std::snprintf(text, sizeof text, "%.17g", ValueToDouble(value));
      os << text;
      break;
    }
    case SYMBOL:
    case STRING:
    case INSTANCE_NAME:
      os << ValueToString(value);
      break;
    default:
      os << "<type " << type << ">";
  }
}

}  // namespace

double haversine_distance(double lat1, double lon1, double lat2, double lon2) {
  constexpr double radius = 6371009.0;
  const auto radians = [](double degrees) { return degrees / 180.0 * std::numbers::pi; };
  const double phi1 = radians(lat1), phi2 = radians(lat2);
  const double dphi = radians(lat2 - lat1), dlambda = radians(lon2 - lon1);
  const double s1 = std::sin(dphi / 2), s2 = std::sin(dlambda / 2);
  const double a = s1 * s1 + std::cos(phi1) * std::cos(phi2) * s2 * s2;
  return 2 * std::atan2(std::sqrt(a), std::sqrt(1 - a)) * radius;
}

clips_env::clips_env() { create(); }

clips_env::~clips_env() { destroy(); }

bool clips_env::create() {
  if (environment_ != nullptr) return false;
  void* environment = CreateEnvironment();
  if (environment == nullptr) {
    KLOG_ERROR("could not create the CLIPS environment");
    return false;
  }
  SetEnvironmentContext(environment, this);
  environment_ = environment;
  dirty_ = false;
  decisions_ = std::make_unique<decisions>();
  const bool functions = register_user_functions(environment);
  const bool hardened = remove_forbidden_functions(environment);
  if (!functions) KLOG_ERROR("could not register the rule library's CLIPS functions");
  // An environment that could still reach the shell is not handed out.
  if (!hardened) {
    DestroyEnvironment(environment);
    environment_ = nullptr;
    return false;
  }
  return true;
}

bool clips_env::destroy() {
  if (environment_ == nullptr) return true;
  // The symbols the decisions hold go with the environment; nothing is reported.
  decisions_->closing = true;
  if (!DestroyEnvironment(environment_)) {
    decisions_->closing = false;
    return false;
  }
  environment_ = nullptr;
  decisions_.reset();
  return true;
}

void clips_env::settle() {
  if (decisions_ == nullptr || decisions_->closing) return;
  decisions& d = *decisions_;
  // Taken out first: a result callable may make the environment count again.
  const std::vector<decisions::key> queue = std::exchange(d.queue, {});
  for (const auto& k : queue) {
    const auto at = d.pairs.find(k);
    if (at == d.pairs.end()) continue;
    decisions::pair& p = at->second;
    p.queued = false;
    const bool advertise = p.known && p.proposals > 0 && p.blocks == 0;
    // An answer that changed (a service renamed under the same instance name) is taken back
    // and given again.
    if (p.advertised && (!advertise || !(p.reported == p.current))) {
      p.advertised = false;
      if (const auto q = d.advertised.find(k.query); q != d.advertised.end() && --q->second == 0) {
        d.advertised.erase(q);
      }
      if (results_.remove_service) results_.remove_service(p.reported.tag, p.reported.name, p.reported.oid);
    }
    if (advertise && !p.advertised) {
      p.advertised = true;
      p.reported = p.current;
      ++d.advertised[k.query];
      if (results_.add_service) results_.add_service(p.reported.tag, p.reported.name, p.reported.oid);
    }
    if (p.proposals == 0 && p.blocks == 0 && !p.queued) {
      d.pairs.erase(at);
      DecrementSymbolCount(environment_, static_cast<SYMBOL_HN*>(k.query));
      DecrementSymbolCount(environment_, static_cast<SYMBOL_HN*>(k.service));
    }
  }
}

std::size_t clips_env::advertised_count() const {
  std::size_t count = 0;
  if (decisions_ != nullptr) {
    for (const auto& [query, pairs] : decisions_->advertised) count += pairs;
  }
  return count;
}

bool clips_env::add_message_router(const char* name, int priority, router_query query, router_print print) {
  if (environment_ == nullptr) return false;
  return EnvAddRouter(environment_, name, priority, query, print, nullptr, nullptr, nullptr) != 0;
}

bool clips_env::define_function(void* environment, const char* clips_name, char return_type, user_function function,
                                const char* function_name, const char* restrictions) {
  if (environment == nullptr) return false;
  if (restrictions == nullptr) {
    return EnvDefineFunction(environment, clips_name, return_type, function, function_name) != 0;
  }
  return EnvDefineFunction2(environment, clips_name, return_type, function, function_name, restrictions) != 0;
}

bool clips_env::build(const std::string& text) {
  if (environment_ == nullptr) return false;
  dirty_ = true;
  clear_errors(environment_);
  return EnvBuild(environment_, text.c_str()) != 0;
}

void clips_env::reset() {
  if (environment_ == nullptr) return;
  dirty_ = true;
  clear_errors(environment_);
  EnvReset(environment_);
  // Every proposal and block went with the reset, each through its handler; a pair still
  // counted was made some other way, and goes too.
  settle();
  auto& d = *decisions_;
  for (const auto& [k, p] : d.pairs) {
    if (p.advertised && results_.remove_service) {
      results_.remove_service(p.reported.tag, p.reported.name, p.reported.oid);
    }
    DecrementSymbolCount(environment_, static_cast<SYMBOL_HN*>(k.query));
    DecrementSymbolCount(environment_, static_cast<SYMBOL_HN*>(k.service));
  }
  d.pairs.clear();
  d.advertised.clear();
  d.queue.clear();
  for (const auto& [query, tag] : d.tags) DecrementSymbolCount(environment_, static_cast<SYMBOL_HN*>(query));
  d.tags.clear();
}

std::int64_t clips_env::run(std::int64_t limit, run_statistics& stats) {
  if (environment_ == nullptr) return 0;
  dirty_ = false;
  clear_errors(environment_);
  stats.start_time = now_seconds();
  stats.rules_fired = EnvRun(environment_, limit);
  settle();
  stats.end_time = now_seconds();
  return stats.rules_fired;
}

std::int64_t clips_env::run(std::int64_t limit) {
  run_statistics stats;
  return run(limit, stats);
}

std::int64_t clips_env::run_if_dirty(std::int64_t limit, run_statistics& stats) {
  if (!dirty_) {
    settle();
    return 0;
  }
  return run(limit, stats);
}

std::int64_t clips_env::run_if_dirty(std::int64_t limit) {
  run_statistics stats;
  return run_if_dirty(limit, stats);
}

bool clips_env::has_activations() const {
  return environment_ != nullptr && EnvGetNextActivation(environment_, nullptr) != nullptr;
}

void* clips_env::make_instance(const std::string& text) {
  if (environment_ == nullptr) return nullptr;
  dirty_ = true;
  clear_errors(environment_);
  return EnvMakeInstance(environment_, text.c_str());
}

namespace {

// `out` becomes a new multifield of one field of `type` per item, each made by `make`.
template <class T, class Make>
void multifield_of(void* environment, std::span<const T> items, int type, DATA_OBJECT& out, Make make) {
  void* fields = EnvCreateMultifield(environment, static_cast<long>(items.size()));
  for (std::size_t k = 0; k < items.size(); ++k) {
    SetMFType(fields, static_cast<long>(k + 1), type);
    SetMFValue(fields, static_cast<long>(k + 1), make(items[k]));
  }
  SetType(out, MULTIFIELD);
  SetValue(out, fields);
  SetDOBegin(out, 1);
  SetDOEnd(out, static_cast<long>(items.size()));
}

void value_of(void* environment, const clips_env::slot_value& v, DATA_OBJECT& out) {
  using kind = clips_env::slot_value::kind;
  switch (v.type) {
    case kind::integer:
      SetType(out, INTEGER);
      SetValue(out, EnvAddLong(environment, v.integer));
      return;
    case kind::string:
    case kind::symbol:
    case kind::instance_name:
      SetType(out, v.type == kind::string ? STRING : v.type == kind::symbol ? SYMBOL : INSTANCE_NAME);
      SetValue(out, EnvAddSymbol(environment, std::string(v.text).c_str()));
      return;
    case kind::integers:
      multifield_of(environment, v.integers, INTEGER, out, [&](std::int64_t i) { return EnvAddLong(environment, i); });
      return;
    case kind::floats:
      multifield_of(environment, v.floats, FLOAT, out, [&](double d) { return EnvAddDouble(environment, d); });
      return;
    case kind::instance_names:
      multifield_of(environment, v.names, INSTANCE_NAME, out,
                    [&](const std::string& name) { return EnvAddSymbol(environment, name.c_str()); });
      return;
  }
}

}  // namespace

// What an API call makes on the way (the multifields handed to a slot, which the slot copies)
// is freed when the call ends, as CLIPS's own calls free theirs, even while bulk loading
// holds a garbage-collection lock.
class garbage_frame {
public:
  explicit garbage_frame(void* environment)
      : environment_(environment), prior_(UtilityData(environment)->CurrentGarbageFrame) {
    frame_.priorFrame = prior_;
    UtilityData(environment_)->CurrentGarbageFrame = &frame_;
  }
  ~garbage_frame() { RestorePriorGarbageFrame(environment_, &frame_, prior_, nullptr); }
  garbage_frame(const garbage_frame&) = delete;
  garbage_frame& operator=(const garbage_frame&) = delete;

private:
  void* environment_;
  garbageFrame frame_{};
  garbageFrame* prior_;
};

clips_env::matching_hold::matching_hold(clips_env& env) : env_(env) {
  if (env_.environment_ == nullptr) return;
  held_before_ = GetDelayObjectPatternMatching(env_.environment_) != 0;
  SetDelayObjectPatternMatching(env_.environment_, TRUE);
}

clips_env::matching_hold::~matching_hold() {
  if (env_.environment_ == nullptr) return;
  // The outermost hold ends: what waited is matched now.
  SetDelayObjectPatternMatching(env_.environment_, held_before_ ? TRUE : FALSE);
}

void* clips_env::make_instance(const char* class_name, const std::string& name, std::span<const slot_value> slots) {
  if (environment_ == nullptr) return nullptr;
  dirty_ = true;
  clear_errors(environment_);
  void* cls = EnvFindDefclass(environment_, class_name);
  if (cls == nullptr) return nullptr;
  const garbage_frame garbage(environment_);
  const matching_hold hold(*this);
  void* instance = EnvCreateRawInstance(environment_, cls, name.c_str());
  if (instance == nullptr) return nullptr;
  for (const auto& slot : slots) {
    DATA_OBJECT value;
    value_of(environment_, slot, value);
    if (!EnvDirectPutSlot(environment_, instance, slot.slot, &value)) {
      EnvUnmakeInstance(environment_, instance);
      return nullptr;
    }
  }
  return instance;
}

bool clips_env::put_slot(void* instance, const slot_value& value) {
  if (environment_ == nullptr || instance == nullptr) return false;
  dirty_ = true;
  clear_errors(environment_);
  const garbage_frame garbage(environment_);
  DATA_OBJECT v;
  value_of(environment_, value, v);
  return EnvDirectPutSlot(environment_, instance, value.slot, &v) != 0;
}

void* clips_env::find_attribute(void* entity, const char* attribute_name) const {
  if (environment_ == nullptr || entity == nullptr) return nullptr;
  DATA_OBJECT list;
  EnvDirectGetSlot(environment_, entity, "attributes", &list);
  if (GetType(list) != MULTIFIELD) return nullptr;
  void* fields = GetValue(list);
  for (long k = GetDOBegin(list); k <= GetDOEnd(list); ++k) {
    const int type = GetMFType(fields, k);
    if (type != INSTANCE_NAME && type != SYMBOL) continue;
    void* attribute = EnvFindInstance(environment_, nullptr, ValueToString(GetMFValue(fields, k)), TRUE);
    if (attribute == nullptr) continue;
    DATA_OBJECT name;
    EnvDirectGetSlot(environment_, attribute, "attribute-name", &name);
    if (GetType(name) == SYMBOL && std::strcmp(DOToString(name), attribute_name) == 0) return attribute;
  }
  return nullptr;
}

bool clips_env::slot_equals(void* instance, const char* slot, std::span<const std::int64_t> words) const {
  if (environment_ == nullptr || instance == nullptr) return false;
  DATA_OBJECT value;
  EnvDirectGetSlot(environment_, instance, slot, &value);
  if (GetType(value) != MULTIFIELD || GetDOLength(value) != static_cast<long>(words.size())) return false;
  void* fields = GetValue(value);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const long k = GetDOBegin(value) + static_cast<long>(i);
    if (GetMFType(fields, k) != INTEGER || ValueToLong(GetMFValue(fields, k)) != words[i]) return false;
  }
  return true;
}

std::string clips_env::new_instance_name() {
  if (environment_ == nullptr) return {};
  return ValueToString(GensymStar(environment_));
}

bool clips_env::unmake_instance(void* instance) {
  if (environment_ == nullptr || instance == nullptr) return false;
  dirty_ = true;
  clear_errors(environment_);
  return EnvUnmakeInstance(environment_, instance) != 0;
}

void* clips_env::find_instance(const std::string& name) const {
  if (environment_ == nullptr) return nullptr;
  return EnvFindInstance(environment_, nullptr, name.c_str(), FALSE);
}

const char* clips_env::instance_name(void* instance) const {
  if (environment_ == nullptr || instance == nullptr) return nullptr;
  return EnvGetInstanceName(environment_, instance);
}

bool clips_env::send_message(const std::string& name, const std::string& message, const std::string& arguments) {
  void* instance = find_instance(name);
  if (instance == nullptr) return false;
  dirty_ = true;
  DATA_OBJECT target;
  SetType(target, INSTANCE_ADDRESS);
  SetValue(target, instance);
  DATA_OBJECT result;
  clear_errors(environment_);
  EnvSend(environment_, &target, message.c_str(), arguments.c_str(), &result);
  return true;
}

bool clips_env::undefrule(const std::string& name) {
  if (environment_ == nullptr) return false;
  void* rule = EnvFindDefrule(environment_, name.c_str());
  clear_errors(environment_);
  if (rule == nullptr || !EnvUndefrule(environment_, rule)) return false;
  dirty_ = true;
  return true;
}

void* clips_env::assert_string(const std::string& text) {
  if (environment_ == nullptr) return nullptr;
  dirty_ = true;
  clear_errors(environment_);
  return EnvAssertString(environment_, text.c_str());
}

bool clips_env::retract(void* fact) {
  if (environment_ == nullptr || fact == nullptr) return false;
  dirty_ = true;
  clear_errors(environment_);
  return EnvRetract(environment_, fact) != 0;
}

void clips_env::increment_fact_count(void* fact) {
  if (environment_ == nullptr || fact == nullptr) return;
  dirty_ = true;
  EnvIncrementFactCount(environment_, fact);
}

void clips_env::decrement_fact_count(void* fact) {
  if (environment_ == nullptr || fact == nullptr) return;
  dirty_ = true;
  EnvDecrementFactCount(environment_, fact);
}

void clips_env::increment_gc_locks() {
  if (environment_ != nullptr) EnvIncrementGCLocks(environment_);
}

void clips_env::decrement_gc_locks() {
  if (environment_ != nullptr) EnvDecrementGCLocks(environment_);
}

int clips_env::arg_count() const { return environment_ == nullptr ? 0 : EnvRtnArgCount(environment_); }

std::int64_t clips_env::arg_long(int i) const { return environment_ == nullptr ? 0 : EnvRtnLong(environment_, i); }

double clips_env::arg_double(int i) const { return environment_ == nullptr ? 0 : EnvRtnDouble(environment_, i); }

std::string clips_env::arg_lexeme(int i) const {
  if (environment_ == nullptr) return {};
  const char* text = EnvRtnLexeme(environment_, i);
  return text == nullptr ? std::string() : std::string(text);
}

int clips_env::arg_multifield_length(const char* function, int i) const {
  if (environment_ == nullptr) return -1;
  DATA_OBJECT arg;
  if (!EnvArgTypeCheck(environment_, function, i, MULTIFIELD, &arg)) return -1;
  return static_cast<int>(GetDOLength(arg));
}

int clips_env::arg_multifield_integers(const char* function, int i, std::int64_t* words, int capacity) const {
  if (environment_ == nullptr) return -1;
  DATA_OBJECT arg;
  if (!EnvArgTypeCheck(environment_, function, i, MULTIFIELD, &arg)) return -1;
  const long length = GetDOLength(arg);
  if (length > capacity) return -1;
  void* fields = GetValue(arg);
  const long begin = GetDOBegin(arg);
  for (long k = 0; k < length; ++k) {
    if (GetMFType(fields, begin + k) != INTEGER) return -1;
    words[k] = ValueToLong(GetMFValue(fields, begin + k));
  }
  return static_cast<int>(length);
}

void clips_env::return_multifield_integers(void* result, const std::int64_t* words, int count) const {
  if (environment_ == nullptr || result == nullptr) return;
  auto* out = static_cast<DATA_OBJECT*>(result);
  const long n = count < 0 ? 0 : count;
  void* fields = EnvCreateMultifield(environment_, n);
  for (long k = 0; k < n; ++k) {
    SetMFType(fields, k + 1, INTEGER);
    SetMFValue(fields, k + 1, EnvAddLong(environment_, words[k]));
  }
  SetpType(out, MULTIFIELD);
  SetpValue(out, fields);
  SetpDOBegin(out, 1);
  SetpDOEnd(out, n);
}

std::int64_t clips_env::memory_used() const { return environment_ == nullptr ? 0 : EnvMemUsed(environment_); }

void clips_env::print_facts() {
  if (environment_ != nullptr) EnvFacts(environment_, "wdisplay", nullptr, -1, -1, -1);
}

void clips_env::print_error(const std::string& text) {
  if (environment_ != nullptr) EnvPrintRouter(environment_, "werror", text.c_str());
}

bool clips_env::watch(const std::string& item) {
  return environment_ != nullptr && EnvSetWatchItem(environment_, item.c_str(), ON, nullptr) == TRUE;
}

bool clips_env::unwatch(const std::string& item) {
  return environment_ != nullptr && EnvSetWatchItem(environment_, item.c_str(), OFF, nullptr) == TRUE;
}

std::optional<std::string> clips_env::eval(const std::string& expression) {
  if (environment_ == nullptr) return std::nullopt;
  dirty_ = true;
  DATA_OBJECT result;
  clear_errors(environment_);
  if (!EnvEval(environment_, expression.c_str(), &result)) return std::nullopt;
  std::ostringstream os;
  if (GetType(result) == MULTIFIELD) {
    os << '(';
    void* fields = GetValue(result);
    for (long k = GetDOBegin(result); k <= GetDOEnd(result); ++k) {
      if (k != GetDOBegin(result)) os << ' ';
      write_field(os, GetMFType(fields, k), GetMFValue(fields, k));
    }
    os << ')';
  } else {
    write_field(os, GetType(result), GetValue(result));
  }
  return os.str();
}

bool clips_env::batch_star(const std::string& path) {
  if (environment_ == nullptr) return false;
  dirty_ = true;
  clear_errors(environment_);
  return EnvBatchStar(environment_, path.c_str()) != 0;
}

clips_env* clips_env::from(void* environment) {
  if (environment == nullptr) return nullptr;
  return static_cast<clips_env*>(GetEnvironmentContext(environment));
}

}  // namespace rule
