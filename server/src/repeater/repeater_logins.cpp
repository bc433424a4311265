// The logins of the repeater's clients. Each first makes sure that the subnets of the
// client's machine exist (repeater_subnets.cpp), then runs the daemon's login of its kind
// with the client's address and subnet; the token it answers carries both, and becomes the
// caller of the connection that logged in.
//
// A presented token is trusted only for what its signature covers: the conductor's binding
// of "/conductor/login_token" reads the text without checking it, so the repeater binds its
// own over it, which checks the signature before anything else happens. A machine login
// ("/conductor/login_root") is the master's to judge: the repeater refuses it unread.
//
// Run-loop thread only.

#include <memory>
#include <utility>

#include "kavrone/log.h"
#include "kavrone/runloop.h"
#include "libolvane/user.h"
#include "markers.h"
#include "repeater/repeater.h"

namespace server {

using kavrone::error_t;
using kavrone::ip::address;

namespace {

void refuse(const olvane::conductor::login_callback& cb, error_t code) {
  cb(code, olvane::auth_token(), olvane::user());
}

}  // namespace

repeater::login_origin repeater::current_login_origin() {
  login_origin from;
  if (const auto* origin = kavrone::rpc::manager::shared().current_origin()) {
    from.address = origin->peer.address;
    // Only the connection: the origin's sender belongs to the request, answered
    // later.
    from.carrier.connection = origin->connection;
    from.carrier.peer = origin->peer;
  }
  return from;
}

repeater::login_callback repeater::remembering(const login_origin& from, login_callback cb) {
  if (from.carrier.connection.expired()) return cb;
  return [this, alive = std::weak_ptr<int>(life_), carrier = from.carrier, cb = std::move(cb)](
             error_t status, const olvane::auth_token& token, const olvane::user& u) {
    if (status == error_t::ok && !alive.expired()) remember_caller(carrier, token);
    cb(status, token, u);
  };
}

void repeater::after_subnets(const kavrone::machine& machine, after_subnets_t next) {
  const login_origin from = current_login_origin();
  const address subnet = to_subnet(from.address, machine);
  maybe_create_subnets(machine, [alive = std::weak_ptr<int>(life_), from, subnet, next = std::move(next)](error_t) {
    // The login goes on whatever became of the subnets; from a task of its own,
    // so that the daemon's login never takes the dispatch of the message that
    // ended the wait for the request it serves.
    kavrone::runloop::shared().dispatch([alive, from, subnet, next] {
      if (!alive.expired()) next(from, subnet);
    });
  });
}

void repeater::login(const std::string& name, const std::string& password, const std::string& domain,
                     const kavrone::machine& machine, login_callback cb) {
  after_subnets(machine, [this, name, password, domain, cb](const login_origin& from, const address& subnet) {
    maybe_login(name, password, domain, from.address, subnet, remembering(from, cb));
  });
}

void repeater::login(const std::string& pin, const kavrone::machine& machine, login_callback cb) {
  after_subnets(machine, [this, pin, cb](const login_origin& from, const address& subnet) {
    maybe_login(pin, from.address, subnet, remembering(from, cb));
  });
}

void repeater::login(const kavrone::machine& machine, login_callback cb) {
  KLOG_CAT(markers::repeater, "machine: %", machine.to_any());
  after_subnets(machine, [this, cb](const login_origin& from, const address& subnet) {
    const login_callback reply = remembering(from, cb);
    maybe_login(from.address, subnet)
        .then([reply](login_pair&& accepted) { reply(error_t::ok, accepted.first, accepted.second); },
              // The directories' own reason stays here: the client
              // learns only that it failed.
              [reply](std::error_code) { refuse(reply, error_t::authentication_failed); });
  });
}

void repeater::login(const olvane::auth_token& token, const kavrone::machine& machine, login_callback cb) {
  after_subnets(machine, [this, token, cb](const login_origin& from, const address& subnet) {
    check_token_login(token, from.address, subnet, olvane::auth_token::now(), remembering(from, cb));
  });
}

void repeater::login(const olvane::role&, const std::string&, const olvane::version&, const kavrone::machine&,
                     login_callback cb) {
  refuse(cb, error_t::permission_denied);
}

void repeater::check_token_login(const olvane::auth_token& presented, const address& where, const address& subnet,
                                 olvane::auth_token::ticks now, login_callback cb) {
  if (presented.user == 0) {
    KLOG_ERROR("no user in token");
    refuse(cb, error_t::invalid_params);
    return;
  }
  if (presented.expiration_date < now) {
    KLOG_ERROR("expired token");
    refuse(cb, error_t::expired);
    return;
  }
  std::unique_ptr<olvane::user> found;
  olvane::object::find<olvane::user>(presented.user,
                                     [&found](const olvane::user& u) { found = std::make_unique<olvane::user>(u); });
  if (!found) {
    KLOG_ERROR("unknown user %", presented.user);
    refuse(cb, error_t::unknown_user);
    return;
  }
  const olvane::auth_token renewed(presented.user, presented.administrator, where, subnet, presented.expiration_date);
  cb(error_t::ok, renewed, *found);
}

void repeater::bind_signed_token_login() {
  kavrone::rpc::manager::shared().bind_request(
      "*", "/conductor/login_token", 2,
      [this, alive = std::weak_ptr<int>(life_)](const kavrone::any& params, kavrone::rpc::reply_function reply) {
        const auto refuse_request = [&reply](error_t code) {
          kavrone::any response = kavrone::rpc::make_error(code);
          reply(response, false);
        };
        if (alive.expired()) {
          refuse_request(error_t::unexpected);
          return;
        }
        if (!params.is_array() || params.size() != 2 || !params[0].is_string() || !params[1].is_object()) {
          refuse_request(error_t::invalid_params);
          return;
        }
        olvane::auth_token presented;
        if (const error_t signature = olvane::auth_token::verify(params[0].text(), presented);
            signature != error_t::ok) {
          KLOG_WARNING("token login refused (%)", signature);
          refuse_request(signature);
          return;
        }
        login(presented, kavrone::machine(params[1]),
              [reply](error_t status, const olvane::auth_token& token, const olvane::user& u) {
                kavrone::any response;
                if (status != error_t::ok) {
                  response = kavrone::rpc::make_error(status);
                } else {
                  response = kavrone::any::object();
                  kavrone::any result = kavrone::any::array();
                  result.push_back(token.to_string());
                  result.push_back(u.to_any());
                  response["result"] = std::move(result);
                }
                reply(response, false);
              });
      });
}

}  // namespace server
