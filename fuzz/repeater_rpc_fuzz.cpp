// What a client can send the repeater: msgpack parameters for its four client logins
// ("/conductor/login_user", "login_pin", "login_machine", "login_token") and the eight "/ipp/"
// methods, dispatched through the RPC manager as a connection's messages are, so that the
// bindings' checks of the values run first. The repeater runs in-process and ready, its master
// a conductor of this process (the repeater's subnet creations are answered here, and their
// rows written as synchronisation would); its links to agents reach stand-ins of this process
// that answer as the input says. In a network namespace of its own when the process may make
// one, since the repeater listens on every interface.
//
// The input: a byte choosing the method, a byte choosing the caller's address, a byte choosing
// how the agents answer, then the parameters as msgpack. A first parameter "T" becomes a
// signed token of a stored user ("T0" without a user, "TX" expired, "TU" of an unknown user).
//
// What must hold, whatever the bytes:
//   - each request gets exactly one reply, whose error, if any, has a non-zero integer code;
//   - one request creates at most max_interfaces subnets;
//   - a link goes only to an address and port that a stored agent service lists, and never to
//     a loopback address.

#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavrone/application.h"
#include "kavrone/log.h"
#include "kavrone/mpack.h"
#include "kavrone/rpc.h"
#include "kavrone/runloop.h"
#include "libipp/resource_methods.h"
#include "libolvane/conductor_methods.h"
#include "libolvane/print_job.h"
#include "libolvane/subnet.h"
#include "libolvane/user.h"
#include "repeater/repeater.h"
#include "../ext/kavrone/tests/loop_support.h"
#include "../libolvane/tests/storing_conductor.h"

#include "fuzz_support.h"

namespace {

using kavrone::any;
using kavrone::error_t;
using kavrone::ip::address;
namespace cm = olvane::conductor_methods;
namespace rm = ipp::resource_methods;

constexpr std::uint16_t agent_port = 7001;
const std::string certificate(64, 'a');

// How the stand-in agents answer the current input's calls.
enum class agent_mode { unreachable, error, result, echo };
agent_mode mode = agent_mode::result;
error_t agent_error = error_t::internal_error;

// What a stand-in agent answers a request: what the agent's binding would send back, an
// error, or the request's own parameters where the results belong.
any answer_for(const any& request) {
  if (mode == agent_mode::error) return kavrone::rpc::make_error_response(request, agent_error);
  any response = any::object();
  response["jsonrpc"] = "2.0";
  response["id"] = request["id"];
  any result = any::array();
  if (mode == agent_mode::echo) {
    result = request["params"];
  } else {
    const std::string method = request["method"].to_string();
    any value;
    if (method == rm::get_printer_attributes::path()) {
      rm::printer_record::write(value, ipp::printer());
      result.push_back(value);
    } else if (method == rm::create_job::path() || method == rm::get_job::path()) {
      rm::job_record::write(value, ipp::job());
      result.push_back(value);
    } else if (method == rm::validate_job::path()) {
      result.push_back("alice");
    } else if (method == rm::get_document::path()) {
      result.push_back(any(kavrone::buffer(std::string("%PDF-"))));
      result.push_back(true);
    }
  }
  response["result"] = std::move(result);
  return response;
}

// An agent's end of a link, in this process: each request sent on it is answered on a later
// turn, as a response arriving on this connection.
class stand_in_agent : public kavrone::mpack::rpc::connection {
public:
  explicit stand_in_agent(const kavrone::uri& at) : kavrone::mpack::rpc::connection(at) {}

  void send(kavrone::buffer bytes, reply_t reply) override {
    any request;
    const bool read =
        kavrone::mpack::inflate(request, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (reply) reply(error_t::ok);
    if (!read || !request.is_member("id")) return;
    kavrone::runloop::shared().dispatch([weak = weak_from_this(), response = answer_for(request)]() mutable {
      const auto self = weak.lock();
      if (!self) return;
      kavrone::rpc::manager::origin from;
      from.connection = self;
      kavrone::rpc::manager::shared().dispatch("*", response, [](any&, bool) {}, from);
    });
  }
};

bool is_stored_agent_endpoint(const olvane::service& agent) {
  if (agent.addresses.size() != 1) return false;
  const address& at = agent.addresses.front();
  if (at.is_loopback() || at.is_unspecified()) return false;
  bool found = false;
  olvane::service::select_by_type(olvane::service::agent_type(), [&](const olvane::service& s) {
    if (s.port == agent.port && std::find(s.addresses.begin(), s.addresses.end(), at) != s.addresses.end())
      found = true;
  });
  return found;
}

// The repeater with its master's subnet creations and its agents answered here.
class fuzz_repeater : public server::repeater {
public:
  void create_subnet(const any& record, write_completion completion) override {
    ++creations;
    const olvane::subnet wanted(0, record);
    // Some the master refuses; the others come back at once.
    if ((wanted.address().to_uint8(2) & 1) != 0) return completion(error_t::invalid_params, 0, 0);
    olvane::subnet arrived(wanted.address());
    arrived.oid = next_subnet_oid++;
    arrived.set_location(wanted.location());
    arrived.created_logical = arrived.modified_logical = arrived.oid;
    require(arrived.insert_cache() == error_t::ok);
    created_subnets.push_back(arrived.oid);
    completion(error_t::ok, arrived.oid, 0);
  }

  void connect_agent(const olvane::service& agent, const std::optional<olvane::auth_token>&,
                     agent_link_opened done) override {
    require(is_stored_agent_endpoint(agent));
    if (mode == agent_mode::unreachable) return done(error_t::network_error, nullptr);
    const kavrone::uri at("msgpackrpc+wss", agent.addresses.front().to_string(), agent.port, "/msgpackrpc");
    done(error_t::ok, std::make_shared<stand_in_agent>(at));
  }

  std::size_t creations = 0;
  std::uint64_t next_subnet_oid = 30000;
  std::vector<std::uint64_t> created_subnets;
};

olvane::test::storing_conductor* master = nullptr;
fuzz_repeater* repeater = nullptr;
std::uint64_t user_oid = 0;

void settle() {
  for (int i = 0; i < 16; ++i) kavrone::runloop::shared().run(kavrone::runloop::nowait);
}

void store_service(std::uint64_t oid, const std::string& name, const dns::dname& type, std::uint64_t agent,
                   const std::vector<std::string>& addresses) {
  olvane::service s(oid, name, type, agent_port);
  for (const auto& a : addresses) s.addresses.emplace_back(a);
  s.agent = agent;
  if (type == olvane::service::agent_type()) s.set_certificate_sha256(certificate);
  s.created_logical = s.modified_logical = 1;
  require(s.insert_cache() == error_t::ok);
}

// The rows the "/ipp/" methods route by: agents with one address, with a loopback one among
// others and with a loopback one alone; a printer of each and one whose agent is missing; a
// job on each printer and one whose printer is missing; the agents' host in the system's zone.
void store_rows() {
  olvane::user bob("system", "", "bob", "Bob", "guid-bob");
  bob.created_logical = bob.modified_logical = 1;
  require(bob.insert() == error_t::ok);
  user_oid = bob.oid;

  kavrone::machine m("agenthost");
  kavrone::machine::nif n;
  n.name = "eth0";
  n.ip_address = address("10.61.0.1");
  n.ip_netmask = address("255.255.255.0");
  m.set_nifs({n});
  olvane::host h(m);
  h.created_logical = h.modified_logical = 1;
  require(h.insert() == error_t::ok);

  const dns::dname printer_type("_ipp._tcp.");
  store_service(500, "agent-one", olvane::service::agent_type(), 0, {"10.61.0.1"});
  store_service(501, "agent-three", olvane::service::agent_type(), 0, {"10.61.0.2", "127.0.0.1", "10.61.0.3"});
  store_service(502, "agent-loopback", olvane::service::agent_type(), 0, {"127.0.0.1"});
  for (std::uint64_t p : {600, 601, 602, 603}) {
    store_service(p, "printer-" + std::to_string(p), printer_type, p == 603 ? 999 : p - 100, {});
  }
  for (std::uint64_t j : {700, 701, 702, 703, 704}) {
    olvane::print::job job(j, "system", h, agent_port, {bob, address("10.62.0.7")}, j == 704 ? 998 : j - 100,
                           ipp::job::options(), "job.pdf");
    job.source_oid = bob.oid;
    job.created_logical = job.modified_logical = 1;
    require(job.insert_cache() == error_t::ok);
  }
}

void set_up() {
  // Its listeners on no interface of the machine's; nothing here needs even the loopback.
  ::unshare(CLONE_NEWNET);
  static char state[] = "/tmp/olvane-repeater-rpc-fuzz-XXXXXX";
  require(::mkdtemp(state) != nullptr);
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(state, ignored);
  });
  ::setenv("STATE_DIRECTORY", state, 1);
  ::setenv("OLVANE_SITE_KEY", "repeater-rpc-fuzz-site-key-0123456789", 1);
  ::setenv("OLVANE_TOKEN_KEY", "repeater-rpc-fuzz-token-key", 1);
  ::setenv("OLVANE_DATABASE_KEY", "repeater-rpc-fuzz-database-key", 1);
  ::setenv("OLVANE_SUBNET_ARRIVAL_TIMEOUT_MS", "2000", 1);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  master = new olvane::test::storing_conductor();
  olvane::conductor::bind(master, olvane::master_service_type(), 9629);
  std::vector<const char*> argv = {"olvaned", "--repeater", "--log-level", "0"};
  require(kavrone::application::parse_command_line(static_cast<int>(argv.size()), argv.data()));
  // Never destroyed: the process ends with it, as olvaned's does.
  repeater = new fuzz_repeater();
  require(repeater->construction_status() == error_t::ok);
  require(kavrone::test::pump_until([] { return repeater->is_ready(); }, std::chrono::seconds(120)));
  settle();
  store_rows();
  kavrone::log::set_level(0);
}

// Back to the state every input starts from: the subnets the last input created are gone.
void reset() {
  for (const std::uint64_t oid : repeater->created_subnets) {
    any events = any::array();
    events.push_back(olvane::test::removal(olvane::subnet::table_name(), oid, oid + 100000));
    olvane::sync::apply(events);
  }
  repeater->created_subnets.clear();
  repeater->creations = 0;
  settle();
}

std::string signed_token(std::string_view kind) {
  const auto now = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::int64_t hour = 36'000'000'000;
  const std::uint64_t user = kind == "T0" ? 0 : kind == "TU" ? 4242 : user_oid;
  const std::int64_t expiry = kind == "TX" ? now - hour : now + hour;
  return olvane::auth_token(user, false, address::v4_any(), address::v4_any(), expiry).to_string();
}

const std::vector<std::string>& methods() {
  static const std::vector<std::string> all = {
      cm::login_user::path(),   cm::login_pin::path(),     cm::login_machine::path(),
      cm::login_token::path(),  rm::get_printer_attributes::path(),
      rm::validate_job::path(), rm::create_job::path(),    rm::send_document::path(),
      rm::release_job::path(),  rm::get_document::path(),  rm::get_job::path(),
      rm::cancel_job::path(),
  };
  return all;
}

kavrone::ip::endpoint caller_from(std::uint8_t choice) {
  const unsigned low = choice / 4u;
  switch (choice % 4) {
    case 1: return {address::v4_loopback(), 40000};
    case 2: return {address(("10.62.0." + std::to_string(low)).c_str()), 40000};
    case 3: return {address(("fd00::" + std::to_string(low)).c_str()), 40000};
    default: return {};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = (set_up(), true);
  (void)ready;
  if (size < 3) return 0;
  reset();
  const std::string& method = methods()[data[0] % methods().size()];
  const kavrone::ip::endpoint peer = caller_from(data[1]);
  mode = static_cast<agent_mode>(data[2] % 4);
  using kavrone::error_t;
  constexpr kavrone::error_t errors[] = {error_t::internal_error, error_t::not_exist, error_t::permission_denied,
                                         error_t::timeout, error_t::authentication_failed};
  agent_error = errors[data[2] / 4 % std::size(errors)];

  any params;
  if (!kavrone::mpack::inflate(params, std::string(reinterpret_cast<const char*>(data + 3), size - 3))) return 0;
  if (params.is_array() && params.size() > 0 && params[0].is_string() && params[0].text().starts_with("T") &&
      params[0].text().size() <= 2)
    params[0] = signed_token(params[0].text());

  any message = any::object();
  message["jsonrpc"] = "2.0";
  message["method"] = method;
  message["params"] = params;
  message["id"] = 9;
  // Counted past the input's end: a reply that came late would abort the next one.
  auto replies = std::make_shared<int>(0);
  kavrone::rpc::manager::origin from;
  from.peer = peer;
  kavrone::rpc::manager::shared().dispatch(
      "*", message,
      [replies](any& response, bool) {
        require(++*replies == 1);
        const any& r = response;
        require(r.is_object() && r["id"].to_int64() == 9);
        // A success without results leaves "result" out; a refusal may carry values beside
        // its code, as the agent sent them.
        if (r.is_member("error")) require(r["error"]["code"].is_integer() && r["error"]["code"].to_int64() != 0);
      },
      from);
  require(kavrone::test::pump_until([replies] { return *replies > 0; }));
  settle();
  require(repeater->creations <= server::repeater::max_interfaces);
  return 0;
}
