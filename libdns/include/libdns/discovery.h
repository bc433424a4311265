#pragma once
// DNS Service Discovery: browsing for the instances of a service type and following each
// until its host, port, TXT record and addresses are known; resolving one named instance;
// advertising a service; registering one resource record.
//
// This class carries everything that does not depend on the DNS-SD library: the objects
// that stand for running operations (context) and for discovered instances (service), each
// owned by a process-wide registry under a random id; the merging of the per-interface SRV,
// TXT and address replies into one report per instance; and a quiet period before an
// instance is reported, so that a printer whose addresses arrive one by one is reported
// once, complete. The implementation on the library starts the queries and hands every
// reply to the handle_* members below, always from a task of the run loop, never from
// inside a library call.
//
// Everything here runs on the run-loop thread and takes no lock.
//
// Names and TXT bytes come from the network unauthenticated: they are passed on as they
// arrived, and the TXT record is not parsed here.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kavrone/buffer.h"
#include "kavrone/error.h"
#include "kavrone/ip.h"
#include "kavrone/runloop.h"
#include "libdns/dname.h"

namespace dns {

class discovery {
public:
  enum class browse_event : std::int32_t {
    add = 0,     // reported for the first time (for a type enumeration: a type was found)
    update = 1,  // reported again with current data (addresses changed, or gone from one interface)
    remove = 2,  // gone
    error = 3,   // the operation failed to start; every other argument is empty
  };

  using address_list = std::vector<kavrone::ip::address>;
  // Event, instance name, service type, domain, host, port (host order), addresses, and the
  // TXT rdata as received (length-prefixed strings, unparsed).
  using browse_callback =
      std::function<void(browse_event event, const std::string& name, const dname& type, const dname& domain,
                         const dname& host, std::uint16_t port, const address_list& addresses,
                         kavrone::buffer text_record)>;
  // 0 once an advertisement or record registration is confirmed, -32603 when it failed.
  using status_callback = std::function<void(kavrone::error_t status)>;
  // One running library query; destroying the handle stops the query.
  using query_handle = std::unique_ptr<void, std::function<void(void*)>>;

  class service;
  // A next step that the implementation hands to a handler: the handler calls it with the
  // instance's registry entry and the query list of the reply's interface, and the step
  // appends the handles of the queries it starts.
  using service_step = std::function<void(std::unique_ptr<service>& entry, std::vector<query_handle>& queries)>;

  static constexpr std::uint64_t default_quiet_period_ms = 5000;

  // Base of the registered objects: T's registry (created on first use, never destroyed)
  // owns every live T under an id that is never 0 and unique among the live T.
  template <typename T>
  class managed {
  public:
    managed(const managed&) = delete;
    managed& operator=(const managed&) = delete;
    virtual ~managed() = default;

    std::uint64_t id() const noexcept { return id_; }

    // A new T, registered; the reference stays valid until release(id).
    template <typename... Args>
    static T& create(Args&&... args) {
      auto object = std::make_unique<T>(std::forward<Args>(args)...);
      T& created = *object;
      registry().emplace(created.id(), std::move(object));
      return created;
    }
    // The live T with that id, or null.
    static T* find(std::uint64_t id);
    // The registry entry of the live T with that id, or null.
    static std::unique_ptr<T>* find_entry(std::uint64_t id);
    // Destroys the T with that id; an unknown id is logged at ERROR.
    static void release(std::uint64_t id);
    // The number of live T.
    static std::size_t count();

  protected:
    // Draws the id: random, redrawn while it is 0 or taken.
    managed();

  private:
    friend class discovery;
    using registry_t = std::unordered_map<std::uint64_t, std::unique_ptr<T>>;
    static registry_t& registry();

    const std::uint64_t id_;
  };

  // A running operation; only the fields of its operation are filled.
  class context : public managed<context> {
  public:
    // A browse of service_enumeration_type: its replies are service types, not instances.
    bool is_type_enumeration = false;
    browse_callback on_browse;
    // What a resolve asked for.
    dname name;
    dname type;
    dname domain;
    browse_callback on_resolve;
    status_callback on_status;
  };

  // One discovered or resolved instance.
  class service : public managed<service> {
  public:
    explicit service(std::uint64_t quiet_period_ms = default_quiet_period_ms);
    // Stops the instance's queries and its quiet timer.
    ~service() override;

    // The context whose callback receives this instance's reports.
    std::uint64_t context_id = 0;
    // Interface key (the DNS-SD interface index in decimal) to the queries running there.
    std::unordered_map<std::string, std::vector<query_handle>> queries;
    // The instance name as one label, then the type's and the domain's labels.
    dname full_name;
    std::string name;
    dname type;
    dname domain;
    // From the SRV record.
    dname host;
    std::uint16_t port = 0;
    // The last TXT rdata received.
    kavrone::buffer text_record;
    // Interface key to its addresses, none twice.
    std::unordered_map<std::string, address_list> addresses_by_key;
    std::int32_t report_count = 0;
    // The interfaces on which the instance is seen now.
    std::int32_t interface_count = 0;
    // The resolve caller's callback (a browsed instance reports to its context instead).
    browse_callback on_reply;

    // False, and no change, when the address is already under the key.
    bool push_address(const std::string& key, const kavrone::ip::address& address);
    // The key stays, possibly with an empty list.
    void remove_address(const std::string& key, const kavrone::ip::address& address);
    std::size_t addresses_size(const std::string& key) const;
    // Every key's addresses, in the map's order.
    address_list addresses() const;

    // (Re)starts the quiet period; `expired` runs once when it ends.
    void restart_quiet_timer(std::function<void()> expired);

  private:
    struct cancel_event {
      void operator()(kavrone::runloop::event* ev) const;
    };
    std::uint64_t quiet_period_ms_;
    std::unique_ptr<kavrone::runloop::event, cancel_event> quiet_timer_;
  };

  // Operations. Each returns a handle whose last release stops the operation (its stored
  // pointer is a dummy, never dereferenced); an empty handle means it did not start.
  virtual std::shared_ptr<void> browse(const dname& type, std::uint32_t interface_index, browse_callback callback) = 0;
  virtual std::shared_ptr<void> resolve(const std::string& name, const dname& type, const dname& domain,
                                        std::uint32_t interface_index, browse_callback callback) = 0;
  virtual std::shared_ptr<void> advertise(const std::string& name, const dname& type, std::uint32_t interface_index,
                                          const dname& host, std::uint16_t port, kavrone::buffer text_record,
                                          status_callback callback) = 0;
  virtual std::shared_ptr<void> register_record(const dname& full_name, std::uint32_t interface_index,
                                                std::uint16_t rrtype, std::uint16_t rrclass, kavrone::buffer rdata,
                                                std::uint32_t ttl, status_callback callback) = 0;

  // The process-wide object, on the DNS-SD client library (discovery_bonjour.h): created on
  // the first call, never destroyed.
  static discovery& instance();

  // Reply handlers, each with the id that the library reply carried. A reply for an
  // operation or instance released meanwhile finds no object and does nothing.
  void handle_browse_reply(std::uint64_t context_id, browse_event event, const std::string& key,
                           const std::string& name, const dname& type, const dname& domain,
                           const service_step& start_queries);
  void handle_srv_reply(std::uint64_t service_id, browse_event event, const std::string& key, const dname& host,
                        std::uint16_t port, const service_step& start_address_lookup);
  void handle_txt_reply(std::uint64_t service_id, browse_event event, const std::string& key,
                        const kavrone::buffer& text_record, const service_step& next);
  void handle_addr_reply(std::uint64_t service_id, browse_event event, const std::string& key,
                         const kavrone::ip::address& address, const service_step& next);
  void handle_advertise_reply(std::uint64_t context_id, kavrone::error_t status);
  void handle_register_reply(std::uint64_t context_id, kavrone::error_t status);

  // For the implementation's browse: a context, marked as a type enumeration when `type`
  // is service_enumeration_type.
  static context& create_browse_context(const dname& type, browse_callback callback);
  // Ends an operation's bookkeeping once its library operation is stopped: the instances
  // found or resolved for the context are released (stopping their queries), then the
  // context. The operation handles' deleters call this.
  void release_operation(std::uint64_t context_id);

  // A subtype in the order of dname::split_service (_universal, _sub, _ipp, _tcp) in the
  // order that advertise takes (_sub, _universal, _ipp, _tcp); any other name unchanged.
  static dname advertise_type(const dname& split_type);
  // The inverse of advertise_type.
  static dname split_type(const dname& advertise_type);
  // The library's registration type of an advertised type: "_ipp._tcp" for _ipp._tcp, and
  // "_ipp._tcp.,_universal" for _sub._universal._ipp._tcp (the first label is not read).
  static std::string registration_type(const dname& type);

  std::uint64_t quiet_period_ms() const noexcept { return quiet_period_ms_; }

protected:
  explicit discovery(std::uint64_t quiet_period_ms = default_quiet_period_ms) : quiet_period_ms_(quiet_period_ms) {}
  // The one object is never destroyed through this class.
  ~discovery() = default;
  discovery(const discovery&) = delete;
  discovery& operator=(const discovery&) = delete;

  // Per browse context, per service type, instance name to service id: the only place
  // where an instance is found by name. Kept per context so that each browse has its own
  // instances, which go with it.
  using instance_names = std::unordered_map<std::string, std::uint64_t>;
  std::unordered_map<std::uint64_t, std::unordered_map<dname, instance_names>> browsed;

private:
  void quiet_period_over(std::uint64_t service_id);

  const std::uint64_t quiet_period_ms_;
};

}  // namespace dns
