// The master's housekeeping: the start-up tidies (hosts and other roles' services offline,
// stray master services, old trash and print jobs), their recurring timers, and the timed
// checks that take an agent's or repeater's services offline and finally remove its
// service when the role stays away.
//
// Every row deleted here goes in one transaction with the trash entry of its deletion, so
// that a client's next sync hears of it and a crash keeps both or neither. Trash entries
// themselves, when they expire, are deleted without one (they are the record of a removal).
//
// Run-loop thread only.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "../markers.h"
#include "kavrone/database.h"
#include "kavrone/log.h"
#include "kavrone/runloop.h"
#include "libolvane/class_setup.h"
#include "libolvane/host.h"
#include "libolvane/print_job.h"
#include "libolvane/service.h"
#include "libolvane/settings.h"
#include "libolvane/trash.h"
#include "master.h"

namespace server {

using kavrone::error_t;
namespace db = kavrone::database;

// A pending timed check: the loop's timer, ended with its owner.
struct master::pending_timer {
  kavrone::runloop::event* event = nullptr;
  pending_timer() = default;
  pending_timer(const pending_timer&) = delete;
  pending_timer& operator=(const pending_timer&) = delete;
  ~pending_timer() {
    if (event != nullptr) kavrone::runloop::shared().cancel(event);
  }
};

namespace {

constexpr auto offline = static_cast<std::int32_t>(error_t::offline);
constexpr std::int64_t ticks_per_minute = 600'000'000;

std::chrono::milliseconds delay_setting(std::string_view name, std::chrono::milliseconds fallback) {
  const std::uint64_t value = olvane::settings::positive_number(name, 0);
  // Past this the run loop's timers would overflow.
  if (value == 0 || value > 0x7fffffffffffULL) return fallback;
  return std::chrono::milliseconds(value);
}

std::int64_t now_ticks() {
  return std::chrono::time_point_cast<db::ticks>(std::chrono::system_clock::now()).time_since_epoch().count();
}

std::string type_text(const olvane::service& s) { return s.type.to_string(true); }

// "PC1,_olvane-agent._tcp.(42)"
std::string check_label(const olvane::service& s) {
  return s.name + "," + type_text(s) + "(" + std::to_string(s.oid) + ")";
}
// "PC1._olvane-agent._tcp. (42)"
std::string reaper_label(const olvane::service& s) {
  return s.name + "." + type_text(s) + " (" + std::to_string(s.oid) + ")";
}

std::optional<olvane::service> stored_service(std::uint64_t oid) {
  std::optional<olvane::service> found;
  olvane::service::find_by_oid(oid, [&](const olvane::service& s) { found = s; });
  return found;
}

// Every stored service whose agent is `agent`, read before any of them is written.
std::vector<olvane::service> services_of_agent(std::uint64_t agent) {
  std::vector<olvane::service> shared;
  olvane::object::for_each<olvane::service>([&](const olvane::service& s) {
    if (s.agent == agent) shared.push_back(s);
  });
  return shared;
}

error_t save_status(kavrone::promise<kavrone::any> saved) {
  error_t status = error_t::ok;
  saved.then([](kavrone::any&&) {}, [&status](std::error_code ec) { status = kavrone::to_error_t(ec); });
  return status;
}

}  // namespace

std::chrono::milliseconds master::agent_status_check_delay() {
  return delay_setting("OLVANE_AGENT_STATUS_CHECK_DELAY_MS", std::chrono::milliseconds(30'000));
}

std::chrono::milliseconds master::artifact_reaper_delay() {
  return delay_setting("OLVANE_ARTIFACT_REAPER_DELAY_MS", std::chrono::milliseconds(300'000));
}

error_t master::delete_with_trash(const std::function<error_t()>& deletes) {
  auto& manager = db::manager::instance();
  db::transaction tx(manager);
  if (!tx) return tx.error();
  if (const error_t e = deletes(); e != error_t::ok && e != error_t::not_exist) return e;
  if (const error_t e = deleted_rows_written(); e != error_t::ok) return e;
  return tx.commit();
}

// --- start-up tidies ------------------------------------------------------------------------

void master::tidy_hosts() {
  std::vector<olvane::host> hosts;
  olvane::object::for_each<olvane::host>([&](const olvane::host& h) { hosts.push_back(h); });
  for (auto& h : hosts) {
    KLOG_CAT(markers::master, "setting host % state from % to %", h.name(), h.state(), olvane::host::state_t::offline);
    if (h.state() != olvane::host::state_t::offline) h.set_state(olvane::host::state_t::offline);
    save_object(h, false).then([](kavrone::any&&) {}, [name = h.name()](std::error_code ec) {
      KLOG_ERROR("saving host % in tidy, status %", name, kavrone::to_error_t(ec));
    });
  }
}

void master::prune_masters() {
  const std::uint64_t own = oid();
  std::vector<olvane::service> spurious;
  olvane::service::select_by_type(olvane::service::master_type(), [&](const olvane::service& s) {
    KLOG_CAT(markers::master, "checking master, gestalt oid:%, oid from services:%", own, s.oid);
    if (s.oid != own) spurious.push_back(s);
  });
  for (const auto& s : spurious) {
    KLOG_ERROR("removing spurious master artifact in services: %", s.to_any());
    if (const error_t e = delete_with_trash([&] { return delete_row(olvane::service::table_name(), s.oid); });
        e != error_t::ok)
      KLOG_ERROR("deleting master artifact % failed, status %", s.oid, e);
  }
  m_master_service_listener = olvane::listen_create<olvane::service>([this](const olvane::service& created) {
    if (created.type != olvane::service::master_type() || created.oid == 0 || created.oid == oid()) return;
    KLOG_ERROR("removing spurious master artifact in services: %", created.to_any());
    // Not inside the delivery of the create event: the row's own transaction has ended, but
    // other listeners of this event have yet to see it.
    kavrone::runloop::shared().dispatch([this, doomed = created.oid] {
      const error_t e = delete_with_trash([&] { return delete_row(olvane::service::table_name(), doomed); });
      if (e != error_t::ok) KLOG_ERROR("deleting master artifact % failed, status %", doomed, e);
    });
  });
}

void master::tidy_services() {
  kavrone::runloop::shared().dispatch([this] {
    olvane::service::tidy([this](olvane::service& s) {
      if (const error_t e = save_status(save_object(s, true)); e != error_t::ok)
        KLOG_ERROR("saving service %,% in tidy, status %", s.name, type_text(s), e);
    });
  });
  tidy_trash();
  auto* timer = kavrone::runloop::shared().create(static_cast<std::uint64_t>(trash_tidy_period.count()));
  if (timer != nullptr) kavrone::runloop::shared().schedule(timer, [this](kavrone::runloop::event*) { tidy_trash(); });
}

void master::tidy_trash() {
  KLOG_CAT(markers::garbage, "tidying trash...");
  const std::int64_t now = now_ticks();
  const std::int64_t cutoff = now - trash_max_age.count() * ticks_per_minute;
  std::vector<olvane::trash> expired;
  olvane::object::for_each<olvane::trash>([&](const olvane::trash& t) {
    const std::int64_t created = t.created.time_since_epoch().count();
    if (markers::garbage.enabled()) {
      const std::int64_t minutes = (now - created) / ticks_per_minute;
      KLOG_CAT(markers::garbage, "trash (%:%) age % hours, % minutes", t.type, t.oid, minutes / 60, minutes % 60);
    }
    if (created < cutoff) expired.push_back(t);
  });
  if (expired.empty()) return;
  auto& manager = db::manager::instance();
  db::transaction tx(manager);
  for (const auto& t : expired) {
    KLOG_CAT(markers::garbage, "deleting trash (%:%)", t.type, t.oid);
    const error_t e = delete_row(olvane::trash::table_name(), t.oid);
    if (e != error_t::ok && e != error_t::not_exist) KLOG_ERROR("deleting trash % failed, status %", t.oid, e);
  }
  if (tx && tx.commit() != error_t::ok) KLOG_ERROR("deleting old trash failed: %", tx.error());
}

void master::tidy_jobs() {
  KLOG_CAT(markers::master, "tidying jobs...");
  const error_t e = delete_with_trash([] {
    const olvane::query_result r = olvane::print::job::delete_older_than(job_max_age.count());
    return r.error;
  });
  if (e != error_t::ok) KLOG_ERROR("tidying jobs failed, status %", e);
}

void master::setup_recurring_tasks() {
  KLOG_CAT(markers::master, "setting up recurring tasks");
  auto* timer = kavrone::runloop::shared().create(static_cast<std::uint64_t>(job_tidy_period.count()));
  if (timer != nullptr) kavrone::runloop::shared().schedule(timer, [this](kavrone::runloop::event*) { tidy_jobs(); });
}

// --- timed checks ---------------------------------------------------------------------------

void master::schedule_agent_status_check(const olvane::service& agent) {
  const std::string label = check_label(agent);
  if (agent.type != olvane::service::agent_type()) {
    KLOG_ERROR("not an agent: %", label);
    return;
  }
  if (agent.status == 0) {
    KLOG_ERROR("scheduling status check for agent % is inappropriate, status %", label, agent.status);
    return;
  }
  cancel_agent_status_check(agent.oid);
  auto pending = std::make_shared<pending_timer>();
  auto& loop = kavrone::runloop::shared();
  pending->event = loop.create(static_cast<std::uint64_t>(agent_status_check_delay().count()));
  if (pending->event == nullptr) return;
  KLOG_CAT(markers::master, "starting status check timer for %", label);
  loop.schedule(pending->event, [this, oid = agent.oid](kavrone::runloop::event*) {
    cancel_agent_status_check(oid);
    const auto current = stored_service(oid);
    if (!current || current->type != olvane::service::agent_type() || current->status == 0) return;
    for (auto& s : services_of_agent(oid)) {
      s.set_status(offline);
      KLOG_CAT(markers::master, "setting service %,% (agent %) to offline", s.name, type_text(s), oid);
      save_object(s, false).then([](kavrone::any&&) {}, [name = s.name, type = type_text(s)](std::error_code ec) {
        KLOG_ERROR("save object failed for service %,%, status %", name, type, kavrone::to_error_t(ec));
      });
    }
  });
  m_agent_status_checks[agent.oid] = std::move(pending);
}

void master::cancel_agent_status_check(std::uint64_t oid) {
  const auto found = m_agent_status_checks.find(oid);
  if (found == m_agent_status_checks.end()) return;
  KLOG_CAT(markers::master, " cancelling agent status check for agent %", oid);
  // The timer may be the one running this: the loop keeps its record until a later turn.
  m_agent_status_checks.erase(found);
}

void master::schedule_artifact_reaper(const olvane::service& artifact) {
  const std::string label = reaper_label(artifact);
  const bool is_agent = artifact.type == olvane::service::agent_type();
  const bool is_repeater = artifact.type == olvane::service::repeater_type();
  if (!is_agent && !is_repeater) {
    KLOG_ERROR("not an artifact: %", label);
    return;
  }
  if (artifact.status == 0) {
    KLOG_ERROR("scheduling reaper for artifact % is inappropriate, status %", label, artifact.status);
    return;
  }
  cancel_artifact_reaper(artifact.oid);
  auto pending = std::make_shared<pending_timer>();
  auto& loop = kavrone::runloop::shared();
  pending->event = loop.create(static_cast<std::uint64_t>(artifact_reaper_delay().count()));
  if (pending->event == nullptr) return;
  KLOG_CAT(markers::master, "starting reaper timer for %", label);
  loop.schedule(pending->event, [this, oid = artifact.oid, label, is_agent, is_repeater,
                                 name = artifact.name](kavrone::runloop::event*) {
    cancel_artifact_reaper(oid);
    const auto current = stored_service(oid);
    if (!current || current->status == 0)
      KLOG_CAT(markers::master, "artifact % is %: nothing to reap", label, current ? "back" : "gone");
    if (current && current->status != 0) {
      KLOG_CAT(markers::master, "reaping inactive artifact %", label);
      std::vector<olvane::service> disowned;
      const error_t e = delete_with_trash([&]() -> error_t {
        if (const error_t deleted = delete_row(olvane::service::table_name(), oid); deleted != error_t::ok)
          return deleted;
        if (!is_agent) return error_t::ok;
        // The agent's services change in the same transaction as its removal: no client
        // sees them owned by an agent that no longer exists.
        for (auto& s : services_of_agent(oid)) {
          KLOG_CAT(markers::master, "inactive agent (%) disowning service %,%(%)", label, s.name, type_text(s), s.oid);
          s.set_status(offline);
          if (s.agent != 0) {
            s.agent = 0;
            s.changed = true;
          }
          if (const error_t saved = save_status(save_object(s, false)); saved != error_t::ok) {
            KLOG_ERROR("save object failed for service %,%(%), status %", s.name, type_text(s), s.oid, saved);
            return saved;
          }
        }
        return error_t::ok;
      });
      if (e != error_t::ok) KLOG_ERROR("reaping artifact % failed, status %", label, e);
    }
    if (!is_repeater) return;
    // The name matches only itself: "%" or "_" in a repeater's name are no wildcards.
    std::optional<olvane::service> legacy;
    olvane::service::select_by_name_and_type(name, olvane::service::legacy_type(),
                                             [&](const olvane::service& s) { legacy = s; });
    if (!legacy || legacy->name != name || legacy->status == 0) return;
    KLOG_CAT(markers::master, "reaping inactive artifact %", reaper_label(*legacy));
    const error_t e =
        delete_with_trash([&] { return delete_row(olvane::service::table_name(), legacy->oid); });
    if (e != error_t::ok) KLOG_ERROR("reaping legacy service % failed, status %", legacy->oid, e);
  });
  m_artifact_reapers[artifact.oid] = std::move(pending);
}

void master::cancel_artifact_reaper(std::uint64_t oid) {
  const auto found = m_artifact_reapers.find(oid);
  if (found == m_artifact_reapers.end()) return;
  KLOG_CAT(markers::master, " cancelling artifact reaper for artifact %", oid);
  m_artifact_reapers.erase(found);
}

// --- what starts them ----------------------------------------------------------------------

void master::artifact_is_ready() {
  daemon::artifact_is_ready();
  std::vector<olvane::service> agents;
  olvane::service::select_by_type(olvane::service::agent_type(), [&](const olvane::service& s) {
    if (s.status != 0) agents.push_back(s);
  });
  for (const auto& s : agents) {
    schedule_artifact_reaper(s);
    schedule_agent_status_check(s);
  }
  std::vector<olvane::service> repeaters;
  olvane::service::select_by_type(olvane::service::repeater_type(), [&](const olvane::service& s) {
    if (s.status != 0) repeaters.push_back(s);
  });
  for (const auto& s : repeaters) schedule_artifact_reaper(s);
}

void master::service_was_updated(const olvane::service& previous, const olvane::service& current) {
  daemon::service_was_updated(previous, current);
  KLOG_CAT(markers::master, "%.%", current.name, type_text(current));
  const bool agent = current.type == olvane::service::agent_type();
  if (!agent && current.type != olvane::service::repeater_type()) return;
  if (previous.status != 0 || current.status != offline) return;
  // Each starts afresh: a timer already pending for the service is cancelled first.
  schedule_artifact_reaper(current);
  if (agent) schedule_agent_status_check(current);
}

}  // namespace server
