// --lookup-printers against a cupsd of the test's own with ippeveprinter as the network
// printer (lookup_support.h): one line per queue in cupsd's order, the queues that are no
// printers left out, each child run alone and relayed before the next.

#include <gtest/gtest.h>

#include <sstream>

#include "kavrone/any.h"
#include "kavrone/json.h"
#include "libipp/printer.h"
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

}  // namespace
