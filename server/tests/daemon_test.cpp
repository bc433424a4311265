// A role's start and stop as a program: its data folders, the master's data file, the
// starts it refuses and --tidy. Each run has a network namespace of its own.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kavrone/database.h"
#include "master/master.h"
#include "olvaned_process.h"

namespace {

namespace fs = std::filesystem;
using server::test::olvaned_process;
using server::test::read_file;
using server::test::run_olvaned;

// lstat() reports on a link itself, not on its target. The mask keeps the permission and set-id
// bits and drops the file type; a path that can't be read gives 0xffff, which lies above 07777 and
// so equals no real mode.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xffff;
}

// Each test has a temporary folder of its own, handed to the program as STATE_DIRECTORY. The role
// works in olvane/ below it, which doesn't exist until a test or a start makes it.
class role_run : public ::testing::Test {
protected:
  kavrone::test::temp_dir state{"olvane-daemon-"};
  std::vector<std::string> env() const { return {"STATE_DIRECTORY=" + state.path()}; }
  std::string top() const { return state.path() + "/olvane"; }

  // Starts a master, waits until it runs and stops it with `sig`; its output.
  std::string run_and_stop(std::vector<std::string> args, int sig = SIGTERM) {
    // The shared options go in front, so {"--demo"} becomes --master --log-throttle 0
    // --log-markers server.daemon --demo.
    args.insert(args.begin(), {"--master", "--log-throttle", "0", "--log-markers", "server.daemon"});
    olvaned_process role(env(), args);
    // The signal waits for this line, so that it stops a running role and not one still starting.
    // These are EXPECTs because gtest's ASSERTs need a function that returns void, and this one
    // returns the output.
    EXPECT_TRUE(role.wait_for("running...")) << role.output;
    role.signal(sig);
    EXPECT_EQ(role.finish(), 0) << role.output;
    return role.output;
  }
};

TEST_F(role_run, folders_data_file_and_stop) {
  // A stray agent.conf from an older layout moves into conf/.
  fs::create_directories(top() + "/lab");
  std::ofstream(top() + "/lab/agent.conf") << "{}";

  const std::string output = run_and_stop({"--group", "lab"});
  // The signal's line, then the role's.
  const auto first = output.find("shutting down\n");
  // The newline in the search text tells the signal's line from the role's, which goes on with
  // dots. The next search starts from this hit and so proves the order, which is why a miss must
  // end the test here.
  ASSERT_NE(first, std::string::npos) << output;
  EXPECT_NE(output.find("shutting down...", first), std::string::npos) << output;

  const std::string data = top() + "/lab";
  // The test itself made olvane/ and lab/ above with ordinary permissions, so 0700 on them shows
  // that a start also tightens folders it finds.
  for (const std::string& folder : {top(), data, data + "/conf", data + "/spool", data + "/updates"})
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  // Both checks are needed: the first alone would also pass if the file had been copied and not
  // moved.
  EXPECT_TRUE(fs::exists(data + "/conf/agent.conf"));
  EXPECT_FALSE(fs::exists(data + "/agent.conf"));
  EXPECT_EQ(mode_of(data + "/data"), 0600u);

  auto db = kavrone::database::manager::create();
  ASSERT_TRUE(db->open(data + "/data", server::master::database_key()));
  const auto version = db->version();
  ASSERT_TRUE(version);
  EXPECT_EQ(version.get(), 14);
  // The list holds twelve names and table names are unique in a schema, so a count of 12 means
  // that each of them is there.
  auto tables = db->select("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                           "('configuration','service','subnet','user','rule','message','host','tag',"
                           "'condition_template','job','trash','job_archive');");
  ASSERT_EQ(tables->advance(), kavrone::database::statement::step_result::row);
  EXPECT_EQ(tables->column_int(0), 12);
  // An unfinished statement can keep SQLite from closing its connection, so the query is let go
  // before close() is checked.
  tables.reset();
  ASSERT_TRUE(db->close());

  // The file opens again on the next start, and every stop signal ends a run the same way.
  for (const int sig : {SIGINT, SIGHUP}) run_and_stop({"--group", "lab"}, sig);
}

TEST_F(role_run, demo_touches_no_data_file) {
  // Without --group the data file would be olvane/data, directly in the top folder. This run also
  // makes that folder, which the write below relies on.
  run_and_stop({"--demo"});
  EXPECT_FALSE(fs::exists(top() + "/data"));

  const std::string earlier = "not a database, and it must stay as it is";
  std::ofstream(top() + "/data", std::ios::binary) << earlier;
  run_and_stop({"--demo"});
  EXPECT_EQ(read_file(top() + "/data"), earlier);
}

TEST_F(role_run, ready_role_watches_its_conf_folder) {
  olvaned_process role(env(), {"--master", "--demo", "--log-throttle", "0", "--log-markers", "server.daemon"});
  ASSERT_TRUE(role.wait_for("running...")) << role.output;
  const std::string file = top() + "/conf/forward_lookup_zones.conf";
  // The watch may start a moment after "running..."; each write is a new change.
  bool seen = false;
  for (int attempt = 0; attempt < 20 && !seen; ++attempt) {
    // The stream is a temporary that closes at the end of the statement, so the text is in the
    // file before the wait begins. Twenty attempts of one second bound the test.
    std::ofstream(file) << attempt;
    seen = role.wait_for("filename: " + file, std::chrono::seconds(1));
  }
  EXPECT_TRUE(seen) << role.output;
  role.signal(SIGTERM);
  EXPECT_EQ(role.finish(), 0) << role.output;
}

// Makes a data file with `key` at `version`.
void make_data_file(const std::string& path, const std::string& key, int version) {
  auto db = kavrone::database::manager::create();
  ASSERT_TRUE(db->open(path, key));
  ASSERT_EQ(db->exec("CREATE TABLE configuration(oid INTEGER PRIMARY KEY, deflated BLOB);"), kavrone::error_t::ok);
  ASSERT_EQ(db->set_version(version), kavrone::error_t::ok);
  ASSERT_TRUE(db->close());
}

TEST_F(role_run, refused_data_file_stops_the_start_untouched) {
  fs::create_directories(top());
  const std::string path = top() + "/data";
  // Each database case has one thing wrong: the first has version 14 but a foreign key, the second
  // the right key but version 15. The expected line therefore shows which check refused it.
  const struct {
    const char* what;
    std::function<void()> make;
    const char* line;
  } cases[] = {
      {"another key", [&] { make_data_file(path, "some other phrase", 14); }, "database error on open"},
      {"version 15", [&] { make_data_file(path, server::master::database_key(), 15); }, "invalid database version 15"},
      {"not a database", [&] { std::ofstream(path, std::ios::binary) << std::string(8192, 'x'); },
       "database error on open"},
  };
  for (const auto& c : cases) {
    // Without this the second case would open the first one's file, which has another key, and
    // fail while making its own.
    fs::remove(path);
    c.make();
    ::chmod(path.c_str(), 0600);
    // Read after the file is complete, so that any byte the refused start changes shows in the
    // comparison below.
    const std::string before = read_file(path);
    const auto [status, output] = run_olvaned(env(), {"--master"});
    EXPECT_EQ(status, 1) << c.what << "\n" << output;
    EXPECT_NE(output.find(c.line), std::string::npos) << c.what << "\n" << output;
    EXPECT_NE(output.find("left as it is"), std::string::npos) << c.what;
    EXPECT_EQ(read_file(path), before) << c.what;
    // A rollback journal beside the file would mean that SQLite had begun to write to it.
    EXPECT_FALSE(fs::exists(path + "-journal")) << c.what;
  }
}

TEST_F(role_run, folder_that_cannot_be_made_ends_the_start) {
  // A file where the data root or the group's folder should be.
  std::ofstream(state.path() + "/not-a-folder") << "x";
  fs::create_directories(top());
  std::ofstream(top() + "/taken") << "x";
  // In the first case the state directory is itself a file, so olvane/ can't be made in it; in the
  // second olvane/ exists but the group's name is taken by a file.
  const struct {
    std::vector<std::string> env;
    std::vector<std::string> args;
  } cases[] = {
      {{"STATE_DIRECTORY=" + state.path() + "/not-a-folder"}, {"--master", "--demo"}},
      {env(), {"--master", "--demo", "--group", "taken"}},
  };
  for (const auto& c : cases) {
    const auto [status, output] = run_olvaned(c.env, c.args);
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("unable to mkdir()"), std::string::npos) << output;
    EXPECT_EQ(output.find("running..."), std::string::npos) << output;
  }
}

TEST_F(role_run, tidy_refuses_while_a_role_runs) {
  {
    // The block ends this role before the second --tidy, which must find none running.
    olvaned_process role(env(), {"--master", "--demo", "--group", "g", "--log-throttle", "0", "--log-markers",
                                 "server.daemon"});
    ASSERT_TRUE(role.wait_for("running...")) << role.output;
    const auto [status, output] = run_olvaned(env(), {"--tidy"}, false);
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("a role is running"), std::string::npos) << output;
    // The refused run must not have removed anything on its way to the refusal.
    EXPECT_TRUE(fs::exists(top() + "/g/conf"));
    role.signal(SIGTERM);
    EXPECT_EQ(role.finish(), 0) << role.output;
  }
  const auto [status, output] = run_olvaned(env(), {"--tidy"}, false);
  EXPECT_EQ(status, 0) << output;
  // The whole olvane/ folder goes, group folders included, but the state directory above it
  // belongs to the caller and stays.
  EXPECT_FALSE(fs::exists(top()));
  EXPECT_TRUE(fs::exists(state.path()));
  // Nothing to remove is no failure either.
  EXPECT_EQ(run_olvaned(env(), {"--tidy"}, false).first, 0);
}

}  // namespace
