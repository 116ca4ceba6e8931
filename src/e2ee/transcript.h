// The length-prefixed transcript every signed message, hashed record, HPKE
// info and certificate body is encoded with (LpCursor reads it), and the
// shapes of canonical identifiers and decimal integers inside transcripts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/text.h"
#include "e2ee/bytes.h"

namespace corv::e2ee {

// Domain-separation labels; the last component is the format version.
namespace label {
inline constexpr std::string_view kDekWrap = "corvane:e2ee:dek-wrap:v1";
inline constexpr std::string_view kSecretVersionSignature =
    "corvane:e2ee:secret-version-signature:v1";
inline constexpr std::string_view kTenantSigningLink = "corvane:e2ee:tenant-signing-link:v1";
inline constexpr std::string_view kGrantAttestation = "corvane:e2ee:grant-attestation:v1";
inline constexpr std::string_view kAgentWriterSeedWrap = "corvane:e2ee:agent-writer-seed-wrap:v1";
inline constexpr std::string_view kAgentSecretVersionSignature =
    "corvane:e2ee:agent-secret-version-signature:v1";
inline constexpr std::string_view kCreateCapability = "corvane:e2ee:create-capability:v1";
inline constexpr std::string_view kCreateWriterSeedWrap = "corvane:e2ee:create-writer-seed-wrap:v1";
inline constexpr std::string_view kCreatePlan = "corvane:e2ee:create-plan:v1";
inline constexpr std::string_view kCreateExecution = "corvane:e2ee:create-execution:v1";
inline constexpr std::string_view kCreatedGrant = "corvane:e2ee:created-grant:v1";
inline constexpr std::string_view kCreateTargetWriterSeed =
    "corvane:e2ee:create-target-writer-seed:v1";
inline constexpr std::string_view kCreatedTargetWriterSeedWrap =
    "corvane:e2ee:created-target-writer-seed-wrap:v1";
inline constexpr std::string_view kCreatedResourceID = "corvane:e2ee:created-resource-id:v1";
inline constexpr std::string_view kCreatedSecretVersionSignature =
    "corvane:e2ee:created-secret-version-signature:v1";
}  // namespace label

// The label followed by the elements, each as a 32-bit big-endian length and
// its bytes. The buffer is allocated once at its final size and the scratch
// it was built in is wiped, so no partial copy of a transcript is ever left
// behind in freed memory.
// Call it qualified (e2ee::bind) when passing a container: argument-dependent
// lookup would otherwise prefer std::bind.
Bytes bind(std::string_view label, std::span<const std::string_view> elements);
Bytes bind(std::string_view label, std::initializer_list<std::string_view> elements);

// Decimal text of an integer as it appears inside transcripts.
std::string decimal(std::int64_t v);
std::string decimal(std::uint64_t v);
inline std::string decimal(std::uint32_t v) {
  return decimal(static_cast<std::uint64_t>(v));
}

// prefix "_" and 32 characters of lower-case RFC 4648 base32 (a-z, 2-7).
bool canonicalID(std::string_view value, std::string_view prefix);

// An unsigned decimal in its one canonical spelling, not 0 and at most max.
using base::canonicalUint;

}  // namespace corv::e2ee
