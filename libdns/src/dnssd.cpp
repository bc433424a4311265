/*
 * Forwards calls to the DNS-SD client library, whose functions are found by name at run time, so a
 * program using this binding starts even where that library is absent. A forwarding function
 * passes its own type and an entry number to lookup, which gets the address from resolve and casts
 * it. Resolve asks for the module handle first, then uses the address kept in entry_cache or
 * searches the module by name. With no module or no such function, the caller gets
 * service_not_running or a neutral value such as 0, -1 or null, and output arguments stay as they
 * were.
 */
#include "libdns/dnssd.h"

#include <array>
#include <cstddef>

#include "dnssd_library.h"

namespace dns::dnssd {

namespace {

// One slot per entry point; the names are those the library exports.
enum entry : std::size_t {
  // The number is an index into both entry_names and entry_cache, so the order here must match the
  // order of the names. For example e_browse is 1 and entry_names[1] is "DNSServiceBrowse";
  // swapping two lines in one list alone would call a function through the wrong signature.
  e_add_record,
  e_browse,
  e_construct_full_name,
  e_create_connection,
  e_enumerate_domains,
  e_get_addr_info,
  e_get_property,
  e_nat_port_mapping_create,
  e_process_result,
  e_query_record,
  e_reconfirm_record,
  e_ref_deallocate,
  e_ref_sock_fd,
  e_register,
  e_register_record,
  e_remove_record,
  e_resolve,
  e_update_record,
  e_txt_contains_key,
  e_txt_create,
  e_txt_deallocate,
  e_txt_get_bytes_ptr,
  e_txt_get_count,
  e_txt_get_item_at_index,
  e_txt_get_length,
  e_txt_get_value_ptr,
  e_txt_remove_value,
  e_txt_set_value,
  // Stays last, so that its value (28 now) is the size of both arrays.
  entry_count,
};

// Too many names fail to compile, but too few do not: the slots left over at the end become null
// pointers, which would then be handed to the symbol search. Add the enumerator and the name
// together.
constexpr std::array<const char*, entry_count> entry_names = {
    "DNSServiceAddRecord",       "DNSServiceBrowse",
    "DNSServiceConstructFullName", "DNSServiceCreateConnection",
    "DNSServiceEnumerateDomains", "DNSServiceGetAddrInfo",
    "DNSServiceGetProperty",     "DNSServiceNATPortMappingCreate",
    "DNSServiceProcessResult",   "DNSServiceQueryRecord",
    "DNSServiceReconfirmRecord", "DNSServiceRefDeallocate",
    "DNSServiceRefSockFD",       "DNSServiceRegister",
    "DNSServiceRegisterRecord",  "DNSServiceRemoveRecord",
    "DNSServiceResolve",         "DNSServiceUpdateRecord",
    "TXTRecordContainsKey",      "TXTRecordCreate",
    "TXTRecordDeallocate",       "TXTRecordGetBytesPtr",
    "TXTRecordGetCount",         "TXTRecordGetItemAtIndex",
    "TXTRecordGetLength",        "TXTRecordGetValuePtr",
    "TXTRecordRemoveValue",      "TXTRecordSetValue",
};

// Constant-initialised, so usable from any static initialiser.
constinit std::array<void*, entry_count> entry_cache{};
// Counts searches in the module, not forwarded calls: a call served from entry_cache leaves it as
// it was.
constinit std::uint64_t lookups = 0;

// Gives the address for one entry, or null when there is no module or the module lacks the name.
// The forwarding functions reach the library through here, so the rule about a closed module is
// kept in one place.
void* resolve(entry e) noexcept {
  // Asked before the cache is read, on repeat calls too, because the handle turns null at exit
  // while cached addresses would still look valid. The first call is also what opens the library.
  void* handle = detail::library_handle();
  if (handle == nullptr) {
    // Also after the module was closed at exit: the cached address would point into it.
    entry_cache[e] = nullptr;
    // Returns before the counter, so calls made without a library are not counted as look-ups.
    return nullptr;
  }
  // Null doubles as "not looked up yet", so no separate flag is needed.
  if (entry_cache[e] != nullptr) return entry_cache[e];
  // Counted before the result is known. Three calls to an entry point the module has add 1 in
  // total; three calls to one it lacks add 3.
  ++lookups;
  // A null result is stored too, so an absent entry point is looked up again next time.
  entry_cache[e] = detail::library_symbol(handle, entry_names[e]);
  // Read back from the slot, so the first call and later ones return the same pointer.
  return entry_cache[e];
}

// The library's function as a pointer of the forwarding function's own type (the two have
// the same parameters), or null.
template <typename Fn>
Fn* lookup(entry e) noexcept {
  // The cast checks nothing: the parameters declared for the forwarding function must agree with
  // the library's own, or the call passes its arguments wrongly. A null address stays null, which
  // the callers test for.
  return reinterpret_cast<Fn*>(resolve(e));
}

}  // namespace

namespace detail {
// Reads the counter only; it neither opens the library nor looks anything up.
std::uint64_t lookup_count() noexcept { return lookups; }
}  // namespace detail

DNSServiceErrorType DNSServiceAddRecord(DNSServiceRef ref, DNSRecordRef* record, DNSServiceFlags flags,
                                        std::uint16_t rrtype, std::uint16_t rdlength, const void* rdata,
                                        std::uint32_t ttl) {
  // Here decltype takes just the type of this forwarding function, with no call to it, so there is
  // no recursion. It needs the name to have a single declaration; an overload would make the type
  // ambiguous.
  auto* f = lookup<decltype(DNSServiceAddRecord)>(e_add_record);
  // One error code covers both a missing library and a library without this function. Nothing is
  // written to *record then, so check the result before using it.
  return f ? f(ref, record, flags, rrtype, rdlength, rdata, ttl) : service_not_running;
}

DNSServiceErrorType DNSServiceBrowse(DNSServiceRef* ref, DNSServiceFlags flags, std::uint32_t interface_index,
                                     const char* regtype, const char* domain, DNSServiceBrowseReply reply,
                                     void* context) {
  auto* f = lookup<decltype(DNSServiceBrowse)>(e_browse);
  // When nothing is forwarded, *ref is not set and reply will not be called, so a caller waiting
  // for a reply must look at the returned error first.
  return f ? f(ref, flags, interface_index, regtype, domain, reply, context) : service_not_running;
}

DNSServiceErrorType DNSServiceConstructFullName(char* full_name, const char* service, const char* regtype,
                                                const char* domain) {
  auto* f = lookup<decltype(DNSServiceConstructFullName)>(e_construct_full_name);
  // On the fallback path full_name is not even terminated; its content may be read only after a
  // result without error.
  return f ? f(full_name, service, regtype, domain) : service_not_running;
}

DNSServiceErrorType DNSServiceCreateConnection(DNSServiceRef* ref) {
  auto* f = lookup<decltype(DNSServiceCreateConnection)>(e_create_connection);
  // The connection handle in *ref has a value from the library only if the call was forwarded.
  return f ? f(ref) : service_not_running;
}

DNSServiceErrorType DNSServiceEnumerateDomains(DNSServiceRef* ref, DNSServiceFlags flags,
                                               std::uint32_t interface_index, DNSServiceDomainEnumReply reply,
                                               void* context) {
  auto* f = lookup<decltype(DNSServiceEnumerateDomains)>(e_enumerate_domains);
  return f ? f(ref, flags, interface_index, reply, context) : service_not_running;
}

DNSServiceErrorType DNSServiceGetAddrInfo(DNSServiceRef* ref, DNSServiceFlags flags, std::uint32_t interface_index,
                                          DNSServiceProtocol protocol, const char* host_name,
                                          DNSServiceGetAddrInfoReply reply, void* context) {
  auto* f = lookup<decltype(DNSServiceGetAddrInfo)>(e_get_addr_info);
  // The error is returned directly and not delivered through reply, so context stays entirely with
  // the caller in that case.
  return f ? f(ref, flags, interface_index, protocol, host_name, reply, context) : service_not_running;
}

DNSServiceErrorType DNSServiceGetProperty(const char* property, void* result, std::uint32_t* size) {
  auto* f = lookup<decltype(DNSServiceGetProperty)>(e_get_property);
  // Neither result nor *size is changed without the function, so a size set beforehand is no proof
  // of an answer.
  return f ? f(property, result, size) : service_not_running;
}

DNSServiceErrorType DNSServiceNATPortMappingCreate(DNSServiceRef* ref, DNSServiceFlags flags,
                                                   std::uint32_t interface_index, DNSServiceProtocol protocol,
                                                   std::uint16_t internal_port, std::uint16_t external_port,
                                                   std::uint32_t ttl, DNSServiceNATPortMappingReply reply,
                                                   void* context) {
  auto* f = lookup<decltype(DNSServiceNATPortMappingCreate)>(e_nat_port_mapping_create);
  // Both ports go through as given, with no byte swapping here.
  return f ? f(ref, flags, interface_index, protocol, internal_port, external_port, ttl, reply, context)
           : service_not_running;
}

DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef ref) {
  auto* f = lookup<decltype(DNSServiceProcessResult)>(e_process_result);
  // The library runs the reply functions from inside this call, on the calling thread, so they may
  // run before it returns.
  return f ? f(ref) : service_not_running;
}

DNSServiceErrorType DNSServiceQueryRecord(DNSServiceRef* ref, DNSServiceFlags flags, std::uint32_t interface_index,
                                          const char* full_name, std::uint16_t rrtype, std::uint16_t rrclass,
                                          DNSServiceQueryRecordReply reply, void* context) {
  auto* f = lookup<decltype(DNSServiceQueryRecord)>(e_query_record);
  return f ? f(ref, flags, interface_index, full_name, rrtype, rrclass, reply, context) : service_not_running;
}

DNSServiceErrorType DNSServiceReconfirmRecord(DNSServiceFlags flags, std::uint32_t interface_index,
                                              const char* full_name, std::uint16_t rrtype, std::uint16_t rrclass,
                                              std::uint16_t rdlength, const void* rdata) {
  auto* f = lookup<decltype(DNSServiceReconfirmRecord)>(e_reconfirm_record);
  return f ? f(flags, interface_index, full_name, rrtype, rrclass, rdlength, rdata) : service_not_running;
}

void DNSServiceRefDeallocate(DNSServiceRef ref) {
  // Does nothing once the library is closed, so objects destroyed late in the exit can still
  // release their refs through here.
  if (auto* f = lookup<decltype(DNSServiceRefDeallocate)>(e_ref_deallocate)) f(ref);
}

int DNSServiceRefSockFD(DNSServiceRef ref) {
  auto* f = lookup<decltype(DNSServiceRefSockFD)>(e_ref_sock_fd);
  // The fallback is -1 because 0 is a valid descriptor; test for a negative value before polling
  // it.
  return f ? f(ref) : -1;
}

DNSServiceErrorType DNSServiceRegister(DNSServiceRef* ref, DNSServiceFlags flags, std::uint32_t interface_index,
                                       const char* name, const char* regtype, const char* domain, const char* host,
                                       std::uint16_t port, std::uint16_t txt_length, const void* txt_record,
                                       DNSServiceRegisterReply reply, void* context) {
  auto* f = lookup<decltype(DNSServiceRegister)>(e_register);
  // The port is not converted: the library expects it in network byte order, so port 80 must
  // arrive here already passed through htons.
  return f ? f(ref, flags, interface_index, name, regtype, domain, host, port, txt_length, txt_record, reply,
               context)
           : service_not_running;
}

DNSServiceErrorType DNSServiceRegisterRecord(DNSServiceRef ref, DNSRecordRef* record, DNSServiceFlags flags,
                                             std::uint32_t interface_index, const char* full_name,
                                             std::uint16_t rrtype, std::uint16_t rrclass, std::uint16_t rdlength,
                                             const void* rdata, std::uint32_t ttl,
                                             DNSServiceRegisterRecordReply reply, void* context) {
  auto* f = lookup<decltype(DNSServiceRegisterRecord)>(e_register_record);
  // Success here means only that the request was accepted; the outcome of the registration comes
  // later through reply.
  return f ? f(ref, record, flags, interface_index, full_name, rrtype, rrclass, rdlength, rdata, ttl, reply, context)
           : service_not_running;
}

DNSServiceErrorType DNSServiceRemoveRecord(DNSServiceRef ref, DNSRecordRef record, DNSServiceFlags flags) {
  auto* f = lookup<decltype(DNSServiceRemoveRecord)>(e_remove_record);
  // With no library the record handle is left alone and the error tells the caller that no removal
  // was requested.
  return f ? f(ref, record, flags) : service_not_running;
}

DNSServiceErrorType DNSServiceResolve(DNSServiceRef* ref, DNSServiceFlags flags, std::uint32_t interface_index,
                                      const char* name, const char* regtype, const char* domain,
                                      DNSServiceResolveReply reply, void* context) {
  auto* f = lookup<decltype(DNSServiceResolve)>(e_resolve);
  return f ? f(ref, flags, interface_index, name, regtype, domain, reply, context) : service_not_running;
}

DNSServiceErrorType DNSServiceUpdateRecord(DNSServiceRef ref, DNSRecordRef record, DNSServiceFlags flags,
                                           std::uint16_t rdlength, const void* rdata, std::uint32_t ttl) {
  auto* f = lookup<decltype(DNSServiceUpdateRecord)>(e_update_record);
  return f ? f(ref, record, flags, rdlength, rdata, ttl) : service_not_running;
}

int TXTRecordContainsKey(std::uint16_t txt_length, const void* txt_record, const char* key) {
  auto* f = lookup<decltype(TXTRecordContainsKey)>(e_txt_contains_key);
  // The fallback 0 equals the answer for an absent key, so the two cases cannot be told apart from
  // this result.
  return f ? f(txt_length, txt_record, key) : 0;
}

void TXTRecordCreate(TXTRecordRef* txt, std::uint16_t buffer_length, void* buffer) {
  // There is no result to report a missing library, and *txt then keeps whatever it held. A later
  // TXTRecordSetValue shows it by returning service_not_running.
  if (auto* f = lookup<decltype(TXTRecordCreate)>(e_txt_create)) f(txt, buffer_length, buffer);
}

void TXTRecordDeallocate(TXTRecordRef* txt) {
  if (auto* f = lookup<decltype(TXTRecordDeallocate)>(e_txt_deallocate)) f(txt);
}

const void* TXTRecordGetBytesPtr(const TXTRecordRef* txt) {
  auto* f = lookup<decltype(TXTRecordGetBytesPtr)>(e_txt_get_bytes_ptr);
  // Without the library this null goes with the 0 from TXTRecordGetLength, so the pair reads as an
  // empty record and *txt is not examined.
  return f ? f(txt) : nullptr;
}

std::uint16_t TXTRecordGetCount(std::uint16_t txt_length, const void* txt_record) {
  auto* f = lookup<decltype(TXTRecordGetCount)>(e_txt_get_count);
  // A count of 0 makes a loop over TXTRecordGetItemAtIndex end before its first step.
  return f ? f(txt_length, txt_record) : 0;
}

DNSServiceErrorType TXTRecordGetItemAtIndex(std::uint16_t txt_length, const void* txt_record,
                                            std::uint16_t item_index, std::uint16_t key_buffer_length, char* key,
                                            std::uint8_t* value_length, const void** value) {
  auto* f = lookup<decltype(TXTRecordGetItemAtIndex)>(e_txt_get_item_at_index);
  // Key, *value_length and *value are filled in by the library alone, so they mean nothing after
  // service_not_running.
  return f ? f(txt_length, txt_record, item_index, key_buffer_length, key, value_length, value) : service_not_running;
}

std::uint16_t TXTRecordGetLength(const TXTRecordRef* txt) {
  auto* f = lookup<decltype(TXTRecordGetLength)>(e_txt_get_length);
  return f ? f(txt) : 0;
}

const void* TXTRecordGetValuePtr(std::uint16_t txt_length, const void* txt_record, const char* key,
                                 std::uint8_t* value_length) {
  auto* f = lookup<decltype(TXTRecordGetValuePtr)>(e_txt_get_value_ptr);
  // The fallback leaves *value_length unset; test the pointer before reading the length.
  return f ? f(txt_length, txt_record, key, value_length) : nullptr;
}

DNSServiceErrorType TXTRecordRemoveValue(TXTRecordRef* txt, const char* key) {
  auto* f = lookup<decltype(TXTRecordRemoveValue)>(e_txt_remove_value);
  return f ? f(txt, key) : service_not_running;
}

DNSServiceErrorType TXTRecordSetValue(TXTRecordRef* txt, const char* key, std::uint8_t value_size,
                                      const void* value) {
  auto* f = lookup<decltype(TXTRecordSetValue)>(e_txt_set_value);
  // The size is a single byte, so a value longer than 255 bytes must be refused by the caller
  // before it is narrowed to this parameter.
  return f ? f(txt, key, value_size, value) : service_not_running;
}

}  // namespace dns::dnssd
