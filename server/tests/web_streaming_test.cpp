// The web application's large files, sent from the document root as clients take them: curl
// over http and https gets them byte for byte with the headers of a small file, on a kept
// connection; python3 clients see a file that shrinks or grows while it goes framed right; and
// the server's memory stays flat while 400 clients download at once.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kavrone/http_server.h"
#include "peer_process.h"
#include "web/web_app.h"
#include "web_support.h"

namespace server::web {
namespace {

using kavrone::test::temp_dir;
using test::read_file;
using test::run;
using test::write_file;

const std::string script = SERVER_TEST_DIR "/web_streaming.py";

// Bytes that no offset mistake leaves equal: a shifted or repeated block shows.
std::string pattern(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed;
  for (auto& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<char>(x >> 24);
  }
  return bytes;
}

// "label value" lines of a scenario's output.
std::map<std::string, std::string> labels(const std::string& output) {
  std::map<std::string, std::string> found;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.find(' ');
    if (space != std::string::npos) found[line.substr(0, space)] = line.substr(space + 1);
  }
  return found;
}

// A resident-memory figure of this process from /proc/self/status, in KiB.
std::uint64_t memory_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Header names of a `curl -D -` dump, in order, for the last answer in it.
std::vector<std::string> header_names(const std::string& dump) {
  std::vector<std::string> names;
  std::istringstream lines(dump);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("HTTP/", 0) == 0) names.clear();
    const auto colon = line.find(':');
    if (colon != std::string::npos && line.rfind("HTTP/", 0) != 0) names.push_back(line.substr(0, colon));
  }
  return names;
}

class WebStreaming : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    door = std::make_unique<test::loopback_front_door>();
    root = std::make_unique<temp_dir>("olvane-web-root-");
    bind_application(std::make_shared<application>(nullptr, root->path()), false);
    url_of["http"] = "http://127.0.0.1:" + door->port();
    url_of["https"] = "https://127.0.0.1:" + door->port();
  }
  static void TearDownTestSuite() {
    door.reset();
    root.reset();
  }
  static std::string file(const std::string& name) { return root->path() + "/" + name; }

  static inline std::unique_ptr<test::loopback_front_door> door;
  static inline std::unique_ptr<temp_dir> root;
  static inline std::map<std::string, std::string> url_of;
};

TEST_F(WebStreaming, CurlGetsLargeFilesWholeWithTheHeadersOfASmallOne) {
  // Many blocks, and not a whole number of them.
  const std::string big = pattern(5 * 1024 * 1024 + 12345, 7);
  write_file(file("big.png"), big);
  write_file(file("small.png"), "tiny");
  temp_dir out("olvane-web-streamed-");
  for (const std::string scheme : {"http", "https"}) {
    const std::string url = url_of[scheme];
    // Twice on one connection: the second answer comes after the whole first file.
    const std::string dump = run({"/usr/bin/curl", "-sk", "--max-time", "60", "-D", "-", "-w", "connects=%{num_connects}\n",
                                  "-o", out.path() + "/a", url + "/big.png", "-o", out.path() + "/b", url + "/big.png",
                                  "-o", out.path() + "/c", url + "/small.png"});
    EXPECT_EQ(count(dump, "connects=1\n"), 1u) << scheme << "\n" << dump;
    EXPECT_EQ(count(dump, "connects=0\n"), 2u) << scheme << "\n" << dump;
    EXPECT_TRUE(read_file(out.path() + "/a") == big) << scheme;
    EXPECT_TRUE(read_file(out.path() + "/b") == big) << scheme;
    EXPECT_EQ(read_file(out.path() + "/c"), "tiny") << scheme;
    EXPECT_NE(dump.find("Content-Length: " + std::to_string(big.size())), std::string::npos) << dump;
    EXPECT_NE(dump.find("Content-Type: image/png"), std::string::npos) << dump;

    const std::string large_head = run({"/usr/bin/curl", "-sk", "--max-time", "60", "-D", "-", "-o", "/dev/null",
                                        url + "/big.png"});
    const std::string small_head = run({"/usr/bin/curl", "-sk", "--max-time", "60", "-D", "-", "-o", "/dev/null",
                                        url + "/small.png"});
    EXPECT_EQ(header_names(large_head), header_names(small_head)) << large_head << small_head;
    EXPECT_NE(large_head.find("Connection: keep-alive"), std::string::npos) << large_head;
    EXPECT_NE(large_head.find("Access-Control-Allow-Origin: *"), std::string::npos) << large_head;

    // The application answers GET only: HEAD sends none of the file.
    const std::string head = run({"/usr/bin/curl", "-sk", "--max-time", "60", "-I", url + "/big.png"});
    EXPECT_EQ(head.rfind("HTTP/1.1 404", 0), 0u) << head;
  }
}

TEST_F(WebStreaming, AFileThatChangesWhileItGoesKeepsItsFraming) {
  const std::string original = pattern(32 * 1024 * 1024, 11);
  for (const std::string scheme : {"http", "https"}) {
    write_file(file("shrink.bin"), original);
    write_file(file("grow.bin"), pattern(2 * 1024 * 1024, 13));
    write_file(file("small.txt"), "after");
    const std::string port = door->port();
    // Cut to half once its head has come: the rest is gone, and only the connection's end
    // tells the client so.
    auto found = labels(run({"/usr/bin/python3", script, "shrink", scheme, port, root->path()}));
    EXPECT_EQ(found["shrink_status"], "HTTP/1.1 200 OK") << scheme;
    EXPECT_EQ(found["shrink_length_promised"], "True") << scheme;
    EXPECT_EQ(found["shrink_got_what_is_left"], "True") << scheme;
    EXPECT_EQ(found["shrink_bytes_match"], "True") << scheme;
    // Grown once its head has come: the length said at the open, then the next answer.
    found = labels(run({"/usr/bin/python3", script, "grow", scheme, port, root->path()}));
    EXPECT_EQ(found["grow_status"], "HTTP/1.1 200 OK") << scheme;
    EXPECT_EQ(found["grow_length_at_open"], "True") << scheme;
    EXPECT_EQ(found["grow_bytes_match"], "True") << scheme;
    EXPECT_EQ(found["grow_next_status"], "HTTP/1.1 200 OK") << scheme;
    EXPECT_EQ(found["grow_next_body"], "after") << scheme;
  }
}

TEST_F(WebStreaming, MemoryStaysFlatWhile400ClientsDownload) {
  constexpr int clients = 400;
  constexpr std::uint64_t size = 2 * 1024 * 1024;
  write_file(file("crowd.bin"), pattern(size, 17));
  // Each file in memory would be 800 MiB; the bound leaves room for the connections and the
  // sanitizer's own bookkeeping.
  constexpr std::uint64_t bound_kib = 128 * 1024;
  // The peak counts from here.
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::uint64_t before = memory_kib("VmRSS");
  auto found = labels(run({"/usr/bin/python3", script, "crowd", "http", door->port(), root->path(),
                                 std::to_string(clients)}));
  const std::uint64_t peak = memory_kib("VmHWM");
  EXPECT_EQ(found["crowd_heads"], std::to_string(clients));
  EXPECT_EQ(found["crowd_complete"], std::to_string(clients));
  RecordProperty("resident_growth_kib", std::to_string(peak - std::min(peak, before)));
  ASSERT_GT(before, 0u);
  EXPECT_LT(peak - std::min(peak, before), bound_kib) << "before " << before << " KiB, peak " << peak << " KiB";
}

}  // namespace
}  // namespace server::web
