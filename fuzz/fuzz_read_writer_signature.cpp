/*
 * Reads hostile bytes as a writer signature and traps unless any accepted one is of kind "write"
 * or "migration". Full writer-version verification then runs on the same bytes against a fixed
 * version, context and 32-byte key. It uses the signer version that was read, or 1 when nothing
 * was read, and the verdict is discarded.
 */
#include <cstddef>
#include <cstdint>

#include "e2ee/version_signature.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corv::e2ee::ByteView in(data, size);
  auto info = corv::e2ee::ReadWriterSignature(in);
  if (info && info->Kind != "write" && info->Kind != "migration") __builtin_trap();
  corv::e2ee::SignedVersion v{"tnt_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                              "sec_ssssssssssssssssssssssssssssssss",
                              7,
                              "password",
                              {1, 2, 3}};
  corv::e2ee::AgentWriteContext ctx{"tgt_tttttttttttttttttttttttttttttttt",
                                    "idn_iiiiiiiiiiiiiiiiiiiiiiiiiiiiiiii",
                                    "am_mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm"};
  static const std::uint8_t key[32] = {9};
  (void)corv::e2ee::VerifyWriterVersion(corv::e2ee::ByteView(key, sizeof key), in,
                                        info ? info->SignerVersion : 1, v, ctx);
  return 0;
}
