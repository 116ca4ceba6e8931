#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "e2ee/creation.h"

// What parses is a valid capability whose rebuilt transcript is exactly the
// bytes between the header and the signature.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corv::e2ee::ByteView in(data, size);
  auto c = corv::e2ee::ParseCreateCapability(in);
  if (!c) return 0;
  const auto t = c->Transcript();
  if (!c->valid(true) || t.size() + 5 + 64 != size || !std::equal(t.begin(), t.end(), data + 5)) {
    __builtin_trap();
  }
  return 0;
}
