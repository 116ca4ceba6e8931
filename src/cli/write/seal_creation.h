// Sealing a Target creation: every initial Secret is encrypted and wrapped
// here, an execution record binds each ciphertext to the plan, the
// capability's seed issues the created Grant and the Target's own writer
// seed, and every version is signed with that seed. The Agent checks its own
// proofs under the pinned Tenant signing key before anything is sent.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/write_records.h"
#include "base/error.h"
#include "base/secret.h"
#include "cli/write/ids.h"
#include "cli/write/seal.h"
#include "cli/write/secret_input.h"
#include "e2ee/bytes.h"
#include "e2ee/creation.h"

namespace corv::cli {

inline constexpr const char* kCreationProofInvalid =
    "this machine's own creation proof does not verify; nothing was sent";
inline constexpr const char* kCreatedSignatureInvalid =
    "this machine's own created-chain signature does not verify; nothing was sent";

// What is sealed for one creation. The capability is the active one, parsed
// from certificate.
struct CreationSeal {
  e2ee::ByteView certificate;
  const e2ee::CreateCapability* capability = nullptr;
  e2ee::ByteView capabilitySeed;
  e2ee::ByteView plan;  // encoded
  const SecretInput* input = nullptr;
  e2ee::ByteView totpSeed;  // "password+totp" only
  std::string approvalID;   // empty: none
};

struct SealedCreation {
  api::TargetCreationProof proof;      // base64 of certificate, plan, execution, assignment, wrap
  std::vector<SealedVersion> secrets;  // in plan order, each at version 1
  std::optional<std::string> approvalID;
  e2ee::CreatePlan plan;
  std::optional<GeneratedPublic> generatedPublic;
};

base::Result<SealedCreation> sealCreation(const CreationSeal& c, const WriteIdentity& writer,
                                          const RandomSource& random = systemRandom);

// The body's Secrets. A TOTP seed is copied into the plain text field: the
// caller sends the body and drops it at once.
std::vector<api::TargetCreationSecret> targetCreationSecrets(const SealedCreation& s);

}  // namespace corv::cli
