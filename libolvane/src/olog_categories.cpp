/*
 * Builds the library's tree of log categories: one node under the root marker, with the other
 * categories below it. They are namespace-scope references initialised from top to bottom, so a
 * parent has to stand above its children; a child moved higher would pass on a reference that is
 * not yet bound.
 */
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
marker& application = declare_category(libolvane, "application");
// Hangs below application, so its place in the tree is libolvane, application, peer.
marker& application_peer = declare_category(application, "peer");
marker& binder = declare_category(libolvane, "binder");
marker& conductor = declare_category(libolvane, "conductor");
marker& conductor_client = declare_category(conductor, "client");
marker& db_upgrade = declare_category(libolvane, "db_upgrade");
marker& init = declare_category(libolvane, "init");
marker& init_metatypes = declare_category(init, "metatypes");
marker& print = declare_category(libolvane, "print");
marker& sync = declare_category(libolvane, "sync");
marker& sync_client = declare_category(sync, "client");
marker& trash = declare_category(libolvane, "trash");

}  // namespace olvane::log::categories
