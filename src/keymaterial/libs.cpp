#include "keymaterial/libs.h"

#include <mutex>
#include <optional>

#include "base/shared_library.h"

namespace corv::keymaterial::detail {

base::Result<const RnpApi*> rnp() {
  static std::once_flag once;
  static RnpApi api{};
  static std::optional<base::Error> failure;
  std::call_once(once, [] {
    auto lib = base::SharedLibrary::open(CORV_RNP_SONAME, "OpenPGP");
    if (!lib) {
      failure = lib.error();
      return;
    }
#define CORV_RNP_LOAD(name)                        \
  if (auto st = lib->bind(#name, api.name); !st) { \
    failure = st.error();                          \
    return;                                        \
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
    auto lib = base::SharedLibrary::open(CORV_BOTAN_SONAME, "Botan");
    if (!lib) {
      failure = lib.error();
      return;
    }
    if (auto st = lib->bind("botan_pwdhash", fn); !st) failure = st.error();
  });
  if (failure) return std::unexpected(*failure);
  return fn;
}

}  // namespace corv::keymaterial::detail
