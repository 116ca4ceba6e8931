/*
 * Tests the API client by sending every request to a recording HttpRequestDoer and checking the
 * recorded method, URL, body and headers. It covers escaping for path segments and query values,
 * origin extraction, and how a server URL's own path stays in front of endpoint paths. It also
 * checks the full endpoint table, typed body encoding, and the order in which client-wide and
 * per-call request editors run.
 */
#include "api/endpoints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/url.h"

namespace corv::api {
namespace {

using ::testing::ElementsAre;

// Records what it is handed instead of sending it.
class RecordingDoer : public HttpRequestDoer {
 public:
  // Answers 200 with the request echoed back, so every client call succeeds without a real body,
  // and keeps a copy in seen so tests can check exactly what was sent, in order.
  base::Result<Response> Do(const Request& request) override {
    seen.push_back(request);
    Response r;
    r.status = 200;
    r.request = request;
    return r;
  }
  std::vector<Request> seen;
};

// The two encodings differ for a space (%20 in a segment, + in a query) and for $&+:=@, which stay
// literal in a segment but are escaped in a query. "." and ".." are escaped only as a whole
// segment, so they cannot be read as relative path steps; "..." is left as it is.
TEST(URL, EscapesAPathSegmentAndAQueryValue) {
  struct Case {
    const char* in;
    const char* segment;
    const char* query;
  };
  const Case cases[] = {
      {"am_abc234", "am_abc234", "am_abc234"},
      {"a/b c", "a%2Fb%20c", "a%2Fb+c"},
      {"x?y#z;w,v", "x%3Fy%23z%3Bw%2Cv", "x%3Fy%23z%3Bw%2Cv"},
      {"$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
      {"100%", "100%25", "100%25"},
      {"é", "%C3%A9", "%C3%A9"},
      {".", "%2E", "."},
      {"..", "%2E%2E", ".."},
      {"...", "...", "..."},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(escapePathSegment(tc.in), tc.segment) << tc.in;
    EXPECT_EQ(escapeQuery(tc.in), tc.query) << tc.in;
  }
}

// originOf lowercases the scheme, drops userinfo, path and query, and keeps the port; input with
// no scheme gives the empty string rather than an error.
TEST(URL, OriginIsSchemeAndHost) {
  EXPECT_EQ(originOf("HTTPS://user:pw@vault.example:8443/api/x?q=1"), "https://vault.example:8443");
  EXPECT_EQ(originOf("http://127.0.0.1:9/agent/self"), "http://127.0.0.1:9");
  EXPECT_EQ(originOf("vault.example/api"), "");
  EXPECT_FALSE(parseURL("https:///api").has_value());
}

// With or without a trailing slash on the server, NewClient stores Server ending in '/', so
// endpoint paths are appended after a base path such as /api instead of replacing it.
TEST(Endpoints, BaseURLPathStaysInFront) {
  struct Case {
    std::string server;
    std::string want;
  };
  const Case cases[] = {
      {"https://vault.example/api", "https://vault.example/api/agent/self"},
      {"https://vault.example/api/", "https://vault.example/api/agent/self"},
      {"https://vault.example", "https://vault.example/agent/self"},
      {"https://vault.example/", "https://vault.example/agent/self"},
      {"http://127.0.0.1:8080/v/api", "http://127.0.0.1:8080/v/api/agent/self"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.server);
    RecordingDoer doer;
    auto c = NewClient(tc.server, {WithHTTPClient(&doer)});
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->Server.back(), '/');
    ASSERT_TRUE(c->GetAgentSelf({}).has_value());
    ASSERT_EQ(doer.seen.size(), 1u);
    EXPECT_EQ(doer.seen[0].method, "GET");
    EXPECT_EQ(doer.seen[0].url, tc.want);
  }
}

// Calls each endpoint once, in the order of the expected list below. Empty params add no query,
// and an unset limit is left out. Query values such as "c&1" and "wap 2" use the query rules,
// while the id "x/y z" uses the path-segment rules.
TEST(Endpoints, EveryEndpointHasItsMethodPathAndQuery) {
  RecordingDoer doer;
  auto made = NewClient("https://v.example/api", {WithHTTPClient(&doer)});
  ASSERT_TRUE(made.has_value());
  const Client& c = *made;
  const Context ctx;
  const std::string id = "x/y z";
  const std::string body = "{}";
  c.GetAgentCreateCapability(ctx);
  c.PostAgentEnrollmentDevice(ctx, {});
  c.PostAgentEnrollmentDevicePoll(ctx, {});
  c.PostAgentEnrollmentExchange(ctx, {});
  c.GetAgentGrants(ctx, {});
  c.GetAgentGrants(ctx, {.limit = 50, .cursor = "c&1"});
  c.GetAgentGrants(ctx, {.limit = std::nullopt, .cursor = "c1"});
  c.GetAgentSelf(ctx);
  c.DeleteAuthMethodsAm(ctx, id, {});
  c.DeleteAuthMethodsAm(ctx, "am_1", {.approvalId = "wap_1"});
  c.PatchAuthMethodsAmWithBody(ctx, id, kJSONContentType, body);
  c.GetAuthMethodsAmCoverage(ctx, "am_1", {.approvalId = "wap 2"});
  c.PostAuthMethodsAmKeyPairWithBody(ctx, "am_1", kJSONContentType, body);
  c.PostAuthMethodsAmKeyPairStagedVersionWithBody(ctx, "am_1", kJSONContentType, body);
  c.PostAuthMethodsAmSecrets(ctx, "am_1", {});
  c.GetDiscovery(ctx, {.host = "git.example:22"});
  c.PostGrantRequests(ctx, {});
  c.GetGrantRequestsGreq(ctx, "greq_1");
  c.DeleteIdentitiesIdn(ctx, "idn_1", {});
  c.PatchIdentitiesIdnWithBody(ctx, "idn_1", kJSONContentType, body);
  c.PostIdentitiesIdnAuthMethodsWithBody(ctx, "idn_1", kJSONContentType, body);
  c.GetRetrievalApprovalsRap(ctx, "rap_1");
  c.PostRetrievals(ctx, {});
  c.DeleteSecretsSec(ctx, "sec_1", {});
  c.PatchSecretsSec(ctx, "sec_1", {});
  c.DeleteSecretsSecStagedVersion(ctx, "sec_1", {.stagedVersion = 4});
  c.PostSecretsSecStagedVersion(ctx, "sec_1", {});
  c.PostSecretsSecStagedVersionPromote(ctx, "sec_1", {.stagedVersion = 4});
  c.GetSecretsSecWriteContext(ctx, "sec_1");
  c.PostTargetsWithBody(ctx, kJSONContentType, body);
  c.DeleteTargetsTgt(ctx, "tgt_1", {.approvalId = "wap_1"});
  c.PostTargetsTgtIdentitiesWithBody(ctx, "tgt_1", kJSONContentType, body);
  c.PostTotpCodes(ctx, {});
  c.GetVaultSigningKeys(ctx);
  c.PostWriteApprovalsWithBody(ctx, kJSONContentType, body);
  c.GetWriteApprovalsWap(ctx, "wap_1");
  c.PostWriteCoverageWithBody(ctx, kJSONContentType, body);

  std::vector<std::string> got;
  const std::string base = "https://v.example/api";
  for (const auto& r : doer.seen) {
    // The base has no trailing slash, so what remains after stripping it begins with '/'.
    ASSERT_EQ(r.url.rfind(base, 0), 0u) << r.url;
    got.push_back(r.method + " " + r.url.substr(base.size()) + (r.body ? " +body" : ""));
  }
  EXPECT_THAT(
      got,
      ElementsAre(
          "GET /agent/create-capability", "POST /agent/enrollment/device +body",
          "POST /agent/enrollment/device/poll +body", "POST /agent/enrollment/exchange +body",
          "GET /agent/grants", "GET /agent/grants?limit=50&cursor=c%261",
          "GET /agent/grants?cursor=c1", "GET /agent/self", "DELETE /auth-methods/x%2Fy%20z",
          "DELETE /auth-methods/am_1?approval_id=wap_1", "PATCH /auth-methods/x%2Fy%20z +body",
          "GET /auth-methods/am_1/coverage?approval_id=wap+2",
          "POST /auth-methods/am_1/key-pair +body",
          "POST /auth-methods/am_1/key-pair/staged-version +body",
          "POST /auth-methods/am_1/secrets +body", "GET /discovery?host=git.example%3A22",
          "POST /grant-requests +body", "GET /grant-requests/greq_1", "DELETE /identities/idn_1",
          "PATCH /identities/idn_1 +body", "POST /identities/idn_1/auth-methods +body",
          "GET /retrieval-approvals/rap_1", "POST /retrievals +body", "DELETE /secrets/sec_1",
          "PATCH /secrets/sec_1 +body", "DELETE /secrets/sec_1/staged-version?staged_version=4",
          "POST /secrets/sec_1/staged-version +body",
          "POST /secrets/sec_1/staged-version/promote?staged_version=4",
          "GET /secrets/sec_1/write-context", "POST /targets +body",
          "DELETE /targets/tgt_1?approval_id=wap_1", "POST /targets/tgt_1/identities +body",
          "POST /totp-codes +body", "GET /vault/signing-keys", "POST /write-approvals +body",
          "GET /write-approvals/wap_1", "POST /write-coverage +body"));
  // Content-Type is present exactly when a body is sent, and is application/json for both the
  // typed bodies and the WithBody calls given kJSONContentType.
  for (const auto& r : doer.seen) {
    if (r.body) {
      EXPECT_EQ(r.headers.get("Content-Type"), "application/json") << r.url;
    } else {
      EXPECT_FALSE(r.headers.has("Content-Type")) << r.url;
    }
  }
}

TEST(Endpoints, TypedBodyIsEncodedByTheOutputRules) {
  PostRetrievalsJSONRequestBody body;
  body.target = "a<b>&c";
  body.secretTypes = std::vector<std::string>{"password"};
  auto r = NewPostRetrievalsRequest("https://v.example/", body);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, R"({"secret_types":["password"],"target":"a\u003cb\u003e\u0026c"})");

  auto raw = NewPatchSecretsSecRequestWithBody("https://v.example/", "sec_1", "text/x", "raw");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->body, "raw");
  EXPECT_EQ(raw->headers.get("content-type"), "text/x");
  EXPECT_FALSE(NewGetAgentSelfRequest("not a url").has_value());
}

// Client-wide editors run before per-call ones, and each editor sees the call's Context and the
// headers set before it; the Context also reaches the doer inside the request.
TEST(Endpoints, EditorsRunInOrderAndAFailureSendsNothing) {
  RecordingDoer doer;
  std::vector<std::string> order;
  auto made = NewClient(
      "https://v.example",
      {WithHTTPClient(&doer), WithRequestEditorFn([&](const Context&, Request& r) -> base::Status {
         order.push_back("client");
         r.headers.set("X-A", "1");
         return {};
       })});
  ASSERT_TRUE(made.has_value());
  Context ctx;
  ctx.noMutationRetry = true;
  Editors call = {[&](const Context& c, Request& r) -> base::Status {
    order.push_back("call");
    EXPECT_TRUE(c.noMutationRetry);
    EXPECT_EQ(r.headers.get("X-A"), "1");
    return {};
  }};
  ASSERT_TRUE(made->GetAgentSelf(ctx, call).has_value());
  EXPECT_THAT(order, ElementsAre("client", "call"));
  ASSERT_EQ(doer.seen.size(), 1u);
  EXPECT_TRUE(doer.seen[0].context.noMutationRetry);

  // A failing editor ends the call with its own error before anything reaches the doer, so seen
  // still holds only the one earlier request.
  Editors failing = {[](const Context&, Request&) -> base::Status { return base::fail("no key"); }};
  auto answer = made->PostRetrievals(ctx, {}, failing);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message(), "no key");
  EXPECT_EQ(doer.seen.size(), 1u);

  // A client option's failure makes NewClient fail with that message.
  auto bad = NewClient("x", {[](Client&) -> base::Status { return base::fail("bad option"); }});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "bad option");
}

}  // namespace
}  // namespace corv::api
