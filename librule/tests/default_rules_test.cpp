// The master's stored default rules: which service types get one, when, and that each type
// gets it once.
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace {

using rule::rule_engine;
using rule::test::kerr;
using strings = std::vector<std::string>;

class DefaultRules : public rule::test::engine_fixture {
protected:
  void store_rule(const std::string& name, const kavrone::any& body) {
    olvane::rule r(name);
    r.attributes = body;
    r.oid = next_rule_oid++;
    save(r, 0);
  }
  // The master's engine started (again), its conductor calls forgotten first.
  rule_engine& start() {
    conductor.calls.clear();
    rule_engine::destroy();
    auto& engine = rule_engine::instance();
    engine.initialize();
    settle();
    return engine;
  }
  bool used(const std::string& type) { return meta(type)["used_in_rule"].to_bool(); }

  std::uint64_t next_rule_oid = 900;
};

TEST_F(DefaultRules, EachUsableTypeGetsOneRuleOnce) {
  // The meta services' creations reach the master's listeners only after the start, as
  // they do in a master that stored them while it was being built.
  open(olvane::role::master, {"_pdl-datastream._tcp."}, false);
  auto& engine = start();
  // The internal types and the inactive type get none; the group covers its three types.
  EXPECT_EQ(creations(), (strings{"rule Media Sharing", "rule Printer Sharing", "rule Samba File Sharing",
                                  "rule Web Sharing"}));
  EXPECT_EQ(rule_names(), (strings{"Media Sharing", "Printer Sharing", "Samba File Sharing", "Web Sharing"}));
  EXPECT_EQ(engine.rule_states.size(), 4u) << "the created rules came back and loaded";
  for (const char* type : {"_ipp._tcp.", "_smb._tcp.", "_http._tcp."}) EXPECT_TRUE(used(type)) << type;
  EXPECT_TRUE(used("_airplay._tcp.")) << "covered by the group rule";
  EXPECT_FALSE(used("_pdl-datastream._tcp."));
  EXPECT_TRUE(log->errors().empty()) << log->errors().front();

  // A second start creates nothing.
  start();
  EXPECT_EQ(creations(), strings{});

  // A type whose meta service becomes active gets its rule, named by the type itself.
  auto pdl = meta("_pdl-datastream._tcp.");
  pdl.status = 0;
  save(pdl);
  EXPECT_EQ(creations(), strings{"rule _pdl-datastream._tcp."});
  EXPECT_TRUE(used("_pdl-datastream._tcp."));

  // A new type: active gets one, inactive none.
  conductor.calls.clear();
  olvane::service ssh("_ssh._tcp.", olvane::service::meta_service_type(), 0);
  ssh.oid = 700;
  save(ssh, 0);
  olvane::service rfb("_rfb._tcp.", olvane::service::meta_service_type(), 0);
  rfb.oid = 701;
  rfb.status = -1;
  save(rfb, 0);
  EXPECT_EQ(creations(), strings{"rule Secure Shell"});
  EXPECT_TRUE(used("_ipp._tcp."));
  EXPECT_EQ(rule_engine::instance().rule_states.size(), 6u);
}

// The type is marked used only once its rule exists: a failed creation is tried again at the
// next start, an existing rule counts as created.
TEST_F(DefaultRules, TypeIsMarkedOnceItsRuleExists) {
  open(olvane::role::master);
  conductor.refuse["Printer Sharing"] = kerr::database_error;
  conductor.refuse["Samba File Sharing"] = kerr::already_exists;
  start();
  EXPECT_TRUE(log->contains("default rule Printer Sharing create failed, status"));
  EXPECT_FALSE(used("_ipp._tcp."));
  EXPECT_TRUE(used("_smb._tcp."));

  conductor.refuse.clear();
  start();
  EXPECT_EQ(creations(), strings{"rule Printer Sharing"});
  EXPECT_TRUE(used("_ipp._tcp."));
}

// Stored rules cover their types: one rule for a type of the group keeps the group rule
// away, and the group's other types get rules of their own. A rule without a type is logged
// and passed over.
TEST_F(DefaultRules, StoredRulesCoverTheirTypes) {
  open(olvane::role::master);
  store_rule("Speakers", rule::test::rule_body({{0, 4, "_raop._tcp."}}));
  store_rule("Odd", rule::test::rule_body({{6, 4, "lab"}}));
  store_rule("Printers", rule::test::rule_body({{0, 4, "_ipp._tcp"}}));
  start();
  EXPECT_TRUE(log->contains("malformed rule Odd does not specify any service type"));
  EXPECT_EQ(creations(), (strings{"rule AirPlay", "rule Samba File Sharing", "rule Web Sharing",
                                  "rule _googlecast._tcp.", "rule _pdl-datastream._tcp."}));
  EXPECT_TRUE(used("_raop._tcp.")) << "a type a stored rule names is marked";
  EXPECT_TRUE(used("_ipp._tcp.")) << "named without its trailing dot";
}

// The multicast-DNS rule of a type blocks it for the multicast subnet, and the engine
// recognises it; a rule named by a type without a friendly name is recognised too.
TEST_F(DefaultRules, MulticastRuleIsRecognised) {
  open(olvane::role::master);
  auto& engine = start();
  conductor.calls.clear();
  engine.generate_mDNS_rule("_ipp._tcp.");
  engine.generate_mDNS_rule("_pdl-datastream._tcp.");
  settle();
  EXPECT_EQ(creations(), (strings{"rule Printer Sharing (mDNS)", "rule _pdl-datastream._tcp. (mDNS)"}));
  int recognised = 0;
  olvane::object::for_each<olvane::rule>([&](const olvane::rule& r) {
    if (rule_engine::is_default_mDNS_rule("_ipp._tcp.", r)) ++recognised;
    if (rule_engine::is_default_mDNS_rule("_pdl-datastream._tcp.", r)) ++recognised;
    if (r.name.find("(mDNS)") != std::string::npos) {
      EXPECT_EQ(r.attributes["action"].to_uint64(), 1u) << r.name;
    }
  });
  EXPECT_EQ(recognised, 2);
}

}  // namespace
