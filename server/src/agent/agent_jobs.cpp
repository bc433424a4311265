// Job status and cancellation at the agent.
//
// A cancellation is recorded at the master before the print provider hears of it, and only while
// the stored job has not ended: a job that completed or was cancelled meanwhile keeps its state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "agent/job_fields.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/machine.h"
#include "libolvane/expression.h"
#include "markers.h"

namespace server {

using kavrone::error_t;

namespace {

using job_state = ipp::job::state_t;

kavrone::any set_cancelled() {
  olvane::expression e;
  return e.key("state").assign(static_cast<std::int32_t>(job_state::cancelled));
}

}  // namespace

void agent::cancel_at_provider(const olvane::print::job& j, ipp::resource::done_callback reply) {
  olvane::service dest;
  bool dest_found = false;
  const olvane::query_result read = olvane::service::find_by_oid(j.dest, [&](const olvane::service& s) {
    dest = s;
    dest_found = true;
  });
  if (!dest_found) {
    KLOG_ERROR("unable to find resource/dest %", j.dest);
    reply(read.failed() ? read.error : error_t::not_exist);
    return;
  }
  const agent::provider_printer printer(dest["printer"]);

  olvane::service provider;
  bool provider_found = false;
  const olvane::query_result providers = olvane::service::find_on_machine(
      agent::print_provider_type(), kavrone::machine::self(), [&](const olvane::service& s) {
        if (s.status != 0 || agent::print_plugin::from_any(s["plugin"]).name != j.provider) return false;
        provider = s;
        provider_found = true;
        return true;
      });
  if (!provider_found) {
    KLOG_ERROR("unable to find provider %", j.provider);
    reply(providers.failed() ? providers.error : error_t::internal_error);
    return;
  }
  // The row's definition is one the agent holds itself (run_plugin_command refuses others), so
  // this is the command that would run; the launcher cannot start an empty path.
  if (agent::print_plugin::from_any(provider["plugin"]).cancel_job.empty()) {
    KLOG_ERROR("provider % has no cancel_job command", j.provider);
    reply(error_t::internal_error);
    return;
  }
  KLOG_CAT(markers::agent, "cancelling job % at provider %", j.oid, provider.name);
  run_plugin_command(provider, "cancel_job",
                       {kavrone::json::deflate(printer.to_any()), kavrone::json::deflate(j.actual.to_any())},
                       nullptr, [](const kavrone::any&) {},
                       [reply](std::int32_t exit_status) { reply(static_cast<error_t>(exit_status)); });
}

void agent::get_job(const kavrone::uri& job_uri, std::uint64_t id, ipp::resource::job_callback reply) {
  KLOG_CAT(markers::agent, "resource: %", job_uri);
  // IPP asks by job-id when it has one: the job-id is the oid's low 32 bits, the whole oid as
  // long as oids (counted up from 1) stay below 2^32.
  const std::uint64_t oid = id != 0 ? id : job_fields::oid_of(job_uri);
  if (oid == 0) {
    KLOG_ERROR("the resource % is not valid", job_uri);
    reply(error_t::invalid_params, ipp::job());
    return;
  }
  // Synchronous on purpose: "/ipp/cancel_job" asks here first and cancels from this reply,
  // and only while the request is being dispatched can cancel_job tell who is asking.
  error_t error = error_t::ok;
  const std::optional<olvane::print::job> j = job_fields::stored(oid, &error);
  if (!j) {
    KLOG_ERROR("unable to find resource %", job_uri);
    reply(error, ipp::job());
    return;
  }
  ipp::job answer = *j;
  // A held job waits for its release and may never print here: clients that follow it
  // should stop, so it shows as ended. The stored job stays held.
  if (answer.state() == job_state::held) answer.state(job_state::completed);
  reply(error_t::ok, answer);
}

void agent::cancel_job(const kavrone::uri& job_uri, const ipp::job&, ipp::resource::done_callback reply) {
  KLOG_CAT(markers::agent, "resource: %", job_uri);
  const std::uint64_t oid = job_fields::oid_of(job_uri);
  error_t error = error_t::invalid_params;
  const std::optional<olvane::print::job> stored = oid != 0 ? job_fields::stored(oid, &error) : std::nullopt;
  const bool found = stored.has_value();
  const olvane::print::job j = stored.value_or(olvane::print::job());
  // Who asks decides before anything else is told or done: a job that was not found is
  // nobody's, so only an administrator learns why.
  if (!may_cancel_job(j)) {
    reply(error_t::permission_denied);
    return;
  }
  if (oid == 0) {
    KLOG_ERROR("the resource % is not valid", job_uri);
    reply(error_t::invalid_params);
    return;
  }
  if (!found) {
    KLOG_ERROR("unable to find resource/dest %", job_uri);
    reply(error);
    return;
  }
  if (job_fields::is_final(j.state())) {
    reply(error_t::invalid_params);
    return;
  }
  update_object(j.to_any(), job_fields::not_final(), set_cancelled(),
                [this, j, reply](error_t status, const std::uint64_t&, const std::uint64_t&) {
                  // Refused precondition: the job reached a final state since it was read.
                  if (status == error_t::update_conflict) {
                    reply(error_t::invalid_params);
                  } else if (status != error_t::ok) {
                    reply(status);
                  } else if (j.actual.id() == 0) {
                    // The provider never took the job: there is nothing to stop on the printer.
                    reply(error_t::ok);
                  } else {
                    cancel_at_provider(j, reply);
                  }
                });
}

}  // namespace server
