// The file of printers' kept certificates: its entries' names, the first keeper winning,
// replacement, and the files it refuses to trust.

#include "printer_certificates.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "kavrone/any.h"
#include "kavrone/json.h"
#include "log_capture.h"
#include "peer_process.h"

namespace {

using kavrone::error_t;
using olvane::kept_certificate;
using olvane::printer_certificates;

const std::string digest_a(64, 'a');
const std::string digest_b = std::string(63, 'b') + "0";

std::string read_text(const std::string& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const std::string& file, const std::string& text) { std::ofstream(file) << text; }

struct kept_file : ::testing::Test {
  kavrone::test::temp_dir folder{"olvane-certs-"};
  std::string file = folder.path() + "/olvane/printer_certificates.json";
  printer_certificates store{file};

  void SetUp() override { ::mkdir((folder.path() + "/olvane").c_str(), 0700); }
};

TEST(printer_certificates, entry_names) {
  const struct {
    const char* uri;
    const char* key;
  } cases[] = {
      {"https://Printer.Example:631/ipp/print", "printer.example:631"},
      {"https://10.0.0.5/", "10.0.0.5:443"},
      {"http://10.0.0.5/", "10.0.0.5:80"},
      {"https://[FE80::1]:8631/ipp", "[fe80::1]:8631"},
  };
  for (const auto& c : cases) EXPECT_EQ(printer_certificates::key_of(kavrone::uri(c.uri)), c.key) << c.uri;
}

TEST(printer_certificates, default_file_is_in_the_data_folder) {
  kavrone::test::temp_dir folder{"olvane-state-"};
  const char* before = std::getenv("STATE_DIRECTORY");
  const std::string saved = before ? before : "";
  ::setenv("STATE_DIRECTORY", folder.path().c_str(), 1);
  EXPECT_EQ(printer_certificates::default_file().string(), folder.path() + "/olvane/printer_certificates.json");
  if (before) {
    ::setenv("STATE_DIRECTORY", saved.c_str(), 1);
  } else {
    ::unsetenv("STATE_DIRECTORY");
  }
}

TEST_F(kept_file, the_first_kept_stays_until_replaced_knowingly) {
  kept_certificate kept;
  ASSERT_EQ(store.find("printer:631", kept), error_t::ok);
  EXPECT_TRUE(kept.empty());

  kept_certificate now;
  ASSERT_EQ(store.keep("printer:631", {digest_a, 2000000000}, {}, now), error_t::ok);
  EXPECT_EQ(now.sha256, digest_a);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Another keeper that met the printer first: its entry stays.
  EXPECT_EQ(store.keep("printer:631", {digest_b, 1}, {}, now), error_t::already_exists);
  EXPECT_EQ(now.sha256, digest_a);
  EXPECT_EQ(now.not_after, 2000000000);

  // Replacing what is there; upper-case digests are kept in lower case.
  std::string upper = digest_b;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_EQ(store.keep("printer:631", {upper, 1}, {digest_a, 2000000000}, now), error_t::ok);
  ASSERT_EQ(store.find("printer:631", kept), error_t::ok);
  EXPECT_EQ(kept.sha256, digest_b);
  EXPECT_EQ(kept.not_after, 1);
  EXPECT_TRUE(kept.expired(2));
  EXPECT_FALSE(kept.expired(1));
  EXPECT_FALSE((kept_certificate{digest_b, 0}).expired(2)) << "an unknown end never expires";

  // The file is the documented object, and entries of other printers survive a keep.
  const kavrone::any written = kavrone::json::inflate(read_text(file));
  EXPECT_EQ(written["printer:631"]["sha256"].to_string(), digest_b);
  EXPECT_EQ(written["printer:631"]["not_after"].to_int64(), 1);
  ASSERT_EQ(store.keep("other:631", {digest_a, 5}, {}, now), error_t::ok);
  ASSERT_EQ(store.find("printer:631", kept), error_t::ok);
  EXPECT_EQ(kept.sha256, digest_b);

  // Forgetting: the entry removed by hand, or the file emptied.
  write_text(file, "{\"other:631\": {\"sha256\": \"" + digest_a + "\", \"not_after\": 5}}");
  ASSERT_EQ(store.find("printer:631", kept), error_t::ok);
  EXPECT_TRUE(kept.empty());
  write_text(file, "\n");
  ASSERT_EQ(store.find("other:631", kept), error_t::ok);
  EXPECT_TRUE(kept.empty());
}

TEST_F(kept_file, untrusted_or_malformed_files_are_refused) {
  kavrone::test::log_capture log;
  kept_certificate kept;
  kept_certificate now;

  // A link at the name, even to a good file of ours.
  const std::string target = folder.path() + "/elsewhere.json";
  write_text(target, "{}");
  ASSERT_EQ(::symlink(target.c_str(), file.c_str()), 0);
  EXPECT_EQ(store.find("printer:631", kept), error_t::permission_denied);
  EXPECT_TRUE(log.contains("refusing the printer certificates file " + file + ": it is a symbolic link"));
  EXPECT_EQ(store.keep("printer:631", {digest_a, 0}, {}, now), error_t::permission_denied);
  EXPECT_EQ(read_text(target), "{}") << "nothing written through the link";
  ::unlink(file.c_str());

  // A file that others may write.
  write_text(file, "{}");
  ::chmod(file.c_str(), 0666);
  EXPECT_EQ(store.find("printer:631", kept), error_t::permission_denied);
  EXPECT_TRUE(log.contains("others may write it"));
  ::chmod(file.c_str(), 0600);

  // A file of another user (only root can make one).
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    EXPECT_EQ(store.find("printer:631", kept), error_t::permission_denied);
    EXPECT_TRUE(log.contains("it belongs to user 65534, not to us"));
    ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
  }

  const struct {
    const char* text;
    const char* error_part;
  } malformed[] = {
      {"not json", "no JSON object"},
      {"[1, 2]", "no JSON object"},
      {"{\"printer:631\": \"abc\"}", "the entry \"printer:631\" of the printer certificates file"},
      {"{\"printer:631\": {\"sha256\": \"abc\", \"not_after\": 1}}", "is malformed"},
      {"{\"printer:631\": {\"sha256\": 5}}", "is malformed"},
  };
  for (const auto& c : malformed) {
    log.clear();
    write_text(file, c.text);
    EXPECT_EQ(store.find("printer:631", kept), error_t::parse_error) << c.text;
    EXPECT_TRUE(log.contains(c.error_part)) << c.text;
    // Nothing replaces a file that cannot be read: the other entries would be lost.
    EXPECT_EQ(store.keep("printer:631", {digest_a, 0}, {}, now), error_t::parse_error) << c.text;
    EXPECT_EQ(read_text(file), c.text);
  }
  // A malformed entry spoils only its own printer.
  write_text(file, "{\"printer:631\": 1, \"other:631\": {\"sha256\": \"" + digest_a + "\"}}");
  ASSERT_EQ(store.find("other:631", kept), error_t::ok);
  EXPECT_EQ(kept.sha256, digest_a);
  EXPECT_EQ(kept.not_after, 0);
}

}  // namespace
