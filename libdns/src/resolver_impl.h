#pragma once
// The resolver's implementation: its name-server list with round-trip estimates, the
// pending queries by id and the query path between a cache miss and the answer. Private to
// the library and its tests.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kavrone/async.h"
#include "kavrone/scoped_operation.h"
#include "libdns/resolver.h"

class resolver_impl : public dns::resolver {
public:
  // Durations in 100-ns ticks.
  static constexpr std::int64_t initial_rtt = 10'000'000;
  // A server held down after a time-out sorts after every other one, so that the next
  // queries go elsewhere while it is down.
  static constexpr std::int64_t unreachable_rtt = std::numeric_limits<std::int64_t>::max();
  static constexpr std::int64_t revived_rtt = 300'000'000;
  static constexpr std::int64_t hold_down = 900'000'000;

  // Past this many pending queries a new one gets "server failure" at once: with every id
  // in use, drawing a fresh one could never succeed.
  static constexpr std::size_t default_max_pending = 4096;

  struct name_server {
    kavrone::ip::endpoint endpoint;
    std::int64_t retry_after = 0;
    std::int64_t rtt = initial_rtt;
  };

  // The attempt schedules (milliseconds); tests shorten them.
  struct schedule {
    std::uint64_t udp_initial_ms = 1000;
    std::uint32_t udp_doubling_cap = 3;
    std::uint32_t udp_attempts = 5;
    std::uint64_t tcp_interval_ms = 30000;
    std::uint32_t tcp_attempts = 2;
  };

  using addresses_callback = std::function<void(dns::rcode_t, dns::records_t)>;

  // On the machine's name servers.
  resolver_impl();
  explicit resolver_impl(const std::vector<kavrone::ip::endpoint>& servers);
  // Pending queries are dropped without a callback.
  ~resolver_impl() override;
  resolver_impl(const resolver_impl&) = delete;
  resolver_impl& operator=(const resolver_impl&) = delete;

  void query(const dns::dname& name, dns::type_t type, std::uint16_t klass, dns::flags_t flags,
             reply_t reply) override;
  void set_name_servers(const std::vector<kavrone::ip::endpoint>& servers) override;
  void reset() override;
  void query_internal(const dns::dname& name, dns::type_t type, std::uint16_t klass, dns::flags_t flags,
                      on_reply_t on_reply) override;
  std::shared_ptr<void> subscribe(const dns::dname& name, dns::type_t type, std::uint16_t klass,
                                  const std::vector<std::string>& strings, subscriber_t callback) override;
  void to_soa(const dns::dname& name, soa_reply_t callback) override;
  // Ends a subscription: deferred while its callback runs, else its current long-lived
  // query is cancelled (closing its connection) and its record erased.
  void unsubscribe(std::uint64_t id);
  std::size_t subscriptions() const noexcept { return m_subscriptions.size(); }

  // Drops one pending query without calling its reply.
  void cancel(std::uint16_t id);
  // Ends every pending query: with `complete`, each reply gets its query with 3842
  // "network failure"; without, none is called.
  void cancel_all(bool complete);
  // The A and AAAA records of a name: cached ones when there are any, else A from the
  // network, else AAAA.
  void get_addresses(const dns::dname& name, addresses_callback callback);

  const std::vector<name_server>& name_servers() const noexcept { return m_name_servers; }
  bool uses_system_name_servers() const noexcept { return use_system_name_servers; }
  std::size_t pending() const noexcept { return m_questions.size(); }
  dns::dns_cache& cache() noexcept { return m_cache; }
  void set_schedule(const schedule& s) noexcept { schedule_ = s; }
  void set_max_pending(std::size_t n) noexcept { max_pending_ = n; }

private:
  struct qstate;
  using key_t = std::uint16_t;
  using endpoint_iterator = kavrone::async_iterator<std::vector<kavrone::ip::endpoint>::const_iterator>;

  struct subscription {
    std::uint64_t id = 0;
    key_t query_id = 0;
    bool delivering = false;
    bool cancel_pending = false;
    std::shared_ptr<endpoint_iterator> iterator;
  };
  struct watch;  // what every setup step of one subscription carries

  void subscribe_srv(const std::shared_ptr<watch>& w, dns::rcode_t status, const dns::dname& zone);
  void subscribe_addresses(const std::shared_ptr<watch>& w, dns::rcode_t status, const dns::records_t& answers);
  void subscribe_endpoints(const std::shared_ptr<watch>& w, dns::rcode_t status, const dns::records_t& addresses);
  void llq_attempt(const std::shared_ptr<watch>& w, const std::shared_ptr<endpoint_iterator>& it);
  void llq_message(const std::shared_ptr<watch>& w, const std::weak_ptr<endpoint_iterator>& it,
                   const dns::message& m);
  void on_push(const std::shared_ptr<watch>& w, const dns::message& m);
  // Appends the subnet entry of the connection's interface to the LLQ option; false when
  // the message is not a well-formed setup request.
  bool add_subnet(qstate& q);

  void really_query(const dns::dname& name, dns::type_t type, std::uint16_t klass, dns::flags_t flags,
                    on_reply_t on_reply);
  void really_really_query(qstate& q);
  void udp_send(qstate& q);
  void tcp_send(qstate& q);
  void on_udp_message(key_t id, std::uint64_t serial, const kavrone::ip::endpoint& sender, dns::message& m);
  void on_tcp_message(key_t id, std::uint64_t serial, dns::message& m);
  void create_udp_retry(qstate& q);
  void create_tcp_retry(qstate& q);
  // A retry action that runs `step` with the query (id, serial) and the attempt's number,
  // while the query is still pending.
  template <class Step>
  kavrone::async_retry_with_timeout::action on_query(key_t id, std::uint64_t serial, Step step);
  void switch_to_tcp(qstate& q, const kavrone::ip::endpoint& server);
  // The Reply step: server bookkeeping, the caller's reply, erasure.
  void complete(key_t id, std::uint64_t serial, const dns::message& m);
  qstate* find(key_t id, std::uint64_t serial);
  void erase(key_t id, std::uint64_t serial);
  // Takes the machine's list when it differs from ours (order aside).
  void refresh_name_servers(const std::vector<kavrone::ip::endpoint>& servers);
  name_server* server_entry(const kavrone::ip::endpoint& endpoint);
  void subscribe_sleep_event();

  bool use_system_name_servers;
  std::vector<name_server> m_name_servers;
  std::unordered_map<key_t, std::unique_ptr<qstate>> m_questions;
  std::unordered_map<std::uint64_t, subscription> m_subscriptions;
  dns::dns_cache m_cache;
  kavrone::scoped_operation m_sleep_subscription;
  // Guards callbacks that may outlive a shared resolver (the machine's name-server hook,
  // the sleep handler).
  std::shared_ptr<resolver_impl*> alive_;
  schedule schedule_;
  std::size_t max_pending_ = default_max_pending;
  std::uint64_t next_serial_ = 0;
};
