// The site's own records through the installed program, from a second network namespace of the
// test's own: a python3 client (websockets, msgpack, ssl) with a user's token signed by the site
// key is refused every write of the configuration, the rules, the meta services and users'
// secrets and administrators tag, and reads "***" for the secrets in sync replies (held ones
// too) and revision diffs; an administrator's token reads them and cannot delete the
// configuration or add a second one (master_access_netns.py).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "libolvane/auth_token.h"
#include "peer_process.h"
#include "program_peer.h"

namespace {

using namespace std::chrono_literals;
using kavrone::test::program_peer;
using kavrone::test::pump_until;
using kavrone::test::temp_dir;

std::string signed_token(std::uint64_t user, bool administrator) {
  const auto expiry = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
                          (std::chrono::system_clock::now() + std::chrono::hours(1)).time_since_epoch())
                          .count();
  return olvane::auth_token(user, administrator, kavrone::ip::address::v4_any(), kavrone::ip::address::v4_any(),
                            expiry)
      .to_string();
}

TEST(MasterAccessProgram, SiteRecordsNeedAnAdministratorAndSecretsStayWithAdministrators) {
  // The master and this process share the site key: its tokens are the master's own.
  ::setenv("OLVANE_SITE_KEY", "master-access-test-site-key-0123456789", 1);
  ::setenv("OLVANE_TOKEN_KEY", "master-access-test-token-key", 1);
  ::setenv("OLVANE_DATABASE_KEY", "master-access-test-database-key", 1);
  ::unsetenv("OLVANE_DEFAULT_ADMIN_PASSWORD");
  temp_dir state("olvane-master-access-");
  program_peer run({"/usr/bin/unshare", "-n", "/usr/bin/python3", SERVER_TEST_DIR "/master_access_netns.py",
                    OLVANED_PATH, state.path(), signed_token(1, true), signed_token(2, false)},
                   false, true);
  ASSERT_TRUE(pump_until([&] { return run.done; }, 900s)) << run.output;
  EXPECT_TRUE(run.exit_ok) << run.output;
  const std::pair<const char*, const char*> expected[] = {
      {"admin reads", "True"},
      {"user reads", "*** True"},
      // create, reserve, both update forms (a member, the whole record), patches, a batch
      // with a harmless patch first, delete
      {"site refused", "[-32008, -32008, -32008, -32008, -32008, -32008, -32008, -32008]"},
      {"rules and meta refused", "[-32008, -32008, -32008, -32008, -32008, -32008, -32008]"},
      // password and PIN members, the administrators tag
      {"user secrets refused", "[-32008, -32008, -32008, -32008, -32008]"},
      // the built-in administrator and ann only, ann without the administrators tag
      {"unchanged", "True True True True ['_ipp', '_tcp'] 631 True ['admin', 'ann'] []"},
      {"user writes", "[0, 0, 0]"},
      {"admin delete", "-32602 invalid params: the site configuration cannot be deleted"},
      {"second configuration", "-32800 True"},
      {"second reservation", "-32800 True"},
      {"configurations", "True"},
      {"held sync", "0 ['***']"},
      {"revs user", "['***'] True"},
      {"revs admin", "True False"},
      {"admin digest", "True"},
      {"stopped", "0"},
      {"log", "True False False"},
  };
  for (const auto& [label, value] : expected) EXPECT_EQ(run.line_of(label), value) << label << "\n" << run.output;
}

}  // namespace
