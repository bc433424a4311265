// The machine's DNS domain on Linux: the part of its fully qualified name after the first dot.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <string>

#include "../kuser_internal.h"

namespace kavrone::detail {

namespace {

struct addrinfo_deleter {
  void operator()(addrinfo* info) const noexcept { ::freeaddrinfo(info); }
};

std::string domain_of(std::string fqdn) {
  while (!fqdn.empty() && fqdn.back() == '.') fqdn.pop_back();
  const auto dot = fqdn.find('.');
  return dot == std::string::npos ? std::string() : fqdn.substr(dot + 1);
}

}  // namespace

int query_dns_domain(std::string& domain) {
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return errno;
  const std::string name(host);
  // A host name set as a full name needs no look-up (and no name server to answer it).
  if (name.find('.') != std::string::npos) {
    domain = domain_of(name);
    return 0;
  }
  // Otherwise the canonical name, as /etc/hosts or the resolver gives it. A name nobody
  // knows is a machine outside any domain, not a failure.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* raw = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &raw) != 0 || raw == nullptr) {
    domain.clear();
    return 0;
  }
  const std::unique_ptr<addrinfo, addrinfo_deleter> info(raw);
  domain = info->ai_canonname ? domain_of(info->ai_canonname) : std::string();
  return 0;
}

}  // namespace kavrone::detail
