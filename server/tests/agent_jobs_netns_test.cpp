// A job's status and its cancellation at the agent, against a real master (agent_stage.h) in a
// network namespace of the test's own, with a cupsd of its own (cups_scheduler.h) behind the
// built-in provider. Jobs and users are made at the master by a python3 role client, which
// also calls the agent over "/msgpackrpc" and "/rpcbridge" (agent_jobs_client.py); ipptool asks
// the agent's IPP server; plug-in providers are python3 stand-ins that record their arguments
// (agent_jobs_provider.py).

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent_stage.h"
#include "cups_scheduler.h"
#include "kavrone/json.h"
#include "kavrone/machine.h"
#include "libolvane/auth_token.h"
#include "libolvane/expression.h"
#include "libolvane/print_job.h"
#include "libolvane/print_printer.h"
#include "libolvane/service.h"
#include "program_peer.h"

namespace {

using namespace std::chrono_literals;
using kavrone::error_t;
using kavrone::test::program_peer;
using kavrone::test::pump_until;
using server::test::agent_stage;

// Set in the environment of the copy of this program that run_with_cupsd starts inside the new
// network namespace. The outer run finds it unset, makes the namespace and waits for the copy; the
// inner run finds it set and plays the scenario. Without it the inner run would go on to start
// another copy of itself.
constexpr const char* inside_flag = "OLVANE_AGENT_JOBS_INSIDE";
// Client, job URIs, printer rows and ipptool's connection all take the port from here, but several
// URIs further down spell out 9631, so the two have to change together.
constexpr std::uint16_t agent_port = 9631;
const std::string python = "/usr/bin/python3";

// --- peers ------------------------------------------------------------------------------------

// agent_jobs_client.py: one request a line, one "reply" line each.
class client {
public:
  client() : peer_({python, SERVER_TEST_DIR "/agent_jobs_client.py", std::to_string(agent_port)}, true, true) {}
  // Has to come before the first ask(); set_up() does it. Only a line that is exactly "ready"
  // counts.
  bool ready() { return peer_.next("ready") == "ready"; }
  // Requests carry no number of their own: a reply belongs to the request sent last, which works
  // because each call waits for its reply before returning. A missing reply is recorded as a
  // failure that does not stop the test, and the caller gets an empty value.
  kavrone::any ask(const kavrone::any& request) {
    peer_.send(kavrone::json::deflate(request));
    const std::string line = peer_.next("reply ");
    if (line.empty()) {
      ADD_FAILURE() << "no reply to " << kavrone::json::deflate(request) << "\n" << joined();
      return kavrone::any();
    }
    // Drops the six characters of "reply ", so that `reply {"code":0}` is parsed as `{"code":0}`.
    return kavrone::json::inflate(line.substr(6));
  }
  // All that the python program has printed so far, for failure messages.
  std::string joined() const {
    std::string all;
    for (const auto& l : peer_.lines) all += l + "\n";
    return all;
  }

private:
  program_peer peer_;
};

kavrone::any array(std::vector<kavrone::any> items) { return kavrone::any(std::move(items)); }

// A key given twice keeps its last value. The elements of an initializer list are const, so the
// values are copied into the object.
kavrone::any object(std::initializer_list<std::pair<const char*, kavrone::any>> members) {
  kavrone::any out = kavrone::any::object();
  for (const auto& [k, v] : members) out[k] = v;
  return out;
}

// A program's whole output once it has ended (bounded).
std::string run_program(std::vector<std::string> args) {
  // Waits by pumping the event loop, not by blocking: the agent runs in this very process, and
  // ipptool would get no answer from it if the loop stood still. The exit status is not looked at;
  // callers judge by the output, and "<did not end>" matches none of their patterns.
  program_peer p(std::move(args), false, true);
  if (!pump_until([&] { return p.done; }, 120s)) return "<did not end>";
  return p.output;
}

// --- the master's rows as the agent sees them ---------------------------------------------------

std::optional<olvane::print::job> local_job(std::uint64_t oid) {
  // The callback copies the row out, so the caller holds a snapshot that later changes do not
  // touch. Code that waits for a change must therefore look the job up again each time. Empty when
  // the agent has no such job.
  std::optional<olvane::print::job> found;
  olvane::object::find<olvane::print::job>(oid, [&found](const olvane::print::job& j) { found = j; });
  return found;
}

std::optional<olvane::service> local_service(std::uint64_t oid) {
  std::optional<olvane::service> found;
  olvane::service::find_by_oid(oid, [&found](const olvane::service& s) { found = s; });
  return found;
}

// Looks the job up afresh on each round, since local_job() returns a copy. A job that is not there
// yet counts as not in the state, and false means that 120 seconds went by.
bool wait_job_state(std::uint64_t oid, ipp::job::state_t state) {
  return pump_until(
      [&] {
        const auto j = local_job(oid);
        return j && j->state() == state;
      },
      120s);
}

// Writes through the agent's own link to the master and waits for the row to come back.
std::uint64_t create_service(server::agent& a, const olvane::service& s) {
  std::optional<error_t> status;
  std::uint64_t oid = 0;
  a.create_object(s.to_any(), [&](error_t e, const std::uint64_t& created, const std::uint64_t&) {
    status = e;
    oid = created;
  });
  // Two waits in a row: the first for the master's answer, which brings the oid, the second for
  // the row itself to show up among the agent's own. Zero stands for a failure of either, which is
  // what the callers' assertions test for.
  if (!pump_until([&] { return status.has_value(); }, 120s) || *status != error_t::ok) return 0;
  if (!pump_until([&] { return local_service(oid).has_value(); }, 120s)) return 0;
  return oid;
}

// Returns true only when the agent's own copy shows the new status, not merely when the master has
// accepted the write; code that follows can rely on the agent acting on it.
bool set_status(server::agent& a, std::uint64_t oid, std::int32_t status) {
  const auto row = local_service(oid);
  if (!row) return false;
  // The condition is a constant true, so the write does not depend on what the row holds by then,
  // and the change assigns the one key "status" and leaves the others alone.
  olvane::expression always;
  olvane::expression change;
  std::optional<error_t> written;
  a.update_object(row->to_any(), always.constant(true), change.key("status").assign(status),
                  [&](error_t e, const std::uint64_t&, const std::uint64_t&) { written = e; });
  if (!pump_until([&] { return written.has_value(); }, 120s) || *written != error_t::ok) return false;
  return pump_until(
      [&] {
        const auto s = local_service(oid);
        return s && s->status == status;
      },
      120s);
}

// A negative `valid` gives a token whose time is already over, as callers() does with -60s.
std::string token_for(std::uint64_t user, bool administrator, std::chrono::seconds valid = 3600s) {
  return server::test::site_token(user, valid, administrator);
}

// --- the scenario's set-up ------------------------------------------------------------------------

struct fixture {
  // The stage and the scheduler belong to run_with_cupsd and outlive this object; the python
  // client is the fixture's own and ends with it.
  agent_stage& st;
  cups_test::scheduler& cups;
  client master;
  std::string records;  // where the stand-in providers write
  // Object ids given by the master. Zero means not made, so set_up() can test them as truth
  // values.
  std::uint64_t ann = 0, bob = 0, guest = 0, admin = 0;
  std::uint64_t stand_desk = 0, cups_desk = 0;
  // After set_up() stand[0] is offline, stand[1] is the one a cancellation should reach, and
  // stand[2] shows that the search stops there.
  std::uint64_t stand[3] = {}, exit17 = 0, empty = 0, offline = 0;

  fixture(agent_stage& s, cups_test::scheduler& c) : st(s), cups(c), records(s.files() + "/records") {
    std::filesystem::create_directories(records);
  }

  // Returns 0 when the master refuses. The guid is made from the name, "guid-ann" for "ann", so
  // two users of different names never share one.
  std::uint64_t user(const std::string& name, std::vector<kavrone::any> tags = {}) {
    const kavrone::any reply = master.ask(object(
        {{"op", "create"},
         {"record", object({{"table", "user"}, {"provider", "olvane"}, {"domain", ""}, {"name", name},
                            {"display_name", name}, {"guid", "guid-" + name}, {"tags", array(std::move(tags))}})}}));
    return reply["code"].to_int64() == 0 ? reply["oid"].to_uint64() : 0;
  }

  // A job of `ann` to `dest` in `state`, printed by `provider`, which took it as `actual_id`
  // (0: not yet); the agent's copy has come back when this returns.
  std::uint64_t job(const std::string& provider, ipp::job::state_t state, std::uint32_t actual_id,
                    std::uint64_t dest = 0) {
    kavrone::any actual = kavrone::any::object();
    if (actual_id != 0) {
      ipp::job a("ann", "report.pdf");
      a.id(actual_id);
      a.resource(kavrone::uri("ipp://printer.example:631/jobs/" + std::to_string(actual_id)));
      a.state(ipp::job::state_t::processing);
      actual = a.to_any();
    }
    const kavrone::any loopback = array({kavrone::any(127), kavrone::any(0), kavrone::any(0), kavrone::any(1)});
    const kavrone::any reply = master.ask(object(
        {{"op", "job"},
         {"record", object({{"provider", provider},
                            {"dest", dest != 0 ? dest : stand_desk},
                            {"source", object({{"oid", ann}, {"address", loopback}})},
                            {"name", "report.pdf"},
                            {"owner", "ann"},
                            {"state", static_cast<std::int32_t>(state)},
                            {"actual", actual},
                            {"filename", "spool-file"}})}}));
    const std::uint64_t oid = reply["code"].to_int64() == 0 ? reply["oid"].to_uint64() : 0;
    // Cancelling and reading a job both start from the agent's own rows. Without this wait, a call
    // made right after could be answered as if the job did not exist.
    if (oid == 0 || !pump_until([&] { return local_job(oid).has_value(); }, 120s)) {
      ADD_FAILURE() << "job for " << provider << " not made: " << kavrone::json::deflate(reply);
      return 0;
    }
    return oid;
  }

  // How many revisions the master keeps of a job. Equal counts before and after a call show that
  // nothing was written, which comparing the state alone would not: a write may leave the state as
  // it was. A refused request gives -1.
  std::int64_t revisions(std::uint64_t oid) {
    const kavrone::any reply =
        master.ask(object({{"op", "revisions"}, {"table", "job"}, {"oid", static_cast<std::int64_t>(oid)}}));
    return reply["code"].to_int64() == 0 ? reply["count"].to_int64() : -1;
  }

  // An RPC request to the agent through the python client.
  kavrone::any call(const std::string& via, const std::optional<std::string>& token, const std::string& method,
                    const std::string& job_uri) {
    // `via` is "ws" or "bridge" and picks the way the client reaches the agent. An absent token
    // goes out as an empty value, for a call without a login. The method's parameters are a list
    // with the job's URI as its one element.
    return master.ask(object({{"op", "call"},
                              {"via", via},
                              {"token", token ? kavrone::any(*token) : kavrone::any()},
                              {"method", method},
                              {"params", array({kavrone::any(job_uri)})}}));
  }

  // The form in which the agent takes a job's address. The tests also send the same number under
  // /services/, which must be refused as malformed.
  std::string uri(std::uint64_t oid) const {
    return "ipp://127.0.0.1:" + std::to_string(agent_port) + "/jobs/" + std::to_string(oid);
  }

  // The direct call, as IPP's Cancel-Job and this process make it (no RPC caller).
  error_t cancel(std::uint64_t oid) {
    std::optional<error_t> answer;
    st.agent().cancel_job(kavrone::uri(uri(oid)), ipp::job(), [&answer](error_t e) { answer = e; });
    // No answer at all is told as a timeout, a value none of the checks expects, so a callback
    // that never came cannot pass for a refusal.
    if (!pump_until([&] { return answer.has_value(); }, 120s)) return error_t::timeout;
    return *answer;
  }

  std::optional<kavrone::any> recorded(const std::string& tag) const {
    std::ifstream in(records + "/" + tag + ".argv");
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return kavrone::json::inflate(text.str());
  }

  // The arguments tell the script where to write, under which name, and with which exit code to
  // end. The agent adds the printer and the job after them, so a full record has five entries, the
  // script's own path not counted.
  kavrone::any stand_definition(const std::string& name, const std::string& tag, int exit_code) const {
    return object({{"name", name},
                   {"cancel_job", object({{"path", python},
                                          {"args", array({kavrone::any(SERVER_TEST_DIR "/agent_jobs_provider.py"),
                                                                kavrone::any(records), kavrone::any(tag),
                                                                kavrone::any(std::to_string(exit_code))})}})}});
  }

  olvane::service printer_row(const std::string& name, const std::string& queue, const std::string& provider,
                              bool secure = false) {
    // Two names with different uses: `name` is the service's and goes into the printer's info,
    // while `queue` is the name the provider knows the printer by. The provider is named by text,
    // which is matched against the plug-in name in the provider rows.
    olvane::service s(name, olvane::service::airprint_type(), agent_port);
    s.update_from_host(st.own_host());
    s.agent = st.agent().oid();
    olvane::print::printer p;
    p.name = queue;
    p.info = name;
    p.provider = provider;
    p.secure = secure;
    s["printer"] = p.to_any();
    return s;
  }

  // The plug-in part has only a name here, "Stand" for each of these rows, whatever the service is
  // called. The command to run is filled in by the agent's set-up once agent.conf has been read.
  std::uint64_t provider_row(const std::string& name) {
    olvane::service s(name + "@" + kavrone::machine::self().display_name(), server::agent::print_provider_type(),
                      agent_port);
    s.update_from_host(st.own_host());
    s.agent = st.agent().oid();
    s["plugin"] = object({{"name", "Stand"}});
    return create_service(st.agent(), s);
  }

  // With several rows of one name the last one visited wins, so this suits only names that occur
  // once, such as "Exit17"; the three "Stand" rows are kept by the oids they were created with.
  // Zero when there is none.
  std::uint64_t provider_named(const std::string& plugin_name) {
    std::uint64_t oid = 0;
    olvane::service::for_each_of_type_on_machine(server::agent::print_provider_type(), kavrone::machine::self(),
                                                 [&](const olvane::service& s) {
                                                   if (s["plugin"]["name"].to_string() == plugin_name) oid = s.oid;
                                                 });
    return oid;
  }

  // Users, printers and providers: three of the name "Stand" made before agent.conf names them,
  // in that order, so that the set-up gives each one definition; the first and "Offline"
  // offline afterwards.
  void set_up() {
    // Must come first, as user() already needs the client. A failed assertion here leaves only
    // set_up(), so scenario() has to check for it before going on.
    ASSERT_TRUE(master.ready()) << master.joined();
    ann = user("ann");
    bob = user("bob");
    guest = user("Guest (10.0.0.9)");
    admin = user("root-admin");
    ASSERT_TRUE(ann && bob && guest && admin);
    stand_desk = create_service(st.agent(), printer_row("Stand Desk", "stand-queue", "Stand"));
    cups_desk = create_service(st.agent(), printer_row("Cups Desk", "Q", "System"));
    ASSERT_TRUE(stand_desk && cups_desk);
    for (int i = 0; i < 3; ++i) ASSERT_NE(stand[i] = provider_row("Stand-" + std::to_string(i + 1)), 0u);

    // The three "Stand" definitions differ in nothing but their tag, and it is the tag in a
    // record's file name that tells which of them ran. "Empty" has a cancel_job entry whose path
    // is empty, to reach the case of a provider without a command.
    std::vector<kavrone::any> definitions = {
        stand_definition("Stand", "stand-1", 0), stand_definition("Stand", "stand-2", 0),
        stand_definition("Stand", "stand-3", 0), stand_definition("Exit17", "exit17", 17),
        stand_definition("Offline", "offline", 0),
        object({{"name", "Empty"}, {"cancel_job", object({{"path", ""}, {"args", kavrone::any::array()}})}})};
    // Read before the file changes: a set-up that ran between the rename and a later reading would
    // be counted already, and the wait for a higher number would never end.
    const std::uint64_t runs = st.agent().setup_runs();
    // One rename, one change heard: a later set-up would put the offline providers back in service.
    const std::string conf = st.agent().configuration_file();
    // Written under a working name first and then renamed over the real one. A rename replaces the
    // file in one step, so the agent cannot read half a configuration; it works only while both
    // paths are on the same file system.
    server::test::write_file(st.files() + "/agent.conf",
                             kavrone::json::deflate(object({{"plugins", object({{"print", array(definitions)}})}})));
    ASSERT_EQ(std::rename((st.files() + "/agent.conf").c_str(), conf.c_str()), 0);
    ASSERT_TRUE(pump_until([&] { return st.agent().setup_runs() > runs; }, 120s));
    for (const char* name : {"Exit17", "Empty", "Offline"})
      ASSERT_TRUE(pump_until([&] { return provider_named(name) != 0; }, 120s)) << name;
    exit17 = provider_named("Exit17");
    empty = provider_named("Empty");
    offline = provider_named("Offline");
    // The set-up having run is not enough, as the rows still have to travel through the master.
    // Both sides are read with from_any before they are compared, so differences in JSON form do
    // not matter, and comparing by index proves the order: row i holds definition i.
    for (int i = 0; i < 3; ++i) {
      const auto expected = server::plugins::print_plugin::from_any(definitions[static_cast<std::size_t>(i)]);
      ASSERT_TRUE(pump_until(
          [&] {
            const auto row = local_service(stand[i]);
            return row && server::plugins::print_plugin::from_any((*row)["plugin"]) == expected;
          },
          120s))
          << "Stand-" << i + 1 << " did not get its definition";
    }
    // The other two "Stand" rows keep their status, so a search for that name meets one row out of
    // service and then two that could be used.
    ASSERT_TRUE(set_status(st.agent(), stand[0], -32019));
    ASSERT_TRUE(set_status(st.agent(), offline, -32019));
  }
};

// --- status ----------------------------------------------------------------------------------------

// ipptool's Get-Job-Attributes: by printer-uri and job-id, or by job-uri alone.
struct ipp_answer {
  // The words are those ipptool prints. `state` stays empty when the response has no job-state,
  // and `id` is filled in only by ipptool_request() and is 0 otherwise.
  std::string status;
  std::string state;
  std::uint64_t id = 0;
};

ipp_answer ipptool(agent_stage& st, const std::string& target, std::optional<std::uint64_t> job_id) {
  const std::string test = st.files() + "/get-job.test";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // ipptool opens the file. Both outcomes are listed as STATUS so that ipptool accepts either;
  // which one is right is for the caller to check.
  std::ofstream(test) << "{\n  NAME \"get\"\n  OPERATION Get-Job-Attributes\n  GROUP operation-attributes-tag\n"
                      << "  ATTR charset attributes-charset utf-8\n"
                      << "  ATTR naturalLanguage attributes-natural-language en\n"
                      << (job_id ? "  ATTR uri printer-uri $uri\n  ATTR integer job-id $job\n"
                                 : "  ATTR uri job-uri $uri\n")
                      << "  ATTR name requesting-user-name ann\n"
                      << "  STATUS successful-ok\n  STATUS client-error-not-found\n}\n";
  // ipptool gives up after 60 seconds, well within the 120 that run_program() allows, so a silent
  // agent shows as ipptool's own message. The verbose output is what the patterns below read.
  std::vector<std::string> args = {"/usr/bin/ipptool", "-T", "60", "-tv"};
  if (job_id) args.insert(args.end(), {"-d", "job=" + std::to_string(*job_id)});
  args.insert(args.end(), {target, test});
  const std::string out = run_program(args);
  ipp_answer a;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(status-code = ([a-z-]+))"))) a.status = m[1];
  if (std::regex_search(out, m, std::regex(R"(job-state \(enum\) = ([a-z-]+))"))) a.state = m[1];
  // Puts the whole output in place of the missing status, so that the failed comparison in the
  // test shows what ipptool had to say.
  if (a.status.empty()) a.status = "<none>: " + out;
  return a;
}

// Reads a pending and a held job over both RPC ways and over IPP, with an unknown and a malformed
// address beside them, and then checks that all this reading has changed nothing in the held job.
void status(fixture& f) {
  const std::uint64_t pending = f.job("Stand", ipp::job::state_t::pending, 0);
  const std::uint64_t held = f.job("Stand", ipp::job::state_t::held, 0);
  ASSERT_TRUE(pending && held);
  // Taken before the first query, to be compared after the last.
  const std::int64_t held_revisions = f.revisions(held);
  const std::uint64_t held_clock = local_job(held)->modified_logical;
  const std::string unknown = f.uri(999999);
  // The number is that of a real job, so the refusal can only come from the form of the path.
  const std::string other_shape = "ipp://127.0.0.1:9631/services/" + std::to_string(pending);

  struct rpc_case {
    std::string uri;
    std::int64_t code;
    std::int64_t state;
  };
  for (const char* via : {"ws", "bridge"}) {
    // The states are IPP's numbers: 3 is pending, 9 is completed. A held job is thus expected as 9
    // although its row says held. An unknown job and a malformed address have different error
    // codes, yet both replies still carry a job in their result.
    for (const rpc_case& c : {rpc_case{f.uri(pending), 0, 3}, rpc_case{f.uri(held), 0, 9}, rpc_case{unknown, -32016, 3},
                              rpc_case{other_shape, -32602, 3}}) {
      // No token is given in any of these calls: asking for a job's attributes needs no login.
      const kavrone::any reply = f.call(via, std::nullopt, "/ipp/get_job_attributes", c.uri);
      EXPECT_EQ(reply["code"].to_int64(), c.code) << via << " " << c.uri << " " << kavrone::json::deflate(reply);
      // The default job stands for the job nobody found: pending, "anonymous".
      const kavrone::any& j = reply["result"][0];
      EXPECT_EQ(j["state"].to_int64(), c.state) << via << " " << c.uri << " " << kavrone::json::deflate(reply);
      EXPECT_EQ(j["owner"].to_string(), c.code == 0 ? "ann" : "anonymous") << via << " " << c.uri;
    }
  }

  // Here /services/ is the right path, since it names the printer; the job's number goes along
  // separately as job-id.
  const std::string printer = "ipp://127.0.0.1:9631/services/" + std::to_string(f.stand_desk);
  struct ipp_case {
    std::string target;
    std::optional<std::uint64_t> id;
    std::string status;
    std::string state;
  };
  // Over IPP an unknown job and a malformed job-uri end in the same client-error-not-found, where
  // the RPC calls tell them apart. Only the two log lines checked at the end still show the
  // difference.
  for (const ipp_case& c : {ipp_case{printer, pending, "successful-ok", "pending"},
                            ipp_case{printer, held, "successful-ok", "completed"},
                            ipp_case{printer, 999999, "client-error-not-found", ""},
                            ipp_case{f.uri(pending), std::nullopt, "successful-ok", "pending"},
                            ipp_case{f.uri(held), std::nullopt, "successful-ok", "completed"},
                            ipp_case{unknown, std::nullopt, "client-error-not-found", ""},
                            ipp_case{other_shape, std::nullopt, "client-error-not-found", ""}}) {
    const ipp_answer a = ipptool(f.st, c.target, c.id);
    EXPECT_EQ(a.status, c.status) << c.target << " " << (c.id ? *c.id : 0);
    EXPECT_EQ(a.state, c.state) << c.target << " " << (c.id ? *c.id : 0);
  }

  // Reported as ended, kept held.
  EXPECT_EQ(local_job(held)->state(), ipp::job::state_t::held);
  // The clock would show a change in the agent's copy, the count of revisions a write at the
  // master; the state alone could miss both.
  EXPECT_EQ(local_job(held)->modified_logical, held_clock);
  EXPECT_EQ(f.revisions(held), held_revisions);
  EXPECT_TRUE(f.st.log().contains("the resource " + other_shape + " is not valid"));
  EXPECT_TRUE(f.st.log().contains("unable to find resource " + unknown));
}

// --- cancellation at the providers ---------------------------------------------------------------

// JSON text without white space outside its strings.
bool compact(const std::string& text) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // A backslash takes the next character with it, so an escaped quote does not end the string.
      // `{"a b":1}` passes, as its blank is inside a string, while `{"a": 1}` does not.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      return false;
    }
  }
  // Empty text and text that breaks off inside a string are not taken for compact JSON.
  return !text.empty() && !in_string;
}

void providers(fixture& f) {
  // Nothing to stop on a printer: the master's job is cancelled, no command runs.
  const std::uint64_t untaken = f.job("Stand", ipp::job::state_t::pending, 0);
  EXPECT_EQ(f.cancel(untaken), error_t::ok);
  EXPECT_TRUE(wait_job_state(untaken, ipp::job::state_t::cancelled));
  EXPECT_TRUE(std::filesystem::is_empty(f.records)) << "a command ran for a job no provider took";

  // A job that has ended is left alone.
  const std::uint64_t done = f.job("Stand", ipp::job::state_t::completed, 7);
  const std::int64_t done_revisions = f.revisions(done);
  // The job has the actual id 7, so there would be something to ask a provider about; it is the
  // ended state that makes the agent refuse, and the count below shows that it does so without
  // writing to the master.
  EXPECT_EQ(f.cancel(done), error_t::invalid_params);
  EXPECT_EQ(f.revisions(done), done_revisions);
  EXPECT_EQ(local_job(done)->state(), ipp::job::state_t::completed);

  // One job that a provider has taken, and what cancelling it should lead to. With dest_missing
  // the job names printer 999999, which does not exist.
  struct provider_case {
    std::string provider;
    std::uint32_t actual_id;
    bool dest_missing;
    error_t answer;
    std::string ran;  // the record a stand-in wrote, "" for none
    std::string error_line;
  };
  const std::vector<provider_case> cases = {
      // The offline first "Stand" is passed over, the second runs, the third is never reached.
      {"Stand", 41, false, error_t::ok, "stand-2", ""},
      {"Exit17", 42, false, error_t::not_exist, "exit17", ""},
      {"Empty", 43, false, error_t::internal_error, "", "provider Empty has no cancel_job command"},
      {"Offline", 44, false, error_t::internal_error, "", "unable to find provider Offline"},
      {"Nobody", 45, false, error_t::internal_error, "", "unable to find provider Nobody"},
      {"Stand", 46, true, error_t::not_exist, "", "unable to find resource/dest 999999"},
  };
  for (const provider_case& c : cases) {
    SCOPED_TRACE(c.provider + " " + std::to_string(c.actual_id));
    // Emptied for each case, so that whatever is found afterwards was written by this case's
    // cancellation.
    std::filesystem::remove_all(f.records);
    std::filesystem::create_directories(f.records);
    const std::uint64_t oid =
        f.job(c.provider, ipp::job::state_t::processing, c.actual_id, c.dest_missing ? 999999 : 0);
    // Cleared only once the job is made, so the line looked for below must come from the
    // cancellation itself.
    f.st.log().clear();
    EXPECT_EQ(f.cancel(oid), c.answer);
    // The master has it cancelled before the provider is asked, whatever the provider says.
    EXPECT_TRUE(wait_job_state(oid, ipp::job::state_t::cancelled));
    // File names without their ending, so "stand-2.argv" gives "stand-2". The whole list is
    // compared, not just searched: had the third "Stand" run too, there would be two entries and
    // the check would fail.
    std::vector<std::string> ran;
    for (const auto& entry : std::filesystem::directory_iterator(f.records))
      ran.push_back(entry.path().stem().string());
    EXPECT_EQ(ran, c.ran.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.ran});
    if (!c.error_line.empty()) EXPECT_TRUE(f.st.log().contains(c.error_line)) << c.error_line;
    if (c.ran != "stand-2") continue;

    // Its own arguments, then the printer record and the job as the provider reported it, each
    // compact JSON.
    const auto argv = f.recorded("stand-2");
    // Three arguments from the definition and two added by the agent. This has to be an assertion
    // that stops, as the lines below index into the list.
    ASSERT_TRUE(argv && argv->is_array() && argv->size() == 5) << (argv ? kavrone::json::deflate(*argv) : "");
    EXPECT_EQ((*argv)[0].to_string(), f.records);
    EXPECT_EQ((*argv)[1].to_string(), "stand-2");
    EXPECT_EQ((*argv)[2].to_string(), "0");
    const std::string printer_text = (*argv)[3].to_string();
    const std::string actual_text = (*argv)[4].to_string();
    const kavrone::any printer = kavrone::json::inflate(printer_text);
    const kavrone::any actual = kavrone::json::inflate(actual_text);
    EXPECT_TRUE(compact(printer_text)) << printer_text;
    EXPECT_TRUE(compact(actual_text)) << actual_text;
    // The printer's own record, not the service around it: its name is the queue, and the
    // service's name appears as info.
    EXPECT_EQ(printer["name"].to_string(), "stand-queue");
    EXPECT_EQ(printer["info"].to_string(), "Stand Desk");
    EXPECT_EQ(printer["provider"].to_string(), "Stand");
    EXPECT_EQ(actual["id"].to_int64(), 41);
    EXPECT_EQ(actual["resource"].to_string(), "ipp://printer.example:631/jobs/41");
    EXPECT_EQ(actual["owner"].to_string(), "ann");
  }

  // Two cancels that both read the job before either write came back: the master takes the
  // first, and the second finds the job cancelled already.
  const std::uint64_t twice = f.job("Stand", ipp::job::state_t::pending, 0);
  std::optional<error_t> first, second;
  // Calls the agent directly because the fixture's cancel() pumps the loop until it has its
  // answer; by then the first write could be back, and the second call would no longer read a
  // pending job. Nothing is pumped between these two calls.
  f.st.agent().cancel_job(kavrone::uri(f.uri(twice)), ipp::job(), [&](error_t e) { first = e; });
  f.st.agent().cancel_job(kavrone::uri(f.uri(twice)), ipp::job(), [&](error_t e) { second = e; });
  ASSERT_TRUE(pump_until([&] { return first && second; }, 120s));
  EXPECT_EQ(*first, error_t::ok);
  EXPECT_EQ(*second, error_t::invalid_params);

  // Unknown and malformed resources.
  EXPECT_EQ(f.cancel(999999), error_t::not_exist);
  std::optional<error_t> malformed;
  // Made by hand, since the fixture's cancel() builds only addresses under /jobs/.
  f.st.agent().cancel_job(kavrone::uri("ipp://127.0.0.1:9631/services/" + std::to_string(twice)), ipp::job(),
                          [&](error_t e) { malformed = e; });
  ASSERT_TRUE(pump_until([&] { return malformed.has_value(); }, 120s));
  EXPECT_EQ(*malformed, error_t::invalid_params);
}

// --- who may cancel ------------------------------------------------------------------------------

void callers(fixture& f) {
  // The role's token carries the oid of the stage's own host where the others carry a user's.
  const std::uint64_t role_user = f.st.own_host().oid;
  ASSERT_NE(role_user, 0u);
  // Starts from an administrator's token, which would be let through, so the altered character is
  // the only reason for a refusal. An 'A' becomes 'B' and anything else becomes 'A', so the result
  // always differs from the original.
  std::string forged = token_for(f.admin, true);
  forged[forged.size() / 2] = forged[forged.size() / 2] == 'A' ? 'B' : 'A';
  // `may` says whether this caller can cancel a job of ann's over the web socket; over the bridge
  // nobody can.
  struct caller {
    std::string label;
    std::optional<std::string> token;
    bool may;
  };
  const std::vector<caller> table = {
      {"no login", std::nullopt, false},
      {"guest", token_for(f.guest, false), false},
      {"forged", forged, false},
      {"expired", token_for(f.ann, false, -60s), false},
      {"another user", token_for(f.bob, false), false},
      {"owner", token_for(f.ann, false), true},
      {"administrator", token_for(f.admin, true), true},
      {"role", token_for(role_user, true), true},
  };
  // A POST stands alone: whatever logged in before, the call itself has no caller.
  const std::uint64_t kept = f.job("Stand", ipp::job::state_t::pending, 0);
  // One job serves for all thirteen refusals, eight over the bridge and five over the web socket.
  // It must come out pending and with the same number of revisions.
  const std::int64_t kept_revisions = f.revisions(kept);
  f.st.log().clear();
  for (const caller& c : table) {
    const kavrone::any reply = f.call("bridge", c.token, "/ipp/cancel_job", f.uri(kept));
    EXPECT_EQ(reply["code"].to_int64(), -32008) << "bridge " << c.label << " " << kavrone::json::deflate(reply);
  }
  for (const caller& c : table) {
    // The allowed callers are left for the last loop, as any of them would cancel the job that the
    // checks below still need.
    if (c.may) continue;
    const kavrone::any reply = f.call("ws", c.token, "/ipp/cancel_job", f.uri(kept));
    EXPECT_EQ(reply["code"].to_int64(), -32008) << "ws " << c.label << " " << kavrone::json::deflate(reply);
  }
  EXPECT_EQ(local_job(kept)->state(), ipp::job::state_t::pending);
  EXPECT_EQ(f.revisions(kept), kept_revisions);
  EXPECT_TRUE(f.st.log().contains("refusing to cancel job " + std::to_string(kept), kavrone::log::warning));
  for (const caller& c : table)
    if (c.token) EXPECT_FALSE(f.st.log().contains(*c.token, kavrone::log::debug)) << "a token was logged";

  // Each caller gets a job of its own, because a job that is cancelled already is refused whoever
  // asks.
  for (const caller& c : table) {
    if (!c.may) continue;
    const std::uint64_t oid = f.job("Stand", ipp::job::state_t::pending, 0);
    const kavrone::any reply = f.call("ws", c.token, "/ipp/cancel_job", f.uri(oid));
    // The login is checked apart from the call, so that a failure shows which of the two went
    // wrong.
    EXPECT_EQ(reply["login"].to_int64(), 0) << c.label;
    EXPECT_EQ(reply["code"].to_int64(), 0) << "ws " << c.label << " " << kavrone::json::deflate(reply);
    EXPECT_TRUE(wait_job_state(oid, ipp::job::state_t::cancelled)) << c.label;
  }
}

// --- the built-in provider and cupsd ---------------------------------------------------------------

void builtin(fixture& f) {
  const std::string document = f.st.files() + "/held.txt";
  server::test::write_file(document, "held for the cancel test\n", 0644);
  // Submitted on hold, so cupsd keeps the job waiting and it cannot finish before the test gets
  // round to cancelling it.
  const std::string submitted =
      run_program({"/usr/bin/lp", "-h", f.cups.socket(), "-d", "Q", "-H", "hold", "-t", "held", document});
  std::smatch m;
  // From "request id is Q-12 (1 file(s))" this takes 12 as the job's number at cupsd, and "Q-12"
  // is then the name lpstat lists it by.
  ASSERT_TRUE(std::regex_search(submitted, m, std::regex(R"(request id is Q-(\d+))"))) << submitted;
  const std::uint32_t cups_id = static_cast<std::uint32_t>(std::stoul(m[1]));
  const std::string name = "Q-" + std::to_string(cups_id);
  const auto listed = [&](const char* which) {
    const std::string out = run_program({"/usr/bin/lpstat", "-h", f.cups.socket(), "-W", which, "-o", "Q"});
    // Bound to the start of a line and to the blank after the name, so that "Q-1" is not found in
    // a line about "Q-12".
    return std::regex_search(out, std::regex("(^|\\n)" + name + " "));
  };
  ASSERT_TRUE(listed("not-completed"));

  // The job was handed to cupsd by lp, so the master's record is made by hand, with cupsd's number
  // as the actual id. That number links the two.
  const std::uint64_t oid = f.job("System", ipp::job::state_t::processing, cups_id, f.cups_desk);
  const kavrone::any reply =
      f.call("ws", token_for(f.st.own_host().oid, true), "/ipp/cancel_job", f.uri(oid));
  EXPECT_EQ(reply["code"].to_int64(), 0) << kavrone::json::deflate(reply);
  EXPECT_TRUE(wait_job_state(oid, ipp::job::state_t::cancelled));
  EXPECT_FALSE(listed("not-completed")) << name << " is still waiting at cupsd";
  EXPECT_TRUE(listed("completed")) << name << " did not end at cupsd";

  // A job cupsd never had: the helper's "no such job" comes back as it is.
  const std::uint64_t gone = f.job("System", ipp::job::state_t::processing, cups_id + 1000, f.cups_desk);
  EXPECT_EQ(f.cancel(gone), error_t::not_exist);
}

// --- Cancel-Job over IPP, the jobs waiting at cupsd ----------------------------------------------

constexpr const char* admin_password = "jobs-admin-secret";
// Addresses of the namespace's loopback interface besides 127.0.0.1, which single sign-on
// takes for the administrator: the guest and admin print from the first.
constexpr const char* printing_address = "10.77.0.1";
// Stands for a different guest: jobs printed from the first address must not be cancelled from
// this one.
constexpr const char* other_address = "10.77.0.2";

// A one-page PDF: cupsd takes the raw queue's document as it is.
constexpr const char* one_page_pdf =
    "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";

// ipptool's one request to the agent at `host`, `credentials` ("user:password@" or "") in the
// URI it connects to and never in an attribute; `target` is the printer-uri or job-uri line.
ipp_answer ipptool_request(agent_stage& st, const std::string& operation, const std::string& credentials,
                           const std::string& host, const std::string& target, const std::string& document = "") {
  // The same file is written anew for each request, so requests have to follow one another. The
  // refusals are listed as STATUS beside success, so that ipptool accepts them and the caller
  // compares the one that came.
  const std::string test = st.files() + "/request.test";
  std::ofstream(test) << "{\n  NAME \"request\"\n  OPERATION " << operation << "\n  GROUP operation-attributes-tag\n"
                      << "  ATTR charset attributes-charset utf-8\n"
                      << "  ATTR naturalLanguage attributes-natural-language en\n"
                      << "  ATTR uri " << target << "\n  ATTR name requesting-user-name jobs\n"
                      << (document.empty() ? ""
                                           : "  ATTR mimeMediaType document-format application/pdf\n"
                                             "  FILE $filename\n")
                      << "  STATUS successful-ok\n  STATUS client-error-forbidden\n  STATUS client-error-not-possible\n"
                      << "  STATUS client-error-not-authenticated\n}\n";
  std::vector<std::string> args = {"/usr/bin/ipptool", "-T", "120", "-tv"};
  // Gives $filename in the test file its value; without a document neither the format nor the FILE
  // line is written.
  if (!document.empty()) args.insert(args.end(), {"-f", document});
  args.insert(args.end(), {"ipp://" + credentials + host + ":" + std::to_string(agent_port) + "/", test});
  const std::string out = run_program(args);
  ipp_answer a;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(status-code = ([a-z-]+))"))) a.status = m[1];
  if (std::regex_search(out, m, std::regex(R"(job-state \(enum\) = ([a-z-]+))"))) a.state = m[1];
  // The agent's number for the job, not cupsd's. It stays 0 when the response has none, and
  // ipp_cancel() asserts that it is not.
  if (std::regex_search(out, m, std::regex(R"(job-id \(integer\) = ([0-9]+))"))) a.id = std::stoull(m[1]);
  if (a.status.empty()) a.status = "<none>: " + out;
  return a;
}

// The master's own record of a job, as its REST list gives it.
kavrone::any at_master(std::uint64_t oid) {
  // Asks the master itself, where local_job() would show only the agent's copy. OLVANE_API_KEY
  // must be set in the environment, as a null pointer cannot be added to a std::string.
  const std::string text =
      run_program({"/usr/bin/curl", "-s", "--max-time", "60", "-H",
                   std::string("API-Key: ") + std::getenv("OLVANE_API_KEY"), "-H", "Accept: application/json",
                   "http://127.0.0.1:9629/jobs/" + std::to_string(oid)});
  return kavrone::json::inflate(text);
}

void ipp_cancel(fixture& f) {
  // `ip` prints nothing when it succeeds, so any output is a failure and appears in the message.
  // The addresses go to the namespace's loopback interface and vanish along with it.
  for (const char* address : {printing_address, other_address})
    ASSERT_EQ(run_program({"/usr/sbin/ip", "addr", "add", std::string(address) + "/32", "dev", "lo"}), "");
  // Stopped, the queue keeps its jobs pending: there is something to cancel at cupsd.
  ASSERT_EQ(run_program({"/usr/sbin/cupsdisable", "-h", f.cups.socket(), "Q"}), "");
  // A second printer on the same queue "Q", which differs from cups_desk in asking for a login.
  // Both jobs therefore wait in one queue at cupsd.
  const std::uint64_t secure_desk =
      create_service(f.st.agent(), f.printer_row("Secure Cups Desk", "Q", "System", true));
  // Logs in with any password (the built-in directory checks only administrators').
  const std::uint64_t visitor = f.user("visitor", {kavrone::any("$guest")});
  ASSERT_TRUE(secure_desk && visitor);
  // The user is made at the master, and the agent must know it before it can log in below. The
  // callback is empty because only whether the row was found matters.
  ASSERT_TRUE(pump_until(
      [&] { return static_cast<bool>(olvane::object::find<olvane::user>(visitor, [](const auto&) {})); }, 120s));
  const std::string document = f.st.files() + "/cancel.pdf";
  server::test::write_file(document, one_page_pdf, 0644);
  const auto service = [](std::uint64_t oid) {
    return "printer-uri ipp://" + std::string(printing_address) + ":9631/services/" + std::to_string(oid);
  };
  const std::string admin_credentials = std::string("admin:") + admin_password + "@";

  // A guest prints to the open printer; admin answers the secure one's challenge. Each is
  // answered by the helper's first report, with cupsd's job pending.
  const ipp_answer guest_print =
      ipptool_request(f.st, "Print-Job", "", printing_address, service(f.cups_desk), document);
  const ipp_answer admin_print =
      ipptool_request(f.st, "Print-Job", admin_credentials, printing_address, service(secure_desk), document);
  ASSERT_EQ(guest_print.status, "successful-ok");
  ASSERT_EQ(admin_print.status, "successful-ok");
  for (const std::string& state : {guest_print.state, admin_print.state})
    EXPECT_TRUE(state == "pending" || state == "processing") << state;
  const std::uint64_t guest_job = guest_print.id, admin_job = admin_print.id;
  ASSERT_TRUE(guest_job && admin_job);
  // A job under both its numbers: `oid` at the master and the agent, `cups_name` as lpstat shows
  // it, made from the actual id.
  struct printed {
    std::uint64_t oid;
    std::string owner;
    std::string cups_name;
  };
  std::vector<printed> jobs;
  // The order, guest first and admin second, is relied on below, where the owners are checked by
  // index and the credentials are picked by the same index.
  for (const std::uint64_t oid : {guest_job, admin_job}) {
    const auto j = local_job(oid);
    // The actual id must be there as soon as Print-Job has been answered, so there is no waiting
    // here.
    ASSERT_TRUE(j && j->actual.id() != 0) << oid;
    jobs.push_back({oid, j->owner(), "Q-" + std::to_string(j->actual.id())});
  }
  // A guest has no account, so the address it prints from is part of the owner's name; this is why
  // the same guest at another address is refused.
  EXPECT_EQ(jobs[0].owner, std::string("Guest (") + printing_address + ")");
  EXPECT_EQ(jobs[1].owner, "admin");
  const auto listed = [&](const std::string& cups_name, const char* which) {
    const std::string out = run_program({"/usr/bin/lpstat", "-h", f.cups.socket(), "-W", which, "-o", "Q"});
    return std::regex_search(out, std::regex("(^|\\n)" + cups_name + " "));
  };
  for (const printed& p : jobs) EXPECT_TRUE(listed(p.cups_name, "not-completed")) << p.cups_name;

  // `from` is the address connected to. For a connection to one of the machine's own addresses
  // Linux uses that same address as the source, so the agent sees the request coming from it.
  const auto cancel = [&](std::uint64_t oid, const std::string& from, const std::string& credentials) {
    return ipptool_request(f.st, "Cancel-Job", credentials, from,
                           "job-uri ipp://" + from + ":9631/jobs/" + std::to_string(oid))
        .status;
  };
  // Neither another address nor another user owns a job; a wrong password is challenged.
  struct refusal {
    std::string label;
    std::uint64_t oid;
    std::string from, credentials, status;
  };
  const std::vector<refusal> refusals = {
      {"guest's job, another address", guest_job, other_address, "", "client-error-forbidden"},
      {"guest's job, loopback", guest_job, "127.0.0.1", "", "client-error-forbidden"},
      {"admin's job, another user", admin_job, other_address, "visitor:any-password@", "client-error-forbidden"},
      {"admin's job, wrong password", admin_job, other_address, "admin:wrong@", "client-error-not-authenticated"},
  };
  for (const refusal& r : refusals)
    EXPECT_EQ(cancel(r.oid, r.from, r.credentials), r.status) << r.label;
  for (const printed& p : jobs) {
    // Cancelled is 7 among IPP's job states, and those of a job not yet ended are all lower.
    // Less-than is used because the job may be pending or processing here.
    EXPECT_LT(local_job(p.oid)->state(), ipp::job::state_t::cancelled) << p.oid;
    EXPECT_TRUE(listed(p.cups_name, "not-completed")) << p.cups_name;
  }

  // The owners: the guest from its address, admin with his credentials. Then the job has
  // ended, and a second request is refused as such.
  const std::string owners_credentials[] = {"", admin_credentials};
  // Pairs each job with its owner's credentials by index: none for the guest, whose address is
  // enough, and admin's name and password for the other.
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const printed& p = jobs[i];
    SCOPED_TRACE(p.owner);
    EXPECT_EQ(cancel(p.oid, printing_address, owners_credentials[i]), "successful-ok");
    EXPECT_TRUE(wait_job_state(p.oid, ipp::job::state_t::cancelled));
    const kavrone::any record = at_master(p.oid);
    // 7 is IPP's number for a cancelled job, read here from the master so that the agent's copy is
    // not the only witness.
    EXPECT_EQ(record["state"].to_int64(), 7) << kavrone::json::deflate(record);
    EXPECT_FALSE(listed(p.cups_name, "not-completed")) << p.cups_name << " is still waiting at cupsd";
    EXPECT_TRUE(listed(p.cups_name, "completed")) << p.cups_name << " did not end at cupsd";
    EXPECT_EQ(cancel(p.oid, printing_address, owners_credentials[i]), "client-error-not-possible");
  }
}

// The parts share one fixture and run in this order. A failed assertion ends only the part it is
// in, and the next ones still run, but without a complete set-up none of them would mean anything.
// ipp_cancel() comes last, as it leaves the queue "Q" stopped.
void scenario(agent_stage& st, cups_test::scheduler& cups) {
  fixture f(st, cups);
  f.set_up();
  if (::testing::Test::HasFatalFailure()) return;
  {
    SCOPED_TRACE("status");
    status(f);
  }
  {
    SCOPED_TRACE("providers");
    providers(f);
  }
  {
    SCOPED_TRACE("callers");
    callers(f);
  }
  {
    SCOPED_TRACE("built-in provider");
    builtin(f);
  }
  {
    SCOPED_TRACE("Cancel-Job over IPP");
    ipp_cancel(f);
  }
}

// As agent_stage.h's run_on_stage, with a cupsd of the scenario's own named to the agent (and so
// to the helper it runs) before the agent starts: the built-in provider never asks the
// machine's printing system.
void run_with_cupsd(const std::string& name, const std::string& tag, const std::vector<std::string>& options) {
  // Tested first, so the inner run skips the checks for root and for the tools, which the outer
  // run has already made.
  if (std::getenv(inside_flag) != nullptr) {
    {
      // Declared before the stage and so destroyed after it: cupsd is there for as long as the
      // agent is. The block around both lets their destructors run, which _exit below would not
      // do.
      cups_test::scheduler cups;
      const bool started = cups.start() && cups.add_queue("Q");
      // EXPECT and not ASSERT, here and below: a return from the middle of the function would miss
      // the _exit that hands the result to the outer run.
      EXPECT_TRUE(started) << "cupsd did not start";
      ::setenv("CUPS_SERVER", cups.socket().c_str(), 1);
      agent_stage s(tag, options);
      const std::string failure = started ? s.start() : "no cupsd";
      EXPECT_EQ(failure, "");
      if (failure.empty()) scenario(s, cups);
      // Printed while the stage still exists, since the text is gone with it.
      if (::testing::Test::HasFailure())
        std::fprintf(stderr, "--- the master's output ---\n%s\n", s.master_output().c_str());
    }
    // _exit does not flush the stdio buffers, so the last messages would be lost without this. The
    // exit status that follows is the only thing the outer run judges by.
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  for (const char* tool : {"/usr/sbin/cupsd", "/usr/bin/lp", "/usr/bin/ipptool", "/usr/bin/dbus-daemon",
                           "/usr/sbin/cupsdisable", "/usr/sbin/ip", "/usr/bin/curl"})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  // readlink does not end the text with a null byte. The zeroed buffer, offered one byte short,
  // makes sure there is one.
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  // A new namespace has its loopback interface down, hence the `ip link` step. In `sh -c` the word
  // after the script becomes "$0", so the shell ends up running `env` with the flag, this program
  // and the filter as its arguments. With exec the test's exit status comes back as the command's
  // own.
  server::test::child_process inside({"unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"", "env",
                                      std::string(inside_flag) + "=1", self, "--gtest_filter=" + name});
  EXPECT_EQ(inside.finish(), 0) << inside.output;
}

TEST(AgentJobs, StatusAndCancellation) {
  // Before the master's first start, which sets the administrator's password.
  ::setenv("OLVANE_DEFAULT_ADMIN_PASSWORD", admin_password, 1);
  // The first argument must stay this test's full name: it becomes the inner run's filter, and a
  // filter that matches no test runs none.
  run_with_cupsd("AgentJobs.StatusAndCancellation", "agent-jobs", {"--print-provider"});
}

}  // namespace
