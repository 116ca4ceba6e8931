// Turning a dispensed Auth Method into plaintext values: every Secret is
// unwrapped with the Agent key, decrypted and checked against the pinned
// Tenant signing key, and a protected key is unlocked with its passphrase.
// Opening is all or nothing: the first Secret that fails stops it and no
// value of the Auth Method is handed out.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/json.h"
#include "base/secret.h"
#include "cli/agent/identity.h"
#include "cli/agent/wire_entry.h"
#include "cli/shell/output.h"  // Output::decryptFailed is defined with opening
#include "e2ee/agent_signature.h"

namespace corv::cli {

namespace decrypt_stage {
inline constexpr const char* kFraming = "framing";
inline constexpr const char* kSignature = "signature";
inline constexpr const char* kUnwrap = "unwrap";
inline constexpr const char* kPayload = "payload";
inline constexpr const char* kUnlock = "unlock";
}  // namespace decrypt_stage

namespace signature_reason {
inline constexpr const char* kUnsigned = "unsigned";
inline constexpr const char* kUnreadable = "unreadable";
inline constexpr const char* kSignerNewer = "signer_newer";
inline constexpr const char* kSignerOlder = "signer_older";
inline constexpr const char* kBad = "bad";
}  // namespace signature_reason

inline constexpr const char* kUnknownSecretID = "unknown";

// Why opening stopped.
struct DecryptFailure {
  std::string stage;
  std::string typ;       // empty: the whole Auth Method
  std::string secretID;  // "unknown" when the retrieval did not say
  std::string target;
  std::string identity;
  std::string mismatch;  // a refusal of what the server answered
  std::string reason;    // for the signature stage
  std::int64_t signer = 0;
  std::int64_t pinned = 0;
  std::string chain;

  std::string message() const;
  std::string hint() const;
};

// One opened value.
struct OpenedSecret {
  std::vector<base::SecretString> maskExtras;  // further texts a child's output must not show
  base::SecretString value;                    // the text to deliver
  // Set for a computed TOTP code: its JSON form is then an object.
  std::optional<std::int64_t> totpExpiresIn;
  // For a PGP key: its primary key fingerprint, read when it was opened.
  std::string pgpFingerprint;

  // The value as --json shows it: the text, or {"code", "expires_in"}.
  base::JSON json() const;
};

using OpenedSecrets = std::map<std::string, OpenedSecret>;

// The refusal of an answer for another Auth Method type than the one asked
// for; only the types a command can name unambiguously are checked.
std::optional<DecryptFailure> methodMismatch(const api::Retrieval& r, std::string_view requested);

// Opens every Secret of the retrieval. Call it after the signing pin had its
// chance to follow a rotation.
std::expected<OpenedSecrets, DecryptFailure> openRetrieval(const WireRetrieval& w,
                                                           std::string_view requested,
                                                           const AgentIdentity& id);

// Unwraps, verifies and decrypts one sealed Secret.
std::expected<base::SecretString, DecryptFailure> openEncrypted(std::string_view typ,
                                                                const WireEntry& entry,
                                                                const api::Retrieval& r,
                                                                const AgentIdentity& id);

// The version being opened, for the writer check.
struct OpeningContext {
  std::int64_t version = 0;
  std::span<const std::uint8_t> ciphertext;
  const AgentIdentity* identity = nullptr;
  e2ee::AgentWriteContext write;
};

// Checks the writer signature against the pin (which must be present).
std::optional<DecryptFailure> verifyWriter(std::string_view typ, const WireEntry& entry,
                                           std::string_view secretID, const OpeningContext& ctx);

// The forms of a value to hide in a child's output: the value, and for a
// multi-line value each substantial line except PEM armour.
std::vector<base::SecretString> maskForms(std::string_view value);

}  // namespace corv::cli
