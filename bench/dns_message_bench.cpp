// Decoding and encoding DNS-SD answers (a PTR, then SRV, TXT, A and AAAA records of the
// instances, 5 to 20 records) with dns::message, against ldns (ldns_wire2pkt and
// ldns_pkt2wire) on the same bytes in the same run: alternating paired rounds after a
// warm-up pair, one thread on one core; the median ratio of the message rates is printed
// with its range (higher is better; 1.00 is ldns).
//
// What differs: ldns builds a record list of generic rdata fields and keeps names
// uncompressed in memory, and its writer compresses only owner names; ours types every
// rdata and compresses every name it writes except SRV targets.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "kavrone/log.h"
#include "libdns/message.h"
#include "libdns/stream.h"

// Last: its C headers define macros that break the C++ library's headers.
#include <ldns/ldns.h>

namespace {

using bench::thread_seconds;

constexpr int rounds = 9;
constexpr double slice_seconds = 0.2;

// `records` records: one PTR per instance, then its SRV, TXT, A and AAAA, until the count
// is reached.
dns::message dnssd_answer(std::size_t records) {
  dns::message m;
  m.id = 0x4242;
  m.qr = true;
  m.aa = true;
  const dns::dname type("_ipp._tcp.local");
  m.questions.push_back(std::make_shared<dns::question>(type, dns::type_t::ptr));
  for (int instance = 0; m.answers.size() < records; ++instance) {
    const std::string n = std::to_string(instance);
    const dns::dname name = dns::dname("Office Printer " + n, true) + type;
    const dns::dname host("printer-" + n + ".local");
    using dns::resource;
    std::vector<std::shared_ptr<resource>> batch = {
        std::make_shared<resource>(type, dns::type_t::ptr, 1, 4500, name),
        std::make_shared<resource>(name, dns::type_t::srv, 1, 120, dns::srv_rdata{0, 0, 631, host}),
        std::make_shared<resource>(name, dns::type_t::txt, 1, 4500,
                                   std::vector<std::string>{"txtvers=1", "qtotal=1", "rp=ipp/print", "ty=Office " + n,
                                                            "pdl=application/pdf,image/urf", "Color=T", "Duplex=T"}),
        std::make_shared<resource>(host, dns::type_t::a, 1, 120, kavrone::ip::address("192.0.2." + std::to_string(10 + instance))),
        std::make_shared<resource>(host, dns::type_t::aaaa, 1, 120, kavrone::ip::address("2001:db8::" + std::to_string(10 + instance))),
    };
    for (auto& r : batch) {
      if (m.answers.size() < records) m.answers.push_back(std::move(r));
    }
  }
  return m;
}

// Messages per second of `once`, which handles one message.
template <class Once>
double rate(Once once) {
  long runs = 0;
  const double start = thread_seconds();
  double spent = 0;
  while (runs < 100 || (spent = thread_seconds() - start) < slice_seconds) {
    for (int i = 0; i < 100; ++i) once();
    runs += 100;
    spent = thread_seconds() - start;
  }
  return static_cast<double>(runs) / spent;
}

}  // namespace

int main() {
  bench::steady_heap();
  kavrone::log::set_level(0);
  const std::string where = bench::pin_main_thread();
  std::printf("DNS-SD answers, messages per second, one thread%s (higher is better; 1.00 is ldns;\n"
              "median of %d alternating pairs after a warm-up pair):\n",
              where.c_str(), rounds);
  int failed = 0;
  for (std::size_t records : {5u, 10u, 20u}) {
    dns::message m = dnssd_answer(records);
    // TCP framing, since 20 records pass the 768 bytes of a datagram; both sides read and
    // write the message after the 2-byte prefix.
    const kavrone::buffer framed = dns::to_buffer(m, true);
    const kavrone::buffer wire(framed.data() + 2, framed.size() - 2, framed.size() - 2);
    ldns_pkt* reference = nullptr;
    if (ldns_wire2pkt(&reference, wire.data(), wire.size()) != LDNS_STATUS_OK ||
        ldns_pkt_ancount(reference) != records) {
      std::printf("  ldns does not read our %zu-record answer\n", records);
      ++failed;
      continue;
    }
    const auto decode_ours = [&] {
      dns::stream is(wire.data(), static_cast<std::size_t>(wire.size()), false);
      dns::message out(is);
      if (out.answers.size() != records) std::abort();
    };
    const auto decode_ldns = [&] {
      ldns_pkt* p = nullptr;
      if (ldns_wire2pkt(&p, wire.data(), wire.size()) != LDNS_STATUS_OK) std::abort();
      ldns_pkt_free(p);
    };
    const auto encode_ours = [&] {
      const kavrone::buffer out = dns::to_buffer(m, true);
      if (out.size() == 0) std::abort();
    };
    const auto encode_ldns = [&] {
      std::uint8_t* out = nullptr;
      std::size_t size = 0;
      if (ldns_pkt2wire(&out, reference, &size) != LDNS_STATUS_OK) std::abort();
      std::free(out);
    };
    const auto decode = bench::paired_rounds(rounds, 1, [&] { return rate(decode_ours); }, [&] { return rate(decode_ldns); });
    const auto encode = bench::paired_rounds(rounds, 1, [&] { return rate(encode_ours); }, [&] { return rate(encode_ldns); });
    std::printf("  %2zu records, %4llu bytes  decode %6.2fx (%.2f-%.2f) ours %8.0f/s ldns %8.0f/s   "
                "encode %6.2fx (%.2f-%.2f) ours %8.0f/s ldns %8.0f/s\n",
                records, static_cast<unsigned long long>(wire.size()), decode[0].ratio, decode[0].low, decode[0].high,
                decode[0].ours, decode[0].reference, encode[0].ratio, encode[0].low, encode[0].high, encode[0].ours,
                encode[0].reference);
    std::fflush(stdout);
    ldns_pkt_free(reference);
  }
  return failed ? 1 : 0;
}
