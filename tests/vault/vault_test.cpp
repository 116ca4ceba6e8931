// The vault through real HTTP on loopback, one instance per test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2ee/aead.h"
#include "e2ee/version_signature.h"
#include "e2ee/wrap.h"
#include "test_support.h"

namespace corv::testvault {
namespace {

using namespace corv::testvault::testing;
using ::testing::ElementsAre;

// Two targets: "shop" with one plain password, "db" with two identities
// and an approval-required secret, every enrollment granted both.
json smallFixture() {
  // The third target, "closed", is left out of enrollment_grants, so tests use it for the no_grant
  // and grant-request paths. The approval timeout of 10 minutes is what the 11-minute clock
  // advance in the approval test runs past.
  return json::parse(R"({
    "tenant": {"display_name": "T", "key_versions": 1, "approval_timeout_minutes": 10},
    "enrollment_grants": [{"target": "shop"}, {"target": "db"}],
    "targets": [
      {"name": "shop", "matchers": ["shop.example.com", "*.shop.example.com"],
       "identities": [{"name": "alice", "auth_methods": [
         {"type": "password", "env_name": "SHOP_PASSWORD",
          "secrets": [{"type": "password", "value": "shop-pass"}]}]}]},
      {"name": "db", "matchers": ["db.example.com:5432"],
       "identities": [
         {"name": "admin", "auth_methods": [
           {"type": "password", "secrets": [{"type": "password", "value": "db-admin", "approval_required": true}]}]},
         {"name": "reader", "auth_methods": [
           {"type": "password", "secrets": [{"type": "password", "value": "db-reader"}]}]}]},
      {"name": "closed", "matchers": ["closed.example.com"],
       "identities": [{"name": "x", "auth_methods": [{"type": "password", "secrets": [{"type": "password", "value": "v"}]}]}]}
    ]})");
}

// An empty identity or approval leaves that key out of the body entirely, so the vault sees the
// field as absent rather than empty. The six secret_types cover every type the client reads;
// SelectionErrors sends only api-key to reach client_upgrade_required.
std::string retrievalBody(const std::string& target, const std::string& identity = "",
                          const std::string& approval = "") {
  json b = {{"target", target},
            {"secret_types", {"password", "totp", "api-key", "ssh-key", "pgp-key", "passphrase"}}};
  if (!identity.empty()) b["identity"] = identity;
  if (!approval.empty()) b["approval_id"] = approval;
  return b.dump();
}

// API refusals must come back as problem documents whose body repeats the status and names a code,
// both for a bearer value the vault never issued and for no token at all.
TEST(Vault, RefusesWithProblemDocuments) {
  auto v = startVault(smallFixture());
  ASSERT_TRUE(v);
  Response unknown = call(*v, "GET", "/api/agent/self", "cvat_not-a-token");
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(unknown.header("Content-Type"), "application/problem+json");
  EXPECT_EQ(unknown.doc()["code"], "not_authenticated");
  EXPECT_EQ(unknown.doc()["status"], 401);

  Response none = call(*v, "GET", "/api/agent/self");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.doc()["code"], "not_authenticated");

  // An unknown API endpoint is still the API's answer; anything outside
  // "/api" is not.
  auto a = enrollAgent(*v);
  Response endpoint = call(*v, "GET", "/api/no-such-thing", a.token);
  EXPECT_EQ(endpoint.status, 404);
  EXPECT_EQ(endpoint.header("Content-Type"), "application/problem+json");
  // Without the /api prefix the same token gets a text/plain 404 instead of a problem document.
  Response outside = call(*v, "GET", "/agent/self", a.token);
  EXPECT_EQ(outside.status, 404);
  EXPECT_THAT(outside.header("Content-Type"), ::testing::StartsWith("text/plain"));
}

// A one-time enrollment token plus a public key is exchanged for an agent token, which then works
// on /api/agent/self.
TEST(Vault, EnrollmentTokenExchangeThenSelf) {
  auto v = startVault(smallFixture());
  ASSERT_TRUE(v);
  std::string enrollment = v->newEnrollmentToken();
  auto kp = e2ee::GenerateKeyPair();
  ASSERT_TRUE(kp);
  // The key is sent as standard base64 of the raw key bytes and is echoed back unchanged in
  // agent.public_key.
  std::string pub = base::base64Encode(std::span<const std::uint8_t>(kp->publicKey));
  json body = {{"enrollment_token", enrollment},
               {"fingerprint", {{"hostname", "box"}}},
               {"public_key", pub}};

  Response r = call(*v, "POST", "/api/agent/enrollment/exchange", "", body.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  json d = r.doc();
  EXPECT_EQ(d["tenant"]["id"], v->tenantID());
  EXPECT_EQ(d["agent"]["public_key"], pub);
  // The display name is built from the fingerprint hostname: "box" yields "agent@box".
  EXPECT_EQ(d["agent"]["display_name"], "agent@box");
  std::string agentID = d["agent"]["id"];
  // Agent ids are "agt_" followed by 32 characters from a-z and 2-7, the same shape that
  // isCanonicalID accepts.
  EXPECT_THAT(agentID, ::testing::MatchesRegex("agt_[a-z2-7]{32}"));

  Response self = call(*v, "GET", "/api/agent/self", d["agent_token"]);
  ASSERT_EQ(self.status, 200) << self.body;
  EXPECT_EQ(self.doc()["agent"]["id"], agentID);
  EXPECT_EQ(self.doc()["tenant"]["id"], v->tenantID());
  EXPECT_EQ(self.doc()["tenant"]["display_name"], "T");

  // An Enrollment Token is good once; a key that is not 32 bytes never.
  Response again = call(*v, "POST", "/api/agent/enrollment/exchange", "", body.dump());
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.doc()["code"], "enrollment_token_invalid");
  body["enrollment_token"] = v->newEnrollmentToken();
  // A fresh enrollment token is used so that the only fault is the 5-byte key, which separates the
  // validation refusal from token reuse.
  body["public_key"] = base::base64Encode(std::string_view("short"));
  Response badKey = call(*v, "POST", "/api/agent/enrollment/exchange", "", body.dump());
  EXPECT_EQ(badKey.status, 400);
  EXPECT_EQ(badKey.doc()["code"], "validation");
  // Only the one successful exchange counts as a mutation; the reused-token and bad-key refusals
  // changed nothing.
  EXPECT_EQ(v->mutationCount("POST /api/agent/enrollment/exchange"), 1);
}

TEST(Vault, DeviceFlowPendingSlowDownApprovedAndExpired) {
  // The fake clock controls the poll pacing and the expiry, so no real waiting is needed.
  FakeClock clock;
  json fx = smallFixture();
  fx["device_flow"] = {{"interval", 5}, {"expires_in", 60}};
  auto v = startVault(fx, &clock);
  ASSERT_TRUE(v);
  auto kp = e2ee::GenerateKeyPair();
  ASSERT_TRUE(kp);
  json start = {{"fingerprint", {{"hostname", "box"}}},
                {"public_key", base::base64Encode(std::span<const std::uint8_t>(kp->publicKey))},
                {"suggested_name", "agent@box"}};
  Response s = call(*v, "POST", "/api/agent/enrollment/device", "", start.dump());
  ASSERT_EQ(s.status, 200) << s.body;
  json flow = s.doc();
  EXPECT_EQ(flow["interval"], 5);
  EXPECT_EQ(flow["expires_in"], 60);
  std::string poll = json{{"device_code", flow["device_code"]}}.dump();
  auto code = [&] {
    return call(*v, "POST", "/api/agent/enrollment/device/poll", "", poll).doc().value("code", "");
  };

  EXPECT_EQ(code(), "authorization_pending");
  EXPECT_EQ(code(), "slow_down");  // no time passed since the previous poll
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(code(), "slow_down");  // the interval grew to 10 s, and now to 15 s
  // Advancing 15 s meets the grown 15 s interval exactly, so this poll is accepted and reports
  // pending again.
  clock.advance(std::chrono::seconds(15));
  EXPECT_EQ(code(), "authorization_pending");
  // Only the flow that is still open is listed, and its user code is what decideDeviceFlow takes.
  EXPECT_THAT(v->pendingDeviceUserCodes(), ElementsAre(flow["user_code"].get<std::string>()));

  ASSERT_TRUE(v->decideDeviceFlow(flow["user_code"], "approve"));
  Response ok = call(*v, "POST", "/api/agent/enrollment/device/poll", "", poll);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.doc()["agent"]["display_name"], "agent@box");
  EXPECT_EQ(call(*v, "GET", "/api/agent/self", ok.doc()["agent_token"]).status, 200);
  EXPECT_EQ(code(), "enrollment_token_invalid");  // redeemed once

  // A second flow is started to test expiry; its first poll is pending because no earlier poll has
  // set a pace.
  Response s2 = call(*v, "POST", "/api/agent/enrollment/device", "", start.dump());
  poll = json{{"device_code", s2.doc()["device_code"]}}.dump();
  EXPECT_EQ(code(), "authorization_pending");
  // 61 s is one second past the 60 s expires_in set above, so the flow ends with expired_token.
  clock.advance(std::chrono::seconds(61));
  EXPECT_EQ(code(), "expired_token");
}

TEST(Vault, TokenRotationAndRetiredTokenLock) {
  auto v = startVault(smallFixture());
  ASSERT_TRUE(v);
  auto a = enrollAgent(*v);

  // A suppressed request gets no successor; the rotation waits for the next.
  v->rotateTokenNext(a.id);
  Response quiet =
      call(*v, "GET", "/api/agent/self", a.token, "", {{"Corvane-Rotation", "suppress"}});
  EXPECT_EQ(quiet.status, 200);
  EXPECT_EQ(quiet.header("Corvane-Successor-Token"), "");

  Response rotated = call(*v, "GET", "/api/agent/self", a.token);
  ASSERT_EQ(rotated.status, 200);
  std::string successor = rotated.header("Corvane-Successor-Token");
  ASSERT_FALSE(successor.empty());
  EXPECT_NE(successor, a.token);
  // The first successor after enrollment reports generation 2.
  EXPECT_EQ(rotated.header("Corvane-Successor-Generation"), "2");

  // Until the successor is used, the presented token stays good (its answer
  // may have been lost).
  EXPECT_EQ(call(*v, "GET", "/api/agent/self", a.token).status, 200);
  EXPECT_EQ(call(*v, "GET", "/api/agent/self", successor).status, 200);

  // Once the successor has been used, presenting the retired token locks the whole agent, not only
  // that token: the answer is 403 agent_locked and the agent's status is locked.
  Response locked = call(*v, "GET", "/api/agent/self", a.token);
  EXPECT_EQ(locked.status, 403);
  EXPECT_EQ(locked.header("Content-Type"), "application/problem+json");
  EXPECT_EQ(locked.doc()["code"], "agent_locked");
  EXPECT_EQ(v->agentStatus(a.id), "locked");
  // The lock also refuses the successor, so the agent is shut out entirely.
  EXPECT_EQ(call(*v, "GET", "/api/agent/self", successor).doc()["code"], "agent_locked");

  // With rotation on every request, a freshly enrolled agent's very first call already carries
  // generation 2, even on an endpoint other than self.
  v->setRotateEvery(1);
  auto b = enrollAgent(*v, "other");
  Response every = call(*v, "GET", "/api/vault/signing-keys", b.token);
  EXPECT_EQ(every.status, 200);
  EXPECT_EQ(every.header("Corvane-Successor-Generation"), "2");
}

TEST(Vault, ApprovalsMoveThroughStatesUnderAdminControl) {
  FakeClock clock;
  auto v = startVault(smallFixture(), &clock);
  ASSERT_TRUE(v);
  auto a = enrollAgent(*v);

  // The admin identity's secret is approval_required in the fixture, so the first retrieval files
  // an approval and answers 202 instead of returning the secret.
  Response first = call(*v, "POST", "/api/retrievals", a.token, retrievalBody("db", "admin"));
  ASSERT_EQ(first.status, 202) << first.body;
  std::string rap = first.doc()["approval_id"];
  EXPECT_EQ(first.doc()["state"], "pending");
  auto state = [&](const std::string& id) {
    return call(*v, "GET", "/api/retrieval-approvals/" + id, a.token).doc().value("state", "");
  };
  auto retrieve = [&](const std::string& id) {
    return call(*v, "POST", "/api/retrievals", a.token, retrievalBody("db", "admin", id));
  };
  EXPECT_EQ(state(rap), "pending");
  // Retrying with the approval id before any decision is refused with approval_pending.
  EXPECT_EQ(retrieve(rap).doc()["code"], "approval_pending");

  ASSERT_TRUE(v->decideApproval(rap, "approve"));
  EXPECT_EQ(state(rap), "approved");
  Response granted = retrieve(rap);
  EXPECT_EQ(granted.status, 200) << granted.body;
  // One approval allows one retrieval: after the retrieval succeeds, the approval is consumed and
  // any further use of it is refused.
  EXPECT_EQ(state(rap), "consumed");
  EXPECT_EQ(retrieve(rap).doc()["code"], "approval_consumed");

  struct Case {
    const char* decision;
    const char* state;
    const char* code;
  };
  // Each case files a fresh approval and decides it, then checks both the state the approval
  // reports and the refusal code a retrieval using it gets.
  for (Case c : {Case{"deny", "denied", "approval_denied"},
                 Case{"timeout", "timed_out", "approval_timeout"}}) {
    SCOPED_TRACE(c.decision);
    std::string id = call(*v, "POST", "/api/retrievals", a.token, retrievalBody("db", "admin"))
                         .doc()["approval_id"];
    ASSERT_TRUE(v->decideApproval(id, c.decision));
    EXPECT_EQ(state(id), c.state);
    EXPECT_EQ(retrieve(id).doc()["code"], c.code);
  }

  // Without a decision the approval's own expiry ends it.
  std::string late = call(*v, "POST", "/api/retrievals", a.token, retrievalBody("db", "admin"))
                         .doc()["approval_id"];
  // 11 minutes is more than the fixture's approval_timeout_minutes of 10, so the undecided
  // approval reads as timed_out.
  clock.advance(std::chrono::minutes(11));
  EXPECT_EQ(state(late), "timed_out");

  // An approval belongs to the Agent that asked for it.
  auto b = enrollAgent(*v, "b");
  // Ownership is enforced as a 404 for another agent's token.
  EXPECT_EQ(call(*v, "GET", "/api/retrieval-approvals/" + rap, b.token).status, 404);
  // The refused retrievals (pending, consumed, denied, timed out) add nothing to the count.
  EXPECT_EQ(v->mutationCount("POST /api/retrievals"), 5);  // four filed, one consumed
}

TEST(Vault, SelectionErrors) {
  FakeClock clock;
  json fx = smallFixture();
  // Backdating the shop password's expiry produces the 410 secret_expired case below.
  fx["targets"][0]["identities"][0]["auth_methods"][0]["secrets"][0]["expires_at"] =
      "2020-01-01T00:00:00Z";
  auto v = startVault(fx, &clock);
  ASSERT_TRUE(v);
  auto a = enrollAgent(*v);

  // db has two identities and the request names neither, so the vault answers 409 and lists the
  // choices.
  Response ambiguous = call(*v, "POST", "/api/retrievals", a.token, retrievalBody("db"));
  EXPECT_EQ(ambiguous.status, 409);
  EXPECT_EQ(ambiguous.doc()["code"], "ambiguous_selection");
  // Each choice names its Auth Method's id too: two Methods of one type on
  // one Identity differ in nothing else.
  json choices = ambiguous.doc()["choices"];
  // The generated method id is checked for its shape and then removed, so the rest can be compared
  // as a fixed document.
  for (auto& c : choices) {
    EXPECT_THAT(c["auth_method_id"].get<std::string>(), ::testing::MatchesRegex("am_[a-z2-7]{32}"));
    c.erase("auth_method_id");
  }
  EXPECT_EQ(
      choices,
      json::parse(
          R"([{"identity":"admin","method":"password"},{"identity":"reader","method":"password"}])"));

  struct Case {
    std::string body;
    int status;
    std::string code;
  };
  std::vector<Case> cases = {
      {retrievalBody("nowhere"), 404, "not_found"},
      {retrievalBody("db", "nobody"), 404, "not_found"},
      {retrievalBody("closed"), 403, "no_grant"},
      {retrievalBody("shop"), 410, "secret_expired"},
      {json{{"target", "db"}, {"identity", "reader"}, {"secret_types", {"api-key"}}}.dump(), 400,
       "client_upgrade_required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Response r = call(*v, "POST", "/api/retrievals", a.token, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Type"), "application/problem+json");
    EXPECT_EQ(r.doc()["code"], c.code);
  }
  // The no_grant refusal carries a hint naming the command that requests a grant for that target.
  EXPECT_THAT(call(*v, "POST", "/api/retrievals", a.token, retrievalBody("closed"))
                  .doc()["hint"]
                  .get<std::string>(),
              ::testing::HasSubstr("corv request-grant closed"));

  // Key delivery still owed on the Grant.
  auto g = v->grant(a.id, "closed", "", "read", "pending");
  ASSERT_TRUE(g);
  EXPECT_EQ(call(*v, "POST", "/api/retrievals", a.token, retrievalBody("closed")).doc()["code"],
            "wraps_pending");

  // Quiet Hours hold back only what needs the owner.
  v->setQuietHours(clock.now() + std::chrono::hours(2));
  Response quiet = call(*v, "POST", "/api/retrievals", a.token, retrievalBody("db", "admin"));
  EXPECT_EQ(quiet.doc()["code"], "quiet_hours");
  EXPECT_EQ(quiet.doc()["resumes_at"], base::formatRFC3339(clock.now() + std::chrono::hours(2)));
  EXPECT_EQ(call(*v, "POST", "/api/retrievals", a.token, retrievalBody("db", "reader")).status,
            200);
}

// An injected fault must hit only its own path and only the next N requests. Each kind is tried:
// an error status with Retry-After, a dropped connection, a redirect, a non-API 404, and a reset
// that comes after the change is made.
TEST(Vault, FaultsHitExactlyTheNextNRequests) {
  auto v = startVault(smallFixture());
  ASSERT_TRUE(v);
  auto a = enrollAgent(*v);
  Fault busy;
  busy.status = 503;
  busy.retryAfter = "1";
  // A count of 2 means the first two calls to /api/agent/self fail and the third succeeds.
  v->injectFault("/api/agent/self", 2, busy);

  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    Response r = call(*v, "GET", "/api/agent/self", a.token);
    statuses.push_back(r.status);
    if (i < 2) {
      EXPECT_EQ(r.header("Retry-After"), "1");
    }
    // Another path is untouched meanwhile.
    EXPECT_EQ(call(*v, "GET", "/api/vault/signing-keys", a.token).status, 200);
  }
  EXPECT_THAT(statuses, ElementsAre(503, 503, 200));

  Fault reset;
  reset.reset = true;
  v->injectFault("/api/agent/self", 1, reset);
  // answered is false when the connection closed without any HTTP response; the one-shot fault is
  // spent after this request.
  EXPECT_FALSE(call(*v, "GET", "/api/agent/self", a.token).answered);
  EXPECT_TRUE(call(*v, "GET", "/api/agent/self", a.token).answered);

  Fault redirect;
  redirect.redirectTo = "https://elsewhere.example/api/agent/self";
  v->injectFault("/api/agent/self", 1, redirect);
  Response moved = call(*v, "GET", "/api/agent/self", a.token);
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.header("Location"), "https://elsewhere.example/api/agent/self");

  Fault proxy;
  proxy.nonAPI404 = true;
  v->injectFault("/api/agent/self", 1, proxy);
  Response notAPI = call(*v, "GET", "/api/agent/self", a.token);
  EXPECT_EQ(notAPI.status, 404);
  // This fault answers with plain application/json, unlike the problem+json 404 the API gives for
  // an unknown endpoint.
  EXPECT_EQ(notAPI.header("Content-Type"), "application/json");

  // A lost acknowledgement: the change is made, the answer never arrives.
  Fault lost;
  lost.resetAfterHandling = true;
  v->injectFault("/api/grant-requests", 1, lost);
  std::string req = R"({"target":"closed","note":"need it"})";
  EXPECT_FALSE(call(*v, "POST", "/api/grant-requests", a.token, req).answered);
  // The mutation count shows the request was handled even though the client got no answer.
  EXPECT_EQ(v->mutationCount("POST /api/grant-requests"), 1);
  // Repeating the identical request returns 200 with the existing grant request, not 201, so a
  // retry after the lost answer does not file a second one.
  EXPECT_EQ(call(*v, "POST", "/api/grant-requests", a.token, req).status, 200);  // the one filed
}

TEST(Vault, RequestLogKeepsBodiesByteForByte) {
  auto v = startVault(smallFixture());
  ASSERT_TRUE(v);
  auto a = enrollAgent(*v);
  // Clearing after enrollment leaves only the two requests made below in the log.
  v->clearRequests();
  // Spacing, key order, escapes and raw UTF-8 exactly as sent.
  std::string body = "{ \"note\" : \"caf\xc3\xa9 \\u00e9 <&>\\n\",\"target\":\"shop\" ,\"x\":1.50}";
  Response r = call(*v, "POST", "/api/grant-requests", a.token, body, {{"X-Probe", "1"}});
  EXPECT_EQ(r.status, 201) << r.body;
  call(*v, "GET", "/api/agent/grants?limit=2&cursor=o0", a.token);

  auto log = v->requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/api/grant-requests");
  EXPECT_EQ(log[0].body, body);
  // Headers are compared as exact name and value pairs, case included.
  auto has = [&](const LoggedRequest& l, const std::string& k, const std::string& val) {
    for (auto& [hk, hv] : l.headers) {
      if (hk == k && hv == val) return true;
    }
    return false;
  };
  EXPECT_TRUE(has(log[0], "X-Probe", "1"));
  EXPECT_TRUE(has(log[0], "Authorization", "Bearer " + a.token));
  EXPECT_EQ(log[1].query, "limit=2&cursor=o0");
  EXPECT_EQ(log[1].body, "");
  // requestsTo matches on the path alone, so the query string does not stop the match.
  EXPECT_EQ(v->requestsTo("/api/agent/grants").size(), 1u);
}

TEST(Vault, GrantsPagedAndGrantRequestsDecided) {
  json fx = smallFixture();
  // A page size of 1 gives one page per grant, so the two grants take two pages and the cursor is
  // exercised.
  fx["grants_page_size"] = 1;
  auto v = startVault(fx);
  ASSERT_TRUE(v);
  auto a = enrollAgent(*v);

  std::vector<std::string> targets;
  std::string cursor;
  // The loop stops after five pages, so a cursor that never ends fails the test instead of hanging
  // it.
  for (int n = 0; n < 5; ++n) {
    Response r =
        call(*v, "GET", "/api/agent/grants" + (cursor.empty() ? "" : "?cursor=" + cursor), a.token);
    ASSERT_EQ(r.status, 200);
    json page = r.doc();
    for (auto& g : page["items"]) targets.push_back(g["target"]);
    if (page["next_cursor"].is_null()) break;
    cursor = page["next_cursor"];
  }
  // Grants come back in fixture order, shop then db.
  EXPECT_THAT(targets, ElementsAre("shop", "db"));

  std::string body = R"({"target":"closed","note":"deploys","access":"write"})";
  Response filed = call(*v, "POST", "/api/grant-requests", a.token, body);
  ASSERT_EQ(filed.status, 201) << filed.body;
  EXPECT_EQ(filed.doc()["status"], "pending");
  EXPECT_EQ(filed.doc()["access"], "write");
  // Filing an identical request while one is pending answers 200 with the same id instead of a
  // second 201.
  Response existing = call(*v, "POST", "/api/grant-requests", a.token, body);
  EXPECT_EQ(existing.status, 200);
  EXPECT_EQ(existing.doc()["id"], filed.doc()["id"]);

  std::string id = filed.doc()["id"];
  // Approving with key delivery pending creates the grant, but retrievals still get wraps_pending
  // until delivery is marked complete.
  ASSERT_TRUE(v->decideGrantRequest(id, "approve", "pending"));
  json decided = call(*v, "GET", "/api/grant-requests/" + id, a.token).doc();
  EXPECT_EQ(decided["status"], "approved");
  EXPECT_EQ(decided["key_delivery"], "pending");
  EXPECT_EQ(call(*v, "POST", "/api/retrievals", a.token, retrievalBody("closed")).doc()["code"],
            "wraps_pending");
  ASSERT_TRUE(v->setGrantKeyDelivery(decided["grant_id"], "complete"));
  EXPECT_EQ(call(*v, "GET", "/api/grant-requests/" + id, a.token).doc()["key_delivery"],
            "complete");
  EXPECT_EQ(call(*v, "POST", "/api/retrievals", a.token, retrievalBody("closed")).status, 200);

  // A request with no access field gets a response that leaves access out altogether.
  Response read =
      call(*v, "POST", "/api/grant-requests", a.token, R"({"target":"shop","note":"n"})");
  // A denial can carry a reason code, which the agent reads back as deny_reason.
  ASSERT_TRUE(v->decideGrantRequest(read.doc()["id"], "deny", "", "target_deleted"));
  json denied =
      call(*v, "GET", "/api/grant-requests/" + read.doc()["id"].get<std::string>(), a.token).doc();
  EXPECT_EQ(denied["status"], "denied");
  EXPECT_EQ(denied["deny_reason"], "target_deleted");
  EXPECT_FALSE(read.doc().contains("access"));
}

// The same admin controls that other tests reach through the vault object are driven here over the
// /_admin HTTP endpoints.
TEST(Vault, AdminOverHTTP) {
  auto v = startVault(smallFixture());
  ASSERT_TRUE(v);
  Response tok = call(*v, "POST", "/_admin/enrollment-tokens");
  ASSERT_EQ(tok.status, 200);
  auto kp = e2ee::GenerateKeyPair();
  ASSERT_TRUE(kp);
  // No fingerprint is sent: the exchange accepts a body with only the token and the key.
  json enroll = {{"enrollment_token", tok.doc()["enrollment_token"]},
                 {"public_key", base::base64Encode(std::span<const std::uint8_t>(kp->publicKey))}};
  Response e = call(*v, "POST", "/api/agent/enrollment/exchange", "", enroll.dump());
  ASSERT_EQ(e.status, 200) << e.body;
  std::string token = e.doc()["agent_token"];

  // The fault document carries the path, count, status and retry_after that an injected Fault
  // takes.
  json fault = {{"path", "/api/agent/self"}, {"count", 1}, {"status", 429}, {"retry_after", "60"}};
  EXPECT_EQ(call(*v, "POST", "/_admin/faults", "", fault.dump()).status, 200);
  Response limited = call(*v, "GET", "/api/agent/self", token);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.header("Retry-After"), "60");
  EXPECT_EQ(call(*v, "GET", "/api/agent/self", token).status, 200);

  std::string rap =
      call(*v, "POST", "/api/retrievals", token, retrievalBody("db", "admin")).doc()["approval_id"];
  EXPECT_EQ(call(*v, "POST", "/_admin/retrieval-approvals/" + rap, "", R"({"decision":"approve"})")
                .status,
            200);
  EXPECT_EQ(v->approvalState(rap), "approved");
  // A decision word other than the known ones is refused with 400.
  EXPECT_EQ(
      call(*v, "POST", "/_admin/retrieval-approvals/" + rap, "", R"({"decision":"maybe"})").status,
      400);

  // The fixture starts at key version 1, so one rotation reports version 2.
  Response rotated = call(*v, "POST", "/_admin/tenant-key/rotate", "", R"({"valid_link":false})");
  EXPECT_EQ(rotated.doc()["key_version"], 2);

  // The admin side is neither logged nor faulted.
  json log = call(*v, "GET", "/_admin/requests").doc()["requests"];
  std::vector<std::string> paths;
  for (auto& r : log) paths.push_back(r["path"]);
  // Only /api requests appear, in order: the exchange, the faulted self call, the retried self
  // call and the retrieval that filed the approval.
  EXPECT_THAT(paths, ElementsAre("/api/agent/enrollment/exchange", "/api/agent/self",
                                 "/api/agent/self", "/api/retrievals"));
  EXPECT_EQ(log[0]["body"], enroll.dump());
  EXPECT_EQ(call(*v, "GET", "/_admin/mutations").doc()["POST /api/retrievals"], 1);
}

TEST(Vault, DiscoveryMatchesHostsAndPorts) {
  auto v = startVault(smallFixture());
  ASSERT_TRUE(v);
  auto a = enrollAgent(*v);
  // Each match is shown as its target name plus "+" when the agent holds a grant for it and "-"
  // when it does not.
  auto names = [&](const std::string& host) {
    std::vector<std::string> out;
    json d = call(*v, "GET", "/api/discovery?host=" + host, a.token).doc();
    for (auto& m : d["matches"])
      out.push_back(m["target"]["name"].get<std::string>() +
                    (m["granted"].get<bool>() ? "+" : "-"));
    return out;
  };
  EXPECT_THAT(names("shop.example.com"), ElementsAre("shop+"));
  // Wildcard matchers cover subdomains, and the host comparison ignores case.
  EXPECT_THAT(names("api.SHOP.example.com"), ElementsAre("shop+"));
  EXPECT_THAT(names("db.example.com:5432"), ElementsAre("db+"));
  // The db matcher includes port 5432, so the bare host matches nothing.
  EXPECT_THAT(names("db.example.com"), ElementsAre());
  EXPECT_THAT(names("closed.example.com"), ElementsAre("closed-"));
  // A full URL is not a host and is refused as validation.
  EXPECT_EQ(call(*v, "GET", "/api/discovery?host=https://shop.example.com/", a.token).doc()["code"],
            "validation");
  json shop = call(*v, "GET", "/api/discovery?host=shop.example.com", a.token).doc()["matches"][0];
  // Each auth method in a match lists the types of its secrets; shop's one method holds only a
  // password.
  EXPECT_EQ(shop["identities"][0]["auth_methods"][0]["secret_types"], json::array({"password"}));
}

}  // namespace
}  // namespace corv::testvault
