#pragma once
// How the rule engine writes to the object database: every write is a conductor call that
// the program's application runs once it holds its login token (olvane::application::get).
// The write comes back to every role, this one included, as an ordinary change event.
//
//   rule::detail::with_conductor([record](olvane::conductor& c, const olvane::auth_token& t) {
//     c.create_object(t, record, [](kavrone::error_t, std::uint64_t, std::uint64_t) {});
//   });
//
// Run-loop thread only.

#include "libolvane/application.h"

namespace rule::detail {

// Hands `operation` to the application's getter queue. False (logged at ERROR) when the
// program has no olvane::application, so that nothing can reach the master.
bool with_conductor(olvane::application::getter operation);

// The role of the running program; role::unknown without an application.
olvane::application_type_t application_type();

}  // namespace rule::detail
