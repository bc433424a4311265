// Neighbour resolution on Linux: one UDP datagram to the target makes the kernel resolve
// it (an ARP request on the target's link), and the result is read back from the kernel's
// neighbour table over rtnetlink. Runs on an ARP worker thread, never on the run loop.

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "../karp_platform.h"

namespace kavrone::detail {

namespace {

class descriptor {
public:
  explicit descriptor(int fd) noexcept : fd_(fd) {}
  ~descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  descriptor(const descriptor&) = delete;
  descriptor& operator=(const descriptor&) = delete;
  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }

private:
  int fd_;
};

std::string system_text(int error) { return std::strerror(error); }

// The discard port: a datagram there is the least a host can be bothered with.
constexpr std::uint16_t probe_port = 9;

// How often the table is read while the kernel is still asking.
constexpr std::chrono::milliseconds poll_interval{50};
// An on-link target has a table entry as soon as the datagram has gone; when none shows
// up within this span the kernel sent the datagram elsewhere (through a router).
constexpr std::chrono::milliseconds entry_grace{500};

std::string send_probe(const ip::address& target) {
  descriptor s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return "socket: " + system_text(errno);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(probe_port);
  std::memcpy(&to.sin_addr, target.bytes().data(), 4);
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) return system_text(errno);
  const char byte = 0;
  if (::send(s.get(), &byte, 1, MSG_NOSIGNAL) < 0) return system_text(errno);
  return {};
}

// The states in which an entry holds a usable link-layer address (the kernel's own
// NUD_VALID, which its user headers do not export).
constexpr unsigned valid_states = NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE | NUD_PROBE | NUD_STALE | NUD_DELAY;

enum class table_state { absent, pending, resolved, failed };

struct table_result {
  table_state state = table_state::absent;
  std::size_t length = 0;
  std::array<std::uint8_t, 8> bytes{};
  std::string failure;  // why the table could not be read
};

// One dump of the IPv4 neighbour table, reduced to what it says about the target. A valid
// entry on any link wins over a pending one, a pending one over a failed one.
table_result read_table(const ip::address& target) {
  table_result result;
  descriptor nl(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!nl.valid()) {
    result.failure = "netlink: " + system_text(errno);
    return result;
  }
  // A kernel that does not answer must not hold the worker for ever.
  timeval wait{1, 0};
  ::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));

  struct {
    nlmsghdr header;
    ndmsg body;
  } query{};
  query.header.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
  query.header.nlmsg_type = RTM_GETNEIGH;
  query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  query.header.nlmsg_seq = 1;
  query.body.ndm_family = AF_INET;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &query, query.header.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof(kernel)) < 0) {
    result.failure = "netlink: " + system_text(errno);
    return result;
  }

  bool any_failed = false;
  bool any_pending = false;
  std::vector<char> space(32768);
  for (;;) {
    const ssize_t got = ::recv(nl.get(), space.data(), space.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      result.failure = "netlink: " + system_text(errno);
      return result;
    }
    auto left = static_cast<std::uint32_t>(got);
    for (auto* msg = reinterpret_cast<nlmsghdr*>(space.data()); NLMSG_OK(msg, left); msg = NLMSG_NEXT(msg, left)) {
      if (msg->nlmsg_type == NLMSG_DONE) {
        result.state = any_pending ? table_state::pending : any_failed ? table_state::failed : table_state::absent;
        return result;
      }
      if (msg->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(msg));
        result.failure = "netlink: " + system_text(msg->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) ? -error->error : EPROTO);
        return result;
      }
      if (msg->nlmsg_type != RTM_NEWNEIGH || msg->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) continue;
      const auto* entry = static_cast<const ndmsg*>(NLMSG_DATA(msg));
      if (entry->ndm_family != AF_INET) continue;
      const rtattr* destination = nullptr;
      const rtattr* link_address = nullptr;
      int attributes = static_cast<int>(msg->nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg)));
      for (auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(NLMSG_DATA(msg)) + NLMSG_ALIGN(sizeof(ndmsg)));
           RTA_OK(a, attributes); a = RTA_NEXT(a, attributes)) {
        if (a->rta_type == NDA_DST) destination = a;
        if (a->rta_type == NDA_LLADDR) link_address = a;
      }
      if (!destination || RTA_PAYLOAD(destination) != 4 ||
          std::memcmp(RTA_DATA(destination), target.bytes().data(), 4) != 0) {
        continue;
      }
      if (entry->ndm_state & valid_states) {
        result.state = table_state::resolved;
        if (link_address) {
          result.length = RTA_PAYLOAD(link_address);
          std::memcpy(result.bytes.data(), RTA_DATA(link_address), std::min(result.length, result.bytes.size()));
        }
        return result;  // the rest of the dump is discarded with the socket
      }
      if (entry->ndm_state & NUD_FAILED) {
        any_failed = true;
      } else {
        any_pending = true;
      }
    }
  }
}

}  // namespace

neighbour_answer resolve_neighbour(const ip::address& target, std::chrono::milliseconds limit) {
  neighbour_answer answer;
  if (!target.is_v4()) {
    answer.failure = "not an IPv4 address";
    return answer;
  }
  answer.failure = send_probe(target);
  if (!answer.failure.empty()) return answer;

  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + limit;
  for (;;) {
    table_result table = read_table(target);
    if (!table.failure.empty()) {
      answer.failure = table.failure;
      return answer;
    }
    const auto now = std::chrono::steady_clock::now();
    switch (table.state) {
      case table_state::resolved:
        answer.length = table.length;
        answer.bytes = table.bytes;
        return answer;
      case table_state::failed:
        answer.failure = "no answer";
        return answer;
      case table_state::absent:
        if (now - start >= entry_grace) {
          answer.failure = "not on a local network";
          return answer;
        }
        break;
      case table_state::pending:
        break;
    }
    if (now >= deadline) {
      answer.failure = "no answer in time";
      return answer;
    }
    std::this_thread::sleep_for(poll_interval);
  }
}

}  // namespace kavrone::detail
