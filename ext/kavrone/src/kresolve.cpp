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
struct lookup {
  uv_getaddrinfo_t request{};
  promise<std::vector<address>> result;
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

void settle(promise<std::vector<address>>& result, int status, std::vector<address> found) {
  if (result.is_resolved() || result.is_rejected()) return;
  if (status != 0) {
    result.reject(std::error_code(status, resolve_category()));
  } else {
    result.resolve(std::move(found));
  }
}

void on_resolved(uv_getaddrinfo_t* request, int status, addrinfo* list) {
  std::unique_ptr<lookup> job(static_cast<lookup*>(request->data));
  std::vector<address> found;
  if (status == 0) found = collect(list);
  uv_freeaddrinfo(list);
  settle(job->result, status, std::move(found));
}

}  // namespace

const std::error_category& resolve_category() noexcept {
  static const resolve_category_impl category;
  return category;
}

promise<std::vector<address>> address::resolve(const std::string& host) {
  auto job = std::make_unique<lookup>();
  job->host = host;
  promise<std::vector<address>> result = job->result;

  // The lookup takes a C string: a name with a NUL in it would be looked up cut short.
  int status = host.find('\0') == std::string::npos ? 0 : UV_EAI_NONAME;
  if (status == 0) {
    // No flags, any family, type and protocol: every address the system knows, literal
    // text included.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    job->request.data = job.get();
    status = uv_getaddrinfo(uv_default_loop(), &job->request, &on_resolved, job->host.c_str(), "0", &hints);
    if (status == 0) {
      job.release();  // the callback takes it back
      return result;
    }
  }
  // Refused before any lookup started: still reported later, from the loop, like every
  // other outcome.
  runloop::shared().dispatch([result, status]() mutable { settle(result, status, {}); });
  return result;
}

}  // namespace kavrone::ip
