// Meta service sets: bit sets over the process's id vocabulary, their names on the wire, a
// second process with its own numbering, and the vocabulary following created and deleted
// meta-services.
#include "libolvane/meta_service_set.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "json_values.h"
#include "kavrone/database.h"
#include "kavrone/json.h"
#include "libolvane/class_setup.h"
#include "libolvane/service.h"
#include "libolvane/vocabulary.h"
#include "log_capture.h"
#include "loop_support.h"
#include "peer_process.h"

using kavrone::any;
using kavrone::test::J;
using olvane::id_vocabulary;
using olvane::meta_service_set;
using olvane::service;

namespace {

id_vocabulary& vocabulary() { return id_vocabulary::instance(); }

std::string type_of(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "_t%02d._tcp", i);
  return name;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class MetaServiceSet : public ::testing::Test {
protected:
  void SetUp() override { open(":memory:"); }
  void TearDown() override {
    meta_service_set::unload_vocabulary();
    manager.close();
  }

  void open(const std::string& path) {
    ASSERT_TRUE(manager.open(path));
    ASSERT_EQ(olvane::setup_database({{"olvane::service", &service::initialize_class}}), kavrone::error_t::ok);
    // Oids are the vocabulary's ids and it lives for the process: each database of this
    // program numbers its rows from a base of its own, so no test meets another's ids.
    static std::uint64_t base = 0;
    base += 10'000;
    ASSERT_EQ(manager.exec("DELETE FROM sqlite_sequence WHERE name = 'service';"), kavrone::error_t::ok);
    ASSERT_EQ(manager.exec("INSERT INTO sqlite_sequence(name, seq) VALUES ('service', %);", base),
              kavrone::error_t::ok);
    // The change-event subscription is made on the loop: let it happen before any write.
    for (int i = 0; i < 4; ++i) kavrone::test::loop().run(kavrone::runloop::nowait);
  }
  std::uint64_t store(const std::string& name, const dns::dname& type = service::meta_service_type()) {
    service s(name, type, 0);
    // A row without clocks is a reservation, which raises no event until it is filled.
    s.created_logical = s.modified_logical = 1;
    EXPECT_EQ(s.insert(), kavrone::error_t::ok) << name;
    return s.oid;
  }

  kavrone::database::manager& manager = kavrone::database::manager::instance();
};

}  // namespace

TEST_F(MetaServiceSet, NamesGoOutAndComeBack) {
  const std::uint64_t ipp = store("_ipp._tcp");
  const std::uint64_t airplay = store("_airplay._tcp");
  store("_ipps._tcp", service::airprint_type());  // a name, but no meta-service

  const meta_service_set empty;
  EXPECT_GE(empty.bits().size(), 1u);
  EXPECT_EQ(empty.to_any(), any::array());

  EXPECT_EQ(meta_service_set::find_type_id("_IPP._tcp"), ipp);  // letter case ignored, like LIKE
  EXPECT_EQ(meta_service_set::find_type_id("_ipp%"), 0u);       // but no patterns
  EXPECT_EQ(meta_service_set::find_type_id("_ipps._tcp"), 0u);  // only meta-services

  const meta_service_set both(J(R"(["_airplay._tcp", "nothing._tcp", 7, "_ipp._tcp", "_ipps._tcp"])"));
  EXPECT_EQ(sorted(both.types()), (std::vector<std::string>{"_airplay._tcp", "_ipp._tcp"}));
  EXPECT_EQ(meta_service_set(both.to_any()), both);
  std::vector<std::uint64_t> ids = both.ids();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{std::min(ipp, airplay), std::max(ipp, airplay)}));

  EXPECT_EQ(meta_service_set(J(R"({"a": "_ipp._tcp"})")), empty);  // not an array
  EXPECT_EQ(meta_service_set::create_from_service_type_name("_ipp._tcp").types(), std::vector<std::string>{"_ipp._tcp"});
}

TEST_F(MetaServiceSet, UnknownNamesAndIds) {
  store("_ipp._tcp");
  kavrone::test::log_capture log;
  EXPECT_EQ(meta_service_set::create_from_service_type_name("_nothing._tcp"), meta_service_set());
  ASSERT_EQ(log.errors().size(), 1u);
  EXPECT_NE(log.errors()[0].find("type name _nothing._tcp is not a valid service name"), std::string::npos)
      << log.errors()[0];

  const std::uint64_t printer = store("Lobby", service::airprint_type());
  EXPECT_EQ(meta_service_set::type_name(42), "invalid_42");
  EXPECT_EQ(meta_service_set::type_label(42), "invalid_42(42)");
  EXPECT_FALSE(meta_service_set::contains(42));
  EXPECT_FALSE(meta_service_set::contains(printer));  // stored, but no meta-service
  const std::uint64_t ipp = meta_service_set::find_type_id("_ipp._tcp");
  EXPECT_TRUE(meta_service_set::contains(ipp));
  EXPECT_EQ(meta_service_set::type_label(ipp), "_ipp._tcp(" + std::to_string(ipp) + ")");

  // 0 is answered without the database.
  manager.close();
  EXPECT_EQ(meta_service_set::type_name(0), "invalid_0");
  EXPECT_EQ(meta_service_set::type_name(ipp), "_ipp._tcp");  // cached
}

TEST_F(MetaServiceSet, GrowsPastSixtyFourTypes) {
  // Fill the vocabulary up to a multiple of 64 positions (ids that name nothing stored).
  std::uint64_t fake = 1'000'000;
  while (vocabulary().keys().size() % 64 != 0 || vocabulary().keys().empty()) vocabulary().add(fake++);
  const std::size_t positions = vocabulary().keys().size();
  EXPECT_EQ(meta_service_set().bits().size(), positions / 64 + 1);

  const std::uint64_t late = store("_late._tcp");
  const meta_service_set one(late);  // position `positions`: a new word
  EXPECT_EQ(one.bits().size(), positions / 64 + 1);
  EXPECT_EQ(one.ids(), std::vector<std::uint64_t>{late});
  EXPECT_EQ(one.to_any(), J(R"(["_late._tcp"])"));
  EXPECT_EQ(meta_service_set(J(R"(["_late._tcp"])")), one);
}

TEST_F(MetaServiceSet, VocabularyFollowsCreatedAndDeletedMetaServices) {
  const std::uint64_t ipp = store("_ipp._tcp");
  const std::uint64_t printer = store("Lobby", service::airprint_type());
  {
    kavrone::test::log_capture log;
    kavrone::log::enable_markers("init.metatypes", true);
    meta_service_set::load_vocabulary();
    meta_service_set::load_vocabulary();  // again: replaces the listeners, does not double them
    kavrone::log::enable_markers("init.metatypes", false);
    const auto texts = log.texts();
    const std::string line = "type _ipp._tcp(" + std::to_string(ipp) + ") added to meta-service set";
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(line) != t.npos; }));
  }
  ASSERT_NE(vocabulary().find(ipp), nullptr);
  EXPECT_EQ(vocabulary().find(printer), nullptr);

  const std::uint64_t airplay = store("_airplay._tcp");
  ASSERT_TRUE(kavrone::test::pump_until([&] { return vocabulary().find(airplay) != nullptr; }));
  const meta_service_set old(J(R"(["_ipp._tcp", "_airplay._tcp"])"));
  const std::uint64_t old_position = vocabulary().find(ipp)->index;

  ASSERT_EQ(manager.exec("DELETE FROM service WHERE oid = %;", ipp), kavrone::error_t::ok);
  ASSERT_TRUE(kavrone::test::pump_until([&] { return vocabulary().find(ipp) == nullptr; }));
  EXPECT_EQ(vocabulary().known().count(ipp), 0u);
  EXPECT_EQ(sorted(old.types()), (std::vector<std::string>{"_airplay._tcp", "invalid_0"}));
  // Deleting a service of another type leaves the vocabulary alone. A probe registered
  // after the vocabulary's listener hears each delete after it.
  std::vector<std::uint64_t> deleted;
  auto probe = olvane::listen_delete<service>([&](const service& s) { deleted.push_back(s.oid); });
  ASSERT_EQ(manager.exec("DELETE FROM service WHERE oid = %;", printer), kavrone::error_t::ok);
  ASSERT_TRUE(kavrone::test::pump_until([&] { return deleted.size() == 1; }));
  EXPECT_NE(vocabulary().find(airplay), nullptr);

  // The id comes back at a new position; the old set still reads it as gone.
  const meta_service_set again(ipp);
  EXPECT_GT(vocabulary().find(ipp)->index, old_position);
  EXPECT_EQ(again.ids(), std::vector<std::uint64_t>{ipp});
  EXPECT_FALSE(again == meta_service_set(J(R"(["_airplay._tcp"])")));
  EXPECT_EQ(sorted(old.types()), (std::vector<std::string>{"_airplay._tcp", "invalid_0"}));

  // Without the listeners nothing follows any more.
  meta_service_set::unload_vocabulary();
  ASSERT_EQ(manager.exec("DELETE FROM service WHERE oid = %;", airplay), kavrone::error_t::ok);
  ASSERT_TRUE(kavrone::test::pump_until([&] { return deleted.size() == 2; }));
  EXPECT_NE(vocabulary().find(airplay), nullptr);
}

// Two processes number the same 70 types in opposite orders; a set crosses as its names.
TEST_F(MetaServiceSet, CrossesToAProcessThatNumbersTypesOtherwise) {
  manager.close();
  kavrone::test::temp_dir folder("meta-set-");
  const std::string path = folder.path() + "/db.sqlite";
  open(path);
  constexpr int types = 70;
  for (int i = 0; i < types; ++i) store(type_of(i));
  store(type_of(3), service::airprint_type());  // same name, not a meta-service
  manager.close();

  const std::vector<std::string> chosen = {type_of(3), type_of(40), type_of(66)};
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The other process: its own connection, its vocabulary filled from the last type down.
    ::close(pipe_ends[0]);
    int status = 1;
    if (manager.open(path) &&
        olvane::setup_database({{"olvane::service", &service::initialize_class}}) == kavrone::error_t::ok) {
      for (int i = types - 1; i >= 0; --i) meta_service_set::create_from_service_type_name(type_of(i));
      const meta_service_set set{any(chosen)};
      const std::string out = std::to_string(vocabulary().find(meta_service_set::find_type_id(type_of(3)))->index) +
                              "\n" + kavrone::json::deflate(set.to_any());
      if (set.bits().size() >= 2 && ::write(pipe_ends[1], out.data(), out.size()) == static_cast<ssize_t>(out.size())) {
        status = 0;
      }
      manager.close();
    }
    ::_exit(status);
  }
  ::close(pipe_ends[1]);
  std::string received;
  kavrone::test::read_until_end(pipe_ends[0], [&](std::string_view chunk) { received.append(chunk); });
  ::close(pipe_ends[0]);
  ASSERT_EQ(kavrone::test::wait_status(child), 0);
  const auto newline = received.find('\n');
  ASSERT_NE(newline, std::string::npos) << received;
  const any names = kavrone::json::inflate(received.substr(newline + 1));
  EXPECT_EQ(sorted(std::vector<std::string>{names[0].to_string(), names[1].to_string(), names[2].to_string()}), chosen);

  open(path);
  for (int i = 0; i < types; ++i) meta_service_set::create_from_service_type_name(type_of(i));
  const meta_service_set here(names);
  EXPECT_EQ(sorted(here.types()), chosen);
  EXPECT_NE(std::to_string(vocabulary().find(meta_service_set::find_type_id(type_of(3)))->index),
            received.substr(0, newline))
      << "the two processes should number the types differently";
  EXPECT_EQ(meta_service_set(here.to_any()), here);
}
