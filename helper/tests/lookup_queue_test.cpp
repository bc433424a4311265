// The printer lookup's pieces that need no scheduler: the connection a device URI gives, the
// description a queue record gives, and the chain of children (with stand-in programs).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "kavrone/json.h"
#include "linux/cups_queues.h"
#include "linux/lookup_linux.h"
#include "loop_support.h"
#include "lookup.h"
#include "tasks.h"

namespace {

using olvane::cups::queue;

// Names that only DNS could answer are left to the namespace test (lookup_cups_test), so
// that this one sends nothing off the machine.
TEST(LookupConnection, ClassifiesDeviceUris) {
  const struct {
    const char* device;
    const char* connection;
  } cases[] = {
      {"usb://Acme/Laser?serial=1", "usb://"},
      {"file:/dev/null", "nul://"},
      {"file:///dev/null", "nul://"},
      {"file:///tmp/out.prn", "win://file"},
      {"ipp://127.0.0.1:631/ipp/print", "net://127.0.0.1"},
      {"socket://localhost", "net://127.0.0.1"},
      {"ipp://user:secret@127.0.0.1/ipp/print", "net://127.0.0.1"},
      {"dnssd://Front%20Desk%20(2)._ipp._tcp.local./?uuid=1", "dnssd://Front%20Desk%20%282%29"},
      {"dnssd://Acme.Laser._ipps._tcp.local./", "dnssd://Acme.Laser"},
      {"hp:/usb/Laser?serial=1", "win://hp"},
      {"", "win://"},
      {"not a uri", "win://"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(olvane::cups::connection_of(c.device).to_string(), c.connection) << c.device;
  }
}

TEST(LookupConnection, PortDropsOnlyTheUserInformation) {
  EXPECT_EQ(olvane::cups::port_of("ipp://anna:secret@10.0.0.5:631/ipp/print"), "ipp://10.0.0.5:631/ipp/print");
  EXPECT_EQ(olvane::cups::port_of("smb://u@srv/q?x=a@b"), "smb://srv/q?x=a@b");
  EXPECT_EQ(olvane::cups::port_of("file:/dev/null"), "file:/dev/null");
  EXPECT_EQ(olvane::cups::port_of("usb://Acme/Laser"), "usb://Acme/Laser");
}

TEST(LookupConnection, PrinterUriNamesTheQueue) {
  EXPECT_EQ(olvane::cups::printer_uri("Front_Desk").to_string(), "ipp://localhost/printers/Front_Desk");
  EXPECT_EQ(olvane::cups::queue_name_of(olvane::cups::printer_uri("Front_Desk")), "Front_Desk");
  EXPECT_EQ(olvane::cups::queue_name_of(kavrone::uri("ipp://localhost/printers/a/b")), "");
  EXPECT_EQ(olvane::cups::queue_name_of(kavrone::uri("winspool://127.0.0.1/x")), "");
}

queue base_queue() {
  queue q;
  q.name = "Front_Desk";
  q.device_uri = "ipp://127.0.0.1/ipp/print";
  return q;
}

TEST(LookupDescription, IdentityAndCapabilities) {
  queue q = base_queue();
  q.info = "Front Desk \t@ second floor";
  q.location = "Hall";
  q.color = true;
  q.orientations = {3, 4, 5, 6};
  q.sides = {"one-sided", "two-sided-long-edge", "two-sided-short-edge"};
  q.copies_max = 9999;
  q.type = 0x2;  // CUPS_PRINTER_REMOTE
  olvane::print::printer p;
  p.make_and_model = "kept";
  olvane::cups::describe(q, p);
  EXPECT_EQ(p.resource.to_string(), "ipp://localhost/printers/Front_Desk");
  EXPECT_EQ(p.name, "Front_Desk");
  EXPECT_EQ(p.uuid, "Front_Desk");
  EXPECT_EQ(p.info, "Front Desk");
  EXPECT_EQ(p.note, "Hall");
  EXPECT_EQ(p.make_and_model, "kept");
  EXPECT_EQ(p.kind, 2);
  EXPECT_EQ(p.bpp, 24);
  EXPECT_EQ(p.orientation_supported, (std::vector<std::int32_t>{3, 4}));
  EXPECT_EQ(p.side_supported, (std::vector<std::int32_t>{0, 1, 2}));
  EXPECT_EQ(p.copy, 99);

  // Nothing offered: the plain fallbacks, and the name stands for a missing info.
  queue bare = base_queue();
  bare.make_and_model = "Acme Laser";
  olvane::print::printer b;
  olvane::cups::describe(bare, b);
  EXPECT_EQ(b.info, "Front_Desk");
  EXPECT_EQ(b.make_and_model, "Acme Laser");
  EXPECT_EQ(b.kind, 1);
  EXPECT_EQ(b.bpp, 8);
  EXPECT_EQ(b.orientation_supported, (std::vector<std::int32_t>{3}));
  EXPECT_EQ(b.side_supported, (std::vector<std::int32_t>{0}));
  EXPECT_EQ(b.copy, 1);
  EXPECT_EQ(b.media_default, "na_letter_8.5x11in");
  EXPECT_EQ(b.media_ready, (std::vector<std::string>{"na_letter_8.5x11in"}));

  // Only blanks before the at sign stay as they are.
  queue blank = base_queue();
  blank.info = "  @x";
  olvane::print::printer c;
  olvane::cups::describe(blank, c);
  EXPECT_EQ(c.info, "  ");
}

TEST(LookupDescription, MediaByNameOrSizeInTableOrder) {
  const struct {
    std::vector<std::string> supported, ready;
    const char* media_default;
    std::vector<std::string> media_ready;
  } cases[] = {
      // Table order, not the queue's order; the ready ones only.
      {{"iso_a4_210x297mm", "na_letter_8.5x11in"}, {"iso_a4_210x297mm"}, "na_letter_8.5x11in", {"iso_a4_210x297mm"}},
      // Nothing ready: every supported medium.
      {{"iso_a4_210x297mm", "na_letter_8.5x11in"}, {}, "na_letter_8.5x11in",
       {"na_letter_8.5x11in", "iso_a4_210x297mm"}},
      // A size under another name matches (within one hundredth of a millimetre).
      {{"om_my-a4_210x297mm", "na_foolscap_8.5x13in"}, {}, "iso_a4_210x297mm", {"iso_a4_210x297mm"}},
      {{"na_x_4x6in"}, {"na_x_4x6in"}, "na_index-4x6_4x6in", {"na_index-4x6_4x6in"}},
      // A name that merely occurs inside a table name matches nothing.
      {{"a", "4x6", "a4"}, {}, "na_letter_8.5x11in", {"na_letter_8.5x11in"}},
      // Malformed sizes are no sizes.
      {{"x_0x0mm", "x_axbmm", "x_210x297", "x_1e99x1e99mm", "_"}, {}, "na_letter_8.5x11in", {"na_letter_8.5x11in"}},
  };
  for (const auto& c : cases) {
    queue q = base_queue();
    q.media_supported = c.supported;
    q.media_ready = c.ready;
    olvane::print::printer p;
    olvane::cups::describe(q, p);
    EXPECT_EQ(p.media_default, c.media_default) << c.supported.front();
    EXPECT_EQ(p.media_ready, c.media_ready) << c.supported.front();
  }
}

TEST(LookupDescription, StateAndReasonsAsCupsdReportsThem) {
  const struct {
    int state;
    std::vector<std::string> reasons;
    std::int32_t expected_state;
    std::uint32_t expected_reasons;
  } cases[] = {
      {3, {}, 3, 0},
      {4, {"media-empty-warning"}, 4, ipp::printer::media_empty_warning},
      // A stopped queue stays stopped, and is paused.
      {5, {}, 5, ipp::printer::paused},
      {5, {"paused"}, 5, ipp::printer::paused},
      {3, {"toner-low-report", "cover-open", "marker-supply-low-warning", "offline-report"}, 3,
       ipp::printer::toner_low_report | ipp::printer::cover_open | ipp::printer::marker_supply_low_report |
           ipp::printer::offline},
      // cupsd's own keywords set nothing.
      {3, {"cups-missing-filter-warning", "com.acme-thing"}, 3, 0},
      {9, {}, 3, 0},
  };
  for (const auto& c : cases) {
    queue q = base_queue();
    q.state = c.state;
    q.reasons = c.reasons;
    olvane::print::printer p;
    olvane::cups::describe(q, p);
    EXPECT_EQ(p.state, c.expected_state) << c.state;
    EXPECT_EQ(p.reasons, c.expected_reasons) << c.state;
  }
}

TEST(LookupDescription, QueuesThatAreNoPrintersAreLeftOut) {
  const struct {
    const char* name;
    const char* device;
    std::uint32_t type;
    std::vector<std::string> reasons;
    const char* why;
  } cases[] = {
      {"Laser", "ipp://127.0.0.1/ipp/print", 0, {}, nullptr},
      {"Null", "file:///dev/null", 0, {}, nullptr},
      {"Paused", "usb://Acme/Laser", 0, {"paused"}, nullptr},
      {"Out", "file:///tmp/out.prn", 0, {}, "file"},
      {"Fax", "usb://Acme/Fax", 0x40000, {}, "fax"},
      {"Gone", "ipp://127.0.0.1/ipp/print", 0, {"offline-report"}, "offline"},
      {"Vesper_Queue", "olvane:/OLVANE1", 0, {}, "catch-all queue"},
      // The catch-all queue's name is compared exactly.
      {"vesper_queue", "usb://x", 0, {}, nullptr},
  };
  for (const auto& c : cases) {
    queue q;
    q.name = c.name;
    q.device_uri = c.device;
    q.type = c.type;
    q.reasons = c.reasons;
    const char* why = olvane::cups::skip_reason(q);
    EXPECT_EQ(why ? std::string(why) : "", c.why ? std::string(c.why) : "") << c.name;
  }
  queue q;
  q.name = "Out";
  q.device_uri = "smb://anna:pw@srv/q";
  EXPECT_EQ(olvane::cups::skip_text(q).find("pw"), std::string::npos);
}

// The record a child gets from its parent's list: every field back as it was, whatever bytes
// the scheduler's texts hold; text of any other making refused.
TEST(LookupRecord, TextGivesBackTheWholeQueue) {
  queue full;
  full.name = "Front_Desk";
  full.uri = "ipp://localhost/printers/Front_Desk";
  full.device_uri = "socket://anna:pw@10.0.0.5:9100";
  using namespace std::string_literals;
  full.info = "100% \"laser\"\nsecond line\twith tab and NUL \0 here"s;
  full.location = "%0A is not a line feed";
  full.make_and_model = "";
  full.type = 0x80000000u | 0x40000;
  full.state = 5;
  full.reasons = {"paused", "toner-low-report"};
  full.accepting = false;
  full.color = true;
  full.orientations = {3, 4, -1};
  full.sides = {"one-sided", ""};  // an empty item is kept apart from no item
  full.copies_max = 999;
  full.media_supported = {"iso_a4_210x297mm", "na_letter_8.5x11in"};
  full.media_ready = {};
  for (const queue& q : {full, queue()}) {
    const std::string text = olvane::cups::to_text(q);
    EXPECT_EQ(text.find('\0'), std::string::npos);
    queue back;
    back.name = "left over";
    ASSERT_TRUE(olvane::cups::from_text(text, back)) << text;
    EXPECT_EQ(back.name, q.name);
    EXPECT_EQ(back.uri, q.uri);
    EXPECT_EQ(back.device_uri, q.device_uri);
    EXPECT_EQ(back.info, q.info);
    EXPECT_EQ(back.location, q.location);
    EXPECT_EQ(back.make_and_model, q.make_and_model);
    EXPECT_EQ(back.type, q.type);
    EXPECT_EQ(back.state, q.state);
    EXPECT_EQ(back.reasons, q.reasons);
    EXPECT_EQ(back.accepting, q.accepting);
    EXPECT_EQ(back.color, q.color);
    EXPECT_EQ(back.orientations, q.orientations);
    EXPECT_EQ(back.sides, q.sides);
    EXPECT_EQ(back.copies_max, q.copies_max);
    EXPECT_EQ(back.media_supported, q.media_supported);
    EXPECT_EQ(back.media_ready, q.media_ready);
  }

  const std::string good = olvane::cups::to_text(full);
  // The record with its line `index` (counted from 0) replaced.
  auto with_line = [&](std::size_t index, const std::string& replacement) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < index; ++i) start = good.find('\n', start) + 1;
    const std::size_t end = good.find('\n', start);
    return good.substr(0, start) + replacement + (end == std::string::npos ? "" : good.substr(end));
  };
  const std::string refused[] = {
      "",
      good.substr(0, good.rfind('\n')),  // a line short
      good + "\n",                        // a line over
      with_line(0, "olvane-queue 2"),
      with_line(1, "bad %zz escape"),
      with_line(1, "cut %2"),
      with_line(7, "-1"),                  // type is unsigned
      with_line(8, "5x"),
      with_line(9, "paused"),             // a list item without its tab
      with_line(10, "2"),                 // accepting is 0 or 1
      with_line(12, "\tportrait"),        // orientations are numbers
  };
  for (const auto& text : refused) {
    queue q;
    q.name = "kept";
    EXPECT_FALSE(olvane::cups::from_text(text, q)) << text;
    EXPECT_EQ(q.name, "kept");
  }
}

// --- the chain -------------------------------------------------------------------------

struct stub_program {
  std::string folder;
  std::string path;
  explicit stub_program(const std::string& body) {
    char pattern[] = "/tmp/olvane-lookup-XXXXXX";
    folder = ::mkdtemp(pattern);
    path = folder + "/child";
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
  }
  ~stub_program() { std::system(("rm -rf '" + folder + "'").c_str()); }
};

std::string run_chain(const stub_program& stub, const olvane::lookup::printer_list& list,
                      std::chrono::milliseconds timeout, kavrone::error_t& status,
                      olvane::lookup::child_environment variables = {}) {
  auto printers = std::make_shared<const olvane::lookup::printer_list>(list);
  bool done = false;
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  olvane::lookup::run_children(
      stub.path, timeout, printers->begin(), printers,
      [&](kavrone::error_t s) {
        status = s;
        done = true;
      },
      std::move(variables));
  EXPECT_TRUE(kavrone::test::pump_until([&] { return done; }, std::chrono::seconds(120)));
  return testing::internal::GetCapturedStdout();
}

TEST(LookupChain, RelaysEachChildsValuesBeforeTheNextStarts) {
  // Each child checks that no other is running, writes its arguments as JSON in pieces (one
  // value split over writes, then a second value), and fails with 3.
  stub_program stub(
      "dir=$(dirname \"$0\")\n"
      "mkdir \"$dir/running\" 2>/dev/null || echo '{\"overlap\":true}'\n"
      "printf '{\"printer\":\"%s\",' \"$2\"\n"
      "m=$(printf %s \"$7\" | sed 's/\"/\\\\\"/g')\n"
      "printf '\"connection\":\"%s\",\"args\":%s,\"markers\":\"%s\",\"record\":\"%s\"}' \"$3\" \"$#\" \"$m\" "
      "\"$LOOKUP_TEST_RECORD\"\n"
      "printf ' [1,2]\\n'\n"
      "rmdir \"$dir/running\"\n"
      "exit 3\n");
  const olvane::lookup::printer_list list = {
      {kavrone::uri("ipp://localhost/printers/a"), kavrone::uri("net://127.0.0.1")},
      {kavrone::uri("ipp://localhost/printers/b"), kavrone::uri("usb", "", 0)},
      {kavrone::uri("ipp://localhost/printers/c"), kavrone::uri("nul", "", 0)},
  };
  kavrone::error_t status = kavrone::error_t::internal_error;
  // Each child's environment carries what the caller gives for its own printer.
  const std::string out = run_chain(stub, list, std::chrono::seconds(60), status, [](const kavrone::uri& printer) {
    return olvane::lookup::environment{{"LOOKUP_TEST_RECORD", "for " + printer.path}};
  });
  EXPECT_EQ(status, kavrone::error_t::ok);
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 6u) << out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const kavrone::any value = kavrone::json::inflate(lines[2 * i]);
    EXPECT_EQ(value["printer"].to_string(), list[i].first.to_string());
    EXPECT_EQ(value["connection"].to_string(), list[i].second.to_string());
    EXPECT_EQ(value["args"].to_int64(), 7);
    // Without markers of its own the parent gives exactly two double quotes.
    EXPECT_EQ(value["markers"].to_string(), "\"\"");
    EXPECT_EQ(value["record"].to_string(), "for " + list[i].first.path);
    EXPECT_EQ(lines[2 * i + 1], "[1,2]");
  }
}

TEST(LookupChain, EmptyListAndHungOrMissingChildren) {
  kavrone::error_t status = kavrone::error_t::internal_error;
  stub_program idle("exit 0\n");
  EXPECT_EQ(run_chain(idle, {}, std::chrono::seconds(60), status), "");
  EXPECT_EQ(status, kavrone::error_t::ok);

  // The first child never ends: it is killed at the time-out and the second still runs. The
  // time-out holds for the second as well, so it is far beyond what a shell takes to echo.
  stub_program hangs(
      "case \"$2\" in *hang) exec sleep 100000;; esac\n"
      "echo '{\"after\":1}'\n");
  const olvane::lookup::printer_list list = {
      {kavrone::uri("ipp://localhost/printers/hang"), kavrone::uri("usb", "", 0)},
      {kavrone::uri("ipp://localhost/printers/next"), kavrone::uri("usb", "", 0)},
  };
  status = kavrone::error_t::internal_error;
  EXPECT_EQ(run_chain(hangs, list, std::chrono::seconds(10), status), "{\"after\":1}\n");
  EXPECT_EQ(status, kavrone::error_t::ok);

  // A program that cannot start costs its line and nothing else.
  stub_program gone("");
  const std::string missing_path = gone.path + "-missing";
  stub_program* fake = &gone;
  fake->path = missing_path;
  status = kavrone::error_t::internal_error;
  EXPECT_EQ(run_chain(*fake, list, std::chrono::seconds(60), status), "");
  EXPECT_EQ(status, kavrone::error_t::ok);
}

}  // namespace
