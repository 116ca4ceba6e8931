// Libraries opened with dlopen on first use rather than linked, so that the
// commands that never need them do not pay for loading them (and the
// libraries under them) at every start.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corv::base {

class SharedLibrary {
 public:
  // Opens soname with every symbol bound now and none made global. Errors
  // read "loading the <what> library: …".
  static Result<SharedLibrary> open(const char* soname, std::string_view what);

  // Looks name up into fn, a pointer to a function of the library.
  template <typename Fn>
  Status bind(const char* name, Fn& fn) const {
    void* p = lookup(name);
    if (p == nullptr) return fail("loading the " + what_ + " library: missing symbol " + name);
    static_assert(sizeof(fn) == sizeof(p));
    std::memcpy(&fn, &p, sizeof(fn));
    return {};
  }

 private:
  SharedLibrary(void* handle, std::string_view what) : handle_(handle), what_(what) {}
  void* lookup(const char* name) const;

  void* handle_;  // never closed: the functions stay in use until exit
  std::string what_;
};

}  // namespace corv::base
