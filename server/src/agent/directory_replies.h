#pragma once
// What the agent's directory provider makes of a directory command's run: the value and end
// callbacks that turn the JSON a command prints into exactly one answer, the line that carries
// a secret to the command, and the count of failed authentications that stops a guesser.
//
//   auto r = server::directory_replies::users_run(reply);
//   server::helper::launch(path, args, {}, folder, nullptr, r.on_value, r.on_end,
//                          server::directory_replies::command_timeout);
//
// A run answers once: with its first value, or at its end when it printed none. Values after
// the first are logged and dropped. Run-loop thread only (the secret's input source aside).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/plugins.h"
#include "failure_window.h"
#include "helper/helper.h"
#include "kavrone/any.h"
#include "kavrone/error.h"
#include "libolvane/directory.h"
#include "libolvane/user.h"

namespace server::directory_replies {

using provider = olvane::directory::provider;

// How long a directory command may run before it is killed; a caller waits on it.
inline constexpr std::chrono::milliseconds command_timeout{30000};

// The two callbacks of one run, sharing its answered flag.
struct run {
  helper::value_callback on_value;
  helper::end_callback on_end;
};

// create_user, delete_user: values are ignored; the end answers with the launcher's code.
run done_run(provider::done_callback reply);
// lookup_users: an array of user records, each with its "oid"; anything else an empty list.
run users_run(const std::string& definition, provider::users_callback reply);
// lookup_groups: an array of names in their text form; anything else an empty list.
run groups_run(const std::string& definition, provider::groups_callback reply);
// lookup_user_by_name: one user record; anything but an object is no user (not exist).
run user_run(const std::string& definition, provider::user_callback reply);

// Starts a definition's command: its path by argument vector with its args, then `arguments`,
// in `working_directory`, no extra environment. One still running after `timeout` is killed and
// ends with timeout (-32018); a PowerShell program ends with not configured (-32014) unstarted.
// Logs "launching %" with the path only: the arguments may name a user, never a secret.
void launch(const plugins::command& c, const std::string& working_directory,
            const std::vector<std::string>& arguments, helper::input_source input, run r,
            std::chrono::milliseconds timeout = command_timeout);

// The argument of create_user and delete_user: the user's stored record with "table" and
// "oid", compact.
std::string user_argument(const olvane::user& u);

// The secret an authentication hands its command.
enum class secret_kind { password, address, pin };

// authenticate_user (`user_name` the name asked for), _with_address, _with_pin: a complete
// user with its groups as tags, else invalid params; nothing printed is authentication failed.
// `outcome` (may be empty) hears the code answered, before the reply runs.
run authentication_run(secret_kind kind, const std::string& definition, const std::string& user_name,
                       bool secret_empty, provider::user_callback reply,
                       std::function<void(kavrone::error_t)> outcome = {});

// The user an authentication's value stands for: (0, the user) or (invalid params, no user),
// with the ERROR line that says why.
std::pair<kavrone::error_t, olvane::user> authenticated_user(kavrone::any value, const std::string& definition);

// The users of a lookup_users value, in order.
std::vector<olvane::user> users_of(const kavrone::any& value);
// The oid a lookup element names: an integer, or a text of decimal digits; else 0.
std::uint64_t oid_of(const kavrone::any& element);
// ASCII capitals made small, every other byte kept.
std::string ascii_lower(std::string_view text);

// Whether a password or PIN may go to a command: a line feed, 0x01 or NUL would end it early
// at the command ("right\x01junk" would read as "right").
bool acceptable_secret(std::string_view secret);
// The standard-input producer for a password or PIN: its bytes and a line feed, or 0x01 and a
// line feed when empty. The producer keeps no copy once it has handed the line over.
helper::input_source secret_input(std::string secret);
// The same for an address's text.
helper::input_source address_input(const std::string& text);

// Failed authentications by user name (ASCII case ignored), PINs by provider: past
// max_failures within the last window, a name's next checks are refused without running its
// provider, until its oldest failure leaves the window. The table holds at most `capacity`
// keys: idle ones go first, then the one that failed longest ago.
class attempts {
public:
  using table = failure_window<std::string>;
  using clock = table::clock;
  using now_function = table::now_function;

  static constexpr std::size_t max_failures = table::max_failures;
  static constexpr std::chrono::seconds window = table::window;
  static constexpr std::size_t default_capacity = table::default_capacity;

  explicit attempts(now_function now = clock::now, std::size_t capacity = default_capacity,
                    std::chrono::milliseconds length = window)
      : table_(std::move(now), capacity, length) {}

  // The setting naming the window's length in milliseconds; `window` unless set.
  static constexpr const char* window_setting = "OLVANE_FAILED_CHECK_WINDOW_MS";
  // The process's table, on the steady clock, its window the setting's.
  static attempts& shared();

  static std::string password_key(std::string_view user_name);
  static std::string pin_key(std::string_view provider);

  // Whether a check under `key` may run now. A refusal logs one WARNING naming `who` per window.
  bool admit(const std::string& key, std::string_view who);
  void failed(const std::string& key) { table_.failed(key); }
  std::size_t size() const noexcept { return table_.size(); }

private:
  table table_;
};

}  // namespace server::directory_replies
