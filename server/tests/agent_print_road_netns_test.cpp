// A print job's whole road through the installed program, in network namespaces of the test's
// own: `olvaned --agent --print-provider --vesper-queue` beside `olvaned --master` (logins
// through the built-in directory), a cupsd of the scenario's own with the raw queue "Office" to
// ippeveprinter, which keeps what it prints, and a client namespace behind a veth pair (agent
// 10.77.0.1, client 10.77.0.2). ipptool prints a PDF from the client to the agent's printer
// service and waits for its end; Avahi in the agent's namespace announces the service from its
// stored record, and ippfind finds it and prints through it; URF rasters written here by libcups
// reach the printer as PDFs of the job's media, and a truncated one is refused before any job
// is made (agent_print_road_netns.py runs the scenario).

#include <cups/raster.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "peer_process.h"
#include "program_peer.h"

namespace {

using namespace std::chrono_literals;
using kavrone::test::program_peer;
using kavrone::test::pump_until;
using kavrone::test::temp_dir;

// An Apple raster of `pages` pages of `media_name` at `dpi`, written by libcups, each page's
// lines differing, so that the pages' images differ too. Whether libcups took every page.
bool write_urf(const std::string& path, const char* media_name, const char* type, int dpi, unsigned pages) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  cups_raster_t* raster = cupsRasterOpen(fd, CUPS_RASTER_WRITE_APPLE);
  bool written = raster != nullptr;
  for (unsigned p = 0; written && p < pages; ++p) {
    cups_page_header2_t h;
    written = cupsRasterInitPWGHeader(&h, pwgMediaForPWG(media_name), type, dpi, dpi, "one-sided", nullptr) != 0;
    h.cupsInteger[CUPS_RASTER_PWG_TotalPageCount] = pages;
    written = written && cupsRasterWriteHeader2(raster, &h) != 0;
    std::string row(h.cupsBytesPerLine, '\0');
    for (unsigned y = 0; written && y < h.cupsHeight; ++y) {
      for (unsigned x = 0; x < row.size(); ++x) row[x] = static_cast<char>(x / 16 + y / 8 + p * 60);
      auto* line = reinterpret_cast<unsigned char*>(row.data());
      written = cupsRasterWritePixels(raster, line, h.cupsBytesPerLine) == h.cupsBytesPerLine;
    }
  }
  if (raster != nullptr) cupsRasterClose(raster);
  ::close(fd);
  return written;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(AgentPrintRoad, PrintsFromAClientThroughTheAgentToThePrinterFoundByDnsSdAndTurnsUrfIntoPdf) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  for (const char* tool : {"/usr/sbin/cupsd", "/usr/sbin/ippeveprinter", "/usr/sbin/lpadmin", "/usr/bin/dbus-daemon",
                           "/usr/bin/ipptool", "/usr/bin/ippfind", "/usr/sbin/avahi-daemon", "/usr/bin/avahi-publish",
                           "/usr/bin/qpdf", "/usr/bin/pdfinfo", "/usr/bin/pdfimages", "/usr/bin/jq", "/usr/bin/curl"})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  ::setenv("OLVANE_SITE_KEY", "agent-print-road-test-site-key-0123456789", 1);
  ::setenv("OLVANE_TOKEN_KEY", "agent-print-road-test-token-key", 1);
  ::setenv("OLVANE_DATABASE_KEY", "agent-print-road-test-database-key", 1);
  ::setenv("OLVANE_API_KEY", "YWdlbnQtcHJpbnQtcm9hZC10ZXN0LWFwaS1rZXk=", 1);
  temp_dir state("olvane-agent-print-road-");

  // 4x6 in colour at 150 dpi (600 x 900 pixels) and A4 in grey at 72 dpi (595 x 841: libcups rounds down).
  const std::string urf_4x6 = state.path() + "/card.urf";
  const std::string urf_a4 = state.path() + "/sheet.urf";
  const std::string urf_cut = state.path() + "/cut.urf";
  ASSERT_TRUE(write_urf(urf_4x6, "na_index-4x6_4x6in", "srgb_8", 150, 3));
  ASSERT_TRUE(write_urf(urf_a4, "iso_a4_210x297mm", "sgray_8", 72, 3));
  // Cut halfway: the raster ends inside a page's lines.
  const std::string whole = read_file(urf_4x6);
  ASSERT_GT(whole.size(), 4096u);
  std::ofstream(urf_cut, std::ios::binary) << whole.substr(0, whole.size() / 2);

  program_peer run({"/usr/bin/unshare", "-n", "-m", "/bin/sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"",
                    "/usr/bin/python3", SERVER_TEST_DIR "/agent_print_road_netns.py", OLVANED_PATH, state.path()},
                   false, true);
  ASSERT_TRUE(pump_until([&] { return run.done; }, 1200s)) << run.output;
  EXPECT_TRUE(run.exit_ok) << run.output;
  const std::pair<std::string, std::string> expected[] = {
      // cupsd, ippeveprinter, the queue; the client namespace; the master; the agent
      {"set-up", "True True True True True True"},
      // the printer service: status, port, its printer's provider and name
      {"office", "0 9631 System Office"},
      // ipptool's exit 0, job-id = the oid, job-uri, the last job-state ipptool saw
      {"road ipptool", "True True True completed"},
      // state, owner, provider, dest the service, options' format
      {"road job", "9 Guest (10.77.0.2) System True application/pdf"},
      // cupsd's job URI and id as the helper reported them, that job completed at cupsd
      {"road actual", "True True True"},
      // the Print-Job answer's job-state is the helper's first report's, as the agent logged it
      {"road answer", "True"},
      // ippeveprinter's kept file is the document, and the only new one
      {"road printed", "True True"},
      // the job named a spool file, which the daemon's job handler removed once the job ended
      {"road spool", "True True"},
      // avahi-daemon up, the record published, ippfind ran ipptool on the port and rp it found: passed
      {"dnssd found", "True True True"},
      // a job for the service, which ended completed with the document printed
      {"dnssd printed", "True 9 True"},
      // ipptool passed; the master's format; qpdf --check; pages and their size; image sizes
      {"urf 4x6", "True application/pdf True 3 288x432 600x900,600x900,600x900"},
      {"urf a4", "True application/pdf True 3 595.276x841.89 595x841,595x841,595x841"},
      // the IPP status, no new job at the master, the spool file as it came
      {"urf cut", "0x0500 True True"},
  };
  for (const auto& [label, value] : expected) EXPECT_EQ(run.line_of(label), value) << label << "\n" << run.output;
  EXPECT_EQ(run.output.find("Traceback"), std::string::npos) << run.output;
}

}  // namespace
