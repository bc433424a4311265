// The daemon's logins: a user name and password, a PIN or the client's address become a
// stored user and a fresh token. The directory providers registered as services are asked in
// priority order; the built-in directory ("olvane") holds the administrator and the guests.
// Every write goes to the master and the login answers once the change is back home.
//
// Passwords, PINs and tokens never reach a log line. A quick login (a repeat within a few
// seconds that asks no directory) also needs the password of this process's last full login
// of the same user from the same address, so that clients sharing an address cannot take
// over each other's accounts. A login that an RPC request runs makes its token the caller of
// that request's connection (daemon_callers.cpp). Password and PIN logins that fail count
// against the caller's address, and an address with too many recent failures is refused
// before anything is checked (password_attempts.h).
//
// Run-loop thread only; each step copies what it needs, so callers' arguments may go.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "daemon.h"
#include "kavrone/log.h"
#include "kavrone/username.h"
#include "kavrone/uuid.h"
#include "libolvane/await.h"
#include "libolvane/directory.h"
#include "libolvane/print_job.h"
#include "libolvane/service_type.h"
#include "libolvane/vocabulary.h"
#include "markers.h"
#include "password_attempts.h"
#include "role_link.h"

namespace server {

using kavrone::error_t;
using kavrone::ip::address;

namespace {

constexpr std::string_view builtin_provider = "olvane";
constexpr std::string_view directory_group_prefix = "group:";

olvane::user::time_point now() {
  return std::chrono::time_point_cast<kavrone::database::ticks>(std::chrono::system_clock::now());
}

std::int64_t seconds_of(olvane::user::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

void add_tag(olvane::user& u, std::string_view tag) {
  u.tags.set(olvane::tag_vocabulary::instance().add(std::string(tag)).index);
}

// The stored user's tags that no directory gave, plus every tag of the incoming user.
void replace_directory_tags(olvane::user& stored, const olvane::user& incoming) {
  auto& vocabulary = olvane::tag_vocabulary::instance();
  olvane::bit_vector kept = vocabulary.make_set();
  for (const auto& name : vocabulary.keys_of(stored.tags)) {
    if (name.rfind(directory_group_prefix, 0) != 0) kept.set(vocabulary.find(name)->index);
  }
  kept |= incoming.tags;
  if (kept == stored.tags) return;
  stored.tags = std::move(kept);
  stored.changed = true;
}

olvane::auth_token token_for(const olvane::user& u, const address& where, const address& subnet) {
  const auto expires = now() + std::chrono::duration_cast<kavrone::database::ticks>(daemon::login_token_lifetime);
  return olvane::auth_token(u, where, subnet, expires.time_since_epoch().count());
}

void fail(const daemon::login_completion& completion, error_t status) {
  completion(status, olvane::auth_token(), olvane::user());
}

// A directory provider as a login reaches it.
struct provider_ref {
  std::string plugin;
  kavrone::uri uri;
  olvane::service service;
};

std::vector<provider_ref> directory_providers() {
  std::vector<provider_ref> found;
  olvane::service::select_by_priority(olvane::service_types::directory_provider_type(),
                                      [&found](const olvane::service& s) {
                                        found.push_back({s["plugin"]["name"].to_string(), role_link::endpoint_of(s), s});
                                      });
  return found;
}

using ask_function = std::function<void(olvane::directory::stub&, const std::string& plugin,
                                        olvane::directory::provider::user_callback reply)>;

// Asks the providers from `next` on, one at a time, until one answers 0: `accepted` gets its
// user, `declined` runs when none did. `before` writes each provider's log line. A provider
// whose link cannot be opened is one that did not accept.
void ask_in_turn(daemon* d, std::shared_ptr<const std::vector<provider_ref>> providers, std::size_t next,
                 std::function<void(const provider_ref&)> before, ask_function ask,
                 std::function<void(const olvane::user&)> accepted, std::function<void()> declined) {
  if (next >= providers->size()) {
    declined();
    return;
  }
  const provider_ref& p = (*providers)[next];
  before(p);
  auto go_on = [d, providers, next, before, ask, accepted, declined]() mutable {
    ask_in_turn(d, std::move(providers), next + 1, std::move(before), std::move(ask), std::move(accepted),
                std::move(declined));
  };
  d->open_directory(p.service, [p, ask, accepted, go_on](error_t opened,
                                                         std::shared_ptr<olvane::directory::stub> stub) mutable {
    if (opened != error_t::ok || !stub) {
      KLOG_ERROR("unable to reach directory provider % (%)", p.uri.to_string(), opened);
      go_on();
      return;
    }
    // The stub is kept until its reply: dropping it would close the connection under the call.
    ask(*stub, p.plugin, [accepted, go_on, stub](error_t status, const olvane::user& u) mutable {
      stub.reset();
      if (status == error_t::ok) {
        accepted(u);
        return;
      }
      go_on();
    });
  });
}

std::string full_login_key(const olvane::user& u, const address& where) {
  return std::to_string(u.oid) + "@" + where.to_string();
}

// A secret of this process, so that the kept digests say nothing outside it.
const std::array<unsigned char, 32>& full_login_salt() {
  static const std::array<unsigned char, 32> salt = [] {
    std::array<unsigned char, 32> s{};
    if (RAND_bytes(s.data(), static_cast<int>(s.size())) != 1) KLOG_ERROR("no random bytes for the login salt");
    return s;
  }();
  return salt;
}

std::string salted_digest(const std::string& password) {
  const auto& salt = full_login_salt();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), salt.data(), salt.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), password.data(), password.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out, &size) != 1) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(out), size);
}

// The answers of a login that mean the secret it was given did not check out; the others
// (a missing record, an unreachable directory, a guest that may not be made) say nothing
// about it.
bool secret_refused(error_t status) {
  return status == error_t::bad_password || status == error_t::authentication_failed ||
         status == error_t::unknown_user;
}

// Refuses the login at once when `from` failed too often of late; otherwise the completion
// that counts a refused secret against `from`.
bool admitted(const address& from, daemon::login_completion& completion) {
  if (!password_attempts::shared().admit(from)) {
    fail(completion, error_t::permission_denied);
    return false;
  }
  completion = [from, completion = std::move(completion)](error_t status, const olvane::auth_token& token,
                                                          const olvane::user& u) {
    if (secret_refused(status)) password_attempts::shared().failed(from);
    completion(status, token, u);
  };
  return true;
}

// Full logins remembered at most; past it the memory starts again (quick logins are only a
// shortcut: a forgotten one asks the directories).
constexpr std::size_t max_full_logins = 4096;

}  // namespace

// --- small pieces ---------------------------------------------------------------------------

std::string daemon::hash_password(std::string_view password) { return olvane::hash_password(password); }

std::string daemon::generate_guest_name(const address& where) { return "Guest (" + where.to_string() + ")"; }

void daemon::remember_full_login(const olvane::user& u, const address& where, const std::string& password) {
  if (full_logins_.size() >= max_full_logins) full_logins_.clear();
  full_logins_[full_login_key(u, where)] = salted_digest(password);
}

bool daemon::matches_full_login(const olvane::user& u, const address& where, const std::string& password) const {
  const auto found = full_logins_.find(full_login_key(u, where));
  if (found == full_logins_.end() || found->second.empty()) return false;
  const std::string digest = salted_digest(password);
  return digest.size() == found->second.size() &&
         CRYPTO_memcmp(digest.data(), found->second.data(), digest.size()) == 0;
}

daemon::login_completion daemon::remembering_caller(login_completion completion) {
  const auto* from = kavrone::rpc::manager::shared().current_origin();
  if (from == nullptr || from->connection.expired()) return completion;
  // Only the connection: the origin's sender belongs to the request, which is answered later.
  kavrone::rpc::manager::origin carrier;
  carrier.connection = from->connection;
  return [this, carrier, completion = std::move(completion)](error_t status, const olvane::auth_token& token,
                                                              const olvane::user& u) {
    if (status == error_t::ok) remember_caller(carrier, token);
    completion(status, token, u);
  };
}

// --- password login -------------------------------------------------------------------------

void daemon::maybe_login(const std::string& user_name, const std::string& password, const std::string& domain,
                         const address& where, const address& subnet, login_completion completion) {
  completion = remembering_caller(std::move(completion));
  if (user_name.empty() && !password.empty()) {
    KLOG_ERROR("can't specify an empty username with a non-empty password");
    fail(completion, error_t::invalid_params);
    return;
  }
  if (!admitted(password_attempts::caller(where), completion)) return;
  const std::string login_name = user_name.empty() ? generate_guest_name(where) : user_name;
  const bool user_name_given = !user_name.empty();

  maybe_quick_login(login_name, password, domain, where, subnet,
                    [this, user_name, login_name, user_name_given, password, domain, where, subnet, completion](
                        error_t quick, const olvane::auth_token& token, const olvane::user& u) {
    if (quick == error_t::ok) {
      completion(quick, token, u);
      return;
    }
    // A full login that succeeds is what a later quick login must repeat.
    login_completion done = [this, password, where, completion](error_t status, const olvane::auth_token& t,
                                                                const olvane::user& who) {
      if (status == error_t::ok) remember_full_login(who, where, password);
      completion(status, t, who);
    };
    auto providers = std::make_shared<const std::vector<provider_ref>>(directory_providers());
    KLOG_CAT(markers::daemon, "username: %, password: ********, domain: %", user_name, domain);
    if (providers->empty()) KLOG_WARNING("services->size() > 0");
    ask_in_turn(
        this, providers, 0,
        [](const provider_ref& p) {
          KLOG_CAT(markers::daemon, "attempting to contact directory manager at %", p.uri.to_string());
        },
        [login_name, password](olvane::directory::stub& stub, const std::string& plugin,
                               olvane::directory::provider::user_callback reply) {
          stub.authenticate_user(plugin, login_name, password, std::move(reply));
        },
        [this, where, subnet, done](const olvane::user& found) {
          maybe_create_user_then_reply(found, where, subnet, done);
        },
        [this, login_name, user_name_given, password, where, subnet, done] {
          KLOG_CAT(markers::daemon, "synthesized username: %", login_name);
          // Acted on after the look-up, so that no write runs under its open statement.
          std::unique_ptr<olvane::user> found;
          olvane::user::find_like("name", login_name,
                                  [&](const olvane::user& u) { found = std::make_unique<olvane::user>(u); });
          if (found) {
            const olvane::user& local = *found;
            if (local.carries(administrators_group)) {
              bool matches = false;
              olvane::configuration::instance(
                  [&](const olvane::configuration& c) { matches = c.check_admin_password(password); });
              if (!matches) {
                KLOG_ERROR("incorrect password for %", login_name);
                fail(done, error_t::bad_password);
                return;
              }
              maybe_create_user_then_reply(local, where, subnet, done);
            } else if (local.carries(guest_tag)) {
              maybe_create_user_then_reply(local, where, subnet, done);
            } else {
              fail(done, error_t::authentication_failed);
            }
            return;
          }
          if (password.empty()) {
            maybe_create_guest_user_then_reply(login_name, user_name_given, where, subnet, done);
            return;
          }
          KLOG_ERROR("unknown user % in domain 'olvane'", login_name);
          fail(done, error_t::unknown_user);
        });
  });
}

// --- PIN login ------------------------------------------------------------------------------

void daemon::maybe_login(const std::string& pin, const address& where, const address& subnet,
                         login_completion completion) {
  completion = remembering_caller(std::move(completion));
  if (pin.empty()) {
    KLOG_ERROR("can't specify an empty pin");
    fail(completion, error_t::invalid_params);
    return;
  }
  if (!admitted(password_attempts::caller(where), completion)) return;
  auto providers = std::make_shared<const std::vector<provider_ref>>(directory_providers());
  if (providers->empty()) KLOG_WARNING("services->size() > 0");
  ask_in_turn(
      this, providers, 0,
      [](const provider_ref& p) {
        KLOG_CAT(markers::daemon, "attempting to contact directory manager at %", p.uri.to_string());
      },
      [pin](olvane::directory::stub& stub, const std::string& plugin, olvane::directory::provider::user_callback reply) {
        stub.authenticate_user_with_pin(plugin, pin, std::move(reply));
      },
      [this, where, subnet, completion](const olvane::user& found) {
        maybe_create_user_then_reply(found, where, subnet, completion);
      },
      [completion] { fail(completion, error_t::authentication_failed); });
}

// --- address login --------------------------------------------------------------------------

kavrone::promise<daemon::login_pair> daemon::maybe_login(const address& where, const address& subnet) {
  kavrone::promise<login_pair> result;
  const std::error_code refused(13, std::generic_category());
  login_completion settle = remembering_caller([result, refused](error_t status, const olvane::auth_token& token,
                                                                 const olvane::user& u) mutable {
    if (status == error_t::ok) {
      result.resolve(login_pair(token, u));
    } else {
      result.reject(refused);
    }
  });

  if (where == address::v4_loopback() || where == address::v6_loopback()) {
    std::unique_ptr<olvane::user> admin;
    olvane::user::find_by_provider_and_name(builtin_provider, "admin",
                                            [&](const olvane::user& u) { admin = std::make_unique<olvane::user>(u); });
    if (admin) {
      maybe_create_user_then_reply(*admin, where, subnet, settle);
    } else {
      KLOG_ERROR("unable to find olvane administrator");
      // Left pending the caller would wait for ever.
      result.reject(refused);
    }
    return result;
  }

  auto providers = std::make_shared<const std::vector<provider_ref>>(directory_providers());
  ask_in_turn(
      this, providers, 0,
      [where](const provider_ref&) {
        KLOG_CAT(markers::repeater, "trying to authenticate user based on address %", where);
      },
      [where](olvane::directory::stub& stub, const std::string& plugin,
              olvane::directory::provider::user_callback reply) {
        stub.authenticate_user_with_address(plugin, where,
                                            [reply = std::move(reply)](error_t status, const olvane::user& u) {
                                              KLOG_CAT(markers::repeater, "status: %, user: %", status, u.name());
                                              reply(status, u);
                                            });
      },
      [this, where, subnet, settle](const olvane::user& found) {
        maybe_create_user_then_reply(found, where, subnet, settle);
      },
      [settle] { fail(settle, error_t::permission_denied); });
  return result;
}

// --- quick login ----------------------------------------------------------------------------

void daemon::maybe_quick_login(const std::string& login_name, const std::string& password, const std::string& domain,
                               const address& where, const address& subnet, login_completion completion) {
  completion = remembering_caller(std::move(completion));
  if (no_quick_login_option().is_set()) {
    fail(completion, error_t::unknown_user);
    return;
  }
  kavrone::username split;
  split.assign(login_name, domain);

  // Whether `u` may log in again without a directory; a pass goes on to update_last_login.
  const auto passes = [&](const olvane::user& u) {
    const auto since = now() - u.last_login().time;
    KLOG_CAT(markers::daemon, "found % who logged in at % from %", u.name(), seconds_of(u.last_login().time),
             u.last_login().address);
    // A last login in the future is a clock that went back or a forged record: not recent.
    const bool recent = since >= kavrone::database::ticks::zero() && since < quick_login_window;
    if (!recent || !(u.last_login().address == where)) return false;
    KLOG_CAT(markers::daemon, "user logged in less than % seconds ago from same IP address",
             quick_login_window.count());
    if (!matches_full_login(u, where, password)) return false;
    if (u.carries(administrators_group)) {
      bool matches = false;
      olvane::configuration::instance(
          [&](const olvane::configuration& c) { matches = c.check_admin_password(password); });
      if (!matches) return false;
    }
    return true;
  };

  std::unique_ptr<olvane::user> chosen;
  for (const auto& candidate : split.domains) {
    KLOG_CAT(markers::daemon, "looking up %\\%", candidate, split.user_name);
    olvane::user::find_by_domain_and_name(candidate, split.user_name, [&](const olvane::user& u) {
      if (passes(u)) chosen = std::make_unique<olvane::user>(u);
    });
    if (chosen) break;
  }
  if (!chosen) {
    olvane::user::find_by_domain_and_name(builtin_provider, login_name, [&](const olvane::user& u) {
      if (passes(u)) chosen = std::make_unique<olvane::user>(u);
    });
  }
  if (!chosen) {
    fail(completion, error_t::unknown_user);
    return;
  }
  update_last_login(*chosen, where, subnet, std::move(completion));
}

// --- users ----------------------------------------------------------------------------------

void daemon::maybe_create_user_then_reply(const olvane::user& incoming, const address& where, const address& subnet,
                                          login_completion completion) {
  KLOG_CAT(markers::daemon, "checking if user '%' has already been created", incoming.name());
  std::unique_ptr<olvane::user> stored;
  const olvane::query_result looked = olvane::user::find_by_guid(
      incoming.guid(), [&](const olvane::user& u) { stored = std::make_unique<olvane::user>(u); });
  if (looked.failed()) {
    fail(completion, looked.error);
    return;
  }
  if (stored) {
    KLOG_CAT(markers::daemon, "found user '%'", stored->name());
    stored->set_name(incoming.name());
    stored->set_display_name(incoming.display_name());
    replace_directory_tags(*stored, incoming);
    update_last_login(*stored, where, subnet, std::move(completion));
    return;
  }

  KLOG_CAT(markers::daemon, "did not find user '%'", incoming.name());
  olvane::user fresh = incoming;
  // A directory's user carries the directory's own numbering: here it is a new object.
  fresh.oid = 0;
  fresh.created_logical = fresh.modified_logical = 0;
  fresh.set_last_login_time(now());
  fresh.set_last_login_address(where);
  const std::string name = fresh.name();
  create_object(fresh.to_any(), [name, where, subnet, completion](error_t status, std::uint64_t oid, std::uint64_t) {
    if (status == error_t::already_exists) {
      // A login of the same user got there first: the refusal names its row.
      KLOG_CAT(markers::daemon, "user '%' already exists", name);
    } else if (status != error_t::ok) {
      KLOG_ERROR("unable to create user");
      fail(completion, status);
      return;
    }
    olvane::await_create<olvane::user>(
        oid, user_arrival_timeout_ms,
        [where, subnet, completion](const olvane::user& arrived) {
          completion(error_t::ok, token_for(arrived, where, subnet), arrived);
        },
        [completion](error_t) { fail(completion, error_t::timeout); });
  });
}

void daemon::maybe_create_guest_user_then_reply(const std::string& name, bool user_name_given, const address& where,
                                                const address& subnet, login_completion completion) {
  bool allowed = false;
  olvane::configuration::instance(
      [&](const olvane::configuration& c) { allowed = c.allow_user_generated_guest_users; });
  if (user_name_given && !allowed) {
    KLOG_ERROR("unable to create guest user '%' because allow user generated guest users is not enabled", name);
    fail(completion, error_t::permission_denied);
    return;
  }
  const auto providers = directory_providers();
  if (providers.empty()) {
    olvane::user guest(std::string(builtin_provider), "", name, "Guest User", kavrone::uuid().to_string("-"));
    add_tag(guest, guest_tag);
    maybe_create_user_then_reply(guest, where, subnet, std::move(completion));
    return;
  }
  const provider_ref first = providers.front();
  olvane::user guest(first.plugin, "", name, name, kavrone::uuid().to_string("-"));
  KLOG_CAT(markers::daemon, "attempting to contact directory manager at %", first.uri.to_string());
  open_directory(first.service, [this, guest, plugin = first.plugin, where, subnet, completion](
                                    error_t opened, std::shared_ptr<olvane::directory::stub> stub) mutable {
    if (opened != error_t::ok || !stub) {
      KLOG_ERROR("unable to create guest user with directory provider %", plugin);
      completion(opened != error_t::ok ? opened : error_t::internal_error, olvane::auth_token(), guest);
      return;
    }
    stub->create_user(plugin, guest, [this, stub, guest, plugin, where, subnet, completion](error_t status) mutable {
      stub.reset();
      if (status != error_t::ok) {
        KLOG_ERROR("unable to create guest user with directory provider %", plugin);
        completion(status, olvane::auth_token(), guest);
        return;
      }
      add_tag(guest, guest_tag);
      guest.set_created_with_provider(true);
      maybe_create_user_then_reply(guest, where, subnet, completion);
    });
  });
}

void daemon::with_machine_token(std::function<void(const olvane::auth_token&)> f) {
  get([f = std::move(f)](olvane::conductor&, const olvane::auth_token& token) { f(token); });
}

void daemon::open_directory(const olvane::service& provider, directory_opened done) {
  olvane::service peer = provider;
  if (peer.certificate_sha256().empty()) {
    // The master pins a role's own service type only: a provider service is reached through
    // the certificate of the agent that offers it.
    std::string pin;
    if (provider.agent != 0) {
      olvane::service::find_by_oid(provider.agent, [&pin](const olvane::service& s) { pin = s.certificate_sha256(); });
    }
    if (pin.empty()) {
      olvane::service::select_by_type(olvane::service_types::agent_type(), [&](const olvane::service& s) {
        if (pin.empty() && s.host == provider.host) pin = s.certificate_sha256();
      });
    }
    peer.set_certificate_sha256(pin);
  }
  with_machine_token([peer, done = std::move(done)](const olvane::auth_token& token) {
    role_link::open(peer, token, [done](error_t status, role_link::link_t link) {
      if (status != error_t::ok || !link) {
        done(status != error_t::ok ? status : error_t::network_error, nullptr);
        return;
      }
      done(error_t::ok, std::make_shared<olvane::directory::stub>(link));
    });
  });
}

void daemon::update_last_login(const olvane::user& u, const address& where, const address& subnet,
                               login_completion completion) {
  const auto at = now();
  KLOG_CAT(markers::daemon, "updating % at % from %", u.name(), seconds_of(at), where);
  olvane::user updated = u;
  updated.set_last_login_time(at);
  updated.set_last_login_address(where);
  const std::uint64_t own_oid = u.oid;
  update_object(updated.to_any(), [this, own_oid, where, subnet, completion](error_t status, std::uint64_t oid,
                                                                             std::uint64_t) {
    if (status != error_t::ok && status != error_t::update_conflict) {
      KLOG_ERROR("update user failed (%)", status);
      fail(completion, status);
      return;
    }
    olvane::await_create<olvane::user>(
        oid != 0 ? oid : own_oid, user_arrival_timeout_ms,
        [this, where, subnet, completion](const olvane::user& arrived) {
          if (!arrived.carries(guest_tag)) {
            // The guests this user replaces at this address; one that sent a job stays.
            std::vector<olvane::user> orphans;
            olvane::user::select_by_last_login_address(where, [&](const olvane::user& g) {
              if (!g.carries(guest_tag)) return;
              const olvane::query_result jobs = olvane::query::first_row<olvane::print::job>(
                  "SELECT oid,deflated FROM " + olvane::print::job::table_name() + " WHERE source = ?;", {g.oid},
                  [](const olvane::print::job&) {});
              if (!jobs.failed() && jobs.delivered == 0) orphans.push_back(g);
            });
            for (const auto& g : orphans) {
              KLOG_CAT(markers::daemon, "deleting guest user because non-guest user logged in from %", where);
              delete_object(g.to_any(), [where](error_t deleted) {
                if (deleted != error_t::ok) KLOG_ERROR("unable to delete orphan guest user at %", where);
              });
            }
          }
          completion(error_t::ok, token_for(arrived, where, subnet), arrived);
        },
        [completion](error_t) { fail(completion, error_t::timeout); });
  });
}

void daemon::setup_admin_user() {
  bool exists = false;
  olvane::user::find_by_provider_and_name(builtin_provider, "admin", [&](const olvane::user&) { exists = true; });
  if (exists) return;
  olvane::user admin(std::string(builtin_provider), "", "admin", "Olvane Administrator", std::string(admin_guid));
  add_tag(admin, administrators_group);
  create_object(admin.to_any(), [](error_t status, std::uint64_t, std::uint64_t) {
    if (status != error_t::ok) KLOG_ERROR("unable to update configuration object");
  });
}

// --- change handlers ------------------------------------------------------------------------

void daemon::setup_user_listeners() {
  change_listeners.push_back(
      olvane::listen_create<olvane::user>([this](const olvane::user& u) { user_was_created(u); }));
  change_listeners.push_back(olvane::listen_update<olvane::user>(
      [this](const olvane::user& previous, const olvane::user& current) { user_was_updated(previous, current); }));
  change_listeners.push_back(
      olvane::listen_delete<olvane::user>([this](const olvane::user& u) { user_was_deleted(u); }));
}

void daemon::user_was_created(const olvane::user& u) { KLOG_CAT(markers::daemon, "%", u.name()); }
void daemon::user_was_updated(const olvane::user&, const olvane::user& current) {
  KLOG_CAT(markers::daemon, "%", current.name());
}
void daemon::user_was_deleted(const olvane::user& u) { KLOG_CAT(markers::daemon, "%", u.name()); }

}  // namespace server
