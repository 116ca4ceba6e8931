/*
 * Wraps dlopen and dlsym: open turns a null handle into an error quoting dlerror's message, and
 * lookup hands bind the raw symbol address, or null.
 */
#include "base/shared_library.h"

#include <dlfcn.h>

namespace corv::base {

Result<SharedLibrary> SharedLibrary::open(const char* soname, std::string_view what) {
  void* h = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* e = ::dlerror();
    return fail("loading the " + std::string(what) +
                " library: " + (e != nullptr ? e : "unknown error"));
  }
  return SharedLibrary(h, what);
}

void* SharedLibrary::lookup(const char* name) const {
  return ::dlsym(handle_, name);
}

}  // namespace corv::base
