// Splitting login names into a user and the domains to try.
#include <string>
#include <system_error>

#include "kavrone/log.h"
#include "kavrone/username.h"
#include "kuser_internal.h"

namespace kavrone {

const std::string& username::local_domain() {
  static const std::string domain = [] {
    std::string found;
    if (const int error = detail::query_dns_domain(found); error != 0) {
      KLOG_ERROR("DNS domain query failed (%: %)", error, std::system_category().message(error));
      return std::string();
    }
    return found;
  }();
  return domain;
}

void username::assign(const std::string& name, const std::string& domain) {
  if (const auto at = name.find('@'); at != std::string::npos) {
    user_name = name.substr(0, at);
    domains.push_back(name.substr(at + 1));
    return;
  }
  if (const auto backslash = name.find('\\'); backslash != std::string::npos) {
    user_name = name.substr(backslash + 1);
    domains.push_back(name.substr(0, backslash));
    return;
  }
  user_name = name;
  if (!domain.empty()) {
    domains.push_back(domain);
    return;
  }
  // A failed domain query still leaves the local machine to try.
  if (const std::string& local = local_domain(); !local.empty()) domains.push_back(local);
  domains.push_back(".");
}

}  // namespace kavrone
