#pragma once
// Beacons: devices that advertise an identifier (a UUID with major and minor numbers), a URL
// and their transmit power. A role that reaches beacons (the agent, the repeater) implements
// beacon::configurator and serves it with configurator::bind as "/beacon/discover" and
// "/beacon/configure"; another role reaches it through a beacon::stub:
//
//   auto s = olvane::beacon::make_stub(kavrone::uri("msgpackrpc+wss://10.0.0.7:9631/msgpackrpc"));
//   s->discover_beacons([](kavrone::error_t code, const std::vector<olvane::beacon::device>& found) {});
//
// A discover reply carries the devices as the first element of its result, and no result at
// all when there is none. Every operation completes once, on the run-loop thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/error.h"
#include "kavrone/uri.h"
#include "libolvane/service.h"

namespace kavrone::rpc {
class connection;
}

namespace olvane::beacon {

struct device {
  std::string name;
  std::string model;
  std::string version;
  std::string uuid;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  kavrone::uri url;
  // A negative power travels as its 32-bit pattern: -59 is 4294967237.
  std::uint32_t tx_power = 0;

  device() = default;
  // Tolerant: a string member reads the text form of whatever is there ("" for a missing
  // member, null, array or object); a number member the low 32 bits of an integer, else 0.
  explicit device(const kavrone::any& value);
  // The members in field order; the numbers as their unsigned values, the URL as its text.
  kavrone::any to_any() const;

  friend bool operator==(const device&, const device&) = default;
};

class configurator {
public:
  using devices_callback = std::function<void(kavrone::error_t, const std::vector<device>&)>;
  using done_callback = std::function<void(kavrone::error_t)>;

  // Requests travel under this prefix.
  static constexpr std::string_view rpc_prefix = "/beacon/";

  virtual ~configurator() = default;

  virtual void discover_beacons(devices_callback cb) = 0;
  // The arguments are references: an implementation that completes later copies them.
  virtual void configure_beacon(const device& d, const olvane::service& s, done_callback cb) = 0;

  // Binds "/beacon/discover" (no parameters) and "/beacon/configure" (device, service, both
  // objects: anything else is refused with invalid params) on the shared RPC manager for
  // `impl`, which must live as long as the process serves them.
  static void bind(configurator* impl);
};

// Sends each call over one RPC connection, which may be empty: every call then logs "no
// connection" and fails at once with network error (a discovery with no devices). The stub
// never reconnects; its destruction closes the connection.
class stub final : public configurator {
public:
  explicit stub(std::shared_ptr<kavrone::rpc::connection> connection);
  ~stub() override;
  stub(const stub&) = delete;
  stub& operator=(const stub&) = delete;

  void discover_beacons(devices_callback cb) override;
  void configure_beacon(const device& d, const olvane::service& s, done_callback cb) override;

private:
  std::shared_ptr<kavrone::rpc::connection> connection_;
};

// A stub over a connection of the kind registered for the URI's scheme; an unknown scheme or
// a connection that is not an RPC connection gives a stub without one.
std::shared_ptr<stub> make_stub(const kavrone::uri& uri);

}  // namespace olvane::beacon
