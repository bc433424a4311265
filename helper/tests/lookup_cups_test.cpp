// --lookup-printers against a cupsd of the test's own with ippeveprinter as the network
// printer (lookup_support.h): one line per queue in cupsd's order, the queues that are no
// printers left out, each child run alone and relayed before the next.

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <sstream>

#include "kavrone/any.h"
#include "kavrone/json.h"
#include "libipp/printer.h"
#include "linux/cups_queues.h"
#include "lookup_support.h"

namespace {

using lookup_test::cups_system;

std::vector<kavrone::any> lines_of(const std::string& out) {
  std::vector<kavrone::any> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(kavrone::json::inflate(line));
  return lines;
}

class lookup_cups : public cups_system {};

TEST_F(lookup_cups, lists_each_printer_queue_once_in_cupsd_order) {
  ASSERT_NO_FATAL_FAILURE(start_printer());
  ASSERT_TRUE(add_queue("A_Ipp", "ipp://localhost:631/ipp/print", {"-D", "Front Desk @ hall  ", "-L", "Hall"}));
  ASSERT_TRUE(add_queue("B_Null", "file:///dev/null"));
  ASSERT_TRUE(add_queue("C_Usb", "usb://Acme/Laser"));
  ASSERT_TRUE(add_queue("D_Socket", "socket://anna:secret@no-such-printer.invalid:9100"));
  ASSERT_TRUE(add_queue("E_File", "file:///tmp/olvane-lookup-out"));
  ASSERT_TRUE(add_queue("F_Six", "ipp://[::1]:631/ipp/print"));
  ASSERT_TRUE(add_queue("Vesper_Queue", "file:///dev/null"));
  // A stopped queue is still looked up, as stopped and paused.
  ASSERT_TRUE(cups_test::run({"cupsdisable", "-h", cups_->socket(), "B_Null"}));

  const auto r = helper_test::run({"--lookup-printers", "--log-markers", "helper.printer.lookup_printer"}, env());
  EXPECT_EQ(r.status, 0) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out << r.err;

  const struct {
    const char* name;
    const char* connection;
    const char* port;
  } expected[] = {
      {"A_Ipp", "net://127.0.0.1", "ipp://localhost:631/ipp/print"},
      {"B_Null", "nul://", "file:///dev/null"},
      {"C_Usb", "usb://", "usb://Acme/Laser"},
      {"D_Socket", "win://socket", "socket://no-such-printer.invalid:9100"},
      // Only an IPv4 address makes a network connection.
      {"F_Six", "win://ipp", "ipp://[::1]:631/ipp/print"},
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const kavrone::any& l = lines[i];
    EXPECT_EQ(l["name"].to_string(), expected[i].name);
    EXPECT_EQ(l["uuid"].to_string(), expected[i].name);
    EXPECT_EQ(l["resource"].to_string(), std::string("ipp://localhost/printers/") + expected[i].name);
    EXPECT_EQ(l["connection"].to_string(), expected[i].connection);
    EXPECT_EQ(l["__port"].to_string(), expected[i].port);
    // Only the network printer offers IPP and AirPrint.
    EXPECT_EQ(l["ipp"].to_bool(), i == 0) << expected[i].name;
    EXPECT_EQ(l["airprint"].to_bool(), i == 0) << expected[i].name;
    const std::string launch = "launching lookup for ipp://localhost/printers/" + std::string(expected[i].name) + "|" +
                               expected[i].connection + "... (" + std::to_string(i + 1) + " of 5)";
    const std::size_t launched = r.err.find(launch);
    const std::size_t finished = r.err.find("finished ipp://localhost/printers/" + std::string(expected[i].name));
    ASSERT_NE(launched, std::string::npos) << launch << "\n" << r.err;
    ASSERT_NE(finished, std::string::npos) << r.err;
    EXPECT_LT(launched, finished);
    // One child at a time: the next starts only after this one finished.
    if (i + 1 < lines.size()) {
      EXPECT_LT(finished, r.err.find("launching lookup for", launched + 1));
    }
  }
  EXPECT_EQ(lines[0]["info"].to_string(), "Front Desk");
  EXPECT_EQ(lines[0]["note"].to_string(), "Hall");
  EXPECT_EQ(lines[0]["state"].to_int64(), 3);
  EXPECT_EQ(lines[1]["state"].to_int64(), 5);
  EXPECT_EQ(lines[1]["reasons"].to_int64() & ipp::printer::paused, ipp::printer::paused);
  EXPECT_EQ(lines[1]["info"].to_string(), "B_Null");
  EXPECT_EQ(helper_test::count_of(r.err, "SKIP: "), 2) << r.err;
  EXPECT_NE(r.err.find("SKIP: E_File"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("SKIP: Vesper_Queue"), std::string::npos) << r.err;
  // The user information of a device URI is never shown.
  EXPECT_EQ(r.err.find("secret"), std::string::npos);
  EXPECT_EQ(r.out.find("secret"), std::string::npos);

  // Without markers: the same lines, no lookup log lines (the children get "" as markers).
  const auto quiet = helper_test::run({"--lookup-printers"}, env());
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(lines_of(quiet.out).size(), 5u) << quiet.out;
  EXPECT_EQ(quiet.err.find("launching lookup"), std::string::npos) << quiet.err;
}

TEST_F(lookup_cups, a_scheduler_that_cannot_be_asked_is_an_error_not_an_empty_list) {
  const auto empty = helper_test::run({"--lookup-printers"}, env());
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "");
  cups_->stop();
  const auto r = helper_test::run({"--lookup-printers"}, env());
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("unable to list the printers of cupsd"), std::string::npos) << r.err;

  // A queue that is gone by the time its child asks: no line, status 0.
  const auto gone = helper_test::run({"--lookup-printer", "ipp://localhost/printers/gone", "usb"}, env());
  EXPECT_EQ(gone.status, 0) << gone.err;
  EXPECT_EQ(gone.out, "");
}

// The helper reads the scheduler's answers itself; libcups, the scheduler's own client, reads
// the same attributes of the same queues here as the reference.
TEST_F(lookup_cups, reads_each_queue_as_libcups_does) {
  ASSERT_NO_FATAL_FAILURE(start_printer());
  ASSERT_TRUE(add_queue("Everywhere", "ipp://localhost:631/ipp/print",
                        {"-m", "everywhere", "-D", "Fr\xc3\xbcher Drucker", "-L", "Hall 2"}));
  ASSERT_TRUE(add_queue("Null", "file:///dev/null"));
  ASSERT_TRUE(cups_test::run({"cupsdisable", "-h", cups_->socket(), "-r", "gone for lunch", "Null"}));

  auto texts = [](ipp_attribute_t* a) {
    std::vector<std::string> out;
    for (int i = 0; a && i < ippGetCount(a); ++i) out.push_back(ippGetString(a, i, nullptr) ? ippGetString(a, i, nullptr) : "");
    return out;
  };
  auto text = [&](ipp_t* r, const char* name) {
    const auto all = texts(ippFindAttribute(r, name, IPP_TAG_ZERO));
    return all.empty() ? std::string() : all.front();
  };

  std::vector<olvane::cups::queue> ours;
  std::string error;
  ASSERT_TRUE(olvane::cups::list_queues(ours, error)) << error;
  ASSERT_EQ(ours.size(), 2u);
  for (const auto& q : ours) {
    SCOPED_TRACE(q.name);
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    const std::string uri = "ipp://localhost/printers/" + q.name;
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    ipp_t* r = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
    ASSERT_NE(r, nullptr) << cupsLastErrorString();
    EXPECT_EQ(q.device_uri, text(r, "device-uri"));
    EXPECT_EQ(q.info, text(r, "printer-info"));
    EXPECT_EQ(q.location, text(r, "printer-location"));
    EXPECT_EQ(q.make_and_model, text(r, "printer-make-and-model"));
    EXPECT_EQ(q.type, static_cast<std::uint32_t>(ippGetInteger(ippFindAttribute(r, "printer-type", IPP_TAG_ENUM), 0)));
    EXPECT_EQ(q.state, ippGetInteger(ippFindAttribute(r, "printer-state", IPP_TAG_ENUM), 0));
    std::vector<std::string> reasons;
    for (auto& k : texts(ippFindAttribute(r, "printer-state-reasons", IPP_TAG_KEYWORD)))
      if (k != "none") reasons.push_back(k);
    EXPECT_EQ(q.reasons, reasons);

    olvane::cups::queue one;
    ASSERT_TRUE(olvane::cups::get_queue(q.name, one, error)) << error;
    EXPECT_EQ(one.name, q.name);
    EXPECT_EQ(one.reasons, q.reasons);
    EXPECT_EQ(one.color, ippGetBoolean(ippFindAttribute(r, "color-supported", IPP_TAG_BOOLEAN), 0) != 0);
    EXPECT_EQ(one.sides, texts(ippFindAttribute(r, "sides-supported", IPP_TAG_KEYWORD)));
    EXPECT_EQ(one.media_supported, texts(ippFindAttribute(r, "media-supported", IPP_TAG_ZERO)));
    EXPECT_EQ(one.media_ready, texts(ippFindAttribute(r, "media-ready", IPP_TAG_ZERO)));
    std::vector<int> orientations;
    ipp_attribute_t* o = ippFindAttribute(r, "orientation-requested-supported", IPP_TAG_ENUM);
    for (int i = 0; o && i < ippGetCount(o); ++i) orientations.push_back(ippGetInteger(o, i));
    EXPECT_EQ(one.orientations, orientations);
    int upper = 1;
    ipp_attribute_t* copies = ippFindAttribute(r, "copies-supported", IPP_TAG_RANGE);
    if (copies) ippGetRange(copies, 0, &upper);
    EXPECT_EQ(one.copies_max, upper);
    if (q.name == "Everywhere") {
      EXPECT_FALSE(one.media_supported.empty());
      EXPECT_FALSE(one.sides.empty());
      EXPECT_GT(one.copies_max, 1);
    }
    ippDelete(r);
  }
  // What the reference reads must have been there to read: the IPP Everywhere queue has media
  // and sides from the printer, the stopped one its reason and state.
  EXPECT_FALSE(ours[0].make_and_model.empty());
  EXPECT_EQ(ours[0].info, "Fr\xc3\xbcher Drucker");
  EXPECT_EQ(ours[1].state, 5);

  // The list with capabilities, whose records the children of --lookup-printers get, holds
  // each queue as asking for it alone gives it.
  std::vector<olvane::cups::queue> whole;
  ASSERT_TRUE(olvane::cups::list_queues(whole, error, true)) << error;
  ASSERT_EQ(whole.size(), 2u);
  for (const auto& q : whole) {
    olvane::cups::queue one;
    ASSERT_TRUE(olvane::cups::get_queue(q.name, one, error)) << error;
    EXPECT_EQ(olvane::cups::to_text(q), olvane::cups::to_text(one));
  }
  EXPECT_FALSE(whole[0].media_supported.empty());

  // A queue that does not exist: the scheduler's status, with its message.
  olvane::cups::queue none;
  EXPECT_FALSE(olvane::cups::get_queue("Nowhere", none, error));
  EXPECT_EQ(error.rfind("client-error-not-found", 0), 0u) << error;
}

}  // namespace
