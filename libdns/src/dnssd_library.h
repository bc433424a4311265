#pragma once
// The platform side of the DNS-SD binding (dnssd.cpp): the one module handle of the client
// library, opened while statics initialise and closed at exit, and the look-up of one entry
// point in it. Also what the binding's tests observe.

#include <cstdint>

namespace dns::dnssd::detail {

// Null when the library was not found, and again once the process has begun to exit.
void* library_handle() noexcept;
// The entry point's address in the module, or null.
void* library_symbol(void* handle, const char* name) noexcept;

// How many entry-point look-ups the binding has made since the process started.
std::uint64_t lookup_count() noexcept;

}  // namespace dns::dnssd::detail
