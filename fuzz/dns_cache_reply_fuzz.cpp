// A server's reply, unauthenticated, as the cache absorbs it: any decoded message answering
// one fixed question goes through the response, no-data and long-lived-query handling of a
// fresh cache. Each answers its handler exactly once before returning, and afterwards no
// entry of either map (nor a record inside one) is owned by a name that the reply does not
// lead to: the question's name, the CNAME chain from it through the answers, or a name
// that one of the reply's SRV, NS, CNAME or PTR records points at. Anything else would be
// a planted record.
//
// The first input byte picks the flags and the question type; the rest is the message.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "kavrone/log.h"
#include "libdns/cache.h"
#include "libdns/message.h"
#include "libdns/resolver.h"
#include "libdns/stream.h"
#include "fuzz_support.h"

namespace {

const dns::dname& question_name() {
  static const dns::dname name = [] {
    dns::dname n("www.example.org");
    n.to_string();
    return n;
  }();
  return name;
}

bool contains(const std::vector<dns::dname>& names, const dns::dname& name) {
  for (const auto& n : names) {
    if (n == name) return true;
  }
  return false;
}

// Every name the reply may legitimately leave records for. Deliberately wider than what
// the cache keeps (a chain in any order, every pointer of every section): it is the bound
// the cache must stay within, not a copy of its walk.
std::vector<dns::dname> reachable(const dns::message& reply) {
  std::vector<dns::dname> names{question_name()};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& r : reply.answers) {
      if (r->type != dns::type_t::cname || !r->target() || !contains(names, r->name)) continue;
      if (!contains(names, *r->target())) {
        names.push_back(*r->target());
        grew = true;
      }
    }
  }
  for (const auto* section : {&reply.answers, &reply.authorities, &reply.additionals}) {
    for (const auto& r : *section) {
      if (r->type == dns::type_t::srv && r->srv()) names.push_back(r->srv()->target);
      if ((r->type == dns::type_t::ns || r->type == dns::type_t::cname || r->type == dns::type_t::ptr) && r->target())
        names.push_back(*r->target());
    }
  }
  return names;
}

void require_contained(dns::dns_cache_map& map, const std::vector<dns::dname>& names) {
  for (auto* e = map.least_recent(); e; e = map.next_recent(e)) {
    require(contains(names, e->m_key->name));
    for (const auto& r : e->m_resources) require(contains(names, r->name));
  }
}

void require_contained(dns::dns_cache& cache, const dns::message& reply) {
  const auto names = reachable(reply);
  require_contained(cache.main(), names);
  require_contained(cache.additionals(), names);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    kavrone::log::set_level(0);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const std::uint8_t choice = data[0];
  dns::flags_t flags = dns::flags_t::none;
  if (choice & 0x01) flags = flags | dns::flags_t::return_intermediates;
  if (choice & 0x02) flags = flags | dns::flags_t::do_not_cache_negative;
  static constexpr dns::type_t types[] = {dns::type_t::a, dns::type_t::aaaa, dns::type_t::srv, dns::type_t::ptr};
  const dns::type_t type = types[(choice >> 2) % 4];

  dns::stream is(data + 1, size - 1, false);
  dns::message reply(is);
  // The resolver hands the cache only replies whose question is the one it asked.
  reply.questions.assign(1, std::make_shared<dns::question>(question_name(), type));

  // The records the answer holds: a prefix of earlier links comes first with intermediates.
  const dns::records_t prefix{
      std::make_shared<dns::resource>(dns::dname("alias.example.org"), dns::type_t::cname, dns::class_in, 60,
                                      question_name())};
  {
    dns::dns_cache cache;
    int calls = 0;
    cache.handle_response(
        reply,
        [&](dns::rcode_t, const dns::records_t& records, bool from_cache) {
          ++calls;
          require(!from_cache);
          // Without intermediates only records of the asked type are handed on.
          if (!dns::has(flags, dns::flags_t::return_intermediates)) {
            for (const auto& r : records) require(r->type == type);
          }
        },
        flags, prefix);
    require(calls == 1);
    require_contained(cache, reply);
  }
  {
    dns::dns_cache cache;
    int calls = 0;
    cache.handle_no_data(question_name(), reply, [&](dns::rcode_t, const dns::records_t&, bool) { ++calls; }, flags);
    require(calls == 1);
    // No data stores only negative entries, and only for the name it was given.
    for (auto* e = cache.main().least_recent(); e; e = cache.main().next_recent(e)) {
      require(e->m_key->name == question_name() && e->m_resources.empty());
    }
    require(cache.additionals().size() == 0);
  }
  {
    dns::dns_cache cache;
    int calls = 0;
    cache.handle_llq_response(reply, [&](const dns::message& m) {
      ++calls;
      require(&m == &reply);
    });
    require(calls == 1);
    require_contained(cache, reply);
  }
  return 0;
}
