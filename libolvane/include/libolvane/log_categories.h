#pragma once
// The object library's log categories, under "libolvane"; each starts switched off
// (--log-markers libolvane.object switches one on).

#include "kavrone/log.h"

namespace olvane::log::categories {

// "libolvane", the top of the library's tree.
extern kavrone::log::marker& libolvane;
// Object base, class set-up and typed access.
extern kavrone::log::marker& object;
// Table listeners and the change-event demultiplexer.
extern kavrone::log::marker& change_events;
// The machine description a host stores.
extern kavrone::log::marker& configuration;
// Host look-ups and the duplicate clean-up.
extern kavrone::log::marker& host;
// The service table's tidying.
extern kavrone::log::marker& service;
// The application object: getters, logins, object requests.
extern kavrone::log::marker& application;
// The application's view of its connection (disconnects).
extern kavrone::log::marker& application_peer;
// Discovery and connection of the binder.
extern kavrone::log::marker& binder;
// The conductor and its database set-up.
extern kavrone::log::marker& conductor;
// The conductor's client side.
extern kavrone::log::marker& conductor_client;
extern kavrone::log::marker& db_upgrade;
extern kavrone::log::marker& init;
extern kavrone::log::marker& init_metatypes;
extern kavrone::log::marker& print;
// The synchronisation with the master.
extern kavrone::log::marker& sync;
extern kavrone::log::marker& sync_client;
extern kavrone::log::marker& trash;

}  // namespace olvane::log::categories
