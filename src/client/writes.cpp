// The operations that change the vault or prepare a change. Every mutation
// goes out marked, so the transport makes exactly one attempt: a write whose
// answer was lost may have happened, and only the caller can say so.
#include <utility>

#include "base/encoding.h"
#include "client/answers.h"
#include "client/client.h"

namespace corv::client {

// Returned by decodeSecretMutation when a stage or resolve answer reads as JSON null, or as an
// object without "next_version". The write may already have taken effect, so the message tells the
// caller not to resend it.
const base::Error kMissingNextVersion = base::Error::sentinel(
    "malformed mutation response: missing next_version; outcome is uncertain, do not retry "
    "automatically");
// decodeKeyPair returns this for a key-pair write that got a 2xx answer but whose body cannot be
// used. That covers a body that does not read, is not an object, lacks "key" or "passphrase", has
// a member that is not an object, or has a member that fails to decode as a Secret.
const base::Error kMalformedPair = base::Error::sentinel(
    "malformed pair response; outcome is uncertain, do not retry automatically");
// Returned when "key" or "passphrase" is present but null, or is an object without "next_version".
// Being a separate sentinel from kMalformedPair, it can be matched on its own.
const base::Error kPairMissingNextVersion = base::Error::sentinel(
    "malformed pair response: missing next_version; outcome is uncertain, do not retry "
    "automatically");

namespace {

// Wrapped by malformedResponse when a stage or resolve answer is valid JSON but neither an object
// nor null, e.g. an array or a number.
constexpr const char* kNotAnObject = "json: cannot read a non-object into a record";

using detail::decoded;
using detail::nonEmpty;

// Encodes body (failing before anything is sent), marks the request and
// reads the answer as T.
template <typename T, typename Call>
base::Result<T> graphJSON(const api::Context& ctx, const base::JSON& body, Call call) {
  auto text = base::encodeJSON(body);
  if (!text) return std::unexpected(text.error());
  // call receives the marked context rather than ctx, so every graph write sent through here is
  // tried once only. The callers' lambdas capture api_ and ids by reference, which holds because
  // call runs before graphJSON returns.
  return decoded<T>(call(withNoMutationRetry(ctx), std::move(*text)));
}

// An empty id leaves "approval_id" out of the body entirely instead of sending an empty string.
void putApprovalId(base::JSON& body, std::string_view approvalId) {
  if (!approvalId.empty()) body["approval_id"] = std::string(approvalId);
}

// Shared by the approval request, lookup and target-create calls. A JSON null body yields an empty
// optional (no approval), not an error. Errors from decodeAnswer pass through unchanged, while a
// body that reads but fails decodeWriteApproval is wrapped by malformedResponse.
base::Result<std::optional<api::WriteApproval>> decodeApproval(const api::Answer& answer) {
  auto doc = decodeAnswer(answer);
  if (!doc) return std::unexpected(doc.error());
  if (doc->is_null()) return std::optional<api::WriteApproval>();
  auto rec = api::decodeWriteApproval(*doc);
  if (!rec) return std::unexpected(malformedResponse(rec.error()));
  return std::optional<api::WriteApproval>(std::move(*rec));
}

// The record's JSON re-read as a generic object with "expires_at" always
// present (null when there is no expiry), so the service sees "no expiry" said
// explicitly rather than left out. A generic object writes its keys in byte
// order.
base::Result<std::string> withExplicitExpiry(const base::JSON& record,
                                             const std::optional<base::Time>& expiry) {
  api::Json generic(record);
  // The key is overwritten whether or not the record already had one: a set expiry becomes its RFC
  // 3339 text with nanoseconds, and none becomes JSON null.
  generic["expires_at"] = expiry ? api::Json(base::formatRFC3339Nano(*expiry)) : api::Json(nullptr);
  return base::encodeJSON(base::JSON(generic));
}

// The answer of a stage or a resolve, which must name the next version.
base::Result<api::Secret> decodeSecretMutation(const api::Answer& answer) {
  auto doc = decodeAnswer(answer);
  if (!doc) return std::unexpected(doc.error());
  // Failures are told apart in order. Transport or status errors from decodeAnswer are returned as
  // they are. A body that is neither object nor null (e.g. []) is a malformed response. Null, or
  // an object lacking next_version, is kMissingNextVersion.
  if (!doc->is_object() && !doc->is_null()) {
    return base::fail(malformedResponse(base::Error(kNotAnObject)));
  }
  if (!doc->is_object() || !doc->contains("next_version")) return base::fail(kMissingNextVersion);
  auto rec = api::decodeRecord<api::Secret>(*doc);
  // Here next_version is present but the record still does not decode; that is reported as a
  // malformed response carrying the decoder's error, not as kMissingNextVersion.
  if (!rec) return std::unexpected(malformedResponse(rec.error()));
  return std::move(*rec);
}

base::Result<api::KeyPairResult> decodeKeyPair(const api::Answer& answer) {
  auto doc = decodeAnswer(answer);
  if (!doc) {
    // A refusal or a lost answer is itself; only an accepted write whose
    // answer does not read is the uncertain pair outcome.
    if (!answer || answer->bodyError || answer->status < 200 || answer->status > 299) {
      return std::unexpected(doc.error());
    }
    // For example, a 201 whose body is not readable JSON ends here as kMalformedPair rather than
    // as the read error.
    return base::fail(kMalformedPair);
  }
  if (!doc->is_object()) return base::fail(kMalformedPair);
  api::KeyPairResult out;
  // "key" is checked before "passphrase", and the first bad member returns at once, so a success
  // always has both slots filled. A missing member is kMalformedPair, but a null member is
  // kPairMissingNextVersion.
  for (auto [key, slot] : {std::pair{"key", &out.key}, std::pair{"passphrase", &out.passphrase}}) {
    auto it = doc->find(key);
    if (it == doc->end()) return base::fail(kMalformedPair);
    if (it->is_null()) return base::fail(kPairMissingNextVersion);
    if (!it->is_object()) return base::fail(kMalformedPair);
    if (!it->contains("next_version")) return base::fail(kPairMissingNextVersion);
    auto rec = api::decodeRecord<api::Secret>(*it);
    // The decoder's own error is dropped; any member that fails to decode reports only
    // kMalformedPair.
    if (!rec) return base::fail(kMalformedPair);
    *slot = std::move(*rec);
  }
  return out;
}

}  // namespace

// Asking for an approval is itself sent marked, so the transport does not repeat it. A null answer
// means no approval was issued.
base::Result<std::optional<api::WriteApproval>> Client::RequestWriteApproval(
    const api::Context& ctx, const api::WriteIntent& intent) {
  auto body = base::encodeJSON(api::WriteApprovalRequest(intent));
  if (!body) return std::unexpected(body.error());
  return decodeApproval(api_.PostWriteApprovalsWithBody(withNoMutationRetry(ctx),
                                                        api::kJSONContentType, std::move(*body)));
}

// A plain read: the context goes unmarked, so the transport's usual retry rules apply.
base::Result<std::optional<api::WriteApproval>> Client::WriteApproval(const api::Context& ctx,
                                                                      std::string_view id) {
  return decodeApproval(api_.GetWriteApprovalsWap(ctx, id));
}

// The plan bytes travel base64-encoded under "creation_plan", with "act" set to the target-create
// act. The request is sent once only, and a null answer is read as no approval.
base::Result<std::optional<api::WriteApproval>> Client::RequestTargetCreateApproval(
    const api::Context& ctx, std::span<const std::uint8_t> plan) {
  base::JSON doc = base::JSON::object();
  doc["act"] = api::write_act::kTargetCreate;
  doc["creation_plan"] = base::base64Encode(plan);
  auto body = base::encodeJSON(doc);
  if (!body) return std::unexpected(body.error());
  return decodeApproval(api_.PostWriteApprovalsWithBody(withNoMutationRetry(ctx),
                                                        api::kJSONContentType, std::move(*body)));
}

// A read, so the context is passed unmarked; the approval id goes out through nonEmpty as the
// query parameter.
base::Result<api::WriterCoverage> Client::WriterCoverage(const api::Context& ctx,
                                                         std::string_view authMethodId,
                                                         std::string_view approvalId) {
  return decoded<api::WriterCoverage>(
      api_.GetAuthMethodsAmCoverage(ctx, authMethodId, {nonEmpty(approvalId)}));
}

// Although it only checks coverage, this is a POST through graphJSON and is therefore sent marked.
// The body is {"intent": ...} plus "approval_id" when approvalId is non-empty.
base::Result<api::GraphCoverage> Client::GraphWriterCoverage(const api::Context& ctx,
                                                             std::string_view approvalId,
                                                             const api::WriteIntent& intent) {
  base::JSON body = base::JSON::object();
  body["intent"] = intent.GraphRequest();
  putApprovalId(body, approvalId);
  return graphJSON<api::GraphCoverage>(ctx, body, [&](const api::Context& c, std::string text) {
    return api_.PostWriteCoverageWithBody(c, api::kJSONContentType, std::move(text));
  });
}

// Read-only lookup, sent with ctx as given.
base::Result<api::WriteContext> Client::SecretWriteContext(const api::Context& ctx,
                                                           std::string_view secretId) {
  return decoded<api::WriteContext>(api_.GetSecretsSecWriteContext(ctx, secretId));
}

// Read-only lookup of this agent's own create capability, sent unmarked.
base::Result<api::CreateCapability> Client::OwnCreateCapability(const api::Context& ctx) {
  return decoded<api::CreateCapability>(api_.GetAgentCreateCapability(ctx));
}

base::Result<api::Secret> Client::CreateSecret(
    const api::Context& ctx, std::string_view authMethodId,
    const api::PostAuthMethodsAmSecretsJSONRequestBody& body) {
  // A create is a mutation, so only the marked context is used; the answer must decode as the new
  // Secret.
  return decoded<api::Secret>(
      api_.PostAuthMethodsAmSecrets(withNoMutationRetry(ctx), authMethodId, body));
}

base::Result<api::Secret> Client::StageSecret(const api::Context& ctx, std::string_view secretId,
                                              bool explicitExpiry,
                                              const api::StageSecretRequest& body) {
  const api::Context marked = withNoMutationRetry(ctx);
  // Without explicitExpiry the typed request is sent as generated. With it, the body is re-encoded
  // so "expires_at" is always present, turning an absent expiry into an explicit null. Both paths
  // share the marked context and decodeSecretMutation.
  if (!explicitExpiry) {
    return decodeSecretMutation(api_.PostSecretsSecStagedVersion(marked, secretId, body));
  }
  auto text = withExplicitExpiry(api::toJSON(body), body.expiresAt);
  // Encoding failure returns here, before any request is made.
  if (!text) return std::unexpected(text.error());
  return decodeSecretMutation(api_.PostSecretsSecStagedVersionWithBody(
      marked, secretId, api::kJSONContentType, std::move(*text)));
}

base::Result<api::Secret> Client::ResolveSecretStage(const api::Context& ctx,
                                                     std::string_view secretId, bool promote,
                                                     std::int64_t stagedVersion) {
  const api::Context marked = withNoMutationRetry(ctx);
  const api::StagedVersionParams params{stagedVersion};
  // promote=true sends the promote POST, false the DELETE of the staged version; both carry
  // stagedVersion and must answer with next_version.
  return decodeSecretMutation(
      promote ? api_.PostSecretsSecStagedVersionPromote(marked, secretId, params)
              : api_.DeleteSecretsSecStagedVersion(marked, secretId, params));
}

base::Result<api::KeyPairResult> Client::WriteKeyPair(const api::Context& ctx,
                                                      std::string_view authMethodId, bool staged,
                                                      bool explicitExpiry,
                                                      const api::KeyPairWrite& write) {
  // The body is chosen the same way as in StageSecret. It is encoded before the context is marked,
  // so an encoding error returns without sending anything.
  auto text = explicitExpiry ? withExplicitExpiry(api::toJSON(write), write.expiresAt)
                             : api::encodeRecord(write);
  if (!text) return std::unexpected(text.error());
  const api::Context marked = withNoMutationRetry(ctx);
  // staged selects the staged-version endpoint, otherwise the direct key-pair write; either answer
  // goes through decodeKeyPair.
  return decodeKeyPair(staged ? api_.PostAuthMethodsAmKeyPairStagedVersionWithBody(
                                    marked, authMethodId, api::kJSONContentType, std::move(*text))
                              : api_.PostAuthMethodsAmKeyPairWithBody(
                                    marked, authMethodId, api::kJSONContentType, std::move(*text)));
}

base::Result<api::Secret> Client::FlagSecret(const api::Context& ctx, std::string_view secretId) {
  api::PatchSecretsSecJSONRequestBody body;
  // Only approvalRequired is set in the PATCH body, so this call touches that one flag.
  body.approvalRequired = true;
  return decoded<api::Secret>(api_.PatchSecretsSec(withNoMutationRetry(ctx), secretId, body));
}

base::Result<api::Target> Client::CreateTarget(
    const api::Context& ctx, std::string_view certificate, std::string_view plan,
    std::string_view execution, std::string_view assignment, std::string_view targetSeedWrap,
    const std::vector<api::TargetCreationSecret>& secrets, std::string_view approvalId) {
  api::TargetCreation creation;
  // Positional: certificate, plan, execution, assignment and targetSeedWrap must stay in this
  // order to land in the matching fields.
  creation.creation = {std::string(certificate), std::string(plan), std::string(execution),
                       std::string(assignment), std::string(targetSeedWrap)};
  creation.secrets = secrets;
  creation.approvalId = nonEmpty(approvalId);
  return graphJSON<api::Target>(
      ctx, api::toJSON(creation), [&](const api::Context& c, std::string text) {
        return api_.PostTargetsWithBody(c, api::kJSONContentType, std::move(text));
      });
}

base::Result<api::Identity> Client::CreateGraphIdentity(
    const api::Context& ctx, std::string_view targetId, std::string_view identityId,
    std::string_view name, const api::GraphMethod& method, std::string_view approvalId) {
  base::JSON body = base::JSON::object();
  body["identity_id"] = std::string(identityId);
  body["name"] = std::string(name);
  // The nested method object goes in whole, including any approval id it carries itself, alongside
  // the body-level "approval_id" added next.
  body["auth_method"] = api::toJSON(method);
  putApprovalId(body, approvalId);
  return graphJSON<api::Identity>(ctx, body, [&](const api::Context& c, std::string text) {
    return api_.PostTargetsTgtIdentitiesWithBody(c, targetId, api::kJSONContentType,
                                                 std::move(text));
  });
}

base::Result<api::AuthMethod> Client::CreateGraphMethod(
    const api::Context& ctx, std::string_view identityId, std::string_view authMethodId,
    std::string_view type, const api::RawJSON& envName,
    const std::vector<api::GraphSecret>& secrets, std::string_view approvalId) {
  api::GraphMethod method;
  method.authMethodId = std::string(authMethodId);
  method.type = std::string(type);
  // An empty envName leaves method.envName at its default instead of copying an empty raw value.
  if (!envName.empty()) method.envName = envName;
  method.secrets = secrets;
  method.approvalId = nonEmpty(approvalId);
  return graphJSON<api::AuthMethod>(ctx, api::toJSON(method),
                                    [&](const api::Context& c, std::string text) {
                                      return api_.PostIdentitiesIdnAuthMethodsWithBody(
                                          c, identityId, api::kJSONContentType, std::move(text));
                                    });
}

base::Result<api::Identity> Client::UpdateGraphIdentity(const api::Context& ctx,
                                                        std::string_view approvalId,
                                                        const api::WriteIntent& intent) {
  base::JSON body = base::JSON::object();
  // Both the new name and expected_name are sent; the identity is addressed by intent.identityId,
  // not by an argument.
  body["name"] = intent.name;
  body["expected_name"] = intent.expectedName;
  putApprovalId(body, approvalId);
  return graphJSON<api::Identity>(ctx, body, [&](const api::Context& c, std::string text) {
    return api_.PatchIdentitiesIdnWithBody(c, intent.identityId, api::kJSONContentType,
                                           std::move(text));
  });
}

base::Result<api::AuthMethod> Client::UpdateGraphMethod(const api::Context& ctx,
                                                        std::string_view approvalId,
                                                        const api::WriteIntent& intent) {
  base::JSON body = base::JSON::object();
  // Both values go through writeRaw; the method is addressed by intent.authMethodId.
  body["env_name"] = api::detail::writeRaw(intent.envName);
  body["expected_env_name"] = api::detail::writeRaw(intent.expectedEnvName);
  putApprovalId(body, approvalId);
  return graphJSON<api::AuthMethod>(ctx, body, [&](const api::Context& c, std::string text) {
    return api_.PatchAuthMethodsAmWithBody(c, intent.authMethodId, api::kJSONContentType,
                                           std::move(text));
  });
}

base::Result<api::VaultDeletion> Client::DeleteSecret(const api::Context& ctx, std::string_view id,
                                                      std::string_view approvalId) {
  // Every delete is sent marked. The approval id is passed through nonEmpty, and the answer must
  // decode as a VaultDeletion.
  return decoded<api::VaultDeletion>(
      api_.DeleteSecretsSec(withNoMutationRetry(ctx), id, {nonEmpty(approvalId)}));
}

base::Result<api::VaultDeletion> Client::DeleteAuthMethod(const api::Context& ctx,
                                                          std::string_view id,
                                                          std::string_view approvalId) {
  // Same single-attempt delete as DeleteSecret, for an auth method.
  return decoded<api::VaultDeletion>(
      api_.DeleteAuthMethodsAm(withNoMutationRetry(ctx), id, {nonEmpty(approvalId)}));
}

base::Result<api::VaultDeletion> Client::DeleteIdentity(const api::Context& ctx,
                                                        std::string_view id,
                                                        std::string_view approvalId) {
  // Same single-attempt delete, for an identity.
  return decoded<api::VaultDeletion>(
      api_.DeleteIdentitiesIdn(withNoMutationRetry(ctx), id, {nonEmpty(approvalId)}));
}

base::Result<api::VaultDeletion> Client::DeleteTarget(const api::Context& ctx, std::string_view id,
                                                      std::string_view approvalId) {
  // Same single-attempt delete, for a target.
  return decoded<api::VaultDeletion>(
      api_.DeleteTargetsTgt(withNoMutationRetry(ctx), id, {nonEmpty(approvalId)}));
}

}  // namespace corv::client
