#pragma once
// The daemon's command-line options and the checks of their values that the runtime's
// parser leaves to the program. Every accessor returns the same option object on each call;
// all of them are created at static initialisation, so the parser knows them before the
// entry point runs.

#include <cstdint>
#include <string>

#include "kavrone/application.h"
#include "libolvane/role.h"

namespace server::options {

using option = kavrone::application::option;

// Service commands: acted on only as the first argument; registered so that the parser
// accepts them anywhere else.
option& install();
option& remove();
option& restart();
option& start();
option& stop();
option& tidy();

// --port <1-65535>: the role's HTTP port.
option& port();
// --document-root <folder>: the web application from this folder.
option& document_root();
// --no-quick-login: quick logins are refused.
option& no_quick_login();
// --demo: the master keeps its objects in memory; the agent makes demonstration printers.
option& demo();

// What the parsed options hold that no role may start with: an empty text when all is well,
// else the reason for the usage message (a --port that is not a decimal number from 1 to
// 65535, a --group value that is not one folder name, a --port beside --group, a
// --document-root that names no folder, a --log-level or --log-throttle that is not a 32-bit
// decimal number).
std::string check_values();

// A --group value names one folder below the data folder: not empty, not "." or "..", no
// '/' and at most 255 bytes.
bool is_folder_name(const std::string& text);

// The role's port: a free port chosen by the system when --group is set (check_values()
// refuses a --port beside it), else --port, else the role's default.
std::uint16_t port_for(olvane::role role);

// A TCP port nobody listens on now (IPv4, chosen by the system); 0 when none could be had.
std::uint16_t find_free_port();

}  // namespace server::options
