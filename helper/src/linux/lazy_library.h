#pragma once
// A system library that the helper does not link but opens on the first call of one of its
// functions (cups_library.cpp, openssl_library.cpp): the tasks that never call it do not pay
// for loading it at their start. A task that calls it cannot do anything useful without it,
// so a library or a function that is missing ends the process: one line on standard error and
// the internal error's exit byte.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "libolvane/helper_status.h"

namespace olvane {

class lazy_library {
public:
  // Constant-initialised: a namespace-scope object costs nothing at the program's start.
  explicit constexpr lazy_library(const char* name) : name_(name) {}
  lazy_library(const lazy_library&) = delete;
  lazy_library& operator=(const lazy_library&) = delete;

  // The library's function `symbol` as a pointer of type F; callers keep it, one look-up per
  // call site. Any thread.
  template <class F>
  F function(const char* symbol) {
    void* found = ::dlsym(handle(), symbol);
    if (found == nullptr) {
      std::fprintf(stderr, "%s has no function %s\n", name_, symbol);
      end();
    }
    return reinterpret_cast<F>(found);
  }

private:
  void* handle() {
    std::call_once(opened_, [this] {
      handle_ = ::dlopen(name_, RTLD_NOW | RTLD_LOCAL);
      if (handle_ == nullptr) {
        const char* why = ::dlerror();
        std::fprintf(stderr, "cannot load %s: %s\n", name_, why ? why : "unknown error");
        end();
      }
    });
    return handle_;
  }

  [[noreturn]] static void end() {
    std::fflush(nullptr);
    std::_Exit(helper_status::exit_byte(kavrone::error_t::internal_error));
  }

  const char* name_;
  std::once_flag opened_;
  void* handle_ = nullptr;
};

}  // namespace olvane
