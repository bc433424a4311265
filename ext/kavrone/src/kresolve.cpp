#include "kavrone/resolve.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <utility>

#include <uv.h>

#include "kavrone/runloop.h"

namespace kavrone::ip {

namespace {

class resolve_category_impl final : public std::error_category {
public:
  const char* name() const noexcept override { return "resolve"; }
  std::string message(int value) const override { return uv_strerror(value); }
};

// One lookup in flight. libuv owns it between uv_getaddrinfo and the callback; the callback
// takes it back. The promise is touched only on the loop thread (start and callback), so its
// plain share count never changes on a worker.
template <typename Result>
struct lookup {
  uv_getaddrinfo_t request{};
  promise<Result> result;
  std::string host;
};

using socket_address_store = std::array<std::uint8_t, 128>;

std::vector<address> collect(const addrinfo* list) {
  std::vector<address> found;
  std::vector<socket_address_store> seen;
  for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
    if (!entry->ai_addr) continue;
    socket_address_store store{};
    std::memcpy(store.data(), entry->ai_addr, std::min<std::size_t>(entry->ai_addrlen, store.size()));
    if (std::find(seen.begin(), seen.end(), store) != seen.end()) continue;
    if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
      found.emplace_back(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr);
    } else if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6)) {
      found.emplace_back(reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr);
    }
    seen.push_back(store);
  }
  return found;
}

template <typename Result>
void settle(promise<Result>& result, int status, Result found) {
  if (result.is_resolved() || result.is_rejected()) return;
  if (status != 0) {
    result.reject(std::error_code(status, resolve_category()));
  } else {
    result.resolve(std::move(found));
  }
}

void on_resolved(uv_getaddrinfo_t* request, int status, addrinfo* list) {
  std::unique_ptr<lookup<std::vector<address>>> job(static_cast<lookup<std::vector<address>>*>(request->data));
  std::vector<address> found;
  if (status == 0) found = collect(list);
  uv_freeaddrinfo(list);
  settle(job->result, status, std::move(found));
}

void on_resolved_named(uv_getaddrinfo_t* request, int status, addrinfo* list) {
  std::unique_ptr<lookup<named_addresses>> job(static_cast<lookup<named_addresses>*>(request->data));
  named_addresses found;
  if (status == 0) {
    found.addresses = collect(list);
    // Only the first entry carries it.
    if (list && list->ai_canonname) found.canonical_name = list->ai_canonname;
  }
  uv_freeaddrinfo(list);
  settle(job->result, status, std::move(found));
}

// Any family, type and protocol: every address the system knows, literal text included.
template <typename Result>
promise<Result> start(const std::string& host, int flags, uv_getaddrinfo_cb done) {
  auto job = std::make_unique<lookup<Result>>();
  job->host = host;
  promise<Result> result = job->result;

  // The lookup takes a C string: a name with a NUL in it would be looked up cut short.
  int status = host.find('\0') == std::string::npos ? 0 : UV_EAI_NONAME;
  if (status == 0) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = flags;
    job->request.data = job.get();
    status = uv_getaddrinfo(uv_default_loop(), &job->request, done, job->host.c_str(), "0", &hints);
    if (status == 0) {
      job.release();  // the callback takes it back
      return result;
    }
  }
  // Refused before any lookup started: still reported later, from the loop, like every
  // other outcome.
  runloop::shared().dispatch([result, status]() mutable { settle(result, status, Result{}); });
  return result;
}

}  // namespace

const std::error_category& resolve_category() noexcept {
  static const resolve_category_impl category;
  return category;
}

promise<std::vector<address>> address::resolve(const std::string& host) {
  return start<std::vector<address>>(host, 0, &on_resolved);
}

promise<named_addresses> resolve_with_canonical_name(const std::string& host) {
  return start<named_addresses>(host, AI_CANONNAME, &on_resolved_named);
}

}  // namespace kavrone::ip
