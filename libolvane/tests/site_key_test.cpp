// The site key: a master makes it once in its data folder and reads it on every later start,
// the first of two masters starting together wins, a key file that gives no key stops the
// start, other roles read the master's file or have no key, and the key never reaches a log.
// A role's login proof binds the key to the two certificates of its session.
#include "libolvane/site_key.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cctype>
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

// The proofs of the test site's key as python's hmac module makes them (server/tests/
// site_proof.py): a role of another language and ours prove alike.
TEST_F(SiteKey, ALoginProofBindsTheKeyToBothCertificatesOfTheSession) {
  kavrone::test::in_child(false, []() -> std::string {
    olvane::site_key::use("6f6c76616e652d746573742d736974652d6b6579");
    using olvane::site_key::check_login_proof;
    using olvane::site_key::login_proof;
    const std::string ds(64, 'a'), dc = std::string(32, '0') + std::string(32, 'f');
    const std::string upper_ds = "ABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB";
    const std::string mixed_dc = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
    struct known {
      std::string server, own, proof;
    };
    for (const known& k : std::initializer_list<known>{
             {"", "", "v1::6f4bf136dfec91ad43b3f4a30a721c374aad0db54069999fbb363cc8ad9cc2a7"},
             {std::string(32, '0') + std::string(32, 'f'), "",
              "v1::58d66ead5af30527ec8cb5aa82818cfb64d820c87a2a6344ac4ea07ddaf4d3ad"},
             {upper_ds, mixed_dc,
              "v1:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef:"
              "ab91b8d0c81f413499fd2e6e9890d5797d41c9b90fc22daa254d0319c53aebd5"}}) {
      CHILD_EXPECT(login_proof(k.server, k.own) == k.proof);
      std::string own = "stale";
      CHILD_EXPECT(check_login_proof(k.proof, k.server, own));
      std::string lower = k.own;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      CHILD_EXPECT(own == lower);
    }

    // What a relay or a forger could try: each is refused and leaves no digest behind.
    const std::string proof = login_proof(ds, dc);
    std::string tampered = proof;
    tampered.back() = tampered.back() == '0' ? '1' : '0';
    const std::string other_dc(64, 'c');
    struct refused {
      const char* why;
      std::string text, server;
    };
    for (const refused& r : std::initializer_list<refused>{
             {"another server certificate (a relay's)", proof, std::string(64, 'b')},
             {"no server certificate (a clear link)", proof, ""},
             {"another own certificate", "v1:" + other_dc + proof.substr(proof.rfind(':')), ds},
             {"the mac changed", tampered, ds},
             {"the key itself", "6f6c76616e652d746573742d736974652d6b6579", ds},
             {"empty", "", ds},
             {"no mac", "v1:" + dc + ":", ds},
             {"a short mac", proof.substr(0, proof.size() - 2), ds},
             {"a mac with a non-hex digit", proof.substr(0, proof.size() - 1) + "g", ds},
             {"another version", "v2" + proof.substr(2), ds},
             {"no separator", "v1:" + dc, ds},
             {"a short own digest", "v1:abcd" + proof.substr(proof.rfind(':')), ds},
             {"a malformed server digest", proof, "xyz"},
             // Ds || Dc must not read as another pair: the role's digest alone is no server's.
             {"own digest on a clear link", login_proof(dc, ""), ""},
         }) {
      std::string own = "stale";
      if (check_login_proof(r.text, r.server, own) || !own.empty()) return std::string("accepted: ") + r.why;
    }
    CHILD_EXPECT(login_proof("", dc).empty());
    CHILD_EXPECT(login_proof("abc", "").empty());
    CHILD_EXPECT(login_proof(ds, "xyz").empty());

    // Another key proves nothing here, and without a key nothing is proved.
    olvane::site_key::use("another key");
    std::string own;
    CHILD_EXPECT(!check_login_proof(proof, ds, own));
    CHILD_EXPECT(check_login_proof(login_proof(ds, dc), ds, own) && own == dc);
    olvane::site_key::use("");
    CHILD_EXPECT(login_proof(ds, dc).empty());
    CHILD_EXPECT(!check_login_proof(proof, ds, own));
    return {};
  });
}

}  // namespace
