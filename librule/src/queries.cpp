// Queries: putting them into working memory (both forms of add_query, add_dns_query), the
// subnet of a new query, service-set changes and termination.
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "conductor_access.h"
#include "kavrone/buffer.h"
#include "kavrone/json.h"
#include "kavrone/keychain.h"
#include "kavrone/log.h"
#include "kavrone/runloop.h"
#include "kavrone/uri.h"
#include "libolvane/await.h"
#include "libolvane/configuration.h"
#include "libolvane/expression.h"
#include "libolvane/vocabulary.h"
#include "librule/clips_text.h"
#include "librule/log_categories.h"
#include "librule/rule_engine.h"

namespace rule {

namespace {

namespace categories = rule::log::categories;
using kavrone::error_t;

// How long a query waits for the subnet it asked the master to create.
constexpr std::uint64_t subnet_wait_ms = 5000;

// A location is absent when latitude, longitude and altitude are all exactly 0 (NaN is
// present: it compares unequal).
bool present(const kavrone::location& l) { return !(l.latitude == 0 && l.longitude == 0 && l.altitude == 0); }

// A tag set as wide as the tag vocabulary (at least one word) holding `tags`.
olvane::bit_vector full_width(const olvane::bit_vector& tags) {
  return olvane::tag_vocabulary::instance().make_set() | tags;
}

// Meta services are named with the trailing dot of a fully qualified type.
std::string type_with_dot(const std::string& type) {
  return type.empty() || type.back() == '.' ? type : type + ".";
}

// The user oid of a context's JSON object {"user": oid}; 0 when it is none.
std::uint64_t user_of(std::string_view json) {
  const kavrone::any parsed = kavrone::json::inflate(json);
  // 0 stands for "no user" throughout: add_query looks up no tags for it.
  return parsed.is_object() ? parsed["user"].to_uint64() : 0;
}

// The value of a "xx=" entry up to its first zero byte.
std::string_view text_value(std::string_view entry) {
  // substr(3) throws on an entry shorter than three characters, so callers must have matched the
  // key first.
  const std::string_view value = entry.substr(3);
  // Without a zero byte find returns npos and the whole rest is taken.
  return value.substr(0, value.find('\0'));
}

// The query's own position wins, then the configured site default. If neither is set, the result
// is all zero, which present() reads as absent.
kavrone::location location_or_default(const kavrone::location& own) {
  if (present(own)) return own;
  kavrone::location site;
  olvane::configuration::instance([&](const olvane::configuration& c) { site = c.default_location; });
  return site;
}

}  // namespace

// --- context form ---------------------------------------------------------------------------

void rule_engine::add_query(const std::string& type, const std::string& /*domain*/, const query_context& context,
                            query_visitor visitor, context_origin origin) {
  const std::uint64_t id = next_query_id();
  const std::uint64_t type_id = olvane::meta_service_set::find_type_id(type_with_dot(type));
  // An unknown type is answered empty at once, and nothing is put into working memory.
  if (type_id == 0) {
    visitor(id, {}, true);
    return;
  }
  const olvane::meta_service_set services(type_id);
  kavrone::location location;
  std::uint64_t user_oid = 0;
  std::vector<kavrone::ip::address> clients;

  for (const std::string& entry : context) {
    const std::string_view e(entry);
    // An entry shorter than three characters gives a shorter key, matches no branch and ends in
    // the "bad context key" warning.
    const std::string_view key = e.substr(0, 3);
    if (key == "la=" || key == "lo=" || key == "al=" || key == "hz=" || key == "ve=") {
      // The whole entry is passed, key included, because parse_double checks the total length and
      // skips the key itself.
      double value = parse_double(e);
      // CLIPS has no literal for these: the location attribute would not be made at all.
      if (!std::isfinite(value)) {
        KLOG_WARNING("bad value for key %: not a finite number", key);
        value = 0.0;
      }
      // The first letter decides, except that "la" and "lo" share theirs and need the second. The
      // default case can only be "ve", given the test above.
      switch (key[0]) {
        case 'l':
          (key[1] == 'a' ? location.latitude : location.longitude) = value;
          break;
        case 'a':
          location.altitude = value;
          break;
        case 'h':
          location.horizontal_accuracy = value;
          break;
        default:
          location.vertical_accuracy = value;
          break;
      }
    } else if (key == "id=") {
      const std::string name(text_value(e));
      std::string stored;
      // The entry carries just a name. The oid comes from the keychain item stored under that
      // name, whose value is base64 of the JSON object user_of reads.
      if (kavrone::keychain::instance().find(kavrone::uri("olvane://" + name), stored) == error_t::ok) {
        const kavrone::buffer decoded = kavrone::buffer::from_base64(stored);
        user_oid = user_of(std::string_view(reinterpret_cast<const char*>(decoded.data()), decoded.size()));
        KLOG_INFO("user oid from query context: %", user_oid);
      } else {
        KLOG_WARNING("unable to lookup id '%'", name);
      }
    } else if (key == "se=") {
      // Anyone can write this entry into a DNS query: from outside it would let a client
      // claim any user's rights.
      if (origin != context_origin::own) {
        KLOG_WARNING("user named by a query context from outside ignored");
        continue;
      }
      user_oid = user_of(text_value(e));
      KLOG_INFO("user oid is : %", user_oid);
    } else if (key == "su=") {
      // The length tells the family: 3 key bytes plus 4 address bytes make 7 for IPv4, and 3 plus
      // 16 make 19 for IPv6. The bytes are copied unchanged, since in_addr and in6_addr hold
      // network order.
      if (e.size() == 7) {
        in_addr v4;
        std::memcpy(&v4, e.data() + 3, 4);
        clients.emplace_back(v4);
      } else if (e.size() == 19) {
        in6_addr v6;
        std::memcpy(&v6, e.data() + 3, 16);
        clients.emplace_back(v6);
      } else {
        KLOG_WARNING("bad context key length %", e.size());
        continue;
      }
      KLOG_INFO("subnet: %", clients.front().to_string());
    } else {
      KLOG_WARNING("bad context key %", key);
    }
  }

  // Several "su=" entries may be present, but the first one counts. With none, the unspecified
  // address makes the full form construct the query without a subnet, unless a stored subnet
  // matches it.
  const kavrone::ip::address client = clients.empty() ? kavrone::ip::address::v4_any() : clients.front();
  // Stays an empty set of full width when there is no user or the user object is not found.
  olvane::bit_vector user_tags = olvane::tag_vocabulary::instance().make_set();
  if (user_oid != 0) {
    olvane::object::find<olvane::user>(user_oid, [&](const olvane::user& u) { user_tags = full_width(u.tags); });
  }
  add_query(id, services, location, user_oid, user_tags, client, visitor, [id, visitor](error_t status) {
    KLOG_ERROR("add_query failed with status %", status);
    // A DNS client waits for an answer: an abandoned query is answered empty.
    visitor(id, {}, true);
  });
}

// --- full form ------------------------------------------------------------------------------

void rule_engine::add_query(std::uint64_t id, const olvane::meta_service_set& services,
                            const kavrone::location& location, std::uint64_t user_oid,
                            const olvane::bit_vector& user_tags, const kavrone::ip::address& client,
                            query_visitor visitor, query_completion completion) {
  // A query reaches construct_query in one of three ways: at once with a stored subnet, at once
  // with subnet oid 0 when there is no client address, or later, when a newly created subnet has
  // arrived. `completion` is called for failures only; a constructed query is answered through
  // `visitor`. The level test avoids building the JSON texts for a line that would not be logged.
  if (kavrone::log::level() >= kavrone::log::info) {
    KLOG_INFO("add query: id=%, services=%, user=%, user tags=%, subnet=%", id,
              kavrone::json::deflate(services.to_any()), user_oid,
              kavrone::json::deflate(olvane::tag_vocabulary::instance().to_any(user_tags)), client.to_string());
  }
  // Copies the request, because the subnet may arrive long after the caller's references are gone.
  // From here on `visitor` and `completion` are moved from; use q's members.
  query_request q{id, services, location, user_oid, user_tags, std::move(visitor), std::move(completion)};

  std::optional<olvane::subnet> found;
  const auto looked = olvane::subnet::select_by_address(client, [&](const olvane::subnet& s) { found = s; });
  // A failed lookup must not pass for "no such subnet", or the code below would ask for a subnet
  // that may already exist.
  if (looked.failed()) {
    KLOG_ERROR("add_query could not look up the subnet of %: %", client.to_string(), looked.error);
    q.completion(error_t::database_error);
    return;
  }
  if (found) {
    query_subnet_resolved(q, *found);
    return;
  }
  // Without an address there is no subnet to create. This test follows the lookup, so a stored
  // subnet that matches the unspecified address would still be used.
  if (client.is_unspecified()) {
    construct_query(id, q.services, q.location, user_oid, q.user_tags, 0,
                    olvane::tag_vocabulary::instance().make_set(), q.visitor);
    return;
  }
  olvane::subnet fresh(client);
  // The new subnet may take the site default as its position. The query itself keeps the location
  // it came with, as query_subnet_created shows.
  fresh.set_location(location_or_default(location));
  // Must precede create_query_subnet. Without an application that call runs its callback before
  // returning, and await_query_subnet would find no id in the set and drop the query unanswered.
  awaiting_subnet.insert(id);
  create_query_subnet(fresh, [weak = std::weak_ptr(self_), q](error_t status, std::uint64_t oid, std::uint64_t) {
    const auto self = weak.lock();
    if (!self) return;
    rule_engine& engine = **self;
    // Capturing the engine by plain reference works because await_query_subnet calls `arrived`
    // only after locking its own weak handle.
    engine.await_query_subnet(
        q.id, status, oid, [&engine, q](const olvane::subnet& s) { engine.query_subnet_created(q, s); },
        [q](error_t failure) { q.completion(failure); });
  });
}

// --- DNS form -------------------------------------------------------------------------------

void rule_engine::add_dns_query(const std::string& type, const kavrone::ip::address& client, query_visitor visitor) {
  const std::uint64_t id = next_query_id();
  const std::string name = type_with_dot(type);
  const std::uint64_t type_id = olvane::meta_service_set::find_type_id(name);
  if (type_id == 0) {
    KLOG_INFO("% is not a valid service type name", name);
    KLOG_INFO("generating null response for query id %", id);
    visitor(id, {}, true);
    return;
  }
  const olvane::meta_service_set services(type_id);
  // The set was built from a single type id, so a count other than 1 means the id did not map to
  // exactly one type. The query is then answered empty instead of matching the wrong services.
  if (const auto n = services.bits().count(); n != 1) {
    KLOG_ERROR("meta service set for type % has cardinality %; should be 1", name, n);
    KLOG_ERROR("generating null response for query id %", id);
    visitor(id, {}, true);
    return;
  }
  std::optional<olvane::subnet> found;
  const auto looked = olvane::subnet::select_by_address(client, [&](const olvane::subnet& s) { found = s; });
  if (looked.failed()) {
    KLOG_ERROR("add_dns_query could not look up the subnet of %: %", client.to_string(), looked.error);
    visitor(id, {}, true);
    return;
  }
  if (found) {
    query_subnet_loaded(id, services, *found, std::move(visitor));
    return;
  }
  if (client.is_unspecified()) {
    const auto none = olvane::tag_vocabulary::instance().make_set();
    // No address, user or position is known, so the query is built with zero oids, empty tags and
    // an absent location.
    construct_query(id, services, kavrone::location(), 0, none, 0, none, std::move(visitor));
    return;
  }
  // Set before the create request for the same reason as in add_query: the callback can run inside
  // the call.
  awaiting_subnet.insert(id);
  // Unlike in add_query, the new subnet is given no location here.
  create_query_subnet(olvane::subnet(client), [weak = std::weak_ptr(self_), id, services, visitor](
                                                  error_t status, std::uint64_t oid, std::uint64_t) {
    const auto self = weak.lock();
    if (!self) return;
    rule_engine& engine = **self;
    engine.await_query_subnet(
        id, status, oid,
        [&engine, id, services, visitor](const olvane::subnet& s) {
          engine.query_subnet_loaded(id, services, s, visitor);
        },
        [id, visitor](error_t failure) {
          KLOG_ERROR("add_dns_query failed with status %", failure);
          // A DNS client waits for an answer: an abandoned query is answered empty.
          visitor(id, {}, true);
        });
  });
}

void rule_engine::await_query_subnet(std::uint64_t id, error_t status, std::uint64_t oid,
                                     std::function<void(const olvane::subnet&)> arrived,
                                     std::function<void(error_t)> abandoned) {
  // An id in awaiting_subnet means the query is still wanted; terminate_query removes it. It is
  // tested but not erased here, because it must remain until the subnet arrives or the wait fails.
  if (!awaiting_subnet.contains(id)) {
    KLOG_CAT(categories::query, "query % was terminated while its subnet was made; dropped", id);
    return;
  }
  // "Already exists" names the subnet another query (or role) created first: wait for it
  // like for our own.
  if (status != error_t::ok && status != error_t::already_exists) {
    awaiting_subnet.erase(id);
    KLOG_ERROR(" create_subnet failed with status %", status);
    // The ERROR line above is the report; the completion only answers.
    abandoned(status);
    return;
  }
  // The waits' callables hold the engine weakly: a destroyed engine waits for nothing.
  std::weak_ptr<rule_engine*> weak = self_;
  // A successful create does not yet put the object into the local database; it comes back as a
  // change event. The wait is therefore on the oid, for at most 5000 ms.
  olvane::await_create<olvane::subnet>(
      oid, subnet_wait_ms,
      [weak, id, arrived](const olvane::subnet& s) {
        const auto self = weak.lock();
        // Without the engine there is no set to consult, so nothing is called.
        if (!self) return;
        // A query terminated while it waited is dropped unanswered.
        if ((*self)->awaiting_subnet.erase(id) == 0) return;
        arrived(s);
      },
      [weak, id, abandoned](error_t failure) {
        const auto self = weak.lock();
        // Erasing doubles as the test: a result of 0 means the query was terminated during the
        // wait, and the failure is not reported to its visitor.
        if (!self || (*self)->awaiting_subnet.erase(id) == 0) return;
        abandoned(failure);
      });
}

// --- the subnet of a new query ----------------------------------------------------------------

void rule_engine::query_subnet_resolved(const query_request& q, const olvane::subnet& s) {
  // Stays absent when neither the query nor the subnet has a position. If the query brings 52/13
  // and the subnet has none, the query uses 52/13 and the subnet is updated with it; if both have
  // one, the query's is used and the subnet is left alone.
  kavrone::location location;
  if (present(q.location)) {
    // The client's own position is the finer one; a subnet without a position learns it.
    location = q.location;
    if (!present(s.location())) update_subnet_location(s, q.location);
  } else if (present(s.location())) {
    location = s.location();
  }
  construct_query(q.id, q.services, location, q.user_oid, q.user_tags, s.oid, full_width(s.tags), q.visitor);
}

void rule_engine::query_subnet_loaded(std::uint64_t id, const olvane::meta_service_set& services,
                                      const olvane::subnet& s, query_visitor visitor) {
  // A DNS query names no user, so the user oid is 0 and the user tags are empty; its location is
  // whatever the subnet has.
  construct_query(id, services, s.location(), 0, olvane::tag_vocabulary::instance().make_set(), s.oid,
                  full_width(s.tags), std::move(visitor));
}

void rule_engine::query_subnet_created(const query_request& q, const olvane::subnet& s) {
  // The subnet contributes its oid and tags but not its location, so a position that came from the
  // site default does not reach the query.
  construct_query(q.id, q.services, q.location, q.user_oid, q.user_tags, s.oid, full_width(s.tags), q.visitor);
}

void rule_engine::create_query_subnet(const olvane::subnet& s, olvane::conductor::write_callback done) {
  const kavrone::any record = s.to_any();
  const bool handed = detail::with_conductor([record, done](olvane::conductor& c, const olvane::auth_token& t) {
    c.create_object(t, record, done);
  });
  // Reports the missing application through the same callback as a failed create, so the caller's
  // failure path answers the query. The callback then runs before this method returns.
  if (!handed) done(error_t::not_configured, 0, 0);
}

void rule_engine::update_subnet_location(const olvane::subnet& s, const kavrone::location& location) {
  kavrone::any record = s.to_any();
  location.to_any(record["location"]);
  olvane::expression e;
  // The update is conditional: it applies while the stored location is still the empty one. Two
  // queries that both found the subnet without a position cannot overwrite each other; the later
  // one gets update_conflict.
  const kavrone::any unset = e.key("location").equals(kavrone::location().to_any());
  const kavrone::any assign = e.key("location").assign(location.to_any());
  const std::string address = s.address().to_string();
  detail::with_conductor([record, unset, assign, address](olvane::conductor& c, const olvane::auth_token& t) {
    c.update_object(t, record, unset, assign, [address](error_t status, std::uint64_t, std::uint64_t) {
      // A conflict means another writer gave the subnet its location first.
      if (status != error_t::ok && status != error_t::update_conflict) {
        KLOG_ERROR("update subnet % with location failed, status %", address, status);
      }
    });
  });
}

// --- construction -------------------------------------------------------------------------------

void rule_engine::construct_query(std::uint64_t id, const olvane::meta_service_set& services,
                                  const kavrone::location& location, std::uint64_t user_oid,
                                  const olvane::bit_vector& user_tags, std::uint64_t subnet_oid,
                                  const olvane::bit_vector& subnet_tags, query_visitor visitor) {
  const bool timed = categories::performance.enabled();
  // The clock is read here only when performance logging is on. Otherwise `start` stays at the
  // epoch and elapsed() gives no meaningful duration.
  const auto start = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  const auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  };
  KLOG_CAT(categories::performance, "add_query start");

  void* entity = create_query_entity(services, id, user_oid, subnet_oid);
  // When CLIPS makes no instance, the query is answered empty and neither a visitor nor an
  // instance name is recorded, so there is nothing to undo.
  if (entity == nullptr) {
    visitor(id, {}, true);
  } else {
    // Registered before the run below, because that run dispatches its results by query id.
    dispatcher.add_visitor(id, std::move(visitor));
    const char* made = env.instance_name(entity);
    // A missing name is stored as an empty string. modify_query_service_set and
    // deferred_terminate_query both take that as "no instance to act on".
    const std::string name = made ? made : "";
    query_instances[id] = name;

    const bool tags_logged = categories::tags.enabled() || categories::query.enabled();
    const std::string user_text = bitset_text(user_tags);
    if (tags_logged) KLOG_INFO("creating user tags attribute for query id %, value %", id, user_text);
    create_attribute(true, name, "enum-set-attribute", "user-tags", user_text);
    const std::string subnet_text = bitset_text(subnet_tags);
    if (tags_logged) KLOG_INFO("creating subnet tags attribute for query id %, value %", id, subnet_text);
    create_attribute(true, name, "enum-set-attribute", "subnet-tags", subnet_text);
    const std::string location_text = location_string(location);
    KLOG_CAT(categories::geoloc, "query client location is %", location_text);
    KLOG_CAT(categories::query, "creating location attribute for query tag %", id);
    create_attribute(true, name, "location-attribute", "location", location_text);
    KLOG_CAT(categories::performance, "add_query end, elapsed time: % microseconds", elapsed());

    // Runs once, after all three attributes exist, so the rules see the whole query rather than
    // one still lacking its tags or location.
    run_and_dispatch(false);
  }
  // Visitors called during the run may have asked for terminations. They are carried out here,
  // after the run, and on the failure path as well.
  carry_out_terminations();
  KLOG_CAT(categories::performance, "add_query end, elapsed time: % microseconds", elapsed());
}

void* rule_engine::create_query_entity(const olvane::meta_service_set& services, std::uint64_t id,
                                       std::uint64_t user_oid, std::uint64_t subnet_oid) {
  // Oids are written as CLIPS INTEGERs, which are signed 64-bit: the same bits either way.
  const std::string text = " ( of query-entity ( service-type-set" + bitset_text(services.bits()) +
                           " ) ( query-tag " + std::to_string(static_cast<std::int64_t>(id)) + " ) ( user-oid " +
                           std::to_string(static_cast<std::int64_t>(user_oid)) + " ) ( subnet-oid " +
                           std::to_string(static_cast<std::int64_t>(subnet_oid)) + " ) ) ";
  KLOG_CAT(categories::constructs, "generated query-entity: %", text);
  return env.make_instance(text);
}

// --- service set and termination -------------------------------------------------------------

void rule_engine::modify_query_service_set(std::uint64_t id, const olvane::meta_service_set& services) {
  const auto at = query_instances.find(id);
  if (at == query_instances.end()) {
    KLOG_ERROR("query id % not found in query id map", id);
    return;
  }
  // The query was recorded without an instance name, so there is nothing to send a message to.
  if (at->second.empty()) return;
  if (env.find_instance(at->second) == nullptr) {
    KLOG_ERROR("query instance for id % not found in working memory", id);
    return;
  }
  // Goes through the slot's put- message rather than making a new instance, so the query keeps its
  // name and attributes.
  env.send_message(at->second, "put-service-type-set", bitset_text(services.bits()));
  // The changed service set may match different rules, so they are run again.
  run_and_dispatch(false);
}

void rule_engine::terminate_query(std::uint64_t id) {
  KLOG_CAT(categories::query, "terminating query, tag: %", id);
  // A query that waits for its subnet has no instance or visitor registered yet. Erasing its id is
  // enough, as the pending callbacks test for it and then drop the query.
  if (awaiting_subnet.erase(id) != 0) {
    KLOG_CAT(categories::query, "query % terminated while waiting for its subnet; dropped", id);
    return;
  }
  // A set, so asking twice for the same id has no further effect.
  termination_requests.insert(id);
  // Left for the next constructed query, a terminated query would keep its instances
  // matching rules and its visitor held for as long as no query comes.
  if (terminations_posted_) return;
  // One posted task serves all requests made before it runs. It clears this flag before carrying
  // them out, so a request made meanwhile posts a new task. Posting also keeps a visitor that
  // terminates its query from removing instances in the middle of a run.
  terminations_posted_ = true;
  kavrone::runloop::shared().dispatch([weak = std::weak_ptr(self_)] {
    const auto self = weak.lock();
    if (!self) return;
    (*self)->terminations_posted_ = false;
    (*self)->carry_out_terminations();
  });
}

void rule_engine::carry_out_terminations() {
  // Reached from the posted task and from the end of construct_query. Whichever comes first does
  // the work, and the other finds the set empty.
  if (termination_requests.empty()) return;
  // A visitor called during a termination's run may ask for more: those stay in the set
  // for the task that asking posts.
  const std::vector<std::uint64_t> ids(termination_requests.begin(), termination_requests.end());
  for (const auto id : ids) deferred_terminate_query(id);
  // Erased after the loop, so an id requested again while it is being terminated is absorbed
  // instead of being kept for another round.
  for (const auto id : ids) termination_requests.erase(id);
}

void rule_engine::deferred_terminate_query(std::uint64_t id) {
  // Done first, before the run at the end can produce results for this id.
  dispatcher.terminate(id);
  KLOG_CAT(categories::query, "query deferred termination, query id: %", id);
  const auto at = query_instances.find(id);
  if (at == query_instances.end()) return;
  // The name is taken and the entry erased before the instance is removed and the rules run. A
  // repeated termination then finds no entry and returns above. The move must come before the
  // erase, which invalidates `at`.
  const std::string name = std::move(at->second);
  query_instances.erase(at);
  if (name.empty()) return;
  void* instance = env.find_instance(name);
  if (instance == nullptr) {
    KLOG_ERROR("query instance for id % not found in working memory", id);
    return;
  }
  if (!env.unmake_instance(instance)) {
    KLOG_ERROR("query instance for id % unmake failed", id);
    return;
  }
  // Removing the instance can change which rules match, so they are run once more.
  run_and_dispatch(false);
}

// --- context values -----------------------------------------------------------------------------

std::string rule_engine::in_addr_to_param_str(const kavrone::ip::address& address) {
  // Each word is read in network order: 10.0.0.1 is 167772161.
  const auto word = [&](std::size_t i) {
    const auto& b = address.bytes();
    // Each byte is widened to 32 bits unsigned before shifting; as a plain int, a first byte of
    // 128 or more shifted by 24 would reach the sign bit.
    return std::to_string(std::uint32_t{b[4 * i]} << 24 | std::uint32_t{b[4 * i + 1]} << 16 |
                          std::uint32_t{b[4 * i + 2]} << 8 | std::uint32_t{b[4 * i + 3]});
  };
  if (address.is_v4()) return word(0);
  // Four words with a trailing blank, unlike the IPv4 form: ::1 gives "0 0 0 1 ".
  if (address.is_v6()) return word(0) + " " + word(1) + " " + word(2) + " " + word(3) + " ";
  KLOG_ERROR("anomalous subnet address type");
  return "";
}

double rule_engine::parse_double(std::string_view value) {
  // Three key bytes plus the eight bytes of a double. Any other length is logged and yields 0.0,
  // which for a coordinate is the same as not set.
  if (value.size() != 11) {
    KLOG_ERROR("bad value length (%) for key '%'", value.size(), value.substr(0, 3));
    return 0.0;
  }
  std::uint64_t bits = 0;
  // Reads the bytes most significant first, whatever the machine's own order: 40 4A followed by
  // six zero bytes is 52.0. The cast to unsigned char stops bytes of 0x80 and above from being
  // sign-extended over the bits already gathered.
  for (std::size_t i = 3; i < 11; ++i) bits = bits << 8 | static_cast<unsigned char>(value[i]);
  // Any bit pattern is accepted, including NaN and infinity; the caller has to test for those, as
  // add_query does.
  return std::bit_cast<double>(bits);
}

}  // namespace rule
