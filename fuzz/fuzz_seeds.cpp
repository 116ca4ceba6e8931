// Writes a starting corpus for each fuzz target into <dir>/<target>/.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/encoding.h"
#include "e2ee/aead.h"
#include "e2ee/agent_signature.h"
#include "e2ee/created_chain.h"
#include "e2ee/creation.h"
#include "e2ee/primitives.h"
#include "e2ee/version_signature.h"
#include "e2ee/wrap.h"
#include "retrieval_identity.h"

namespace e2ee = corv::e2ee;

namespace {

// 32 bytes counting up from base, so every seed and therefore every corpus file is the same on
// each run.
e2ee::Bytes key(std::uint8_t base) {
  e2ee::Bytes k(32);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(base + i);
  return k;
}

// Creates dir/target first so a new target needs no setup. The seed goes to a file named `name`
// there, and an existing file is truncated.
void write(const std::filesystem::path& dir, const std::string& target, const std::string& name,
           const e2ee::Bytes& data) {
  std::filesystem::create_directories(dir / target);
  std::ofstream(dir / target / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A retrieval answer whose password opens under fuzz_open_retrieval's fixed
// enrollment, and one carrying a computed TOTP code.
bool writeRetrievals(const std::filesystem::path& dir) {
  namespace fz = corv::fuzzing;
  const std::string secretID = "sec_" + std::string(32, 'p');
  const std::int64_t version = 3;
  // The value is sealed under the payload AAD for this tenant, Secret and version. The data key is
  // wrapped to the fuzzing agent's public key under a matching binding, and the version is signed
  // with the fuzzing signing seed at kSignerVersion. These are the keys fuzz_open_retrieval's
  // identity holds and pins, so the seed opens all the way through.
  const e2ee::Bytes dek = key(0x60);
  const std::string value = "correct horse";
  auto ciphertext =
      e2ee::SealAEAD(dek, e2ee::PayloadAAD(fz::kTenantID, secretID, version), e2ee::toBytes(value));
  auto agentPublic = e2ee::x25519PublicKey(fz::agentKey());
  if (!ciphertext || !agentPublic) return false;
  const e2ee::DekWrapBinding binding{
      fz::kTenantID, secretID, version, std::string(e2ee::kRecipientPrincipal), fz::kAgentID, 1};
  auto wrap = e2ee::Wrap(*agentPublic, binding.bytes(), dek);
  const e2ee::SignedVersion v{fz::kTenantID, secretID, version, "password", *ciphertext};
  auto signature = e2ee::SignSecretVersion(fz::signingSeed(), e2ee::kKindWrite,
                                           static_cast<std::uint32_t>(fz::kSignerVersion), v);
  if (!wrap || !signature) return false;
  // Fields shared by both answers. Raw strings keep the JSON quotes literal.
  const std::string head =
      R"({"auth_method":{"id":"am_1","type":"password"},"grant_id":"grant_1",)"
      R"("identity":{"id":"idn_1","name":"deploy"},"target":{"id":"tgt_1","name":"github"},)";
  // "version":3 in the text must equal `version` above, which went into the AAD, the binding and
  // the signature.
  const std::string sealed = head + R"("secret_meta":{"password":{"secret_id":")" + secretID +
                             R"(","version":3}},)" + R"("secrets":{"password":{"ciphertext":")" +
                             corv::base::base64Encode(*ciphertext) + R"(","dek_wrap":")" +
                             corv::base::base64Encode(*wrap) + R"(","signature":")" +
                             corv::base::base64Encode(*signature) + R"("}}})";
  // The TOTP answer carries a plain code and expiry, with no ciphertext.
  const std::string totp = head + R"("secrets":{"totp":{"code":"123456","expires_in":20}}})";
  write(dir, "fuzz_open_retrieval", "sealed", e2ee::toBytes(sealed));
  write(dir, "fuzz_open_retrieval", "totp", e2ee::toBytes(totp));
  return true;
}

// A created Target's chain: capability, plan, execution record, assignment
// and a created-chain version signature.
bool writeCreation(const std::filesystem::path& dir, const std::string& tenant) {
  const auto tenantSeed = key(0x10);
  const auto capabilitySeed = key(0x90);
  e2ee::CreateCapability c;
  c.TenantID = tenant;
  c.TenantKeyVersion = 3;
  c.TenantPublicKey = *e2ee::x25519PublicKey(key(0x30));
  c.CapabilityID = "cap_" + std::string(32, 'c');
  c.AgentID = "agt_" + std::string(32, 'b');
  c.AgentKeyVersion = 1;
  c.AgentPublicKey = *e2ee::x25519PublicKey(key(0x50));
  c.Mode = "supervised";
  c.ExpiresAtMillis = 1900000000000;
  c.DelegatedSigningPublicKey = *e2ee::ed25519PublicKey(capabilitySeed);
  auto cert = e2ee::IssueCreateCapability(tenantSeed, c);
  if (!cert) return false;
  const auto digest = e2ee::sha256(*cert);
  const auto nonce = key(0xA0);
  // Each ID is derived from the tenant, capability ID, certificate digest, kind, nonce and index;
  // a failed derivation yields an empty string.
  auto derive = [&](std::string_view kind, int index) {
    auto id = e2ee::DeriveCreatedID(tenant, c.CapabilityID, e2ee::view(digest), kind, nonce, index);
    return id ? *id : std::string();
  };
  e2ee::CreatePlan p;
  p.TenantID = tenant;
  p.CapabilityID = c.CapabilityID;
  p.CapabilityDigest.assign(digest.begin(), digest.end());
  p.Nonce = nonce;
  p.GrantID = derive("grant", 0);
  p.GrantAccess = "supervised-write";
  p.GrantExpiresAtMillis = 1800000000000;
  p.TargetID = derive("tgt", 0);
  p.TargetName = "Example";
  p.Matchers = {"*.example.com", "example.com:8443"};
  p.IdentityID = derive("idn", 0);
  p.IdentityName = "deploy";
  p.AuthMethodID = derive("am", 0);
  p.AuthMethodType = "ssh-key";
  p.EnvName = "SSH_KEY";
  p.Secrets = {{derive("sec", 0), "passphrase", true, 0, false},
               {derive("sec", 1), "ssh-key", false, 1700000000000, true}};
  // The plan is encoded and hashed. The execution record then ties that digest to one ciphertext
  // per planned Secret, and the assignment is issued by the capability seed over the certificate,
  // plan and execution.
  auto plan = e2ee::EncodeCreatePlan(p);
  if (!plan) return false;
  const auto planDigest = e2ee::sha256(*plan);
  const std::vector<e2ee::CreatedCiphertext> cts{{p.Secrets[0].SecretID, e2ee::Bytes(32, 1)},
                                                 {p.Secrets[1].SecretID, e2ee::Bytes(32, 2)}};
  auto exec = e2ee::EncodeCreateExecution(e2ee::view(planDigest), cts);
  if (!exec) return false;
  auto issued = e2ee::IssueCreatedGrant(capabilitySeed, *cert, *plan, *exec);
  if (!issued) return false;
  // Fields for the second Secret, with the ciphertext bytes and IDs used in the plan and
  // execution. They are signed with the target writer seed that the issued assignment returns.
  e2ee::AgentVersionFields f{tenant,
                             p.Secrets[1].SecretID,
                             "ssh-key",
                             1,
                             e2ee::Bytes(32, 2),
                             e2ee::AgentWriteContext{p.TargetID, p.IdentityID, p.AuthMethodID}};
  auto sig =
      e2ee::SignCreatedVersion(issued->TargetWriterSeed.span(), *cert, issued->Assignment, f);
  if (!sig) return false;
  // One seed per parser. The created signature also seeds fuzz_read_writer_signature.
  write(dir, "fuzz_parse_create_capability", "capability", *cert);
  write(dir, "fuzz_parse_create_plan", "plan", *plan);
  write(dir, "fuzz_parse_create_execution", "execution", *exec);
  write(dir, "fuzz_parse_created_grant", "assignment", issued->Assignment);
  write(dir, "fuzz_parse_created_signature", "created", *sig);
  write(dir, "fuzz_read_writer_signature", "created", *sig);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <corpus-dir>\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const std::string tenant = "tnt_" + std::string(32, 'a');
  e2ee::AgentWriteContext ctx{"tgt_" + std::string(32, 't'), "idn_" + std::string(32, 'i'),
                              "am_" + std::string(32, 'm')};
  const auto tenantSeed = key(0x10);
  const auto writerSeed = key(0x70);

  // A write grant with an expiry. It is then reissued with an IdentityID and no expiry, giving the
  // attestation parser a second shape.
  e2ee::GrantAttestation a;
  a.TenantID = tenant;
  a.TenantKeyVersion = 3;
  a.TenantPublicKey = *e2ee::x25519PublicKey(key(0x30));
  a.GrantID = "grant_" + std::string(32, 'g');
  a.AgentID = "agt_" + std::string(32, 'b');
  a.AgentKeyVersion = 1;
  a.AgentPublicKey = *e2ee::x25519PublicKey(key(0x50));
  a.TargetID = ctx.TargetID;
  a.Access = "write";
  a.ExpiresAtMillis = 1900000000000;
  a.DelegatedSigningPublicKey = *e2ee::ed25519PublicKey(writerSeed);
  auto cert = e2ee::IssueGrantAttestation(tenantSeed, a);
  a.IdentityID = ctx.IdentityID;
  a.ExpiresAtMillis = 0;
  auto cert2 = e2ee::IssueGrantAttestation(tenantSeed, a);

  e2ee::AgentVersionFields f{tenant, "sec_" + std::string(32, 's'), "password",
                             7,      e2ee::Bytes(32, 0xab),         ctx};
  // A format-2 agent signature, and a format-1 tenant signature of kind "migration" at key version
  // 3.
  auto agentSig = e2ee::SignAgentVersion(writerSeed, *cert, f);
  e2ee::SignedVersion v{tenant, f.SecretID, 7, "password", {1, 2, 3}};
  auto format1 = e2ee::SignSecretVersion(tenantSeed, "migration", 3, v);
  // An empty binding, as fuzz_parse_wrap unwraps with.
  auto wrap = e2ee::Wrap(a.AgentPublicKey, {}, key(0x90));
  // Every result is checked before it is dereferenced, and nothing is written if any build failed.
  if (!cert || !cert2 || !agentSig || !format1 || !wrap) {
    std::fprintf(stderr, "fuzz_seeds: could not build the seeds\n");
    return 1;
  }
  write(dir, "fuzz_parse_wrap", "wrap", *wrap);
  write(dir, "fuzz_parse_grant_attestation", "write", *cert);
  write(dir, "fuzz_parse_grant_attestation", "identity", *cert2);
  write(dir, "fuzz_parse_agent_signature", "agent", *agentSig);
  write(dir, "fuzz_read_writer_signature", "agent", *agentSig);
  write(dir, "fuzz_read_writer_signature", "tenant", *format1);
  // The creation and retrieval seeds are built after the others are written, so a failure here
  // leaves a partial corpus and exits 1.
  if (!writeCreation(dir, tenant)) {
    std::fprintf(stderr, "fuzz_seeds: could not build the creation seeds\n");
    return 1;
  }
  if (!writeRetrievals(dir)) {
    std::fprintf(stderr, "fuzz_seeds: could not build the retrieval seeds\n");
    return 1;
  }
  return 0;
}
