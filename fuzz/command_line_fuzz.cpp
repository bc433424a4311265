// The command line of the programs: words from whoever starts them, read by the runtime's
// option parser (which also applies the log-marker options at once).
//
// The words are built from the fuzzer's bytes: known option names, unknown ones, and free
// text. Half the inputs follow a plan (each option once, with exactly its values), which
// must parse to that plan; the rest are arbitrary, where checked is: no option ever holds
// more values than it takes; after a successful parse every set option holds exactly its
// count; a set option was named on the line, and its values are words of the line that do
// not look like options; a line without such words sets nothing and succeeds; parsing
// again gives the same; an integer value reads as libc's strtol reads it, or throws the
// documented exception.

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavrone/application.h"
#include "kavrone/log.h"

#include "fuzz_support.h"

namespace {

using kavrone::application;
using fuzz::bytes_reader;

application::option switch_option("--switch", 0);
application::option one_option("--one", 1);
application::option two_option("--two", 2);

// Marker paths are a bounded set: the marker tree keeps every name it was ever given, and
// a fuzzing process would otherwise grow it without end.
const char* const marker_values[] = {"kavrone.socket", "kavrone.socket.ip.tcp,kavrone.proxy", "", ",,", "x..y", "kavrone"};

const char* const names[] = {"--switch", "--one", "--two", "--log-level", "--log-markers", "--unset-log-markers",
                             "--log-throttle", "--nope", "--", "-one", "--One"};

bool looks_like_option(const std::string& word) { return word.size() >= 2 && word[0] == '-' && word[1] == '-'; }

bool is_marker_option(const std::string& word) { return word == "--log-markers" || word == "--unset-log-markers"; }

std::string free_word(bytes_reader& in) {
  std::string word = in.text(in.pick(12));
  word = word.substr(0, word.find('\0'));  // a process argument ends at its NUL
  if (looks_like_option(word)) word[0] = 'x';
  return word;
}

std::vector<std::string> arbitrary_line(bytes_reader& in) {
  std::vector<std::string> words{"program"};
  for (std::uint32_t n = in.pick(10); n > 0; --n) {
    if (is_marker_option(words.back())) {
      words.push_back(marker_values[in.pick(std::size(marker_values))]);
    } else if (in.pick(3) == 0) {
      words.push_back(names[in.pick(std::size(names))]);
    } else {
      words.push_back(free_word(in));
    }
  }
  return words;
}

struct planned {
  application::option* option;
  std::vector<std::string> values;
};

std::vector<std::string> planned_line(bytes_reader& in, std::vector<planned>& plan) {
  std::vector<std::string> words{"program"};
  for (std::uint32_t n = in.pick(3); n > 0; --n) words.push_back(free_word(in));
  application::option* const candidates[] = {&switch_option, &one_option, &two_option,
                                             &application::log_markers_option(), &application::log_level_option()};
  for (application::option* option : candidates) {
    if (in.pick(2) == 0) continue;
    planned p{option, {}};
    words.push_back(option->name());
    for (std::size_t k = 0; k < option->number_of_arguments(); ++k) {
      p.values.push_back(is_marker_option(option->name()) ? marker_values[in.pick(std::size(marker_values))]
                                                          : free_word(in));
      words.push_back(p.values.back());
    }
    plan.push_back(std::move(p));
  }
  return words;
}

struct outcome {
  bool ok;
  std::vector<std::pair<bool, std::vector<std::string>>> options;
  bool operator==(const outcome&) const = default;
};

outcome parse(const std::vector<std::string>& words) {
  std::vector<const char*> argv;
  for (const auto& w : words) argv.push_back(w.c_str());
  outcome result{application::parse_command_line(static_cast<int>(argv.size()), argv.data()), {}};
  for (const auto& [name, option] : application::option::registry()) {
    result.options.emplace_back(option->is_set(), option->values());
  }
  return result;
}

bool contains(const std::vector<std::string>& words, const std::string& word) {
  for (const auto& w : words) {
    if (w == word) return true;
  }
  return false;
}

void check_integer(const std::string& text, const application::option& option) {
  errno = 0;
  char* end = nullptr;
  const long long expected = std::strtoll(text.c_str(), &end, 10);
  const bool no_digits = end == text.c_str();
  const bool out_of_range = errno == ERANGE || expected < INT_MIN || expected > INT_MAX;
  try {
    const int value = option.int_at_index(0);
    require(!no_digits && !out_of_range && value == expected);
  } catch (const std::invalid_argument&) {
    require(no_digits);
  } catch (const std::out_of_range&) {
    require(!no_digits && out_of_range);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kavrone::log::set_level(0);  // refused lines log their reason
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bytes_reader in(data, size);
  std::vector<planned> plan;
  const bool follows_plan = in.pick(2) == 0;
  const std::vector<std::string> words = follows_plan ? planned_line(in, plan) : arbitrary_line(in);

  const outcome first = parse(words);
  require(parse(words) == first);

  if (follows_plan) {
    require(first.ok);
    for (const auto& [name, option] : application::option::registry()) {
      const planned* p = nullptr;
      for (const auto& candidate : plan) {
        if (candidate.option == option) p = &candidate;
      }
      require(option->is_set() == (p != nullptr));
      require(option->values() == (p ? p->values : std::vector<std::string>{}));
    }
  }

  bool any_option_word = false;
  for (std::size_t i = 1; i < words.size(); ++i) any_option_word = any_option_word || looks_like_option(words[i]);
  if (!any_option_word) require(first.ok);

  for (const auto& [name, option] : application::option::registry()) {
    require(option->values().size() <= option->number_of_arguments());
    if (!option->is_set()) {
      require(option->values().empty());
      continue;
    }
    require(contains(words, name));
    if (first.ok) require(option->values().size() == option->number_of_arguments());
    for (const auto& value : option->values()) require(contains(words, value) && !looks_like_option(value));
  }
  if (one_option.is_set() && !one_option.values().empty()) check_integer(one_option.values()[0], one_option);
  return 0;
}
