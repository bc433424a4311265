/*
 * Builds what a plug-in's directory command needs and turns the JSON it prints into an answer.
 * launch joins the arguments and hands the helper a run, which is one callback for printed values
 * and one for the end. In the user, group and authentication runs both callbacks share an answered
 * flag: the first value answers, and the end answers with a failure only if no value came. Secrets
 * and addresses reach the program through input sources, and failed authentications are held back
 * by a process-wide table keyed by user name or provider.
 */
#include "agent/directory_replies.h"

#include <string.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "agent/plugins.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "libolvane/settings.h"
#include "markers.h"

namespace server::directory_replies {

namespace {

using kavrone::error_t;

constexpr std::string_view group_prefix = "group:";

// The answered flag of one run, shared by its two callbacks.
using flag = std::shared_ptr<bool>;

// A later value would answer a second time: the caller has its answer already.
void drop_later_value(const std::string& definition) {
  KLOG_WARNING("plugin % printed more than one value: the later ones are dropped", definition);
}

// The overwrite has to come before clear, which sets the size to 0 and leaves the characters in
// the buffer. explicit_bzero is used because a plain memset of a dying buffer may be optimised
// away.
void wipe(std::string& s) {
  if (!s.empty()) ::explicit_bzero(s.data(), s.size());
  s.clear();
}

}  // namespace

// Only A to Z change, whatever the locale; bytes of multi-byte UTF-8 characters pass through
// untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Accepts an integer or a string of decimal digits; 0 stands for no usable oid, so callers cannot
// tell a missing one from a malformed one.
std::uint64_t oid_of(const kavrone::any& element) {
  const kavrone::any& oid = element["oid"];
  if (oid.is_integer()) return oid.to_uint64();
  if (!oid.is_string()) return 0;
  const std::string_view text = oid.text();
  // The largest 64-bit value, 18446744073709551615, has 20 digits.
  if (text.empty() || text.size() > 20) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently to another oid. With
    // value at 1844674407370955161, a digit 5 still fits exactly, while 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

// Anything but an array gives an empty list, which users_run still answers as ok. An element
// without a usable oid is kept, with oid 0.
std::vector<olvane::user> users_of(const kavrone::any& value) {
  std::vector<olvane::user> users;
  if (!value.is_array()) return users;
  users.reserve(value.size());
  for (const kavrone::any& element : value) users.emplace_back(oid_of(element), element);
  return users;
}

// A refusal calls on_end before launch returns, with an error_t code in place of an exit status,
// and on_value is then never called. Callers must have their state ready before the call.
void launch(const plugins::command& c, const std::string& working_directory,
            const std::vector<std::string>& arguments, helper::input_source input, run r,
            std::chrono::milliseconds timeout) {
  if (c.empty()) {
    KLOG_ERROR("no path");
    r.on_end(static_cast<std::int32_t>(error_t::not_exist));
    return;
  }
  if (plugins::is_unsupported_program(c.path)) {
    KLOG_ERROR("cannot run %: PowerShell is not available on this platform", c.path);
    r.on_end(static_cast<std::int32_t>(error_t::not_configured));
    return;
  }
  KLOG_CAT(markers::agent, "launching %", c.path);
  // The definition's own arguments come first, so the caller's always stand at the end of the
  // command line.
  std::vector<std::string> all = c.args;
  all.insert(all.end(), arguments.begin(), arguments.end());
  helper::launch(c.path, all, {}, working_directory, std::move(input), std::move(r.on_value), std::move(r.on_end),
                 timeout);
}

std::string user_argument(const olvane::user& u) { return kavrone::json::deflate(u.to_any()); }

// For commands whose exit status is the whole answer: printed values are ignored, and the status
// is read back as an error_t, the same form in which launch reports its refusals.
run done_run(provider::done_callback reply) {
  return {[](const kavrone::any&) {},
          [reply = std::move(reply)](std::int32_t status) { reply(static_cast<error_t>(status)); }};
}

// The exit status is not looked at: an end without a value is internal_error even when the status
// is 0. The reply is shared because either callback may be the one to call it.
run users_run(const std::string& definition, provider::users_callback reply) {
  auto answered = std::make_shared<bool>(false);
  auto shared_reply = std::make_shared<provider::users_callback>(std::move(reply));
  return {[answered, shared_reply, definition](const kavrone::any& value) {
            KLOG_CAT(markers::agent, "%", value);
            if (*answered) return drop_later_value(definition);
            *answered = true;
            (*shared_reply)(error_t::ok, users_of(value));
          },
          [answered, shared_reply](std::int32_t) {
            if (*answered) return;
            *answered = true;
            KLOG_ERROR("unable to lookup users (%)", static_cast<int>(error_t::internal_error));
            (*shared_reply)(error_t::internal_error, {});
          }};
}

// Names keep the plug-in's order and duplicates. A value that is not an array answers ok with no
// names.
run groups_run(const std::string& definition, provider::groups_callback reply) {
  auto answered = std::make_shared<bool>(false);
  auto shared_reply = std::make_shared<provider::groups_callback>(std::move(reply));
  return {[answered, shared_reply, definition](const kavrone::any& value) {
            KLOG_CAT(markers::agent, "%", value);
            if (*answered) return drop_later_value(definition);
            *answered = true;
            std::vector<std::string> names;
            if (value.is_array())
              for (const kavrone::any& element : value) names.push_back(plugins::text_of(element));
            (*shared_reply)(error_t::ok, names);
          },
          [answered, shared_reply](std::int32_t) {
            if (*answered) return;
            *answered = true;
            KLOG_ERROR("unable to lookup groups (%)", static_cast<int>(error_t::internal_error));
            (*shared_reply)(error_t::internal_error, {});
          }};
}

// An end without a value means not_exist here, not internal_error as for the lists, so a launch
// that was refused also reads as an unknown user.
run user_run(const std::string& definition, provider::user_callback reply) {
  auto answered = std::make_shared<bool>(false);
  auto shared_reply = std::make_shared<provider::user_callback>(std::move(reply));
  return {[answered, shared_reply, definition](const kavrone::any& value) {
            KLOG_CAT(markers::agent, "%", value);
            if (*answered) return drop_later_value(definition);
            *answered = true;
            // A value that is no record names no user: answering 0 would hand the login code
            // an empty user as found.
            if (!value.is_object()) {
              KLOG_ERROR("plugin % returned invalid content", definition);
              (*shared_reply)(error_t::not_exist, olvane::user());
              return;
            }
            (*shared_reply)(error_t::ok, olvane::user(0, value));
          },
          [answered, shared_reply](std::int32_t) {
            if (*answered) return;
            *answered = true;
            (*shared_reply)(error_t::not_exist, olvane::user());
          }};
}

// The value is taken as a copy because its tags are rewritten in place before the user is built
// from it.
std::pair<error_t, olvane::user> authenticated_user(kavrone::any value, const std::string& definition) {
  if (!value.is_object()) {
    KLOG_ERROR("plugin % returned invalid content", definition);
    return {error_t::invalid_params, olvane::user()};
  }
  // The record may name its own provider; a missing, empty or non-string name falls back to the
  // definition.
  const kavrone::any& named = value["provider"];
  const std::string group_provider =
      ascii_lower(named.is_string() && !named.text().empty() ? std::string(named.text()) : definition);
  // Tags are qualified by provider so that equal group names from two providers stay distinct:
  // with provider Campus, the tag staff becomes group:campus:staff.
  if (value["tags"].is_array()) {
    kavrone::any& tags = value["tags"];
    for (kavrone::any& tag : tags) {
      std::string text(group_prefix);
      text += group_provider;
      text += ':';
      text += plugins::text_of(tag);
      tag = std::move(text);
    }
  }
  olvane::user u(0, value);
  // A user lacking either a name or a guid is refused, even though the plug-in printed a record.
  if (u.name().empty() || u.guid().empty()) {
    KLOG_ERROR("plugin % returned invalid user", definition);
    return {error_t::invalid_params, olvane::user()};
  }
  return {error_t::ok, std::move(u)};
}

// Each answer goes through one function that calls outcome, if set, before reply, so the attempt
// is accounted for by the time the caller continues. An unusable record gives invalid_params; an
// end without a value gives authentication_failed whatever the exit status.
run authentication_run(secret_kind kind, const std::string& definition, const std::string& user_name,
                       bool secret_empty, provider::user_callback reply, std::function<void(error_t)> outcome) {
  auto answered = std::make_shared<bool>(false);
  auto answer = std::make_shared<std::function<void(error_t, const olvane::user&)>>(
      [reply = std::move(reply), outcome = std::move(outcome)](error_t code, const olvane::user& u) {
        if (outcome) outcome(code);
        reply(code, u);
      });
  return {[answered, answer, definition](const kavrone::any& value) {
            KLOG_CAT(markers::agent, "%", value);
            if (*answered) return drop_later_value(definition);
            *answered = true;
            const auto [code, u] = authenticated_user(value, definition);
            (*answer)(code, u);
          },
          [answered, answer, kind, user_name, secret_empty](std::int32_t) {
            if (*answered) return;
            *answered = true;
            const int failed = static_cast<int>(error_t::authentication_failed);
            // A failure with an empty secret is answered but not logged.
            if (!secret_empty) {
              if (kind == secret_kind::password)
                KLOG_ERROR("unable to authenticate user '%' (%)", user_name, failed);
              else if (kind == secret_kind::pin)
                KLOG_ERROR("unable to authenticate with pin (%)", failed);
            }
            (*answer)(error_t::authentication_failed, olvane::user());
          }};
}

// These characters would break the line that secret_input writes: a line feed ends it early and
// 0x01 marks an empty secret. The explicit length 3 is needed because a view made from the bare
// literal would stop at the NUL and leave it out.
bool acceptable_secret(std::string_view secret) {
  return secret.find_first_of(std::string_view("\n\x01\0", 3)) == std::string_view::npos;
}

// The source is good for one call: the secret is wiped once its line is made, and copies of the
// source share the same buffer. The secret abc gives abc and a line feed; an empty one gives 0x01
// and a line feed.
helper::input_source secret_input(std::string secret) {
  auto held = std::make_shared<std::string>(std::move(secret));
  return [held]() {
    std::string line;
    // Room for the line feed is reserved up front, as growing the string later could leave a copy
    // of the secret in freed memory.
    line.reserve(held->size() + 1);
    if (held->empty()) {
      // The helper reads up to 0x01 or a line feed: an empty line could not be told from none.
      line += '\x01';
    } else {
      line += *held;
    }
    line += '\n';
    wipe(*held);
    return line;
  };
}

// Nothing is wiped here, so this source gives the same line on every call.
helper::input_source address_input(const std::string& text) {
  return [line = text + "\n"]() { return line; };
}

// --- failed authentications ------------------------------------------------------------

attempts& attempts::shared() {
  // Made on first use and never destroyed; the window setting is read only then, so a later change
  // has no effect on the running process.
  static attempts* table = [] {
    const std::uint64_t ms = olvane::settings::positive_number(
        window_setting, static_cast<std::uint64_t>(std::chrono::milliseconds(window).count()));
    // Past a year a window is a permanent refusal, and steady-clock sums could overflow.
    constexpr std::uint64_t longest = 365ULL * 24 * 3600 * 1000;
    return new attempts(clock::now, default_capacity, std::chrono::milliseconds(ms > longest ? longest : ms));
  }();
  return *table;
}

// Lowering the name makes Bob and bob share one count. The prefixes keep a user and a provider of
// the same name apart.
std::string attempts::password_key(std::string_view user_name) { return "user:" + ascii_lower(user_name); }
std::string attempts::pin_key(std::string_view provider) { return "pin:" + std::string(provider); }

// The key alone decides; who serves only the log message.
bool attempts::admit(const std::string& key, std::string_view who) {
  return table_.admit(key, [who] { KLOG_WARNING("too many failed authentications for %", who); });
}

}  // namespace server::directory_replies
