// The print, cancel and test-job tasks against real peers: a cupsd of the test's own (its own
// folders and socket) with a raw queue to ippeveprinter, which keeps what it receives, in a
// network namespace of the test process's own. What cupsd recorded is read back with ipptool.
// Needs root, cupsd, cups-ipp-utils and dbus-daemon (ippeveprinter wants a bus even with
// DNS-SD off); skipped otherwise.

#include <cups/cups.h>
#include <cups/raster.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_support.h"
#include "cups_scheduler.h"
#include "doc.h"
#include "helper_run.h"
#include "kavrone/any.h"
#include "kavrone/json.h"
#include "libolvane/helper_status.h"
#include "lookup_support.h"

namespace {

using namespace std::chrono_literals;

using lookup_test::child_process;
using lookup_test::output_of;
using lookup_test::port_open;
using lookup_test::read_file;

// A print follows its job to the end, and ippeveprinter takes its time over each job: the
// helper gets five minutes before it counts as hung.
constexpr std::chrono::seconds print_limit{300};

helper_test::result run_helper(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> argv{OLVANED_HELPER_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  helper_test::started s = helper_test::start(argv, env);
  ::close(s.input);
  s.input = -1;
  helper_test::result r = helper_test::finish(s, {}, print_limit);
  helper_test::close_all(s);
  r.status = helper_test::reap(s.pid);
  return r;
}

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::set<std::string> files_in(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    ::closedir(d);
  }
  return names;
}

// The lines of a print task: one JSON object each.
std::vector<kavrone::any> job_lines(const std::string& out) {
  std::vector<kavrone::any> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(kavrone::json::inflate(line));
  return lines;
}

int state_of(const kavrone::any& line) { return static_cast<int>(line["state"].to_int64()); }

// Network namespace, a bus, cupsd and ippeveprinter with the raw queue "q", fresh for each test.
class print_cups : public ::testing::Test {
protected:
  static constexpr int cupsd_port = 8632;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    for (const char* tool : {"/usr/sbin/cupsd", "/usr/sbin/ippeveprinter", "/usr/bin/ipptool", "/usr/bin/dbus-daemon"})
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    static const bool isolated = ::unshare(CLONE_NEWNET) == 0 && kavrone::test::loopback_up();
    ASSERT_TRUE(isolated) << "no network namespace of our own";
    // A bus of the test's own unless one that exists is named (the test runner names none).
    const char* named = ::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::string path = named != nullptr && std::string_view(named).starts_with("unix:path=") ? named + 10 : "";
    if (named == nullptr || path.empty() || ::access(path.c_str(), F_OK) != 0) {
      bus_pid_ = cups_test::private_bus();
      ASSERT_GT(bus_pid_, 0) << "no private D-Bus bus";
    }
    cups_ = std::make_unique<cups_test::scheduler>(
        "", "Listen 127.0.0.1:" + std::to_string(cupsd_port) + "\n" + conf_extra());
    ASSERT_TRUE(cups_->start());
    spool_ = cups_->folder() + "/printer";
    tmp_ = cups_->folder() + "/helper-tmp";
    ASSERT_EQ(::mkdir(spool_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(tmp_.c_str(), 0700), 0);
    // Every test its own port: a listener of the test before may linger.
    static int port = 8700;
    ++port;
    printer_ = std::make_unique<child_process>(
        std::vector<std::string>{"ippeveprinter", "-2", "-k", "-f",
                                 "application/pdf,image/jpeg,image/png,image/pwg-raster", "-d", spool_, "-p",
                                 std::to_string(port), "-r", "off", "-n", "localhost", "Olvane Test Printer"},
        cups_->folder() + "/log/ippeveprinter");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!port_open(port) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(port_open(port)) << read_file(cups_->folder() + "/log/ippeveprinter");
    ASSERT_TRUE(cups_->add_queue("q", "ipp://localhost:" + std::to_string(port) + "/ipp/print"));
  }

  void TearDown() override {
    printer_.reset();
    cups_.reset();
    if (bus_pid_ > 0) {
      ::kill(bus_pid_, SIGTERM);
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
      bus_pid_ = -1;
    }
  }

  virtual std::string conf_extra() const { return {}; }

  std::vector<std::string> env() const { return {"CUPS_SERVER=" + cups_->socket(), "TMPDIR=" + tmp_}; }

  helper_test::result helper(const std::vector<std::string>& args) const { return run_helper(args, env()); }

  // --start-system-job with the agent's four parameters.
  static std::vector<std::string> print_args(const std::string& user, const std::string& printer,
                                             const std::string& options, const std::string& file) {
    return {"--start-system-job", R"({"user": )" + user + R"(, "address": "192.0.2.9"})", printer, options, file};
  }

  // A print of a copy of the test page started on the stopped queue "q", read until its
  // `lines` first lines have come: the job waits there, so the helper goes on.
  std::pair<helper_test::started, helper_test::result> start_held_print(const std::string& job_name, int lines) {
    const std::string file = tmp_ + "/in.pdf";
    write_file(file, olvane::test_page());
    cups_test::run({"cupsdisable", "-h", cups_->socket(), "q"});
    std::vector<std::string> argv{OLVANED_HELPER_PATH};
    for (const auto& a : print_args(R"({"oid": "1", "name": "anna"})", R"({"name": "q"})",
                                    R"({"name": ")" + job_name + R"("})", file))
      argv.push_back(a);
    helper_test::started s = helper_test::start(argv, env());
    ::close(s.input);
    s.input = -1;
    helper_test::result early = helper_test::finish(
        s, [lines](const helper_test::result& r) { return helper_test::count_of(r.out, "\n") >= lines; }, print_limit);
    return {s, early};
  }

  // The id of a copy of the test page queued on "q" by lp and held there; empty when lp
  // named no job.
  std::string held_job_id() const {
    const std::string file = tmp_ + "/in.pdf";
    write_file(file, olvane::test_page());
    const std::string queued = output_of({"lp", "-h", cups_->socket(), "-d", "q", "-H", "hold", file});
    const std::size_t dash = queued.find("q-");
    if (dash == std::string::npos) {
      ADD_FAILURE() << "lp queued nothing: " << queued;
      return {};
    }
    return std::to_string(std::atoi(queued.c_str() + dash + 2));
  }

  // cupsd's attributes of a job, as ipptool prints them: name -> value text.
  std::map<std::string, std::string> job_attributes(std::uint32_t id) const {
    const std::string test = cups_->folder() + "/get-job.test";
    std::ofstream(test) << "{\n  OPERATION Get-Job-Attributes\n  GROUP operation-attributes-tag\n"
                           "  ATTR charset attributes-charset utf-8\n"
                           "  ATTR naturalLanguage attributes-natural-language en\n"
                           "  ATTR uri printer-uri $uri\n  ATTR integer job-id "
                        << id
                        << "\n  ATTR name requesting-user-name root\n  ATTR keyword requested-attributes all\n}\n";
    const std::string text = output_of(
        {"ipptool", "-v", "-t", "ipp://127.0.0.1:" + std::to_string(cupsd_port) + "/printers/q", test});
    std::map<std::string, std::string> attributes;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      const std::size_t start = line.find_first_not_of(' ');
      const std::size_t kind = line.find(" (");
      const std::size_t equals = line.find(") = ");
      if (start == std::string::npos || kind == std::string::npos || equals == std::string::npos || kind < start)
        continue;
      attributes[line.substr(start, kind - start)] = line.substr(equals + 4);
    }
    return attributes;
  }

  // The one file ippeveprinter kept since `before`, once it is there.
  std::string kept_file(const std::set<std::string>& before) const {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& name : files_in(spool_))
        if (!before.count(name)) return read_file(spool_ + "/" + name);
      std::this_thread::sleep_for(50ms);
    }
    return {};
  }

  std::unique_ptr<cups_test::scheduler> cups_;
  std::unique_ptr<child_process> printer_;
  std::string spool_, tmp_;
  pid_t bus_pid_ = -1;
};

TEST_F(print_cups, prints_a_pdf_with_the_fitted_ticket_and_a_line_per_state) {
  const std::string file = tmp_ + "/in.pdf";
  write_file(file, olvane::test_page());
  const auto before = files_in(spool_);
  const auto r = helper(print_args(
      R"({"oid": "12", "name": "anna", "domain": "corp", "provider": "System"})",
      R"({"name": "q", "bpp": 8, "side_supported": [0, 1, 2], "media_ready": ["iso_a4_210x297mm"]})",
      R"({"name": "Quote \"it\"", "format": "application/pdf", "side": 1, "bpp": 24, "copies": 2,
          "first_page": 2, "last_page": 0, "fit_to_page": true, "orientation": 4,
          "media": {"name": "iso_a4_210x297mm", "width": 21000, "height": 29700}})",
      file));
  EXPECT_EQ(r.status, 0) << r.err;
  const auto lines = job_lines(r.out);
  ASSERT_GE(lines.size(), 3u) << r.out << r.err;
  EXPECT_EQ(state_of(lines[0]), 3);
  EXPECT_EQ(state_of(lines[1]), 5);
  EXPECT_EQ(state_of(lines.back()), 9) << r.out;
  const auto id = static_cast<std::uint32_t>(lines[0]["id"].to_int64());
  ASSERT_GT(id, 0u);
  const auto attributes = job_attributes(id);
  // cupsd's job URI as it named the job to the helper (on its socket, "localhost").
  EXPECT_EQ(lines[0]["resource"].to_string(), "ipp://localhost/jobs/" + std::to_string(id));
  const std::string& uri = attributes.at("job-uri");
  EXPECT_EQ(uri.substr(uri.rfind('/') + 1), std::to_string(id));
  for (const auto& line : lines) {
    EXPECT_EQ(line["id"].to_int64(), id);
    EXPECT_EQ(line["name"].to_string(), "Quote _it_");
    EXPECT_EQ(line["owner"].to_string(), "anna@corp");
    EXPECT_EQ(line["start_time"].to_int64(), lines[0]["start_time"].to_int64());
    EXPECT_GT(line["start_time"].to_int64(), 0);
  }
  EXPECT_EQ(lines[0]["end_time"].to_int64(), 0);
  EXPECT_GE(lines.back()["end_time"].to_int64(), lines.back()["start_time"].to_int64());
  EXPECT_GT(lines.back()["end_time"].to_int64(), 0);

  // The printer's bpp 8 made the colour job monochrome; no orientation goes with it.
  EXPECT_EQ(attributes.at("job-name"), "Quote _it_");
  EXPECT_EQ(attributes.at("job-originating-user-name"), "anna");
  EXPECT_EQ(attributes.at("sides"), "two-sided-long-edge");
  EXPECT_EQ(attributes.at("print-color-mode"), "monochrome");
  EXPECT_EQ(attributes.at("copies"), "2");
  EXPECT_EQ(attributes.at("page-ranges"), "2-2147483647");
  EXPECT_EQ(attributes.at("print-scaling"), "fit");
  EXPECT_EQ(attributes.at("media"), "iso_a4_210x297mm");
  EXPECT_EQ(attributes.count("orientation-requested"), 0u);
  EXPECT_EQ(attributes.at("document-format"), "application/pdf");
  EXPECT_EQ(attributes.at("job-state"), "completed");
  EXPECT_NE(r.err.find("parameters: fingerprint://anna@192.0.2.9"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("does not seem to be loaded"), std::string::npos) << r.err;
  EXPECT_EQ(kept_file(before), olvane::test_page());
}

// Anything but a PDF goes as application/octet-stream, typed by cupsd from its content: a PNG
// announced as a JPEG, and a PWG raster page without a format.
TEST_F(print_cups, prints_images_typed_by_their_content) {
  if (::access("/usr/bin/pdftoppm", X_OK) != 0) GTEST_SKIP() << "pdftoppm (poppler-utils) is not installed";
  write_file(tmp_ + "/page.pdf", olvane::test_page());
  output_of({"pdftoppm", "-png", "-r", "20", "-f", "1", "-l", "1", "-singlefile", tmp_ + "/page.pdf", tmp_ + "/page"});
  const std::string png = read_file(tmp_ + "/page.png");
  ASSERT_EQ(png.substr(1, 3), "PNG");

  const std::string raster_file = tmp_ + "/page.pwg";
  {
    const int fd = ::open(raster_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    cups_raster_t* raster = cupsRasterOpen(fd, CUPS_RASTER_WRITE_PWG);
    cups_page_header2_t header;
    ASSERT_TRUE(cupsRasterInitPWGHeader(&header, pwgMediaForPWG("na_index-4x6_4x6in"), "sgray_8", 36, 36, "one-sided",
                                        nullptr));
    ASSERT_TRUE(cupsRasterWriteHeader2(raster, &header));
    std::string row(header.cupsBytesPerLine, '\x80');
    for (unsigned y = 0; y < header.cupsHeight; ++y)
      cupsRasterWritePixels(raster, reinterpret_cast<unsigned char*>(row.data()), header.cupsBytesPerLine);
    cupsRasterClose(raster);
    ::close(fd);
  }
  const std::string raster = read_file(raster_file);
  ASSERT_EQ(raster.substr(0, 4), "RaS2");

  struct row {
    std::string file, format, mime;
  };
  for (const row& c : {row{tmp_ + "/page.png", "image/jpeg", "image/png"}, row{raster_file, "", "image/pwg-raster"}}) {
    const auto before = files_in(spool_);
    // A guest prints as the helper's own user; the printer has one side and no loaded media.
    const auto r = helper(print_args(
        R"({"oid": "3", "name": "guest", "provider": "System", "tags": ["$guest"]})",
        R"({"name": "q", "bpp": 24, "side_supported": [0], "media_ready": []})",
        R"({"name": "picture", "format": ")" + c.format +
            R"(", "side": 2, "bpp": 24, "copies": 1, "fit_to_page": false, "media": {"name": "na_letter_8.5x11in"}})",
        c.file));
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = job_lines(r.out);
    ASSERT_GE(lines.size(), 3u) << r.out << r.err;
    EXPECT_EQ(state_of(lines.back()), 9) << r.out;
    const auto attributes = job_attributes(static_cast<std::uint32_t>(lines[0]["id"].to_int64()));
    EXPECT_EQ(attributes.at("document-format"), c.mime) << c.file;
    EXPECT_EQ(attributes.at("sides"), "one-sided");
    EXPECT_EQ(attributes.at("print-color-mode"), "color");
    EXPECT_EQ(attributes.at("print-scaling"), "none");
    EXPECT_EQ(attributes.count("media"), 0u);
    EXPECT_EQ(attributes.count("page-ranges"), 0u);
    EXPECT_EQ(attributes.at("job-originating-user-name"), "root");
    EXPECT_EQ(helper_test::count_of(r.err, "asked to print on media na_letter_8.5x11in, but that media does not "
                                           "seem to be loaded"),
              1)
        << r.err;
    EXPECT_NE(r.err.find("parameters: fingerprint://SYSTEM@192.0.2.9"), std::string::npos) << r.err;
    EXPECT_EQ(kept_file(before), read_file(c.file)) << c.file;
  }
}

TEST_F(print_cups, a_failure_before_the_job_exists_is_one_aborted_line) {
  const std::string file = tmp_ + "/in.pdf";
  write_file(file, olvane::test_page());
  const std::string folder = tmp_;
  struct row {
    std::string printer, file, message;
  };
  const row rows[] = {
      {"nosuch", file, "The printer or class does not exist."},
      {"q", tmp_ + "/missing.pdf", "No such file or directory"},
      {"q", folder, "not a regular file"},
      {"../jobs", file, "not a queue name"},
  };
  for (const row& c : rows) {
    const auto r = helper(print_args(R"({"oid": "1", "name": "anna"})", R"({"name": ")" + c.printer + R"("})",
                                     R"({"name": "x"})", c.file));
    EXPECT_EQ(r.status, 0);
    const auto lines = job_lines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(state_of(lines[0]), 8);
    EXPECT_EQ(lines[0]["id"].to_int64(), 0);
    EXPECT_EQ(lines[0]["pages"].to_int64(), 0);
    EXPECT_EQ(lines[0]["resource"].to_string(), "");
    EXPECT_GT(lines[0]["end_time"].to_int64(), 0);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_EQ(output_of({"lpstat", "-h", cups_->socket(), "-W", "all", "-o"}), "");
}

// A stopped queue holds the job, pending, until it is enabled; the first lines reach the
// reader while the job waits.
TEST_F(print_cups, a_stopped_queue_holds_the_job_until_enabled) {
  // 3, 5, then the polled 3 of the stopped queue.
  auto [s, early] = start_held_print("held", 3);
  const auto lines = job_lines(early.out);
  ASSERT_EQ(lines.size(), 3u) << early.out << early.err;
  EXPECT_EQ(state_of(lines[0]), 3);
  EXPECT_EQ(state_of(lines[1]), 5);
  EXPECT_EQ(state_of(lines[2]), 3);
  EXPECT_EQ(::kill(s.pid, 0), 0) << "the helper ended with the job still held";
  const auto id = static_cast<std::uint32_t>(lines[0]["id"].to_int64());
  EXPECT_EQ(job_attributes(id).at("job-state"), "pending");

  ASSERT_TRUE(cups_test::run({"cupsenable", "-h", cups_->socket(), "q"}));
  helper_test::result rest = helper_test::finish(s, {}, print_limit);
  helper_test::close_all(s);
  EXPECT_EQ(helper_test::reap(s.pid), 0);
  const auto later = job_lines(rest.out);
  ASSERT_FALSE(later.empty()) << rest.err;
  EXPECT_EQ(state_of(later.back()), 9) << rest.out;
  // Each change once: no two lines in a row with the same state.
  int previous = 3;
  for (const auto& line : later) {
    EXPECT_NE(state_of(line), previous) << rest.out;
    previous = state_of(line);
  }
}

// A job cancelled from outside ends the task as cancelled; a query cupsd cannot answer ends
// it as aborted, with an ERROR line.
TEST_F(print_cups, a_job_cancelled_outside_or_lost_sight_of_ends_the_task) {
  for (const bool cancel : {true, false}) {
    auto [s, early] = start_held_print("j", 2);
    const auto lines = job_lines(early.out);
    ASSERT_EQ(lines.size(), 2u) << early.out << early.err;
    const std::string id = std::to_string(lines[0]["id"].to_int64());
    if (cancel) {
      ASSERT_TRUE(cups_test::run({"cancel", "-h", cups_->socket(), id}));
    } else {
      cups_->stop();
    }
    helper_test::result rest = helper_test::finish(s, {}, print_limit);
    helper_test::close_all(s);
    EXPECT_EQ(helper_test::reap(s.pid), 0);
    const auto later = job_lines(rest.out);
    ASSERT_FALSE(later.empty()) << rest.err;
    EXPECT_EQ(state_of(later.back()), cancel ? 7 : 8) << rest.out;
    EXPECT_GT(later.back()["end_time"].to_int64(), 0);
    if (!cancel) {
      EXPECT_NE(rest.err.find("Get-Job-Attributes(" + id + ") failed"), std::string::npos) << rest.err;
    }
  }
}

// cupsd without job history forgets a job once it ends: the job has left the queue, which
// counts as completed.
class print_cups_without_history : public print_cups {
  std::string conf_extra() const override { return "PreserveJobHistory No\n"; }
};

TEST_F(print_cups_without_history, a_forgotten_job_has_completed) {
  const std::string file = tmp_ + "/in.pdf";
  write_file(file, olvane::test_page());
  const auto r = helper(print_args(R"({"oid": "1", "name": "anna"})", R"({"name": "q"})", R"({"name": "j"})", file));
  EXPECT_EQ(r.status, 0);
  const auto lines = job_lines(r.out);
  ASSERT_GE(lines.size(), 3u) << r.out << r.err;
  EXPECT_EQ(state_of(lines.back()), 9) << r.out;
  EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
  EXPECT_EQ(job_attributes(static_cast<std::uint32_t>(lines[0]["id"].to_int64())).count("job-state"), 0u);
}

TEST_F(print_cups, cancels_a_held_job_and_says_when_it_cannot) {
  const std::string id = held_job_id();
  ASSERT_FALSE(id.empty());
  const int not_exist = olvane::helper_status::exit_byte(kavrone::error_t::not_exist);
  const int other = olvane::helper_status::exit_byte(kavrone::error_t::internal_error);
  struct row {
    std::string printer, job;
    int status;
  };
  const row rows[] = {
      {"q", id, 0},
      // Cancelled already: cupsd refuses, and the agent must hear it.
      {"q", id, other},
      {"q", "9999", not_exist},
      {"nosuch", id, not_exist},
      // Job 0 would cancel the queue's current job, whoever's it is.
      {"q", "0", not_exist},
  };
  for (const row& c : rows) {
    const auto r = helper({"--cancel-job", R"({"name": ")" + c.printer + R"("})", R"({"id": )" + c.job + "}"});
    EXPECT_EQ(r.status, c.status) << c.printer << " " << c.job << "\n" << r.err;
    EXPECT_EQ(r.out, "");
    if (c.status == 0) {
      EXPECT_EQ(job_attributes(static_cast<std::uint32_t>(std::stoul(id))).at("job-state"), "canceled");
    }
  }
}

// A scheduler that wants a login for Cancel-Job: the helper's own request is refused, and
// libcups, which proves the local user to it, carries that request and those after it.
class print_cups_with_logins : public print_cups {
  std::string conf_extra() const override {
    return "DefaultAuthType Basic\n<Policy default>\n  <Limit Cancel-Job>\n    AuthType Default\n"
           "    Require user @OWNER @SYSTEM\n    Order deny,allow\n  </Limit>\n"
           "  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n";
  }
};

TEST_F(print_cups_with_logins, a_request_it_refuses_goes_through_libcups) {
  const std::string id = held_job_id();
  ASSERT_FALSE(id.empty());
  const auto cancelled = helper({"--cancel-job", R"({"name": "q"})", R"({"id": )" + id + "}"});
  EXPECT_EQ(cancelled.status, 0) << cancelled.err;
  EXPECT_NE(cancelled.err.find("the scheduler wants a login: requests go through libcups from here"),
            std::string::npos)
      << cancelled.err;
  EXPECT_EQ(job_attributes(static_cast<std::uint32_t>(std::stoul(id))).at("job-state"), "canceled");
}

TEST_F(print_cups, the_test_job_prints_the_built_in_page_and_removes_its_file) {
  const auto before = files_in(spool_);
  const auto r = helper({"--test-job", "q", ""});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out.rfind("job state is 3\njob state is 5\n", 0), 0u) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 15), "job state is 9\n") << r.out;
  EXPECT_EQ(kept_file(before), olvane::test_page());
  const auto jobs = output_of({"lpstat", "-h", cups_->socket(), "-W", "completed", "-o"});
  EXPECT_NE(jobs.find("q-1"), std::string::npos) << jobs;
  EXPECT_EQ(job_attributes(1).at("job-name"), "Olvane Test");
  // Nothing left in the temporary folder.
  EXPECT_TRUE(files_in(tmp_).empty());

  const auto unknown = helper({"--test-job", "nosuch", ""});
  EXPECT_EQ(unknown.status, 0);
  EXPECT_EQ(unknown.out, "job state is 8\n");
  EXPECT_TRUE(files_in(tmp_).empty());
}

// A test job waiting on the stopped queue: cupsd holds the page, and a helper ended there,
// however, leaves nothing in its temporary folder. The queue never prints, so no ippeveprinter
// job is waited for.
TEST_F(print_cups, a_test_job_stopped_while_it_waits_leaves_no_file) {
  cups_test::run({"cupsdisable", "-h", cups_->socket(), "q"});
  std::uint32_t job = 0;
  for (const int sig : {SIGTERM, SIGKILL}) {
    helper_test::started s = helper_test::start({OLVANED_HELPER_PATH, "--test-job", "q", ""}, env());
    ::close(s.input);
    s.input = -1;
    // 3, 5, then the polled 3 of the stopped queue: cupsd has the document.
    const helper_test::result early = helper_test::finish(
        s, [](const helper_test::result& r) { return helper_test::count_of(r.out, "\n") >= 3; }, print_limit);
    EXPECT_EQ(early.out, "job state is 3\njob state is 5\njob state is 3\n") << early.err;
    EXPECT_TRUE(files_in(tmp_).empty());
    ASSERT_EQ(::kill(s.pid, sig), 0);
    helper_test::finish(s, {}, print_limit);
    helper_test::close_all(s);
    const int status = helper_test::reap(s.pid);
    if (sig == SIGKILL) EXPECT_EQ(status, -SIGKILL);
    EXPECT_TRUE(files_in(tmp_).empty()) << "signal " << sig;
    ++job;
    EXPECT_EQ(job_attributes(job).at("job-state"), "pending");
    EXPECT_EQ(job_attributes(job).at("job-name"), "Olvane Test");
  }
}

// A scheduler that takes the request and never answers: the print fails after 30 s instead
// of waiting for ever.
TEST(print_cups_silent, an_unanswered_request_fails) {
  char folder[] = "/tmp/olvane-silent-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string socket_path = std::string(folder) + "/cups.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  const std::string file = std::string(folder) + "/in.pdf";
  write_file(file, olvane::test_page());
  const auto r = run_helper(
      {"--start-system-job", R"({"user": {"oid": "1", "name": "anna"}, "address": "192.0.2.9"})", R"({"name": "q"})",
       R"({"name": "x"})", file},
      {"CUPS_SERVER=" + socket_path});
  ::close(listener);
  cups_test::run({"rm", "-rf", folder});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto lines = job_lines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out << r.err;
  EXPECT_EQ(state_of(lines[0]), 8);
  EXPECT_EQ(lines[0]["id"].to_int64(), 0);
  EXPECT_NE(r.err.find("Create-Job(q) failed"), std::string::npos) << r.err;
}

}  // namespace
