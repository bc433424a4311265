// The helper's IPP client against real IPP servers on their usual port 631, each in a network
// namespace of the test's own: ippeveprinter (printer description, a job's life) and cupsd
// (CUPS-Get-Printers).

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "child_support.h"
#include "cups_scheduler.h"
#include "ipp_client.h"
#include "ippeve.h"
#include "loop_support.h"

namespace {

using kavrone::error_t;
using kavrone::test::pump_until;

// Runs whole exchanges between the client and independent servers, so both sides' reading of IPP
// has to agree. Each test brings up loopback, starts its server, issues a request and pumps the
// event loop until a callback has filled an optional; only then are the results looked at. The job
// test is a chain: the URI that printing returns is the one later used to read and cancel the job.
// Callbacks write to locals by reference, so those locals have to outlive the pumping.
std::string attributes_file() {
  return OLVANE_SOURCE_DIR "/libipp/tests/data/printer_attributes.conf";
}

TEST(ipp_client_netns, printer_description_from_ippeveprinter) {
  kavrone::test::in_child(true, [] {
    // A new network namespace starts with its loopback interface down, so this has to come before
    // a server or client uses 127.0.0.1.
    CHILD_EXPECT(kavrone::test::loopback_up());
    helper_test::ippeveprinter printer({"-a", attributes_file()});
    CHILD_EXPECT(printer.ready());
    std::optional<ipp::printer> found;
    std::optional<std::error_code> failed;
    ipp::client().get_printer_attributes(kavrone::uri("http://127.0.0.1:631/"))
        .then([&](ipp::printer&& p) { found = std::move(p); }, [&](std::error_code ec) { failed = ec; });
    // Either outcome ends the wait, so a refusal shows at the next check at once instead of using
    // up the time limit.
    CHILD_EXPECT(pump_until([&] { return found || failed; }));
    CHILD_EXPECT(found.has_value());
    CHILD_EXPECT(found->resource.host == "127.0.0.1" && found->resource.port == 631);
    CHILD_EXPECT(found->markers.size() == 3);
    CHILD_EXPECT(found->markers[0] == ipp::printer::marker("Black Toner", "toner", "#000000", 100, 10, 80));
    const auto& formats = found->document_formats;
    CHILD_EXPECT(std::find(formats.begin(), formats.end(), "image/urf") != formats.end());
    CHILD_EXPECT(found->make_and_model == "Acme ColorJet 7");
    return std::string();
  });
}

TEST(ipp_client_netns, a_job_on_ippeveprinter) {
  kavrone::test::in_child(true, [] {
    CHILD_EXPECT(kavrone::test::loopback_up());
    helper_test::ippeveprinter printer({"-f", "application/pdf"});
    CHILD_EXPECT(printer.ready());
    // No port: IPP's own, 631.
    const kavrone::uri queue("ipp://127.0.0.1/ipp/print");
    ipp::client client;

    std::optional<error_t> valid;
    client.validate_job(queue, "alice", "", "application/pdf", [&](error_t e) { valid = e; });
    CHILD_EXPECT(pump_until([&] { return valid.has_value(); }));
    CHILD_EXPECT(*valid == error_t::ok);

    const std::string document =
        "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj 2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj "
        "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";
    ipp::job::options ticket;
    ticket.set_name("probe page");
    std::optional<error_t> printed;
    ipp::job job;
    // The length is stated ahead of the body, so the writer has to put exactly document.size()
    // bytes. It holds its own copy of the document and reports through done when it has finished.
    client.print_job(
        queue, "alice", "", document.size(),
        [document](ipp::writebuf& w, std::function<void(error_t)> done) {
          w.put_bytes(document);
          done(error_t::ok);
        },
        ticket,
        [&](error_t e, const ipp::job& j) {
          printed = e;
          job = j;
        });
    CHILD_EXPECT(pump_until([&] { return printed.has_value(); }));
    CHILD_EXPECT(*printed == error_t::ok);
    CHILD_EXPECT(job.id() >= 1);
    CHILD_EXPECT(job.owner() == "alice");
    // The printer assigns the id, so the path is built from the one received: job 1 would be
    // "/ipp/print/1".
    CHILD_EXPECT(job.resource().path == "/ipp/print/" + std::to_string(job.id()));

    std::optional<error_t> read;
    ipp::job seen;
    // Reads into a second job object, so the name compared below came back from the printer and is
    // not left over from the ticket.
    client.get_job_attributes(job.resource(), [&](error_t e, const ipp::job& j) {
      read = e;
      seen = j;
    });
    CHILD_EXPECT(pump_until([&] { return read.has_value(); }));
    CHILD_EXPECT(*read == error_t::ok);
    CHILD_EXPECT(seen.id() == job.id() && seen.name() == "probe page");

    std::optional<error_t> cancelled;
    client.cancel_job(job.resource(), [&](error_t e) { cancelled = e; });
    CHILD_EXPECT(pump_until([&] { return cancelled.has_value(); }));
    CHILD_EXPECT(*cancelled == error_t::ok);

    // A job the printer never had.
    std::optional<error_t> unknown;
    client.get_job_attributes(kavrone::uri("ipp://127.0.0.1/ipp/print/4242"),
                              [&](error_t e, const ipp::job&) { unknown = e; });
    CHILD_EXPECT(pump_until([&] { return unknown.has_value(); }));
    CHILD_EXPECT(*unknown == error_t::not_exist);
    return std::string();
  });
}

TEST(ipp_client_netns, cups_get_printers_lists_the_queues) {
  kavrone::test::in_child(true, [] {
    CHILD_EXPECT(kavrone::test::loopback_up());
    // The scheduler listens on 631 because the request below names no port and the ipp scheme then
    // means 631.
    cups_test::scheduler cups("", "Listen 127.0.0.1:631\n");
    CHILD_EXPECT(cups.start());
    CHILD_EXPECT(cups.add_queue("alpha") && cups.add_queue("beta"));
    std::optional<error_t> status;
    std::vector<std::string> paths;
    // The callback sets status before it collects the paths, but both happen within one call, so
    // the list is complete when the wait ends.
    ipp::client().get_printers(kavrone::uri("ipp://127.0.0.1/"), [&](error_t e, const std::vector<kavrone::uri>& found) {
      status = e;
      for (const auto& u : found) paths.push_back(u.path);
    });
    CHILD_EXPECT(pump_until([&] { return status.has_value(); }));
    CHILD_EXPECT(*status == error_t::ok);
    // Sorted so that the test does not depend on the order in which the scheduler lists its
    // queues.
    std::sort(paths.begin(), paths.end());
    CHILD_EXPECT(paths == (std::vector<std::string>{"/printers/alpha", "/printers/beta"}));
    return std::string();
  });
}

}  // namespace
