#include <cstddef>
#include <cstdint>

#include "e2ee/creation.h"

// A plan has one encoding: what parses encodes back to the input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corv::e2ee::ByteView in(data, size);
  auto p = corv::e2ee::ParseCreatePlan(in);
  if (!p) return 0;
  auto again = corv::e2ee::EncodeCreatePlan(*p);
  if (!p->valid() || !again || !corv::e2ee::equalBytes(*again, in)) __builtin_trap();
  return 0;
}
