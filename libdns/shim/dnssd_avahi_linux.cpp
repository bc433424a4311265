// The DNS-SD client library that the binding (libdns/src/dnssd.cpp) opens, written on
// libavahi-client: one connection to avahi-daemon over the D-Bus system bus, on which every
// browse, record query, address lookup, resolve, registration and record lives as a
// sub-reference. Only the entry points that discovery calls are exported; the binding gives
// its fixed failure values for the others.
//
// Contract kept with the caller:
// - Every operation but DNSServiceRegisterRecord/RemoveRecord runs on a shared connection:
//   flag 0x4000, the connection in *ref on entry, the sub-reference in *ref on return.
// - The connection has one pollable descriptor (an epoll set holding the D-Bus socket and a
//   timer for Avahi's time-outs); DNSServiceProcessResult, called when it is readable, never
//   blocks and calls the reply functions from inside itself, never from inside an Avahi
//   callback, so a reply may deallocate any sub-reference.
// - Avahi reports per interface and per mDNS protocol (IPv4, IPv6); the replies here are per
//   interface: an item is added when the first protocol sees it and removed when the last
//   one loses it. Reply flag 0x1 marks a reply that another reply of the same reference
//   follows at once, 0x2 an addition.
// - When avahi-daemon or the bus goes away, DNSServiceProcessResult returns -65563 from then
//   on; the caller deallocates the connection and makes a new one.
// - Address replies carry AF_INET and AF_INET6 socket addresses (the platform's numbering).
// - A TXT record whose strings run past txt_length, or a length given without bytes (for
//   rdata too), is refused with BadParam before anything reads it; so is rdata that the
//   daemon finds malformed for its type.
// - Record queries and address lookups are followed for as long as their references live,
//   as the contract has it, but without an Avahi object each: the daemon serves a client at
//   most objects-per-client-max objects (1,024 by default), and a browse of a link with a few
//   hundred printers starts an SRV, a TXT and an address query for every instance on every
//   interface. Each such record set is looked up instead, by a record browser that lives
//   only until the daemon has answered (from its cache at once, or after asking the link);
//   at most lookups_max lookups are in flight and the rest wait their turn. A set is looked
//   up again every refresh period (a minute, longer when so many sets are followed that
//   refreshes would pass 20 a second), and sooner while nothing is found, and what a lookup
//   finds is compared with what was replied before: a change on the link (a new TXT record,
//   a new address) comes as an addition and a removal, late by up to a refresh period,
//   where a browser held for ever would have told it at once. Lookups answered from the
//   daemon's cache send nothing on the link. A record is replied gone only when two lookups
//   in a row miss it (the second follows soon), so that one lost answer on the link, or a
//   lookup answered from a cache that holds part of a set, does not make a printer vanish.
//   OLVANE_DNSSD_REFRESH_MS overrides the refresh period (tests).
// - A registration whose name another host holds takes the next name and probes again, but
//   at most renames_max (15) times in a rename window (a minute): a host that claims every name
//   it hears probed would otherwise keep it renaming and probing for ever. The next conflict
//   writes one ERROR line to stderr (this library has no log of its own), withdraws the
//   registration and waits a rename pause (a minute) before it tries the next name, with a
//   new window. Nothing is replied for the pause: the registration is still held.
//   OLVANE_DNSSD_RENAME_WINDOW_MS and OLVANE_DNSSD_RENAME_PAUSE_MS override the two (tests).
// Single-threaded: every call comes from the caller's loop thread.

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/watch.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "libdns/dnssd.h"

#define DNSSD_EXPORT extern "C" __attribute__((visibility("default")))

using namespace dns::dnssd;

namespace {

constexpr DNSServiceErrorType err_unknown = -65537;
constexpr DNSServiceErrorType err_no_memory = -65539;
constexpr DNSServiceErrorType err_bad_param = -65540;
constexpr DNSServiceErrorType err_bad_reference = -65541;
constexpr DNSServiceErrorType err_name_conflict = -65548;
constexpr DNSServiceFlags flag_unique = 0x20;
// Avahi gives no TTL to browsers; additions carry the mDNS default for host records.
constexpr std::uint32_t reported_ttl = 120;

// Lookups of followed record sets (see the contract above). Times are monotonic
// microseconds: a refresh must not move with the wall clock.
// A quarter of the objects Avahi serves a client by default; browses, resolves and
// registrations have the rest.
constexpr std::size_t lookups_max = 256;
constexpr std::int64_t default_refresh_us = 60'000'000;
// Refreshes of many sets are spread so that they stay under this rate: a link with a
// thousand printers is refreshed every few minutes rather than loading the daemon.
constexpr std::int64_t refreshes_per_second = 20;
// After a lookup that missed a record replied before, the next one; after lookups that found
// nothing, the first wait, doubling up to the refresh period.
constexpr std::int64_t confirm_us = 3'000'000;
// Avahi ends a lookup that must ask the link after about a second (ALL_FOR_NOW); a lookup
// that hears nothing at all ends here.
constexpr std::int64_t lookup_deadline_us = 10'000'000;
// When the daemon refuses a browser for want of objects, the wait before asking again.
constexpr std::int64_t refused_wait_us = 1'000'000;

// Renames of a registration on name conflicts (see the contract above).
constexpr std::size_t renames_max = 15;
constexpr std::int64_t default_rename_window_us = 60'000'000;
constexpr std::int64_t default_rename_pause_us = 60'000'000;

std::int64_t now_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

struct connection;
struct lookup_ref;

}  // namespace

// The poll API's objects, as Avahi names them.
struct AvahiWatch {
  connection* owner;
  int fd;
  AvahiWatchEvent events;
  AvahiWatchEvent revents;
  AvahiWatchCallback callback;
  void* userdata;
  bool dead;
};

struct AvahiTimeout {
  connection* owner;
  bool enabled;
  timeval when;
  AvahiTimeoutCallback callback;
  void* userdata;
  bool dead;
};

namespace dns::dnssd {

struct service_ref_t {
  virtual ~service_ref_t() = default;
  connection* conn = nullptr;
  std::uint64_t serial = 0;
  void* context = nullptr;
};

struct record_ref_t {
  connection* conn = nullptr;
  std::uint64_t serial = 0;
  AvahiEntryGroup* group = nullptr;
  DNSServiceRegisterRecordReply reply = nullptr;
  void* context = nullptr;
  AvahiIfIndex interface = AVAHI_IF_UNSPEC;
  AvahiPublishFlags flags{};
  std::string name;
  std::uint16_t rrclass = 0;
  std::uint16_t rrtype = 0;
  std::uint32_t ttl = 0;
  std::string rdata;
  int add_entries() {
    const int rc = avahi_entry_group_add_record(group, interface, AVAHI_PROTO_UNSPEC, flags, name.c_str(), rrclass,
                                                rrtype, ttl, rdata.data(), rdata.size());
    return rc == 0 ? avahi_entry_group_commit(group) : rc;
  }
};

}  // namespace dns::dnssd

namespace {

AvahiIfIndex avahi_interface(std::uint32_t index) {
  return index == 0 ? AVAHI_IF_UNSPEC : static_cast<AvahiIfIndex>(index);
}

std::uint32_t dnssd_interface(AvahiIfIndex index) { return index < 0 ? 0 : static_cast<std::uint32_t>(index); }

unsigned protocol_bit(AvahiProtocol protocol) { return protocol == AVAHI_PROTO_INET6 ? 2u : 1u; }

// A name as Avahi takes it: without the final dot (the root stays empty).
std::string without_final_dot(const char* text) {
  std::string s = text ? text : "";
  if (!s.empty() && s.back() == '.' && (s.size() < 2 || s[s.size() - 2] != '\\')) s.pop_back();
  return s;
}

std::string with_final_dot(const char* text) {
  std::string s = text ? text : "";
  if (s.empty() || s.back() != '.') s += '.';
  return s;
}

DNSServiceErrorType from_avahi(int error) {
  switch (error) {
    case AVAHI_OK: return 0;
    case AVAHI_ERR_NO_MEMORY: return err_no_memory;
    case AVAHI_ERR_COLLISION: return err_name_conflict;
    case AVAHI_ERR_DISCONNECTED:
    case AVAHI_ERR_NO_DAEMON:
    case AVAHI_ERR_DBUS_ERROR: return service_not_running;
    case AVAHI_ERR_INVALID_SERVICE_NAME:
    case AVAHI_ERR_INVALID_SERVICE_TYPE:
    case AVAHI_ERR_INVALID_SERVICE_SUBTYPE:
    case AVAHI_ERR_INVALID_HOST_NAME:
    case AVAHI_ERR_INVALID_DOMAIN_NAME:
    case AVAHI_ERR_INVALID_RECORD:
    case AVAHI_ERR_INVALID_RDATA:
    case AVAHI_ERR_INVALID_DNS_CLASS:
    case AVAHI_ERR_INVALID_DNS_TYPE:
    case AVAHI_ERR_INVALID_PORT:
    case AVAHI_ERR_INVALID_INTERFACE:
    case AVAHI_ERR_INVALID_FLAGS:
    case AVAHI_ERR_INVALID_ARGUMENT:
    case AVAHI_ERR_INVALID_TTL: return err_bad_param;
    default: return err_unknown;
  }
}

// Whether the bytes are a TXT record's strings, each length byte within the record: checked
// here so that no parser reads past what the caller gave.
bool txt_well_formed(const void* data, std::uint16_t length) {
  if (length == 0) return true;
  if (!data) return false;
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::size_t at = 0;
  while (at < length) at += 1 + static_cast<std::size_t>(bytes[at]);
  return at == length;
}

// Counts the protocols on which each item is seen, so that replies are per interface.
template <typename Key>
class sightings {
public:
  // True when the item is now seen for the first time.
  bool add(const Key& key, AvahiProtocol protocol) {
    unsigned& mask = seen_[key];
    const bool first = mask == 0;
    mask |= protocol_bit(protocol);
    return first;
  }
  // True when the item is now seen by no protocol.
  bool remove(const Key& key, AvahiProtocol protocol) {
    auto it = seen_.find(key);
    if (it == seen_.end()) return false;
    it->second &= ~protocol_bit(protocol);
    if (it->second != 0) return false;
    seen_.erase(it);
    return true;
  }
  bool empty() const { return seen_.empty(); }
  // The items seen by some protocol now.
  std::set<Key> items() const {
    std::set<Key> out;
    for (const auto& [key, mask] : seen_) out.insert(key);
    return out;
  }

private:
  std::map<Key, unsigned> seen_;
};

// One record set (a name, a type and a class on an interface) that a query or address
// reference follows by lookups (see the contract above).
struct watched_set {
  using item = std::pair<AvahiIfIndex, std::string>;  // interface, rdata
  std::uint64_t id = 0;
  lookup_ref* owner = nullptr;
  std::string name;
  AvahiIfIndex interface = AVAHI_IF_UNSPEC;
  std::uint16_t rrclass = 0;
  std::uint16_t rrtype = 0;
  // What the owner has replied as present, and those of them that the last lookup missed.
  std::set<item> replied;
  std::set<item> missed;
  // The lookup in flight: its browser and what it has found so far.
  AvahiRecordBrowser* browser = nullptr;
  sightings<item> found;
  bool answered = false;
  bool failed = false;
  std::int64_t deadline = 0;
  // Lookups in a row that found nothing.
  unsigned empty_lookups = 0;
  // When the next lookup is due (0 while one is in flight or none is planned); an entry of
  // the refresh queue for any other time is stale.
  std::int64_t due = 0;
};

struct connection final : service_ref_t {
  AvahiPoll poll_api{};
  AvahiClient* client = nullptr;
  int epoll_fd = -1;
  int timer_fd = -1;
  bool failed = false;
  std::vector<AvahiWatch*> watches;
  std::vector<AvahiTimeout*> timeouts;
  std::uint64_t next_serial = 1;
  // Live sub-references and records by serial: a queued reply finds its reference here,
  // or finds it gone.
  std::unordered_map<std::uint64_t, service_ref_t*> subs;
  std::unordered_map<std::uint64_t, record_ref_t*> records;
  struct pending {
    std::uint64_t serial;
    bool record;
    std::function<void(DNSServiceFlags more)> deliver;
  };
  std::deque<pending> queue;
  // Registrations made while the daemon still registers its host name: published once it
  // runs (the daemon refuses entries before).
  std::vector<std::uint64_t> waiting_registrations;
  std::vector<std::uint64_t> waiting_records;
  // Followed record sets by id; those waiting for their first lookup, in order (address
  // sets before the others: an address lookup is the last step of resolving an instance, so
  // on a busy link instances complete one after another rather than all at the end); those
  // waiting for a later lookup, by due time; those with a lookup in flight; and those whose
  // lookup was answered inside an Avahi callback, to settle after it.
  std::unordered_map<std::uint64_t, watched_set*> sets;
  std::deque<std::uint64_t> first_address_lookups;
  std::deque<std::uint64_t> first_lookups;
  std::multimap<std::int64_t, std::uint64_t> later_lookups;
  std::unordered_set<std::uint64_t> in_flight;
  std::vector<std::uint64_t> answered;
  std::uint64_t next_set = 1;
  std::int64_t refresh_us = default_refresh_us;
  std::int64_t rename_window_us = default_rename_window_us;
  std::int64_t rename_pause_us = default_rename_pause_us;
  std::int64_t refused_until = 0;
  std::minstd_rand jitter{static_cast<std::minstd_rand::result_type>(now_us())};
  // Inside process(): replies wait for its end rather than arming the timer one by one.
  bool processing = false;

  ~connection() override;

  // Starts following a set: its first lookup comes before every refresh.
  void follow(watched_set& set);
  // Stops following it, freeing its browser.
  void forget(watched_set& set);
  // Marks the set's lookup answered; it is settled after the Avahi callback.
  void answer(watched_set& set);
  // Ends lookups past their deadline, settles answered ones (replying what changed) and
  // starts waiting ones while there is room.
  void end_overdue_lookups();
  void settle_lookups();
  void start_lookups();
  void plan_lookup(watched_set& set, std::int64_t delay);
  std::deque<std::uint64_t>& first_queue(const watched_set& set) {
    return set.rrtype == 1 || set.rrtype == 28 ? first_address_lookups : first_lookups;
  }
  // The refresh period now, spread a quarter either way.
  std::int64_t refresh_delay();

  bool running() const { return client && avahi_client_get_state(client) == AVAHI_CLIENT_S_RUNNING; }
  void publish_waiting();

  // Descriptor bookkeeping: one epoll entry per descriptor, with the union of its watches'
  // events (D-Bus watches one socket for reading and for writing separately).
  void sync_descriptor(int fd) {
    std::uint32_t wanted = 0;
    for (auto* w : watches) {
      if (w->dead || w->fd != fd) continue;
      if (w->events & AVAHI_WATCH_IN) wanted |= EPOLLIN;
      if (w->events & AVAHI_WATCH_OUT) wanted |= EPOLLOUT;
    }
    epoll_event ev{};
    ev.events = wanted;
    ev.data.fd = fd;
    if (wanted == 0) {
      ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    } else if (::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &ev) != 0) {
      ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
    }
  }

  // Arms the timer for the earliest time-out, lookup deadline or due lookup, or at once when
  // replies wait to be delivered, so that the one descriptor turns readable whenever there
  // is work.
  void arm_timer();

  void enqueue(std::uint64_t serial, bool record, std::function<void(DNSServiceFlags)> deliver) {
    queue.push_back({serial, record, std::move(deliver)});
    if (!processing) arm_timer();
  }

  std::uint64_t add_sub(service_ref_t* ref) {
    ref->conn = this;
    ref->serial = next_serial++;
    subs.emplace(ref->serial, ref);
    return ref->serial;
  }

  DNSServiceErrorType process();
};

// --- the poll API on the epoll set --------------------------------------------------------

AvahiWatch* watch_new(const AvahiPoll* api, int fd, AvahiWatchEvent event, AvahiWatchCallback callback,
                      void* userdata) {
  auto* conn = static_cast<connection*>(api->userdata);
  auto* w = new AvahiWatch{conn, fd, event, static_cast<AvahiWatchEvent>(0), callback, userdata, false};
  conn->watches.push_back(w);
  conn->sync_descriptor(fd);
  return w;
}

void watch_update(AvahiWatch* w, AvahiWatchEvent event) {
  w->events = event;
  w->owner->sync_descriptor(w->fd);
}

AvahiWatchEvent watch_get_events(AvahiWatch* w) { return w->revents; }

// Freed objects are only marked: a dispatch in progress may still hold them. process()
// sweeps them.
void watch_free(AvahiWatch* w) {
  w->dead = true;
  w->owner->sync_descriptor(w->fd);
}

AvahiTimeout* timeout_new(const AvahiPoll* api, const timeval* tv, AvahiTimeoutCallback callback, void* userdata) {
  auto* conn = static_cast<connection*>(api->userdata);
  auto* t = new AvahiTimeout{conn, tv != nullptr, tv ? *tv : timeval{}, callback, userdata, false};
  conn->timeouts.push_back(t);
  conn->arm_timer();
  return t;
}

void timeout_update(AvahiTimeout* t, const timeval* tv) {
  t->enabled = tv != nullptr;
  if (tv) t->when = *tv;
  t->owner->arm_timer();
}

void timeout_free(AvahiTimeout* t) {
  t->dead = true;
  t->owner->arm_timer();
}

void sweep(connection& conn) {
  std::erase_if(conn.watches, [](AvahiWatch* w) {
    if (!w->dead) return false;
    delete w;
    return true;
  });
  std::erase_if(conn.timeouts, [](AvahiTimeout* t) {
    if (!t->dead) return false;
    delete t;
    return true;
  });
}

DNSServiceErrorType connection::process() {
  processing = true;
  epoll_event ready[16];
  const int n = ::epoll_wait(epoll_fd, ready, 16, 0);
  for (int i = 0; i < n; ++i) {
    const int fd = ready[i].data.fd;
    if (fd == timer_fd) {
      std::uint64_t expirations = 0;
      [[maybe_unused]] auto got = ::read(timer_fd, &expirations, sizeof expirations);
      continue;
    }
    int revents = 0;
    if (ready[i].events & EPOLLIN) revents |= AVAHI_WATCH_IN;
    if (ready[i].events & EPOLLOUT) revents |= AVAHI_WATCH_OUT;
    if (ready[i].events & EPOLLERR) revents |= AVAHI_WATCH_ERR;
    if (ready[i].events & EPOLLHUP) revents |= AVAHI_WATCH_HUP;
    const std::vector<AvahiWatch*> on_fd = [&] {
      std::vector<AvahiWatch*> list;
      for (auto* w : watches)
        if (w->fd == fd && !w->dead) list.push_back(w);
      return list;
    }();
    for (auto* w : on_fd) {
      if (w->dead) continue;
      const int mine = revents & (w->events | AVAHI_WATCH_ERR | AVAHI_WATCH_HUP);
      if (mine == 0) continue;
      w->revents = static_cast<AvahiWatchEvent>(mine);
      w->callback(w, fd, w->revents, w->userdata);
      w->revents = static_cast<AvahiWatchEvent>(0);
    }
  }
  // Time-outs that are due, including those that the callbacks above set for "at once"
  // (the D-Bus glue dispatches queued messages that way); bounded so that a time-out that
  // keeps re-arming itself in the past cannot hold the caller.
  for (int round = 0; round < 64; ++round) {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    std::vector<AvahiTimeout*> due;
    for (auto* t : timeouts)
      if (!t->dead && t->enabled && !timercmp(&now, &t->when, <)) due.push_back(t);
    if (due.empty()) break;
    for (auto* t : due) {
      if (t->dead || !t->enabled) continue;
      t->enabled = false;
      t->callback(t, t->userdata);
    }
  }
  sweep(*this);
  end_overdue_lookups();
  settle_lookups();
  start_lookups();

  // Replies, outside every Avahi callback. A reply may deallocate references (its own
  // included) and start new ones, whose replies join the queue.
  while (!queue.empty()) {
    pending next = std::move(queue.front());
    queue.pop_front();
    const bool alive = next.record ? records.contains(next.serial) : subs.contains(next.serial);
    if (!alive) continue;
    const bool more = std::any_of(queue.begin(), queue.end(), [&](const pending& p) {
      return p.serial == next.serial && p.record == next.record;
    });
    next.deliver(more ? flag_more_coming : 0);
  }
  processing = false;
  arm_timer();
  return failed ? service_not_running : 0;
}

void connection::arm_timer() {
  const std::int64_t now = now_us();
  std::int64_t wait = -1;  // none
  const auto at = [&](std::int64_t when) {
    const std::int64_t d = std::max<std::int64_t>(0, when - now);
    if (wait < 0 || d < wait) wait = d;
  };
  if (!queue.empty() || failed || !answered.empty()) at(now);
  timeval wall{};
  ::gettimeofday(&wall, nullptr);
  for (const auto* t : timeouts) {
    if (t->dead || !t->enabled) continue;
    at(now + (t->when.tv_sec - wall.tv_sec) * 1'000'000 + (t->when.tv_usec - wall.tv_usec));
  }
  for (const std::uint64_t id : in_flight) at(sets.at(id)->deadline);
  // Waiting lookups wake the descriptor only when one could start.
  if (in_flight.size() < lookups_max && !failed) {
    if (!first_address_lookups.empty() || !first_lookups.empty()) at(refused_until);
    while (!later_lookups.empty()) {
      const auto next = later_lookups.begin();
      const auto set = sets.find(next->second);
      if (set != sets.end() && set->second->due == next->first) break;
      later_lookups.erase(next);
    }
    if (!later_lookups.empty()) at(std::max(later_lookups.begin()->first, refused_until));
  }
  itimerspec spec{};
  if (wait == 0) {
    spec.it_value.tv_nsec = 1;
  } else if (wait > 0) {
    spec.it_value.tv_sec = wait / 1'000'000;
    spec.it_value.tv_nsec = (wait % 1'000'000) * 1000;
  }
  ::timerfd_settime(timer_fd, 0, &spec, nullptr);
}

void client_state(AvahiClient*, AvahiClientState state, void* userdata) {
  auto* conn = static_cast<connection*>(userdata);
  if (state == AVAHI_CLIENT_FAILURE) {
    conn->failed = true;
    conn->arm_timer();
  } else if (state == AVAHI_CLIENT_S_RUNNING && conn->client) {
    conn->publish_waiting();
  }
}

// --- sub-references -----------------------------------------------------------------------

struct browse_ref final : service_ref_t {
  AvahiServiceBrowser* browser = nullptr;
  AvahiServiceTypeBrowser* type_browser = nullptr;
  DNSServiceBrowseReply reply = nullptr;
  sightings<std::tuple<AvahiIfIndex, std::string, std::string, std::string>> seen;
  ~browse_ref() override {
    if (browser) avahi_service_browser_free(browser);
    if (type_browser) avahi_service_type_browser_free(type_browser);
  }
};

// A reference that follows record sets by lookups: it replies each record that appears in
// a set or leaves it.
struct lookup_ref : service_ref_t {
  std::vector<std::unique_ptr<watched_set>> sets;
  ~lookup_ref() override {
    for (auto& set : sets) conn->forget(*set);
  }
  void follow(const std::string& name, AvahiIfIndex interface, std::uint16_t rrclass, std::uint16_t rrtype) {
    auto set = std::make_unique<watched_set>();
    set->owner = this;
    set->name = name;
    set->interface = interface;
    set->rrclass = rrclass;
    set->rrtype = rrtype;
    conn->follow(*set);
    sets.push_back(std::move(set));
  }
  virtual void changed(const watched_set& set, const watched_set::item& record, bool adds) = 0;
};

struct query_ref final : lookup_ref {
  DNSServiceQueryRecordReply reply = nullptr;
  std::string full_name;
  void changed(const watched_set& set, const watched_set::item& record, bool adds) override {
    conn->enqueue(serial, false,
                  [this, interface = record.first, bytes = record.second, adds, type = set.rrtype,
                   clazz = set.rrclass](DNSServiceFlags more) {
                    reply(this, more | (adds ? flag_add : 0), dnssd_interface(interface), 0, full_name.c_str(), type,
                          clazz, static_cast<std::uint16_t>(bytes.size()), bytes.data(), adds ? reported_ttl : 0,
                          context);
                  });
  }
};

struct addr_ref final : lookup_ref {
  DNSServiceGetAddrInfoReply reply = nullptr;
  std::string host_name;
  void changed(const watched_set& set, const watched_set::item& record, bool adds) override {
    const AvahiIfIndex interface = record.first;
    const std::string& rdata = record.second;
    sockaddr_storage storage{};
    if (set.rrtype == 1 && rdata.size() == 4) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      v4->sin_family = AF_INET;
      std::memcpy(&v4->sin_addr, rdata.data(), 4);
    } else if (set.rrtype == 28 && rdata.size() == 16) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
      v6->sin6_family = AF_INET6;
      std::memcpy(&v6->sin6_addr, rdata.data(), 16);
      if (IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr)) v6->sin6_scope_id = dnssd_interface(interface);
    } else {
      return;  // an address record of the wrong size is not an address
    }
    conn->enqueue(serial, false, [this, interface, adds, storage](DNSServiceFlags more) {
      reply(this, more | (adds ? flag_add : 0), dnssd_interface(interface), 0, host_name.c_str(),
            reinterpret_cast<const sockaddr*>(&storage), adds ? reported_ttl : 0, context);
    });
  }
};

struct resolve_ref final : service_ref_t {
  AvahiServiceResolver* resolver = nullptr;
  DNSServiceResolveReply reply = nullptr;
  ~resolve_ref() override {
    if (resolver) avahi_service_resolver_free(resolver);
  }
};

struct register_ref final : service_ref_t {
  AvahiEntryGroup* group = nullptr;
  DNSServiceRegisterReply reply = nullptr;
  std::string name;
  std::string type;
  std::vector<std::string> subtypes;
  std::string domain;
  std::string host;
  std::uint16_t port = 0;
  AvahiStringList* txt = nullptr;
  AvahiIfIndex interface = AVAHI_IF_UNSPEC;
  // The renames of the current window, oldest first, and the pause that follows a full one.
  std::deque<std::int64_t> renames;
  AvahiTimeout* pause = nullptr;
  ~register_ref() override {
    // A pause ends with the registration: its time-out must not call a freed one.
    if (pause) conn->poll_api.timeout_free(pause);
    if (group) avahi_entry_group_free(group);
    avahi_string_list_free(txt);
  }
  // Another host holds the name: the next name, or a pause when the window is full.
  void collided();
  // Takes the next name and publishes under it, counting the rename in the window.
  void rename();
  int add_entries() {
    int rc = avahi_entry_group_add_service_strlst(group, interface, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
                                                  name.c_str(), type.c_str(), domain.empty() ? nullptr : domain.c_str(),
                                                  host.empty() ? nullptr : host.c_str(), port, txt);
    for (const auto& subtype : subtypes) {
      if (rc != 0) break;
      rc = avahi_entry_group_add_service_subtype(group, interface, AVAHI_PROTO_UNSPEC,
                                                 static_cast<AvahiPublishFlags>(0), name.c_str(), type.c_str(),
                                                 domain.empty() ? nullptr : domain.c_str(), subtype.c_str());
    }
    return rc == 0 ? avahi_entry_group_commit(group) : rc;
  }
};

// The registration's name and type as one line of text: control bytes of a name that came
// from outside cannot break the log line.
std::string printable(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      const char digits[] = {'\\', static_cast<char>('0' + byte / 100), static_cast<char>('0' + byte / 10 % 10),
                             static_cast<char>('0' + byte % 10)};
      out.append(digits, sizeof digits);
    } else {
      out += c;
    }
  }
  return out;
}

void register_ref::collided() {
  // Withdrawn in either case: a pause announces nothing.
  avahi_entry_group_reset(group);
  const std::int64_t now = now_us();
  while (!renames.empty() && renames.front() <= now - conn->rename_window_us) renames.pop_front();
  if (renames.size() < renames_max) {
    rename();
    return;
  }
  const std::string line = "ERROR olvane-dnssd: registration \"" + printable(name) + "\" of " + printable(type) +
                           " renamed " + std::to_string(renames_max) + " times in " +
                           std::to_string(conn->rename_window_us / 1000) + " ms on name conflicts; paused for " +
                           std::to_string(conn->rename_pause_us / 1000) + " ms\n";
  // One write, so that the line is not split among other writers of stderr.
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
  renames.clear();
  timeval until{};
  ::gettimeofday(&until, nullptr);
  const std::int64_t end_us = static_cast<std::int64_t>(until.tv_usec) + conn->rename_pause_us;
  until.tv_sec += static_cast<time_t>(end_us / 1'000'000);
  until.tv_usec = static_cast<suseconds_t>(end_us % 1'000'000);
  const auto resume = [](AvahiTimeout*, void* userdata) { static_cast<register_ref*>(userdata)->rename(); };
  if (pause) {
    conn->poll_api.timeout_update(pause, &until);
  } else {
    pause = conn->poll_api.timeout_new(&conn->poll_api, &until, resume, this);
  }
}

void register_ref::rename() {
  if (conn->failed) return;  // the caller makes a new connection and registers anew
  renames.push_back(now_us());
  if (char* other = avahi_alternative_service_name(name.c_str())) {
    name = other;
    avahi_free(other);
  }
  const int rc = add_entries();
  if (rc != 0) {
    conn->enqueue(serial, false,
                  [this, rc](DNSServiceFlags) { reply(this, 0, from_avahi(rc), name.c_str(), "", "", context); });
  }
}

void connection::publish_waiting() {
  for (const std::uint64_t serial : std::exchange(waiting_registrations, {})) {
    auto it = subs.find(serial);
    if (it == subs.end()) continue;
    auto* ref = static_cast<register_ref*>(it->second);
    if (const int rc = ref->add_entries(); rc != 0) {
      enqueue(serial, false, [ref, rc](DNSServiceFlags) { ref->reply(ref, 0, from_avahi(rc), "", "", "", ref->context); });
    }
  }
  for (const std::uint64_t serial : std::exchange(waiting_records, {})) {
    auto it = records.find(serial);
    if (it == records.end()) continue;
    record_ref_t* record = it->second;
    if (const int rc = record->add_entries(); rc != 0) {
      enqueue(serial, true, [record, rc](DNSServiceFlags) {
        record->reply(record->conn, record, 0, from_avahi(rc), record->context);
      });
    }
  }
}

connection::~connection() {
  // Sub-references first: their Avahi objects belong to the client.
  for (auto& [serial, ref] : subs) delete ref;
  for (auto& [serial, record] : records) {
    if (record->group) avahi_entry_group_free(record->group);
    delete record;
  }
  if (client) avahi_client_free(client);
  for (auto* w : watches) delete w;
  for (auto* t : timeouts) delete t;
  if (timer_fd >= 0) ::close(timer_fd);
  if (epoll_fd >= 0) ::close(epoll_fd);
}

// --- lookups --------------------------------------------------------------------------------

void lookup_event(AvahiRecordBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                  const char*, std::uint16_t, std::uint16_t, const void* rdata, std::size_t size,
                  AvahiLookupResultFlags, void* userdata);

void connection::follow(watched_set& set) {
  set.id = next_set++;
  sets.emplace(set.id, &set);
  first_queue(set).push_back(set.id);
  start_lookups();
  if (!processing) arm_timer();
}

void connection::forget(watched_set& set) {
  if (set.browser) avahi_record_browser_free(std::exchange(set.browser, nullptr));
  in_flight.erase(set.id);
  sets.erase(set.id);
  // Its entries in the queues are skipped when met.
}

void connection::answer(watched_set& set) {
  if (set.answered) return;
  set.answered = true;
  answered.push_back(set.id);
}

void connection::end_overdue_lookups() {
  const std::int64_t now = now_us();
  for (const std::uint64_t id : in_flight) {
    watched_set& set = *sets.at(id);
    if (set.deadline <= now) answer(set);
  }
}

std::int64_t connection::refresh_delay() {
  const std::int64_t spread = static_cast<std::int64_t>(sets.size()) * 1'000'000 / refreshes_per_second;
  const std::int64_t period = std::max(refresh_us, spread);
  return period * 3 / 4 + static_cast<std::int64_t>(jitter() % static_cast<std::uint64_t>(period / 2 + 1));
}

void connection::plan_lookup(watched_set& set, std::int64_t delay) {
  set.due = now_us() + delay;
  later_lookups.emplace(set.due, set.id);
}

void connection::settle_lookups() {
  for (const std::uint64_t id : std::exchange(answered, {})) {
    auto it = sets.find(id);
    if (it == sets.end() || !it->second->browser) continue;
    watched_set& set = *it->second;
    // Freed outside the callback that answered: the client library may still hold it there.
    avahi_record_browser_free(std::exchange(set.browser, nullptr));
    in_flight.erase(id);
    if (set.failed) {
      plan_lookup(set, refresh_delay());
      continue;
    }
    const std::set<watched_set::item> now = std::exchange(set.found, {}).items();
    set.empty_lookups = now.empty() ? set.empty_lookups + 1 : 0;
    for (const auto& record : now) {
      set.missed.erase(record);
      if (set.replied.insert(record).second) set.owner->changed(set, record, true);
    }
    bool doubt = false;
    for (auto record = set.replied.begin(); record != set.replied.end();) {
      if (now.contains(*record)) {
        ++record;
      } else if (set.missed.erase(*record) != 0) {
        set.owner->changed(set, *record, false);
        record = set.replied.erase(record);
      } else {
        set.missed.insert(*record);
        doubt = true;
        ++record;
      }
    }
    std::int64_t delay = refresh_delay();
    if (doubt) {
      delay = confirm_us;
    } else if (set.empty_lookups > 0) {
      delay = std::min(delay, confirm_us << std::min(set.empty_lookups - 1, 16u));
    }
    plan_lookup(set, delay);
  }
}

void connection::start_lookups() {
  if (failed || !client) return;
  const std::int64_t now = now_us();
  if (now < refused_until) return;
  while (in_flight.size() < lookups_max) {
    std::uint64_t id = 0;
    if (!first_address_lookups.empty()) {
      id = first_address_lookups.front();
      first_address_lookups.pop_front();
    } else if (!first_lookups.empty()) {
      id = first_lookups.front();
      first_lookups.pop_front();
    } else if (!later_lookups.empty() && later_lookups.begin()->first <= now) {
      const auto [due, next] = *later_lookups.begin();
      later_lookups.erase(later_lookups.begin());
      const auto found = sets.find(next);
      if (found == sets.end() || found->second->due != due) continue;  // stale
      id = next;
    } else {
      break;
    }
    const auto found = sets.find(id);
    if (found == sets.end() || found->second->browser) continue;
    watched_set& set = *found->second;
    set.answered = false;
    set.failed = false;
    set.due = 0;
    set.browser = avahi_record_browser_new(client, set.interface, AVAHI_PROTO_UNSPEC, set.name.c_str(), set.rrclass,
                                           set.rrtype, static_cast<AvahiLookupFlags>(0), lookup_event, &set);
    if (!set.browser) {
      if (avahi_client_errno(client) == AVAHI_ERR_TOO_MANY_OBJECTS) {
        // The caller's other objects fill the daemon's quota: wait for room.
        first_queue(set).push_front(id);
        refused_until = now + refused_wait_us;
        return;
      }
      plan_lookup(set, refresh_delay());
      continue;
    }
    set.deadline = now + lookup_deadline_us;
    in_flight.insert(id);
  }
}

// The live connection that a shared-connection call names, or null.
connection* shared_connection(DNSServiceRef* ref, DNSServiceFlags flags) {
  if (!ref || !(flags & flag_share_connection) || !*ref) return nullptr;
  auto* conn = dynamic_cast<connection*>(*ref);
  return conn && conn->client ? conn : nullptr;
}

void browse_event(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                  const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* userdata) {
  auto* ref = static_cast<browse_ref*>(userdata);
  auto* conn = ref->conn;
  const std::uint64_t serial = ref->serial;
  if (event == AVAHI_BROWSER_FAILURE) {
    const DNSServiceErrorType error = from_avahi(avahi_client_errno(conn->client));
    conn->enqueue(serial, false, [ref, error](DNSServiceFlags) {
      ref->reply(ref, 0, 0, error ? error : err_unknown, "", "", "", ref->context);
    });
    return;
  }
  if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
  auto key = std::make_tuple(interface, std::string(name ? name : ""), std::string(type ? type : ""),
                             std::string(domain ? domain : ""));
  const bool adds = event == AVAHI_BROWSER_NEW;
  if (adds ? !ref->seen.add(key, protocol) : !ref->seen.remove(key, protocol)) return;
  conn->enqueue(serial, false,
                [ref, interface, adds, n = std::get<1>(key), t = with_final_dot(type), d = with_final_dot(domain)](
                    DNSServiceFlags more) {
                  ref->reply(ref, more | (adds ? flag_add : 0), dnssd_interface(interface), 0, n.c_str(), t.c_str(),
                             d.c_str(), ref->context);
                });
}

// A type found by enumeration, in the form a DNS-SD enumeration answers: the type's first
// label as the name, the rest of the type and the domain as the type, the root as domain.
void type_event(AvahiServiceTypeBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                const char* type, const char* domain, AvahiLookupResultFlags, void* userdata) {
  auto* ref = static_cast<browse_ref*>(userdata);
  auto* conn = ref->conn;
  if (event == AVAHI_BROWSER_FAILURE) {
    const DNSServiceErrorType error = from_avahi(avahi_client_errno(conn->client));
    conn->enqueue(ref->serial, false, [ref, error](DNSServiceFlags) {
      ref->reply(ref, 0, 0, error ? error : err_unknown, "", "", "", ref->context);
    });
    return;
  }
  if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
  const std::string t = type ? type : "";
  const auto dot = t.find('.');
  if (dot == std::string::npos) return;
  auto key = std::make_tuple(interface, t, std::string(), std::string(domain ? domain : ""));
  const bool adds = event == AVAHI_BROWSER_NEW;
  if (adds ? !ref->seen.add(key, protocol) : !ref->seen.remove(key, protocol)) return;
  conn->enqueue(ref->serial, false,
                [ref, interface, adds, n = t.substr(0, dot), rest = t.substr(dot + 1) + "." + with_final_dot(domain)](
                    DNSServiceFlags more) {
                  ref->reply(ref, more | (adds ? flag_add : 0), dnssd_interface(interface), 0, n.c_str(),
                             rest.c_str(), ".", ref->context);
                });
}

void lookup_event(AvahiRecordBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                  const char*, std::uint16_t, std::uint16_t, const void* rdata, std::size_t size,
                  AvahiLookupResultFlags, void* userdata) {
  auto* set = static_cast<watched_set*>(userdata);
  // What comes after the answer waits for the next lookup.
  if (set->answered) return;
  switch (event) {
    case AVAHI_BROWSER_NEW:
    case AVAHI_BROWSER_REMOVE: {
      // An rdata the reply's 16-bit length cannot carry is not passed on.
      if (size > 0xffff) return;
      watched_set::item record(interface, std::string(static_cast<const char*>(rdata), size));
      if (event == AVAHI_BROWSER_NEW) {
        set->found.add(record, protocol);
      } else {
        set->found.remove(record, protocol);
      }
      return;
    }
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
      // What the daemon holds is the answer; only a set it does not hold is asked on the link.
      if (!set->found.empty()) set->owner->conn->answer(*set);
      return;
    case AVAHI_BROWSER_ALL_FOR_NOW:
      set->owner->conn->answer(*set);
      return;
    case AVAHI_BROWSER_FAILURE:
      set->failed = true;
      set->owner->conn->answer(*set);
      return;
  }
}

void resolve_event(AvahiServiceResolver*, AvahiIfIndex interface, AvahiProtocol, AvahiResolverEvent event,
                   const char* name, const char* type, const char* domain, const char* host_name, const AvahiAddress*,
                   std::uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
  auto* ref = static_cast<resolve_ref*>(userdata);
  auto* conn = ref->conn;
  if (event != AVAHI_RESOLVER_FOUND) {
    const DNSServiceErrorType error = from_avahi(avahi_client_errno(conn->client));
    conn->enqueue(ref->serial, false, [ref, error](DNSServiceFlags) {
      ref->reply(ref, 0, 0, error ? error : err_unknown, "", "", 0, 0, nullptr, ref->context);
    });
    return;
  }
  char full[AVAHI_DOMAIN_NAME_MAX];
  if (avahi_service_name_join(full, sizeof full, name, type, domain) != 0) return;
  // The resolver's list holds the record's strings first to last, while
  // avahi_string_list_serialize writes a list last element first (lists made by
  // avahi_string_list_parse are stored reversed): serializing it handed callers the TXT record
  // backwards. So the strings are written here in the list's own order.
  std::string text;
  for (AvahiStringList* s = txt; s; s = avahi_string_list_get_next(s)) {
    const std::size_t size = std::min<std::size_t>(avahi_string_list_get_size(s), 255);
    if (text.size() + 1 + size > 65535) break;
    text += static_cast<char>(size);
    text.append(reinterpret_cast<const char*>(avahi_string_list_get_text(s)), size);
  }
  // An empty record is one empty string, as on the wire.
  if (text.empty()) text.assign(1, '\0');
  conn->enqueue(ref->serial, false,
                [ref, interface, f = with_final_dot(full), h = with_final_dot(host_name), port, text](
                    DNSServiceFlags more) {
                  ref->reply(ref, more, dnssd_interface(interface), 0, f.c_str(), h.c_str(), htons(port),
                             static_cast<std::uint16_t>(text.size()),
                             reinterpret_cast<const unsigned char*>(text.data()), ref->context);
                });
}

void register_event(AvahiEntryGroup*, AvahiEntryGroupState state, void* userdata) {
  auto* ref = static_cast<register_ref*>(userdata);
  // Called once from inside avahi_entry_group_new, before the group is stored.
  if (!ref->group) return;
  auto* conn = ref->conn;
  if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
    conn->enqueue(ref->serial, false, [ref](DNSServiceFlags) {
      const std::string type = ref->type + ".";
      const std::string domain = ref->domain.empty() ? "local." : with_final_dot(ref->domain.c_str());
      ref->reply(ref, flag_add, 0, ref->name.c_str(), type.c_str(), domain.c_str(), ref->context);
    });
  } else if (state == AVAHI_ENTRY_GROUP_COLLISION) {
    ref->collided();
  } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
    const DNSServiceErrorType error = from_avahi(avahi_client_errno(conn->client));
    conn->enqueue(ref->serial, false, [ref, error](DNSServiceFlags) {
      ref->reply(ref, 0, error ? error : err_unknown, ref->name.c_str(), "", "", ref->context);
    });
  }
}

void record_group_event(AvahiEntryGroup*, AvahiEntryGroupState state, void* userdata) {
  auto* record = static_cast<record_ref_t*>(userdata);
  if (!record->group) return;
  auto* conn = record->conn;
  DNSServiceErrorType error = 0;
  if (state == AVAHI_ENTRY_GROUP_COLLISION) {
    error = err_name_conflict;
  } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
    error = from_avahi(avahi_client_errno(conn->client));
    if (error == 0) error = err_unknown;
  } else if (state != AVAHI_ENTRY_GROUP_ESTABLISHED) {
    return;
  }
  conn->enqueue(record->serial, true, [record, error](DNSServiceFlags) {
    record->reply(record->conn, record, 0, error, record->context);
  });
}

}  // namespace

// --- exported entry points ----------------------------------------------------------------

DNSSD_EXPORT DNSServiceErrorType DNSServiceCreateConnection(DNSServiceRef* ref) {
  if (!ref) return err_bad_param;
  auto conn = std::make_unique<connection>();
  conn->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  conn->timer_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (conn->epoll_fd < 0 || conn->timer_fd < 0) return err_no_memory;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = conn->timer_fd;
  if (::epoll_ctl(conn->epoll_fd, EPOLL_CTL_ADD, conn->timer_fd, &ev) != 0) return err_no_memory;
  // Shorter periods for tests; anything but a positive number of milliseconds keeps the default.
  for (const auto& [variable, period] : {std::pair{"OLVANE_DNSSD_REFRESH_MS", &conn->refresh_us},
                                         std::pair{"OLVANE_DNSSD_RENAME_WINDOW_MS", &conn->rename_window_us},
                                         std::pair{"OLVANE_DNSSD_RENAME_PAUSE_MS", &conn->rename_pause_us}}) {
    const char* text = std::getenv(variable);
    const long long ms = text ? std::atoll(text) : 0;
    if (ms > 0 && ms < 86'400'000) *period = ms * 1000;
  }
  conn->poll_api.userdata = conn.get();
  conn->poll_api.watch_new = watch_new;
  conn->poll_api.watch_update = watch_update;
  conn->poll_api.watch_get_events = watch_get_events;
  conn->poll_api.watch_free = watch_free;
  conn->poll_api.timeout_new = timeout_new;
  conn->poll_api.timeout_update = timeout_update;
  conn->poll_api.timeout_free = timeout_free;
  int error = 0;
  conn->client = avahi_client_new(&conn->poll_api, static_cast<AvahiClientFlags>(0), client_state, conn.get(), &error);
  if (!conn->client || conn->failed) return service_not_running;
  *ref = conn.release();
  return 0;
}

DNSSD_EXPORT int DNSServiceRefSockFD(DNSServiceRef ref) {
  auto* conn = dynamic_cast<connection*>(ref);
  return conn ? conn->epoll_fd : -1;
}

DNSSD_EXPORT DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef ref) {
  auto* conn = dynamic_cast<connection*>(ref);
  return conn ? conn->process() : err_bad_reference;
}

DNSSD_EXPORT void DNSServiceRefDeallocate(DNSServiceRef ref) {
  if (!ref) return;
  if (auto* conn = dynamic_cast<connection*>(ref)) {
    delete conn;
    return;
  }
  ref->conn->subs.erase(ref->serial);
  delete ref;
}

DNSSD_EXPORT DNSServiceErrorType DNSServiceBrowse(DNSServiceRef* ref, DNSServiceFlags flags,
                                                  std::uint32_t interface_index, const char* regtype,
                                                  const char* domain, DNSServiceBrowseReply reply, void* context) {
  connection* conn = shared_connection(ref, flags);
  if (!conn || !regtype || !reply) return err_bad_param;
  if (conn->failed) return service_not_running;
  auto sub = std::make_unique<browse_ref>();
  sub->reply = reply;
  sub->context = context;
  std::string type = without_final_dot(regtype);
  const std::string in_domain = without_final_dot(domain);
  const char* domain_arg = in_domain.empty() ? nullptr : in_domain.c_str();
  // "_ipp._tcp,_universal" is the subtype _universal of _ipp._tcp.
  if (auto comma = type.find(','); comma != std::string::npos) {
    std::string subtype = type.substr(comma + 1);
    if (auto more = subtype.find(','); more != std::string::npos) subtype.resize(more);
    type = subtype + "._sub." + without_final_dot(type.substr(0, comma).c_str());
  }
  if (type == "_services._dns-sd._udp") {
    sub->type_browser = avahi_service_type_browser_new(conn->client, avahi_interface(interface_index),
                                                       AVAHI_PROTO_UNSPEC, domain_arg,
                                                       static_cast<AvahiLookupFlags>(0), type_event, sub.get());
    if (!sub->type_browser) return from_avahi(avahi_client_errno(conn->client));
  } else {
    sub->browser = avahi_service_browser_new(conn->client, avahi_interface(interface_index), AVAHI_PROTO_UNSPEC,
                                             type.c_str(), domain_arg, static_cast<AvahiLookupFlags>(0), browse_event,
                                             sub.get());
    if (!sub->browser) return from_avahi(avahi_client_errno(conn->client));
  }
  conn->add_sub(sub.get());
  *ref = sub.release();
  return 0;
}

DNSSD_EXPORT DNSServiceErrorType DNSServiceQueryRecord(DNSServiceRef* ref, DNSServiceFlags flags,
                                                       std::uint32_t interface_index, const char* full_name,
                                                       std::uint16_t rrtype, std::uint16_t rrclass,
                                                       DNSServiceQueryRecordReply reply, void* context) {
  connection* conn = shared_connection(ref, flags);
  if (!conn || !full_name || !reply) return err_bad_param;
  if (conn->failed) return service_not_running;
  const std::string name = without_final_dot(full_name);
  if (!avahi_is_valid_domain_name(name.c_str())) return err_bad_param;
  auto sub = std::make_unique<query_ref>();
  sub->reply = reply;
  sub->context = context;
  sub->full_name = with_final_dot(full_name);
  conn->add_sub(sub.get());
  sub->follow(name, avahi_interface(interface_index), rrclass, rrtype);
  *ref = sub.release();
  return 0;
}

DNSSD_EXPORT DNSServiceErrorType DNSServiceGetAddrInfo(DNSServiceRef* ref, DNSServiceFlags flags,
                                                       std::uint32_t interface_index, DNSServiceProtocol protocol,
                                                       const char* host_name, DNSServiceGetAddrInfoReply reply,
                                                       void* context) {
  connection* conn = shared_connection(ref, flags);
  if (!conn || !host_name || !reply) return err_bad_param;
  if (conn->failed) return service_not_running;
  const std::string name = without_final_dot(host_name);
  if (!avahi_is_valid_domain_name(name.c_str())) return err_bad_param;
  auto sub = std::make_unique<addr_ref>();
  sub->reply = reply;
  sub->context = context;
  sub->host_name = with_final_dot(host_name);
  conn->add_sub(sub.get());
  if (protocol == 0 || (protocol & protocol_ipv4)) sub->follow(name, avahi_interface(interface_index), class_in, 1);
  if (protocol == 0 || (protocol & protocol_ipv6)) sub->follow(name, avahi_interface(interface_index), class_in, 28);
  *ref = sub.release();
  return 0;
}

DNSSD_EXPORT DNSServiceErrorType DNSServiceResolve(DNSServiceRef* ref, DNSServiceFlags flags,
                                                   std::uint32_t interface_index, const char* name,
                                                   const char* regtype, const char* domain,
                                                   DNSServiceResolveReply reply, void* context) {
  connection* conn = shared_connection(ref, flags);
  if (!conn || !name || !regtype || !reply) return err_bad_param;
  if (conn->failed) return service_not_running;
  auto sub = std::make_unique<resolve_ref>();
  sub->reply = reply;
  sub->context = context;
  const std::string type = without_final_dot(regtype);
  const std::string in_domain = without_final_dot(domain);
  sub->resolver = avahi_service_resolver_new(conn->client, avahi_interface(interface_index), AVAHI_PROTO_UNSPEC, name,
                                             type.c_str(), in_domain.empty() ? nullptr : in_domain.c_str(),
                                             AVAHI_PROTO_UNSPEC, static_cast<AvahiLookupFlags>(0), resolve_event,
                                             sub.get());
  if (!sub->resolver) return from_avahi(avahi_client_errno(conn->client));
  conn->add_sub(sub.get());
  *ref = sub.release();
  return 0;
}

DNSSD_EXPORT DNSServiceErrorType DNSServiceRegister(DNSServiceRef* ref, DNSServiceFlags flags,
                                                    std::uint32_t interface_index, const char* name,
                                                    const char* regtype, const char* domain, const char* host,
                                                    std::uint16_t port, std::uint16_t txt_length,
                                                    const void* txt_record, DNSServiceRegisterReply reply,
                                                    void* context) {
  connection* conn = shared_connection(ref, flags);
  if (!conn || !regtype || !reply) return err_bad_param;
  if (conn->failed) return service_not_running;
  auto sub = std::make_unique<register_ref>();
  sub->reply = reply;
  sub->context = context;
  sub->interface = avahi_interface(interface_index);
  // "_ipp._tcp.,_universal": the type, then its subtypes as Avahi names them.
  const std::string types = regtype;
  std::size_t comma = types.find(',');
  sub->type = without_final_dot(types.substr(0, comma).c_str());
  while (comma != std::string::npos) {
    const std::size_t next = types.find(',', comma + 1);
    const std::string subtype = types.substr(comma + 1, next == std::string::npos ? next : next - comma - 1);
    if (!subtype.empty()) sub->subtypes.push_back(subtype + "._sub." + sub->type);
    comma = next;
  }
  sub->name = name && *name ? name : avahi_client_get_host_name(conn->client);
  sub->domain = without_final_dot(domain);
  sub->host = without_final_dot(host);
  sub->port = ntohs(port);
  if (!txt_well_formed(txt_record, txt_length)) return err_bad_param;
  if (txt_length > 0 && avahi_string_list_parse(txt_record, txt_length, &sub->txt) != 0) return err_bad_param;
  sub->conn = conn;
  sub->group = avahi_entry_group_new(conn->client, register_event, sub.get());
  if (!sub->group) return from_avahi(avahi_client_errno(conn->client));
  if (!conn->running()) {
    conn->add_sub(sub.get());
    conn->waiting_registrations.push_back(sub->serial);
    *ref = sub.release();
    return 0;
  }
  if (const int rc = sub->add_entries(); rc != 0) return from_avahi(rc);
  conn->add_sub(sub.get());
  *ref = sub.release();
  return 0;
}

DNSSD_EXPORT DNSServiceErrorType DNSServiceRegisterRecord(DNSServiceRef ref, DNSRecordRef* record,
                                                          DNSServiceFlags flags, std::uint32_t interface_index,
                                                          const char* full_name, std::uint16_t rrtype,
                                                          std::uint16_t rrclass, std::uint16_t rdlength,
                                                          const void* rdata, std::uint32_t ttl,
                                                          DNSServiceRegisterRecordReply reply, void* context) {
  auto* conn = dynamic_cast<connection*>(ref);
  if (!conn || !record || !full_name || !reply || (rdlength > 0 && !rdata)) return err_bad_param;
  if (conn->failed) return service_not_running;
  auto rec = std::make_unique<record_ref_t>();
  rec->conn = conn;
  rec->reply = reply;
  rec->context = context;
  rec->group = avahi_entry_group_new(conn->client, record_group_event, rec.get());
  if (!rec->group) return from_avahi(avahi_client_errno(conn->client));
  rec->interface = avahi_interface(interface_index);
  rec->flags = static_cast<AvahiPublishFlags>((flags & flag_unique) ? AVAHI_PUBLISH_UNIQUE : 0);
  rec->name = without_final_dot(full_name);
  rec->rrclass = rrclass;
  rec->rrtype = rrtype;
  rec->ttl = ttl;
  if (rdata) rec->rdata.assign(static_cast<const char*>(rdata), rdlength);
  const bool now = conn->running();
  if (now) {
    if (const int rc = rec->add_entries(); rc != 0) {
      avahi_entry_group_free(rec->group);
      return from_avahi(rc);
    }
  }
  rec->serial = conn->next_serial++;
  conn->records.emplace(rec->serial, rec.get());
  if (!now) conn->waiting_records.push_back(rec->serial);
  *record = rec.release();
  return 0;
}

DNSSD_EXPORT DNSServiceErrorType DNSServiceRemoveRecord(DNSServiceRef ref, DNSRecordRef record, DNSServiceFlags) {
  auto* conn = dynamic_cast<connection*>(ref);
  if (!conn || !record) return err_bad_reference;
  // Found by address, so that a stale reference is refused before it is read.
  const auto known = std::find_if(conn->records.begin(), conn->records.end(),
                                  [record](const auto& entry) { return entry.second == record; });
  if (known == conn->records.end()) return err_bad_reference;
  conn->records.erase(record->serial);
  if (record->group) avahi_entry_group_free(record->group);
  delete record;
  return 0;
}
