// Printer discovery: the print providers of this machine are asked for their printers, and
// each reported printer is kept as one _ipp._tcp. service at the master. A run creates the
// services of new printers, updates the known ones that changed, and marks offline the ones
// no provider reported. Runs come one at a time; what is asked for during a run is answered
// by one run after it.

#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "agent/service_fields.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/machine.h"
#include "kavrone/multi_result_holder.h"
#include "kavrone/notification.h"
#include "libolvane/expression.h"
#include "libolvane/settings.h"
#include "libolvane/tag.h"
#include "libolvane/vocabulary.h"
#include "markers.h"

namespace server {

namespace {

using kavrone::error_t;
using run_holder = std::shared_ptr<kavrone::multi_result_holder<error_t>>;

constexpr std::int32_t offline_status = static_cast<std::int32_t>(error_t::offline);
constexpr const char* printer_change_event = "machine_printer_change_event";

const dns::dname& printer_type() { return olvane::service::airprint_type(); }
std::string type_text() { return printer_type().to_string(true); }

// Codes are logged as the numbers the providers and the master use.
std::int32_t code_of(error_t e) { return static_cast<std::int32_t>(e); }

std::int32_t status_of(const ipp::printer& p) {
  return (p.reasons & ipp::printer::offline) != 0 ? offline_status : 0;
}

using agent_fields::claim;
using agent_fields::stored_service;
using agent_fields::unknown_location;

}  // namespace

// What a run keeps until its end: the stored printers not reported yet, each with the name
// of its printer read once (every reported printer is matched against all of them), and the
// completions its end answers.
struct agent::discovery_state {
  struct remaining_printer {
    olvane::service service;
    std::string printer_name;
    bool reported = false;
  };
  std::vector<remaining_printer> remaining;
  // The entries not reported yet, by printer name, in the order of the list: a provider's
  // printers are matched in constant time, not by a pass over every stored printer.
  std::unordered_map<std::string, std::deque<std::size_t>> unreported;
  std::vector<discovery_completion> completions;
};

// A participant's reference to the run: every provider run and every write of a printer
// holds one; when the last goes, the holder's final step is the run's end.
struct agent::discovery_run {
  std::shared_ptr<discovery_state> state;
  run_holder holder;
};

std::uint64_t agent::printer_discovery_period_ms() {
  return olvane::settings::positive_number("OLVANE_PRINTER_DISCOVERY_PERIOD_MS", 600000);
}

bool agent::is_on_this_machine(const olvane::service& s) { return s.is_on_machine(kavrone::machine::self()); }

bool agent::is_managed_here(const olvane::service& s) {
  // An orphaned printer (agent 0) is only this machine's to take over: another machine's is
  // its own agent's once that agent runs again.
  if (s.agent == 0) return is_on_this_machine(s);
  const std::uint64_t own = discovery_oid();
  return own != 0 && s.agent == own;
}

// --- the timer and the spooler's event ------------------------------------------------------

void agent::setup_printer_discovery() {
  if (discovery_timer_) return;
  KLOG_CAT(markers::agent, "setting up printer discovery timer");
  discovery_timer_ = kavrone::runloop::shared().create(printer_discovery_period_ms());
  schedule_printer_discovery_timer();
  const std::uint64_t generation = ++discovery_generation_;
  std::weak_ptr<int> alive = life_;
  kavrone::notification::shared().subscribe(
      kavrone::notification::local_resource(), 0, printer_change_event,
      [this, alive](const kavrone::any&) {
        if (alive.expired()) return false;
        KLOG_CAT(markers::agent, "printer config has changed");
        discover_printers({});
        return true;
      },
      [this, alive, generation](kavrone::scoped_operation handle) {
        // A teardown (or a teardown and a new set-up) came first: this handle ends here.
        if (alive.expired() || generation != discovery_generation_ || !discovery_timer_) return;
        printer_change_subscription_ = std::move(handle);
      });
}

void agent::schedule_printer_discovery_timer() {
  KLOG_CAT(markers::agent, "scheduling printer discovery timer");
  if (!discovery_timer_) return;
  std::weak_ptr<int> alive = life_;
  kavrone::runloop::shared().schedule(discovery_timer_, printer_discovery_period_ms(),
                                      [this, alive](kavrone::runloop::event* ev) {
                                        if (alive.expired()) {
                                          kavrone::runloop::shared().cancel(ev);
                                          return;
                                        }
                                        discover_printers({});
                                      });
}

void agent::reset_printer_discovery_timer() {
  KLOG_CAT(markers::agent, "resetting printer discovery timer");
  if (discovery_timer_) kavrone::runloop::shared().suspend(discovery_timer_);
  schedule_printer_discovery_timer();
}

void agent::teardown_printer_discovery() {
  ++discovery_generation_;
  printer_change_subscription_ = kavrone::scoped_operation();
  if (!discovery_timer_) return;
  kavrone::runloop::shared().cancel(discovery_timer_);
  discovery_timer_ = nullptr;
}

// --- runs -----------------------------------------------------------------------------------

void agent::discover_printers(discovery_completion completion) {
  // The timer-driven run comes a whole period after the last request of any kind.
  reset_printer_discovery_timer();
  if (demo_option().is_set()) {
    if (completion) completion(error_t::ok);
    return;
  }
  if (discovery_running_) {
    // Two runs over the same stored rows would each create what the other creates.
    discovery_waiting_.push_back(std::move(completion));
    return;
  }
  std::vector<discovery_completion> completions;
  completions.push_back(std::move(completion));
  start_discovery_run(std::move(completions));
}

std::uint64_t agent::discovery_oid() {
  if (discovery_running_ && run_oid_ != 0) return run_oid_;
  return oid();
}

olvane::host agent::discovery_host() {
  if (discovery_running_ && run_host_) return *run_host_;
  return own_host();
}

void agent::start_discovery_run(std::vector<discovery_completion> completions) {
  discovery_running_ = true;
  run_oid_ = oid();
  run_host_ = own_host();
  KLOG_CAT(markers::agent, "starting printer discovery...");
  auto state = std::make_shared<discovery_state>();
  state->completions = std::move(completions);
  std::weak_ptr<int> alive = life_;
  auto run = std::make_shared<discovery_run>();
  run->state = state;
  // The run's end comes from the release of the last reference, which may be inside a
  // launcher's or a reply's clean-up: it goes on from the loop instead.
  run->holder = kavrone::multi_result_holder<error_t>::make(error_t::ok, [this, alive, state](error_t) {
    kavrone::runloop::shared().dispatch([this, alive, state] {
      if (!alive.expired()) end_discovery_run(state);
    });
  });

  olvane::service::select_by_type(printer_type(), [&state](const olvane::service& s) {
    KLOG_CAT(markers::agent, "pushing back %", s.name);
    if (is_vesper_queue(s)) return;
    // The name as the stored printer reads it, without reading the rest of it.
    std::string name = s["printer"]["name"].to_string();
    state->unreported[name].push_back(state->remaining.size());
    state->remaining.push_back({s, std::move(name)});
  });

  std::vector<olvane::service> providers;
  olvane::service::for_each_of_type_on_machine(print_provider_type(), kavrone::machine::self(),
                                               [&providers](const olvane::service& s) { providers.push_back(s); });
  for (const olvane::service& provider : providers) {
    const print_plugin definition = print_plugin::from_any(provider["plugin"]);
    // A provider without the command has no printers to tell: those it told before go offline.
    if (definition.lookup_printers.empty()) continue;
    discover_printers(provider, definition.name, run);
  }
  // The run's own reference: with no provider asked, this is the last one.
  run.reset();
}

void agent::discover_printers(const olvane::service& provider, const std::string& definition_name,
                              const std::shared_ptr<discovery_run>& run) {
  KLOG_CAT(markers::agent, "starting up printer discovery for % plugin", definition_name);
  // The end lets go of the run even if the launcher keeps its callbacks afterwards.
  auto held = std::make_shared<std::shared_ptr<discovery_run>>(run);
  run_plugin_command(
      provider, "lookup_printers", {}, nullptr,
      [this, held, definition_name](const kavrone::any& value) {
        if (*held) discovered_printer(value, definition_name, *held);
      },
      [held, definition_name](std::int32_t status) {
        KLOG_CAT(markers::agent, "finished printer discovery for plugin % (%)", definition_name, status);
        if (*held && status != 0) (*held)->holder->set(static_cast<error_t>(status));
        held->reset();
      });
}

void agent::sanitize_printer_markers(kavrone::any& value) {
  if (!value.is_object() || std::as_const(value)["markers"].is_null()) return;
  value["markers"].sanitize();
}

agent::provider_printer agent::read_provider_printer(const kavrone::any& value, const std::string& definition_name) {
  provider_printer p(value);
  const kavrone::any& named = value.is_object() ? value["provider"] : kavrone::any::null();
  p.provider = named.is_string() && !named.text().empty() ? std::string(named.text()) : definition_name;
  return p;
}

void agent::discovered_printer(kavrone::any value, const std::string& definition_name,
                               const std::shared_ptr<discovery_run>& run) {
  sanitize_printer_markers(value);
  KLOG_CAT(markers::agent, "read % from % plugin", kavrone::json::deflate(value), definition_name);
  const provider_printer p = read_provider_printer(value, definition_name);
  auto& state = *run->state;
  const auto named = state.unreported.find(p.name);
  if (named == state.unreported.end() || named->second.empty()) {
    const std::string name = p.name;
    create_printer(p, [run, name](error_t status, const std::uint64_t&, const std::uint64_t&) {
      if (status == error_t::ok) return;
      KLOG_ERROR("create_printer(%) failed (%)", name, code_of(status));
      run->holder->set(status);
    });
    return;
  }
  auto& match = state.remaining[named->second.front()];
  if (!is_managed_here(match.service)) {
    KLOG_CAT(markers::agent, "ignoring %.% because it's being managed by agent %", match.service.name,
             match.service.type.to_string(true), match.service.agent);
    return;
  }
  // The row as it is now: what changed since the run read it (an acl, a flag) stays.
  olvane::service current = stored_service(match.service.oid).value_or(match.service);
  match.reported = true;
  named->second.pop_front();
  const std::string name = current.name;
  maybe_update_printer(current, p, [run, name](error_t status, const std::uint64_t&, const std::uint64_t&) {
    if (status == error_t::ok) return;
    KLOG_ERROR("maybe_update_printer(%) failed: %", name, code_of(status));
    run->holder->set(status);
  });
}

void agent::end_discovery_run(const std::shared_ptr<discovery_state>& state) {
  std::weak_ptr<int> alive = life_;
  auto writes = kavrone::multi_result_holder<error_t>::make(error_t::ok, [this, alive, state](error_t status) {
    kavrone::runloop::shared().dispatch([this, alive, state, status] {
      if (!alive.expired()) finish_discovery_request(state, status);
    });
  });
  for (const auto& r : state->remaining) {
    if (r.reported) continue;
    // Read again: an offline printer is not written again, and one another agent took
    // meanwhile is no longer ours.
    const std::optional<olvane::service> current = stored_service(r.service.oid);
    if (!current || current->status == offline_status || !is_managed_here(*current)) continue;
    olvane::expression precondition;
    olvane::expression mutator;
    // Only the status: whatever else changed since the run read the row stays.
    update_object(current->to_any(), precondition.key("status").differs(kavrone::any(offline_status)),
                  mutator.key("status").assign(offline_status),
                  [writes](error_t status, const std::uint64_t&, const std::uint64_t&) {
                    // Refused because it is offline already: nothing needed writing.
                    if (status != error_t::ok && status != error_t::update_conflict) writes->set(status);
                  });
  }
}

void agent::finish_discovery_request(const std::shared_ptr<discovery_state>& state, error_t status) {
  KLOG_CAT(markers::agent, "printer discovery task finished with status: %", code_of(status));
  discovery_running_ = false;
  run_oid_ = 0;
  run_host_.reset();
  // What waited gets one run; requests made by the completions below wait behind it.
  if (!discovery_waiting_.empty()) start_discovery_run(std::exchange(discovery_waiting_, {}));
  for (auto& completion : state->completions)
    if (completion) completion(status);
}

// --- the writes of one printer --------------------------------------------------------------

void agent::create_printer(const provider_printer& p, write_completion completion) {
  KLOG_CAT(markers::agent, "reserving service %.%...", p.name, type_text());
  reserve_object(olvane::service::table_name(), [this, p, completion = std::move(completion)](
                                                    error_t status, const std::uint64_t& reserved,
                                                    const std::uint64_t& clock) {
    if (status != error_t::ok) {
      KLOG_ERROR("unable to reserve object (%)", code_of(status));
      completion(status, reserved, clock);
      return;
    }
    olvane::service s(reserved, p.info, printer_type(), port(), discovery_host());
    s["printer"] = p.to_any();
    claim(s, discovery_oid());
    s.set_location(kavrone::machine::self().location());
    update_text_record(s, p);
    if (p.is_virtual()) {
      s.tags.set(olvane::tag_vocabulary::instance().add(olvane::tag::do_not_advertise().value).index);
      s.changed = true;
    }
    s.set_status(status_of(p));
    KLOG_CAT(markers::agent, "creating service %.%...", s.name, type_text());
    create_object(s.to_any(), completion);
  });
}

void agent::maybe_update_printer(const olvane::service& stored, provider_printer p, write_completion completion) {
  olvane::service copy = stored;
  claim(copy, discovery_oid());
  if (copy.port != port()) {
    copy.port = port();
    copy.changed = true;
  }
  copy.update_from_host(discovery_host());
  if (unknown_location(copy.location())) copy.set_location(kavrone::machine::self().location());
  copy.set_status(status_of(p));
  // The administrator's choices, never the provider's: read as the printer record reads
  // them, without building the rest of the stored record.
  const kavrone::any& before = std::as_const(copy)["printer"];
  const auto flag = [&before](const char* key) {
    const kavrone::any& v = before.is_object() ? before[key] : kavrone::any::null();
    return v.is_bool() && v.to_bool();
  };
  p.secure = flag("secure");
  p.strict = flag("strict");
  p.release = flag("release");
  update_text_record(copy, p);
  copy["printer"] = p.to_any();
  // Service equality leaves the status out: a printer coming back is a change too.
  if (copy == stored && copy.status == stored.status) {
    KLOG_CAT(markers::agent, "not updating because no changes were detected for %.%", copy.name, type_text());
    completion(error_t::ok, stored.oid, stored.modified_logical);
    return;
  }
  KLOG_CAT(markers::agent, "updating service for %.%...", copy.name, type_text());
  const kavrone::any record = copy.to_any();
  olvane::expression always;
  olvane::expression replace;
  update_object(record, always.constant(true), replace.assign(record), std::move(completion));
}

}  // namespace server
