// Held jobs at the agent, against a real master (agent_stage.h) in a network namespace of the
// test's own, under the NSS and PAM doubles: POST "/hold-job" by curl as the catch-all queue's
// backend makes it (for a user the System provider makes here), the refusals,
// and what becomes of a held job that is never released (the spool cleaner, a cancellation, a
// deletion at the master).

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/job_fields.h"
#include "agent_stage.h"
#include "kavrone/json.h"
#include "libolvane/print_job.h"
#include "libolvane/service.h"
#include "libolvane/vocabulary.h"
#include "kavrone/machine.h"
#include "program_peer.h"
#include "read_file.h"

namespace {

using namespace std::chrono_literals;
using kavrone::error_t;
using kavrone::test::program_peer;
using kavrone::test::pump_until;
using olvane::print::job;
using server::test::agent_stage;
using server::test::stored_service;
using server::test::write_file;

constexpr const char* inside_flag = "OLVANE_AGENT_HOLD_INSIDE";
const std::string hold_url = "http://127.0.0.1:9631/hold-job";
constexpr const char* wrapper_dir = "/usr/lib/x86_64-linux-gnu";

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::string machine_id() {
  std::ifstream in("/etc/machine-id");
  std::string id;
  std::getline(in, id);
  return id;
}

// The address a user made on this machine logs in from: the first interface that is up and
// not the loopback.
kavrone::ip::address first_outside_address() {
  for (const auto& n : kavrone::machine::self().nifs()) {
    if ((n.flags & kavrone::machine::nif::up) == 0) continue;
    if (n.ip_address == kavrone::ip::address::v4_loopback() || n.ip_address == kavrone::ip::address::v6_loopback())
      continue;
    return n.ip_address;
  }
  return kavrone::ip::address::v4_any();
}

// The NSS and PAM doubles for the System provider's helper: alice/wonderland, groups staff and
// printing. Set in this process's environment, so every program it starts sees them.
void account_doubles(const std::string& folder) {
  std::filesystem::create_directories(folder + "/pam.d");
  write_file(folder + "/passwd",
             "root:x:0:0:root:/root:/bin/sh\n"
             "alice:x:1001:1001:Alice Liddell,Room 1,,:/home/alice:/bin/sh\n"
             "bob:x:1002:1002::/home/bob:/bin/sh\n",
             0644);
  write_file(folder + "/group", "root:x:0:\nalice:x:1001:\nbob:x:1002:\nstaff:x:50:alice\nprinting:x:2000:alice,bob\n",
             0644);
  write_file(folder + "/passdb", "alice:wonderland:olvaned\nbob:builder:olvaned\n", 0644);
  const std::string matrix = std::string(wrapper_dir) + "/pam_wrapper/pam_matrix.so";
  write_file(folder + "/pam.d/olvaned", "auth required " + matrix + "\naccount required " + matrix + "\n", 0644);
  std::string asan = "verify_asan_link_order=0";
  if (const char* more = std::getenv("ASAN_OPTIONS"); more && *more) asan = std::string(more) + ":" + asan;
  ::setenv("LD_PRELOAD", "libpam_wrapper.so:libnss_wrapper.so", 1);
  ::setenv("PAM_WRAPPER", "1", 1);
  ::setenv("PAM_WRAPPER_SERVICE_DIR", (folder + "/pam.d").c_str(), 1);
  ::setenv("PAM_MATRIX_PASSWD", (folder + "/passdb").c_str(), 1);
  ::setenv("NSS_WRAPPER_PASSWD", (folder + "/passwd").c_str(), 1);
  ::setenv("NSS_WRAPPER_GROUP", (folder + "/group").c_str(), 1);
  ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
  // The wrappers load libc and libpam with RTLD_DEEPBIND, which the sanitizers' runtime refuses.
  ::setenv("NSS_WRAPPER_DISABLE_DEEPBIND", "1", 1);
  ::setenv("UID_WRAPPER_DISABLE_DEEPBIND", "1", 1);
}

std::vector<job> jobs() {
  std::vector<job> found;
  olvane::query::every_row<job>("SELECT oid,deflated FROM job ORDER BY oid;", {},
                                [&found](const job& j) { found.push_back(j); });
  return found;
}

class scene {
public:
  explicit scene(agent_stage& st) : st_(st), a_(st.agent()), drop_(st.files() + "/drop") {
    std::filesystem::create_directories(drop_);
    ::chmod(drop_.c_str(), 0700);
  }

  // The HTTP status curl saw for a POST of `body` ("" when curl failed); `key` "-" sends none.
  std::string post(const std::string& body, const std::string& key = std::getenv("OLVANE_API_KEY"),
                   const std::vector<std::string>& more = {}) {
    const std::string body_file = st_.files() + "/body.json";
    write_file(body_file, body);
    std::vector<std::string> args = {"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                     "--max-time", "120", "-H", "Content-Type: application/json"};
    if (key != "-") args.insert(args.end(), {"-H", "API-Key: " + key});
    args.insert(args.end(), more.begin(), more.end());
    args.insert(args.end(), {"--data-binary", "@" + body_file, hold_url});
    program_peer curl(args, false, false);
    if (!pump_until([&] { return curl.done; }, 180s)) return "";
    return curl.output;
  }

  static std::string hold_body(const std::string& user, const std::string& path, const std::string& name) {
    kavrone::any body = kavrone::any::object();
    body["user"] = user;
    body["path"] = path;
    body["name"] = name;
    return kavrone::json::deflate(body);
  }

  // A file as the backend drops it: "olvane-job-" and six characters, 0600, ours.
  std::string drop(const std::string& content, const std::string& name = "") {
    std::string path = drop_ + "/" + (name.empty() ? "olvane-job-XXXXXX" : name);
    if (name.empty()) {
      const int fd = ::mkstemp(path.data());
      ::close(fd);
    }
    write_file(path, content, 0600);
    return path;
  }

  // The job that `hold` added at the master, once it is back here.
  std::optional<job> new_job(std::size_t before) {
    std::optional<job> found;
    pump_until([&] {
      const auto all = jobs();
      if (all.size() > before) found = all.back();
      return found.has_value();
    }, 120s);
    return found;
  }

  bool error_logged(const std::string& part) const { return st_.log().contains(part); }

  agent_stage& st_;
  server::agent& a_;
  std::string drop_;
};

void hold_road(agent_stage& st) {
  scene s(st);
  server::agent& a = st.agent();
  std::optional<olvane::service> queue;
  ASSERT_TRUE(pump_until([&] { return (queue = stored_service("Vesper Queue", olvane::service::airprint_type())).has_value(); }, 120s));

  // --- a hold for a user the directory knows: the System provider makes her here ------------
  const std::string document = "%PDF-1.4 held document\n" + std::string(70000, 'x');
  const std::string dropped = s.drop(document);
  std::size_t before = jobs().size();
  EXPECT_EQ(s.post(scene::hold_body("alice", dropped, "Q\"A'B")), "200");
  std::optional<job> held = s.new_job(before);
  ASSERT_TRUE(held.has_value()) << "no job came back";
  std::optional<olvane::user> stored_alice;
  ASSERT_TRUE(pump_until([&] {
    olvane::object::find<olvane::user>(held->source_oid, [&](const olvane::user& u) { stored_alice = u; });
    return stored_alice.has_value();
  }, 120s));
  EXPECT_EQ(stored_alice->name(), "alice");
  EXPECT_EQ(stored_alice->guid(), "unix:" + machine_id() + ":1001");
  const std::vector<std::string> tags = olvane::tag_vocabulary::instance().names_of(stored_alice->tags);
  for (const std::string tag : {"group:system:alice", "group:system:staff", "group:system:printing"})
    EXPECT_NE(std::find(tags.begin(), tags.end(), tag), tags.end()) << tag;
  EXPECT_EQ(stored_alice->last_login().address, first_outside_address());
  EXPECT_EQ(held->state(), ipp::job::state_t::held);
  EXPECT_EQ(held->owner(), "alice");
  EXPECT_EQ(held->name(), "Q_A_B");
  EXPECT_EQ(held->dest, queue->oid);
  EXPECT_EQ(held->provider, "System");
  EXPECT_EQ(held->source_address.to_string(), "127.0.0.1");
  // A fresh uuid's text: four groups of hexadecimal digits.
  EXPECT_TRUE(std::regex_match(held->filename, std::regex("[0-9A-F]{1,8}(-[0-9A-F]{1,8}){3}"))) << held->filename;
  EXPECT_EQ(kavrone::test::read_file(a.spool() + "/" + held->filename), document);
  EXPECT_FALSE(exists(dropped)) << "the dropped file stayed";

  // A second hold, the name in another letter case, takes the stored user: no provider asked.
  st.log().clear();
  before = jobs().size();
  EXPECT_EQ(s.post(scene::hold_body("ALICE", s.drop("%PDF-1.4 again\n"), "again")), "200");
  const std::optional<job> again = s.new_job(before);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->source_oid, stored_alice->oid);
  EXPECT_FALSE(st.log().contains("provider: System", kavrone::log::info)) << "the second hold asked the provider";
  EXPECT_FALSE(st.log().contains("launching", kavrone::log::info)) << "the second hold started a command";

  // --- refusals: the code, the ERROR line, no job, and a dropped file that stays --------------
  const std::string ok_file = s.drop("kept");
  const std::string wrong_name = s.drop("kept", "doc.pdf");
  const std::string open_mode = s.drop("kept");
  ::chmod(open_mode.c_str(), 0644);
  const std::string linked = s.drop("kept");
  ::link(linked.c_str(), (s.drop_ + "/second-link").c_str());
  const std::string symlinked = s.drop_ + "/olvane-job-symlnk";
  ::symlink(ok_file.c_str(), symlinked.c_str());
  struct refusal {
    std::string label;
    std::string body;
    std::string key;
    std::string code;
    std::string error;
    std::string stays;
  };
  const std::string key = std::getenv("OLVANE_API_KEY");
  const std::vector<refusal> refusals = {
      {"no key", scene::hold_body("alice", ok_file, "n"), "-", "401",
       "permission denied because API key is missing", ok_file},
      {"another key", scene::hold_body("alice", ok_file, "n"), key + "x", "401",
       "permission denied because API key is missing", ok_file},
      {"an array", "[]", key, "400", "unable to parse '[]'", ""},
      {"a string", "\"x\"", key, "400", "unable to parse '\"x\"'", ""},
      {"cut short", "{", key, "400", "unable to parse '{'", ""},
      {"unknown user", scene::hold_body("nobody-known-here", ok_file, "n"), key, "400",
       "unable to find user nobody-known-here", ok_file},
      {"a wildcard is no name", scene::hold_body("%", ok_file, "n"), key, "400", "unable to find user %", ok_file},
      {"missing path", scene::hold_body("alice", s.drop_ + "/olvane-job-absent", "n"), key, "400",
       "refusing to hold", ""},
      {"not the backend's name", scene::hold_body("alice", wrong_name, "n"), key, "400", "refusing to hold",
       wrong_name},
      {"readable by others", scene::hold_body("alice", open_mode, "n"), key, "400", "refusing to hold", open_mode},
      {"two links", scene::hold_body("alice", linked, "n"), key, "400", "refusing to hold", linked},
      {"a symbolic link", scene::hold_body("alice", symlinked, "n"), key, "400", "refusing to hold", symlinked},
      {"a folder", scene::hold_body("alice", s.drop_, "n"), key, "400", "refusing to hold", s.drop_},
  };
  before = jobs().size();
  for (const refusal& r : refusals) {
    st.log().clear();
    EXPECT_EQ(s.post(r.body, r.key), r.code) << r.label;
    EXPECT_TRUE(s.error_logged(r.error)) << r.label << ": no ERROR \"" << r.error << "\"";
    if (!r.stays.empty()) EXPECT_TRUE(exists(r.stays)) << r.label << ": the file went";
  }
  EXPECT_TRUE(exists(ok_file));
  EXPECT_EQ(kavrone::test::read_file(ok_file), "kept");

  // A peer that is not this machine's loopback gets 401, with the right key.
  st.log().clear();
  EXPECT_EQ(s.post(scene::hold_body("alice", ok_file, "n"), key, {"--interface", "10.77.0.1"}), "401");
  EXPECT_TRUE(exists(ok_file));

  // Without --vesper-queue, then without --print-provider (whose service the set-up removes).
  ASSERT_TRUE(agent_stage::parse({"--directory-provider", "--print-provider"}));
  st.log().clear();
  EXPECT_EQ(s.post(scene::hold_body("alice", ok_file, "n")), "400");
  EXPECT_TRUE(s.error_logged("unable to find vesper queue"));
  ASSERT_TRUE(agent_stage::parse({"--directory-provider", "--vesper-queue"}));
  const auto run = server::test::settle(a.setup_services());
  ASSERT_TRUE(run.settled && !run.rejected);
  st.log().clear();
  EXPECT_EQ(s.post(scene::hold_body("alice", ok_file, "n")), "400");
  EXPECT_TRUE(s.error_logged("unable to find print plugin"));
  EXPECT_TRUE(exists(ok_file));
  ASSERT_TRUE(agent_stage::parse({"--directory-provider", "--print-provider", "--vesper-queue"}));
  const auto back = server::test::settle(a.setup_services());
  ASSERT_TRUE(back.settled && !back.rejected);
  EXPECT_EQ(jobs().size(), before) << "a refusal made a job";

  // --- never released ---------------------------------------------------------------------
  // The spool cleaner runs every second here and keeps a held job's file.
  const std::string held_path = a.spool() + "/" + held->filename;
  ASSERT_NE(a.cleaner(), nullptr);
  const std::size_t runs = a.cleaner()->completed_runs();
  ASSERT_TRUE(pump_until([&] { return a.cleaner()->completed_runs() >= runs + 2; }, 120s));
  EXPECT_TRUE(exists(held_path)) << "the spool cleaner removed a held job's file";
  EXPECT_EQ(jobs().back().state(), ipp::job::state_t::held) << "something started the held job";

  // A cancellation ends it (7).
  std::optional<error_t> cancelled;
  a.cancel_job(held->resource(), ipp::job(), [&](error_t e) { cancelled = e; });
  ASSERT_TRUE(pump_until([&] { return cancelled.has_value(); }, 120s));
  EXPECT_EQ(*cancelled, error_t::ok);
  EXPECT_TRUE(pump_until([&] {
    const auto j = server::job_fields::stored(held->oid);
    return j && j->state() == ipp::job::state_t::cancelled;
  }, 120s));

  // A second held job deleted at the master (the job tidy's way) loses its file here.
  before = jobs().size();
  ASSERT_EQ(s.post(scene::hold_body("alice", ok_file, "again")), "200");
  const std::optional<job> second = s.new_job(before);
  ASSERT_TRUE(second.has_value());
  const std::string second_path = a.spool() + "/" + second->filename;
  EXPECT_TRUE(exists(second_path));
  std::optional<error_t> deleted;
  a.delete_object(second->to_any(), [&](error_t e) { deleted = e; });
  ASSERT_TRUE(pump_until([&] { return deleted.has_value(); }, 120s));
  EXPECT_EQ(*deleted, error_t::ok);
  EXPECT_TRUE(pump_until([&] { return !exists(second_path); }, 120s)) << "the deleted job's file stayed";
}

// --- the printing road: lp to the catch-all queue of a cupsd of the test's own ----------------

// The test's cupsd: made (not started) before the stage, so that the agent's printer lookups
// already ask it; ended by the scenario, since the inner run leaves by _exit.
std::unique_ptr<cups_test::scheduler> road_cups;
std::string road_serverbin;
constexpr int road_cups_port = 8631;

// Runs `args` while the agent keeps serving; its output (standard error merged), or "" when it
// did not end in time.
std::string output_of(const std::vector<std::string>& args, bool* ok = nullptr) {
  program_peer p(args, false, true);
  if (!pump_until([&] { return p.done; }, 300s)) return "";
  if (ok) *ok = p.exit_ok;
  return p.output;
}

std::set<std::string> dropped_by_backend() {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(road_cups->folder() + "/tmp"))
    if (e.path().filename().string().starts_with("olvane-job-")) names.insert(e.path().filename().string());
  return names;
}

// The state cupsd reports for job `id` of the catch-all queue once it has ended (ipptool asks
// again until then): "completed", "canceled", "aborted"; "" when it did not end in time.
std::string ended_state(const std::string& files, int id) {
  const std::string test = files + "/ended.test";
  write_file(test,
             "{\n NAME \"ended\"\n OPERATION Get-Job-Attributes\n GROUP operation-attributes-tag\n"
             " ATTR charset attributes-charset utf-8\n ATTR naturalLanguage attributes-natural-language en\n"
             " ATTR uri printer-uri $uri\n ATTR integer job-id $job\n ATTR name requesting-user-name root\n"
             " ATTR keyword requested-attributes job-state\n STATUS successful-ok\n DELAY 1\n"
             " EXPECT job-state OF-TYPE enum WITH-VALUE >6 REPEAT-LIMIT 300 REPEAT-NO-MATCH\n DISPLAY job-state\n}\n",
             0644);
  const std::string out =
      output_of({"/usr/bin/ipptool", "-T", "30", "-t", "-d", "job=" + std::to_string(id),
                 "ipp://127.0.0.1:" + std::to_string(road_cups_port) + "/printers/Vesper_Queue", test});
  // A line for each time it asked: the last one counts.
  std::string last;
  const std::regex state("job-state \\(enum\\) = ([a-z-]+)");
  for (auto m = std::sregex_iterator(out.begin(), out.end(), state); m != std::sregex_iterator(); ++m)
    last = (*m)[1].str();
  return last.empty() ? out : last;
}

// `lp` as alice to the catch-all queue; the job's id at cupsd, 0 when lp failed.
int lp_as_alice(const std::string& document, const std::string& title) {
  bool ok = false;
  const std::string out = output_of({"/usr/bin/lp", "-h", road_cups->socket(), "-d", "Vesper_Queue", "-U", "alice",
                                     "-t", title, document},
                                    &ok);
  std::smatch m;
  if (!ok || !std::regex_search(out, m, std::regex("Vesper_Queue-([0-9]+)"))) {
    ADD_FAILURE() << "lp: " << out;
    return 0;
  }
  return std::stoi(m[1].str());
}

void print_road_steps(agent_stage& st) {
  server::agent& a = st.agent();
  // cupsd without the wrappers' preload: it looks up its own users ("lp") in the real files.
  const std::string preload = std::getenv("LD_PRELOAD");
  ::unsetenv("LD_PRELOAD");
  const bool cups_up = road_cups->start();
  ::setenv("LD_PRELOAD", preload.c_str(), 1);
  ASSERT_TRUE(cups_up) << kavrone::test::read_file(road_cups->folder() + "/log/error_log");
  bool installed = false;
  const std::string install = output_of({std::filesystem::path(OLVANED_PATH).parent_path().string() + "/olvaned_helper",
                                         "--install-vesper-queue", "x", ""},
                                        &installed);
  ASSERT_TRUE(installed) << install;

  std::optional<olvane::service> queue;
  ASSERT_TRUE(pump_until([&] { return (queue = stored_service("Vesper Queue", olvane::service::airprint_type())).has_value(); }, 120s));

  std::string document = "%PDF-1.4\n% printed to the catch-all queue\n";
  for (int i = 0; i < 5000; ++i) document += "line " + std::to_string(i) + " of the held document\n";
  const std::string doc = st.files() + "/doc.pdf";
  write_file(doc, document, 0644);

  std::size_t before = jobs().size();
  const int first = lp_as_alice(doc, "Q\"A'B");
  ASSERT_NE(first, 0);
  EXPECT_EQ(ended_state(st.files(), first), "completed") << kavrone::test::read_file(road_cups->folder() + "/log/error_log");
  const std::optional<job> held = scene(st).new_job(before);
  ASSERT_TRUE(held.has_value()) << "no job came back\n" << kavrone::test::read_file(road_cups->folder() + "/log/error_log");
  EXPECT_EQ(held->state(), ipp::job::state_t::held);
  EXPECT_EQ(held->owner(), "alice");
  EXPECT_EQ(held->name(), "Q_A_B");
  EXPECT_EQ(held->dest, queue->oid);
  EXPECT_EQ(held->provider, "System");
  EXPECT_EQ(held->source_address.to_string(), "127.0.0.1");
  EXPECT_TRUE(std::regex_match(held->filename, std::regex("[0-9A-F]{1,8}(-[0-9A-F]{1,8}){3}"))) << held->filename;
  // The same bytes, so the same sha256.
  EXPECT_EQ(kavrone::test::read_file(a.spool() + "/" + held->filename), document);
  EXPECT_TRUE(dropped_by_backend().empty()) << "the backend's file stayed";

  // The second job finds alice stored: no provider asked.
  st.log().clear();
  before = jobs().size();
  const int second = lp_as_alice(doc, "again");
  ASSERT_NE(second, 0);
  EXPECT_EQ(ended_state(st.files(), second), "completed");
  const std::optional<job> again = scene(st).new_job(before);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->source_oid, held->source_oid);
  EXPECT_FALSE(st.log().contains("provider: System", kavrone::log::info)) << "the second job asked the provider";
  EXPECT_TRUE(dropped_by_backend().empty());
}

void print_road(agent_stage& st) {
  print_road_steps(st);
  road_cups.reset();
}

TEST(AgentHold, PrintedToTheCatchAllQueue) {
  for (const std::string lib : {"libnss_wrapper.so", "libpam_wrapper.so"})
    if (!exists(std::string(wrapper_dir) + "/" + lib)) GTEST_SKIP() << lib << " is not installed";
  for (const char* tool : {"/usr/sbin/cupsd", "/usr/bin/lp", "/usr/bin/ipptool", "/usr/lib/cups/daemon/cups-exec"})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  if (machine_id().empty()) GTEST_SKIP() << "no /etc/machine-id";
  if (std::getenv(inside_flag) != nullptr) {
    static kavrone::test::temp_dir accounts("olvane-agent-hold-accounts-");
    static kavrone::test::temp_dir serverbin("olvane-agent-hold-serverbin-");
    road_serverbin = serverbin.path();
    ::chmod(road_serverbin.c_str(), 0755);
    for (const char* sub : {"/backend", "/daemon", "/filter"}) ::mkdir((road_serverbin + sub).c_str(), 0755);
    ::symlink("/usr/lib/cups/daemon/cups-exec", (road_serverbin + "/daemon/cups-exec").c_str());
    // The stage sets the API key the backend must send; it is the one the tag gives.
    road_cups = std::make_unique<cups_test::scheduler>(
        "ServerBin " + road_serverbin + "\nSetEnv OLVANE_API_KEY agent-hold-road-test-api-key\n",
        "Listen 127.0.0.1:" + std::to_string(road_cups_port) + "\n");
    ::setenv("CUPS_SERVER", road_cups->socket().c_str(), 1);
    ::setenv("CUPS_SERVERBIN", road_serverbin.c_str(), 1);
    account_doubles(accounts.path());
  }
  server::test::run_on_stage(inside_flag, "AgentHold.PrintedToTheCatchAllQueue", "agent-hold-road",
                             {"--directory-provider", "--print-provider", "--vesper-queue"}, print_road);
}

TEST(AgentHold, HoldRefusalsAndNeverReleased) {
  for (const std::string lib : {"libnss_wrapper.so", "libpam_wrapper.so"})
    if (!exists(std::string(wrapper_dir) + "/" + lib)) GTEST_SKIP() << lib << " is not installed";
  if (machine_id().empty()) GTEST_SKIP() << "no /etc/machine-id";
  ::setenv("OLVANE_SPOOL_CLEAN_PERIOD_MS", "1000", 1);
  if (std::getenv(inside_flag) != nullptr) {
    static kavrone::test::temp_dir accounts("olvane-agent-hold-accounts-");
    account_doubles(accounts.path());
    // A second address in the namespace: a peer that is not the loopback.
    std::system(
        "ip link add hold0 type veth peer name hold1 && ip addr add 10.77.0.1/24 dev hold0 && ip link set hold0 up && "
        "ip link set hold1 up");
  }
  server::test::run_on_stage(inside_flag, "AgentHold.HoldRefusalsAndNeverReleased", "agent-hold",
                             {"--directory-provider", "--print-provider", "--vesper-queue"}, hold_road);
}

}  // namespace
