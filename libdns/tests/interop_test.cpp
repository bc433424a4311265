// Our wire form against real peers: python3-dnspython reads what we write and writes what
// we read; a responder built on dns::message and dns::parser answers dig and kdig over UDP
// and TCP.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libdns/parser.h"
#include "libdns/stream.h"
#include "peer_process.h"
#include "sample_message.h"

namespace {

using namespace dns;
using dns::test::hex;
using dns::test::unhex;
using kavrone::test::run_peer;

// The absolute path pins the system interpreter and the dnspython package installed for it,
// whatever other python comes first in PATH.
const char* const python = "/usr/bin/python3";

// The sample message, as dnspython prints and re-encodes it.
const char* const read_ours = R"(
import sys, dns.message, dns.flags
wire = bytes.fromhex(open(sys.argv[1]).read())
m = dns.message.from_wire(wire)
print('FLAGS', dns.flags.to_text(m.flags), m.id)
for section in (m.answer, m.authority, m.additional):
    for rrset in section:
        print(rrset.to_text())
for o in m.options:
    print('OPTION', int(o.otype), o.to_wire().hex() if hasattr(o, 'to_wire') else o.data.hex())
print('WIRE', m.to_wire().hex())
)";

// The sample message written from text by dnspython.
const char* const write_theirs = R"(
import dns.message, dns.edns
m = dns.message.from_text('''id 4660
opcode QUERY
rcode NOERROR
flags QR AA RD
;QUESTION
_ipp._tcp.example.org. IN PTR
;ANSWER
_ipp._tcp.example.org. 4500 IN PTR Printer\\032One._ipp._tcp.example.org.
printer.example.org. 120 IN A 192.0.2.7
printer.example.org. 120 IN AAAA 2001:db8::7
www.example.org. 300 IN CNAME printer.example.org.
example.org. 86400 IN NS ns1.example.org.
svc.example.org. 120 IN SRV 0 5 631 printer.example.org.
svc.example.org. 120 IN TXT "txtvers=1" "" "rp=ipp/print"
office.example.org. 60 IN LOC 52 30 0.000 N 13 15 0.000 W 34.50m 2m 100m 10m
spf.example.org. 60 IN SPF "v=spf"
;AUTHORITY
example.org. 3600 IN SOA ns1.example.org. hostmaster.example.org. 2024010101 7200 900 1209600 60
''')
m.use_edns(0, 0, 1232, options=[dns.edns.GenericOption(1, bytes.fromhex('000100010000010203040506070800001c20'))])
print(m.to_wire().hex())
)";

// Splits peer output into lines without their newlines. A final newline adds no empty entry:
// "a\nb\n" gives {a, b}, so lines.back() is the last line a peer printed. Empty text gives an
// empty vector, which the callers rule out before using front() or back().
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t eol = text.find('\n', at);
    // Without a closing newline eol is npos, and npos - at is still a huge count; substr cuts it
    // down to the rest of the text.
    out.push_back(text.substr(at, eol - at));
    if (eol == std::string::npos) break;
    at = eol + 1;
  }
  return out;
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  for (const auto& l : lines) {
    if (l == line) return true;
  }
  return false;
}

// The ASSERT lines end only this function, so a caller carries on after a mismatch. The sizes have
// to be compared first, because the loops below index both messages with the same i.
void expect_sample_records(const message& got) {
  const message want = test::sample_message();
  ASSERT_EQ(got.rcode, rcode_t::ok);
  ASSERT_EQ(got.answers.size(), want.answers.size());
  ASSERT_EQ(got.authorities.size(), want.authorities.size());
  ASSERT_EQ(got.additionals.size(), want.additionals.size());
  const auto same = [](const auto& x, const auto& y) {
    for (std::size_t i = 0; i < x.size(); ++i) {
      std::ostringstream line;
      line << *x[i] << " / " << *y[i];
      SCOPED_TRACE(line.str());
      EXPECT_TRUE(*x[i] == *y[i]);
      // Record equality leaves out the TTL, so it is compared separately.
      EXPECT_EQ(x[i]->ttl, y[i]->ttl);
      EXPECT_EQ(x[i]->klass, y[i]->klass);
    }
  };
  same(got.answers, want.answers);
  same(got.authorities, want.authorities);
  same(got.additionals, want.additionals);
  // Answer 7 is the LOC record. Equality ignores its size and accuracies, so they are checked
  // here. The text form gives diameters and the message holds half of them: 2m becomes 1.0 and
  // 100m becomes 50.0.
  const auto* loc = got.answers[7]->loc();
  ASSERT_NE(loc, nullptr);
  EXPECT_DOUBLE_EQ(loc->size, 1.0);
  EXPECT_DOUBLE_EQ(loc->horizontal_accuracy, 50.0);
  EXPECT_TRUE(got.llq);
}

TEST(interop, dnspython_reads_every_record_we_write) {
  message m = test::sample_message();
  // The wire bytes go to Python as hex text in a file whose path is sys.argv[1]. The false asks
  // for the UDP form, since from_wire expects a message without the two-byte TCP length in front.
  const kavrone::test::temp_file file(hex(to_buffer(m, false)));
  const auto lines = lines_of(run_peer({python, "-c", read_ours, file.path()}));
  EXPECT_TRUE(has_line(lines, "FLAGS QR AA RD 4660"));
  for (const char* rr : {
           "_ipp._tcp.example.org. 4500 IN PTR Printer\\032One._ipp._tcp.example.org.",
           "printer.example.org. 120 IN A 192.0.2.7",
           "printer.example.org. 120 IN AAAA 2001:db8::7",
           "www.example.org. 300 IN CNAME printer.example.org.",
           "example.org. 86400 IN NS ns1.example.org.",
           "svc.example.org. 120 IN SRV 0 5 631 printer.example.org.",
           "svc.example.org. 120 IN TXT \"txtvers=1\" \"\" \"rp=ipp/print\"",
           "office.example.org. 60 IN LOC 52 30 0.000 N 13 15 0.000 W 34.50m 2.00m 100.00m 10.00m",
           "spf.example.org. 60 IN SPF \"v=spf\"",
           "example.org. 3600 IN SOA ns1.example.org. hostmaster.example.org. 2024010101 7200 900 1209600 60",
           // The LLQ option of RFC 8764: 18 bytes.
           "OPTION 1 000100010000010203040506070800001c20",
       }) {
    EXPECT_TRUE(has_line(lines, rr)) << rr;
  }
  // And what it writes back from them, with its own compression, reads as the same records.
  ASSERT_FALSE(lines.empty());
  const std::string& wire = lines.back();
  // rfind with start 0 can match only at the beginning, so this is a prefix test; it must hold
  // before the five characters are cut off.
  ASSERT_EQ(wire.rfind("WIRE ", 0), 0u);
  stream is(unhex(wire.substr(5)));
  expect_sample_records(message(is));
}

TEST(interop, we_read_every_record_dnspython_writes) {
  // The raw string hands Python two backslashes, its ordinary ''' string turns them into one, and
  // dnspython reads \032 as the decimal escape for a space. The instance name on the wire is
  // therefore "Printer One".
  const auto lines = lines_of(run_peer({python, "-c", write_theirs}));
  ASSERT_FALSE(lines.empty());
  stream is(unhex(lines.front()));
  const message m(is);
  EXPECT_EQ(m.id, 4660);
  EXPECT_TRUE(m.qr && m.aa && m.rd);
  expect_sample_records(m);
}

// A responder on loopback: UDP and TCP on one port, answering every query with the
// sample records. It runs on a thread of its own, with blocking sockets, while the test's
// thread waits for dig; it shares nothing with the test but the counters.
class responder {
public:
  // The kernel picks a free TCP port, then UDP tries to bind the same number. Another process may
  // hold that number for UDP, so the TCP socket is closed and a new pair tried, up to 20 times.
  responder() {
    for (int attempt = 0; attempt < 20 && udp_ < 0; ++attempt) {
      listen_ = open_socket(SOCK_STREAM, 0);
      ::listen(listen_, 8);
      // port_ was filled in by the TCP call just above, so the order of the two calls matters.
      udp_ = open_socket(SOCK_DGRAM, port_);
      if (udp_ < 0) ::close(listen_);
    }
    if (udp_ < 0) throw std::runtime_error("no port for the responder");
    ::pipe(stop_);
    // The thread starts last because run() reads the sockets and the stop pipe without a lock;
    // none of them changes afterwards.
    thread_ = std::thread([this] { run(); });
  }
  // The byte written to the pipe wakes poll() and makes run() leave its loop. The descriptors are
  // closed only after the join, so the thread never works on a closed or reused number.
  ~responder() {
    ::write(stop_[1], "x", 1);
    thread_.join();
    for (int fd : {udp_, listen_, stop_[0], stop_[1]}) ::close(fd);
  }

  std::uint16_t port() const { return port_; }
  // The thread raises a query counter before it sends the reply, so a peer that holds its answer
  // has already been counted.
  std::atomic<int> connections{0};
  std::atomic<int> tcp_queries{0};
  std::atomic<int> udp_queries{0};

private:
  // Binds to loopback and records the port actually given, which matters when the port asked for
  // is 0. A failed bind returns -1 and leaves port_ as it was.
  int open_socket(int type, std::uint16_t port) {
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    return fd;
  }

  // Sends the same sample records whatever was asked. The id and questions are copied from the
  // query because clients match a reply to its query by them. A query that did not decode cleanly
  // gets format_error.
  static message answer(const message& query) {
    message reply = test::sample_message();
    reply.id = query.id;
    reply.rd = query.rd;
    reply.questions = query.questions;
    reply.rcode = query.rcode == rcode_t::ok ? rcode_t::ok : rcode_t::format_error;
    return reply;
  }

  // Slots 0 to 2 of the poll list are the stop pipe, UDP and the listener; clients start at 3. The
  // list is rebuilt on each pass because clients come and go. A failed poll, or ten seconds
  // without events, ends the loop too.
  void run() {
    std::map<int, std::unique_ptr<parser>> clients;
    for (;;) {
      std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {udp_, POLLIN, 0}, {listen_, POLLIN, 0}};
      for (const auto& c : clients) fds.push_back({c.first, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 10000) <= 0 || fds[0].revents) break;
      if (fds[1].revents) {
        std::uint8_t datagram[65536];
        sockaddr_in from{};
        socklen_t n = sizeof from;
        const ssize_t got = ::recvfrom(udp_, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&from), &n);
        if (got > 0) {
          ++udp_queries;
          stream is(datagram, static_cast<std::size_t>(got), false);
          // A datagram holds one whole message, so it is decoded directly; only TCP needs a parser
          // that lives across reads.
          message reply = answer(message(is));
          const kavrone::buffer out = to_buffer(reply, false);
          ::sendto(udp_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), n);
        }
      }
      if (fds[2].revents) {
        const int fd = ::accept(listen_, nullptr, nullptr);
        ++connections;
        auto p = std::make_unique<parser>();
        // The callback runs inside process() and may run several times on one connection. It
        // captures the descriptor by value, so moving the parser into the map afterwards does no
        // harm.
        p->on_read = [this, fd](message& query) {
          ++tcp_queries;
          message reply = answer(query);
          // The TCP form starts with the two-byte length. MSG_NOSIGNAL keeps a peer that has
          // already hung up from ending the test process with SIGPIPE.
          const kavrone::buffer out = to_buffer(reply, true);
          ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        };
        clients.emplace(fd, std::move(p));
      }
      // A client accepted in this pass is not in fds yet; it is read from the next pass on.
      for (std::size_t i = 3; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        std::uint8_t chunk[4096];
        const ssize_t got = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
        auto& p = clients.at(fds[i].fd);
        if (got > 0) p->process(chunk, static_cast<std::size_t>(got));
        // Zero means the peer closed and a negative value is an error. Erasing destroys the
        // parser, so it has to wait until process() has returned, and p is not used after it.
        if (got <= 0 || p->failed()) {
          ::close(fds[i].fd);
          clients.erase(fds[i].fd);
        }
      }
    }
    for (const auto& c : clients) ::close(c.first);
  }

  int udp_ = -1;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

TEST(interop, dig_reads_our_answers_over_udp_and_tcp) {
  responder r;
  for (const char* transport : {"+notcp", "+tcp"}) {
    SCOPED_TRACE(transport);
    // With a single try, a reply that dig rejects shows up as a failure instead of being covered
    // by a second query.
    const std::string out = run_peer({"dig", "@127.0.0.1", "-p", std::to_string(r.port()), transport, "+time=5",
                                      "+tries=1", "_ipp._tcp.example.org", "PTR"});
    for (const char* part : {
             "status: NOERROR",
             "flags: qr aa rd;",
             "office.example.org.\t60\tIN\tLOC\t52 30 0.000 N 13 15 0.000 W 34.50m 2m 100m 10m",
             "svc.example.org.\t120\tIN\tSRV\t0 5 631 printer.example.org.",
             "svc.example.org.\t120\tIN\tTXT\t\"txtvers=1\" \"\" \"rp=ipp/print\"",
             "; LLQ: Version: 1, Opcode: 1, Error: 0, Identifier: 72623859790382856, Lifetime: 7200",
         }) {
      EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
    }
    // dig can print the records it understood and still warn about the packet, so finding the
    // expected lines is not enough.
    EXPECT_EQ(out.find("malformed"), std::string::npos) << out;
  }
  // One responder served both runs. A truncated UDP reply would have sent dig back over TCP and
  // raised the TCP count to 2.
  EXPECT_EQ(r.udp_queries, 1);
  EXPECT_EQ(r.tcp_queries, 1);
}

TEST(interop, kdig_keeps_one_tcp_connection_for_several_queries) {
  responder r;
  const std::string out = run_peer({"kdig", "@127.0.0.1", "-p", std::to_string(r.port()), "+tcp", "+keepopen",
                                    "+time=5", "+retry=0", "a.example", "A", "b.example", "TXT", "c.example", "LOC"});
  EXPECT_EQ(r.connections, 1);
  EXPECT_EQ(r.tcp_queries, 3);
  std::size_t replies = 0;
  // Each reply prints one status line, so counting them shows that all three queries on the
  // connection were answered.
  for (std::size_t at = out.find("status: NOERROR"); at != std::string::npos; at = out.find("status: NOERROR", at + 1)) {
    ++replies;
  }
  EXPECT_EQ(replies, 3u) << out;
  EXPECT_NE(out.find("LOC\t52 30 0 N  13 15 0 W  34.50m  2m 100m 10m"), std::string::npos) << out;

  // This run checks UDP against the same responder, after the TCP counters have been read.
  const std::string udp = run_peer({"kdig", "@127.0.0.1", "-p", std::to_string(r.port()), "+notcp", "+time=5",
                                    "+retry=0", "_ipp._tcp.example.org", "PTR"});
  EXPECT_NE(udp.find("status: NOERROR"), std::string::npos) << udp;
  EXPECT_NE(udp.find("printer.example.org."), std::string::npos) << udp;
  EXPECT_EQ(r.udp_queries, 1);
}

}  // namespace
