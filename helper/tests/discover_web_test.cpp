// The web share of --discover: the title rule in-process, then olvaned_helper against
// python3's http.server on loopback, and the URIs that the task refuses.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "discover.h"
#include "helper_run.h"
#include "kavrone/json.h"
#include "peer_process.h"

namespace {

using helper_test::run;

// Covers the web share at two levels: the title, name and text record functions are called
// directly with literal input, while the other tests start the helper and judge its exit status,
// standard output and standard error. The end-to-end test builds its expected text record with the
// same function that the direct tests pin to exact bytes. The server picks its own port and
// announces it in its output, so a test has to construct the server first and then take its URLs
// from that object.
TEST(WebShareTitle, TakesTheTextBetweenTheTagsTrimmedAndCut) {
  const std::string long_title(100, 'a');
  // The two bytes of "é" would fill positions 63 and 64, one past the 63-byte limit. A cut by
  // bytes alone would leave a lone \xC3, so the whole character goes and 62 bytes remain.
  const std::string cut_in_character = std::string(62, 'b') + "\xC3\xA9";  // "é" would end at byte 64
  struct row {
    std::string body;
    std::string title;
  };
  for (const row& r : std::vector<row>{
           {"<html><head><title>Docs</title></head></html>", "Docs"},
           {"<title> \t Docs \r\n</title>", "Docs"},
           {"<title></title>", ""},
           {"<title>   </title>", ""},
           {"no title here", ""},
           {"<title>never closed", ""},
           // A closing tag before the opening one does not end the title: the next one does.
           {"</title> junk <title>Docs</title>", "Docs"},
           {"</title> junk <title>Docs", ""},
           {"<title>" + long_title + "</title>", std::string(63, 'a')},
           {"<title>" + cut_in_character + "</title>", std::string(62, 'b')},
           {"<title>a\xFF" "b</title>", "a\xEF\xBF\xBD" "b"},
       }) {
    EXPECT_EQ(olvane::web_share::title_of(r.body), r.title) << r.body;
  }
}

TEST(WebShareTitle, PagesWithoutTitleGetAFreshName) {
  const std::string first = olvane::web_share::name_of("<p>hello</p>");
  // A title of blanks trims to nothing and so needs a generated name just as a page without the
  // tag does.
  const std::string second = olvane::web_share::name_of("<title> </title>");
  EXPECT_EQ(first.rfind("New Share ", 0), 0u) << first;
  EXPECT_EQ(second.rfind("New Share ", 0), 0u) << second;
  EXPECT_NE(first, second);
  EXPECT_EQ(olvane::web_share::name_of("<title>Docs</title>"), "Docs");
}

TEST(WebShareTitle, TextRecordIsOnePathStringOfAtMost255Bytes) {
  const kavrone::buffer files = olvane::web_share::text_record("/files");
  // The first byte is the string's length: "path=/files" has 11 characters, hence 0x0b.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(files.data()), files.size()), "\x0bpath=/files");
  const kavrone::buffer long_path = olvane::web_share::text_record("/" + std::string(400, 'p'));
  // One length byte can count to 255 at most, so the path is cut: "path=" takes 5 bytes, 250 of
  // the path's 401 follow, and the length byte makes 256.
  ASSERT_EQ(long_path.size(), 256u);
  EXPECT_EQ(long_path.data()[0], 255);
}

// python3 -m http.server on 127.0.0.1 and a port of its choosing, serving `root`.
class web_server {
public:
  // Blocks until the child has printed its port. If the output ends or a read fails first, port_
  // stays 0, which the caller has to check.
  explicit web_server(const std::string& root) {
    child_ = kavrone::test::spawn({"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", root});
    // "Serving HTTP on 127.0.0.1 port 36065 (http://...) ...": read until the port is whole.
    std::string seen;
    char chunk[4096];
    for (;;) {
      const auto at = seen.find(" port ");
      // A read can stop in the middle of the number, for instance after "360" of "36065". The
      // space behind the digits shows that the number is complete; 6 is the length of " port ".
      if (at != std::string::npos && seen.find(' ', at + 6) != std::string::npos) {
        port_ = std::stoi(seen.substr(at + 6));
        break;
      }
      const ssize_t n = ::read(child_.output, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      seen.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ~web_server() {
    ::kill(child_.pid, SIGTERM);
    // Waiting until the child is gone means that its listening port is closed too once the
    // destructor returns.
    kavrone::test::wait_status(child_.pid);
    if (child_.output >= 0) ::close(child_.output);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }

private:
  kavrone::test::spawned child_;
  int port_ = 0;
};

TEST(DiscoverWebShare, AgainstPythonHttpServer) {
  kavrone::test::temp_dir root("olvane-web-");
  ::mkdir((root.path() + "/files").c_str(), 0755);
  ::mkdir((root.path() + "/plain").c_str(), 0755);
  // The temporary stream is destroyed at the end of the statement, which writes the file out
  // before the server starts.
  std::ofstream(root.path() + "/files/index.html") << "<html><head><title>Docs</title></head><body>x</body></html>";
  std::ofstream(root.path() + "/plain/index.html") << "<html><body>no title</body></html>";
  web_server server(root.path());
  ASSERT_GT(server.port(), 0);

  // http.server answers a folder named without its final slash with a redirect to "/files/". The
  // helper has to follow it, while the text record checked below keeps the path as given.
  const auto titled = run({"--discover", server.url("/files")});
  EXPECT_EQ(titled.status, 0) << titled.err;
  ASSERT_EQ(helper_test::count_of(titled.out, "\n"), 1) << titled.out;
  const kavrone::any share = kavrone::json::inflate(titled.out);
  EXPECT_EQ(share["table"].text(), "service");
  EXPECT_TRUE(share.is_member("oid"));
  EXPECT_EQ(share["name"].text(), "Docs");
  EXPECT_EQ(kavrone::json::deflate(share["type"]), R"(["_http","_tcp"])");
  EXPECT_EQ(kavrone::json::deflate(share["host"]), R"(["127","0","0","1"])");
  EXPECT_EQ(share["port"].to_int64(), server.port());
  const kavrone::buffer txt = olvane::web_share::text_record("/files");
  EXPECT_EQ(share["text_record"].text(), txt.to_base64()) << titled.out;

  const auto untitled = run({"--discover", server.url("/plain")});
  EXPECT_EQ(untitled.status, 0) << untitled.err;
  EXPECT_EQ(kavrone::json::inflate(untitled.out)["name"].text().rfind("New Share ", 0), 0u) << untitled.out;

  const auto missing = run({"--discover", server.url("/no-such-page")});
  EXPECT_EQ(missing.status, 255);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("unable to get website at"), std::string::npos) << missing.err;
}

TEST(DiscoverWebShare, NothingListeningEndsWith255) {
  // A port that was free a moment ago: the connection is refused.
  int port = 0;
  {
    kavrone::test::temp_dir root("olvane-web-");
    // The server lives only in this block, so its port is closed again before the helper runs.
    web_server server(root.path());
    port = server.port();
  }
  const auto r = run({"--discover", "http://127.0.0.1:" + std::to_string(port) + "/"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
}

TEST(DiscoverWebShare, RefusedUrisEndWithInvalidParams) {
  // -32602 travels as byte 244.
  for (const char* uri : {"ftp://127.0.0.1/files", "dnssd://printer.example", "dnssd://", "gopher:x"}) {
    // The dnssd scheme itself is not what is refused here: one row has a host name where an
    // address is needed, the other has no host.
    const auto r = run({"--discover", uri});
    EXPECT_EQ(r.status, 244) << uri << "\n" << r.err;
    EXPECT_EQ(r.out, "") << uri;
  }
}

}  // namespace
