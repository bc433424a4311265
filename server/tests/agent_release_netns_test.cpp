// The release of held jobs at the agent, against a real master (agent_stage.h) in a network
// namespace of the test's own: the refusals, each leaving the job as it was, a release to a
// printer of this agent, whose print provider is a shell stand-in defined in agent.conf, and
// a release pushed to another agent (agent_release_stand_in.py).

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/job_fields.h"
#include "agent_stage.h"
#include "program_peer.h"
#include "kavrone/json.h"
#include "libolvane/auth_token.h"
#include "libolvane/print_job.h"
#include "libolvane/print_printer.h"
#include "libolvane/service.h"
#include "libolvane/vocabulary.h"
#include "read_file.h"

namespace {

using namespace std::chrono_literals;
using kavrone::any;
using kavrone::error_t;
using kavrone::test::pump_until;
using olvane::print::job;
using server::test::agent_stage;
using server::test::write_file;

// Both tests at the end of the file hand this same name to run_on_stage().
constexpr const char* inside_flag = "OLVANE_AGENT_RELEASE_INSIDE";

// The defaults stand for a call that got no answer: at_master() returns them untouched when its
// wait ends, so a caller sees timeout and oid 0 rather than a made-up success.
struct written {
  error_t status = error_t::timeout;
  std::uint64_t oid = 0;
};

// Turns a call that answers through a callback into one that returns its result, pumping for up to
// 120 s. The callback holds its own share of `out`, so an answer that comes after the wait has
// ended still writes to live memory. An ok here tells only that the master took the write; the row
// may not be in the agent's own store yet, which is what arrived() waits for.
template <class Call>
written at_master(Call call) {
  auto out = std::make_shared<std::optional<written>>();
  call([out](error_t e, const std::uint64_t& oid, const std::uint64_t&) { *out = written{e, oid}; });
  pump_until([out] { return out->has_value(); }, 120s);
  return out->value_or(written{});
}

// Reads the store of this process without waiting. `found` is a local captured by reference, so
// this relies on find() running the callback before it returns; a row that is not there leaves the
// optional empty.
template <class T>
std::optional<T> local(std::uint64_t oid) {
  std::optional<T> found;
  olvane::object::find<T>(oid, [&found](const T& row) { found = row; });
  return found;
}

// Polls local() until the row turns up, and returns an empty optional after 120 s. Callers use it
// after a write at the master, before anything that looks the object up here.
template <class T>
std::optional<T> arrived(std::uint64_t oid) {
  std::optional<T> found;
  pump_until([&] { return (found = local<T>(oid)).has_value(); }, 120s);
  return found;
}

// What both roads need: a user, the catch-all queue, and a printer for each way a release can end.
// It keeps references to the stage and its agent, so it must not outlive them. set_up() has to
// succeed first, since held() dereferences the stored row of alice_ and falls back on queue_.
class scene {
public:
  explicit scene(agent_stage& st) : st_(st), a_(st.agent()), out_(st.files() + "/printed") {}

  // agent.conf with the stand-in provider: it keeps the document and the ticket it was given
  // and reports the job completed.
  void set_up() {
    std::filesystem::create_directories(out_);
    any conf = kavrone::json::inflate(R"({"plugins": {"print": [
        {"name": "Stand-in", "start_job": {"path": "/bin/sh", "args": ["-c"]}},
        {"name": "Broken", "start_job": {"path": "/bin/sh", "args": ["-c", "exit 1"]}}]}})");
    any& args = conf["plugins"]["print"][0]["start_job"]["args"];
    // With `sh -c`, the word after the script becomes $0 and the later ones count from $1. So $0
    // is out_, and of the arguments the agent adds, the third is the ticket and the fourth the
    // document's path. The && chain prints the report of state 9 only once both files are written.
    args.push_back("cp \"$4\" \"$0/document\" && printf '%s' \"$3\" > \"$0/ticket\" && "
                   "echo '{\"state\": 9, \"name\": \"held\", \"owner\": \"alice\"}'");
    // Must come straight after the script: its place in the list is what makes it $0.
    args.push_back(out_);
    write_file(a_.configuration_file(), kavrone::json::deflate(conf));
    const auto run = server::test::settle(a_.setup_services());
    ASSERT_TRUE(run.settled && !run.rejected);

    alice_ = user("alice");
    ASSERT_NE(alice_, 0u);
    std::optional<olvane::service> q;
    // This queue is not created here; it is awaited, because its oid is the destination held()
    // gives a job by default.
    ASSERT_TRUE(pump_until([&] { return (q = server::test::stored_service("Vesper Queue", olvane::service::airprint_type())).has_value(); }, 120s));
    queue_ = q->oid;
    // Each printer differs in the one thing that decides a release: Hall works, Nope names a
    // provider that agent.conf lacks, Staff only carries an access tag, Elsewhere belongs to an
    // agent oid with no stored service, and Broken fails when started.
    hall_ = printer("Hall", "Stand-in", a_.oid());
    nope_ = printer("Nope", "No such provider", a_.oid());
    staff_only_ = printer("Staff only", "Stand-in", a_.oid(), "staff");
    elsewhere_ = printer("Elsewhere", "Stand-in", 424242);
    broken_ = printer("Broken", "Broken", a_.oid());
    // printer() returns 0 on failure, so one zero oid stops the set-up here.
    ASSERT_TRUE(hall_ && nope_ && staff_only_ && elsewhere_ && broken_);
  }

  // Makes a user at the master and returns its oid once the row is here, or 0 if the write failed
  // or the row did not arrive.
  std::uint64_t user(const std::string& name) {
    const olvane::user u("Test", "", name, name, "guid-" + name);
    const written made = at_master([&](auto done) { a_.create_object(u.to_any(), done); });
    return made.status == error_t::ok && arrived<olvane::user>(made.oid) ? made.oid : 0;
  }

  // Stores an AirPrint service with the printer's description inside it. `agent` decides the road
  // of a release: this agent's oid prints here, another's means a push. Returns 0 on failure, as
  // user() does.
  std::uint64_t printer(const std::string& name, const std::string& provider, std::uint64_t agent,
                        const std::string& acl = "") {
    olvane::service s(name, olvane::service::airprint_type(), 9631);
    olvane::print::printer p;
    p.name = name;
    p.provider = provider;
    s["printer"] = p.to_any();
    s.agent = agent;
    // The access list holds tag indexes, not names, so the tag is first added to the vocabulary.
    // With an empty `acl` the list is left as it was constructed.
    if (!acl.empty()) s.acl.set(olvane::tag_vocabulary::instance().add(acl).index);
    const written made = at_master([&](auto done) { a_.create_object(s.to_any(), done); });
    return made.status == error_t::ok && arrived<olvane::service>(made.oid) ? made.oid : 0;
  }

  // A held job of alice's on the catch-all queue whose spool file holds `content` (none when
  // empty), once it is back here.
  job held(const std::string& content, ipp::job::state_t state = ipp::job::state_t::held, std::uint64_t dest = 0) {
    // The oid is reserved before the job exists because the spool file's name contains it: oid 57
    // gives "held-57".
    const written reserved = at_master([&](auto done) { a_.reserve_object("job", done); });
    ipp::job::options options;
    options.set_name("report");
    options.format("application/pdf");
    const olvane::user u = *local<olvane::user>(alice_);
    job j(reserved.oid, "System", st_.own_host(), a_.port(), {u, kavrone::ip::address("127.0.0.1")},
          dest != 0 ? dest : queue_, options,
          "held-" + std::to_string(reserved.oid));
    j.state(state);
    // The file is written before the job is created, so whoever sees the row can already open its
    // document. Empty content writes no file at all, which is not the same as a file of no bytes.
    if (!content.empty()) write_file(a_.spool() + "/" + j.filename, content);
    const written made = at_master([&](auto done) { a_.create_object(j.to_any(), done); });
    EXPECT_EQ(made.status, error_t::ok);
    // The stored row is preferred over `j` because later checks compare its modified_logical; `j`
    // is only the fallback when the row did not arrive.
    return arrived<job>(reserved.oid).value_or(j);
  }

  // Starts a release and returns at once, without pumping, so that two can be under way together.
  // The result stays empty until the agent answers, and is shared with the callback so that a late
  // answer has somewhere to go.
  std::shared_ptr<std::optional<error_t>> release(const std::string& job_path, const std::string& dest_path,
                                                  const ipp::job::options& options = {}) {
    auto out = std::make_shared<std::optional<error_t>>();
    a_.release_job(kavrone::uri("ipps://127.0.0.1:9631" + job_path), kavrone::uri("ipps://127.0.0.1:9631" + dest_path),
                   options, kavrone::ip::endpoint(), [out](error_t e) { *out = e; });
    return out;
  }
  // Waits for the answer of release(). No answer within 120 s reads as timeout, the same value the
  // agent itself could report.
  error_t released(const std::string& job_path, const std::string& dest_path, const ipp::job::options& options = {}) {
    auto out = release(job_path, dest_path, options);
    pump_until([out] { return out->has_value(); }, 120s);
    return out->value_or(error_t::timeout);
  }

  static std::string jobs(std::uint64_t oid) { return "/jobs/" + std::to_string(oid); }
  static std::string services(std::uint64_t oid) { return "/services/" + std::to_string(oid); }

  agent_stage& st_;
  server::agent& a_;
  std::string out_;
  // All are 0 until set_up() fills them, and 0 means "not made".
  std::uint64_t alice_ = 0, queue_ = 0, hall_ = 0, nope_ = 0, staff_only_ = 0, elsewhere_ = 0, broken_ = 0;
};

// The refusals come first and use the job that is then released, so the success afterwards also
// shows that no refusal had used it up.
void release_road(agent_stage& st) {
  scene s(st);
  s.set_up();
  // A failed ASSERT inside set_up() leaves only set_up(), so the road has to stop itself here.
  if (::testing::Test::HasFatalFailure()) return;

  const job j = s.held("%PDF-1.4 released document\n");
  const job no_file = s.held("");
  const job finished = s.held("%PDF-1.4 done\n", ipp::job::state_t::completed);
  // `error` is a part of the expected log text, not always the whole of it.
  struct refusal {
    std::string label;
    std::string job_path;
    std::string dest_path;
    error_t code;
    std::string error;
  };
  // The rows about a destination use `j`, which is held and has its file, and the rows about a job
  // use Hall, which works. So each refusal can only come from the one thing its label names.
  const std::vector<refusal> refusals = {
      {"a job path of one part", "/jobs/x", scene::services(s.hall_), error_t::invalid_params,
       "the resource ipps://127.0.0.1:9631/jobs/x is not valid"},
      {"a job path of three parts", "/jobs/1/2", scene::services(s.hall_), error_t::invalid_params, "is not valid"},
      {"a destination without an oid", scene::jobs(j.oid), "/services", error_t::invalid_params, "is not valid"},
      {"no such job", "/jobs/987654", scene::services(s.hall_), error_t::not_exist, "unable to find job"},
      {"no such destination", scene::jobs(j.oid), "/services/987654", error_t::not_exist, "unable to find service"},
      {"no provider for the destination", scene::jobs(j.oid), scene::services(s.nope_), error_t::not_exist,
       "unable to find plugin No such provider"},
      {"the owner may not use the printer", scene::jobs(j.oid), scene::services(s.staff_only_),
       error_t::permission_denied, "no access to Staff only"},
      {"another agent's printer whose agent is not stored", scene::jobs(j.oid), scene::services(s.elsewhere_),
       error_t::not_exist, "unable to find the agent of"},
      {"no spool file", scene::jobs(no_file.oid), scene::services(s.hall_), error_t::internal_error,
       "unable to open"},
      {"not held", scene::jobs(finished.oid), scene::services(s.hall_), error_t::update_conflict, "is not held"},
  };
  for (const refusal& r : refusals) {
    // Cleared for each row, because several rows expect the same words "is not valid" and an
    // earlier row's error would satisfy a later one.
    st.log().clear();
    EXPECT_EQ(s.released(r.job_path, r.dest_path), r.code) << r.label;
    EXPECT_TRUE(st.log().contains(r.error)) << r.label << ": no ERROR \"" << r.error << "\"";
  }
  // Compares the logical stamp with the one held() returned, rather than field by field, so a
  // write that left the visible fields alike would show too.
  for (const job* unchanged : {&j, &no_file, &finished}) {
    const auto now = local<job>(unchanged->oid);
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(now->modified_logical, unchanged->modified_logical) << "a refusal changed job " << unchanged->oid;
  }

  // --- a release to a printer of this agent -----------------------------------------------------
  ipp::job::options asked;
  // Name and format differ from the job's on purpose: they describe the document already spooled,
  // and must stay "report" and application/pdf below. Bits per pixel, sides and copies are the
  // releaser's to choose, and must be taken over.
  asked.set_name("not taken");
  asked.format("image/urf");
  asked.bpp(8);
  asked.side(ipp::side_t::two_sided_long_edge);
  asked.copies(3);
  EXPECT_EQ(s.released(scene::jobs(j.oid), scene::services(s.hall_), asked), error_t::ok);
  std::optional<job> after;
  ASSERT_TRUE(pump_until([&] { return (after = local<job>(j.oid)) && after->state() == ipp::job::state_t::completed; }, 120s))
      << "the stand-in's report did not come back";
  EXPECT_EQ(after->dest, s.hall_);
  EXPECT_EQ(after->provider, "Stand-in");
  EXPECT_EQ(after->options.bpp(), 8);
  EXPECT_EQ(after->options.side(), ipp::side_t::two_sided_long_edge);
  EXPECT_EQ(after->options.copies(), 3);
  EXPECT_EQ(after->options.name(), "report");
  EXPECT_EQ(after->options.format(), "application/pdf");
  // Media and margins were not set in the request, so the job's own values must survive the merge.
  EXPECT_EQ(after->options.deflate()["media"], j.options.deflate()["media"]);
  EXPECT_EQ(after->options.deflate()["margins"], j.options.deflate()["margins"]);
  // No wait is needed for these files: the script prints its report only after writing both, and
  // that report has been seen.
  EXPECT_EQ(kavrone::test::read_file(s.out_ + "/document"), "%PDF-1.4 released document\n");
  // Three copies were asked for only in the release, so this shows that the provider gets the
  // merged options and not the ones the job was held with.
  const any ticket = kavrone::json::inflate(kavrone::test::read_file(s.out_ + "/ticket"));
  EXPECT_EQ(ticket["copies"].to_int64(), 3);
  // Released once: the job is held no more.
  EXPECT_EQ(s.released(scene::jobs(j.oid), scene::services(s.hall_)), error_t::update_conflict);

  // Two releases at once: the first write wins, the second finds the job no longer as it read it.
  const job twice = s.held("%PDF-1.4 twice\n");
  // Neither call pumps, so both releases are started before either answer is handled.
  const auto first = s.release(scene::jobs(twice.oid), scene::services(s.hall_));
  const auto second = s.release(scene::jobs(twice.oid), scene::services(s.hall_));
  ASSERT_TRUE(pump_until([&] { return first->has_value() && second->has_value(); }, 120s));
  std::vector<error_t> outcomes = {**first, **second};
  // Which of the two wins is left open, so the outcomes are sorted by number; update_conflict
  // sorts below ok.
  std::sort(outcomes.begin(), outcomes.end(), [](error_t x, error_t y) { return static_cast<int>(x) < static_cast<int>(y); });
  EXPECT_EQ(outcomes, (std::vector<error_t>{error_t::update_conflict, error_t::ok}));

  // --- who may release, over RPC: each call on a connection of its own ----------------------------
  const std::uint64_t bob = s.user("bob");
  const std::uint64_t admin = s.user("site-admin");
  ASSERT_TRUE(bob != 0 && admin != 0);
  kavrone::test::program_peer client({"/usr/bin/python3", SERVER_TEST_DIR "/agent_release_client.py", "9631"}, true,
                                     true);
  // The client has to say it is ready before lines are sent to it.
  ASSERT_EQ(client.next("ready"), "ready");
  const std::string options = kavrone::json::deflate(ipp::job::options().deflate());
  // Sends one JSON array per call (token, job, destination, options) and returns the client's
  // "code N" line. An empty token stands for a caller without a login.
  auto over_rpc = [&](const std::string& token, std::uint64_t job_oid) {
    any line = any::array();
    line.push_back(token);
    line.push_back("ipps://127.0.0.1:9631" + scene::jobs(job_oid));
    line.push_back("ipps://127.0.0.1:9631" + scene::services(s.hall_));
    line.push_back(kavrone::json::inflate(options));
    client.send(kavrone::json::deflate(line));
    return client.next("code ");
  };
  const job mine = s.held("%PDF-1.4 mine\n");
  const std::string denied = "code " + std::to_string(static_cast<int>(error_t::permission_denied));
  // The same kind of token lets push_road() deliver a document to this agent; here it must not be
  // enough to release a job.
  const std::string role_token = server::test::site_token(st.own_host().oid, 3600s, true);
  struct caller_case {
    std::string label;
    std::string token;
  };
  // These run before the owner's call, because the first success takes the job out of the held
  // state and would hide a wrong acceptance behind a conflict.
  for (const caller_case& c : std::vector<caller_case>{
           {"no login", ""},
           {"another user", server::test::site_token(bob, 3600s)},
           {"a role for nobody", role_token},
       }) {
    EXPECT_EQ(over_rpc(c.token, mine.oid), denied) << c.label;
  }
  EXPECT_EQ(local<job>(mine.oid)->modified_logical, mine.modified_logical) << "a refused caller changed the job";
  EXPECT_EQ(over_rpc(server::test::site_token(s.alice_, 3600s), mine.oid), "code 0") << "the owner";
  // A job of its own, since the owner's release has used up `mine`.
  const job theirs = s.held("%PDF-1.4 theirs\n");
  EXPECT_EQ(over_rpc(server::test::site_token(admin, 3600s, true), theirs.oid), "code 0") << "an administrator";
}

// Whether the job of `oid` is back as it was held: state 4 on the catch-all queue, printed by
// the queue's provider.
bool held_again(const scene& s, std::uint64_t oid) {
  // The row may come back after the release has answered, hence the wait. A release overwrites
  // state, destination and provider together, so all three must have been put back, not the state
  // alone.
  std::optional<job> now;
  pump_until([&] {
    now = local<job>(oid);
    return now && now->state() == ipp::job::state_t::held;
  }, 120s);
  return now && now->state() == ipp::job::state_t::held && now->dest == s.queue_ && now->provider == "System";
}

// Splits at white space, so "ready 12 13" gives three words with the keyword at index 0 and the
// values from index 1.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

void push_road(agent_stage& st) {
  scene s(st);
  s.set_up();
  if (::testing::Test::HasFatalFailure()) return;
  server::agent& a = st.agent();

  const std::string received = st.files() + "/received";
  std::filesystem::create_directories(received);
  kavrone::test::program_peer far({"/usr/bin/python3", SERVER_TEST_DIR "/agent_release_stand_in.py", "9700", received},
                                  true, true);
  const std::vector<std::string> ready = words(far.next("ready "));
  // Checked before the words are indexed and parsed as oids.
  ASSERT_EQ(ready.size(), 3u) << kavrone::json::deflate(any(far.lines));
  const std::uint64_t far_agent = std::stoull(ready[1]);
  const std::uint64_t far_printer = std::stoull(ready[2]);
  // The push pins the certificate that the stand-in's login named.
  ASSERT_TRUE(pump_until([&] {
    // Both rows must be here first: a release finds the destination and its agent in the local
    // store, and refuses when the agent is not there.
    const auto agent_service = local<olvane::service>(far_agent);
    return agent_service && !agent_service->certificate_sha256().empty() && local<olvane::service>(far_printer);
  }, 120s)) << "the stand-in's services did not arrive with a pin: "
             << kavrone::json::deflate(local<olvane::service>(far_agent).value_or(olvane::service()).to_any());

  // --- the chunks of a push: 64000 bytes each, the end shown by a short (maybe empty) one ------
  struct push_case {
    std::size_t size;
    std::string sizes;
    std::string lasts;
  };
  // An empty file still takes one chunk, of size 0 and marked last. 128000 is exactly two full
  // chunks, so neither can show the end and an empty third follows. 100001 leaves 36001 after the
  // first chunk, which is short and so is the last.
  for (const push_case& c : std::vector<push_case>{
           {0, "0", "1"},
           {128000, "64000,64000,0", "0,0,1"},
           {100001, "64000,36001", "0,1"},
       }) {
    std::string content(c.size, '\0');
    // 251 is prime and 64000 leaves 246 when divided by it, so the pattern does not line up with
    // the chunks: a chunk repeated or out of order would change the bytes.
    for (std::size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>((i * 7919 + c.size) % 251);
    const job j = s.held(content);
    // held() writes no file for empty content, and a release without a spool file is refused, so
    // the file of no bytes is made here.
    if (content.empty()) write_file(a.spool() + "/" + j.filename, "");
    ASSERT_EQ(s.released(scene::jobs(j.oid), scene::services(far_printer)), error_t::ok) << c.size;
    // The space after the oid keeps job 12 from matching a line about job 123. Word 2 lists the
    // chunk sizes, word 3 the last marks, and word 5 is the token of the login.
    const std::vector<std::string> pushed = words(far.next("pushed " + std::to_string(j.oid) + " "));
    ASSERT_EQ(pushed.size(), 6u) << c.size << " bytes: no push came";
    EXPECT_EQ(pushed[2], c.sizes) << c.size;
    EXPECT_EQ(pushed[3], c.lasts) << c.size;
    EXPECT_EQ(kavrone::test::read_file(received + "/" + std::to_string(j.oid)), content) << c.size << ": other bytes arrived";
    // It logged in there as this agent's role.
    olvane::auth_token token;
    EXPECT_EQ(olvane::auth_token::accept(pushed[5], token), error_t::ok) << c.size;
    EXPECT_EQ(token.user, st.own_host().oid) << c.size;
    EXPECT_TRUE(server::agent::is_role(token)) << c.size;
    // The holder keeps its file; the job is the far printer's now.
    EXPECT_EQ(kavrone::test::read_file(a.spool() + "/" + j.filename), content) << c.size;
    const auto after = local<job>(j.oid);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->dest, far_printer);
    // agent.conf here has no provider "Far", so a push must take the name from the destination and
    // not look it up among its own.
    EXPECT_EQ(after->provider, "Far");
    EXPECT_EQ(after->state(), ipp::job::state_t::pending);
  }

  // --- a release whose start or push fails after the write gives the job back, held -----------
  const job refused = s.held("%REFUSE this one\n");
  st.log().clear();
  EXPECT_EQ(s.released(scene::jobs(refused.oid), scene::services(far_printer)), error_t::invalid_params);
  // Shows that the push reached the other side and was turned down there, rather than failing on
  // the way.
  EXPECT_EQ(far.next("refused "), "refused " + std::to_string(refused.oid));
  EXPECT_TRUE(st.log().contains("send_document() failed"));
  EXPECT_TRUE(held_again(s, refused.oid)) << "a refused push left the job unreleasable";

  const job broken = s.held("%PDF-1.4 for a broken provider\n");
  st.log().clear();
  // Only failure is required, not a particular code; the log line below tells that it was the
  // start that failed.
  EXPECT_NE(s.released(scene::jobs(broken.oid), scene::services(s.broken_)), error_t::ok);
  EXPECT_TRUE(st.log().contains("unable to start job"));
  EXPECT_TRUE(held_again(s, broken.oid)) << "a failed start left the job unreleasable";
  // Held again, so released again: to a printer that works.
  EXPECT_EQ(s.released(scene::jobs(broken.oid), scene::services(s.hall_)), error_t::ok);
  // Each print overwrites the same "document" file, so the wait is for this job's own text, not
  // for the file to exist.
  EXPECT_TRUE(pump_until([&] { return kavrone::test::read_file(s.out_ + "/document") == "%PDF-1.4 for a broken provider\n"; }, 120s));

  // --- a push that arrives here before the release does -----------------------------------------
  // The receiver's row still shows the job held on the pushing agent's catch-all queue: it waits
  // for the release, and then prints rather than holds. (A job held on this agent's own queue
  // is held at once: the intake tests show it.)
  olvane::service far_queue("Far Queue", olvane::service::airprint_type(), 631);
  // With the far agent as its owner, a job on this queue looks to this agent like one held
  // elsewhere.
  far_queue.agent = far_agent;
  far_queue.tags.set(olvane::tag_vocabulary::instance().add("$vesper_queue").index);
  const written queue_made = at_master([&](auto done) { a.create_object(far_queue.to_any(), done); });
  ASSERT_EQ(queue_made.status, error_t::ok);
  // The job made below names this queue as its destination, so its row must be here first.
  ASSERT_TRUE(arrived<olvane::service>(queue_made.oid));
  kavrone::test::program_peer client({"/usr/bin/python3", SERVER_TEST_DIR "/agent_release_client.py", "9631"}, true,
                                     true);
  ASSERT_EQ(client.next("ready"), "ready");
  const std::string role_token = server::test::site_token(st.own_host().oid, 3600s, true);
  // Sends the whole text as a single chunk marked last. Unlike over_rpc() it does not wait for the
  // code, because the answer is due only after the release, which the test itself writes in
  // between.
  auto send_last = [&](const job& j, const std::string& text) {
    any line = any::array();
    line.push_back("send");
    line.push_back(role_token);
    line.push_back("ipps://127.0.0.1:9631" + scene::jobs(j.oid));
    line.push_back(text);
    line.push_back(any(true));
    client.send(kavrone::json::deflate(line));
  };
  // Made without a spool file, since here this agent is the receiver and the document comes with
  // the push.
  const job early = s.held("", ipp::job::state_t::held, queue_made.oid);
  st.log().clear();
  send_last(early, "%PDF-1.4 pushed early\n");
  // Waiting for this message fixes the order: the push is known to be waiting before the release
  // is written. It is logged as info, so the level is given.
  ASSERT_TRUE(pump_until([&] { return st.log().contains("waiting for the release of job " + std::to_string(early.oid), kavrone::log::info); },
                         120s));
  // Plays the pushing agent's part by writing the release straight to the master: destination,
  // provider and state are the same three fields that the pushes above were seen to change.
  job released = *local<job>(early.oid);
  released.dest = s.hall_;
  released.provider = "Stand-in";
  released.state(ipp::job::state_t::pending);
  const written write = at_master([&](auto done) { a.update_object(released.to_any(), done); });
  ASSERT_EQ(write.status, error_t::ok);
  EXPECT_EQ(client.next("code "), "code 0");
  EXPECT_TRUE(pump_until([&] { return kavrone::test::read_file(s.out_ + "/document") == "%PDF-1.4 pushed early\n"; }, 120s))
      << "the pushed job was not printed once its release arrived";

  // A release that never comes: the wait ends, and the pusher hears it.
  const job never = s.held("", ipp::job::state_t::held, queue_made.oid);
  // The same start as `early`, but nothing updates the job, so only the end of the receiver's wait
  // can produce an answer.
  send_last(never, "%PDF-1.4 never released\n");
  EXPECT_EQ(client.next("code "), "code " + std::to_string(static_cast<int>(error_t::timeout)));
  EXPECT_TRUE(st.log().contains("its release did not arrive"));
}

// The string repeats the suite and test name, so a rename has to change both.
TEST(AgentRelease, PushToAnotherAgentAndFailures) {
  server::test::run_on_stage(inside_flag, "AgentRelease.PushToAnotherAgentAndFailures", "agent-release-push",
                             {"--directory-provider", "--print-provider", "--vesper-queue"}, push_road);
}

// Runs on a stage named apart from the push test's, with the same agent options.
TEST(AgentRelease, RefusalsAndLocalRelease) {
  server::test::run_on_stage(inside_flag, "AgentRelease.RefusalsAndLocalRelease", "agent-release",
                             {"--directory-provider", "--print-provider", "--vesper-queue"}, release_road);
}

}  // namespace
