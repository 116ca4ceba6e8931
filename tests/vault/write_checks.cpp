/*
 * Checks secret versions written by Agents before the test vault accepts them. openIncoming does
 * the checks every sealed version shares: base64 fields, a wrap set equal to the current
 * recipients, a Tenant-key wrap that opens to a 32-byte data key, and a payload that opens under
 * that key with its place as associated data. checkAgentVersion runs these checks against the
 * active Tenant key, then verifies one of two signature forms and records the Grant and Agent
 * named in it. checkCreation first verifies a creation proof chain of capability, plan, execution
 * and assignment. It then checks each planned Secret in order and returns the first Refusal it
 * meets, with its status and code.
 */
#include "write_checks.h"

#include <fmt/format.h>

#include <set>
#include <tuple>

#include "base/encoding.h"
#include "base/text.h"
#include "e2ee/aead.h"
#include "e2ee/agent_signature.h"
#include "e2ee/created_chain.h"
#include "e2ee/primitives.h"
#include "e2ee/wrap.h"
#include "totp.h"

namespace corv::testvault {

using nlohmann::json;

namespace {

// Refusals default to 409 conflict; invalid is the 400 form used for malformed input.
Refusal refuse(std::string code, std::string detail, int status = 409) {
  return Refusal{status, std::move(code), std::move(detail)};
}

Refusal invalid(std::string detail) {
  return refuse("validation", std::move(detail), 400);
}

// Returns nothing when the key is missing, is not a string, or is not valid base64; callers that
// need content check for emptiness themselves.
std::optional<Bytes> decoded(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  auto b = base::base64Decode(it->get<std::string>());
  if (!b) return std::nullopt;
  return std::move(*b);
}

// One wrap as read from the request, before it is compared with the recipient set.
struct IncomingWrap {
  std::string kind;
  std::string keyID;
  std::int64_t keyVersion = 0;
  Bytes blob;
};

}  // namespace

// True only for the prefix, an underscore and then exactly 32 characters from a-z and 2-7; with
// prefix "agt" that is 36 characters in all. Uppercase letters and the digits 0, 1, 8 and 9 fail.
bool isCanonicalID(std::string_view value, std::string_view prefix) {
  if (value.size() != prefix.size() + 33 || value.substr(0, prefix.size()) != prefix ||
      value[prefix.size()] != '_') {
    return false;
  }
  for (char c : value.substr(prefix.size() + 1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

namespace {

// Everything but the signature: the wraps go to exactly the recipients, the
// Tenant-key wrap (for key) opens, and the payload opens under its place.
std::optional<Refusal> openIncoming(const Tenant& tenant, const TenantKey& key,
                                    const std::vector<WriteRecipient>& recipients,
                                    const IncomingVersion& in, AcceptedVersion& out) {
  const json& body = *in.body;
  // The upper bound is the largest signed 32-bit value, which keeps the later cast to uint32 in
  // versionFields exact.
  if (in.version < 1 || in.version > 2147483647) return invalid("version out of range");
  auto ciphertext = decoded(body, "ciphertext");
  auto signature = decoded(body, "signature");
  if (!ciphertext || ciphertext->empty())
    return invalid("ciphertext is required in standard base64");
  if (!signature || signature->empty()) return invalid("signature is required in standard base64");
  auto wl = body.find("wraps");
  if (wl == body.end() || !wl->is_array()) return invalid("wraps are required");

  std::vector<IncomingWrap> wraps;
  for (const auto& w : *wl) {
    if (!w.is_object()) return invalid("a wrap is not an object");
    auto kind = w.find("recipient_kind"), id = w.find("recipient_key_id"),
         ver = w.find("recipient_key_version");
    auto blob = decoded(w, "blob");
    if (kind == w.end() || !kind->is_string() || id == w.end() || !id->is_string() ||
        ver == w.end() || !ver->is_number_integer() || !blob) {
      return invalid(
          "a wrap needs blob, recipient_kind, recipient_key_id and recipient_key_version");
    }
    wraps.push_back({kind->get<std::string>(), id->get<std::string>(), ver->get<std::int64_t>(),
                     std::move(*blob)});
  }

  // The recipient set first: a Tenant key that moved is a conflict of its
  // own, any other difference means the Coverage changed under the writer.
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& w : wraps) {
    // Each pair of kind and key id may appear once; a duplicate is refused even if the two
    // versions differ.
    if (!seen.emplace(w.kind, w.keyID).second) {
      return refuse("wrap_set_mismatch", fmt::format("two wraps for {}:{}", w.kind, w.keyID));
    }
    // Only the wrap for this Tenant's own key is compared with the active version, which gives
    // key_version_conflict instead of the generic mismatch.
    if (w.kind == e2ee::kRecipientTenantKey && w.keyID == tenant.id &&
        w.keyVersion != key.version) {
      return refuse("key_version_conflict",
                    fmt::format("the Tenant key is at version {}, the wrap is for version {}",
                                key.version, w.keyVersion));
    }
  }
  // Sets ignore order, so the wraps may come in any order here; checkCreation adds its own rule on
  // order.
  std::set<std::tuple<std::string, std::string, std::int64_t>> want, got;
  for (const auto& r : recipients) want.emplace(r.kind, r.keyID, r.keyVersion);
  for (const auto& w : wraps) got.emplace(w.kind, w.keyID, w.keyVersion);
  if (want != got)
    return refuse("wrap_set_mismatch", "the wraps do not match the current recipients");

  for (const auto& w : wraps) {
    if (!e2ee::ParseWrap(w.blob))
      return invalid(fmt::format("the wrap for {}:{} is malformed", w.kind, w.keyID));
    // Principal wraps are kept by key id; the Tenant-key wrap is used only to open the payload.
    if (w.kind == e2ee::kRecipientPrincipal) out.principalWraps[w.keyID] = w.blob;
  }
  const IncomingWrap* tenantWrap = nullptr;
  for (const auto& w : wraps)
    if (w.kind == e2ee::kRecipientTenantKey) tenantWrap = &w;
  if (tenantWrap == nullptr) return refuse("wrap_set_mismatch", "no wrap for the Tenant key");
  // The binding ties the unwrap to tenant, secret, version and recipient, so a wrap made for
  // another secret or version does not open here.
  e2ee::DekWrapBinding binding{tenant.id,  in.secretID,
                               in.version, std::string(e2ee::kRecipientTenantKey),
                               tenant.id,  key.version};
  auto dek = e2ee::Unwrap(key.encryptionPrivate.span(), binding.bytes(), tenantWrap->blob);
  // The data key must be 32 bytes; any other size is refused even when the unwrap succeeds.
  if (!dek || dek->size() != 32)
    return invalid("the Tenant-key wrap does not open for this version");
  // PayloadAAD binds the ciphertext to tenant, secret id and version, so the same ciphertext
  // placed elsewhere does not open.
  auto value = e2ee::OpenAEAD(dek->span(), e2ee::PayloadAAD(tenant.id, in.secretID, in.version),
                              *ciphertext);
  if (!value) return invalid("the payload does not open under its data key and place");
  out.ciphertext = std::move(*ciphertext);
  out.signature = std::move(*signature);
  out.dek = std::move(*dek);
  out.value = std::move(*value);
  return std::nullopt;
}

// Builds the fields a writer signature covers: the place, the type, the version, the SHA-256 of
// the ciphertext, and the Target, Identity and Auth Method being written.
e2ee::AgentVersionFields versionFields(const Tenant& tenant, const IncomingVersion& in,
                                       const Bytes& ciphertext, const WriteContext& ctx) {
  auto digest = e2ee::sha256(ciphertext);
  e2ee::AgentVersionFields f;
  f.TenantID = tenant.id;
  f.SecretID = in.secretID;
  f.Type = in.type;
  f.Version = static_cast<std::uint32_t>(in.version);
  f.CiphertextDigest.assign(digest.begin(), digest.end());
  f.Context = e2ee::AgentWriteContext{ctx.targetID, ctx.identityID, ctx.authMethodID};
  return f;
}

// Compared with a signature's first byte to pick the created-chain form over the agent form.
constexpr std::uint8_t kCreatedSignatureFormat = 3;

Refusal issuedUnder(std::uint32_t issuer, std::uint32_t active) {
  return refuse(
      "key_version_conflict",
      fmt::format(
          "the writer signature was issued under Tenant key version {}, the active one is {}",
          issuer, active));
}

}  // namespace

std::variant<AcceptedVersion, Refusal> checkAgentVersion(
    const Tenant& tenant, const std::vector<WriteRecipient>& recipients, const WriteContext& ctx,
    const IncomingVersion& in) {
  // tenant.active is 1-based, hence the minus one.
  const TenantKey& active = tenant.keys.at(tenant.active - 1);
  AcceptedVersion out;
  if (auto r = openIncoming(tenant, active, recipients, in, out)) return *r;
  const e2ee::AgentVersionFields f = versionFields(tenant, in, out.ciphertext, ctx);

  // A later version of a Target the Agent created: signed with the Target's
  // writer key, proved by the capability and the assignment.
  if (out.signature.front() == kCreatedSignatureFormat) {
    auto created = e2ee::ParseCreatedSignature(out.signature);
    // A signature that parses but names another issuer version is reported as a 409 conflict
    // before any verification is tried.
    if (created && created->IssuerVersion != active.version) {
      return issuedUnder(created->IssuerVersion, active.version);
    }
    if (!created ||
        !e2ee::VerifyCreatedVersion(active.signingPublic, out.signature, active.version, f)) {
      return invalid("the writer signature does not verify for this version");
    }
    out.grantID = created->Grant.GrantID;
    out.agentID = created->Grant.AgentID;
    return out;
  }

  auto parsed = e2ee::ParseAgentSignature(out.signature);
  if (parsed && parsed->IssuerVersion != active.version) {
    return issuedUnder(parsed->IssuerVersion, active.version);
  }
  if (!parsed ||
      !e2ee::VerifyAgentVersion(active.signingPublic, out.signature, active.version, f)) {
    return invalid("the writer signature does not verify for this version");
  }
  // The Grant and Agent recorded for the version come from the attestation inside the signature's
  // certificate.
  auto attestation = e2ee::ParseGrantAttestation(parsed->Certificate);
  if (!attestation) return invalid("the writer signature carries no readable Grant attestation");
  out.grantID = attestation->GrantID;
  out.agentID = attestation->AgentID;
  return out;
}

std::variant<AcceptedCreation, Refusal> checkCreation(const Tenant& tenant,
                                                      const CreateCapabilityRec& capability,
                                                      const AgentRec& agent, const json& body) {
  auto proof = body.find("creation");
  if (proof == body.end() || !proof->is_object()) return invalid("creation is required");
  auto certificate = decoded(*proof, "certificate");
  auto planBytes = decoded(*proof, "plan");
  auto execution = decoded(*proof, "execution");
  auto assignment = decoded(*proof, "assignment");
  auto seedWrap = decoded(*proof, "target_seed_wrap");
  if (!certificate || !planBytes || !execution || !assignment || !seedWrap) {
    return invalid(
        "creation needs certificate, plan, execution, assignment and target_seed_wrap in "
        "standard base64");
  }
  // The capability names the Tenant key version it was issued under, which may be older than the
  // active one; keys are indexed from version 1.
  if (capability.tenantKeyVersion < 1 || capability.tenantKeyVersion > tenant.keys.size()) {
    return invalid("the capability's Tenant key is gone");
  }
  const TenantKey& key = tenant.keys.at(capability.tenantKeyVersion - 1);

  auto cap = e2ee::VerifyCreateCapability(key.signingPublic, *certificate, tenant.id, key.version);
  if (!cap || cap->AgentID != agent.id) {
    return invalid("the certificate is not a Create capability of this Agent");
  }
  auto plan = e2ee::ParseCreatePlan(*planBytes);
  if (!plan) return invalid("the creation plan does not parse");
  // Each link is checked in turn (plan to capability, execution to plan, assignment over all of
  // them), and the first break is refused.
  if (!e2ee::linkPlanToCapability(*certificate, *cap, *plan)) {
    return invalid("the creation plan is not made under this capability");
  }
  auto exec = e2ee::ParseCreateExecution(*execution);
  if (!exec || !e2ee::linkExecution(*planBytes, *plan, *exec)) {
    return invalid("the execution record does not belong to the plan");
  }
  if (!e2ee::VerifyCreation(key.signingPublic, *certificate, *assignment, *planBytes, *execution,
                            tenant.id, key.version)) {
    return invalid("the created-Grant assignment does not prove this creation");
  }
  if (!e2ee::ParseWrap(*seedWrap)) return invalid("target_seed_wrap is not a wrap");

  auto list = body.find("secrets");
  // Entries are matched to the plan by index, so the count must be exactly equal.
  if (list == body.end() || !list->is_array() || list->size() != plan->Secrets.size()) {
    return invalid("secrets must list every planned Secret once, in plan order");
  }
  // The recipients of a created Secret are fixed: the Tenant key at the capability's version, and
  // the creating Agent at key version 1.
  const std::vector<WriteRecipient> recipients = {
      {std::string(e2ee::kRecipientTenantKey), tenant.id, key.version, key.encryptionPublic},
      {std::string(e2ee::kRecipientPrincipal), agent.id, 1, agent.publicKey}};
  const WriteContext ctx{plan->TargetID, plan->IdentityID, plan->AuthMethodID};

  AcceptedCreation out;
  for (std::size_t i = 0; i < plan->Secrets.size(); ++i) {
    const e2ee::CreatedSecret& planned = plan->Secrets[i];
    const json& entry = (*list)[i];
    if (!entry.is_object()) return invalid("a Secret entry is not an object");
    auto version = entry.find("version");
    if (entry.value("secret_id", "") != planned.SecretID ||
        entry.value("type", "") != planned.Type || version == entry.end() ||
        !version->is_number_integer() || version->get<std::int64_t>() != 1) {
      return invalid(fmt::format("Secret {} is not the planned {} at version 1", i, planned.Type));
    }
    CreatedVersion v;
    v.secretID = planned.SecretID;
    v.type = planned.Type;
    if (planned.Type == "totp") {
      auto seed = entry.find("value");
      if (seed == entry.end() || !seed->is_string() || entry.contains("ciphertext")) {
        return invalid("a totp Secret carries its seed as value and nothing sealed");
      }
      // Surrounding whitespace is trimmed before base32 decoding, and the copied text is wiped
      // once it is decoded.
      std::string text(base::trimSpace(seed->get_ref<const std::string&>()));
      auto raw = base32Decode(text);
      base::wipe(text.data(), text.size());
      if (!raw || raw->empty()) return invalid("the totp seed is not base32");
      v.totpSeed = std::move(*raw);
      out.secrets.push_back(std::move(v));
      continue;
    }
    // Every Secret other than totp must be sealed; a clear value is refused.
    if (entry.contains("value")) return invalid("only a totp Secret is sent in the clear");
    const IncomingVersion in{planned.SecretID, planned.Type, 1, &entry};
    AcceptedVersion accepted;
    if (auto r = openIncoming(tenant, key, recipients, in, accepted)) {
      // Under a creation the Tenant key is fixed by the capability, so a version mismatch here
      // counts as invalid input (400) rather than a conflict.
      if (r->code == "key_version_conflict") r->code = "validation", r->status = 400;
      return *r;
    }
    // The set is right; a created Secret also lists its two wraps in order.
    if (entry["wraps"][0].value("recipient_kind", "") != e2ee::kRecipientTenantKey) {
      return invalid(fmt::format("the {} Secret's wraps are not the Tenant key's, then the Agent's",
                                 planned.Type));
    }
    // A Secret planned as empty must decrypt to empty bytes, and one planned as non-empty must
    // decrypt to at least one byte.
    if (accepted.value.empty() != planned.Empty) {
      return invalid(fmt::format("the {} Secret's emptiness differs from the plan", planned.Type));
    }
    const e2ee::AgentVersionFields f = versionFields(tenant, in, accepted.ciphertext, ctx);
    // The execution record names each Secret's ciphertext digest at the same index as the plan.
    if (f.CiphertextDigest != exec->Secrets[i].CiphertextDigest) {
      return invalid(
          fmt::format("the {} ciphertext is not the one the execution record names", planned.Type));
    }
    auto created = e2ee::ParseCreatedSignature(accepted.signature);
    // Each Secret's signature must embed the same assignment and certificate as the proof, and
    // then verify over this version's fields.
    if (!created || created->Assignment != *assignment || created->Certificate != *certificate ||
        !e2ee::VerifyCreatedVersion(key.signingPublic, accepted.signature, key.version, f)) {
      return invalid(
          fmt::format("the {} Secret's created-chain signature does not verify", planned.Type));
    }
    // The Grant comes from the plan rather than the signature, and the writer recorded is the
    // Agent making the request.
    accepted.grantID = plan->GrantID;
    accepted.agentID = agent.id;
    v.sealed = std::move(accepted);
    out.secrets.push_back(std::move(v));
  }
  out.plan = std::move(*plan);
  out.assignment = std::move(*assignment);
  out.targetSeedWrap = std::move(*seedWrap);
  return out;
}

}  // namespace corv::testvault
