#pragma once
// A user name as typed at a login, split into the bare name and the domains to try it in.
//
//   "anna@corp.example"  -> user "anna",  domains {"corp.example"}
//   "CORP\anna"          -> user "anna",  domains {"CORP"}
//   "anna" (no domain)   -> user "anna",  domains {<machine's DNS domain>, "."} or {"."}
//
// "." stands for the local machine.

#include <string>
#include <vector>

namespace kavrone {

class username {
public:
  username() = default;

  // Sets the user name from `name` and appends the domains to try, in order:
  // - a name with "@" is split at its first "@": the text before it is the user, the text
  //   after it the one domain; `domain` is ignored;
  // - otherwise a name with "\" is split at its first "\": the text after it is the user,
  //   the text before it the one domain; `domain` is ignored;
  // - otherwise the whole name is the user, and `domain`, when not empty, the one domain;
  //   with an empty `domain` the machine's DNS domain (when it has one) and then ".".
  // The domain list is not cleared first: call it on a fresh value.
  void assign(const std::string& name, const std::string& domain);

  // The machine's DNS domain ("corp.example" for the host "printsrv.corp.example"), empty
  // when the host name carries none. Asked for once per process, on the first call from any
  // thread; a failed query logs one ERROR and counts as no domain.
  static const std::string& local_domain();

  std::string user_name;
  std::vector<std::string> domains;
};

}  // namespace kavrone
