// The "/controller/" methods of older clients: a login whose token the repeater keeps in the
// machine's secret store, a session set-up that files that token under a key made from its text
// and a fixed salt, and a session start that trades the key for the text.
//
// Their answers are not plain JSON-RPC: every one carries its "result", and a failure adds
// "error" beside it, sent as an ordinary response; old clients read both. Only a parameter of
// the wrong kind gets the usual error response alone.
//
// The key is made from the stored text exactly as login_user answered it, and start_session
// answers that same text: a token written anew may order its members otherwise in another
// process, and then no client's key would match after a restart.
//
// No log line shows a token, a password or a session key. Run-loop thread only.

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "kavrone/buffer.h"
#include "kavrone/keychain.h"
#include "kavrone/log.h"
#include "kavrone/sha1.h"
#include "markers.h"
#include "repeater/repeater.h"

namespace server {

using kavrone::any;
using kavrone::error_t;

namespace {

using kind = any::type_t;

// The legacy answer: "result", and "error" only for a failure.
any legacy_response(error_t status, any result) {
  any response = status == error_t::ok ? any::object() : kavrone::rpc::make_error(status);
  response["result"] = std::move(result);
  return response;
}

// Parameter i of a request, null when the params are no array or end before it.
const any& parameter(const any& params, std::size_t i) {
  static const any none;
  return params.is_array() && i < params.size() ? params[i] : none;
}

// One "/controller/" method: its path, its parameter count (exact, as the RPC manager checks
// it), the kinds its parameters must have, and what it calls once they do.
struct legacy_method {
  const char* path;
  std::size_t count;
  std::array<kind, 2> kinds;
  void (*call)(repeater& self, const any& params, kavrone::rpc::reply_function reply);
};

// The legacy answer of a session operation whose result is one text.
repeater::legacy_text_reply answering_text(kavrone::rpc::reply_function reply) {
  return [reply = std::move(reply)](error_t status, const std::string& text) mutable {
    any result = any::array();
    result.push_back(text);
    any response = legacy_response(status, std::move(result));
    reply(response, false);
  };
}

void call_login_user(repeater& self, const any& params, kavrone::rpc::reply_function reply) {
  self.legacy_login_user(std::string(params[0].text()), std::string(params[1].text()),
                         answering_text(std::move(reply)));
}

void call_setup_session(repeater& self, const any& params, kavrone::rpc::reply_function reply) {
  const any upgraded = repeater::upgrade_legacy_machine(params[1]);
  self.legacy_setup_session(std::string(params[0].text()), kavrone::machine(upgraded),
                            answering_text(std::move(reply)));
}

void call_start_session(repeater& self, const any& params, kavrone::rpc::reply_function reply) {
  self.legacy_start_session(std::string(params[0].text()),
                            [reply](error_t status, const std::string& token_text, bool flag) mutable {
                              any result = any::array();
                              result.push_back(token_text);
                              result.push_back(flag);
                              any response = legacy_response(status, std::move(result));
                              reply(response, false);
                            });
}

// start_session takes its one key: the manager's count is exact, so a count of 2 would refuse
// every old client's [key].
constexpr std::array<legacy_method, 3> legacy_methods = {{
    {"/controller/login_user", 2, {kind::string, kind::string}, call_login_user},
    {"/controller/setup_session", 2, {kind::string, kind::object}, call_setup_session},
    {"/controller/start_session", 1, {kind::string, kind::null}, call_start_session},
}};

any zero_location() { return kavrone::location().to_any(); }
any zero_address() { return kavrone::ip::address::v4_any().to_any(); }

}  // namespace

// --- bindings -------------------------------------------------------------------------------

void repeater::setup_legacy_bindings() {
  auto& manager = kavrone::rpc::manager::shared();
  for (const legacy_method& method : legacy_methods) {
    manager.bind_request(
        "*", method.path, method.count,
        [this, alive = std::weak_ptr<int>(life_), &method](const any& params, kavrone::rpc::reply_function reply) {
          if (alive.expired()) {
            any response = kavrone::rpc::make_error(error_t::unexpected);
            reply(response, false);
            return;
          }
          // A refusal leaves the connection open: the client's next call is answered.
          const bool arranged = params.is_array() && params.size() == method.count;
          for (std::size_t i = 0; i < method.count; ++i) {
            if (!arranged || parameter(params, i).type() != method.kinds[i]) {
              any response = kavrone::rpc::make_error(error_t::invalid_params);
              reply(response, false);
              return;
            }
          }
          method.call(*this, params, std::move(reply));
        });
  }
}

// --- the legacy machine description ---------------------------------------------------------

void repeater::upgrade_key(std::string_view record, const any& legacy, any& upgraded, std::string_view legacy_key,
                           std::string_view key, kind expected, const any& fallback) {
  if (legacy.is_object() && legacy.is_member(legacy_key)) {
    const any& value = legacy[legacy_key];
    if (value.type() == expected) {
      KLOG_CAT(markers::legacy, "upgrade %, new[ % ] = old[ % ], value %", record, key, legacy_key, value);
      upgraded[key] = value;
      return;
    }
    KLOG_CAT(markers::legacy, "value for legacy key % in % is type % (expected type %); assigning default % to key %",
             legacy_key, record, static_cast<int>(value.type()), static_cast<int>(expected), fallback, key);
  } else {
    KLOG_CAT(markers::legacy, "legacy key % not found in %; assigning default % to key %", legacy_key, record,
             fallback, key);
  }
  upgraded[key] = fallback;
}

any repeater::upgrade_legacy_machine(const any& legacy) {
  any upgraded = any::object();
  const any text = any(std::string_view());
  upgrade_key("machine", legacy, upgraded, "hostname", "name", kind::string, text);
  upgrade_key("machine", legacy, upgraded, "display-name", "display_name", kind::string, text);
  upgrade_key("machine", legacy, upgraded, "mdnsname", "mdnsname", kind::string, text);
  upgrade_key("machine", legacy, upgraded, "description", "description", kind::string, text);
  upgrade_key("machine", legacy, upgraded, "location", "location", kind::object, zero_location());
  upgrade_key("machine", legacy, upgraded, "memory", "memory", kind::integer, any(0));
  upgrade_key("machine", legacy, upgraded, "name-servers", "name_servers", kind::array, any::array());
  upgraded["domains"] = any::array();
  upgraded["cores"] = any(1);

  const any& nifs = legacy["nifs"];
  if (nifs.is_array()) {
    for (const any& element : nifs) {
      any nif = any::object();
      upgrade_key("machine::nif", element, nif, "name", "name", kind::string, text);
      upgrade_key("machine::nif", element, nif, "display-name", "display_name", kind::string, text);
      upgrade_key("machine::nif", element, nif, "address", "ip_address", kind::array, zero_address());
      upgrade_key("machine::nif", element, nif, "netmask", "ip_netmask", kind::array, zero_address());
      upgrade_key("machine::nif", element, nif, "index", "index", kind::integer, any(0));
      upgrade_key("machine::nif", element, nif, "flags", "flags", kind::integer, any(0));
      if (!upgraded.is_member("nifs")) upgraded["nifs"] = any::array();
      upgraded["nifs"].push_back(std::move(nif));
    }
  }
  KLOG_CAT(markers::legacy, "legacy machine upgrade from % to %", legacy, upgraded);
  return upgraded;
}

// --- sessions -------------------------------------------------------------------------------

kavrone::uri repeater::legacy_login_key(const std::string& name) {
  kavrone::sha1 digest;
  digest.update(name);
  return kavrone::uri("olvane://" + digest.final());
}

std::string repeater::legacy_session_key(const std::string& token_text) {
  kavrone::sha1 digest;
  digest.update(token_text);
  digest.update(legacy_salt);
  return digest.final();
}

void repeater::legacy_login_user(const std::string& name, const std::string& password, legacy_text_reply reply) {
  login(name, password, "", kavrone::machine(any()),
        [name, reply = std::move(reply)](error_t status, const olvane::auth_token& token, const olvane::user&) {
          const std::string text = token.to_string();
          if (status != error_t::ok || token.user == 0) {
            reply(status, text);
            return;
          }
          const error_t saved =
              kavrone::keychain::instance().save(legacy_login_key(name), kavrone::buffer(text).to_base64());
          if (saved != error_t::ok) KLOG_ERROR("unable to save in keychain (%)", saved);
          reply(saved, text);
        });
}

void repeater::legacy_setup_session(const std::string& name, const kavrone::machine& machine,
                                    legacy_text_reply reply) {
  maybe_create_subnets(machine, [this, alive = std::weak_ptr<int>(life_), name, reply = std::move(reply)](error_t) {
    if (alive.expired()) return;
    error_t status = error_t::not_configured;
    if (!name.empty()) {
      std::string stored;
      if (const error_t found = kavrone::keychain::instance().find(legacy_login_key(name), stored);
          found != error_t::ok) {
        KLOG_ERROR("unable to lookup in keychain (%)", found);
        status = error_t::not_exist;
      } else {
        const kavrone::buffer bytes = kavrone::buffer::from_base64(stored);
        std::string text;
        if (bytes.size() != 0) text.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        olvane::auth_token token;
        // Only a token this site signed: the store is a file that outlives the site key.
        if (olvane::auth_token::verify(text, token) == error_t::ok && token.user != 0) {
          legacy_sessions_[legacy_session_key(text)] = text;
          status = error_t::ok;
        } else {
          KLOG_ERROR("unable to inflate token: *** (%)", token.user);
          status = error_t::not_exist;
        }
      }
    }
    KLOG_CAT(markers::legacy, "status: %", status);
    reply(status, std::string(legacy_salt));
  });
}

void repeater::legacy_start_session(const std::string& key, legacy_start_reply reply) {
  const auto found = legacy_sessions_.find(key);
  if (found == legacy_sessions_.end()) {
    KLOG_ERROR("unable to find legacy session");
    reply(error_t::not_exist, olvane::auth_token().to_string(), false);
    return;
  }
  reply(error_t::ok, found->second, false);
}

}  // namespace server
