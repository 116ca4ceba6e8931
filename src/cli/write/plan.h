// The intent of a secret write as this invocation plans it, and the check
// that the intent the service approved is that plan.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/record.h"
#include "api/records.h"
#include "api/write_intent.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "cli/write/ids.h"

namespace corv::cli {

inline constexpr const char* kExhaustedNextVersion =
    "missing or exhausted next_version; nothing was written";
inline constexpr const char* kExhaustedPassphraseNextVersion =
    "missing or exhausted passphrase next_version";
inline constexpr const char* kDuplicatePassphraseMetadata = "duplicate passphrase metadata";
inline constexpr const char* kUnexpectedKeyPairMetadata = "unexpected key-pair metadata";
inline constexpr const char* kWriteIntentMismatch =
    "Write Approval intent does not match this invocation; nothing was encrypted or written";
inline constexpr const char* kInvalidExpiry = "invalid expiry";
// The Method the service names cannot hold the Secret type this invocation
// asked for: a wrong --type, not a changed approval.
extern const base::Error kMethodCannotHoldType;
inline constexpr const char* kDeleteIntentMismatch =
    "Write Approval delete intent does not match this invocation; nothing was deleted";

// The highest version number a Secret can reach.
inline constexpr std::int64_t kMaxSecretVersion = 2147483647;
inline constexpr std::string_view kPassphraseType = "passphrase";

// A Secret version the service may hold: 1 to kMaxSecretVersion.
inline bool versionInRange(std::int64_t v) {
  return v >= 1 && v <= kMaxSecretVersion;
}

// A written Secret's "next_version" after claimed was written: claimed + 1,
// or absent once the last version is taken.
bool nextVersionFollows(const api::Secret& written, std::int64_t claimed);

// The form two expiry values are compared in: "absent", "null", or the
// instant in UTC as RFC 3339 with only the significant fractional digits.
base::Result<std::string> expiryNormal(const api::RawJSON& raw);

// The intent of "secret set" (no existing Secret) or "secret stage" (the
// current record of the Secret being staged). methodSecrets are the Secrets
// the Method holds; for a key pair they decide the passphrase part. Only the
// emptiness of the passphrase is read.
base::Result<api::WriteIntent> planWrite(std::string_view authMethodId, std::string_view type,
                                         const api::Secret* existing,
                                         std::span<const api::Secret> methodSecrets,
                                         std::optional<base::Time> expiry,
                                         std::span<const std::uint8_t> passphrase,
                                         bool approvalRequired,
                                         const RandomSource& random = systemRandom);

// The approved intent when it is the planned one. With restore (the first
// answer to a resumed approval) the Secret ids the first process minted
// replace those of this plan.
base::Result<api::WriteIntent> matchWriteIntent(bool restore, api::WriteIntent planned,
                                                const api::WriteIntent& approved);

// The approved intent when it deletes exactly the object expected names, and
// the names it shows the owner (Target, Identity, Method type, Secret type)
// are well formed and consistent with one another.
base::Result<api::WriteIntent> matchDeleteIntent(const api::WriteIntent& expected,
                                                 const api::WriteIntent& approved);

}  // namespace corv::cli
