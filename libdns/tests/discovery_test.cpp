// Discovery bookkeeping: a test implementation feeds the handlers the replies a DNS-SD
// library would give, and its query steps write the queries they start and stop into a
// journal. The quiet period is shortened; the program keeps 5000 ms.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "libdns/discovery.h"
#include "log_capture.h"
#include "loop_support.h"

namespace {

using dns::dname;
using dns::discovery;
using event_t = discovery::browse_event;
using kavrone::ip::address;
using namespace std::chrono_literals;

// Milliseconds that test_discovery hands to its base unless a test passes its own value. Tests
// that expect silence pump the loop for three times this, 180 ms, so that a report still pending
// would have arrived by then.
constexpr std::uint64_t quiet_ms = 60;

// One call of a browse callback flattened into plain text and numbers, so that a test can compare
// whole reports with one expression.
struct report {
  event_t event;
  std::string name;
  std::string type;
  std::string domain;
  std::string host;
  std::uint16_t port;
  std::vector<std::string> addresses;  // sorted
  std::string txt;

  bool operator==(const report&) const = default;
};

// gtest uses this operator to print both sides when a comparison of reports fails. The event
// appears as its number.
std::ostream& operator<<(std::ostream& os, const report& r) {
  os << "{" << static_cast<int>(r.event) << " '" << r.name << "' " << r.type << " " << r.domain << " host "
     << r.host << ":" << r.port << " [";
  for (const auto& a : r.addresses) os << a << " ";
  return os << "] txt '" << r.txt << "'}";
}

// The implementation side, without a library: operations make their contexts and hand out
// handles; the steps stand for the SRV, TXT and address queries.
class test_discovery final : public discovery {
public:
  // A test that needs another quiet period makes its own object, since the value is passed on only
  // here, at construction.
  explicit test_discovery(std::uint64_t quiet_period_ms = quiet_ms) : discovery(quiet_period_ms) {}
  ~test_discovery() = default;

  // Handles given out by this object write here, or release their context, through a captured
  // this. They must be dropped before the object goes, so tests declare their operation handles
  // after it.
  std::vector<std::string> journal;

  // The context id of the last operation started: what the library carries back in replies.
  std::uint64_t last = 0;

  // The id must be read from last before the next operation is started, which overwrites it. The
  // context lives until the returned handle is dropped.
  std::shared_ptr<void> browse(const dname& type, std::uint32_t, browse_callback callback) override {
    last = create_browse_context(type, std::move(callback)).id();
    return handle(last);
  }
  // No test here resolves through this call, so it starts nothing, ignores the callback and
  // returns an empty handle.
  std::shared_ptr<void> resolve(const std::string&, const dname&, const dname&, std::uint32_t,
                                browse_callback) override {
    return {};
  }
  // Only the callback matters here; the name, type, port and data are ignored. The test plays the
  // answer itself by passing the id in last to handle_advertise_reply.
  std::shared_ptr<void> advertise(const std::string&, const dname&, std::uint32_t, const dname&, std::uint16_t,
                                  kavrone::buffer, status_callback callback) override {
    context& ctx = context::create();
    ctx.on_status = std::move(callback);
    last = ctx.id();
    return handle(last);
  }
  // Works as advertise does, with handle_register_reply bringing the result to the stored
  // callback.
  std::shared_ptr<void> register_record(const dname&, std::uint32_t, std::uint16_t, std::uint16_t, kavrone::buffer,
                                        std::uint32_t, status_callback callback) override {
    context& ctx = context::create();
    ctx.on_status = std::move(callback);
    last = ctx.id();
    return handle(last);
  }

  // The SRV and TXT step, or the address step, on one interface.
  service_step start(std::string what, std::string key) {
    // The strings are captured by value because the step may run after start has returned. When it
    // runs, it gets the instance and the list that keeps that instance's queries.
    return [this, what, key](std::unique_ptr<service>& entry, std::vector<query_handle>& queries) {
      // "SRV+TXT" yields two queries, written as "start SRV Office@2" and "start TXT Office@2".
      // "A/AAAA" has no plus sign and yields one.
      for (const auto& kind : kavrone::split(what, '+')) {
        const std::string label = kind + " " + entry->name + "@" + key;
        journal.push_back("start " + label);
        // No real query stands behind the handle: this serves only as a non-null pointer to carry
        // the deleter. Dropping the handle writes the stop entry, which is how tests see that a
        // query ended.
        queries.emplace_back(this, [this, label](void*) { journal.push_back("stop " + label); });
      }
    };
  }

  // Replies as the library gives them, one per call.
  void browse_reply(std::uint64_t ctx, event_t event, const std::string& key, const std::string& name,
                    const char* type = "_ipp._tcp") {
    // The step goes along with every reply, removes included. Whether it runs is up to the
    // handler, and the journal shows the outcome.
    handle_browse_reply(ctx, event, key, name, dname(type), dname("local"), start("SRV+TXT", key));
  }
  // Plays a complete resolution on one interface. The instance must already have been found
  // through browse_reply, otherwise the id is 0.
  void resolved(std::uint64_t ctx, const std::string& key, const std::string& name, const char* host,
                std::uint16_t port, const std::string& txt, const std::vector<const char*>& addresses) {
    const std::uint64_t id = instance_id(ctx, name);
    // The address step travels with the SRV reply because addresses can be asked for only once the
    // host name is known.
    handle_srv_reply(id, event_t::add, key, dname(host), port, start("A/AAAA", key));
    // Nothing follows from a TXT reply, so there is no next step to pass; the same holds for the
    // addresses below.
    handle_txt_reply(id, event_t::add, key, kavrone::buffer(txt), nullptr);
    for (const char* a : addresses) handle_addr_reply(id, event_t::add, key, address(a), nullptr);
  }

  // The id of the instance that a browse found under the name, or 0.
  std::uint64_t instance_id(std::uint64_t ctx, const std::string& name, const char* type = "_ipp._tcp") const {
    // The maps lead from context id to type to instance name to instance id. With the context as
    // the outer key, two browses of one type can hold separate instances of the same name. Using
    // find keeps a lookup from inserting empty entries.
    auto per_context = browsed.find(ctx);
    if (per_context == browsed.end()) return 0;
    auto per_type = per_context->second.find(dname(type));
    if (per_type == per_context->second.end()) return 0;
    auto found = per_type->second.find(name);
    return found == per_type->second.end() ? 0 : found->second;
  }

  // Leaves the journal empty, so the next check sees only what happened since this call.
  std::vector<std::string> take_journal() { return std::exchange(journal, {}); }

private:
  // Stands for the library's operation handle. When the last copy goes, the deleter releases the
  // operation's context.
  std::shared_ptr<void> handle(std::uint64_t ctx) {
    // Gives the handle a non-null address, so it tests true until it is reset. The deleter ignores
    // the pointer and frees nothing through it.
    static int dummy;
    return std::shared_ptr<void>(&dummy, [this, ctx](void*) { release_operation(ctx); });
  }
};

// Records what a browse reports.
struct recorder {
  std::vector<report> reports;

  // The returned callback holds a pointer to this recorder, so the recorder must outlive the
  // browse that uses it.
  discovery::browse_callback callback() {
    return [this](event_t event, const std::string& name, const dname& type, const dname& domain, const dname& host,
                  std::uint16_t port, const discovery::address_list& addresses, kavrone::buffer txt) {
      std::vector<std::string> texts;
      for (const auto& a : addresses) texts.push_back(a.to_string());
      // Sorting makes the comparison independent of the order in which discovery lists the
      // addresses.
      std::sort(texts.begin(), texts.end());
      // The TXT data is copied with its explicit length, so bytes such as zero do not cut it
      // short.
      reports.push_back({event, name, type.to_string(false), domain.to_string(false), host.to_string(false), port,
                         texts, std::string(reinterpret_cast<const char*>(txt.data()), txt.size())});
    };
  }
  // Reports come from timers, so the loop has to be pumped for them to arrive. The condition
  // counts reports already held: after one untaken report, the next one is awaited with 2. The
  // limit is a ceiling for slow machines, not a time the test expects to spend.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = 60s) {
    return kavrone::test::pump_until([&] { return reports.size() >= n; }, limit);
  }
  std::vector<report> take() { return std::exchange(reports, {}); }
};

// The report expected when an instance of _ipp._tcp has left its last interface: the names remain,
// while host, port, addresses and TXT data are empty.
report gone(const std::string& name) { return {event_t::remove, name, "_ipp._tcp", "local", "", 0, {}, ""}; }

class discovery_test : public ::testing::Test {
protected:
  // The test body's locals, including its operation handles, are already destroyed here, so each
  // context and instance should be gone. The counts are shared by all discovery objects, so a
  // leftover would disturb later tests as well.
  void TearDown() override {
    // Nothing outlives its release; the timers go with their services.
    EXPECT_EQ(discovery::context::count(), 0u);
    EXPECT_EQ(discovery::service::count(), 0u);
    // Lets work still queued on the loop run while dd and seen exist.
    kavrone::test::pump_for(10ms);
  }

  test_discovery dd;
  recorder seen;
};

TEST_F(discovery_test, addresses_are_kept_per_interface_without_duplicates) {
  // Made directly, without a browse, so no operation owns it and the test has to release it by id
  // at the end.
  auto& svc = discovery::service::create();
  const address loopback("127.0.0.1");
  EXPECT_EQ(svc.addresses_size("key"), 0u);
  EXPECT_TRUE(svc.push_address("key", loopback));
  EXPECT_EQ(svc.addresses_size("key"), 1u);
  // The result tells whether the address was new on that interface; a duplicate leaves the list as
  // it was.
  EXPECT_FALSE(svc.push_address("key", loopback));
  EXPECT_EQ(svc.addresses_size("key"), 1u);
  EXPECT_TRUE(svc.push_address("other", loopback)) << "the same address on another interface counts";
  EXPECT_TRUE(svc.push_address("key", address("::1")));
  EXPECT_EQ(svc.addresses().size(), 3u);
  svc.remove_address("key", loopback);
  EXPECT_EQ(svc.addresses_size("key"), 1u);
  // Removing an address that is already gone, or one from an unknown interface, has no effect.
  svc.remove_address("key", loopback);
  svc.remove_address("absent", loopback);
  EXPECT_EQ(svc.addresses_size("key"), 1u);
  EXPECT_EQ(svc.addresses_size("other"), 1u);
  discovery::service::release(svc.id());
}

TEST_F(discovery_test, an_instance_on_two_interfaces_is_reported_once_settled_then_removed_interface_by_interface) {
  auto browse = dd.browse(dname("_ipp._tcp"), 0, seen.callback());
  const std::uint64_t ctx = dd.last;
  dd.browse_reply(ctx, event_t::add, "2", "Office");
  dd.browse_reply(ctx, event_t::add, "3", "Office");
  // SRV and TXT queries start as soon as an interface is added, separately for each interface.
  EXPECT_EQ(dd.take_journal(), (std::vector<std::string>{"start SRV Office@2", "start TXT Office@2",
                                                         "start SRV Office@3", "start TXT Office@3"}));
  EXPECT_EQ(discovery::service::count(), 1u) << "one instance for both interfaces";

  // The TXT data is one length-prefixed string: the byte 5 counts the five characters of "rp=ab".
  dd.resolved(ctx, "2", "Office", "office.local", 631, "\x05rp=ab", {"10.0.0.7"});
  dd.resolved(ctx, "3", "Office", "office.local", 631, "\x05rp=ab", {"192.168.1.7", "fe80::7"});
  // Each interface's SRV reply starts its own address query, although both name the same host.
  EXPECT_EQ(dd.take_journal(), (std::vector<std::string>{"start A/AAAA Office@2", "start A/AAAA Office@3"}));
  EXPECT_TRUE(seen.reports.empty()) << "nothing before the quiet period";

  ASSERT_TRUE(seen.wait_for(1));
  const report added{event_t::add, "Office", "_ipp._tcp", "local", "office.local", 631,
                     {"10.0.0.7", "192.168.1.7", "fe80::7"}, "\x05rp=ab"};
  // Both interfaces' addresses arrive in a single add report.
  EXPECT_EQ(seen.take(), std::vector<report>{added});

  // A new address: reported again as update after another quiet period.
  const std::uint64_t id = dd.instance_id(ctx, "Office");
  dd.handle_addr_reply(id, event_t::add, "2", address("10.0.0.8"), nullptr);
  dd.handle_addr_reply(id, event_t::remove, "2", address("10.0.0.7"), nullptr);
  ASSERT_TRUE(seen.wait_for(1));
  report moved = added;
  moved.event = event_t::update;
  moved.addresses = {"10.0.0.8", "192.168.1.7", "fe80::7"};
  EXPECT_EQ(seen.take(), std::vector<report>{moved});

  // Gone from one interface: an update at once with the other's addresses, and that
  // interface's queries stop.
  dd.browse_reply(ctx, event_t::remove, "2", "Office");
  report left = moved;
  left.addresses = {"192.168.1.7", "fe80::7"};
  EXPECT_EQ(seen.take(), std::vector<report>{left});
  auto stopped = dd.take_journal();
  // The order in which the handles are dropped is not part of what is checked.
  std::sort(stopped.begin(), stopped.end());
  EXPECT_EQ(stopped, (std::vector<std::string>{"stop A/AAAA Office@2", "stop SRV Office@2", "stop TXT Office@2"}));

  // Gone from the last one: remove with nothing but the names, and the instance is released.
  dd.browse_reply(ctx, event_t::remove, "3", "Office");
  EXPECT_EQ(seen.take(), std::vector<report>{gone("Office")});
  // The SRV, TXT and address queries of interface "3" stop.
  EXPECT_EQ(dd.take_journal().size(), 3u);
  EXPECT_EQ(discovery::service::count(), 0u);
  EXPECT_EQ(dd.instance_id(ctx, "Office"), 0u);
  // A quiet period left running for the released instance would end within this time and show up
  // as a report.
  kavrone::test::pump_for(std::chrono::milliseconds(3 * quiet_ms));
  EXPECT_TRUE(seen.reports.empty());
}

TEST_F(discovery_test, addresses_that_keep_coming_hold_the_report_back_and_an_instance_without_any_is_never_added) {
  // A quiet period far longer than the gaps between the addresses, so that a loaded
  // machine's pauses do not stretch a gap past it.
  constexpr std::uint64_t quiet = 1000;
  // Declared before the browse handle so that it is destroyed after it; the handle's deleter calls
  // back into this object.
  test_discovery slow(quiet);
  auto browse = slow.browse(dname("_ipp._tcp"), 0, seen.callback());
  const std::uint64_t ctx = slow.last;
  slow.browse_reply(ctx, event_t::add, "2", "Chatty");
  slow.browse_reply(ctx, event_t::add, "2", "Silent");
  slow.resolved(ctx, "2", "Chatty", "chatty.local", 631, "", {"10.0.0.9"});
  slow.resolved(ctx, "2", "Silent", "silent.local", 631, "", {});
  // The same address again and again, each time within the quiet period, restarts it.
  const auto start = std::chrono::steady_clock::now();
  // The loop lasts at least 1250 ms with an address about every 100 ms. A timer that ran from the
  // first address without restarting would have reported after 1000 ms, before the check below.
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(quiet + quiet / 4)) {
    kavrone::test::pump_for(std::chrono::milliseconds(quiet / 10));
    slow.handle_addr_reply(slow.instance_id(ctx, "Chatty"), event_t::add, "2", address("10.0.0.9"), nullptr);
  }
  EXPECT_TRUE(seen.reports.empty());
  ASSERT_TRUE(seen.wait_for(1));
  // One more full quiet period gives a second report, for either instance, the time to appear.
  kavrone::test::pump_for(std::chrono::milliseconds(quiet));
  ASSERT_EQ(seen.reports.size(), 1u) << "Silent has no address and is not reported";
  EXPECT_EQ(seen.reports[0].name, "Chatty");
  EXPECT_EQ(seen.reports[0].event, event_t::add);
}

TEST_F(discovery_test, a_remove_before_the_first_report_gives_an_update_that_does_not_count_as_one) {
  auto browse = dd.browse(dname("_ipp._tcp"), 0, seen.callback());
  const std::uint64_t ctx = dd.last;
  dd.browse_reply(ctx, event_t::add, "2", "Early");
  dd.browse_reply(ctx, event_t::add, "3", "Early");
  dd.resolved(ctx, "3", "Early", "early.local", 9100, "", {"10.0.0.3"});
  // Interface "3" remains, so this is not the end of the instance, and the update comes at once
  // without waiting for the quiet period.
  dd.browse_reply(ctx, event_t::remove, "2", "Early");
  ASSERT_EQ(seen.reports.size(), 1u);
  EXPECT_EQ(seen.reports[0].event, event_t::update);
  ASSERT_TRUE(seen.wait_for(2));
  // The early update does not mark the instance as reported, so the settled report is still an add
  // and the receiver gets its add with the address.
  EXPECT_EQ(seen.reports[1].event, event_t::add);
  EXPECT_EQ(seen.reports[1].addresses, std::vector<std::string>{"10.0.0.3"});
  // A remove of a never-reported instance is reported too.
  dd.browse_reply(ctx, event_t::add, "2", "Never");
  dd.browse_reply(ctx, event_t::remove, "2", "Never");
  EXPECT_EQ(seen.reports.back(), gone("Never"));
}

TEST_F(discovery_test, a_type_enumeration_reports_each_type_and_nothing_when_one_goes) {
  auto browse = dd.browse(dns::service_enumeration_type, 0, seen.callback());
  const std::uint64_t ctx = dd.last;
  // In an enumeration the reply's type is the result and the instance name is empty. A step is
  // passed all the same, so that a query started by mistake would appear in the journal.
  dd.handle_browse_reply(ctx, event_t::add, "2", "", dname("_ipp._tcp"), dname("local"), dd.start("SRV+TXT", "2"));
  dd.handle_browse_reply(ctx, event_t::add, "2", "", dname("_ipps._tcp"), dname("local"), dd.start("SRV+TXT", "2"));
  dd.handle_browse_reply(ctx, event_t::remove, "2", "", dname("_ipp._tcp"), dname("local"), dd.start("SRV+TXT", "2"));
  // Both adds arrive without pumping the loop, and the remove of _ipp._tcp leaves no third entry.
  EXPECT_EQ(seen.take(), (std::vector<report>{{event_t::add, "", "_ipp._tcp", "local", "", 0, {}, ""},
                                              {event_t::add, "", "_ipps._tcp", "local", "", 0, {}, ""}}));
  EXPECT_TRUE(dd.journal.empty()) << "types are not followed";
  EXPECT_EQ(discovery::service::count(), 0u);
  // Any other type is an ordinary browse, whatever its letter case.
  auto other = dd.browse(dname("_Services._DNS-SD._UDP"), 0, seen.callback());
  // Were this treated as an instance, the step would write "start SRV @2", with nothing where the
  // name goes.
  dd.browse_reply(dd.last, event_t::add, "2", "", "_Services._DNS-SD._UDP");
  EXPECT_TRUE(dd.journal.empty()) << "the enumeration type compares without letter case";
}

TEST_F(discovery_test, replies_for_released_operations_and_instances_do_nothing) {
  auto browse = dd.browse(dname("_ipp._tcp"), 0, seen.callback());
  const std::uint64_t ctx = dd.last;
  dd.browse_reply(ctx, event_t::add, "2", "Office");
  dd.resolved(ctx, "2", "Office", "office.local", 631, "", {"10.0.0.7"});
  // Has to be read while the browse lives, because the replies below need the id of an instance
  // that is gone by then.
  const std::uint64_t id = dd.instance_id(ctx, "Office");
  browse.reset();  // while the quiet period runs
  // Drops the starts and the stops so far, so the journal check at the end covers only the late
  // replies.
  dd.take_journal();

  dd.browse_reply(ctx, event_t::add, "2", "Other");
  dd.browse_reply(ctx, event_t::remove, "2", "Office");
  // Each late reply carries a step, so the empty journal proves that the handlers ignored the id,
  // not merely that they had nothing to start.
  dd.handle_srv_reply(id, event_t::add, "2", dname("x.local"), 1, dd.start("A/AAAA", "2"));
  dd.handle_txt_reply(id, event_t::add, "2", kavrone::buffer("x"), dd.start("A/AAAA", "2"));
  dd.handle_addr_reply(id, event_t::add, "2", address("10.0.0.1"), dd.start("A/AAAA", "2"));

  // A failure counts 10, a success 1.
  int statuses = 0;
  // The weights show which results arrived: one failure and one success give 11, while two
  // successes would give 2 and two failures 20.
  const auto count = [&](kavrone::error_t e) { statuses += e == kavrone::error_t::internal_error ? 10 : 1; };
  auto advertised = dd.advertise("P", dname("_ipp._tcp"), 0, dname(), 631, {}, count);
  const std::uint64_t adv = dd.last;
  auto registered = dd.register_record(dname("h.local"), 0, 1, 1, {}, 120, count);
  const std::uint64_t reg = dd.last;
  dd.handle_advertise_reply(adv, kavrone::error_t::internal_error);
  dd.handle_register_reply(reg, kavrone::error_t::ok);
  EXPECT_EQ(statuses, 11);
  advertised.reset();
  registered.reset();
  // Both handles are gone, so neither callback may run again; if they did, the sum would become
  // 13.
  dd.handle_advertise_reply(adv, kavrone::error_t::ok);
  dd.handle_register_reply(reg, kavrone::error_t::ok);
  EXPECT_EQ(statuses, 11);

  kavrone::test::pump_for(std::chrono::milliseconds(3 * quiet_ms));
  EXPECT_TRUE(seen.reports.empty());
  EXPECT_TRUE(dd.journal.empty()) << "no query started for a released operation";

  kavrone::test::log_capture log;
  // Dropping the browse handle has already released this context, so a second release finds no
  // such id and only logs it.
  discovery::context::release(ctx);
  EXPECT_TRUE(log.logged("unable to find id " + std::to_string(ctx)));
}

// Releasing a browse takes its instances with it and stops their queries, and each browse
// of a type has instances of its own: a second browse, or one after a release, reports the
// printers already known.
TEST_F(discovery_test, each_browse_keeps_its_own_instances_and_releases_them_with_it) {
  recorder first_seen;
  auto first = dd.browse(dname("_ipp._tcp"), 0, first_seen.callback());
  const std::uint64_t first_ctx = dd.last;
  auto second = dd.browse(dname("_ipp._tcp"), 0, seen.callback());
  const std::uint64_t second_ctx = dd.last;
  // Both contexts get identical replies, as when the library answers two browses for the same
  // printer.
  for (std::uint64_t ctx : {first_ctx, second_ctx}) {
    dd.browse_reply(ctx, event_t::add, "2", "Office");
    dd.resolved(ctx, "2", "Office", "office.local", 631, "", {"10.0.0.7"});
  }
  EXPECT_EQ(discovery::service::count(), 2u);
  ASSERT_TRUE(first_seen.wait_for(1));
  ASSERT_TRUE(seen.wait_for(1));
  EXPECT_EQ(first_seen.take()[0].event, event_t::add);
  EXPECT_EQ(seen.take()[0].event, event_t::add);
  // Clears the start entries so that only the stops caused by the release are compared.
  dd.take_journal();

  first.reset();
  auto stopped = dd.take_journal();
  std::sort(stopped.begin(), stopped.end());
  // Three entries, not six: the second browse's queries for the same printer keep running.
  EXPECT_EQ(stopped, (std::vector<std::string>{"stop A/AAAA Office@2", "stop SRV Office@2", "stop TXT Office@2"}));
  EXPECT_EQ(discovery::service::count(), 1u) << "the second browse keeps its own";

  // A new browse sees the printer again and reports it again.
  recorder third_seen;
  auto third = dd.browse(dname("_ipp._tcp"), 0, third_seen.callback());
  dd.browse_reply(dd.last, event_t::add, "2", "Office");
  dd.resolved(dd.last, "2", "Office", "office.local", 631, "", {"10.0.0.7"});
  ASSERT_TRUE(third_seen.wait_for(1));
  EXPECT_EQ(third_seen.reports[0].event, event_t::add);
  EXPECT_TRUE(first_seen.reports.empty());
  EXPECT_TRUE(seen.reports.empty());

  // A callback may release its own browse.
  std::shared_ptr<void> fourth;
  int calls = 0;
  fourth = dd.browse(dname("_ipp._tcp"), 0, [&](auto...) {
    ++calls;
    // This releases the context while discovery is still in the middle of calling its callback, so
    // the handler must not depend on the context or the instance surviving that call.
    fourth.reset();
  });
  dd.browse_reply(dd.last, event_t::add, "2", "Office");
  dd.browse_reply(dd.last, event_t::add, "3", "Office");
  // With "3" still counted, this reports an update immediately, and that single call releases the
  // browse.
  dd.browse_reply(dd.last, event_t::remove, "2", "Office");
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(fourth);
}

// The library reports an instance once per address family on the same interface: that
// interface is counted once, so one remove for it ends the instance.
TEST_F(discovery_test, an_add_on_an_interface_already_counted_is_not_counted_again) {
  auto browse = dd.browse(dname("_ipp._tcp"), 0, seen.callback());
  const std::uint64_t ctx = dd.last;
  dd.browse_reply(ctx, event_t::add, "2", "Office");
  dd.browse_reply(ctx, event_t::add, "2", "Office");
  EXPECT_EQ(dd.take_journal().size(), 2u) << "one SRV and one TXT query";
  // The pointer can be used without a check because the instance was just added and nothing has
  // released it.
  EXPECT_EQ(discovery::service::find(dd.instance_id(ctx, "Office"))->interface_count, 1);
  dd.browse_reply(ctx, event_t::remove, "2", "Office");
  EXPECT_EQ(seen.take(), std::vector<report>{gone("Office")});
  EXPECT_EQ(discovery::service::count(), 0u);
  // A remove for an interface never counted changes nothing: the instance stays on its two.
  dd.browse_reply(ctx, event_t::add, "2", "Lab");
  dd.browse_reply(ctx, event_t::add, "3", "Lab");
  // If this were counted, the two interfaces would drop to one here, and the remove for "2" would
  // end the instance instead of giving an update.
  dd.browse_reply(ctx, event_t::remove, "4", "Lab");
  EXPECT_TRUE(seen.reports.empty());
  dd.browse_reply(ctx, event_t::remove, "2", "Lab");
  ASSERT_EQ(seen.reports.size(), 1u);
  EXPECT_EQ(seen.reports[0].event, event_t::update);
  dd.browse_reply(ctx, event_t::remove, "3", "Lab");
  EXPECT_EQ(seen.reports.back(), gone("Lab"));
}

// dname::split_service gives a subtype first, advertise takes "_sub" first.
TEST(discovery_types, subtype_order_converts_between_split_service_and_advertise) {
  // One type in its three spellings; the last row has no subtype and stays the same in each.
  struct row {
    const char* split;
    const char* advertised;
    // With a subtype, the main type ends in a dot and the subtype follows after a comma, as in
    // "_ipp._tcp.,_universal".
    const char* registration;
  };
  for (const row& r : {row{"_universal._sub._ipp._tcp", "_sub._universal._ipp._tcp", "_ipp._tcp.,_universal"},
                       row{"_universal._sub._ipps._tcp", "_sub._universal._ipps._tcp", "_ipps._tcp.,_universal"},
                       row{"_ipp._tcp", "_ipp._tcp", "_ipp._tcp"}}) {
    // Names the row in a failure message, since the checks are the same for each.
    SCOPED_TRACE(r.split);
    const dname split(r.split);
    const dname advertised(r.advertised);
    EXPECT_EQ(discovery::advertise_type(split).to_string(false), r.advertised);
    EXPECT_EQ(discovery::split_type(advertised).to_string(false), r.split);
    EXPECT_EQ(discovery::registration_type(advertised), r.registration);
  }
  std::string instance;
  dname type, domain;
  // Takes the type straight from a full instance name, to show that the output of split_service
  // can be passed to advertise_type unchanged.
  ASSERT_TRUE(dname("Office._universal._sub._ipps._tcp.local.").split_service(instance, type, domain));
  EXPECT_EQ(discovery::advertise_type(type).to_string(false), "_sub._universal._ipps._tcp");
  // Without a subtype the trailing dot is dropped; it appears only before the comma.
  EXPECT_EQ(discovery::registration_type(dname("_ipp._tcp.")), "_ipp._tcp");
}

}  // namespace
