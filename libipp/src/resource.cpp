/*
 * Gives callers a client handle to a remote print service and, on the other side, registers an
 * implementation for the same set of remote methods. Binding to a destination looks in a
 * process-wide pool for a live connection, or builds one, and wraps it in a stub that forwards its
 * calls over it. The pool holds only weak references, so ownership lies with the stubs through
 * their shared lease. When the connection reports its close, its pool entry goes, and the next
 * bind builds a new one.
 */
#include "libipp/resource.h"

#include <string>
#include <unordered_map>

#include "kavrone/connection.h"
#include "kavrone/log.h"
#include "kavrone/notification.h"
#include "kavrone/scoped_operation.h"
#include "libipp/log_categories.h"
#include "libipp/resource_methods.h"

namespace ipp {

namespace rm = resource_methods;

// One pooled connection and everyone's share of it: the last stub to let go closes it, so
// one stub's end never fails another stub's calls.
class stub::lease {
public:
  // The connection may be null: bind makes such a lease, outside the pool, when none could be
  // built.
  lease(std::string key, std::shared_ptr<kavrone::rpc::connection> connection)
      : key_(std::move(key)), connection_(std::move(connection)) {}
  lease(const lease&) = delete;
  lease& operator=(const lease&) = delete;
  ~lease();

  const std::string& key() const noexcept { return key_; }
  const std::shared_ptr<kavrone::rpc::connection>& connection() const noexcept { return connection_; }
  void watch(kavrone::scoped_operation close_subscription) { close_subscription_ = std::move(close_subscription); }

private:
  std::string key_;
  std::shared_ptr<kavrone::rpc::connection> connection_;
  // Destroyed after the body of ~lease, so the handle is still held while close() runs there.
  kavrone::scoped_operation close_subscription_;
};

namespace {

namespace cat = ipp::log_categories;

// Scheme, host and port: a stub that asked for TLS never rides a plain connection.
using pool_t = std::unordered_map<std::string, std::weak_ptr<stub::lease>>;

// Neither the map nor the code using it takes a lock, so binding, close events and the end of a
// last stub must not overlap on different threads.
pool_t& pool() {
  static pool_t* map = new pool_t();  // never destroyed: stubs may outlive static destruction
  return *map;
}

std::string pool_key(const kavrone::uri& destination) {
  return destination.scheme + "://" + destination.host + ":" + std::to_string(destination.port);
}

// Drops the key's entry when it still names `which` (or nothing alive): a newer connection
// under the same key stays.
void forget(const std::string& key, const stub::lease* which) {
  auto& p = pool();
  const auto found = p.find(key);
  if (found == p.end()) return;
  // Called from ~lease, the lease's own weak reference has already expired, so its entry goes
  // through the null case; the pointer comparison serves the close event, where the lease still
  // lives.
  const std::shared_ptr<stub::lease> current = found->second.lock();
  if (!current || current.get() == which) p.erase(found);
}

}  // namespace

stub::lease::~lease() {
  forget(key_, this);
  if (connection_) connection_->close();
}

// --- client side -------------------------------------------------------------------------

std::shared_ptr<resource> resource::bind(const kavrone::uri& destination) {
  const std::string key = pool_key(destination);
  auto& p = pool();
  if (const auto found = p.find(key); found != p.end()) {
    if (std::shared_ptr<stub::lease> shared = found->second.lock()) return std::make_shared<stub>(std::move(shared));
    p.erase(found);
  }

  // Null both when the factory returns nothing and when it returns a connection of another kind
  // than rpc.
  auto connection = std::dynamic_pointer_cast<kavrone::rpc::connection>(kavrone::connection::factory::build(destination));
  if (!connection) {
    // Not pooled: a later bind for the same place tries again.
    return std::make_shared<stub>(std::make_shared<stub::lease>(key, nullptr));
  }
  auto shared = std::make_shared<stub::lease>(key, connection);
  // The callbacks hold the lease weakly: a strong share would let the subscription keep alive the
  // lease that holds it, and the connection would never be closed by its last stub.
  std::weak_ptr<stub::lease> weak = shared;
  kavrone::notification::shared().subscribe(
      kavrone::notification::local_resource(), connection->source_oid(), kavrone::connection::close_event,
      [key, weak](const kavrone::any&) {
        KLOG_CAT(cat::server, "caught rpc close event");
        const std::shared_ptr<stub::lease> closed = weak.lock();
        // Stubs already bound keep this lease and its connection; only later binds are affected.
        // If the lease is gone, the null pointer matches no live entry, so a successor stays.
        forget(key, closed.get());
        return false;
      },
      [weak](kavrone::scoped_operation subscription) {
        if (const auto shared = weak.lock()) shared->watch(std::move(subscription));
      });
  p[key] = shared;
  return std::make_shared<stub>(std::move(shared));
}

resource::~resource() = default;

// Reads lease_ to set connection_, so lease_ must stay declared before connection_ in the class.
stub::stub(std::shared_ptr<lease> shared) : lease_(std::move(shared)), connection_(lease_ ? lease_->connection() : nullptr) {}

stub::~stub() = default;

// Like the other calls below, passes connection_ on unchecked, and it is null when bind could
// build no connection.
void stub::get_printer_attributes(const kavrone::uri& printer_uri, printer_callback cb) {
  rm::get_printer_attributes::call(connection_, printer_uri, std::move(cb));
}

void stub::validate_job(const kavrone::uri& printer_uri, const std::string& user, const std::string& password,
                        text_callback cb) {
  rm::validate_job::call(connection_, printer_uri, user, password, std::move(cb));
}

void stub::create_job(const kavrone::uri& printer_uri, const std::string& user, const job::options& options,
                      job_callback cb) {
  rm::create_job::call(connection_, printer_uri, user, options, std::move(cb));
}

void stub::send_document(const kavrone::uri& job_uri, const kavrone::buffer& data, const bool& last,
                         done_callback cb) {
  rm::send_document::call(connection_, job_uri, data, last, std::move(cb));
}

void stub::release_job(const kavrone::uri& job_uri, const kavrone::uri& destination, const job::options& options,
                       done_callback cb) {
  rm::release_job::call(connection_, job_uri, destination, options, std::move(cb));
}

void stub::get_document(const kavrone::uri& job_uri, const std::uint64_t& offset, const std::uint64_t& length,
                        document_callback cb) {
  rm::get_document::call(connection_, job_uri, offset, length, std::move(cb));
}

void stub::get_job(const kavrone::uri& job_uri, job_callback cb) { rm::get_job::call(connection_, job_uri, std::move(cb)); }

void stub::cancel_job(const kavrone::uri& job_uri, done_callback cb) {
  rm::cancel_job::call(connection_, job_uri, std::move(cb));
}

// --- server side -------------------------------------------------------------------------

void resource::bind(resource* impl) { kavrone::rpc_method::bind_all(static_cast<rm::table*>(nullptr), impl); }

}  // namespace ipp
