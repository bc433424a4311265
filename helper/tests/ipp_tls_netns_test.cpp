// The IPP client over TLS keeps a printer's first certificate and pins it: ippeveprinter
// behind stunnel4, which presents a certificate the test makes with openssl and swaps between
// requests, in a network namespace of the test's own.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include "child_support.h"
#include "ipp_client.h"
#include "ippeve.h"
#include "kavrone/any.h"
#include "kavrone/json.h"
#include "log_capture.h"
#include "loop_support.h"
#include "peer_process.h"

namespace {

using kavrone::test::pump_until;

constexpr std::uint16_t tls_port = 8631;

std::string read_text(const std::string& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// openssl's own words, without its progress dots on standard error.
std::string openssl(std::vector<std::string> args) {
  args.insert(args.begin(), {"/bin/sh", "-c", "exec openssl \"$@\" 2>/dev/null", "openssl"});
  return kavrone::test::run_peer(std::move(args));
}

struct certificate {
  std::string cert;
  std::string key;
  std::string sha256;          // of the DER form, as the client keeps it
  std::int64_t not_after = 0;  // as openssl reads it
};

certificate make_certificate(const std::string& folder, const std::string& name) {
  certificate c{folder + "/" + name + ".pem", folder + "/" + name + ".key", "", 0};
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", c.key,
           "-out", c.cert, "-days", "30", "-subj", "/CN=printer " + name});
  // "sha256 Fingerprint=AB:CD:..."
  const std::string fingerprint = openssl({"x509", "-in", c.cert, "-noout", "-fingerprint", "-sha256"});
  for (std::size_t i = fingerprint.find('=') + 1; i < fingerprint.size(); ++i) {
    if (std::isxdigit(static_cast<unsigned char>(fingerprint[i])))
      c.sha256 += static_cast<char>(std::tolower(static_cast<unsigned char>(fingerprint[i])));
  }
  // "notAfter=2026-04-02 10:11:12Z"
  const std::string end = openssl({"x509", "-in", c.cert, "-noout", "-enddate", "-dateopt", "iso_8601"});
  std::tm tm{};
  if (::strptime(end.c_str(), "notAfter=%Y-%m-%d %H:%M:%S", &tm) != nullptr) c.not_after = ::timegm(&tm);
  return c;
}

// stunnel4 on 127.0.0.1:8631 in front of ippeveprinter's clear port 631, presenting `c`.
class tls_front {
public:
  tls_front(const std::string& folder, const certificate& c) {
    const std::string config = folder + "/stunnel.conf";
    std::ofstream(config) << "foreground = yes\npid =\nsyslog = no\noutput = " << folder
                          << "/stunnel.log\n[ipps]\naccept = 127.0.0.1:" << tls_port
                          << "\nconnect = 127.0.0.1:631\ncert = " << c.cert << "\nkey = " << c.key << "\n";
    process_ = helper_test::background({"stunnel4", config});
    ready_ = helper_test::wait_for_port(tls_port);
  }
  bool ready() const { return ready_; }

private:
  helper_test::background process_;
  bool ready_ = false;
};

// Get-Printer-Attributes: nothing when it succeeds, else the error it was rejected with.
std::optional<std::error_code> ask(const kavrone::uri& printer) {
  bool found = false;
  std::optional<std::error_code> failed;
  ipp::client().get_printer_attributes(printer).then([&](ipp::printer&&) { found = true; },
                                                      [&](std::error_code ec) { failed = ec; });
  if (!pump_until([&] { return found || failed; })) return std::make_error_code(std::errc::timed_out);
  return failed;
}

TEST(ipp_client_tls_netns, a_printer_certificate_is_kept_on_first_use_and_pinned) {
  kavrone::test::in_child(true, [] {
    CHILD_EXPECT(kavrone::test::loopback_up());
    kavrone::test::temp_dir state("olvane-state-");
    ::setenv("STATE_DIRECTORY", state.path().c_str(), 1);
    const std::string kept_file = state.path() + "/olvane/printer_certificates.json";
    kavrone::test::temp_dir work("olvane-tls-");
    const certificate a = make_certificate(work.path(), "a");
    const certificate b = make_certificate(work.path(), "b");
    CHILD_EXPECT(a.sha256.size() == 64 && b.sha256.size() == 64 && a.sha256 != b.sha256);
    CHILD_EXPECT(a.not_after > 0 && b.not_after > 0);

    helper_test::ippeveprinter printer({});
    CHILD_EXPECT(printer.ready());
    kavrone::test::log_capture log;
    auto kept = [&] { return kavrone::json::inflate(read_text(kept_file))["127.0.0.1:8631"]; };

    // Clear IPP has no certificate to keep.
    CHILD_EXPECT(!ask(kavrone::uri("ipp://127.0.0.1/ipp/print")));
    CHILD_EXPECT(::access(kept_file.c_str(), F_OK) != 0);

    const kavrone::uri secure("ipps://127.0.0.1:8631/ipp/print");
    {
      tls_front front(work.path(), a);
      CHILD_EXPECT(front.ready());
      CHILD_EXPECT(!ask(secure));
      struct stat st {};
      CHILD_EXPECT(::lstat(kept_file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0600);
      CHILD_EXPECT(kept()["sha256"].to_string() == a.sha256);
      CHILD_EXPECT(kept()["not_after"].to_int64() == a.not_after);
      // Now pinned to it, and it is still the one.
      CHILD_EXPECT(!ask(secure));
    }
    {
      tls_front front(work.path(), b);
      CHILD_EXPECT(front.ready());
      log.clear();
      const std::optional<std::error_code> refused = ask(secure);
      CHILD_EXPECT(refused.has_value());
      CHILD_EXPECT(log.contains("refusing printer 127.0.0.1:8631: its TLS certificate (sha256 " + b.sha256 +
                                ") is not the one kept for it (sha256 " + a.sha256 + "); to trust the new one, " +
                                "remove the entry \"127.0.0.1:8631\" from " + kept_file));
      CHILD_EXPECT(kept()["sha256"].to_string() == a.sha256);

      // Once the kept one has expired, the printer's new one takes its place.
      std::ofstream(kept_file) << "{\"127.0.0.1:8631\": {\"sha256\": \"" << a.sha256 << "\", \"not_after\": 1}}";
      log.clear();
      CHILD_EXPECT(!ask(secure));
      CHILD_EXPECT(kept()["sha256"].to_string() == b.sha256);
      CHILD_EXPECT(kept()["not_after"].to_int64() == b.not_after);
      CHILD_EXPECT(log.contains("the TLS certificate kept for printer 127.0.0.1:8631 (sha256 " + a.sha256 +
                                    ") expired at 1; keeping the one it presents now (sha256 " + b.sha256 + ")",
                                kavrone::log::warning));
      CHILD_EXPECT(log.errors().empty());

      // A kept file that cannot be trusted sends nothing.
      const std::string elsewhere = work.path() + "/elsewhere.json";
      CHILD_EXPECT(::rename(kept_file.c_str(), elsewhere.c_str()) == 0);
      CHILD_EXPECT(::symlink(elsewhere.c_str(), kept_file.c_str()) == 0);
      const std::optional<std::error_code> untrusted = ask(secure);
      CHILD_EXPECT(untrusted && kavrone::to_error_t(*untrusted) == kavrone::error_t::permission_denied);
    }
    return std::string();
  });
}

}  // namespace
