// Starting a job at its print provider and following what the provider reports.
//
// The provider's start_job command prints the job's progress as JSON values; each value that
// changes the stored job is written to the master, and the first change that comes back by
// synchronisation answers the caller. Everything here runs on the run-loop thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "agent/job_fields.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/runloop.h"
#include "libolvane/await.h"
#include "libolvane/expression.h"
#include "markers.h"

namespace server {

namespace {

using kavrone::error_t;
using olvane::print::job;

// A stopped queue may hold a job for hours: the launcher's ten minutes would kill providers
// that are only waiting for the printer.
constexpr std::chrono::milliseconds follow_timeout = std::chrono::hours(24);
// How long a written change may take to come back by synchronisation.
constexpr std::uint64_t await_timeout_ms = 10000;

// Compact JSON of one value as the wire writer makes it; the writer takes only containers.
std::string json_of(const kavrone::any& value) {
  if (value.is_object() || value.is_array()) return kavrone::json::deflate(value);
  kavrone::any wrapped = kavrone::any::array();
  wrapped.push_back(value);
  const std::string text = kavrone::json::deflate(wrapped);
  return text.substr(1, text.size() - 2);
}

using member_writer = std::function<std::string(std::string_view key, const kavrone::any& value)>;

// An object's members in `order`, then any others. Providers written for the old system read
// the ticket by position, and the wire writer orders members by hash.
std::string json_in_order(const kavrone::any& object, const std::vector<std::string_view>& order,
                          const member_writer& write = nullptr) {
  if (!object.is_object()) return json_of(object);
  std::string out = "{";
  auto add = [&](std::string_view key, const kavrone::any& value) {
    if (out.size() > 1) out += ',';
    out += json_of(kavrone::any(std::string(key)));
    out += ':';
    out += write ? write(key, value) : json_of(value);
  };
  for (std::string_view key : order)
    if (object.is_member(key)) add(key, object[key]);
  for (const auto& [key, value] : object.members()) {
    bool listed = false;
    for (std::string_view k : order) listed = listed || k == key;
    if (!listed) add(key, value);
  }
  out += '}';
  return out;
}

const std::vector<std::string_view> margin_keys = {"left", "top", "right", "bottom"};

std::string margins_json(const kavrone::any& value) {
  if (!value.is_array()) return json_in_order(value, margin_keys);
  std::string out = "[";
  for (const kavrone::any& m : value) {
    if (out.size() > 1) out += ',';
    out += json_in_order(m, margin_keys);
  }
  out += ']';
  return out;
}

std::string media_json(const kavrone::any& value) {
  return json_in_order(value,
                       {"name", "klass", "type", "width", "height", "width_points", "height_points", "margins", "tag"},
                       [](std::string_view key, const kavrone::any& v) {
                         return key == "margins" ? margins_json(v) : json_of(v);
                       });
}

// The ticket as providers read it: its twelve keys in a fixed order.
std::string options_json(const ipp::job::options& options) {
  return json_in_order(options.deflate(),
                       {"name", "format", "print_quality", "first_page", "last_page", "bpp", "orientation", "side",
                        "copies", "fit_to_page", "media", "margins"},
                       [](std::string_view key, const kavrone::any& v) {
                         if (key == "media") return media_json(v);
                         if (key == "margins") return json_in_order(v, margin_keys);
                         return json_of(v);
                       });
}

std::string source_json(const olvane::print::source& from) {
  kavrone::any source = kavrone::any::object();
  source["user"] = from.user.to_any();
  source["address"] = from.address.to_string();
  return json_in_order(source, {"user", "address"});
}

// A value a provider printed that can stand for a job: an object with an IPP job state. Any
// other value read as a job would set the stored one to state 0 and an empty owner.
bool is_job_report(const kavrone::any& value) {
  if (!value.is_object()) return false;
  const kavrone::any& state = value["state"];
  if (!state.is_integer()) return false;
  const std::int64_t s = state.to_int64();
  return s >= static_cast<std::int64_t>(ipp::job::state_t::pending) &&
         s <= static_cast<std::int64_t>(ipp::job::state_t::completed);
}

// The stored job with what the provider reported: the IPP part's progress and name, and the
// report itself as the actual job. The id and resource stay the ones this system gave it.
job apply_report(const job& stored, const ipp::job& reported) {
  job copy = stored;
  const std::string name = job_fields::job_name(reported.name());
  if (copy.owner() != reported.owner()) copy.owner(reported.owner());
  if (copy.pages() != reported.pages()) copy.pages(reported.pages());
  if (copy.start_time() != reported.start_time()) copy.start_time(reported.start_time());
  if (copy.end_time() != reported.end_time()) copy.end_time(reported.end_time());
  if (copy.state() != reported.state()) copy.state(reported.state());
  if (copy.name() != name) copy.name(name);
  copy.actual = reported;
  if (!(copy == stored)) copy.changed = true;
  return copy;
}

}  // namespace

// One started job: the caller's reply, called once, and what the exit must wait for.
struct agent::job_follow {
  std::uint64_t oid = 0;
  agent::job_completion reply;
  bool answered = false;
  // False while the provider runs ahead of the job's making at the master (start_job_ahead):
  // its reports and its exit wait until the job made is named.
  bool bound = true;
  // No job was made for a provider started ahead: what it started is cancelled there, once,
  // as the job it was started on (its printer and provider).
  bool abandoned = false;
  bool cancel_sent = false;
  job abandoned_job;
  // Writes sent whose outcome has not answered yet: an exit right after its last report
  // leaves the answer to them, so that the caller hears the job as the provider left it.
  int writes = 0;
  std::optional<std::int32_t> exit_status;
  // Started before the created job came back by synchronisation (print_job starts it once the
  // master has it): reports wait for its row, queued in order, instead of finding none.
  bool row_pending = false;
  std::vector<kavrone::any> queued;
  // What each report sets off; it holds this state only weakly.
  std::function<void(const kavrone::any&)> process;

  void answer(error_t code, const job& j) {
    if (answered) return;
    answered = true;
    auto r = std::move(reply);
    reply = nullptr;
    if (r) r(code, j);
  }
  // The exit's answer: its status and the job as stored (a job the caller can name).
  void answer_exit() {
    if (answered || !bound || !exit_status || writes > 0 || !queued.empty()) return;
    answer(static_cast<error_t>(*exit_status), job_fields::stored(oid).value_or(job()));
  }
  void write_settled() {
    --writes;
    answer_exit();
  }
  // The provider did not run. Started ahead, it has nothing to cancel, and the caller hears
  // `code` as its exit once the job is made.
  void fail(error_t code) {
    if (!bound) {
      exit_status = static_cast<std::int32_t>(code);
      return;
    }
    answer(code, job());
  }
  // A refusal before anything started still answers on a later turn, as every other answer
  // does: callers set up what the reply needs after start_job returns.
  static void refuse(const std::shared_ptr<job_follow>& state, error_t code) {
    kavrone::runloop::shared().dispatch([state, code] { state->fail(code); });
  }
};

void agent::start_job(const print_plugin& plugin, const olvane::print::source& from, const provider_printer& dest,
                      const job& j, job_completion reply) {
  auto state = std::make_shared<job_follow>();
  state->oid = j.oid;
  state->reply = std::move(reply);
  follow_provider(plugin, from, dest, j, state);
}

agent::job_completion agent::start_job_ahead(const print_plugin& plugin, const olvane::print::source& from,
                                              const provider_printer& dest, const job& provisional,
                                              job_completion reply) {
  auto state = std::make_shared<job_follow>();
  state->bound = false;
  state->abandoned_job = provisional;
  auto made = std::make_shared<job>();
  // A refusal before the provider ran answers an empty job; the caller still gets the one made.
  state->reply = [reply = std::move(reply), made](error_t status, const job& current) {
    reply(status, current.oid != 0 ? current : *made);
  };
  follow_provider(plugin, from, dest, provisional, state);
  std::weak_ptr<int> alive = life_;
  return [alive, state, made](error_t status, const job& j) {
    if (alive.expired() || state->bound) return;
    state->bound = true;
    std::vector<kavrone::any> queued = std::move(state->queued);
    state->queued.clear();
    if (status != error_t::ok) {
      state->answered = true;
      state->reply = nullptr;
      state->abandoned = true;
      for (const kavrone::any& v : queued) state->process(v);
      return;
    }
    *made = j;
    state->oid = j.oid;
    state->row_pending = !job_fields::stored(j.oid).has_value();
    for (const kavrone::any& v : queued) state->process(v);
    state->answer_exit();
  };
}

void agent::follow_provider(const print_plugin& plugin, const olvane::print::source& from,
                            const provider_printer& dest, const job& j, const std::shared_ptr<job_follow>& state) {
  // Only a definition the agent holds itself runs: the plug-in may come from a service row.
  const kavrone::any* own = own_definition(print_provider_type(), plugin.to_any());
  if (!own) {
    job_follow::refuse(state, error_t::permission_denied);
    return;
  }
  const print_plugin definition = print_plugin::from_any(*own);
  const plugins::command& command = definition.start_job;
  if (command.empty()) {
    // No child, so no exit would ever answer.
    KLOG_ERROR("plugin % cannot start jobs", definition.name);
    job_follow::refuse(state, error_t::internal_error);
    return;
  }
  if (plugins::is_unsupported_program(command.path)) {
    KLOG_ERROR("cannot run %: PowerShell is not available on this platform", command.path);
    job_follow::refuse(state, error_t::not_configured);
    return;
  }
  const kavrone::path file = j.absolute_path(kavrone::path(spool()));
  if (file.empty()) {
    KLOG_ERROR("job % has no valid file name: %", j.oid, j.filename);
    job_follow::refuse(state, error_t::invalid_params);
    return;
  }

  std::vector<std::string> arguments = command.args;
  arguments.push_back(source_json(from));
  arguments.push_back(kavrone::json::deflate(dest.to_any()));
  arguments.push_back(options_json(j.options));
  arguments.push_back(file.string());

  if (state->bound) state->row_pending = !job_fields::stored(j.oid).has_value();
  std::weak_ptr<int> alive = life_;
  state->process = [this, alive, weak = std::weak_ptr<job_follow>(state)](const kavrone::any& value) {
    const std::shared_ptr<job_follow> state = weak.lock();
    if (!state || alive.expired()) return;
    if (!state->bound) {
      state->queued.push_back(value);
      return;
    }
    if (!is_job_report(value)) {
      KLOG_WARNING("skipping a report of job % that is not a job: %", state->oid, value);
      return;
    }
    if (state->abandoned) {
      // The job the provider took has none of ours: it is stopped there, and its reports go nowhere.
      if (state->cancel_sent) return;
      state->cancel_sent = true;
      job orphan = state->abandoned_job;
      orphan.actual = ipp::job(value);
      KLOG_WARNING("cancelling the provider's job %: no job was made for it", orphan.actual.resource());
      cancel_at_provider(orphan, [](error_t status) {
        if (status != error_t::ok) KLOG_ERROR("unable to cancel a provider's job that has no job here (%)", status);
      });
      return;
    }
    const std::uint64_t oid = state->oid;
    if (state->row_pending) {
      state->queued.push_back(value);
      if (state->queued.size() > 1) return;
      olvane::await_create<job>(
          oid, await_timeout_ms,
          [alive, state](const job&) {
            if (alive.expired()) return;
            state->row_pending = false;
            const std::vector<kavrone::any> queued = std::move(state->queued);
            state->queued.clear();
            for (const kavrone::any& v : queued) state->process(v);
            state->answer_exit();
          },
          [alive, state](error_t e) {
            if (alive.expired()) return;
            state->row_pending = false;
            state->queued.clear();
            state->answer(e, job());
            state->answer_exit();
          });
      return;
    }
    const ipp::job reported(value);
    KLOG_CAT(markers::agent, "%", value);
    const std::optional<job> stored = job_fields::stored(oid);
    if (!stored) {
      KLOG_ERROR("unable to lookup job %", oid);
      state->answer(error_t::internal_error, job());
      return;
    }
    const job updated = apply_report(*stored, reported);
    if (updated == *stored) {
      KLOG_CAT(markers::agent, "not updating job % because no changes were detected", oid);
      return;
    }
    KLOG_CAT(markers::agent, "updating job %...", oid);
    olvane::expression assign;
    ++state->writes;
    update_object(updated.to_any(), job_fields::not_final(), assign.assign(updated.to_any()),
                  [alive, state, old_job = stored->to_any(), new_job = value](error_t status, const std::uint64_t&,
                                                                              const std::uint64_t& clock) {
                    if (alive.expired()) return;
                    if (status != error_t::ok && status != error_t::update_conflict) {
                      KLOG_ERROR("update_object() failed (%), old job: %, new job: %", status, old_job, new_job);
                      state->answer(status, job());
                      state->write_settled();
                      return;
                    }
                    if (state->answered) {
                      state->write_settled();
                      return;
                    }
                    // A refused precondition answers with oid 0 and clock 0: the job is
                    // then already final at the master, and the stored row answers at once.
                    const std::uint64_t target = status == error_t::ok ? clock : 0;
                    olvane::await_update<job>(
                        state->oid, target, await_timeout_ms,
                        [state](const job& current) {
                          state->answer(error_t::ok, current);
                          state->write_settled();
                        },
                        [state](error_t e) {
                          state->answer(e, job());
                          state->write_settled();
                        });
                  });
  };
  maybe_get_file(j, [alive, state, command, working_directory = definition.working_directory,
                     arguments = std::move(arguments)](error_t fetched) mutable {
    if (alive.expired()) return;
    if (fetched != error_t::ok) {
      KLOG_ERROR("unable to get file");
      state->fail(fetched);
      return;
    }
    auto on_report = [state](const kavrone::any& value) { state->process(value); };
    auto on_exit = [alive, state](std::int32_t status) {
      if (alive.expired()) return;
      state->exit_status = status;
      state->answer_exit();
    };
    // The helper program is started ahead of the job and waits for it: the exec and its
    // loading are off the job's path. Plug-in programs know no such mode.
    if (command.path == helper::instance().program().string())
      helper::launch_ready(command.path, arguments, working_directory, std::move(on_report), std::move(on_exit),
                           follow_timeout);
    else
      helper::launch(command.path, arguments, {}, working_directory, nullptr, std::move(on_report),
                     std::move(on_exit), follow_timeout);
  });
}

}  // namespace server
