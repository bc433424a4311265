// The rule engine end to end: each row is one situation an administrator meets (default
// rules, service status and tags, users, subnets, guest, distance, groups, name patterns, rule
// edits), played on a role's database whose writes come back as change events, with the
// answers that the queries hear after each step.
//
// Queries are put as the DNS-SD server puts them (the context form; "se=" as our own sync
// sessions name their user) or as a reflector does (add_dns_query).
#include <algorithm>
#include <bit>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "libolvane/tag.h"
#include "libolvane/user.h"

namespace {

using olvane::service;
using rule::rule_engine;
using strings = std::vector<std::string>;
using context = rule_engine::query_context;

// Declared ahead of its definition because the step below takes a Situations& in its function
// type, while the class itself needs the finished situation type as its parameter.
class Situations;

// One move in a situation. After act has run and all its consequences have settled, the visitor
// calls gathered since the previous step must equal heard exactly, in order. An empty list
// therefore demands silence, while "q +" means the query was answered with no names.
struct step {
  const char* what;
  std::function<void(Situations&)> act;
  // Every visitor call the step causes, as "<query> +|- <names, sorted>".
  strings heard;
};

// A row of the table, run as one test against a newly opened database. Steps build on each other:
// objects, rules and open queries of earlier steps stay in force for later ones.
struct situation {
  const char* name;
  olvane::role role;
  std::vector<step> steps;
  // Meta services stored with a non-zero status.
  strings inactive_types = {};
};
// Found by GoogleTest through argument lookup. Without it a parameter would be printed as a dump
// of its raw bytes.
void PrintTo(const situation& s, std::ostream* out) { *out << s.name; }

// Context entries.
std::string double_entry(const char* key, double value) {
  // The value follows the key as its eight IEEE 754 bytes, highest first, whatever the byte order
  // of the machine. For 47.5 the bits are 0x4047C00000000000, so the entry is the key and then 40
  // 47 C0 and five zero bytes. Zero bytes are ordinary content here, so the entry must stay a
  // std::string and not pass through a C string.
  std::string out(key);
  const auto bits = std::bit_cast<std::uint64_t>(value);
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((bits >> shift) & 0xff);
  return out;
}
// Both coordinates travel as separate entries. A query that carries neither has no position of its
// own, which the distance rows rely on.
context at(double latitude, double longitude) {
  return {double_entry("la=", latitude), double_entry("lo=", longitude)};
}
std::string from(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return std::string("su=") + static_cast<char>(a) + static_cast<char>(b) + static_cast<char>(c) +
         static_cast<char>(d);
}

// About 200 m and 2 km north of the office at (47.5, 8.25).
constexpr double office_lat = 47.5, office_lon = 8.25;
// Length of one degree of latitude on a sphere of radius 6371 km: about 111,195 m.
constexpr double metres_per_degree = 6371000.0 * 3.14159265358979323846 / 180.0;
// Only the latitude moves, so the distance runs along a meridian and needs no correction for the
// longitude. 200 m becomes about 0.0018 degrees, giving a latitude near 47.5018.
kavrone::location north_of_office(double metres) {
  kavrone::location l;
  l.latitude = office_lat + metres / metres_per_degree;
  l.longitude = office_lon;
  return l;
}

// Services and users both get their bits from the one shared vocabulary, so the same word can be
// compared on either side. An empty list sets no bit, which is how steps take all tags away.
olvane::bit_vector tagged(const strings& tags) {
  olvane::bit_vector set = olvane::tag_vocabulary::instance().make_set();
  for (const auto& t : tags) set.set(olvane::tag_vocabulary::instance().add(t).index);
  return set;
}

using rule::test::rule_body;
// The plain offer of printers used by many rows. Rows that block pass 1 as the second argument of
// rule_body, and rows that disable a rule pass false as the third.
const auto printers_rule = rule_body({{0, 4, "_ipp._tcp."}});

// GoogleTest builds a new object for each row, so the oid counter, the maps and the heard lines
// start afresh. The helpers are public because the lambdas in the table are not members.
class Situations : public rule::test::engine_fixture, public ::testing::WithParamInterface<situation> {
public:
  // --- what the steps do ---------------------------------------------------------------------

  // Objects are stored under the names the steps give them, and written again when edited,
  // each write followed by its change event and the runs it posts.
  void offer(const std::string& name, const std::string& type, std::int32_t status = 0,
             const strings& tags = {}, kavrone::location where = {}) {
    // The port is the same for all types; no row depends on it.
    service s(next_oid++, name, dns::dname(type), 631);
    s.status = status;
    s.tags = tagged(tags);
    s.set_location(where);
    // The copy kept in the map is the one that gets saved, so later edits start from the very
    // object that was written.
    services[name] = s;
    save(services[name], 0);
  }
  // The key stays the name first offered, even when the edit renames the service: after "Office"
  // becomes "Lobby 2" it is still reached as "Office". An unknown key throws from at().
  void change(const std::string& name, const std::function<void(service&)>& edit) {
    edit(services.at(name));
    save(services.at(name));
  }
  // A user must be stored before a query can be asked in that name, because ask looks up the oid
  // here.
  void user(const std::string& name, const strings& tags) {
    olvane::user u("local", "", name, name, "guid-" + name);
    u.oid = next_oid++;
    u.tags = tagged(tags);
    users[name] = u;
    save(users[name], 0);
  }
  // Not kept in a map, since no row edits a subnet after storing it.
  void subnet(const std::string& address, const kavrone::location& where) {
    olvane::subnet row{kavrone::ip::address(address)};
    row.oid = next_oid++;
    row.set_location(where);
    save(row, 0);
  }
  // Replaces the whole set rather than adding to it: going from intern and night to night alone
  // drops intern.
  void retag(const std::string& name, const strings& tags) {
    users.at(name).tags = tagged(tags);
    save(users.at(name));
  }
  void store_rule(const std::string& name, const kavrone::any& body) {
    olvane::rule r(name);
    r.oid = next_oid++;
    r.attributes = body;
    rules[name] = r;
    save(rules[name], 0);
  }
  // The body is replaced as a whole, so a caller that only wants to enable or disable a rule must
  // repeat its conditions, or they are lost.
  void edit_rule(const std::string& name, const kavrone::any& body) {
    rules.at(name).attributes = body;
    save(rules.at(name));
  }
  // The entry in the map stays behind with its old oid; only the stored object goes.
  void delete_rule(const std::string& name) { remove(rules.at(name)); }
  // For rules changed outside edit_rule: a rename, or a default rule that was never put in the
  // map.
  void save_rule(olvane::rule r) { save(r); }
  void activate_type(const std::string& type) {
    service m = meta(type);
    m.status = 0;
    save(m);
  }
  static strings stored_rules() { return rule_names(); }
  // How many instances of `cls` working memory holds.
  static std::string instances(const std::string& cls) {
    // The query condition is TRUE, so every instance of the class counts, subclasses included. The
    // result is text, and a failed evaluation gives an empty string, which matches no expected
    // number. It shows working memory at the moment of the call, before take settles the step.
    return rule_engine::instance().env.eval("(length$ (find-all-instances ((?i " + cls + ")) TRUE))").value_or("");
  }
  // Lets the conductor writes that the engine asked for (rules, subnets, marks) and their
  // events happen.
  void settle_all() {
    // One write can lead to an event, a run and then a further write, so a single round is not
    // enough. The number of rounds is fixed: a longer chain would spill its answers into the next
    // step.
    for (int i = 0; i < 4; ++i) settle();
  }

  // A query for `type`, heard as `label`; it waits for the first answer.
  void ask(const std::string& label, const std::string& type, context entries = {}, const std::string& as = "") {
    // The user is named by oid in a small JSON object. The entries were passed by value, so adding
    // one leaves the caller's list alone.
    if (!as.empty()) entries.push_back(R"(se={"user":)" + std::to_string(users.at(as).oid) + "}");
    // Counted before the query is added, so that an answer given during add_query itself is not
    // missed by the wait.
    const std::size_t before = heard.size();
    rule_engine::instance().add_query(type, "", entries, recorder(label), rule_engine::context_origin::own);
    await_first(before, label);
  }
  // The same from a multicast reflector of the subnet `client`.
  void ask_dns(const std::string& label, const std::string& type, const std::string& client) {
    // As in ask, the count comes first. The client address is all the engine learns here; there
    // are no context entries and no user.
    const std::size_t before = heard.size();
    rule_engine::instance().add_dns_query(type, kavrone::ip::address(client), recorder(label));
    await_first(before, label);
  }

  // --- what the table reads ----------------------------------------------------------------

  strings take() {
    // Settling comes first so that late answers belong to the step that caused them. The exchange
    // then leaves the list empty for the next step.
    settle_all();
    return std::exchange(heard, {});
  }
  kavrone::test::log_capture& logged() { return *log; }

  // The types' status must be in the database before the engine initializes. Settling afterwards
  // lets the default rules be written before the first step looks for them.
  void start(olvane::role role, const strings& inactive_types) {
    open(role, inactive_types);
    rule_engine::instance().initialize();
    settle_all();
  }

private:
  rule_engine::query_visitor recorder(const std::string& label) {
    // The label is captured by value because the query outlives the call that made it and goes on
    // reporting in later steps. Names within one call are sorted, so their order does not matter,
    // but the order of the calls is kept and tested. An empty list still leaves a line, such as "q
    // +".
    return [this, label](std::uint64_t, const rule_engine::result_list& list, bool added) {
      strings names;
      for (const auto& [name, oid] : list) names.push_back(name);
      std::sort(names.begin(), names.end());
      std::string line = label + (added ? " +" : " -");
      for (const auto& n : names) line += " " + n;
      heard.push_back(line);
    };
  }
  void await_first(std::size_t before, const std::string& label) {
    // ASSERT only leaves this function, not the step that called it; the test body looks for the
    // fatal failure after each step.
    ASSERT_TRUE(kavrone::test::pump_until([&] { return heard.size() > before; })) << label << " was never answered";
  }

  // One counter serves services, users, subnets and rules, so no two objects of a row share an
  // oid.
  std::uint64_t next_oid = 2000;
  std::map<std::string, service> services;
  std::map<std::string, olvane::user> users;

public:
  // Public, unlike the other maps, because a step renames a rule directly in it.
  std::map<std::string, olvane::rule> rules;

private:
  // Shared by all queries of a row, which is what lets a step check the order of answers between
  // different queries.
  strings heard;
};

// Expected lines hold only differences: a "+" names what a query gained and a "-" what it lost,
// not the full current answer. Queries that should notice nothing are simply absent from the list.
const std::vector<situation> situations = {
    {"FreshMasterDefaultRules",
     olvane::role::master,
     {
         {"printer and share, before any query", [](Situations& t) {
            t.offer("Office", "_ipp._tcp.");
            t.offer("Files", "_smb._tcp.");
            // No query exists yet, so nothing can be heard; the default rules are checked by name
            // instead.
            const strings names = Situations::stored_rules();
            for (const char* n : {"Printer Sharing", "Samba File Sharing", "Media Sharing"}) {
              EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
            }
          }, {}},
         {"printers", [](Situations& t) { t.ask("ipp", "_ipp._tcp."); }, {"ipp + Office"}},
         {"shares", [](Situations& t) { t.ask("smb", "_smb._tcp"); }, {"smb + Files"}},
         {"a second share", [](Situations& t) { t.offer("Archive", "_smb._tcp."); }, {"smb + Archive"}},
     }},
    {"PrinterInactiveThenActive",
     olvane::role::agent,
     {
         {"inactive printer", [](Situations& t) {
            t.store_rule("Printers", printers_rule);
            // Only status 0 is offered. This row tries -1 and 2, and both withhold the printer
            // although the rule matches.
            t.offer("Office", "_ipp._tcp.", -1);
            t.ask("q", "_ipp._tcp.");
          }, {"q +"}},
         {"becomes active", [](Situations& t) { t.change("Office", [](service& s) { s.status = 0; }); },
          {"q + Office"}},
         {"goes inactive", [](Situations& t) { t.change("Office", [](service& s) { s.status = 2; }); },
          {"q - Office"}},
         {"active again", [](Situations& t) { t.change("Office", [](service& s) { s.status = 0; }); },
          {"q + Office"}},
     }},
    {"DoNotAdvertise",
     olvane::role::agent,
     {
         {"one of two printers tagged", [](Situations& t) {
            t.store_rule("Printers", printers_rule);
            t.offer("Office", "_ipp._tcp.");
            t.offer("Secret", "_ipp._tcp.", 0, {olvane::tag::do_not_advertise().value});
            t.ask("q", "_ipp._tcp.");
          }, {"q + Office"}},
         {"tag moves to the other", [](Situations& t) {
            // Two separate writes, so two answers in the order of the edits: Secret appears before
            // Office is withdrawn.
            t.change("Secret", [](service& s) { s.tags = tagged({}); });
            t.change("Office", [](service& s) { s.tags = tagged({olvane::tag::do_not_advertise().value}); });
          }, {"q + Secret", "q - Office"}},
     }},
    // No stored rule at all: the system's own types are still offered, nothing else is.
    {"SystemTypeWithoutRules",
     olvane::role::agent,
     {
         {"own agent and a printer", [](Situations& t) {
            t.offer("Agent one", "_olvane-agent._tcp.");
            t.offer("Office", "_ipp._tcp.");
            t.ask("own", "_olvane-agent._tcp.");
            t.ask("ipp", "_ipp._tcp.");
            t.ask("pdl", "_pdl-datastream._tcp.");
          }, {"own + Agent one", "ipp +", "pdl +"}},
         {"another agent", [](Situations& t) { t.offer("Agent two", "_olvane-agent._tcp."); },
          {"own + Agent two"}},
     }},
    // A type the master knows but whose meta service is not active has no rule: its services
    // are offered once the type becomes active and the master gives it its default rule.
    {"TypeWithoutRulesGetsOne",
     olvane::role::master,
     {
         {"raw printer of an inactive type", [](Situations& t) {
            // The query is already open when the type becomes active, so the new rule must reach
            // it without being asked again.
            t.offer("Raw", "_pdl-datastream._tcp.");
            t.ask("q", "_pdl-datastream._tcp.");
          }, {"q +"}},
         {"type becomes active", [](Situations& t) { t.activate_type("_pdl-datastream._tcp."); }, {"q + Raw"}},
     },
     {"_pdl-datastream._tcp."}},
    {"MulticastRule",
     olvane::role::master,
     {
         {"printer", [](Situations& t) {
            t.offer("Office", "_ipp._tcp.");
            rule_engine::instance().generate_mDNS_rule("_ipp._tcp.");
            // The generated rule has to be written and come back as an event before rule_states is
            // read, and take settles only after the step.
            t.settle_all();
            EXPECT_TRUE(rule_engine::instance().rule_states.size() >= 2u);
          }, {}},
         {"asked on the multicast subnet", [](Situations& t) { t.ask("mdns", "_ipp._tcp.", {from(224, 0, 0, 251)}); },
          {"mdns +"}},
         {"reflector of the multicast subnet", [](Situations& t) { t.ask_dns("refl", "_ipp._tcp.", "224.0.0.251"); },
          {"refl +"}},
         {"asked on another subnet", [](Situations& t) { t.ask("lan", "_ipp._tcp.", {from(10, 20, 0, 0)}); },
          {"lan + Office"}},
         {"reflector of another subnet", [](Situations& t) { t.ask_dns("refl2", "_ipp._tcp.", "10.21.0.0"); },
          {"refl2 + Office"}},
         {"a second printer", [](Situations& t) { t.offer("Lab", "_ipp._tcp."); }, {"lan + Lab", "refl2 + Lab"}},
     }},
    {"BlockOnQueryTags",
     olvane::role::agent,
     {
         {"intern and staff", [](Situations& t) {
            t.store_rule("Printers", printers_rule);
            // The block and the offer both match ivy's query, and the block wins. Sam lacks the
            // tag, so only the offer applies to him, until he becomes an intern as well; keeping
            // staff does not help.
            t.store_rule("No printers for interns", rule_body({{0, 4, "_ipp._tcp."}, {7, 4, "intern"}}, 1));
            t.offer("Office", "_ipp._tcp.");
            t.user("ivy", {"intern", "night"});
            t.user("sam", {"staff"});
            t.ask("ivy", "_ipp._tcp.", {}, "ivy");
            t.ask("sam", "_ipp._tcp.", {}, "sam");
          }, {"ivy +", "sam + Office"}},
         {"intern tag removed", [](Situations& t) { t.retag("ivy", {"night"}); }, {"ivy + Office"}},
         {"staff made an intern", [](Situations& t) { t.retag("sam", {"staff", "intern"}); }, {"sam - Office"}},
     }},
    // Blocks are made for the pairs some rule proposes; each side's tests narrow its own
    // side before the two are joined, whichever side has them.
    {"BlocksWhereProposed",
     olvane::role::agent,
     {
         {"two offers of one printer, a block for interns by name", [](Situations& t) {
            t.store_rule("Printers", printers_rule);
            t.store_rule("Floor printers", rule_body({{0, 4, "_ipp._tcp."}, {6, 4, "floor-1"}}));
            t.store_rule("No lobby printers for interns",
                         rule_body({{0, 4, "_ipp._tcp."}, {1, 6, "Lobby.*"}, {7, 4, "intern"}}, 1));
            // Matches both offers, while Office matches only the general one. Ivy loses just this
            // printer, since the block needs the name pattern and her tag together.
            t.offer("Lobby 1", "_ipp._tcp.", 0, {"floor-1"});
            t.offer("Office", "_ipp._tcp.");
            t.user("ivy", {"intern"});
            t.user("sam", {"staff"});
            t.ask("ivy", "_ipp._tcp.", {}, "ivy");
            t.ask("sam", "_ipp._tcp.", {}, "sam");
            // One block for the pair, though two rules propose it.
            EXPECT_EQ(t.instances("rule-block"), "1");
          }, {"ivy + Office", "sam + Lobby 1 Office"}},
         {"renamed into the block's pattern", [](Situations& t) {
            // A name is part of the answer, so for sam the rename is a loss and a gain. Ivy only
            // loses Office, because "Lobby 2" now falls under the block.
            t.change("Office", [](service& s) { s.name = "Lobby 2"; });
          }, {"ivy - Office", "sam - Office", "sam + Lobby 2"}},
         {"the block disabled", [](Situations& t) {
            t.edit_rule("No lobby printers for interns",
                        rule_body({{0, 4, "_ipp._tcp."}, {1, 6, "Lobby.*"}, {7, 4, "intern"}}, 1, false));
          }, {"ivy + Lobby 1 Lobby 2"}},
         {"and enabled again", [](Situations& t) {
            t.edit_rule("No lobby printers for interns",
                        rule_body({{0, 4, "_ipp._tcp."}, {1, 6, "Lobby.*"}, {7, 4, "intern"}}, 1));
            // One block for each pair of query and printer: ivy with Lobby 1 and ivy with Lobby 2.
            EXPECT_EQ(t.instances("rule-block"), "2");
          }, {"ivy - Lobby 1 Lobby 2"}},
         {"a block on the service alone", [](Situations& t) {
            // This block has no condition on the asker, so it hits everyone. Only sam hears of it,
            // as ivy had already lost Lobby 1 to the other block.
            t.store_rule("No floor 1", rule_body({{0, 4, "_ipp._tcp."}, {6, 4, "floor-1"}}, 1));
          }, {"sam - Lobby 1"}},
         {"the printer leaves floor 1", [](Situations& t) {
            // Without the tag both the block and the floor offer let go, and the general printers
            // rule still offers it to sam. The lobby block keeps it from ivy.
            t.change("Lobby 1", [](service& s) { s.tags = tagged({}); });
          }, {"sam + Lobby 1"}},
         {"ivy no longer an intern", [](Situations& t) { t.retag("ivy", {}); }, {"ivy + Lobby 1 Lobby 2"}},
     }},
    {"BothSidesNarrow",
     olvane::role::agent,
     {
         {"members' shares on floor 2", [](Situations& t) {
            // All conditions must hold at once: Archive fails on the tag, and the query without a
            // user fails on "not guest", whatever the share.
            t.store_rule("Member shares", rule_body({{0, 4, "_smb._tcp."}, {6, 4, "floor-2"}, {10, 4, "not guest"}}));
            t.offer("Files", "_smb._tcp.", 0, {"floor-2"});
            t.offer("Archive", "_smb._tcp.");
            t.user("sam", {});
            t.ask("guest", "_smb._tcp.");
            t.ask("sam", "_smb._tcp.", {}, "sam");
          }, {"guest +", "sam + Files"}},
         {"a share moves to floor 2", [](Situations& t) {
            // The guest query stays silent: the service side now matches, but its own side still
            // does not.
            t.change("Archive", [](service& s) { s.tags = tagged({"floor-2"}); });
          }, {"sam + Archive"}},
         {"goes inactive", [](Situations& t) { t.change("Files", [](service& s) { s.status = 2; }); },
          {"sam - Files"}},
     }},
    {"GuestAndNot",
     olvane::role::agent,
     {
         {"guests print, members share", [](Situations& t) {
            t.store_rule("Guest printers", rule_body({{0, 4, "_ipp._tcp."}, {10, 4, "guest"}}));
            t.store_rule("Member shares", rule_body({{0, 4, "_smb._tcp."}, {10, 4, "not guest"}}));
            t.offer("Office", "_ipp._tcp.");
            t.offer("Files", "_smb._tcp.");
            // A user without tags is still no guest; what counts is that the query names a user at
            // all.
            t.user("sam", {});
            t.ask("guest-ipp", "_ipp._tcp.");
            t.ask("guest-smb", "_smb._tcp.");
            t.ask("sam-ipp", "_ipp._tcp.", {}, "sam");
            t.ask("sam-smb", "_smb._tcp.", {}, "sam");
          }, {"guest-ipp + Office", "guest-smb +", "sam-ipp +", "sam-smb + Files"}},
     }},
    {"NearService",
     olvane::role::agent,
     {
         {"printers at 200 m and 2 km", [](Situations& t) {
            t.store_rule("Nearby printers", rule_body({{0, 4, "_ipp._tcp."}, {4, 4, "near service"}}));
            t.offer("Near", "_ipp._tcp.", 0, {}, north_of_office(200));
            t.offer("Far", "_ipp._tcp.", 0, {}, north_of_office(2000));
            // Stored without a location, so it is near nobody. The "unplaced" query shows the same
            // from the other side: an unknown position never counts as near.
            t.offer("Nowhere", "_ipp._tcp.");
            t.ask("office", "_ipp._tcp.", at(office_lat, office_lon));
            t.ask("unplaced", "_ipp._tcp.");
          }, {"office + Near", "unplaced +"}},
         {"asked without a position from the office's subnet", [](Situations& t) {
            // The subnet row carries the position, and the query that names this subnet takes its
            // place from there. It must be stored before the query is put.
            t.subnet("10.30.0.0", north_of_office(0));
            t.ask("subnet", "_ipp._tcp.", {from(10, 30, 0, 0)});
          }, {"subnet + Near"}},
         {"the far one moves close", [](Situations& t) {
            // From 2 km to 150 m. Near is not repeated, since only the newly matching service is
            // reported, and "unplaced" still hears nothing.
            t.change("Far", [](service& s) { s.set_location(north_of_office(150)); });
          }, {"office + Far", "subnet + Far"}},
     }},
    {"MediaSharing",
     olvane::role::master,
     {
         {"receivers of the group and others", [](Situations& t) {
            t.offer("Lounge TV", "_airplay._tcp.");
            t.offer("Kitchen speaker", "_raop._tcp.");
            t.offer("Intranet", "_http._tcp.");
            t.ask("airplay", "_airplay._tcp.");
            t.ask("raop", "_raop._tcp.");
          }, {"airplay + Lounge TV", "raop + Kitchen speaker"}},
         {"the group rule disabled", [](Situations& t) {
            bool found = false;
            // The engine stored this rule itself, so it is not in the rules map and has to be
            // found by name. The visited object is const, hence the copy.
            olvane::object::for_each<olvane::rule>([&](const olvane::rule& r) {
              if (r.name != "Media Sharing") return;
              found = true;
              olvane::rule off = r;
              off.attributes["enabled"] = false;
              t.save_rule(off);
            });
            // Without this check, a missing rule would show only as two absent answers.
            EXPECT_TRUE(found);
          }, {"airplay - Lounge TV", "raop - Kitchen speaker"}},
     }},
    {"NamePattern",
     olvane::role::agent,
     {
         {"lab printers only", [](Situations& t) {
            // Anchored at both ends: "Lab 1" and "Lab 22" match, "Lab X" has no digits, and "Lab 1
            // (old)" later fails on the text after the number.
            t.store_rule("Lab printers", rule_body({{0, 4, "_ipp._tcp."}, {1, 6, R"(^Lab [0-9]+$)"}}));
            t.offer("Lab 1", "_ipp._tcp.");
            t.offer("Lab 22", "_ipp._tcp.");
            t.offer("Lab X", "_ipp._tcp.");
            t.offer("Office", "_ipp._tcp.");
            t.ask("q", "_ipp._tcp.");
          }, {"q + Lab 1 Lab 22"}},
         {"renamed into the pattern", [](Situations& t) { t.change("Office", [](service& s) { s.name = "Lab 3"; }); },
          {"q + Lab 3"}},
         {"renamed out of it", [](Situations& t) { t.change("Lab 1", [](service& s) { s.name = "Lab 1 (old)"; }); },
          {"q - Lab 1"}},
     }},
    {"RuleDisabledEditedDeleted",
     olvane::role::agent,
     {
         {"no rule yet", [](Situations& t) {
            t.offer("Office", "_ipp._tcp.");
            t.offer("Lab", "_ipp._tcp.");
            t.ask("q", "_ipp._tcp.");
          }, {"q +"}},
         {"rule created", [](Situations& t) { t.store_rule("Printers", printers_rule); }, {"q + Lab Office"}},
         {"disabled", [](Situations& t) { t.edit_rule("Printers", rule_body({{0, 4, "_ipp._tcp."}}, 0, false)); },
          {"q - Lab Office"}},
         {"edited while disabled", [](Situations& t) {
            // Nothing may be heard, as the rule offers nothing while disabled; the new condition
            // shows only once it is enabled, when Lab returns without Office.
            t.edit_rule("Printers", rule_body({{0, 4, "_ipp._tcp."}, {1, 6, "^Lab"}}, 0, false));
          }, {}},
         {"enabled with the new condition", [](Situations& t) {
            t.edit_rule("Printers", rule_body({{0, 4, "_ipp._tcp."}, {1, 6, "^Lab"}}));
          }, {"q + Lab"}},
         {"edited while enabled", [](Situations& t) {
            // The rule's new match is heard before the old one is withdrawn.
            t.edit_rule("Printers", rule_body({{0, 4, "_ipp._tcp."}, {1, 6, "Off.*"}}));
          }, {"q + Office", "q - Lab"}},
         {"renamed only", [](Situations& t) {
            // The map key remains "Printers", which the deletion below uses. Renaming a rule
            // changes none of its conditions, so no answer may change.
            t.rules.at("Printers").name = "Office printers";
            t.save_rule(t.rules.at("Printers"));
          }, {}},
         {"deleted", [](Situations& t) { t.delete_rule("Printers"); }, {"q - Office"}},
         {"a new rule after the deletion", [](Situations& t) { t.store_rule("Again", printers_rule); },
          {"q + Lab Office"}},
         {"disabled again", [](Situations& t) { t.edit_rule("Again", rule_body({{0, 4, "_ipp._tcp."}}, 0, false)); },
          {"q - Lab Office"}},
         {"deleted while disabled", [](Situations& t) { t.delete_rule("Again"); }, {}},
         {"and a block for a type with no rule", [](Situations& t) {
            // A block on its own offers nothing, so Hall stays unheard, until the same stored rule
            // gets the body of an offer and all three printers appear.
            t.store_rule("Block", rule_body({{0, 4, "_ipp._tcp."}}, 1));
            t.offer("Hall", "_ipp._tcp.");
          }, {}},
         {"the block turned into an offer", [](Situations& t) { t.edit_rule("Block", printers_rule); },
          {"q + Hall Lab Office"}},
     }},
};

TEST_P(Situations, AnswersFollowTheSituation) {
  const situation& s = GetParam();
  start(s.role, s.inactive_types);
  for (const auto& st : s.steps) {
    st.act(*this);
    // Set when a query was never answered. Later steps build on this one, so going on would only
    // add misleading failures; a plain mismatch in EXPECT_EQ does not stop the row.
    if (HasFatalFailure()) return;
    EXPECT_EQ(take(), st.heard) << s.name << ": " << st.what;
  }
  // Covers the whole row, so an error logged in any step fails it even if all answers were right.
  // The message is built only on failure, so front() is not called on an empty list.
  const auto errors = logged().errors();
  EXPECT_TRUE(errors.empty()) << s.name << ": " << errors.front();
}

// The row's name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, Situations, ::testing::ValuesIn(situations),
                         [](const ::testing::TestParamInfo<situation>& info) { return std::string(info.param.name); });

}  // namespace
