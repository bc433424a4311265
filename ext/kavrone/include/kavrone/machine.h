#pragma once
// The description of a computer: names, location, memory, DNS settings and one record per
// network-interface address. machine::self() is the live description of this computer,
// filled from the system and refreshed after network changes; everything else works on
// copies.
//
// The value form (to_any) is a stored format: the object model's host records derive from
// machine and keep these keys among their own, and the network-change event carries it.
//
//   machine   {"name", "display_name", "mdnsname", "description": string,
//              "location": location, "memory": integer, "cores": integer,
//              "name_servers": [endpoint], "domains": [string], "nifs": [nif]}
//             (the three lists only when not empty)
//   nif       {"name", "display_name": string, "mac_address": blob of 6 bytes,
//              "ip_address", "ip_netmask": address value form, "index", "flags": integer}
//   location  {"latitude", "longitude", "altitude", "size", "horizontal_accuracy",
//              "vertical_accuracy": real}
//
// Reading is lenient and never fails: what is missing or of the wrong kind reads as zero or
// empty. Only reals count for a location (an integer 37 reads as 0.0), only integers for
// "cores", "index" and "flags".

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kavrone/any.h"
#include "kavrone/ip.h"
#include "kavrone/mac.h"

namespace kavrone {

struct location {
  location() = default;
  explicit location(const any& value);

  // Writes the six members into `out`, making it an object first; other members stay.
  void to_any(any& out) const;
  any to_any() const;

  double latitude = 0.0;
  double longitude = 0.0;
  double altitude = 0.0;
  double size = 0.0;
  double horizontal_accuracy = 0.0;
  double vertical_accuracy = 0.0;
};

class machine {
public:
  // One interface address. An interface with an IPv4 and an IPv6 address is two records
  // with the same name.
  struct nif {
    enum flag : std::uint32_t {
      up = 1,              // operationally up
      loopback = 2,        // the software loopback
      point_to_point = 4,  // a point-to-point link
      multicast = 8,       // takes multicast traffic
    };

    nif() = default;
    // "flags" missing reads as 0, not as the default `up`. A "mac_address" given as text
    // is read as base64 (how JSON carries blobs) or as "00-1c-42-0d-2e-12".
    explicit nif(const any& value);

    void to_any(any& out) const;
    any to_any() const;

    std::string name;
    std::string display_name;
    mac::address mac_address;
    ip::address ip_address = ip::address::v4_any();
    ip::address ip_netmask = ip::address::v4_any();
    std::uint32_t index = 0;
    std::uint32_t flags = up;
  };

  using name_servers_handler =
      std::function<void(const std::vector<ip::endpoint>& name_servers, const std::vector<std::string>& domains)>;
  // Intercepts get_name_servers: receives the record's lists and the caller's handler, and
  // decides what the handler gets and when.
  using name_server_hook = std::function<void(const std::vector<ip::endpoint>& name_servers,
                                              const std::vector<std::string>& domains, name_servers_handler handler)>;

  machine() = default;
  // Name and display name both set to `name`.
  explicit machine(const std::string& name) : name_(name), display_name_(name) {}
  explicit machine(const char* name) : machine(std::string(name ? name : "")) {}
  explicit machine(const any& value);

  // The hook belongs to the record that was given it: a copy or a move starts without one,
  // and assignment keeps the target's own.
  machine(const machine& other);
  machine(machine&& other) noexcept;
  machine& operator=(const machine& other);
  machine& operator=(machine&& other) noexcept;
  virtual ~machine();

  // The process-wide live description (the platform's record), built on the first call.
  // Use it on the run-loop thread.
  static machine& self();

  // The same machine: an interface MAC shared by both sides decides at once; when both
  // have non-zero MACs and share none, they differ whatever their names; when either has
  // no non-zero MAC, the names decide (byte for byte).
  bool operator==(const machine& other) const;

  // Writes the machine's members into `out`, making it an object first; members that are
  // not the machine's stay. A list that is empty is not written (and an earlier value of
  // its key is removed, so that the object never claims what the machine no longer has).
  void to_any(any& out) const;
  any to_any() const;

  // Calls the handler with the name servers and domains: at once, unless a hook is set.
  virtual void get_name_servers(name_servers_handler handler);
  // Re-reads the description from the system; the base has nothing to read.
  virtual void refresh();

  const std::string& name() const noexcept { return name_; }
  const std::string& display_name() const noexcept { return display_name_; }
  const std::string& mdnsname() const noexcept { return mdnsname_; }
  const std::string& description() const noexcept { return description_; }
  const kavrone::location& location() const noexcept { return location_; }
  const std::vector<ip::endpoint>& name_servers() const noexcept { return name_servers_; }
  const std::vector<std::string>& domains() const noexcept { return domains_; }
  std::uint64_t memory() const noexcept { return memory_; }
  const std::vector<nif>& nifs() const noexcept { return nifs_; }
  std::uint16_t cores() const noexcept { return cores_; }

  void set_name(std::string value) { name_ = std::move(value); }
  void set_display_name(std::string value) { display_name_ = std::move(value); }
  void set_mdnsname(std::string value) { mdnsname_ = std::move(value); }
  void set_description(std::string value) { description_ = std::move(value); }
  void set_location(const kavrone::location& value) { location_ = value; }
  void set_name_servers(std::vector<ip::endpoint> value) { name_servers_ = std::move(value); }
  void set_domains(std::vector<std::string> value) { domains_ = std::move(value); }
  void set_memory(std::uint64_t value) { memory_ = value; }
  void set_nifs(std::vector<nif> value) { nifs_ = std::move(value); }
  void set_cores(std::uint16_t value) { cores_ = value; }

  void set_name_server_hook(name_server_hook hook) { name_server_hook_ = std::move(hook); }
  bool has_name_server_hook() const noexcept { return static_cast<bool>(name_server_hook_); }

protected:
  std::string name_;
  std::string display_name_;
  std::string mdnsname_;
  std::string description_;
  kavrone::location location_;
  name_server_hook name_server_hook_;
  std::vector<ip::endpoint> name_servers_;
  std::vector<std::string> domains_;
  std::uint64_t memory_ = 0;
  std::vector<nif> nifs_;
  std::uint16_t cores_ = 0;
};

}  // namespace kavrone
