// The "/ipp/" methods at the repeater: each goes on to the agent that owns the printer or the job,
// and the agent's answer comes back as it is.
//
// A relay lends no trust: the agent judges a call by the login on the connection that carries it,
// so every client connection gets links of its own to the agents, logged in with the token its
// client logged in with here (none without a login), never the repeater's own. Links pin the
// certificate the master keeps with the agent's service, and go only to the addresses and port of a
// stored agent service: a client never picks the host, and a loopback address (whose caller the
// agent takes for its administrator) is never one.
//
// Run-loop thread only.

#include <algorithm>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "agent/job_fields.h"
#include "agent/service_fields.h"
#include "kavrone/connection.h"
#include "kavrone/log.h"
#include "kavrone/notification.h"
#include "kavrone/runloop.h"
#include "libipp/resource_methods.h"
#include "libolvane/print_job.h"
#include "markers.h"
#include "repeater/repeater.h"
#include "rest.h"
#include "role_link.h"

namespace server {

namespace {

using kavrone::error_t;
namespace rm = ipp::resource_methods;

// Lets go of a call's share of its link once the call's own callback is over; a link made for that
// call alone (a client without a connection) is closed then.
void let_go(std::shared_ptr<kavrone::rpc::connection> link, bool own) {
  // The dispatched task holds the last use of the call's share, so a link is not destroyed from
  // inside the reply that it is delivering. Replaced and late links are also closed through here,
  // with own set to true.
  kavrone::runloop::shared().dispatch([link = std::move(link), own]() mutable {
    // A link kept in ipp_links_ comes with own false: other calls of the same client may be using
    // it, so the share is dropped and the link stays open.
    if (own && link) link->close();
    link.reset();
  });
}

// The calls of one job route to every address at once: the first success answers, and a failure
// only once every call has failed.
template <class... V>
struct first_success {
  using reply_t = std::function<void(error_t, const V&...)>;
  // The count must match the number of calls that will report back, each exactly once, through
  // succeeded or failed. Callers turn away an empty list of agents before any call can report,
  // since failed would otherwise take left below zero and wrap it.
  first_success(std::size_t calls, reply_t r) : left(calls), reply(std::move(r)) {}

  void succeeded(const V&... values) {
    // Answers from the other addresses still arrive after the first success; they are dropped here
    // so that the client's reply runs once.
    if (answered) return;
    answered = true;
    reply(error_t::ok, values...);
  }
  void failed() {
    // With three calls, two failures bring left from 3 to 1 and stay silent, and the third brings
    // it to 0 and answers. If one of the three succeeds, answered stops the count and later
    // failures say nothing.
    if (answered || --left > 0) return;
    answered = true;
    // The calls' own error codes are not kept: the client sees internal_error, with default-made
    // values filling the places of the result.
    reply(error_t::internal_error, V{}...);
  }

  // Calls that have not failed yet; a success does not lower it.
  std::size_t left;
  bool answered = false;
  reply_t reply;
};

std::error_code errc(std::errc e) { return std::make_error_code(e); }

}  // namespace

// --- who calls, and where to ----------------------------------------------------------------

repeater::ipp_client repeater::current_ipp_client() const {
  // A source of 0 marks a client without a live connection. The routes turn it into own, which has
  // the link closed after the one call.
  ipp_client client;
  const kavrone::rpc::manager::origin* from = kavrone::rpc::manager::shared().current_origin();
  if (from == nullptr) return client;
  // The origin does not keep the connection alive, so the lock may come back null; source then
  // stays unset just as for a closed connection.
  const std::shared_ptr<kavrone::connection> connection = from->connection.lock();
  // A closed connection has published its close already: links kept for it would stay.
  if (connection && connection->connected()) client.source = connection->source_oid();
  client.token = caller(*from);
  return client;
}

// Looks for a stored agent service with the port and address the URI names, and answers a copy of
// it narrowed to that address. The certificate and the other fields thus come from the stored
// service, and the URI merely selects among known ones.
std::optional<repeater::agent_at> repeater::direct_target(const kavrone::uri& printer_uri) {
  const kavrone::uri target = fixup_rid(printer_uri);
  const kavrone::ip::address address(target.host);
  std::optional<agent_at> found;
  if (address.type() != kavrone::ip::address::type_t::none && !address.is_unspecified() && !address.is_loopback() &&
      target.port != 0) {
    olvane::service::select_by_type(olvane::service::agent_type(), [&](const olvane::service& s) {
      // The selection goes on over the remaining services after a match, so the first one found is
      // kept if two share a port and an address.
      if (found || s.port != target.port) return;
      if (std::find(s.addresses.begin(), s.addresses.end(), address) == s.addresses.end()) return;
      found = s;
      found->addresses = {address};
    });
  }
  if (!found) KLOG_ERROR("no agent at %", target.host + ":" + std::to_string(target.port));
  return found;
}

// Follows stored objects from the job to its printer and from the printer to its agent, using the
// job URI for its oid alone and not for its host. The promise is already resolved or rejected when
// it is returned.
kavrone::promise<std::vector<repeater::agent_at>> repeater::resolve_job(const kavrone::uri& job_uri) {
  kavrone::promise<std::vector<agent_at>> result;
  const std::uint64_t oid = rest::path_to_oid(job_uri);
  // An oid of 0 means that the path named no object, so no lookup is tried.
  if (oid == 0) {
    KLOG_ERROR("bad path %", job_uri);
    result.reject(errc(std::errc::invalid_argument));
    return result;
  }
  const std::optional<olvane::print::job> job = job_fields::stored(oid);
  if (!job) {
    KLOG_ERROR("unable to lookup job %", oid);
    result.reject(errc(std::errc::no_such_device));
    return result;
  }
  const std::optional<olvane::service> printer = agent_fields::stored_service(job->dest);
  if (!printer) {
    KLOG_ERROR("unable to lookup service %", job->dest);
    result.reject(errc(std::errc::no_such_device));
    return result;
  }
  std::optional<olvane::service> agent = agent_fields::stored_service(printer->agent);
  // Only an agent's own service names where jobs are answered.
  if (agent && agent->type != olvane::service::agent_type()) agent.reset();
  if (!agent) {
    KLOG_ERROR("unable to lookup agent %", printer->agent);
    result.reject(errc(std::errc::no_such_device));
    return result;
  }
  std::vector<agent_at> targets;
  for (const auto& address : agent->addresses) {
    if (address.is_loopback() || address.is_unspecified()) continue;
    agent_at at = *agent;
    at.addresses = {address};
    targets.push_back(std::move(at));
  }
  if (targets.empty()) {
    KLOG_ERROR("agent % has no addresses???", agent->oid);
    result.reject(errc(std::errc::address_not_available));
    return result;
  }
  result.resolve(std::move(targets));
  return result;
}

// --- links ----------------------------------------------------------------------------------

void repeater::open_ipp_link(const ipp_client& client, const agent_at& agent, ipp_link_opened done) {
  // Without a stored certificate there is nothing to pin, so the link is refused rather than
  // opened unpinned. This comes before every other path, for shared links and one-call links
  // alike.
  const std::string pin = agent.certificate_sha256();
  const kavrone::uri endpoint = role_link::endpoint_of(agent);
  if (pin.empty()) {
    KLOG_WARNING("no link to %: its certificate is not known", endpoint);
    done(error_t::permission_denied, nullptr);
    return;
  }
  if (client.source == 0) {
    // Nothing to tie a link to, and no login to lend it: one for this call only.
    connect_agent(agent, std::nullopt, std::move(done));
    return;
  }

  // Links are kept by endpoint within a client, so an agent reached at two addresses has two links
  // and two logins.
  const std::string key = endpoint.to_string();
  // Logins are compared by their token's text, and an empty text stands for no login. A client
  // that logs in after calling without a login therefore gets a new link.
  const std::string token_text = client.token ? client.token->to_string() : std::string();
  const std::uint64_t source = client.source;
  // The subscription to the connection's close belongs to the client's whole set of links, so it
  // is made with the first link and not again for further endpoints.
  auto [links, added] = ipp_links_.try_emplace(source);
  if (added) {
    kavrone::notification::shared().subscribe(
        kavrone::notification::local_resource(), source, kavrone::connection::close_event,
        [this, alive = std::weak_ptr<int>(life_), source](const kavrone::any&) {
          // Its links close on a later turn, outside the notification that tells of it.
          kavrone::runloop::shared().dispatch([this, alive, source] {
            // The repeater may go between the close event and this task, so its life is tested
            // here, when the task runs, and not when it is queued.
            if (!alive.expired()) forget_ipp_links(source);
          });
          return false;
        },
        [this, source](kavrone::scoped_operation handle) {
          // The entry is looked up again because it may have been erased before the handle
          // arrives. Kept in the entry, the handle goes away together with the client's links.
          if (const auto found = ipp_links_.find(source); found != ipp_links_.end())
            found->second.close_subscription = std::move(handle);
        });
  }
  auto& by_endpoint = links->second.by_endpoint;
  if (const auto found = by_endpoint.find(key); found != by_endpoint.end()) {
    ipp_client_link& entry = found->second;
    if (entry.token_text == token_text) {
      // The same login is already opening this link: the call joins the queue, so several calls
      // made at once share one login at the agent.
      if (!entry.ready) {
        entry.waiting.push_back(std::move(done));
        return;
      }
      // A logged-in link that has closed would connect again without its login.
      if (token_text.empty() || entry.link->connected()) {
        done(error_t::ok, entry.link);
        return;
      }
    }
    // Another login on the client's connection, or a login lost with its connection.
    if (entry.ready) let_go(std::move(entry.link), true);
    // These calls wait for a link of the former login, which must not be handed out under the new
    // one. Should it still arrive, ipp_link_ready finds another token text, or no entry, and
    // closes it.
    for (auto& waiter : entry.waiting) waiter(error_t::network_error, nullptr);
    by_endpoint.erase(found);
  }

  // The entry and its first waiter must be in place before connect_agent: without a token that
  // answers before it returns, and ipp_link_ready would find no entry and close the new link.
  ipp_client_link& entry = by_endpoint[key];
  entry.token_text = token_text;
  entry.waiting.push_back(std::move(done));
  if (client.token) KLOG_CAT(markers::repeater, "logging in at % for connection %", endpoint, source);
  // The callback carries the source, key and token text rather than a reference to the entry,
  // which may have been erased or replaced by the time a login is answered.
  connect_agent(agent, client.token,
                [this, alive = std::weak_ptr<int>(life_), source, key, token_text](error_t status, ipp_link link) {
                  if (alive.expired()) return;
                  ipp_link_ready(source, key, token_text, status, link);
                });
}

void repeater::connect_agent(const olvane::service& agent, const std::optional<olvane::auth_token>& token,
                             agent_link_opened done) {
  // With a token the answer comes from role_link::open once it has an outcome; without one, the
  // pinned link is handed over within this call.
  if (token) {
    role_link::open(agent, *token, std::move(done));
    return;
  }
  done(error_t::ok, role_link::connect_pinned(role_link::endpoint_of(agent), agent.certificate_sha256()));
}

void repeater::ipp_link_ready(std::uint64_t source, const std::string& key, const std::string& token_text,
                              error_t status, const ipp_link& link) {
  const auto links = ipp_links_.find(source);
  // A link is accepted if its entry still exists, is still waiting and has the same token text. If
  // the client logs in as B while A's link is opening, A's link arrives at an entry holding B's
  // text and is turned away.
  const bool theirs = links != ipp_links_.end() && [&] {
    const auto entry = links->second.by_endpoint.find(key);
    return entry != links->second.by_endpoint.end() && !entry->second.ready && entry->second.token_text == token_text;
  }();
  if (!theirs) {
    // The client went, or logged in again, meanwhile: nobody waits for this one.
    if (link) let_go(link, true);
    return;
  }
  const auto found = links->second.by_endpoint.find(key);
  // The waiters are moved out first, since a failure erases the entry that holds them. They run
  // last, from this local list, so a waiter that opens another link finds the map already settled.
  std::vector<ipp_link_opened> waiting = std::move(found->second.waiting);
  if (status != error_t::ok || !link) {
    // A failed entry is removed so that the client's next call tries afresh instead of queueing on
    // an opening that has ended.
    links->second.by_endpoint.erase(found);
  } else {
    found->second.link = link;
    found->second.ready = true;
  }
  // An ok status without a link reaches the waiters as network_error, so none of them is told ok
  // with a null link.
  for (auto& waiter : waiting)
    waiter(status != error_t::ok ? status : link ? error_t::ok : error_t::network_error, link);
}

void repeater::forget_ipp_links(std::uint64_t source) {
  const auto found = ipp_links_.find(source);
  if (found == ipp_links_.end()) return;
  // The links are taken out of the map before any waiter runs, so a waiter's callback cannot find,
  // or change, the set being walked here.
  ipp_client_links gone = std::move(found->second);
  ipp_links_.erase(found);
  KLOG_CAT(markers::repeater, "connection % closed, its % agent links closed", source, gone.by_endpoint.size());
  for (auto& [key, entry] : gone.by_endpoint) {
    for (auto& waiter : entry.waiting) waiter(error_t::network_error, nullptr);
    // An entry still being opened has no link yet. When that link arrives, ipp_link_ready finds no
    // entry for the source and closes it.
    if (entry.link) entry.link->close();
  }
}

void repeater::open_direct(const ipp_client& client, const kavrone::uri& printer_uri, ipp_link_opened done) {
  KLOG_CAT(markers::repeater, "rid is %", printer_uri);
  // Targets are taken from the URI itself; an endpoint that matches no stored agent is answered
  // with not_exist before any link is opened.
  const std::optional<agent_at> agent = direct_target(printer_uri);
  if (!agent) {
    done(error_t::not_exist, nullptr);
    return;
  }
  open_ipp_link(client, *agent, std::move(done));
}

// --- direct route ---------------------------------------------------------------------------

void repeater::get_printer_attributes(const kavrone::uri& printer_uri, printer_callback cb) {
  // Read first, while this request is the current one: the callbacks below may run on a later
  // turn, when the current origin may be another request or none.
  const ipp_client client = current_ipp_client();
  open_direct(client, printer_uri, [printer_uri, cb, own = client.source == 0](error_t status, ipp_link link) {
    if (status != error_t::ok) return cb(status, ipp::printer());
    // The reply callback holds the link, which keeps a one-call link alive until the agent
    // answers; let_go then ends that share after the client has its answer.
    rm::get_printer_attributes::call(link, printer_uri, [cb, link, own](error_t code, const ipp::printer& p) {
      cb(code, p);
      let_go(link, own);
    });
  });
}

void repeater::validate_job(const kavrone::uri& printer_uri, const std::string& user, const std::string& password,
                            text_callback cb) {
  const ipp_client client = current_ipp_client();
  open_direct(client, printer_uri,
              [printer_uri, user, password, cb, own = client.source == 0](error_t status, ipp_link link) {
                if (status != error_t::ok) return cb(status, std::string());
                rm::validate_job::call(link, printer_uri, user, password,
                                       [cb, link, own](error_t code, const std::string& text) {
                                         cb(code, text);
                                         let_go(link, own);
                                       });
              });
}

void repeater::create_job(const kavrone::uri& printer_uri, const std::string& user, const ipp::job::options& options,
                          job_callback cb) {
  const ipp_client client = current_ipp_client();
  open_direct(
      client, printer_uri, [printer_uri, user, options, cb, own = client.source == 0](error_t status, ipp_link link) {
        if (status != error_t::ok) return cb(status, ipp::job());
        // The job is asked for at the single address named in the URI, and a failure goes back to
        // the client without a second try elsewhere.
        rm::create_job::call(link, printer_uri, user, options, [cb, link, own](error_t code, const ipp::job& j) {
          cb(code, j);
          let_go(link, own);
        });
      });
}

void repeater::send_document(const kavrone::uri& job_uri, const kavrone::buffer& data, const bool& last,
                             ipp::resource::done_callback cb) {
  const ipp_client client = current_ipp_client();
  // Though it names a job, this takes the direct route: the host and port of the job URI must
  // match a stored agent, and the repeater's own record of the job is not consulted.
  open_direct(client, job_uri, [job_uri, data, last, cb, own = client.source == 0](error_t status, ipp_link link) {
    if (status != error_t::ok) return cb(status);
    rm::send_document::call(link, job_uri, data, last, [cb, link, own](error_t code) {
      cb(code);
      let_go(link, own);
    });
  });
}

// --- job routes -----------------------------------------------------------------------------

void repeater::release_job(const kavrone::uri& job_uri, const kavrone::uri& destination,
                           const ipp::job::options& options, ipp::resource::done_callback cb) {
  const ipp_client client = current_ipp_client();
  KLOG_CAT(markers::repeater, "rid is %", job_uri);
  resolve_job(job_uri).then(
      [this, client, job_uri, destination, options, cb](std::vector<agent_at>&& agents) {
        // Guards the front() below. resolve_job rejects an empty list itself, so this is a second
        // check.
        if (agents.empty()) return cb(error_t::internal_error);
        // The first address alone: a release moves the job, and must not happen twice.
        open_ipp_link(client, agents.front(),
                      [job_uri, destination, options, cb, own = client.source == 0](error_t status, ipp_link link) {
                        if (status != error_t::ok) return cb(status);
                        rm::release_job::call(link, job_uri, destination, options, [cb, link, own](error_t code) {
                          cb(code);
                          let_go(link, own);
                        });
                      });
      },
      [cb](std::error_code) { cb(error_t::internal_error); });
}

void repeater::get_document(const kavrone::uri& job_uri, const std::uint64_t& offset, const std::uint64_t& length,
                            document_callback cb) {
  const ipp_client client = current_ipp_client();
  KLOG_CAT(markers::repeater, "rid is %", job_uri);
  resolve_job(job_uri).then(
      [this, client, job_uri, offset, length, cb](std::vector<agent_at>&& agents) {
        // Sized for all addresses before the first link is opened, because a link already open
        // answers at once and may report while the loop is still running.
        auto calls = std::make_shared<first_success<kavrone::buffer, bool>>(agents.size(), cb);
        if (agents.empty()) return cb(error_t::internal_error, kavrone::buffer(), false);
        for (const auto& agent : agents) {
          open_ipp_link(
              client, agent, [job_uri, offset, length, calls, own = client.source == 0](error_t status, ipp_link link) {
                // A link that cannot be opened uses up this address's one report; no call is sent
                // there, so the count stays exact.
                if (status != error_t::ok) return calls->failed();
                rm::get_document::call(link, job_uri, offset, length,
                                       [calls, link, own](error_t code, const kavrone::buffer& data, const bool& last) {
                                         if (code == error_t::ok) {
                                           calls->succeeded(data, last);
                                         } else {
                                           calls->failed();
                                         }
                                         // Runs for late and failed answers too, so the links of
                                         // addresses that did not win are let go as well.
                                         let_go(link, own);
                                       });
              });
        }
      },
      [cb](std::error_code) { cb(error_t::internal_error, kavrone::buffer(), false); });
}

void repeater::get_job(const kavrone::uri& job_uri, job_callback cb) {
  const ipp_client client = current_ipp_client();
  KLOG_CAT(markers::repeater, "rid is %", job_uri);
  resolve_job(job_uri).then(
      [this, client, job_uri, cb](std::vector<agent_at>&& agents) {
        // With two addresses, a failure at the first leaves one call outstanding and the client
        // waiting; a job from the second then answers ok.
        auto calls = std::make_shared<first_success<ipp::job>>(agents.size(), cb);
        if (agents.empty()) return cb(error_t::internal_error, ipp::job());
        for (const auto& agent : agents) {
          open_ipp_link(client, agent, [job_uri, calls, own = client.source == 0](error_t status, ipp_link link) {
            if (status != error_t::ok) return calls->failed();
            rm::get_job::call(link, job_uri, [calls, link, own](error_t code, const ipp::job& j) {
              if (code == error_t::ok) {
                calls->succeeded(j);
              } else {
                calls->failed();
              }
              let_go(link, own);
            });
          });
        }
      },
      [cb](std::error_code) { cb(error_t::internal_error, ipp::job()); });
}

void repeater::cancel_job(const kavrone::uri& job_uri, ipp::resource::done_callback cb) {
  const ipp_client client = current_ipp_client();
  KLOG_CAT(markers::repeater, "rid is %", job_uri);
  resolve_job(job_uri).then(
      [this, client, job_uri, cb](std::vector<agent_at>&& agents) {
        // Unlike a release, a cancel goes to every address, so the agent may receive it more than
        // once. The first success answers, and a refusal of a repeated cancel after it is dropped.
        auto calls = std::make_shared<first_success<>>(agents.size(), cb);
        if (agents.empty()) return cb(error_t::internal_error);
        for (const auto& agent : agents) {
          open_ipp_link(client, agent, [job_uri, calls, own = client.source == 0](error_t status, ipp_link link) {
            if (status != error_t::ok) return calls->failed();
            rm::cancel_job::call(link, job_uri, [calls, link, own](error_t code) {
              if (code == error_t::ok) {
                calls->succeeded();
              } else {
                calls->failed();
              }
              let_go(link, own);
            });
          });
        }
      },
      [cb](std::error_code) { cb(error_t::internal_error); });
}

}  // namespace server
