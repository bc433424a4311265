/*
 * Exercises the cache underneath its query call: the map that keeps entries in order of use, the
 * search that follows CNAME links through it, and the rules by which record sets enter the main
 * and additionals maps. Tests place entries with expiry times chosen around now_ticks(), so stale
 * ones exist without waiting. A search gives back the target entry, a status word and the chain of
 * links it walked, and that chain is the input to the calls that clean, prepend or erase links.
 * Each test builds its own map or cache, so their order does not matter.
 */
#include "libdns/cache.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace dns;

// Expiry times count ticks of 100 nanoseconds, so this many make a second.
constexpr std::int64_t second = 10'000'000;

std::shared_ptr<resource> a_record(const std::string& name, std::uint32_t ttl, const char* address = "192.0.2.1") {
  return std::make_shared<resource>(dname(name), type_t::a, class_in, ttl, kavrone::ip::address(address));
}

std::shared_ptr<resource> cname_record(const std::string& name, const std::string& target, std::uint32_t ttl) {
  return std::make_shared<resource>(dname(name), type_t::cname, class_in, ttl, dname(target));
}

question q(const std::string& name, type_t type = type_t::a) { return question(dname(name), type); }

// Names least recent first.
std::vector<std::string> recency(const dns_cache_map& map) {
  std::vector<std::string> out;
  for (const auto* e = map.least_recent(); e; e = map.next_recent(e)) out.push_back(e->m_key->name.to_string(false));
  return out;
}

TEST(dns_cache_map, evicts_the_least_recent_entry_past_its_size) {
  for (const std::uint32_t size : {dns_cache::main_size, dns_cache::additionals_size}) {
    dns_cache_map map(size / 0.7, size);
    const std::int64_t later = now_ticks() + 60 * second;
    for (std::uint32_t i = 0; i < size; ++i) {
      const std::string name = "n" + std::to_string(i);
      map.add(q(name), rcode_t::ok, {a_record(name, 60)}, later);
    }
    ASSERT_EQ(map.size(), size);
    // A fresh find through the cache's search touches n0, so n1 is now the oldest.
    dns_cache cache;
    std::uint16_t status = 0;
    dns_cache::cname_chain chain;
    // The search works on whatever map it is given, here one that does not belong to the cache
    // object. After it the order is n1, n2 and so on with n0 at the end, and adding one entry
    // pushes out n1 alone.
    ASSERT_NE(cache.search_map(map, dname("N0"), type_t::a, status, chain), nullptr);
    EXPECT_EQ(status, dns_cache::target_found);
    map.add(q("extra"), rcode_t::ok, {a_record("extra", 60)}, later);
    EXPECT_EQ(map.size(), size);
    EXPECT_NE(map.find(q("n0")), nullptr);
    EXPECT_EQ(map.find(q("n1")), nullptr);
    EXPECT_NE(map.find(q("extra")), nullptr);
    EXPECT_EQ(recency(map).back(), "extra");
  }
}

TEST(dns_cache_map, add_or_update_replaces_only_with_a_later_expiry) {
  dns_cache_map map(16, 10);
  const auto first = a_record("x", 60, "192.0.2.1");
  const auto second_set = a_record("x", 60, "192.0.2.2");
  // Expiries here are bare numbers to compare, long past as times. The map still finds such
  // entries, since judging freshness is left to its callers.
  map.add(q("x"), rcode_t::ok, {first}, 100);
  map.add(q("y"), rcode_t::ok, {a_record("y", 60)}, 100);

  // Equal expiry: kept; without touch the order stays.
  auto& same = map.add_or_update(q("X"), rcode_t::ok, {second_set}, 100, false);
  EXPECT_EQ(same.m_resources.front(), first);
  EXPECT_EQ(recency(map), (std::vector<std::string>{"x", "y"}));
  // Earlier expiry with touch: still kept, but most recent.
  map.add_or_update(q("x"), rcode_t::ok, {second_set}, 50, true);
  EXPECT_EQ(map.find(q("x"))->m_resources.front(), first);
  EXPECT_EQ(recency(map), (std::vector<std::string>{"y", "x"}));
  // Later expiry: replaced.
  map.add_or_update(q("x"), rcode_t::nxdomain, {}, 200, false);
  EXPECT_EQ(map.find(q("x"))->m_rcode, rcode_t::nxdomain);
  EXPECT_TRUE(map.find(q("x"))->m_resources.empty());
  // update_if_present never adds.
  EXPECT_EQ(map.update_if_present(q("z"), rcode_t::ok, {a_record("z", 60)}, 500, true), nullptr);
  EXPECT_EQ(map.size(), 2u);

  // Clearing has to reset the order of use along with the entries; the x added afterwards must be
  // the only name in it.
  map.clear();
  EXPECT_EQ(map.size(), 0u);
  EXPECT_EQ(map.least_recent(), nullptr);
  map.add(q("x"), rcode_t::ok, {first}, 100);
  EXPECT_EQ(recency(map), (std::vector<std::string>{"x"}));
}

// The chains of the cache's edge cases: each row sets up entries, searches a name for A
// and checks the status bits, the target and the chain length.
TEST(dns_cache, search_map_follows_cname_chains_and_reports_status) {
  // One reading of the clock serves all rows, with margins of a minute ahead and a second behind,
  // so no entry changes sides during the test.
  const std::int64_t now = now_ticks();
  const std::int64_t fresh = now + 60 * second;
  const std::int64_t stale = now - second;
  struct link {
    const char* owner;
    const char* target;  // null: a negative CNAME entry
    bool fresh;
  };
  struct row {
    const char* what;
    std::vector<link> links;
    bool target_present;
    bool target_fresh;
    // The rows show the bits: 0x01 target found, 0x02 at least one link followed, 0x04 target
    // stale, 0x08 a stale link, 0x10 a loop, 0x20 a negative link. A stale middle link with its
    // target present is 0x01 + 0x02 + 0x08 = 0x0B.
    std::uint16_t status;
    bool found;
    // Counts the CNAME entries met, the stale and negative ones included; a loop counts each link
    // once.
    std::size_t chain;
  };
  const std::vector<row> rows = {
      {"a->b->c with c A", {{"a", "b", true}, {"b", "c", true}}, true, true, 0x03, true, 2},
      {"stale middle link", {{"a", "b", true}, {"b", "c", false}}, true, true, 0x0B, true, 2},
      {"loop a->b->a", {{"a", "b", true}, {"b", "a", true}}, false, true, 0x12, false, 2},
      {"negative link", {{"a", "b", true}, {"b", nullptr, true}}, false, true, 0x22, false, 2},
      {"stale target", {}, true, false, 0x05, true, 0},
      {"nothing", {}, false, true, 0x00, false, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    dns_cache cache;
    auto& map = cache.main();
    for (const auto& l : r.links) {
      if (l.target) {
        map.add(q(l.owner, type_t::cname), rcode_t::ok, {cname_record(l.owner, l.target, 60)}, l.fresh ? fresh : stale);
      } else {
        map.add(q(l.owner, type_t::cname), rcode_t::nxdomain, {}, fresh);
      }
    }
    const std::string target_name = r.links.empty() ? "a" : "c";
    if (r.target_present) {
      map.add(q(target_name), rcode_t::ok, {a_record(target_name, 60)}, r.target_fresh ? fresh : stale);
    }
    // Recency before: the search must touch fresh entries only.
    const auto before = recency(map);
    // Preset with every bit set, so a search that merely added bits to the old value would fail
    // each row.
    std::uint16_t status = 0xFFFF;
    dns_cache::cname_chain chain;
    // Letter case does not matter.
    auto* found = cache.search_map(map, dname("A"), type_t::a, status, chain);
    EXPECT_EQ(status, r.status);
    EXPECT_EQ(found != nullptr, r.found);
    EXPECT_EQ(chain.size(), r.chain);
    if (r.status == 0x05) {
      EXPECT_EQ(recency(map), before);
    }
  }
}

TEST(dns_cache, clean_expired_cnames_cuts_the_chain_at_the_first_stale_link) {
  dns_cache cache;
  auto& map = cache.main();
  const std::int64_t now = now_ticks();
  map.add(q("a", type_t::cname), rcode_t::ok, {cname_record("a", "b", 60)}, now + 60 * second);
  map.add(q("b", type_t::cname), rcode_t::ok, {cname_record("b", "c", 60)}, now - second);
  map.add(q("c", type_t::cname), rcode_t::ok, {cname_record("c", "d", 60)}, now + 60 * second);
  map.add(q("d"), rcode_t::ok, {a_record("d", 60)}, now + 60 * second);
  std::uint16_t status = 0;
  dns_cache::cname_chain chain;
  ASSERT_NE(cache.search_map(map, dname("a"), type_t::a, status, chain), nullptr);
  EXPECT_EQ(status, 0x0B);
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(cache.log_cnames(chain, now).find("[expired]") != std::string::npos, true);

  // The chain is a, b, c with b stale. The return value names the owner of the stale link, the
  // point from which the answer has to be fetched again, and only a stays in the chain.
  EXPECT_EQ(cache.clean_expired_cnames(map, chain, now), dname("b"));
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(chain.front()->m_key->name, dname("a"));
  EXPECT_EQ(map.find(q("b", type_t::cname)), nullptr);
  // A fresh link after the stale one leaves the chain but stays cached.
  EXPECT_NE(map.find(q("c", type_t::cname)), nullptr);

  records_t out;
  cache.prepend_cnames(chain, {a_record("d", 60)}, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]->type, type_t::cname);
  EXPECT_EQ(out[1]->type, type_t::a);
  // Takes out of the map what the chain refers to, so the chain is read before this step and not
  // after it.
  cache.erase_chain(map, chain);
  EXPECT_EQ(map.find(q("a", type_t::cname)), nullptr);
}

TEST(dns_cache, update_ttls_rewrites_the_shared_records) {
  dns_cache cache;
  const std::int64_t now = now_ticks();
  const auto record = a_record("x", 300);
  // The entry has 42.5 seconds left, which gives a TTL of 42. The record's time moves to now as
  // well, because a record's end is its time plus its TTL.
  auto& e = cache.main().add(q("x"), rcode_t::ok, {record}, now + 42 * second + second / 2);
  const auto held_elsewhere = record;
  cache.update_ttls(e, now);
  EXPECT_EQ(held_elsewhere->ttl, 42u);  // truncated
  EXPECT_EQ(held_elsewhere->time, now);
}

TEST(dns_cache, record_sets_are_stored_under_their_first_question_unless_unusable) {
  dns_cache cache;
  auto& map = cache.main();
  cache.add_record_set(map, {});
  // One member with a TTL of 0 keeps the whole set out, the record of 60 seconds included.
  cache.add_record_set(map, {a_record("zero", 60), a_record("zero", 0)});
  cache.add_record_set(map, {std::make_shared<resource>(dname(), type_t::opt, 1232, 0, llq_option{})});
  EXPECT_EQ(map.size(), 0u);

  const auto r1 = a_record("set", 300);
  const auto r2 = a_record("set", 30, "192.0.2.2");
  cache.add_record_set(map, {r1, r2});
  const auto* e = map.find(q("set"));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->m_resources.size(), 2u);
  // The shortest TTL, 30 against 300, sets the expiry of the whole set.
  EXPECT_EQ(e->m_expiry, r2->time + 30 * second);

  // One entry per record, a TTL of 0 stored stale.
  cache.add_each_record(map, {a_record("one", 60), a_record("two", 0)});
  ASSERT_NE(map.find(q("two")), nullptr);
  EXPECT_LE(map.find(q("two"))->m_expiry, now_ticks());
}

TEST(dns_cache, absorb_additionals_refreshes_main_or_fills_additionals) {
  dns_cache cache;
  const std::int64_t now = now_ticks();
  const auto kept = a_record("glue", 600);
  cache.main().add(q("glue"), rcode_t::ok, {kept}, now + 600 * second);
  // glue is in the main cache (a shorter set never reaches the additionals cache nor
  // replaces it); srv-target is new; a TTL of 0 and OPT go nowhere.
  cache.absorb_additionals({a_record("glue", 10, "192.0.2.9"), a_record("srv-target", 60),
                            a_record("srv-target", 60, "192.0.2.3"), a_record("gone", 0),
                            std::make_shared<resource>(dname(), type_t::opt, 1232, 0, llq_option{})});
  EXPECT_EQ(cache.main().find(q("glue"))->m_resources.front(), kept);
  EXPECT_EQ(cache.additionals().find(q("glue")), nullptr);
  ASSERT_NE(cache.additionals().find(q("srv-target")), nullptr);
  // Two records with one owner and type are joined into one entry, which is why the cache's size
  // below is 1.
  EXPECT_EQ(cache.additionals().find(q("srv-target"))->m_resources.size(), 2u);
  EXPECT_EQ(cache.additionals().size(), 1u);

  cache.clear();
  EXPECT_EQ(cache.main().size() + cache.additionals().size(), 0u);
  std::ostringstream dump;
  cache.dump(dump);
  EXPECT_EQ(dump.str(), "MAIN CACHE: \nADDITIONALS CACHE: \n");
}

TEST(dns_cache, a_positive_entry_without_records_is_dropped_by_the_search) {
  dns_cache cache;
  // Only a negative entry may be without records. An ok entry with none would read as an answer
  // that holds nothing, so the search removes it although it has a minute to live, and reports as
  // if it had never been there.
  cache.main().add(q("empty"), rcode_t::ok, {}, now_ticks() + 60 * second);
  std::uint16_t status = 0xFF;
  dns_cache::cname_chain chain;
  EXPECT_EQ(cache.search_map(cache.main(), dname("empty"), type_t::a, status, chain), nullptr);
  EXPECT_EQ(status, dns_cache::nothing_found);
  EXPECT_EQ(cache.main().size(), 0u);
}

}  // namespace
