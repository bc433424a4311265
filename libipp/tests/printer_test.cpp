// The printer model: its stored forms, its Get-Printer-Attributes answer (read back by libcups
// as well), its TXT record (read back by dnspython), and the printer read from ippeveprinter's
// real answers (data/printer_eve_*.bin, written by printer_capture.sh).
#include "libipp/printer.h"

#include <gtest/gtest.h>

#include <cups/cups.h>
#include <cups/ipp.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libdns/stream.h"
#include "libipp/log_categories.h"
#include "log_capture.h"
#include "peer_process.h"
#include "read_file.h"

namespace {

using ipp::media;
using ipp::printer;
using ipp::value;
namespace tags = ipp::tags;

// The directory comes from the build through the IPP_TEST_DATA macro. The captured answers are
// opened by appending "/printer_eve_...bin", so the macro's value needs no trailing slash.
const std::string data_dir = IPP_TEST_DATA;
const ipp::group_t printer_group(tags::printer_attributes, 0);
const ipp::group_t operation_group(tags::operation_attributes, 0);
// The host lies in a range reserved for documentation and nothing here connects to it. The path
// matters: the TXT tests expect it back as "rp=printer/office", without the leading slash.
const kavrone::uri addressed("ipp://192.0.2.7:9631/printer/office");

// Collects what the message writes into a string. The callback may be handed a null pointer; it
// then appends nothing but still reports n bytes as taken, so that the writer does not see a short
// write.
std::string encoded(const ipp::message& m) {
  std::string out;
  {
    // The writebuf lives in its own block, so it is destroyed before out is returned and cannot
    // call back into a string that has already been handed over.
    ipp::writebuf buf([&out](const std::uint8_t* p, std::size_t n) {
      if (p) out.append(reinterpret_cast<const char*>(p), n);
      return static_cast<std::int32_t>(n);
    });
    EXPECT_EQ(m.write(buf), kavrone::error_t::ok);
  }
  return out;
}

// Feeds the whole body in one piece and then signals the end of the message. A body that does not
// parse still yields a message, so tests that read captured files check malformed() first.
std::unique_ptr<ipp::message> parsed(const std::string& body) {
  auto m = std::make_unique<ipp::message>();
  m->on_body(kavrone::buffer(body));
  m->on_message_complete();
  return m;
}

// The answer of `p` to a Get-Printer-Attributes request naming `requested` (none: no
// requested-attributes at all).
std::unique_ptr<ipp::message> answer_of(const printer& p, const ipp::values_t& requested = {}) {
  // Goes through to_ipp, which stores real values in the response, so attribute() can look them up
  // afterwards. The response is built from the request, as the constructor needs it. Answers made
  // with to_ipp_shared have to be encoded and parsed again before their values can be read.
  ipp::message request;
  request.op = 0x000B;
  if (!requested.empty()) request.set(operation_group, "requested-attributes", requested);
  auto response = std::make_unique<ipp::message>(request, kavrone::http::code_t::ok, 0);
  p.to_ipp(addressed, request, *response);
  return response;
}

std::set<std::string> printer_attribute_names(const ipp::message& m) {
  std::set<std::string> names;
  for (const auto& [key, values] : m.table()) {
    // Keys of other groups and keys without a name are skipped. The result is a set, so
    // comparisons with it do not depend on the order of the attributes.
    if (key.group.same(printer_group) && !key.name.empty()) names.insert(key.name);
  }
  return names;
}

// Takes the text of each value whatever its tag is. A test that cares about the syntax, such as
// uri against no-value, has to check the tag separately.
std::vector<std::string> texts(const ipp::values_t& values) {
  std::vector<std::string> out;
  for (const auto& v : values) out.push_back(v.text);
  return out;
}

std::vector<std::int32_t> integers(const ipp::values_t& values) {
  std::vector<std::int32_t> out;
  for (const auto& v : values) out.push_back(v.integer());
  return out;
}

std::vector<std::string> txt_entries(const kavrone::buffer& record) {
  // The stream reads length-prefixed strings until record.size() bytes are used up, so a wrong
  // length byte shows as a failed read. The check does not stop the test; the entries read so far
  // are still returned.
  dns::stream in{kavrone::buffer(record)};
  std::vector<std::string> out;
  EXPECT_TRUE(in.read_character_strings(out, record.size()));
  return out;
}

// ---- stored forms --------------------------------------------------------------------------

TEST(ipp_printer, placeholder_has_an_rfc4122_identity_and_survives_its_stored_form) {
  // A default-constructed printer makes up its own uuid, and its name and resource are derived
  // from that same id.
  const printer p;
  const std::string id = p.uuid.substr(std::strlen("urn:uuid:"));
  ASSERT_EQ(p.uuid.rfind("urn:uuid:", 0), 0u);
  ASSERT_EQ(id.size(), 36u) << id;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Dashes at 8, 13, 18 and 23 split the 36 characters into groups of 8, 4, 4, 4 and 12.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-') << id;
    } else {
      // isxdigit accepts A to F too, hence the second check for lower case. The casts are needed
      // because these functions are undefined for negative char values.
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[i])) && !std::isupper(static_cast<unsigned char>(id[i])))
          << id;
    }
  }
  EXPECT_EQ(id[14], '4') << "version 4";
  // The character at 19 opens the fourth group. The variant sets its top two bits to 10, which
  // leaves the hex digits 8, 9, a and b.
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << "RFC 4122 variant";
  EXPECT_EQ(p.name, id);
  EXPECT_EQ(p.resource.to_string(), "ipp://127.0.0.1/printer/" + id);
  EXPECT_NE(printer().uuid, p.uuid);

  printer stored_copy = p;
  // The count needs 33 bits. If the stored form kept only 32, it would come back as 0x23456789 and
  // the last check below would fail.
  stored_copy.page_count = 0x1'2345'6789ULL;
  const printer back(stored_copy.to_any());
  EXPECT_EQ(back.resource, p.resource);
  EXPECT_EQ(back.uuid, p.uuid);
  EXPECT_EQ(back.name, p.name);
  EXPECT_EQ(back.info, p.info);
  EXPECT_EQ(back.make_and_model, "Olvane Dummy Printer");
  EXPECT_EQ(back.bpp, 24);
  EXPECT_EQ(back.side_supported, p.side_supported);
  EXPECT_EQ(back.quality_supported, p.quality_supported);
  EXPECT_EQ(back.orientation_supported, p.orientation_supported);
  EXPECT_EQ(back.media_default, "na_letter_8.5x11in");
  EXPECT_EQ(back.media_ready, p.media_ready);
  EXPECT_EQ(back.media.size(), 12u);
  EXPECT_EQ(back.document_formats, ipp::document_formats());
  EXPECT_EQ(back.document_format, "application/pdf");
  // Read as the integer it is written as (a boolean read gave 0), and all 64 bits of the count.
  EXPECT_EQ(back.copy, 99);
  EXPECT_EQ(back.page_count, 0x1'2345'6789ULL);
}

// Reading a stored form does not merge it with the constructor's defaults: for most keys tested
// here, a missing or wrongly typed value yields zero, false or an empty string. The make and model
// is the exception, checked at the end.
TEST(ipp_printer, stored_form_readers_take_what_is_there_and_zero_the_rest) {
  kavrone::any stored = kavrone::any::object();
  stored["name"] = "office";
  stored["quality_supported"] = "abc";  // counted by its characters, each element null
  stored["make_and_model"] = "underscore";
  // Both spellings of the key are present on purpose, and the one with dashes wins.
  stored["make-and-model"] = "dash";
  // A boolean is accepted where an integer is expected, so true reads as 1, while the real 24.5
  // two lines further down the record is not rounded but gives 0.
  stored["copy"] = true;  // rows written by older versions
  stored["bpp"] = 24.5;   // a real is no integer
  // The marker object holds only a name and a level. Its type and color come back empty and its
  // high and low levels as 0, in the argument order name, type, color, high, low, level.
  stored["markers"] = kavrone::any(kavrone::any::array_t{kavrone::any::object()});
  stored["markers"][0]["name"] = "Black";
  stored["markers"][0]["level"] = 40;
  stored["secure"] = 1;  // not a boolean
  const printer p(stored);
  EXPECT_EQ(p.name, "office");
  EXPECT_EQ(p.quality_default, 0) << "a missing key overwrites the default";
  EXPECT_EQ(p.quality_supported, (std::vector<std::int32_t>{0, 0, 0}));
  EXPECT_EQ(p.make_and_model, "dash");
  EXPECT_EQ(p.copy, 1);
  EXPECT_EQ(p.bpp, 0);
  ASSERT_EQ(p.markers.size(), 1u);
  EXPECT_EQ(p.markers[0], printer::marker("Black", "", "", 0, 0, 40));
  EXPECT_FALSE(p.secure);
  EXPECT_TRUE(p.media_default.empty());
  // An empty media default is left out of the written form altogether, not stored as an empty
  // string.
  EXPECT_FALSE(printer(stored).to_any().is_member("media_default"));

  // Neither make-and-model key: the value stays what it was.
  printer keeps = printer::vesper_queue();
  // inflate reads into an existing printer, so this shows which old value survives an object that
  // has no keys.
  keeps.inflate(kavrone::any::object());
  EXPECT_EQ(keeps.make_and_model, "Olvane VesperQ 2000");
}

// from_ipp_any reads the older key names, which start with "printer-". As with the current form,
// absent keys such as the depth and the uuid are cleared, but the page count and the document
// formats are outside this form and keep what the target had.
TEST(ipp_printer, older_stored_form) {
  kavrone::any old = kavrone::any::object();
  old["printer-uri"] = "ipp://10.0.0.5/printers/hall";
  old["printer-name"] = "hall";
  old["printer-make-and-model"] = "Acme LaserPro 9";
  old["printer-copy"] = 99;
  old["printer-side-supported"] = kavrone::any{0, 1};
  old["printer-media"] = kavrone::any{media::a4().to_any(), media::dl().to_any()};
  old["printer-media-ready"] = kavrone::any{"iso_a4_210x297mm"};
  old["printer-secure"] = true;
  printer p;
  // Set before the read so that an accidental reset to zero would be noticed; the formats are
  // saved on the next line for the same reason.
  p.page_count = 7;
  const auto formats = p.document_formats;
  p.from_ipp_any(old);
  EXPECT_EQ(p.resource.to_string(), "ipp://10.0.0.5/printers/hall");
  EXPECT_EQ(p.name, "hall");
  EXPECT_EQ(p.make_and_model, "Acme LaserPro 9");
  EXPECT_EQ(p.copy, 99);
  EXPECT_EQ(p.side_supported, (std::vector<std::int32_t>{0, 1}));
  ASSERT_EQ(p.media.size(), 2u);
  EXPECT_EQ(p.media[1].name, "iso_dl_110x220mm");
  EXPECT_EQ(p.media_ready, std::vector<std::string>{"iso_a4_210x297mm"});
  EXPECT_TRUE(p.secure);
  // A default printer has a depth of 24 and a generated uuid, so 0 and "" here prove that the read
  // overwrote them.
  EXPECT_EQ(p.bpp, 0);
  EXPECT_EQ(p.uuid, "");
  EXPECT_EQ(p.page_count, 7u) << "not part of the older form";
  EXPECT_EQ(p.document_formats, formats);
}

TEST(ipp_printer, catch_all_queue_and_assignment) {
  // vesper_queue() hands out a reference to one const object. Tests that need a variation copy it
  // first.
  const printer& q = printer::vesper_queue();
  EXPECT_EQ(q.resource.to_string(), "ipp://127.0.0.1/printer/__vesper_queue");
  EXPECT_EQ(q.uuid, "urn:uuid:2ef06bcb-a7da-4154-b142-8cf10e33964a");
  EXPECT_EQ(q.name, "__vesper_queue");
  EXPECT_EQ(q.info, "Vesper Queue");
  EXPECT_EQ(q.bpp, 24);
  EXPECT_EQ(q.copy, 99);
  EXPECT_EQ(q.media.size(), 12u);
  EXPECT_EQ(q.media_ready.size(), 12u);
  EXPECT_TRUE(q.document_format.empty());
  EXPECT_TRUE(q.document_formats.empty());

  // Assignment keeps the target's formats; a copy takes them.
  printer target;
  // Because operator= skips document_formats, "printer a = b;" and "a = b;" give different
  // results. Keep that in mind when rearranging the tests that copy a base printer and then change
  // it.
  target = q;
  EXPECT_EQ(target.name, "__vesper_queue");
  EXPECT_EQ(target.document_formats, ipp::document_formats());
  EXPECT_TRUE(printer(q).document_formats.empty());
#if defined(__clang__)
  // clang takes the self-assignment for a slip; here it is what the test checks.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wself-assign-overloaded"
#endif
  // Self-assignment must leave the object intact; the name is checked afterwards because losing a
  // string is how a careless operator= would show.
  target = target;
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
  EXPECT_EQ(target.name, "__vesper_queue");
}

// Driver names are compared with regard to case, so the lower-case spelling of a listed driver is
// not virtual. The reason text is looked up for the value as a whole, not bit by bit: 0x0800 alone
// is "Offline", but 0x0802 with two bits set is "Unknown".
TEST(ipp_printer, virtual_drivers_and_reason_texts) {
  const struct {
    const char* make_and_model;
    bool is_virtual;
  } drivers[] = {
      {"Microsoft Print To PDF", true},
      {"doPDF v7", true},
      {"Vendor doPDF", false},  // the blank is part of the driver's text
      {"microsoft print to pdf", false},
      {"HP LaserJet 4000", false},
      {"", false},
  };
  for (const auto& d : drivers) {
    printer p(kavrone::any::object());
    p.make_and_model = d.make_and_model;
    EXPECT_EQ(p.is_virtual(), d.is_virtual) << d.make_and_model;
  }
  // Pins the size of the driver table. Adding or removing a driver means changing this number as
  // well.
  EXPECT_EQ(ipp::virtual_printer_drivers().size(), 76u);

  const struct {
    std::uint32_t reasons;
    const char* text;
  } reasons[] = {{0, "Online"}, {0x0800, "Offline"}, {0x0001, "Unspecified"}, {0x8000, "Toner Low"},
                 {0x0802, "Unknown"}, {0x10000, "Unknown"}};
  for (const auto& r : reasons) {
    printer p(kavrone::any::object());
    p.reasons = r.reasons;
    EXPECT_EQ(p.reasons_to_string(), r.text) << r.reasons;
  }
}

// ---- Get-Printer-Attributes ----------------------------------------------------------------

TEST(ipp_printer, whole_answer_leaves_out_only_what_has_no_value) {
  printer p = printer::vesper_queue();
  // This name matches no known medium, so there is no size to build media-col-default from and
  // that attribute must be missing below.
  p.media_default = "tabloid";
  // 5 is no known sides code, so sides-default is dropped. In the supported list only the 5 is
  // dropped: {0, 5, 1} becomes one-sided and two-sided-long-edge.
  p.side_default = 5;
  p.side_supported = {0, 5, 1};
  const auto response = answer_of(p);
  std::set<std::string> expected;
  // Starts from the full table of supported attributes and removes the ones without a value here.
  // An attribute added to the table must either get a value in the answer or be listed among the
  // absent names. The marker attributes are absent because this queue has no markers.
  for (const auto& [name, index] : ipp::printer_attributes()) expected.insert(std::string(name));
  for (const char* absent : {"printer-up-time", "printer-more-info", "media-col-default", "sides-default",
                             "marker-colors", "marker-names", "marker-types", "marker-high-levels",
                             "marker-low-levels", "marker-levels", "document-format-supported"}) {
    expected.erase(absent);
  }
  EXPECT_EQ(printer_attribute_names(*response), expected);
  EXPECT_EQ(texts(response->attribute(printer_group, "sides-supported")),
            (std::vector<std::string>{"one-sided", "two-sided-long-edge"}));
  // Get-Jobs (10) is answered 0x0501 by the server, so it is not offered.
  EXPECT_EQ(integers(response->attribute(printer_group, "operations-supported")),
            (std::vector<std::int32_t>{2, 4, 8, 9, 11}));
  // The answer names the URI the client used, as passed to to_ipp, and not the printer's own
  // resource.
  EXPECT_EQ(response->attribute(printer_group, "printer-uri").front().text, addressed.to_string());
  // The catch-all queue has no formats: no-value, not an empty MIME type libcups refuses, and
  // no document-format-supported (no values).
  EXPECT_EQ(response->attribute(printer_group, "document-format-default").front().tag, tags::no_value);
  EXPECT_TRUE(response->attribute(printer_group, "document-format-supported").empty());
}

// With requested-attributes present the answer holds just what was named, either singly or through
// one of the group keywords. Without it the answer is the same as for "all".
TEST(ipp_printer, requested_attributes_select) {
  const printer p = printer::vesper_queue();
  const auto kw = [](const char* text) { return value(tags::keyword, text); };
  {
    const auto r = answer_of(p, {kw("printer-uuid")});
    EXPECT_EQ(printer_attribute_names(*r), std::set<std::string>{"printer-uuid"});
    EXPECT_EQ(r->attribute(printer_group, "printer-uuid").front().tag, tags::uri);
  }
  {
    const auto r = answer_of(p, {kw("orientation-requested-default")});
    const auto& v = r->attribute(printer_group, "orientation-requested-default");
    // An orientation without a default is still answered when asked for, as one value with the
    // no-value tag, so the client can tell it from an unsupported attribute.
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v.front().tag, tags::no_value);
  }
  // The groups of RFC 8011 4.2.5.1, as ipptool and CUPS ask for them.
  const auto all = printer_attribute_names(*answer_of(p));
  EXPECT_EQ(printer_attribute_names(*answer_of(p, {kw("all"), kw("media-col-database")})), all);
  const auto templates = printer_attribute_names(*answer_of(p, {kw("job-template")}));
  const auto description = printer_attribute_names(*answer_of(p, {kw("printer-description")}));
  EXPECT_TRUE(templates.count("copies-supported") && templates.count("media-col-database") &&
              templates.count("sides-supported"));
  EXPECT_FALSE(templates.count("printer-name") || templates.count("printer-state"));
  EXPECT_TRUE(description.count("printer-name") && description.count("operations-supported"));
  EXPECT_FALSE(description.count("media-supported"));
  // The two groups together must give the whole answer. An attribute that belongs to neither group
  // would be returned for "all" but be missing from this union.
  std::set<std::string> both = templates;
  both.insert(description.begin(), description.end());
  EXPECT_EQ(both, all);

  // The category switch outlives this test, so it is turned on just for the capture and off again
  // at the end; otherwise later tests that count log lines could see extra ones.
  ipp::log_categories::printer.set_enabled(true);
  {
    kavrone::test::log_capture log;
    // Three kinds of request in one: a supported name, an unknown name, which is logged, and a
    // value that is not a keyword, which is passed over without a line. That is why exactly one
    // line is expected.
    const auto r = answer_of(p, {kw("printer-name"), kw("no-such-attribute"), value(tags::integer, 3, 4)});
    EXPECT_EQ(printer_attribute_names(*r), std::set<std::string>{"printer-name"});
    const auto lines = log.texts();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("no support for attribute 'no-such-attribute'"), std::string::npos) << lines[0];
  }
  ipp::log_categories::printer.set_enabled(false);
}

TEST(ipp_printer, state_sides_and_markers) {
  printer p(kavrone::any::object());
  // 0x0801 holds the bits for "other" and "offline". The bit 0x10000 has no keyword and is
  // silently left out of printer-state-reasons.
  p.reasons = 0x0801 | 0x10000;
  // With one-sided as the only choice, urf-supported carries no DM3 entry; the TXT record test
  // shows it for a duplex printer.
  p.side_supported = {0};
  // Marker levels are stored in 64 bits, but an IPP integer has 32. Only the low half is sent, so
  // 0x1'0000'0005 arrives as 5.
  p.markers = {printer::marker("Black", "toner", "#000000", 100, 10, 0x1'0000'0005LL)};
  auto r = answer_of(p);
  EXPECT_EQ(texts(r->attribute(printer_group, "printer-state-reasons")), (std::vector<std::string>{"other", "offline"}));
  EXPECT_EQ(texts(r->attribute(printer_group, "urf-supported")),
            (std::vector<std::string>{"W8", "SRGB24", "CP255", "RS300-600"}));
  EXPECT_EQ(texts(r->attribute(printer_group, "sides-supported")), std::vector<std::string>{"one-sided"});
  EXPECT_EQ(integers(r->attribute(printer_group, "marker-levels")), std::vector<std::int32_t>{5});
  EXPECT_EQ(texts(r->attribute(printer_group, "marker-types")), std::vector<std::string>{"toner"});
  EXPECT_EQ(r->attribute(printer_group, "media-default").front().tag, tags::no_value);
  // No reason bits must still give a value, the keyword "none".
  p.reasons = 0;
  r = answer_of(p);
  EXPECT_EQ(texts(r->attribute(printer_group, "printer-state-reasons")), std::vector<std::string>{"none"});
  // A provider's record without state, quality or uuid still gives clients valid values: idle,
  // normal, and no printer-uuid rather than an empty URI.
  EXPECT_EQ(integers(r->attribute(printer_group, "printer-state")), std::vector<std::int32_t>{3});
  EXPECT_EQ(integers(r->attribute(printer_group, "print-quality-default")), std::vector<std::int32_t>{4});
  EXPECT_TRUE(r->attribute(printer_group, "printer-uuid").empty());
  // Values other than zero pass through unchanged, which shows that the 3 and the 4 above only
  // stand in for a missing state and quality.
  p.state = 5;
  p.quality_default = 5;
  r = answer_of(p);
  EXPECT_EQ(integers(r->attribute(printer_group, "printer-state")), std::vector<std::int32_t>{5});
  EXPECT_EQ(integers(r->attribute(printer_group, "print-quality-default")), std::vector<std::int32_t>{5});
}

TEST(ipp_printer, media_collections) {
  const auto response = answer_of(printer::vesper_queue());
  const auto& database = response->attribute(printer_group, "media-col-database");
  // Pins the number of combinations of medium, type and margins for this queue's twelve media.
  // Changing the media table or the types changes it.
  ASSERT_EQ(database.size(), 152u);
  const auto keyed = [&](const std::string& prefix) {
    std::vector<std::pair<std::string, std::int32_t>> out;
    for (const auto& v : database) {
      const auto& key = v.collection.at("media-key").front().text;
      // rfind with position 0 looks only at the start of the key, so this is a prefix test.
      // Matches keep the order of the database, which the expected rows rely on.
      if (key.rfind(prefix, 0) == 0) out.emplace_back(key, v.collection.at("media-top-margin").front().integer());
    }
    return out;
  };
  using rows = std::vector<std::pair<std::string, std::int32_t>>;
  // Margins are in hundredths of a millimetre, so 635 is a quarter inch. Glossy photo paper is
  // offered a second time with margin 0 and a "_borderless" key. The envelope has just the types
  // auto and envelope, both with margins.
  EXPECT_EQ(keyed("iso_a4_210x297mm_photographic-glossy"),
            (rows{{"iso_a4_210x297mm_photographic-glossy", 635}, {"iso_a4_210x297mm_photographic-glossy_borderless", 0}}));
  EXPECT_EQ(keyed("iso_dl_110x220mm"), (rows{{"iso_dl_110x220mm_auto", 635}, {"iso_dl_110x220mm_envelope", 635}}));

  // The envelopes' own names now find their sizes: media-col-ready has all twelve.
  const auto& ready = response->attribute(printer_group, "media-col-ready");
  ASSERT_EQ(ready.size(), 12u);
  // Index 10 is the 4.125 inch wide envelope: 4.125 times 2540 is 10477.5, and the fraction is
  // dropped. Unlike the database entries, this collection carries no media-key.
  const auto& envelope = ready[10].collection;
  EXPECT_EQ(envelope.count("media-key"), 0u);
  EXPECT_EQ(envelope.at("media-size").front().collection.at("x-dimension").front().integer(), 10477);

  const auto& defaults = response->attribute(printer_group, "media-col-default");
  ASSERT_EQ(defaults.size(), 1u);
  EXPECT_EQ(defaults.front().collection.at("media-key").front().text, "na_letter_8.5x11in_auto");
}

// The encoded answer of `p` to a request for "all", as the server sends it (shared records)
// or as to_ipp builds it.
std::string all_answer(const printer& p, bool shared, const kavrone::uri& to = addressed) {
  ipp::message request;
  request.op = 0x000B;
  request.set(operation_group, "requested-attributes", value(tags::keyword, "all"));
  ipp::message response(request, kavrone::http::code_t::ok, 0);
  // Both ways must encode to the same bytes; the tests below compare them directly.
  if (shared) {
    p.to_ipp_shared(to, request, response);
  } else {
    p.to_ipp(to, request, response);
  }
  return encoded(response);
}

// Answers are kept per thread: one built on a new thread is built afresh.
std::string fresh_answer(const printer& p, const kavrone::uri& to = addressed) {
  std::string out;
  // Joining at once makes the captures by reference valid and guarantees that out is complete
  // before it is returned.
  std::thread([&] { out = all_answer(p, false, to); }).join();
  return out;
}

TEST(ipp_printer, kept_answer_follows_every_change_of_the_printer) {
  // The lists and the marker have to be filled here, because the changes below call front() and
  // pop_back() on them, which is undefined on an empty container.
  printer base = printer::vesper_queue();
  base.document_formats = ipp::document_formats();
  base.media_default = "iso_a4_210x297mm";
  base.media_ready = {"iso_a4_210x297mm"};
  base.markers = {printer::marker("Black", "toner", "#000000", 100, 10, 50)};
  // Each row changes one thing that must show in the answer. A printer field newly added to the
  // answer needs a row here too; otherwise a kept answer that ignores it would go unnoticed.
  struct row {
    const char* name;
    std::function<void(printer&)> change;
  };
  const row rows[] = {
      {"state", [](printer& p) { p.state = 5; }},
      {"reasons", [](printer& p) { p.reasons = printer::paused | printer::media_jam_warning; }},
      {"one media fewer", [](printer& p) { p.media.pop_back(); }},
      {"a media's size", [](printer& p) { p.media.front().width += 100; }},
      {"a media's kind", [](printer& p) { p.media.front().klass = 1; }},
      {"a media's name", [](printer& p) { p.media.front().name = "custom_1x1in"; }},
      {"media default", [](printer& p) { p.media_default = "na_letter_8.5x11in"; }},
      {"media ready", [](printer& p) { p.media_ready.push_back("na_legal_8.5x14in"); }},
      {"marker level", [](printer& p) { p.markers.front().level = 5; }},
      {"identity", [](printer& p) { p.uuid = "urn:uuid:00000000-0000-4000-8000-000000000001"; }},
      {"texts", [](printer& p) { p.info = "moved"; }},
      {"location", [](printer& p) { p.note = "room 2"; }},
      {"make and model", [](printer& p) { p.make_and_model = "Other"; }},
      {"device id", [](printer& p) { p.device_id = "MFG:x;"; }},
      {"name", [](printer& p) { p.name = "renamed"; }},
      {"monochrome", [](printer& p) { p.bpp = 8; }},
      {"simplex", [](printer& p) { p.side_supported = {printer::one_sided}; }},
      {"sides default", [](printer& p) { p.side_default = printer::two_sided_long_edge; }},
      {"secure", [](printer& p) { p.secure = true; }},
      {"strict", [](printer& p) { p.strict = true; }},
      {"quality", [](printer& p) { p.quality_default = 5; }},
      {"qualities", [](printer& p) { p.quality_supported = {4}; }},
      {"orientations", [](printer& p) { p.orientation_supported = {3}; }},
      {"format default", [](printer& p) { p.document_format = "image/png"; }},
      {"formats", [](printer& p) { p.document_formats.pop_back(); }},
  };
  // The reference answer of the unchanged printer, built on its own thread so that nothing kept on
  // this one can influence it.
  const std::string before = fresh_answer(base);
  // Both forms, asked first and asked again, equal the answer built afresh.
  for (bool shared : {true, false}) {
    // The first call may have to build the answer, the second can be served from what was kept.
    // The strings are compared inside EXPECT_TRUE so that a failure does not print two long binary
    // answers.
    EXPECT_TRUE(all_answer(base, shared) == before);
    EXPECT_TRUE(all_answer(base, shared) == before);
  }
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    printer changed = base;
    r.change(changed);
    const std::string expected = fresh_answer(changed);
    // Guards the row itself: if the change did not alter the encoding, the comparisons after it
    // would prove nothing.
    ASSERT_TRUE(expected != before);
    // Asking for the base again first makes its answer the latest one kept on this thread, just
    // before the changed printer is asked.
    EXPECT_TRUE(all_answer(base, true) == before);
    EXPECT_TRUE(all_answer(changed, true) == expected);
    EXPECT_TRUE(all_answer(changed, false) == expected);
    // The same printer object changed in place after it was answered.
    printer in_place = base;
    EXPECT_TRUE(all_answer(in_place, true) == before);
    // The object keeps its address while its contents change, so an answer remembered by address
    // alone would be stale here.
    r.change(in_place);
    EXPECT_TRUE(all_answer(in_place, true) == expected);
  }
  // The address used is part of the answer, as printer-uri, so an answer kept for one URI must not
  // be sent for another, even when the printer is unchanged.
  const kavrone::uri other("ipps://192.0.2.8/printer/office");
  EXPECT_TRUE(all_answer(base, true, other) == fresh_answer(base, other));
  EXPECT_TRUE(all_answer(base, true, other) != before);
}

TEST(ipp_printer, shared_answer_reads_back_and_gives_way_to_set_values) {
  const printer p = printer::vesper_queue();
  ipp::message request;
  ipp::message response(request, kavrone::http::code_t::ok, 0);
  p.to_ipp_shared(addressed, request, response);
  // Only the encoding holds the values; a client reads them all.
  EXPECT_TRUE(response.attribute(printer_group, "media-col-database").empty());
  // Encoding and parsing again is what a client would see; there the shared records are ordinary
  // attributes and the whole message equals the one built by to_ipp.
  const auto read = parsed(encoded(response));
  EXPECT_EQ(read->attribute(printer_group, "media-col-database").size(), 152u);
  EXPECT_EQ(*read, *answer_of(p));
  // A value set later replaces the shared records of its attribute.
  response.set(printer_group, "printer-name", value(tags::name, "other"));
  EXPECT_EQ(ipp::as_string(parsed(encoded(response))->attribute(printer_group, "printer-name")).get(), "other");
  // A copy of the message sends the same.
  EXPECT_TRUE(encoded(ipp::message(response)) == encoded(response));
}

// Names match whatever their case. A name outside the table can still match through a size word in
// it: "custom_env10" gives the number 10 envelope and "anything_3x5_card" the index card. A null
// in found marks a name that must not match.
TEST(ipp_printer, media_by_name) {
  const struct {
    const char* name;
    const char* found;
  } rows[] = {
      {"NA_LETTER_8.5X11IN", "na_letter_8.5x11in"},
      {"iso_a4_210x297mm", "iso_a4_210x297mm"},
      {"na_number-10_4.125x9.5in", "na_number-10_4.125x9.5in"},  // a table name, matched whole
      {"iso_dl_110x220mm", "iso_dl_110x220mm"},
      {"oe_photo-l_3.5x5in", "oe_photo-l_3.5x5in"},
      {"om_small-photo_100x150mm", nullptr},
      {"custom_env10", "na_number-10_4.125x9.5in"},
      {"anything_3x5_card", "na_index-3x5_3x5in"},
      {"", nullptr},
  };
  const printer p(kavrone::any::object());
  for (const auto& r : rows) {
    // The sentinel name proves that a failed look-up returns false without touching the caller's
    // object.
    media found("untouched", 0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(p.media_by_name(r.name, found), r.found != nullptr) << r.name;
    EXPECT_EQ(found.name, r.found ? r.found : "untouched") << r.name;
  }
}

// ---- libcups reads our answer --------------------------------------------------------------

struct memory_source {
  // Only borrowed: the string must outlive the source. The offset at is the next unread byte and
  // does not pass the end, because read_memory limits each copy to what remains.
  const std::string* bytes;
  std::size_t at = 0;
};

// The read callback for ippReadIO. It may return fewer bytes than asked for, and returns 0 once
// the string is used up.
ssize_t read_memory(void* context, ipp_uchar_t* buffer, size_t count) {
  auto* source = static_cast<memory_source*>(context);
  const std::size_t n = std::min(count, source->bytes->size() - source->at);
  std::memcpy(buffer, source->bytes->data() + source->at, n);
  source->at += n;
  return static_cast<ssize_t>(n);
}

TEST(ipp_printer, libcups_reads_and_validates_the_whole_answer) {
  printer placeholder;
  printer with_markers = placeholder;
  with_markers.markers = {printer::marker("Black Toner", "toner", "#000000", 100, 10, 80)};
  with_markers.reasons = 0x0801;
  // The list holds pointers, so the printers are used as they are and not copied. They cover the
  // queue without formats, a default printer and one with markers and reasons.
  for (const printer* p : std::vector<const printer*>{&printer::vesper_queue(), &placeholder, &with_markers}) {
    const std::string bytes = encoded(*answer_of(*p, {value(tags::keyword, "all")}));
    // ippDelete is the deleter, so the message is freed even when an ASSERT leaves the test early.
    std::unique_ptr<ipp_t, void (*)(ipp_t*)> theirs(ippNew(), ippDelete);
    memory_source source{&bytes};
    // IPP_STATE_DATA means that libcups read through to the end-of-attributes tag; a broken or
    // shortened answer would leave it in another state.
    ASSERT_EQ(ippReadIO(&source, read_memory, 1, nullptr, theirs.get()), IPP_STATE_DATA) << p->name;
    EXPECT_EQ(ippValidateAttributes(theirs.get()), 1) << p->name << ": " << cupsLastErrorString();
    ipp_attribute_t* database = ippFindAttribute(theirs.get(), "media-col-database", IPP_TAG_BEGIN_COLLECTION);
    ASSERT_NE(database, nullptr);
    EXPECT_EQ(ippGetCount(database), 152);
    ipp_attribute_t* formats = ippFindAttribute(theirs.get(), "document-format-supported", IPP_TAG_MIMETYPE);
    // libcups gives a null pointer for an attribute that is not there, which counts as 0 and so
    // agrees with the empty format list of the catch-all queue.
    EXPECT_EQ(formats ? ippGetCount(formats) : 0, static_cast<int>(p->document_formats.size()));
  }
}

// ---- TXT record ----------------------------------------------------------------------------

TEST(ipp_printer, txt_record_entries) {
  // The entries are compared in order, and a later test picks some by index, so moving one affects
  // both. Color=T follows from the depth of 24, Duplex=T and DM3 from the second side code, and
  // air=username,password from strict.
  printer p(kavrone::any::object());
  p.bpp = 24;
  p.side_supported = {0, 1};
  p.uuid = "urn:uuid:2ef06bcb-a7da-4154-b142-8cf10e33964a";
  p.make_and_model = "Acme LaserPro 9";
  p.document_formats = {"application/pdf", "image/urf"};
  p.strict = true;
  p.note = "Room 4";
  EXPECT_EQ(txt_entries(p.txt_record(addressed)),
            (std::vector<std::string>{"txtvers=1", "qtotal=1", "priority=0", "Color=T", "Duplex=T", "Copies=T",
                                      "UUID=urn:uuid:2ef06bcb-a7da-4154-b142-8cf10e33964a", "qp=N",
                                      "product=(Acme LaserPro 9)", "ty=Acme LaserPro 9",
                                      "URF=W8,DM3,SRGB24,CP255,RS300-600", "pdl=application/pdf,image/urf",
                                      "rp=printer/office", "TLS=1.2", "air=username,password", "note=Room 4"}));

  // Without a make and model, product and ty are left out, which gives 14 entries instead of 16.
  // UUID, pdl, rp and note stay, with nothing after the equals sign; rp is empty because this URI
  // has no path.
  printer bare(kavrone::any::object());
  bare.side_supported = {0};
  bare.document_formats.clear();
  EXPECT_EQ(txt_entries(bare.txt_record(kavrone::uri("ipp://h"))),
            (std::vector<std::string>{"txtvers=1", "qtotal=1", "priority=0", "Color=F", "Duplex=F", "Copies=T",
                                      "UUID=", "qp=N", "URF=W8,SRGB24,CP255,RS300-600", "pdl=", "rp=", "TLS=1.2",
                                      "air=none", "note="}));
}

// The record is binary and may hold zero bytes, which cannot travel in a command-line argument.
// Two hex digits per byte, high half first, are what bytes.fromhex reads on the other side.
std::string hex_of(const kavrone::buffer& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    hex += digits[bytes.data()[i] >> 4];
    hex += digits[bytes.data()[i] & 15];
  }
  return hex;
}

TEST(ipp_printer, txt_record_too_long_entries_stay_well_formed) {
  // "note=x" then 2-byte characters: byte 255 falls on the second byte of the 125th.
  printer utf8(kavrone::any::object());
  utf8.note = "x";
  // Adds a character that takes two bytes in UTF-8. A string in a TXT record holds at most 255
  // bytes: 6 for "note=x" plus 124 times 2 makes 254, and one more character would need 256.
  for (int i = 0; i < 200; ++i) utf8.note += "\xC3\xA9";
  const kavrone::buffer cut = utf8.txt_record(addressed);
  auto entries = txt_entries(cut);
  ASSERT_EQ(entries.size(), 14u);
  // 249 bytes of the note are the "x" and 124 whole characters; with the 5 bytes of "note=" that
  // is 254.
  EXPECT_EQ(entries.back(), "note=" + utf8.note.substr(0, 249)) << "254 bytes: the cut character goes whole";

  // dnspython reads the bytes as TXT rdata, string for string.
  const std::string script =
      "import sys, dns.rdata, dns.rdataclass, dns.rdatatype\n"
      "data = bytes.fromhex(sys.argv[1])\n"
      "r = dns.rdata.from_wire(dns.rdataclass.IN, dns.rdatatype.TXT, data, 0, len(data))\n"
      "print(len(r.strings), r.strings[-1].decode('utf-8') == 'note=x' + '\\u00e9' * 124)\n";
  // The script prints the number of strings and whether the last one is the shortened note. This
  // needs dnspython in the system's python3; if the import fails, the output differs and so does
  // the result of the test.
  EXPECT_EQ(kavrone::test::run_peer({"/usr/bin/python3", "-c", script, hex_of(cut)}), "14 True\n");
  EXPECT_EQ(kavrone::test::run_peer({"/usr/bin/python3", "-c", script, hex_of(printer::vesper_queue().txt_record(addressed))}),
            "16 False\n");

  // Long free texts from a provider cannot crowd out what clients print by: the uuid and the
  // make-and-model are cut short, a long format list to one string, and the entry that does
  // not fit the 768 (the note, last) goes whole, with no length byte left behind.
  printer crowded(kavrone::any::object());
  // Each text is longer than its limit: the uuid is cut to 64 characters and the make and model to
  // 96, the latter in both product and ty.
  crowded.uuid = std::string(300, 'u');
  crowded.make_and_model = std::string(300, 'm');
  for (int i = 0; i < 40; ++i) crowded.document_formats.push_back("application/vnd.example-" + std::to_string(i));
  crowded.note = std::string(300, 'n');
  const kavrone::buffer full = crowded.txt_record(addressed);
  // The entries up to air take roughly 660 bytes, length bytes included, with pdl alone using 256.
  // A note cut to 255 bytes would need 256 more and pass 768, so it is dropped and 15 entries
  // remain.
  ASSERT_LE(full.size(), 768u);
  entries = txt_entries(full);
  ASSERT_EQ(entries.size(), 15u);
  EXPECT_EQ(entries[6], "UUID=" + std::string(64, 'u'));
  EXPECT_EQ(entries[8], "product=(" + std::string(96, 'm') + ")");
  EXPECT_EQ(entries[9], "ty=" + std::string(96, 'm'));
  // The joined formats exceed one string, so pdl is filled to exactly the 255 bytes that a length
  // byte can express.
  EXPECT_EQ(entries[11].size(), 255u);
  EXPECT_EQ(entries[12].rfind("rp=", 0), 0u);
  EXPECT_EQ(entries[13], "TLS=1.2");
  EXPECT_EQ(entries.back(), "air=none");
  EXPECT_EQ(kavrone::test::run_peer({"/usr/bin/python3", "-c", script, hex_of(full)}), "15 False\n");
}

// ---- a printer from ippeveprinter's answers ------------------------------------------------

TEST(ipp_printer, from_ippeveprinter_duplex_answer) {
  const auto answer = parsed(kavrone::test::read_file(data_dir + "/printer_eve_duplex.bin"));
  ASSERT_FALSE(answer->malformed()) << answer->malformed_reason();
  const printer p(kavrone::uri("ipp://localhost:8632/ipp/print"), *answer);
  // The resource is the URI given to the constructor, whatever the answer says about its own
  // address.
  EXPECT_EQ(p.resource.to_string(), "ipp://localhost:8632/ipp/print");
  EXPECT_EQ(p.state, 3);
  EXPECT_EQ(p.reasons, 0u);
  EXPECT_EQ(p.make_and_model, "Acme LaserPro 9");
  EXPECT_EQ(p.note, "Room 4");
  EXPECT_EQ(p.name, "Olvane Capture");
  EXPECT_EQ(p.uuid.rfind("urn:uuid:", 0), 0u);
  EXPECT_EQ(p.device_id, "MFG:Acme;MDL:LaserPro 9;CMD:PDF,JPEG,URF;");
  EXPECT_EQ(p.bpp, 8);
  EXPECT_EQ(p.side_default, 0);
  // The codes 0, 1 and 2 are one-sided, two-sided on the long edge and two-sided on the short
  // edge, in the order the answer lists them.
  EXPECT_EQ(p.side_supported, (std::vector<std::int32_t>{0, 1, 2}));
  EXPECT_TRUE(p.is_duplex());
  EXPECT_EQ(p.document_format, "application/octet-stream");
  EXPECT_EQ(p.document_formats,
            (std::vector<std::string>{"application/octet-stream", "application/pdf", "image/jpeg", "image/urf"}));
  std::vector<std::string> media_names;
  for (const auto& m : p.media) media_names.push_back(m.name);
  // The media keep the order of the answer. The size look-ups depend on it, since the first match
  // wins.
  EXPECT_EQ(media_names, (std::vector<std::string>{"na_letter_8.5x11in", "na_legal_8.5x14in", "iso_a4_210x297mm",
                                                   "na_number-10_4.125x9.5in", "iso_dl_110x220mm"}));
  EXPECT_EQ(p.media_ready, (std::vector<std::string>{"na_letter_8.5x11in", "na_number-10_4.125x9.5in"}));
  EXPECT_EQ(p.quality_supported, (std::vector<std::int32_t>{3, 4, 5}));
  EXPECT_TRUE(p.markers.empty());
  EXPECT_FALSE(p.secure);

  // What we answer for it, libcups reads (the envelope it has loaded included).
  const auto response = answer_of(p, {value(tags::keyword, "all")});
  EXPECT_EQ(response->attribute(printer_group, "media-col-ready").size(), 2u);
  // Three sheet sizes give 19 entries each and the two envelopes 2 each, which makes 57 + 4 = 61.
  EXPECT_EQ(response->attribute(printer_group, "media-col-database").size(), 19u * 3 + 2 * 2);
}

TEST(ipp_printer, from_ippeveprinter_attributes_file_answer) {
  const auto answer = parsed(kavrone::test::read_file(data_dir + "/printer_eve_attributes.bin"));
  ASSERT_FALSE(answer->malformed()) << answer->malformed_reason();
  const printer p(kavrone::uri("ipp://localhost:8633/ipp/print"), *answer);
  // An ASSERT, because the lines below index into the list and must not run on a shorter one.
  ASSERT_EQ(p.markers.size(), 3u);
  EXPECT_EQ(p.markers[0], printer::marker("Black Toner", "toner", "#000000", 100, 10, 80));
  EXPECT_EQ(p.markers[1], printer::marker("Cyan Ink", "ink-cartridge", "#00ffff", 100, 10, 5));
  // Reported white, but named black in any case.
  EXPECT_EQ(p.markers[2], printer::marker("Photo BLACK Ink", "ink-cartridge", "#000000", 100, 15, 60));
  EXPECT_EQ(p.bpp, 24);
  EXPECT_TRUE(p.secure);
  EXPECT_EQ(p.make_and_model, "Acme ColorJet 7");
  // 1 is two-sided on the long edge, so the default side is taken from the answer and does not
  // stay one-sided.
  EXPECT_EQ(p.side_default, 1);
  EXPECT_EQ(p.side_supported, (std::vector<std::int32_t>{0, 1}));
  EXPECT_EQ(p.quality_default, 5);
  EXPECT_EQ(p.quality_supported, (std::vector<std::int32_t>{4, 5}));
  EXPECT_EQ(p.orientation_supported, (std::vector<std::int32_t>{3, 4, 5, 6}));
  EXPECT_EQ(p.orientation_default, 3) << "not reported: stays portrait";
  EXPECT_EQ(p.media_default, "iso_a4_210x297mm");
  std::vector<std::string> media_names;
  for (const auto& m : p.media) media_names.push_back(m.name);
  // A4 twice gives it once; na_govt-letter holds the size word "letter".
  EXPECT_EQ(media_names, (std::vector<std::string>{"na_letter_8.5x11in", "iso_a4_210x297mm",
                                                   "na_number-10_4.125x9.5in", "iso_dl_110x220mm",
                                                   "oe_photo-l_3.5x5in"}));

  // The size look-ups over those media.
  const struct {
    // Sizes are in hundredths of a millimetre, or in points when the flag is set. In points, A4 is
    // 210 / 25.4 * 72 = 595.3 by 841.9, so 595x842 has to match despite rounding, and 252x360 is
    // exactly 3.5 by 5 inches. The row with 21001x29699 shows that the metric look-up also allows
    // a small difference.
    const char* name;
    std::int32_t width;
    std::int32_t height;
    bool points;
    const char* found;
  } rows[] = {
      {"", 21000, 29700, false, "iso_a4_210x297mm"},
      {"", 21001, 29699, false, "iso_a4_210x297mm"},
      {"ISO_A4", 1, 1, false, "iso_a4_210x297mm"},
      {"a4", 21590, 27940, false, "na_letter_8.5x11in"},  // an earlier size match wins
      {"", 11000, 22000, false, "iso_dl_110x220mm"},
      {"", 595, 842, true, "iso_a4_210x297mm"},
      {"", 252, 360, true, "oe_photo-l_3.5x5in"},
      {"", 1, 1, true, "na_letter_8.5x11in"},
  };
  for (const auto& r : rows) {
    const media m = r.points ? p.media_by_size_in_points(r.name, r.width, r.height)
                             : p.media_by_size_in_100mm(r.name, r.width, r.height);
    EXPECT_EQ(m.name, r.found) << r.name << " " << r.width << "x" << r.height;
  }
  // The capture starts after the loop, so the warning counted below can only come from the next
  // call.
  kavrone::test::log_capture log;
  // The fallback is letter although this printer's own media default is A4.
  EXPECT_EQ(p.media_by_size_in_100mm("", 12345, 6789).name, "na_letter_8.5x11in");
  const auto warnings = log.texts(kavrone::log::warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("unable to match media '' (12345x6789). Using default 'na_letter_8.5x11in'"),
            std::string::npos)
      << warnings[0];
}

// An answer put together by hand with uneven lists, wrong syntaxes and missing attributes. What is
// absent here gets usable defaults, such as quality 4, where the stored-form reader would give 0.
TEST(ipp_printer, from_answer_edge_cases) {
  ipp::message answer;
  // Sets one attribute in the printer group, which is where the constructor looks for them.
  const auto put = [&](const char* name, ipp::values_t values) { answer.set(printer_group, name, values); };
  put("marker-names", {value(tags::name, "a"), value(tags::name, "b"), value(tags::name, "c")});
  put("marker-colors", {value(tags::name, "#FFFFFF"), value(tags::name, "#FFFFFF"), value(tags::name, "#fff")});
  put("marker-types", {value(tags::keyword, "toner"), value(tags::keyword, "toner"), value(tags::keyword, "ink")});
  put("marker-high-levels", {value(tags::integer, 100, 4), value(tags::integer, 100, 4), value(tags::integer, 1, 4)});
  put("marker-low-levels", {value(tags::integer, 1, 4), value(tags::integer, 2, 4), value(tags::integer, 3, 4)});
  // Only two levels against three values in each of the other marker lists, so the third marker is
  // not built.
  put("marker-levels", {value(tags::integer, 50, 4), value(tags::integer, 60, 4)});
  put("printer-state-reasons", {value(tags::keyword, "media-jam-warning"), value(tags::keyword, "offline")});
  // There is no media-ready in this answer, so the default medium is taken as the one that is
  // loaded.
  put("media-default", {value(tags::keyword, "na_letter_8.5x11in")});
  put("media-supported", {value(tags::keyword, "iso_a4_210x297mm"), value(tags::name, "iso_a5_148x210mm"),
                          value(tags::keyword, "custom_min_10x10mm")});
  // 0 is not a valid orientation, so the printer keeps portrait, 3.
  put("orientation-requested-default", {value(tags::enum_, 0, 4)});
  put("color-supported", {value(tags::boolean, true), value(tags::boolean, true)});
  put("auth-info-required", {value(tags::keyword, "username")});
  const printer p(addressed, answer);
  ASSERT_EQ(p.markers.size(), 2u) << "as many as the shortest list";
  // Colors are turned to lower case. White stays white here because, unlike the photo ink in the
  // captured answer, this marker is not named black.
  EXPECT_EQ(p.markers[0].color, "#ffffff");
  // Only offline reaches the reason bits; the media-jam-warning keyword beside it adds nothing.
  EXPECT_EQ(p.reasons, static_cast<std::uint32_t>(printer::offline));
  EXPECT_EQ(p.media_ready, std::vector<std::string>{"na_letter_8.5x11in"});
  ASSERT_EQ(p.media.size(), 1u) << "a name-syntax value and an unknown size are dropped";
  EXPECT_EQ(p.media[0].name, "iso_a4_210x297mm");
  EXPECT_EQ(p.orientation_default, 3);
  EXPECT_EQ(p.bpp, 8) << "two values are not one";
  EXPECT_FALSE(p.secure);
  EXPECT_EQ(p.quality_default, 4);
  EXPECT_TRUE(p.quality_supported.empty());
  EXPECT_TRUE(p.side_supported.empty());
  EXPECT_TRUE(p.document_formats.empty());
  // An empty name never matches by name.
  EXPECT_EQ(p.media_by_size_in_points("", 1, 1).name, "na_letter_8.5x11in");
}

}  // namespace
