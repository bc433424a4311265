#pragma once
// The DNS-SD client library, bound at run time. The library is not linked: it is opened by
// its fixed file name while the program initialises its statics (the dynamic loader's
// search finds it), and each entry point is looked up the first time it is called. Every
// function below forwards to the library's function of the same name and parameters; when
// the library or that entry point is absent it returns the fixed failure value given beside
// it instead, so that the program starts and runs without the library and service discovery
// fails in an orderly way.
//
// A missing library is final (it is not opened again); a missing entry point is looked up
// again on every call. Nothing here logs. Run-loop thread only: the entry cache takes no lock.
//
// The types are the library's C interface: the library and this header must agree on them.

#include <sys/socket.h>

#include <cstdint>

namespace dns::dnssd {

// The shared library of ours with the DNS-SD client contract, written on libavahi-client.
inline constexpr const char* library_file_name = "libolvane-dnssd.so.1";

using DNSServiceFlags = std::uint32_t;
using DNSServiceProtocol = std::uint32_t;
using DNSServiceErrorType = std::int32_t;

// Opaque references handed out by the library.
struct service_ref_t;
struct record_ref_t;
using DNSServiceRef = service_ref_t*;
using DNSRecordRef = record_ref_t*;

// Storage that TXTRecordCreate initialises and the other TXTRecord functions work on.
union TXTRecordRef {
  char private_data[16];
  char* force_natural_alignment;
};

// The library's error for "the service is not running", and the failure value of every
// forwarding function that returns an error when the library or entry point is absent.
inline constexpr DNSServiceErrorType service_not_running = -65563;

// Reply flags.
inline constexpr DNSServiceFlags flag_more_coming = 0x1;
inline constexpr DNSServiceFlags flag_add = 0x2;
// Call flags.
inline constexpr DNSServiceFlags flag_shared = 0x10;              // a shared record
inline constexpr DNSServiceFlags flag_share_connection = 0x4000;  // run on a shared connection
// Address protocols.
inline constexpr DNSServiceProtocol protocol_ipv4 = 0x1;
inline constexpr DNSServiceProtocol protocol_ipv6 = 0x2;
inline constexpr DNSServiceProtocol protocol_ipv4_ipv6 = 0x3;
// Record class and types used by service discovery.
inline constexpr std::uint16_t class_in = 1;
inline constexpr std::uint16_t type_txt = 16;
inline constexpr std::uint16_t type_srv = 33;
// Socket address families of address replies: the platform's own numbering, so that a
// reply's sockaddr reads as usual (the library's Windows form numbers IPv6 23).
inline constexpr int family_ipv4 = AF_INET;
inline constexpr int family_ipv6 = AF_INET6;

// Reply functions, called by the library from inside DNSServiceProcessResult.
using DNSServiceDomainEnumReply = void (*)(DNSServiceRef ref, DNSServiceFlags flags, std::uint32_t interface_index,
                                           DNSServiceErrorType error, const char* reply_domain, void* context);
using DNSServiceRegisterReply = void (*)(DNSServiceRef ref, DNSServiceFlags flags, DNSServiceErrorType error,
                                         const char* name, const char* regtype, const char* domain, void* context);
using DNSServiceBrowseReply = void (*)(DNSServiceRef ref, DNSServiceFlags flags, std::uint32_t interface_index,
                                       DNSServiceErrorType error, const char* service_name, const char* regtype,
                                       const char* reply_domain, void* context);
using DNSServiceResolveReply = void (*)(DNSServiceRef ref, DNSServiceFlags flags, std::uint32_t interface_index,
                                        DNSServiceErrorType error, const char* full_name, const char* host_target,
                                        std::uint16_t port, std::uint16_t txt_length, const unsigned char* txt_record,
                                        void* context);
using DNSServiceRegisterRecordReply = void (*)(DNSServiceRef ref, DNSRecordRef record, DNSServiceFlags flags,
                                               DNSServiceErrorType error, void* context);
using DNSServiceQueryRecordReply = void (*)(DNSServiceRef ref, DNSServiceFlags flags, std::uint32_t interface_index,
                                            DNSServiceErrorType error, const char* full_name, std::uint16_t rrtype,
                                            std::uint16_t rrclass, std::uint16_t rdlength, const void* rdata,
                                            std::uint32_t ttl, void* context);
using DNSServiceGetAddrInfoReply = void (*)(DNSServiceRef ref, DNSServiceFlags flags, std::uint32_t interface_index,
                                            DNSServiceErrorType error, const char* host_name,
                                            const struct sockaddr* address, std::uint32_t ttl, void* context);
using DNSServiceNATPortMappingReply = void (*)(DNSServiceRef ref, DNSServiceFlags flags, std::uint32_t interface_index,
                                               DNSServiceErrorType error, std::uint32_t external_address,
                                               DNSServiceProtocol protocol, std::uint16_t internal_port,
                                               std::uint16_t external_port, std::uint32_t ttl, void* context);

// Failure value -65563 unless stated otherwise.
DNSServiceErrorType DNSServiceAddRecord(DNSServiceRef ref, DNSRecordRef* record, DNSServiceFlags flags,
                                        std::uint16_t rrtype, std::uint16_t rdlength, const void* rdata,
                                        std::uint32_t ttl);
DNSServiceErrorType DNSServiceBrowse(DNSServiceRef* ref, DNSServiceFlags flags, std::uint32_t interface_index,
                                     const char* regtype, const char* domain, DNSServiceBrowseReply reply,
                                     void* context);
DNSServiceErrorType DNSServiceConstructFullName(char* full_name, const char* service, const char* regtype,
                                                const char* domain);
DNSServiceErrorType DNSServiceCreateConnection(DNSServiceRef* ref);
DNSServiceErrorType DNSServiceEnumerateDomains(DNSServiceRef* ref, DNSServiceFlags flags,
                                               std::uint32_t interface_index, DNSServiceDomainEnumReply reply,
                                               void* context);
DNSServiceErrorType DNSServiceGetAddrInfo(DNSServiceRef* ref, DNSServiceFlags flags, std::uint32_t interface_index,
                                          DNSServiceProtocol protocol, const char* host_name,
                                          DNSServiceGetAddrInfoReply reply, void* context);
DNSServiceErrorType DNSServiceGetProperty(const char* property, void* result, std::uint32_t* size);
DNSServiceErrorType DNSServiceNATPortMappingCreate(DNSServiceRef* ref, DNSServiceFlags flags,
                                                   std::uint32_t interface_index, DNSServiceProtocol protocol,
                                                   std::uint16_t internal_port, std::uint16_t external_port,
                                                   std::uint32_t ttl, DNSServiceNATPortMappingReply reply,
                                                   void* context);
DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef ref);
DNSServiceErrorType DNSServiceQueryRecord(DNSServiceRef* ref, DNSServiceFlags flags, std::uint32_t interface_index,
                                          const char* full_name, std::uint16_t rrtype, std::uint16_t rrclass,
                                          DNSServiceQueryRecordReply reply, void* context);
DNSServiceErrorType DNSServiceReconfirmRecord(DNSServiceFlags flags, std::uint32_t interface_index,
                                              const char* full_name, std::uint16_t rrtype, std::uint16_t rrclass,
                                              std::uint16_t rdlength, const void* rdata);
// Without the library: nothing happens.
void DNSServiceRefDeallocate(DNSServiceRef ref);
// Without the library: -1.
int DNSServiceRefSockFD(DNSServiceRef ref);
DNSServiceErrorType DNSServiceRegister(DNSServiceRef* ref, DNSServiceFlags flags, std::uint32_t interface_index,
                                       const char* name, const char* regtype, const char* domain, const char* host,
                                       std::uint16_t port, std::uint16_t txt_length, const void* txt_record,
                                       DNSServiceRegisterReply reply, void* context);
DNSServiceErrorType DNSServiceRegisterRecord(DNSServiceRef ref, DNSRecordRef* record, DNSServiceFlags flags,
                                             std::uint32_t interface_index, const char* full_name,
                                             std::uint16_t rrtype, std::uint16_t rrclass, std::uint16_t rdlength,
                                             const void* rdata, std::uint32_t ttl,
                                             DNSServiceRegisterRecordReply reply, void* context);
DNSServiceErrorType DNSServiceRemoveRecord(DNSServiceRef ref, DNSRecordRef record, DNSServiceFlags flags);
DNSServiceErrorType DNSServiceResolve(DNSServiceRef* ref, DNSServiceFlags flags, std::uint32_t interface_index,
                                      const char* name, const char* regtype, const char* domain,
                                      DNSServiceResolveReply reply, void* context);
DNSServiceErrorType DNSServiceUpdateRecord(DNSServiceRef ref, DNSRecordRef record, DNSServiceFlags flags,
                                           std::uint16_t rdlength, const void* rdata, std::uint32_t ttl);

// Without the library: 0, nothing, nothing, null, 0, -65563, 0, null, -65563, -65563.
int TXTRecordContainsKey(std::uint16_t txt_length, const void* txt_record, const char* key);
void TXTRecordCreate(TXTRecordRef* txt, std::uint16_t buffer_length, void* buffer);
void TXTRecordDeallocate(TXTRecordRef* txt);
const void* TXTRecordGetBytesPtr(const TXTRecordRef* txt);
std::uint16_t TXTRecordGetCount(std::uint16_t txt_length, const void* txt_record);
DNSServiceErrorType TXTRecordGetItemAtIndex(std::uint16_t txt_length, const void* txt_record,
                                            std::uint16_t item_index, std::uint16_t key_buffer_length, char* key,
                                            std::uint8_t* value_length, const void** value);
std::uint16_t TXTRecordGetLength(const TXTRecordRef* txt);
const void* TXTRecordGetValuePtr(std::uint16_t txt_length, const void* txt_record, const char* key,
                                 std::uint8_t* value_length);
DNSServiceErrorType TXTRecordRemoveValue(TXTRecordRef* txt, const char* key);
DNSServiceErrorType TXTRecordSetValue(TXTRecordRef* txt, const char* key, std::uint8_t value_size, const void* value);

}  // namespace dns::dnssd
