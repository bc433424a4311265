// A stand-in for the DNS-SD client library, built under the real library's file name for the
// binding test. It answers a few entry points with values that can only come from here,
// writes each call into a journal the test reads, and lacks DNSServiceRegisterRecord and
// TXTRecordGetLength on purpose. It holds no heap memory: the binding closes it at exit.

#include <cstdio>
#include <cstring>

#include "libdns/dnssd.h"

using namespace dns::dnssd;

namespace {

char journal[4096];
int connection_object;
int browse_object;

void note(const char* format, auto... args) {
  const std::size_t used = std::strlen(journal);
  std::snprintf(journal + used, sizeof journal - used, format, args...);
}

}  // namespace

extern "C" {

const char* fake_dnssd_journal() { return journal; }

DNSServiceErrorType DNSServiceCreateConnection(DNSServiceRef* ref) {
  note("%s", "CreateConnection;");
  *ref = reinterpret_cast<DNSServiceRef>(&connection_object);
  return 0;
}

int DNSServiceRefSockFD(DNSServiceRef ref) {
  note("%s", "RefSockFD;");
  return ref == reinterpret_cast<DNSServiceRef>(&connection_object) ? 4242 : -2;
}

void DNSServiceRefDeallocate(DNSServiceRef ref) {
  note("RefDeallocate %s;", ref == reinterpret_cast<DNSServiceRef>(&browse_object) ? "browse" : "other");
}

// Answers at once, from inside the call, with one instance on the interface asked for.
DNSServiceErrorType DNSServiceBrowse(DNSServiceRef* ref, DNSServiceFlags flags, std::uint32_t interface_index,
                                     const char* regtype, const char* domain, DNSServiceBrowseReply reply,
                                     void* context) {
  note("Browse %#x %u %s %s;", flags, interface_index, regtype, domain);
  *ref = reinterpret_cast<DNSServiceRef>(&browse_object);
  reply(*ref, flag_add, interface_index, 0, "Printer", regtype, domain, context);
  return 0;
}

DNSServiceErrorType DNSServiceRemoveRecord(DNSServiceRef, DNSRecordRef, DNSServiceFlags flags) {
  note("RemoveRecord %#x;", flags);
  return -65540;
}

std::uint16_t TXTRecordGetCount(std::uint16_t txt_length, const void*) {
  note("TXTRecordGetCount %u;", txt_length);
  return 7;
}

}  // extern "C"
