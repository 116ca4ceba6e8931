// A Target that the test Vault's Agent created under a Create capability:
// the capability, the assignment and the Target writer seed.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/write_records.h"
#include "base/encoding.h"
#include "e2ee/created_chain.h"
#include "e2ee/creation.h"
#include "vault_fixture.h"

namespace corv::cli::testing {

// A Target created by the Vault's Agent under a capability of Tenant key
// version keyVersion, signed by capabilitySigner (the Tenant's signing seed
// of that version unless a test says otherwise).
struct CreatedTarget {
  // The delegated seed: its public half goes into the capability as DelegatedSigningPublicKey, and
  // the seed itself signs the grant in IssueCreatedGrant, so both must come from this one value.
  Bytes capabilitySeed = seedOf(0xB0);
  e2ee::CreateCapability capability;
  Bytes certificate;
  Bytes plan;  // encoded
  std::string grantID;
  Bytes assignment;
  Bytes targetSeed;
  // Target, Identity and AuthMethod IDs of the plan, copied into every AgentVersionFields that
  // fields() builds.
  e2ee::AgentWriteContext ctx;
  // Kept so that writerGrant wraps with the signing key of the same version the capability was
  // issued under.
  std::uint32_t tenantKeyVersion = 0;

  // The steps depend on each other in order: the certificate's digest feeds every derived ID, the
  // encoded plan's digest feeds the execution, and the grant is issued over certificate, plan and
  // execution together. Zero expiries are passed through unchanged.
  CreatedTarget(const Vault& v, std::uint32_t keyVersion, const Bytes& capabilitySigner,
                std::int64_t grantExpiresAt = 0, std::int64_t capabilityExpiresAt = 0,
                std::string_view authMethodType = "password") {
    tenantKeyVersion = keyVersion;
    e2ee::CreateCapability c;
    c.TenantID = v.tenantID;
    c.TenantKeyVersion = keyVersion;
    c.TenantPublicKey = Vault::tenantKey(keyVersion);
    c.CapabilityID = canonicalID("cap", 'c');
    c.AgentID = v.agentID;
    c.AgentKeyVersion = 1;
    c.AgentPublicKey = xPublic(v.agentPrivate);
    c.Mode = "free";
    c.ExpiresAtMillis = capabilityExpiresAt;
    c.DelegatedSigningPublicKey = edPublic(capabilitySeed);
    certificate = e2ee::IssueCreateCapability(capabilitySigner, c).value();
    capability = c;

    // Hashed from the issued certificate bytes, not from the struct, so any change to the
    // capability changes every ID below.
    const auto digest = e2ee::sha256(certificate);
    const Bytes nonce = seedOf(0xA0);
    // Each ID comes from the same tenant, capability, certificate digest and nonce and differs
    // only by kind and index. For example, the second required secret gets derive("sec", 1).
    auto derive = [&](std::string_view kind, int index) {
      return e2ee::DeriveCreatedID(c.TenantID, c.CapabilityID, e2ee::view(digest), kind, nonce,
                                   index)
          .value();
    };
    e2ee::CreatePlan p;
    p.TenantID = c.TenantID;
    p.CapabilityID = c.CapabilityID;
    p.CapabilityDigest.assign(digest.begin(), digest.end());
    p.Nonce = nonce;
    p.GrantID = derive("grant", 0);
    p.GrantAccess = "write";
    p.GrantExpiresAtMillis = grantExpiresAt;
    p.TargetID = derive("tgt", 0);
    p.TargetName = "github.com";
    p.Matchers = {"github.com"};
    p.IdentityID = derive("idn", 0);
    p.IdentityName = "deploy";
    p.AuthMethodID = derive("am", 0);
    p.AuthMethodType = std::string(authMethodType);
    std::vector<e2ee::CreatedCiphertext> sealed;
    // One plan secret and one sealed ciphertext per required type, in the same order and under the
    // same derived ID. The flag is set only for the passphrase type; a totp secret is sealed as
    // empty bytes and every other type as 32 bytes.
    const auto types = e2ee::requiredSecretTypes(authMethodType);
    for (std::size_t i = 0; i < types.size(); ++i) {
      const std::string id = derive("sec", static_cast<int>(i));
      const bool passphrase = types[i] == "passphrase";
      p.Secrets.push_back({id, std::string(types[i]), passphrase, 0, false});
      sealed.push_back({id, types[i] == "totp" ? Bytes{} : Bytes(32, 0x5a)});
    }
    plan = e2ee::EncodeCreatePlan(p).value();
    // The execution binds to this digest, so the plan must not change after it is encoded.
    const auto planDigest = e2ee::sha256(plan);
    const Bytes execution = e2ee::EncodeCreateExecution(e2ee::view(planDigest), sealed).value();
    auto issued = e2ee::IssueCreatedGrant(capabilitySeed, certificate, plan, execution).value();
    grantID = p.GrantID;
    assignment = issued.Assignment;
    targetSeed.assign(issued.TargetWriterSeed.begin(), issued.TargetWriterSeed.end());
    ctx = {p.TargetID, p.IdentityID, p.AuthMethodID};
  }

  // The Target seed wrapped to the Vault's Agent, as the service serves it.
  api::CreatedWriterGrant writerGrant(const Vault& v) const {
    // Wrapped with the Vault's signing key of tenantKeyVersion, alongside the certificate and
    // assignment it is served with.
    auto wrap = e2ee::WrapCreatedTargetSeed(targetSeed, Vault::signingKey(tenantKeyVersion),
                                            certificate, assignment, v.tenantID, tenantKeyVersion);
    // EXPECT_TRUE records a failure without stopping the test. If wrapping fails, the grant is
    // still returned with an empty wrapped field.
    EXPECT_TRUE(wrap.has_value());
    return {grantID, base::base64Encode(certificate), base::base64Encode(assignment),
            wrap ? base::base64Encode(*wrap) : std::string()};
  }

  // Looks up the secret's ID and version by type in the retrieval's secretMeta; at() throws
  // std::out_of_range when that type is absent. The digest is taken over the exact ciphertext
  // passed in.
  e2ee::AgentVersionFields fields(const Vault& v, const api::Retrieval& r, std::string_view typ,
                                  const Bytes& ciphertext) const {
    e2ee::AgentVersionFields f;
    f.TenantID = v.tenantID;
    f.SecretID = r.secretMeta.at(std::string(typ)).secretId;
    f.Type = std::string(typ);
    f.Version = static_cast<std::uint32_t>(r.secretMeta.at(std::string(typ)).version);
    const auto d = e2ee::sha256(ciphertext);
    f.CiphertextDigest.assign(d.begin(), d.end());
    f.Context = ctx;
    return f;
  }
};

}  // namespace corv::cli::testing
