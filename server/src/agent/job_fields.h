#pragma once
// What the agent's job handlers share: the oid a job URI names, the stored job, and the
// condition under which a job may still change its state.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/uri.h"
#include "libipp/job.h"
#include "libolvane/expression.h"
#include "libolvane/object.h"
#include "libolvane/print_job.h"

namespace server::job_fields {

// The oid a job URI names: only the shape the agent gives its jobs, "/jobs/<digits>". Any other
// list's path ("/services/12") would otherwise name the job that happens to share its number.
inline std::uint64_t oid_of(const kavrone::uri& job_uri) {
  constexpr std::string_view prefix = "/jobs/";
  const std::string_view path = job_uri.path;
  if (path.size() <= prefix.size() || path.substr(0, prefix.size()) != prefix) return 0;
  const std::string_view digits = path.substr(prefix.size());
  std::uint64_t oid = 0;
  const auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), oid);
  // Past 64 bits, a sign, or anything after the digits: no oid.
  if (failure != std::errc() || end != digits.data() + digits.size()) return 0;
  return oid;
}

// The job stored locally under `oid`; `error` says why there is none (not_exist, or the read's
// failure).
inline std::optional<olvane::print::job> stored(std::uint64_t oid, kavrone::error_t* error = nullptr) {
  std::optional<olvane::print::job> found;
  const olvane::query_result read =
      olvane::object::find<olvane::print::job>(oid, [&found](const olvane::print::job& j) { found = j; });
  if (error != nullptr) *error = read.failed() ? read.error : kavrone::error_t::not_exist;
  return found;
}

// A job name as the agent stores it: every '"' made '_' (names reach providers' command lines).
inline std::string job_name(std::string name) {
  for (char& c : name)
    if (c == '"') c = '_';
  return name;
}

inline bool is_final(ipp::job::state_t s) {
  return s == ipp::job::state_t::cancelled || s == ipp::job::state_t::aborted || s == ipp::job::state_t::completed;
}

// The precondition of every state write the agent makes: the stored job is not cancelled,
// aborted or completed. A job that reached its end meanwhile (a cancel, a provider's last
// report) keeps it.
inline kavrone::any not_final() {
  std::vector<kavrone::any> final_states;
  for (const ipp::job::state_t s :
       {ipp::job::state_t::cancelled, ipp::job::state_t::aborted, ipp::job::state_t::completed}) {
    olvane::expression is;
    final_states.push_back(is.key("state").equals(kavrone::any(static_cast<std::int32_t>(s))));
  }
  olvane::expression e;
  return e.negate().any_of(std::move(final_states));
}

}  // namespace server::job_fields
