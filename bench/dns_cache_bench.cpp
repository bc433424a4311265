// The DNS cache store: hits on a full main cache (2000 entries), dns_cache::query answered
// from it (a direct hit and a two-link CNAME chain), and eviction churn of
// 100,000 names through it, each against a std::unordered_map of the same keys doing the
// same lookups (and, for churn, the same insert and erase of the oldest). The reference
// keeps no recency order, follows no CNAME and stores no record set: what it costs us to
// do those is the ratio. One thread on one core; median of alternating pairs after a
// warm-up pair (higher is better; 1.00 is the reference).

#include <cstdio>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_support.h"
#include "kavrone/log.h"
#include "libdns/cache.h"
#include "resolver_impl.h"

namespace {

constexpr int rounds = 7;
constexpr std::size_t churn_names = 100'000;

std::vector<dns::dname> make_names(std::size_t n) {
  std::vector<dns::dname> names;
  names.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    dns::dname name("printer-" + std::to_string(i) + ".site.example.org");
    name.to_string();  // the text cache, as a name read from the wire has it once hashed
    names.push_back(std::move(name));
  }
  return names;
}

dns::records_t record_for(const dns::dname& name) {
  return {std::make_shared<dns::resource>(name, dns::type_t::a, dns::class_in, 3600,
                                          kavrone::ip::address("192.0.2.1"))};
}

}  // namespace

int main() {
  bench::steady_heap();
  kavrone::log::set_level(0);
  const std::string where = bench::pin_main_thread();
  std::printf("DNS cache, operations per second%s (1.00 is std::unordered_map on the same keys):\n", where.c_str());

  // Hits: a full main cache, every name looked up in turn.
  const auto hit_names = make_names(dns::dns_cache::main_size);
  dns::dns_cache cache;
  std::unordered_map<dns::question, dns::records_t, dns::question_hash, dns::question_equal> reference;
  reference.reserve(2857);
  for (const auto& n : hit_names) {
    cache.add_record_set(cache.main(), record_for(n));
    reference.emplace(dns::question(n, dns::type_t::a), record_for(n));
  }
  const auto hits_ours = [&] {
    const auto start = bench::thread_seconds();
    std::size_t found = 0;
    std::uint16_t status = 0;
    dns::dns_cache::cname_chain chain;
    for (int pass = 0; pass < 50; ++pass) {
      for (const auto& n : hit_names) found += cache.search_map(cache.main(), n, dns::type_t::a, status, chain) != nullptr;
    }
    if (found != 50 * hit_names.size()) std::abort();
    return static_cast<double>(found) / (bench::thread_seconds() - start);
  };
  const auto hits_reference = [&] {
    const auto start = bench::thread_seconds();
    std::size_t found = 0;
    for (int pass = 0; pass < 50; ++pass) {
      for (const auto& n : hit_names) found += reference.find(dns::question(n, dns::type_t::a)) != reference.end();
    }
    if (found != 50 * hit_names.size()) std::abort();
    return static_cast<double>(found) / (bench::thread_seconds() - start);
  };
  const auto hits = bench::paired_rounds(rounds, 1, hits_ours, hits_reference);
  std::printf("  hits on a full cache     %6.2fx (%.2f-%.2f) ours %10.0f/s reference %10.0f/s\n", hits[0].ratio,
              hits[0].low, hits[0].high, hits[0].ours, hits[0].reference);

  // Queries answered from the cache: dns_cache::query on a direct hit, and through a
  // two-link chain (alias -> middle -> a name holding A), against the reference's lookup of
  // every question the chain visits. The owner is never asked: every answer is cached.
  resolver_impl owner({kavrone::ip::endpoint(kavrone::ip::address("127.0.0.1"), 53)});
  dns::dns_cache& qcache = owner.cache();
  const auto alias_names = make_names(dns::dns_cache::main_size / 4);
  std::vector<dns::dname> aliases, middles;
  for (std::size_t i = 0; i < alias_names.size(); ++i) {
    dns::dname alias("alias-" + std::to_string(i) + ".site.example.org"), middle("middle-" + std::to_string(i) + ".site.example.org");
    alias.to_string();
    middle.to_string();
    const auto& target = hit_names[i];
    qcache.add_record_set(qcache.main(), record_for(target));
    qcache.add_record_set(qcache.main(), {std::make_shared<dns::resource>(alias, dns::type_t::cname, dns::class_in, 3600, middle)});
    qcache.add_record_set(qcache.main(), {std::make_shared<dns::resource>(middle, dns::type_t::cname, dns::class_in, 3600, target)});
    reference.emplace(dns::question(alias, dns::type_t::cname), dns::records_t{});
    reference.emplace(dns::question(middle, dns::type_t::cname), dns::records_t{});
    aliases.push_back(std::move(alias));
    middles.push_back(std::move(middle));
  }
  const auto query_ours = [&](const std::vector<dns::dname>& names) {
    const auto start = bench::thread_seconds();
    std::size_t answered = 0;
    for (int pass = 0; pass < 20; ++pass) {
      for (const auto& n : names) {
        qcache.query(owner, n, dns::type_t::a, dns::class_in, dns::flags_t::none,
                    [&](dns::rcode_t code, const dns::records_t& records, bool from_cache) {
                      answered += code == dns::rcode_t::ok && from_cache && !records.empty();
                    });
      }
    }
    if (answered != 20 * names.size()) std::abort();
    return static_cast<double>(answered) / (bench::thread_seconds() - start);
  };
  const auto query_reference = [&](const std::vector<dns::dname>& names, bool chained) {
    const auto start = bench::thread_seconds();
    std::size_t answered = 0;
    for (int pass = 0; pass < 20; ++pass) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (chained) {
          if (reference.find(dns::question(aliases[i], dns::type_t::cname)) == reference.end() ||
              reference.find(dns::question(middles[i], dns::type_t::cname)) == reference.end())
            continue;
        }
        answered += reference.find(dns::question(hit_names[i], dns::type_t::a)) != reference.end();
      }
    }
    if (answered != 20 * names.size()) std::abort();
    return static_cast<double>(answered) / (bench::thread_seconds() - start);
  };
  const std::vector<dns::dname> direct(hit_names.begin(), hit_names.begin() + static_cast<std::ptrdiff_t>(aliases.size()));
  const auto q_direct = bench::paired_rounds(
      rounds, 1, [&] { return query_ours(direct); }, [&] { return query_reference(direct, false); });
  std::printf("  query, direct hit        %6.2fx (%.2f-%.2f) ours %10.0f/s reference %10.0f/s\n", q_direct[0].ratio,
              q_direct[0].low, q_direct[0].high, q_direct[0].ours, q_direct[0].reference);
  const auto q_chain = bench::paired_rounds(
      rounds, 1, [&] { return query_ours(aliases); }, [&] { return query_reference(aliases, true); });
  std::printf("  query, two-link chain    %6.2fx (%.2f-%.2f) ours %10.0f/s reference %10.0f/s\n", q_chain[0].ratio,
              q_chain[0].low, q_chain[0].high, q_chain[0].ours, q_chain[0].reference);

  // Churn: 100,000 new names through the 2000-entry main cache, each evicting the oldest.
  const auto churn = make_names(churn_names);
  std::vector<dns::records_t> sets;
  sets.reserve(churn.size());
  for (const auto& n : churn) sets.push_back(record_for(n));
  const auto churn_ours = [&] {
    dns::dns_cache c;
    const auto start = bench::thread_seconds();
    for (const auto& s : sets) c.add_record_set(c.main(), s);
    const double rate = static_cast<double>(sets.size()) / (bench::thread_seconds() - start);
    if (c.main().size() != dns::dns_cache::main_size) std::abort();
    return rate;
  };
  const auto churn_reference = [&] {
    std::unordered_map<dns::question, dns::records_t, dns::question_hash, dns::question_equal> map;
    map.reserve(2857);
    std::deque<const dns::question*> order;
    const auto start = bench::thread_seconds();
    for (const auto& s : sets) {
      const auto [it, inserted] = map.emplace(dns::question(*s.front()), s);
      order.push_back(&it->first);
      if (map.size() > dns::dns_cache::main_size) {
        map.erase(*order.front());
        order.pop_front();
      }
    }
    const double rate = static_cast<double>(sets.size()) / (bench::thread_seconds() - start);
    if (map.size() != dns::dns_cache::main_size) std::abort();
    return rate;
  };
  const auto evict = bench::paired_rounds(rounds, 1, churn_ours, churn_reference);
  std::printf("  eviction churn, %zu names %6.2fx (%.2f-%.2f) ours %10.0f/s reference %10.0f/s\n", churn_names,
              evict[0].ratio, evict[0].low, evict[0].high, evict[0].ours, evict[0].reference);
  return 0;
}
