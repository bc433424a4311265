#pragma once
// The resolver's record cache: record sets learned from replies, kept so that later
// questions are answered without the network, with CNAME chains followed through what it
// holds. Two bounded maps of one kind make it up: the main cache (records that answered a
// question, and negative answers) and the additionals cache (records seen only in an
// additional section, such as glue and SRV target addresses).
//
// Records are shared, never copied: an entry, a reply and an answer handed to a caller may
// hold the same record object, and refreshing an entry's TTLs rewrites them for all holders.
//
// Times are 100-nanosecond ticks since 1970 on the system clock, the clock that stamps
// every dns::resource when it is read; an entry is fresh while now < its expiry.
//
// Everything here runs on the run-loop thread; there is no lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "libdns/dname.h"
#include "libdns/rcode.h"
#include "libdns/record.h"

namespace dns {

class resolver;
struct message;
enum class flags_t : std::uint16_t;

using records_t = std::vector<std::shared_ptr<resource>>;

// Name equality ignores letter case, as dname's does.
struct question_hash {
  std::size_t operator()(const question& q) const noexcept;
};
struct question_equal {
  bool operator()(const question& a, const question& b) const noexcept {
    return a.type == b.type && a.klass == b.klass && a.name == b.name;
  }
};

// One map with least-recently-used eviction: after every insertion it holds at most
// max_size entries.
class dns_cache_map {
public:
  struct entry {
    rcode_t m_rcode = rcode_t::ok;  // ok, or nxdomain / no data for a negative entry
    std::int64_t m_expiry = 0;
    records_t m_resources;
    // The recency list: circular through the map's sentinel.
    entry* m_prev = nullptr;
    entry* m_next = nullptr;
    // The question this entry is stored under (the map node's own key).
    const question* m_key = nullptr;
  };

  dns_cache_map(std::size_t buckets, std::uint32_t max_size);
  // Entries point into the map and at its sentinel.
  dns_cache_map(const dns_cache_map&) = delete;
  dns_cache_map& operator=(const dns_cache_map&) = delete;

  // Stores a new entry for a question that is not present, as the most recent one, and
  // evicts the least recent ones past max_size (never the new one). A positive entry
  // without records is logged and stored all the same.
  entry& add(const question& key, rcode_t rcode, const records_t& records, std::int64_t expiry);
  // add when absent; when present, the contents are replaced only by a later expiry (a set
  // never replaces one that lasts as long or longer); `touch` makes it most recent.
  entry& add_or_update(const question& key, rcode_t rcode, const records_t& records, std::int64_t expiry,
                       bool touch);
  // As add_or_update, but an absent question is not added: null.
  entry* update_if_present(const question& key, rcode_t rcode, const records_t& records, std::int64_t expiry,
                           bool touch);
  // Does not change recency.
  entry* find(const question& key);
  void touch(entry& e);
  void erase(entry& e);
  void clear() noexcept;

  std::size_t size() const noexcept { return m_map.size(); }
  std::uint32_t max_size() const noexcept { return m_max_size; }
  // Least recent first; null when empty. For walking the recency list in tests and dumps.
  const entry* least_recent() const noexcept { return m_head.m_next == &m_head ? nullptr : m_head.m_next; }
  const entry* next_recent(const entry* e) const noexcept { return e->m_next == &m_head ? nullptr : e->m_next; }

  void dump(std::ostream& os) const;

private:
  void link_most_recent(entry& e) noexcept;
  static void unlink(entry& e) noexcept;

  std::unordered_map<question, entry, question_hash, question_equal> m_map;
  entry m_head;
  std::uint32_t m_max_size;
};

class dns_cache {
public:
  using entry = dns_cache_map::entry;
  // The links of a CNAME chain, in chain order: references into one map, valid until
  // their entries are erased.
  using cname_chain = std::vector<entry*>;

  // What search_map met, as a set of bits. A clean hit is exactly target_found, or
  // target_found | cname_found.
  enum search_status : std::uint16_t {
    nothing_found = 0,
    target_found = 0x01,
    cname_found = 0x02,
    target_expired = 0x04,    // with target_found: the entry is stale
    cname_expired = 0x08,     // a link of the chain is stale
    cname_loop = 0x10,        // the chain came back to a CNAME question it had visited
    cname_negative = 0x20,    // with cname_found: the chain ended at a negative CNAME entry
  };

  static constexpr std::uint32_t main_size = 2000;
  static constexpr std::uint32_t additionals_size = 1000;

  // (rcode, records, from_cache), called once per query; 3844 from a cached entry reads 0.
  using reply_t = std::function<void(rcode_t, const records_t&, bool from_cache)>;
  using on_message_t = std::function<void(const message&)>;

  dns_cache();
  dns_cache(const dns_cache&) = delete;
  dns_cache& operator=(const dns_cache&) = delete;
  virtual ~dns_cache() = default;

  // Answers from the caches before returning when they can (following cached CNAME
  // chains), else forwards through owner.query_internal the whole question or only the
  // missing or stale tail of a chain, stores what the reply brings and answers from the
  // run loop. Reads the flags nocache, flush, cache_only, return_intermediates and
  // do_not_cache_negative and forwards them unchanged. The owner must outlive the query.
  virtual void query(resolver& owner, const dname& name, type_t type, std::uint16_t klass, flags_t flags,
                     reply_t handler);
  // Absorbs a reply to a forwarded question and answers the handler once. Only records on
  // the question's CNAME chain are kept from the answer section, and additionals only
  // where their owner is a name that the reply's records point at (SRV, NS, CNAME and PTR
  // targets, followed through the additionals themselves): a reply cannot plant records
  // for other names. With return_intermediates the prefix (earlier links of the chain)
  // and the reply's CNAMEs come before the answer.
  void handle_response(const message& reply, const reply_t& handler, flags_t flags, const records_t& prefix);
  // The rcode-0 reply without an answer for `name` (the question's name advanced along the
  // reply's CNAMEs): no data with an SOA (cached unless do_not_cache_negative), a referral
  // (NS without SOA) as server failure, or plain no data.
  void handle_no_data(const dname& name, const message& reply, const reply_t& handler, flags_t flags);
  // A long-lived query's reply: with rcode 0 its additionals are absorbed (filtered as in
  // handle_response) where their owner lies in `zone`, the zone the query was set up in;
  // its answers are not stored; then on_message gets the whole reply. The query's server is
  // the one that zone's SRV records name, its authority reaches no further (RFC 2181 5.4.1),
  // and what this process caches answers every later question: an address for a name of
  // another zone would be planted for all of them.
  void handle_llq_response(const message& reply, const dname& zone, const on_message_t& on_message);
  // As above, for a caller that does not know the zone: only owners at or below the
  // question's own name count as inside it.
  void handle_llq_response(const message& reply, const on_message_t& on_message);

  // Looks up (name, type, IN), whatever class the caller queries, following CNAME entries
  // (stale links are followed and flagged). Fresh entries met are touched. Returns the
  // target entry, or null; `chain` receives the CNAME links followed.
  entry* search_map(dns_cache_map& map, const dname& name, type_t type, std::uint16_t& status,
                    cname_chain& chain);
  // For a chain with a stale link: erases every stale link's entry, keeps in `chain` only
  // the fresh links before the first stale one and returns the owner name of that first
  // stale link, the name whose resolution must be repeated.
  dname clean_expired_cnames(dns_cache_map& map, cname_chain& chain, std::int64_t now);
  void erase_chain(dns_cache_map& map, cname_chain& chain);
  // Appends each link's single record, in chain order; a link without exactly one record
  // is logged and ends the collection.
  void pack_cnames(const cname_chain& chain, records_t& out);
  // pack_cnames, then the target records.
  void prepend_cnames(const cname_chain& chain, const records_t& target, records_t& out);
  // One record line per link, " [expired]" after stale ones; for log messages.
  std::string log_cnames(const cname_chain& chain, std::int64_t now);
  // Sets every record's read time to now and its TTL to the seconds left to the entry's
  // expiry (truncated; 0 for a stale entry).
  void update_ttls(entry& e, std::int64_t now);
  void update_ttls(cname_chain& chain, std::int64_t now);

  // TTLs below are counted by resource::ttl_seconds: one with its top bit set is 0.
  // The record with the smallest TTL (the earliest on a tie); null for an empty set.
  static const resource* min_ttl_record(const records_t& records);
  // Stores the set under its first record's question, with the expiry of its smallest
  // TTL; nothing for an empty set, an OPT set or a set whose smallest TTL is 0.
  void add_record_set(dns_cache_map& map, const records_t& records);
  // Each record under its own question, with its own expiry (a TTL of 0 is stored stale).
  void add_each_record(dns_cache_map& map, const records_t& records);
  // An additional section: each group of records with one question refreshes the main
  // cache when the main cache holds that question, and goes to the additionals cache
  // otherwise.
  void absorb_additionals(const records_t& records);

  // Empties both maps.
  void clear() noexcept;
  void dump(std::ostream& os) const;

  dns_cache_map& main() noexcept { return m_main; }
  dns_cache_map& additionals() noexcept { return m_additionals; }

private:
  bool refresh_main_if_present(const records_t& group);
  // Moves an additionals entry (and then each chain link) to the main cache.
  entry& move_to_main(entry& e);
  void move_chain_to_main(cname_chain& chain, const std::string& log_name, type_t type);
  void forward_tail(resolver& owner, const dname& name, const dname& qname, type_t type, std::uint16_t klass,
                    flags_t flags, records_t prefix, reply_t handler);
  void forward_whole(resolver& owner, const dname& name, type_t type, std::uint16_t klass, flags_t flags,
                     reply_t handler);

  dns_cache_map m_main;
  dns_cache_map m_additionals;
};

}  // namespace dns
