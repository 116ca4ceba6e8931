#include "cli/write/plan.h"

#include <fmt/format.h>

#include "cli/write/graph.h"
#include "e2ee/transcript.h"

namespace corv::cli {

const base::Error kMethodCannotHoldType =
    base::Error::sentinel("the Auth Method cannot hold this Secret type");

namespace {

std::unexpected<base::Error> mismatch() {
  return base::fail(kWriteIntentMismatch);
}

// A part the service may name: a canonical Secret id and a version a write
// can create.
bool wellFormedPart(const api::WriteIntentPart& part) {
  return e2ee::canonicalID(part.secretId, "sec") && versionInRange(part.version);
}

// The Secret types each Auth Method type holds.
bool typeAllowed(std::string_view methodType, std::string_view secretType) {
  if (methodType == "password") return secretType == "password";
  if (methodType == "password+totp") return secretType == "password" || secretType == "totp";
  if (methodType == "api-key") return secretType == "api-key";
  if (methodType == "ssh-key") return secretType == "ssh-key";
  if (methodType == "pgp-key") return secretType == "pgp-key";
  return false;
}

bool expiriesEqual(const api::RawJSON& a, const api::RawJSON& b) {
  auto na = expiryNormal(a);
  auto nb = expiryNormal(b);
  return na && nb && *na == *nb;
}

// The Secret types a Method type holds, a key pair's passphrase included.
bool deletableType(std::string_view methodType, std::string_view secretType) {
  if (methodType == "pgp-key" || methodType == "ssh-key") {
    return secretType == methodType || secretType == kPassphraseType;
  }
  return typeAllowed(methodType, secretType);
}

bool knownMethodType(std::string_view t) {
  return t == "api-key" || t == "password" || t == "pgp-key" || t == "ssh-key" ||
         t == "password+totp";
}

base::Result<api::WriteIntent> matchSecretIntent(bool restore, api::WriteIntent planned,
                                                 const api::WriteIntent& approved) {
  // 1. The act and the Method.
  if (planned.act != approved.act || planned.authMethodId != approved.authMethodId ||
      !e2ee::canonicalID(approved.authMethodId, "am")) {
    return mismatch();
  }
  // 2. The context the service echoes.
  if (!e2ee::canonicalID(approved.targetId, "tgt") ||
      !e2ee::canonicalID(approved.identityId, "idn") || approved.targetName.empty() ||
      approved.identityName.empty() || approved.authMethodType.empty()) {
    return mismatch();
  }
  // 3. The parents this invocation already knows.
  if (!planned.targetId.empty() &&
      (planned.targetId != approved.targetId || planned.identityId != approved.identityId)) {
    return mismatch();
  }
  // 4. The expiry, compared as an instant.
  if (!expiriesEqual(planned.expiresAt, approved.expiresAt)) return mismatch();
  // 5. The names this invocation already knows.
  if (!planned.targetName.empty() &&
      (planned.targetName != approved.targetName || planned.identityName != approved.identityName ||
       planned.authMethodType != approved.authMethodType)) {
    return mismatch();
  }
  // 6. The Secret version the write creates.
  if (!wellFormedPart(approved.secret) || approved.secret.empty) return mismatch();
  // 7. A resumed approval carries the ids the first process minted.
  if (restore) {
    const bool set = planned.act == api::write_act::kSecretSet;
    if (set) planned.secret.secretId = approved.secret.secretId;
    if (planned.passphrase && (set || planned.passphraseBase)) {
      if (!approved.passphrase) return mismatch();
      planned.passphrase->secretId = approved.passphrase->secretId;
      if (planned.passphraseBase) planned.passphraseBase->secretId = approved.passphrase->secretId;
    }
  }
  // 8. Field for field.
  if (planned.secret != approved.secret || planned.passphrase != approved.passphrase ||
      planned.passphraseBase != approved.passphraseBase) {
    return mismatch();
  }
  // 9. The passphrase is a Secret of its own; a base is the same Secret.
  if (approved.passphrase && (!wellFormedPart(*approved.passphrase) ||
                              approved.passphrase->secretId == approved.secret.secretId)) {
    return mismatch();
  }
  if (approved.passphraseBase &&
      (!wellFormedPart(*approved.passphraseBase) || !approved.passphrase ||
       approved.passphraseBase->secretId != approved.passphrase->secretId)) {
    return mismatch();
  }
  // 10. The dispensing fence: chosen by a set, untouched by a stage.
  if (planned.act == api::write_act::kSecretSet &&
      (!planned.approvalRequired || !approved.approvalRequired ||
       *planned.approvalRequired != *approved.approvalRequired)) {
    return mismatch();
  }
  if (planned.act == api::write_act::kSecretStage && approved.approvalRequired) return mismatch();
  // 11. A type the Method holds. For a set everything else agreed, so a known
  // Method type that cannot hold it is a wrong --type, told as such; a stage
  // takes its type from the service, so there it is the service's mismatch.
  if (!typeAllowed(approved.authMethodType, approved.secret.type)) {
    if (planned.act != api::write_act::kSecretSet || !knownMethodType(approved.authMethodType)) {
      return mismatch();
    }
    return base::fail(base::Error::withCauses(
        fmt::format("--type {}: this Auth Method is of type {} and cannot hold a {} Secret; "
                    "nothing was encrypted or written",
                    planned.secret.type, approved.authMethodType, planned.secret.type),
        {kMethodCannotHoldType}));
  }
  return approved;
}

}  // namespace

base::Result<api::WriteIntent> matchDeleteIntent(const api::WriteIntent& expected,
                                                 const api::WriteIntent& approved) {
  const auto differs = [] { return base::fail(kDeleteIntentMismatch); };
  const api::WriteIntent& a = approved;
  // 1. The act.
  if (a.act != expected.act) return differs();
  // 2. Every delete happens under a named Target.
  if (!e2ee::canonicalID(a.targetId, "tgt") || !validGraphName(a.targetName)) return differs();
  // 3. Nothing a delete does not carry.
  if (a.secret != api::WriteIntentPart{} || a.passphrase || a.passphraseBase ||
      !a.expiresAt.empty() || a.approvalRequired || a.identity || a.authMethod || !a.name.empty() ||
      !a.expectedName.empty() || !a.envName.empty() || !a.expectedEnvName.empty() ||
      !a.matchers.empty() || a.grant || !a.capabilityId.empty() || !a.planSha256.empty()) {
    return differs();
  }
  // 4. Once an answer was taken, every later one names the same things.
  if (!expected.targetName.empty() &&
      (a.targetId != expected.targetId || a.identityId != expected.identityId ||
       a.targetName != expected.targetName || a.identityName != expected.identityName ||
       a.authMethodType != expected.authMethodType || a.secretType != expected.secretType ||
       a.authMethodId != expected.authMethodId)) {
    return differs();
  }
  // 5. The object itself, and the parents shown with it.
  const bool noMethod = a.authMethodId.empty() && a.authMethodType.empty() && a.secretId.empty() &&
                        a.secretType.empty();
  if (a.act == api::write_act::kTargetDelete) {
    if (!noMethod || a.targetId != expected.targetId || !a.identityId.empty() ||
        !a.identityName.empty()) {
      return differs();
    }
    return approved;
  }
  if (a.act == api::write_act::kIdentityDelete) {
    if (!noMethod || a.identityId != expected.identityId ||
        !e2ee::canonicalID(a.identityId, "idn") || !validGraphName(a.identityName)) {
      return differs();
    }
    return approved;
  }
  if (a.act != api::write_act::kAuthMethodDelete && a.act != api::write_act::kSecretDelete) {
    return differs();
  }
  if (!e2ee::canonicalID(a.identityId, "idn") || !validGraphName(a.identityName) ||
      !e2ee::canonicalID(a.authMethodId, "am") || !knownMethodType(a.authMethodType)) {
    return differs();
  }
  if (a.act == api::write_act::kSecretDelete) {
    if (a.secretId != expected.secretId || !deletableType(a.authMethodType, a.secretType)) {
      return differs();
    }
    return approved;
  }
  if (a.authMethodId != expected.authMethodId || !a.secretId.empty() || !a.secretType.empty()) {
    return differs();
  }
  return approved;
}

bool nextVersionFollows(const api::Secret& written, std::int64_t claimed) {
  return claimed == kMaxSecretVersion ? !written.nextVersion : written.nextVersion == claimed + 1;
}

base::Result<std::string> expiryNormal(const api::RawJSON& raw) {
  if (raw.empty()) return std::string("absent");
  const api::Json value = raw.value();
  if (value.is_null()) return std::string("null");
  if (!value.is_string()) return base::fail(kInvalidExpiry);
  auto t = base::parseRFC3339(value.get_ref<const std::string&>());
  if (!t) return std::unexpected(t.error());
  return base::formatRFC3339Nano(*t);
}

base::Result<api::WriteIntent> planWrite(std::string_view authMethodId, std::string_view type,
                                         const api::Secret* existing,
                                         std::span<const api::Secret> methodSecrets,
                                         std::optional<base::Time> expiry,
                                         std::span<const std::uint8_t> passphrase,
                                         bool approvalRequired, const RandomSource& random) {
  api::WriteIntent intent;
  intent.act = api::write_act::kSecretSet;
  intent.authMethodId = std::string(authMethodId);

  if (existing != nullptr) {
    intent.act = api::write_act::kSecretStage;
    const std::int64_t next = existing->nextVersion.value_or(0);
    if (existing->version >= next || next > kMaxSecretVersion) {
      return base::fail(kExhaustedNextVersion);
    }
    intent.secret = {existing->id, std::string(type), next, false};
  } else {
    auto id = mintWriteSecretID(random);
    if (!id) return std::unexpected(id.error());
    intent.secret = {std::move(*id), std::string(type), 1, false};
    intent.approvalRequired = approvalRequired;
  }

  if (type == "pgp-key") {
    intent.expiresAt =
        api::RawJSON::of(expiry ? api::Json(base::formatRFC3339Nano(*expiry)) : api::Json(nullptr));
  }

  if (type == "pgp-key" || type == "ssh-key") {
    const api::Secret* phraseSecret = nullptr;
    for (const auto& s : methodSecrets) {
      if (s.type == kPassphraseType) {
        if (phraseSecret != nullptr) return base::fail(kDuplicatePassphraseMetadata);
        phraseSecret = &s;
      } else if (s.type != type) {
        return base::fail(kUnexpectedKeyPairMetadata);
      }
    }
    auto minted = mintWriteSecretID(random);
    if (!minted) return std::unexpected(minted.error());

    api::WriteIntentPart part{*minted, std::string(kPassphraseType), 1, false};
    if (existing != nullptr && phraseSecret != nullptr) {
      const std::int64_t next = phraseSecret->nextVersion.value_or(0);
      if (phraseSecret->version >= next || next > kMaxSecretVersion) {
        return base::fail(kExhaustedPassphraseNextVersion);
      }
      part.secretId = phraseSecret->id;
      part.version = next;
    } else if (existing != nullptr) {
      // A legacy Method holds the key alone: its passphrase Secret starts
      // with an empty live version 1, and the staged phrase is version 2.
      intent.passphraseBase = api::WriteIntentPart{*minted, std::string(kPassphraseType), 1, true};
      part.version = 2;
    }
    part.empty = passphrase.empty();
    intent.passphrase = std::move(part);
  }
  return intent;
}

base::Result<api::WriteIntent> matchWriteIntent(bool restore, api::WriteIntent planned,
                                                const api::WriteIntent& approved) {
  if (planned.IsGraph()) return matchGraphIntent(restore, std::move(planned), approved);
  if (planned.IsDelete()) return matchDeleteIntent(planned, approved);
  return matchSecretIntent(restore, std::move(planned), approved);
}

}  // namespace corv::cli
