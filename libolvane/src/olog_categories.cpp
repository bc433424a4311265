#include "libolvane/log_categories.h"

namespace olvane::log::categories {

using kavrone::log::declare_category;
using kavrone::log::marker;

marker& libolvane = declare_category(marker::root(), "libolvane");
marker& object = declare_category(libolvane, "object");
marker& change_events = declare_category(libolvane, "change_events");
marker& configuration = declare_category(libolvane, "configuration");
marker& host = declare_category(libolvane, "host");
marker& service = declare_category(libolvane, "service");

}  // namespace olvane::log::categories
