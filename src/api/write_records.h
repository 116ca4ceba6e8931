// Records of the write side: what a new Secret version must be sealed to
// (Coverage), a Secret's write context, the Agent's Target-creation
// capability and the composed bodies of graph creates and Target creation.
// Same field-list convention as records.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/record.h"
#include "api/records.h"
#include "base/timefmt.h"

namespace corv::api {

// A read or write Grant on the Coverage's Target, with the attestation the
// owner's Tenant key issued for it; it proves a co-recipient.
struct CoverageGrant {
  std::string id;
  std::string agentId;
  std::string targetId;
  std::string identityId;
  std::string access;
  std::optional<base::Time> expiresAt;  // null: the Grant does not expire
  std::string attestation;
};
template <typename V>
void describe(V& v, CoverageGrant& r) {
  v("id", r.id);
  v("agent_id", r.agentId);
  v("target_id", r.targetId);
  v("identity_id", r.identityId);
  v("access", r.access);
  v("expires_at", r.expiresAt);
  v("attestation", r.attestation);
}

// A writer delegation: the attestation and this Agent's wrap of the
// delegated signing seed.
struct WriterGrant {
  std::string grantId;
  std::string attestation;
  std::string signingSeedWrap;
};
template <typename V>
void describe(V& v, WriterGrant& r) {
  v("grant_id", r.grantId);
  v("attestation", r.attestation);
  v("signing_seed_wrap", r.signingSeedWrap);
}

// A writer delegation the Agent holds because it created the Target.
struct CreatedWriterGrant {
  std::string grantId;
  std::string certificate;
  std::string assignment;
  std::string targetSeedWrap;
};
template <typename V>
void describe(V& v, CreatedWriterGrant& r) {
  v("grant_id", r.grantId);
  v("certificate", r.certificate);
  v("assignment", r.assignment);
  v("target_seed_wrap", r.targetSeedWrap);
}

struct WriterCoverage {
  std::vector<Secret> secrets;
  std::string tenantId;
  std::string targetId;
  std::string identityId;
  std::vector<Recipient> recipients;
  std::vector<CoverageGrant> grants;
  std::vector<WriterGrant> writerGrants;
  std::vector<CreatedWriterGrant> createdWriterGrants;
};
template <typename V>
void describe(V& v, WriterCoverage& r) {
  v("secrets", r.secrets);
  v("tenant_id", r.tenantId);
  v("target_id", r.targetId);
  v("identity_id", r.identityId);
  v("recipients", r.recipients);
  v("grants", r.grants);
  v("writer_grants", r.writerGrants);
  v("created_writer_grants", r.createdWriterGrants);
}

// Coverage for a graph intent: that of the Auth Method the intent creates.
struct GraphCoverage : WriterCoverage {
  std::string authMethodId;
};
template <typename V>
void describe(V& v, GraphCoverage& r) {
  describe(v, static_cast<WriterCoverage&>(r));
  v("auth_method_id", r.authMethodId);
}

struct WriteContext {
  Secret secret;
  std::vector<Secret> parts;
  std::string authMethodId;
  std::string targetId;
  std::string identityId;
};
template <typename V>
void describe(V& v, WriteContext& r) {
  v("secret", r.secret);
  v("parts", r.parts);
  v("auth_method_id", r.authMethodId);
  v("target_id", r.targetId);
  v("identity_id", r.identityId);
}

struct CreateCapability {
  std::string mode;  // create_capability_mode
  std::string capabilityId;
  std::int64_t tenantKeyVersion = 0;
  std::string certificate;
  std::string seedWrap;
};
template <typename V>
void describe(V& v, CreateCapability& r) {
  v("mode", r.mode);
  v("capability_id", r.capabilityId);
  v("tenant_key_version", r.tenantKeyVersion);
  v("certificate", r.certificate);
  v("seed_wrap", r.seedWrap);
}

struct TargetCreationProof {
  std::string certificate;
  std::string plan;
  std::string execution;
  std::string assignment;
  std::string targetSeedWrap;
};
template <typename V>
void describe(V& v, TargetCreationProof& r) {
  v("certificate", r.certificate);
  v("plan", r.plan);
  v("execution", r.execution);
  v("assignment", r.assignment);
  v("target_seed_wrap", r.targetSeedWrap);
}

struct TargetCreationSecret {
  std::string secretId;
  std::string type;
  std::int64_t version = 0;
  std::optional<std::string> value;
  std::optional<std::string> ciphertext;
  std::optional<std::string> signature;
  std::optional<std::vector<Wrap>> wraps;
};
template <typename V>
void describe(V& v, TargetCreationSecret& r) {
  v("secret_id", r.secretId);
  v("type", r.type);
  v("version", r.version);
  v("value", r.value);
  v("ciphertext", r.ciphertext);
  v("signature", r.signature);
  v("wraps", r.wraps);
}

struct TargetCreation {
  TargetCreationProof creation;
  std::vector<TargetCreationSecret> secrets;
  std::optional<std::string> approvalId;
};
template <typename V>
void describe(V& v, TargetCreation& r) {
  v("creation", r.creation);
  v("secrets", r.secrets);
  v("approval_id", r.approvalId);
}

struct GraphSecret {
  std::string secretId;
  std::string type;
  std::int64_t version = 0;
  std::optional<std::string> value;
  std::optional<std::string> ciphertext;
  std::optional<std::vector<Wrap>> wraps;
  std::optional<std::string> signature;
  std::optional<RawJSON> expiresAt;
  std::optional<bool> approvalRequired;
  std::optional<bool> empty;
};
template <typename V>
void describe(V& v, GraphSecret& r) {
  v("secret_id", r.secretId);
  v("type", r.type);
  v("version", r.version);
  v("value", r.value);
  v("ciphertext", r.ciphertext);
  v("wraps", r.wraps);
  v("signature", r.signature);
  v("expires_at", r.expiresAt);
  v("approval_required", r.approvalRequired);
  v("empty", r.empty);
}

struct GraphMethod {
  std::string authMethodId;
  std::string type;
  std::optional<RawJSON> envName;
  std::vector<GraphSecret> secrets;
  std::optional<std::string> approvalId;
};
template <typename V>
void describe(V& v, GraphMethod& r) {
  v("auth_method_id", r.authMethodId);
  v("type", r.type);
  v("env_name", r.envName);
  v("secrets", r.secrets);
  v("approval_id", r.approvalId);
}

}  // namespace corv::api
