// The service's endpoints: one request builder and one call per endpoint.
// Builders only build; calls apply the request editors and hand the request
// to the executor (the transport), returning its answer unchanged. Which
// record an answer holds is decided by the typed operations above this layer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/context.h"
#include "api/http.h"
#include "api/records.h"
#include "base/error.h"

namespace corv::api {

// The media type string for JSON; a caller of a WithBody builder or call passes it as contentType
// when body already holds serialized JSON text.
inline constexpr const char* kJSONContentType = "application/json";

// ---- query parameters ----

struct GetAgentGrantsParams {
  // Both fields are std::optional, so nullopt marks a value as not given, which differs from a
  // limit of 0 or an empty cursor string; each can be set without the other.
  std::optional<std::int64_t> limit;
  std::optional<std::string> cursor;
};
// One struct serves the five aliases below: the auth method, identity, secret and target deletes,
// and the auth method coverage query. A field added here reaches all five endpoints at once.
struct ApprovalIdParams {
  std::optional<std::string> approvalId;
};
using DeleteAuthMethodsAmParams = ApprovalIdParams;
using GetAuthMethodsAmCoverageParams = ApprovalIdParams;
using DeleteIdentitiesIdnParams = ApprovalIdParams;
using DeleteSecretsSecParams = ApprovalIdParams;
using DeleteTargetsTgtParams = ApprovalIdParams;
// host is a plain string, not optional: a default-constructed params object holds an empty host
// rather than an absent one, so callers set it explicitly.
struct GetDiscoveryParams {
  std::string host;
};
struct StagedVersionParams {
  // Unlike the optional fields above, this always holds a value and starts at 0, so a params
  // object left at its default names version 0. It serves both the staged-version delete and the
  // promote endpoint through the aliases below.
  std::int64_t stagedVersion = 0;
};
using DeleteSecretsSecStagedVersionParams = StagedVersionParams;
using PostSecretsSecStagedVersionPromoteParams = StagedVersionParams;

// ---- builders ----
// server is the base URL; its path stays in front of every endpoint path.

base::Result<Request> NewGetAgentCreateCapabilityRequest(std::string_view server);
// Endpoints with a body have builders in pairs: this one takes the typed record, and the WithBody
// form below takes a content type and an already serialized body. Each returns base::Result, so it
// can yield an error in place of a Request.
base::Result<Request> NewPostAgentEnrollmentDeviceRequest(
    std::string_view server, const PostAgentEnrollmentDeviceJSONRequestBody& body);
// body is taken by value, so a caller can std::move a large string in. The returned Request keeps
// its url, header fields and body in owning std::string members, so none of them depends on server
// or contentType after the call.
base::Result<Request> NewPostAgentEnrollmentDeviceRequestWithBody(std::string_view server,
                                                                  std::string_view contentType,
                                                                  std::string body);
base::Result<Request> NewPostAgentEnrollmentDevicePollRequest(
    std::string_view server, const PostAgentEnrollmentDevicePollJSONRequestBody& body);
base::Result<Request> NewPostAgentEnrollmentDevicePollRequestWithBody(std::string_view server,
                                                                      std::string_view contentType,
                                                                      std::string body);
// The device, poll and exchange builders take no path segment: only server and a body, in either
// its typed or its raw form.
base::Result<Request> NewPostAgentEnrollmentExchangeRequest(
    std::string_view server, const PostAgentEnrollmentExchangeJSONRequestBody& body);
base::Result<Request> NewPostAgentEnrollmentExchangeRequestWithBody(std::string_view server,
                                                                    std::string_view contentType,
                                                                    std::string body);
// Takes only query values, carried in GetAgentGrantsParams with limit and cursor each settable on
// its own.
base::Result<Request> NewGetAgentGrantsRequest(std::string_view server,
                                               const GetAgentGrantsParams& params);
// One of three builders that take nothing but server, with the create-capability builder and the
// vault signing key builder.
base::Result<Request> NewGetAgentSelfRequest(std::string_view server);
// am is a single path segment passed as a string_view. It comes with the shared approval-id
// params, which have the same shape for the identity, secret and target deletes.
base::Result<Request> NewDeleteAuthMethodsAmRequest(std::string_view server, std::string_view am,
                                                    const DeleteAuthMethodsAmParams& params);
// This header declares only the raw WithBody form for this patch, so callers serialize the body
// themselves and pass its content type. The same holds for the key pair, identity, target, write
// approval and write coverage endpoints.
base::Result<Request> NewPatchAuthMethodsAmRequestWithBody(std::string_view server,
                                                           std::string_view am,
                                                           std::string_view contentType,
                                                           std::string body);
// A GET that takes the shared approval-id params; it is the only alias of that struct that is not
// a delete.
base::Result<Request> NewGetAuthMethodsAmCoverageRequest(
    std::string_view server, std::string_view am, const GetAuthMethodsAmCoverageParams& params);
base::Result<Request> NewPostAuthMethodsAmKeyPairRequestWithBody(std::string_view server,
                                                                 std::string_view am,
                                                                 std::string_view contentType,
                                                                 std::string body);
// The path is built from am alone, and the staged version is not a parameter here. The secret
// staged-version builders instead take sec and, for delete and promote, a StagedVersionParams.
base::Result<Request> NewPostAuthMethodsAmKeyPairStagedVersionRequestWithBody(
    std::string_view server, std::string_view am, std::string_view contentType, std::string body);
base::Result<Request> NewPostAuthMethodsAmSecretsRequest(
    std::string_view server, std::string_view am,
    const PostAuthMethodsAmSecretsJSONRequestBody& body);
base::Result<Request> NewPostAuthMethodsAmSecretsRequestWithBody(std::string_view server,
                                                                 std::string_view am,
                                                                 std::string_view contentType,
                                                                 std::string body);
// host travels in GetDiscoveryParams, not as a path segment.
base::Result<Request> NewGetDiscoveryRequest(std::string_view server,
                                             const GetDiscoveryParams& params);
// Grant requests, retrievals and TOTP codes follow the same pattern as enrollment: no path
// segment, and a typed or raw body.
base::Result<Request> NewPostGrantRequestsRequest(std::string_view server,
                                                  const PostGrantRequestsJSONRequestBody& body);
base::Result<Request> NewPostGrantRequestsRequestWithBody(std::string_view server,
                                                          std::string_view contentType,
                                                          std::string body);
// greq, like rap and wap below, is a path segment with no params struct, so these GETs take
// nothing else.
base::Result<Request> NewGetGrantRequestsGreqRequest(std::string_view server,
                                                     std::string_view greq);
base::Result<Request> NewDeleteIdentitiesIdnRequest(std::string_view server, std::string_view idn,
                                                    const DeleteIdentitiesIdnParams& params);
base::Result<Request> NewPatchIdentitiesIdnRequestWithBody(std::string_view server,
                                                           std::string_view idn,
                                                           std::string_view contentType,
                                                           std::string body);
base::Result<Request> NewPostIdentitiesIdnAuthMethodsRequestWithBody(std::string_view server,
                                                                     std::string_view idn,
                                                                     std::string_view contentType,
                                                                     std::string body);
base::Result<Request> NewGetRetrievalApprovalsRapRequest(std::string_view server,
                                                         std::string_view rap);
base::Result<Request> NewPostRetrievalsRequest(std::string_view server,
                                               const PostRetrievalsJSONRequestBody& body);
base::Result<Request> NewPostRetrievalsRequestWithBody(std::string_view server,
                                                       std::string_view contentType,
                                                       std::string body);
base::Result<Request> NewDeleteSecretsSecRequest(std::string_view server, std::string_view sec,
                                                 const DeleteSecretsSecParams& params);
// Among the three patch endpoints, only this one has a typed-body form next to the raw one.
base::Result<Request> NewPatchSecretsSecRequest(std::string_view server, std::string_view sec,
                                                const PatchSecretsSecJSONRequestBody& body);
base::Result<Request> NewPatchSecretsSecRequestWithBody(std::string_view server,
                                                        std::string_view sec,
                                                        std::string_view contentType,
                                                        std::string body);
// The staged version comes from StagedVersionParams, which always holds a number, so it cannot be
// left out. An untouched params object holds 0.
base::Result<Request> NewDeleteSecretsSecStagedVersionRequest(
    std::string_view server, std::string_view sec,
    const DeleteSecretsSecStagedVersionParams& params);
// Its typed body is StageSecretRequest, not a ...JSONRequestBody type like the other typed
// builders.
base::Result<Request> NewPostSecretsSecStagedVersionRequest(std::string_view server,
                                                            std::string_view sec,
                                                            const StageSecretRequest& body);
base::Result<Request> NewPostSecretsSecStagedVersionRequestWithBody(std::string_view server,
                                                                    std::string_view sec,
                                                                    std::string_view contentType,
                                                                    std::string body);
// Promote takes no body, only sec and the staged version.
base::Result<Request> NewPostSecretsSecStagedVersionPromoteRequest(
    std::string_view server, std::string_view sec,
    const PostSecretsSecStagedVersionPromoteParams& params);
// Needs only sec, as a path segment.
base::Result<Request> NewGetSecretsSecWriteContextRequest(std::string_view server,
                                                          std::string_view sec);
base::Result<Request> NewPostTargetsRequestWithBody(std::string_view server,
                                                    std::string_view contentType, std::string body);
base::Result<Request> NewDeleteTargetsTgtRequest(std::string_view server, std::string_view tgt,
                                                 const DeleteTargetsTgtParams& params);
base::Result<Request> NewPostTargetsTgtIdentitiesRequestWithBody(std::string_view server,
                                                                 std::string_view tgt,
                                                                 std::string_view contentType,
                                                                 std::string body);
base::Result<Request> NewPostTotpCodesRequest(std::string_view server,
                                              const PostTotpCodesJSONRequestBody& body);
base::Result<Request> NewPostTotpCodesRequestWithBody(std::string_view server,
                                                      std::string_view contentType,
                                                      std::string body);
base::Result<Request> NewGetVaultSigningKeysRequest(std::string_view server);
base::Result<Request> NewPostWriteApprovalsRequestWithBody(std::string_view server,
                                                           std::string_view contentType,
                                                           std::string body);
base::Result<Request> NewGetWriteApprovalsWapRequest(std::string_view server, std::string_view wap);
base::Result<Request> NewPostWriteCoverageRequestWithBody(std::string_view server,
                                                          std::string_view contentType,
                                                          std::string body);

// ---- calls ----

using Editors = std::vector<RequestEditorFn>;
using Answer = base::Result<Response>;

// Client's members are public and its calls are const, so it is configured by assignment or
// through NewClient's options before use. Copying a Client copies Server and RequestEditors, but
// the copies share one Doer, since that is a raw non-owning pointer.
class Client {
 public:
  // The base URL, always ending in "/".
  std::string Server;
  // The executor; not owned.
  HttpRequestDoer* Doer = nullptr;
  // Applied to every request, before the call's own editors.
  std::vector<RequestEditorFn> RequestEditors;

  // Each call takes its builder's arguments minus server, which comes from Server, and adds ctx
  // and editors. editors defaults to empty, so without extra editors only the client-wide
  // RequestEditors apply.
  Answer GetAgentCreateCapability(const Context& ctx, const Editors& editors = {}) const;
  // The typed and raw forms of one endpoint return the same Answer type, so a caller can switch
  // between them without changing how it reads the answer.
  Answer PostAgentEnrollmentDevice(const Context& ctx,
                                   const PostAgentEnrollmentDeviceJSONRequestBody& body,
                                   const Editors& editors = {}) const;
  Answer PostAgentEnrollmentDeviceWithBody(const Context& ctx, std::string_view contentType,
                                           std::string body, const Editors& editors = {}) const;
  Answer PostAgentEnrollmentDevicePoll(const Context& ctx,
                                       const PostAgentEnrollmentDevicePollJSONRequestBody& body,
                                       const Editors& editors = {}) const;
  Answer PostAgentEnrollmentDevicePollWithBody(const Context& ctx, std::string_view contentType,
                                               std::string body, const Editors& editors = {}) const;
  Answer PostAgentEnrollmentExchange(const Context& ctx,
                                     const PostAgentEnrollmentExchangeJSONRequestBody& body,
                                     const Editors& editors = {}) const;
  Answer PostAgentEnrollmentExchangeWithBody(const Context& ctx, std::string_view contentType,
                                             std::string body, const Editors& editors = {}) const;
  Answer GetAgentGrants(const Context& ctx, const GetAgentGrantsParams& params,
                        const Editors& editors = {}) const;
  Answer GetAgentSelf(const Context& ctx, const Editors& editors = {}) const;
  Answer DeleteAuthMethodsAm(const Context& ctx, std::string_view am,
                             const DeleteAuthMethodsAmParams& params,
                             const Editors& editors = {}) const;
  // The arguments come in the builder's order: path segment, then content type, then body taken by
  // value.
  Answer PatchAuthMethodsAmWithBody(const Context& ctx, std::string_view am,
                                    std::string_view contentType, std::string body,
                                    const Editors& editors = {}) const;
  Answer GetAuthMethodsAmCoverage(const Context& ctx, std::string_view am,
                                  const GetAuthMethodsAmCoverageParams& params,
                                  const Editors& editors = {}) const;
  Answer PostAuthMethodsAmKeyPairWithBody(const Context& ctx, std::string_view am,
                                          std::string_view contentType, std::string body,
                                          const Editors& editors = {}) const;
  Answer PostAuthMethodsAmKeyPairStagedVersionWithBody(const Context& ctx, std::string_view am,
                                                       std::string_view contentType,
                                                       std::string body,
                                                       const Editors& editors = {}) const;
  Answer PostAuthMethodsAmSecrets(const Context& ctx, std::string_view am,
                                  const PostAuthMethodsAmSecretsJSONRequestBody& body,
                                  const Editors& editors = {}) const;
  Answer PostAuthMethodsAmSecretsWithBody(const Context& ctx, std::string_view am,
                                          std::string_view contentType, std::string body,
                                          const Editors& editors = {}) const;
  // params is taken by const reference; its host is not optional, so an unset host is simply
  // empty.
  Answer GetDiscovery(const Context& ctx, const GetDiscoveryParams& params,
                      const Editors& editors = {}) const;
  Answer PostGrantRequests(const Context& ctx, const PostGrantRequestsJSONRequestBody& body,
                           const Editors& editors = {}) const;
  Answer PostGrantRequestsWithBody(const Context& ctx, std::string_view contentType,
                                   std::string body, const Editors& editors = {}) const;
  Answer GetGrantRequestsGreq(const Context& ctx, std::string_view greq,
                              const Editors& editors = {}) const;
  Answer DeleteIdentitiesIdn(const Context& ctx, std::string_view idn,
                             const DeleteIdentitiesIdnParams& params,
                             const Editors& editors = {}) const;
  Answer PatchIdentitiesIdnWithBody(const Context& ctx, std::string_view idn,
                                    std::string_view contentType, std::string body,
                                    const Editors& editors = {}) const;
  Answer PostIdentitiesIdnAuthMethodsWithBody(const Context& ctx, std::string_view idn,
                                              std::string_view contentType, std::string body,
                                              const Editors& editors = {}) const;
  Answer GetRetrievalApprovalsRap(const Context& ctx, std::string_view rap,
                                  const Editors& editors = {}) const;
  Answer PostRetrievals(const Context& ctx, const PostRetrievalsJSONRequestBody& body,
                        const Editors& editors = {}) const;
  Answer PostRetrievalsWithBody(const Context& ctx, std::string_view contentType, std::string body,
                                const Editors& editors = {}) const;
  // Two deletes share the sec path segment but take different params: this one takes the optional
  // approval id, and the staged-version delete takes a required number.
  Answer DeleteSecretsSec(const Context& ctx, std::string_view sec,
                          const DeleteSecretsSecParams& params, const Editors& editors = {}) const;
  Answer PatchSecretsSec(const Context& ctx, std::string_view sec,
                         const PatchSecretsSecJSONRequestBody& body,
                         const Editors& editors = {}) const;
  Answer PatchSecretsSecWithBody(const Context& ctx, std::string_view sec,
                                 std::string_view contentType, std::string body,
                                 const Editors& editors = {}) const;
  Answer DeleteSecretsSecStagedVersion(const Context& ctx, std::string_view sec,
                                       const DeleteSecretsSecStagedVersionParams& params,
                                       const Editors& editors = {}) const;
  Answer PostSecretsSecStagedVersion(const Context& ctx, std::string_view sec,
                                     const StageSecretRequest& body,
                                     const Editors& editors = {}) const;
  Answer PostSecretsSecStagedVersionWithBody(const Context& ctx, std::string_view sec,
                                             std::string_view contentType, std::string body,
                                             const Editors& editors = {}) const;
  // Promote is a POST with no body: sec plus the staged version is all it takes.
  Answer PostSecretsSecStagedVersionPromote(const Context& ctx, std::string_view sec,
                                            const PostSecretsSecStagedVersionPromoteParams& params,
                                            const Editors& editors = {}) const;
  Answer GetSecretsSecWriteContext(const Context& ctx, std::string_view sec,
                                   const Editors& editors = {}) const;
  Answer PostTargetsWithBody(const Context& ctx, std::string_view contentType, std::string body,
                             const Editors& editors = {}) const;
  Answer DeleteTargetsTgt(const Context& ctx, std::string_view tgt,
                          const DeleteTargetsTgtParams& params, const Editors& editors = {}) const;
  Answer PostTargetsTgtIdentitiesWithBody(const Context& ctx, std::string_view tgt,
                                          std::string_view contentType, std::string body,
                                          const Editors& editors = {}) const;
  Answer PostTotpCodes(const Context& ctx, const PostTotpCodesJSONRequestBody& body,
                       const Editors& editors = {}) const;
  Answer PostTotpCodesWithBody(const Context& ctx, std::string_view contentType, std::string body,
                               const Editors& editors = {}) const;
  // Takes nothing but ctx and editors; the path is fixed.
  Answer GetVaultSigningKeys(const Context& ctx, const Editors& editors = {}) const;
  Answer PostWriteApprovalsWithBody(const Context& ctx, std::string_view contentType,
                                    std::string body, const Editors& editors = {}) const;
  Answer GetWriteApprovalsWap(const Context& ctx, std::string_view wap,
                              const Editors& editors = {}) const;
  Answer PostWriteCoverageWithBody(const Context& ctx, std::string_view contentType,
                                   std::string body, const Editors& editors = {}) const;

 private:
  // Private, so only Client's own members can call it. Its Result<Request> parameter is taken by
  // value, so a caller can pass a builder's output, whether a request or an error, straight in
  // without checking it first.
  Answer send(const Context& ctx, base::Result<Request> built, const Editors& editors) const;
};

using ClientOption = std::function<base::Status(Client&)>;

// Sets the executor (not owned: it must outlive the client).
ClientOption WithHTTPClient(HttpRequestDoer* doer);
// Takes fn by value, so the std::function can be moved into the returned option. The option is
// applied to the Client under construction in the order it appears in NewClient's list.
ClientOption WithRequestEditorFn(RequestEditorFn fn);

// A client on server: the options are applied in order (the first error ends
// the construction) and the server gets a trailing "/". There is no built-in
// executor here; the transport layer supplies one.
base::Result<Client> NewClient(std::string server, const std::vector<ClientOption>& options = {});

}  // namespace corv::api
