// The site key: a master makes it once in its data folder and reads it on every later start,
// the first of two masters starting together wins, a key file that gives no key stops the
// start, other roles read the master's file or have no key, and the key never reaches a log.
#include "libolvane/site_key.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_support.h"
#include "log_capture.h"
#include "peer_process.h"

namespace {

using kavrone::error_t;
using kavrone::test::temp_dir;

// The setting empty for the test's length, as on a master that was given none.
class SiteKey : public ::testing::Test {
protected:
  void SetUp() override { ::unsetenv("OLVANE_SITE_KEY"); }
  void TearDown() override { ::unsetenv("OLVANE_SITE_KEY"); }
};

std::string contents(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write(const std::string& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

TEST_F(SiteKey, AMasterMakesItOnceAndReadsItAfterwards) {
  kavrone::test::log_capture log(kavrone::log::debug);
  temp_dir dir("site-key-");
  const kavrone::path folder = kavrone::path(dir.path()) + "olvane";
  std::string first;
  ASSERT_EQ(olvane::site_key::make_or_read(folder, first), error_t::ok);
  EXPECT_EQ(first.size(), 2 * olvane::site_key::random_bytes);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string file = olvane::site_key::file_in(folder).string();
  EXPECT_EQ(contents(file), first + "\n");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  std::string again, other_role;
  ASSERT_EQ(olvane::site_key::make_or_read(folder, again), error_t::ok);
  EXPECT_EQ(again, first);
  ASSERT_EQ(olvane::site_key::read(folder, other_role), error_t::ok);
  EXPECT_EQ(other_role, first);

  // Another folder, another key.
  std::string elsewhere;
  ASSERT_EQ(olvane::site_key::make_or_read(kavrone::path(dir.path()) + "other", elsewhere), error_t::ok);
  EXPECT_NE(elsewhere, first);
  for (const auto& line : log.texts()) EXPECT_EQ(line.find(first), std::string::npos) << line;
}

TEST_F(SiteKey, TheSettingComesFirstAndNoFileIsMade) {
  temp_dir dir("site-key-");
  const kavrone::path folder(dir.path());
  ::setenv("OLVANE_SITE_KEY", "from the setting", 1);
  std::string key;
  ASSERT_EQ(olvane::site_key::make_or_read(folder, key), error_t::ok);
  EXPECT_EQ(key, "from the setting");
  EXPECT_FALSE(std::filesystem::exists(olvane::site_key::file_in(folder).string()));
  write(olvane::site_key::file_in(folder).string(), "from the file\n");
  ASSERT_EQ(olvane::site_key::read(folder, key), error_t::ok);
  EXPECT_EQ(key, "from the setting");
}

TEST_F(SiteKey, AKeyFileThatGivesNoKeyStopsTheStart) {
  temp_dir dir("site-key-");
  const kavrone::path folder(dir.path());
  const std::string file = olvane::site_key::file_in(folder).string();
  struct row {
    const char* what;
    std::function<void()> make;
  };
  const row rows[] = {
      {"empty", [&] { write(file, ""); }},
      {"blanks only", [&] { write(file, " \n\t\n"); }},
      {"a folder", [&] { std::filesystem::create_directory(file); }},
      {"too large", [&] { write(file, std::string(100000, 'a')); }},
  };
  for (const auto& r : rows) {
    std::filesystem::remove_all(file);
    r.make();
    kavrone::test::log_capture log;
    std::string key = "left over";
    EXPECT_EQ(olvane::site_key::make_or_read(folder, key), error_t::internal_error) << r.what;
    EXPECT_TRUE(key.empty()) << r.what;
    key = "left over";
    EXPECT_EQ(olvane::site_key::read(folder, key), error_t::internal_error) << r.what;
    EXPECT_TRUE(key.empty()) << r.what;
    EXPECT_TRUE(log.contains("site key file", kavrone::log::error)) << r.what;
  }
  // The file is left as it was for its owner to mend.
  EXPECT_TRUE(std::filesystem::is_regular_file(file));

  // A file written by hand with a trailing line end gives the key without it.
  write(file, "  hand-made key\r\n");
  std::string key;
  ASSERT_EQ(olvane::site_key::make_or_read(folder, key), error_t::ok);
  EXPECT_EQ(key, "hand-made key");
  // Without a file another role has no key, and that is no failure.
  std::filesystem::remove(file);
  ASSERT_EQ(olvane::site_key::read(folder, key), error_t::ok);
  EXPECT_EQ(key, "");
}

TEST_F(SiteKey, OfMastersStartingTogetherTheFirstWriterWins) {
  for (int round = 0; round < 10; ++round) {
    temp_dir dir("site-key-race-");
    const kavrone::path folder = kavrone::path(dir.path()) + "olvane";
    std::vector<std::string> keys(8);
    std::vector<error_t> results(keys.size(), error_t::internal_error);
    std::vector<std::thread> masters;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      masters.emplace_back([&, i] { results[i] = olvane::site_key::make_or_read(folder, keys[i]); });
    }
    for (auto& t : masters) t.join();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      ASSERT_EQ(results[i], error_t::ok);
      EXPECT_EQ(keys[i], keys[0]);
    }
    EXPECT_EQ(contents(olvane::site_key::file_in(folder).string()), keys[0] + "\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.string()), {}), 1);  // no temporary left
  }
}

// The process's key without use(): the setting, else a master's file under the data root,
// looked for again until one is there. In a child, whose process state is its own.
TEST_F(SiteKey, AProcessWithoutTheSettingFindsTheMastersKeyLater) {
  temp_dir dir("site-key-root-");
  kavrone::test::in_child(false, [&]() -> std::string {
    ::setenv("STATE_DIRECTORY", dir.path().c_str(), 1);
    CHILD_EXPECT(olvane::site_key::current().empty());
    std::string made;
    CHILD_EXPECT(olvane::site_key::make_or_read(kavrone::path(dir.path()) + "olvane", made) == error_t::ok);
    CHILD_EXPECT(olvane::site_key::current() == made);
    olvane::site_key::use("given");
    CHILD_EXPECT(olvane::site_key::current() == "given");
    olvane::site_key::use("");
    CHILD_EXPECT(olvane::site_key::current().empty());
    return {};
  });
}

}  // namespace
