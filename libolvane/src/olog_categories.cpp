#include "libolvane/log_categories.h"

namespace olvane::log::categories {

using kavrone::log::declare_category;
using kavrone::log::marker;

marker& libolvane = declare_category(marker::root(), "libolvane");
marker& object = declare_category(libolvane, "object");

}  // namespace olvane::log::categories
