// The master's site set-up on the project's SQLite, without a running role: the password
// changes and the reset with the outcome of their writes, the site name's TXT record refresh
// and the process proxy that follows the own host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "executor.h"
#include "kavrone/database.h"
#include "kavrone/logical_clock.h"
#include "kavrone/machine.h"
#include "kavrone/proxy.h"
#include "libolvane/class_setup.h"
#include "libolvane/configuration.h"
#include "libolvane/host.h"
#include "libolvane/service.h"
#include "libolvane/settings.h"
#include "master/master.h"

namespace {

using kavrone::error_t;
using server::master;
namespace db = kavrone::database;

// Each test gets an empty in-memory database with the tables set up. Tests write through the
// executor and read back through the stored_ helpers, so the checks see what reached the database
// and not the objects a test still holds.
class MasterSite : public ::testing::Test {
protected:
  // The database manager and the logical clock are process-wide, so both are put back to a known
  // state here: a database left open is closed first, and the clock restarts at 100.
  void SetUp() override {
    auto& manager = db::manager::instance();
    manager.close();
    ASSERT_TRUE(manager.open(":memory:"));
    ASSERT_EQ(olvane::setup_database(), error_t::ok);
    kavrone::logical_clock::instance().force_reinitialize(100);
  }
  void TearDown() override { db::manager::instance().close(); }

  // The callbacks write to a local by reference and the result is read on the next line, so this
  // relies on the executor finishing the save before it returns. A failed ASSERT leaves only this
  // helper, not the test that called it.
  template <class T>
  void save(T& object) {
    // Tests assign or clear some members directly, so the object is marked as changed here.
    object.changed = true;
    bool ok = false;
    writer.save_object(object, true).then([&ok](kavrone::any&&) { ok = true; }, [](std::error_code) {});
    ASSERT_TRUE(ok);
  }
  olvane::configuration stored_configuration() {
    olvane::configuration found;
    olvane::configuration::instance([&found](const olvane::configuration& c) { found = c; });
    return found;
  }
  // Gives -1 when the statement cannot be prepared or stepped, so that a failed query is not taken
  // for an empty table, which gives 0.
  std::int64_t configuration_rows() {
    auto count = db::manager::instance().select("SELECT COUNT(*) FROM configuration;");
    return count && count->advance() == db::statement::step_result::row ? count->column_int64(0) : -1;
  }
  olvane::service stored_service(std::uint64_t oid) {
    olvane::service found;
    olvane::service::find_by_oid(oid, [&found](const olvane::service& s) { found = s; });
    return found;
  }
  // The size is passed explicitly because a TXT record is binary: length bytes stand between its
  // entries.
  static std::string text_of(const kavrone::buffer& b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }

  server::executor writer;
};

// The steps run in order on one stored row, each starting from the password the last one left. The
// first is refused and "qerub" stays, the second replaces it with "fresh", so the third is refused
// although it gives the password that was right before.
TEST_F(MasterSite, PasswordChangesAnswerTheirOutcome) {
  olvane::configuration c;
  c.site_id = "site";
  c.set_admin_password("qerub");
  save(c);

  // "Qerub" differs from the right password only in case. 1024 bytes is the longest password
  // accepted; one more "p" makes 1025, which is refused.
  const std::string wrong = "Qerub", right = "qerub", fresh = "fresh", longest(1024, 'p');
  const struct {
    // Null means that no current password is asked for; a pointer, even to an empty string, means
    // that the one given must match.
    const std::string* current;
    std::string password;
    error_t status;
    const std::string& holds;  // the password that checks afterwards
  } steps[] = {
      {&wrong, "x", error_t::permission_denied, right},
      {&right, fresh, error_t::ok, fresh},
      {&right, "x", error_t::permission_denied, fresh},
      // the administrator's own change needs no current password
      {nullptr, longest, error_t::ok, longest},
      // no change empties the digest, nor stores what a client could not type back
      {nullptr, "", error_t::invalid_params, longest},
      {&longest, "", error_t::invalid_params, longest},
      {nullptr, std::string("a\0b", 3), error_t::invalid_params, longest},
      {nullptr, longest + "p", error_t::invalid_params, longest},
      {&wrong, "", error_t::invalid_params, longest},
      {nullptr, right, error_t::ok, right},
  };
  // A wrong current password together with an empty new one gives invalid_params, not
  // permission_denied: an unacceptable new password decides the answer first.
  for (const auto& step : steps) {
    EXPECT_EQ(master::change_admin_password(writer, step.current, step.password), step.status) << step.password.size();
    EXPECT_TRUE(stored_configuration().check_admin_password(step.holds)) << step.holds.size();
  }
  // The accepted changes updated the one row and added none.
  EXPECT_EQ(configuration_rows(), 1);

  // An empty digest (a file written by another program) matches nothing, the empty password
  // included.
  olvane::configuration cleared = stored_configuration();
  cleared.admin_password_hash.clear();
  save(cleared);
  EXPECT_EQ(master::change_admin_password(writer, &wrong, "taken"), error_t::permission_denied);
  const std::string empty;
  EXPECT_EQ(master::change_admin_password(writer, &empty, "taken"), error_t::permission_denied);
  EXPECT_TRUE(stored_configuration().admin_password_hash.empty());

  // A write that fails is no success: the reply says so and nothing changes.
  ASSERT_EQ(db::manager::instance().exec("PRAGMA query_only = ON;"), error_t::ok);
  EXPECT_NE(master::change_admin_password(writer, nullptr, "x"), error_t::ok);
  EXPECT_NE(master::reset_admin_password(writer), error_t::ok);
  ASSERT_EQ(db::manager::instance().exec("PRAGMA query_only = OFF;"), error_t::ok);
  EXPECT_TRUE(stored_configuration().admin_password_hash.empty());

  // The reset needs no current password, so it also works from an empty digest, and it leaves the
  // other fields, such as the site id, as they were.
  EXPECT_EQ(master::reset_admin_password(writer), error_t::ok);
  EXPECT_TRUE(stored_configuration().check_admin_password(olvane::settings::default_admin_password()));
  EXPECT_EQ(stored_configuration().site_id, "site");
}

TEST_F(MasterSite, ResetCreatesAMissingConfiguration) {
  ASSERT_EQ(configuration_rows(), 0);
  EXPECT_EQ(master::reset_admin_password(writer), error_t::ok);
  EXPECT_EQ(configuration_rows(), 1);
  EXPECT_TRUE(stored_configuration().check_admin_password(olvane::settings::default_admin_password()));
}

TEST_F(MasterSite, ANewSiteNameReachesTheRoleServicesOnly) {
  olvane::configuration before;
  before.site_id = "site";
  before.set_site_name("Old Name");
  save(before);

  // The first byte is the entry's length: "sn=old" has 6 characters. The escape ends at the "s"
  // because that is no hex digit; a key starting with a to f would be swallowed by it.
  const kavrone::buffer printer_txt(std::string_view("\x06sn=old"));
  // Holds the oids because the service objects end with each pass of the loop; the checks load the
  // rows again.
  std::vector<std::uint64_t> roles;
  for (const auto& type : {olvane::service::agent_type(), olvane::service::repeater_type(),
                           olvane::service::legacy_type(), olvane::service::master_type()}) {
    olvane::service s("role " + type.to_string(), type, 1);
    save(s);
    roles.push_back(s.oid);
  }
  // This service has an "sn" entry of its own, so it stays unchanged only if services are chosen
  // by type and not by what their record holds.
  olvane::service printer("Front Desk", olvane::service::airprint_type(), 631);
  printer.set_txt_record(printer_txt);
  save(printer);
  // "_" in a role type is no wildcard: this one is not an agent.
  olvane::service lookalike("lookalike", dns::dname("Xolvane-agent._tcp"), 1);
  save(lookalike);

  // Only the site URL changes: nothing is written.
  olvane::configuration url_only = before;
  url_only.site_url = kavrone::uri("https://elsewhere.example/");
  // An unchanged modified_logical serves as the sign that the row was not written again.
  const std::uint64_t clock = stored_service(roles[0]).modified_logical;
  master::follow_site_name(writer, before, url_only);
  EXPECT_EQ(stored_service(roles[0]).modified_logical, clock);
  EXPECT_EQ(stored_service(roles[0]).text_record().size(), 0u);

  olvane::configuration after = before;
  after.set_site_name("New Name");
  master::follow_site_name(writer, before, after);
  for (const std::uint64_t oid : roles) {
    const std::string txt = text_of(stored_service(oid).text_record());
    EXPECT_NE(txt.find("sn=New Name"), std::string::npos) << oid;
    EXPECT_NE(txt.find("id=site"), std::string::npos) << oid;
  }
  EXPECT_EQ(text_of(stored_service(printer.oid).text_record()), text_of(printer_txt));
  EXPECT_EQ(stored_service(lookalike.oid).text_record().size(), 0u);

  // The same name again writes nothing more.
  const std::uint64_t renamed = stored_service(roles[0]).modified_logical;
  // Two different cases: in the first call the names differ but the records already carry the new
  // one, in the second the names are equal.
  master::follow_site_name(writer, before, after);
  master::follow_site_name(writer, after, after);
  EXPECT_EQ(stored_service(roles[0]).modified_logical, renamed);
}

// The proxy manager is shared by the whole process, so it is cleared before the checks and again
// after them, to keep the address from later tests.
TEST_F(MasterSite, TheProcessProxyFollowsTheOwnHostOnly) {
  auto& proxy = kavrone::proxy::manager::instance();
  proxy.clear();
  olvane::host own(kavrone::machine::self());
  own.set_proxy(kavrone::uri("http://10.0.0.1:3128"));
  master::follow_own_proxy(own);
  EXPECT_EQ(proxy.proxy().to_string(), "http://10.0.0.1:3128");

  kavrone::machine other_machine;
  other_machine.set_name("elsewhere");
  olvane::host other(other_machine);
  other.set_proxy(kavrone::uri("http://10.6.6.6:8080"));
  // A host record of another machine must leave the proxy set above in place.
  master::follow_own_proxy(other);
  EXPECT_EQ(proxy.proxy().to_string(), "http://10.0.0.1:3128");
  proxy.clear();
}

}  // namespace
