/*
 * Parses hostile bytes as a created-chain signature and traps when an accepted one breaks the
 * checked links. ReadWriterSignature must also accept the same bytes with the same signer version.
 * Then, whatever the parse gave, created-version verification runs on the input with fixed fields,
 * the parsed context or an empty one, a fixed 32-byte key and key version 3. Its verdict is
 * discarded, so only crashes count.
 */
#include <cstddef>
#include <cstdint>

#include "e2ee/created_chain.h"
#include "e2ee/version_signature.h"

// What parses carries a valid context, a capability and an assignment that
// parse and link, and reads as a "write" by the capability's key version.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace e2ee = corv::e2ee;
  e2ee::ByteView in(data, size);
  auto s = e2ee::ParseCreatedSignature(in);
  if (s) {
    auto info = e2ee::ReadWriterSignature(in);
    if (!s->Context.valid() || s->Signature.size() != 64 ||
        !e2ee::ParseCreateCapability(s->Certificate) || !e2ee::ParseCreatedGrant(s->Assignment) ||
        !e2ee::linkGrantToCapability(s->Certificate, s->Capability, s->Grant) ||
        s->Grant.TargetID != s->Context.TargetID ||
        s->IssuerVersion != s->Capability.TenantKeyVersion || !info ||
        info->SignerVersion != s->IssuerVersion) {
      __builtin_trap();
    }
  }
  e2ee::AgentVersionFields f{"tnt_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                             "sec_ssssssssssssssssssssssssssssssss",
                             "password",
                             1,
                             e2ee::Bytes(32, 0xab),
                             s ? s->Context : e2ee::AgentWriteContext{}};
  static const std::uint8_t key[32] = {9};
  (void)e2ee::VerifyCreatedVersion(e2ee::ByteView(key, sizeof key), in, 3, f);
  return 0;
}
