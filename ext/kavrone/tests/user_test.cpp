#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "kavrone/username.h"
#include "log_capture.h"
#include "peer_process.h"

namespace {

using kavrone::username;
using ::testing::ElementsAre;

// The domains a plain name gets on this machine.
std::vector<std::string> local_domains() {
  if (username::local_domain().empty()) return {"."};
  return {username::local_domain(), "."};
}

TEST(Username, SplitsTheNotations) {
  struct {
    const char* name;
    const char* domain;
    const char* user;
    std::vector<std::string> domains;
  } const cases[] = {
      {"anna@corp.example", "", "anna", {"corp.example"}},
      {"anna@corp.example", "IGNORED", "anna", {"corp.example"}},
      {"CORP\\anna", "", "anna", {"CORP"}},
      {"CORP\\anna", "IGNORED", "anna", {"CORP"}},
      // The at sign is looked at first, so the backslash stays in the user name.
      {"CORP\\anna@corp.example", "", "CORP\\anna", {"corp.example"}},
      {"anna@corp@example", "", "anna", {"corp@example"}},
      {"a\\b\\c", "", "b\\c", {"a"}},
      {"anna@", "", "anna", {""}},
      {"@corp.example", "", "", {"corp.example"}},
      {"\\anna", "", "anna", {""}},
      {"anna", "WORKGROUP", "anna", {"WORKGROUP"}},
      {"", "WORKGROUP", "", {"WORKGROUP"}},
  };
  for (const auto& c : cases) {
    username u;
    u.assign(c.name, c.domain);
    EXPECT_EQ(u.user_name, c.user) << c.name << " / " << c.domain;
    EXPECT_EQ(u.domains, c.domains) << c.name << " / " << c.domain;
  }
}

TEST(Username, PlainNameTriesTheMachinesDomainThenTheMachine) {
  for (const char* name : {"anna", ""}) {
    username u;
    u.assign(name, "");
    EXPECT_EQ(u.user_name, name);
    EXPECT_EQ(u.domains, local_domains());
  }
  EXPECT_EQ(username().domains.size(), 0u);
}

TEST(Username, AssignAppendsToTheDomainsItHas) {
  username u;
  u.assign("anna@first", "");
  u.assign("second\\bob", "");
  EXPECT_EQ(u.user_name, "bob");
  EXPECT_THAT(u.domains, ElementsAre("first", "second"));
}

TEST(Username, LocalDomainAgreesWithDnsdomainname) {
  std::string peer;
  try {
    peer = kavrone::test::run_peer({"dnsdomainname"});
  } catch (const std::exception&) {
    GTEST_SKIP() << "dnsdomainname cannot tell on this machine";
  }
  while (!peer.empty() && (peer.back() == '\n' || peer.back() == '.')) peer.pop_back();
  EXPECT_EQ(username::local_domain(), peer);
}

// A host named with its full name is a member of that domain. Needs root for a UTS namespace
// of its own; the death-test child starts afresh, so its domain is asked for anew.
TEST(UsernameDeathTest, HostWithAFullNameGivesItsDomain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a UTS namespace";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string host = "printsrv.corp.example.test";
        if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(host.data(), host.size()) != 0) std::_Exit(2);
        username u;
        u.assign("anna", "");
        std::_Exit(u.domains == std::vector<std::string>{"corp.example.test", "."} ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
