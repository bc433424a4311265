// The rule engine at the size of a large site: 10,000 services of four types, 1,000 users
// with tags and 10 stored rules (types, service and query tags, name patterns, not-guest, a
// service group and a block). Two figures, each against a plain C++ loop that applies the
// same rules to the same objects in the same process:
//   queries  one add_query per user (as a sync session puts it), each answered in full;
//   changes  1,000 service changes (status, tags, name) written to the object database, each
//            followed by its change event, the engine's run and the visits, until idle.
// Alternating paired rounds, one thread on one core, timed by the thread's CPU time; the median ratio of the rates is printed with its range (higher is
// better; 1.00 is the loop). Last, the process's peak resident memory: every round of both
// sides at full size, the site's database included (each round of ours starts a fresh engine).
//
// Both sides start from the same objects, prepared before the clock starts (the engine from
// a database it has loaded, the loop from the same objects in vectors), and must hear the
// same number of additions and removals, or the run aborts. What the loop does not do: keep
// a working memory that any rule can be added to, read the objects from the database, write
// the changes, deliver change events, or generate and compile the rules; it evaluates ten
// conditions written out in C++ for every (query, service) pair it considers.

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bench_support.h"
#include "kavrone/database.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/runloop.h"
#include "libolvane/application.h"
#include "libolvane/class_setup.h"
#include "libolvane/meta_service_set.h"
#include "libolvane/rule.h"
#include "libolvane/service.h"
#include "libolvane/subnet.h"
#include "libolvane/tag.h"
#include "libolvane/user.h"
#include "libolvane/vocabulary.h"
#include "librule/rule_engine.h"
#include "test_conductor.h"

namespace {

// The site's size; OLVANE_BENCH_SCALE (a fraction, 0.1 for example) shrinks all three, for a
// quick look on a busy machine.
double scale() {
  static const double s = [] {
    const char* v = std::getenv("OLVANE_BENCH_SCALE");
    const double parsed = v != nullptr ? std::atof(v) : 1.0;
    return parsed > 0 && parsed <= 1 ? parsed : 1.0;
  }();
  return s;
}
const int service_count = static_cast<int>(10'000 * scale());
const int user_count = static_cast<int>(1'000 * scale());
const int change_count = static_cast<int>(1'000 * scale());
constexpr int area_count = 200;
const char* const types[] = {"_ipp._tcp.", "_smb._tcp.", "_airplay._tcp.", "_http._tcp."};
enum type_index { ipp, smb, airplay, http };

// --- the site ------------------------------------------------------------------------------

struct site_service {
  std::uint64_t oid;
  int type;
  std::string name;
  int area;
  bool active = true;
  bool hidden = false;  // tagged "do not advertise"
};
struct site_user {
  std::uint64_t oid;
  int dept;
  bool intern;
};

std::string service_name(int i, int version) {
  std::string base = i % 4 == ipp && i % 97 == 0   ? "Lobby "
                     : i % 4 == http && i % 89 == 3 ? "Intranet "
                                                    : "Service ";
  return base + std::to_string(i) + (version == 0 ? "" : "-" + std::to_string(version));
}

std::vector<site_service> make_services() {
  std::vector<site_service> out;
  for (int i = 0; i < service_count; ++i) {
    site_service s{static_cast<std::uint64_t>(10'000 + i), i % 4, service_name(i, 0), (i / 4) % area_count};
    s.active = i % 13 != 0;
    s.hidden = i % 101 == 0;
    out.push_back(s);
  }
  return out;
}
std::vector<site_user> make_users() {
  std::vector<site_user> out;
  for (int u = 0; u < user_count; ++u) out.push_back({static_cast<std::uint64_t>(100'000 + u), u % 20, u % 10 == 0});
  return out;
}

// Change k: a status toggle, a move to the next area, or a rename. Every other change hits
// a service that some rule offers (areas 0 to 6, lobby and intranet names).
struct change {
  int service;
  int kind;  // 0 status, 1 area, 2 name
};
std::vector<change> make_changes(const std::vector<site_service>& services) {
  std::vector<int> offered;
  for (int i = 0; i < service_count; ++i) {
    if (services[i].area < 7 || services[i].name.rfind("Service ", 0) != 0) offered.push_back(i);
  }
  std::vector<change> out;
  for (int k = 0; k < change_count; ++k) {
    const int i = k % 2 == 0 ? offered[(k * 31) % offered.size()] : (k * 7919) % service_count;
    out.push_back({i, k % 3});
  }
  return out;
}
// What change k does to the site's copy of a service.
void apply(site_service& s, int kind, int k) {
  if (kind == 0) s.active = !s.active;
  if (kind == 1) s.area = (s.area + 1) % area_count;
  if (kind == 2) s.name = service_name(static_cast<int>(s.oid - 10'000), k + 1);
}

// --- the rules -----------------------------------------------------------------------------

std::string leaf(int subject, int op, const std::string& value) {
  return R"({"class":"condition_spec","subject":)" + std::to_string(subject) + R"(,"operator":)" + std::to_string(op) +
         R"(,"parameter_value":")" + value + R"("})";
}
std::string type_leaf(int type) { return leaf(0, 4, types[type]); }
std::string area_leaf(int area) { return leaf(6, 4, "area-" + std::to_string(area)); }
std::string dept_leaf(int dept) { return leaf(7, 4, "dept-" + std::to_string(dept)); }

struct stored_rule {
  const char* name;
  std::string operands;
  int action;
};
const std::vector<stored_rule>& stored_rules() {
  static const std::vector<stored_rule> rules = {
      {"Area printers", type_leaf(ipp) + "," + area_leaf(0), 0},
      {"Department printers", type_leaf(ipp) + "," + area_leaf(1) + "," + dept_leaf(1), 0},
      {"Lobby printers", type_leaf(ipp) + "," + leaf(1, 6, "Lobby [0-9]+(-[0-9]+)?"), 0},
      {"No printers for interns", type_leaf(ipp) + "," + leaf(7, 4, "intern"), 1},
      {"Team shares", type_leaf(smb) + "," + area_leaf(2) + "," + dept_leaf(2), 0},
      {"Member shares", type_leaf(smb) + "," + area_leaf(3) + "," + leaf(10, 4, "not guest"), 0},
      {"Screens", type_leaf(airplay) + "," + area_leaf(4), 0},
      {"Media for department 3", leaf(11, 4, "Media Sharing") + "," + area_leaf(5) + "," + dept_leaf(3), 0},
      {"Intranet", type_leaf(http) + "," + leaf(1, 6, "Intranet [0-9]+(-[0-9]+)?"), 0},
      {"Lab web", type_leaf(http) + "," + area_leaf(6) + "," + dept_leaf(6), 0},
  };
  return rules;
}

// The same ten rules for the loop.
struct loop_rules {
  std::regex lobby{"Lobby [0-9]+(-[0-9]+)?", std::regex::ECMAScript};
  std::regex intranet{"Intranet [0-9]+(-[0-9]+)?", std::regex::ECMAScript};

  bool allowed(const site_user& u, int query_type, const site_service& s) const {
    if (!s.active || s.type != query_type || s.hidden) return false;
    bool advertised = false, blocked = false;
    switch (s.type) {
      case ipp:
        advertised = s.area == 0 || (s.area == 1 && u.dept == 1) || std::regex_match(s.name, lobby);
        blocked = u.intern;
        break;
      case smb:
        advertised = (s.area == 2 && u.dept == 2) || s.area == 3;  // every user here is a member
        break;
      case airplay:
        advertised = s.area == 4 || (s.area == 5 && u.dept == 3);
        break;
      default:
        advertised = std::regex_match(s.name, intranet) || (s.area == 6 && u.dept == 6);
        break;
    }
    return advertised && !blocked;
  }
};

// --- the engine's side ---------------------------------------------------------------------

class bench_app : public olvane::application {
public:
  explicit bench_app(olvane::conductor* own) : olvane::application("rule-engine-bench", own) {}
  type_t type() const override { return olvane::role::agent; }
  void create_sync_token(const std::string&, sync_token_completion) override {}
  void request_credentials(const olvane::site&, credentials_completion) override {}
  void request_token(const olvane::site&, token_completion) override {}
};

void turn() { kavrone::runloop::shared().run(kavrone::runloop::nowait); }

olvane::bit_vector tag_set(const std::vector<std::string>& names) {
  auto& tags = olvane::tag_vocabulary::instance();
  olvane::bit_vector set = tags.make_set();
  for (const auto& n : names) set.set(tags.add(n).index);
  return set;
}

olvane::service stored_service(const site_service& s) {
  olvane::service out(s.oid, s.name, dns::dname(types[s.type]), 631);
  out.status = s.active ? 0 : 1;
  std::vector<std::string> tags{"area-" + std::to_string(s.area)};
  if (s.hidden) tags.push_back(olvane::tag::do_not_advertise().value);
  out.tags = tag_set(tags);
  out.created_logical = 1;
  out.modified_logical = 1;
  return out;
}
std::vector<std::string> user_tags(const site_user& u) {
  std::vector<std::string> tags{"dept-" + std::to_string(u.dept)};
  if (u.intern) tags.push_back("intern");
  return tags;
}

// A fresh database holding the site, and the oids of the four types.
std::vector<std::uint64_t> set_up_database(const std::vector<site_service>& services,
                                           const std::vector<site_user>& users) {
  auto& db = kavrone::database::manager::instance();
  db.close();
  if (!db.open(":memory:")) std::abort();
  if (olvane::setup_database() != kavrone::error_t::ok) std::abort();
  for (int i = 0; i < 4; ++i) turn();
  std::vector<std::uint64_t> type_oids;
  for (const char* type : types) {
    olvane::service meta(type, olvane::service::meta_service_type(), 0);
    meta.created_logical = meta.modified_logical = 1;
    if (meta.insert() != kavrone::error_t::ok) std::abort();
    type_oids.push_back(meta.oid);
  }
  // The group's other two types exist at a real site too.
  for (const char* type : {"_raop._tcp.", "_googlecast._tcp."}) {
    olvane::service meta(type, olvane::service::meta_service_type(), 0);
    meta.created_logical = meta.modified_logical = 1;
    if (meta.insert() != kavrone::error_t::ok) std::abort();
  }
  // The site's creations are delivered before anyone listens to them.
  std::size_t created = 0;
  const auto probe = olvane::listen_create<olvane::service>([&](const olvane::service& s) {
    if (s.type != olvane::service::meta_service_type()) ++created;
  });
  if (db.exec("BEGIN;") != kavrone::error_t::ok) std::abort();
  for (const auto& s : services) {
    if (stored_service(s).insert_cache() != kavrone::error_t::ok) std::abort();
  }
  for (const auto& u : users) {
    olvane::user row("local", "", "user-" + std::to_string(u.oid), "User", "guid-" + std::to_string(u.oid));
    row.oid = u.oid;
    row.tags = tag_set(user_tags(u));
    row.created_logical = row.modified_logical = 1;
    if (row.insert_cache() != kavrone::error_t::ok) std::abort();
  }
  for (const auto& r : stored_rules()) {
    olvane::rule row(r.name);
    row.attributes = kavrone::json::inflate(R"({"condition":{"class":"compound_condition_spec","logical_operator":0,)"
                                            R"("operands":[)" + r.operands + R"(]},"action":)" +
                                            std::to_string(r.action) + R"(,"enabled":true})");
    row.created_logical = row.modified_logical = 1;
    if (row.insert() != kavrone::error_t::ok) std::abort();
  }
  if (db.exec("COMMIT;") != kavrone::error_t::ok) std::abort();
  for (int spins = 0; created < services.size(); ++spins) {
    if (spins > 1'000'000) std::abort();
    turn();
  }
  for (int i = 0; i < 8; ++i) turn();
  return type_oids;
}

struct heard {
  std::uint64_t additions = 0;
  std::uint64_t removals = 0;
  bool operator==(const heard&) const = default;
};

}  // namespace

int main() {
  bench::steady_heap();
  kavrone::log::set_level(kavrone::log::error);
  const std::vector<site_service> site_services = make_services();
  const std::vector<site_user> site_users = make_users();
  const std::vector<change> changes = make_changes(site_services);
  olvane::test::test_conductor conductor;
  conductor.quiet_updates = true;
  bench_app app(&conductor);
  // The application's logging starts at INFO; the engine's lines would cost more than its work.
  kavrone::log::set_level(kavrone::log::error);

  heard engine_heard[2], loop_heard[2];

  const auto ours = [&]() -> std::vector<double> {
    rule::rule_engine::destroy();
    olvane::meta_service_set::unload_vocabulary();
    const auto type_oids = set_up_database(site_services, site_users);
    auto& engine = rule::rule_engine::instance();
    engine.initialize();
    for (int i = 0; i < 8; ++i) turn();

    heard got[2];
    bool first_phase = true;
    const auto visitor = [&](std::uint64_t, const rule::rule_engine::result_list& list, bool added) {
      heard& h = got[first_phase ? 0 : 1];
      (added ? h.additions : h.removals) += list.size();
    };
    std::uint64_t delivered = 0;
    const auto probe = olvane::listen_update<olvane::service>(
        [&](const olvane::service&, const olvane::service&) { ++delivered; });

    double start = bench::thread_seconds();
    for (const auto& u : site_users) {
      engine.add_query(engine.next_query_id(), olvane::meta_service_set(type_oids[u.oid % 4]),
                       kavrone::location(), u.oid, tag_set(user_tags(u)), kavrone::ip::address::v4_any(), visitor,
                       [](kavrone::error_t) { std::abort(); });
    }
    const double queries = user_count / (bench::thread_seconds() - start);

    first_phase = false;
    std::vector<site_service> copy = site_services;
    start = bench::thread_seconds();
    for (int k = 0; k < change_count; ++k) {
      site_service& s = copy[changes[k].service];
      apply(s, changes[k].kind, k);
      olvane::service row = stored_service(s);
      row.modified_logical = 2 + k;
      if (row.update_cache() != kavrone::error_t::ok) std::abort();
      // Each change is delivered and run before the next, as changes trickle in at a site.
      while (delivered <= static_cast<std::uint64_t>(k)) turn();
      for (int i = 0; i < 2; ++i) turn();
    }
    const double changed = change_count / (bench::thread_seconds() - start);
    engine_heard[0] = got[0];
    engine_heard[1] = got[1];
    return {queries, changed};
  };

  const loop_rules rules;
  const auto reference = [&]() -> std::vector<double> {
    std::vector<site_service> copy = site_services;
    heard got[2];
    double start = bench::thread_seconds();
    // Per query, the oids it was given.
    std::vector<std::unordered_set<std::uint64_t>> answers(site_users.size());
    for (std::size_t q = 0; q < site_users.size(); ++q) {
      const site_user& u = site_users[q];
      const int type = static_cast<int>(u.oid % 4);
      std::vector<std::pair<std::string, std::uint64_t>> first;
      for (const auto& s : copy) {
        if (rules.allowed(u, type, s)) {
          first.emplace_back(s.name, s.oid);
          answers[q].insert(s.oid);
        }
      }
      got[0].additions += first.size();
    }
    const double queries = user_count / (bench::thread_seconds() - start);

    start = bench::thread_seconds();
    for (int k = 0; k < change_count; ++k) {
      site_service& s = copy[changes[k].service];
      const std::string before = s.name;
      apply(s, changes[k].kind, k);
      for (std::size_t q = 0; q < site_users.size(); ++q) {
        const site_user& u = site_users[q];
        const bool had = answers[q].contains(s.oid);
        const bool has = rules.allowed(u, static_cast<int>(u.oid % 4), s);
        // A renamed service is withdrawn under its old name and offered under the new one.
        if (had && (!has || before != s.name)) ++got[1].removals;
        if (has && (!had || before != s.name)) ++got[1].additions;
        if (has) {
          answers[q].insert(s.oid);
        } else {
          answers[q].erase(s.oid);
        }
      }
    }
    const double changed = change_count / (bench::thread_seconds() - start);
    loop_heard[0] = got[0];
    loop_heard[1] = got[1];
    return {queries, changed};
  };

  const std::string where = bench::pin_main_thread();
  const char* pairs_env = std::getenv("OLVANE_BENCH_ROUNDS");
  const int rounds = pairs_env != nullptr && std::atoi(pairs_env) > 0 ? std::atoi(pairs_env) : 3;
  std::printf("Rule engine: %d services, %d users with tags, %zu rules%s\n"
              "(per second, higher is better; 1.00 is a plain C++ loop applying the same rules; median of %d "
              "alternating pairs):\n",
              service_count, user_count, stored_rules().size(), where.c_str(), rounds);
  // No warm-up pair: at this size one round of ours takes minutes, and every round begins by
  // loading the site and the rule program, which warms the code and the heap.
  const auto result = bench::paired_rounds(rounds, 0, ours, reference);
  for (int phase = 0; phase < 2; ++phase) {
    if (!(engine_heard[phase] == loop_heard[phase])) {
      std::fprintf(stderr, "%s: the engine heard +%llu -%llu, the loop +%llu -%llu\n",
                   phase == 0 ? "queries" : "changes", static_cast<unsigned long long>(engine_heard[phase].additions),
                   static_cast<unsigned long long>(engine_heard[phase].removals),
                   static_cast<unsigned long long>(loop_heard[phase].additions),
                   static_cast<unsigned long long>(loop_heard[phase].removals));
      std::abort();
    }
  }
  std::printf("  add_query per user     %8.4fx (%.4f-%.4f)  ours %.0f queries/s  loop %.0f queries/s  (%llu answers)\n",
              result[0].ratio, result[0].low, result[0].high, result[0].ours, result[0].reference,
              static_cast<unsigned long long>(engine_heard[0].additions));
  std::printf("  service change to idle %8.4fx (%.4f-%.4f)  ours %.0f changes/s  loop %.0f changes/s  (+%llu -%llu)\n",
              result[1].ratio, result[1].low, result[1].high, result[1].ours, result[1].reference,
              static_cast<unsigned long long>(engine_heard[1].additions),
              static_cast<unsigned long long>(engine_heard[1].removals));
  rule::rule_engine::destroy();
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) == 0) {
    // ru_maxrss is in kilobytes on Linux.
    std::printf("  peak resident memory   %8.0f MB (the whole process: database, engine and loop)\n",
                static_cast<double>(usage.ru_maxrss) / 1024.0);
  }
  return 0;
}
