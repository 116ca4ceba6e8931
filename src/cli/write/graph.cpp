/*
 * Validates and compares the object-graph writes below a Target: Identity and Auth Method creates
 * and updates. matchGraphIntent takes the intent this invocation planned and the one the service
 * says was approved. It checks the shared context, then hands off to the create, identity-update
 * or method-update comparison. With restore, the approved ids are copied into the plan before the
 * comparison. graphMethodAck later checks the created Method against the approved intent, and
 * graphOutput prints the resulting ids.
 */
#include "cli/write/graph.h"

#include <algorithm>
#include <set>

#include "base/json.h"
#include "cli/shell/output.h"
#include "cli/write/plan.h"
#include "e2ee/transcript.h"
#include "names/normalize.h"

namespace corv::cli {

namespace {

std::unexpected<base::Error> mismatch() {
  return base::fail(kGraphIntentMismatch);
}

// A Method type counts as valid only when the Secret type table has an entry for it.
bool methodType(std::string_view type) {
  return !graphSecretTypes(type).empty();
}

bool asciiLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Code units of valid UTF-8 text in UTF-16: one per character, two for a
// character beyond the Basic Multilingual Plane (a four-byte sequence).
std::size_t utf16Units(std::string_view text) {
  // Continuation bytes (10xxxxxx) are skipped, so each character is counted once, at its lead
  // byte. A lead byte of 0xF0 or above starts a four-byte sequence and counts 2. For example, C3
  // A9 counts 1, while F0 followed by three continuation bytes counts 2.
  std::size_t units = 0;
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if ((b & 0xC0) == 0x80) continue;
    units += b >= 0xF0 ? 2 : 1;
  }
  return units;
}

// A planned or approved Secret's expiry, compared as an instant.
bool sameExpiry(const api::RawJSON& a, const api::RawJSON& b) {
  // Both values must normalise. An expiry that fails to normalise on either side never matches,
  // not even another one that fails.
  auto na = expiryNormal(a);
  auto nb = expiryNormal(b);
  return na && nb && *na == *nb;
}

// The approved Secrets of a create, checked against the type table and the
// plan position by position (step 5.5 of the comparison).
bool matchPlannedSecrets(bool restore, api::WritePlannedMethod& planned,
                         const api::WritePlannedMethod& approved) {
  // The count comes from the type table, and both sides must hold exactly that many Secrets in
  // table order. For example, an ssh-key Method needs exactly a passphrase at index 0 and an
  // ssh-key at index 1.
  const auto types = graphSecretTypes(approved.type);
  if (types.empty() || planned.secrets.size() != types.size() ||
      approved.secrets.size() != types.size()) {
    return false;
  }
  std::set<std::string> seen;
  for (std::size_t i = 0; i < types.size(); ++i) {
    const api::WritePlannedSecret& a = approved.secrets[i];
    api::WritePlannedSecret& p = planned.secrets[i];
    // The approved Secret must be version 1 with a canonical "sec" id not seen earlier in this
    // Method. Its empty flag must be present.
    if (a.type != types[i] || p.type != types[i] || a.version != 1 ||
        !e2ee::canonicalID(a.secretId, "sec") || !seen.insert(a.secretId).second || !a.empty) {
      return false;
    }
    // A passphrase must carry no approvalRequired and may be empty. Any other Secret must carry
    // approvalRequired and must not be empty.
    if (a.type == kPassphraseType) {
      if (a.approvalRequired) return false;
    } else if (!a.approvalRequired || *a.empty) {
      return false;
    }
    if (!sameExpiry(a.expiresAt, p.expiresAt)) return false;
    // On restore, the id minted by the first process replaces this run's id. Without restore, the
    // ids must already be equal for the full comparison below to pass.
    if (restore) p.secretId = a.secretId;
    // Equal instants may be written differently; the approved text is kept.
    p.expiresAt = a.expiresAt;
    // The whole planned Secret must now equal the approved one, so any field not adjusted above
    // must agree exactly.
    if (p != a) return false;
  }
  return true;
}

// planned is taken by value because restore writes approved ids into it. The function returns the
// approved intent, not the adjusted plan.
base::Result<api::WriteIntent> matchCreate(bool restore, api::WriteIntent planned,
                                           const api::WriteIntent& approved) {
  // 5.1 A create names no update fields; both sides carry the Method.
  if (!approved.name.empty() || !approved.expectedName.empty() || !approved.envName.empty() ||
      !approved.expectedEnvName.empty() || !planned.authMethod || !approved.authMethod) {
    return mismatch();
  }
  const api::WritePlannedMethod& am = *approved.authMethod;
  // 5.2 The Method the service echoes is the one in the intent.
  if (!e2ee::canonicalID(approved.authMethodId, "am") || approved.authMethodId != am.authMethodId ||
      am.type != approved.authMethodType) {
    return mismatch();
  }
  // 5.3 The Identity: a new one for identity_create, none otherwise.
  if (planned.act == api::write_act::kIdentityCreate) {
    if (!planned.identity || !approved.identity) return mismatch();
    const api::WritePlannedIdentity& ai = *approved.identity;
    if (ai.identityId != approved.identityId || ai.name != approved.identityName ||
        ai.name != planned.identity->name) {
      return mismatch();
    }
    // On restore, the Identity id is taken from the approval, so the check that follows only bites
    // when restore is off.
    if (restore) planned.identity->identityId = ai.identityId;
    if (planned.identity->identityId != ai.identityId) return mismatch();
  } else if (approved.identity) {
    return mismatch();
  }
  // 5.4 The Method itself.
  api::WritePlannedMethod& pm = *planned.authMethod;
  // The env name is compared as raw JSON. A non-empty one must also be null or a valid env string.
  if (restore) pm.authMethodId = am.authMethodId;
  if (pm.authMethodId != am.authMethodId || pm.type != am.type || pm.envName != am.envName ||
      (!am.envName.empty() && !validGraphEnv(am.envName))) {
    return mismatch();
  }
  // 5.5 Its initial Secrets.
  if (!matchPlannedSecrets(restore, pm, am)) return mismatch();
  return approved;
}

base::Result<api::WriteIntent> matchIdentityUpdate(const api::WriteIntent& planned,
                                                   const api::WriteIntent& approved) {
  // An identity update carries no Method fields and no nested records. Only the Identity's name
  // and its witness may differ from the context.
  if (approved.identity || approved.authMethod || !approved.authMethodId.empty() ||
      !approved.authMethodType.empty() || !approved.envName.empty() ||
      !approved.expectedEnvName.empty()) {
    return mismatch();
  }
  // The witness is the name the owner saw when deciding.
  if (approved.name != planned.name || !validGraphName(approved.expectedName) ||
      approved.expectedName != approved.identityName ||
      (!planned.expectedName.empty() && planned.expectedName != approved.expectedName)) {
    return mismatch();
  }
  return approved;
}

base::Result<api::WriteIntent> matchMethodUpdate(const api::WriteIntent& planned,
                                                 const api::WriteIntent& approved) {
  if (approved.identity || approved.authMethod || !approved.name.empty() ||
      !approved.expectedName.empty()) {
    return mismatch();
  }
  // The Method must be the planned one and have a type the table can create.
  if (approved.authMethodId != planned.authMethodId ||
      !e2ee::canonicalID(approved.authMethodId, "am") || !methodType(approved.authMethodType)) {
    return mismatch();
  }
  // Both must be present: the env name sent and the one it replaces.
  if (!validGraphEnv(approved.envName) || !validGraphEnv(approved.expectedEnvName) ||
      approved.envName.text() != planned.envName.text() ||
      (!planned.expectedEnvName.empty() && planned.expectedEnvName != approved.expectedEnvName)) {
    return mismatch();
  }
  return approved;
}

}  // namespace

bool validGraphName(std::string_view name) {
  // A name qualifies only if normalising it changes nothing. For example, a name that Normalize
  // would alter is refused rather than rewritten.
  return !name.empty() && names::Normalize(name) == name && utf16Units(name) <= kMaxGraphNameUnits;
}

bool validGraphEnv(const api::RawJSON& env) {
  if (env.empty()) return false;
  const api::Json value = env.value();
  // JSON null means no env name and is valid. Examples: "A1" and "_x" pass, "1A" fails on its
  // first character, and "" fails for its length.
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  const auto& s = value.get_ref<const std::string&>();
  if (s.empty() || s.size() > kMaxGraphEnvLength) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool digit = c >= '0' && c <= '9';
    if (!asciiLetter(c) && c != '_' && !(digit && i > 0)) return false;
  }
  return true;
}

base::Result<std::string> graphString(const api::RawJSON& raw, std::string_view whenNull) {
  if (raw.empty()) return base::fail(kNotAGraphString);
  const api::Json value = raw.value();
  // null yields whenNull. graphEnvAck passes "", so a null there reads as an empty string.
  if (value.is_null()) return std::string(whenNull);
  if (!value.is_string()) return base::fail(kNotAGraphString);
  return value.get<std::string>();
}

// The lists are already ascending ("passphrase" before "ssh-key", "password" before "totp").
// matchPlannedSecrets therefore compares them position by position with the service's listing.
std::vector<std::string> graphSecretTypes(std::string_view methodType) {
  if (methodType == "password") return std::vector<std::string>{"password"};
  if (methodType == "password+totp") return std::vector<std::string>{"password", "totp"};
  if (methodType == "api-key") return std::vector<std::string>{"api-key"};
  if (methodType == "ssh-key") return std::vector<std::string>{"passphrase", "ssh-key"};
  if (methodType == "pgp-key") return std::vector<std::string>{"passphrase", "pgp-key"};
  return {};
}

void sortGraphParts(std::vector<api::WritePlannedSecret>& parts) {
  // The sort is stable, so parts of the same type keep their relative order.
  std::stable_sort(parts.begin(), parts.end(),
                   [](const auto& a, const auto& b) { return a.type < b.type; });
}

base::Result<std::string> mintGraphID(std::string_view prefix, const RandomSource& random) {
  auto id = mintWriteSecretID(random);
  if (!id) return std::unexpected(id.error());
  // substr(3) drops "sec" but keeps the "_". For example, "sec_" plus 32 characters becomes "am_"
  // plus the same 32.
  return std::string(prefix) + id->substr(3);
}

base::Result<api::WriteIntent> matchGraphIntent(bool restore, api::WriteIntent planned,
                                                const api::WriteIntent& approved) {
  // 1. The same act, and one of the graph.
  if (planned.act != approved.act || !approved.IsGraph()) return mismatch();
  // 2. The context the service echoes.
  if (!e2ee::canonicalID(approved.targetId, "tgt") ||
      !e2ee::canonicalID(approved.identityId, "idn") || !validGraphName(approved.targetName) ||
      !validGraphName(approved.identityName)) {
    return mismatch();
  }
  // 3. Nothing of a secret write.
  if (approved.secret != api::WriteIntentPart{} || approved.passphrase || approved.passphraseBase ||
      !approved.expiresAt.empty() || approved.approvalRequired) {
    return mismatch();
  }
  // 4. What this invocation already knows of the place.
  if ((!planned.targetId.empty() && planned.targetId != approved.targetId) ||
      (!planned.identityId.empty() && planned.identityId != approved.identityId)) {
    return mismatch();
  }
  // A known Target name means this run resolved the place by name, so its Identity name and Method
  // type must also agree.
  if (!planned.targetName.empty() &&
      (planned.targetName != approved.targetName || planned.identityName != approved.identityName ||
       planned.authMethodType != approved.authMethodType)) {
    return mismatch();
  }
  if (planned.act == api::write_act::kIdentityCreate ||
      planned.act == api::write_act::kAuthMethodCreate) {
    return matchCreate(restore, std::move(planned), approved);
  }
  if (planned.act == api::write_act::kIdentityUpdate) return matchIdentityUpdate(planned, approved);
  // Every act other than the three handled above is compared as a Method update.
  return matchMethodUpdate(planned, approved);
}

bool graphEnvAck(const std::optional<std::string>& recorded, const api::RawJSON& planned) {
  // No planned env name means the record must have none. A planned value that is not a JSON string
  // makes graphString fail, so the answer is false.
  if (planned.empty() || planned.isNull()) return !recorded.has_value();
  auto want = graphString(planned, "");
  return want && recorded && *recorded == *want;
}

bool graphMethodAck(const api::AuthMethod& created, const api::WriteIntent& approved) {
  if (!approved.authMethod) return false;
  const api::WritePlannedMethod& plan = *approved.authMethod;
  if (created.id != approved.authMethodId || created.type != approved.authMethodType ||
      !graphEnvAck(created.envName, plan.envName) ||
      created.secrets.size() != plan.secrets.size()) {
    return false;
  }
  std::set<std::string> seen;
  for (const api::Secret& s : created.secrets) {
    // Each created Secret must be new: a unique id, version 1, next version 2, and nothing staged.
    if (!seen.insert(s.id).second || s.version != 1 || s.nextVersion != 2 || s.stagedVersion) {
      return false;
    }
    const auto p = std::find_if(plan.secrets.begin(), plan.secrets.end(),
                                [&](const auto& planned) { return planned.secretId == s.id; });
    if (p == plan.secrets.end() || p->type != s.type) return false;
    // approvalRequired is compared only when the plan set it.
    if (p->approvalRequired && *p->approvalRequired != s.approvalRequired) return false;
    if (p->expiresAt.empty()) {
      if (s.expiresAt) return false;
    } else {
      // The recorded time is formatted back to RFC 3339 so that sameExpiry compares it as an
      // instant with the planned text. A missing recorded time becomes null, which does not match.
      const api::RawJSON got = api::RawJSON::of(
          s.expiresAt ? api::Json(base::formatRFC3339Nano(*s.expiresAt)) : api::Json(nullptr));
      if (!sameExpiry(got, p->expiresAt)) return false;
    }
  }
  return true;
}

int graphOutput(App& app, bool json, std::map<std::string, std::string> ids,
                const std::optional<GeneratedPublic>& generated) {
  // A fingerprint is added only when it is non-empty, while the public key is always added.
  if (generated) {
    ids["public_key"] = generated->publicKey;
    if (!generated->fingerprint.empty()) ids["fingerprint"] = generated->fingerprint;
  }
  const Output o(app, json);
  if (json) {
    base::JSON doc = base::JSON::object();
    for (const auto& [key, value] : ids) doc[key] = value;
    return o.emitJSON(doc);
  }
  // Text output prints only these keys, in this order. Any other key in ids appears only in the
  // JSON form.
  static constexpr const char* kOrder[] = {
      "identity_id",    "auth_method_id",    "password_secret_id", "api_key_secret_id",
      "totp_secret_id", "ssh_key_secret_id", "pgp_key_secret_id",  "passphrase_secret_id",
      "public_key",     "fingerprint"};
  std::string text;
  for (const char* key : kOrder) {
    auto it = ids.find(key);
    if (it == ids.end()) continue;
    // A public key's text may end its own line.
    text += it->first + "\t" + it->second;
    if (!text.ends_with('\n')) text += "\n";
  }
  o.out(text);
  return exit_code::kOK;
}

}  // namespace corv::cli
