#pragma once
// Waiting until the local database holds an object in a given state: a role that asked the
// master for a creation or an update waits until synchronisation has brought it home.
//
//   olvane::await_create<job>(oid, 10000,
//       [](const job& j) { ... },                 // at most once
//       [](kavrone::error_t e) { ... });          // timeout, or database_error
//
// Each wait ends exactly once: by its success callable or by its failure callable. A wait
// that cannot end at once holds one timer and one listener on T's channel until it ends.
// Runs on the run-loop thread; both callables run there.

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "kavrone/error.h"
#include "kavrone/log.h"
#include "kavrone/runloop.h"
#include "libolvane/class_setup.h"
#include "libolvane/object.h"

namespace olvane {

namespace detail {

// The part of a pending wait that outlives the call: the timer's callback owns it, the
// listener refers to it weakly.
template <class Listener>
struct pending_wait {
  bool done = false;
  kavrone::runloop::event* timer = nullptr;
  std::shared_ptr<Listener> listener;

  // Ends the wait: no later event or tick reaches it. The timer is cancelled from a task so
  // that its callback is never released while it runs.
  bool finish() {
    if (done) return false;
    done = true;
    listener.reset();
    auto* t = timer;
    timer = nullptr;
    if (t) kavrone::runloop::shared().dispatch([t] { kavrone::runloop::shared().cancel(t); });
    return true;
  }
};

// Starts the time-out of `state`; `on_failure` receives timeout when it fires first.
template <class Listener>
void arm(const std::shared_ptr<pending_wait<Listener>>& state, std::uint64_t timeout_ms,
         std::function<void(kavrone::error_t)> on_failure) {
  auto& loop = kavrone::runloop::shared();
  state->timer = loop.create(timeout_ms == 0 ? 1 : timeout_ms);
  if (!state->timer) {
    state->finish();
    if (on_failure) on_failure(kavrone::error_t::internal_error);
    return;
  }
  loop.schedule(state->timer, [state, on_failure](kavrone::runloop::event*) {
    const auto keep = state;
    if (keep->finish() && on_failure) on_failure(kavrone::error_t::timeout);
  });
}

}  // namespace detail

// Calls `on_found` with the object of T under `oid` once it exists: at once when it is
// stored, else with the object of its create event. `on_failure` gets timeout when none came
// within `timeout_ms`, database_error (at once) when the lookup failed.
template <class T>
void await_create(std::uint64_t oid, std::uint64_t timeout_ms, std::function<void(const T&)> on_found,
                  std::function<void(kavrone::error_t)> on_failure) {
  bool found = false;
  const query_result looked = object::find<T>(oid, [&](const T& stored) {
    found = true;
    if (on_found) on_found(stored);
  });
  if (found) return;
  if (looked.failed()) {
    KLOG_ERROR("await_create of %(%) failed to read the database: %", T::table_name(), oid, looked.error);
    if (on_failure) on_failure(kavrone::error_t::database_error);
    return;
  }
  using listener_t = object_create_event_listener<T>;
  auto state = std::make_shared<detail::pending_wait<listener_t>>();
  std::weak_ptr<detail::pending_wait<listener_t>> weak = state;
  state->listener = listen_create<T>([weak, oid, on_found](const T& created) {
    if (created.oid != oid) return;
    const auto s = weak.lock();
    if (s && s->finish() && on_found) on_found(created);
  });
  detail::arm(state, timeout_ms, std::move(on_failure));
}

// Calls `on_update` with the object of T under `oid` once its modified_logical is `target`
// or later: at once when the stored row is, else with the current object of the first
// update event that is. `on_error` gets not_exist (at once) when no such row is stored,
// database_error (at once) when the lookup failed, timeout when no update came in time.
template <class T>
void await_update(std::uint64_t oid, std::uint64_t target, std::uint64_t timeout_ms,
                  std::function<void(const T&)> on_update, std::function<void(kavrone::error_t)> on_error) {
  bool reached = false;
  const query_result looked = object::find<T>(oid, [&](const T& stored) {
    if (stored.modified_logical < target) return;
    reached = true;
    if (on_update) on_update(stored);
  });
  if (reached) return;
  if (looked.failed()) {
    KLOG_ERROR("await_update of %(%) failed to read the database: %", T::table_name(), oid, looked.error);
    if (on_error) on_error(kavrone::error_t::database_error);
    return;
  }
  if (!looked) {
    KLOG_ERROR("target of await_update %(%) doesn't exist", T::table_name(), oid);
    if (on_error) on_error(kavrone::error_t::not_exist);
    return;
  }
  using listener_t = object_update_event_listener<T>;
  auto state = std::make_shared<detail::pending_wait<listener_t>>();
  std::weak_ptr<detail::pending_wait<listener_t>> weak = state;
  state->listener = listen_update<T>([weak, oid, target, on_update](const T&, const T& current) {
    if (current.oid != oid || current.modified_logical < target) return;
    const auto s = weak.lock();
    if (s && s->finish() && on_update) on_update(current);
  });
  detail::arm(state, timeout_ms, std::move(on_error));
}

}  // namespace olvane
