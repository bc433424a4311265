#pragma once
// The platform's answer to "which DNS domain is this machine in", for username.

#include <string>

namespace kavrone::detail {

// 0 with `domain` set (empty when the machine has none), or the errno of the failed query.
int query_dns_domain(std::string& domain);

}  // namespace kavrone::detail
