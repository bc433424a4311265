/*
 * Keeps DNS answers in two size-bounded maps keyed by question, each evicting its least recently
 * used entry first. The map owns the entries, and a circular intrusive list threaded through them
 * records use order, so each insertion or removal must update both. Lookups follow CNAME links
 * from name to name, reporting what they met as status bits plus a chain of entry pointers. Those
 * pointers stay usable only while their entries remain in the map, so chain cleanup or output must
 * come before anything that may evict them. Lookups reorder the list too, so they count as writes.
 */
#include "libdns/cache.h"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <sstream>

#include "kavrone/log.h"

namespace dns {

namespace {

constexpr std::int64_t ticks_per_second = 10'000'000;

std::uint64_t fnv1a_16(std::uint16_t value) noexcept {
  std::uint64_t h = 14695981039346656037ull;
  // Splitting by shifts, low byte first, gives the same hash whatever the host's byte order.
  const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value & 0xFF), static_cast<std::uint8_t>(value >> 8)};
  for (const std::uint8_t b : bytes) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return h;
}

// Works in 100 ns ticks: a record stamped at time T with a TTL of 60 expires at T + 600,000,000.
std::int64_t expiry_of(const resource& r) noexcept {
  return r.time + static_cast<std::int64_t>(r.ttl_seconds()) * ticks_per_second;
}

}  // namespace

std::size_t question_hash::operator()(const question& q) const noexcept {
  // Unequal weights keep type and class from cancelling out: swapping their values generally
  // changes the sum. Unsigned overflow simply wraps.
  const std::uint64_t h = 9 * static_cast<std::uint64_t>(q.name.hash()) +
                          3 * fnv1a_16(static_cast<std::uint16_t>(q.type)) + fnv1a_16(q.klass);
  return static_cast<std::size_t>(h);
}

// ---- dns_cache_map ---------------------------------------------------------------------

dns_cache_map::dns_cache_map(std::size_t buckets, std::uint32_t max_size) : m_max_size(max_size) {
  m_map.reserve(buckets);
  // The head is a sentinel linked to itself when the list is empty, so linking and unlinking need
  // no null checks. Its next is the oldest entry, its prev the newest.
  m_head.m_prev = m_head.m_next = &m_head;
}

void dns_cache_map::link_most_recent(entry& e) noexcept {
  e.m_prev = m_head.m_prev;
  e.m_next = &m_head;
  m_head.m_prev->m_next = &e;
  m_head.m_prev = &e;
}

// Requires a linked entry, because both neighbours are dereferenced.
void dns_cache_map::unlink(entry& e) noexcept {
  e.m_prev->m_next = e.m_next;
  e.m_next->m_prev = e.m_prev;
  e.m_prev = e.m_next = nullptr;
}

dns_cache_map::entry& dns_cache_map::add(const question& key, rcode_t rcode, const records_t& records,
                                         std::int64_t expiry) {
  if (rcode == rcode_t::ok && records.empty()) {
    KLOG_ERROR("resource set should not be empty: % %", key.name.to_string(), type_name(key.type));
  }
  auto [it, inserted] = m_map.try_emplace(key);
  entry& e = it->second;
  if (!inserted) {
    // Callers add only absent questions; keep the list consistent if one does not.
    unlink(e);
  }
  e.m_rcode = rcode;
  e.m_expiry = expiry;
  e.m_resources = records;
  // Points at the key inside the map node, so an entry reached through the list can be erased by
  // key.
  e.m_key = &it->first;
  link_most_recent(e);
  // Evicts from the oldest end. With a limit of 2 and A, B stored, adding C makes the size 3 and
  // drops A. The check against the new entry keeps the returned reference valid even with a limit
  // of 0.
  while (m_map.size() > m_max_size) {
    entry& oldest = *m_head.m_next;
    if (&oldest == &e) break;
    erase(oldest);
  }
  return e;
}

dns_cache_map::entry& dns_cache_map::add_or_update(const question& key, rcode_t rcode, const records_t& records,
                                                   std::int64_t expiry, bool touch_it) {
  entry* e = update_if_present(key, rcode, records, expiry, touch_it);
  return e ? *e : add(key, rcode, records, expiry);
}

// Replaces data only if the new expiry is strictly later: an entry expiring at 500 ignores records
// expiring at 400 but takes those expiring at 600. A non-null result therefore means the question
// is present, not that its data changed.
dns_cache_map::entry* dns_cache_map::update_if_present(const question& key, rcode_t rcode, const records_t& records,
                                                       std::int64_t expiry, bool touch_it) {
  entry* e = find(key);
  if (!e) return nullptr;
  if (e->m_expiry < expiry) {
    e->m_rcode = rcode;
    e->m_resources = records;
    e->m_expiry = expiry;
  }
  if (touch_it) touch(*e);
  return e;
}

dns_cache_map::entry* dns_cache_map::find(const question& key) {
  const auto it = m_map.find(key);
  return it == m_map.end() ? nullptr : &it->second;
}

void dns_cache_map::touch(entry& e) {
  unlink(e);
  link_most_recent(e);
}

void dns_cache_map::erase(entry& e) {
  unlink(e);
  // Copy the key: it lives in the node that erase frees.
  const question key = *e.m_key;
  m_map.erase(key);
}

void dns_cache_map::clear() noexcept {
  m_map.clear();
  // The entries the sentinel pointed to are gone, so it must be reset before the next link.
  m_head.m_prev = m_head.m_next = &m_head;
}

void dns_cache_map::dump(std::ostream& os) const {
  const std::int64_t now = now_ticks();
  for (const auto& [key, e] : m_map) {
    os << "map entry -- question: " << key << "\n";
    os << "rcode:" << e.m_rcode << " TTL:" << (e.m_expiry - now) / ticks_per_second << "\n";
    os << "resource records:\n";
    for (const auto& r : e.m_resources) os << *r << "\n";
    os << std::string(80, '-') << "\n\n";
  }
}

// ---- dns_cache -------------------------------------------------------------------------

// The bucket counts are the maximum sizes over a load of 0.7, so the maps never rehash.
dns_cache::dns_cache() : m_main(2857, main_size), m_additionals(1428, additionals_size) {}

// Tries the wanted type first, then a CNAME for the same name, and repeats with the alias target.
// For a → b → c with an address at c, the chain holds the links of a and b and the result is c's
// entry. An expired or negative target is still returned, so callers must check the status and
// rcode.
dns_cache::entry* dns_cache::search_map(dns_cache_map& map, const dname& name, type_t type, std::uint16_t& status,
                                        cname_chain& chain) {
  chain.clear();
  status = nothing_found;
  const std::int64_t now = now_ticks();
  question current(name, type, class_in);
  for (;;) {
    if (entry* target = map.find(current)) {
      if (target->m_rcode == rcode_t::ok && target->m_resources.empty()) {
        KLOG_ERROR("cache logic error: target found in cache but resources vector size is zero");
        map.erase(*target);
        status = nothing_found;
        return nullptr;
      }
      status |= target_found;
      if (now < target->m_expiry) {
        // Only fresh entries move to the recent end; expired ones keep ageing towards eviction.
        map.touch(*target);
      } else {
        status |= target_expired;
      }
      return target;
    }
    const question link_key(current.name, type_t::cname, class_in);
    // Stops endless walks: with a → b → a, the second visit to a finds its link already in the
    // chain. It also guarantees that no entry appears in a chain twice.
    const bool visited = std::any_of(chain.begin(), chain.end(), [&](const entry* link) {
      return question_equal()(*link->m_key, link_key);
    });
    if (visited) {
      KLOG_ERROR("cache contains circular cname references beginning with %", name.to_string());
      status |= cname_loop;
      return nullptr;
    }
    entry* link = map.find(link_key);
    if (!link) return nullptr;
    status |= cname_found;
    chain.push_back(link);
    if (now < link->m_expiry) {
      map.touch(*link);
    } else {
      status |= cname_expired;
    }
    if (link->m_rcode != rcode_t::ok) {
      status |= cname_negative;
      return nullptr;
    }
    const dname* next = link->m_resources.empty() ? nullptr : link->m_resources.front()->target();
    if (!next) return nullptr;
    current.name = *next;
  }
}

// Returns the name from which resolution must resume. For a → b fresh, b → c expired and c → d
// fresh, it keeps the first link, erases the second and returns b; the third leaves the chain but
// stays cached. If all links are fresh and positive, the result is the last target.
dname dns_cache::clean_expired_cnames(dns_cache_map& map, cname_chain& chain, std::int64_t now) {
  bool passed_stale = false;
  dname result;
  cname_chain kept;
  for (entry* link : chain) {
    const bool fresh = now < link->m_expiry;
    if (fresh && link->m_rcode != rcode_t::ok) {
      // A negative link ends the chain: the links after it were never followed.
      if (!passed_stale) kept.push_back(link);
      break;
    }
    if (fresh) {
      if (!passed_stale) {
        const dname* target = link->m_resources.empty() ? nullptr : link->m_resources.front()->target();
        if (target) result = *target;
        kept.push_back(link);
      }
      continue;
    }
    if (!passed_stale) {
      // Copied before the erase below, which frees the key.
      result = link->m_key->name;
      passed_stale = true;
    }
    map.erase(*link);
  }
  chain = std::move(kept);
  return result;
}

void dns_cache::erase_chain(dns_cache_map& map, cname_chain& chain) {
  // Safe against double erasure only because search_map never puts an entry in the chain twice.
  for (entry* link : chain) map.erase(*link);
  chain.clear();
}

// Stops at the first link without exactly one record; links already appended stay in the output.
void dns_cache::pack_cnames(const cname_chain& chain, records_t& out) {
  for (const entry* link : chain) {
    if (link->m_resources.size() != 1) {
      KLOG_ERROR("(*lit)->second.m_resources.size() == 1");
      return;
    }
    out.push_back(link->m_resources.front());
  }
}

void dns_cache::prepend_cnames(const cname_chain& chain, const records_t& target, records_t& out) {
  pack_cnames(chain, out);
  out.insert(out.end(), target.begin(), target.end());
}

std::string dns_cache::log_cnames(const cname_chain& chain, std::int64_t now) {
  std::ostringstream os;
  for (const entry* link : chain) {
    if (link->m_resources.size() != 1) {
      KLOG_ERROR("(*lit)->second.m_resources.size() == 1");
      break;
    }
    os << *link->m_resources.front();
    if (link->m_expiry < now) os << " [expired]";
    os << "\n";
  }
  return os.str();
}

void dns_cache::update_ttls(entry& e, std::int64_t now) {
  // Whole seconds, rounded down: 25,000,000 ticks left gives 2. Expired entries get 0 rather than
  // a negative value that would turn into a huge unsigned TTL.
  const std::int64_t left = std::max<std::int64_t>(0, (e.m_expiry - now) / ticks_per_second);
  for (const auto& r : e.m_resources) {
    // Time and TTL change together, since expiry_of adds them. The records are held by pointer, so
    // other holders of the same record see the new values.
    r->time = now;
    r->ttl = static_cast<std::uint32_t>(std::min<std::int64_t>(left, UINT32_MAX));
  }
}

void dns_cache::update_ttls(cname_chain& chain, std::int64_t now) {
  for (entry* link : chain) update_ttls(*link, now);
}

// Returns null for an empty set, and the earliest record on a tie. The pointer is non-owning.
const resource* dns_cache::min_ttl_record(const records_t& records) {
  const resource* best = nullptr;
  for (const auto& r : records) {
    if (!best || r->ttl_seconds() < best->ttl_seconds()) best = r.get();
  }
  return best;
}

// Expects records that share one question, as the key comes from the first. The lowest TTL decides
// for the whole set: 300 and 60 are cached together for 60 seconds. A zero TTL means nothing is
// stored.
void dns_cache::add_record_set(dns_cache_map& map, const records_t& records) {
  if (records.empty()) return;
  const resource& first = *records.front();
  if (first.type == type_t::opt) return;
  const resource* shortest = min_ttl_record(records);
  if (shortest->ttl_seconds() == 0) return;
  map.add_or_update(question(first), rcode_t::ok, records, expiry_of(*shortest), true);
}

// Stores one-record sets, the shape pack_cnames needs. Records with the same question are not
// merged; the one expiring later stays.
void dns_cache::add_each_record(dns_cache_map& map, const records_t& records) {
  for (const auto& r : records) map.add_or_update(question(*r), rcode_t::ok, records_t{r}, expiry_of(*r), true);
}

bool dns_cache::refresh_main_if_present(const records_t& group) {
  const resource& first = *group.front();
  if (first.type == type_t::opt) return false;
  const resource* shortest = min_ttl_record(group);
  if (shortest->ttl_seconds() == 0) return false;
  // Does not touch the entry, so additional data cannot keep a main entry from being evicted.
  return m_main.update_if_present(question(first), rcode_t::ok, group, expiry_of(*shortest), false) != nullptr;
}

void dns_cache::absorb_additionals(const records_t& records) {
  // Groups in the order their questions first appear; a section holds a handful of
  // records, so a linear search beats a map here.
  std::vector<records_t> groups;
  for (const auto& r : records) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const records_t& g) {
      return question_equal()(question(*g.front()), question(*r));
    });
    if (it == groups.end()) {
      groups.push_back(records_t{r});
    } else {
      it->push_back(r);
    }
  }
  for (const auto& group : groups) {
    // A question already in the main map is not duplicated in the additionals, even when its
    // existing data was kept. OPT and zero-TTL groups are refused by both calls and so dropped.
    if (!refresh_main_if_present(group)) add_record_set(m_additionals, group);
  }
}

void dns_cache::clear() noexcept {
  m_main.clear();
  m_additionals.clear();
}

void dns_cache::dump(std::ostream& os) const {
  os << "MAIN CACHE: \n";
  m_main.dump(os);
  os << "ADDITIONALS CACHE: \n";
  m_additionals.dump(os);
}

}  // namespace dns
