// What a directory command prints, through the agent's directory provider: the input's JSON
// value is the command's output (an array: each element one printed value, in order; anything
// else: that one value; nothing parsed: no value), then the command ends, with a status taken
// from the input's last byte. Each of the six reading operations (three lookups, three
// authentications) hears that run.
//
// What must hold, whatever the bytes:
//   - nothing fails, and every run answers exactly once;
//   - with a value printed, the first value decides the answer; without one, the failure of
//     the operation (lookups -32603, lookup_user_by_name -32016, authentications -32002);
//   - an authentication answers 0 only with a complete user (name and guid) whose every tag is
//     "group:" + the lower-cased provider + ":" + the text of one of the value's "tags";
//     otherwise it answers with a default user.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/directory_replies.h"
#include "agent/plugins.h"
#include "kavrone/any.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "libolvane/vocabulary.h"

#include "fuzz_support.h"

namespace {

namespace dr = server::directory_replies;
using kavrone::error_t;

const std::string definition = "CorpNet";

// Feeds the values, then the end, and returns how many answers came.
void feed(dr::run r, const std::vector<kavrone::any>& values, std::int32_t status) {
  for (const auto& v : values) r.on_value(v);
  r.on_end(status);
}

// The tags an authentication of `value` may give.
std::set<std::string> allowed_tags(const kavrone::any& value) {
  std::set<std::string> allowed;
  if (!value.is_object() || !value["tags"].is_array()) return allowed;
  const kavrone::any& named = value["provider"];
  const std::string provider =
      dr::ascii_lower(named.is_string() && !named.text().empty() ? std::string(named.text()) : definition);
  for (const auto& tag : value["tags"]) allowed.insert("group:" + provider + ":" + server::plugins::text_of(tag));
  return allowed;
}

void check(const std::vector<kavrone::any>& values, std::int32_t status) {
  const bool printed = !values.empty();

  int answers = 0;
  error_t code = error_t::ok;
  feed(dr::users_run(definition,
                     [&](error_t e, const std::vector<olvane::user>& users) {
                       ++answers;
                       code = e;
                       if (e != error_t::ok) require(users.empty());
                     }),
       values, status);
  require(answers == 1);
  require(code == (printed ? error_t::ok : error_t::internal_error));

  answers = 0;
  feed(dr::groups_run(definition,
                      [&](error_t e, const std::vector<std::string>& names) {
                        ++answers;
                        code = e;
                        if (printed) require(names.size() == (values[0].is_array() ? values[0].size() : 0));
                      }),
       values, status);
  require(answers == 1);
  require(code == (printed ? error_t::ok : error_t::internal_error));

  answers = 0;
  feed(dr::user_run(definition,
                    [&](error_t e, const olvane::user& u) {
                      ++answers;
                      code = e;
                      if (e != error_t::ok) require(u.name().empty() && u.guid().empty());
                    }),
       values, status);
  require(answers == 1);
  require(code == (printed && values[0].is_object() ? error_t::ok : error_t::not_exist));

  for (const auto kind : {dr::secret_kind::password, dr::secret_kind::address, dr::secret_kind::pin}) {
    answers = 0;
    olvane::user got;
    feed(dr::authentication_run(kind, definition, "alice", false,
                                [&](error_t e, const olvane::user& u) {
                                  ++answers;
                                  code = e;
                                  got = u;
                                }),
         values, status);
    require(answers == 1);
    if (!printed) {
      require(code == error_t::authentication_failed);
    } else {
      require(code == error_t::ok || code == error_t::invalid_params);
    }
    if (code == error_t::ok) {
      require(!got.name().empty() && !got.guid().empty());
      const std::set<std::string> allowed = allowed_tags(values[0]);
      for (const auto& tag : olvane::tag_vocabulary::instance().keys_of(got.tags)) require(allowed.contains(tag));
    } else {
      require(got.name().empty() && got.guid().empty() && got.tags.none());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavrone::log::set_level(0);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const kavrone::any parsed = kavrone::json::inflate(text);
  std::vector<kavrone::any> values;
  if (parsed.is_array()) {
    for (const auto& v : parsed) values.push_back(v);
  } else if (!parsed.is_null()) {
    values.push_back(parsed);
  }
  const std::int32_t status = size > 0 ? -static_cast<std::int32_t>(data[size - 1]) : 0;
  check(values, status);
  return 0;
}
