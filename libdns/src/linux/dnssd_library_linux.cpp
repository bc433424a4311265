// The DNS-SD client library as a shared object opened with dlopen.

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "../dnssd_library.h"
#include "libdns/dnssd.h"

namespace dns::dnssd::detail {

namespace {

class module {
public:
  // The bare file name leaves the search to the dynamic loader (LD_LIBRARY_PATH, the cache,
  // the default folders). Local binding keeps the library's symbols out of the program's.
  // Closing never unmaps it: whether it could depends on the compiler that built it (GCC's
  // unique symbols pin a library, clang's build has none), and unmapping it at exit would
  // take libdbus along, leaving its process-wide state behind as leaks.
  // An installed program also looks in lib/olvane beside its own bin folder, where the
  // library is installed out of every other program's way.
  module() noexcept : handle_(::dlopen(library_file_name, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {
    if (handle_ == nullptr) {
      const std::string beside = installed_path();
      if (!beside.empty()) handle_ = ::dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    }
  }
  // Emptied first, so that a forwarding call made later in the exit sees no library and
  // drops the entry pointers it cached into the closed module.
  ~module() {
    if (void* handle = std::exchange(handle_, nullptr)) ::dlclose(handle);
  }
  module(const module&) = delete;
  module& operator=(const module&) = delete;

  void* handle() const noexcept { return handle_; }

private:
  // "<folder of the program>/../lib/olvane/" and the file name; empty when the program's path
  // cannot be read.
  static std::string installed_path() {
    char self[PATH_MAX] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    std::string path(self, static_cast<std::size_t>(n));
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    path.resize(slash);
    return path + "/../lib/olvane/" + library_file_name;
  }

  void* handle_;
};

module& the_module() noexcept {
  static module one;
  return one;
}

// Opened on first use, not at start: a helper child that never browses would otherwise load
// the library and the bus client behind it at every exec.

}  // namespace

void* library_handle() noexcept { return the_module().handle(); }

void* library_symbol(void* handle, const char* name) noexcept { return ::dlsym(handle, name); }

}  // namespace dns::dnssd::detail
