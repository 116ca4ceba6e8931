/*
 * Tests the client's read calls against a scripted local HTTP server. Each test builds a Client
 * aimed at the server, scripts one or more replies, calls one client method, and then checks two
 * things: the parsed result, and the exact method, target and JSON body the server recorded.
 * Expected bodies are compared as whole strings, with keys in alphabetical order, and arguments
 * left empty or zero are absent from them. A script holds until the next script call, and its last
 * reply repeats for any further requests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/client.h"
#include "test_server.h"

namespace corv::client {
namespace {

using corv::testing::reply;
using corv::testing::TestServer;
using ::testing::ElementsAre;

// A complete 200 retrieval answer with a single password secret at version 3; the first test reads
// that version and the ciphertext back out of it.
const char* kRetrieval =
    R"({"auth_method":{"id":"am_1","type":"password"},"grant_id":"grant_1",)"
    R"("identity":{"id":"idn_1","name":"deploy"},"target":{"id":"tgt_1","name":"github"},)"
    R"("secret_meta":{"password":{"secret_id":"sec_1","version":3}},)"
    R"("secrets":{"password":{"ciphertext":"Y3Q=","wraps":[{"blob":"Yg=="}]}}})";

// The server member is built before each test body runs, so server.url() already carries the bound
// port when make is called.
class ReadsTest : public ::testing::Test {
 protected:
  // Any path in base, such as "/api", prefixes every request target, as the recorded targets below
  // show.
  std::unique_ptr<Client> make(const std::string& base) {
    Options o;
    o.BaseURL = base;
    o.Token = base::SecretString(std::string_view("tok-1"));
    o.Retry = true;
    // Retry is on but Sleep is a no-op, so any wait between attempts costs these tests no time.
    o.Sleep = [](base::Duration) {};
    return std::move(*Client::New(std::move(o)));
  }
  // Parses the most recent request body, so a test can ask whether a key is present instead of
  // matching the whole string.
  api::Json lastBody() { return api::Json::parse(server.requests().back().body); }
  TestServer server;
};

TEST_F(ReadsTest, RetrievalSendsOnlyWhatIsGiven) {
  auto c = make(server.url() + "/api");
  server.script({reply(200, kRetrieval)});
  // With identity, method and approval empty, zero minimum validity and no types, only the target
  // and a default list of four secret types are sent, shorter than the six of allSecretTypes().
  auto r = c->Retrieve({}, "github", "", "", "", 0, {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->record.has_value());
  // A 200 answer fills record and leaves pending empty.
  EXPECT_FALSE(r->pending.has_value());
  EXPECT_EQ(r->record->secretMeta.at("password").version, 3);
  EXPECT_EQ(r->record->secrets.at("password").value()["ciphertext"], "Y3Q=");
  const auto sent = server.requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/api/retrievals");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.body,
            R"({"secret_types":["password","totp","api-key","ssh-key"],"target":"github"})");

  // Every argument given shows up under its key, 300 as min_validity, and RetrieveStaged adds
  // "staged":true.
  r = c->RetrieveStaged({}, "github", "deploy", "am_1", "rap_1", 300, allSecretTypes());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(server.requests().back().body,
            R"({"approval_id":"rap_1","identity":"deploy","method":"am_1","min_validity":300,)"
            R"("secret_types":["password","totp","api-key","ssh-key","pgp-key","passphrase"],)"
            R"("staged":true,"target":"github"})");
}

// A 202 answer to a retrieval is read as an approval to wait for, not as a failure; the request
// count of one shows the client does not repeat a 202.
TEST_F(ReadsTest, AcceptedRetrievalIsAPendingApproval) {
  auto c = make(server.url());
  server.script({reply(
      202, R"({"approval_id":"rap_9","expires_at":"2024-05-01T10:00:00Z","state":"pending"})")});
  auto r = c->Retrieve({}, "github", "", "", "", 0, {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->record.has_value());
  ASSERT_TRUE(r->pending.has_value());
  EXPECT_EQ(r->pending->approvalId, "rap_9");
  EXPECT_EQ(server.requests().size(), 1u);

  // A 202 is only usable with an approval_id; without one the whole call fails.
  server.script({reply(202, R"({"state":"pending"})")});
  r = c->Retrieve({}, "github", "", "", "", 0, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "malformed server response: 202 without an approval_id");

  // The JSON parser's own error is carried inside the malformed-response message.
  server.script({reply(202, "not json")});
  r = c->Retrieve({}, "github", "", "", "", 0, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "malformed server response: json: invalid JSON text");
}

// The answer nests 200000 arrays, far past the 128-level limit the message names, and must fail
// with that message rather than be parsed.
TEST_F(ReadsTest, DeeplyNestedAnswerIsMalformed) {
  auto c = make(server.url());
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  server.script({reply(200, R"({"secrets":{"password":)" + deep + "}}")});
  auto r = c->Retrieve({}, "github", "", "", "", 0, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "malformed server response: json: nested deeper than 128 levels");
}

// Nanoseconds since 1970 in 64 bits end in 2262; a later expiry used to wrap
// around to the 1600s and read as long past, and was then refused. Every
// time RFC 3339 writes is held now; only an offset past 9999 is malformed.
TEST_F(ReadsTest, FarFutureTimestampsAreHeldAsWritten) {
  auto c = make(server.url());
  // Each value, up to the last second a four-digit year can write, must come back from
  // formatRFC3339 exactly as sent.
  for (const char* at : {"2262-04-11T23:47:16Z", "2300-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    server.script(
        {reply(202, std::string(R"({"approval_id":"rap_9","expires_at":")") + at + R"("})")});
    auto r = c->Retrieve({}, "github", "", "", "", 0, {});
    ASSERT_TRUE(r.has_value()) << at << ": " << r.error().message();
    EXPECT_EQ(base::formatRFC3339(r->pending->expiresAt), at);
  }
  // The -01:00 offset puts the instant one hour past the last representable UTC second, so the
  // span check refuses it.
  server.script(
      {reply(202, R"({"approval_id":"rap_9","expires_at":"9999-12-31T23:59:59-01:00"})")});
  auto r = c->Retrieve({}, "github", "", "", "", 0, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "malformed server response: json: field \"expires_at\": parsing time "
            "\"9999-12-31T23:59:59-01:00\": outside the span this program represents "
            "(0000-01-01T00:00:00Z to 9999-12-31T23:59:59Z)");
}

// TotpCode takes no secret-type argument and always sends all six types.
TEST_F(ReadsTest, TotpAlwaysListsEveryType) {
  auto c = make(server.url());
  server.script({reply(200, R"({"code":"123456","expires_in":17,"grant_id":"grant_1"})")});
  auto r = c->TotpCode({}, "github", "", "", 0);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->record.has_value());
  EXPECT_EQ(r->record->code, "123456");
  EXPECT_EQ(r->record->expiresIn, 17);
  // The base has no path here, so the target is the bare route.
  EXPECT_EQ(server.requests().back().target, "/totp-codes");
  EXPECT_EQ(server.requests().back().body,
            R"({"secret_types":["password","totp","api-key","ssh-key","pgp-key","passphrase"],)"
            R"("target":"github"})");
}

// Both replies are scripted at once and consumed in order: 201 reports a newly filed request, 200
// an existing one.
TEST_F(ReadsTest, GrantRequestReportsWhetherItWasFiled) {
  auto c = make(server.url());
  const char* gr = R"({"id":"greq_1","agent_id":"agt_1","created_at":"2024-05-01T10:00:00Z",)"
                   R"("status":"pending","target":"github","target_id":"tgt_1"})";
  server.script({reply(201, gr), reply(200, gr)});
  auto first = c->FileGrantRequest({}, "github", "", "need it");
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->request.id, "greq_1");
  EXPECT_EQ(server.requests().back().body, R"({"note":"need it","target":"github"})");
  // The optional access argument and the identity appear only when given; the first call's empty
  // identity was left out.
  auto again = c->FileGrantRequest({}, "github", "deploy", "need it", "write");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->created);
  EXPECT_EQ(server.requests().back().body,
            R"({"access":"write","identity":"deploy","note":"need it","target":"github"})");
}

// The base ends in a slash, yet every target has a single one between base and route.
TEST_F(ReadsTest, PlainReadsHitTheirPaths) {
  auto c = make(server.url() + "/api/");
  server.script({reply(200, R"({"signing_keys":[{"active":true,"key_version":2,)"
                            R"("signing_public_key":"c2lnbg==","tenant_public_key":"dGVu"}]})")});
  auto keys = c->SigningKeys({});
  ASSERT_TRUE(keys.has_value());
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ(keys->at(0).keyVersion, 2);

  // This one reply serves all five calls that follow, because the last scripted answer repeats.
  server.script({reply(200, R"({"items":[],"next_cursor":null})")});
  ASSERT_TRUE(c->AgentGrants({}, "").has_value());
  // Query values are percent-encoded with a space as '+': "c/2 x" becomes c%2F2+x, while an empty
  // cursor adds no query at all.
  ASSERT_TRUE(c->AgentGrants({}, "c/2 x").has_value());
  ASSERT_TRUE(c->Discover({}, "git.example.com:8443").has_value());
  ASSERT_TRUE(c->GrantRequest({}, "greq_1").has_value());
  // A '/' inside an id is encoded as %2F, so it stays one path segment.
  ASSERT_TRUE(c->RetrievalApproval({}, "rap/1").has_value());
  std::vector<std::string> targets;
  // requests() covers everything since the server started, so the signing-keys call is the first
  // of six entries.
  for (const auto& r : server.requests()) targets.push_back(r.method + " " + r.target);
  EXPECT_THAT(targets, ElementsAre("GET /api/vault/signing-keys", "GET /api/agent/grants",
                                   "GET /api/agent/grants?cursor=c%2F2+x",
                                   "GET /api/discovery?host=git.example.com%3A8443",
                                   "GET /api/grant-requests/greq_1",
                                   "GET /api/retrieval-approvals/rap%2F1"));
}

// The enrollment exchange sends the token, the fingerprint and the public key; a tenant answer
// without an id leaves tenant.id empty.
TEST_F(ReadsTest, EnrollmentSendsTheInstallation) {
  auto c = make(server.url());
  const char* ok = R"({"agent":{"id":"agt_1","display_name":"ci","status":"active"},)"
                   R"("agent_token":"tok-new","tenant":{"display_name":"Acme"}})";
  server.script({reply(200, ok)});
  // The fingerprint's os field comes from clientOS(), which is why the expected body splices it
  // in.
  const auto fp = clientFingerprint("1.2.3", "build-7");
  auto e = c->ExchangeEnrollment({}, "enr-1", fp, "cHVi");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->agentToken, "tok-new");
  EXPECT_FALSE(e->tenant.id.has_value());
  EXPECT_EQ(server.requests().back().target, "/agent/enrollment/exchange");
  EXPECT_EQ(server.requests().back().body,
            R"({"enrollment_token":"enr-1","fingerprint":{"cli_version":"1.2.3",)"
            R"("hostname":"build-7","os":")" +
                std::string(clientOS()) + R"("},"public_key":"cHVi"})");

  server.script({reply(200, R"({"device_code":"dc","user_code":"ABCD-EFGH",)"
                            R"("verification_uri":"https://x","interval":5,"expires_in":600})")});
  auto d = c->StartDeviceFlow({}, fp, "", "cHVi");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->interval, 5);
  // An empty suggested name leaves the key out of the device-flow body.
  EXPECT_EQ(lastBody().count("suggested_name"), 0u);
  (void)c->StartDeviceFlow({}, fp, "laptop", "cHVi");
  EXPECT_EQ(lastBody()["suggested_name"], "laptop");

  // A problem+json 400 becomes an APIError whose code() is the body's "code" field.
  server.script({reply(400, R"({"title":"pending","status":400,"code":"authorization_pending"})",
                       "application/problem+json")});
  auto p = c->PollDeviceFlow({}, "dc");
  ASSERT_FALSE(p.has_value());
  ASSERT_NE(base::as<APIError>(p.error()), nullptr);
  EXPECT_EQ(base::as<APIError>(p.error())->code(), "authorization_pending");
  EXPECT_EQ(server.requests().back().body, R"({"device_code":"dc"})");
}

// The exact string is only checked on x86_64 builds; on every platform the fingerprint's os must
// equal clientOS().
TEST(ClientOS, NamesSystemAndArchitecture) {
#if defined(__x86_64__)
  EXPECT_EQ(clientOS(), "linux/amd64");
#endif
  EXPECT_EQ(clientFingerprint("v", "h").os, std::string(clientOS()));
}

}  // namespace
}  // namespace corv::client
