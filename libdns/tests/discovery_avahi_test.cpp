// Discovery on the DNS-SD client library of ours on Avahi.
//
// The presentation form, the SRV reader and the reply functions are checked in this process.
// The rest runs in a child run of this program whose loader finds our library first, inside
// a network and mount namespace of its own: two veth interfaces lead to a second namespace,
// and a dbus-daemon and an avahi-daemon of the test's own serve them; the library and the
// Avahi tools (avahi-publish, avahi-browse, avahi-resolve, ippfind) reach that bus through
// DBUS_SYSTEM_BUS_ADDRESS. Nothing reaches the machine's interfaces. Needs root.

#include <signal.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../src/discovery_bonjour_replies.h"
#include "../src/dnssd_library.h"
#include "avahi_namespace.h"
#include "libdns/discovery_bonjour.h"
#include "loop_support.h"
#include "peer_process.h"

namespace {

using dns::dname;
using dns::discovery;
using event_t = discovery::browse_event;
using namespace std::chrono_literals;
using kavrone::test::pump_until;
using avahi_test::avahi_network;
using avahi_test::daemon_process;
using avahi_test::ran_in_child;
using avahi_test::run;

std::string text_of(const kavrone::buffer& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// --- presentation form and SRV rdata ----------------------------------------------------------

TEST(presentation_form, labels_escape_and_names_parse_back) {
  // Each label is escaped and parsed back to the same bytes. A dot or backslash gets a backslash
  // in front, a control byte or 0x7f becomes a backslash and three decimal digits, and spaces and
  // UTF-8 bytes stay as they are. The explicit length 8 keeps the zero byte inside the third
  // label.
  struct {
    std::string label, escaped;
  } cases[] = {
      {"Test Printer 2.0", "Test Printer 2\\.0"},
      {"back\\slash", "back\\\\slash"},
      {std::string("nul\0tab\t", 8), "nul\\000tab\\009"},
      {"del\x7f", "del\\127"},
      {"Café", "Café"},
      {"_ipp", "_ipp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dns::escape_label(c.label), c.escaped) << c.label;
    const auto back = dns::parse_presentation(c.escaped);
    ASSERT_TRUE(back) << c.escaped;
    ASSERT_EQ(back->size(), 1u) << c.escaped;
    EXPECT_EQ((*back)[0], c.label);
  }
  // A full name keeps the instance's dot inside its label.
  const dname full = dname("Test Printer 2.0", true) + dname("_ipp._tcp.local");
  EXPECT_EQ(dns::presentation_text(full, true), "Test Printer 2\\.0._ipp._tcp.local.");
  EXPECT_EQ(dns::presentation_text(full, false), "Test Printer 2\\.0._ipp._tcp.local");
  EXPECT_EQ(dns::presentation_text(dname(), true), ".");
  // Escapes take exactly three decimal digits: \0322 is a space, decimal 32, followed by the
  // character 2. The result has four labels, the instance with its escaped dot and then _ipp, _tcp
  // and local.
  auto parsed = dns::parse_presentation("Test\\032Printer\\0322\\.0._ipp._tcp.local.");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), 4u);
  EXPECT_EQ((*parsed)[0], "Test Printer 2.0");
  // The root name parses to no labels, which is a success and differs from the failures below.
  EXPECT_EQ(dns::parse_presentation(".")->size(), 0u);
  EXPECT_EQ(dns::parse_presentation("")->size(), 0u);

  // In turn: nothing after the backslash, two digits where three are needed, a value above one
  // byte, an empty label inside and at the front, and a non-digit among the three digits.
  for (const char* bad : {"a\\", "a\\25", "a\\256", "a..b", ".a", "a\\1x2"}) {
    EXPECT_FALSE(dns::parse_presentation(bad)) << bad;
  }
  EXPECT_FALSE(dns::parse_presentation(std::string(64, 'x'))) << "a label over 63 bytes";
  EXPECT_TRUE(dns::parse_presentation(std::string(63, 'x')));
}

// The fixed part is six bytes in network order: priority 1, weight 2, then the port high byte
// first, so 631 becomes 0x02 0x77.
std::string srv_bytes(std::uint16_t port, const std::string& target_wire) {
  std::string s = {0, 1, 0, 2, static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
  return s + target_wire;
}

TEST(srv_rdata, is_read_within_its_length_and_a_cut_one_fails) {
  const std::string wire = srv_bytes(631, std::string("\x04host\x05local\x00", 12));
  auto srv = dns::read_srv(wire.data(), wire.size());
  ASSERT_TRUE(srv);
  EXPECT_EQ(srv->priority, 1);
  EXPECT_EQ(srv->weight, 2);
  EXPECT_EQ(srv->port, 631);
  EXPECT_EQ(srv->target, dname("host.local"));
  // Every shorter length: inside the fixed fields, inside a label, before the root byte.
  for (std::size_t cut : {0u, 3u, 6u, 8u, 11u, 17u}) {
    // The full rdata has 18 bytes. 6 leaves no target, 8 ends inside host, 11 ends right after it
    // and 17 lacks only the final zero.
    EXPECT_FALSE(dns::read_srv(wire.data(), cut)) << "cut at " << cut;
  }
  EXPECT_FALSE(dns::read_srv(nullptr, 6));
}

// --- reply functions, as the library calls them ----------------------------------------------

// A resolved or browsed instance of its own, with the process's discovery object.
struct instance_fixture {
  discovery::service& svc = discovery::service::create(std::uint64_t{60'000});
  // The library passes this pointer through unchanged. It carries the service's id, not its
  // address, so a reply function finds the object by number.
  void* context() const { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(svc.id())); }
  ~instance_fixture() { discovery::service::release(svc.id()); }
};

sockaddr_in v4(const char* text) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, text, &a.sin_addr);
  return a;
}

TEST(bonjour_replies, a_resolve_address_reply_without_the_add_flag_removes_the_address) {
  discovery::instance();
  instance_fixture f;
  std::vector<std::vector<std::string>> reports;
  f.svc.on_reply = [&](event_t event, const std::string&, const dname&, const dname&, const dname&, std::uint16_t,
                       const discovery::address_list& addresses, kavrone::buffer) {
    EXPECT_EQ(event, event_t::add);
    std::vector<std::string> list;
    for (const auto& a : addresses) list.push_back(a.to_string());
    reports.push_back(list);
  };
  using namespace dns::dnssd;
  const auto a = v4("192.0.2.1"), b = v4("192.0.2.2");
  const auto* sa = reinterpret_cast<const sockaddr*>(&a);
  const auto* sb = reinterpret_cast<const sockaddr*>(&b);
  dns::bonjour_replies::resolve_address(nullptr, flag_add | flag_more_coming, 2, 0, "h.local.", sa, 120, f.context());
  dns::bonjour_replies::resolve_address(nullptr, flag_add | flag_more_coming, 2, 0, "h.local.", sb, 120, f.context());
  dns::bonjour_replies::resolve_address(nullptr, 0, 2, 0, "h.local.", sa, 0, f.context());
  ASSERT_TRUE(pump_until([&] { return !reports.empty(); }));
  EXPECT_EQ(reports[0], std::vector<std::string>{"192.0.2.2"});
  // Addresses are kept per interface, under its index as text.
  EXPECT_EQ(f.svc.addresses_size("2"), 1u);
}

TEST(bonjour_replies, a_truncated_srv_rdata_is_an_error_reply_and_sets_nothing) {
  discovery::instance();
  using namespace dns::dnssd;
  const std::string wire = srv_bytes(631, std::string("\x04host\x05local\x00", 12));
  struct {
    // The whole rdata has 18 bytes; 17 lacks the root byte, 9 ends inside the first label and 5
    // inside the fixed fields. Each cut one must leave the host as the root name and the port as
    // 0.
    std::size_t length;
    const char* host;
    std::uint16_t port;
  } cases[] = {{wire.size(), "host.local.", 631}, {wire.size() - 1, ".", 0}, {9, ".", 0}, {5, ".", 0}};
  for (const auto& c : cases) {
    instance_fixture f;
    f.svc.queries["2"];
    bool done = false;
    dns::bonjour_replies::record(nullptr, flag_add, 2, 0, "x._ipp._tcp.local.", type_srv, class_in,
                                 static_cast<std::uint16_t>(c.length), wire.data(), 120, f.context());
    // A refused reply reports nothing that could be waited for, so a marker is queued behind it
    // and the loop runs until the marker has.
    kavrone::runloop::shared().dispatch([&] { done = true; });
    ASSERT_TRUE(pump_until([&] { return done; }));
    EXPECT_EQ(f.svc.host.to_string(), c.host) << c.length;
    EXPECT_EQ(f.svc.port, c.port) << c.length;
  }
}

TEST(bonjour_replies, names_from_the_library_are_unescaped_and_a_type_enumeration_is_rewritten) {
  discovery::instance();
  using namespace dns::dnssd;
  struct seen_t {
    event_t event;
    std::string name, type, domain;
  };
  std::vector<seen_t> seen;
  // When types are enumerated the library gives the first label as name, the rest as type and the
  // root as domain. The reply function puts them back together: _ipp with _tcp.local. becomes the
  // type _ipp._tcp. in the domain local., with an empty name.
  auto& ctx = discovery::create_browse_context(dns::service_enumeration_type,
                                               [&](event_t e, const std::string& n, const dname& t, const dname& d,
                                                   const dname&, std::uint16_t, const discovery::address_list&,
                                                   kavrone::buffer) { seen.push_back({e, n, t.to_string(), d.to_string()}); });
  void* context = reinterpret_cast<void*>(static_cast<std::uintptr_t>(ctx.id()));
  dns::bonjour_replies::browse(nullptr, flag_add, 2, 0, "_ipp", "_tcp.local.", ".", context);
  dns::bonjour_replies::browse(nullptr, flag_add, 2, 0, "_x\\.y", "_tcp.local.", ".", context);
  ASSERT_TRUE(pump_until([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen[0].event, event_t::add);
  EXPECT_EQ(seen[0].name, "");
  EXPECT_EQ(seen[0].type, "_ipp._tcp.");
  EXPECT_EQ(seen[0].domain, "local.");
  // The instance name is passed as the library gives it; only the type and domain parse.
  EXPECT_EQ(seen[1].type, "_x\\.y._tcp.");
  // The context was made by hand and has no handle to release it, so the test does so itself.
  discovery::instance().release_operation(ctx.id());
}

// --- without our library --------------------------------------------------------------------

TEST(discovery_without_library, browse_reports_error_once_and_advertise_and_register_record_fail) {
  // The test needs a process where the library cannot be loaded, so both the child run and a
  // machine that has it are passed over.
  if (std::getenv("OLVANE_AVAHI_CHILD")) GTEST_SKIP() << "the child run has the library";
  if (dns::dnssd::detail::library_handle() != nullptr) GTEST_SKIP() << "the DNS-SD library is installed here";
  auto& d = discovery::instance();
  int errors = 0, others = 0;
  // Counts the one expected shape, an error with every field checked here empty, in errors and
  // anything else in others, so a stray report is seen too.
  auto handle = d.browse(dname("_ipp._tcp"), 0,
                         [&](event_t e, const std::string& n, const dname& t, const dname&, const dname&, std::uint16_t p,
                             const discovery::address_list& a, kavrone::buffer txt) {
                           (e == event_t::error && n.empty() && t.empty() && p == 0 && a.empty() && txt.size() == 0
                                ? errors
                                : others)++;
                         });
  EXPECT_FALSE(handle);
  std::vector<kavrone::error_t> statuses;
  EXPECT_FALSE(d.advertise("x", dname("_ipp._tcp"), 0, dname(), 631, kavrone::buffer(),
                           [&](kavrone::error_t s) { statuses.push_back(s); }));
  EXPECT_FALSE(d.register_record(dname("h.local"), 0, 1, 1, kavrone::buffer(std::string_view("\x7f\0\0\1", 4)), 120,
                                 [&](kavrone::error_t s) { statuses.push_back(s); }));
  // Waits beyond the first report, so that a second one would still be counted.
  kavrone::test::pump_for(200ms);
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(others, 0);
  EXPECT_EQ(statuses, (std::vector<kavrone::error_t>{kavrone::error_t::internal_error, kavrone::error_t::internal_error}));
  EXPECT_EQ(discovery::context::count(), 0u) << "the failed operations left no context";
}

// --- in the namespace with its own bus and avahi-daemon (avahi_namespace.h) ----------------------

struct report {
  event_t event;
  std::string name, type, domain, host;
  std::uint16_t port;
  std::vector<std::string> addresses;
  std::string txt;
};

// Refers to out, so the vector is declared before the handle of the browse and outlives it.
// Addresses are sorted because they come in no fixed order, and names are taken without the final
// dot.
discovery::browse_callback recorder(std::vector<report>& out) {
  return [&out](event_t e, const std::string& n, const dname& t, const dname& d, const dname& h, std::uint16_t p,
                const discovery::address_list& a, kavrone::buffer txt) {
    report r{e, n, t.to_string(false), d.to_string(false), h.to_string(false), p, {}, text_of(txt)};
    for (const auto& x : a) r.addresses.push_back(x.to_string());
    std::sort(r.addresses.begin(), r.addresses.end());
    out.push_back(r);
  };
}

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Counts the library's own browse replies for one instance: one per interface.
struct raw_browse {
  std::vector<std::pair<std::uint32_t, dns::dnssd::DNSServiceFlags>> replies;
  // A static function because the library takes a plain function pointer; the object comes back
  // through context.
  static void reply(dns::dnssd::DNSServiceRef, dns::dnssd::DNSServiceFlags flags, std::uint32_t interface_index,
                    dns::dnssd::DNSServiceErrorType error, const char* name, const char*, const char*, void* context) {
    if (error == 0 && std::string(name) == "Test Printer 2.0")
      static_cast<raw_browse*>(context)->replies.emplace_back(interface_index, flags);
  }
};

TEST(discovery_avahi, a_published_printer_reaches_browse_resolve_and_type_enumeration_then_leaves) {
  // In the first process this starts the child run and returns true, so the body below runs only
  // in the child, which has our library and its own network.
  if (ran_in_child()) return;
  avahi_network net;
  CHECK_SETUP(net);
  auto& d = discovery::instance();
  ASSERT_TRUE(static_cast<dns::discovery_bonjour&>(d).connected());

  std::vector<report> reports, types;
  auto browse = d.browse(dname("_ipp._tcp"), 0, recorder(reports));
  ASSERT_TRUE(browse);
  auto enumeration = d.browse(dns::service_enumeration_type, 0, recorder(types));
  ASSERT_TRUE(enumeration);

  // The library's replies, merged over the two mDNS protocols: one per interface.
  using namespace dns::dnssd;
  DNSServiceRef connection = nullptr;
  ASSERT_EQ(DNSServiceCreateConnection(&connection), 0);
  // The connection's socket joins the same run loop that serves discovery. When it becomes
  // readable, DNSServiceProcessResult reads the waiting replies and calls raw_browse::reply.
  kavrone::runloop::event* poll = kavrone::runloop::shared().create(DNSServiceRefSockFD(connection), 1);
  kavrone::runloop::shared().schedule(poll, [connection](kavrone::runloop::event*) { DNSServiceProcessResult(connection); });
  raw_browse raw;
  // With flag_share_connection the call reads the connection from this variable and writes the
  // browse's own reference back into it. A copy is passed so that connection keeps its value for
  // the teardown.
  DNSServiceRef raw_ref = connection;
  ASSERT_EQ(DNSServiceBrowse(&raw_ref, flag_share_connection, 0, "_ipp._tcp", "local.", raw_browse::reply, &raw), 0);

  auto publisher = std::make_unique<daemon_process>(
      std::vector<std::string>{"avahi-publish", "-s", "Test Printer 2.0", "_ipp._tcp", "631", "rp=ipp/print"},
      net.log_path() + ".publish");
  ASSERT_TRUE(pump_until([&] { return !reports.empty(); }, 30s)) << "no report";
  // Refers into the vector, which may move when a report is appended, so it is used only up to the
  // next run of the loop.
  const report& added = reports[0];
  EXPECT_EQ(added.event, event_t::add);
  EXPECT_EQ(added.name, "Test Printer 2.0");
  EXPECT_EQ(added.type, "_ipp._tcp");
  EXPECT_EQ(added.domain, "local");
  EXPECT_EQ(added.host, "olvane-ns.local");
  EXPECT_EQ(added.port, 631);
  // 0x0c is 12, the length of rp=ipp/print.
  EXPECT_EQ(added.txt, "\x0crp=ipp/print");
  for (const char* a : {"10.77.0.1", "10.77.1.1", "fd77::1", "fd77:1::1"}) EXPECT_TRUE(has(added.addresses, a)) << a;
  // Runs on for a second so that a surplus reply, for instance one per protocol, would be counted.
  kavrone::test::pump_for(1s);
  EXPECT_EQ(raw.replies.size(), 2u) << "one add per interface, whatever the protocols";
  if (raw.replies.size() == 2) {
    EXPECT_NE(raw.replies[0].first, raw.replies[1].first);
  }

  EXPECT_TRUE(std::any_of(types.begin(), types.end(), [](const report& r) {
    return r.event == event_t::add && r.name.empty() && r.type == "_ipp._tcp" && r.domain == "local";
  }));

  std::vector<report> resolved;
  auto resolving = d.resolve("Test Printer 2.0", dname("_ipp._tcp"), dname("local"), 0, recorder(resolved));
  ASSERT_TRUE(resolving);
  ASSERT_TRUE(pump_until([&] { return !resolved.empty(); }));
  EXPECT_EQ(resolved[0].event, event_t::add);
  EXPECT_EQ(resolved[0].host, "olvane-ns.local");
  EXPECT_EQ(resolved[0].port, 631);
  EXPECT_EQ(resolved[0].txt, "\x0crp=ipp/print");
  EXPECT_FALSE(resolved[0].addresses.empty());

  // The publisher ends: gone from one interface (update), then from the other (remove).
  publisher->stop(SIGINT);
  ASSERT_TRUE(pump_until([&] { return reports.back().event == event_t::remove; }));
  // The three are the add, the update when the first interface loses the printer, and the remove
  // with the second.
  EXPECT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[1].event, event_t::update);
  EXPECT_EQ(reports.back().name, "Test Printer 2.0");
  EXPECT_EQ(reports.back().host, "");

  // The loop stops watching the socket before the connection is closed, or it could process a
  // connection that no longer exists. The browse's reference goes before the connection it shares.
  kavrone::runloop::shared().cancel(poll);
  DNSServiceRefDeallocate(raw_ref);
  DNSServiceRefDeallocate(connection);
}

TEST(discovery_avahi, an_advertisement_and_a_record_reach_the_avahi_tools_until_released) {
  if (ran_in_child()) return;
  avahi_network net;
  CHECK_SETUP(net);
  auto& d = discovery::instance();

  std::vector<kavrone::error_t> advertised, registered;
  std::string txt = std::string("\x0crp=ipp/print") + "\x08note=two";
  // The subtype is written in front of the type, as _sub._universal. The tools must find the
  // service under the plain type and under _universal._sub._ipp._tcp.
  auto advertisement = d.advertise("Olvane-Test", dname("_sub._universal._ipp._tcp"), 0, dname(), 631,
                                   kavrone::buffer(txt), [&](kavrone::error_t s) { advertised.push_back(s); });
  ASSERT_TRUE(advertisement);
  // No interface of the test has this address, so a tool that prints it found the registered
  // record.
  const unsigned char a[] = {10, 77, 0, 99};
  auto record = d.register_record(dname("olvane-record.local"), 0, 1, 1, kavrone::buffer(a, 4, 4), 120,
                                   [&](kavrone::error_t s) { registered.push_back(s); });
  ASSERT_TRUE(record);
  ASSERT_TRUE(pump_until([&] { return !advertised.empty() && !registered.empty(); }));
  EXPECT_EQ(advertised[0], kavrone::error_t::ok);
  EXPECT_EQ(registered[0], kavrone::error_t::ok);

  for (const char* type : {"_ipp._tcp", "_universal._sub._ipp._tcp"}) {
    // The option k keeps avahi-browse from replacing the type by a readable name, on which the
    // line searched for below depends. That line starts with =, the mark of a resolved service.
    auto [ok, out] = run({"avahi-browse", "-rpkt", type});
    EXPECT_TRUE(ok) << type;
    EXPECT_NE(out.find("=;v0;IPv4;Olvane-Test;_ipp._tcp;local;olvane-ns.local;10.77.0.1;631;"), std::string::npos)
        << type << ":\n"
        << out;
    EXPECT_NE(out.find("\"rp=ipp/print\""), std::string::npos);
    EXPECT_NE(out.find("\"note=two\""), std::string::npos)
        << type << ":\n"
        << out;
  }
  {
    auto [ok, out] = run({"ippfind", "-T", "3", "_ipp._tcp,_universal", "-s"});
    EXPECT_NE(out.find("Olvane-Test"), std::string::npos) << out;
  }
  {
    auto [ok, out] = run({"avahi-resolve", "-4", "-n", "olvane-record.local"});
    EXPECT_TRUE(ok);
    EXPECT_NE(out.find("10.77.0.99"), std::string::npos) << out;
  }
  record.reset();
  advertisement.reset();
  // Withdrawn records stay a moment in the daemon's cache after their goodbye.
  std::string answer;
  // Asks up to ten times, a second apart, and stops early once the address is gone; the check
  // after the loop judges the last output.
  for (int i = 0; i < 10; ++i) {
    kavrone::test::pump_for(1s);
    answer = run({"avahi-resolve", "-4", "-n", "olvane-record.local"}).second;
    if (answer.find("10.77.0.99") == std::string::npos) break;
  }
  EXPECT_EQ(answer.find("10.77.0.99"), std::string::npos) << answer;
  {
    auto [bok, bout] = run({"avahi-browse", "-rpt", "_ipp._tcp"});
    // The daemon may still list it from its cache, but finds it gone when it asks again.
    const auto last = bout.rfind("Olvane-Test");
    if (last != std::string::npos) {
      // Steps back to the start of the line that holds the last mention; its first character is -
      // for a removal. If that is the first line, rfind gives npos, and adding 1 wraps to index 0.
      EXPECT_EQ(bout[bout.rfind('\n', last) + 1], '-') << bout;
    }
  }
}

TEST(discovery_avahi, after_a_daemon_restart_the_held_operations_start_again) {
  if (ran_in_child()) return;
  avahi_network net;
  CHECK_SETUP(net);
  auto& d = static_cast<dns::discovery_bonjour&>(discovery::instance());

  std::vector<report> reports;
  auto browse = d.browse(dname("_ipp._tcp"), 0, recorder(reports));
  std::vector<kavrone::error_t> advertised, registered;
  auto advertisement = d.advertise("Olvane-Test", dname("_ipp._tcp"), 0, dname(), 631, kavrone::buffer(),
                                   [&](kavrone::error_t s) { advertised.push_back(s); });
  const unsigned char a[] = {10, 77, 0, 99};
  auto record = d.register_record(dname("olvane-record.local"), 0, 1, 1, kavrone::buffer(a, 4, 4), 120,
                                  [&](kavrone::error_t s) { registered.push_back(s); });
  ASSERT_TRUE(browse && advertisement && record);
  ASSERT_TRUE(pump_until([&] { return !advertised.empty() && !registered.empty(); }));

  // The three handles stay held while the daemon is gone, since it is the held operations that are
  // started again.
  net.stop_avahi();
  ASSERT_TRUE(pump_until([&] { return !d.connected(); }));
  EXPECT_TRUE(pump_until([&] {
    return advertised.size() == 2 && registered.size() == 2 &&
           std::any_of(reports.begin(), reports.end(), [](const report& r) { return r.event == event_t::error; });
  }));
  // Each status callback is called three times in all: ok, internal_error when the daemon goes,
  // and ok once the operation runs again. The indexes 1 and 2 rest on that order.
  EXPECT_EQ(advertised[1], kavrone::error_t::internal_error);
  EXPECT_EQ(registered[1], kavrone::error_t::internal_error);

  // The start functions return an error as text, so an empty string is success.
  ASSERT_EQ(net.start_avahi(), "");
  ASSERT_TRUE(pump_until([&] { return d.connected() && advertised.size() == 3 && registered.size() == 3; }, 30s));
  EXPECT_EQ(d.reconnections(), 1u);
  EXPECT_EQ(advertised[2], kavrone::error_t::ok);
  EXPECT_EQ(registered[2], kavrone::error_t::ok);
  {
    // The tools ask the new daemon, which shows that the operations were really made again and not
    // merely reported as ok.
    auto [ok, out] = run({"avahi-resolve", "-4", "-n", "olvane-record.local"});
    EXPECT_NE(out.find("10.77.0.99"), std::string::npos) << out;
    auto [bok, bout] = run({"avahi-browse", "-rpt", "_ipp._tcp"});
    EXPECT_NE(bout.find("Olvane-Test"), std::string::npos) << bout;
  }

  // A service published after the restart reaches the browse made before it.
  reports.clear();
  daemon_process publisher({"avahi-publish", "-s", "Test Printer 2.0", "_ipp._tcp", "631", "rp=ipp/print"},
                           net.log_path() + ".publish");
  // The test's own Olvane-Test may be reported again as well, so the wait looks for the printer by
  // name.
  ASSERT_TRUE(pump_until(
      [&] {
        return std::any_of(reports.begin(), reports.end(),
                           [](const report& r) { return r.event == event_t::add && r.name == "Test Printer 2.0"; });
      },
      30s));
}

// --- a link with many printers, announced by an avahi-daemon of their own ---------------------

// One static service file per printer, as the peer's avahi-daemon reads them.
void write_printer(const std::string& folder, const std::string& name, const std::string& note) {
  // The stream is a temporary, closed at the end of the statement, so the file is complete on
  // return. Writing an existing name replaces its file, which is how a later test changes a note.
  // Name and note go into the XML as they are and must hold no markup characters.
  std::ofstream(folder + "/" + name + ".service")
      << "<?xml version=\"1.0\" standalone='no'?>\n<!DOCTYPE service-group SYSTEM \"avahi-service.dtd\">\n"
      << "<service-group><name>" << name << "</name><service><type>_ipp._tcp</type><port>631</port>"
      << "<txt-record>rp=ipp/print</txt-record><txt-record>note=" << note << "</txt-record>"
      << "</service></service-group>\n";
}

std::string file_text(const std::string& path) {
  std::ostringstream out;
  out << std::ifstream(path).rdbuf();
  return out.str();
}

// The latest report of every instance that a browse holds now.
struct instances {
  // Keyed by instance name, so an update takes the place of the report before it.
  std::map<std::string, report> latest;
  discovery::browse_callback callback() {
    // Captures this, so the object has to stay in place and outlive the browse.
    return [this](event_t e, const std::string& n, const dname& t, const dname& d, const dname& h, std::uint16_t p,
                  const discovery::address_list& a, kavrone::buffer txt) {
      if (e == event_t::remove) {
        latest.erase(n);
        return;
      }
      if (e != event_t::add && e != event_t::update) return;
      std::vector<report> one;
      recorder(one)(e, n, t, d, h, p, a, std::move(txt));
      latest[n] = one.front();
    };
  }
  // Reported with its port and at least one address.
  bool complete(const std::string& name) const {
    auto it = latest.find(name);
    return it != latest.end() && it->second.port == 631 && !it->second.addresses.empty();
  }
  // Counts instances that are ready and not merely known: an entry whose port or addresses have
  // yet to come is left out.
  std::size_t complete_count() const {
    return static_cast<std::size_t>(
        std::count_if(latest.begin(), latest.end(), [this](const auto& entry) { return complete(entry.first); }));
  }
};

// A site with a thousand printers on one link: Avahi serves each client at most 1,024 objects
// (browsers, resolvers, entry groups), and a library that held the queries of every instance
// for ever ran out of them: here the SRV and TXT queries of the first few hundred instances
// took them all, and no printer was reported.
TEST(discovery_avahi, a_thousand_printers_are_all_reported_and_one_announced_after_them_too) {
  // The limit covers the two long waits below, 720 and 240 seconds, with time left for the setup.
  if (ran_in_child(1200s)) return;
  avahi_network net;
  CHECK_SETUP(net);
  kavrone::test::temp_dir services("olvane-peer-services-");
  constexpr std::size_t printers = 1000;
  for (std::size_t i = 1; i <= printers; ++i) {
    write_printer(services.path(), "Printer " + std::to_string(i), std::to_string(i));
  }
  // All the files exist before the peer's daemon starts, so the browse meets the thousand printers
  // together.
  ASSERT_EQ(net.start_peer_avahi(services.path()), "");

  instances seen;
  auto browse = discovery::instance().browse(dname("_ipp._tcp"), 0, seen.callback());
  ASSERT_TRUE(browse);
  EXPECT_TRUE(pump_until([&] { return seen.complete_count() == printers; }, 720s))
      << seen.complete_count() << " of " << printers << " reported";
  // If the instance were missing, the subscript would insert an empty report and the checks below
  // would fail. The note 512 is that printer's own number, so this also shows that TXT data was
  // not mixed between instances.
  const report& some = seen.latest["Printer 512"];
  EXPECT_EQ(some.host, "olvane-peer.local");
  EXPECT_EQ(some.txt, std::string("\x0crp=ipp/print") + "\x08note=512");
  EXPECT_TRUE(has(some.addresses, "10.77.0.2") || has(some.addresses, "10.77.1.2"));

  write_printer(services.path(), "Printer Late", "late");
  net.reload_peer();
  EXPECT_TRUE(pump_until([&] { return seen.complete("Printer Late"); }, 240s));
  EXPECT_EQ(file_text(net.log_path()).find("Too many objects"), std::string::npos) << "Avahi refused an object";
}

// What the library replies to one record query or address lookup, in order: "+" or "-" and
// the rdata or the address.
struct raw_replies {
  std::vector<std::string> seen;
  bool has(const std::string& entry) const { return std::find(seen.begin(), seen.end(), entry) != seen.end(); }
  static void record(dns::dnssd::DNSServiceRef, dns::dnssd::DNSServiceFlags flags, std::uint32_t,
                     dns::dnssd::DNSServiceErrorType error, const char*, std::uint16_t, std::uint16_t,
                     std::uint16_t length, const void* rdata, std::uint32_t, void* context) {
    if (error != 0) return;
    // The outer parentheses keep the string out of the second branch: without them it would be
    // joined to the minus alone. The rdata is copied by length, since it is binary.
    static_cast<raw_replies*>(context)->seen.push_back((flags & dns::dnssd::flag_add ? "+" : "-") +
                                                       std::string(static_cast<const char*>(rdata), length));
  }
  static void address(dns::dnssd::DNSServiceRef, dns::dnssd::DNSServiceFlags flags, std::uint32_t,
                      dns::dnssd::DNSServiceErrorType error, const char*, const sockaddr* address, std::uint32_t,
                      void* context) {
    if (error != 0 || address->sa_family != AF_INET) return;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    static_cast<raw_replies*>(context)->seen.push_back((flags & dns::dnssd::flag_add ? "+" : "-") + std::string(text));
  }
};

// The library follows a record set by looking it up now and then rather than by holding a
// browser for it: a TXT record and an address that change in place on the link come as an
// addition and a removal, and discovery reports the printer again. The refresh period is
// shortened to a second here.
TEST(discovery_avahi, records_that_change_in_place_are_replied_and_reported_again) {
  if (ran_in_child()) return;
  ::setenv("OLVANE_DNSSD_REFRESH_MS", "1000", 1);
  avahi_network net;
  CHECK_SETUP(net);
  kavrone::test::temp_dir services("olvane-peer-services-");
  write_printer(services.path(), "Printer 1", "one");
  write_printer(services.path(), "Printer 2", "two");
  ASSERT_EQ(net.start_peer_avahi(services.path()), "");

  using namespace dns::dnssd;
  DNSServiceRef connection = nullptr;
  ASSERT_EQ(DNSServiceCreateConnection(&connection), 0);
  kavrone::runloop::event* poll = kavrone::runloop::shared().create(DNSServiceRefSockFD(connection), 1);
  kavrone::runloop::shared().schedule(poll,
                                      [connection](kavrone::runloop::event*) { DNSServiceProcessResult(connection); });
  raw_replies txt, addresses;
  // Each operation gets its own copy of the connection's reference, which the call overwrites, and
  // both share the one socket.
  DNSServiceRef txt_ref = connection, address_ref = connection;
  ASSERT_EQ(DNSServiceQueryRecord(&txt_ref, flag_share_connection, 0, "Printer 2._ipp._tcp.local.", type_txt,
                                  class_in, raw_replies::record, &txt),
            0);
  ASSERT_EQ(DNSServiceGetAddrInfo(&address_ref, flag_share_connection, 0, protocol_ipv4, "olvane-peer.local.",
                                  raw_replies::address, &addresses),
            0);
  instances seen;
  auto browse = discovery::instance().browse(dname("_ipp._tcp"), 0, seen.callback());
  ASSERT_TRUE(browse);
  const std::string two = std::string("\x0crp=ipp/print") + "\x08note=two";
  // 0x0a is 10, the length of note=moved.
  const std::string moved = std::string("\x0crp=ipp/print") + "\x0anote=moved";
  // The first state has to be complete before anything changes, or a later + could be the original
  // record arriving late.
  ASSERT_TRUE(pump_until(
      [&] { return txt.has("+" + two) && addresses.has("+10.77.0.2") && seen.complete("Printer 2"); }));

  write_printer(services.path(), "Printer 2", "moved");
  net.reload_peer();
  // The new record and the loss of the old one may come in either order, so the wait asks for both
  // and for no sequence.
  EXPECT_TRUE(pump_until([&] { return txt.has("+" + moved) && txt.has("-" + two); }))
      << ::testing::PrintToString(txt.seen);

  // A second address on the peer's first link, then gone again (its first address stays, so
  // the peer keeps the link and the instances stay on it).
  const auto reported_with = [&](bool with) {
    // Demands an update event with the first address still present; == with then checks that the
    // second is there or is gone, as the caller asks.
    const report& r = seen.latest["Printer 2"];
    return r.event == event_t::update && has(r.addresses, "10.77.0.2") && has(r.addresses, "10.77.0.3") == with;
  };
  ASSERT_TRUE(net.in_peer({"ip", "addr", "add", "10.77.0.3/24", "dev", "p0"}));
  EXPECT_TRUE(pump_until([&] { return addresses.has("+10.77.0.3") && reported_with(true); }))
      << ::testing::PrintToString(addresses.seen);
  // Only the second address leaves. If the first were reported as removed too, the check after
  // this would catch it, as a change in the set must not replace all of it.
  ASSERT_TRUE(net.in_peer({"ip", "addr", "del", "10.77.0.3/24", "dev", "p0"}));
  EXPECT_TRUE(pump_until([&] { return addresses.has("-10.77.0.3") && reported_with(false); }))
      << ::testing::PrintToString(addresses.seen);
  EXPECT_FALSE(addresses.has("-10.77.0.2"));

  kavrone::runloop::shared().cancel(poll);
  DNSServiceRefDeallocate(txt_ref);
  DNSServiceRefDeallocate(address_ref);
  DNSServiceRefDeallocate(connection);
}

}  // namespace
