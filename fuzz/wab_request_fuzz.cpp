// Any datagram through the wide-area DNS-SD server's UDP path, on a small fixture (a host
// of its own, a host, masters): it gets at most one reply, carrying the request's id and
// questions, within 512 bytes or, when the request has an OPT record, within its payload
// size (512 to 768). A response (QR set) gets none: answering answers lets two servers, or
// one and a spoofed copy of itself, bounce a datagram for ever. A second client's query,
// sent after it on the same listener, marks the point by which the reply (if any) has been
// sent.
//
// The server (database, listener, clients) is set up once per process. Every input starts
// from the same state: queries read the database and never write it (checked: SQLite's count
// of changed rows stays where set-up left it), and the kept answers are dropped before each
// input, so that no reply comes from what an earlier input asked.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kavrone/database.h"
#include "kavrone/log.h"
#include "kavrone/runloop.h"
#include "libdns/message.h"
#include "libdns/stream.h"
#include "libolvane/class_setup.h"
#include "libolvane/host.h"
#include "libolvane/service.h"
#include "wab/answer_cache.h"
#include "wab/wab.h"
#include "fuzz_support.h"

namespace {

using kavrone::machine;

std::shared_ptr<wab::connection> listener;
std::uint16_t port = 0;
int fuzz_client = -1;
int marker_client = -1;
std::vector<std::uint8_t> marker_query;
std::shared_ptr<kavrone::database::statement> changes;
std::int64_t settled_changes = 0;

std::int64_t total_changes() {
  require(changes->advance() == kavrone::database::statement::step_result::row);
  const std::int64_t n = changes->column_int64(0);
  changes->reset();
  return n;
}

int client_socket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  require(fd >= 0);
  return fd;
}

void send_to_listener(int fd, const std::uint8_t* data, std::size_t size) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  require(::sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
          static_cast<ssize_t>(size));
}

machine::nif make_nif(const char* name, const char* ip, std::uint32_t flags) {
  machine::nif n;
  n.name = name;
  n.ip_address = kavrone::ip::address(ip);
  n.flags = flags;
  return n;
}

void set_up() {
  require(kavrone::database::manager::instance().open(":memory:"));
  require(olvane::setup_database() == kavrone::error_t::ok);
  machine self("srv");
  self.set_nifs({make_nif("eth0", "10.0.0.1", 1), make_nif("eth0", "2001:db8::1", 1), make_nif("lo", "127.0.0.1", 3)});
  olvane::host h(self);
  h.modified_logical = 1;
  require(h.insert() == kavrone::error_t::ok);
  olvane::host::local_oid = h.oid;
  machine lab("lab");
  lab.set_nifs({make_nif("eth0", "10.0.0.7", 1)});
  olvane::host other(lab);
  other.modified_logical = 1;
  require(other.insert() == kavrone::error_t::ok);
  // Enough masters that an A answer passes 768 bytes and goes out truncated.
  for (int i = 0; i < 60; ++i) {
    olvane::service s("m" + std::to_string(i), olvane::service::master_type(), 9629);
    s.addresses.emplace_back("10.1.0." + std::to_string(i + 1));
    s.modified_logical = 1;
    require(s.insert() == kavrone::error_t::ok);
  }
  wab::connection::set_forward_lookup_zones({dns::dname("corp.example")});

  listener = std::make_shared<wab::connection>();
  bool bound = false;
  listener->udp_socket().bind(kavrone::ip::endpoint(kavrone::ip::address::v4_loopback(), 0),
                              [&](kavrone::error_t e) {
                                require(e == kavrone::error_t::ok);
                                bound = true;
                              });
  auto& loop = kavrone::runloop::shared();
  while (!bound) loop.run(kavrone::runloop::once);
  port = listener->local_endpoint().port;
  fuzz_client = client_socket();
  marker_client = client_socket();
  // A name outside every zone: refused at once, without a database read.
  dns::message q;
  q.id = 0x7777;
  q.questions.push_back(std::make_shared<dns::question>(dns::dname("marker.invalid"), dns::type_t::a));
  const kavrone::buffer b = dns::to_buffer(q, false);
  marker_query.assign(b.data(), b.data() + b.size());
  changes = kavrone::database::manager::instance().prepare("SELECT total_changes();");
  require(changes != nullptr);
  settled_changes = total_changes();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kavrone::log::set_level(0);
  set_up();
  return 0;
}

namespace {

// Sends the datagram, then the marker, and checks the datagram's replies; the number of them.
int exchange(const std::vector<std::uint8_t>& datagram) {
  send_to_listener(fuzz_client, datagram.data(), datagram.size());
  send_to_listener(marker_client, marker_query.data(), marker_query.size());

  // The listener reads in arrival order: once the marker is answered, the fuzzed
  // datagram's reply, if any, waits in its client's queue.
  auto& loop = kavrone::runloop::shared();
  std::uint8_t reply[65536];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    loop.run(kavrone::runloop::nowait);
    if (::recv(marker_client, reply, sizeof reply, 0) > 0) break;
    require(std::chrono::steady_clock::now() < deadline);
  }

  int replies = 0;
  for (ssize_t n; (n = ::recv(fuzz_client, reply, sizeof reply, 0)) > 0;) {
    ++replies;
    dns::stream request_is(datagram.data(), datagram.size(), false);
    const dns::message request(request_is);
    require(!request.qr);
    std::size_t limit = 512;
    for (const auto& a : request.additionals) {
      if (a->type == dns::type_t::opt) {
        limit = std::clamp<std::size_t>(a->klass, 512, dns::message::udp_size);
        break;
      }
    }
    require(static_cast<std::size_t>(n) <= limit);
    dns::stream reply_is(reply, static_cast<std::size_t>(n), false);
    const dns::message answer(reply_is);
    require(reply_is.code() == dns::rcode_t::ok);
    require(answer.id == request.id);
    require(answer.qr);
    require(answer.questions.size() == request.questions.size());
    for (std::size_t i = 0; i < request.questions.size(); ++i) {
      require(answer.questions[i]->name == request.questions[i]->name);
      require(answer.questions[i]->type == request.questions[i]->type);
      require(answer.questions[i]->klass == request.questions[i]->klass);
    }
  }
  require(replies <= 1);
  return replies;
}

// Whether a second copy of an answered datagram may be answered from the kept answers.
bool kept_kind(const std::vector<std::uint8_t>& datagram) {
  dns::stream is(datagram.data(), datagram.size(), false);
  const dns::message request(is);
  if (is.code() != dns::rcode_t::ok || request.questions.empty()) return false;
  const dns::type_t type = request.questions.front()->type;
  return type == dns::type_t::ptr || type == dns::type_t::srv || type == dns::type_t::txt || type == dns::type_t::loc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Datagrams beyond what UDP carries cannot arrive; an empty one is a receive error.
  if (size == 0 || size > 65507) return 0;
  wab::answer_cache::instance().clear();
  const std::vector<std::uint8_t> datagram(data, data + size);
  // A service question answered once is asked again within the input, so that the answer
  // kept from the first goes through the same checks.
  if (exchange(datagram) == 1 && kept_kind(datagram)) exchange(datagram);
  require(total_changes() == settled_changes);
  return 0;
}
