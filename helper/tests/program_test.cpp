// olvaned_helper run as the server's launcher runs it: what reaches standard output and
// standard error, the exit byte, the start-up log level and the crash report.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "helper_run.h"
#include "kavrone/application.h"
#include "peer_process.h"

namespace {

using helper_test::count_of;
using helper_test::run;

TEST(HelperProgram, NoTaskEndsWith255AndNoOutput) {
  const auto r = run({});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(count_of(r.err, "m_task"), 1) << r.err;
}

TEST(HelperProgram, RejectedJsonIsQuotedWithoutMTask) {
  const auto r = run({"--print-job", "[1]", "{}", "{}", "/tmp/f"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("could not create JSON object from [1]"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("m_task"), std::string::npos) << r.err;
}

// --help names every option the program registers (the task options and the shared ones),
// each with its parameters, and runs no task.
TEST(HelperProgram, HelpPrintsEveryOptionAndEndsWith0) {
  const auto r = run({"--help"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("usage: olvaned_helper ", 0), 0u) << r.out;
  EXPECT_EQ(r.err.find("m_task"), std::string::npos) << r.err;
  std::size_t named = 0;
  for (const auto& [name, option] : kavrone::application::option::registry()) {
    // The name as a word of its own: "--lookup-user" is not found inside "--lookup-users".
    bool found = false;
    for (std::size_t at = r.out.find(name); at != std::string::npos; at = r.out.find(name, at + 1)) {
      const char after = at + name.size() < r.out.size() ? r.out[at + name.size()] : '\n';
      if (r.out[at - 1] != '-' && (after == ' ' || after == ']' || after == '\n')) found = true;
    }
    EXPECT_TRUE(found) << name;
    ++named;
  }
  // The 24 task options, --help and the shared ones.
  EXPECT_GE(named, 25u);
  // The JSON forms shown are objects, as the job tasks take them.
  EXPECT_NE(r.out.find("--cancel-job PRINTER JOB"), std::string::npos);
  EXPECT_NE(r.out.find(R"({"name":"QUEUE"})"), std::string::npos);
}

// The level of the start-up lines (here the parser's) comes from OLVANE_LOG_LEVEL as strtol
// reads it; the application's own lines use --log-level or 3 whatever the variable says.
TEST(HelperProgram, StartUpLevelComesFromTheEnvironment) {
  struct row {
    const char* value;  // null: unset
    bool parser_line;
  };
  for (const row& r : {row{nullptr, true}, row{"", true}, row{"abc", false}, row{"0", false}, row{" 2x", true},
                       row{"-5", false}}) {
    std::vector<std::string> env;
    if (r.value) env.push_back(std::string("OLVANE_LOG_LEVEL=") + r.value);
    const auto result = run({"--no-such-option"}, env);
    const std::string label = r.value ? r.value : "(unset)";
    EXPECT_EQ(result.err.find("unknown option '--no-such-option'") != std::string::npos, r.parser_line)
        << label << ": " << result.err;
    EXPECT_EQ(count_of(result.err, "m_task"), 1) << label;
    EXPECT_EQ(result.status, 255) << label;
  }
}

// Under the service, a fatal signal leaves a backtrace in crash.txt of the data folder and on
// standard error, and the signal still ends the process; run by hand, there is no file.
// The agent starts a helper per job and per printer: the optimised program maps none of the
// libraries that only some tasks call (OpenSSL, PAM, libcups, libm), which open on their first use.
TEST(HelperProgram, StartMapsNoLibraryThatOnlySomeTasksCall) {
#if !defined(OLVANE_HELPER_LEAN_START)
  GTEST_SKIP() << "only the optimised build links the helper without them";
#else
  // The dynamic loader lists what it maps and ends, as ldd has it do.
  const auto r = run({"--help"}, {"LD_TRACE_LOADED_OBJECTS=1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("libc.so.6"), std::string::npos) << r.out;
  for (const char* library : {"libssl", "libcrypto", "libpam", "libcups", "libm.so"})
    EXPECT_EQ(r.out.find(library), std::string::npos) << library << " in\n" << r.out;
#endif
}

TEST(HelperProgram, FatalSignalLeavesCrashTxtUnderTheService) {
  for (const bool service : {true, false}) {
    const kavrone::test::temp_dir root("helper-crash-");
    const std::string folder = root.path() + "/olvane";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    std::vector<std::string> env{"STATE_DIRECTORY=" + root.path()};
    env.push_back(service ? "OLVANE_SYSTEM_SERVICE=1" : "OLVANE_SYSTEM_SERVICE=");
    // The password prompt keeps the helper waiting on its open standard input.
    auto s = helper_test::start({OLVANED_HELPER_PATH, "--authenticate-system-user", "nobody-h81"}, env);
    auto r = helper_test::finish(s, [](const helper_test::result& so_far) {
      return so_far.err.find("Password:") != std::string::npos;
    });
    ASSERT_NE(r.err.find("Password:"), std::string::npos) << r.err;
    ::kill(s.pid, SIGSEGV);
    const auto rest = helper_test::finish(s);
    helper_test::close_all(s);
    const int status = helper_test::reap(s.pid);
    std::ifstream crash(folder + "/crash.txt");
    std::stringstream text;
    text << crash.rdbuf();
    if (service) {
      EXPECT_EQ(status, -SIGSEGV);
      EXPECT_NE(text.str().find("fatal signal 11; backtrace:"), std::string::npos);
      EXPECT_NE(rest.err.find("fatal signal 11; backtrace:"), std::string::npos) << rest.err;
      struct stat st {};
      ASSERT_EQ(::stat((folder + "/crash.txt").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else {
      EXPECT_FALSE(crash.is_open());
    }
  }
}

}  // namespace
