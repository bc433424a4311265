#pragma once
// IP addresses and endpoints: the values with which sockets, name resolution, the machine
// description and the object model name hosts and ports.
//
// The text and value forms are stored in the object database and exchanged between roles,
// so they are formats, not conveniences: the parser is deliberately strict (no dotted tail
// in IPv6, no zone suffix, no brackets, no IPv4 shorthand) and the printer is the classic
// compressed form. Text or a value that does not parse gives the empty address (type none),
// silently; callers test is_v4() / is_v6().
//
// The sixteen bytes are also read as four 32-bit words, each assembled little-endian from
// four consecutive bytes (word 0 of 127.0.0.1 is 0x0100007F). The mask, the ordering, the
// hash and two of the value forms work on these words, so the order is total and stable but
// not numeric address order.

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "kavrone/any.h"

namespace kavrone {
template <typename T>
class promise;
}

namespace kavrone::ip {

class address {
public:
  enum class type_t : std::int32_t {
    none = -1,  // holds nothing: the result of text or a value that does not parse
    v4 = 0,
    v6 = 1,
  };

  using bytes_t = std::array<std::uint8_t, 16>;

  // The empty state: type none, sixteen zero bytes.
  address() noexcept = default;
  explicit address(std::string_view text) noexcept;
  explicit address(const std::string& text) noexcept : address(std::string_view(text)) {}
  explicit address(const char* text) noexcept : address(text ? std::string_view(text) : std::string_view()) {}
  explicit address(const in_addr& v4) noexcept;
  // The scope identifier of a link-local address is not part of the value.
  explicit address(const in6_addr& v6) noexcept;
  // The value form (see to_any); anything that is not one gives the empty state.
  explicit address(const any& value) noexcept;

  static const address& v4_any();       // 0.0.0.0
  static const address& v4_loopback();  // 127.0.0.1
  static const address& v6_any();       // ::
  static const address& v6_loopback();  // ::1

  // A host name's addresses, looked up off the loop (see kavrone/resolve.h).
  static promise<std::vector<address>> resolve(const std::string& host);

  type_t type() const noexcept { return type_; }
  // Network order; a v4 address uses bytes 0 to 3 and keeps the rest zero.
  const bytes_t& bytes() const noexcept { return bytes_; }

  bool is_v4() const noexcept { return type_ == type_t::v4; }
  bool is_v6() const noexcept { return type_ == type_t::v6; }
  // 0.0.0.0, ::, or no address at all: names no particular host.
  bool is_unspecified() const noexcept;
  // Only 127.0.0.1, not the rest of 127.0.0.0/8.
  bool is_loopback_v4() const noexcept;
  bool is_loopback_v6() const noexcept;
  // Either of the two above: a peer on this machine.
  bool is_loopback() const noexcept { return is_loopback_v4() || is_loopback_v6(); }
  bool is_link_local_v4() const noexcept;  // 169.254.0.0/16
  bool is_link_local_v6() const noexcept;  // fe80::/10

  // An index past the end logs a warning and gives 0.
  std::uint8_t to_uint8(std::size_t index) const;
  std::uint32_t to_uint32(std::size_t index) const;

  // Dotted decimal for v4, the compressed form for v6, "" for the empty state.
  std::string to_string() const;
  // d.c.b.a for the v4 address a.b.c.d (the labels of its in-addr.arpa name); "" otherwise.
  std::string to_reverse_string() const;

  // The value form: an array of the 4 or 16 bytes as integers; null for the empty state.
  // Reading it back maps [0, 0, 0, 1] to ::1, so the v4 address 0.0.0.1 does not survive
  // the round trip; every other address does.
  any to_any() const;
  // Validates a stored value form, logging every fault it finds before answering false.
  static bool integrity_check(const any& value);

  // Word-wise AND with a mask of the same family; a mask of the other family logs a
  // warning and gives 0.0.0.0.
  address operator&(const address& mask) const;

  friend bool operator==(const address& a, const address& b) noexcept {
    return a.type_ == b.type_ && a.bytes_ == b.bytes_;
  }
  // Type first (none < v4 < v6), then the words 0 to 3 as unsigned integers.
  friend bool operator<(const address& a, const address& b) noexcept;

private:
  address(type_t type, const bytes_t& bytes) noexcept : type_(type), bytes_(bytes) {}
  void set_word(std::size_t index, std::uint32_t word) noexcept;

  type_t type_ = type_t::none;
  bytes_t bytes_{};
};

std::ostream& operator<<(std::ostream& os, const address& a);

class endpoint {
public:
  // 0.0.0.0 port 0: a v4 address, not the empty state.
  endpoint() noexcept : address(ip::address::v4_any()) {}
  endpoint(const ip::address& a, std::uint16_t p) noexcept : address(a), port(p) {}
  // An object with "address" (the address's value form) and "port" (its low 16 bits when
  // it is an integer, else 0).
  explicit endpoint(const any& value) noexcept;

  // The address, ':' and the port; a v6 address is not bracketed (::1:80).
  std::string to_string() const;
  any to_any() const;

  friend bool operator==(const endpoint& a, const endpoint& b) noexcept {
    return a.address == b.address && a.port == b.port;
  }
  // Address first, then port.
  friend bool operator<(const endpoint& a, const endpoint& b) noexcept {
    if (a.address < b.address) return true;
    if (b.address < a.address) return false;
    return a.port < b.port;
  }

  ip::address address;
  std::uint16_t port = 0;  // host order
};

std::ostream& operator<<(std::ostream& os, const endpoint& e);

}  // namespace kavrone::ip

template <>
struct std::hash<kavrone::ip::address> {
  std::size_t operator()(const kavrone::ip::address& a) const noexcept {
    const std::hash<std::uint32_t> h;
    std::size_t result = h(a.to_uint32(0));
    if (a.is_v6()) {
      for (std::size_t i = 1; i < 4; ++i) result = result * 3 + h(a.to_uint32(i));
    }
    return result;
  }
};
