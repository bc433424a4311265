// Starting a job at its print provider and following its reports, against a real master: an
// in-process agent (agent_stage.h) runs python3 stand-in providers in script form
// (agent_start_job_provider.py), defined in agent.conf, each following a plan the test writes;
// and the built-in provider (olvaned_helper) on a raw cupsd queue to ippeveprinter.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "agent/agent.h"
#include "agent_stage.h"
#include "cups_scheduler.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "libolvane/expression.h"
#include "libolvane/print_job.h"
#include "libolvane/print_printer.h"
#include "libolvane/user.h"
#include "program_peer.h"

namespace {

using namespace std::chrono_literals;
using kavrone::any;
using kavrone::error_t;
using kavrone::test::pump_until;
using olvane::print::job;
using server::test::agent_stage;
using server::test::write_file;

// Tells the two runs of this program apart: run_on_stage finds it unset in the outer run and
// starts the program again in a network namespace, where it is set and the scenario runs. Both
// tests can share it because the inner run is filtered to one test by name.
constexpr const char* inside_flag = "OLVANE_AGENT_START_JOB_INSIDE";

// Gives an empty string for a file that cannot be opened, so callers wait for exists() before they
// read.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// Looks in the agent's own copy, not at the master, so a write shows here only after it has come
// back. The callback fills a local, which relies on find calling it before it returns.
std::optional<job> stored_job(std::uint64_t oid) {
  std::optional<job> found;
  olvane::object::find<job>(oid, [&found](const job& j) { found = j; });
  return found;
}

// A write's outcome at the master: (status, oid, clock); timeout when none came.
struct written {
  error_t status = error_t::timeout;
  std::uint64_t oid = 0;
  std::uint64_t clock = 0;
};

// Hands `call` a completion to pass on to a write of the agent's, then runs the loop until that
// completion is called or 120 seconds have gone.
template <class Call>
written write_at_master(Call call) {
  // Shared with the callback, which may still come after the wait has given up and this frame is
  // gone.
  auto out = std::make_shared<std::optional<written>>();
  call([out](error_t e, const std::uint64_t& oid, const std::uint64_t& clock) { *out = written{e, oid, clock}; });
  pump_until([out] { return out->has_value(); }, 120s);
  return out->value_or(written{});
}

// A reply of start_job: how often it came, and the last one.
struct reply {
  // Counted, not just flagged, so that a second answer to the same start is caught at the end of
  // start_and_follow.
  int calls = 0;
  // Means nothing while `calls` is 0: an unanswered reply also reads ok.
  error_t code = error_t::ok;
  job j;
};

// Holds what the cases of one scenario share: the plugins, the printing user, the printer and the
// replies. It refers to the stage and its agent, so the stage must outlive it, and set_up must
// have succeeded before a job is made or started.
class scene {
public:
  explicit scene(agent_stage& st) : st_(st), a_(st.agent()), files_(st.files() + "/jobs"), wd_(st.files() + "/wd") {}

  // agent.conf with the stand-in, a definition without start_job, and the user who prints.
  void set_up() {
    std::filesystem::create_directories(files_);
    std::filesystem::create_directories(wd_);
    ::setenv("START_JOB_FILES", files_.c_str(), 1);
    // The argument lists start empty because the script's path depends on SERVER_TEST_DIR. Filled
    // in below, the start command becomes python3, the script, --start-job.
    any conf = kavrone::json::inflate(R"({"plugins": {"print": [
        {"name": "Stand-in", "start_job": {"path": "/usr/bin/python3", "args": []},
         "cancel_job": {"path": "/usr/bin/python3", "args": []}},
        {"name": "Empty", "start_job": {"path": "", "args": []}}]}})");
    conf["plugins"]["print"][0]["working_directory"] = wd_;
    // A reference into `conf`, so the pushes change the document itself. They have to come before
    // from_any and deflate below, which read it.
    any& args = conf["plugins"]["print"][0]["start_job"]["args"];
    args.push_back(std::string(SERVER_TEST_DIR) + "/agent_start_job_provider.py");
    args.push_back("--start-job");
    any& cancel_args = conf["plugins"]["print"][0]["cancel_job"]["args"];
    cancel_args.push_back(std::string(SERVER_TEST_DIR) + "/agent_start_job_provider.py");
    cancel_args.push_back("--cancel-job");
    // Parsed from the same document that is written to agent.conf, so the plugins handed to
    // start_job agree with the definitions the agent sets up. A plugin under a name the agent does
    // not define is refused, as the "Stranger" case shows.
    stand_in_ = server::agent::print_plugin::from_any(conf["plugins"]["print"][0]);
    empty_ = server::agent::print_plugin::from_any(conf["plugins"]["print"][1]);
    write_file(a_.configuration_file(), kavrone::json::deflate(conf));
    const auto run = server::test::settle(a_.setup_services());
    ASSERT_TRUE(run.settled && !run.rejected) << "the set-up with the stand-ins did not settle";
    // With --print-provider the built-in "System" beside them.
    ASSERT_GE(a_.own_definitions(server::agent::print_provider_type()).size(), 2u);

    const olvane::user alice("Test", "", "alice", "Alice", "guid-alice");
    // Only the copy that comes back by synchronisation is kept in user_, so it carries the oid
    // from the master that from() then sends along.
    const written made = write_at_master([&](auto done) { a_.create_object(alice.to_any(), done); });
    ASSERT_EQ(made.status, error_t::ok);
    ASSERT_TRUE(pump_until([&] {
      return static_cast<bool>(
          olvane::object::find<olvane::user>(made.oid, [this](const olvane::user& u) { user_ = u; }));
    }, 120s)) << "the user did not come back";
    printer_.name = "Hall";
    printer_.info = "The hall's printer";
    printer_.provider = "Stand-in";
  }

  // A job made at the master whose spool file `filename` holds a few bytes (none: no file),
  // once it is back here.
  job make_job(const std::string& filename, bool with_file = true, const std::string& resource = "",
               const std::string& content = "") {
    // The oid is reserved first because the job is built around it, and it is also what the wait
    // below looks for.
    const written reserved = write_at_master([&](auto done) { a_.reserve_object("job", done); });
    EXPECT_EQ(reserved.status, error_t::ok);
    ipp::job::options options;
    options.set_name("report of " + filename);
    options.copies(2);
    job j(reserved.oid, "Stand-in", st_.own_host(), a_.port(), from(), a_.oid(), options, filename);
    if (!resource.empty()) j.resource(kavrone::uri(resource));
    if (with_file) write_file(a_.spool() + "/" + filename, content.empty() ? "%PDF-1.4 " + filename : content);
    const written made = write_at_master([&](auto done) { a_.create_object(j.to_any(), done); });
    EXPECT_EQ(made.status, error_t::ok) << filename;
    std::optional<job> back;
    // The predicate stores what it finds, so `back` still holds the job when the wait ends.
    pump_until([&] { return (back = stored_job(reserved.oid)).has_value(); }, 120s);
    EXPECT_TRUE(back.has_value()) << filename << " did not come back";
    // After a timeout the failure is already recorded, and the job as built here lets the caller
    // go on with a valid oid.
    return back.value_or(j);
  }

  // `steps` is the text of a JSON array and goes in as it is: plan("exit3.pdf", "[]", 3) writes
  // {"steps": [], "exit": 3} to exit3.pdf.plan. Call it before the job is started.
  void plan(const std::string& filename, const std::string& steps, int exit = 0) {
    write_file(files_ + "/" + filename + ".plan",
               R"({"steps": )" + steps + R"(, "exit": )" + std::to_string(exit) + "}");
  }
  // The file's existence is the signal and its content does not matter. It stays there afterwards,
  // so each gate needs a name of its own.
  void open_gate(const std::string& name) { write_file(files_ + "/" + name, ""); }

  // Returns without waiting. The callback shares ownership of the reply, which can therefore be
  // filled in at any later turn of the loop, and replies_ keeps it for the final count.
  std::shared_ptr<reply> start(const server::agent::print_plugin& plugin, const job& j) {
    auto r = std::make_shared<reply>();
    a_.start_job(plugin, from(), printer_, j, [r](error_t code, const job& answered) {
      ++r->calls;
      r->code = code;
      r->j = answered;
    });
    replies_.push_back(r);
    return r;
  }
  std::shared_ptr<reply> start(const job& j) { return start(stand_in_, j); }
  // The stand-in started ahead on the job as make_job makes it, without its oid and before
  // its making: the reply, and the call that names the job made.
  std::pair<std::shared_ptr<reply>, server::agent::job_completion> start_ahead(const std::string& filename) {
    // These options have to stay the same as make_job's, since the provider is started with them
    // before the real job exists.
    ipp::job::options options;
    options.set_name("report of " + filename);
    options.copies(2);
    const job provisional(0, "Stand-in", st_.own_host(), a_.port(), from(), a_.oid(), options, filename);
    // make_job has not run yet, so the spool file is written here. When make_job follows for the
    // same name it writes the same bytes again.
    write_file(a_.spool() + "/" + filename, "%PDF-1.4 " + filename);
    auto r = std::make_shared<reply>();
    replies_.push_back(r);
    // The test calls the returned completion itself, in the place of the create's outcome: with ok
    // and the job made, or with an error and an empty job.
    auto made = a_.start_job_ahead(stand_in_, from(), printer_, provisional, [r](error_t code, const job& answered) {
      ++r->calls;
      r->code = code;
      r->j = answered;
    });
    return {r, made};
  }
  // True once at least one answer has come. It does not show that no second one follows.
  static bool answered(const std::shared_ptr<reply>& r) { return pump_until([r] { return r->calls > 0; }, 120s); }

  // What the stand-in was given, once it has written it.
  any got(const std::string& filename) {
    // Waiting for this file also proves that the provider is running, which is why some cases call
    // got() and drop the result.
    const std::string path = files_ + "/" + filename + ".got";
    pump_until([&] { return exists(path); }, 120s);
    return kavrone::json::inflate(read_text(path));
  }
  // What it printed, once it is about to exit.
  any printed(const std::string& filename) {
    const std::string path = files_ + "/" + filename + ".printed";
    pump_until([&] { return exists(path); }, 120s);
    return kavrone::json::inflate(read_text(path));
  }
  // Looks once and does not run the loop, so it is meant for after the answer, when a provider
  // that was going to run would have left its file.
  bool ran(const std::string& filename) const { return exists(files_ + "/" + filename + ".got"); }

  // Counts over the whole log so far at one level. Callers put the job's oid in `part` to keep the
  // cases apart.
  std::size_t count(const std::string& part, kavrone::log::level_t level = kavrone::log::info) const {
    std::size_t n = 0;
    for (const auto& text : st_.log().texts(level)) n += text.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  // The stored job once `done` accepts it; nothing when it did not come to that.
  std::optional<job> wait_for_job(std::uint64_t oid, const std::function<bool(const job&)>& done) {
    // Refreshed at each check, so what is returned is the very copy that `done` accepted. After a
    // timeout the result is empty even if the job's row is there.
    std::optional<job> seen;
    const bool reached = pump_until([&] { return (seen = stored_job(oid)).has_value() && done(*seen); }, 120s);
    return reached ? seen : std::nullopt;
  }

  olvane::print::source from() const { return {user_, kavrone::ip::address("10.1.2.3")}; }

  agent_stage& st_;
  server::agent& a_;
  std::string files_;
  std::string wd_;
  server::agent::print_plugin stand_in_;
  server::agent::print_plugin empty_;
  olvane::user user_;
  olvane::print::printer printer_;
  // Holds the reply of every start in order, refused ones included, for the check that closes
  // start_and_follow.
  std::vector<std::shared_ptr<reply>> replies_;
};

std::string compact(const any& v) { return kavrone::json::deflate(v); }

// Runs its cases one after another on one agent, one log and one folder. Each case has file names
// of its own so that plans, gates and results do not mix, and some checks that the log lacks a
// text hold only because of the order of the cases.
void start_and_follow(agent_stage& st) {
  scene s(st);
  s.set_up();
  // An ASSERT inside set_up returns from set_up alone, so its failure has to be looked for here
  // before the scene is used.
  if (::testing::Test::HasFatalFailure()) return;
  server::agent& a = st.agent();

  // One report of 9, then exit 0: the answer is the job after its write came back, and the
  // stand-in got the four parameters in the script form.
  {
    const job j = s.make_job("one.pdf");
    s.plan("one.pdf", R"([{"report": {"resource": "ipp://localhost/jobs/7", "id": 7, "name": "the_name",
        "owner": "$owner", "pages": 7, "start_time": "$now", "end_time": "$now", "state": 9}}])");
    const auto r = s.start(j);
    ASSERT_TRUE(scene::answered(r));
    const any printed = s.printed("one.pdf");
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(r->code, error_t::ok);
    EXPECT_EQ(r->j.oid, j.oid);
    EXPECT_EQ(r->j.state(), ipp::job::state_t::completed);
    EXPECT_GT(r->j.modified_logical, j.modified_logical) << "answered before the master's copy came back";
    // `actual` keeps the report as it came, while the job's own state, name and pages take over
    // its values. The job's id and resource stay as they were, so the provider's id 7 is found in
    // actual.id() only.
    EXPECT_EQ(compact(r->j.actual.to_any()), compact(printed[0]));
    EXPECT_EQ(r->j.actual.resource().to_string(), "ipp://localhost/jobs/7");
    EXPECT_EQ(r->j.actual.id(), 7u);
    EXPECT_EQ(r->j.actual.owner(), "alice");
    EXPECT_EQ(r->j.owner(), "alice");
    EXPECT_EQ(r->j.name(), "the_name");
    EXPECT_EQ(r->j.pages(), 7);
    EXPECT_EQ(r->j.id(), j.id()) << "the report's id is the provider's, not the job's";
    EXPECT_EQ(r->j.resource().to_string(), j.resource().to_string());
    const std::optional<job> here = stored_job(j.oid);
    ASSERT_TRUE(here.has_value());
    EXPECT_EQ(compact(here->actual.to_any()), compact(printed[0]));
    EXPECT_EQ(st.log().count_ending("updating job " + std::to_string(j.oid) + "...", kavrone::log::info), 1u);

    const any got = s.got("one.pdf");
    ASSERT_FALSE(got.is_member("error")) << got;
    const any& argv = got["argv"];
    // The script, --start-job and the four parameters: source, printer, options and file name. The
    // interpreter itself is not part of a script's argv.
    ASSERT_EQ(argv.size(), 6u) << got;
    EXPECT_EQ(argv[0].to_string(), std::string(SERVER_TEST_DIR) + "/agent_start_job_provider.py");
    EXPECT_EQ(argv[1].to_string(), "--start-job");
    EXPECT_EQ(got["source"]["user"]["table"].to_string(), "user");
    EXPECT_EQ(got["source"]["user"]["oid"].to_uint64(), s.user_.oid);
    EXPECT_EQ(got["source"]["user"]["name"].to_string(), "alice");
    EXPECT_EQ(got["source"]["address"].to_string(), "10.1.2.3");
    EXPECT_EQ(compact(got["source_order"]), R"(["user","address"])");
    EXPECT_EQ(got["dest"]["name"].to_string(), "Hall");
    EXPECT_EQ(got["dest"]["provider"].to_string(), "Stand-in");
    EXPECT_EQ(got["options"]["name"].to_string(), "report of one.pdf");
    EXPECT_EQ(got["options"]["copies"], 2);
    // make_job sets no media, so this is the default of the options, written out in full for the
    // provider.
    EXPECT_EQ(got["options"]["media"]["name"].to_string(), "na_letter_8.5x11in");
    EXPECT_EQ(compact(got["order"]["options"]), R"(["name","format","print_quality","first_page","last_page","bpp",)"
                                                R"("orientation","side","copies","fit_to_page","media","margins"])");
    EXPECT_EQ(compact(got["order"]["media"]),
              R"(["name","klass","type","width","height","width_points","height_points","tag"])")
        << "letter has no margins of its own";
    for (const any& order : got["order"]["margins"]) EXPECT_EQ(compact(order), R"(["left","top","right","bottom"])");
    EXPECT_EQ(got["filename"].to_string(), a.spool() + "/one.pdf");
    // The provider runs in its own working directory, where a relative spool path would lead
    // somewhere else.
    EXPECT_EQ(got["filename"].to_string().front(), '/');
    EXPECT_EQ(got["cwd"].to_string(), std::filesystem::canonical(s.wd_).string());
    EXPECT_EQ(got["service"].to_string(), "1");
    EXPECT_EQ(got["level"].to_string(), std::to_string(kavrone::log::level()));
  }

  // The same report again once the first has come back: compared with the stored job, not
  // written.
  {
    const job j = s.make_job("repeat.pdf");
    const std::string report = R"({"report": {"id": 11, "name": "repeat", "owner": "alice", "pages": 2, "state": 5}})";
    // The gate holds the second copy back until the first has been answered, and thus is stored.
    // Without it the second could arrive while the first write is still under way.
    s.plan("repeat.pdf", "[" + report + R"(, {"gate": "repeat.go"}, )" + report + "]");
    const auto r = s.start(j);
    ASSERT_TRUE(scene::answered(r));
    EXPECT_EQ(r->code, error_t::ok);
    EXPECT_EQ(r->j.state(), ipp::job::state_t::processing);
    s.open_gate("repeat.go");
    const std::string unchanged = "not updating job " + std::to_string(j.oid) + " because no changes were detected";
    // An unchanged report causes neither a write nor an answer, so its log line is the only thing
    // to wait for.
    EXPECT_TRUE(pump_until([&] { return s.count(unchanged) == 1; }, 120s)) << "the repeated report was not compared";
    // The dots matter: they keep "updating job 12..." from matching job 120, and from matching the
    // "not updating job 12 because" line.
    EXPECT_EQ(s.count("updating job " + std::to_string(j.oid) + "..."), 1u);
  }

  // Two reports back to back: both are written, the later one stands; a name with '"'.
  {
    const job j = s.make_job("quick.pdf");
    s.plan("quick.pdf",
           R"([{"report": {"id": 12, "name": "say \"hello\"", "owner": "alice", "pages": 1, "state": 5}},
                {"report": {"id": 12, "name": "say \"hello\"", "owner": "alice", "pages": 3, "state": 9}}])");
    const auto r = s.start(j);
    ASSERT_TRUE(scene::answered(r));
    EXPECT_EQ(r->code, error_t::ok);
    // Only the name is checked in the answer, because both reports share it. Pages and state are
    // awaited in the stored job. The job's own name has each '"' replaced by '_', and `actual`
    // keeps the quotes.
    EXPECT_EQ(r->j.name(), "say _hello_");
    const auto last = s.wait_for_job(j.oid, [](const job& x) { return x.pages() == 3; });
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->state(), ipp::job::state_t::completed);
    EXPECT_EQ(last->name(), "say _hello_");
    EXPECT_EQ(last->actual.name(), "say \"hello\"");
    EXPECT_EQ(s.count("updating job " + std::to_string(j.oid) + "..."), 2u);
    EXPECT_FALSE(st.log().contains("update_object() failed"));
  }

  // A report after the answer still reaches the master.
  {
    const job j = s.make_job("late.pdf");
    s.plan("late.pdf", R"([{"report": {"id": 13, "name": "late", "owner": "alice", "pages": 1, "state": 5}},
                           {"gate": "late.go"},
                           {"report": {"id": 13, "name": "late", "owner": "alice", "pages": 4, "state": 9}}])");
    const auto r = s.start(j);
    ASSERT_TRUE(scene::answered(r));
    EXPECT_EQ(r->j.state(), ipp::job::state_t::processing);
    s.open_gate("late.go");
    // State 9 in a report is completed and 5 is processing, so this waits for the report behind
    // the gate, not for the one already answered.
    const auto last = s.wait_for_job(j.oid, [](const job& x) { return x.state() == ipp::job::state_t::completed; });
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->state(), ipp::job::state_t::completed);
    EXPECT_EQ(last->pages(), 4);
  }

  // What is no job is skipped: an array and an object without a job state.
  {
    const job j = s.make_job("noise.pdf");
    // The raw text is two lines, each skipped with a warning of its own, hence the 2 below. The 5
    // pages of the second must not reach the job, which ends with the 1 page of the real report.
    s.plan("noise.pdf", R"([{"raw": "[1, 2]\n{\"pages\": 5}\n"},
                            {"report": {"id": 14, "name": "noise", "owner": "alice", "pages": 1, "state": 9}}])");
    const auto r = s.start(j);
    ASSERT_TRUE(scene::answered(r));
    EXPECT_EQ(r->code, error_t::ok);
    EXPECT_EQ(r->j.state(), ipp::job::state_t::completed);
    EXPECT_EQ(r->j.pages(), 1);
    EXPECT_EQ(s.count("skipping a report of job " + std::to_string(j.oid), kavrone::log::warning), 2u);
  }

  // A job cancelled at the master while its provider runs: a later report does not undo
  // the cancel, and the refused write answers at once with the job as stored.
  {
    const job j = s.make_job("cancelled.pdf");
    s.plan("cancelled.pdf", R"([{"gate": "cancelled.go"},
                                {"report": {"id": 15, "name": "x", "owner": "alice", "pages": 9, "state": 9}},
                                {"gate": "cancelled.again"},
                                {"report": {"id": 15, "name": "x", "owner": "alice", "pages": 10, "state": 9}}])");
    const auto r = s.start(j);
    // The cancel must find the provider already running, with its first report still held by the
    // gate.
    s.got("cancelled.pdf");
    olvane::expression always;
    olvane::expression cancel;
    const written w = write_at_master([&](auto done) {
      // The constant true is the write's condition, so the master applies it whatever the row
      // holds. The assignment sets state 7, which is cancelled.
      a.update_object(j.to_any(), always.constant(true), cancel.key("state").assign(7), done);
    });
    ASSERT_EQ(w.status, error_t::ok);
    // Waits for the agent's own copy to be cancelled before the gate opens, so the report is
    // certain to come after the cancel.
    ASSERT_TRUE(s.wait_for_job(j.oid, [](const job& x) { return x.state() == ipp::job::state_t::cancelled; }));
    s.open_gate("cancelled.go");
    ASSERT_TRUE(scene::answered(r));
    EXPECT_EQ(r->code, error_t::ok);
    EXPECT_EQ(r->j.oid, j.oid);
    EXPECT_EQ(r->j.state(), ipp::job::state_t::cancelled);
    // Nothing of the refused report is kept: its id 15 would show here.
    EXPECT_EQ(r->j.actual.id(), 0u);
    // After the answer too.
    s.open_gate("cancelled.again");
    s.printed("cancelled.pdf");
    // The second line shows that the later report was tried as well. It does not yet show how that
    // write ended, which is what the next write is for.
    EXPECT_TRUE(pump_until([&] { return s.count("updating job " + std::to_string(j.oid) + "...") == 2; }, 120s));
    // A write of ours behind it on the same link: once it is back, the report's write was decided.
    olvane::expression same;
    // Assigns the file name the job already has, so nothing the test looks at changes, but the
    // write gets a clock to wait for.
    const written behind = write_at_master([&](auto done) {
      a.update_object(j.to_any(), always.constant(true), same.key("filename").assign("cancelled.pdf"), done);
    });
    ASSERT_EQ(behind.status, error_t::ok);
    ASSERT_TRUE(s.wait_for_job(j.oid, [&](const job& x) { return x.modified_logical >= behind.clock; }));
    const std::optional<job> here = stored_job(j.oid);
    ASSERT_TRUE(here.has_value());
    EXPECT_EQ(here->state(), ipp::job::state_t::cancelled);
    // Neither the 9 nor the 10 pages of the two reports got through.
    EXPECT_EQ(here->pages(), j.pages());
    EXPECT_FALSE(st.log().contains("update_object() failed"));
  }

  // Exits before any change: the exit's code and the job as stored.
  for (const auto& [name, status, expected] : std::vector<std::tuple<std::string, int, error_t>>{
           {"exit3.pdf", 3, error_t::authentication_failed}, {"silent.pdf", 0, error_t::ok}}) {
    // Neither plan has a step, so no report comes and the exit alone decides: 3 arrives as
    // authentication_failed and 0 as ok, and the job stays pending.
    const job j = s.make_job(name);
    s.plan(name, "[]", status);
    const auto r = s.start(j);
    ASSERT_TRUE(scene::answered(r)) << name;
    EXPECT_EQ(r->code, expected) << name;
    EXPECT_EQ(r->j.oid, j.oid) << name;
    EXPECT_EQ(r->j.id(), j.id()) << name;
    EXPECT_EQ(r->j.state(), ipp::job::state_t::pending) << name;
  }

  // The job's row gone before the report: -32603.
  {
    const job j = s.make_job("gone.pdf");
    s.plan("gone.pdf", R"([{"gate": "gone.go"},
                           {"report": {"id": 16, "name": "gone", "owner": "alice", "pages": 1, "state": 9}}])");
    const auto r = s.start(j);
    // The provider has to be started while the job still exists, so that the row goes missing only
    // under its report.
    s.got("gone.pdf");
    std::optional<error_t> deleted;
    a.delete_object(j.to_any(), [&deleted](error_t e) { deleted = e; });
    // Both are needed: the delete's outcome, and the row gone from the agent's own copy, where a
    // report's job is looked up.
    ASSERT_TRUE(pump_until([&] { return deleted.has_value() && !stored_job(j.oid); }, 120s));
    s.open_gate("gone.go");
    ASSERT_TRUE(scene::answered(r));
    EXPECT_EQ(r->code, error_t::internal_error);
    EXPECT_EQ(r->j.oid, 0u);
    EXPECT_TRUE(st.log().logged("unable to lookup job " + std::to_string(j.oid)));
  }

  // Nothing can start: answered once without waiting for anything, no file fetched, nothing run.
  {
    const job j = s.make_job("refused.pdf");
    server::agent::print_plugin stranger = s.stand_in_;
    stranger.name = "Stranger";
    const auto not_own = s.start(stranger, j);
    const auto no_path = s.start(s.empty_, j);
    job bad_name = j;
    // Would lead out of the spool folder.
    bad_name.filename = "../refused.pdf";
    const auto outside = s.start(bad_name);
    // The loop has not run since the three starts, so any answer counted here was given inside the
    // call, before the caller had its reply back.
    EXPECT_EQ(not_own->calls + no_path->calls + outside->calls, 0) << "answered inside start_job";
    ASSERT_TRUE(scene::answered(not_own) && scene::answered(no_path) && scene::answered(outside));
    EXPECT_EQ(not_own->calls, 1);
    EXPECT_EQ(not_own->code, error_t::permission_denied);
    EXPECT_EQ(no_path->calls, 1);
    EXPECT_EQ(no_path->code, error_t::internal_error);
    EXPECT_EQ(outside->calls, 1);
    EXPECT_EQ(outside->code, error_t::invalid_params);
    EXPECT_FALSE(s.ran("refused.pdf"));
    // Holds only while this case stands before the next one, which logs exactly this text.
    EXPECT_FALSE(st.log().contains("unable to get file"));
  }

  // A file that is at another agent which cannot give it: the fetch's error, nothing run.
  {
    // No spool file is written, and the resource points at another host, so the agent has to fetch
    // the file and fails.
    const job j = s.make_job("elsewhere.pdf", false, "ipp://10.99.0.1:9631/jobs/1");
    s.plan("elsewhere.pdf", R"([{"report": {"id": 17, "name": "x", "owner": "alice", "pages": 1, "state": 9}}])");
    const auto r = s.start(j);
    ASSERT_TRUE(scene::answered(r));
    // Which error comes depends on how the connection fails, so any but ok will do.
    EXPECT_NE(r->code, error_t::ok);
    EXPECT_EQ(r->j.oid, 0u);
    EXPECT_TRUE(st.log().logged("unable to get file"));
    EXPECT_FALSE(s.ran("elsewhere.pdf"));
  }

  // Started ahead of its job's making: what it reports before the job is named waits for it,
  // and the answer is the job made, as the report left it.
  {
    s.plan("ahead.pdf", R"([{"report": {"id": 18, "name": "ahead", "owner": "alice", "pages": 2, "state": 9}}])");
    const auto [r, made] = s.start_ahead("ahead.pdf");
    // By now the provider has printed its report, and no job has been named for it yet.
    EXPECT_EQ(s.printed("ahead.pdf").size(), 1u);
    EXPECT_EQ(s.got("ahead.pdf")["options"]["name"].to_string(), "report of ahead.pdf");
    const job j = s.make_job("ahead.pdf");
    // make_job ran the loop while it waited, so a premature answer would have had the chance to
    // arrive.
    EXPECT_EQ(r->calls, 0) << "answered before the job was named";
    made(error_t::ok, j);
    ASSERT_TRUE(scene::answered(r));
    EXPECT_EQ(r->code, error_t::ok);
    EXPECT_EQ(r->j.oid, j.oid);
    EXPECT_EQ(r->j.state(), ipp::job::state_t::completed);
    EXPECT_EQ(r->j.pages(), 2);
    EXPECT_EQ(s.count("updating job " + std::to_string(j.oid) + "..."), 1u);
  }

  // Started ahead of a job the master did not make: what the provider took is cancelled there,
  // with what it reported, once; nobody is answered.
  std::shared_ptr<reply> orphan_reply;
  {
    s.plan("orphan.pdf", R"([{"report": {"resource": "ipp://localhost/jobs/19", "id": 19, "name": "orphan",
                                        "owner": "alice", "pages": 0, "state": 3}},
                            {"gate": "orphan.go"},
                            {"report": {"resource": "ipp://localhost/jobs/19", "id": 19, "name": "orphan",
                                        "owner": "alice", "pages": 0, "state": 7}}])");
    const auto [r, made] = s.start_ahead("orphan.pdf");
    orphan_reply = r;
    s.got("orphan.pdf");
    // The making failed, so there is no job to name and an empty one goes with the error.
    made(error_t::network_error, job());
    const std::string cancel = s.files_ + "/cancel-19.got";
    ASSERT_TRUE(pump_until([&] { return exists(cancel); }, 120s)) << "the provider's job was not cancelled";
    const any argv = kavrone::json::inflate(read_text(cancel))["argv"];
    ASSERT_EQ(argv.size(), 4u) << compact(argv);
    // The last argument is the provider's job as JSON, with the resource its report gave.
    EXPECT_EQ(kavrone::json::inflate(argv[3].to_string())["resource"].to_string(), "ipp://localhost/jobs/19");
    s.open_gate("orphan.go");
    s.printed("orphan.pdf");
    EXPECT_EQ(r->calls, 0);
    EXPECT_EQ(s.count("cancelling the provider's job ipp://localhost/jobs/19", kavrone::log::warning), 1u);
  }

  // Every stand-in has ended by now (the last ones answered by their exits): each start was
  // answered exactly once.
  for (const std::string& name : {"one.pdf", "repeat.pdf", "quick.pdf", "late.pdf", "noise.pdf", "cancelled.pdf"})
    s.printed(name);
  const job final_job = s.make_job("last.pdf");
  s.plan("last.pdf", "[]", 0);
  // The last job reports nothing and is answered by its exit. Waiting for it runs the loop once
  // more, which lets a stray second answer to an earlier start arrive before the count.
  const auto last = s.start(final_job);
  ASSERT_TRUE(scene::answered(last));
  for (std::size_t i = 0; i < s.replies_.size(); ++i)
    EXPECT_EQ(s.replies_[i]->calls, s.replies_[i] == orphan_reply ? 0 : 1) << "start " << i;
}

TEST(AgentStartJob, StartsAndFollowsJobs) {
  // The name must match the TEST above exactly, because the inner run is filtered to it.
  server::test::run_on_stage(inside_flag, "AgentStartJob.StartsAndFollowsJobs", "agent-start-job", {},
                             start_and_follow);
}

// --- the built-in provider on a CUPS queue ------------------------------------------------------

constexpr std::uint16_t printer_port = 8701;

// Tries one connection over loopback on a socket of its own, so it can be called again and again
// until the printer listens.
bool port_answers(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// A one-page PDF: cupsd takes the raw queue's document as it is, ippeveprinter keeps it.
constexpr const char* one_page_pdf =
    "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";

// Errors are dropped and leave the text empty. `which` is the set of jobs asked for, "completed"
// or "all".
std::string lpstat(const cups_test::scheduler& cups, const std::string& which) {
  std::string out;
  if (FILE* pipe = ::popen(("lpstat -h " + cups.socket() + " -W " + which + " -o 2>/dev/null").c_str(), "r")) {
    char buffer[512];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// Follows one job through the helper, cupsd and a simulated printer. The order counts: cupsd runs
// before its socket goes into CUPS_SERVER, the printer answers before the queue points at it, and
// all of it is ready before the job starts.
void follows_cupsd(agent_stage& st) {
  scene s(st);
  s.set_up();
  if (::testing::Test::HasFatalFailure()) return;
  cups_test::scheduler cups;
  ASSERT_TRUE(cups.start()) << "cupsd did not start";
  ::setenv("CUPS_SERVER", cups.socket().c_str(), 1);
  const std::string kept = st.files() + "/printer";
  std::filesystem::create_directories(kept);
  // Registration with DNS-SD is switched off, as the stage's private D-Bus has no Avahi to
  // register with.
  kavrone::test::program_peer printer({"/usr/sbin/ippeveprinter", "-2", "-k", "-f", "application/pdf", "-d", kept,
                                       "-p", std::to_string(printer_port), "-r", "off", "-n", "localhost",
                                       "Olvane Test Printer"},
                                      false, true);
  ASSERT_TRUE(pump_until([] { return port_answers(printer_port); }, 120s)) << "ippeveprinter did not start";
  ASSERT_TRUE(cups.add_queue("q", "ipp://localhost:" + std::to_string(printer_port) + "/ipp/print"));

  // Needs a real document, because this one goes through to the printer.
  const job j = s.make_job("cups.pdf", true, "", one_page_pdf);
  // Replaces the printer from set_up: the name must be that of the queue just added.
  s.printer_ = olvane::print::printer();
  s.printer_.name = "q";
  s.printer_.provider = "System";
  const auto r = s.start(server::agent::print_plugin::system(server::helper::instance().program().string()), j);
  ASSERT_TRUE(pump_until([r] { return r->calls > 0; }, 300s)) << "the helper's first report did not come back";
  EXPECT_EQ(r->code, error_t::ok);
  EXPECT_EQ(r->j.oid, j.oid);

  // The master's job follows cupsd's to the end, and names it.
  std::optional<job> done;
  // The states from cancelled upward are the final ones, so a job that was cancelled or aborted
  // ends the wait too, and the check below then fails with the queue's listing.
  pump_until([&] { return (done = stored_job(j.oid)).has_value() && done->state() >= ipp::job::state_t::cancelled; },
             300s);
  ASSERT_TRUE(done.has_value());
  ASSERT_EQ(done->state(), ipp::job::state_t::completed) << lpstat(cups, "all");
  const std::uint32_t id = done->actual.id();
  ASSERT_GT(id, 0u);
  EXPECT_EQ(done->actual.resource().to_string(), "ipp://localhost/jobs/" + std::to_string(id));
  EXPECT_EQ(done->actual.state(), ipp::job::state_t::completed);
  EXPECT_EQ(done->actual.owner(), "alice");
  // The space after the id keeps q-1 from matching q-12.
  EXPECT_NE(lpstat(cups, "completed").find("q-" + std::to_string(id) + " "), std::string::npos)
      << lpstat(cups, "all");
  // The job was reported on until its end, yet start_job answered only once.
  EXPECT_EQ(r->calls, 1);
}

TEST(AgentStartJob, FollowsTheBuiltInProviderOnCups) {
  // Checked before the stage is built, so a machine without CUPS skips the test instead of failing
  // it.
  for (const char* tool : {"/usr/sbin/cupsd", "/usr/sbin/ippeveprinter", "/usr/sbin/lpadmin", "/usr/bin/dbus-daemon"})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  // The option gives the agent its built-in "System" provider, which the other test runs without.
  server::test::run_on_stage(inside_flag, "AgentStartJob.FollowsTheBuiltInProviderOnCups", "agent-start-job-cups",
                             {"--print-provider"}, follows_cupsd);
}

}  // namespace
