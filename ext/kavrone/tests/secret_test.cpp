#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kavrone/error.h"
#include "kavrone/json.h"
#include "kavrone/keychain.h"
#include "kavrone/log.h"
#include "kavrone/uri.h"
#include "log_capture.h"

namespace {

using kavrone::error_t;
using kavrone::keychain;
using kavrone::uri;
namespace fs = std::filesystem;

// Every test gets a data folder of its own, never the machine's /var/lib.
class Keychain : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = fs::temp_directory_path().string() + "/kavrone-secret-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    scratch = pattern;
    if (const char* old = std::getenv("STATE_DIRECTORY")) saved_state = old;
    ::setenv("STATE_DIRECTORY", scratch.c_str(), 1);
  }
  void TearDown() override {
    if (saved_state) {
      ::setenv("STATE_DIRECTORY", saved_state->c_str(), 1);
    } else {
      ::unsetenv("STATE_DIRECTORY");
    }
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
  }

  static keychain& store() { return keychain::instance(); }
  std::string file_text() const {
    std::ifstream in(keychain::location().string());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string scratch;
  std::optional<std::string> saved_state;
};

TEST_F(Keychain, LivesInOneOwnerOnlyFileUnderTheDataFolder) {
  EXPECT_EQ(keychain::location().string(), scratch + "/olvane/secrets.json");
  ASSERT_EQ(store().save(uri("proxy://corp.example"), "first"), error_t::ok);
  ASSERT_EQ(store().save(uri("proxy://other.example"), "second"), error_t::ok);

  struct stat st {};
  ASSERT_EQ(::stat(keychain::location().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((scratch + "/olvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Every temporary file of the replacements went into the rename.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(scratch + "/olvane")) names.push_back(entry.path().filename());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("secrets.json", "secrets.lock"));

  const kavrone::any stored = kavrone::json::inflate(file_text());
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(stored["proxy://corp.example"].text(), "first");
  EXPECT_EQ(stored["proxy://other.example"].text(), "second");
}

TEST_F(Keychain, FindReturnsWhatWasSaved) {
  struct {
    const char* name;
    std::string saved;
    std::string found;
  } const cases[] = {
      {"ascii", "p4ssw0rd", "p4ssw0rd"},
      {"non-ascii", "Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80", "Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"},
      {"empty", "", ""},
      {"json syntax", "\"}{\\n", "\"}{\\n"},
      {"cut at NUL", std::string("ab\0cd", 5), "ab"},
      {"ill-formed UTF-8", "\xC3(", "\xEF\xBF\xBD("},
  };
  for (const auto& c : cases) {
    const std::string key = std::string("secret://host/") + c.name;
    ASSERT_EQ(store().save(uri(key), c.saved), error_t::ok) << c.name;
    std::string found = "unchanged";
    // A separately parsed URI of the same text names the same secret.
    EXPECT_EQ(store().find(uri(key), found), error_t::ok) << c.name;
    EXPECT_EQ(found, c.found) << c.name;
  }
}

TEST_F(Keychain, MissingKeyIsNotExistAndLeavesTheValue) {
  kavrone::test::log_capture logs;
  std::string value = "before";
  // No store file at all yet.
  EXPECT_EQ(store().find(uri("secret://never"), value), error_t::not_exist);
  ASSERT_EQ(store().save(uri("secret://some"), "x"), error_t::ok);
  EXPECT_EQ(store().find(uri("secret://never"), value), error_t::not_exist);
  EXPECT_EQ(value, "before");
  EXPECT_EQ(logs.errors().size(), 2u);
}

TEST_F(Keychain, SaveReplacesAndKeepsTheOthers) {
  ASSERT_EQ(store().save(uri("secret://a"), "one"), error_t::ok);
  ASSERT_EQ(store().save(uri("secret://b"), "kept"), error_t::ok);
  ASSERT_EQ(store().save(uri("secret://a"), "two"), error_t::ok);
  std::string a, b;
  EXPECT_EQ(store().find(uri("secret://a"), a), error_t::ok);
  EXPECT_EQ(store().find(uri("secret://b"), b), error_t::ok);
  EXPECT_EQ(a, "two");
  EXPECT_EQ(b, "kept");
}

TEST_F(Keychain, TextsPastTheLimitAreRefused) {
  const std::size_t limit = keychain::max_text_units;
  std::string value;
  EXPECT_EQ(store().save(uri("secret://long"), std::string(limit, 'v')), error_t::ok);
  EXPECT_EQ(store().find(uri("secret://long"), value), error_t::ok);
  EXPECT_EQ(value.size(), limit);
  EXPECT_EQ(store().save(uri("secret://long"), std::string(limit + 1, 'v')), error_t::limit);
  // Outside the Basic Multilingual Plane a character takes two units.
  std::string astral;
  for (std::size_t i = 0; i < limit / 2 + 1; ++i) astral += "\xF0\x9F\x98\x80";
  EXPECT_EQ(store().save(uri("secret://long"), astral), error_t::limit);
  const uri long_key("secret://host/" + std::string(limit, 'k'));
  EXPECT_EQ(store().save(long_key, "v"), error_t::limit);
  EXPECT_EQ(store().find(long_key, value), error_t::limit);
  // The refused saves left the stored value alone.
  EXPECT_EQ(store().find(uri("secret://long"), value), error_t::ok);
  EXPECT_EQ(value.size(), limit);
}

TEST_F(Keychain, AStoreThatCannotBeReadIsNeverOverwritten) {
  ASSERT_EQ(store().save(uri("secret://a"), "one"), error_t::ok);
  for (const char* damaged : {"not json", "[\"array\"]", "{\"secret://a\": 5}"}) {
    std::ofstream(keychain::location().string(), std::ios::trunc) << damaged;
    kavrone::test::log_capture logs;
    EXPECT_EQ(store().save(uri("secret://b"), "two"), error_t::internal_error) << damaged;
    EXPECT_EQ(file_text(), damaged);
    std::string value = "before";
    EXPECT_EQ(store().find(uri("secret://a"), value), error_t::not_exist) << damaged;
    EXPECT_EQ(value, "before");
    EXPECT_FALSE(logs.errors().empty());
  }
}

// The store's folder as another user, or anyone, may have left it: a wider one of ours is
// narrowed; a link, one writable by others or one of another user is refused by save and find.
TEST_F(Keychain, FolderThatOthersControlIsRefused) {
  const std::string folder = scratch + "/olvane";
  const std::string elsewhere = scratch + "/elsewhere";
  struct folder_case {
    const char* what;
    std::function<void()> make;
    bool used;
    const char* logged;
  };
  const folder_case cases[] = {
      {"readable by others", [&] { ::mkdir(folder.c_str(), 0755); ::chmod(folder.c_str(), 0755); }, true, nullptr},
      {"writable by others", [&] { ::mkdir(folder.c_str(), 0700); ::chmod(folder.c_str(), 0777); }, false,
       "others may write in it (mode 0777)"},
      {"a symbolic link", [&] { ::symlink(elsewhere.c_str(), folder.c_str()); }, false, "it is a symbolic link"},
      {"another user's",
       [&] {
         ::mkdir(folder.c_str(), 0700);
         (void)!::chown(folder.c_str(), 65534, 65534);
       },
       false, "it belongs to user 65534, not to us"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "another user's" && ::geteuid() != 0) continue;  // needs root to give it away
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    fs::remove_all(elsewhere, ignored);
    ASSERT_TRUE(fs::create_directory(elsewhere));
    // What another party left there for us to find.
    std::ofstream(elsewhere + "/secrets.json") << R"({"secret://planted":"theirs"})";
    c.make();

    kavrone::test::log_capture logs;
    std::string value = "before";
    if (c.used) {
      EXPECT_EQ(store().save(uri("secret://mine"), "ours"), error_t::ok);
      EXPECT_EQ(store().find(uri("secret://mine"), value), error_t::ok);
      EXPECT_EQ(value, "ours");
      struct stat st {};
      ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_TRUE(logs.errors().empty());
    } else {
      EXPECT_EQ(store().save(uri("secret://mine"), "ours"), error_t::internal_error);
      EXPECT_EQ(store().find(uri("secret://planted"), value), error_t::not_exist);
      EXPECT_EQ(value, "before");
      EXPECT_TRUE(logs.contains(c.logged));
      EXPECT_TRUE(logs.contains("the secret store's folder " + folder + " is refused"));
      EXPECT_FALSE(fs::exists(folder + "/secrets.json") && !fs::is_symlink(folder));
    }
    std::ifstream planted(elsewhere + "/secrets.json");
    std::stringstream text;
    text << planted.rdbuf();
    EXPECT_EQ(text.str(), R"({"secret://planted":"theirs"})");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(elsewhere)) names.push_back(entry.path().filename());
    EXPECT_THAT(names, ::testing::ElementsAre("secrets.json"));
  }
}

pid_t in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

int exit_code(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(Keychain, SecretsCrossProcesses) {
  const pid_t writer = in_child([] { return keychain::instance().save(uri("secret://shared"), "from child") == error_t::ok ? 0 : 1; });
  ASSERT_EQ(exit_code(writer), 0);
  std::string value;
  EXPECT_EQ(store().find(uri("secret://shared"), value), error_t::ok);
  EXPECT_EQ(value, "from child");

  ASSERT_EQ(store().save(uri("secret://shared"), "from parent"), error_t::ok);
  const pid_t reader = in_child([] {
    std::string found;
    return keychain::instance().find(uri("secret://shared"), found) == error_t::ok && found == "from parent" ? 0 : 1;
  });
  EXPECT_EQ(exit_code(reader), 0);
}

TEST_F(Keychain, ConcurrentSavesFromProcessesLoseNothing) {
  constexpr int processes = 4;
  constexpr int saves = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    children.push_back(in_child([p] {
      for (int i = 0; i < saves; ++i) {
        const uri key("secret://p" + std::to_string(p) + "/" + std::to_string(i));
        if (keychain::instance().save(key, std::to_string(p * 1000 + i)) != error_t::ok) return 1;
      }
      return 0;
    }));
  }
  for (const pid_t child : children) EXPECT_EQ(exit_code(child), 0);
  for (int p = 0; p < processes; ++p) {
    for (int i = 0; i < saves; ++i) {
      std::string value;
      ASSERT_EQ(store().find(uri("secret://p" + std::to_string(p) + "/" + std::to_string(i)), value), error_t::ok)
          << p << "/" << i;
      EXPECT_EQ(value, std::to_string(p * 1000 + i));
    }
  }
}

TEST_F(Keychain, NoSecretReachesALogLine) {
  kavrone::test::log_capture logs(kavrone::log::debug);
  const std::string secret = "s3cr3t-VALUE";
  const uri key("secret://operator:k3y-PASSWORD@host/path");
  ASSERT_EQ(store().save(key, secret), error_t::ok);
  std::string value;
  ASSERT_EQ(store().find(key, value), error_t::ok);
  EXPECT_EQ(store().find(uri("secret://operator:k3y-PASSWORD@other"), value), error_t::not_exist);
  EXPECT_EQ(store().save(key, secret + std::string(keychain::max_text_units, 'x')), error_t::limit);
  std::ofstream(keychain::location().string(), std::ios::trunc) << "{\"" << secret << "\"";
  EXPECT_EQ(store().save(key, secret), error_t::internal_error);
  EXPECT_EQ(store().find(key, value), error_t::not_exist);

  const auto lines = logs.texts();
  EXPECT_GE(lines.size(), 3u);
  for (const auto& line : lines) {
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("s3cr3t")));
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("k3y")));
  }
}

}  // namespace
