// The spool cleaner on a real folder: which entries a pass removes (a table of names, kinds
// and ages, the clock handed in), and one whole run from the job table through the worker
// thread back to the run loop.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "kavrone/database.h"
#include "libolvane/print_job.h"
#include "libolvane/user.h"
#include "loop_support.h"
#include "peer_process.h"
#include "spool_cleaner.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using server::spool_cleaner;
using kavrone::test::temp_dir;

constexpr auto grace = std::chrono::milliseconds(3'600'000);

// A file whose modification time lies `age` before `now`.
void make_file(const std::string& path, spool_cleaner::clock::time_point now, std::chrono::seconds age) {
  std::ofstream(path) << "document";
  const auto when = std::chrono::duration_cast<std::chrono::seconds>((now - age).time_since_epoch()).count();
  timeval times[2] = {{static_cast<time_t>(when), 0}, {static_cast<time_t>(when), 0}};
  ASSERT_EQ(::lutimes(path.c_str(), times), 0);
}

TEST(SpoolCleaner, PassRemovesOnlyOldUnnamedFiles) {
  temp_dir spool("olvane-spool-");
  temp_dir outside("olvane-spool-outside-");
  const auto now = spool_cleaner::clock::now();
  const std::string target = outside.path() + "/precious.pdf";
  make_file(target, now, 10h);

  enum kind { file, folder, link };
  const struct {
    const char* name;
    kind what;
    std::chrono::seconds age;
    bool stays;
  } cases[] = {
      {"processing.pdf", file, 10h, true},    // named by an active job
      {"completed.pdf", file, 10h, false},    // named by no active job
      {"Processing.pdf", file, 10h, false},   // differs from a name only in letter case
      {"fresh.pdf", file, 10s, true},         // spooled moments ago, its job row may not exist yet
      {"just-old.pdf", file, 3601s, false},   // a little more than one period
      {"nested", folder, 10h, true},          // folders stay with what is in them
      {"away.pdf", link, 10h, false},         // a link goes itself, never its target
  };
  for (const auto& c : cases) {
    const std::string path = spool.path() + "/" + c.name;
    if (c.what == folder) {
      fs::create_directory(path);
      make_file(path + "/inner.pdf", now, 10h);
    } else if (c.what == link) {
      fs::create_symlink(target, path);
      const auto when = std::chrono::duration_cast<std::chrono::seconds>((now - c.age).time_since_epoch()).count();
      timeval times[2] = {{static_cast<time_t>(when), 0}, {static_cast<time_t>(when), 0}};
      ASSERT_EQ(::lutimes(path.c_str(), times), 0);
    } else {
      make_file(path, now, c.age);
    }
  }

  const spool_cleaner::outcome result =
      spool_cleaner::clean_folder(spool.path(), {"processing.pdf", "gone-already.pdf"}, now, grace);
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(fs::symlink_status(spool.path() + "/" + c.name)), c.stays) << c.name;
  }
  EXPECT_TRUE(fs::exists(spool.path() + "/nested/inner.pdf"));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(result.removed, 4u);
  EXPECT_EQ(result.kept, 2u);
  EXPECT_EQ(result.failed, 0u);

  // An empty folder, and one that is gone, end at once without touching anything.
  temp_dir empty("olvane-spool-empty-");
  EXPECT_EQ(spool_cleaner::clean_folder(empty.path(), {}, now, grace).removed, 0u);
  EXPECT_EQ(spool_cleaner::clean_folder(empty.path() + "/missing", {}, now, grace).removed, 0u);
}

class SpoolCleanerRun : public ::testing::Test {
protected:
  void SetUp() override {
    auto& manager = kavrone::database::manager::instance();
    ASSERT_TRUE(manager.open(":memory:"));
    ASSERT_EQ(olvane::object::create_table(olvane::user::table_info()), kavrone::error_t::ok);
    ASSERT_EQ(olvane::print::job::create_tables(), kavrone::error_t::ok);
    sender.created_logical = sender.modified_logical = 1;
    ASSERT_EQ(sender.insert(), kavrone::error_t::ok);
  }
  void TearDown() override { kavrone::database::manager::instance().close(); }

  void store_job(std::uint64_t oid, ipp::job::state_t state, const std::string& filename) {
    olvane::print::job j(oid, "system", olvane::host(kavrone::machine("printhost")), 9631,
                         {sender, kavrone::ip::address("10.0.0.9")}, 7, ipp::job::options(), filename);
    j.source_oid = sender.oid;
    j.created_logical = j.modified_logical = oid;
    j.state(state);
    ASSERT_EQ(j.insert_cache(), kavrone::error_t::ok);
  }

  olvane::user sender{"system", "", "alice", "Alice", "guid-alice"};
};

TEST_F(SpoolCleanerRun, OneRunKeepsTheDocumentsOfActiveJobs) {
  temp_dir spool("olvane-spool-run-");
  const auto now = spool_cleaner::clock::now();
  store_job(1, ipp::job::state_t::processing, "a.pdf");
  store_job(2, ipp::job::state_t::completed, "b.pdf");
  store_job(3, ipp::job::state_t::held, "c.pdf");
  store_job(4, ipp::job::state_t::cancelled, "d.pdf");
  for (const char* name : {"a.pdf", "b.pdf", "c.pdf", "d.pdf"}) make_file(spool.path() + "/" + name, now, 2h);

  spool_cleaner::names_t names;
  ASSERT_EQ(spool_cleaner::active_documents(names), kavrone::error_t::ok);
  EXPECT_EQ(names, (spool_cleaner::names_t{"a.pdf", "c.pdf"}));

  spool_cleaner cleaner(spool.path());
  bool finished = false;
  spool_cleaner::outcome result;
  cleaner.run_once().then(
      [&](spool_cleaner::outcome&& o) {
        result = o;
        finished = true;
      },
      [&](std::error_code) { finished = true; });
  EXPECT_TRUE(cleaner.running());
  ASSERT_TRUE(kavrone::test::pump_until([&] { return finished; }, 60s));
  EXPECT_FALSE(cleaner.running());
  EXPECT_EQ(cleaner.completed_runs(), 1u);
  EXPECT_EQ(result.removed, 2u);
  EXPECT_TRUE(fs::exists(spool.path() + "/a.pdf"));
  EXPECT_FALSE(fs::exists(spool.path() + "/b.pdf"));
  EXPECT_TRUE(fs::exists(spool.path() + "/c.pdf"));
  EXPECT_FALSE(fs::exists(spool.path() + "/d.pdf"));
}

TEST_F(SpoolCleanerRun, WithoutItsFolderNothingIsCleaned) {
  // An empty spool path would otherwise name the working folder.
  temp_dir work("olvane-spool-cwd-");
  make_file(work.path() + "/keep.pdf", spool_cleaner::clock::now(), 10h);
  for (const std::string& folder : {std::string(), work.path() + "/missing"}) {
    spool_cleaner cleaner(folder);
    std::error_code failure;
    cleaner.run_once().then([](spool_cleaner::outcome&&) {}, [&](std::error_code ec) { failure = ec; });
    EXPECT_EQ(kavrone::to_error_t(failure), kavrone::error_t::not_exist) << folder;
  }
  EXPECT_TRUE(fs::exists(work.path() + "/keep.pdf"));
}

TEST_F(SpoolCleanerRun, NextRunFollowsOnePeriodAfterTheLast) {
  // The period is a setting; a short one lets the loop reach the second run.
  ::setenv(spool_cleaner::period_setting, "100", 1);
  temp_dir spool("olvane-spool-cycle-");
  {
    spool_cleaner cleaner(spool.path());
    cleaner.start();
    cleaner.start();  // a second start adds no second cycle
    ASSERT_TRUE(kavrone::test::pump_until([&] { return cleaner.completed_runs() >= 3; }, 60s));
    EXPECT_EQ(spool_cleaner::period(), std::chrono::milliseconds(100));
  }
  ::unsetenv(spool_cleaner::period_setting);
  EXPECT_EQ(spool_cleaner::period(), std::chrono::milliseconds(3'600'000));
}

}  // namespace
