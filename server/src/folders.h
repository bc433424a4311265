#pragma once
// The server's data folders on Linux: everything lives in "olvane" under the data root
// (kavrone::path::app_data: $STATE_DIRECTORY, else /var/lib), beside the runtime's own files,
// so that --tidy removes them all. A role's folder is "olvane/<group>" with --group.

#include <memory>
#include <string>

#include "kavrone/error.h"
#include "kavrone/path.h"

namespace server::folders {

// "olvane" under `root`.
kavrone::path top(const kavrone::path& root);
// The data folder of a role: top(root), then `group` when it is not empty.
kavrone::path data(const kavrone::path& root, const std::string& group);

// A shared hold on top(root) for as long as the returned handle lives: --tidy refuses while
// any role holds one. Null, after an ERROR line, when the folder is being removed right now
// or the lock file cannot be made.
std::shared_ptr<void> hold(const kavrone::path& root);

// Removes top(root) with everything in it. Refused (invalid_request, after an ERROR line)
// while a role holds the folder; internal_error when the removal fails.
kavrone::error_t tidy(const kavrone::path& root);

}  // namespace server::folders
