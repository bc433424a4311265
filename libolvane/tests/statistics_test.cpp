// The statistics record: clock fields, memory now (not the peak), the three counts on a real
// database, and the named counters that overwrite what the record computed.
#include "libolvane/statistics.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>

#include "kavrone/database.h"
#include "kavrone/machine.h"
#include "libolvane/object.h"
#include "libolvane/service.h"

using kavrone::any;
using olvane::service;
using olvane::statistics;

namespace {

std::int64_t seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The process's peak resident memory in bytes, as the kernel counts it.
std::int64_t peak_resident() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  ADD_FAILURE() << "no VmHWM in /proc/self/status";
  return 0;
}

class Statistics : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(manager.open(":memory:"));
    ASSERT_EQ(olvane::setup_database({{"olvane::service", &service::initialize_class}}), kavrone::error_t::ok);
    for (const char* table : {"user", "rule"}) {
      ASSERT_EQ(manager.exec("CREATE TABLE %(oid INTEGER PRIMARY KEY AUTOINCREMENT, deflated BLOB);", table),
                kavrone::error_t::ok);
    }
  }
  void TearDown() override { manager.close(); }

  void add_service(const char* name, const dns::dname& type) {
    service s(name, type, 631);
    ASSERT_EQ(s.insert(), kavrone::error_t::ok) << name;
  }

  kavrone::database::manager& manager = kavrone::database::manager::instance();
};

}  // namespace

// Runs first in this program: the instance is made by this test's first use.
TEST(StatisticsClock, FreshRecordStartsNowAndHasRunNoWholeSecondYet) {
  const std::int64_t before = seconds_now();
  statistics& s = statistics::instance();
  const std::int64_t made = seconds_now();
  any record;
  s.deflate(record);
  const std::int64_t after = seconds_now();
  EXPECT_GE(record["created"].to_int64(), before);
  EXPECT_LE(record["created"].to_int64(), made);
  EXPECT_GE(record["duration"].to_int64(), 0);
  EXPECT_LE(record["duration"].to_int64(), after - before);
  EXPECT_EQ(&s, &statistics::instance());
  EXPECT_EQ(record["memory_total"], any(kavrone::machine::self().memory()));
  EXPECT_GT(record["memory_total"].to_int64(), 0);
}

TEST(StatisticsMemory, UsedIsResidentNowNotThePeak) {
  // Raise the peak by 64 MiB of touched pages, then give them back.
  constexpr std::size_t size = std::size_t{64} << 20;
  void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(block, MAP_FAILED);
  std::memset(block, 1, size);
  ASSERT_EQ(munmap(block, size), 0);

  any record;
  statistics::instance().deflate(record);
  const std::int64_t used = record["memory_used"].to_int64();
  EXPECT_GT(used, 0);
  EXPECT_LT(used, record["memory_total"].to_int64());
  EXPECT_LT(used, peak_resident() - static_cast<std::int64_t>(size / 2)) << "the peak, not the current size";
}

TEST_F(Statistics, CountsLeaveMetaServicesOutAndMissingTablesGiveZero) {
  add_service("_ipp._tcp", service::meta_service_type());
  add_service("_airplay._tcp", service::meta_service_type());
  add_service("Lobby", service::airprint_type());
  // Near misses of the meta type: "_" and "." match only themselves.
  add_service("Hall", dns::dname("XdnsYmeta-service._udp"));
  add_service("Hall", dns::dname("_dns-meta-service._tcp"));
  ASSERT_EQ(manager.exec("INSERT INTO user(deflated) VALUES (NULL), (NULL), (NULL);"), kavrone::error_t::ok);
  ASSERT_EQ(manager.exec("INSERT INTO rule(deflated) VALUES (NULL);"), kavrone::error_t::ok);

  any record;
  statistics::instance().deflate(record);
  EXPECT_EQ(record["service_count"], any(3));
  EXPECT_EQ(record["user_count"], any(3));
  EXPECT_EQ(record["rule_count"], any(1));

  ASSERT_EQ(manager.exec("DROP TABLE rule;"), kavrone::error_t::ok);
  record = any();
  statistics::instance().deflate(record);
  EXPECT_EQ(record["rule_count"], any(0));
  EXPECT_EQ(record["user_count"], any(3));
}

TEST(StatisticsCounters, AppearOnceWrittenAndOverwriteComputedMembers) {
  statistics& s = statistics::instance();
  any record = any::object();
  s.deflate(record);
  EXPECT_FALSE(record.is_member("dns-request-count"));

  for (int i = 1; i <= 3; ++i) EXPECT_EQ(s.add_to_counter("dns-request-count", 1), i);
  s.set_counter("rules-fired-count", 40);
  EXPECT_EQ(s.add_to_counter("rules-fired-count", 2), 42);
  s.values()["note"] = "text";
  EXPECT_EQ(s.add_to_counter("note", 5), 5);  // not an integer: counts from 0

  record = any();
  s.deflate(record);
  EXPECT_EQ(record["dns-request-count"], any(3));
  EXPECT_EQ(record["rules-fired-count"], any(42));
  EXPECT_EQ(record["note"], any(5));

  // A value under a computed name wins over the computed one (it is written last).
  s.set_counter("user_count", -1);
  record = any();
  s.deflate(record);
  EXPECT_EQ(record["user_count"], any(-1));
  s.values().erase("user_count");
}
