// The helper's command line as the server, an installer or a person may write it: any words,
// read by the runtime's parser, then the helper's task selection.
//
// Checked on every input: the selection gives at most one task, and none when it rejected a
// JSON parameter; the task's class is the one that the first set option of the selection
// order names (a model written here from the order, not from the code); a rejection comes
// only from a print or cancel option that was the first set; without any set task option
// there is neither task nor rejection.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <typeinfo>
#include <vector>

#include "app.h"
#include "fuzz_support.h"
#include "kavrone/application.h"
#include "kavrone/log.h"
#include "tasks.h"

namespace {

using olvane::app;
using fuzz::bytes_reader;

const char* const names[] = {
    "--login", "--sync", "--discover", "--arp", "--lookup-users", "--lookup-system-users", "--lookup-groups",
    "--lookup-system-groups", "--lookup-user", "--lookup-system-user", "--authenticate-user",
    "--authenticate-system-user", "--install-vesper-queue", "--remove-vesper-queue", "--lookup-printers",
    "--lookup-system-printers", "--lookup-printer", "--airprint-probe-timeout", "--print-job", "--start-system-job",
    "--cancel-job", "--cancel-system-job", "--test-job", "--probe", "--group", "--log-throttle", "--dtx",
    "--unknown", "--"};

const char* const values[] = {"{}", "[1]", "{\"user\": {\"oid\": \"7\"}, \"address\": \"10.1.2.3\"}", "null", "",
                              "a//b/", "ipp://h:631/p", "10.0.0.1", "anna@corp", "CORP\\anna", "{\"id\": 3}",
                              "{", "5"};

std::vector<std::string> line(bytes_reader& in) {
  std::vector<std::string> words{"olvaned_helper"};
  for (std::uint32_t n = in.pick(14); n > 0; --n) {
    switch (in.pick(4)) {
      case 0:
      case 1:
        words.push_back(names[in.pick(std::size(names))]);
        break;
      case 2:
        words.push_back(values[in.pick(std::size(values))]);
        break;
      default: {
        std::string word = in.text(in.pick(16));
        words.push_back(word.substr(0, word.find('\0')));
      }
    }
  }
  return words;
}

// The task made for a step may be the platform's subclass of its class.
template <class T>
bool is_a(const olvane::task& t) {
  return dynamic_cast<const T*>(&t) != nullptr;
}

struct step {
  const app::option& (*user)();
  const app::option& (*system)();
  bool (*made)(const olvane::task&);
  bool json;
};

}  // namespace

// The parser's complaints about the words are expected here, not findings.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kavrone::log::set_level(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bytes_reader in(data, size);
  const std::vector<std::string> words = line(in);
  std::vector<const char*> argv;
  for (const auto& w : words) argv.push_back(w.c_str());
  kavrone::application::parse_command_line(static_cast<int>(argv.size()), argv.data());
  const app::selection picked = app::select_task();

  // The selection order, each step with the class it makes.
  using o = app;
  const std::vector<step> order = {
      {[]() -> const app::option& { return o::login_option(); }, nullptr, is_a<olvane::login>, false},
      {[]() -> const app::option& { return o::sync_option(); }, nullptr, is_a<olvane::sync_task>, false},
      {[]() -> const app::option& { return o::discover_option(); }, nullptr, is_a<olvane::discover>, false},
      {[]() -> const app::option& { return o::arp_option(); }, nullptr, is_a<olvane::arp>, false},
      {[]() -> const app::option& { return o::lookup_users_option(); },
       []() -> const app::option& { return o::lookup_system_users_option(); }, is_a<olvane::lookup_users_linux>,
       false},
      {[]() -> const app::option& { return o::lookup_groups_option(); },
       []() -> const app::option& { return o::lookup_system_groups_option(); }, is_a<olvane::lookup_groups_linux>,
       false},
      {[]() -> const app::option& { return o::lookup_user_option(); },
       []() -> const app::option& { return o::lookup_system_user_option(); }, is_a<olvane::lookup_user_linux>,
       false},
      {[]() -> const app::option& { return o::authenticate_user_option(); },
       []() -> const app::option& { return o::authenticate_system_user_option(); },
       is_a<olvane::authenticate_user_linux>, false},
      {[]() -> const app::option& { return o::install_vesper_queue_option(); }, nullptr,
       is_a<olvane::install_vesper_queue>, false},
      {[]() -> const app::option& { return o::remove_vesper_queue_option(); }, nullptr,
       is_a<olvane::remove_vesper_queue>, false},
      {[]() -> const app::option& { return o::lookup_printers_option(); },
       []() -> const app::option& { return o::lookup_system_printers_option(); }, is_a<olvane::lookup_printers>,
       false},
      {[]() -> const app::option& { return o::lookup_printer_option(); }, nullptr, is_a<olvane::lookup_printer>,
       false},
      {[]() -> const app::option& { return o::print_job_option(); },
       []() -> const app::option& { return o::start_system_job_option(); }, is_a<olvane::print_job>, true},
      {[]() -> const app::option& { return o::cancel_job_option(); },
       []() -> const app::option& { return o::cancel_system_job_option(); }, is_a<olvane::cancel_job>, true},
      {[]() -> const app::option& { return o::test_job_option(); }, nullptr, is_a<olvane::test_job>, false},
      {[]() -> const app::option& { return o::probe_option(); }, nullptr, is_a<olvane::probe>, false},
  };
  const step* first = nullptr;
  for (const auto& s : order) {
    if (s.user().is_set() || (s.system && s.system().is_set())) {
      first = &s;
      break;
    }
  }
  if (picked.rejected && picked.chosen) std::abort();  // a task after a rejected parameter
  if (!first) {
    if (picked.chosen || picked.rejected) std::abort();
    return 0;
  }
  if (picked.rejected) {
    if (!first->json) std::abort();
    return 0;
  }
  if (!picked.chosen) std::abort();
  const olvane::task& chosen = *picked.chosen;
  if (!first->made(chosen)) std::abort();
  return 0;
}
