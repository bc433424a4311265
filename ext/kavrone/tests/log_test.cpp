/*
 * Exercises the logging facility from statement to output: which statements the level, markers and
 * throttle admit, how a line is put together and escaped, and how it reaches sinks and standard
 * error. The facility's state is shared by the whole process, so the two fixtures set it up before
 * each test and undo it afterwards, and tests that need a process where init has not run, or one
 * that ends, use death tests. One fixture records lines through a sink, while the other replaces
 * standard error with a socket to see the separate writes. Pure text functions and the token
 * bucket are tested without a fixture, the latter with a clock moved by hand.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/crash.h"
#include "kavrone/error.h"
#include "kavrone/json.h"
#include "kavrone/log.h"
#include "kavrone/log_categories.h"
#include "kavrone/runloop.h"
#include "../src/klog_internal.h"

namespace {

namespace klog = kavrone::log;
namespace cat = kavrone::log::categories;

// One line as a sink received it; the text begins with the padded level label and has no closing
// line feed.
struct captured {
  klog::level_t level;
  std::string text;
};

// Every test starts from a known facility: initialised, level INFO, no throttling, no
// other sinks, every marker off, and one sink that records what reaches it.
class Log : public ::testing::Test {
protected:
  void SetUp() override {
    klog::init("olvane-test");
    klog::set_level(klog::info);
    klog::set_throttle_rate(0);
    klog::marker::root().set_enabled(false);
    // The sink holds a pointer to the fixture, so it must be removed before the fixture is
    // destroyed. TearDown does that.
    klog::add_sink("capture", [this](klog::level_t level, const std::string& text) {
      lines.push_back({level, text});
    });
  }
  // The sinks capture the fixture or locals of a test body by reference, and the registry outlives
  // both, so a sink left behind would write through dangling references on the next line logged.
  // Removing a name that was not registered does nothing, which lets one TearDown serve all the
  // tests here. The level is not restored because SetUp sets it again.
  void TearDown() override {
    klog::remove_sink("capture");
    klog::remove_sink("nested");
    klog::remove_sink("other");
    klog::set_throttle_rate(100);
    klog::set_remote_uri("");
  }

  std::vector<captured> lines;
};

TEST_F(Log, LineLayout) {
  // The statement must stay on the line directly below, since the expected number is taken from
  // here.
  const int line = __LINE__ + 1;
  KLOG_WARNING("hello % and %%", 42);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, klog::warning);
  // The label is right-aligned to ten characters, hence three blanks before WARNING. Group 1 is
  // the process id and group 4 the source line; group 5 admits both the GCC and the clang spelling
  // of an anonymous namespace. The %% of the format comes out as a single %.
  const std::regex layout(
      "   WARNING ([0-9]+) (Sun|Mon|Tue|Wed|Thu|Fri|Sat) "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4} "
      "log_test\\.cpp:([0-9]+) (\\{anonymous\\}|\\(anonymous namespace\\))::Log_LineLayout_Test::TestBody hello 42 and "
      "%");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0].text, m, layout)) << lines[0].text;
  EXPECT_EQ(std::stoull(m[1]), klog::process_identity().pid);
  EXPECT_EQ(std::stoi(m[4]), line);
}

// With no message the line ends in the blank that follows the function name, so code that splits
// lines at that blank finds it here too.
TEST_F(Log, EmptyMessageKeepsTheBlankAfterTheFunction) {
  KLOG_INFO("");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text.back(), ' ');
  EXPECT_NE(lines[0].text.find("TestBody "), std::string::npos);
}

TEST_F(Log, LevelsAdmitStatementsAtOrBelowThem) {
  int evaluated = 0;
  // Each evaluation of an argument is counted, so a macro that computed arguments before checking
  // the level would show up as too high a count.
  auto arg = [&evaluated] { return ++evaluated; };
  struct row {
    std::int32_t current;
    std::vector<klog::level_t> written;
  };
  // The level is a plain number compared with each statement's own, so values between or below the
  // named levels are valid. At 10, for example, error, warning, info and verbose pass while
  // voluminous and debug do not, so four lines arrive and evaluated ends at 4. Zero and negative
  // values admit nothing.
  const row rows[] = {
      {0, {}},
      {-5, {}},
      {1, {klog::error}},
      {2, {klog::error, klog::warning}},
      {3, {klog::error, klog::warning, klog::info}},
      {10, {klog::error, klog::warning, klog::info, klog::verbose}},
      {30, {klog::error, klog::warning, klog::info, klog::verbose, klog::voluminous, klog::debug}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.current);
    lines.clear();
    evaluated = 0;
    klog::set_level(r.current);
    KLOG_ERROR("%", arg());
    KLOG_WARNING("%", arg());
    KLOG_INFO("%", arg());
    KLOG_VERBOSE("%", arg());
    KLOG_VOLUMINOUS("%", arg());
    KLOG_DEBUG("%", arg());
    std::vector<klog::level_t> written;
    for (const auto& l : lines) written.push_back(l.level);
    EXPECT_EQ(written, r.written);
    // A refused statement evaluates none of its arguments.
    EXPECT_EQ(evaluated, static_cast<int>(r.written.size()));
  }
}

// A category statement is written as INFO and needs both conditions: first the marker is off at
// level INFO, then the marker is on at level WARNING, and only with both satisfied does a line
// appear. The counter is incremented in the two refused statements alone, so it must still be 0 at
// the end.
TEST_F(Log, CategoryStatementsNeedTheirMarkerAndLevelInfo) {
  int evaluated = 0;
  KLOG_CAT(cat::socket_ip_tcp_send, "%", ++evaluated);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(evaluated, 0);

  cat::socket_ip_tcp_send.set_enabled(true);
  klog::set_level(klog::warning);
  KLOG_CAT(cat::socket_ip_tcp_send, "%", ++evaluated);
  EXPECT_TRUE(lines.empty());

  klog::set_level(klog::info);
  KLOG_CAT(cat::socket_ip_tcp_send, "sent %", 3);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, klog::info);
  EXPECT_EQ(lines[0].text.rfind("      INFO ", 0), 0u);
  EXPECT_EQ(evaluated, 0);
}

TEST_F(Log, MarkerOptionsSwitchSubtrees) {
  EXPECT_EQ(cat::socket_ip_tcp_send.full_name(), "kavrone.socket.ip.tcp.send");
  EXPECT_EQ(klog::marker::root().full_name(), "");
  EXPECT_EQ(klog::marker::root().name(), "_root");

  klog::options opts;
  // Empty entries between commas are skipped. Were one taken as the root, the markers outside
  // kavrone.socket checked below would be on as well.
  opts.markers = ",,kavrone.socket,,";
  klog::apply_marker_options(opts);
  for (auto* m : {&cat::socket, &cat::socket_filter, &cat::socket_ip_tcp, &cat::socket_ip_udp_recv}) {
    EXPECT_TRUE(m->enabled()) << m->full_name();
  }
  for (auto* m : {&cat::runtime, &cat::arp, &cat::connection_rpc_json}) {
    EXPECT_FALSE(m->enabled()) << m->full_name();
  }

  // Named in both: unset is applied last.
  opts.markers = "kavrone.proxy";
  // Options add to the present state instead of replacing it: kavrone.socket is still on from the
  // first call, so taking away kavrone.socket.ip turns off the tcp.send marker below it and leaves
  // socket_filter on.
  opts.unset_markers = "kavrone.proxy.socks,kavrone.socket.ip";
  klog::apply_marker_options(opts);
  EXPECT_TRUE(cat::proxy_http.enabled());
  EXPECT_FALSE(cat::proxy_socks.enabled());
  EXPECT_FALSE(cat::socket_ip_tcp_send.enabled());
  EXPECT_TRUE(cat::socket_filter.enabled());
}

// Empty path components are dropped, so "no.such..path" and the list with two empty strings lead
// to the same marker object, which the address comparison proves. A path made only of dots has no
// components left and therefore names the root, whose switch reaches the markers already declared
// below it.
TEST_F(Log, MarkerPathsNooneDeclaredAreCreatedAndDotsNameTheRoot) {
  klog::options opts;
  opts.markers = "no.such..path";
  klog::apply_marker_options(opts);
  auto& created = klog::marker::root().find_or_create({"no", "such", "path"});
  EXPECT_TRUE(created.enabled());
  EXPECT_EQ(created.full_name(), "no.such.path");
  EXPECT_EQ(&created, &klog::marker::root().find_or_create({"", "no", "such", "", "path"}));

  opts.markers = "...";
  klog::apply_marker_options(opts);
  EXPECT_TRUE(klog::marker::root().enabled());
  EXPECT_TRUE(cat::socket_ip_tcp_accept.enabled());
  EXPECT_TRUE(cat::websocket.enabled());
}

TEST_F(Log, ApplyOptionsSetsLevelAndThrottle) {
  klog::options opts;
  opts.level = 30;
  opts.throttle = 7;
  klog::apply_options(opts);
  EXPECT_EQ(klog::level(), 30);
  EXPECT_EQ(klog::throttle_rate(), 7);

  // Default options carry a level, 3, which is applied, but no throttle rate. The 7 set above
  // therefore survives, and TearDown puts the rate back to 100.
  klog::apply_options({});
  EXPECT_EQ(klog::level(), 3);
  EXPECT_EQ(klog::throttle_rate(), 7);  // absent: the rate stays
}

// Labels are padded on the left to ten characters and followed by one blank, so VOLUMINOUS gets no
// padding and INFO gets six blanks. A number that is not a named level, such as 4 or 0, gives an
// empty string and not an unlabelled line.
TEST(LogText, LevelLine) {
  EXPECT_EQ(klog::level_line(klog::voluminous, "x"), "VOLUMINOUS x");
  EXPECT_EQ(klog::level_line(klog::info, "x"), "      INFO x");
  EXPECT_EQ(klog::level_line(klog::error, ""), "     ERROR ");
  EXPECT_EQ(klog::level_line(klog::debug, "x"), "     DEBUG x");
  EXPECT_EQ(klog::level_line(4, "x"), "");
  EXPECT_EQ(klog::level_line(0, "x"), "");
}

// Both slash and backslash separate, and the text after the last one is returned. A separator at
// position 0 does not count, so "/klog.cpp" stays whole, while a trailing one leaves an empty
// name.
TEST(LogText, FileBasename) {
  const std::pair<const char*, const char*> cases[] = {
      {"klog.cpp", "klog.cpp"},
      {"/klog.cpp", "/klog.cpp"},  // the only separator is the first character
      {"\\klog.cpp", "\\klog.cpp"},
      {"src/linux/klog_linux.cpp", "klog_linux.cpp"},
      {"C:\\src\\klog.cpp", "klog.cpp"},
      {"src/", ""},
      {"", ""},
  };
  for (const auto& [path, base] : cases) EXPECT_EQ(klog::file_basename(path), base) << path;
}

// The compiler's signature is reduced to the qualified name by dropping the return type, the
// parameters and any trailing template list. The cases cover what misleads a simple search: blanks
// and brackets inside a return type, the angle brackets of operator<< and operator>, and the first
// parentheses of operator(), which belong to the name. A lambda is reported as the function around
// it, and text without parentheses yields its last word.
TEST(LogText, FunctionName) {
  const std::pair<const char*, const char*> cases[] = {
      {"int main()", "main"},
      {"void kavrone::log::write(int32_t, std::ostringstream&)", "kavrone::log::write"},
      {"static kavrone::log::marker& kavrone::log::marker::root()", "kavrone::log::marker::root"},
      {"std::vector<std::pair<int, int> > ns::f(T) [with T = int]", "ns::f"},
      {"void ns::box<T>::put(const T&) [with T = std::map<int, int>]", "ns::box<T>::put"},
      {"auto ns::callback::operator()(int) const", "ns::callback::operator()"},
      {"ns::worker::worker(int)", "ns::worker::worker"},
      {"no parentheses", "parentheses"},
      {"std::ostream& kavrone::operator<<(std::ostream&, const kavrone::any&)", "kavrone::operator<<"},
      {"bool ns::operator>(const a&, const b&)", "ns::operator>"},
      {"int ns::f()::<lambda(int)>::operator()(int) const", "ns::f"},
      // clang's spelling of anonymous namespaces and lambdas
      {"virtual void (anonymous namespace)::Log_Test::TestBody()", "(anonymous namespace)::Log_Test::TestBody"},
      {"auto (anonymous namespace)::f()::(lambda at x.cpp:3:4)::operator()() const", "(anonymous namespace)::f"},
  };
  for (const auto& [pretty, name] : cases) EXPECT_EQ(klog::function_name(pretty), name) << pretty;
}

TEST(LogText, TimeHasAsctimeLayoutInEnglish) {
  // The expected strings are in UTC, so the zone is fixed first; tzset makes the C library take up
  // the changed variable.
  setenv("TZ", "UTC", 1);
  tzset();
  using namespace std::chrono;
  // The added 999 milliseconds check that fractions are cut off, not rounded: 09:05:01.999 must
  // still print as 09:05:01. A one-digit day is padded with a blank, which keeps the length at 24
  // characters.
  const auto at = [](int y, unsigned m, unsigned d, int h, int min, int s) {
    return system_clock::time_point(sys_days(year(y) / month(m) / day(d))) + hours(h) + minutes(min) + seconds(s) +
           milliseconds(999);
  };
  EXPECT_EQ(klog::format_time(at(2026, 12, 13, 9, 5, 1)), "Sun Dec 13 09:05:01 2026");
  EXPECT_EQ(klog::format_time(at(2027, 1, 4, 23, 59, 59)), "Mon Jan  4 23:59:59 2027");
  EXPECT_EQ(klog::format_time(at(1970, 1, 1, 0, 0, 0)).size(), 24u);
}

// Writes its text in two pieces, the way an inserter built from several insertions does.
struct two_pieces {
  std::string first, second;
};
std::ostream& operator<<(std::ostream& os, const two_pieces& p) { return os << p.first << p.second; }

std::string escaped(std::string_view text, bool json = false) {
  std::ostringstream os;
  klog::write_escaped(os, text, json);
  return os.str();
}

TEST(LogText, EscapingOfValues) {
  using namespace std::string_literals;
  // Printable UTF-8 passes, while control characters, the Unicode line and paragraph separators
  // and malformed bytes are written as \x escapes byte by byte. After a broken sequence scanning
  // resumes at the next byte, so the parenthesis after a lone \xc3 is kept. The s suffix on the
  // text with a nul is needed because a plain literal would end there.
  const std::pair<std::string, std::string> text_cases[] = {
      {"plain text, 100% ascii", "plain text, 100% ascii"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"back\\slash \\n", "back\\\\slash \\\\n"},  // so that an escape and its text differ
      {"\x1b[2K\x07\x7f", "\\x1b[2K\\x07\\x7f"},
      {"nul\0end"s, "nul\\x00end"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},  // kept
      {"nel\xc2\x85 csi\xc2\x9b ls\xe2\x80\xa8 ps\xe2\x80\xa9", "nel\\xc2\\x85 csi\\xc2\\x9b ls\\xe2\\x80\\xa8 ps\\xe2\\x80\\xa9"},
      {"\xff\xc3(\xe2\x82", "\\xff\\xc3(\\xe2\\x82"},      // stray, cut short, unfinished at the end
      {"\xc0\xaf\xed\xa0\x80", "\\xc0\\xaf\\xed\\xa0\\x80"},  // overlong, surrogate
  };
  for (const auto& [in, out] : text_cases) EXPECT_EQ(escaped(in), out) << in;

  // The pretty JSON of a container: its line feeds and its own escapes stay.
  EXPECT_EQ(escaped("{\n    \"k\": \"a\\n\"\n}", true), "{\n    \"k\": \"a\\n\"\n}");
  EXPECT_EQ(escaped("\"\r\x1b\x7f\xc2\x85\xe2\x80\xa8\"", true), "\"\\u000d\\u001b\\u007f\\u0085\\u2028\"");
}

// Whether a piece of a sink's text, after a line break, would pass for a line of its own:
// the console's and registered sinks' level label, or the system log's "<pid> <weekday>".
bool looks_like_a_line(const std::string& piece) {
  // The first alternative matches a level word after optional blanks, the second a number followed
  // by a capitalised three-letter word. Both are anchored to the start, so the same text further
  // inside a piece does not count.
  static const std::regex start("^ *(ERROR|WARNING|INFO|VERBOSE|VOLUMINOUS|DEBUG)( |$)|^ *[0-9]+ [A-Z][a-z][a-z] ");
  return std::regex_search(piece, start);
}

// Checks text as sinks received it: `lines` lines that look like log lines, `breaks` line
// feeds in all, and no other control character.
void expect_lines(const std::string& text, std::size_t lines, std::size_t breaks) {
  std::size_t seen = 0, starts = 0;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '\n') ++seen;
    else EXPECT_FALSE(b < 0x20 || b == 0x7f) << "raw control byte " << int(b) << " in " << text;
  }
  // Each round tests the text from one line start onwards, then moves just past the next feed.
  // After a final feed, the position equals the size and the last piece is empty, which substr
  // allows.
  for (std::size_t pos = 0; pos != std::string::npos;) {
    starts += looks_like_a_line(text.substr(pos)) ? 1 : 0;
    pos = text.find('\n', pos);
    if (pos != std::string::npos) ++pos;
  }
  EXPECT_EQ(seen, breaks) << text;
  EXPECT_EQ(starts, lines) << text;
}

TEST_F(Log, ValuesFromOutsideCannotForgeLines) {
  using namespace std::string_literals;
  // This has the full shape of a genuine line, so if any line break before it came through raw,
  // expect_lines would count one start too many.
  const std::string forged = "     ERROR 4242 Sun Dec 13 09:05:01 2026 kany_patch.cpp:1 kavrone::any::apply forged";
  ::testing::internal::CaptureStderr();
  KLOG_WARNING("text %", "\n" + forged);
  KLOG_WARNING("cr %", "progress\r" + forged);
  KLOG_WARNING("esc %", "\x1b[2K\x1b[1G" + forged);
  KLOG_WARNING("nul %", "cut\0\n"s + forged);
  KLOG_WARNING("nel %", "\xc2\x85" + forged);
  KLOG_WARNING("char %", '\n');
  KLOG_WARNING("list %", std::vector<std::string>{"a", "\n" + forged});
  KLOG_WARNING("scalar %", kavrone::any("\n" + forged));
  // Inside a container the JSON writer escapes: keys as well as values.
  KLOG_WARNING("object %", kavrone::any{{"\n" + forged, "\r\n" + forged}});
  // A patch record from outside whose "op" carries a forged line.
  kavrone::any document = kavrone::any::object();
  // The tenth line comes from apply itself, which logs the invalid op; the nine others are the
  // statements above.
  EXPECT_TRUE(document.apply(kavrone::any{{"op", "\n" + forged}, {"path", "/a"}, {"value", 1}}));
  const std::string err = ::testing::internal::GetCapturedStderr();

  ASSERT_EQ(lines.size(), 10u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string& text = lines[i].text;
    // The object's pretty JSON keeps its layout: three lines and the writer's final feed.
    expect_lines(text, 1, text.find("object ") != std::string::npos ? 3 : 0);
  }
  EXPECT_NE(lines[0].text.find("text \\n     ERROR 4242"), std::string::npos) << lines[0].text;
  EXPECT_NE(lines[3].text.find("nul cut\\x00\\n"), std::string::npos) << lines[3].text;
  EXPECT_TRUE(lines[9].text.ends_with("op is not valid (\\n" + forged + ")")) << lines[9].text;

  // Standard error: one line per statement, and the object's three line feeds.
  expect_lines(err, 10, 13);
}

// Only values are escaped: line feeds in the format string are the program's own and stay. The
// format supplies two feeds, so a count above 3 shows that the nested JSON kept at least two of
// its own.
TEST_F(Log, LineFeedsOfTheFormatAndOfJsonKeepTheirLayout) {
  const kavrone::any value{{"k", kavrone::any{1, 2}}};
  KLOG_INFO("first\nsecond %\nthird", value);
  ASSERT_EQ(lines.size(), 1u);
  const std::string& text = lines[0].text;
  EXPECT_TRUE(text.ends_with(" first\nsecond " + kavrone::json::log_text(value) + "\nthird")) << text;
  EXPECT_GT(std::count(text.begin(), text.end(), '\n'), 3);
}

// Each value reaches the stream in two insertions that divide a UTF-8 character. The escaper has
// to carry the unfinished bytes over: judged piece by piece, both halves would look malformed, and
// the second value, a valid euro sign, would be escaped instead of kept.
TEST_F(Log, ACharacterSplitBetweenWritesIsJudgedWhole) {
  KLOG_INFO("%|%", two_pieces{"x\xc2", "\x85y"}, two_pieces{"\xe2\x82", "\xac"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].text.ends_with(" x\\xc2\\x85y|\xe2\x82\xac")) << lines[0].text;
}

// Several threads log, category statements included, while another changes the level,
// the markers and the sinks. Run under ThreadSanitizer, this shows that the facility's
// state is guarded.
TEST_F(Log, LoggingFromSeveralThreads) {
  std::atomic<int> received{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        KLOG_INFO("thread % line %", t, i);
        KLOG_CAT(cat::socket_ip_tcp_send, "thread % sent %", t, i);
      }
    });
  }
  std::thread changer([&] {
    for (int i = 0; !done.load(); ++i) {
      // Both levels admit INFO, so the 600 plain lines are certain to arrive. The marker goes on
      // and off, so between none and all of the 600 category lines join them, hence the bounds 600
      // and 1200.
      klog::set_level(i % 2 ? klog::info : klog::verbose);
      klog::enable_markers("kavrone.socket", i % 3 == 0);
      if (i % 2) klog::add_sink("other", [&](klog::level_t, const std::string&) { ++received; });
      else klog::remove_sink("other");
    }
  });
  // The writers finish first so that the changes go on for as long as lines are being logged, and
  // the changer is joined before lines is read. The capture sink appends to that vector without a
  // lock of its own, so the test depends on the facility not running it from two threads at once.
  for (auto& w : writers) w.join();
  done.store(true);
  changer.join();
  EXPECT_GE(lines.size(), 600u);
  EXPECT_LE(lines.size(), 1200u);
}

TEST_F(Log, FormatFailureIsReportedAndWritesNothing) {
  // Without extra there are fewer arguments than placeholders, with it more. Either mismatch
  // leaves no line at the sinks, only the report on standard error with function and source line.
  for (int extra : {0, 1}) {
    ::testing::internal::CaptureStderr();
    int line = 0;
    if (extra) {
      line = __LINE__ + 1;
      KLOG_INFO("no placeholder", 1);
    } else {
      line = __LINE__ + 1;
      KLOG_ERROR("one % two %", 1);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "logging exception at " + klog::function_name(__PRETTY_FUNCTION__) + ":" + std::to_string(line) + "\n");
    EXPECT_TRUE(err.find("::Log_FormatFailureIsReportedAndWritesNothing_Test::TestBody:") != std::string::npos);
  }
  EXPECT_TRUE(lines.empty());
}

// The warm-up of a process made ahead of its work puts a line together and writes none of it.
TEST_F(Log, WarmUpWritesNothing) {
  const std::uint64_t counted = klog::thread_line_count();
  ::testing::internal::CaptureStderr();
  klog::warm_up();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(klog::thread_line_count(), counted);
}

TEST_F(Log, SinksSkipTheirOwnNestedLines) {
  std::vector<std::string> nested_saw, other_saw;
  // A sink that logs would call itself without end if it were not skipped for its own nested
  // lines. The size check limits it to one nested line, sent while "outer" is still being
  // delivered. That line goes through capture and other before "outer" moves on to other, which is
  // why other sees the two in reverse.
  klog::add_sink("nested", [&](klog::level_t, const std::string& text) {
    nested_saw.push_back(text);
    if (nested_saw.size() == 1) KLOG_INFO("from inside the sink");
  });
  klog::add_sink("other", [&](klog::level_t, const std::string& text) { other_saw.push_back(text); });
  KLOG_INFO("outer");
  ASSERT_EQ(nested_saw.size(), 1u);
  EXPECT_NE(nested_saw[0].find("outer"), std::string::npos);
  // Sinks are called in the order of their names: capture, nested, other.
  ASSERT_EQ(other_saw.size(), 2u);
  EXPECT_NE(other_saw[0].find("from inside the sink"), std::string::npos);
  EXPECT_NE(other_saw[1].find("outer"), std::string::npos);
  ASSERT_EQ(lines.size(), 2u);  // capture ran before nested, so it saw both lines

  KLOG_INFO("again");
  EXPECT_EQ(nested_saw.size(), 2u);  // re-enabled after its call
}

// Adding under a name already in use replaces the earlier sink, so each counter sees exactly one
// line, while the capture sink sees all three.
TEST_F(Log, SinksAreReplacedAndRemovedByName) {
  int first = 0, second = 0;
  klog::add_sink("other", [&](klog::level_t, const std::string&) { ++first; });
  KLOG_INFO("one");
  klog::add_sink("other", [&](klog::level_t, const std::string&) { ++second; });
  KLOG_INFO("two");
  klog::remove_sink("other");
  klog::remove_sink("never-added");
  KLOG_INFO("three");
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(lines.size(), 3u);
}

// A sink may change its own registration from inside its call, and the change takes effect from
// the next line. "one" runs both originals, adding 1; "two" runs only the replacement, adding 100.
// Had the replacement already run for "one", the sum would be 201.
TEST_F(Log, SinkThatReplacesOrRemovesItselfWhileRunning) {
  int calls = 0;
  klog::add_sink("nested", [&](klog::level_t, const std::string&) {
    ++calls;
    klog::remove_sink("nested");
  });
  klog::add_sink("other", [&](klog::level_t, const std::string&) {
    klog::add_sink("other", [&](klog::level_t, const std::string&) { calls += 100; });
  });
  KLOG_INFO("one");
  KLOG_INFO("two");
  EXPECT_EQ(calls, 101);
  EXPECT_EQ(lines.size(), 2u);
}

// An exception from a sink does not leave the logging statement. It is reported on standard error
// and the sink is dropped, so the second line no longer calls it, while the capture sink still
// gets both.
TEST_F(Log, ThrowingSinkIsDroppedAndTheStatementGoesOn) {
  int calls = 0;
  klog::add_sink("nested", [&](klog::level_t, const std::string&) {
    ++calls;
    throw std::runtime_error("sink failed");
  });
  ::testing::internal::CaptureStderr();
  KLOG_INFO("one");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("logging exception at"), std::string::npos);
  KLOG_INFO("two");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(lines.size(), 2u);
}

// When the condition fails, KCHECK logs its text and returns the given error from the enclosing
// function; otherwise execution goes on to ok.
kavrone::error_t checked(int value) {
  KCHECK(value > 0, kavrone::error_t::invalid_params);
  return kavrone::error_t::ok;
}

TEST_F(Log, ChecksLogTheConditionAndRecover) {
  EXPECT_EQ(checked(1), kavrone::error_t::ok);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(checked(0), kavrone::error_t::invalid_params);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, klog::error);
  EXPECT_NE(lines[0].text.find("::checked value > 0"), std::string::npos) << lines[0].text;

  // The level silences only the line. The check itself still fails and returns the error, so
  // control flow does not depend on the log settings.
  klog::set_level(0);
  EXPECT_EQ(checked(-1), kavrone::error_t::invalid_params);
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(Log, RemoteLinesIgnoreLevelAndMarkersAndNeedACollector) {
  klog::set_level(0);
  KLOG_REMOTE("dropped: % has no collector", "line");
  EXPECT_EQ(klog::remote_queue_size(), 0u);

  klog::set_remote_uri("wss://collector.invalid:4312/logger");
  KLOG_REMOTE("queued %", 1);
  EXPECT_EQ(klog::remote_queue_size(), 1u);
  // One line is already queued, so this loop tries to exceed the limit by 11. The queue stays at
  // the limit; the test does not fix which lines give way.
  for (std::size_t i = 0; i < klog::remote_queue_limit + 10; ++i) KLOG_REMOTE("queued %", i);
  EXPECT_EQ(klog::remote_queue_size(), klog::remote_queue_limit);
  EXPECT_TRUE(lines.empty());  // remote lines reach no local sink
}

// A line past the bound keeps its first bytes, never half a character, and says how many it
// left out; a line at the bound is whole. The prefix is measured on a line of the same
// statement with an empty value.
TEST_F(Log, LongLinesAreCutWithAMark) {
  // All lines must come from this one statement, because the prefix contains the function and
  // source line and its measured length is reused for every row.
  const auto say = [](const std::string& value) { KLOG_INFO("%", value); };
  say("");
  ASSERT_EQ(lines.size(), 1u);
  const std::size_t label = std::string("      INFO ").size();
  const std::size_t prefix = lines[0].text.size() - label;
  ASSERT_LT(prefix, klog::max_line_size);
  // The level label is left out of the bound, so the room for the value is the bound less the
  // prefix alone. With a bound of 1000 and a prefix of 120, for instance, 880 bytes of value would
  // fit.
  const std::size_t room = klog::max_line_size - prefix;
  const std::string x(room, 'x');
  const std::size_t huge = std::size_t{6} << 20;
  struct row {
    const char* name;
    std::string value;
    std::size_t kept;
    // In the three-byte row two bytes of the character would still fit, but it is dropped whole:
    // room - 2 bytes are kept and its 3 bytes plus the z make 4 cut. In the last row the character
    // ends exactly at the bound, so only the z goes.
    std::size_t cut;
  } rows[] = {
      {"short", "a short line", 12, 0},
      {"at the bound", x, room, 0},
      {"one byte past", x + "y", room, 1},
      {"megabytes", std::string(huge, 'z'), room, huge - room},
      {"two-byte character split", x.substr(1) + "\xc3\xa9zzz", room - 1, 5},
      {"three-byte character split after two", x.substr(2) + "\xe2\x82\xacz", room - 2, 4},
      {"four-byte character split after three", x.substr(3) + "\xf0\x9f\x98\x80", room - 3, 4},
      {"two-byte character whole at the bound", x.substr(2) + "\xc3\xa9z", room, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    lines.clear();
    say(r.value);
    ASSERT_EQ(lines.size(), 1u);
    const std::string mark = r.cut == 0 ? "" : "\xe2\x80\xa6 [cut: " + std::to_string(r.cut) + " bytes]";
    const std::string& text = lines[0].text;
    // The mark comes on top of the bound, so a cut line ends up longer than an uncut one at the
    // bound.
    EXPECT_EQ(text.size(), label + prefix + r.kept + mark.size());
    // A plain truth check with the last 40 bytes keeps a failure from printing the value of
    // several megabytes.
    EXPECT_TRUE(text.substr(label + prefix) == r.value.substr(0, r.kept) + mark) << text.substr(text.size() - 40);
  }
}

// The threadsafe style starts the test program anew for the child, so an init done by earlier
// tests does not carry over. The sink is registered before init and must see only the second line;
// the exit code carries that count back to the parent.
TEST(LogBeforeInit, LinesAreDropped) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process, in which init has not run yet.
  EXPECT_EXIT(
      {
        int seen = 0;
        klog::add_sink("capture", [&](klog::level_t, const std::string&) { ++seen; });
        KLOG_ERROR("before init");
        klog::init("olvane-test");
        KLOG_ERROR("after init");
        std::exit(seen == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "after init");
}

// A clock that the tests move by hand.
std::int64_t fake_now = 0;
// Time is in nanoseconds, as with the throttle's own monotonic clock.
std::int64_t fake_clock() { return fake_now; }

TEST(Throttle, TokenBucket) {
  fake_now = 1'000'000'000;
  klog::throttle t(100, 1, &fake_clock);
  int throttled = 0, unthrottled = 0;
  t.on_throttle = [&] { ++throttled; };
  t.on_unthrottle = [&] { ++unthrottled; };

  // The clock stands still, so nothing is refilled: the full bucket of 100 admits 100 of the 150
  // calls. The callback runs on the change from admitting to refusing, once and not for each of
  // the 50 refusals.
  int admitted = 0;
  for (int i = 0; i < 150; ++i) admitted += t.allow();
  EXPECT_EQ(admitted, 100);
  EXPECT_EQ(throttled, 1);

  // At 100 tokens a second, 9 ms bring 0.9 token, too little for a line. The fraction must survive
  // the refused call, because the next 2 ms bring it to 1.1, enough for one line. The 0.1 left
  // over then refuses the following call, which counts as a second throttling.
  fake_now += 9'000'000;  // 0.9 token
  EXPECT_FALSE(t.allow());
  fake_now += 2'000'000;  // 1.1 tokens
  EXPECT_TRUE(t.allow());
  EXPECT_EQ(unthrottled, 1);
  EXPECT_FALSE(t.allow());
  EXPECT_EQ(throttled, 2);

  // Sixty seconds would bring 6000 tokens, but the bucket holds no more than 100.
  fake_now += 60'000'000'000;  // a long pause refills to the burst size only
  admitted = 0;
  for (int i = 0; i < 150; ++i) admitted += t.allow();
  EXPECT_EQ(admitted, 100);
}

TEST(Throttle, ZeroAdmitsAllNegativeAdmitsNothing) {
  fake_now = 0;
  int throttled = 0;
  klog::throttle off(0, 1, &fake_clock);
  off.on_throttle = [&] { ++throttled; };
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(off.allow());
  EXPECT_EQ(throttled, 0);

  // A negative rate never refills, even though a second passes before each call, and the callback
  // still runs only on the first refusal.
  klog::throttle never(-1, 1, &fake_clock);
  never.on_throttle = [&] { ++throttled; };
  for (int i = 0; i < 10; ++i) {
    fake_now += 1'000'000'000;
    ASSERT_FALSE(never.allow());
  }
  EXPECT_EQ(throttled, 1);
}

TEST_F(Log, BurstIsThrottledOnConsoleAndSinksWithOneNotice) {
  auto& t = klog::console_throttle();
  // The bucket was last filled by the real clock, so the hand-moved one starts ahead of it; time
  // must not appear to run backwards. From then on it stands still, and no token arrives during
  // the burst.
  fake_now = klog::throttle::monotonic_ns() + 10'000'000'000;  // a full bucket
  t.set_clock(&fake_clock);
  t.set_rate(100);
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 150; ++i) KLOG_INFO("burst %", i);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The console throttle is shared by the whole process, so the real clock has to return before
  // other tests log.
  t.set_clock(&klog::throttle::monotonic_ns);

  EXPECT_EQ(lines.size(), 100u);
  std::size_t notices = 0, console = 0;
  for (std::size_t pos = 0; (pos = err.find('\n', pos)) != std::string::npos; ++pos) ++console;
  for (std::size_t pos = 0; (pos = err.find("throttling logs", pos)) != std::string::npos; ++pos) ++notices;
  EXPECT_EQ(notices, 1u);
  // The 100 admitted lines and the one throttling notice make 101. The notice goes to the console
  // only, as the sink still counts 100.
  EXPECT_EQ(console, 101u);
  EXPECT_NE(err.find("   WARNING " + std::to_string(klog::process_identity().pid)), std::string::npos);
}

// --- holding standard error's lines --------------------------------------------------------

// Standard error is one end of a datagram pair while a test runs, so that each write the
// facility makes arrives as a datagram of its own; no sink is registered.
class ConsoleHolding : public ::testing::Test {
protected:
  void SetUp() override {
    klog::init("olvane-test");
    klog::set_level(klog::info);
    klog::set_throttle_rate(0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair_), 0);
    // Whatever stdio has buffered goes out before the descriptor is replaced, or it would turn up
    // later among the captured datagrams. The original is kept in saved_ for TearDown.
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ASSERT_EQ(::dup2(pair_[0], STDERR_FILENO), STDERR_FILENO);
    klog::set_console_holding(true);
  }
  void TearDown() override {
    klog::set_console_holding(false);
    klog::remove_sink("watch");
    klog::set_throttle_rate(100);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(pair_[0]);
    ::close(pair_[1]);
  }

  // The writes that arrived since the last call, each as it was made.
  std::vector<std::string> writes() {
    std::vector<std::string> out;
    std::string buffer(64 * 1024, '\0');
    // Each recv takes exactly one datagram, which preserves the boundaries between writes.
    // MSG_DONTWAIT makes it return -1 once none are left, ending the loop instead of blocking.
    for (ssize_t n; (n = ::recv(pair_[1], buffer.data(), buffer.size(), MSG_DONTWAIT)) >= 0;)
      out.emplace_back(buffer.data(), static_cast<std::size_t>(n));
    return out;
  }
  // The messages of the lines in `text`, which must be whole lines.
  static std::vector<std::string> messages(const std::string& text) {
    std::vector<std::string> out;
    EXPECT_TRUE(text.empty() || text.back() == '\n') << text;
    std::istringstream in(text);
    // The message is taken to be whatever follows the last blank, so tests using this helper log
    // messages without blanks; "a b" would come back as "b".
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.rfind(' ') + 1));
    return out;
  }

  int pair_[2] = {-1, -1};
  int saved_ = -1;
};

// A hold collects lines in memory, and the release sends them in a single write, as the one
// datagram with both messages shows. Once released, a line is written at once again.
TEST_F(ConsoleHolding, HeldLinesWaitForTheReleaseAndKeepTheirOrder) {
  klog::hold_console();
  EXPECT_TRUE(klog::console_held());
  KLOG_INFO("first");
  KLOG_INFO("second");
  EXPECT_TRUE(writes().empty());
  klog::release_console();
  EXPECT_FALSE(klog::console_held());
  auto w = writes();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(messages(w[0]), (std::vector<std::string>{"first", "second"}));
  KLOG_INFO("third");
  w = writes();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(messages(w[0]), std::vector<std::string>{"third"});
}

TEST_F(ConsoleHolding, EachWriteIsWholeLinesThatAPipeTakesAtOnce) {
  klog::hold_console();
  std::vector<std::string> logged;
  // Together the 61 lines exceed what one write may carry, so they have to be divided at line
  // ends. The long line in the middle checks that those held before it go out first, as the final
  // comparison includes the order.
  for (int i = 0; i < 60; ++i) {
    logged.push_back("line" + std::to_string(i) + std::string(100, 'x'));
    KLOG_INFO("%", logged.back());
    // A line longer than the atomic write goes alone, after what was held before it.
    if (i == 30) {
      logged.push_back(std::string(5000, 'y'));
      KLOG_INFO("%", logged.back());
    }
  }
  klog::release_console();
  const auto w = writes();
  EXPECT_LT(w.size(), 10u);
  std::vector<std::string> seen;
  for (const std::string& piece : w) {
    const auto lines = messages(piece);
    EXPECT_TRUE(piece.size() <= 4096 || lines.size() == 1) << piece.size();
    seen.insert(seen.end(), lines.begin(), lines.end());
  }
  EXPECT_EQ(seen, logged);
}

TEST_F(ConsoleHolding, NothingElseOvertakesTheHeldLines) {
  klog::hold_console();
  // What the process sends out flushes first.
  KLOG_INFO("before-a-send");
  klog::flush_console();
  auto w = writes();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(messages(w[0]), std::vector<std::string>{"before-a-send"});
  // Another thread's line is written at once, after the held ones.
  KLOG_INFO("held");
  // The join guarantees that the other thread's line has been written before the datagrams are
  // read.
  std::thread([] { KLOG_INFO("other-thread"); }).join();
  w = writes();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(messages(w[0]), std::vector<std::string>{"held"});
  EXPECT_EQ(messages(w[1]), std::vector<std::string>{"other-thread"});
  // So is every line while a sink is registered: the sink may send it out.
  std::vector<std::string> sunk;
  klog::add_sink("watch", [&](klog::level_t, const std::string& text) { sunk.push_back(text); });
  KLOG_INFO("watched");
  w = writes();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(messages(w[0]), std::vector<std::string>{"watched"});
  EXPECT_EQ(sunk.size(), 1u);
}

// The test never calls hold_console: the loop holds the console during its turn and releases it at
// the end. The second block reads the socket while the turn is running and must find nothing, and
// afterwards both lines arrive in one write.
TEST_F(ConsoleHolding, TheRunLoopWritesATurnsLinesBeforeItWaits) {
  auto& loop = kavrone::runloop::shared();
  std::vector<std::string> during;
  loop.dispatch([] { KLOG_INFO("one"); });
  loop.dispatch([&] {
    KLOG_INFO("two");
    during = writes();
  });
  loop.run(kavrone::runloop::nowait);
  EXPECT_TRUE(during.empty());
  const auto w = writes();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(messages(w[0]), (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(klog::console_held());
}

TEST(ConsoleHoldingEnd, HeldLinesAreWrittenAtTheExitAndOnAFatalSignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The hold is deliberately never released, so the text can reach standard error only if the end
  // of the process writes it.
  const auto hold_and_log = [](const char* text) {
    klog::init("olvane-test");
    klog::set_console_holding(true);
    klog::hold_console();
    KLOG_INFO("%", text);
  };
  EXPECT_EXIT(
      {
        hold_and_log("said-before-the-exit");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "said-before-the-exit");
  EXPECT_DEATH(
      {
        kavrone::crash::handle_fatal_signals();
        hold_and_log("said-before-the-crash");
        std::abort();
      },
      "said-before-the-crash");
}

}  // namespace
