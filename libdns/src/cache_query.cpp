// The cache's query road: answers from the two maps, forwarding of what they cannot answer,
// and the absorption of replies.

#include <algorithm>
#include <sstream>

#include "kavrone/buffer.h"
#include "kavrone/log.h"
#include "libdns/cache.h"
#include "libdns/log_categories.h"
#include "libdns/message.h"
#include "libdns/resolver.h"

namespace dns {

namespace {

namespace cat = log_categories;

// Expiry times here count 100-nanosecond ticks, so a TTL in seconds is scaled by this before it is
// added to a record's time. A TTL of 300 becomes 3,000,000,000 ticks, which no longer fits 32 bits
// signed, hence the 64-bit type.
constexpr std::int64_t ticks_per_second = 10'000'000;

std::string records_text(const records_t& records) {
  std::ostringstream os;
  for (const auto& r : records) os << *r << "\n";
  return os.str();
}

std::string record_text(const resource& r) {
  std::ostringstream os;
  os << r;
  return os.str();
}

std::string message_text(const message& m) {
  std::ostringstream os;
  os << m;
  return os.str();
}

// no_data is a code for the cache's own entries. A caller gets ok with an empty record list
// instead, while nxdomain and the other codes pass through unchanged.
rcode_t reported(rcode_t stored) noexcept { return stored == rcode_t::no_data ? rcode_t::ok : stored; }

// The name a record points at, for the types whose target brings glue along.
const dname* pointed_at(const resource& r) noexcept {
  switch (r.type) {
    case type_t::srv:
      // A record can carry the SRV type without SRV data; it then points nowhere instead of being
      // dereferenced.
      return r.srv() ? &r.srv()->target : nullptr;
    case type_t::ns:
    case type_t::cname:
    case type_t::ptr:
      return r.target();
    default:
      return nullptr;
  }
}

bool contains(const std::vector<dname>& names, const dname& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The chain holds the CNAMEs in the order they were followed and is filled even when found stays
// false, which the nxdomain path relies on. Targets are present only when found is true.
struct walk_result {
  bool found = false;
  records_t targets;
  records_t chain;
};

// Follows `name` through the answer section: CNAMEs in any order, each used at most once
// (a loop ends the walk), until a record of `type` (found: every record of that type owned
// by the same name, the first one met first) or anything else (not found). With
// `cnames_only` only CNAMEs are followed. The name is advanced in place.
walk_result walk_answers(const records_t& answers, dname& name, type_t type, bool cnames_only) {
  walk_result out;
  const std::size_t n = answers.size();
  if (n == 0) return out;
  std::vector<bool> used(n, false);
  std::size_t position = 0;
  for (;;) {
    std::size_t at = n;
    for (std::size_t k = 0; k < n; ++k) {
      // The search starts just after the last CNAME followed and wraps round, so answers in the
      // usual order match at once and shuffled ones are still found. With three answers and
      // position 2, the order is 2, 0, 1.
      const std::size_t i = (position + k) % n;
      if (answers[i]->name == name) {
        at = i;
        break;
      }
    }
    if (at == n) return out;
    const auto& record = answers[at];
    // The wanted type is tested before the CNAME step, so a question for CNAME itself ends here
    // with the record as its target instead of following it.
    if (!cnames_only && record->type == type) {
      out.targets.push_back(record);
      // Starting at 1 visits each other answer once and skips the record already pushed, so it
      // can't appear twice among the targets.
      for (std::size_t k = 1; k < n; ++k) {
        const auto& other = answers[(at + k) % n];
        if (other->type == type && other->name == name) out.targets.push_back(other);
      }
      out.found = true;
      return out;
    }
    // With a -> b and b -> a, both links get used, the third lookup meets the first one again, and
    // the walk returns not found with a chain of two.
    if (record->type != type_t::cname || !record->target() || used[at]) return out;
    used[at] = true;
    out.chain.push_back(record);
    name = *record->target();
    position = (at + 1) % n;
  }
}

// The additionals whose owner the reply leads to: the question's chain, and the targets of
// SRV, NS, CNAME and PTR records of the answer and authority sections and, through them,
// of the additionals themselves (an instance's SRV names the host whose address follows).
records_t reachable_additionals(const message& reply, const dname& qname, const records_t& chain) {
  if (reply.additionals.empty()) return {};
  std::vector<dname> names{qname};
  for (const auto& r : chain) {
    if (const dname* t = r->target()) names.push_back(*t);
  }
  for (const auto* section : {&reply.answers, &reply.authorities}) {
    for (const auto& r : *section) {
      if (const dname* t = pointed_at(*r)) names.push_back(*t);
    }
  }
  std::vector<bool> kept(reply.additionals.size(), false);
  // Passes repeat until one adds nothing, because a record may name the owner of an earlier one.
  // With the additionals [A of host, SRV of inst -> host] and inst already known, pass one keeps
  // the SRV and learns host, pass two keeps the A, and pass three ends the loop. Every further
  // pass needs a newly kept record, so it terminates.
  for (bool grew = true; grew;) {
    grew = false;
    for (std::size_t i = 0; i < reply.additionals.size(); ++i) {
      const resource& r = *reply.additionals[i];
      // OPT is a pseudo-record that carries EDNS parameters of this one message, not data about a
      // name, so it must not reach the cache.
      if (kept[i] || r.type == type_t::opt || !contains(names, r.name)) continue;
      kept[i] = true;
      grew = true;
      if (const dname* t = pointed_at(r); t && !contains(names, *t)) names.push_back(*t);
    }
  }
  records_t out;
  // Copying by index keeps the reply's own order, whatever order the passes found the records in.
  for (std::size_t i = 0; i < reply.additionals.size(); ++i) {
    if (kept[i]) out.push_back(reply.additionals[i]);
  }
  return out;
}

// At or below the zone's apex; labels compared ignoring ASCII case, as dname equality does.
bool in_zone(const dname& name, const dname& zone) {
  if (zone.size() > name.size()) return false;
  const std::size_t skip = name.size() - zone.size();
  for (std::size_t i = 0; i < zone.size(); ++i) {
    if (!kavrone::case_insensitive_equal(zone[i], name[skip + i])) return false;
  }
  return true;
}

bool is_suffix_exact(const dname& owner, const dname& name) {
  if (owner.size() > name.size()) return false;
  const std::size_t skip = name.size() - owner.size();
  for (std::size_t i = 0; i < owner.size(); ++i) {
    if (owner[i] != name[skip + i]) return false;
  }
  return true;
}

// The authority section's SOA closest to the name (label case matters here).
const resource* find_soa(const dname& name, const records_t& authorities) {
  const resource* best = nullptr;
  for (const auto& r : authorities) {
    if (r->type != type_t::soa || !r->soa() || !is_suffix_exact(r->name, name)) continue;
    // More labels means closer to the name, and the strict comparison keeps the first of equals.
    // The result points into the reply's records, so it is valid only as long as they are.
    if (!best || r->name.size() > best->name.size()) best = r.get();
  }
  return best;
}

// MINIMUM is a TTL too (RFC 2308): its top bit makes it 0 as the record's own TTL's does.
std::uint32_t negative_ttl(const resource& soa) {
  const std::uint32_t minimum = soa.soa()->minimum > resource::max_ttl ? 0 : soa.soa()->minimum;
  // The smallest of the three wins, which caps negative entries at one hour: a TTL of 900 with a
  // minimum of 300 gives 300, and 86400 with 86400 gives 3600. Zero tells the callers not to cache
  // at all.
  return std::min({soa.ttl_seconds(), minimum, std::uint32_t{3600}});
}

}  // namespace

dns_cache::entry& dns_cache::move_to_main(entry& e) {
  // Key, records, code and expiry are copied before the erase, since `e` belongs to m_additionals
  // and must not be touched afterwards. Callers continue with the returned entry of m_main. The
  // expiry is carried over as it stands, so moving an entry doesn't prolong its life.
  const question key = *e.m_key;
  const records_t records = e.m_resources;
  const rcode_t rcode = e.m_rcode;
  const std::int64_t expiry = e.m_expiry;
  m_additionals.erase(e);
  return m_main.add_or_update(key, rcode, records, expiry, true);
}

void dns_cache::move_chain_to_main(cname_chain& chain, const std::string& log_name, type_t type) {
  for (entry* link : chain) {
    KLOG_CAT(cat::cache, "query % %: moving cnames to main", log_name, type_name(type));
    move_to_main(*link);
  }
  // The pointers refer to entries that have just left m_additionals. Whoever still needs the links
  // has to pack them into records before calling this.
  chain.clear();
}

void dns_cache::forward_whole(resolver& owner, const dname& name, type_t type, std::uint16_t klass, flags_t flags,
                              reply_t handler) {
  // The reply arrives later through a callback that holds a plain `this`, so the cache has to
  // outlive the pending query. The prefix is empty because the whole question is asked from its
  // start.
  owner.query_internal(name, type, klass, flags, [this, handler = std::move(handler), flags](const message& reply) {
    handle_response(reply, handler, flags, records_t{});
  });
}

void dns_cache::forward_tail(resolver& owner, const dname& name, const dname& qname, type_t type, std::uint16_t klass,
                             flags_t flags, records_t prefix, reply_t handler) {
  // Only the missing end of the chain is asked for; `prefix` holds the cached CNAMEs that lead to
  // it. Any code but ok, nxdomain included, casts doubt on those links, so the retry starts from
  // `name` without the prefix. That retry goes through forward_whole, so it isn't repeated a
  // second time.
  owner.query_internal(qname, type, klass, flags,
                       [this, &owner, name, type, klass, flags, prefix = std::move(prefix),
                        handler = std::move(handler)](const message& reply) {
                         if (reply.rcode == rcode_t::ok) {
                           handle_response(reply, handler, flags, prefix);
                           return;
                         }
                         // The tail failed: the whole question once more, from its start.
                         forward_whole(owner, name, type, klass, flags, handler);
                       });
}

// Looks in m_main first, then in m_additionals, and asks the resolver only when neither can
// answer. The handler's last argument is true for an answer given from here and false for one from
// a reply. Cached answers call the handler before this method returns.
void dns_cache::query(resolver& owner, const dname& name, type_t type, std::uint16_t klass, flags_t flags,
                      reply_t handler) {
  const bool intermediates = has(flags, flags_t::return_intermediates);
  const bool cache_only = has(flags, flags_t::cache_only);
  const bool nocache = has(flags, flags_t::nocache);
  const std::string qn = cat::cache.enabled() ? name.to_string() : std::string();
  const char* tn = type_name(type);
  KLOG_CAT(cat::cache, "query % %: return_immediates = %, cache_only = %, nocache = %", qn, tn, intermediates,
           cache_only, nocache);
  // Done before the nocache test, so a query with both flags still empties the cache before it is
  // forwarded.
  if (has(flags, flags_t::flush)) {
    KLOG_CAT(cat::cache, "query % %: flushing cache", qn, tn);
    clear();
  }
  // The reply's answers go to the handler as they came, CNAMEs included, and nothing is stored.
  // This is tested ahead of cache_only, so with both flags set the query is still sent.
  if (nocache) {
    KLOG_CAT(cat::cache, "query % %: no_cache, forwarding", qn, tn);
    owner.query_internal(name, type, klass, flags, [handler = std::move(handler)](const message& reply) {
      handler(reply.rcode, reply.answers, false);
    });
    return;
  }

  // Read once, so that the cleaning of expired links and the TTL updates of one query work with
  // the same instant.
  const std::int64_t now = now_ticks();
  // Step 5 and 6 of a stale chain: repair it, then ask for what is missing.
  auto repair_and_forward = [&](dns_cache_map& map, cname_chain& chain, std::uint16_t status, dname qname,
                                bool log_prefix, bool move_chain) {
    if (status & cname_expired) {
      KLOG_CAT(cat::cache, "query % %: before cname clean:%", qn, tn, log_cnames(chain, now));
      // The cleaning may shorten the chain, and it returns the name at which the question now has
      // to continue. Without expired links, the name passed in stays.
      qname = clean_expired_cnames(map, chain, now);
      KLOG_CAT(cat::cache, "query % %: after cname clean:%", qn, tn, log_cnames(chain, now));
    }
    records_t prefix;
    // The prefix has to be built before the chain is moved, because move_chain_to_main clears it.
    if (intermediates && !chain.empty()) {
      if (log_prefix) KLOG_CAT(cat::cache, "query % %: adding cnames:%", qn, tn, log_cnames(chain, now));
      update_ttls(chain, now);
      pack_cnames(chain, prefix);
    }
    if (move_chain) move_chain_to_main(chain, qn, type);
    // Nothing may be sent, so the caller gets ok with just the links still known, or with an empty
    // list.
    if (cache_only) {
      KLOG_CAT(cat::cache, "query % %: returning no_data (ok)", qn, tn);
      handler(rcode_t::ok, prefix, true);
      return;
    }
    KLOG_CAT(cat::cache, "query % %: forwarding query with qname %", qn, tn, qname.to_string());
    forward_tail(owner, name, qname, type, klass, flags, std::move(prefix), std::move(handler));
  };
  // The handler is moved away when the query goes out, so a branch that calls this must return
  // without using it again. The same holds for repair_and_forward.
  auto forward = [&] {
    if (cache_only) {
      KLOG_CAT(cat::cache, "query % %: returning no_data (ok)", qn, tn);
      handler(rcode_t::ok, records_t{}, true);
      return;
    }
    KLOG_CAT(cat::cache, "query % %: forwarding query", qn, tn);
    forward_whole(owner, name, type, klass, flags, std::move(handler));
  };
  auto answer = [&](rcode_t rcode, const records_t& records) {
    KLOG_CAT(cat::cache, "query % %: reply rcode % with answer:\n%", qn, tn, rcode, records_text(records));
    handler(rcode, records, true);
  };

  std::uint16_t status = nothing_found;
  cname_chain chain;
  entry* target = search_map(m_main, name, type, status, chain);
  // A fresh target reached through an expired CNAME doesn't count as a hit, as the name may lead
  // elsewhere by now. Negative entries do count: they answer with their code and no records.
  if (target && !(status & (target_expired | cname_expired))) {
    KLOG_CAT(cat::cache, "query % %: main cache hit", qn, tn);
    update_ttls(*target, now);
    if (intermediates && !chain.empty()) {
      KLOG_CAT(cat::cache, "query % %: adding cnames:%", qn, tn, log_cnames(chain, now));
      update_ttls(chain, now);
      records_t records;
      prepend_cnames(chain, target->m_resources, records);
      answer(reported(target->m_rcode), records);
      return;
    }
    answer(reported(target->m_rcode), target->m_resources);
    return;
  }
  if (target) {
    KLOG_CAT(cat::cache, "query % %: main cache hit, expired", qn, tn);
    // Copied first, because the target may be erased just below and the name is still needed to
    // ask for it again. If only a link has expired, the target stays in the map.
    dname qname = target->m_key->name;
    if (status & target_expired) {
      m_main.erase(*target);
      KLOG_CAT(cat::cache, "query % %: target expired", qn, tn);
    }
    repair_and_forward(m_main, chain, status, std::move(qname), true, false);
    return;
  }
  // Tested before cname_expired, so a loop is dropped whole and the question asked afresh, even if
  // some of its links have expired too.
  if (status & cname_loop) {
    KLOG_CAT(cat::cache, "query % %: main cache miss", qn, tn);
    KLOG_CAT(cat::cache, "query % %: cname loop found", qn, tn);
    erase_chain(m_main, chain);
    forward();
    return;
  }
  if (status & cname_expired) {
    KLOG_CAT(cat::cache, "query % %: main cache miss", qn, tn);
    repair_and_forward(m_main, chain, status, name, false, false);
    return;
  }
  if (status & cname_found) {
    KLOG_CAT(cat::cache, "query % %: main cache miss", qn, tn);
    KLOG_CAT(cat::cache, "query % %: truncated cname chain", qn, tn);
    const entry* last = chain.back();
    // A negative code on the last link settles the question without asking anyone. Any other chain
    // that stops short of a target is discarded, and the whole question is forwarded.
    if (last->m_rcode == rcode_t::nxdomain || last->m_rcode == rcode_t::no_data) {
      KLOG_CAT(cat::cache, "query % %: cached negative response %", qn, tn, last->m_rcode);
      const rcode_t code = reported(last->m_rcode);
      if (intermediates) {
        KLOG_CAT(cat::cache, "query % %: adding cnames:%", qn, tn, log_cnames(chain, now));
        update_ttls(chain, now);
        records_t records;
        pack_cnames(chain, records);
        handler(code, records, true);
      } else {
        KLOG_CAT(cat::cache, "query % %: returning cached negative response %", qn, tn, last->m_rcode);
        handler(code, records_t{}, true);
      }
      return;
    }
    erase_chain(m_main, chain);
    KLOG_CAT(cat::cache, "query % %: truncated cname chain discarded", qn, tn);
    forward();
    return;
  }

  KLOG_CAT(cat::cache, "query % %: main cache miss", qn, tn);
  KLOG_CAT(cat::cache, "query % %: additional cache search", qn, tn);
  // Reached only without a target and with none of the loop, expired or found bits for CNAMEs set,
  // which is why status and chain are passed on without a reset.
  target = search_map(m_additionals, name, type, status, chain);
  if (target && !(status & (target_expired | cname_expired))) {
    KLOG_CAT(cat::cache, "query % %: additional cache hit", qn, tn);
    KLOG_CAT(cat::cache, "query % %: moving target to main", qn, tn);
    // An additional that answers a question is promoted to m_main. From here on only `moved` may
    // be used, as `target` was erased with its old entry.
    entry& moved = move_to_main(*target);
    update_ttls(moved, now);
    if (chain.empty()) {
      handler(reported(moved.m_rcode), moved.m_resources, true);
      return;
    }
    records_t records;
    if (intermediates) {
      KLOG_CAT(cat::cache, "query % %: adding cnames:%", qn, tn, log_cnames(chain, now));
      // The links are refreshed and copied while they are still in m_additionals; moving them
      // below empties the chain.
      update_ttls(chain, now);
      prepend_cnames(chain, moved.m_resources, records);
    } else {
      records = moved.m_resources;
    }
    // Moving the links may evict nothing that `moved` names: the records are held here.
    const rcode_t code = reported(moved.m_rcode);
    move_chain_to_main(chain, qn, type);
    answer(code, records);
    return;
  }
  if (target) {
    KLOG_CAT(cat::cache, "query % %: additional cache hit, expired", qn, tn);
    dname qname = target->m_key->name;
    // A target that is still fresh is kept by promoting it, although the chain to it has to be
    // asked for again. Either branch removes it from m_additionals, so its name was copied
    // beforehand.
    if (!(status & target_expired)) {
      KLOG_CAT(cat::cache, "query % %: moving target to main", qn, tn);
      move_to_main(*target);
    } else {
      KLOG_CAT(cat::cache, "query % %: target expired", qn, tn);
      m_additionals.erase(*target);
    }
    if (status & cname_expired) KLOG_CAT(cat::cache, "query % %: expired cname", qn, tn);
    repair_and_forward(m_additionals, chain, status, std::move(qname), true, true);
    return;
  }
  if (status & cname_loop) {
    KLOG_CAT(cat::cache, "query % %: additional cache miss", qn, tn);
    KLOG_CAT(cat::cache, "query % %: cname loop found", qn, tn);
    erase_chain(m_additionals, chain);
    forward();
    return;
  }
  if (status & cname_expired) {
    KLOG_CAT(cat::cache, "query % %: additional cache miss", qn, tn);
    KLOG_CAT(cat::cache, "query % %: expired cname", qn, tn);
    repair_and_forward(m_additionals, chain, status, name, true, true);
    return;
  }
  // No negative code is looked for here, unlike in the main map's branch: negative replies are
  // stored straight into m_main.
  if (status & cname_found) {
    KLOG_CAT(cat::cache, "query % %: additional cache miss", qn, tn);
    KLOG_CAT(cat::cache, "query % %: truncated cname chain", qn, tn);
    erase_chain(m_additionals, chain);
    KLOG_CAT(cat::cache, "query % %: truncated cname chain discarded", qn, tn);
    forward();
    return;
  }
  KLOG_CAT(cat::cache, "query % %: additional cache miss", qn, tn);
  forward();
}

void dns_cache::handle_response(const message& reply, const reply_t& handler, flags_t flags,
                                const records_t& prefix) {
  // Everything below is keyed by the reply's own question, so a reply without one can neither be
  // cached nor matched.
  if (reply.questions.empty()) {
    KLOG_ERROR("error in query response: questions size is zero");
    handler(rcode_t::server_failure, records_t{}, false);
    return;
  }
  const question& q = *reply.questions.front();
  const bool intermediates = has(flags, flags_t::return_intermediates);
  const std::string qn = cat::cache.enabled() ? q.name.to_string() : std::string();
  const char* tn = type_name(q.type);
  KLOG_CAT(cat::cache, "handling response for query % %:\n%", qn, tn, message_text(reply));
  if (!prefix.empty()) KLOG_CAT(cat::cache, "query % %: prefixed cnames:\n%", qn, tn, records_text(prefix));

  if (reply.rcode == rcode_t::ok) {
    // A copy, because the walk advances it to the end of the chain while q.name is still needed
    // for the additionals.
    dname name = q.name;
    walk_result walk = walk_answers(reply.answers, name, q.type, false);
    if (!walk.found) {
      handle_no_data(name, reply, handler, flags);
      return;
    }
    // The targets share one owner and type and are stored as one set. Each CNAME has its own owner
    // and becomes an entry of its own, so a later query can enter the chain at any link.
    add_record_set(m_main, walk.targets);
    add_each_record(m_main, walk.chain);
    // No zone bound here, unlike a long-lived query's reply: this reply comes from the server
    // that the resolver chose for the question and would ask about any other name as well.
    absorb_additionals(reachable_additionals(reply, q.name, walk.chain));
    records_t records;
    if (intermediates) {
      if (!prefix.empty()) KLOG_CAT(cat::cache, "query % %: adding prefix cnames", qn, tn);
      // The order is cached links, then the reply's links, then the targets. With a -> b cached
      // and a reply holding b -> c and the address of c, the caller gets a -> b, b -> c, address.
      records = prefix;
      if (!walk.chain.empty()) KLOG_CAT(cat::cache, "query % %: adding cnames", qn, tn);
      records.insert(records.end(), walk.chain.begin(), walk.chain.end());
    }
    records.insert(records.end(), walk.targets.begin(), walk.targets.end());
    KLOG_CAT(cat::cache, "query % %: reply rcode % with answer:\n%", qn, tn, reply.rcode, records_text(records));
    handler(rcode_t::ok, records, false);
    return;
  }

  if (reply.rcode == rcode_t::nxdomain) {
    KLOG_CAT(cat::cache, "query % %: nxdomain response", qn, tn);
    dname name = q.name;
    // Only CNAMEs are followed, because the denial concerns the last name of the chain. If a -> b
    // and b doesn't exist, the negative entry is stored under b, not under a.
    walk_result walk = walk_answers(reply.answers, name, q.type, true);
    if (!walk.chain.empty()) {
      KLOG_CAT(cat::cache, "query % %: found cname chain, qname %\n%", qn, tn, name.to_string(),
               records_text(walk.chain));
    }
    const resource* soa = find_soa(name, reply.authorities);
    if (!soa) {
      KLOG_CAT(cat::cache, "query % %: no relevant SOA record in authority section, negative response not cached",
               qn, tn);
    } else if (!has(flags, flags_t::do_not_cache_negative)) {
      KLOG_CAT(cat::cache, "query % %: found SOA for nxdomain error: \n%", qn, tn, record_text(*soa));
      const std::uint32_t ttl = negative_ttl(*soa);
      if (ttl != 0) {
        KLOG_CAT(cat::cache, "query % %: caching negative nxdomain response with TTL %", qn, tn, ttl);
        // The lifetime counts from the SOA's own time, not from now. The cast widens the TTL
        // before the multiplication, which would overflow 32 bits for a TTL of 430 or more.
        m_main.add_or_update(question(name, q.type, q.klass), rcode_t::nxdomain, records_t{},
                             soa->time + static_cast<std::int64_t>(ttl) * ticks_per_second, true);
      }
    }
    if (intermediates) {
      if (!prefix.empty()) KLOG_CAT(cat::cache, "query % %: adding prefix cnames", qn, tn);
      records_t records = prefix;
      KLOG_CAT(cat::cache, "query % %: adding cnames", qn, tn);
      records.insert(records.end(), walk.chain.begin(), walk.chain.end());
      KLOG_CAT(cat::cache, "query % %: reply rcode % with answer:\n%", qn, tn, reply.rcode, records_text(records));
      handler(rcode_t::nxdomain, records, false);
    } else {
      KLOG_CAT(cat::cache, "query % %: reply rcode % with empty answer", qn, tn, reply.rcode);
      handler(rcode_t::nxdomain, records_t{}, false);
    }
    return;
  }

  // Other codes say nothing lasting about the name, so neither the cache nor the caller gets any
  // records from such a reply.
  KLOG_CAT(cat::cache, "query % %: reply rcode % with empty answer", qn, tn, reply.rcode);
  handler(reply.rcode, records_t{}, false);
}

void dns_cache::handle_no_data(const dname& name, const message& reply, const reply_t& handler, flags_t flags) {
  const question& q = *reply.questions.front();
  const std::string qn = cat::cache.enabled() ? q.name.to_string() : std::string();
  const char* tn = type_name(q.type);
  KLOG_CAT(cat::cache, "query % %: probably no_data response", qn, tn);
  // `name` is where the walk stopped, which may be the end of a CNAME chain, and both the SOA
  // search and the cache key use it. The caller gets ok with no records whether or not the result
  // is cached.
  if (const resource* soa = find_soa(name, reply.authorities)) {
    if (!has(flags, flags_t::do_not_cache_negative)) {
      KLOG_CAT(cat::cache, "query % %: found SOA for no_data error (type 1 or 2): \n%", qn, tn, record_text(*soa));
      const std::uint32_t ttl = negative_ttl(*soa);
      if (ttl != 0) {
        KLOG_CAT(cat::cache, "query % %: caching negative no_data response with TTL %", qn, tn, ttl);
        m_main.add_or_update(question(name, q.type, q.klass), rcode_t::no_data, records_t{},
                             soa->time + static_cast<std::int64_t>(ttl) * ticks_per_second, true);
      }
    }
    handler(rcode_t::ok, records_t{}, false);
    return;
  }
  // NS records without a matching SOA suggest that the server only points to other servers. That
  // isn't an answer, so it is reported as a failure rather than as missing data.
  const bool referral = std::any_of(reply.authorities.begin(), reply.authorities.end(),
                                    [](const auto& r) { return r->type == type_t::ns; });
  if (referral) {
    KLOG_ERROR("query % %: malformed response, possible referral", q.name.to_string(), tn);
    handler(rcode_t::server_failure, records_t{}, false);
    return;
  }
  // Without an SOA there is no TTL to take a lifetime from, so the empty answer is passed on but
  // not kept.
  KLOG_CAT(cat::cache, "query % %: found type 3 no_data response, not cached", qn, tn);
  handler(rcode_t::ok, records_t{}, false);
}

void dns_cache::handle_llq_response(const message& reply, const on_message_t& on_message) {
  // Without an explicit zone the question's name is the bound, so only additionals at or below it
  // are absorbed.
  handle_llq_response(reply, reply.questions.empty() ? dname() : reply.questions.front()->name, on_message);
}

void dns_cache::handle_llq_response(const message& reply, const dname& zone, const on_message_t& on_message) {
  const std::string qn =
      cat::cache.enabled() && !reply.questions.empty() ? reply.questions.front()->name.to_string() : std::string();
  const char* tn = reply.questions.empty() ? "" : type_name(reply.questions.front()->type);
  if (reply.rcode == rcode_t::ok && !reply.questions.empty()) {
    KLOG_CAT(cat::cache, "query % %: LLQ response, updating additionals cache:\n%", qn, tn,
             records_text(reply.additionals));
    // The answers are what the subscription watches: they name the targets, whatever owner
    // the pushed records have.
    dname name = reply.questions.front()->name;
    const walk_result walk = walk_answers(reply.answers, name, reply.questions.front()->type, true);
    records_t kept = reachable_additionals(reply, reply.questions.front()->name, walk.chain);
    // Applied after the reachability search, so a record outside the zone may still lead to one
    // inside it, but is not stored itself.
    std::erase_if(kept, [&](const auto& r) { return !in_zone(r->name, zone); });
    absorb_additionals(kept);
  }
  KLOG_CAT(cat::cache, "query % %: LLQ response, reply:\n%", qn, tn, message_text(reply));
  // Called for every reply, whatever its code, and after the additionals are absorbed, so a query
  // made from the callback can already find them in the cache.
  on_message(reply);
}

}  // namespace dns
