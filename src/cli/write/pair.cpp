/*
 * Writes an SSH or PGP key pair, a key Secret and its passphrase Secret, to an Auth Method. It
 * writes a new pair when the coverage holds no Secrets, or stages the next versions when an
 * existing key is given. writeAgentPair first refuses when coverage already shows something
 * staged. It then derives the ids and versions (claims) from the intent and coverage, and seals
 * each half through pairVersion, plus an empty passphrase base for a key-only Method. Finally it
 * sends one WriteKeyPair, checks the answer against the claims, and prints the ids.
 */
#include "cli/write/pair.h"

#include <chrono>
#include <optional>
#include <string>

#include "base/json.h"
#include "cli/shell/next_steps.h"
#include "cli/shell/output.h"
#include "cli/write/approve.h"
#include "cli/write/coverage.h"
#include "cli/write/plan.h"
#include "cli/write/seal.h"
#include "e2ee/transcript.h"

namespace corv::cli {

namespace {

constexpr const char* kPairProofHint =
    "Ask the owner to confirm this Write Grant; never retry automatically.";
constexpr const char* kMismatchedPairAnswer =
    "malformed or mismatched pair response; mutation outcome is uncertain, do not retry "
    "automatically";

// Which versions the two halves claim, and the live versions a stage keeps.
struct PairClaims {
  std::string keyId;
  std::int64_t keyVersion = 0;
  std::string phraseId;
  std::int64_t phraseVersion = 0;
  // The live versions are filled only when staging. For a new pair they stay 0, and answerMatches
  // does not read them.
  std::int64_t liveKey = 0;
  std::int64_t livePhrase = 0;
  bool legacy = false;  // a key-only Method: the passphrase gets its empty base
};

using ClaimsOr = std::expected<PairClaims, const char*>;

constexpr const char* kPairExists =
    "key pair already exists; stage it instead of replacing live material";

// The key Secret a refused new pair would have replaced, to stage instead.
std::string pairExistsHint(const PairWrite& w) {
  // The first coverage Secret of the key type is the one to stage. The hint is empty when there is
  // none.
  for (const auto& s : w.coverage.secrets) {
    if (s.type == w.keyType) return stageInsteadHint(w.keyType, s.id);
  }
  return "";
}

const char* coverageFault(const PairWrite& w) {
  // Every coverage entry needs a canonical "sec" id and an in-range version. Only the key type and
  // at most one passphrase are allowed. The first fault found is returned, and nullptr means none
  // was found.
  int passphrases = 0;
  for (const auto& s : w.coverage.secrets) {
    if (!e2ee::canonicalID(s.id, "sec") || !versionInRange(s.version)) {
      return "malformed pair coverage; nothing was written";
    }
    if (s.type != w.keyType && s.type != kPassphraseType) {
      return "unexpected Secret type in key-pair coverage; nothing was written";
    }
    if (s.type == kPassphraseType && ++passphrases > 1) {
      return "duplicate passphrase metadata; nothing was written";
    }
  }
  return nullptr;
}

ClaimsOr stageClaims(const PairWrite& w, PairClaims c) {
  const api::Secret& existing = *w.existing;
  // The intent's key claim must still name the existing key and its next version. For example, an
  // existing key with nextVersion 3 requires a claimed version 3.
  if (c.keyId != existing.id || c.keyVersion != existing.nextVersion.value_or(0)) {
    return std::unexpected("key claim changed after approval");
  }
  // The next version must lie above the live one and within kMaxSecretVersion. For example, live 2
  // with next 3 passes, while live 3 with next 3 fails.
  if (!e2ee::canonicalID(c.keyId, "sec") || existing.version >= c.keyVersion ||
      c.keyVersion > kMaxSecretVersion) {
    return std::unexpected("missing or exhausted key next_version; nothing was written");
  }
  const api::Secret* key = nullptr;
  int keys = 0;
  const api::Secret* phrase = nullptr;
  for (const auto& s : w.coverage.secrets) {
    // Every entry with the key id is counted, and the first one is kept. A count other than 1 is
    // refused below.
    if (s.id == c.keyId && ++keys == 1) key = &s;
    if (s.type == kPassphraseType) phrase = &s;
  }
  if (keys != 1)
    return std::unexpected("key is missing or duplicated in coverage; nothing was written");
  if (key->type != existing.type || key->version != existing.version ||
      key->nextVersion != existing.nextVersion) {
    return std::unexpected(
        "key claims changed between write context and coverage; nothing was written");
  }
  c.liveKey = existing.version;
  // A key-only Method has no passphrase yet. Its passphrase is staged as version 2 over an empty
  // version 1 base written alongside it.
  if (phrase == nullptr) {
    c.legacy = true;
    c.phraseVersion = 2;
    c.livePhrase = 1;
    return c;
  }
  if (c.phraseId != phrase->id || c.phraseVersion != phrase->nextVersion.value_or(0)) {
    return std::unexpected("passphrase claim changed after approval");
  }
  // This check stays necessary because the key id check above does not look at types.
  if (phrase->id == c.keyId) {
    return std::unexpected(
        "pair coverage reuses the key ID for its passphrase; nothing was written");
  }
  if (phrase->version >= c.phraseVersion || c.phraseVersion > kMaxSecretVersion) {
    return std::unexpected("missing or exhausted passphrase next_version; nothing was written");
  }
  c.livePhrase = phrase->version;
  return c;
}

ClaimsOr pairClaims(const PairWrite& w) {
  if (const char* fault = coverageFault(w)) return std::unexpected(fault);
  PairClaims c{w.intent.secret.secretId, w.intent.secret.version, w.intent.passphrase->secretId,
               w.intent.passphrase->version};
  if (w.existing != nullptr) return stageClaims(w, std::move(c));
  // With no existing key, any coverage at all means a pair is already there, so the write is
  // refused rather than replacing live material.
  if (!w.coverage.secrets.empty()) {
    return std::unexpected(kPairExists);
  }
  return c;
}

bool answerMatches(const PairWrite& w, const PairClaims& c, const api::KeyPairResult& r) {
  const api::Secret& key = r.key;
  const api::Secret& phrase = r.passphrase;
  // When the intent asked for approval, the answer's key must keep that requirement.
  if (w.intent.approvalRequired.value_or(false) && !key.approvalRequired) return false;
  if (key.id != c.keyId || key.type != w.keyType || phrase.id != c.phraseId ||
      phrase.type != kPassphraseType || key.id == phrase.id) {
    return false;
  }
  if (!nextVersionFollows(key, c.keyVersion) || !nextVersionFollows(phrase, c.phraseVersion)) {
    return false;
  }
  // A new pair must come back as version 1 on both halves, with no staged fields.
  if (w.existing == nullptr) {
    for (const api::Secret* s : {&key, &phrase}) {
      if (s->version != 1 || s->stagedVersion || s->stagedBy || s->stagedAt) return false;
    }
    return true;
  }
  // When staging, the live versions must be unchanged and the staged versions must equal the
  // claims. Both halves must be staged by this Agent at the same instant.
  return key.version == c.liveKey && phrase.version == c.livePhrase &&
         key.stagedVersion == c.keyVersion && phrase.stagedVersion == c.phraseVersion &&
         key.stagedBy == w.id.agentID && phrase.stagedBy == w.id.agentID && key.stagedAt &&
         phrase.stagedAt && *key.stagedAt == *phrase.stagedAt;
}

int acknowledge(const Output& o, const PairWrite& w, const PairClaims& c) {
  const bool staging = w.existing != nullptr;
  const auto& generated = w.input.generatedPublic;
  if (o.json()) {
    // Keys in sorted order, as every map this program prints.
    base::JSON j = base::JSON::object();
    if (staging) j["action"] = "stage";
    if (generated) j["fingerprint"] = generated->fingerprint;
    j["passphrase_secret_id"] = c.phraseId;
    if (staging) j["passphrase_version"] = c.phraseVersion;
    if (generated) j["public_key"] = generated->publicKey;
    j["secret_id"] = c.keyId;
    if (staging) j["version"] = c.keyVersion;
    return o.emitJSON(j);
  }
  // The text form is "<key id>", or "<key id>\t<version>\tstage" when staging, followed by the
  // generated public key and its fingerprint.
  std::string text = c.keyId;
  if (staging) text += "\t" + std::to_string(c.keyVersion) + "\tstage";
  text += "\n";
  if (generated) {
    text += generated->publicKey;
    if (!text.ends_with('\n')) text += "\n";
    text += "fingerprint\t" + generated->fingerprint + "\n";
  }
  o.out(text);
  return exit_code::kOK;
}

int proofFailure(const Output& o, const base::Error& err) {
  // A supervised free-write error is reported as a plain error. Any other sealing failure is a
  // proof failure with exit kDecrypt.
  if (base::is(err, kSupervisedFreeWrite)) return plainError(o, kInvalidFreeWritePreflight);
  o.diagnose("write_proof_invalid", err.message(), kPairProofHint);
  return exit_code::kDecrypt;
}

}  // namespace

base::Result<api::KeyPairVersion> pairVersion(
    const api::WriterCoverage& coverage, std::string_view authMethodId, std::string_view secretType,
    std::span<const std::uint8_t> value, std::int64_t nowMillis, const AgentIdentity& id,
    std::string_view secretId, std::int64_t version, bool freeWrite) {
  WriteIdentity writer = writeIdentityOf(id, std::string(secretId), version);
  writer.freeWrite = freeWrite;
  auto sealed =
      sealAgentSecretVersion(coverage, authMethodId, secretType, value, nowMillis, writer);
  if (!sealed) return std::unexpected(sealed.error());
  // All three parts of the sealed version are required. A missing one fails as kSealUnverified.
  if (!sealed->ciphertext || !sealed->signature || !sealed->wraps) {
    return base::fail(kSealUnverified);
  }
  api::KeyPairVersion v;
  v.secretId = sealed->secretID;
  v.version = version;
  v.ciphertext = *sealed->ciphertext;
  v.signature = *sealed->signature;
  v.wraps = *sealed->wraps;
  // Only an empty passphrase is flagged empty. An empty key value is not.
  v.empty = secretType == kPassphraseType && value.empty();
  return v;
}

int writeAgentPair(App& app, bool json, client::Client& c, const PairWrite& w) {
  const Output o(app, json);
  if (!w.intent.passphrase) return plainError(o, "missing planned passphrase intent");
  // Coverage already showing something staged is reported before any claim or seal is made.
  if (const api::Secret* staged = stagedCoverageSecret(w.coverage)) {
    return reportRotation(o, w.id.agentID, *staged);
  }
  const ClaimsOr claims = pairClaims(w);
  if (!claims) {
    // Only the pair-exists refusal carries a hint, naming the key to stage instead. Every other
    // claim fault is a plain error.
    if (std::string_view(claims.error()) != kPairExists) return plainError(o, claims.error());
    o.diagnose("error", kPairExists, pairExistsHint(w));
    return exit_code::kError;
  }

  // One timestamp is taken for every seal of this write, so all the halves carry the same time.
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(app.now().time_since_epoch()).count();
  const auto seal = [&](std::string_view type, std::span<const std::uint8_t> value,
                        const std::string& id, std::int64_t version) {
    return pairVersion(w.coverage, w.authMethodId, type, value, now, w.id, id, version,
                       w.approvalId.empty());
  };
  api::KeyPairWrite body;
  auto key = seal(w.keyType, w.input.value.span(), claims->keyId, claims->keyVersion);
  if (!key) return proofFailure(o, key.error());
  body.key = std::move(*key);
  if (claims->legacy) {
    // The legacy base must be planned under the same passphrase id it completes, and is sealed as
    // an empty version 1.
    if (!w.intent.passphraseBase || w.intent.passphraseBase->secretId != claims->phraseId) {
      return plainError(o, "missing planned legacy empty base");
    }
    auto base = seal(kPassphraseType, {}, claims->phraseId, 1);
    if (!base) return proofFailure(o, base.error());
    body.passphraseBase = std::move(*base);
  }
  // A missing phrase is sealed as an empty passphrase.
  const auto phrase = w.input.phrase ? w.input.phrase->span() : std::span<const std::uint8_t>{};
  auto sealedPhrase = seal(kPassphraseType, phrase, claims->phraseId, claims->phraseVersion);
  if (!sealedPhrase) return proofFailure(o, sealedPhrase.error());
  body.passphrase = std::move(*sealedPhrase);

  body.expiresAt = w.input.expiry;
  // approvalRequired is sent only for a new pair, since a stage keeps the existing key's setting.
  if (w.existing == nullptr) body.approvalRequired = w.intent.approvalRequired.value_or(false);
  if (!w.approvalId.empty()) body.approvalId = std::string(w.approvalId);
  auto written = c.WriteKeyPair(api::Context{}, w.authMethodId, w.existing != nullptr,
                                w.keyType == "pgp-key", body);
  // A failed request and an answer that does not match the claims both report the mutation outcome
  // as uncertain.
  if (!written) return failWriteMutation(app, json, written.error(), kMismatchedPairAnswer);
  if (!answerMatches(w, *claims, *written)) return plainError(o, kMismatchedPairAnswer);
  return acknowledge(o, w, *claims);
}

}  // namespace corv::cli
