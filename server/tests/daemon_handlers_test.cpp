// The daemon's base reactions to object changes, in-process on a role of the test's own with
// an in-memory database: spool documents of ended and deleted jobs (names that lead out of
// the spool folder touch nothing), the configured location and the configuration folder's
// log line.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "daemon.h"
#include "kavrone/log.h"
#include "kavrone/machine.h"
#include "log_capture.h"
#include "loop_support.h"
#include "markers.h"
#include "peer_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kavrone::test::temp_dir;

// A role without a master: its conductor is never asked by the handlers tested here.
class test_role : public server::daemon {
public:
  test_role() : daemon(type_t::master, nullptr) { setup_database(); }
  ~test_role() override = default;
  type_t type() const override { return type_t::master; }
  // This and the two overrides below drop their completions, so code that waits for one of these
  // answers would wait forever on this role.
  void create_sync_token(const std::string&, sync_token_completion) override {}
  void request_credentials(const olvane::site&, credentials_completion) override {}
  void request_token(const olvane::site&, token_completion) override {}
  const std::string& spool() const { return spool_folder; }

  // Network set-ups are recorded and answered by the test, never run.
  void setup_network(const olvane::host& host, reply_t reply) override {
    // Host name and reply are pushed together, so setups[i] and held[i] belong to the same set-up.
    // It counts as running until the test calls held[i].
    setups.push_back(host.name());
    held.push_back(std::move(reply));
  }
  using daemon::setup_network;
  std::vector<std::string> setups;
  std::vector<reply_t> held;
};

// All tests share one role, its database and its spool folder. What a test leaves behind is seen
// by the next, so each removes its files or clears the lists it counts.
class DaemonHandlers : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    ::setenv("STATE_DIRECTORY", state->path().c_str(), 1);
    // Made after STATE_DIRECTORY is set, so that the constructor already finds the temporary
    // folder in the environment.
    role = new test_role();
    ASSERT_EQ(role->construction_status(), kavrone::error_t::ok);
    server::markers::daemon.set_enabled(true);
  }
  // The role goes first; the temporary folder belongs to a static pointer and lasts until the
  // program ends.
  static void TearDownTestSuite() {
    delete role;
    role = nullptr;
  }

  // The job exists only in memory and is never inserted: the tests that use it call the handlers
  // directly.
  olvane::print::job job_with(const std::string& filename, ipp::job::state_t state) {
    olvane::print::job j;
    j.oid = 7;
    j.filename = filename;
    j.state(state);
    return j;
  }
  // The stream is a temporary, so the document is written and closed before the path is returned.
  std::string spooled(const std::string& name) {
    const std::string path = role->spool() + "/" + name;
    std::ofstream(path) << "document";
    return path;
  }
  bool logged(const kavrone::test::log_capture& log, const std::string& text) {
    for (const auto& line : log.texts())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  static inline std::unique_ptr<temp_dir> state = std::make_unique<temp_dir>("olvane-handlers-");
  static inline test_role* role = nullptr;
};

TEST_F(DaemonHandlers, JobStatesDecideWhetherTheSpoolDocumentGoes) {
  using state_t = ipp::job::state_t;
  // The three final states remove the document, the three in which a job can still go on keep it.
  const struct {
    state_t to;
    bool removed;
  } cases[] = {
      {state_t::cancelled, true}, {state_t::aborted, true}, {state_t::completed, true},
      {state_t::held, false},     {state_t::processing, false}, {state_t::stopped, false},
  };
  for (const auto& c : cases) {
    // Written anew in each round, since a final state removes it.
    const std::string path = spooled("job.pdf");
    kavrone::test::log_capture log;
    role->job_was_updated(job_with("job.pdf", state_t::processing), job_with("job.pdf", c.to));
    EXPECT_EQ(!fs::exists(path), c.removed) << static_cast<int>(c.to);
    EXPECT_EQ(logged(log, "trying to unlink " + path), c.removed) << static_cast<int>(c.to);
    // Clears up after the states that keep the document; for the others the file is already gone
    // and remove() merely returns false.
    fs::remove(path);
  }
}

TEST_F(DaemonHandlers, DeletedJobLosesItsDocumentAndOnlyAnExistingOneIsLogged) {
  const std::string path = spooled("deleted.pdf");
  {
    kavrone::test::log_capture log;
    role->job_was_deleted(job_with("deleted.pdf", ipp::job::state_t::processing));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(logged(log, "trying to unlink " + path));
  }
  kavrone::test::log_capture log;
  // The same job again, now without a document: the handler must stay quiet instead of logging an
  // unlink that has nothing to remove.
  role->job_was_deleted(job_with("deleted.pdf", ipp::job::state_t::processing));
  EXPECT_FALSE(logged(log, "trying to unlink"));
}

TEST_F(DaemonHandlers, NamesThatLeadOutOfTheSpoolFolderTouchNothing) {
  // A file beside the spool folder, reached by "../" or through a link inside it.
  const std::string outside = fs::path(role->spool()).parent_path().string() + "/outside.pdf";
  std::ofstream(outside) << "not a spool document";
  fs::create_symlink(outside, role->spool() + "/link.pdf");
  // Besides the parent path and the link, the names are an absolute path, ".." for the folder
  // above and the empty name, which leaves only the spool folder itself.
  for (const std::string& name : {std::string("../outside.pdf"), std::string("link.pdf"), outside,
                                  std::string(".."), std::string()}) {
    kavrone::test::log_capture log;
    role->job_was_deleted(job_with(name, ipp::job::state_t::completed));
    // Uses a final state, which would remove an ordinary document, so only the name can be what
    // holds the handler back.
    role->job_was_updated(job_with(name, ipp::job::state_t::processing), job_with(name, ipp::job::state_t::completed));
    EXPECT_TRUE(fs::exists(outside)) << name;
    EXPECT_FALSE(logged(log, "trying to unlink")) << name;
  }
  // The link has to survive too, not only its target; is_symlink looks at the link without
  // following it.
  EXPECT_TRUE(fs::is_symlink(role->spool() + "/link.pdf"));
  fs::remove(role->spool() + "/link.pdf");
  fs::remove(outside);
}

TEST_F(DaemonHandlers, ChangeEventsReachTheHandlers) {
  // Through the database: a stored configuration's location becomes the machine's, and a
  // stored job that completes loses its document.
  olvane::configuration c;
  c.site_id = "site-under-test";
  c.default_location.latitude = 48.25;
  c.default_location.longitude = 16.5;
  c.created_logical = c.modified_logical = 1;
  ASSERT_EQ(c.insert(), kavrone::error_t::ok);
  // The handler is reached through the change event, not by a call from here, so the loop has to
  // be pumped until the location has changed.
  ASSERT_TRUE(kavrone::test::pump_until([] { return kavrone::machine::self().location().latitude == 48.25; }, 60s));
  EXPECT_EQ(kavrone::machine::self().location().longitude, 16.5);

  // Differs from the first latitude in value and sign, so the location left by the insert cannot
  // satisfy the wait.
  c.default_location.latitude = -33.75;
  c.modified_logical = 2;
  ASSERT_EQ(c.update_cache(), kavrone::error_t::ok);
  ASSERT_TRUE(kavrone::test::pump_until([] { return kavrone::machine::self().location().latitude == -33.75; }, 60s));

  olvane::user sender("system", "", "bob", "Bob", "guid-bob");
  sender.created_logical = sender.modified_logical = 1;
  ASSERT_EQ(sender.insert(), kavrone::error_t::ok);
  olvane::print::job j(90, "system", olvane::host(kavrone::machine("printhost")), 9631,
                       {sender, kavrone::ip::address("10.0.0.9")}, 7, ipp::job::options(), "stored.pdf");
  // Ties the job to the stored user, which is why the sender is inserted first.
  j.source_oid = sender.oid;
  j.created_logical = j.modified_logical = 3;
  j.state(ipp::job::state_t::processing);
  ASSERT_EQ(j.insert_cache(), kavrone::error_t::ok);
  // The document has to exist before the job completes: without it the wait at the end would
  // succeed at once and prove nothing.
  const std::string path = spooled("stored.pdf");
  j.state(ipp::job::state_t::completed);
  j.modified_logical = 4;
  ASSERT_EQ(j.update_cache(), kavrone::error_t::ok);
  ASSERT_TRUE(kavrone::test::pump_until([&] { return !fs::exists(path); }, 60s));
}

TEST_F(DaemonHandlers, NetworkSetUpsRunOneAtATimeWithTheNewestHost) {
  // The role is shared, and the checks below count set-ups and use fixed indexes, so both lists
  // have to start empty.
  role->setups.clear();
  role->held.clear();
  std::vector<std::pair<char, kavrone::error_t>> replies;
  // Tags each answer with its caller, so that replies shows who was answered, in which order and
  // with what status.
  const auto reply_as = [&](char who) { return [&replies, who](kavrone::error_t e) { replies.emplace_back(who, e); }; };
  role->queue_network_setup(olvane::host(kavrone::machine("first")), reply_as('a'));
  role->queue_network_setup(olvane::host(kavrone::machine("second")), reply_as('b'));
  role->queue_network_setup(olvane::host(kavrone::machine("third")), reply_as('c'));
  // Only the first call has started a set-up; the other two wait because held[0] has not been
  // answered.
  ASSERT_EQ(role->setups, (std::vector<std::string>{"first"}));

  // The first one's end starts one more, with the newest host, for both that waited.
  role->held[0](kavrone::error_t::ok);
  ASSERT_EQ(role->setups, (std::vector<std::string>{"first", "third"}));
  // One result answers both waiting callers: 'b' gets the error of the set-up for "third", and
  // "second" is never set up.
  role->held[1](kavrone::error_t::internal_error);
  EXPECT_EQ(replies, (std::vector<std::pair<char, kavrone::error_t>>{{'a', kavrone::error_t::ok},
                                                                     {'b', kavrone::error_t::internal_error},
                                                                     {'c', kavrone::error_t::internal_error}}));

  // The form without a host passes the own host, here made from the machine description.
  role->setup_network([](kavrone::error_t) {});
  ASSERT_EQ(role->setups.size(), 3u);
  EXPECT_EQ(role->setups[2], kavrone::machine::self().name());
  // Answers the last set-up too, so that none stays open on the shared role.
  role->held[2](kavrone::error_t::ok);
}

TEST_F(DaemonHandlers, ConfFolderEventIsLogged) {
  kavrone::test::log_capture log;
  // Called directly with a made-up path; no such file is created, as only the logged name and
  // event number matter.
  role->conf_folder_did_change("/conf/agent.conf", 3);
  EXPECT_TRUE(logged(log, "filename: /conf/agent.conf, events: 3"));
}

}  // namespace
