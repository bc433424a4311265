// DNS messages from the network: any datagram decodes without a crash or an overread;
// decoding, encoding for TCP, decoding and encoding again gives the same bytes twice; and
// the same bytes read as a TCP stream by dns::parser give the same messages whether they
// arrive in one chunk or in uneven ones.

#include <cstdint>
#include <string>
#include <vector>

#include "kavrone/log.h"
#include "libdns/message.h"
#include "libdns/parser.h"
#include "libdns/stream.h"
#include "fuzz_support.h"

namespace {

std::string bytes_of(const kavrone::buffer& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), static_cast<std::size_t>(b.size()));
}

// The TCP encoding of each message the parser delivers.
std::vector<std::string> framed(const std::uint8_t* data, std::size_t size, std::size_t (*next_chunk)(std::size_t)) {
  std::vector<std::string> out;
  dns::parser p;
  p.on_read = [&out](dns::message& m) { out.push_back(bytes_of(dns::to_buffer(m, true))); };
  for (std::size_t at = 0, i = 0; at < size; ++i) {
    const std::size_t n = std::min(size - at, next_chunk(i));
    p.process(data + at, n);
    at += n;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kavrone::log::set_level(0);  // every malformed name and record logs
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly `size` bytes, so that the sanitizer sees any read past the datagram.
  std::vector<std::uint8_t> datagram(data, data + size);
  dns::stream is(datagram.data(), datagram.size(), false);
  dns::message first(is);

  const std::string once = bytes_of(dns::to_buffer(first, true));
  require(once.empty() || once.size() >= 2 + dns::message::header_size);
  if (!once.empty()) {
    dns::stream again(reinterpret_cast<const std::uint8_t*>(once.data()) + 2, once.size() - 2, false);
    dns::message second(again);
    const std::string twice = bytes_of(dns::to_buffer(second, true));
    dns::stream third_is(reinterpret_cast<const std::uint8_t*>(twice.data()) + 2, twice.size() - 2, false);
    dns::message third(third_is);
    require(twice == bytes_of(dns::to_buffer(third, true)));
    // What we wrote ourselves decodes without a fault.
    require(third_is.code() == dns::rcode_t::ok || second.rcode == dns::rcode_t::format_error);
  }

  const auto whole = framed(datagram.data(), datagram.size(), [](std::size_t) { return ~std::size_t{0}; });
  const auto uneven = framed(datagram.data(), datagram.size(), [](std::size_t i) { return std::size_t{1} + (i * 7) % 13; });
  require(whole == uneven);
  return 0;
}
