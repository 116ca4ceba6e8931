// The cost of opening one Secret and of verifying one Agent-written version,
// next to the cost of the primitives they are built on (one X25519 agreement,
// one Ed25519 verification): the formats should add little beyond those.
#include <benchmark/benchmark.h>

#include <string>

#include "e2ee/aead.h"
#include "e2ee/agent_signature.h"
#include "e2ee/primitives.h"
#include "e2ee/version_signature.h"
#include "e2ee/wrap.h"

namespace e2ee = corv::e2ee;

namespace {

// Builds a 32-byte key whose bytes count up from base, so key(1) is 1, 2, …, 32. Each seed is
// fixed and repeatable, and different bases give different keys.
e2ee::Bytes key(std::uint8_t base) {
  e2ee::Bytes k(32);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(base + i);
  return k;
}

// IDs are a prefix plus 32 characters. The same strings go into the wrap binding, the payload AAD
// and the signed version, so every unwrap, open and verify below sees matching bindings.
const std::string kTenant = "tnt_" + std::string(32, 'a');
const std::string kSecret = "sec_" + std::string(32, 's');
const std::string kAgent = "agt_" + std::string(32, 'b');

// Floor for opening a Secret: one X25519 agreement between a fixed private key and the public key
// derived from key(2).
void BM_X25519(benchmark::State& state) {
  auto priv = key(1);
  auto peer = *e2ee::x25519PublicKey(key(2));
  for (auto _ : state) benchmark::DoNotOptimize(e2ee::x25519(priv, peer));
}
BENCHMARK(BM_X25519);

// Floor for checking a version: one Ed25519 verification of a 400-byte message that is signed
// once, outside the timed loop.
void BM_Ed25519Verify(benchmark::State& state) {
  auto seed = key(3);
  auto pub = *e2ee::ed25519PublicKey(seed);
  e2ee::Bytes msg(400, 7);
  auto sig = *e2ee::ed25519Sign(seed, msg);
  for (auto _ : state) benchmark::DoNotOptimize(e2ee::ed25519Verify(pub, msg, sig));
}
BENCHMARK(BM_Ed25519Verify);

// The wrap and the seal are made once. Each iteration unwraps the data key under the rebuilt
// binding bytes and then opens the value under a freshly built AAD, so encoding both is counted.
void BM_UnwrapAndOpenSecret(benchmark::State& state) {
  auto agentPrivate = key(0x50);
  auto agentPublic = *e2ee::PublicKeyFor(agentPrivate);
  auto dek = key(0x90);
  e2ee::DekWrapBinding binding{kTenant, kSecret, 4, "principal", kAgent, 1};
  auto wrap = *e2ee::Wrap(agentPublic, binding.bytes(), dek);
  auto aad = e2ee::PayloadAAD(kTenant, kSecret, 4);
  auto sealed = *e2ee::SealAEAD(dek, aad, e2ee::bytesOf("correct horse battery staple"));
  for (auto _ : state) {
    auto opened = e2ee::Unwrap(agentPrivate, binding.bytes(), wrap);
    auto value = e2ee::OpenAEAD(opened->span(), e2ee::PayloadAAD(kTenant, kSecret, 4), sealed);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_UnwrapAndOpenSecret);

// Sets up a format-2 chain. The tenant seed issues a write grant that delegates to writerSeed's
// Ed25519 key, and the writer signs fields that carry the SHA-256 of the ciphertext. Verification
// pins the tenant's Ed25519 key at key version 3, matching TenantKeyVersion.
void BM_VerifyWriterVersionFormat2(benchmark::State& state) {
  const auto tenantSeed = key(0x10);
  const auto writerSeed = key(0x70);
  e2ee::AgentWriteContext ctx{"tgt_" + std::string(32, 't'), "idn_" + std::string(32, 'i'),
                              "am_" + std::string(32, 'm')};
  e2ee::GrantAttestation a;
  a.TenantID = kTenant;
  a.TenantKeyVersion = 3;
  a.TenantPublicKey = *e2ee::x25519PublicKey(key(0x30));
  a.GrantID = "grant_" + std::string(32, 'g');
  a.AgentID = kAgent;
  a.AgentKeyVersion = 1;
  a.AgentPublicKey = *e2ee::x25519PublicKey(key(0x50));
  a.TargetID = ctx.TargetID;
  a.Access = "write";
  a.DelegatedSigningPublicKey = *e2ee::ed25519PublicKey(writerSeed);
  auto cert = *e2ee::IssueGrantAttestation(tenantSeed, a);
  e2ee::SignedVersion v{kTenant, kSecret, 4, "password", e2ee::Bytes(60, 1)};
  auto digest = e2ee::sha256(v.Ciphertext);
  e2ee::AgentVersionFields f{
      kTenant, kSecret, "password", 4, e2ee::Bytes(digest.begin(), digest.end()), ctx};
  auto sig = *e2ee::SignAgentVersion(writerSeed, cert, f);
  auto pinned = *e2ee::ed25519PublicKey(tenantSeed);
  // Checked once before timing, so a broken chain is reported instead of being timed as a fast
  // rejection.
  if (!e2ee::VerifyWriterVersion(pinned, sig, 3, v, ctx)) {
    state.SkipWithError("signature does not verify");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(e2ee::VerifyWriterVersion(pinned, sig, 3, v, ctx));
}
BENCHMARK(BM_VerifyWriterVersionFormat2);

}  // namespace
