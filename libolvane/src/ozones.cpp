/*
 * Takes the public domain from the settings.
 */
#include "libolvane/zones.h"

#include "libolvane/settings.h"

namespace olvane::zones {

// Looked up on each call; nothing is cached here.
std::string public_domain() { return settings::value("OLVANE_PUBLIC_DOMAIN", ""); }

}  // namespace olvane::zones
