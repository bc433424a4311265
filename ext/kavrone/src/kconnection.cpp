// The connection base: lazy connect over the resolved addresses, the send queue, the
// registry of live connections and the scheme factory.
//
// Continuations (name resolution, socket connect, the per-address deadline, the socket's
// receive handler) carry the connection's live key and a step number, never a pointer: the
// key tells whether the connection still exists, the step whether the continuation still
// belongs to the attempt in progress.

#include "kavrone/connection.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <system_error>
#include <utility>

#include "kavrone/log.h"
#include "kavrone/log_categories.h"
#include "kavrone/machine.h"
#include "kavrone/notification.h"
#include "kavrone/resolve.h"
#include "kavrone/runloop.h"
#include "kavrone/uuid.h"

namespace kavrone {

namespace cat = kavrone::log::categories;

namespace {

struct factory_entry {
  connection::factory::secure_fn secure;
  connection::factory::client_builder_fn client;
  connection::factory::server_builder_fn server;
};

// Created by the first registration, whatever the order of static initialisation; never
// destroyed, so that connections built late in the process's exit still find it.
std::map<std::string, factory_entry>& factory_table() {
  static auto* const table = std::make_unique<std::map<std::string, factory_entry>>().release();
  return *table;
}

std::atomic<std::int64_t> g_connect_timeout_ms{30000};

connection::resolver_fn& resolver() {
  static connection::resolver_fn instance;
  return instance;
}

// The live keys: a slot's index in the low half, the slot's use count in the high half, so
// that a key of a gone connection never finds the slot's next tenant. Slots are reused
// before the table grows; it never shrinks (8 bytes a slot at the process's peak).
struct live_slot {
  connection* owner = nullptr;
  std::uint32_t uses = 0;
};
std::vector<live_slot>& live_slots() {
  static auto* const slots = std::make_unique<std::vector<live_slot>>().release();
  return *slots;
}
std::vector<std::uint32_t>& free_slots() {
  static auto* const slots = std::make_unique<std::vector<std::uint32_t>>().release();
  return *slots;
}

std::uint64_t take_live_slot(connection* owner) {
  auto& slots = live_slots();
  auto& spare = free_slots();
  std::uint32_t index = 0;
  if (spare.empty()) {
    index = static_cast<std::uint32_t>(slots.size());
    slots.emplace_back();
  } else {
    index = spare.back();
    spare.pop_back();
  }
  live_slot& slot = slots[index];
  slot.owner = owner;
  ++slot.uses;
  return (static_cast<std::uint64_t>(slot.uses) << 32) | index;
}

void give_back_live_slot(std::uint64_t key) {
  auto& slots = live_slots();
  const auto index = static_cast<std::uint32_t>(key);
  if (index >= slots.size() || slots[index].owner == nullptr) return;
  slots[index].owner = nullptr;
  free_slots().push_back(index);
}

connection* find(std::uint64_t key) { return connection::find_live(key); }

}  // namespace

// The deadline of one address's attempt: a loop timer that fires once; cancelled with
// the object.
class connection::deadline {
public:
  deadline(std::chrono::milliseconds after, std::function<void()> fire) {
    auto& loop = runloop::shared();
    const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(after.count(), 0));
    event_ = loop.create(ms);
    if (event_ == nullptr) return;
    loop.schedule(event_, [this, fire = std::move(fire)](runloop::event*) {
      // The timer repeats: stop it before the callback, which may destroy this object.
      runloop::shared().suspend(event_);
      auto run = fire;
      run();
    });
  }
  ~deadline() {
    if (event_ != nullptr) runloop::shared().cancel(event_);
  }
  deadline(const deadline&) = delete;
  deadline& operator=(const deadline&) = delete;

private:
  runloop::event* event_ = nullptr;
};

const uri& connection::local_notification_resource() {
  static const uri resource("notification://local");
  return resource;
}

connection* connection::find_live(std::uint64_t key) noexcept {
  const auto& slots = live_slots();
  const auto index = static_cast<std::uint32_t>(key);
  if (index >= slots.size()) return nullptr;
  const live_slot& slot = slots[index];
  return slot.uses == static_cast<std::uint32_t>(key >> 32) ? slot.owner : nullptr;
}

std::unordered_map<std::string_view, connection*>& connection::active_connections() {
  // A view, not a copy, of the id: one allocation fewer for each connection.
  static auto* const registry = std::make_unique<std::unordered_map<std::string_view, connection*>>().release();
  return *registry;
}

void connection::set_connect_timeout(std::chrono::milliseconds timeout) noexcept {
  g_connect_timeout_ms = timeout.count();
}

std::chrono::milliseconds connection::connect_timeout() noexcept {
  return std::chrono::milliseconds(g_connect_timeout_ms.load());
}

void connection::set_resolver(resolver_fn lookup) { resolver() = std::move(lookup); }

// ---------------------------------------------------------------------------------------
// construction and destruction

void connection::enter_registry() {
  KLOG_CAT(cat::connection, "this = %", static_cast<const void*>(this));
  id_ = uuid().to_string("-");
  // A moved-to connection gets a number of its own, as it gets an id of its own.
  static std::atomic<std::uint64_t> last_source_oid{0};
  source_oid_ = last_source_oid.fetch_add(1, std::memory_order_relaxed) + 1;
  active_connections()[id_] = this;
  live_key_ = take_live_slot(this);
}

connection::connection(const uri& destination) : destination_(std::make_unique<uri>(destination)) { enter_registry(); }

connection::connection(ip::tcp::socket&& accepted) : connected_(true), socket_(std::move(accepted)) {
  enter_registry();
  recv();
}

connection::connection(connection&& other) : connected_(other.connected_), socket_(std::move(other.socket_)) {
  other.connected_ = false;
  enter_registry();
  recv();
}

connection::~connection() {
  KLOG_CAT(cat::connection, "this = %", static_cast<const void*>(this));
  connection::close();
  active_connections().erase(id_);
  give_back_live_slot(live_key_);
  // The socket drops the completions of its connect when it goes, so the replies of an
  // attempt in progress are answered here, from the loop rather than from inside a
  // destructor.
  if (!waiting_.empty()) {
    runloop::shared().dispatch([replies = std::move(waiting_)]() {
      for (const auto& reply : replies) {
        if (reply) reply(error_t::internal_error);
      }
    });
  }
}

// ---------------------------------------------------------------------------------------
// connect

void connection::connect(reply_t reply) {
  if (connected_) {
    KLOG_CAT(cat::connection, "already connected to %", destination());
    if (reply) reply(error_t::ok);
    return;
  }
  if (connecting_) {
    waiting_.push_back(std::move(reply));
    return;
  }
  const uri target = destination();
  KLOG_CAT(cat::connection, "connect to destination %", target);
  if (target.scheme.empty() && target.host.empty() && target.path.empty()) {
    if (reply) reply(error_t::invalid_params);
    return;
  }
  connecting_ = true;
  target_ = std::make_unique<uri>(target);
  waiting_.push_back(std::move(reply));
  KLOG_CAT(cat::connection, "resolving host % (%)", target.host, id_);
  const std::uint64_t step = ++step_;
  auto lookup = resolver() ? resolver()(target.host) : ip::address::resolve(target.host);
  lookup.then(
          [key = live_key_, id = id_, step](std::vector<ip::address>&& addresses) {
            connection* self = find(key);
            if (self == nullptr) {
              KLOG_ERROR("unable to lookup connection id %", id);
              return;
            }
            if (self->step_ == step) self->on_resolved(std::move(addresses));
          },
          [key = live_key_, step](std::error_code ec) {
            connection* self = find(key);
            if (self == nullptr || self->step_ != step) return;
            KLOG_CAT(cat::connection, "resolving % failed: %", self->target_->host, ec.message());
            self->finish_attempt(error_t::network_error);
          });
}

void connection::on_resolved(std::vector<ip::address> addresses) {
  if (addresses.empty()) {
    KLOG_CAT(cat::connection, "host % has no address", target_->host);
    finish_attempt(error_t::network_error);
    return;
  }
  remaining_ = std::move(addresses);
  try_next_address();
}

void connection::try_next_address() {
  const ip::endpoint to(remaining_.front(), static_cast<std::uint16_t>(target_->port));
  KLOG_CAT(cat::connection, "connecting to %", to);
  const std::uint64_t step = ++step_;
  deadline_ = std::make_unique<deadline>(connect_timeout(), [key = live_key_, step] {
    connection* self = find(key);
    if (self == nullptr || self->step_ != step) return;
    // The socket has no time-out of its own: closing it abandons the attempt, and its late
    // completion carries a step that is no longer current.
    ++self->step_;
    self->socket_.close();
    self->on_endpoint_result(error_t::timeout);
  });
  socket_.connect(to, [key = live_key_, step](error_t status) {
    connection* self = find(key);
    if (self == nullptr || self->step_ != step) return;
    self->on_endpoint_result(status);
  });
}

void connection::on_endpoint_result(error_t status) {
  deadline_.reset();
  KLOG_CAT(cat::connection, "resource: %, status: %", *target_, status);
  if (status == error_t::ok) {
    connecting_ = false;
    connected_ = true;
    remaining_.clear();
    // Receiving starts before anyone hears of the connection, since a reply may close
    // or destroy it.
    recv();
    auto replies = std::exchange(waiting_, {});
    for (const auto& reply : replies) {
      if (reply) reply(error_t::ok);
    }
    return;
  }
  if (remaining_.size() > 1) {
    remaining_.erase(remaining_.begin());
    try_next_address();
    return;
  }
  finish_attempt(status);
}

void connection::finish_attempt(error_t status) {
  deadline_.reset();
  remaining_.clear();
  connecting_ = false;
  auto replies = std::exchange(waiting_, {});
  for (const auto& reply : replies) {
    if (reply) reply(status);
  }
}

// ---------------------------------------------------------------------------------------
// sending and receiving

void connection::send(buffer bytes, reply_t reply) {
  KLOG_CAT(cat::connection, "sending buffer of size: %", bytes.size());
  if (connected_) {
    socket_.send(std::move(bytes), std::move(reply));
    return;
  }
  KLOG_CAT(cat::connection, "pushing buffer on send queue");
  send_queue_.push_back({std::move(bytes), std::move(reply)});
  // One flush per attempt: the first queued entry asks for it, whether this send starts
  // the attempt or joins one that an explicit connect started.
  if (send_queue_.size() > 1) return;
  if (!connecting_) KLOG_CAT(cat::connection, "starting connect");
  connect([key = live_key_](error_t status) {
    connection* self = find(key);
    if (self == nullptr) return;  // its queue went with it
    KLOG_CAT(cat::connection, "status: %", status);
    while (!self->send_queue_.empty()) {
      queued_send entry = std::move(self->send_queue_.front());
      self->send_queue_.pop_front();
      if (status == error_t::ok) {
        self->send(std::move(entry.bytes), std::move(entry.reply));
        // A send may close or destroy the connection; what is left then waits for the
        // next attempt, or goes with it.
        self = find(key);
        if (self == nullptr || !self->connected_) return;
      } else if (entry.reply) {
        entry.reply(status);
        self = find(key);
        if (self == nullptr) return;
      }
    }
  });
}

void connection::set_raw_recv_handler(recv_handler_t handler) { socket_.set_raw_recv_handler(std::move(handler)); }

void connection::recv() {
  socket_.set_recv_handler([key = live_key_](error_t status, buffer& bytes) {
    if (connection* self = find(key)) self->on_socket_recv(status, bytes);
  });
}

void connection::on_socket_recv(error_t status, buffer& bytes) {
  KLOG_CAT(cat::connection, "status: %, buf size: %", status, bytes.size());
  if (status == error_t::ok) {
    if (bytes.size() == 0) {
      KLOG_CAT(cat::connection, "buf size is 0");
      return;
    }
    if (process(bytes)) return;
    KLOG_CAT(cat::connection, "closing connection (process() failed)");
    close();
    return;
  }
  KLOG_CAT(cat::connection, "closing connection (%)", status);
  close();
}

void connection::close() {
  if (!connected_) return;
  KLOG_CAT(cat::connection, "publishing close event");
  // The name as a string once: made for every close, it cost an allocation each.
  static const std::string event(close_event);
  notification::shared().publish(local_notification_resource(), 0, source_oid_, event, any::null());
  connected_ = false;
  socket_.close();
}

// ---------------------------------------------------------------------------------------
// queries

ip::address connection::local_network() const {
  if (!socket_.is_open()) return ip::address::v4_any();
  const ip::address local = socket_.name().address;
  for (const auto& nif : machine::self().nifs()) {
    if ((nif.flags & machine::nif::up) == 0) continue;
    if (nif.ip_address == ip::address::v4_any() || nif.ip_address == ip::address::v6_any()) continue;
    if (nif.ip_address == local) return nif.ip_address & nif.ip_netmask;
  }
  return ip::address::v4_any();
}

// ---------------------------------------------------------------------------------------
// factory

connection::factory::factory(const std::vector<std::string>& schemes, secure_fn secure, client_builder_fn client,
                             server_builder_fn server) {
  auto& table = factory_table();
  for (const auto& scheme : schemes) table[scheme] = factory_entry{secure, client, server};
}

std::shared_ptr<connection> connection::factory::build(const uri& destination) {
  auto& table = factory_table();
  const auto found = table.find(destination.scheme);
  if (found == table.end() || !found->second.client) {
    KLOG_ERROR("unable to build connection using scheme '%'", destination.scheme);
    return nullptr;
  }
  return found->second.client(destination);
}

std::shared_ptr<connection> connection::factory::build(const uri& destination, ip::tcp::socket&& accepted) {
  auto& table = factory_table();
  const auto found = table.find(destination.scheme);
  if (found == table.end() || !found->second.server) {
    ip::tcp::socket released(std::move(accepted));
    return nullptr;
  }
  return found->second.server(destination, std::move(accepted));
}

bool connection::factory::secure(const uri& destination) {
  auto& table = factory_table();
  const auto found = table.find(destination.scheme);
  return found != table.end() && found->second.secure && found->second.secure(destination);
}

}  // namespace kavrone
