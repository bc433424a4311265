#pragma once
// The server's log markers, under "server"; every one starts switched off and is switched
// with --log-markers / --unset-log-markers by its dotted path ("server.daemon").

#include <set>
#include <string>
#include <string_view>

#include "kavrone/log.h"

namespace server::markers {

extern kavrone::log::marker& server;
extern kavrone::log::marker& agent;
extern kavrone::log::marker& configuration;
extern kavrone::log::marker& daemon;
extern kavrone::log::marker& database;
extern kavrone::log::marker& discovery;
extern kavrone::log::marker& executor;
extern kavrone::log::marker& garbage;
extern kavrone::log::marker& helper;
extern kavrone::log::marker& legacy;
extern kavrone::log::marker& master;
extern kavrone::log::marker& master_test;
extern kavrone::log::marker& print;
extern kavrone::log::marker& rendezvous;
extern kavrone::log::marker& repeater;
extern kavrone::log::marker& repeater_disconnect;
extern kavrone::log::marker& sync;
extern kavrone::log::marker& sync_data;
extern kavrone::log::marker& sync_scopes;
extern kavrone::log::marker& sync_session;
extern kavrone::log::marker& sync_tokens;
extern kavrone::log::marker& sync_transitions;
extern kavrone::log::marker& sync_update;
extern kavrone::log::marker& tag_manager;
extern kavrone::log::marker& tags;
extern kavrone::log::marker& wab;
extern kavrone::log::marker& webserver;

// The dotted path of every marker that exists now: the server's, the runtime's and the
// libraries', all declared at static initialisation ("" for the root). Taken before the
// command line is parsed, since the parser creates the markers that its lists name.
std::set<std::string> existing_paths();

// Logs one WARNING per path of `list` (a --log-markers or --unset-log-markers value, named by
// `option`) that names none of `known`, with the markers it was likely meant for (those whose
// path ends with it, or equals it but for letter case). Empty items and components are
// dropped as the option drops them; a path is reported once. Returns how many were reported.
std::size_t warn_unknown_paths(const std::string& option, std::string_view list, const std::set<std::string>& known);

}  // namespace server::markers
