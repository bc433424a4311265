/*
 * Builds one fixed reply and turns bytes into hex text and back, so tests can compare wire data as
 * readable strings. sample_message() fills the header flags, one question and all three record
 * sections, using rr() for the class_in records and direct construction for the opt record. Each
 * call returns a fresh message with newly allocated records, so a test may alter its copy without
 * affecting another.
 */
#pragma once
// A reply carrying every rdata shape the library knows, and hex helpers, shared by the
// record, message and interop tests.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kavrone/buffer.h"
#include "libdns/message.h"

namespace dns::test {

inline std::string hex(const std::uint8_t* data, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0xF];
  }
  return out;
}
inline std::string hex(const kavrone::buffer& b) { return hex(b.data(), static_cast<std::size_t>(b.size())); }

// Takes two digits at a time, so "0c1f" gives bytes 0x0c and 0x1f. An odd last digit is dropped,
// and a pair that starts with no hex digit makes std::stoi throw.
inline kavrone::buffer unhex(const std::string& text) {
  kavrone::buffer out;
  std::string bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  }
  return kavrone::buffer(std::string_view(bytes));
}

// The forwarded arguments pick the resource constructor, so the rdata type passed must suit
// `type`. The class is always class_in.
template <typename... Args>
std::shared_ptr<resource> rr(const char* name, type_t type, std::uint32_t ttl, Args&&... args) {
  return std::make_shared<resource>(dname(name), type, class_in, ttl, std::forward<Args>(args)...);
}

// Every rdata shape, with names that compress against each other.
inline message sample_message() {
  message m;
  m.id = 0x1234;
  m.qr = true;
  m.aa = true;
  m.rd = true;
  m.questions.push_back(std::make_shared<question>(dname("_ipp._tcp.example.org"), type_t::ptr));
  m.answers.push_back(rr("_ipp._tcp.example.org", type_t::ptr, 4500, dname("Printer One._ipp._tcp.example.org")));
  m.answers.push_back(rr("printer.example.org", type_t::a, 120, kavrone::ip::address("192.0.2.7")));
  m.answers.push_back(rr("printer.example.org", type_t::aaaa, 120, kavrone::ip::address("2001:db8::7")));
  m.answers.push_back(rr("www.example.org", type_t::cname, 300, dname("printer.example.org")));
  m.answers.push_back(rr("example.org", type_t::ns, 86400, dname("ns1.example.org")));
  m.answers.push_back(rr("svc.example.org", type_t::srv, 120, srv_rdata{0, 5, 631, dname("printer.example.org")}));
  m.answers.push_back(rr("svc.example.org", type_t::txt, 120, std::vector<std::string>{"txtvers=1", "", "rp=ipp/print"}));
  kavrone::location where;
  where.latitude = 52.5;
  where.longitude = -13.25;
  where.altitude = 34.5;
  where.size = 1.0;
  where.horizontal_accuracy = 50.0;
  where.vertical_accuracy = 5.0;
  m.answers.push_back(rr("office.example.org", type_t::loc, 60, where));
  // The explicit length counts one length byte plus the five characters of "v=spf". The number 99
  // goes in by cast, with its rdata as raw bytes.
  m.answers.push_back(rr("spf.example.org", static_cast<type_t>(99), 60, kavrone::buffer(std::string_view("\x05v=spf", 6))));
  m.authorities.push_back(rr("example.org", type_t::soa, 3600,
                             soa_rdata{dname("ns1.example.org"), dname("hostmaster.example.org"), 2024010101, 7200,
                                       900, 1209600, 60}));
  llq_option llq;
  llq.version = 1;
  llq.opcode = 1;
  llq.error = 0;
  llq.id = 0x0102030405060708ULL;
  llq.lease = 7200;
  // Built without rr() because an OPT record reuses the class field for the UDP payload size, here
  // 1232. Its owner name is the empty root name.
  m.additionals.push_back(std::make_shared<resource>(dname(), type_t::opt, 1232, 0, llq));
  return m;
}

}  // namespace dns::test
