#include <cstddef>
#include <cstdint>

#include "e2ee/agent_signature.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto a = corv::e2ee::ParseGrantAttestation(corv::e2ee::ByteView(data, size));
  // Whatever parses must be valid and re-encode to the bytes it came from.
  if (a) {
    if (!a->valid(true)) __builtin_trap();
    auto t = a->Transcript();
    if (size != 5 + t.size() + 64) __builtin_trap();
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i] != data[5 + i]) __builtin_trap();
    }
  }
  return 0;
}
