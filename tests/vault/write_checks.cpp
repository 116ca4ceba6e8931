#include "write_checks.h"

#include <fmt/format.h>

#include <set>
#include <tuple>

#include "base/encoding.h"
#include "e2ee/aead.h"
#include "e2ee/agent_signature.h"
#include "e2ee/primitives.h"
#include "e2ee/wrap.h"

namespace corv::testvault {

using nlohmann::json;

namespace {

Refusal refuse(std::string code, std::string detail, int status = 409) {
  return Refusal{status, std::move(code), std::move(detail)};
}

Refusal invalid(std::string detail) {
  return refuse("validation", std::move(detail), 400);
}

std::optional<Bytes> decoded(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  auto b = base::base64Decode(it->get<std::string>());
  if (!b) return std::nullopt;
  return std::move(*b);
}

struct IncomingWrap {
  std::string kind;
  std::string keyID;
  std::int64_t keyVersion = 0;
  Bytes blob;
};

}  // namespace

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

std::variant<AcceptedVersion, Refusal> checkAgentVersion(
    const Tenant& tenant, const std::vector<WriteRecipient>& recipients, const WriteContext& ctx,
    const IncomingVersion& in) {
  const json& body = *in.body;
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
  const TenantKey& active = tenant.keys.at(tenant.active - 1);
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& w : wraps) {
    if (!seen.emplace(w.kind, w.keyID).second) {
      return refuse("wrap_set_mismatch", fmt::format("two wraps for {}:{}", w.kind, w.keyID));
    }
    if (w.kind == e2ee::kRecipientTenantKey && w.keyID == tenant.id &&
        w.keyVersion != active.version) {
      return refuse("key_version_conflict",
                    fmt::format("the Tenant key is at version {}, the wrap is for version {}",
                                active.version, w.keyVersion));
    }
  }
  std::set<std::tuple<std::string, std::string, std::int64_t>> want, got;
  for (const auto& r : recipients) want.emplace(r.kind, r.keyID, r.keyVersion);
  for (const auto& w : wraps) got.emplace(w.kind, w.keyID, w.keyVersion);
  if (want != got)
    return refuse("wrap_set_mismatch", "the wraps do not match the current recipients");

  AcceptedVersion out;
  for (const auto& w : wraps) {
    if (!e2ee::ParseWrap(w.blob))
      return invalid(fmt::format("the wrap for {}:{} is malformed", w.kind, w.keyID));
    if (w.kind == e2ee::kRecipientPrincipal) out.principalWraps[w.keyID] = w.blob;
  }
  const IncomingWrap* tenantWrap = nullptr;
  for (const auto& w : wraps)
    if (w.kind == e2ee::kRecipientTenantKey) tenantWrap = &w;
  if (tenantWrap == nullptr) return refuse("wrap_set_mismatch", "no wrap for the Tenant key");
  e2ee::DekWrapBinding binding{tenant.id,  in.secretID,
                               in.version, std::string(e2ee::kRecipientTenantKey),
                               tenant.id,  active.version};
  auto dek = e2ee::Unwrap(active.encryptionPrivate.span(), binding.bytes(), tenantWrap->blob);
  if (!dek || dek->size() != 32)
    return invalid("the Tenant-key wrap does not open for this version");
  auto value = e2ee::OpenAEAD(dek->span(), e2ee::PayloadAAD(tenant.id, in.secretID, in.version),
                              *ciphertext);
  if (!value) return invalid("the payload does not open under its data key and place");

  auto digest = e2ee::sha256(*ciphertext);
  e2ee::AgentVersionFields f;
  f.TenantID = tenant.id;
  f.SecretID = in.secretID;
  f.Type = in.type;
  f.Version = static_cast<std::uint32_t>(in.version);
  f.CiphertextDigest.assign(digest.begin(), digest.end());
  f.Context = e2ee::AgentWriteContext{ctx.targetID, ctx.identityID, ctx.authMethodID};
  auto parsed = e2ee::ParseAgentSignature(*signature);
  if (parsed && parsed->IssuerVersion != active.version) {
    return refuse(
        "key_version_conflict",
        fmt::format(
            "the writer signature was issued under Tenant key version {}, the active one is {}",
            parsed->IssuerVersion, active.version));
  }
  if (!parsed || !e2ee::VerifyAgentVersion(active.signingPublic, *signature, active.version, f)) {
    return invalid("the writer signature does not verify for this version");
  }
  auto attestation = e2ee::ParseGrantAttestation(parsed->Certificate);
  if (!attestation) return invalid("the writer signature carries no readable Grant attestation");

  out.ciphertext = std::move(*ciphertext);
  out.signature = std::move(*signature);
  out.dek = std::move(*dek);
  out.value = std::move(*value);
  out.grantID = attestation->GrantID;
  out.agentID = attestation->AgentID;
  return out;
}

}  // namespace corv::testvault
