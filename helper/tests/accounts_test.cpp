// The account tasks against NSS and PAM test doubles (libnss-wrapper, libpam-wrapper with
// pam_matrix): the helper runs as the launcher starts it, with the doubles preloaded, and
// `id` and `pamtester` under the same doubles say what the right answers are.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "helper_run.h"
#include "kavrone/any.h"
#include "kavrone/json.h"
#include "peer_process.h"

namespace {

using helper_test::count_of;

constexpr const char* wrapper_dir = "/usr/lib/x86_64-linux-gnu";
constexpr const char* matrix = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";
constexpr const char* module_dir = "/lib/x86_64-linux-gnu/security/";

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::string machine_id() {
  std::ifstream in("/etc/machine-id");
  std::string id;
  std::getline(in, id);
  return id;
}

// A small world of accounts, and the PAM stack of the service "olvaned" for one case.
class accounts : public ::testing::Test {
protected:
  void SetUp() override {
    for (const std::string lib : {"libnss_wrapper.so", "libpam_wrapper.so"})
      if (!exists(std::string(wrapper_dir) + "/" + lib)) GTEST_SKIP() << lib << " is not installed";
    if (machine_id().empty()) GTEST_SKIP() << "no /etc/machine-id";
    write("passwd",
          "root:x:0:0:root:/root:/bin/sh\n"
          "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
          "svc:x:999:999:Service:/:/usr/sbin/nologin\n"
          "alice:x:1001:1001:Alice Liddell,Room 1,,:/home/alice:/bin/sh\n"
          "bob:x:1002:1002::/home/bob:/bin/sh\n"
          "carol@corp.example:x:1003:1003:Carol C:/home/carol:/bin/sh\n"
          "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n");
    write("group",
          "root:x:0:\n"
          "svc:x:999:\n"
          "alice:x:1001:\n"
          "bob:x:1002:\n"
          "corp:x:1003:\n"
          "staff:x:50:alice\n"
          "printing:x:2000:alice,bob\n"
          "lpadmin:x:2001:carol@corp.example\n");
    write("passdb",
          "alice:wonderland:olvaned\n"
          "bob:builder:olvaned\n"
          "carol@corp.example:c4rol:olvaned\n");
    stack("auth required " + std::string(matrix) + "\naccount required " + matrix + "\n");
  }

  void write(const std::string& name, const std::string& text) { std::ofstream(dir_.path() + "/" + name) << text; }

  // The service's PAM stack.
  void stack(const std::string& text) {
    ::mkdir((dir_.path() + "/pam.d").c_str(), 0755);
    std::ofstream(dir_.path() + "/pam.d/olvaned") << text;
  }

  std::vector<std::string> env() const {
    std::string asan = "verify_asan_link_order=0";
    if (const char* more = std::getenv("ASAN_OPTIONS"); more && *more) asan = std::string(more) + ":" + asan;
    return {"LD_PRELOAD=libpam_wrapper.so:libnss_wrapper.so",
            "PAM_WRAPPER=1",
            "PAM_WRAPPER_SERVICE_DIR=" + dir_.path() + "/pam.d",
            "PAM_MATRIX_PASSWD=" + dir_.path() + "/passdb",
            "NSS_WRAPPER_PASSWD=" + dir_.path() + "/passwd",
            "NSS_WRAPPER_GROUP=" + dir_.path() + "/group",
            "ASAN_OPTIONS=" + asan,
            // The wrappers load libc and libpam with RTLD_DEEPBIND, which the sanitizers'
            // runtime refuses; pam_wrapper reads uid_wrapper's variable for it.
            "NSS_WRAPPER_DISABLE_DEEPBIND=1", "UID_WRAPPER_DISABLE_DEEPBIND=1"};
  }

  helper_test::result helper(const std::vector<std::string>& args, const std::string& input = {}) const {
    return helper_test::run(args, env(), input);
  }

  // A peer program under the same doubles.
  helper_test::result peer(const std::vector<std::string>& args, const std::string& input = {}) const {
    auto s = helper_test::start(args, env());
    if (!input.empty()) (void)!::write(s.input, input.data(), input.size());
    ::close(s.input);
    s.input = -1;
    auto r = helper_test::finish(s);
    helper_test::close_all(s);
    r.status = helper_test::reap(s.pid);
    return r;
  }

  // The one JSON line of `out`.
  static kavrone::any one_line(const std::string& out) {
    EXPECT_EQ(count_of(out, "\n"), 1) << out;
    return kavrone::json::inflate(out);
  }

  static std::set<std::string> names(const kavrone::any& list) {
    std::set<std::string> set;
    for (const auto& item : list) set.insert(std::string(item.text()));
    return set;
  }

  kavrone::test::temp_dir dir_{"helper-accounts-"};
};

TEST_F(accounts, LookupWritesTheUserWithItsGroups) {
  const auto r = helper({"--lookup-system-user", "alice"});
  ASSERT_EQ(r.status, 0) << r.err;
  const kavrone::any u = one_line(r.out);
  EXPECT_EQ(u["table"], "user");
  EXPECT_EQ(u["provider"], "System");
  EXPECT_EQ(u["domain"], "");
  EXPECT_EQ(u["name"], "alice");
  EXPECT_EQ(u["display_name"], "Alice Liddell");
  EXPECT_EQ(u["guid"], "unix:" + machine_id() + ":1001");
  // The groups `id -Gn` gives under the same NSS.
  const auto id = peer({"id", "-Gn", "alice"});
  ASSERT_EQ(id.status, 0) << id.err;
  std::set<std::string> expected;
  std::istringstream words(id.out);
  for (std::string w; words >> w;) expected.insert(w);
  EXPECT_EQ(expected, (std::set<std::string>{"alice", "staff", "printing"}));
  EXPECT_EQ(names(u["tags"]), expected);
}

TEST_F(accounts, LookupEdges) {
  // No GECOS name: the display name is the account's name.
  const auto bob = helper({"--lookup-user", "bob"});
  ASSERT_EQ(bob.status, 0);
  EXPECT_EQ(one_line(bob.out)["display_name"], "bob");
  // An unknown account: nothing, and still 0.
  const auto none = helper({"--lookup-system-user", "mallory"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");
}

TEST_F(accounts, AuthenticateAgreesWithPamtester) {
  struct row {
    std::string password;
    bool accepted;
  };
  for (const row& r : {row{"wonderland", true}, row{"wonder", false}, row{"wonderland2", false}}) {
    const auto ours = helper({"--authenticate-system-user", "alice"}, r.password + "\n");
    const auto theirs = peer({"pamtester", "olvaned", "alice", "authenticate"}, r.password + "\n");
    EXPECT_EQ(theirs.status == 0, r.accepted) << theirs.err;
    EXPECT_EQ(count_of(ours.err, "Password:"), 1);
    // The password reaches no log line.
    EXPECT_EQ(ours.err.find(r.password), std::string::npos) << ours.err;
    if (r.accepted) {
      EXPECT_EQ(ours.status, 0) << ours.err;
      const kavrone::any u = one_line(ours.out);
      EXPECT_EQ(u["name"], "alice");
      EXPECT_EQ(u["domain"], "");
      EXPECT_EQ(u["guid"], "unix:" + machine_id() + ":1001");
    } else {
      EXPECT_EQ(ours.status, 3) << ours.err;  // -32002
      EXPECT_EQ(ours.out, "");
      EXPECT_NE(ours.err.find("pam_authenticate() failed for 'alice' ("), std::string::npos) << ours.err;
    }
  }
}

TEST_F(accounts, DomainNamesTryOnlyTheirDomain) {
  // The name with its domain is both the NSS and the PAM name; the 0x01 byte ends the input.
  const auto carol = helper({"--authenticate-system-user", "carol@corp.example"}, "c4rol\x01");
  ASSERT_EQ(carol.status, 0) << carol.err;
  const kavrone::any u = one_line(carol.out);
  EXPECT_EQ(u["name"], "carol");
  EXPECT_EQ(u["domain"], "corp.example");
  EXPECT_EQ(names(u["tags"]), (std::set<std::string>{"corp", "lpadmin"}));
  // NSS knows no "alice@corp.example": skipped before PAM, and nothing else is tried.
  const auto alice = helper({"--authenticate-system-user", "alice@corp.example"}, "wonderland\n");
  EXPECT_EQ(alice.status, 3);
  EXPECT_EQ(alice.out, "");
  EXPECT_NE(alice.err.find("no account 'alice@corp.example'"), std::string::npos) << alice.err;
  EXPECT_EQ(alice.err.find("pam_"), std::string::npos) << alice.err;
}

// An end of input without a line end still ends the password.
TEST_F(accounts, EndOfInputEndsThePassword) {
  const auto r = helper({"--authenticate-user", "bob"}, "builder");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(one_line(r.out)["name"], "bob");
}

TEST_F(accounts, RefusalsThatPamAloneWouldNotMake) {
  // A stack that lets anyone in: an empty password is still refused, before PAM.
  stack("auth required " + std::string(module_dir) + "pam_permit.so\naccount required " + module_dir +
        "pam_permit.so\n");
  const auto permitted = helper({"--authenticate-system-user", "bob"}, "anything\n");
  EXPECT_EQ(permitted.status, 0) << permitted.err;
  for (const std::string empty : {"\n", "\x01\n", ""}) {
    const auto r = helper({"--authenticate-system-user", "bob"}, empty);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("an empty password is refused"), std::string::npos) << r.err;
  }
  // The right password of an account that the account stack refuses.
  stack("auth required " + std::string(matrix) + "\naccount required " + module_dir + "pam_deny.so\n");
  const auto denied = helper({"--authenticate-system-user", "alice"}, "wonderland\n");
  EXPECT_EQ(denied.status, 3);
  EXPECT_EQ(denied.out, "");
  EXPECT_NE(denied.err.find("pam_acct_mgmt() failed for 'alice'"), std::string::npos) << denied.err;
  // A module that wants the password shown gets no answer.
  stack("auth required " + std::string(matrix) + " echo\naccount required " + matrix + "\n");
  const auto echo = helper({"--authenticate-system-user", "alice"}, "wonderland\n");
  EXPECT_EQ(echo.status, 3);
  EXPECT_EQ(echo.out, "");
}

TEST_F(accounts, ListsArePeopleAndEveryGroup) {
  const auto users = helper({"--lookup-system-users"});
  ASSERT_EQ(users.status, 0) << users.err;
  const kavrone::any list = one_line(users.out);
  ASSERT_TRUE(list.is_array());
  std::set<std::string> listed;
  for (const auto& u : list) {
    listed.insert(std::string(u["name"].text()));
    EXPECT_EQ(u["provider"], "System");
  }
  EXPECT_EQ(listed, (std::set<std::string>{"alice", "bob", "carol@corp.example"}));
  const auto groups = helper({"--lookup-system-groups"});
  ASSERT_EQ(groups.status, 0) << groups.err;
  EXPECT_EQ(names(one_line(groups.out)),
            (std::set<std::string>{"root", "svc", "alice", "bob", "corp", "staff", "printing", "lpadmin"}));
}

}  // namespace
