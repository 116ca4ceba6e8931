#include "keymaterial/libs.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string>

namespace corv::keymaterial::detail {
namespace {

template <typename Fn>
Fn symbol(void* handle, const char* name) {
  void* p = dlsym(handle, name);
  Fn fn = nullptr;
  static_assert(sizeof(fn) == sizeof(p));
  std::memcpy(&fn, &p, sizeof(fn));
  return fn;
}

std::string dlError() {
  const char* e = dlerror();
  return e != nullptr ? std::string(e) : std::string("unknown error");
}

}  // namespace

base::Result<const RnpApi*> rnp() {
  static std::once_flag once;
  static RnpApi api{};
  static std::optional<base::Error> failure;
  std::call_once(once, [] {
    void* h = dlopen(CORV_RNP_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      failure = base::Error("loading the OpenPGP library: " + dlError());
      return;
    }
#define CORV_RNP_LOAD(name)                                                            \
  api.name = symbol<decltype(&::name)>(h, #name);                                      \
  if (api.name == nullptr) {                                                           \
    failure = base::Error("loading the OpenPGP library: missing symbol " #name);       \
    return;                                                                            \
  }
    CORV_RNP_FUNCTIONS(CORV_RNP_LOAD)
#undef CORV_RNP_LOAD
  });
  if (failure) return std::unexpected(*failure);
  return &api;
}

base::Result<decltype(&::botan_pwdhash)> botanPwdhash() {
  static std::once_flag once;
  static decltype(&::botan_pwdhash) fn = nullptr;
  static std::optional<base::Error> failure;
  std::call_once(once, [] {
    void* h = dlopen(CORV_BOTAN_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      failure = base::Error("loading the Botan library: " + dlError());
      return;
    }
    fn = symbol<decltype(&::botan_pwdhash)>(h, "botan_pwdhash");
    if (fn == nullptr) failure = base::Error("loading the Botan library: missing symbol botan_pwdhash");
  });
  if (failure) return std::unexpected(*failure);
  return fn;
}

}  // namespace corv::keymaterial::detail
