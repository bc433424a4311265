#include "markers.h"

namespace server::markers {

using kavrone::log::declare_category;
using kavrone::log::marker;

// One translation unit, parents before children: static initialisation runs these in order.
marker& server = declare_category(marker::root(), "server");
marker& agent = declare_category(server, "agent");
marker& configuration = declare_category(server, "configuration");
marker& daemon = declare_category(server, "daemon");
marker& database = declare_category(server, "database");
marker& discovery = declare_category(server, "discovery");
marker& executor = declare_category(server, "executor");
marker& garbage = declare_category(server, "garbage");
marker& helper = declare_category(server, "helper");
marker& legacy = declare_category(server, "legacy");
marker& master = declare_category(server, "master");
marker& master_test = declare_category(master, "test");
marker& print = declare_category(server, "print");
marker& rendezvous = declare_category(server, "rendezvous");
marker& repeater = declare_category(server, "repeater");
marker& repeater_disconnect = declare_category(repeater, "disconnect");
marker& sync = declare_category(server, "sync");
marker& sync_data = declare_category(sync, "data");
marker& sync_scopes = declare_category(sync, "scopes");
marker& sync_session = declare_category(sync, "session");
marker& sync_tokens = declare_category(sync, "tokens");
marker& sync_transitions = declare_category(sync, "transitions");
marker& sync_update = declare_category(sync, "update");
marker& tag_manager = declare_category(server, "tag_manager");
marker& tags = declare_category(server, "tags");
marker& wab = declare_category(server, "wab");
marker& webserver = declare_category(server, "webserver");

}  // namespace server::markers
