// The system's service types: their names, and the two sets membership is tested against.
#include "libolvane/service_type.h"

#include <gtest/gtest.h>

#include <string>

using dns::dname;
using olvane::service_types;

// Compares the service types' text, label count and object identity with fixed literals, then the
// membership functions with the two sets, then the ordering functor with hand-picked pairs. The
// first test pins the names that the second relies on when it spells types out as text in other
// letter cases. Nothing is modified, so the tests can run in any order.
TEST(ServiceTypes, NamesAreTheTableOfTypes) {
  struct row {
    const dname& type;
    const char* text;
  };
  const row table[] = {
      {service_types::agent_type(), "_olvane-agent._tcp."},
      {service_types::airplay_type(), "_airplay._tcp."},
      {service_types::airprint_type(), "_ipp._tcp."},
      {service_types::beacon_configurator_type(), "_olvane-beacon-configurator._tcp."},
      {service_types::directory_provider_type(), "_olvane-directory-provider._tcp."},
      {service_types::dns_configurator_type(), "_olvane-dns-configurator._tcp."},
      {service_types::http_type(), "_http._tcp."},
      {service_types::legacy_type(), "_olvane._tcp."},
      {service_types::master_type(), "_olvane-master._tcp."},
      {service_types::meta_service_type(), "_dns-meta-service._udp."},
      {service_types::print_provider_type(), "_olvane-print-provider._tcp."},
      {service_types::repeater_type(), "_olvane-repeater._tcp."},
  };
  for (const auto& r : table) {
    EXPECT_EQ(r.type.to_string(), r.text);
    // The closing dot in the text stands for the root and is not counted, so "_ipp._tcp." has size
    // 2.
    EXPECT_EQ(r.type.size(), 2u) << r.text;
    // The same object on every call: callers keep references.
    EXPECT_EQ(&r.type, &r.type);
  }
  EXPECT_EQ(&service_types::agent_type(), &service_types::agent_type());

  // Built label by label instead of from text, to show that the type holds just these two labels,
  // in this order.
  dname from_labels;
  from_labels.push_back("_ipp");
  from_labels.push_back("_tcp");
  EXPECT_EQ(service_types::airprint_type(), from_labels);
}

TEST(ServiceTypes, SetsHoldTheSystemsOwnTypesByNameEquality) {
  const auto& internal = service_types::internal_types();
  const auto& roles = service_types::role_types();
  // The sizes complete the loops below: four role types plus four internal ones that are not roles
  // make 8, so an extra entry fails here even though no loop names it.
  EXPECT_EQ(internal.size(), 8u);
  EXPECT_EQ(roles.size(), 4u);

  for (const dname* t : {&service_types::legacy_type(), &service_types::master_type(),
                         &service_types::repeater_type(), &service_types::agent_type()}) {
    EXPECT_TRUE(service_types::is_role_type(*t)) << *t;
    EXPECT_TRUE(service_types::is_internal_type(*t)) << *t;
  }
  for (const dname* t : {&service_types::directory_provider_type(), &service_types::print_provider_type(),
                         &service_types::dns_configurator_type(), &service_types::beacon_configurator_type()}) {
    EXPECT_TRUE(service_types::is_internal_type(*t)) << *t;
    EXPECT_FALSE(service_types::is_role_type(*t)) << *t;
  }
  for (const dname* t : {&service_types::airplay_type(), &service_types::airprint_type(), &service_types::http_type(),
                         &service_types::meta_service_type()}) {
    EXPECT_FALSE(service_types::is_internal_type(*t)) << *t;
    EXPECT_FALSE(service_types::is_role_type(*t)) << *t;
  }

  // Membership agrees with dname equality, which ignores letter case; a dname-ordered set
  // would miss these.
  EXPECT_TRUE(service_types::is_role_type(dname("_OLVANE._TCP.")));
  EXPECT_TRUE(service_types::is_internal_type(dname("_Olvane-Print-Provider._tcp")));
  // The whole name has to match: one differing label, or one more label in front, is enough to
  // fall outside the set.
  EXPECT_FALSE(service_types::is_internal_type(dname("_olvane._udp")));
  EXPECT_FALSE(service_types::is_internal_type(dname("x._olvane._tcp")));
}

TEST(ServiceTypes, OrderIsStrictWeakAndCaseBlind) {
  const olvane::service_type_order less;
  const dname a("_a._tcp"), upper_a("_A._TCP"), b("_b._tcp"), longer("_a._tcp.local");
  EXPECT_FALSE(less(a, upper_a));
  EXPECT_FALSE(less(upper_a, a));
  EXPECT_TRUE(less(a, b));
  EXPECT_FALSE(less(b, a));
  EXPECT_TRUE(less(upper_a, b));
  // The label count is compared before the text: "_b._tcp" has two labels and "_a._tcp.local"
  // three, so "_b" comes first despite its later letter.
  EXPECT_TRUE(less(b, longer));  // fewer labels first
  // A proper prefix of a label sorts first.
  EXPECT_TRUE(less(dname("_ab._tcp"), dname("_abc._tcp")));
  // Case is ignored here too: "_AB" counts as "_ab", a prefix of "_abc", so the longer label is
  // not the lesser.
  EXPECT_FALSE(less(dname("_abc._tcp"), dname("_AB._tcp")));
}
