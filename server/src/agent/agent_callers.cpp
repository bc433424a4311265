// Who may ask this agent for a job. The "/ipp/" methods carry no token of their own: the
// connection's login decides (daemon::caller). A job's document is another agent's to fetch
// (or a tool's on this machine), a cancellation its owner's, an administrator's or a role's.
// IPP's own operations reach these handlers outside any RPC request, after the IPP server's
// owner check.

#include "agent/agent.h"

#include "kavrone/log.h"
#include "kavrone/rpc.h"
#include "libolvane/host.h"
#include "libolvane/object.h"

namespace server {

namespace {

}  // namespace

bool agent::is_role(const olvane::auth_token& token) {
  if (!token.administrator || token.is_expired() || token.user == 0) return false;
  // Machine tokens name the host record the master keeps for the role's machine.
  return static_cast<bool>(olvane::object::find<olvane::host>(token.user, [](const olvane::host&) {}));
}

bool agent::may_get_document() {
  const kavrone::rpc::manager::origin* from = kavrone::rpc::manager::shared().current_origin();
  if (from == nullptr) return true;
  if (from->peer.address.is_loopback()) return true;
  if (const auto token = caller(from); token && is_role(*token)) return true;
  KLOG_WARNING("refusing a job's document to %: no role's login on its connection", from->peer);
  return false;
}

bool agent::may_cancel_job(const olvane::print::job& j) {
  const kavrone::rpc::manager::origin* from = kavrone::rpc::manager::shared().current_origin();
  if (from == nullptr) return true;
  if (const auto token = caller(from)) {
    // A role's machine token is an administrator's.
    if (token->administrator || (token->user != 0 && token->user == j.source_oid)) return true;
  }
  KLOG_WARNING("refusing to cancel job % for %: not its owner, an administrator or a role", j.oid, from->peer);
  return false;
}

}  // namespace server
