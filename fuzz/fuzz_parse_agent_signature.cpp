/*
 * Any agent signature that parses must have a valid context, a 64-byte signature and a certificate
 * that parses as a grant attestation, or the run traps.
 */
#include <cstddef>
#include <cstdint>

#include "e2ee/agent_signature.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto s = corv::e2ee::ParseAgentSignature(corv::e2ee::ByteView(data, size));
  if (s && (!s->Context.valid() || s->Signature.size() != 64 ||
            !corv::e2ee::ParseGrantAttestation(s->Certificate))) {
    __builtin_trap();
  }
  return 0;
}
