#pragma once
// How the portable file-system code reaches the platform's implementation.
#include <memory>

#include "kavrone/fs.h"

namespace kavrone::detail {

// The platform's file system; fs::instance() makes it once.
std::unique_ptr<fs> make_platform_fs();

}  // namespace kavrone::detail
