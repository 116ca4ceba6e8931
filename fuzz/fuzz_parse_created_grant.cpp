#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "e2ee/created_chain.h"

// What parses is a valid assignment whose rebuilt transcript is exactly the
// bytes between the header and the signature.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corv::e2ee::ByteView in(data, size);
  auto g = corv::e2ee::ParseCreatedGrant(in);
  if (!g) return 0;
  const auto t = g->Transcript();
  if (!g->valid(true) || t.size() + 5 + 64 != size || !std::equal(t.begin(), t.end(), data + 5)) {
    __builtin_trap();
  }
  return 0;
}
