/*
 * Checks that each write and write-support call of the client sends the exact method, target and
 * JSON bytes, and how failures are handled. Marked requests make one attempt where reads make
 * three, and lost answers to mutations are not resent. Answers lacking next_version become errors
 * saying the outcome is uncertain, and write approvals are parsed strictly. operations() builds
 * one table of calls with their expected requests, which the first two tests replay against a
 * scripted TestServer. Clients run with retries on and a Sleep that returns at once, so retried
 * reads finish without real waits.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "client/client.h"
#include "test_server.h"

namespace corv::client {
namespace {

using corv::testing::reply;
using corv::testing::TestServer;
using namespace std::chrono_literals;

// A secret acknowledgement naming next_version, which stage and resolve calls require.
const char* kSecretAck =
    R"({"approval_required":false,"created_at":"2024-01-01T00:00:00Z","id":"sec_1",)"
    R"("type":"password","version":4,"next_version":5})";
// The same acknowledgement without next_version, which those calls must refuse.
const char* kSecretNoNext =
    R"({"approval_required":false,"created_at":"2024-01-01T00:00:00Z","id":"sec_1",)"
    R"("type":"password","version":4})";
// A 409 problem document with code conflict; it shows that a refusal stays an APIError rather than
// an uncertain-outcome error.
const char* kConflict =
    R"({"title":"Conflict","status":409,"code":"conflict","detail":"staged version changed"})";

// Joins two JSON fragments into a pair answer without escaping, so each argument must already be
// JSON text, including a literal null or [].
std::string pairAnswer(const std::string& key, const std::string& passphrase) {
  return R"({"key":)" + key + R"(,"passphrase":)" + passphrase + "}";
}
const std::string kKeyAck =
    R"({"created_at":"2024-01-01T00:00:00Z","id":"sec_k","type":"ssh-key","version":1,"next_version":2})";
const std::string kPhraseAck =
    R"({"created_at":"2024-01-01T00:00:00Z","id":"sec_p","type":"passphrase","version":1,"next_version":2})";
const std::string kPhraseNoNext =
    R"({"created_at":"2024-01-01T00:00:00Z","id":"sec_p","type":"passphrase","version":1})";

// Parses RFC 3339 text; value() throws on malformed text, so only valid constants belong here.
base::Time at(const char* text) {
  return base::parseRFC3339(text).value();
}

// A staged write whose fields appear in the expected bodies as approval_id, ciphertext, signature
// and version 4.
api::StageSecretRequest stageBody() {
  api::StageSecretRequest b;
  b.ciphertext = "Y3Q=";
  b.signature = "c2ln";
  b.version = 4;
  b.approvalId = "wap_1";
  return b;
}

// The positional fields match the expected pair bodies: only the passphrase carries empty true,
// and both halves serialize with an empty wraps array.
api::KeyPairWrite pairBody() {
  api::KeyPairWrite w;
  w.key = {"a2V5", std::nullopt, "sec_k", "c2s=", 1, {}};
  w.passphrase = {"cHA=", true, "sec_p", "c3A=", 1, {}};
  return w;
}

api::WriteIntent intentOf(const char* act) {
  api::WriteIntent w;
  w.act = act;
  return w;
}

class WritesTest : public ::testing::Test {
 protected:
  // perRequest defaults to zero and is set only where a blocked attempt must time out. Now is left
  // to the client's default, while Sleep returns immediately, so retry waits cost nothing.
  std::unique_ptr<Client> make(const std::string& base,
                               base::Duration perRequest = base::Duration{0}) {
    Options o;
    o.BaseURL = base;
    o.Token = base::SecretString(std::string_view("tok-1"));
    o.Retry = true;
    o.Sleep = [](base::Duration) {};
    o.PerRequestTimeout = perRequest;
    return std::move(*Client::New(std::move(o)));
  }
  TestServer server;
};

// One row of the operation table. marked says the call is sent once on failure rather than
// retried, method and target are what the server must see, body is compared byte for byte, and
// answer is the 200 body that lets the call decode.
struct Op {
  const char* name;
  std::function<base::Status(Client&)> call;
  bool marked;
  const char* method;
  std::string target;
  std::string body;  // "" for none
  std::string answer = "{}";
};

// Drops the value of a Result so calls returning different types fit the one std::function
// signature in Op.
template <typename T>
base::Status status(const base::Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// Builds the intents and payloads once and captures them by value in each lambda, so the table
// stays valid after this function returns. The expected bodies fix key order and each field's
// encoding, so any change in how the client serializes a request shows up here.
std::vector<Op> operations() {
  api::WriteIntent rename = intentOf(api::write_act::kIdentityUpdate);
  rename.identityId = "idn_1";
  rename.name = "deploy-2";
  rename.expectedName = "deploy";
  api::WriteIntent env = intentOf(api::write_act::kAuthMethodUpdate);
  env.authMethodId = "am_1";
  env.envName = api::RawJSON();  // cleared: sent as null
  // Holds the raw JSON string, which appears unchanged as expected_env_name.
  env.expectedEnvName = *api::RawJSON::parse(R"("OLD")");
  api::WriteIntent del = intentOf(api::write_act::kSecretDelete);
  del.secretId = "sec_1";
  // secretType is set, but the expected approval body for this intent has no secret_type, so the
  // client leaves it out.
  del.secretType = "password";

  api::GraphSecret seed;
  seed.secretId = "sec_t";
  seed.type = "totp";
  seed.version = 1;
  seed.value = "JBSWY3DP";
  api::GraphMethod method;
  method.authMethodId = "am_1";
  method.type = "totp";
  method.secrets = {seed};
  api::TargetCreationSecret created;
  created.secretId = "sec_1";
  created.type = "password";
  created.version = 1;
  created.ciphertext = "Y3Q=";

  api::PostAuthMethodsAmSecretsJSONRequestBody secret;
  secret.secretId = "sec_1";
  secret.type = "password";
  secret.ciphertext = "Y3Q=";
  secret.approvalRequired = false;

  api::StageSecretRequest expiring = stageBody();
  expiring.expiresAt = at("2030-01-02T03:04:05Z");

  // Raw plan bytes; the target-create approval body carries them as the encoded creation_plan
  // string.
  const std::vector<std::uint8_t> plan = {'p', 'l', 'a', 'n'};
  const std::string pairBytes =
      R"({"approval_required":false,"key":{"ciphertext":"a2V5","secret_id":"sec_k","signature":"c2s=",)"
      R"("version":1,"wraps":[]},"passphrase":{"ciphertext":"cHA=","empty":true,"secret_id":"sec_p",)"
      R"("signature":"c3A=","version":1,"wraps":[]}})";
  const std::string pairAck = pairAnswer(kKeyAck, kPhraseAck);
  api::KeyPairWrite pairSet = pairBody();
  // Setting approval_required makes the first pair body begin with it; pairBody() alone leaves it
  // out, as the staged pair body shows.
  pairSet.approvalRequired = false;

  // Rows marked true are the mutations and the approval and graph-coverage POSTs; the GET rows are
  // unmarked.
  return {
      {"request approval (delete)",
       [=](Client& c) { return status(c.RequestWriteApproval({}, del)); }, true, "POST",
       "/write-approvals", R"({"act":"secret_delete","secret_id":"sec_1"})"},
      {"request approval (graph)",
       [=](Client& c) { return status(c.RequestWriteApproval({}, rename)); }, true, "POST",
       "/write-approvals",
       R"({"act":"identity_update","identity_id":"idn_1","name":"deploy-2","expected_name":"deploy"})"},
      {"read approval", [](Client& c) { return status(c.WriteApproval({}, "wap_1")); }, false,
       "GET", "/write-approvals/wap_1", ""},
      {"request target-create approval",
       [=](Client& c) { return status(c.RequestTargetCreateApproval({}, plan)); }, true, "POST",
       "/write-approvals", R"({"act":"target_create","creation_plan":"cGxhbg=="})"},
      {"coverage", [](Client& c) { return status(c.WriterCoverage({}, "am_1", "")); }, false, "GET",
       "/auth-methods/am_1/coverage", ""},
      {"coverage under approval",
       [](Client& c) { return status(c.WriterCoverage({}, "am_1", "wap_1")); }, false, "GET",
       "/auth-methods/am_1/coverage?approval_id=wap_1", ""},
      {"graph coverage", [=](Client& c) { return status(c.GraphWriterCoverage({}, "wap_1", env)); },
       true, "POST", "/write-coverage",
       R"({"intent":{"act":"auth_method_update","auth_method_id":"am_1","env_name":null,)"
       R"("expected_env_name":"OLD"},"approval_id":"wap_1"})"},
      {"write context", [](Client& c) { return status(c.SecretWriteContext({}, "sec_1")); }, false,
       "GET", "/secrets/sec_1/write-context", ""},
      {"create capability", [](Client& c) { return status(c.OwnCreateCapability({})); }, false,
       "GET", "/agent/create-capability", ""},
      {"create secret", [=](Client& c) { return status(c.CreateSecret({}, "am_1", secret)); }, true,
       "POST", "/auth-methods/am_1/secrets",
       R"({"approval_required":false,"ciphertext":"Y3Q=","secret_id":"sec_1","type":"password"})"},
      {"stage", [](Client& c) { return status(c.StageSecret({}, "sec_1", false, stageBody())); },
       true, "POST", "/secrets/sec_1/staged-version",
       R"({"approval_id":"wap_1","ciphertext":"Y3Q=","signature":"c2ln","version":4})", kSecretAck},
      {"stage, explicit expiry, none",
       [](Client& c) { return status(c.StageSecret({}, "sec_1", true, stageBody())); }, true,
       "POST", "/secrets/sec_1/staged-version",
       R"({"approval_id":"wap_1","ciphertext":"Y3Q=","expires_at":null,"signature":"c2ln","version":4})",
       kSecretAck},
      {"stage, explicit expiry, set",
       [=](Client& c) { return status(c.StageSecret({}, "sec_1", true, expiring)); }, true, "POST",
       "/secrets/sec_1/staged-version",
       R"({"approval_id":"wap_1","ciphertext":"Y3Q=","expires_at":"2030-01-02T03:04:05Z",)"
       R"("signature":"c2ln","version":4})",
       kSecretAck},
      {"promote", [](Client& c) { return status(c.ResolveSecretStage({}, "sec_1", true, 4)); },
       true, "POST", "/secrets/sec_1/staged-version/promote?staged_version=4", "", kSecretAck},
      {"discard", [](Client& c) { return status(c.ResolveSecretStage({}, "sec_1", false, 4)); },
       true, "DELETE", "/secrets/sec_1/staged-version?staged_version=4", "", kSecretAck},
      {"key pair",
       [=](Client& c) { return status(c.WriteKeyPair({}, "am_1", false, false, pairSet)); }, true,
       "POST", "/auth-methods/am_1/key-pair", pairBytes, pairAck},
      {"staged key pair, explicit expiry",
       [](Client& c) { return status(c.WriteKeyPair({}, "am_1", true, true, pairBody())); }, true,
       "POST", "/auth-methods/am_1/key-pair/staged-version",
       R"({"expires_at":null,"key":{"ciphertext":"a2V5","secret_id":"sec_k","signature":"c2s=",)"
       R"("version":1,"wraps":[]},"passphrase":{"ciphertext":"cHA=","empty":true,"secret_id":"sec_p",)"
       R"("signature":"c3A=","version":1,"wraps":[]}})",
       pairAck},
      {"flag", [](Client& c) { return status(c.FlagSecret({}, "sec_1")); }, true, "PATCH",
       "/secrets/sec_1", R"({"approval_required":true})"},
      {"create target",
       [=](Client& c) {
         // The five encoded strings land in the creation object in argument order, followed by the
         // secrets and the approval id.
         return status(c.CreateTarget({}, "Y2VydA==", "cGxhbg==", "ZXhlYw==", "YXNz",
                                      "d3JhcA==", {created}, "wap_1"));
       },
       true, "POST", "/targets",
       R"({"creation":{"certificate":"Y2VydA==","plan":"cGxhbg==","execution":"ZXhlYw==",)"
       R"("assignment":"YXNz","target_seed_wrap":"d3JhcA=="},"secrets":[{"secret_id":"sec_1",)"
       R"("type":"password","version":1,"ciphertext":"Y3Q="}],"approval_id":"wap_1"})"},
      {"create identity",
       [=](Client& c) {
         return status(c.CreateGraphIdentity({}, "tgt_1", "idn_1", "deploy", method, "wap_1"));
       },
       true, "POST", "/targets/tgt_1/identities",
       R"({"identity_id":"idn_1","name":"deploy","auth_method":{"auth_method_id":"am_1",)"
       R"("type":"totp","secrets":[{"secret_id":"sec_t","type":"totp","version":1,)"
       R"("value":"JBSWY3DP"}]},"approval_id":"wap_1"})"},
      {"create method",
       [=](Client& c) {
         // An empty RawJSON for env omits env_name here, unlike UpdateGraphMethod where an empty
         // one is sent as null; the empty approval id omits approval_id.
         return status(
             c.CreateGraphMethod({}, "idn_1", "am_1", "totp", api::RawJSON(), {seed}, ""));
       },
       true, "POST", "/identities/idn_1/auth-methods",
       R"({"auth_method_id":"am_1","type":"totp","secrets":[{"secret_id":"sec_t","type":"totp",)"
       R"("version":1,"value":"JBSWY3DP"}]})"},
      {"create method with env",
       [=](Client& c) {
         return status(c.CreateGraphMethod({}, "idn_1", "am_1", "totp",
                                           *api::RawJSON::parse(R"("OTP")"), {}, "wap_1"));
       },
       true, "POST", "/identities/idn_1/auth-methods",
       R"({"auth_method_id":"am_1","type":"totp","env_name":"OTP","secrets":[],"approval_id":"wap_1"})"},
      {"rename identity", [=](Client& c) { return status(c.UpdateGraphIdentity({}, "", rename)); },
       true, "PATCH", "/identities/idn_1", R"({"name":"deploy-2","expected_name":"deploy"})"},
      {"change env name", [=](Client& c) { return status(c.UpdateGraphMethod({}, "wap_1", env)); },
       true, "PATCH", "/auth-methods/am_1",
       R"({"env_name":null,"expected_env_name":"OLD","approval_id":"wap_1"})"},
  };
}

// The base URL carries an /api prefix with no trailing slash, and every target must keep it. Each
// row gets its own scripted answer, and Content-Type is checked only where a body is expected.
TEST_F(WritesTest, EachOperationSendsItsBodyToItsEndpoint) {
  auto c = make(server.url() + "/api");
  for (const auto& op : operations()) {
    SCOPED_TRACE(op.name);
    server.script({reply(200, op.answer)});
    const auto before = server.requests().size();
    auto st = op.call(*c);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    const auto sent = server.requests();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().method, op.method);
    EXPECT_EQ(sent.back().target, "/api" + op.target);
    EXPECT_EQ(sent.back().body, op.body);
    if (!op.body.empty()) {
      EXPECT_EQ(sent.back().header("Content-Type"), "application/json");
    }
  }
}

// Every row is answered with 503. Marked rows make one request and unmarked ones three, and both
// end as an UnreachableError keeping 503 as the last status.
TEST_F(WritesTest, MarkedRequestsAreSentOnceReadsAreRetried) {
  auto c = make(server.url());
  for (const auto& op : operations()) {
    SCOPED_TRACE(op.name);
    server.script({reply(503)});
    const auto before = server.requests().size();
    auto st = op.call(*c);
    ASSERT_FALSE(st.has_value());
    const auto* unreachable = base::as<UnreachableError>(st.error());
    ASSERT_NE(unreachable, nullptr) << st.error().message();
    EXPECT_EQ(unreachable->lastStatus(), 503);
    EXPECT_EQ(server.requests().size() - before, op.marked ? 1u : 3u);
  }
}

// Neither a timed-out attempt nor a reset connection causes a mutation to be sent again: one
// request, then one connection. DeleteTarget gets no marking from the caller, so the client itself
// treats it as a mutation.
TEST_F(WritesTest, LostAnswersToMutationsAreNotResent) {
  // An attempt that runs out of time.
  server.script({[this](const httplib::Request&, httplib::Response& res) {
    server.block();
    res.status = 200;
  }});
  auto c = make(server.url(), 300ms);
  api::PostAuthMethodsAmSecretsJSONRequestBody body;
  body.type = "password";
  auto created = c->CreateSecret({}, "am_1", body);
  ASSERT_FALSE(created.has_value());
  EXPECT_NE(base::as<UnreachableError>(created.error()), nullptr);
  EXPECT_EQ(server.requests().size(), 1u);

  // A connection reset without an answer.
  corv::testing::ResetServer reset;
  auto r = make(reset.url());
  auto deleted = r->DeleteTarget({}, "tgt_1", "wap_1");
  ASSERT_FALSE(deleted.has_value());
  EXPECT_NE(base::as<UnreachableError>(deleted.error()), nullptr);
  EXPECT_EQ(reset.connections(), 1);
}

// The four delete methods share the DeleteOp member-pointer type and are called through it. One
// scripted answer serves all eight calls. An empty approval id sends no query, a non-empty one
// adds approval_id, and no body is sent.
TEST_F(WritesTest, DeletesShareOneShapeAndSendTheApprovalOnlyWhenGiven) {
  struct Case {
    DeleteOp op;
    const char* path;
  };
  const Case cases[] = {
      {&Client::DeleteSecret, "/secrets/x_1"},
      {&Client::DeleteAuthMethod, "/auth-methods/x_1"},
      {&Client::DeleteIdentity, "/identities/x_1"},
      {&Client::DeleteTarget, "/targets/x_1"},
  };
  auto c = make(server.url());
  server.script({reply(200, R"({"deleted_at":"2024-01-01T00:00:00Z","id":"x_1",)"
                            R"("restorable_until":"2024-01-31T00:00:00Z","grants_revoked":2})")});
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto d = ((*c).*tc.op)({}, "x_1", "");
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(d->id, "x_1");
    EXPECT_EQ(d->grantsRevoked, 2);
    EXPECT_EQ(server.requests().back().method, "DELETE");
    EXPECT_EQ(server.requests().back().target, tc.path);
    EXPECT_EQ(server.requests().back().body, "");
    ASSERT_TRUE(((*c).*tc.op)({}, "x_1", "wap_1").has_value());
    EXPECT_EQ(server.requests().back().target, std::string(tc.path) + "?approval_id=wap_1");
  }
}

// The first stage call shows that a complete answer yields nextVersion 5. For explicit-expiry
// stage, promote and discard, an answer without next_version, or the JSON null, is reported as
// kMissingNextVersion. A 409 stays an APIError, and a body that is not an object is a plain
// malformed response, not the sentinel.
TEST_F(WritesTest, StageAndResolveMustNameTheNextVersion) {
  auto c = make(server.url());
  server.script({reply(200, kSecretAck)});
  auto staged = c->StageSecret({}, "sec_1", false, stageBody());
  ASSERT_TRUE(staged.has_value()) << staged.error().message();
  EXPECT_EQ(staged->nextVersion, 5);

  const std::function<base::Result<api::Secret>()> calls[] = {
      [&] { return c->StageSecret({}, "sec_1", true, stageBody()); },
      [&] { return c->ResolveSecretStage({}, "sec_1", true, 4); },
      [&] { return c->ResolveSecretStage({}, "sec_1", false, 4); },
  };
  for (const auto& call : calls) {
    for (const char* body : {kSecretNoNext, "null"}) {
      server.script({reply(200, body)});
      auto r = call();
      ASSERT_FALSE(r.has_value()) << body;
      EXPECT_TRUE(base::is(r.error(), kMissingNextVersion));
      EXPECT_EQ(r.error().message(),
                "malformed mutation response: missing next_version; outcome is uncertain, do not "
                "retry automatically");
    }
    server.script({reply(409, kConflict, "application/problem+json")});
    auto refused = call();
    ASSERT_FALSE(refused.has_value());
    const auto* api = base::as<APIError>(refused.error());
    ASSERT_NE(api, nullptr) << refused.error().message();
    EXPECT_EQ(api->code(), "conflict");

    server.script({reply(200, "[1]")});
    auto odd = call();
    ASSERT_FALSE(odd.has_value());
    EXPECT_FALSE(base::is(odd.error(), kMissingNextVersion));
    EXPECT_THAT(odd.error().message(), ::testing::StartsWith("malformed server response: "));
  }
}

// WriteKeyPair must get both halves back with next_version. A half missing next_version, or a null
// passphrase, gives kPairMissingNextVersion. A missing passphrase key, a non-object, a key whose
// version is a string, truncated JSON or null give kMalformedPair. The 409 and the 503 carry
// neither sentinel, and only the 409 is an APIError.
TEST_F(WritesTest, KeyPairAnswerMustConfirmBothHalves) {
  struct Case {
    const char* name;
    corv::testing::Answer answer;
    const base::Error* sentinel;  // null: no "outcome is uncertain" error
    const char* apiCode;          // non-empty: an APIError with this code
  };
  const std::string badVersion =
      R"({"created_at":"2024-01-01T00:00:00Z","id":"sec_k","version":"1","next_version":2})";
  const std::vector<Case> cases = {
      {"passphrase without next_version", reply(200, pairAnswer(kKeyAck, kPhraseNoNext)),
       &kPairMissingNextVersion, ""},
      {"key without next_version", reply(200, pairAnswer(kPhraseNoNext, kPhraseAck)),
       &kPairMissingNextVersion, ""},
      {"null passphrase", reply(200, pairAnswer(kKeyAck, "null")), &kPairMissingNextVersion, ""},
      {"no passphrase", reply(200, R"({"key":)" + kKeyAck + "}"), &kMalformedPair, ""},
      {"passphrase not an object", reply(200, pairAnswer(kKeyAck, "[]")), &kMalformedPair, ""},
      {"key that is no Secret", reply(200, pairAnswer(badVersion, kPhraseAck)), &kMalformedPair,
       ""},
      {"not JSON", reply(200, "{\"key\":"), &kMalformedPair, ""},
      {"null", reply(200, "null"), &kMalformedPair, ""},
      {"conflict", reply(409, kConflict, "application/problem+json"), nullptr, "conflict"},
      {"unavailable", reply(503), nullptr, ""},
  };
  auto c = make(server.url());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    server.script({tc.answer});
    auto r = c->WriteKeyPair({}, "am_1", false, true, pairBody());
    ASSERT_FALSE(r.has_value());
    if (tc.sentinel != nullptr) {
      EXPECT_TRUE(base::is(r.error(), *tc.sentinel)) << r.error().message();
    } else {
      EXPECT_FALSE(base::is(r.error(), kMalformedPair));
      EXPECT_FALSE(base::is(r.error(), kPairMissingNextVersion));
    }
    const auto* api = base::as<APIError>(r.error());
    if (std::string(tc.apiCode).empty()) {
      EXPECT_EQ(api, nullptr);
    } else {
      ASSERT_NE(api, nullptr) << r.error().message();
      EXPECT_EQ(api->code(), tc.apiCode);
    }
  }
  EXPECT_EQ(kMalformedPair.message(),
            "malformed pair response; outcome is uncertain, do not retry automatically");
  EXPECT_EQ(kPairMissingNextVersion.message(),
            "malformed pair response: missing next_version; outcome is uncertain, do not retry "
            "automatically");

  // A full pair answer decodes into both Secrets with their ids and next versions.
  server.script({reply(200, pairAnswer(kKeyAck, kPhraseAck))});
  auto ok = c->WriteKeyPair({}, "am_1", true, false, pairBody());
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->key.id, "sec_k");
  EXPECT_EQ(ok->passphrase.id, "sec_p");
  EXPECT_EQ(ok->passphrase.nextVersion, 2);
}

// A complete approval decodes despite the unknown top-level extra key. An intent carrying name is
// rejected with that field named, while target_id under the same act is accepted. The approval id
// is percent-encoded as one path segment, so a slash and a space become %2F and %20.
TEST_F(WritesTest, WriteApprovalAnswersAreReadStrictly) {
  auto c = make(server.url());
  server.script(
      {reply(200, R"({"id":"wap_1","state":"approved","expires_at":"2030-01-01T00:00:00Z",)"
                  R"("intent":{"act":"secret_delete","secret_id":"sec_1",)"
                  R"("target_id":"tgt_1","secret_type":"password"},"extra":true})")});
  auto a = c->WriteApproval({}, "wap_1");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(a->has_value());
  EXPECT_EQ((*a)->state, "approved");
  EXPECT_EQ((*a)->intent.secretId, "sec_1");
  EXPECT_EQ((*a)->intent.secretType, "password");

  // The JSON null: an answer without a record, for the caller to refuse.
  server.script({reply(200, "null")});
  // A request call gets the same null handling as the read: success holding an empty optional.
  a = c->RequestWriteApproval({}, intentOf(api::write_act::kTargetDelete));
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_FALSE(a->has_value());

  server.script({reply(200, R"({"id":"wap_1","state":"approved",)"
                            R"("intent":{"act":"secret_delete","name":"x"}})")});
  a = c->WriteApproval({}, "wap_1");
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().message(), "malformed server response: unexpected Write Approval field name");

  // The id is one path segment.
  server.script({reply(200, "{}")});
  ASSERT_TRUE(c->WriteApproval({}, "wap/1 x").has_value());
  EXPECT_EQ(server.requests().back().target, "/write-approvals/wap%2F1%20x");
}

}  // namespace
}  // namespace corv::client
