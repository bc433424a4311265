#pragma once
// What a binder knows of the site it serves: the identifier and name that four11 reports, the
// site's URL and the server's version. Every binder getter receives the binder's record; the
// binder itself never fills it.

#include <string>

#include "kavrone/uri.h"
#include "libolvane/version.h"

namespace olvane {

struct site {
  std::string id;
  std::string name;
  kavrone::uri url;
  olvane::version version;
};

}  // namespace olvane
