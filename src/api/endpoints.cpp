/*
 * Builds one HTTP request per API endpoint and sends it through a Client. Each New...Request
 * function passes a server base URL, escaped path ids, query values and an optional body to build.
 * build keeps the server's own path prefix in front of the endpoint path and sets Content-Type
 * when there is a body; buildJSON encodes a typed record first. Each Client method feeds its
 * Server into the matching builder and hands the result to send. send copies in the Context, runs
 * the client-wide editors and then the per-call ones, and gives the request to Doer. NewClient
 * applies options in order and makes Server end in "/", which build needs to keep the last segment
 * of the server path.
 */
#include "api/endpoints.h"

#include <utility>

#include "api/url.h"

namespace corv::api {
namespace {

using Query = std::vector<std::pair<std::string_view, std::optional<std::string>>>;

// A request body and the media type sent with it. contentType is only a view, so build copies it
// into the header before the caller's string can go away; data is moved into the Request rather
// than copied.
struct Body {
  std::string_view contentType;
  std::string data;
};

// Each id placed in a path goes through escapePathSegment before it is joined with "/", so the id
// is never pasted into the URL raw; every "/.../" + seg(x) path below relies on this.
std::string seg(std::string_view value) {
  return escapePathSegment(value);
}

// path begins with "/" and is resolved as "./path" against server, so the
// server's own path stays in front.
base::Result<Request> build(std::string_view server, const char* method, std::string_view path,
                            const Query& query, std::optional<Body> body) {
  // A server string that parseURL rejects fails the whole build with that parser's error, before
  // any query or body work is done.
  auto u = parseURL(server);
  if (!u) return std::unexpected(u.error());
  std::string dir = u->path;
  const auto slash = dir.rfind('/');
  // An empty or slash-free path has no "/" to find, so the directory falls back to the root "/".
  dir = slash == std::string::npos ? "/" : dir.substr(0, slash + 1);
  Request req;
  req.method = method;
  // path.substr(1) drops the leading "/" of the endpoint path, because dir already ends in "/";
  // without it the URL would contain "//".
  req.url = u->scheme + "://" + u->authority + dir + std::string(path.substr(1));
  // The first query pair that has a value is preceded by "?" and each later one by "&". Example:
  // limit "10" with no cursor gives "?limit=10", while limit "10" with cursor "c" gives
  // "?limit=10&cursor=c".
  char sep = '?';
  for (const auto& [name, value] : query) {
    // A parameter with no value is left out completely rather than sent as "name=". When every
    // parameter is empty, the URL has no "?" at all.
    if (!value) continue;
    req.url += sep;
    // Both the name and the value are passed through escapeQuery, so "&", "=" or "?" inside a
    // value cannot split it into another parameter.
    req.url += escapeQuery(name);
    req.url += '=';
    req.url += escapeQuery(*value);
    sep = '&';
  }
  // Without a body the request has no body and no Content-Type header, as every GET and DELETE
  // builder here passes std::nullopt.
  if (body) {
    req.body = std::move(body->data);
    req.headers.set("Content-Type", std::string(body->contentType));
  }
  return req;
}

// Encodes a typed request record and sends it with kJSONContentType. When encodeRecord fails, its
// error is returned unchanged and no URL is built.
template <typename B>
base::Result<Request> buildJSON(std::string_view server, const char* method, std::string_view path,
                                const B& body) {
  auto encoded = encodeRecord(body);
  if (!encoded) return std::unexpected(encoded.error());
  return build(server, method, path, {}, Body{kJSONContentType, std::move(*encoded)});
}

// Sends a body the caller has already encoded, with whatever content type the caller names;
// neither is checked here.
base::Result<Request> buildRaw(std::string_view server, const char* method, std::string_view path,
                               std::string_view contentType, std::string body) {
  return build(server, method, path, {}, Body{contentType, std::move(body)});
}

// Builds the single approval_id query parameter used by the DELETE endpoints and the coverage
// read. If p.approvalId holds no value, build leaves the parameter out and the URL carries no
// query.
Query approvalQuery(const ApprovalIdParams& p) {
  return {{"approval_id", p.approvalId}};
}
// Unlike approvalQuery, this parameter is always present: stagedVersion is turned into decimal
// text, so even 0 is sent as "staged_version=0".
Query stagedQuery(const StagedVersionParams& p) {
  return {{"staged_version", std::to_string(p.stagedVersion)}};
}

}  // namespace

// Each builder below pairs a method with a fixed endpoint path beginning with "/", as build
// requires. Ids go through seg, and query values or bodies go through the helpers above.
base::Result<Request> NewGetAgentCreateCapabilityRequest(std::string_view server) {
  return build(server, "GET", "/agent/create-capability", {}, std::nullopt);
}
// The JSON variant encodes a typed body. The WithBody variant of the same endpoint sends
// caller-supplied bytes with a caller-supplied content type to the same path.
base::Result<Request> NewPostAgentEnrollmentDeviceRequest(
    std::string_view server, const PostAgentEnrollmentDeviceJSONRequestBody& body) {
  return buildJSON(server, "POST", "/agent/enrollment/device", body);
}
base::Result<Request> NewPostAgentEnrollmentDeviceRequestWithBody(std::string_view server,
                                                                  std::string_view contentType,
                                                                  std::string body) {
  return buildRaw(server, "POST", "/agent/enrollment/device", contentType, std::move(body));
}
base::Result<Request> NewPostAgentEnrollmentDevicePollRequest(
    std::string_view server, const PostAgentEnrollmentDevicePollJSONRequestBody& body) {
  return buildJSON(server, "POST", "/agent/enrollment/device/poll", body);
}
base::Result<Request> NewPostAgentEnrollmentDevicePollRequestWithBody(std::string_view server,
                                                                      std::string_view contentType,
                                                                      std::string body) {
  return buildRaw(server, "POST", "/agent/enrollment/device/poll", contentType, std::move(body));
}
base::Result<Request> NewPostAgentEnrollmentExchangeRequest(
    std::string_view server, const PostAgentEnrollmentExchangeJSONRequestBody& body) {
  return buildJSON(server, "POST", "/agent/enrollment/exchange", body);
}
base::Result<Request> NewPostAgentEnrollmentExchangeRequestWithBody(std::string_view server,
                                                                    std::string_view contentType,
                                                                    std::string body) {
  return buildRaw(server, "POST", "/agent/enrollment/exchange", contentType, std::move(body));
}
base::Result<Request> NewGetAgentGrantsRequest(std::string_view server,
                                               const GetAgentGrantsParams& params) {
  // limit is numeric, so it is turned into text only when it is set. An unset limit stays
  // std::nullopt and build omits it, as it does an unset cursor.
  std::optional<std::string> limit;
  if (params.limit) limit = std::to_string(*params.limit);
  return build(server, "GET", "/agent/grants", {{"limit", limit}, {"cursor", params.cursor}},
               std::nullopt);
}
base::Result<Request> NewGetAgentSelfRequest(std::string_view server) {
  return build(server, "GET", "/agent/self", {}, std::nullopt);
}
base::Result<Request> NewDeleteAuthMethodsAmRequest(std::string_view server, std::string_view am,
                                                    const DeleteAuthMethodsAmParams& params) {
  // The resource id becomes one escaped path segment, and the optional approval id rides in the
  // query string, not in a body.
  return build(server, "DELETE", "/auth-methods/" + seg(am), approvalQuery(params), std::nullopt);
}
base::Result<Request> NewPatchAuthMethodsAmRequestWithBody(std::string_view server,
                                                           std::string_view am,
                                                           std::string_view contentType,
                                                           std::string body) {
  return buildRaw(server, "PATCH", "/auth-methods/" + seg(am), contentType, std::move(body));
}
base::Result<Request> NewGetAuthMethodsAmCoverageRequest(
    std::string_view server, std::string_view am, const GetAuthMethodsAmCoverageParams& params) {
  return build(server, "GET", "/auth-methods/" + seg(am) + "/coverage", approvalQuery(params),
               std::nullopt);
}
base::Result<Request> NewPostAuthMethodsAmKeyPairRequestWithBody(std::string_view server,
                                                                 std::string_view am,
                                                                 std::string_view contentType,
                                                                 std::string body) {
  return buildRaw(server, "POST", "/auth-methods/" + seg(am) + "/key-pair", contentType,
                  std::move(body));
}
base::Result<Request> NewPostAuthMethodsAmKeyPairStagedVersionRequestWithBody(
    std::string_view server, std::string_view am, std::string_view contentType, std::string body) {
  return buildRaw(server, "POST", "/auth-methods/" + seg(am) + "/key-pair/staged-version",
                  contentType, std::move(body));
}
base::Result<Request> NewPostAuthMethodsAmSecretsRequest(
    std::string_view server, std::string_view am,
    const PostAuthMethodsAmSecretsJSONRequestBody& body) {
  return buildJSON(server, "POST", "/auth-methods/" + seg(am) + "/secrets", body);
}
base::Result<Request> NewPostAuthMethodsAmSecretsRequestWithBody(std::string_view server,
                                                                 std::string_view am,
                                                                 std::string_view contentType,
                                                                 std::string body) {
  return buildRaw(server, "POST", "/auth-methods/" + seg(am) + "/secrets", contentType,
                  std::move(body));
}
base::Result<Request> NewGetDiscoveryRequest(std::string_view server,
                                             const GetDiscoveryParams& params) {
  // The host filter is the only query value; build drops it when params.host holds nothing.
  return build(server, "GET", "/discovery", {{"host", params.host}}, std::nullopt);
}
base::Result<Request> NewPostGrantRequestsRequest(std::string_view server,
                                                  const PostGrantRequestsJSONRequestBody& body) {
  return buildJSON(server, "POST", "/grant-requests", body);
}
base::Result<Request> NewPostGrantRequestsRequestWithBody(std::string_view server,
                                                          std::string_view contentType,
                                                          std::string body) {
  return buildRaw(server, "POST", "/grant-requests", contentType, std::move(body));
}
base::Result<Request> NewGetGrantRequestsGreqRequest(std::string_view server,
                                                     std::string_view greq) {
  return build(server, "GET", "/grant-requests/" + seg(greq), {}, std::nullopt);
}
base::Result<Request> NewDeleteIdentitiesIdnRequest(std::string_view server, std::string_view idn,
                                                    const DeleteIdentitiesIdnParams& params) {
  return build(server, "DELETE", "/identities/" + seg(idn), approvalQuery(params), std::nullopt);
}
base::Result<Request> NewPatchIdentitiesIdnRequestWithBody(std::string_view server,
                                                           std::string_view idn,
                                                           std::string_view contentType,
                                                           std::string body) {
  return buildRaw(server, "PATCH", "/identities/" + seg(idn), contentType, std::move(body));
}
base::Result<Request> NewPostIdentitiesIdnAuthMethodsRequestWithBody(std::string_view server,
                                                                     std::string_view idn,
                                                                     std::string_view contentType,
                                                                     std::string body) {
  return buildRaw(server, "POST", "/identities/" + seg(idn) + "/auth-methods", contentType,
                  std::move(body));
}
base::Result<Request> NewGetRetrievalApprovalsRapRequest(std::string_view server,
                                                         std::string_view rap) {
  return build(server, "GET", "/retrieval-approvals/" + seg(rap), {}, std::nullopt);
}
base::Result<Request> NewPostRetrievalsRequest(std::string_view server,
                                               const PostRetrievalsJSONRequestBody& body) {
  return buildJSON(server, "POST", "/retrievals", body);
}
base::Result<Request> NewPostRetrievalsRequestWithBody(std::string_view server,
                                                       std::string_view contentType,
                                                       std::string body) {
  return buildRaw(server, "POST", "/retrievals", contentType, std::move(body));
}
base::Result<Request> NewDeleteSecretsSecRequest(std::string_view server, std::string_view sec,
                                                 const DeleteSecretsSecParams& params) {
  return build(server, "DELETE", "/secrets/" + seg(sec), approvalQuery(params), std::nullopt);
}
base::Result<Request> NewPatchSecretsSecRequest(std::string_view server, std::string_view sec,
                                                const PatchSecretsSecJSONRequestBody& body) {
  return buildJSON(server, "PATCH", "/secrets/" + seg(sec), body);
}
base::Result<Request> NewPatchSecretsSecRequestWithBody(std::string_view server,
                                                        std::string_view sec,
                                                        std::string_view contentType,
                                                        std::string body) {
  return buildRaw(server, "PATCH", "/secrets/" + seg(sec), contentType, std::move(body));
}
base::Result<Request> NewDeleteSecretsSecStagedVersionRequest(
    std::string_view server, std::string_view sec,
    const DeleteSecretsSecStagedVersionParams& params) {
  // Removes a staged version named in the query, which stagedQuery always fills, so this DELETE
  // never goes out without staged_version.
  return build(server, "DELETE", "/secrets/" + seg(sec) + "/staged-version", stagedQuery(params),
               std::nullopt);
}
base::Result<Request> NewPostSecretsSecStagedVersionRequest(std::string_view server,
                                                            std::string_view sec,
                                                            const StageSecretRequest& body) {
  return buildJSON(server, "POST", "/secrets/" + seg(sec) + "/staged-version", body);
}
base::Result<Request> NewPostSecretsSecStagedVersionRequestWithBody(std::string_view server,
                                                                    std::string_view sec,
                                                                    std::string_view contentType,
                                                                    std::string body) {
  return buildRaw(server, "POST", "/secrets/" + seg(sec) + "/staged-version", contentType,
                  std::move(body));
}
base::Result<Request> NewPostSecretsSecStagedVersionPromoteRequest(
    std::string_view server, std::string_view sec,
    const PostSecretsSecStagedVersionPromoteParams& params) {
  // A POST that sends no body: the version to promote goes only in the query, so the request has
  // no Content-Type header.
  return build(server, "POST", "/secrets/" + seg(sec) + "/staged-version/promote",
               stagedQuery(params), std::nullopt);
}
base::Result<Request> NewGetSecretsSecWriteContextRequest(std::string_view server,
                                                          std::string_view sec) {
  return build(server, "GET", "/secrets/" + seg(sec) + "/write-context", {}, std::nullopt);
}
base::Result<Request> NewPostTargetsRequestWithBody(std::string_view server,
                                                    std::string_view contentType,
                                                    std::string body) {
  return buildRaw(server, "POST", "/targets", contentType, std::move(body));
}
base::Result<Request> NewDeleteTargetsTgtRequest(std::string_view server, std::string_view tgt,
                                                 const DeleteTargetsTgtParams& params) {
  return build(server, "DELETE", "/targets/" + seg(tgt), approvalQuery(params), std::nullopt);
}
base::Result<Request> NewPostTargetsTgtIdentitiesRequestWithBody(std::string_view server,
                                                                 std::string_view tgt,
                                                                 std::string_view contentType,
                                                                 std::string body) {
  return buildRaw(server, "POST", "/targets/" + seg(tgt) + "/identities", contentType,
                  std::move(body));
}
base::Result<Request> NewPostTotpCodesRequest(std::string_view server,
                                              const PostTotpCodesJSONRequestBody& body) {
  return buildJSON(server, "POST", "/totp-codes", body);
}
base::Result<Request> NewPostTotpCodesRequestWithBody(std::string_view server,
                                                      std::string_view contentType,
                                                      std::string body) {
  return buildRaw(server, "POST", "/totp-codes", contentType, std::move(body));
}
// No ids, query or body: the URL is just the server directory plus "vault/signing-keys".
base::Result<Request> NewGetVaultSigningKeysRequest(std::string_view server) {
  return build(server, "GET", "/vault/signing-keys", {}, std::nullopt);
}
base::Result<Request> NewPostWriteApprovalsRequestWithBody(std::string_view server,
                                                           std::string_view contentType,
                                                           std::string body) {
  return buildRaw(server, "POST", "/write-approvals", contentType, std::move(body));
}
base::Result<Request> NewGetWriteApprovalsWapRequest(std::string_view server,
                                                     std::string_view wap) {
  return build(server, "GET", "/write-approvals/" + seg(wap), {}, std::nullopt);
}
base::Result<Request> NewPostWriteCoverageRequestWithBody(std::string_view server,
                                                          std::string_view contentType,
                                                          std::string body) {
  return buildRaw(server, "POST", "/write-coverage", contentType, std::move(body));
}

// ---- calls ----

Answer Client::send(const Context& ctx, base::Result<Request> built, const Editors& editors) const {
  // A build error is returned before any editor runs or Doer is called, so an invalid server URL
  // or a failed JSON encoding never reaches the network.
  if (!built) return std::unexpected(built.error());
  Request req = std::move(*built);
  // The caller's deadline, cancel flag and noMutationRetry mark are copied onto the request, and
  // editors then see that same context.
  req.context = ctx;
  // Client-wide editors set through WithRequestEditorFn run first and per-call editors run after
  // them. A per-call editor can therefore overwrite a header that a client-wide editor set.
  for (const auto* list : {&RequestEditors, &editors}) {
    for (const auto& edit : *list) {
      // An empty std::function entry is skipped instead of being called.
      if (!edit) continue;
      // The first editor that returns an error stops the call; later editors do not run and the
      // request is not sent.
      if (auto st = edit(ctx, req); !st) return std::unexpected(st.error());
    }
  }
  // A Client built without WithHTTPClient has a null Doer. Every call then fails here, after the
  // editors have run.
  if (Doer == nullptr) return base::fail("api: no request executor");
  return Doer->Do(req);
}

// Expands to a send of the named builder with this client's Server as its first argument.
// __VA_OPT__ adds the comma only when more arguments follow, so CORV_CALL(NewGetAgentSelfRequest)
// becomes NewGetAgentSelfRequest(Server).
#define CORV_CALL(builder, ...) \
  return send(ctx, builder(Server __VA_OPT__(, ) __VA_ARGS__), editors)

// Every Client method below is one CORV_CALL: the builder chosen by name gets the method's own
// arguments in order, after Server.
Answer Client::GetAgentCreateCapability(const Context& ctx, const Editors& editors) const {
  CORV_CALL(NewGetAgentCreateCapabilityRequest);
}
Answer Client::PostAgentEnrollmentDevice(const Context& ctx,
                                         const PostAgentEnrollmentDeviceJSONRequestBody& body,
                                         const Editors& editors) const {
  // The JSON forms pass the typed body by reference to the builder, which encodes it. The WithBody
  // forms move the caller's string through without copying it.
  CORV_CALL(NewPostAgentEnrollmentDeviceRequest, body);
}
Answer Client::PostAgentEnrollmentDeviceWithBody(const Context& ctx, std::string_view contentType,
                                                 std::string body, const Editors& editors) const {
  CORV_CALL(NewPostAgentEnrollmentDeviceRequestWithBody, contentType, std::move(body));
}
Answer Client::PostAgentEnrollmentDevicePoll(
    const Context& ctx, const PostAgentEnrollmentDevicePollJSONRequestBody& body,
    const Editors& editors) const {
  CORV_CALL(NewPostAgentEnrollmentDevicePollRequest, body);
}
Answer Client::PostAgentEnrollmentDevicePollWithBody(const Context& ctx,
                                                     std::string_view contentType, std::string body,
                                                     const Editors& editors) const {
  CORV_CALL(NewPostAgentEnrollmentDevicePollRequestWithBody, contentType, std::move(body));
}
Answer Client::PostAgentEnrollmentExchange(const Context& ctx,
                                           const PostAgentEnrollmentExchangeJSONRequestBody& body,
                                           const Editors& editors) const {
  CORV_CALL(NewPostAgentEnrollmentExchangeRequest, body);
}
Answer Client::PostAgentEnrollmentExchangeWithBody(const Context& ctx, std::string_view contentType,
                                                   std::string body, const Editors& editors) const {
  CORV_CALL(NewPostAgentEnrollmentExchangeRequestWithBody, contentType, std::move(body));
}
Answer Client::GetAgentGrants(const Context& ctx, const GetAgentGrantsParams& params,
                              const Editors& editors) const {
  CORV_CALL(NewGetAgentGrantsRequest, params);
}
Answer Client::GetAgentSelf(const Context& ctx, const Editors& editors) const {
  CORV_CALL(NewGetAgentSelfRequest);
}
Answer Client::DeleteAuthMethodsAm(const Context& ctx, std::string_view am,
                                   const DeleteAuthMethodsAmParams& params,
                                   const Editors& editors) const {
  CORV_CALL(NewDeleteAuthMethodsAmRequest, am, params);
}
Answer Client::PatchAuthMethodsAmWithBody(const Context& ctx, std::string_view am,
                                          std::string_view contentType, std::string body,
                                          const Editors& editors) const {
  CORV_CALL(NewPatchAuthMethodsAmRequestWithBody, am, contentType, std::move(body));
}
Answer Client::GetAuthMethodsAmCoverage(const Context& ctx, std::string_view am,
                                        const GetAuthMethodsAmCoverageParams& params,
                                        const Editors& editors) const {
  CORV_CALL(NewGetAuthMethodsAmCoverageRequest, am, params);
}
Answer Client::PostAuthMethodsAmKeyPairWithBody(const Context& ctx, std::string_view am,
                                                std::string_view contentType, std::string body,
                                                const Editors& editors) const {
  CORV_CALL(NewPostAuthMethodsAmKeyPairRequestWithBody, am, contentType, std::move(body));
}
Answer Client::PostAuthMethodsAmKeyPairStagedVersionWithBody(const Context& ctx,
                                                             std::string_view am,
                                                             std::string_view contentType,
                                                             std::string body,
                                                             const Editors& editors) const {
  CORV_CALL(NewPostAuthMethodsAmKeyPairStagedVersionRequestWithBody, am, contentType,
            std::move(body));
}
Answer Client::PostAuthMethodsAmSecrets(const Context& ctx, std::string_view am,
                                        const PostAuthMethodsAmSecretsJSONRequestBody& body,
                                        const Editors& editors) const {
  CORV_CALL(NewPostAuthMethodsAmSecretsRequest, am, body);
}
Answer Client::PostAuthMethodsAmSecretsWithBody(const Context& ctx, std::string_view am,
                                                std::string_view contentType, std::string body,
                                                const Editors& editors) const {
  CORV_CALL(NewPostAuthMethodsAmSecretsRequestWithBody, am, contentType, std::move(body));
}
Answer Client::GetDiscovery(const Context& ctx, const GetDiscoveryParams& params,
                            const Editors& editors) const {
  CORV_CALL(NewGetDiscoveryRequest, params);
}
Answer Client::PostGrantRequests(const Context& ctx, const PostGrantRequestsJSONRequestBody& body,
                                 const Editors& editors) const {
  CORV_CALL(NewPostGrantRequestsRequest, body);
}
Answer Client::PostGrantRequestsWithBody(const Context& ctx, std::string_view contentType,
                                         std::string body, const Editors& editors) const {
  CORV_CALL(NewPostGrantRequestsRequestWithBody, contentType, std::move(body));
}
Answer Client::GetGrantRequestsGreq(const Context& ctx, std::string_view greq,
                                    const Editors& editors) const {
  CORV_CALL(NewGetGrantRequestsGreqRequest, greq);
}
Answer Client::DeleteIdentitiesIdn(const Context& ctx, std::string_view idn,
                                   const DeleteIdentitiesIdnParams& params,
                                   const Editors& editors) const {
  CORV_CALL(NewDeleteIdentitiesIdnRequest, idn, params);
}
Answer Client::PatchIdentitiesIdnWithBody(const Context& ctx, std::string_view idn,
                                          std::string_view contentType, std::string body,
                                          const Editors& editors) const {
  CORV_CALL(NewPatchIdentitiesIdnRequestWithBody, idn, contentType, std::move(body));
}
Answer Client::PostIdentitiesIdnAuthMethodsWithBody(const Context& ctx, std::string_view idn,
                                                    std::string_view contentType, std::string body,
                                                    const Editors& editors) const {
  CORV_CALL(NewPostIdentitiesIdnAuthMethodsRequestWithBody, idn, contentType, std::move(body));
}
Answer Client::GetRetrievalApprovalsRap(const Context& ctx, std::string_view rap,
                                        const Editors& editors) const {
  CORV_CALL(NewGetRetrievalApprovalsRapRequest, rap);
}
Answer Client::PostRetrievals(const Context& ctx, const PostRetrievalsJSONRequestBody& body,
                              const Editors& editors) const {
  CORV_CALL(NewPostRetrievalsRequest, body);
}
Answer Client::PostRetrievalsWithBody(const Context& ctx, std::string_view contentType,
                                      std::string body, const Editors& editors) const {
  CORV_CALL(NewPostRetrievalsRequestWithBody, contentType, std::move(body));
}
Answer Client::DeleteSecretsSec(const Context& ctx, std::string_view sec,
                                const DeleteSecretsSecParams& params,
                                const Editors& editors) const {
  CORV_CALL(NewDeleteSecretsSecRequest, sec, params);
}
Answer Client::PatchSecretsSec(const Context& ctx, std::string_view sec,
                               const PatchSecretsSecJSONRequestBody& body,
                               const Editors& editors) const {
  CORV_CALL(NewPatchSecretsSecRequest, sec, body);
}
Answer Client::PatchSecretsSecWithBody(const Context& ctx, std::string_view sec,
                                       std::string_view contentType, std::string body,
                                       const Editors& editors) const {
  CORV_CALL(NewPatchSecretsSecRequestWithBody, sec, contentType, std::move(body));
}
Answer Client::DeleteSecretsSecStagedVersion(const Context& ctx, std::string_view sec,
                                             const DeleteSecretsSecStagedVersionParams& params,
                                             const Editors& editors) const {
  CORV_CALL(NewDeleteSecretsSecStagedVersionRequest, sec, params);
}
Answer Client::PostSecretsSecStagedVersion(const Context& ctx, std::string_view sec,
                                           const StageSecretRequest& body,
                                           const Editors& editors) const {
  CORV_CALL(NewPostSecretsSecStagedVersionRequest, sec, body);
}
Answer Client::PostSecretsSecStagedVersionWithBody(const Context& ctx, std::string_view sec,
                                                   std::string_view contentType, std::string body,
                                                   const Editors& editors) const {
  CORV_CALL(NewPostSecretsSecStagedVersionRequestWithBody, sec, contentType, std::move(body));
}
Answer Client::PostSecretsSecStagedVersionPromote(
    const Context& ctx, std::string_view sec,
    const PostSecretsSecStagedVersionPromoteParams& params, const Editors& editors) const {
  CORV_CALL(NewPostSecretsSecStagedVersionPromoteRequest, sec, params);
}
Answer Client::GetSecretsSecWriteContext(const Context& ctx, std::string_view sec,
                                         const Editors& editors) const {
  CORV_CALL(NewGetSecretsSecWriteContextRequest, sec);
}
Answer Client::PostTargetsWithBody(const Context& ctx, std::string_view contentType,
                                   std::string body, const Editors& editors) const {
  CORV_CALL(NewPostTargetsRequestWithBody, contentType, std::move(body));
}
Answer Client::DeleteTargetsTgt(const Context& ctx, std::string_view tgt,
                                const DeleteTargetsTgtParams& params,
                                const Editors& editors) const {
  CORV_CALL(NewDeleteTargetsTgtRequest, tgt, params);
}
Answer Client::PostTargetsTgtIdentitiesWithBody(const Context& ctx, std::string_view tgt,
                                                std::string_view contentType, std::string body,
                                                const Editors& editors) const {
  CORV_CALL(NewPostTargetsTgtIdentitiesRequestWithBody, tgt, contentType, std::move(body));
}
Answer Client::PostTotpCodes(const Context& ctx, const PostTotpCodesJSONRequestBody& body,
                             const Editors& editors) const {
  CORV_CALL(NewPostTotpCodesRequest, body);
}
Answer Client::PostTotpCodesWithBody(const Context& ctx, std::string_view contentType,
                                     std::string body, const Editors& editors) const {
  CORV_CALL(NewPostTotpCodesRequestWithBody, contentType, std::move(body));
}
Answer Client::GetVaultSigningKeys(const Context& ctx, const Editors& editors) const {
  CORV_CALL(NewGetVaultSigningKeysRequest);
}
Answer Client::PostWriteApprovalsWithBody(const Context& ctx, std::string_view contentType,
                                          std::string body, const Editors& editors) const {
  CORV_CALL(NewPostWriteApprovalsRequestWithBody, contentType, std::move(body));
}
Answer Client::GetWriteApprovalsWap(const Context& ctx, std::string_view wap,
                                    const Editors& editors) const {
  CORV_CALL(NewGetWriteApprovalsWapRequest, wap);
}
Answer Client::PostWriteCoverageWithBody(const Context& ctx, std::string_view contentType,
                                         std::string body, const Editors& editors) const {
  CORV_CALL(NewPostWriteCoverageRequestWithBody, contentType, std::move(body));
}

#undef CORV_CALL

// The client keeps only the raw pointer; nothing here takes ownership of the doer or checks it for
// null. If several options set it, the last one applied wins.
ClientOption WithHTTPClient(HttpRequestDoer* doer) {
  return [doer](Client& c) -> base::Status {
    c.Doer = doer;
    return {};
  };
}

// Each time the option is applied it appends its own copy of fn. Editors therefore run in the
// order their options appear, and applying the same option twice runs the editor twice.
ClientOption WithRequestEditorFn(RequestEditorFn fn) {
  return [fn = std::move(fn)](Client& c) -> base::Status {
    c.RequestEditors.push_back(fn);
    return {};
  };
}

// Options are applied in the order given, and the first one that returns an error makes NewClient
// fail with that error.
base::Result<Client> NewClient(std::string server, const std::vector<ClientOption>& options) {
  Client c;
  c.Server = std::move(server);
  for (const auto& opt : options) {
    if (auto st = opt(c); !st) return std::unexpected(st.error());
  }
  if (c.Server.empty() || c.Server.back() != '/') c.Server += '/';
  return c;
}

}  // namespace corv::api
