// Printer access: a service's access list against the tags a user carries, by name.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/agent.h"
#include "libolvane/service.h"
#include "libolvane/user.h"
#include "libolvane/vocabulary.h"
#include "log_capture.h"
#include "markers.h"

namespace {

using kavrone::error_t;

// Names become bits through one process-wide vocabulary, so the same name gives the same bit in
// sets built by separate calls. That is what makes a service's access list comparable with a
// user's tags. An empty list of names yields a set with no bits.
olvane::bit_vector tags_of(const std::vector<std::string>& names) {
  auto& vocabulary = olvane::tag_vocabulary::instance();
  olvane::bit_vector set = vocabulary.make_set();
  for (const auto& name : names) set.set(vocabulary.add(name).index);
  return set;
}

// The tables fill this by position, so the field order matters: {{"blue"}, {}, {"red"}, {}} is a
// service open to blue and a user tagged red. A plain {} leaves all four lists empty.
struct tagging {
  std::vector<std::string> service_acl;
  std::vector<std::string> service_tags;
  std::vector<std::string> user_tags;
  std::vector<std::string> user_acl;
};

// Builds a fresh service and user for each call, so that apart from the vocabulary nothing carries
// over between cases. The service's tags and the user's acl are filled in too, to show that they
// do not sway the result.
error_t check(const tagging& t) {
  olvane::service s("Lobby", olvane::service::airprint_type(), 631);
  s.acl = tags_of(t.service_acl);
  s.tags = tags_of(t.service_tags);
  olvane::user u("System", "", "alice", "Alice Doe", "guid-alice");
  u.tags = tags_of(t.user_tags);
  u.acl = tags_of(t.user_acl);
  return server::agent::check_acl(s, u);
}

// The vocabulary's first names in this order, whichever test runs first, so that the bit
// order the lines follow is known.
void known_order() { tags_of({"amber", "blue", "red", "green", "Blue"}); }

// An empty access list admits everyone; otherwise one shared bit is enough. {blue, red, green}
// against {Blue, red} shares red and passes, while {blue} against {Blue} shares nothing and is
// denied.
TEST(AgentAcl, AccessListAgainstTheUsersTags) {
  known_order();
  struct access_case {
    const char* what;
    tagging t;
    error_t expected;
  };
  const std::vector<access_case> cases = {
      {"no access list, no tags", {}, error_t::ok},
      {"no access list, tagged", {{}, {}, {"red"}, {}}, error_t::ok},
      {"{blue}, no tags", {{"blue"}, {}, {}, {}}, error_t::permission_denied},
      {"{blue}, blue", {{"blue"}, {}, {"blue"}, {}}, error_t::ok},
      {"{blue}, red", {{"blue"}, {}, {"red"}, {}}, error_t::permission_denied},
      {"{blue, red, green}, blue removed", {{"blue", "red", "green"}, {}, {}, {}}, error_t::permission_denied},
      {"{blue, red, green}, then green", {{"blue", "red", "green"}, {}, {"green"}, {}}, error_t::ok},
      {"{blue, red, green}, one of several", {{"blue", "red", "green"}, {}, {"Blue", "red"}, {}}, error_t::ok},
      {"letter case counts", {{"blue"}, {}, {"Blue"}, {}}, error_t::permission_denied},
      {"the user's acl plays no part", {{"blue"}, {}, {}, {"blue"}}, error_t::permission_denied},
      {"the service's tags play no part", {{"blue"}, {"red"}, {"red"}, {}}, error_t::permission_denied},
      {"nor do they close an open service", {{}, {"blue"}, {}, {"red"}}, error_t::ok},
  };
  // Every row fails on this same line, so the streamed text is what tells them apart.
  for (const auto& c : cases) EXPECT_EQ(check(c.t), c.expected) << c.what;

  // The same user object losing its tag and gaining another, as an administrator would.
  olvane::service s("Lobby", olvane::service::airprint_type(), 631);
  s.acl = tags_of({"blue", "red", "green"});
  olvane::user u("System", "", "alice", "Alice Doe", "guid-alice");
  u.tags = tags_of({"blue"});
  EXPECT_EQ(server::agent::check_acl(s, u), error_t::ok);
  // Adding a known name returns its existing index, so this serves as a look-up and clears the
  // very bit set above.
  u.tags.reset(olvane::tag_vocabulary::instance().add("blue").index);
  EXPECT_EQ(server::agent::check_acl(s, u), error_t::permission_denied);
  u.tags.set(olvane::tag_vocabulary::instance().add("green").index);
  EXPECT_EQ(server::agent::check_acl(s, u), error_t::ok);
}

TEST(AgentAcl, LinesOnlyWithTheAgentMarker) {
  kavrone::test::log_capture log;
  known_order();
  // By bit the user's tags run amber, green, Blue, not as written here: amber misses the list,
  // green matches, and Blue is not reached.
  const tagging granted{{"blue", "red", "green"}, {}, {"Blue", "green", "amber"}, {}};
  const tagging refused{{"blue"}, {}, {"red"}, {}};

  // The verdicts must be the same with the marker off; only the lines disappear.
  server::markers::agent.set_enabled(false);
  EXPECT_EQ(check(granted), error_t::ok);
  EXPECT_EQ(check(refused), error_t::permission_denied);
  EXPECT_TRUE(log.texts().empty());

  server::markers::agent.set_enabled(true);
  EXPECT_EQ(check(granted), error_t::ok);
  const auto info = kavrone::log::info;
  const std::vector<std::string> tails = {"service Lobby (3), user alice (Alice Doe)",
                                          "acl [\"blue\",\"red\",\"green\"]",
                                          "tag amber",
                                          "tag green",
                                          "found match",
                                          "ALLOWED"};
  // In this order: the tags by bit, the loop stopping at the match (Blue comes after it).
  const auto texts = log.texts(info);
  // Fatal on a mismatch, because the loop below indexes texts by the size of tails.
  ASSERT_EQ(texts.size(), tails.size());
  for (std::size_t i = 0; i < tails.size(); ++i) EXPECT_TRUE(texts[i].ends_with(tails[i])) << texts[i];

  log.clear();
  EXPECT_EQ(check({}), error_t::ok);
  EXPECT_EQ(log.texts(info).size(), 2u);  // no access list: neither "acl" nor "tag" lines
  EXPECT_TRUE(log.logged("ALLOWED", info));
  log.clear();
  // Red is tried and misses, the tags run out, and the refusal follows without a match line.
  EXPECT_EQ(check(refused), error_t::permission_denied);
  EXPECT_TRUE(log.logged("tag red", info));
  EXPECT_TRUE(log.logged("DENIED", info));
  EXPECT_FALSE(log.logged("found match", info));
  // The marker is shared by the whole process, so it is switched off again for the tests that run
  // later.
  server::markers::agent.set_enabled(false);
}

}  // namespace
