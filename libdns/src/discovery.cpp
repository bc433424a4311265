#include "libdns/discovery.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>

#include "kavrone/log.h"
#include "libdns/log_categories.h"

namespace dns {

namespace {

using event_t = discovery::browse_event;

int as_int(event_t event) { return static_cast<int>(event); }

bool adds(event_t event) { return event == event_t::add || event == event_t::update; }

// Calls a copy of the callback with copies of the instance's data: the callback may release
// the operation, and with it the instance and the callback itself.
void report(const discovery::browse_callback& callback, event_t event, const discovery::service& svc) {
  if (!callback) return;
  auto call = callback;
  const std::string name = svc.name;
  const dname type = svc.type;
  const dname domain = svc.domain;
  const dname host = svc.host;
  const discovery::address_list addresses = svc.addresses();
  call(event, name, type, domain, host, svc.port, addresses, svc.text_record);
}

// Ids are handles that travel through the library as reply contexts: random, so that a
// reply for an object released long ago is unlikely to meet a new one under its old id.
std::uint64_t draw(std::mt19937_64& generator) {
  std::uniform_int_distribution<std::uint64_t> range(1, std::numeric_limits<std::uint64_t>::max());
  return range(generator);
}

std::mt19937_64 seeded_generator() {
  // 100-nanosecond ticks of the system clock.
  const auto ticks = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(
      std::chrono::system_clock::now().time_since_epoch());
  return std::mt19937_64(static_cast<std::uint64_t>(ticks.count()));
}

}  // namespace

// --- managed ---

template <typename T>
typename discovery::managed<T>::registry_t& discovery::managed<T>::registry() {
  // Never destroyed: a service's destructor stops library queries and run-loop timers, which
  // must not happen while statics are torn down at exit.
  static auto* const objects = std::make_unique<registry_t>().release();
  return *objects;
}

template <typename T>
discovery::managed<T>::managed()
    : id_([] {
        static std::mt19937_64 generator = seeded_generator();
        std::uint64_t id = draw(generator);
        while (registry().contains(id)) id = draw(generator);
        return id;
      }()) {}

template <typename T>
T* discovery::managed<T>::find(std::uint64_t id) {
  auto* entry = find_entry(id);
  return entry ? entry->get() : nullptr;
}

template <typename T>
std::unique_ptr<T>* discovery::managed<T>::find_entry(std::uint64_t id) {
  auto& objects = registry();
  auto it = objects.find(id);
  return it == objects.end() ? nullptr : &it->second;
}

template <typename T>
void discovery::managed<T>::release(std::uint64_t id) {
  auto& objects = registry();
  auto it = objects.find(id);
  if (it == objects.end()) {
    KLOG_ERROR("unable to find id %", id);
    return;
  }
  // Out of the registry before it is destroyed, so that whatever its destruction sets off
  // (a query's deleter) finds it gone rather than half destroyed.
  std::unique_ptr<T> object = std::move(it->second);
  objects.erase(it);
}

template <typename T>
std::size_t discovery::managed<T>::count() {
  return registry().size();
}

template class discovery::managed<discovery::context>;
template class discovery::managed<discovery::service>;

// --- service ---

void discovery::service::cancel_event::operator()(kavrone::runloop::event* ev) const {
  kavrone::runloop::shared().cancel(ev);
}

discovery::service::service(std::uint64_t quiet_period_ms)
    : quiet_period_ms_(quiet_period_ms), quiet_timer_(kavrone::runloop::shared().create(quiet_period_ms)) {}

discovery::service::~service() = default;

bool discovery::service::push_address(const std::string& key, const kavrone::ip::address& address) {
  auto& list = addresses_by_key[key];
  if (std::find(list.begin(), list.end(), address) != list.end()) return false;
  list.push_back(address);
  return true;
}

void discovery::service::remove_address(const std::string& key, const kavrone::ip::address& address) {
  auto it = addresses_by_key.find(key);
  if (it == addresses_by_key.end()) return;
  auto& list = it->second;
  list.erase(std::remove(list.begin(), list.end(), address), list.end());
}

std::size_t discovery::service::addresses_size(const std::string& key) const {
  auto it = addresses_by_key.find(key);
  return it == addresses_by_key.end() ? 0 : it->second.size();
}

discovery::address_list discovery::service::addresses() const {
  address_list all;
  for (const auto& [key, list] : addresses_by_key) all.insert(all.end(), list.begin(), list.end());
  return all;
}

void discovery::service::restart_quiet_timer(std::function<void()> expired) {
  if (!quiet_timer_) return;  // the loop could not make the timer; logged there
  auto& loop = kavrone::runloop::shared();
  loop.suspend(quiet_timer_.get());
  loop.schedule(quiet_timer_.get(), quiet_period_ms_, [expired = std::move(expired)](kavrone::runloop::event* ev) {
    // The timer repeats; the report is made once per quiet period.
    kavrone::runloop::shared().suspend(ev);
    expired();
  });
}

// --- handlers ---

void discovery::handle_browse_reply(std::uint64_t context_id, browse_event event, const std::string& key,
                                    const std::string& name, const dname& type, const dname& domain,
                                    const service_step& start_queries) {
  KLOG_CAT(log_categories::discovery, "id: %, event: %, key: %, name: %, type: %, domain: %", context_id,
           as_int(event), key, name, type, domain);
  context* ctx = context::find(context_id);
  if (!ctx) return;

  if (adds(event)) {
    if (ctx->is_type_enumeration) {
      auto callback = ctx->on_browse;
      if (callback) callback(browse_event::add, name, type, domain, dname(), 0, {}, kavrone::buffer());
      return;
    }
    auto& names = browsed[context_id][type];
    auto found = names.find(name);
    if (found == names.end()) {
      service& created = service::create(quiet_period_ms_);
      created.context_id = context_id;
      created.full_name = dname(name, true) + type + domain;
      created.name = name;
      created.type = type;
      created.domain = domain;
      found = names.emplace(name, created.id()).first;
    }
    std::unique_ptr<service>* entry = service::find_entry(found->second);
    if (!entry) return;
    service& svc = **entry;
    // The library may report an instance on one interface more than once (once per
    // address family): counted and queried once, so that one remove per interface ends it.
    if (svc.queries.contains(key)) return;
    auto& queries = svc.queries[key];
    svc.addresses_by_key.try_emplace(key);
    ++svc.interface_count;
    if (start_queries) start_queries(*entry, queries);
    return;
  }

  if (event != browse_event::remove || ctx->is_type_enumeration) return;
  auto per_context = browsed.find(context_id);
  if (per_context == browsed.end()) return;
  auto per_type = per_context->second.find(type);
  if (per_type == per_context->second.end()) return;
  auto found = per_type->second.find(name);
  if (found == per_type->second.end()) return;
  const std::uint64_t service_id = found->second;
  service* svc = service::find(service_id);
  if (!svc) return;
  // A remove for an interface that was never counted (or already removed) changes nothing.
  if (!svc->queries.contains(key)) return;
  svc->queries.erase(key);
  svc->addresses_by_key.erase(key);
  if (svc->interface_count-- == 1) {
    auto callback = ctx->on_browse;
    per_type->second.erase(found);
    // Released before the caller hears of it, so that a callback which releases the browse
    // finds nothing left to release twice.
    service::release(service_id);
    if (callback) callback(browse_event::remove, name, type, domain, dname(), 0, {}, kavrone::buffer());
    return;
  }
  report(ctx->on_browse, browse_event::update, *svc);
}

void discovery::handle_srv_reply(std::uint64_t service_id, browse_event event, const std::string& key,
                                 const dname& host, std::uint16_t port, const service_step& start_address_lookup) {
  KLOG_CAT(log_categories::discovery, "id: %, event: %, key: %, host: %, port: %", service_id, as_int(event), key,
           host, port);
  std::unique_ptr<service>* entry = service::find_entry(service_id);
  if (!entry || !adds(event)) return;
  service& svc = **entry;
  svc.host = host;
  svc.port = port;
  auto queries = svc.queries.find(key);
  if (queries != svc.queries.end() && start_address_lookup) start_address_lookup(*entry, queries->second);
}

void discovery::handle_txt_reply(std::uint64_t service_id, browse_event event, const std::string& key,
                                 const kavrone::buffer& text_record, const service_step& next) {
  KLOG_CAT(log_categories::discovery, "id: %, event: %, key: %", service_id, as_int(event), key);
  std::unique_ptr<service>* entry = service::find_entry(service_id);
  if (!entry || !adds(event)) return;
  service& svc = **entry;
  svc.text_record = text_record;
  auto queries = svc.queries.find(key);
  if (queries != svc.queries.end() && next) next(*entry, queries->second);
}

void discovery::handle_addr_reply(std::uint64_t service_id, browse_event event, const std::string& key,
                                  const kavrone::ip::address& address, const service_step& next) {
  KLOG_CAT(log_categories::discovery, "id: %, event: %, key: %, address: %", service_id, as_int(event), key,
           address);
  std::unique_ptr<service>* entry = service::find_entry(service_id);
  if (!entry || event == browse_event::error) return;
  service& svc = **entry;
  if (adds(event)) {
    if (svc.push_address(key, address)) {
      auto queries = svc.queries.find(key);
      if (queries != svc.queries.end() && next) next(*entry, queries->second);
    }
  } else {
    svc.remove_address(key, address);
  }
  // Restarted even when nothing changed: an instance is reported only once its addresses
  // have settled.
  svc.restart_quiet_timer([this, service_id] { quiet_period_over(service_id); });
}

void discovery::quiet_period_over(std::uint64_t service_id) {
  service* svc = service::find(service_id);
  if (!svc) return;
  context* ctx = context::find(svc->context_id);
  if (!ctx) return;
  ++svc->report_count;
  report(ctx->on_browse, svc->report_count == 1 ? browse_event::add : browse_event::update, *svc);
}

void discovery::handle_advertise_reply(std::uint64_t context_id, kavrone::error_t status) {
  KLOG_CAT(log_categories::discovery, "id: %, status: %", context_id, static_cast<std::int32_t>(status));
  context* ctx = context::find(context_id);
  if (!ctx) return;
  auto callback = ctx->on_status;
  if (callback) callback(status);
}

void discovery::handle_register_reply(std::uint64_t context_id, kavrone::error_t status) {
  KLOG_CAT(log_categories::discovery, "id: %, status: %", context_id, static_cast<std::int32_t>(status));
  context* ctx = context::find(context_id);
  if (!ctx) return;
  auto callback = ctx->on_status;
  if (callback) callback(status);
}

// --- operations' bookkeeping ---

discovery::context& discovery::create_browse_context(const dname& type, browse_callback callback) {
  context& ctx = context::create();
  ctx.is_type_enumeration = type == service_enumeration_type;
  ctx.on_browse = std::move(callback);
  return ctx;
}

void discovery::release_operation(std::uint64_t context_id) {
  browsed.erase(context_id);
  // Every instance reports to exactly one context: a browse's instances and a resolve's
  // service go with it. Operations end rarely; a scan of the live instances is enough.
  std::vector<std::uint64_t> instances;
  for (const auto& [id, svc] : service::registry()) {
    if (svc->context_id == context_id) instances.push_back(id);
  }
  for (std::uint64_t id : instances) service::release(id);
  context::release(context_id);
}

// --- service types ---

dname discovery::advertise_type(const dname& split_type) {
  if (split_type.size() != 4 || split_type[1] != "_sub") return split_type;
  dname out;
  for (std::size_t i : {1, 0, 2, 3}) out.push_back(split_type[i]);
  return out;
}

dname discovery::split_type(const dname& advertise_type) {
  if (advertise_type.size() != 4 || advertise_type[0] != "_sub") return advertise_type;
  dname out;
  for (std::size_t i : {1, 0, 2, 3}) out.push_back(advertise_type[i]);
  return out;
}

std::string discovery::registration_type(const dname& type) {
  if (type.size() != 4) return type.to_string(false);
  return type[2] + "." + type[3] + ".," + type[1];
}

}  // namespace dns
