// The master's housekeeping: the start-up tidies (hosts and other roles' services offline,
// stray master services, old trash and print jobs), their recurring timers, and the timed
// checks that take an agent's or repeater's services offline and finally remove its
// service when the role stays away.
//
// Every row deleted here goes in one transaction with the trash entry of its deletion, so
// that a client's next sync hears of it and a crash keeps both or neither. Trash entries
// themselves, when they expire, are deleted without one (they are the record of a removal).
//
// Writes that come in batches (the start-up tidies, the timed checks of one loop turn) share
// one transaction, since a commit per row costs a disk flush each; every row's writes sit in
// a savepoint of their own, so that one failing save or reap is undone alone while the rest
// of the batch commits. Change events and the listeners of the rows hear of them after the
// commit only.
//
// Run-loop thread only.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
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
#include "tag_manager.h"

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

// The service table as the timed checks of one loop turn see it: read once, then kept in
// step with what the checks themselves write, so that each check finds the rows as a read
// of its own would (nothing else writes while they run: they run in one task).
struct master::service_index {
  std::unordered_map<std::uint64_t, olvane::service> rows;
  // The oids of each agent's services, in table order; a row whose agent has changed since
  // is skipped when read.
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> members;

  service_index() {
    const olvane::query_result r = olvane::object::for_each<olvane::service>([this](olvane::service& s) {
      if (s.agent != 0) members[s.agent].push_back(s.oid);
      const std::uint64_t oid = s.oid;
      rows.emplace(oid, std::move(s));
    });
    if (r.error != error_t::ok) KLOG_ERROR("reading the services for the timed checks failed, status %", r.error);
  }

  const olvane::service* find(std::uint64_t oid) const {
    const auto found = rows.find(oid);
    return found == rows.end() ? nullptr : &found->second;
  }
  // Copies of the stored services whose agent is `agent`, read before any of them is written.
  std::vector<olvane::service> services_of_agent(std::uint64_t agent) const {
    std::vector<olvane::service> shared;
    const auto found = members.find(agent);
    if (found == members.end()) return shared;
    for (const std::uint64_t oid : found->second) {
      const olvane::service* s = find(oid);
      if (s != nullptr && s->agent == agent) shared.push_back(*s);
    }
    return shared;
  }
  // A row as written; its agent's list is left as it was (read skips a row that moved).
  void saved(const olvane::service& s) {
    const auto before = rows.find(s.oid);
    if (s.agent != 0 && (before == rows.end() || before->second.agent != s.agent)) members[s.agent].push_back(s.oid);
    rows.insert_or_assign(s.oid, s);
  }
  void deleted(std::uint64_t oid) {
    rows.erase(oid);
    members.erase(oid);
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
  const auto written = [&]() -> error_t {
    if (const error_t e = deletes(); e != error_t::ok && e != error_t::not_exist) return e;
    return deleted_rows_written();
  };
  auto& manager = db::manager::instance();
  if (manager.in_transaction()) return batch_step(written);
  db::transaction tx(manager);
  if (!tx) return tx.error();
  if (const error_t e = written(); e != error_t::ok) return e;
  return tx.commit();
}

error_t master::in_batch(std::string_view what, const std::function<void()>& steps) {
  auto& manager = db::manager::instance();
  db::transaction tx(manager);
  // Without a transaction of its own each step commits on its own.
  if (!tx) KLOG_ERROR("no transaction for %, status %: each write commits alone", what, tx.error());
  steps();
  return tx ? tx.commit() : error_t::ok;
}

error_t master::batch_step(const std::function<error_t()>& step) {
  auto& manager = db::manager::instance();
  if (!manager.in_transaction()) return step();
  const std::size_t queued = m_pending_trash.size();
  error_t e = error_t::ok;
  {
    db::savepoint sp(manager);
    if (!sp) return sp.error();
    e = step();
    if (e == error_t::ok) e = sp.release();
  }
  // The rows whose trash entries these were are back: their entries must not be written by
  // the next delete of the batch.
  if (e != error_t::ok && m_pending_trash.size() > queued)
    m_pending_trash.erase(m_pending_trash.begin() + static_cast<std::ptrdiff_t>(queued), m_pending_trash.end());
  return e;
}

// --- start-up tidies ------------------------------------------------------------------------

void master::tidy_hosts() {
  std::vector<olvane::host> hosts;
  olvane::object::for_each<olvane::host>([&](olvane::host& h) { hosts.push_back(std::move(h)); });
  const error_t committed = in_batch("the host tidy", [&] {
    for (auto& h : hosts) {
      KLOG_CAT(markers::master, "setting host % state from % to %", h.name(), h.state(),
               olvane::host::state_t::offline);
      if (h.state() != olvane::host::state_t::offline) h.set_state(olvane::host::state_t::offline);
      if (const error_t e = batch_step([&] { return save_status(save_object(h, false)); }); e != error_t::ok)
        KLOG_ERROR("saving host % in tidy, status %", h.name(), e);
    }
  });
  if (committed != error_t::ok) KLOG_ERROR("committing the host tidy failed, status %", committed);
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
    const error_t committed = in_batch("the service tidy", [this] {
      olvane::service::tidy([this](olvane::service& s) {
        if (const error_t e = batch_step([&] { return save_status(save_object(s, true)); }); e != error_t::ok)
          KLOG_ERROR("saving service %,% in tidy, status %", s.name, type_text(s), e);
      });
    });
    if (committed != error_t::ok) KLOG_ERROR("committing the service tidy failed, status %", committed);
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
  olvane::object::for_each<olvane::trash>([&](olvane::trash& t) {
    const std::int64_t created = t.created.time_since_epoch().count();
    if (markers::garbage.enabled()) {
      const std::int64_t minutes = (now - created) / ticks_per_minute;
      KLOG_CAT(markers::garbage, "trash (%:%) age % hours, % minutes", t.type, t.oid, minutes / 60, minutes % 60);
    }
    if (created < cutoff) expired.push_back(std::move(t));
  });
  if (expired.empty()) return;
  const error_t committed = in_batch("the trash tidy", [&] {
    for (const auto& t : expired) {
      KLOG_CAT(markers::garbage, "deleting trash (%:%)", t.type, t.oid);
      const error_t e = batch_step([&] {
        const error_t deleted = delete_row(olvane::trash::table_name(), t.oid);
        return deleted == error_t::not_exist ? error_t::ok : deleted;
      });
      if (e != error_t::ok) KLOG_ERROR("deleting trash % failed, status %", t.oid, e);
    }
  });
  if (committed != error_t::ok) KLOG_ERROR("deleting old trash failed: %", committed);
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
    fire_check([this, oid](service_index& services) {
      const olvane::service* current = services.find(oid);
      if (current == nullptr || current->type != olvane::service::agent_type() || current->status == 0) return;
      for (auto& s : services.services_of_agent(oid)) {
        s.set_status(offline);
        KLOG_CAT(markers::master, "setting service %,% (agent %) to offline", s.name, type_text(s), oid);
        if (const error_t e = batch_step([&] { return save_status(save_object(s, false)); }); e != error_t::ok) {
          KLOG_ERROR("save object failed for service %,%, status %", s.name, type_text(s), e);
          continue;
        }
        services.saved(s);
      }
    });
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
    fire_check([this, oid, label, is_agent, is_repeater, name](service_index& services) {
      const olvane::service* current = services.find(oid);
      if (current == nullptr || current->status == 0)
        KLOG_CAT(markers::master, "artifact % is %: nothing to reap", label, current != nullptr ? "back" : "gone");
      if (current != nullptr && current->status != 0) {
        KLOG_CAT(markers::master, "reaping inactive artifact %", label);
        std::vector<olvane::service> disowned;
        const error_t e = delete_with_trash([&]() -> error_t {
          if (const error_t deleted = delete_row(olvane::service::table_name(), oid); deleted != error_t::ok)
            return deleted;
          if (!is_agent) return error_t::ok;
          // The agent's services change in the same transaction as its removal: no client
          // sees them owned by an agent that no longer exists.
          for (auto& s : services.services_of_agent(oid)) {
            KLOG_CAT(markers::master, "inactive agent (%) disowning service %,%(%)", label, s.name, type_text(s),
                     s.oid);
            s.set_status(offline);
            if (s.agent != 0) {
              s.agent = 0;
              s.changed = true;
            }
            if (const error_t saved = save_status(save_object(s, false)); saved != error_t::ok) {
              KLOG_ERROR("save object failed for service %,%(%), status %", s.name, type_text(s), s.oid, saved);
              return saved;
            }
            disowned.push_back(s);
          }
          return error_t::ok;
        });
        if (e != error_t::ok) {
          KLOG_ERROR("reaping artifact % failed, status %", label, e);
        } else {
          // Only what committed: a rolled-back reap leaves the rows as they were read.
          services.deleted(oid);
          for (const auto& s : disowned) services.saved(s);
        }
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
      if (e != error_t::ok) {
        KLOG_ERROR("reaping legacy service % failed, status %", legacy->oid, e);
      } else {
        services.deleted(legacy->oid);
      }
    });
  });
  m_artifact_reapers[artifact.oid] = std::move(pending);
}

void master::cancel_artifact_reaper(std::uint64_t oid) {
  const auto found = m_artifact_reapers.find(oid);
  if (found == m_artifact_reapers.end()) return;
  KLOG_CAT(markers::master, " cancelling artifact reaper for artifact %", oid);
  m_artifact_reapers.erase(found);
}

// Timers that come due together fire in one turn of the loop (a master start schedules one
// per role service): each used to read the whole service table for itself, which made a
// start with many agents quadratic. The first to fire queues one task, which the loop runs
// after every timer of the turn.
void master::fire_check(std::function<void(service_index&)> check) {
  if (m_fired_checks.empty()) kavrone::runloop::shared().dispatch([this] { run_fired_checks(); });
  m_fired_checks.push_back(std::move(check));
}

void master::run_fired_checks() {
  const std::vector<std::function<void(service_index&)>> fired = std::move(m_fired_checks);
  m_fired_checks.clear();
  if (fired.empty()) return;
  const batch_page_cache cache(fired.size());
  const error_t committed = in_batch("the timed checks", [&] {
    service_index services;
    for (const auto& check : fired) check(services);
  });
  // The rows stay as they were: the services keep their status, the artifacts stay.
  if (committed != error_t::ok)
    KLOG_ERROR("committing % timed checks failed, status %: none of their writes was kept", fired.size(), committed);
}

// --- what starts them ----------------------------------------------------------------------

void master::service_was_updated(const olvane::service& previous, const olvane::service& current) {
  daemon::service_was_updated(previous, current);
  KLOG_CAT(markers::master, "%.%", current.name, type_text(current));
  follow_repeater(&previous, current);
  const bool agent = current.type == olvane::service::agent_type();
  if (!agent && current.type != olvane::service::repeater_type()) return;
  if (previous.status != 0 || current.status != offline) return;
  // Each starts afresh: a timer already pending for the service is cancelled first.
  schedule_artifact_reaper(current);
  if (agent) schedule_agent_status_check(current);
}

}  // namespace server
