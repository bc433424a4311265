/*
 * Tests how IPP messages are parsed, held and written. Most cases turn hex text into bytes, feed
 * them to a message whole or in pieces, write the message again and compare; a separate Python
 * reader and writer confirms selected results. Writing puts groups in tag order and attributes in
 * name order, so the output may differ from the input but must stay the same when parsed and
 * written once more. Further cases cover the order of calls to a document receiver, the limits on
 * bad input, and the lengths and bodies of responses. The installed receiver and the limits are
 * global, so tests that change them put them back.
 */
#include "libipp/message.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "peer_process.h"
#include "read_file.h"

namespace {

using ipp::value;
namespace tags = ipp::tags;

// Has to stay above peer_script, which is built from it: objects at namespace scope in one file
// are initialised in the order of their definitions.
const std::string data_dir = IPP_TEST_DATA;
// The independent RFC 8010 reader and writer (canonical order) the tests compare against.
const std::string peer_script = data_dir + "/../ipp_peer.py";

// Characters that are not hex digits are skipped, so the test data can be spaced by field. Digits
// pair up across the gaps, and a single digit left at the end is dropped.
std::string unhex(const std::string& hex) {
  std::string out;
  // -1 means that no first digit is waiting. Zero could not serve for that, as it is a valid
  // digit.
  int high = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;
    }
    if (high < 0) {
      high = v;
    } else {
      // For 4 then 7 this gives 4 * 16 + 7 = 71, the byte 0x47.
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

// Returns what the message writes, and through status how the writing went. A refused message
// gives an empty string, so tests of failure need the status too.
std::string encoded(const ipp::message& m, kavrone::error_t* status = nullptr) {
  std::string out;
  {
    // The inner scope ends the buffer's life before the string is returned, so bytes that it hands
    // over while being destroyed would still be included.
    ipp::writebuf buf([&out](const std::uint8_t* p, std::size_t n) {
      if (p) out.append(reinterpret_cast<const char*>(p), n);
      // Reporting the full count tells the buffer that everything was accepted, even for a call
      // with a null pointer, which appends nothing.
      return static_cast<std::int32_t>(n);
    });
    const auto s = m.write(buf);
    if (status) *status = s;
  }
  return out;
}

// Splits the body into pieces of the given size, the last one possibly shorter; 0 means one piece.
// An empty body leads to no on_body call at all.
void feed(ipp::message& m, const std::string& body, std::size_t piece = 0) {
  if (piece == 0) piece = body.size() ? body.size() : 1;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::string part = body.substr(at, piece);
    m.on_body(kavrone::buffer(part));
  }
}

// Completion is part of parsing here: input that stops inside the header or the attributes is
// reported as malformed only when the message is known to be over.
std::shared_ptr<ipp::message> parsed(const std::string& body, std::size_t piece = 0) {
  auto m = std::make_shared<ipp::message>();
  feed(*m, body, piece);
  m->on_message_complete();
  return m;
}

// What a receiver saw, in order: "begin", "data:<bytes>", "end".
class recorder : public ipp::document_receiver {
public:
  void* on_data_will_begin(ipp::message&) override {
    events.push_back("begin");
    // Returning a non-null context lets the end call tell the two cases apart: it gets this
    // pointer back if a document began, and null if none did.
    return this;
  }
  void on_data(ipp::message&, const std::uint8_t* bytes, std::size_t count, void* context) override {
    EXPECT_EQ(context, this);
    events.push_back("data:" + std::string(reinterpret_cast<const char*>(bytes), count));
  }
  void on_data_did_end(ipp::message& m, void* context) override {
    events.push_back(context ? "end" : "end-without-document");
    // Copied during the end call, to show that the reason is already available when the receiver
    // is told about the end.
    malformed = m.malformed_reason();
  }
  std::vector<std::string> events;
  std::string malformed;
};

// Installs a receiver for one test.
class installed {
public:
  // install_receiver hands back the receiver it replaces. Restoring that one on destruction lets
  // these scopes nest and clears the global even when an assertion leaves the test early.
  explicit installed(ipp::document_receiver* r) : previous_(ipp::install_receiver(r)) {}
  ~installed() { ipp::install_receiver(previous_); }

private:
  ipp::document_receiver* previous_;
};

// Version 0x0200, operation 0x000B and request id 1 fill the first eight bytes. Then 01 opens the
// operation group, 47 is the charset tag, 0x0012 announces the 18 bytes of the attribute name,
// 0005 the 5 bytes of utf-8, and 03 ends the attributes.
const std::string charset_request = "0200 000B 00000001 01 47 0012 617474726962757465732d63686172736574 0005 7574662d38 03";

TEST(ipp_message, parses_and_writes_back_a_request) {
  const auto m = parsed(unhex(charset_request));
  EXPECT_FALSE(m->malformed());
  EXPECT_EQ(m->version, 0x0200);
  EXPECT_EQ(m->op, 0x000B);
  EXPECT_EQ(m->request_id, 1U);
  const ipp::group_t operation(tags::operation_attributes, 0);
  EXPECT_EQ(ipp::as_string(m->attribute(operation, "attributes-charset")).get(), "utf-8");
  EXPECT_EQ(m->attributes().size(), 2U);  // the group marker and the attribute
  // With a single attribute there is nothing to sort or merge, so the bytes must come back
  // exactly.
  EXPECT_EQ(encoded(*m), unhex(charset_request));
}

TEST(ipp_message, departures_from_the_rfc_on_writing_back) {
  // Writing merges attributes of one name within a group, and the further values go out with a
  // name length of 0. In the second row b=1, a=5, b=2 becomes a=5 and then b with the values 1 and
  // 2. Groups are ordered by tag, but two groups with the same tag stay separate.
  const struct {
    const char* what;
    std::string in, out;
  } rows[] = {
      {"a repeated record merges", "01010000 00000001 01 2100016e 0004 00000001 2100016e 0004 00000002 03",
       "01010000 00000001 01 2100016e 0004 00000001 2100000004 00000002 03"},
      {"records apart merge", "01010000 00000001 01 21 0001 62 0004 00000001 21 0001 61 0001 05 21 0001 62 0004 00000002 03",
       "01010000 00000001 01 21 0001 61 0001 05 21 0001 62 0004 00000001 21 0000 0004 00000002 03"},
      {"sorted by name", "01010000 00000001 01 44 0001 62 0001 78 44 0001 61 0001 79 03",
       "01010000 00000001 01 44 0001 61 0001 79 44 0001 62 0001 78 03"},
      {"groups of one tag stay apart", "01010000 00000001 02 21 0001 61 0004 00000001 02 21 0001 61 0004 00000002 03",
       "01010000 00000001 02 21 0001 61 0004 00000001 02 21 0001 61 0004 00000002 03"},
      {"groups by tag", "01010000 00000001 04 21 0001 61 0004 00000001 01 03", "01010000 00000001 01 04 21 0001 61 0004 00000001 03"},
      {"empty groups survive", "01010000 00000001 01 02 02 05 03", "01010000 00000001 01 02 02 05 03"},
      {"values before any group", "01010000 00000001 21 0001 61 0004 00000001 01 03",
       "01010000 00000001 21 0001 61 0004 00000001 01 03"},
      {"an unknown delimiter and value tag", "01010000 00000001 09 7f 0001 61 0002 6869 03", "01010000 00000001 09 7f 0001 61 0002 6869 03"},
      {"a value without a name after a delimiter starts the name in the new group",
       "01010000 00000001 01 21 0001 61 0004 00000001 02 21 0000 0004 00000002 03",
       "01010000 00000001 01 21 0001 61 0004 00000001 02 21 0001 61 0004 00000002 03"},
      {"a value without a name after a collection joins the collection's attribute",
       "01010000 00000001 01 21 0001 61 0004 00000001 34 0001 62 0000 37 0000 0000 21 0000 0004 00000002 03",
       "01010000 00000001 01 21 0001 61 0004 00000001 34 0001 62 0000 37 0000 0000 21 0000 0004 00000002 03"},
  };
  for (const auto& r : rows) {
    const auto m = parsed(unhex(r.in));
    EXPECT_FALSE(m->malformed()) << r.what;
    EXPECT_EQ(encoded(*m), unhex(r.out)) << r.what;
  }
  // Picks the row with two job groups by its position, so inserting a row before it means changing
  // the index.
  const auto two_jobs = parsed(unhex(rows[3].in));
  EXPECT_EQ(two_jobs->group_count(tags::job_attributes), 2);
  // Groups with the same tag are numbered from 0, so index 1 is the second job, whose a is 2.
  EXPECT_EQ(ipp::as_integer(two_jobs->attribute(ipp::group_t(tags::job_attributes, 1), "a")).get(), 2);
}

TEST(ipp_message, collections_read_and_written_back) {
  // media-col = {media-type = x, media-size = {y = 2, x = 1}}, then a
  // second collection value of the same attribute, in RFC order.
  const std::string in = unhex(
      "01010000 00000001 02"
      "34 0009 6d656469612d636f6c 0000"
      "4a 0000 000a 6d656469612d74797065  44 0000 0001 78"
      "4a 0000 000a 6d656469612d73697a65  34 0000 0000"
      "   4a 0000 0001 79  21 0000 0004 00000002"
      "   4a 0000 0001 78  21 0000 0004 00000001"
      "   37 0000 0000"
      "37 0000 0000"
      "34 0000 0000  4a 0000 0001 7a  13 0000 0000  37 0000 0000"
      "03");
  const auto m = parsed(in);
  ASSERT_FALSE(m->malformed());
  const ipp::group_t job(tags::job_attributes, 0);
  const ipp::values_t& cols = m->attribute(job, "media-col");
  ASSERT_EQ(cols.size(), 2U);
  const ipp::group_ref group(*m, job);
  EXPECT_EQ(group["media-col"]["media-size"]["x"].as_integer().get(), 0);  // two values: no path
  ipp::message single;
  // With just the first value set, the same path can be followed into the collection.
  single.set(job, "media-col", cols[0]);
  const ipp::group_ref g(single, job);
  EXPECT_EQ(g["media-col"]["media-size"]["y"].as_integer().get(), 2);
  EXPECT_EQ(g["media-col"]["media-type"].as_string().get(), "x");
  // An unknown member gives an empty list of values, so a path can be tried without checking first
  // that it exists.
  EXPECT_TRUE(g["media-col"]["media-size"]["none"].values().empty());

  // Members come back in name order; the peer's canonical writing agrees byte for byte.
  const std::string out = encoded(*m);
  const kavrone::test::temp_file file(in);
  // The peer receives the original input and not our output, so both writers work from the same
  // source independently.
  EXPECT_EQ(out, kavrone::test::run_peer({"/usr/bin/python3", peer_script, "canon", file.path()}));
  EXPECT_TRUE(*parsed(out) == *m);
}

// Found by fuzzing: a collection value written after a value of its attribute goes out
// without a name, and was read back under a stale member or collection name instead.
TEST(ipp_message, collections_without_a_name_join_what_they_follow) {
  // Building blocks for the rows: member m with the integer 1, member x with the integer 2, and
  // the tag that closes a collection.
  const std::string m_is_1 = "4a 0000 0001 6d 21 0000 0004 00000001";
  const std::string x_is_2 = "4a 0000 0001 78 21 0000 0004 00000002";
  const std::string end = "37 0000 0000";
  // Most rows must come back byte for byte. Where out differs, the parser has settled a doubtful
  // case: a repeated attribute name becomes a further value, a collection with nothing to belong
  // to is dropped, and a member value without a name gets an empty one.
  const struct {
    const char* what;
    std::string in, out;
    bool rfc;  // the peer reads it too
  } rows[] = {
      {"after a value of the attribute", "01 21 0001 61 0004 00000009 34 0000 0000 " + x_is_2 + end + " 03",
       "01 21 0001 61 0004 00000009 34 0000 0000 " + x_is_2 + end + " 03", true},
      {"after another attribute's collection",
       "01 34 0001 61 0000 " + m_is_1 + end + " 21 0001 62 0004 00000009 34 0000 0000 " + x_is_2 + end + " 03",
       "01 34 0001 61 0000 " + m_is_1 + end + " 21 0001 62 0004 00000009 34 0000 0000 " + x_is_2 + end + " 03",
       true},
      {"after a member name outside any collection",
       "01 21 0001 61 0004 00000009 4a 0000 0001 6d 34 0000 0000 " + x_is_2 + end + " 03",
       "01 21 0001 61 0004 00000009 34 0000 0000 " + x_is_2 + end + " 03", false},
      {"inside a collection, after a value of the member",
       "01 34 0001 63 0000 " + m_is_1 + " 34 0000 0000 " + x_is_2 + end + end + " 03",
       "01 34 0001 63 0000 " + m_is_1 + " 34 0000 0000 " + x_is_2 + end + end + " 03", true},
      {"the same attribute named again", "01 21 0001 61 0004 00000009 34 0001 61 0000 " + x_is_2 + end + " 03",
       "01 21 0001 61 0004 00000009 34 0000 0000 " + x_is_2 + end + " 03", true},
      {"with no attribute before it", "01 34 0000 0000 " + x_is_2 + end + " 03", "01 03", false},
      // Neither the parser's error text nor an earlier collection's member name becomes the
      // name of a member that arrives before any member name.
      {"a stray endCollection leaves no name behind",
       "01 37 0000 0000 34 0001 63 0000 21 0000 0004 00000001" + end + " 03",
       "01 34 0001 63 0000 4a 0000 0000 21 0000 0004 00000001" + end + " 03", false},
      {"a member name stays in its collection",
       "01 34 0001 61 0000 " + m_is_1 + end + " 34 0001 62 0000 21 0000 0004 00000002" + end + " 03",
       "01 34 0001 61 0000 " + m_is_1 + end + " 34 0001 62 0000 4a 0000 0000 21 0000 0004 00000002" + end + " 03",
       false},
  };
  const std::string header = "01010000 00000001 ";
  for (const auto& r : rows) {
    kavrone::test::log_capture log;
    const std::string in = unhex(header + r.in);
    const auto m = parsed(in);
    ASSERT_FALSE(m->malformed()) << r.what;
    const std::string out = encoded(*m);
    EXPECT_EQ(out, unhex(header + r.out)) << r.what;
    const auto again = parsed(out);
    // Parsing our own output must lead to the same message, and writing that must give the same
    // bytes. A collection attached to the wrong name would break one of these.
    EXPECT_TRUE(*again == *m) << r.what;
    EXPECT_EQ(encoded(*again), out) << r.what;
    // Rows that the peer's reader is not expected to accept are checked against the written-out
    // bytes alone.
    if (r.rfc) {
      const kavrone::test::temp_file file(in);
      EXPECT_EQ(out, kavrone::test::run_peer({"/usr/bin/python3", peer_script, "canon", file.path()})) << r.what;
    }
  }
}

TEST(ipp_message, end_collection_without_begin_is_logged_and_skipped) {
  kavrone::test::log_capture log;
  const auto m = parsed(unhex("01010000 00000001 01 37 0000 0000 21 0001 61 0004 00000001 03"));
  EXPECT_TRUE(log.logged("internal error: empty collection_stack_t"));
  EXPECT_TRUE(log.logged("endCollection without begCollection", kavrone::log::warning));
  // A stray end tag does not spoil the message: the attribute after it is still read, as the next
  // line shows.
  EXPECT_FALSE(m->malformed());
  EXPECT_EQ(ipp::as_integer(m->attribute(tags::operation_attributes, "a")).get(), 1);
}

// Builds one message with a broad mix of value kinds, shared by the round-trip test and the
// splitting test. It favours values that are easily damaged: embedded zero bytes, empty texts,
// negative numbers, non-ASCII text and nested collections.
ipp::message every_syntax() {
  ipp::message m;
  m.version = 0x0101;
  m.op = 0x0002;
  // Four different bytes, so a wrong byte order would change the id.
  m.request_id = 0x01020304;
  const ipp::group_t op(tags::operation_attributes);
  m.set(op, "attributes-charset", value(tags::charset, "utf-8"));
  m.set(op, "attributes-natural-language", value(tags::natural_language, "en"));
  const ipp::group_t job(tags::job_attributes);
  m.set(job, "copies", value(tags::integer, 3, 4));
  m.set(job, "fit", value(tags::boolean, false));
  m.set(job, "orientation", value(tags::enum_, 4, 4));
  // The second range goes from a negative number up to the largest signed 32-bit integer.
  m.set(job, "ranges", ipp::values_t{ipp::make_range(1, 5), ipp::make_range(-7, 2147483647)});
  m.set(job, "resolution", ipp::make_resolution(4, 118, -1));
  // The length of 10 is given because a plain C string would end at the embedded zero, after nul.
  m.set(job, "name", ipp::make_name(std::string("nul\0inside", 10)));
  m.set(job, "info", value(tags::text_with_language, ipp::localized_string_t{"Grüße", "de"}));
  m.set(job, "who", value(tags::name_with_language, ipp::localized_string_t{"", ""}));
  m.set(job, "blob", value(tags::octet_string, std::string("\x00\xff\x10", 3)));
  m.set(job, "oob", ipp::values_t{value(tags::unknown), value(tags::no_value), value(tags::unsupported)});
  // The eleven bytes of an IPP dateTime: two for the year with the high byte first, then month,
  // day, hour 0x17 = 23, minute and second 0x3B = 59, and tenths 0. The last three are the sign
  // and the offset from UTC, here 11 hours and 30 minutes behind.
  const std::uint8_t when[] = {0x07, 0xE8, 0x02, 0x1D, 0x17, 0x3B, 0x3B, 0x00, '-', 0x0B, 0x1E};
  m.set(job, "when", value(tags::datetime, when, sizeof when));
  ipp::collection_t inner;
  inner.add("x-dimension", value(tags::integer, 21000, 4));
  inner.add("y-dimension", value(tags::integer, 29700, 4));
  ipp::collection_t outer;
  outer.add("media-size", value(inner));
  outer.add("media-size", value(inner));  // a 1setOf collection member
  outer.add("media-type", value(tags::keyword, "stationery"));
  outer.add("empty", value(ipp::collection_t{}));
  m.set(job, "media-col", ipp::values_t{value(outer), value(inner)});
  // Opens a group and puts nothing in it, so the marker itself has to survive the round trip.
  m.begin_group(ipp::group_t(tags::unsupported_attributes));
  // Added after the unsupported group although its tag is lower, so the message is not built in
  // the order in which it is written.
  m.set(ipp::group_t(tags::job_attributes, 1), "copies", value(tags::integer, 1, 4));
  return m;
}

TEST(ipp_message, every_syntax_round_trips_and_the_peer_reads_it_alike) {
  const ipp::message m = every_syntax();
  const std::string bytes = encoded(m);
  const auto back = parsed(bytes);
  ASSERT_FALSE(back->malformed());
  EXPECT_TRUE(*back == m);
  EXPECT_EQ(encoded(*back), bytes);
  const kavrone::test::temp_file file(bytes);
  // The peer must produce the same bytes from ours, which shows that our output is already in the
  // canonical order.
  EXPECT_EQ(kavrone::test::run_peer({"/usr/bin/python3", peer_script, "canon", file.path()}), bytes);

  // Equality sees a changed value and a missing group.
  ipp::message changed(m);
  EXPECT_TRUE(changed == m);
  // Adds the same number a second time; the attribute now has two equal values and must no longer
  // compare equal.
  changed.add(ipp::group_t(tags::job_attributes), "copies", value(tags::integer, 3, 4));
  EXPECT_FALSE(changed == m);
  ipp::message fewer(m);
  // An empty group is enough to make two messages differ.
  fewer.begin_group(ipp::group_t(tags::printer_attributes));
  EXPECT_FALSE(fewer == m);
}

// Messages written elsewhere in RFC order (ipp_peer.py gpa / print-job, see there): an
// answer about two printers with every syntax a printer sends (collections, 1setOf,
// dateTime at both signs, out-of-band, octetString, textWithLanguage), and a Print-Job head.
TEST(ipp_message, foreign_messages_parse_and_write_back_stably) {
  for (const char* name : {"get_printer_attributes_answer.bin", "print_job_request.bin"}) {
    const std::string in = kavrone::test::read_file(data_dir + "/" + name);
    // Guards against a missing or nearly empty data file, which would make the later comparisons
    // say little.
    ASSERT_GT(in.size(), 100U) << name;
    const auto m = parsed(in);
    ASSERT_FALSE(m->malformed()) << name << ": " << m->malformed_reason();
    const std::string ours = encoded(*m);
    // Ours, sorted by name, carries what the peer reads from the original.
    const kavrone::test::temp_file file(in);
    EXPECT_EQ(ours, kavrone::test::run_peer({"/usr/bin/python3", peer_script, "canon", file.path()})) << name;
    const auto again = parsed(ours);
    EXPECT_TRUE(*again == *m) << name;
    EXPECT_EQ(encoded(*again), ours) << name;
  }
  const auto answer = parsed(kavrone::test::read_file(data_dir + "/get_printer_attributes_answer.bin"));
  const ipp::group_t printer(tags::printer_attributes);
  EXPECT_EQ(answer->attribute(printer, "media-col-database").size(), 10U);
  // Index 1 selects the second printer in the answer; without an index, as in the line above, the
  // first one is meant.
  EXPECT_EQ(ipp::as_integer(answer->attribute(ipp::group_t(tags::printer_attributes, 1), "printer-state")).get(), 5);
  // The offset is in seconds: 5 hours and 30 minutes west of UTC is -19800.
  EXPECT_EQ(ipp::as_datetime(answer->attribute(printer, "printer-current-time")).get().offset, -(5 * 3600 + 30 * 60));
}

// Network input can be cut anywhere, even inside a length field. The message fed in one piece sets
// the expected result, and other piece sizes must give an equal message and the same document
// bytes.
TEST(ipp_message, any_split_builds_the_same_message_and_hand_off) {
  const std::string document = "%PDF-1.7 document bytes";
  const std::string body = encoded(every_syntax()) + document;
  recorder whole_rec;
  ipp::message whole;
  // Set on the message itself, so this test leaves the globally installed receiver alone.
  whole.set_receiver(&whole_rec);
  feed(whole, body);
  whole.on_message_complete();
  ASSERT_FALSE(whole.malformed());
  // Tries every size up to 40, where cuts fall inside the short fields, and then goes on in steps
  // of 37 (40, 77, 114) to keep the run short.
  for (std::size_t piece = 1; piece <= body.size(); piece += piece < 40 ? 1 : 37) {
    recorder rec;
    ipp::message m;
    m.set_receiver(&rec);
    feed(m, body, piece);
    m.on_message_complete();
    ASSERT_TRUE(m == whole) << piece;
    std::string data;
    // Begin, one or more pieces of data, and end. The check also protects the front() and back()
    // calls below from an empty list.
    ASSERT_GE(rec.events.size(), 3U) << piece;
    EXPECT_EQ(rec.events.front(), "begin") << piece;
    EXPECT_EQ(rec.events.back(), "end") << piece;
    // Leaves out the first and last event and cuts the five characters of the data: prefix. How
    // many pieces arrive depends on the split, so only their sum is compared.
    for (std::size_t i = 1; i + 1 < rec.events.size(); ++i) data += rec.events[i].substr(5);
    EXPECT_EQ(data, document) << piece;
  }
}

TEST(ipp_message, hand_off_order) {
  const std::string head = unhex(charset_request);
  // The begin call waits for the first document byte, not for the end tag. An empty chunk
  // therefore causes no event, and a request without a document gets just the end call, with a
  // null context.
  const struct {
    const char* what;
    std::vector<std::string> chunks;
    std::vector<std::string> events;
  } rows[] = {
      {"document in the end tag's chunk", {head + "abc", "de"}, {"begin", "data:abc", "data:de", "end"}},
      {"end tag ends a chunk", {head, "abc"}, {"begin", "data:abc", "end"}},
      {"empty chunk after the end tag", {head, "", "x"}, {"begin", "data:x", "end"}},
      {"no document", {head}, {"end-without-document"}},
      {"attributes never end", {head.substr(0, 20)}, {"end-without-document"}},
  };
  for (const auto& r : rows) {
    recorder rec;
    // Declared after the recorder and so destroyed before it; the global never points to a
    // recorder that is gone.
    const installed scope(&rec);
    kavrone::test::log_capture log;
    ipp::message m;
    for (const auto& c : r.chunks) m.on_body(kavrone::buffer(c));
    m.on_message_complete();
    EXPECT_EQ(rec.events, r.events) << r.what;
  }
}

TEST(ipp_message, responses_reach_no_installed_receiver) {
  const std::string body = unhex(charset_request) + "document";
  {
    recorder rec;
    const installed scope(&rec);
    ipp::message response;
    response.kind = kavrone::http::message::response_kind;
    feed(response, body);
    response.on_message_complete();
    // Not even the end call arrives for a response, though its attributes are parsed as usual.
    EXPECT_TRUE(rec.events.empty());
    EXPECT_EQ(ipp::as_string(response.attribute(tags::operation_attributes, "attributes-charset")).get(), "utf-8");
  }
  // With nothing installed, a request's document goes nowhere and nothing is created.
  ASSERT_EQ(ipp::installed_receiver(), nullptr);
  const auto m = parsed(body);
  EXPECT_FALSE(m->malformed());
  EXPECT_EQ(m->server_context, nullptr);
}

TEST(ipp_message, bad_input_marks_the_message_malformed) {
  // Kept so that the limits can be put back after the part below that changes them.
  const ipp::limits_t defaults = ipp::limits();
  std::string deep = "01010000 00000001 01";
  // Each round opens a collection and names a member without closing anything, so 40 rounds pass
  // the limit of 32 levels.
  for (int i = 0; i < 40; ++i) deep += " 34 0001 63 0000 4a 0000 0001 6d";
  std::string many_groups = "01010000 00000001";
  // These groups hold no attributes, yet 20000 of them run into the limit of 16384 values: group
  // markers take part in the count.
  for (int i = 0; i < 20000; ++i) many_groups += " 02";
  std::string many_values = "01010000 00000001 01 21 0001 61 0004 00000000";
  for (int i = 0; i < 20000; ++i) many_values += " 21 0000 0004 00000001";
  std::string big_values = unhex("01010000 00000001 01");
  // A length field of two bytes allows at most 65535 bytes per value. Twenty such values make
  // 1310700 bytes, over the limit of 1048576, while their number stays far below the value limit.
  for (int i = 0; i < 20; ++i) big_values += unhex("41 0001 61 ffff") + std::string(0xFFFF, 'v');
  const struct {
    const char* what;
    std::string body;
    const char* reason;
  } rows[] = {
      {"empty body", "", "message ends inside the header"},
      {"inside the header", unhex("020000"), "message ends inside the header"},
      {"inside a name", unhex("01010000 00000001 01 21 0005 6162"), "message ends inside the attributes"},
      {"inside a value", unhex("01010000 00000001 01 21 0001 61 0004 0000"), "message ends inside the attributes"},
      {"collection open at the end tag", unhex("01010000 00000001 01 34 0001 63 0000 03 ffff"),
       "collection still open at the end of the attributes"},
      {"too deep", unhex(deep), "collections nested deeper than 32"},
      {"too many groups", unhex(many_groups), "more than 16384 values"},
      {"too many values", unhex(many_values), "more than 16384 values"},
      {"too many bytes", big_values, "attribute part over 1048576 bytes"},
  };
  for (const auto& r : rows) {
    kavrone::test::log_capture log;
    recorder rec;
    ipp::message m;
    m.set_receiver(&rec);
    // Pieces of 4096 bytes make the limits apply across calls; the larger bodies reach them long
    // after the first piece.
    feed(m, r.body, 4096);
    m.on_message_complete();
    EXPECT_TRUE(m.malformed()) << r.what;
    // rfind from position 0 tests for a prefix, so the message may add details after the expected
    // reason.
    EXPECT_EQ(m.malformed_reason().rfind(r.reason, 0), 0U) << r.what << ": " << m.malformed_reason();
    // Nothing goes to the receiver but the end, where the server answers 0x0400.
    EXPECT_EQ(rec.events, std::vector<std::string>{"end-without-document"}) << r.what;
    EXPECT_EQ(rec.malformed, m.malformed_reason()) << r.what;
    // Shows that storing stops at the limit: of the 20000 groups or values sent, at most one more
    // than the maximum is kept.
    EXPECT_LE(m.table().size(), defaults.max_values + 1) << r.what;
  }

  // The limits are settings.
  ipp::limits_t tight = defaults;
  tight.max_depth = 2;
  // The limits are global, so they have to be changed before parsing starts.
  ipp::set_limits(tight);
  const auto two = parsed(unhex("01010000 00000001 01 34 0001 63 0000 4a 0000 0001 6d 34 0000 0000 37 0000 0000 37 0000 0000 03"));
  // The text before the first level is 20 characters long and each level takes 32. These 118
  // characters therefore hold three levels and one lone digit, which unhex drops.
  const auto three = parsed(unhex(deep.substr(0, 22 + 3 * 32)));
  // Restored before the checks, so later tests run with the usual limits whatever the result here.
  ipp::set_limits(defaults);
  EXPECT_FALSE(two->malformed());
  EXPECT_EQ(three->malformed_reason(), "collections nested deeper than 2");
}

TEST(ipp_message, unencodable_messages_are_refused_whole) {
  kavrone::test::log_capture log;
  ipp::message m;
  m.content_type = "application/ipp";
  m.set(tags::operation_attributes, "attributes-charset", value(tags::charset, "utf-8"));
  // 70000 bytes cannot be expressed in the two-byte length field, which ends at 65535.
  m.set(tags::job_attributes, "big", value(tags::text, std::string(70000, 'x')));
  kavrone::error_t status = kavrone::error_t::ok;
  // The charset attribute on its own could be written, but nothing of the message may go out, not
  // even its header.
  EXPECT_EQ(encoded(m, &status), "");
  EXPECT_EQ(status, kavrone::error_t::limit);
  EXPECT_FALSE(m.encoded_length());
  m.prepare();
  // With no length to announce, the header promises an empty body, which matches what write_body
  // then sends.
  EXPECT_EQ(m.header("Content-Length"), "0");
  std::ostringstream os;
  kavrone::error_t done = kavrone::error_t::ok;
  m.write_body(os, [&](kavrone::error_t e) { done = e; });
  // The callback has run by the time write_body returns, so the result can be read at once.
  EXPECT_EQ(done, kavrone::error_t::limit);
  EXPECT_EQ(os.str(), "");

  ipp::message long_name;
  // One byte more than a name length field can hold.
  long_name.set(tags::job_attributes, std::string(65536, 'n'), value(tags::integer, 1, 4));
  EXPECT_EQ(encoded(long_name, &status), "");
  EXPECT_EQ(status, kavrone::error_t::limit);
}

TEST(ipp_message, response_length_and_body) {
  ipp::message request;
  request.version = 0x0101;
  request.request_id = 99;
  request.filename = "spool";
  // Version and request id are taken over from the request, which is how a client matches the
  // answer to what it asked.
  ipp::message response(request, kavrone::http::code_t::ok, 0x0400);
  EXPECT_EQ(response.version, 0x0101);
  EXPECT_EQ(response.request_id, 99U);
  EXPECT_EQ(response.op, 0x0400);
  EXPECT_EQ(response.content_type, "application/ipp");
  ASSERT_TRUE(response.encoded_length());
  // The header and the end tag account for just 9 of these bytes. The test sets no attributes, so
  // the rest comes from what the constructor adds to a response.
  EXPECT_EQ(response.encoded_length().get(), 75U);
  response.document_length = 5;
  response.prepare();
  // The 75 bytes of the IPP part plus the announced 5 of the document.
  EXPECT_EQ(response.header("Content-Length"), "80");
  EXPECT_EQ(response.header("Content-Type"), "application/ipp");

  // Writes exactly the five bytes announced in document_length; the header has already been
  // prepared with that number.
  response.document_writer = [](ipp::writebuf& out, std::function<void(kavrone::error_t)> done) {
    out.put_bytes("hello");
    done(kavrone::error_t::ok);
  };
  std::ostringstream os;
  // Starts with a value other than ok, so a callback that is not called fails the test.
  kavrone::error_t done = kavrone::error_t::unexpected;
  response.write_body(os, [&](kavrone::error_t e) { done = e; });
  EXPECT_EQ(done, kavrone::error_t::ok);
  EXPECT_EQ(os.str(), encoded(response) + "hello");

  // A copy keeps the IPP part but not the per-request state.
  response.job_name = "job";
  // Any non-null address will do here; it is compared with null and not followed.
  response.server_context = &done;
  const ipp::message copy(response);
  // Equality looks past the job name and the server context, which differ between the two at this
  // point.
  EXPECT_TRUE(copy == response);
  EXPECT_TRUE(copy.job_name.empty());
  EXPECT_EQ(copy.server_context, nullptr);
  EXPECT_TRUE(static_cast<bool>(copy.document_writer));
  // create() is reached through the HTTP base type, and the cast shows that the new message is an
  // IPP one again and not a plain HTTP message.
  EXPECT_NE(std::dynamic_pointer_cast<ipp::message>(copy.create()), nullptr);
}

}  // namespace
