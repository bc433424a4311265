/*
 * Defines the library's log categories as a tree of markers rooted at "librule". Each marker is
 * declared under a parent passed by reference, and other code uses the references to test whether
 * a category is enabled and to log under it.
 */
#include "librule/log_categories.h"

namespace rule::log::categories {

using kavrone::log::declare_category;
using kavrone::log::marker;

// Definitions in one source file are initialized from top to bottom, so a parent must stand above
// its children: `init` before `init_metatypes`, `update` before `update_rules`. Moving a child up
// would bind it to a reference not yet initialized.
marker& librule = declare_category(marker::root(), "librule");
marker& base_constructs = declare_category(librule, "base_constructs");
marker& bitmap_set = declare_category(librule, "bitmap_set");
marker& constructs = declare_category(librule, "constructs");
marker& control = declare_category(librule, "control");
marker& geoloc = declare_category(librule, "geoloc");
marker& init = declare_category(librule, "init");
marker& init_metatypes = declare_category(init, "metatypes");
marker& init_rules = declare_category(init, "rules");
marker& init_services = declare_category(init, "services");
marker& init_tags = declare_category(init, "tags");
marker& init_tagsets = declare_category(init, "tagsets");
marker& link = declare_category(librule, "link");
marker& notify = declare_category(librule, "notify");
marker& performance = declare_category(librule, "performance");
marker& query = declare_category(librule, "query");
marker& regex = declare_category(librule, "regex");
marker& rules = declare_category(librule, "rules");
marker& service = declare_category(librule, "service");
marker& service_verbose = declare_category(service, "verbose");
marker& symbol = declare_category(librule, "symbol");
marker& tags = declare_category(librule, "tags");
marker& update = declare_category(librule, "update");
marker& update_rules = declare_category(update, "rules");

}  // namespace rule::log::categories
