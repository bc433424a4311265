// IPP job intake at the agent: the printer a client names, who the client is, the job made at
// the master for it, and the start (or hold) of that job.
//
// Credentials travel as token texts that clients and relays hand back; only a token this site
// signed and that has not expired names a user here. Everything runs on the run-loop thread.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "agent/job_fields.h"
#include "agent/service_fields.h"
#include "kavrone/fs.h"
#include "kavrone/log.h"
#include "kavrone/machine.h"
#include "kavrone/rpc.h"
#include "kavrone/uuid.h"
#include "libolvane/await.h"
#include "libolvane/expression.h"
#include "markers.h"

namespace server {

using kavrone::error_t;

namespace {

using job_state = ipp::job::state_t;
using olvane::print::job;

// How long a created job may take to come back by synchronisation.
constexpr std::uint64_t create_wait_ms = 10000;
constexpr std::string_view vesper_queue_tag = "$vesper_queue";
// The catch-all printer's description, which the oldest catch-all services carry as its name.
constexpr std::string_view vesper_queue_info = "Vesper Queue";

// The oid a printer URI names: exactly "/services/<digits>". A job's path, a third segment or
// digits followed by anything else would otherwise name whatever service shares the number.
std::uint64_t printer_oid(const kavrone::uri& printer_uri) {
  std::vector<std::string_view> parts;
  std::string_view path = printer_uri.path;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (parts.size() != 2 || parts[0] != "services") return 0;
  std::uint64_t oid = 0;
  for (const char c : parts[1]) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (oid > (UINT64_MAX - digit) / 10) return 0;
    oid = oid * 10 + digit;
  }
  return oid;
}

std::optional<olvane::user> stored_user(std::uint64_t oid) {
  std::optional<olvane::user> found;
  olvane::object::find<olvane::user>(oid, [&found](const olvane::user& u) { found = u; });
  return found;
}

// The plug-in a provider service of this machine defines under `name`: the first such service
// in query order, later ones with the same name left out.
std::optional<agent::print_plugin> plugin_named(const std::string& name) {
  std::optional<agent::print_plugin> found;
  olvane::service::find_on_machine(agent::print_provider_type(), kavrone::machine::self(),
                                   [&found, &name](const olvane::service& s) {
                                     agent::print_plugin p = agent::print_plugin::from_any(s["plugin"]);
                                     if (p.name != name) return false;
                                     found = std::move(p);
                                     return true;
                                   });
  return found;
}

// Jobs for the catch-all queue are held for a release, never printed here. The tag marks the
// service; the catch-all printer's name ("__vesper_queue", or "Vesper Queue" in older records)
// is a second sign.
bool holds_jobs(const olvane::service& s, const agent::provider_printer& p) {
  return s.carries(vesper_queue_tag) || agent::is_vesper_queue(s) || p.name == vesper_queue_info;
}

// How long a pushed job's release may take to reach this machine.
constexpr std::uint64_t release_arrival_ms = 10000;

// Whether the row here still shows a job held for another agent's catch-all queue: as a job
// pushed here looks when its release has not arrived yet. (A job held for this agent's own
// queue, or for one that names no agent, is one that a client or a relay sent here, and
// stays held.)
bool waits_for_release(const job& j, std::uint64_t own_agent) {
  if (j.state() != job_state::held) return false;
  const std::optional<olvane::service> s = agent_fields::stored_service(j.dest);
  return s && s->agent != 0 && s->agent != own_agent && holds_jobs(*s, agent::provider_printer((*s)["printer"]));
}

// Calls `on_released` with the job of `oid` once an update brings a row that no longer waits
// for its release, `on_failure` with timeout when none came within `timeout_ms`. Exactly one
// of them is called, on the run loop.
void await_release(std::uint64_t oid, std::uint64_t own_agent, std::uint64_t timeout_ms,
                   std::function<void(const job&)> on_released, std::function<void(error_t)> on_failure) {
  using listener_t = olvane::object_update_event_listener<job>;
  auto state = std::make_shared<olvane::detail::pending_wait<listener_t>>();
  std::weak_ptr<olvane::detail::pending_wait<listener_t>> weak = state;
  state->listener = olvane::listen_update<job>([weak, oid, own_agent, on_released](const job&, const job& current) {
    if (current.oid != oid || waits_for_release(current, own_agent)) return;
    const auto s = weak.lock();
    if (s && s->finish()) on_released(current);
  });
  olvane::detail::arm(state, timeout_ms, std::move(on_failure));
}

// The user a credential text names: a token this site signed, unexpired, whose user is stored.
// `user_oid` is the token's user, 0 when the token was refused.
std::optional<olvane::user> credential_user(const std::string& credential, std::uint64_t& user_oid) {
  olvane::auth_token token;
  user_oid = 0;
  if (olvane::auth_token::accept(credential, token) != error_t::ok) return std::nullopt;
  user_oid = token.user;
  return stored_user(token.user);
}

// What create_job and print_job find before they make a job: the service, its printer and
// plug-in, and the user the credential names. They differ in what a bad credential answers and
// how it is worded.
struct job_target {
  olvane::service service;
  agent::provider_printer printer;
  agent::print_plugin plugin;
  olvane::user user;
};
struct credential_refusal {
  error_t code;
  const char* bad_token;  // logged for a refused token
  const char* bad_user;   // logged (with the oid) for a token naming no stored user
};

std::optional<job_target> find_job_target(std::uint64_t oid, const std::string& credential,
                                          const credential_refusal& refusal, const ipp::resource::job_callback& reply) {
  const std::optional<olvane::service> s = agent_fields::stored_service(oid);
  if (!s) {
    KLOG_ERROR("unable to find service for %", oid);
    reply(error_t::internal_error, ipp::job());
    return std::nullopt;
  }
  KLOG_CAT(markers::agent, "service: % (%)", s->name, s->oid);
  const agent::provider_printer printer((*s)["printer"]);
  std::optional<agent::print_plugin> plugin = plugin_named(printer.provider);
  if (!plugin) {
    KLOG_ERROR("unable to find plugin for %", printer.provider);
    reply(error_t::internal_error, ipp::job());
    return std::nullopt;
  }
  KLOG_CAT(markers::agent, "dest: (%,%)", s->oid, printer.name);
  std::uint64_t user_oid = 0;
  std::optional<olvane::user> u = credential_user(credential, user_oid);
  if (user_oid == 0) {
    KLOG_ERROR(refusal.bad_token);
    reply(refusal.code, ipp::job());
    return std::nullopt;
  }
  if (!u) {
    KLOG_ERROR(refusal.bad_user, user_oid);
    reply(refusal.code, ipp::job());
    return std::nullopt;
  }
  return job_target{*s, printer, std::move(*plugin), std::move(*u)};
}

// The job as it is made at the master, with `oid`; none when this machine's host cannot be had.
std::optional<job> build_job(agent& self, std::uint64_t oid, const std::string& provider,
                             const olvane::print::source& from, std::uint64_t service_oid, bool hold,
                             const ipp::job::options& options, const std::string& spool_file) {
  // Always answers: a host oid whose row is gone is forgotten and the machine looked up
  // again, so a job is never left without a host for its URI.
  std::optional<job> made;
  olvane::host::with_local([&](const olvane::host& h) {
    made.emplace(oid, provider, h, self.port(), from, service_oid, options, spool_file);
  });
  if (!made) {
    KLOG_ERROR("unable to find this machine's host");
    return std::nullopt;
  }
  made->name(job_fields::job_name(options.name()));
  if (hold && made->state() != job_state::held) made->state(job_state::held);
  return made;
}

// The job made at the master (really_create_job): answered once synchronisation has brought
// it here, or with `await_row` false as soon as the master has it, as built here.
void make_job(agent& self, const std::weak_ptr<int>& alive, const std::string& provider,
              const olvane::print::source& from, std::uint64_t service_oid, bool hold,
              const ipp::job::options& options, const std::string& spool_file, bool await_row,
              agent::job_completion reply) {
  self.reserve_object(job::table_name(), [&self, alive, provider, from, service_oid, hold, options, spool_file,
                                          await_row, reply](error_t reserved, const std::uint64_t& oid,
                                                            const std::uint64_t&) {
    if (alive.expired()) return;
    if (reserved != error_t::ok || oid == 0) {
      KLOG_ERROR("unable to reserve job object");
      reply(reserved != error_t::ok ? reserved : error_t::internal_error, job());
      return;
    }
    std::optional<job> made = build_job(self, oid, provider, from, service_oid, hold, options, spool_file);
    if (!made) {
      reply(error_t::not_exist, job());
      return;
    }
    job& j = *made;
    self.create_object(j.to_any(), [alive, j, reply, await_row](error_t status, const std::uint64_t& created,
                                                                 const std::uint64_t&) {
      if (alive.expired()) return;
      if (status != error_t::ok) {
        KLOG_ERROR("unable to create job");
        reply(status, job());
        return;
      }
      KLOG_CAT(markers::agent, "create_object() returned: status: %, oid: %", status, created);
      if (!await_row) {
        reply(error_t::ok, j);
        return;
      }
      olvane::await_create<job>(
          j.oid, create_wait_ms,
          [alive, reply](const job& stored) {
            if (alive.expired()) return;
            reply(error_t::ok, stored);
          },
          [alive, reply](error_t e) {
            if (alive.expired()) return;
            reply(e, job());
          });
    });
  });
}

}  // namespace

// A chunk for a job whose document is whole is refused, so a repeated push neither doubles a
// document nor prints it again. Entries matter only while their job is pending or held, so the
// others are dropped when the set grows (at twice what the last sweep kept: many held jobs must
// not make every insertion a sweep).
std::string agent::credential_owner(const std::string& credential) {
  std::uint64_t user_oid = 0;
  const std::optional<olvane::user> u = credential_user(credential, user_oid);
  return u ? olvane::print::source{*u, kavrone::ip::address::v4_any()}.user_name() : std::string();
}

void agent::remember_whole_document(std::uint64_t oid) {
  constexpr std::size_t first_sweep = 4096;
  if (whole_documents_.size() >= whole_documents_sweep_) {
    for (auto it = whole_documents_.begin(); it != whole_documents_.end();) {
      const std::optional<job> j = job_fields::stored(*it);
      const bool open = j && (j->state() == job_state::pending || j->state() == job_state::held);
      it = open ? std::next(it) : whole_documents_.erase(it);
    }
    whole_documents_sweep_ = std::max(first_sweep, 2 * whole_documents_.size());
  }
  whole_documents_.insert(oid);
}

bool agent::takes_chunks(const olvane::print::job& j) const {
  return (j.state() == job_state::pending || j.state() == job_state::held) && !whole_documents_.contains(j.oid);
}

void agent::get_printer(const kavrone::uri& printer_uri, ipp::resource::printer_callback reply) {
  const std::uint64_t oid = printer_oid(printer_uri);
  if (oid == 0) {
    KLOG_ERROR("bad resource %", printer_uri);
    reply(error_t::not_exist, ipp::printer());
    return;
  }
  KLOG_CAT(markers::agent, "resource: %", printer_uri);
  const std::optional<olvane::service> s = agent_fields::stored_service(oid);
  if (!s) {
    KLOG_ERROR("unable to find provider using resource %", printer_uri);
    reply(error_t::not_exist, ipp::printer());
    return;
  }
  const provider_printer p((*s)["printer"]);
  reply(error_t::ok, static_cast<const ipp::printer&>(p));
}

void agent::validate_job(const kavrone::uri& printer_uri, const ipp::printer& p, const std::string& user,
                         const std::string& password, const kavrone::ip::endpoint& peer,
                         ipp::resource::text_callback reply) {
  const std::uint64_t oid = printer_oid(printer_uri);
  if (oid == 0) {
    KLOG_ERROR("bad resource %", printer_uri);
    reply(error_t::invalid_params, {});
    return;
  }
  KLOG_CAT(markers::agent, "username: %", user);
  const std::optional<olvane::service> found = agent_fields::stored_service(oid);
  if (!found) {
    KLOG_ERROR("unable to find resource %", printer_uri);
    reply(error_t::not_exist, {});
    return;
  }
  const olvane::service s = *found;
  const bool credentials_required = p.secure || p.strict;
  std::weak_ptr<int> alive = life_;

  // The token goes out only with a success: a token for a user the printer refuses would
  // still be a login elsewhere.
  auto by_password = [this, alive, s, user, password, peer, credentials_required, reply]() {
    if (alive.expired()) return;
    KLOG_CAT(markers::agent, "checking username/password auth for % (%)", user, s.name);
    if (credentials_required && (user.empty() || password.empty())) {
      KLOG_CAT(markers::agent, "printer requires authentication but none was supplied");
      reply(error_t::authentication_failed, {});
      return;
    }
    maybe_login(user, password, "", peer.address, kavrone::ip::address::v4_any(),
                [alive, s, reply](error_t status, const olvane::auth_token& token, const olvane::user& u) {
                  if (alive.expired()) return;
                  KLOG_CAT(markers::agent, "maybe_login returns %", status);
                  if (status != error_t::ok) {
                    reply(status, {});
                    return;
                  }
                  KLOG_CAT(markers::agent, "checking ACL...");
                  const error_t allowed = check_acl(s, u);
                  reply(allowed, allowed == error_t::ok ? token.to_string() : std::string());
                });
  };

  maybe_login(peer.address, kavrone::ip::address::v4_any())
      .then(
          [alive, s, reply, by_password](login_pair&& login) {
            if (alive.expired()) return;
            KLOG_CAT(markers::agent, "SSO succeeded. Checking ACL...");
            if (check_acl(s, login.second) == error_t::ok) {
              KLOG_CAT(markers::agent, "access granted");
              reply(error_t::ok, login.first.to_string());
              return;
            }
            KLOG_CAT(markers::agent, "ACL failed...checking username/password");
            by_password();
          },
          [alive, by_password](std::error_code) {
            if (alive.expired()) return;
            KLOG_CAT(markers::agent, "SSO failed...checking username and password");
            by_password();
          });
}

void agent::create_job(const kavrone::uri& printer_uri, const std::string& credential, const ipp::job::options& options,
                       const kavrone::ip::endpoint& peer, ipp::resource::job_callback reply) {
  const std::uint64_t oid = printer_oid(printer_uri);
  if (oid == 0) {
    KLOG_ERROR("bad resource %", printer_uri);
    reply(error_t::invalid_params, ipp::job());
    return;
  }
  KLOG_CAT(markers::agent, "resource: %, oid: %", printer_uri, oid);
  const std::optional<job_target> t =
      find_job_target(oid, credential, {error_t::invalid_params, "bad token", "bad user %"}, reply);
  if (!t) return;
  const bool hold = holds_jobs(t->service, t->printer);
  if (const error_t allowed = check_acl(t->service, t->user); allowed != error_t::ok) {
    KLOG_ERROR("no access to % for %", t->service.name, t->user.display_name());
    reply(allowed, ipp::job());
    return;
  }
  KLOG_CAT(markers::agent, "starting job '%' for '%'", options.name(), t->user.name());
  // The document follows under a name nobody can guess or choose.
  const std::string spool_file = kavrone::uuid().to_string("-");
  std::weak_ptr<int> alive = life_;
  really_create_job(t->plugin, olvane::print::source{t->user, peer.address}, t->service.oid, hold, options, spool_file,
                    [alive, reply](error_t status, const job& j) {
                      if (alive.expired()) return;
                      if (status != error_t::ok) {
                        KLOG_ERROR("unable to create job");
                        reply(status, ipp::job());
                        return;
                      }
                      reply(error_t::ok, static_cast<const ipp::job&>(j));
                    });
}

void agent::send_document(const kavrone::uri& job_uri, const kavrone::buffer& data, bool last,
                          ipp::resource::done_callback reply) {
  const std::uint64_t oid = job_fields::oid_of(job_uri);
  if (oid == 0) {
    KLOG_ERROR("the resource % is not valid", job_uri);
    reply(error_t::invalid_params);
    return;
  }
  const std::optional<job> found = job_fields::stored(oid);
  if (!found) {
    KLOG_ERROR("unable to find resource %", job_uri);
    reply(error_t::not_exist);
    return;
  }
  const job j = *found;
  if (!takes_chunks(j)) {
    KLOG_ERROR("job % takes no more of its document (state %)", oid, static_cast<std::int32_t>(j.state()));
    reply(error_t::invalid_params);
    return;
  }
  {
    // Beneath the spool folder only: the name comes from the stored job, which peers write.
    const kavrone::fs::stream_t out = j.open_document(kavrone::path(spool()), "ab");
    if (!out) {
      KLOG_ERROR("unable to open % in %", j.filename, spool());
      reply(error_t::internal_error);
      return;
    }
    if (!kavrone::fs::instance().write(out, data.data(), data.size()) || std::fflush(out.get()) != 0) {
      KLOG_ERROR("unable to write to % in %", j.filename, spool());
      reply(error_t::internal_error);
      return;
    }
  }
  if (!last) {
    reply(error_t::ok);
    return;
  }
  // Taken before anything else can fail or wait: a repeat of this chunk is refused from here on.
  remember_whole_document(oid);

  std::weak_ptr<int> alive = life_;
  // What the whole document becomes: printed, or held when the job is still for a catch-all queue.
  std::function<void(const job&)> decide = [this, alive, reply](const job& j) {
    if (alive.expired()) return;
    const std::optional<print_plugin> plugin = plugin_named(j.provider);
    if (!plugin) {
      KLOG_ERROR("unable to find plugin for %", j.provider);
      reply(error_t::not_exist);
      return;
    }
    const std::optional<olvane::user> u = stored_user(j.source_oid);
    if (!u) {
      KLOG_ERROR("unable to lookup user %", j.source_oid);
      reply(error_t::unknown_user);
      return;
    }
    const std::optional<olvane::service> s = agent_fields::stored_service(j.dest);
    if (!s) {
      KLOG_ERROR("unable to lookup service %", j.dest);
      reply(error_t::not_exist);
      return;
    }
    const provider_printer printer((*s)["printer"]);
    if (!holds_jobs(*s, printer)) {
      start_job(*plugin, olvane::print::source{*u, j.source_address}, printer, j,
                [alive, reply](error_t status, const job&) {
                  if (alive.expired()) return;
                  if (status != error_t::ok) {
                    KLOG_ERROR("unable to start job");
                  }
                  reply(status);
                });
      return;
    }
    KLOG_CAT(markers::agent, "holding job '%' for '%'", j.name(), u->name());
    if (j.state() == job_state::held) {
      reply(error_t::ok);
      return;
    }
    olvane::expression hold;
    update_object(j.to_any(), job_fields::not_final(),
                  hold.key("state").assign(static_cast<std::int32_t>(job_state::held)),
                  [alive, reply](error_t status, const std::uint64_t&, const std::uint64_t&) {
                    if (alive.expired()) return;
                    // Refused precondition: the job ended (a cancel) since it was read.
                    reply(status == error_t::update_conflict ? error_t::invalid_params : status);
                  });
  };

  // Another agent pushes a job held there only once its owner released it here: the releasing
  // agent saw its write come back before it started, but this machine learns of it by a
  // synchronisation of its own, which may still be on its way. Holding the job on the row as
  // it stands here would strand it: the release is awaited, for a while, before anything is
  // decided.
  const kavrone::rpc::manager::origin* from = kavrone::rpc::manager::shared().current_origin();
  const std::optional<olvane::auth_token> who = from != nullptr ? caller(from) : std::nullopt;
  if (who && is_role(*who) && waits_for_release(j, this->oid())) {
    KLOG_CAT(markers::agent, "waiting for the release of job % to arrive", oid);
    await_release(oid, this->oid(), release_arrival_ms, decide, [alive, reply, oid](error_t e) {
      if (alive.expired()) return;
      KLOG_ERROR("job % was pushed here but its release did not arrive (%)", oid, e);
      reply(e);
    });
    return;
  }
  decide(j);
}

void agent::print_job(const kavrone::uri& printer_uri, const ipp::printer&, const std::string& credential,
                      const std::string& spool_file, ipp::job::options options, const kavrone::ip::endpoint& peer,
                      ipp::resource::job_callback reply) {
  // The name the IPP server gives, checked as every stored job's is.
  job named;
  named.filename = spool_file;
  const kavrone::path spool_path = named.absolute_path(kavrone::path(spool()));
  const std::uint64_t oid = printer_oid(printer_uri);
  if (oid == 0) {
    KLOG_ERROR("bad resource %", printer_uri);
    reply(error_t::invalid_params, ipp::job());
    return;
  }
  if (spool_path.empty()) {
    KLOG_ERROR("bad spool file name %", spool_file);
    reply(error_t::internal_error, ipp::job());
    return;
  }
  std::weak_ptr<int> alive = life_;
  // The rest of the road, once the document is one the providers take.
  auto go_on = [this, alive, printer_uri, oid, credential, spool_file, peer, reply](ipp::job::options options) {
    if (alive.expired()) return;
    KLOG_CAT(markers::agent, "resource: %, oid: %", printer_uri, oid);
    const std::optional<job_target> t =
        find_job_target(oid, credential, {error_t::invalid_request, "bad auth token", "unknown user %"}, reply);
    if (!t) return;
    // The access check was validate_job's, which handed out this credential.
    const bool hold = holds_jobs(t->service, t->printer);
    KLOG_CAT(markers::agent, "creating job '%' for '%'", options.name(), t->user.name());
    const olvane::print::source from{t->user, peer.address};
    if (hold) {
      // A held job is answered only once it is here, where the client may ask for it next.
      make_job(*this, alive, t->plugin.name, from, t->service.oid, hold, options, spool_file, true,
               [this, alive, from, reply](error_t status, const job& j) {
                 if (alive.expired()) return;
                 if (status != error_t::ok) {
                   KLOG_ERROR("unable to create job");
                   reply(status, ipp::job());
                   return;
                 }
                 // Spooled whole by the IPP server: no chunk may follow.
                 remember_whole_document(j.oid);
                 KLOG_CAT(markers::agent, "holding job '%' for '%'", j.name(), from.user.name());
                 reply(error_t::ok, static_cast<const ipp::job&>(j));
               });
      return;
    }
    // The provider starts while the master makes the job: its reports wait for the job made,
    // and a job the master refused is cancelled at the provider. The job's coming back here by
    // synchronisation overlaps the provider's start too.
    const std::optional<job> provisional =
        build_job(*this, 0, t->plugin.name, from, t->service.oid, false, options, spool_file);
    if (!provisional) {
      reply(error_t::not_exist, ipp::job());
      return;
    }
    KLOG_CAT(markers::agent, "starting job '%' for '%'", provisional->name(), from.user.name());
    const job_completion made =
        start_job_ahead(t->plugin, from, t->printer, *provisional, [alive, reply](error_t started, const job& current) {
          if (alive.expired()) return;
          if (started != error_t::ok) {
            KLOG_ERROR("unable to start job");
          }
          reply(started, static_cast<const ipp::job&>(current));
        });
    make_job(*this, alive, t->plugin.name, from, t->service.oid, false, options, spool_file, false,
             [this, alive, made, reply](error_t status, const job& j) {
               if (alive.expired()) return;
               if (status != error_t::ok) {
                 KLOG_ERROR("unable to create job");
                 made(status, j);
                 reply(status, ipp::job());
                 return;
               }
               // Spooled whole by the IPP server: no chunk may follow.
               remember_whole_document(j.oid);
               made(error_t::ok, j);
             });
  };

  if (options.format() != "image/urf") {
    go_on(std::move(options));
    return;
  }
  urf_to_pdf(spool_path.string(), std::move(options), [alive, reply, go_on](bool ok, ipp::job::options converted) {
    if (alive.expired()) return;
    if (!ok) {
      KLOG_ERROR("urf_to_pdf() failed");
      reply(error_t::internal_error, ipp::job());
      return;
    }
    go_on(std::move(converted));
  });
}

void agent::really_create_job(const print_plugin& plugin, const olvane::print::source& from, std::uint64_t service_oid,
                              bool hold, const ipp::job::options& options, const std::string& spool_file,
                              job_completion reply) {
  make_job(*this, life_, plugin.name, from, service_oid, hold, options, spool_file, true, std::move(reply));
}

}  // namespace server
