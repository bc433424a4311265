// Jobs and job tickets: options read from Print-Job requests that libcups writes, the stored
// forms of both, and a job read from ippeveprinter's answer to Get-Job-Attributes.

#include <cups/cups.h>
#include <cups/ipp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kavrone/any.h"
#include "libipp/job.h"
#include "libipp/log_categories.h"
#include "libipp/message.h"
#include "log_capture.h"
#include "peer_process.h"
#include "read_file.h"

namespace ipp {
namespace {

using kavrone::any;
using kavrone::test::log_capture;

// --- Print-Job requests written by libcups ---

ssize_t write_memory(void* context, ipp_uchar_t* buffer, size_t count) {
  // The context is the string given to ippWriteIO. Returning the full count tells libcups that the
  // whole buffer was taken; a smaller or negative result would count as a failed write.
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(buffer), count);
  return static_cast<ssize_t>(count);
}

// A Print-Job request with the usual operation attributes; `fill` adds the case's own.
std::string cups_print_job(const std::function<void(ipp_t*)>& fill) {
  // ippNewRequest already adds the charset and language attributes that IPP wants first, so the
  // URI and user name follow them. The case's own attributes come last, which keeps its job
  // attributes behind the operation group.
  ipp_t* request = ippNewRequest(IPP_OP_PRINT_JOB);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://127.0.0.1/printers/p");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "alice");
  fill(request);
  std::string out;
  // The 1 asks for blocking mode, so a single call writes the entire message before ippDelete
  // releases it.
  ippWriteIO(&out, write_memory, 1, nullptr, request);
  ippDelete(request);
  return out;
}

// Runs bytes through our parser as one piece. The completion call matters even then, because a
// message that stops early can be recognised as cut off only once no more input will come.
std::unique_ptr<message> ours_read(const std::string& bytes) {
  auto m = std::make_unique<message>();
  m->on_body(kavrone::buffer(bytes));
  m->on_message_complete();
  return m;
}

// Adds a media-col to the job group. A null key leaves media-key out, and x and y both 0 leave
// media-size out, so a case can send either part alone. The margins are sent every time.
void add_media_col(ipp_t* request, const char* key, int x, int y) {
  ipp_t* col = ippNew();
  if (key) ippAddString(col, IPP_TAG_ZERO, IPP_TAG_KEYWORD, "media-key", nullptr, key);
  if (x || y) {
    ipp_t* size = ippNew();
    ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "x-dimension", x);
    ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "y-dimension", y);
    ippAddCollection(col, IPP_TAG_ZERO, "media-size", size);
    // ippAddCollection takes its own reference to the collection, so this gives up the local one
    // and the parent keeps the data alive.
    ippDelete(size);
  }
  for (const char* margin : {"media-left-margin", "media-right-margin", "media-top-margin", "media-bottom-margin"}) {
    // 300 differs from the 635 that the cases expect as the resulting margins, so a margin taken
    // from the request would show up.
    ippAddInteger(col, IPP_TAG_ZERO, IPP_TAG_INTEGER, margin, 300);
  }
  ippAddCollection(request, IPP_TAG_JOB, "media-col", col);
  ippDelete(col);
}

// One row of the table test: what to add to the request, and what the options read from it must
// then hold. The label is printed when a check in that row fails.
struct request_case {
  const char* label;
  std::function<void(ipp_t*)> fill;
  std::function<void(const job::options&)> check;
};

TEST(job_options, from_print_job_requests_written_by_libcups) {
  // Default-constructed options serve as the yardstick for a request that sets nothing, compared
  // after the loop.
  const job::options defaults;
  const std::vector<request_case> cases = {
      {"name, copies and long-edge duplex",
       [](ipp_t* r) {
         ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "foobar");
         ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", 20);
         ippAddString(r, IPP_TAG_JOB, IPP_TAG_KEYWORD, "sides", nullptr, "two-sided-long-edge");
       },
       [](const job::options& o) {
         EXPECT_EQ(o.name(), "foobar");
         // No document-format was sent, so this is the default. The same goes for fit_to_page
         // below, which is true unless the job group says otherwise.
         EXPECT_EQ(o.format(), "application/pdf");
         EXPECT_EQ(o.copies(), 20);
         EXPECT_EQ(o.side(), side_t::two_sided_long_edge);
         EXPECT_TRUE(o.fit_to_page());
       }},
      {"quotes in the name, format, short edge, one range, monochrome",
       [](ipp_t* r) {
         ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "foo\"\"'bar");
         ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, "image/urf");
         ippAddString(r, IPP_TAG_JOB, IPP_TAG_KEYWORD, "sides", nullptr, "two-sided-short-edge");
         ippAddRange(r, IPP_TAG_JOB, "page-ranges", 2, 5);
         ippAddString(r, IPP_TAG_JOB, IPP_TAG_KEYWORD, "output-mode", nullptr, "monochrome");
         ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_ENUM, "print-quality", 5);
         ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_ENUM, "orientation-requested", 4);
       },
       [](const job::options& o) {
         // Two double quotes and one apostrophe were sent, and each becomes an underscore: foo,
         // three underscores, bar.
         EXPECT_EQ(o.name(), "foo___bar");
         EXPECT_EQ(o.format(), "image/urf");
         EXPECT_EQ(o.side(), side_t::two_sided_short_edge);
         // A single range of 2 to 5 is split into the first and last page.
         EXPECT_EQ(o.first_page(), 2);
         EXPECT_EQ(o.last_page(), 5);
         // The colour mode ends up as a bit depth: monochrome gives 8 here, and color gives 24 in
         // the next case.
         EXPECT_EQ(o.bpp(), 8);
         EXPECT_EQ(o.print_quality(), 5);
         EXPECT_EQ(o.orientation(), 4);
       }},
      {"empty name, one-sided, two ranges, colour, fidelity false in the job group",
       [](ipp_t* r) {
         ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "");
         ippAddString(r, IPP_TAG_JOB, IPP_TAG_KEYWORD, "sides", nullptr, "one-sided");
         const int lower[] = {1, 7};
         const int upper[] = {3, 9};
         ippAddRanges(r, IPP_TAG_JOB, "page-ranges", 2, lower, upper);
         ippAddString(r, IPP_TAG_JOB, IPP_TAG_KEYWORD, "output-mode", nullptr, "color");
         ippAddBoolean(r, IPP_TAG_JOB, "ipp-attribute-fidelity", 0);
       },
       [](const job::options& o) {
         // An empty job-name is treated like a missing title, not stored as empty text.
         EXPECT_EQ(o.name(), "untitled");
         EXPECT_EQ(o.side(), side_t::one_sided);
         // Two ranges do not fit into one first and last page. Neither 1 to 3 nor 7 to 9 is taken,
         // nor the span 1 to 9; both ends stay 0.
         EXPECT_EQ(o.first_page(), 0);
         EXPECT_EQ(o.last_page(), 0);
         EXPECT_EQ(o.bpp(), 24);
         // The attribute counts here because it is in the job group; the next case sends the same
         // value in the operation group and it has no effect.
         EXPECT_FALSE(o.fit_to_page());
       }},
      {"fidelity false in the operation group is not read",
       [](ipp_t* r) { ippAddBoolean(r, IPP_TAG_OPERATION, "ipp-attribute-fidelity", 0); },
       [](const job::options& o) { EXPECT_TRUE(o.fit_to_page()); }},
      {"a media-size of the table sets that media; the request's margins are not taken",
       [](ipp_t* r) { add_media_col(r, nullptr, 21000, 29700); },
       [](const job::options& o) {
         // 21000 by 29700 are hundredths of a millimetre, 210 by 297 mm, which is how the size
         // finds this entry.
         EXPECT_EQ(o.media().name, "iso_a4_210x297mm");
         EXPECT_EQ(o.media().tag, 9);
         EXPECT_EQ(o.margins(), margins(635, 635, 635, 635));
       }},
      {"a media-key picks the table entry whatever the size",
       [](ipp_t* r) { add_media_col(r, "na_legal_8.5x14in", 10, 10); },
       [](const job::options& o) { EXPECT_EQ(o.media().name, "na_legal_8.5x14in"); }},
      {"a media-key without a media-size keeps Letter", [](ipp_t* r) { add_media_col(r, "iso_a4", 0, 0); },
       [](const job::options& o) { EXPECT_EQ(o.media().name, "na_letter_8.5x11in"); }},
      // Mended: an unmatched size keeps Letter rather than an empty 0x0 media.
      {"a size that no table media matches keeps Letter", [](ipp_t* r) { add_media_col(r, nullptr, 12345, 23456); },
       [](const job::options& o) {
         EXPECT_EQ(o.media().name, "na_letter_8.5x11in");
         // The width shows that the whole Letter entry is kept, not just its name: 21590 is 8.5
         // inches in hundredths of a millimetre.
         EXPECT_EQ(o.media().width, 21590);
       }},
      // Mended: copies outside the advertised 1..9999 keep 1.
      {"zero copies keep 1", [](ipp_t* r) { ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", 0); },
       [](const job::options& o) { EXPECT_EQ(o.copies(), 1); }},
      {"negative copies keep 1", [](ipp_t* r) { ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", -3); },
       [](const job::options& o) { EXPECT_EQ(o.copies(), 1); }},
      {"10000 copies keep 1", [](ipp_t* r) { ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", 10000); },
       [](const job::options& o) { EXPECT_EQ(o.copies(), 1); }},
      {"9999 copies are taken", [](ipp_t* r) { ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", 9999); },
       [](const job::options& o) { EXPECT_EQ(o.copies(), 9999); }},
      {"copies given as text count as absent",
       [](ipp_t* r) { ippAddString(r, IPP_TAG_JOB, IPP_TAG_KEYWORD, "copies", nullptr, "4"); },
       [](const job::options& o) { EXPECT_EQ(o.copies(), 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto request = ours_read(cups_print_job(c.fill));
    // Stops before the options are built, so a parser failure is reported with its reason and not
    // as a string of wrong option values.
    ASSERT_FALSE(request->malformed()) << request->malformed_reason();
    const job::options o(*request);
    c.check(o);
    // Whatever the request held, the stored form reads back to the same ticket.
    EXPECT_TRUE(job::options(o.deflate()) == o);
    // Equality leaves the margins and media sizes out; the stored form keeps them all.
    EXPECT_EQ(job::options(o.deflate()).deflate(), o.deflate());
  }
  // A request that sets nothing gives the defaults.
  EXPECT_TRUE(job::options(*ours_read(cups_print_job([](ipp_t*) {}))) == defaults);
}

// The unmatched-media warning appears whether or not the job log category is enabled, while the
// info lines need it enabled. The same bytes are read twice, with the category off and then on, so
// nothing else differs between the two runs.
TEST(job_options, the_unmatched_media_warning_and_the_info_lines_follow_their_markers) {
  log_capture logs;
  const std::string bytes = cups_print_job([](ipp_t* r) {
    ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", 2);
    // 1 by 1 matches no media in the table, which is what triggers the warning.
    add_media_col(r, nullptr, 1, 1);
  });
  // This half relies on the job category being off when the test starts.
  job::options quiet(*ours_read(bytes));
  EXPECT_TRUE(logs.logged("no media specified, using default", kavrone::log::warning));
  EXPECT_FALSE(logs.logged("setting copies to 2", kavrone::log::info));
  log_categories::job.set_enabled(true);
  job::options loud(*ours_read(bytes));
  // The switch is global. It is turned off before the checks so that other tests in the process
  // stay quiet.
  log_categories::job.set_enabled(false);
  EXPECT_TRUE(logs.logged("setting copies to 2", kavrone::log::info));
  // The line reports the size and margins as the request gave them, even though the options do not
  // take them over.
  EXPECT_TRUE(logs.logged("width: 1, height: 1, margin: 300,300,300,300", kavrone::log::info));
}

// --- stored forms ---

TEST(job_options, stored_form_round_trips_and_reads_missing_keys_as_the_table_says) {
  job::options o;
  // The name is cleaned when it is set, so the stored form below already has the underscores.
  o.set_name("it's \"q\"");
  o.format("image/jpeg");
  o.print_quality(5);
  o.first_page(2);
  o.last_page(4);
  o.bpp(8);
  o.orientation(4);
  o.side(side_t::two_sided_short_edge);
  o.copies(3);
  o.fit_to_page(false);
  o.media(media::dl());
  // Four different values, one of them negative, so that swapped sides or a lost sign would be
  // noticed.
  o.margins(margins(1, 2, 3, -4));
  const any stored = o.deflate();
  // Twelve properties are set above and twelve members are stored. A new option changes this
  // count, so adding one has to be followed here.
  EXPECT_EQ(stored.size(), 12u);
  EXPECT_EQ(stored["name"].to_string(), "it_s _q_");
  EXPECT_EQ(stored["margins"]["bottom"].to_int64(), -4);
  EXPECT_EQ(stored["media"]["name"].to_string(), "iso_dl_110x220mm");
  // The media's own margin list is empty and is therefore left out; the job's margins sit beside
  // the media as a separate member.
  EXPECT_FALSE(stored["media"].is_member("margins"));
  EXPECT_TRUE(job::options(stored) == o);
  // Comparing the stored forms also covers the margins and the media size, which the equality
  // check in the line above does not look at.
  EXPECT_EQ(job::options(stored).deflate(), stored);

  // Missing keys give 0, false and empty texts: no copies, no fit-to-page.
  any sparse = any::object();
  sparse["name"] = "x'y";
  // 0x1108 is 4360, too large for one byte. Its low byte is 0x08, so the value read back is 8.
  sparse["bpp"] = 0x1108;
  // A number stored as text is not converted: this gives 0, the same as a missing key, and not 2.
  sparse["copies"] = "2";
  const job::options read(sparse);
  // Reading the stored form cleans the name as well, so a stored quote cannot get past the rule
  // that set_name applies.
  EXPECT_EQ(read.name(), "x_y");
  EXPECT_EQ(read.format(), "");
  EXPECT_EQ(read.copies(), 0);
  EXPECT_FALSE(read.fit_to_page());
  EXPECT_EQ(read.bpp(), 8);
  EXPECT_EQ(read.media().name, "");
  // Not the 635 of default options: absent members do not fall back to the defaults of a new
  // ticket.
  EXPECT_EQ(read.margins(), margins(0, 0, 0, 0));
}

TEST(job, stored_form_equality_progress_and_state_texts) {
  job j("alice", "report");
  j.resource(kavrone::uri("ipp://127.0.0.1/jobs/12"));
  j.id(12);
  j.pages(40);
  j.state(job::state_t::completed);
  // Ten million ticks make one second, so this is 1.5 s and the end time below is -2.5 s. Both
  // carry a half second on purpose, to show which way the stored seconds are rounded.
  j.start_time(job::time_point(kavrone::database::ticks(15'000'000)));
  j.end_time(job::time_point(kavrone::database::ticks(-25'000'000)));
  const any stored = j.to_any();
  EXPECT_EQ(stored["resource"].to_string(), "ipp://127.0.0.1/jobs/12");
  EXPECT_EQ(stored["start_time"].to_int64(), 1);
  EXPECT_EQ(stored["end_time"].to_int64(), -2);  // truncated toward zero
  EXPECT_EQ(stored["state"].to_int64(), 9);
  const job back(stored);
  EXPECT_EQ(back.resource().to_string(), "ipp://127.0.0.1/jobs/12");
  // The stored 1 comes back as exactly one second, so the half second of the original is gone for
  // good.
  EXPECT_EQ(back.start_time().time_since_epoch().count(), 10'000'000);
  EXPECT_EQ(back.owner(), "alice");
  EXPECT_EQ(back.pages(), 40);

  // The resource takes no part in equality; the times do.
  job moved = j;
  moved.resource(kavrone::uri("ipp://elsewhere/jobs/1"));
  EXPECT_TRUE(moved == j);
  // Differs because the times lost their fractions on the way through the stored form: 15'000'000
  // ticks became 10'000'000.
  EXPECT_FALSE(back == j);

  // An empty object gives an empty owner, while a default-constructed job below gives anonymous.
  // The two ways of making a job without data are not interchangeable.
  const job empty{any::object()};
  EXPECT_EQ(empty.owner(), "");
  EXPECT_EQ(empty.pages(), 0);
  EXPECT_EQ(job().owner(), "anonymous");
  EXPECT_EQ(job().state(), job::state_t::pending);

  job progress;
  // Takes over the page count and the state from the other job but leaves the name alone.
  progress.update_progress(j);
  EXPECT_EQ(progress.pages(), 40);
  EXPECT_EQ(progress.state(), job::state_t::completed);
  EXPECT_EQ(progress.name(), "");

  std::ostringstream texts;
  // Runs one step past both ends of the named states, 3 to 9. The values 2 and 10 print nothing,
  // which leaves the bare comma at the start and the doubled one at the end.
  for (int s = 2; s <= 10; ++s) texts << static_cast<job::state_t>(s) << ",";
  EXPECT_EQ(texts.str(), ",pending,held,processing,stopped,cancelled,aborted,completed,,");
}

// --- jobs in IPP answers ---

TEST(job, to_ipp_and_back_through_a_response_group) {
  job j("bob", "slides");
  j.resource(kavrone::uri("ipp://127.0.0.1/jobs/3"));
  j.id(3);
  j.state(job::state_t::held);
  message reply;
  j.to_ipp(reply);
  const group_ref group(reply, group_t(tags::job_attributes, 0));
  // The value tags are checked as well as the values, because a client decides from the tag how to
  // read the bytes.
  EXPECT_EQ(group["job-state"].values().at(0).tag, tags::enum_);
  EXPECT_EQ(group["job-uri"].values().at(0).tag, tags::uri);
  EXPECT_EQ(group["job-name"].values().at(0).tag, tags::name);
  // The owner comes from the constructor argument and not from the group: the job was bob's, and
  // the one read back is carol's.
  const job back("carol", group);
  EXPECT_EQ(back.resource().to_string(), "ipp://127.0.0.1/jobs/3");
  EXPECT_EQ(back.id(), 3u);
  EXPECT_EQ(back.name(), "slides");
  EXPECT_EQ(back.owner(), "carol");
  EXPECT_EQ(back.state(), job::state_t::held);

  // Without job-id and job-state: id 0 and processing; reasons change nothing.
  message bare;
  // The reason suggests printing, but the reader takes the state from job-state alone.
  bare.set(group_t(tags::job_attributes, 0), "job-state-reasons", value(tags::keyword, "job-printing"));
  const job partial("dave", group_ref(bare, group_t(tags::job_attributes, 0)));
  EXPECT_EQ(partial.id(), 0u);
  // The fallback for a missing job-state is processing, unlike a new job, which starts as pending.
  EXPECT_EQ(partial.state(), job::state_t::processing);
  EXPECT_EQ(partial.pages(), 1);
}

TEST(job, from_ippeveprinters_get_job_attributes_answer) {
  // The tool is looked for in two places, and the test is skipped when neither holds an
  // executable, so a machine without it does not fail.
  if (::access("/usr/sbin/ippeveprinter", X_OK) != 0 && ::access("/usr/bin/ippeveprinter", X_OK) != 0) {
    GTEST_SKIP() << "ippeveprinter (cups-ipp-utils) is not installed";
  }
  kavrone::test::temp_dir folder;
  const std::string answer_file = folder.path() + "/get_job_attributes.bin";
  // The path is quoted because popen runs the command through a shell. Error output is merged in
  // so that it can be shown if the script fails.
  const std::string command = std::string(IPP_TEST_DIR) + "/job_ippeveprinter.sh '" + answer_file + "' 2>&1";
  FILE* script = ::popen(command.c_str(), "r");
  ASSERT_NE(script, nullptr);
  std::string output;
  char chunk[256];
  while (std::fgets(chunk, sizeof chunk, script)) output += chunk;
  // The output was read to its end first, so the script cannot block on a full pipe while pclose
  // waits for it. Zero means that it exited normally with status 0.
  ASSERT_EQ(::pclose(script), 0) << output;

  const auto reply = ours_read(kavrone::test::read_file(answer_file));
  ASSERT_FALSE(reply->malformed()) << reply->malformed_reason();
  const job j("alice", group_ref(*reply, group_t(tags::job_attributes, 0)));
  EXPECT_EQ(j.id(), 1u);
  EXPECT_EQ(j.name(), "olvane-job");
  EXPECT_EQ(j.owner(), "alice");
  EXPECT_EQ(j.resource().host, "localhost");
  EXPECT_EQ(j.resource().path, "/ipp/print/1");
  // How far the printer has got when it answers depends on timing, so any state from pending (3)
  // to completed (9) is accepted.
  EXPECT_GE(static_cast<int>(j.state()), static_cast<int>(job::state_t::pending));
  EXPECT_LE(static_cast<int>(j.state()), static_cast<int>(job::state_t::completed));
}

}  // namespace
}  // namespace ipp
