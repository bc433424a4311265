// libcups, loaded on first use. Most helper tasks never talk to cupsd through libcups (the
// printer lookup asks it with its own requests, cups_queues.cpp), yet linking libcups makes
// every start load it and the thirty libraries behind it (GnuTLS, Kerberos, Avahi, D-Bus ...),
// which is most of a helper's start. So the program does not link it: each libcups function
// the helper calls is defined here under its own name and forwards to the function of that
// name in libcups.so.2, opened by the first call. A program that links libcups itself as
// well (the tests) gets the same functions either way.
//
// Without libcups a task that needs it cannot do anything useful: the first call writes one
// line on standard error and ends the process with the internal error's exit byte.

#include <cups/cups.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>

#include "lazy_library.h"
#include "scheduler_link.h"

namespace {

constexpr const char* library_name = "libcups.so.2";

olvane::lazy_library cups_library(library_name);

// The function `name` of libcups, looked up once per call site.
template <class F>
F resolve(const char* name) {
  return cups_library.function<F>(name);
}

}  // namespace

// Each definition checks its signature against the declaration in the libcups headers.
#define OLVANE_CUPS_FORWARD(result, name, parameters, arguments)                 \
  extern "C" result name parameters {                                            \
    static const auto target = resolve<decltype(&::name)>(#name);                \
    return target arguments;                                                     \
  }

OLVANE_CUPS_FORWARD(ipp_t*, ippNewRequest, (ipp_op_t op), (op))
OLVANE_CUPS_FORWARD(void, ippDelete, (ipp_t * ipp), (ipp))
OLVANE_CUPS_FORWARD(ipp_attribute_t*, ippAddString,
                    (ipp_t * ipp, ipp_tag_t group, ipp_tag_t value_tag, const char* name, const char* language,
                     const char* value),
                    (ipp, group, value_tag, name, language, value))
OLVANE_CUPS_FORWARD(ipp_attribute_t*, ippAddStrings,
                    (ipp_t * ipp, ipp_tag_t group, ipp_tag_t value_tag, const char* name, int num_values,
                     const char* language, const char* const* values),
                    (ipp, group, value_tag, name, num_values, language, values))
OLVANE_CUPS_FORWARD(ipp_attribute_t*, ippAddInteger,
                    (ipp_t * ipp, ipp_tag_t group, ipp_tag_t value_tag, const char* name, int value),
                    (ipp, group, value_tag, name, value))
OLVANE_CUPS_FORWARD(ipp_attribute_t*, ippAddBoolean, (ipp_t * ipp, ipp_tag_t group, const char* name, char value),
                    (ipp, group, name, value))
OLVANE_CUPS_FORWARD(ipp_attribute_t*, ippAddRange,
                    (ipp_t * ipp, ipp_tag_t group, const char* name, int lower, int upper),
                    (ipp, group, name, lower, upper))
OLVANE_CUPS_FORWARD(ipp_attribute_t*, ippFindAttribute, (ipp_t * ipp, const char* name, ipp_tag_t value_tag),
                    (ipp, name, value_tag))
OLVANE_CUPS_FORWARD(ipp_attribute_t*, ippFirstAttribute, (ipp_t * ipp), (ipp))
OLVANE_CUPS_FORWARD(ipp_attribute_t*, ippNextAttribute, (ipp_t * ipp), (ipp))
OLVANE_CUPS_FORWARD(const char*, ippGetName, (ipp_attribute_t * attr), (attr))
OLVANE_CUPS_FORWARD(int, ippGetCount, (ipp_attribute_t * attr), (attr))
OLVANE_CUPS_FORWARD(ipp_tag_t, ippGetGroupTag, (ipp_attribute_t * attr), (attr))
OLVANE_CUPS_FORWARD(ipp_tag_t, ippGetValueTag, (ipp_attribute_t * attr), (attr))
OLVANE_CUPS_FORWARD(int, ippGetInteger, (ipp_attribute_t * attr, int element), (attr, element))
OLVANE_CUPS_FORWARD(int, ippGetBoolean, (ipp_attribute_t * attr, int element), (attr, element))
OLVANE_CUPS_FORWARD(int, ippGetRange, (ipp_attribute_t * attr, int element, int* upper), (attr, element, upper))
OLVANE_CUPS_FORWARD(const char*, ippGetString, (ipp_attribute_t * attr, int element, const char** language),
                    (attr, element, language))
OLVANE_CUPS_FORWARD(const char*, ippErrorString, (ipp_status_t error), (error))
OLVANE_CUPS_FORWARD(int, ippPort, (void), ())
OLVANE_CUPS_FORWARD(ipp_t*, cupsDoRequest, (http_t * http, ipp_t* request, const char* resource),
                    (http, request, resource))
OLVANE_CUPS_FORWARD(ipp_t*, cupsDoFileRequest,
                    (http_t * http, ipp_t* request, const char* resource, const char* filename),
                    (http, request, resource, filename))
OLVANE_CUPS_FORWARD(http_status_t, cupsSendRequest,
                    (http_t * http, ipp_t* request, const char* resource, size_t length),
                    (http, request, resource, length))
OLVANE_CUPS_FORWARD(http_status_t, cupsWriteRequestData, (http_t * http, const char* buffer, size_t length),
                    (http, buffer, length))
OLVANE_CUPS_FORWARD(ipp_t*, cupsGetResponse, (http_t * http, const char* resource), (http, resource))
OLVANE_CUPS_FORWARD(ipp_status_t, cupsLastError, (void), ())
OLVANE_CUPS_FORWARD(const char*, cupsLastErrorString, (void), ())
OLVANE_CUPS_FORWARD(const char*, cupsServer, (void), ())
OLVANE_CUPS_FORWARD(const char*, cupsUser, (void), ())
OLVANE_CUPS_FORWARD(http_encryption_t, cupsEncryption, (void), ())
OLVANE_CUPS_FORWARD(http_t*, httpConnect2,
                    (const char* host, int port, http_addrlist_t* addrlist, int family, http_encryption_t encryption,
                     int blocking, int msec, int* cancel),
                    (host, port, addrlist, family, encryption, blocking, msec, cancel))
OLVANE_CUPS_FORWARD(void, httpClose, (http_t * http), (http))
OLVANE_CUPS_FORWARD(void, httpSetTimeout, (http_t * http, double timeout, http_timeout_cb_t cb, void* user_data),
                    (http, timeout, cb, user_data))
OLVANE_CUPS_FORWARD(http_uri_status_t, httpAssembleURI,
                    (http_uri_coding_t encoding, char* uri, int urilen, const char* scheme, const char* username,
                     const char* host, int port, const char* resource),
                    (encoding, uri, urilen, scheme, username, host, port, resource))

#undef OLVANE_CUPS_FORWARD

// The formatting form takes a variable argument list, which cannot be passed on: the resource
// is formatted here and handed to the plain form, which is what the formatting form does.
extern "C" http_uri_status_t httpAssembleURIf(http_uri_coding_t encoding, char* uri, int urilen, const char* scheme,
                                              const char* username, const char* host, int port,
                                              const char* resourcef, ...) {
  if (uri == nullptr || urilen < 1 || resourcef == nullptr) {
    if (uri != nullptr && urilen > 0) *uri = '\0';
    return HTTP_URI_STATUS_BAD_ARGUMENTS;
  }
  char resource[1024];
  va_list arguments;
  va_start(arguments, resourcef);
  const int written = std::vsnprintf(resource, sizeof resource, resourcef, arguments);
  va_end(arguments);
  if (written < 0 || static_cast<std::size_t>(written) >= sizeof resource) {
    *uri = '\0';
    return HTTP_URI_STATUS_OVERFLOW;
  }
  return httpAssembleURI(encoding, uri, urilen, scheme, username, host, port, resource);
}

namespace olvane::cups {

// A helper started ahead of its task loads libcups while it waits, so that a print task does
// not pay for it after its arguments came; unless the scheduler is on this machine, where the
// job tasks ask it without libcups (scheduler_link.h), and only the user's name, which every
// request carries, is read ahead. Quietly: a missing library is reported by the first call
// that needs it, as without this.
void load_ahead() {
  if (!is_local(scheduler()))
    (void)::dlopen(library_name, RTLD_NOW | RTLD_LOCAL);
  else
    (void)own_user_name();
}

}  // namespace olvane::cups
