/*
 * Finds, resolves and advertises DNS-SD services and registers single records, all over one shared
 * library connection whose socket the run loop watches. A public call makes a context, lets
 * start() issue the library request, keeps the operation in operations_ under the context's id and
 * returns a handle whose release leads to stop(). Library replies enter through the functions in
 * bonjour_replies; a browse reply leads on to SRV and TXT queries, and an SRV reply to an address
 * query. Only ids travel through the library, so a late reply looks its object up again. When the
 * connection fails, its references are freed, callers are told, and a delayed connect() starts the
 * held operations again.
 */
#include "libdns/discovery_bonjour.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <limits>
#include <vector>

#include "discovery_bonjour_replies.h"
#include "dnssd_library.h"
#include "kavrone/log.h"
#include "libdns/log_categories.h"
#include "libdns/stream.h"

namespace dns {

namespace {

using namespace dns::dnssd;
using event_t = discovery::browse_event;

// The id itself is stored in the pointer's bits, so nothing is allocated or freed and the result
// must never be dereferenced. It has to fit in a uintptr_t to come back unchanged from id_of().
void* as_context(std::uint64_t id) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)); }
std::uint64_t id_of(void* context) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(context)); }

// The downcast holds because instance() constructs a discovery_bonjour.
discovery_bonjour& the_discovery() { return static_cast<discovery_bonjour&>(discovery::instance()); }

event_t event_of(DNSServiceFlags flags, DNSServiceErrorType error) {
  // The error is tested first, so a failed reply is never read as an add or a remove whatever its
  // flags say.
  if (error != 0) return event_t::error;
  return (flags & flag_add) ? event_t::add : event_t::remove;
}

// 0.0.0.0 unless the socket address is IPv4 or IPv6.
kavrone::ip::address address_of(const sockaddr* address) {
  if (address && address->sa_family == family_ipv4) {
    return kavrone::ip::address(reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
  }
  if (address && address->sa_family == family_ipv6) {
    return kavrone::ip::address(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  }
  return kavrone::ip::address::v4_any();
}

// A name from the library; the root (with the text logged) when it is not in presentation form.
dname name_of(const char* text) {
  // Null counts as empty text, which parses to the root, so only malformed text reaches the log
  // line.
  if (auto parsed = parse_presentation(text ? text : "")) return std::move(*parsed);
  KLOG_ERROR("unreadable name from the DNS-SD library: %", text ? text : "");
  return dname();
}

void call(const discovery::browse_callback& callback, event_t event) {
  if (!callback) return;
  // The callback may release the operation that owns the original; the local copy keeps the
  // callable alive until it returns.
  auto copy = callback;
  copy(event, std::string(), dname(), dname(), dname(), 0, {}, kavrone::buffer());
}

void call(const discovery::status_callback& callback, kavrone::error_t status) {
  if (!callback) return;
  auto copy = callback;
  copy(status);
}

// Library error codes go to the log only; status callbacks get this one value for all of them.
constexpr kavrone::error_t failed = kavrone::error_t::internal_error;

}  // namespace

// --- presentation form ----------------------------------------------------------------------

std::string escape_label(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (const char c : label) {
    const auto byte = static_cast<unsigned char>(c);
    // A bare dot would split the label when the text is parsed again, and a bare backslash would
    // start an escape.
    if (c == '.' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7f) {
      // UTF-8 stays readable; only control bytes and DEL are numbered.
      if (byte >= 0x80) {
        // A byte of 0x80 or more is copied as it is, so multi-byte UTF-8 sequences stay whole.
        out += c;
        continue;
      }
      out += '\\';
      // Always three digits, as the parser expects: a tab (9) becomes \009, and DEL (127) gives 1,
      // then 12 % 10 = 2, then 7, so \127.
      out += static_cast<char>('0' + byte / 100);
      out += static_cast<char>('0' + byte / 10 % 10);
      out += static_cast<char>('0' + byte % 10);
    } else {
      out += c;
    }
  }
  return out;
}

// The labels _ipp and _tcp give "_ipp._tcp." with the trailing dot and "_ipp._tcp" without. Dots
// inside a label come out escaped, so parse_presentation() can recover the same labels.
std::string presentation_text(const dname& name, bool trailing_dot) {
  std::string out;
  for (const auto& label : name) {
    out += escape_label(label);
    out += '.';
  }
  // The root has no labels; returning here also keeps pop_back() off an empty string.
  if (out.empty()) return trailing_dot ? "." : "";
  if (!trailing_dot) out.pop_back();
  return out;
}

// Reverses presentation_text(). A trailing dot is optional, so "_ipp._tcp" and "_ipp._tcp." give
// the same two labels, and both "" and "." give the root. Malformed text yields nullopt rather
// than a partial name.
std::optional<dname> parse_presentation(std::string_view text) {
  dname name;
  if (text == ".") return name;
  std::string label;
  bool pending = false;  // a label has begun
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      if (label.empty()) return std::nullopt;  // "a..b" or a leading dot
      name.push_back(std::move(label));
      // A moved-from string has an unspecified value, so it is cleared before the next label is
      // gathered.
      label.clear();
      pending = false;
      continue;
    }
    pending = true;
    if (c != '\\') {
      label += c;
    } else if (i + 1 >= text.size()) {
      return std::nullopt;
    } else if (digit(text[i + 1])) {
      // A numeric escape needs exactly three digits; this check keeps the reads at i + 2 and i + 3
      // inside the text.
      if (i + 3 >= text.size()) return std::nullopt;
      if (!digit(text[i + 2]) || !digit(text[i + 3])) return std::nullopt;
      // For \046 this is 0 + 40 + 6 = 46, a dot that becomes part of the label instead of ending
      // it.
      const int value = (text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
      // Three digits can reach 999, but a label byte holds no more than 255.
      if (value > 255) return std::nullopt;
      label += static_cast<char>(value);
      // Skips the digits only; the loop's own increment steps past the backslash.
      i += 3;
    } else {
      label += text[i + 1];
      i += 1;
    }
    // Counts decoded bytes, so \046 adds one to the length, not four.
    if (label.size() > dname::max_label_size) return std::nullopt;
  }
  // Adds a last label that no dot closed. After a trailing dot pending is false, so no empty label
  // is added.
  if (pending) {
    if (label.empty()) return std::nullopt;
    name.push_back(std::move(label));
  }
  return name;
}

// Decodes priority, weight, port and target in wire order. The stream's code is checked after the
// reads, so a record that did not decode is not handed out.
std::optional<srv_rdata> read_srv(const void* rdata, std::size_t length) {
  if (!rdata && length != 0) return std::nullopt;
  stream in(static_cast<const std::uint8_t*>(rdata), length, false);
  srv_rdata srv;
  in >> srv.priority >> srv.weight >> srv.port >> srv.target;
  if (in.code() != rcode_t::ok) return std::nullopt;
  return srv;
}

// --- reply functions --------------------------------------------------------------------------

namespace bonjour_replies {

// Runs inside DNSServiceProcessResult(). The library's strings are valid only during the call, so
// they are turned into owned values here and the real work is dispatched to the run loop.
void browse(DNSServiceRef, DNSServiceFlags flags, std::uint32_t interface_index, DNSServiceErrorType error,
            const char* name_text, const char* type_text, const char* domain_text, void* context) {
  KLOG_CAT(log_categories::discovery, "flags: %, interface: %, code: %, name: %, type: %, domain: %", flags,
           interface_index, error, name_text ? name_text : "", type_text ? type_text : "",
           domain_text ? domain_text : "");
  const event_t event = event_of(flags, error);
  if (event == event_t::error) KLOG_ERROR("error code is %", error);
  // The instance name is a label, not a name: it arrives unescaped.
  std::string name = name_text ? name_text : "";
  dname type = name_of(type_text);
  dname domain = name_of(domain_text);
  if (event != event_t::error && !type.empty() && type[type.size() - 1] == "local") {
    // A type enumeration answers "_ipp" in "_tcp.local." in the root: the type is _ipp._tcp
    // in local.
    domain.push_front(type[type.size() - 1]);
    // The last label was copied to the domain above, before pop_back() drops it. For "_ipp" in
    // "_tcp.local." the type grows to _ipp._tcp.local, then shrinks to _ipp._tcp, and the name
    // ends up empty.
    type.push_front(name);
    type.pop_back();
    name.clear();
  }
  // The interface index as decimal text; the other reply functions build their key the same way,
  // so answers from one interface share a key.
  const std::string key = std::to_string(interface_index);
  const std::uint64_t context_id = id_of(context);
  kavrone::runloop::shared().dispatch([=] {
    auto& d = the_discovery();
    d.handle_browse_reply(context_id, event, key, name, type, domain, d.srv_txt_step(interface_index));
  });
}

// Serves both queries that srv_txt_step() starts and tells them apart by rrtype; whatever is not
// SRV is handled as TXT.
void record(DNSServiceRef, DNSServiceFlags flags, std::uint32_t interface_index, DNSServiceErrorType error,
            const char* full_name, std::uint16_t rrtype, std::uint16_t rrclass, std::uint16_t rdlength,
            const void* rdata, std::uint32_t, void* context) {
  if (error == 0) {
    KLOG_CAT(log_categories::discovery, "flags: %, interface: %, code: %, fullname: %, rrtype: %, rrclass: %", flags,
             interface_index, error, full_name ? full_name : "", rrtype, rrclass);
  }
  event_t event = event_of(flags, error);
  if (event == event_t::error) KLOG_ERROR("error: %", error);
  const std::string key = std::to_string(interface_index);
  const std::uint64_t service_id = id_of(context);
  if (rrtype == type_srv) {
    dname host;
    std::uint16_t port = 0;
    // On an error the rdata is not read, and the handler gets the root as host and 0 as port.
    if (event != event_t::error) {
      if (auto srv = read_srv(rdata, rdlength)) {
        host = std::move(srv->target);
        port = srv->port;
      } else {
        // A target cut short would send the address lookup after a name that is not there.
        KLOG_ERROR("error: truncated SRV rdata of % bytes for %", rdlength, full_name ? full_name : "");
        event = event_t::error;
      }
    }
    kavrone::runloop::shared().dispatch([=] {
      auto& d = the_discovery();
      // An SRV reply passes on the step that looks up the target's addresses, on the interface the
      // reply came from.
      d.handle_srv_reply(service_id, event, key, host, port, d.address_step(interface_index));
    });
    return;
  }
  kavrone::buffer text;
  if (event != event_t::error && rdata) text = kavrone::buffer(rdata, rdlength, rdlength);
  // A null step is passed because a TXT reply starts no further query.
  kavrone::runloop::shared().dispatch([=] { the_discovery().handle_txt_reply(service_id, event, key, text, nullptr); });
}

void address(DNSServiceRef, DNSServiceFlags flags, std::uint32_t interface_index, DNSServiceErrorType error,
             const char* host_name, const sockaddr* addr, std::uint32_t, void* context) {
  if (error == 0) {
    KLOG_CAT(log_categories::discovery, "flags: %, interface: %, code: %, hostname: %", flags, interface_index, error,
             host_name ? host_name : "");
  }
  const event_t event = event_of(flags, error);
  if (event == event_t::error) KLOG_ERROR("error: %", error);
  const kavrone::ip::address address = error == 0 ? address_of(addr) : kavrone::ip::address::v4_any();
  const std::string key = std::to_string(interface_index);
  const std::uint64_t service_id = id_of(context);
  kavrone::runloop::shared().dispatch(
      [=] { the_discovery().handle_addr_reply(service_id, event, key, address, nullptr); });
}

// Answers a resolve operation. Its context is a service id, not a context id, and the service is
// updated directly in the callback instead of through the run loop.
void resolve(DNSServiceRef, DNSServiceFlags, std::uint32_t interface_index, DNSServiceErrorType error, const char*,
             const char* host_target, std::uint16_t port, std::uint16_t txt_length, const unsigned char* txt_record,
             void* context) {
  if (error != 0) return;
  auto* svc = discovery::service::find(id_of(context));
  if (!svc) return;
  svc->host = name_of(host_target);
  // The library passes the port in network byte order. On a little-endian machine port 631
  // (0x0277) arrives as 0x7702, and ntohs() turns it back.
  svc->port = ntohs(port);
  svc->text_record = txt_record ? kavrone::buffer(txt_record, txt_length, txt_length) : kavrone::buffer();
  const std::string key = std::to_string(interface_index);
  // One address query per interface: a repeated reply refreshes host, port and text above but
  // starts no second lookup.
  if (svc->queries.contains(key)) return;
  auto& d = the_discovery();
  if (!d.connection()) return;
  DNSServiceRef sub = d.connection();
  // Interface 0 asks on all interfaces; resolve_address() files each address under the interface
  // named in its own reply. The context passed on is still the service id.
  if (DNSServiceGetAddrInfo(&sub, flag_share_connection, 0, protocol_ipv4_ipv6, host_target, resolve_address,
                            context) == 0) {
    svc->queries[key].push_back(discovery_bonjour::query(sub, "deallocating A/AAAA query"));
  }
}

void resolve_address(DNSServiceRef, DNSServiceFlags flags, std::uint32_t interface_index, DNSServiceErrorType error,
                     const char*, const sockaddr* addr, std::uint32_t, void* context) {
  if (error != 0) return;
  auto* svc = discovery::service::find(id_of(context));
  if (!svc) return;
  const std::string key = std::to_string(interface_index);
  // An address that has gone is taken out, not reported as if it were still there.
  if (flags & flag_add) {
    svc->push_address(key, address_of(addr));
  } else {
    svc->remove_address(key, address_of(addr));
  }
  // More replies are queued, so the report waits. An IPv4 address flagged this way and an IPv6
  // address without the flag reach the caller in one call.
  if (flags & flag_more_coming) return;
  auto callback = svc->on_reply;
  // Everything is captured by value, so the dispatched call does not depend on the service still
  // existing. The event is add whatever the flags were; the list is what remains after the change.
  kavrone::runloop::shared().dispatch([callback, name = svc->name, type = svc->type, domain = svc->domain,
                                       host = svc->host, port = svc->port, addresses = svc->addresses(),
                                       text = svc->text_record] {
    if (callback) callback(event_t::add, name, type, domain, host, port, addresses, text);
  });
  // Ends the address lookups. With the keys gone, a later resolve reply for the same interface
  // starts a new one.
  svc->queries.clear();
}

// Here the context is the operation's context id. Any library error is reduced to the one failure
// status before the run loop passes it on.
void advertise(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error, const char*, const char*, const char*,
               void* context) {
  kavrone::error_t status = kavrone::error_t::ok;
  if (error != 0) {
    KLOG_ERROR("error: %", error);
    status = failed;
  }
  const std::uint64_t context_id = id_of(context);
  kavrone::runloop::shared().dispatch([=] { the_discovery().handle_advertise_reply(context_id, status); });
}

// Reduces the error as advertise does, with the signature DNSServiceRegisterRecord() requires.
void register_record(DNSServiceRef, DNSRecordRef, DNSServiceFlags, DNSServiceErrorType error, void* context) {
  kavrone::error_t status = kavrone::error_t::ok;
  if (error != 0) {
    KLOG_ERROR("error: %", error);
    status = failed;
  }
  const std::uint64_t context_id = id_of(context);
  kavrone::runloop::shared().dispatch([=] { the_discovery().handle_register_reply(context_id, status); });
}

}  // namespace bonjour_replies

// --- discovery_bonjour --------------------------------------------------------------------------

discovery& discovery::instance() {
  // Never destroyed: the connection lives as long as the process.
  static discovery_bonjour* const one = new discovery_bonjour();
  return *one;
}

// self_ must be set before connect() runs, since a failed connect() schedules a timer that holds a
// weak copy of it. Timers and handles use that copy to learn whether this object still exists.
discovery_bonjour::discovery_bonjour(std::uint64_t quiet_period_ms, std::uint64_t reconnect_initial_ms)
    : discovery(quiet_period_ms),
      reconnect_initial_ms_(reconnect_initial_ms),
      self_(std::make_shared<discovery_bonjour*>(this)) {
  connect();
}

discovery_bonjour::~discovery_bonjour() {
  // The event's callback captures this, so it must not outlive the object.
  if (socket_event_) kavrone::runloop::shared().cancel(socket_event_);
}

// Called by the constructor and by the reconnect timer. It opens the connection, watches its
// socket and, on any connection after the first, starts the held operations again.
void discovery_bonjour::connect() {
  DNSServiceRef made = nullptr;
  if (DNSServiceCreateConnection(&made) != 0 || made == nullptr) {
    KLOG_ERROR("unable to create connection with Bonjour Service");
    // Without the library there is nothing to wait for.
    if (dnssd::detail::library_handle() != nullptr) schedule_reconnect();
    return;
  }
  connection_ = made;
  // Success ends the series of growing waits; the next loss begins again at the initial one.
  backoff_.reset();
  auto& loop = kavrone::runloop::shared();
  socket_event_ = loop.create(DNSServiceRefSockFD(connection_), kavrone::runloop::readable);
  if (!socket_event_) {
    KLOG_ERROR("unable to integrate DNSRefSockFD into runloop");
    return;
  }
  loop.schedule(socket_event_, [this](kavrone::runloop::event*) {
    // Reads the waiting replies and calls the functions in bonjour_replies from here. It would
    // block with nothing to read, so it runs only when the socket is readable.
    const DNSServiceErrorType result = DNSServiceProcessResult(connection_);
    if (result == 0) return;
    KLOG_ERROR("DNSServiceProcessResult() failed: %", result);
    connection_lost();
  });
  if (ever_connected_) {
    ++reconnections_;
    // Every operation still held starts again on the new connection.
    std::vector<std::uint64_t> ids;
    // The ids are copied first because report_failure() runs caller code, which may drop a handle
    // and so erase from operations_ during the loop.
    for (const auto& [id, op] : operations_) ids.push_back(id);
    for (const std::uint64_t id : ids) {
      auto it = operations_.find(id);
      if (it == operations_.end()) continue;
      if (const DNSServiceErrorType error = start(id, it->second); error != 0) {
        KLOG_ERROR("restarting operation % failed: %", id, error);
        // The failed operation stays in operations_, so the next reconnection tries it again.
        report_failure(id, it->second);
      }
    }
  }
  ever_connected_ = true;
}

void discovery_bonjour::schedule_reconnect() {
  // The scheduler is kept across failed attempts so that the waits can grow; connect() discards it
  // once it succeeds.
  if (!backoff_) {
    backoff_ = std::make_unique<kavrone::count_limited_exponential_backoff_scheduler>(
        reconnect_initial_ms_, 7, std::numeric_limits<std::uint32_t>::max());
  }
  // The wait is read before the increment, so the first attempt uses the initial timeout and the
  // increment affects the next one.
  const std::uint64_t wait_ms = backoff_->next_timeout();
  backoff_->increment();
  KLOG_CAT(log_categories::discovery, "connecting to Bonjour Service again in % ms", wait_ms);
  std::weak_ptr<discovery_bonjour*> self = self_;
  kavrone::runloop::shared().schedule_oneshot_timer(wait_ms, [self](kavrone::runloop::event*) {
    // If the object was destroyed while the timer ran, lock() yields null and nothing happens.
    if (auto alive = self.lock()) (*alive)->connect();
  });
}

// The order matters: stop watching the socket, free what hangs on the connection, free the
// connection, tell the callers, then schedule the next attempt. The operations stay in operations_
// so that connect() can restart them.
void discovery_bonjour::connection_lost() {
  auto& loop = kavrone::runloop::shared();
  // The member is nulled as the event is cancelled, so the destructor does not cancel it again.
  if (socket_event_) loop.cancel(std::exchange(socket_event_, nullptr));
  // The queries of instances and the operations' references belong to the connection: they
  // go before it. A browse's instances are found again on the new connection.
  std::vector<std::uint64_t> ids;
  for (auto& [id, op] : operations_) {
    ids.push_back(id);
    if (op.what == kind::browse) {
      if (auto found = browsed.find(id); found != browsed.end()) {
        std::vector<std::uint64_t> instances;
        for (const auto& [type, names] : found->second)
          for (const auto& [name, service_id] : names) instances.push_back(service_id);
        // The ids were gathered first and the entry goes before the releases, so no service is
        // released while this map is being walked.
        browsed.erase(found);
        for (const std::uint64_t service_id : instances) service::release(service_id);
      }
    } else if (op.what == kind::resolve) {
      if (auto* svc = service::find(op.service_id)) {
        // The service itself is kept, because start() passes the same service id when it resolves
        // again; only state from the old connection is dropped.
        svc->queries.clear();
        svc->addresses_by_key.clear();
      }
    }
    if (op.sub) DNSServiceRefDeallocate(std::exchange(op.sub, nullptr));
    op.record = nullptr;  // freed with the connection
  }
  DNSServiceRefDeallocate(std::exchange(connection_, nullptr));
  // Callbacks run only now, with connection_ null and the references gone, so a stop() made from
  // one of them touches nothing already freed.
  for (const std::uint64_t id : ids) {
    auto it = operations_.find(id);  // an earlier caller's callback may have stopped it
    if (it != operations_.end()) report_failure(id, it->second);
  }
  schedule_reconnect();
}

// A resolve keeps its callback in the service and the other kinds keep theirs in the context,
// hence the two lookups. The callback may destroy op by releasing its handle, so op is not used
// after the call.
void discovery_bonjour::report_failure(std::uint64_t context_id, const operation& op) {
  switch (op.what) {
    case kind::browse:
      if (auto* ctx = context::find(context_id)) call(ctx->on_browse, event_t::error);
      break;
    case kind::resolve:
      if (auto* svc = service::find(op.service_id)) call(svc->on_reply, event_t::error);
      break;
    case kind::advertise:
    case kind::record:
      if (auto* ctx = context::find(context_id)) call(ctx->on_status, failed);
      break;
  }
}

// Issues the library request for a new or a restarted operation and returns the library's error
// code. It does not store op in operations_; that is left to the caller.
DNSServiceErrorType discovery_bonjour::start(std::uint64_t context_id, operation& op) {
  if (op.what == kind::record) {
    if (!connection_) return service_not_running;
    DNSRecordRef record = nullptr;
    // A record gets no reference of its own: it belongs to the connection and is removed through
    // op.record. The rdata length is a 16-bit field, so op.data must not exceed 65535 bytes.
    const DNSServiceErrorType error = DNSServiceRegisterRecord(
        connection_, &record, flag_shared, op.interface_index, presentation_text(op.type, true).c_str(), op.rrtype,
        op.rrclass, static_cast<std::uint16_t>(op.data.size()), op.data.data(), op.ttl,
        bonjour_replies::register_record, as_context(context_id));
    if (error == 0) op.record = record;
    return error;
  }
  // With the share flag the library reads the connection from this variable and overwrites it with
  // the new operation's reference, so a copy is passed, never connection_ itself.
  DNSServiceRef sub = connection_;
  DNSServiceErrorType error = 0;
  switch (op.what) {
    case kind::browse:
      error = DNSServiceBrowse(&sub, flag_share_connection, op.interface_index,
                               presentation_text(op.type, false).c_str(), "local.", bonjour_replies::browse,
                               as_context(context_id));
      break;
    case kind::resolve:
      // The service id is the context here, since the resolve replies look up a service; the other
      // kinds pass the context id.
      error = DNSServiceResolve(&sub, flag_share_connection, op.interface_index, op.name.c_str(),
                                presentation_text(op.type, true).c_str(), presentation_text(op.domain, true).c_str(),
                                bonjour_replies::resolve, as_context(op.service_id));
      break;
    case kind::advertise: {
      const std::string registration = registration_type(op.type);
      const std::string host = presentation_text(op.host, true);
      // Null arguments select the library's defaults: the computer's name for the service, the
      // default domain, and this machine's own host name. The port must be in network byte order.
      error = DNSServiceRegister(&sub, flag_share_connection, op.interface_index,
                                 op.name.empty() ? nullptr : op.name.c_str(), registration.c_str(), nullptr,
                                 op.host.empty() ? nullptr : host.c_str(), htons(op.port),
                                 static_cast<std::uint16_t>(op.data.size()), op.data.data(),
                                 bonjour_replies::advertise, as_context(context_id));
      break;
    }
    case kind::record:
      break;
  }
  // Stored only on success: after a failure sub may still hold the shared connection, which stop()
  // would then free.
  if (error == 0) op.sub = sub;
  return error;
}

// The handle points at a static dummy only so that it is not null; the deleter does the work,
// stopping the operation when the last copy goes. It does nothing if the discovery object is
// already gone.
std::shared_ptr<void> discovery_bonjour::handle_of(std::uint64_t context_id) {
  static int dummy;
  std::weak_ptr<discovery_bonjour*> self = self_;
  return std::shared_ptr<void>(&dummy, [self, context_id](void*) {
    if (auto alive = self.lock()) (*alive)->stop(context_id);
  });
}

void discovery_bonjour::stop(std::uint64_t context_id) {
  if (auto it = operations_.find(context_id); it != operations_.end()) {
    // The operation leaves the map before anything is freed, so a second stop() for the same id
    // finds no reference to free again.
    operation op = std::move(it->second);
    operations_.erase(it);
    if (op.sub) DNSServiceRefDeallocate(op.sub);
    // Removing a record needs a live connection. After a loss op.record is null, as the record
    // went with the old connection.
    if (op.record && connection_) DNSServiceRemoveRecord(connection_, op.record, 0);
  }
  release_operation(context_id);
}

// Returns an empty handle on failure, after calling the callback with an error before returning.
// Later results arrive through the run loop for as long as the handle is held.
std::shared_ptr<void> discovery_bonjour::browse(const dname& type, std::uint32_t interface_index,
                                                browse_callback callback) {
  context& ctx = create_browse_context(type, callback);
  const std::uint64_t id = ctx.id();
  if (!connection_) {
    KLOG_ERROR("no connection to Bonjour Service");
    release_operation(id);
    // Uses the caller's own callback, because the context holding the other copy has just been
    // released.
    call(callback, event_t::error);
    return {};
  }
  operation op;
  op.what = kind::browse;
  op.type = type;
  op.interface_index = interface_index;
  if (const DNSServiceErrorType error = start(id, op); error != 0) {
    KLOG_ERROR("DNSServiceBrowse() returned %", error);
    release_operation(id);
    call(callback, event_t::error);
    return {};
  }
  // Only an operation that started is stored, so a refused request is not retried when the
  // connection comes back.
  operations_.emplace(id, std::move(op));
  return handle_of(id);
}

std::shared_ptr<void> discovery_bonjour::resolve(const std::string& name, const dname& type, const dname& domain,
                                                 std::uint32_t interface_index, browse_callback callback) {
  context& ctx = context::create();
  ctx.name = dname(name);
  ctx.type = type;
  ctx.domain = domain;
  // Does nothing on purpose: resolve_address() reports the answer through the service's on_reply,
  // set below.
  ctx.on_resolve = [](event_t, const std::string&, const dname&, const dname&, const dname&, std::uint16_t,
                      const address_list&, kavrone::buffer) {};
  const std::uint64_t id = ctx.id();
  // A resolve needs both objects: the context's id names the operation and its handle, while the
  // service collects host, port, text and addresses. context_id links the two.
  service& svc = service::create(quiet_period_ms());
  svc.context_id = id;
  svc.full_name = dname(name, true) + type + domain;
  svc.name = name;
  svc.type = type;
  svc.domain = domain;
  svc.on_reply = callback;
  operation op;
  op.what = kind::resolve;
  op.name = name;
  op.type = type;
  op.domain = domain;
  op.interface_index = interface_index;
  // The library carries the instance's id, not the object: a reply after its release finds
  // nothing.
  op.service_id = svc.id();
  if (const DNSServiceErrorType error = start(id, op); error != 0) {
    KLOG_ERROR("DNSServiceResolve() returned %", error);
    release_operation(id);
    call(callback, event_t::error);
    return {};
  }
  operations_.emplace(id, std::move(op));
  return handle_of(id);
}

// text_record is passed on byte for byte, so it must already be TXT rdata, each string led by its
// length: "a=1" is the bytes 03 61 3d 31. The port is given in host order; start() converts it.
std::shared_ptr<void> discovery_bonjour::advertise(const std::string& name, const dname& type,
                                                   std::uint32_t interface_index, const dname& host,
                                                   std::uint16_t port, kavrone::buffer text_record,
                                                   status_callback callback) {
  context& ctx = context::create();
  ctx.on_status = callback;
  const std::uint64_t id = ctx.id();
  if (!connection_) {
    KLOG_ERROR("no connection to Bonjour Service");
    release_operation(id);
    call(callback, failed);
    return {};
  }
  operation op;
  op.what = kind::advertise;
  op.name = name;
  op.type = type;
  op.interface_index = interface_index;
  op.host = host;
  op.port = port;
  op.data = std::move(text_record);
  if (const DNSServiceErrorType error = start(id, op); error != 0) {
    KLOG_ERROR("DNSServiceRegister() failed (%)", error);
    release_operation(id);
    call(callback, failed);
    return {};
  }
  operations_.emplace(id, std::move(op));
  return handle_of(id);
}

// A returned handle means only that the request was accepted; the outcome comes later through the
// status callback. rdata must be in wire form, as it is passed on unchanged.
std::shared_ptr<void> discovery_bonjour::register_record(const dname& full_name, std::uint32_t interface_index,
                                                         std::uint16_t rrtype, std::uint16_t rrclass,
                                                         kavrone::buffer rdata, std::uint32_t ttl,
                                                         status_callback callback) {
  context& ctx = context::create();
  ctx.on_status = callback;
  const std::uint64_t id = ctx.id();
  if (!connection_) {
    KLOG_ERROR("unable to create connection with Bonjour Service");
    release_operation(id);
    call(callback, failed);
    return {};
  }
  operation op;
  op.what = kind::record;
  op.type = full_name;  // the record's owner
  op.interface_index = interface_index;
  op.rrtype = rrtype;
  op.rrclass = rrclass;
  op.data = std::move(rdata);
  op.ttl = ttl;
  if (const DNSServiceErrorType error = start(id, op); error != 0) {
    KLOG_ERROR("DNSServiceRegister() % % % (%) failed (%)", full_name, rrtype, rrclass, interface_index, error);
    release_operation(id);
    call(callback, failed);
    return {};
  }
  operations_.emplace(id, std::move(op));
  return handle_of(id);
}

// Builds the step that handle_browse_reply() is given. When run, it asks for the service's SRV and
// TXT records and adds both queries to the list that owns them.
discovery::service_step discovery_bonjour::srv_txt_step(std::uint32_t interface_index) {
  return [this, interface_index](std::unique_ptr<service>& entry, std::vector<query_handle>& queries) {
    KLOG_CAT(log_categories::discovery, "service: %", entry->id());
    // Checked when the step runs, not when it is built, since the connection may have gone in
    // between.
    if (!connection_) return;
    const std::string full_name = presentation_text(entry->full_name, true);
    DNSServiceRef sub = connection_;
    DNSServiceErrorType error = DNSServiceQueryRecord(&sub, flag_share_connection, interface_index, full_name.c_str(),
                                                      type_srv, class_in, bonjour_replies::record,
                                                      as_context(entry->id()));
    if (error != 0) {
      KLOG_ERROR("error: %", error);
      return;
    }
    // Stored before the TXT request is made, so a failure there leaves the SRV query running and
    // owned.
    queries.push_back(query(sub, "deallocating SRV query"));
    // The first request overwrote sub with its own reference, so the shared connection must be put
    // back.
    sub = connection_;
    error = DNSServiceQueryRecord(&sub, flag_share_connection, interface_index, full_name.c_str(), type_txt, class_in,
                                  bonjour_replies::record, as_context(entry->id()));
    if (error != 0) {
      KLOG_ERROR("error: %", error);
      return;
    }
    queries.push_back(query(sub, "deallocating TXT query"));
  };
}

// Builds the step passed with an SRV reply. It reads entry->host when it runs, so the host must
// have been set by then.
discovery::service_step discovery_bonjour::address_step(std::uint32_t interface_index) {
  return [this, interface_index](std::unique_ptr<service>& entry, std::vector<query_handle>& queries) {
    if (!connection_) return;
    DNSServiceRef sub = connection_;
    const DNSServiceErrorType error =
        DNSServiceGetAddrInfo(&sub, flag_share_connection, interface_index, protocol_ipv4_ipv6,
                              presentation_text(entry->host, true).c_str(), bonjour_replies::address,
                              as_context(entry->id()));
    if (error != 0) {
      KLOG_ERROR("DNSServiceGetAddrInfo() failed: %", error);
      return;
    }
    queries.push_back(query(sub, "deallocating A/AAAA query"));
  };
}

// Wraps a reference so that dropping the handle ends the query. The handle must go before the
// connection is freed, and what is kept as a bare pointer, so it must outlive the handle, as a
// string literal does.
discovery::query_handle discovery_bonjour::query(DNSServiceRef sub, const char* what) {
  return query_handle(sub, [what](void* ref) {
    KLOG_CAT(log_categories::discovery, "%", what);
    DNSServiceRefDeallocate(static_cast<DNSServiceRef>(ref));
  });
}

}  // namespace dns
