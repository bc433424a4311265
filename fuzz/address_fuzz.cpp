// IP addresses, endpoints and MAC addresses built from arbitrary bytes: as text, as value
// forms made by a small generator, and as raw MAC bytes.
//
// Checked: nothing crashes; text that parses prints to text that parses to the same address
// (the dotted IPv4 tail, which the printer writes and the grammar refuses, excepted); where
// glibc's inet_pton reads the same grammar it agrees on acceptance and bytes; every value
// form reads back as the same address or endpoint, except the one form the format maps
// ([0, 0, 0, 1] is ::1); a MAC is six bytes or the zero address.

#include <arpa/inet.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "kavrone/any.h"
#include "kavrone/ip.h"
#include "kavrone/log.h"
#include "kavrone/mac.h"

#include "fuzz_support.h"

namespace {

using kavrone::any;
using kavrone::ip::address;
using kavrone::ip::endpoint;

class bytes_reader {
public:
  bytes_reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::int64_t integer() {
    // Mostly small values, sometimes any 64-bit value, so that both readings of a
    // four-element form are reached.
    const std::uint8_t kind = byte();
    if (kind % 4 != 0) return byte();
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | byte();
    return static_cast<std::int64_t>(v);
  }

private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

bool has_long_hex_run(std::string_view text) {
  std::size_t run = 0;
  for (const char c : text) {
    run = std::isxdigit(static_cast<unsigned char>(c)) ? run + 1 : 0;
    if (run > 4) return true;
  }
  return false;
}

bool is_mapped_loopback_form(const any& value) {
  return value.size() == 4 && value[0] == 0 && value[1] == 0 && value[2] == 0 && value[3] == 1;
}

void check_text(std::string_view text) {
  const address a(text);
  const std::string printed = a.to_string();
  if (!a.is_v4() && !a.is_v6()) {
    require(a == address());
    require(printed.empty());
  } else {
    require(!printed.empty() && printed.size() <= 45);
    if (a.is_v4() || printed.find('.') == std::string::npos) require(address(printed) == a);
    const any value = a.to_any();
    require(address::integrity_check(value));
    if (!is_mapped_loopback_form(value)) require(address(value) == a);
  }

  // glibc reads the same grammar except dotted tails and groups longer than four digits,
  // and it stops at a NUL, which this parser treats as an ordinary (refused) character.
  if (text.find('\0') != std::string_view::npos) return;
  const bool six = text.find(':') != std::string_view::npos;
  if (six && (text.find('.') != std::string_view::npos || has_long_hex_run(text))) return;
  const std::string terminated(text);
  std::uint8_t peer[16] = {};
  const bool peer_ok = inet_pton(six ? AF_INET6 : AF_INET, terminated.c_str(), peer) == 1;
  require(peer_ok == (a.is_v4() || a.is_v6()));
  if (peer_ok) {
    require(std::memcmp(peer, a.bytes().data(), six ? 16 : 4) == 0);
    char peer_text[INET6_ADDRSTRLEN] = {};
    inet_ntop(six ? AF_INET6 : AF_INET, peer, peer_text, sizeof peer_text);
    require(printed == peer_text);
  }
}

void check_value_form(bytes_reader& in) {
  static const std::size_t sizes[] = {1, 4, 4, 16, 16, 0, 2, 3, 5, 15, 17};
  const std::size_t size = sizes[in.byte() % (sizeof sizes / sizeof sizes[0])];
  any value = any::array();
  bool integers = true;
  for (std::size_t i = 0; i < size; ++i) {
    switch (in.byte() % 8) {
      case 0: value.push_back(any("x")); integers = false; break;
      case 1: value.push_back(any(0.5)); integers = false; break;
      default: value.push_back(in.integer()); break;
    }
  }
  const bool well_formed = integers && (size == 1 || size == 4 || size == 16);
  require(address::integrity_check(value) == well_formed);

  const address a(value);
  require((a.is_v4() || a.is_v6()) == (size == 1 || size == 4 || size == 16));
  const any stored = a.to_any();
  if (!is_mapped_loopback_form(stored)) require(address(stored) == a);

  const endpoint e(a, static_cast<std::uint16_t>(in.byte() << 8 | in.byte()));
  const any stored_endpoint = e.to_any();
  if (!is_mapped_loopback_form(stored_endpoint["address"])) require(endpoint(stored_endpoint) == e);
  require(!e.to_string().empty());
  (void)(a < address::v6_any());
  (void)(a & address::v4_loopback());
  (void)std::hash<address>{}(a);
}

void check_mac(const std::uint8_t* data, std::size_t size) {
  const kavrone::mac::address mac(data, size);
  if (size == 6) {
    require(std::memcmp(mac.bytes().data(), data, 6) == 0);
  } else {
    require(mac.bytes() == kavrone::mac::address::bytes_t{});
  }
  require(mac.to_string('-').size() == 17);
  const any value = mac.to_any();
  require(value.is_blob() && value.size() == 6);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kavrone::log::set_level(0);  // malformed value forms and MACs log by the million
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_text(std::string_view(reinterpret_cast<const char*>(data), size));
  bytes_reader in(data, size);
  check_value_form(in);
  check_mac(data, size);
  return 0;
}
