// The directory provider operations: the agent's users from its directory plug-ins. Every call
// picks a directory provider service of this machine by its definition's name, runs that
// definition's command (the agent's own copy of it) and answers from what the command prints.
//
// "/directory/" answers a role's connection and this machine's loopback peers only: it lists
// every user and checks passwords, so anyone else would have a directory dump and a password
// oracle. Failed password and PIN checks are counted (directory_replies::attempts).

#include <string>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "agent/directory_replies.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/machine.h"
#include "kavrone/rpc.h"
#include "markers.h"

namespace server {

namespace {

namespace dr = directory_replies;
using kavrone::error_t;

// 127.0.0.1 or ::1, also as an IPv4-mapped IPv6 address (a dual-stack listener's view).
bool is_loopback_peer(const kavrone::ip::address& a) {
  if (a.is_loopback()) return true;
  if (!a.is_v6()) return false;
  const auto& b = a.bytes();
  for (std::size_t i = 0; i < 10; ++i)
    if (b[i] != 0) return false;
  return b[10] == 0xff && b[11] == 0xff && b[12] == 127 && b[13] == 0 && b[14] == 0 && b[15] == 1;
}

// Whether the request being dispatched may use the directory: a role's login on its connection
// (every role's login code) or a peer on this machine's loopback. A call from this process has
// no request and is allowed.
bool may_use_directory(const agent& a) {
  const kavrone::rpc::manager::origin* from = kavrone::rpc::manager::shared().current_origin();
  if (from == nullptr) return true;
  if (is_loopback_peer(from->peer.address)) return true;
  if (const auto token = a.caller(from); token && agent::is_role(*token)) return true;
  KLOG_WARNING("refusing a directory call from %: no role's login on its connection", from->peer);
  return false;
}

// The first provider service of this machine, in the order find_on_machine offers them, that
// is in service and whose definition is named `provider` (case matters) and has `operation`.
// `seen` (may be empty) hears the definition name of every service in service looked at.
std::optional<olvane::service> choose(const std::string& provider, const std::string& operation,
                                      const std::function<void(const std::string&)>& seen = {}) {
  std::optional<olvane::service> chosen;
  olvane::service::find_on_machine(agent::directory_provider_type(), kavrone::machine::self(),
                                   [&](const olvane::service& s) {
                                     if (s.status != 0) return false;
                                     const auto d = agent::directory_plugin::from_any(s["plugin"]);
                                     if (seen) seen(d.name);
                                     if (d.name != provider) return false;
                                     const plugins::command* c = d.find(operation);
                                     if (c == nullptr || c->empty()) return false;
                                     chosen = s;
                                     return true;
                                   });
  return chosen;
}

// Runs `operation` of the agent's own copy of the row's definition with the time-out of
// directory commands. A row whose definition the agent does not hold (rewritten at the master)
// starts nothing and ends as a command that could not start.
void run_command(const agent& a, const olvane::service& provider, const std::string& operation,
                 const std::vector<std::string>& arguments, helper::input_source input, dr::run r) {
  const kavrone::any* own = a.own_definition(agent::directory_provider_type(), provider["plugin"]);
  if (own == nullptr) {
    r.on_end(static_cast<std::int32_t>(error_t::internal_error));
    return;
  }
  const auto d = agent::directory_plugin::from_any(*own);
  const plugins::command* c = d.find(operation);
  dr::launch(c != nullptr ? *c : plugins::command(), d.working_directory, arguments, std::move(input), std::move(r));
}

// Counts a failed check under `key` when the answer is authentication failed.
std::function<void(error_t)> counting(std::string key) {
  return [key = std::move(key)](error_t code) {
    if (code == error_t::authentication_failed) dr::attempts::shared().failed(key);
  };
}

}  // namespace

void agent::create_user(const std::string& provider, const olvane::user& u, done_callback cb) {
  if (!may_use_directory(*this)) return cb(error_t::permission_denied);
  const auto s = choose(provider, "create_user");
  if (!s) return cb(error_t::not_exist);
  run_command(*this, *s, "create_user", {dr::user_argument(u)}, nullptr, dr::done_run(std::move(cb)));
}

void agent::delete_user(const std::string& provider, const olvane::user& u, done_callback cb) {
  if (!may_use_directory(*this)) return cb(error_t::permission_denied);
  const auto s = choose(provider, "delete_user");
  if (!s) return cb(error_t::not_exist);
  run_command(*this, *s, "delete_user", {dr::user_argument(u)}, nullptr, dr::done_run(std::move(cb)));
}

void agent::lookup_users(const std::string& provider, users_callback cb) {
  if (!may_use_directory(*this)) return cb(error_t::permission_denied, {});
  const auto s = choose(provider, "lookup_users");
  if (!s) return cb(error_t::not_exist, {});
  run_command(*this, *s, "lookup_users", {}, nullptr, dr::users_run(provider, std::move(cb)));
}

void agent::lookup_groups(const std::string& provider, groups_callback cb) {
  if (!may_use_directory(*this)) return cb(error_t::permission_denied, {});
  const auto s = choose(provider, "lookup_groups");
  if (!s) return cb(error_t::not_exist, {});
  run_command(*this, *s, "lookup_groups", {}, nullptr, dr::groups_run(provider, std::move(cb)));
}

void agent::lookup_user(const std::string& provider, const std::string& name, user_callback cb) {
  if (!may_use_directory(*this)) return cb(error_t::permission_denied, olvane::user());
  const auto s = choose(provider, "lookup_user_by_name");
  if (!s) return cb(error_t::not_exist, olvane::user());
  const auto d = directory_plugin::from_any((*s)["plugin"]);
  KLOG_CAT(markers::agent, "path: %", d.lookup_user_by_name.path);
  std::vector<std::string> args = d.lookup_user_by_name.args;
  args.push_back(name);
  KLOG_CAT(markers::agent, "args: %", kavrone::json::deflate(kavrone::any(args)));
  run_command(*this, *s, "lookup_user_by_name", {name}, nullptr, dr::user_run(provider, std::move(cb)));
}

void agent::authenticate_user(const std::string& provider, const std::string& name, const std::string& password,
                              user_callback cb) {
  KLOG_CAT(markers::agent, "provider: %, username: %, password: *******", provider, name);
  if (!may_use_directory(*this)) return cb(error_t::permission_denied, olvane::user());
  const std::string key = dr::attempts::password_key(name);
  if (!dr::attempts::shared().admit(key, name)) return cb(error_t::permission_denied, olvane::user());
  if (!dr::acceptable_secret(password)) {
    KLOG_ERROR("unable to authenticate user '%' (%)", name, static_cast<int>(error_t::authentication_failed));
    dr::attempts::shared().failed(key);
    return cb(error_t::authentication_failed, olvane::user());
  }
  const auto s = choose(provider, "authenticate_user",
                        [](const std::string& seen) { KLOG_CAT(markers::agent, "found plugin %", seen); });
  if (!s) return cb(error_t::not_exist, olvane::user());
  run_command(*this, *s, "authenticate_user", {name}, dr::secret_input(password),
         dr::authentication_run(dr::secret_kind::password, provider, name, password.empty(), std::move(cb),
                                counting(key)));
}

void agent::authenticate_user_with_address(const std::string& provider, const kavrone::ip::address& address,
                                           user_callback cb) {
  const std::string text = address.to_string();
  KLOG_CAT(markers::agent, "provider: %, address: %", provider, text);
  if (!may_use_directory(*this)) return cb(error_t::permission_denied, olvane::user());
  const auto s = choose(provider, "authenticate_user_with_address",
                        [](const std::string& seen) { KLOG_CAT(markers::agent, "found plugin %", seen); });
  if (!s) return cb(error_t::not_exist, olvane::user());
  run_command(*this, *s, "authenticate_user_with_address", {}, dr::address_input(text),
         dr::authentication_run(dr::secret_kind::address, provider, {}, text.empty(), std::move(cb)));
}

void agent::authenticate_user_with_pin(const std::string& provider, const std::string& pin, user_callback cb) {
  KLOG_CAT(markers::agent, "provider: %, pin: *******", provider);
  if (!may_use_directory(*this)) return cb(error_t::permission_denied, olvane::user());
  const std::string key = dr::attempts::pin_key(provider);
  if (!dr::attempts::shared().admit(key, "the PINs of " + provider))
    return cb(error_t::permission_denied, olvane::user());
  if (!dr::acceptable_secret(pin)) {
    KLOG_ERROR("unable to authenticate with pin (%)", static_cast<int>(error_t::authentication_failed));
    dr::attempts::shared().failed(key);
    return cb(error_t::authentication_failed, olvane::user());
  }
  const auto s = choose(provider, "authenticate_user_with_pin",
                        [](const std::string& seen) { KLOG_CAT(markers::agent, "found plugin %", seen); });
  if (!s) return cb(error_t::not_exist, olvane::user());
  run_command(*this, *s, "authenticate_user_with_pin", {}, dr::secret_input(pin),
         dr::authentication_run(dr::secret_kind::pin, provider, {}, pin.empty(), std::move(cb), counting(key)));
}

}  // namespace server
