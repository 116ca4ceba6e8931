#include <cstddef>
#include <cstdint>

#include "e2ee/creation.h"

// An execution record has one encoding: what parses encodes back to the input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corv::e2ee::ByteView in(data, size);
  auto e = corv::e2ee::ParseCreateExecution(in);
  if (!e) return 0;
  auto again = corv::e2ee::EncodeCreateExecution(e->PlanDigest, e->Secrets);
  if (!e->valid() || !again || !corv::e2ee::equalBytes(*again, in)) __builtin_trap();
  return 0;
}
