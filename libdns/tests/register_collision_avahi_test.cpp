// Registrations of our DNS-SD library on Avahi against a hostile link, and hostile input at
// its entry points.
//
// Each test runs in a child run of this program inside a namespace of its own with a bus and
// an avahi-daemon (avahi_namespace.h). A claimer (name_claimer.py) in the second namespace,
// on the link of v0, answers every probe for an instance name of _ipp._tcp with a record of
// its own, so that every name our registration takes is taken. The library may rename at
// most 15 times in its rename window, then writes one ERROR line to stderr and pauses; the
// child's stderr goes to a file that the test reads (and the parent run prints afterwards).
// Needs root.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "avahi_namespace.h"
#include "libdns/discovery.h"
#include "libdns/dnssd.h"
#include "loop_support.h"
#include "peer_process.h"
#include "read_file.h"

#ifndef DNS_TEST_DIR
#error "DNS_TEST_DIR names the folder of the test scripts"
#endif

namespace {

using dns::dname;
using dns::discovery;
using namespace std::chrono_literals;
using avahi_test::avahi_network;
using avahi_test::daemon_process;
using kavrone::test::pump_until;
using kavrone::test::read_file;

constexpr const char* stderr_variable = "OLVANE_TEST_CHILD_STDERR";
constexpr int pause_ms = 3000;
// Far longer than the test: only the count of renames decides when a pause comes.
constexpr const char* long_window_ms = "600000";

// ran_in_child() with the child's stderr in a file: the child reads its own ERROR lines
// there, and the parent passes the file on to its own stderr when the child is done (with
// what the sanitizers found, if anything).
bool ran_in_child_capturing_stderr(std::chrono::seconds limit) {
  if (const char* path = std::getenv(stderr_variable); path && std::getenv(avahi_test::child_marker)) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::dup2(fd, STDERR_FILENO);
      ::close(fd);
    }
    return false;
  }
  kavrone::test::temp_dir dir("olvane-collision-");
  const std::string path = dir.path() + "/stderr";
  ::setenv(stderr_variable, path.c_str(), 1);
  const bool ran = avahi_test::ran_in_child(limit);
  ::unsetenv(stderr_variable);
  std::fprintf(stderr, "%s", read_file(path).c_str());
  return ran;
}

std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(part) != std::string::npos) out.push_back(line);
  return out;
}

std::vector<std::string> error_lines() {
  return lines_with(read_file(std::getenv(stderr_variable)), "ERROR olvane-dnssd:");
}

std::string error_line_for(const std::string& name) {
  return "ERROR olvane-dnssd: registration \"" + name + "\" of _ipp._tcp renamed 15 times";
}

// The loop wakes now and then while a test waits on files that other processes write.
struct ticking {
  kavrone::runloop::event* tick = kavrone::runloop::shared().create(std::uint64_t{20});
  ticking() { kavrone::runloop::shared().schedule(tick, [](kavrone::runloop::event*) {}); }
  ~ticking() { kavrone::runloop::shared().cancel(tick); }
};

// The claimer in the second namespace and what it has seen of us.
class claimer {
public:
  struct sighting {
    std::string kind;  // PROBE or ANNOUNCE
    std::int64_t ns;   // CLOCK_MONOTONIC, one clock for every namespace
    std::string name;
  };

  explicit claimer(avahi_network& net) : log_(dir_.path() + "/claimer.log") {
    EXPECT_TRUE(net.in_peer({"ip", "addr", "add", "10.77.0.2/24", "dev", "p0"}));
    const int ns = ::open(("/proc/" + std::to_string(net.peer_pid()) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    process_ = std::make_unique<daemon_process>(
        std::vector<std::string>{"python3", std::string(DNS_TEST_DIR) + "/name_claimer.py", "10.77.0.2", "_ipp._tcp"},
        log_, [ns] { return ::setns(ns, CLONE_NEWNET) == 0; });
    ::close(ns);
  }

  bool ready() {
    return pump_until([&] { return read_file(log_).find("READY\n") != std::string::npos; }, 30s);
  }
  void stop() { process_->stop(); }

  std::vector<sighting> seen() const {
    std::vector<sighting> out;
    std::istringstream in(read_file(log_));
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      sighting s;
      if (!(fields >> s.kind >> s.ns) || (s.kind != "PROBE" && s.kind != "ANNOUNCE")) continue;
      fields.get();
      std::getline(fields, s.name);
      out.push_back(s);
    }
    return out;
  }
  // The names probed with the given start, each once, in the order first probed.
  std::vector<std::string> probed(const std::string& stem) const {
    std::vector<std::string> out;
    for (const auto& s : seen())
      if (s.kind == "PROBE" && s.name.starts_with(stem) && (out.empty() || out.back() != s.name))
        out.push_back(s.name);
    return out;
  }
  // The first and the last time a name was seen.
  std::optional<std::pair<std::int64_t, std::int64_t>> span(const std::string& name) const {
    std::optional<std::pair<std::int64_t, std::int64_t>> out;
    for (const auto& s : seen()) {
      if (s.name != name) continue;
      if (!out) out.emplace(s.ns, s.ns);
      out->second = s.ns;
    }
    return out;
  }
  std::string text() const { return read_file(log_); }

private:
  // The test waits on the claimer's file while nothing else may wake the loop (a pause).
  ticking wake_;
  kavrone::test::temp_dir dir_{"olvane-claimer-"};
  std::string log_;
  std::unique_ptr<daemon_process> process_;
};

// "Olvane P", "Olvane P #2", ..., as Avahi names the alternatives.
std::vector<std::string> names(const std::string& stem, int first, int last) {
  std::vector<std::string> out;
  for (int i = first; i <= last; ++i) out.push_back(i == 1 ? stem : stem + " #" + std::to_string(i));
  return out;
}

std::shared_ptr<void> advertise(const std::string& name, std::vector<kavrone::error_t>& statuses) {
  return discovery::instance().advertise(name, dname("_ipp._tcp"), ::if_nametoindex("v0"), dname(), 631,
                                         kavrone::buffer(),
                                         [&statuses](kavrone::error_t s) { statuses.push_back(s); });
}

// Avahi itself holds a group that re-registers often back (about a second between its first
// renames, then 20 s), so these tests take a few minutes and keep to few renames.
TEST(register_collision_avahi, renames_stop_after_15_in_the_window_pause_and_resume_and_a_release_ends_the_pause) {
  ::setenv("OLVANE_DNSSD_RENAME_PAUSE_MS", std::to_string(pause_ms).c_str(), 1);
  ::setenv("OLVANE_DNSSD_RENAME_WINDOW_MS", long_window_ms, 1);
  if (ran_in_child_capturing_stderr(900s)) return;
  avahi_network net;
  CHECK_SETUP(net);
  claimer peer(net);
  ASSERT_TRUE(peer.ready()) << peer.text();

  // Two registrations, a little apart.
  std::vector<kavrone::error_t> p_statuses, q_statuses;
  auto p = advertise("Olvane P", p_statuses);
  ASSERT_TRUE(p);
  ASSERT_TRUE(pump_until([&] { return peer.span("Olvane P #2").has_value(); }, 60s)) << peer.text();
  auto q = advertise("Olvane Q", q_statuses);
  ASSERT_TRUE(q);

  // Fifteen renames, the sixteenth conflict pauses: one ERROR for the sixteenth name.
  ASSERT_TRUE(pump_until([&] { return !error_lines().empty(); }, 300s)) << peer.text();
  const bool p_first = error_lines()[0].find("\"Olvane P") != std::string::npos;
  const std::string first = p_first ? "Olvane P" : "Olvane Q", other = p_first ? "Olvane Q" : "Olvane P";
  // The first to pause is released during its pause. The other pauses later, so by the
  // time it probes again a time-out left behind by the released one would have fired (into
  // freed memory: the sanitizer ends the run).
  (p_first ? p : q).reset();
  EXPECT_TRUE(error_lines()[0].starts_with(error_line_for(first + " #16"))) << error_lines()[0];
  EXPECT_EQ(peer.probed(first), names(first, 1, 16)) << peer.text();

  // After the pause the next name, and nothing at all about the registration meanwhile. The
  // window starts again: the conflict on that name renames (#18) rather than pausing.
  ASSERT_TRUE(pump_until([&] { return peer.span(other + " #18").has_value(); }, 300s)) << peer.text();
  ASSERT_EQ(error_lines().size(), 2u);
  EXPECT_TRUE(error_lines()[1].starts_with(error_line_for(other + " #16"))) << error_lines()[1];
  EXPECT_EQ(peer.probed(other), names(other, 1, 18)) << peer.text();
  EXPECT_GE(peer.span(other + " #17")->first - peer.span(other + " #16")->second, pause_ms * 1'000'000LL)
      << peer.text();
  EXPECT_FALSE(peer.span(first + " #17")) << "the released registration came back:\n" << peer.text();

  // Nothing was announced, and the holders heard no failure from the pauses.
  EXPECT_TRUE(lines_with(peer.text(), "ANNOUNCE").empty()) << peer.text();
  EXPECT_TRUE(p_statuses.empty());
  EXPECT_TRUE(q_statuses.empty());

  // The claimer leaves: the registration ends with a name of its own.
  peer.stop();
  auto& statuses = p_first ? q_statuses : p_statuses;
  ASSERT_TRUE(pump_until([&] { return !statuses.empty(); }, 120s));
  EXPECT_EQ(statuses[0], kavrone::error_t::ok);
  // avahi-browse -p escapes a space as \032 and "#" as \035.
  const std::string listed = ";" + other.substr(0, 6) + "\\032" + other.substr(7) + "\\032\\035";
  const auto [ok, out] = avahi_test::run({"avahi-browse", "-pt", "_ipp._tcp"});
  EXPECT_NE(out.find(listed), std::string::npos) << out;
}

// Renames spread wider than the window never pause: the count is of the window, not of all
// time. Avahi's own pace (about a second apart at first) puts at most a few in 5 s.
TEST(register_collision_avahi, renames_further_apart_than_the_window_go_on) {
  ::setenv("OLVANE_DNSSD_RENAME_WINDOW_MS", "5000", 1);
  if (ran_in_child_capturing_stderr(600s)) return;
  avahi_network net;
  CHECK_SETUP(net);
  claimer peer(net);
  ASSERT_TRUE(peer.ready()) << peer.text();
  std::vector<kavrone::error_t> statuses;
  auto p = advertise("Olvane P", statuses);
  ASSERT_TRUE(p);
  ASSERT_TRUE(pump_until([&] { return peer.span("Olvane P #17").has_value(); }, 300s)) << peer.text();
  EXPECT_EQ(error_lines(), std::vector<std::string>{});
}

// --- hostile input at the entry points --------------------------------------------------------

// Bytes in a heap block of exactly their size, so that a read past the end is the
// sanitizer's to see; none at all for a null pointer.
struct exact_bytes {
  std::unique_ptr<unsigned char[]> block;
  explicit exact_bytes(const std::optional<std::string>& bytes) {
    if (!bytes) return;
    block.reset(new unsigned char[bytes->size()]);
    std::memcpy(block.get(), bytes->data(), bytes->size());
  }
};

std::string strings_of(std::size_t count, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += static_cast<char>(size) + std::string(size, 'a' + i % 26);
  return out;
}

void ignore_register(dns::dnssd::DNSServiceRef, dns::dnssd::DNSServiceFlags, dns::dnssd::DNSServiceErrorType,
                     const char*, const char*, const char*, void*) {}
void ignore_record(dns::dnssd::DNSServiceRef, dns::dnssd::DNSRecordRef, dns::dnssd::DNSServiceFlags,
                   dns::dnssd::DNSServiceErrorType, void*) {}

TEST(register_collision_avahi, malformed_txt_records_and_rdata_are_refused_without_reading_past_them) {
  if (ran_in_child_capturing_stderr(180s)) return;
  avahi_network net;
  CHECK_SETUP(net);
  using namespace dns::dnssd;
  constexpr DNSServiceErrorType ok = 0, bad_param = -65540;
  DNSServiceRef connection = nullptr;
  ASSERT_EQ(DNSServiceCreateConnection(&connection), 0);

  // 35 strings of 255 bytes and one of 39: 9,000 bytes.
  const std::string big = strings_of(35, 255) + strings_of(1, 39);
  ASSERT_EQ(big.size(), 9000u);
  struct {
    const char* what;
    std::optional<std::string> txt;
    std::uint16_t length;
    DNSServiceErrorType expected;
  } texts[] = {
      {"no record", std::nullopt, 0, ok},
      {"one empty string", std::string(1, '\0'), 1, ok},
      {"two strings", std::string("\x05rp=ab\x03" "a=b"), 10, ok},
      {"an empty string between two", std::string("\x03" "a=b\x00\x03" "c=d", 9), 9, ok},
      {"a 9,000-byte record", big, 9000, ok},
      {"a length byte one past the end", std::string("\x06rp=ab"), 6, bad_param},
      {"a length byte far past the end", std::string("\x03" "a=b\xff"), 5, bad_param},
      {"a length byte as the last byte", std::string("\x03" "a=b\x01"), 5, bad_param},
      {"a 9,000-byte record whose last string runs past", big.substr(0, 8999), 8999, bad_param},
      {"a length without bytes", std::nullopt, 4, bad_param},
  };
  for (const auto& c : texts) {
    const exact_bytes txt(c.txt);
    DNSServiceRef ref = connection;
    EXPECT_EQ(DNSServiceRegister(&ref, flag_share_connection, 0, "Olvane TXT", "_ipp._tcp", nullptr, nullptr,
                                 htons(631), c.length, txt.block.get(), ignore_register, nullptr),
              c.expected)
        << c.what;
    if (c.expected == ok && ref != connection) DNSServiceRefDeallocate(ref);
  }

  struct {
    const char* what;
    std::uint16_t type;
    std::optional<std::string> rdata;
    std::uint16_t length;
    DNSServiceErrorType expected;
  } records[] = {
      {"an address", 1, std::string("\x0aMc\x01"), 4, ok},
      {"an IPv6 address", 28, std::string(16, '\x01'), 16, ok},
      {"a type of no known form", 65280, std::string("abc"), 3, ok},
      {"an address of 3 bytes", 1, std::string("\x0aMc"), 3, bad_param},
      {"an address of 5 bytes", 1, std::string("\x0aMc\x01\x02"), 5, bad_param},
      {"an empty address", 1, std::string(), 0, bad_param},
      {"an IPv6 address of 15 bytes", 28, std::string(15, '\x01'), 15, bad_param},
      {"a TXT record that runs past its end", 16, std::string("\x05" "ab"), 3, bad_param},
      {"an SRV record cut in its target", 33, std::string("\0\0\0\0\x02\x77\x04host", 11), 11, bad_param},
      {"a length without bytes", 1, std::nullopt, 4, bad_param},
  };
  for (const auto& c : records) {
    const exact_bytes rdata(c.rdata);
    DNSRecordRef record = nullptr;
    EXPECT_EQ(DNSServiceRegisterRecord(connection, &record, flag_shared, 0, "olvane-record.local.", c.type, class_in,
                                       c.length, rdata.block.get(), 120, ignore_record, nullptr),
              c.expected)
        << c.what;
    if (c.expected == ok && record) DNSServiceRemoveRecord(connection, record, 0);
  }
  DNSServiceRefDeallocate(connection);
}

}  // namespace
