// Job documents between two agents, in two network namespaces of the test's own joined by a
// veth pair: `olvaned --master` and agent A (`olvaned --agent --print-provider`) at 10.77.0.1,
// agent B in-process at 10.77.0.2, each namespace with a host name of its own so that the
// master tells the two machines apart. A python3 role client makes the jobs at the master
// and their files in A's spool folder, then asks A for slices and tries each kind of caller
// (agent_documents_client.py); B fetches the files from A with its own machine token.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "agent_stage.h"
#include "kavrone/application.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/rpc.h"
#include "libolvane/auth_token.h"
#include "libolvane/print_job.h"
#include "libolvane/service.h"
#include "libolvane/user.h"
#include "log_capture.h"
#include "loop_support.h"
#include "peer_process.h"
#include "program_peer.h"

namespace {

using namespace std::chrono_literals;
using server::test::site_token;
using kavrone::error_t;
using kavrone::test::program_peer;
using kavrone::test::pump_until;
using kavrone::test::temp_dir;

constexpr const char* inside_flag = "OLVANE_AGENT_DOCUMENTS_INSIDE";
// The pid of the process that holds A's namespace (network and host name).
constexpr const char* holder_variable = "OLVANE_AGENT_DOCUMENTS_A";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0600);
}

std::vector<std::string> folder_entries(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.push_back(e.path().filename());
  return names;
}

// The programs of A's namespace, and B in this process.
class two_agents {
public:
  two_agents()
      : master_state_("olvane-docs-master-"), a_state_("olvane-docs-a-"), b_state_("olvane-docs-b-") {}
  ~two_agents() {
    for (auto* p : {&client_, &agent_a_, &master_})
      if (*p && !(*p)->done) (*p)->kill();
  }

  // Empty when the master and A run and B is ready; else what went wrong.
  std::string start() {
    master_ = in_a({"/usr/bin/env", "STATE_DIRECTORY=" + master_state_.path(), OLVANED_PATH, "--master",
                    "--log-throttle", "0", "--log-markers", "server.daemon"});
    if (!pump_until([this] { return has(*master_, "running...") || master_->done; }, 300s) || master_->done)
      return "the master did not start:\n" + text(*master_);

    write_hosts(a_state_.path(), "127.0.0.1");
    agent_a_ = in_a({"/usr/bin/env", "STATE_DIRECTORY=" + a_state_.path(), OLVANED_PATH, "--agent", "--print-provider",
                     "--log-throttle", "0", "--log-markers", "server.agent"});

    write_hosts(b_state_.path(), "10.77.0.1");
    // B reads its plug-ins from agent.conf at set-up: a python3 stand-in in script form.
    ::mkdir((b_state_.path() + "/olvane/conf").c_str(), 0700);
    ::mkdir(provider_folder().c_str(), 0700);
    write_file(b_state_.path() + "/olvane/conf/agent.conf",
               R"({"plugins": {"print": [{"name": "Fetching", "working_directory": ")" + provider_folder() +
                   R"(", "start_job": {"path": "/usr/bin/python3", "args": [")" SERVER_TEST_DIR
                   R"(/agent_documents_provider.py", "--start-job"]}}]}})");
    ::setenv("STATE_DIRECTORY", b_state_.path().c_str(), 1);
    kavrone::log::init("olvane-agent-test");
    const char* argv[] = {"olvaned", "--agent", "--log-throttle", "0", "--log-markers", "server.agent"};
    if (!kavrone::application::parse_command_line(static_cast<int>(std::size(argv)), argv))
      return "the command line does not parse";
    // Never destroyed: the process ends with it, as olvaned's does.
    b_ = new server::agent();
    if (b_->construction_status() != error_t::ok) return "B was not constructed";
    if (!pump_until([this] { return b_->is_ready() && b_->oid() != 0; }, 300s))
      return "B did not get ready:\n" + text(*agent_a_);
    // The client writes the documents there: A may still be starting.
    if (!pump_until([this] { return std::filesystem::is_directory(a_spool()) || agent_a_->done; }, 300s) ||
        agent_a_->done)
      return "A made no spool folder:\n" + text(*agent_a_);
    return "";
  }

  // A program in A's namespace.
  static std::unique_ptr<program_peer> in_a(std::vector<std::string> command) {
    std::vector<std::string> args = {"/usr/bin/nsenter", "-t", std::getenv(holder_variable), "-n", "-u"};
    args.insert(args.end(), command.begin(), command.end());
    return std::make_unique<program_peer>(std::move(args), false, true);
  }

  program_peer& run_client(const std::vector<std::string>& args) {
    std::vector<std::string> command = {"/usr/bin/python3", SERVER_TEST_DIR "/agent_documents_client.py"};
    command.insert(command.end(), args.begin(), args.end());
    client_ = in_a(command);
    return *client_;
  }

  server::agent& b() { return *b_; }
  program_peer& agent_a() { return *agent_a_; }
  std::string a_spool() const { return a_state_.path() + "/olvane/spool"; }
  std::string b_spool() const { return b_->spool(); }
  // The stand-in provider's working directory, where it leaves what it saw.
  std::string provider_folder() const { return b_state_.path() + "/provider"; }
  static std::string text(const program_peer& p) {
    if (p.done) return p.output;
    std::string so_far;
    for (const auto& line : p.lines) so_far += line + "\n";
    return so_far;
  }
  // The process that wrote the program's log lines ("LEVEL PID ...").
  static pid_t pid_of(const program_peer& p) {
    for (const auto& line : p.lines) {
      std::istringstream words(line);
      std::string level;
      pid_t pid = 0;
      if (words >> level >> pid && (level == "INFO" || level == "WARNING" || level == "ERROR")) return pid;
    }
    return 0;
  }
  static bool has(const program_peer& p, const std::string& part) {
    for (const auto& line : p.lines)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
  static std::size_t count(const program_peer& p, const std::string& part) {
    std::size_t n = 0;
    for (const auto& line : p.lines) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

private:
  static void write_hosts(const std::string& state, const std::string& master) {
    ::mkdir((state + "/olvane").c_str(), 0700);
    write_file(state + "/olvane/hosts.json", "[\"" + master + "\"]");
  }

  temp_dir master_state_, a_state_, b_state_;
  std::unique_ptr<program_peer> master_, agent_a_, client_;
  server::agent* b_ = nullptr;
};

std::optional<olvane::print::job> stored_job(std::uint64_t oid) {
  std::optional<olvane::print::job> found;
  olvane::object::find<olvane::print::job>(oid, [&found](const olvane::print::job& j) { found = j; });
  return found;
}

// A's own service as B holds it: at 10.77.0.1, with the certificate its link is pinned to.
bool knows_a() {
  bool found = false;
  olvane::service::select_by_type(olvane::service::agent_type(), [&found](const olvane::service& s) {
    for (const auto& a : s.addresses)
      found = found || (a == kavrone::ip::address("10.77.0.1") && !s.certificate_sha256().empty());
  });
  return found;
}

error_t fetch(server::agent& b, const olvane::print::job& j) {
  std::optional<error_t> answer;
  b.maybe_get_file(j, [&answer](error_t e) {
    EXPECT_FALSE(answer.has_value()) << "answered twice";
    answer = e;
  });
  EXPECT_TRUE(pump_until([&] { return answer.has_value(); }, 300s));
  return answer.value_or(error_t::internal_error);
}

void scenario() {
  kavrone::test::log_capture log;
  two_agents stage;
  const std::string failure = stage.start();
  ASSERT_EQ(failure, "");

  program_peer& client = stage.run_client({stage.a_spool(), site_token(2, 3600s), site_token(3, -3600s)});
  ASSERT_TRUE(pump_until([&] { return client.done; }, 900s)) << client.output;
  EXPECT_TRUE(client.exit_ok) << client.output;
  EXPECT_EQ(client.output.find("Traceback"), std::string::npos) << client.output;
  std::map<std::string, std::uint64_t> jobs;
  for (const auto& line : client.lines) {
    std::istringstream words(line);
    std::string word, label;
    std::uint64_t oid = 0;
    if (words >> word >> label >> oid && word == "job") jobs[label] = oid;
  }
  ASSERT_EQ(jobs.size(), 10u) << client.output;

  // A's answers: code, bytes, last, the bytes as in the file.
  const std::pair<const char*, const char*> answers[] = {
      {"synced", "True True"},
      {"documents", R"([["whole", 0, 128001, true, true], ["middle", 0, 64000, false, true], )"
                    R"(["at end", 0, 0, true, true], ["beyond", -32602, 0, false, true], )"
                    R"(["capped", 0, 1048576, false, true], ["tail", 0, 10, true, true], )"
                    R"(["empty file", 0, 0, true, true], ["bad resource", -32602, 0, false, true], )"
                    R"(["not a uri", -32602, 0, false, true], ["unknown job", -32016, 0, false, true], )"
                    R"(["missing file", -32016, 0, false, true], ["escaping name", -32602, 0, false, true]])"},
      // login code (null: none tried), get_document's code
      {"callers", R"([["none", null, -32008], ["guest", 0, -32008], ["forged", -32017, -32008], )"
                  R"(["expired", -32000, -32008], ["role", 0, 0], ["loopback", null, 0], )"
                  R"(["bridge", -32008], ["bridge loopback", 0]])"},
  };
  for (const auto& [label, value] : answers) EXPECT_EQ(client.line_of(label), value) << label << "\n" << client.output;
  // Refused callers read nothing: A looked the caller job up only for the three it served,
  // and warned once per refusal, naming the peer.
  const std::string caller_uri = "ipp://10.77.0.1:9631/jobs/" + std::to_string(jobs["caller"]);
  std::size_t looked_up = 0;
  for (const auto& line : stage.agent_a().lines)
    looked_up += line.ends_with("get_document resource: " + caller_uri) ? 1 : 0;
  // The role, the loopback peer and the loopback POST; the role's host came with the jobs.
  EXPECT_EQ(looked_up, 4u) << two_agents::text(stage.agent_a());
  EXPECT_EQ(two_agents::count(stage.agent_a(), "refusing a job's document to 10.77.0.1:"), 5u)
      << two_agents::text(stage.agent_a());

  // B fetches from A over a link logged in with B's own token.
  ASSERT_TRUE(pump_until([&] {
    for (const auto& [label, oid] : jobs)
      if (!stored_job(oid)) return false;
    return knows_a();
  }, 300s));
  struct fetched {
    const char* label;
    std::vector<std::uint64_t> offsets;
  };
  const fetched sizes[] = {
      {"empty", {0}},
      {"one", {0}},
      {"slice", {0}},
      {"three", {0, 64000, 128000}},
      {"big", {}},
  };
  for (const auto& [label, offsets] : sizes) {
    SCOPED_TRACE(label);
    const olvane::print::job j = *stored_job(jobs[label]);
    const std::string resource = j.resource().to_string();
    log.clear();
    EXPECT_EQ(fetch(stage.b(), j), error_t::ok);
    const std::string path = stage.b_spool() + "/" + j.filename;
    EXPECT_EQ(read_file(path), read_file(stage.a_spool() + "/" + j.filename));
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(log.contains("getting " + path + " from " + resource, kavrone::log::info));
    EXPECT_TRUE(log.contains("got " + path + " from " + resource, kavrone::log::info));
    std::vector<std::string> slices;
    for (const auto& line : log.texts(kavrone::log::info))
      if (line.find("getting file from " + resource + " at offset ") != std::string::npos) slices.push_back(line);
    if (offsets.empty()) {
      EXPECT_EQ(slices.size(), 5000000u / 64000 + 1);
    } else {
      ASSERT_EQ(slices.size(), offsets.size());
      for (std::size_t i = 0; i < offsets.size(); ++i)
        EXPECT_TRUE(slices[i].ends_with("at offset " + std::to_string(offsets[i]) + ", size 64000")) << slices[i];
    }
    // Present now: the next call finds it.
    log.clear();
    EXPECT_EQ(fetch(stage.b(), j), error_t::ok);
    EXPECT_TRUE(log.contains(path + " exists", kavrone::log::info));
  }

  // B came in as a role from another machine: A refused it nothing.
  EXPECT_EQ(two_agents::count(stage.agent_a(), "refusing a job's document to "), 5u);

  // B starts a job whose file is only at A: the file is fetched whole before its own
  // plug-in's provider runs on it, and the provider's report of 9 answers.
  {
    const olvane::print::job j = *stored_job(jobs["started"]);
    const std::string path = stage.b_spool() + "/" + j.filename;
    ASSERT_FALSE(std::filesystem::exists(path));
    const auto& own = stage.b().own_definitions(server::agent::print_provider_type());
    ASSERT_EQ(own.size(), 1u);
    olvane::user owner;
    olvane::object::find<olvane::user>(j.source_oid, [&owner](const olvane::user& u) { owner = u; });
    olvane::print::printer hall;
    hall.name = "Hall";
    hall.provider = "Fetching";
    // A removes its copy once the job has ended.
    const std::string at_a = read_file(stage.a_spool() + "/" + j.filename);
    ASSERT_EQ(at_a.size(), 100000u);
    log.clear();
    auto reply = std::make_shared<std::optional<std::pair<error_t, olvane::print::job>>>();
    stage.b().start_job(server::agent::print_plugin::from_any(own[0]), {owner, kavrone::ip::address("10.77.0.2")},
                        hall, j, [reply](error_t e, const olvane::print::job& answered) {
                          EXPECT_FALSE(reply->has_value()) << "answered twice";
                          *reply = {e, answered};
                        });
    ASSERT_TRUE(pump_until([&] { return reply->has_value(); }, 300s));
    EXPECT_EQ((*reply)->first, error_t::ok);
    EXPECT_EQ((*reply)->second.oid, j.oid);
    EXPECT_EQ((*reply)->second.state(), ipp::job::state_t::completed);
    const kavrone::any seen = kavrone::json::inflate(read_file(stage.provider_folder() + "/seen.json"));
    EXPECT_FALSE(seen.is_member("error")) << seen;
    EXPECT_EQ(seen["filename"].to_string(), path);
    EXPECT_TRUE(read_file(stage.provider_folder() + "/seen.bin") == at_a) << "the provider saw other bytes";
    // B logs nothing when the child starts: its report is the first sign of it.
    const auto lines = log.texts(kavrone::log::info);
    auto first = [&lines](const std::string& part) {
      std::size_t i = 0;
      while (i < lines.size() && lines[i].find(part) == std::string::npos) ++i;
      return i;
    };
    const std::size_t getting = first("getting " + path + " from " + j.resource().to_string());
    const std::size_t got = first("got " + path + " from ");
    const std::size_t reported = first("updating job " + std::to_string(j.oid) + "...");
    EXPECT_LT(getting, got);
    EXPECT_LT(got, reported);
    EXPECT_LT(reported, lines.size());
  }

  // Failures leave nothing in B's spool folder but the fetched files.
  const auto before = folder_entries(stage.b_spool());
  struct failing {
    const char* label;
    error_t code;
    bool asks_a;
  };
  const failing failures[] = {
      // A refuses the first slice: the file begun is removed.
      {"missing", error_t::not_exist, true},
      // Accepted here, yet gone: nobody is asked.
      {"local", error_t::not_exist, false},
      // A name that would lead out of the spool folder.
      {"escape", error_t::invalid_params, false},
  };
  for (const auto& [label, code, asks_a] : failures) {
    SCOPED_TRACE(label);
    const olvane::print::job j = *stored_job(jobs[label]);
    log.clear();
    EXPECT_EQ(fetch(stage.b(), j), code);
    EXPECT_EQ(log.contains("getting ", kavrone::log::info), asks_a);
    if (asks_a) EXPECT_TRUE(log.contains("get_document() failed (", kavrone::log::error));
    if (std::string(label) == "local")
      EXPECT_TRUE(log.contains("unable to find " + j.resource().to_string(), kavrone::log::error));
    EXPECT_EQ(folder_entries(stage.b_spool()), before);
  }

  // A stops answering in the middle of a fetch: the slice asked for then times out and the
  // file begun goes with it.
  const olvane::print::job big = *stored_job(jobs["big"]);
  ::unlink((stage.b_spool() + "/" + big.filename).c_str());
  const auto without_big = folder_entries(stage.b_spool());
  const pid_t a = two_agents::pid_of(stage.agent_a());
  ASSERT_GT(a, 0);
  kavrone::rpc::manager::set_request_timeout(3000ms);
  log.clear();
  std::optional<error_t> answer;
  stage.b().maybe_get_file(big, [&answer](error_t e) { answer = e; });
  ASSERT_TRUE(pump_until(
      [&] { return answer || log.contains("at offset 64000, size 64000", kavrone::log::info); }, 300s));
  ::kill(a, SIGSTOP);
  EXPECT_TRUE(pump_until([&] { return answer.has_value(); }, 300s));
  ::kill(a, SIGCONT);
  kavrone::rpc::manager::set_request_timeout(60000ms);
  EXPECT_EQ(answer, std::optional(error_t::timeout));
  EXPECT_TRUE(log.contains("get_document() failed (", kavrone::log::error));
  EXPECT_EQ(folder_entries(stage.b_spool()), without_big);
}

TEST(AgentDocuments, SlicesForRolesAndFetchesBetweenTwoAgents) {
  if (std::getenv(inside_flag) != nullptr) {
    scenario();
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  ::setenv("OLVANE_SITE_KEY", "agent-documents-test-site-key-0123456789", 1);
  ::setenv("OLVANE_TOKEN_KEY", "agent-documents-test-token-key", 1);
  ::setenv("OLVANE_DATABASE_KEY", "agent-documents-test-database-key", 1);
  ::setenv("OLVANE_API_KEY", "YWdlbnQtZG9jdW1lbnRzLWtleQ==", 1);
  ::setenv("OLVANE_BEACON_TOOL", "/nonexistent/beacon-tool", 1);
  ::setenv("OLVANE_AGENT_STATUS_CHECK_DELAY_MS", "36000000", 1);
  ::setenv("OLVANE_ARTIFACT_REAPER_DELAY_MS", "36000000", 1);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  // B's namespace runs this program; A's is held by a sleeping process that the veth pair
  // reaches, and that goes when the inner run ends.
  const char* const script = R"sh(set -e
hostname olvane-docs-b
ip link set lo up
unshare -n -u sleep 3600 &
holder=$!
own=$(readlink /proc/self/ns/net)
while [ "$(readlink /proc/$holder/ns/net)" = "$own" ]; do sleep 0.05; done
nsenter -t $holder -u hostname olvane-docs-a
ip link add v0 type veth peer name v1 netns $holder
ip addr add 10.77.0.2/24 dev v0
ip link set v0 up
nsenter -t $holder -n ip link set lo up
nsenter -t $holder -n ip addr add 10.77.0.1/24 dev v1
nsenter -t $holder -n ip link set v1 up
set +e
OLVANE_AGENT_DOCUMENTS_INSIDE=1 OLVANE_AGENT_DOCUMENTS_A=$holder "$0" "$@"
status=$?
kill $holder
exit $status)sh";
  program_peer inside({"/usr/bin/unshare", "-n", "-u", "/bin/sh", "-c", script, self,
                       "--gtest_filter=AgentDocuments.SlicesForRolesAndFetchesBetweenTwoAgents"},
                      false, true);
  ASSERT_TRUE(pump_until([&] { return inside.done; }, 1800s)) << inside.output;
  EXPECT_TRUE(inside.exit_ok) << inside.output;
}

}  // namespace
