// Sealing one agent-written Secret version: a fresh data key encrypts the
// value, is wrapped for every recipient the Coverage proves under the pinned
// Tenant signing key, and the version is signed with the writer seed the owner
// delegated to this Agent. Nothing here talks to the service except following
// the signing pin before sealing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "api/write_records.h"
#include "base/error.h"
#include "base/secret.h"
#include "cli/agent/identity.h"
#include "cli/agent/signing_pin.h"
#include "cli/shell/app.h"
#include "cli/write/ids.h"
#include "client/client.h"
#include "e2ee/agent_signature.h"
#include "e2ee/bytes.h"
#include "tokenstore/store.h"

namespace corv::cli {

// The one answer to every Coverage or delegation that does not check out:
// the service learns nothing from which check failed.
extern const base::Error kSealUnverified;
// A free write under a delegation that opened as supervised.
extern const base::Error kSupervisedFreeWrite;

inline constexpr std::string_view kTotpType = "totp";
// The largest Tenant signing-key version a seal accepts, and a data key's size.
inline constexpr std::int64_t kMaxTenantKeyVersion = 4294967295;
inline constexpr std::size_t kDataKeySize = 32;

// Who writes and where the version goes.
struct WriteIdentity {
  std::string tenantID;  // pinned
  std::string agentID;   // this Agent
  e2ee::ByteView key;    // the Agent's X25519 private key (a view, never a copy)
  std::optional<tokenstore::SigningPin> pin;
  std::string secretID;  // from the approved intent; empty: one is minted
  std::int64_t version = 0;
  // The service answered the Write Approval "not_required": a delegation
  // that says supervised then refuses to seal, since no owner decided.
  bool freeWrite = false;
};

// The write identity of an enrollment; it borrows id's key.
WriteIdentity writeIdentityOf(const AgentIdentity& id, std::string secretID, std::int64_t version);

// The sealed fields of a Secret-creation body.
struct SealedVersion {
  std::string secretID;  // empty only for a TOTP seed written without an id
  std::string type;
  std::optional<std::string> ciphertext;
  std::optional<std::string> signature;
  std::optional<std::vector<api::Wrap>> wraps;
  std::optional<base::SecretString> value;  // TOTP only: the seed, in clear
};

// A delegation that can sign: its seed, the Tenant key that vouches for the
// recipients, and how the seed signs a version.
struct WriterDelegation {
  base::SecretBytes seed;
  e2ee::Bytes tenantPublicKey;
  std::uint32_t tenantKeyVersion = 0;
  bool supervised = false;  // the owner decides every write under it
  std::function<base::Result<e2ee::Bytes>(e2ee::ByteView seed, const e2ee::AgentVersionFields&)>
      sign;
};

// Verifies and opens one "created_writer_grants" entry (a Grant the Agent
// holds because it created the Target); none when it does not qualify.
using CreatedGrantOpener = std::function<std::optional<WriterDelegation>(
    const api::CreatedWriterGrant&, const api::WriterCoverage&, const WriteIdentity&,
    std::int64_t nowMillis)>;

// A created grant qualifies when its assignment verifies under the pin for
// this Target and its Target seed opens for this Agent; it signs in the
// created-chain format.
std::optional<WriterDelegation> openCreatedWriterGrant(const api::CreatedWriterGrant&,
                                                       const api::WriterCoverage&,
                                                       const WriteIdentity&, std::int64_t);

// The data key and the seed while a seal runs; both are zero when it returns.
struct SealScratch {
  base::SecretBytes dataKey;
  base::SecretBytes seed;
};

struct SealOptions {
  RandomSource random = systemRandom;  // the data key, and the id when one is minted
  std::function<base::Result<std::string>()> mintSecretID;  // empty: mintWriteSecretID(random)
  CreatedGrantOpener openCreatedGrant = openCreatedWriterGrant;
  SealScratch* scratch = nullptr;  // tests observe the wiped buffers through it
};

// Seals value as the next version of a Secret of secretType in Auth Method
// authMethodID. Any failure returns an error and nothing was sent.
base::Result<SealedVersion> sealAgentSecretVersion(
    const api::WriterCoverage& coverage, std::string_view authMethodID, std::string_view secretType,
    std::span<const std::uint8_t> value, std::int64_t nowMillis, const WriteIdentity& writer,
    const SealOptions& options = {});

// The bodies a sealed version goes out in. A TOTP seed is copied into the
// body's plain text field: the caller sends the body and drops it at once.
api::PostAuthMethodsAmSecretsJSONRequestBody secretCreateBody(const SealedVersion& s);
api::StageSecretRequest stageSecretRequest(const SealedVersion& s, std::int64_t version);
api::GraphSecret graphSecret(const SealedVersion& s, std::int64_t version);

// The Tenant key version the writer side must have pinned: the pin's, or a
// higher one some readable writer-grant attestation was issued under.
std::int64_t writerSigningTarget(const AgentIdentity& id, const api::WriterCoverage& coverage);

// Advances the signing pin to writerSigningTarget before sealing.
base::Status followWriterSigningLinks(App& app, AgentIdentity& id,
                                      const api::WriterCoverage& coverage,
                                      const SigningKeysFetch& fetch);
base::Status followWriterSigningLinks(App& app, AgentIdentity& id,
                                      const api::WriterCoverage& coverage, client::Client& c);

}  // namespace corv::cli
