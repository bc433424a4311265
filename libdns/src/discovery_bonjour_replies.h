#pragma once
// The reply functions that discovery_bonjour hands to the DNS-SD library, with the library's
// argument order; their tests call them as the library would. The browse, SRV, TXT, address,
// advertise and register replies queue a task for the process-wide discovery object; the
// resolve reply and its address reply act at once, inside the library call.

#include "libdns/dnssd.h"

namespace dns::bonjour_replies {

using namespace dns::dnssd;

void browse(DNSServiceRef ref, DNSServiceFlags flags, std::uint32_t interface_index, DNSServiceErrorType error,
            const char* name, const char* type, const char* domain, void* context);
void record(DNSServiceRef ref, DNSServiceFlags flags, std::uint32_t interface_index, DNSServiceErrorType error,
            const char* full_name, std::uint16_t rrtype, std::uint16_t rrclass, std::uint16_t rdlength,
            const void* rdata, std::uint32_t ttl, void* context);
void address(DNSServiceRef ref, DNSServiceFlags flags, std::uint32_t interface_index, DNSServiceErrorType error,
             const char* host_name, const struct sockaddr* address, std::uint32_t ttl, void* context);
void resolve(DNSServiceRef ref, DNSServiceFlags flags, std::uint32_t interface_index, DNSServiceErrorType error,
             const char* full_name, const char* host_target, std::uint16_t port, std::uint16_t txt_length,
             const unsigned char* txt_record, void* context);
void resolve_address(DNSServiceRef ref, DNSServiceFlags flags, std::uint32_t interface_index,
                     DNSServiceErrorType error, const char* host_name, const struct sockaddr* address,
                     std::uint32_t ttl, void* context);
void advertise(DNSServiceRef ref, DNSServiceFlags flags, DNSServiceErrorType error, const char* name,
               const char* type, const char* domain, void* context);
void register_record(DNSServiceRef ref, DNSRecordRef record, DNSServiceFlags flags, DNSServiceErrorType error,
                     void* context);

}  // namespace dns::bonjour_replies
