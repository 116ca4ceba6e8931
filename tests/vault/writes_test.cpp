// The vault's write side through real HTTP: Write Approvals in every state,
// Coverage with the writer delegation, versions sealed by hand in the test
// and accepted or refused as the service would, and faults on mutations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2ee/aead.h"
#include "e2ee/agent_signature.h"
#include "e2ee/primitives.h"
#include "e2ee/version_signature.h"
#include "e2ee/wrap.h"
#include "test_support.h"
#include "write_checks.h"

namespace corv::testvault {
namespace {

using namespace corv::testvault::testing;

// "shop"/"alice" with a password Method, an empty api-key Method and an
// empty ssh-key Method; every enrollment gets a Write Grant on "shop".
json writeFixture() {
  return json::parse(R"({
    "tenant": {"display_name": "T", "key_versions": 1, "approval_timeout_minutes": 10},
    "enrollment_grants": [{"target": "shop", "access": "write"}],
    "targets": [
      {"name": "shop", "matchers": ["shop.example.com"],
       "identities": [{"name": "alice", "auth_methods": [
         {"type": "password", "env_name": "SHOP", "secrets": [{"type": "password", "value": "old-pass"}]},
         {"type": "api-key", "env_name": "SHOP_KEY", "secrets": []},
         {"type": "ssh-key", "env_name": "SHOP_SSH", "secrets": []}]}]}]})");
}

Bytes decodeB64(const json& j) {
  auto b = base::base64Decode(j.get<std::string>());
  EXPECT_TRUE(b.has_value());
  return b ? *b : Bytes{};
}

std::string enc(const Bytes& b) {
  return base::base64Encode(std::span<const std::uint8_t>(b));
}

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Fixture {
  std::unique_ptr<TestVault> v;
  EnrolledAgent agent;
  std::string tenant;
  std::string target, identity, passwordMethod, apiMethod, sshMethod, passwordSecret;

  explicit Fixture(const json& fx = writeFixture()) {
    v = startVault(fx);
    if (!v) return;
    agent = enrollAgent(*v);
    tenant = v->tenantID();
    json state = v->describe();
    const json& t = state["targets"][0];
    target = t["id"];
    identity = t["identities"][0]["id"];
    for (const auto& m : t["identities"][0]["auth_methods"]) {
      if (m["type"] == "password") {
        passwordMethod = m["id"];
        passwordSecret = m["secrets"][0]["id"];
      }
      if (m["type"] == "api-key") apiMethod = m["id"];
      if (m["type"] == "ssh-key") sshMethod = m["id"];
    }
  }

  std::string writeGrantOf(const std::string& agentID) const {
    const json state = v->describe();
    for (const auto& g : state["grants"])
      if (g["agent_id"] == agentID && g["access"] == "write") return g["id"];
    return "";
  }

  Response post(const std::string& path, const json& body, const std::string& token = "") const {
    return call(*v, "POST", path, token.empty() ? agent.token : token, body.dump());
  }
  Response get(const std::string& path) const { return call(*v, "GET", path, agent.token); }

  json coverage(const std::string& am, const std::string& approval = "") const {
    Response r = get("/api/auth-methods/" + am + "/coverage" +
                     (approval.empty() ? "" : "?approval_id=" + approval));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.doc();
  }

  // One version sealed the way a writing Agent does: a fresh data key, the
  // payload under its place, a wrap for every recipient the Coverage names
  // (skip: a "kind:id" left out), signed with the seed the vault delegated.
  json seal(const json& cov, const std::string& am, const std::string& secretID,
            const std::string& type, std::int64_t version, std::string_view value,
            const std::string& skip = "") const {
    const json& wg = cov["writer_grants"].at(0);
    Bytes cert = decodeB64(wg["attestation"]);
    std::uint32_t keyVersion = v->activeKeyVersion();
    e2ee::AgentWriteContext ctx{cov["target_id"], cov["identity_id"], am};
    auto seed =
        e2ee::OpenAgentSigningSeed(agent.key.privateKey.span(), v->signingPublicKey(keyVersion),
                                   cert, decodeB64(wg["signing_seed_wrap"]), tenant, keyVersion,
                                   wg["grant_id"].get<std::string>(), agent.id, ctx, nowMillis());
    EXPECT_TRUE(seed.has_value()) << "the writer seed does not open";
    if (!seed) return json::object();
    base::SecretBytes dek(32);
    EXPECT_TRUE(e2ee::randomBytes(dek.data(), dek.size()));
    auto ct = e2ee::SealAEAD(dek.span(), e2ee::PayloadAAD(tenant, secretID, version),
                             e2ee::bytesOf(value));
    EXPECT_TRUE(ct.has_value());
    json wraps = json::array();
    for (const auto& r : cov["recipients"]) {
      std::string kind = r["kind"], id = r["key_id"];
      if (kind + ":" + id == skip) continue;
      e2ee::DekWrapBinding b{tenant, secretID, version,
                             kind,   id,       r["key_version"].get<std::int64_t>()};
      auto w = e2ee::Wrap(decodeB64(r["public_key"]), b.bytes(), dek.span());
      EXPECT_TRUE(w.has_value());
      wraps.push_back({{"blob", enc(*w)},
                       {"recipient_key_id", id},
                       {"recipient_key_version", r["key_version"]},
                       {"recipient_kind", kind}});
    }
    auto digest = e2ee::sha256(*ct);
    e2ee::AgentVersionFields f{tenant,
                               secretID,
                               type,
                               static_cast<std::uint32_t>(version),
                               Bytes(digest.begin(), digest.end()),
                               ctx};
    auto sig = e2ee::SignAgentVersion(seed->span(), cert, f);
    EXPECT_TRUE(sig.has_value());
    return {{"ciphertext", enc(*ct)}, {"signature", enc(*sig)}, {"wraps", wraps}};
  }

  json createBody(const json& cov, const std::string& secretID, std::string_view value,
                  const std::string& approval = "") const {
    json b = seal(cov, apiMethod, secretID, "api-key", 1, value);
    b["type"] = "api-key";
    b["secret_id"] = secretID;
    if (!approval.empty()) b["approval_id"] = approval;
    return b;
  }
};

std::string newSecretID() {
  return newID("sec");
}

json setIntent(const std::string& am, const std::string& secretID,
               const std::string& type = "api-key") {
  return {{"act", "secret_set"},
          {"auth_method_id", am},
          {"secret", {{"secret_id", secretID}, {"type", type}, {"version", 1}, {"empty", false}}},
          {"approval_required", false}};
}

TEST(VaultWrites, FreeWriteIsNotRequiredAndEchoesTheContext) {
  Fixture f;
  ASSERT_TRUE(f.v);
  std::string sec = newSecretID();
  Response r = f.post("/api/write-approvals", setIntent(f.apiMethod, sec));
  ASSERT_EQ(r.status, 200) << r.body;
  json a = r.doc();
  EXPECT_EQ(a["state"], "not_required");
  EXPECT_EQ(a.value("id", ""), "");
  EXPECT_FALSE(a.contains("expires_at"));
  const json& in = a["intent"];
  EXPECT_EQ(in["act"], "secret_set");
  EXPECT_EQ(in["auth_method_id"], f.apiMethod);
  EXPECT_EQ(in["target_id"], f.target);
  EXPECT_EQ(in["target_name"], "shop");
  EXPECT_EQ(in["identity_id"], f.identity);
  EXPECT_EQ(in["identity_name"], "alice");
  EXPECT_EQ(in["auth_method_type"], "api-key");
  EXPECT_EQ(in["secret"]["secret_id"], sec);
  EXPECT_EQ(f.v->mutationCount("POST /api/write-approvals"), 0);

  // An intent with a key its act does not admit is refused.
  json bad = setIntent(f.apiMethod, sec);
  bad["name"] = "x";
  EXPECT_EQ(f.post("/api/write-approvals", bad).doc()["code"], "validation");
}

TEST(VaultWrites, SupervisedApprovalsMoveThroughEveryState) {
  Fixture f;
  ASSERT_TRUE(f.v);
  ASSERT_TRUE(f.v->setWriteSupervised(f.writeGrantOf(f.agent.id), true));

  auto request = [&] {
    Response r = f.post("/api/write-approvals", setIntent(f.apiMethod, newSecretID()));
    EXPECT_EQ(r.status, 201) << r.body;
    json a = r.doc();
    EXPECT_EQ(a["state"], "pending");
    EXPECT_TRUE(isCanonicalID(a["id"].get<std::string>(), "wap")) << a["id"];
    EXPECT_TRUE(a.contains("expires_at"));
    EXPECT_EQ(a["intent"]["target_name"], "shop");
    return a["id"].get<std::string>();
  };
  auto polled = [&](const std::string& id) {
    return f.get("/api/write-approvals/" + id).doc()["state"].get<std::string>();
  };

  struct Case {
    const char* decision;
    const char* state;
  };
  for (Case c : {Case{"approve", "approved"}, Case{"deny", "denied"}, Case{"timeout", "timed_out"},
                 Case{"consume", "consumed"}}) {
    std::string id = request();
    EXPECT_EQ(polled(id), "pending");
    ASSERT_TRUE(f.v->decideWriteApproval(id, c.decision));
    EXPECT_EQ(polled(id), c.state) << c.decision;
  }
  EXPECT_EQ(f.v->mutationCount("POST /api/write-approvals"), 4);

  // The admin interface decides too, and decideApproval takes a wap id.
  std::string viaAdmin = request();
  Response d =
      call(*f.v, "POST", "/_admin/write-approvals/" + viaAdmin, "", R"({"decision":"deny"})");
  EXPECT_EQ(d.status, 200) << d.body;
  EXPECT_EQ(polled(viaAdmin), "denied");
  std::string viaRead = request();
  ASSERT_TRUE(f.v->decideApproval(viaRead, "approve"));
  EXPECT_EQ(f.v->writeApprovalState(viaRead), "approved");

  // Decided by itself on the second poll.
  f.v->setWriteApprovalAutoDecision("approve", 2);
  std::string automatic = request();
  EXPECT_EQ(polled(automatic), "pending");
  EXPECT_EQ(polled(automatic), "approved");

  // Another Agent cannot read it.
  EnrolledAgent other = enrollAgent(*f.v, "other-box");
  EXPECT_EQ(call(*f.v, "GET", "/api/write-approvals/" + automatic, other.token).status, 404);

  // Quiet Hours: the owner is not asked, and nothing is filed.
  base::Time resumes = base::Time(base::Clock::now()) + std::chrono::hours(2);
  f.v->setQuietHours(resumes);
  Response quiet = f.post("/api/write-approvals", setIntent(f.apiMethod, newSecretID()));
  EXPECT_EQ(quiet.status, 409);
  EXPECT_EQ(quiet.doc()["code"], "quiet_hours");
  EXPECT_TRUE(quiet.doc().contains("resumes_at"));
}

TEST(VaultWrites, StagedVersionOnTheMethodIsRotationInFlight) {
  Fixture f;
  ASSERT_TRUE(f.v);
  ASSERT_TRUE(f.v->stageSecret(f.passwordSecret, "candidate"));
  json intent = {
      {"act", "secret_stage"},
      {"auth_method_id", f.passwordMethod},
      {"secret",
       {{"secret_id", f.passwordSecret}, {"type", "password"}, {"version", 2}, {"empty", false}}}};
  Response r = f.post("/api/write-approvals", intent);
  EXPECT_EQ(r.status, 409);
  json p = r.doc();
  EXPECT_EQ(p["code"], "rotation_in_flight");
  EXPECT_EQ(p["secret_id"], f.passwordSecret);
  EXPECT_EQ(p["staged_version"], 2);
  EXPECT_TRUE(isCanonicalID(p["staged_by"].get<std::string>(), "agt"));
  EXPECT_TRUE(p.contains("staged_at"));
}

TEST(VaultWrites, CoverageCarriesTheDelegationAndEveryRecipient) {
  Fixture f;
  ASSERT_TRUE(f.v);
  EnrolledAgent other = enrollAgent(*f.v, "other-box");
  json cov = f.coverage(f.apiMethod);
  EXPECT_EQ(cov["tenant_id"], f.tenant);
  EXPECT_EQ(cov["target_id"], f.target);
  EXPECT_EQ(cov["identity_id"], f.identity);
  ASSERT_EQ(cov["recipients"].size(), 3u);
  EXPECT_EQ(cov["recipients"][0]["kind"], "tenant_key");
  EXPECT_EQ(cov["recipients"][0]["key_id"], f.tenant);
  EXPECT_EQ(cov["recipients"][1]["key_id"], f.agent.id);  // the writer first
  EXPECT_EQ(cov["recipients"][2]["key_id"], other.id);
  ASSERT_EQ(cov["writer_grants"].size(), 1u);
  EXPECT_EQ(cov["created_writer_grants"], json::array());

  // Every co-recipient's Grant is proved by an attestation under the Tenant key.
  for (const auto& g : cov["grants"]) {
    auto a = e2ee::VerifyGrantAttestation(f.v->signingPublicKey(1), decodeB64(g["attestation"]),
                                          f.tenant, 1);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->GrantID, g["id"]);
    EXPECT_EQ(a->AgentID, g["agent_id"]);
    EXPECT_EQ(a->Access, g["access"]);
    EXPECT_TRUE(g["expires_at"].is_null());
  }

  // The write context of a Secret names its Method and its parts.
  Response ctx = f.get("/api/secrets/" + f.passwordSecret + "/write-context");
  ASSERT_EQ(ctx.status, 200) << ctx.body;
  EXPECT_EQ(ctx.doc()["secret"]["next_version"], 2);
  EXPECT_EQ(ctx.doc()["auth_method_id"], f.passwordMethod);
  EXPECT_EQ(ctx.doc()["parts"].size(), 1u);

  // Coverage for a graph intent: an Auth Method the intent creates.
  json graph = {
      {"intent",
       {{"act", "auth_method_create"},
        {"identity_id", f.identity},
        {"auth_method",
         {{"auth_method_id", newID("am")}, {"type", "password"}, {"secrets", json::array()}}}}}};
  Response gc = f.post("/api/write-coverage", graph);
  ASSERT_EQ(gc.status, 200) << gc.body;
  EXPECT_EQ(gc.doc()["auth_method_id"], graph["intent"]["auth_method"]["auth_method_id"]);
  EXPECT_EQ(gc.doc()["secrets"], json::array());
  EXPECT_EQ(gc.doc()["recipients"].size(), 3u);
}

TEST(VaultWrites, AcceptedCreateIsDispensedAsWritten) {
  Fixture f;
  ASSERT_TRUE(f.v);
  std::string sec = newSecretID();
  json body = f.createBody(f.coverage(f.apiMethod), sec, "sk-live-123");
  Response r = f.post("/api/auth-methods/" + f.apiMethod + "/secrets", body);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.doc()["id"], sec);
  EXPECT_EQ(r.doc()["version"], 1);
  EXPECT_EQ(r.doc()["next_version"], 2);
  EXPECT_EQ(f.v->mutationCount("POST /api/auth-methods/" + f.apiMethod + "/secrets"), 1);

  json q = {{"target", "shop"}, {"method", "api-key"}, {"secret_types", {"password", "api-key"}}};
  Response got = f.post("/api/retrievals", q);
  ASSERT_EQ(got.status, 200) << got.body;
  const json dispensed = got.doc();
  const json& e = dispensed["secrets"]["api-key"];
  EXPECT_EQ(e["ciphertext"], body["ciphertext"]);
  EXPECT_EQ(e["signature"], body["signature"]);
  EXPECT_EQ(e["dek_wrap"], body["wraps"][1]["blob"]);

  e2ee::DekWrapBinding b{f.tenant, sec, 1, "principal", f.agent.id, 1};
  auto dek = e2ee::Unwrap(f.agent.key.privateKey.span(), b.bytes(), decodeB64(e["dek_wrap"]));
  ASSERT_TRUE(dek.has_value());
  auto value =
      e2ee::OpenAEAD(dek->span(), e2ee::PayloadAAD(f.tenant, sec, 1), decodeB64(e["ciphertext"]));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->view(), "sk-live-123");
  e2ee::SignedVersion sv{f.tenant, sec, 1, "api-key", decodeB64(e["ciphertext"])};
  e2ee::AgentWriteContext ctx{f.target, f.identity, f.apiMethod};
  EXPECT_TRUE(
      e2ee::VerifyWriterVersion(f.v->signingPublicKey(1), decodeB64(e["signature"]), 1, sv, ctx));
}

TEST(VaultWrites, SupervisedCreateConsumesItsApproval) {
  Fixture f;
  ASSERT_TRUE(f.v);
  ASSERT_TRUE(f.v->setWriteSupervised(f.writeGrantOf(f.agent.id), true));
  std::string sec = newSecretID();
  std::string id = f.post("/api/write-approvals", setIntent(f.apiMethod, sec)).doc()["id"];
  std::string path = "/api/auth-methods/" + f.apiMethod + "/secrets";

  // Pending: not yet, and not without it either.
  EXPECT_EQ(f.get("/api/auth-methods/" + f.apiMethod + "/coverage?approval_id=" + id).doc()["code"],
            "approval_pending");
  ASSERT_TRUE(f.v->decideWriteApproval(id, "approve"));
  json cov = f.coverage(f.apiMethod, id);
  EXPECT_EQ(f.post(path, f.createBody(cov, sec, "v")).status, 403);
  // The approved intent fixes the Secret id.
  EXPECT_EQ(f.post(path, f.createBody(cov, newSecretID(), "v", id)).doc()["code"], "validation");
  Response ok = f.post(path, f.createBody(cov, sec, "v", id));
  ASSERT_EQ(ok.status, 201) << ok.body;
  EXPECT_EQ(f.v->writeApprovalState(id), "consumed");
  EXPECT_EQ(f.get("/api/write-approvals/" + id).doc()["state"], "consumed");
  EXPECT_EQ(f.v->mutationCount(std::string("POST ") + path), 1);
}

TEST(VaultWrites, RefusesWithTheServiceCodes) {
  struct Case {
    const char* name;
    int status;
    const char* code;
    // Changes the vault or the body after Coverage was read.
    std::function<void(Fixture&, json& body)> tweak;
  };
  std::vector<Case> cases = {
      {"a co-recipient left out", 409, "wrap_set_mismatch",
       [](Fixture& f, json& body) {
         (void)body;
         enrollAgent(*f.v, "late-box");  // a recipient the Coverage did not name
       }},
      {"a wrap for a stranger", 409, "wrap_set_mismatch",
       [](Fixture&, json& body) {
         json w = body["wraps"][1];
         w["recipient_key_id"] = newID("agt");
         body["wraps"].push_back(w);
       }},
      {"the Tenant key moved", 409, "key_version_conflict",
       [](Fixture& f, json&) { ASSERT_TRUE(f.v->rotateTenantKey()); }},
      {"delegation not confirmed", 403, "write_confirmation_required",
       [](Fixture& f, json&) {
         ASSERT_TRUE(f.v->setWriteConfirmed(f.writeGrantOf(f.agent.id), false));
       }},
      {"a candidate is staged on the Method", 409, "rotation_in_flight",
       [](Fixture& f, json&) { ASSERT_TRUE(f.v->stageSecret(f.passwordSecret, "c")); }},
      {"a tampered payload", 400, "validation",
       [](Fixture&, json& body) {
         Bytes ct = decodeB64(body["ciphertext"]);
         ct[ct.size() / 2] ^= 1;
         body["ciphertext"] = enc(ct);
       }},
      {"the type is already held", 409, "conflict",
       [](Fixture&, json& body) { body["type"] = "password"; }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(f.v);
    std::string am =
        std::string(c.code) == "rotation_in_flight" || std::string(c.code) == "conflict"
            ? f.passwordMethod
            : f.apiMethod;
    json cov = f.coverage(am);
    std::string sec = newSecretID();
    json body = f.seal(cov, am, sec, "api-key", 1, "value");
    body["type"] = "api-key";
    body["secret_id"] = sec;
    c.tweak(f, body);
    std::string path = "/api/auth-methods/" + am + "/secrets";
    Response r = f.post(path, body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.doc()["code"], c.code) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/problem+json");
    EXPECT_EQ(f.v->mutationCount("POST " + path), 0);
  }
}

TEST(VaultWrites, StagePromoteAndDiscardFollowTheCandidate) {
  Fixture f;
  ASSERT_TRUE(f.v);
  std::string base = "/api/secrets/" + f.passwordSecret + "/staged-version";
  auto stage = [&](std::int64_t version, std::string_view value) {
    json body = f.seal(f.coverage(f.passwordMethod), f.passwordMethod, f.passwordSecret, "password",
                       version, value);
    body["version"] = version;
    return f.post(base, body);
  };
  // A claim other than next_version is a conflict.
  EXPECT_EQ(stage(3, "new-pass").doc()["code"], "conflict");
  Response staged = stage(2, "new-pass");
  ASSERT_EQ(staged.status, 200) << staged.body;
  EXPECT_EQ(staged.doc()["version"], 1);
  EXPECT_EQ(staged.doc()["staged_version"], 2);
  EXPECT_EQ(staged.doc()["staged_by"], f.agent.id);
  EXPECT_EQ(staged.doc()["next_version"], 3);
  // A second candidate waits for the first to be resolved.
  EXPECT_EQ(stage(3, "newer").doc()["code"], "rotation_in_flight");

  json q = {
      {"target", "shop"}, {"method", "password"}, {"secret_types", {"password"}}, {"staged", true}};
  Response candidate = f.post("/api/retrievals", q);
  ASSERT_EQ(candidate.status, 200) << candidate.body;
  EXPECT_EQ(candidate.doc()["staged_meta"]["password"]["version"], 2);

  // Another Agent may not resolve it; a changed candidate is a conflict.
  EnrolledAgent other = enrollAgent(*f.v, "other-box");
  EXPECT_EQ(call(*f.v, "POST", base + "/promote?staged_version=2", other.token).doc()["code"],
            "rotation_in_flight");
  EXPECT_EQ(f.post(base + "/promote?staged_version=3", json::object()).doc()["code"], "conflict");
  Response promoted = call(*f.v, "POST", base + "/promote?staged_version=2", f.agent.token);
  ASSERT_EQ(promoted.status, 200) << promoted.body;
  EXPECT_EQ(promoted.doc()["version"], 2);
  EXPECT_EQ(promoted.doc()["next_version"], 3);
  EXPECT_FALSE(promoted.doc().contains("staged_version"));
  json live =
      f.post("/api/retrievals",
             json{{"target", "shop"}, {"method", "password"}, {"secret_types", {"password"}}})
          .doc();
  EXPECT_EQ(live["secret_meta"]["password"]["version"], 2);
  EXPECT_EQ(live["secrets"]["password"]["ciphertext"],
            candidate.doc()["staged"]["password"]["ciphertext"]);

  // Discard keeps the live version and never hands out a number twice.
  ASSERT_EQ(stage(3, "third").status, 200);
  EXPECT_EQ(call(*f.v, "DELETE", base + "?staged_version=4", f.agent.token).doc()["code"],
            "conflict");
  Response discarded = call(*f.v, "DELETE", base + "?staged_version=3", f.agent.token);
  ASSERT_EQ(discarded.status, 200) << discarded.body;
  EXPECT_EQ(discarded.doc()["version"], 2);
  EXPECT_EQ(discarded.doc()["next_version"], 4);
  EXPECT_EQ(call(*f.v, "DELETE", base + "?staged_version=3", f.agent.token).status, 404);
  EXPECT_EQ(f.v->mutationCount("POST " + base), 2);
  EXPECT_EQ(f.v->mutationCount("POST " + base + "/promote"), 1);
  EXPECT_EQ(f.v->mutationCount("DELETE " + base), 1);
}

TEST(VaultWrites, KeyPairIsWrittenAndStagedAsOnePair) {
  Fixture f;
  ASSERT_TRUE(f.v);
  std::string key = newSecretID(), phrase = newSecretID();
  auto half = [&](const std::string& id, const std::string& type, std::int64_t version,
                  std::string_view value) {
    json h = f.seal(f.coverage(f.sshMethod), f.sshMethod, id, type, version, value);
    h["secret_id"] = id;
    h["version"] = version;
    h["empty"] = value.empty();
    return h;
  };
  json body = {{"key", half(key, "ssh-key", 1, "-----BEGIN OPENSSH PRIVATE KEY-----")},
               {"passphrase", half(phrase, "passphrase", 1, "")},
               {"approval_required", false}};
  std::string path = "/api/auth-methods/" + f.sshMethod + "/key-pair";
  Response r = f.post(path, body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.doc()["key"]["id"], key);
  EXPECT_EQ(r.doc()["key"]["next_version"], 2);
  EXPECT_EQ(r.doc()["passphrase"]["id"], phrase);
  EXPECT_EQ(r.doc()["passphrase"]["type"], "passphrase");
  EXPECT_EQ(f.post(path, body).doc()["code"], "conflict");  // a pair exists: stage it instead

  json stage = {{"key", half(key, "ssh-key", 2, "-----BEGIN OPENSSH PRIVATE KEY----- 2")},
                {"passphrase", half(phrase, "passphrase", 2, "phrase")}};
  Response s = f.post(path + "/staged-version", stage);
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(s.doc()["key"]["staged_version"], 2);
  EXPECT_EQ(s.doc()["passphrase"]["staged_version"], 2);
  EXPECT_EQ(s.doc()["key"]["staged_at"], s.doc()["passphrase"]["staged_at"]);
  EXPECT_EQ(s.doc()["key"]["next_version"], 3);
  EXPECT_EQ(f.v->mutationCount("POST " + path), 1);
  EXPECT_EQ(f.v->mutationCount("POST " + path + "/staged-version"), 1);
}

TEST(VaultWrites, FlagRaisesTheFenceOnly) {
  Fixture f;
  ASSERT_TRUE(f.v);
  std::string path = "/api/secrets/" + f.passwordSecret;
  Response r = call(*f.v, "PATCH", path, f.agent.token, R"({"approval_required":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.doc()["approval_required"], true);
  EXPECT_EQ(call(*f.v, "PATCH", path, f.agent.token, R"({"approval_required":true})").status, 200);
  EXPECT_EQ(
      call(*f.v, "PATCH", path, f.agent.token, R"({"approval_required":false})").doc()["code"],
      "validation");
  EXPECT_EQ(f.v->mutationCount("PATCH " + path), 1);  // the second changed nothing
}

TEST(VaultWrites, LostAcknowledgementAppliesTheChangeOnce) {
  Fixture f;
  ASSERT_TRUE(f.v);
  std::string sec = newSecretID();
  json body = f.createBody(f.coverage(f.apiMethod), sec, "value");
  std::string path = "/api/auth-methods/" + f.apiMethod + "/secrets";
  Fault lost;
  lost.resetAfterHandling = true;
  f.v->injectFault(path, 1, lost);
  EXPECT_FALSE(f.post(path, body).answered);
  EXPECT_EQ(f.v->mutationCount("POST " + path), 1);
  // The Secret is there; sending the same body again changes nothing.
  EXPECT_EQ(f.get("/api/secrets/" + sec + "/write-context").doc()["secret"]["id"], sec);
  EXPECT_EQ(f.post(path, body).doc()["code"], "conflict");
  EXPECT_EQ(f.v->mutationCount("POST " + path), 1);

  // A fault answered before handling applies nothing.
  std::string stagePath = "/api/secrets/" + f.passwordSecret + "/staged-version";
  Fault busy;
  busy.status = 503;
  f.v->injectFault(stagePath, 1, busy);
  json stage =
      f.seal(f.coverage(f.passwordMethod), f.passwordMethod, f.passwordSecret, "password", 2, "p2");
  stage["version"] = 2;
  EXPECT_EQ(f.post(stagePath, stage).status, 503);
  EXPECT_EQ(f.v->mutationCount("POST " + stagePath), 0);
}

TEST(VaultWrites, DeletesTakeTheirOwnApprovalAndRefuseWhatMustStay) {
  Fixture f;
  ASSERT_TRUE(f.v);
  ASSERT_TRUE(f.v->setWriteSupervised(f.writeGrantOf(f.agent.id), true));
  auto del = [&](const std::string& path) { return call(*f.v, "DELETE", path, f.agent.token); };
  const std::string apiPath = "/api/auth-methods/" + f.apiMethod;

  // Supervised: nothing is deleted without an approval.
  EXPECT_EQ(del(apiPath).doc()["code"], "approval_required");
  Response filed = f.post("/api/write-approvals",
                          {{"act", "auth_method_delete"}, {"auth_method_id", f.apiMethod}});
  ASSERT_EQ(filed.status, 201) << filed.body;
  const std::string wap = filed.doc()["id"];
  // The echoed intent names what the owner is shown.
  const json in = filed.doc()["intent"];
  EXPECT_EQ(in["target_name"], "shop");
  EXPECT_EQ(in["identity_name"], "alice");
  EXPECT_EQ(in["auth_method_type"], "api-key");
  EXPECT_FALSE(in.contains("secret_id"));
  ASSERT_TRUE(f.v->decideWriteApproval(wap, "approve"));

  // The approval is for that Method only.
  EXPECT_EQ(del("/api/auth-methods/" + f.sshMethod + "?approval_id=" + wap).doc()["code"],
            "validation");
  Response ok = del(apiPath + "?approval_id=" + wap);
  ASSERT_EQ(ok.status, 200) << ok.body;
  const json ack = ok.doc();
  EXPECT_EQ(ack["id"], f.apiMethod);
  EXPECT_FALSE(ack.contains("grants_revoked"));
  EXPECT_GT(ack["restorable_until"].get<std::string>(), ack["deleted_at"].get<std::string>());
  EXPECT_EQ(f.v->writeApprovalState(wap), "consumed");
  EXPECT_EQ(f.v->mutationCount("DELETE " + apiPath), 1);
  EXPECT_EQ(f.v->describe()["deletions"].size(), 1u);
  EXPECT_EQ(del(apiPath + "?approval_id=" + wap).doc()["code"], "not_found");

  // The only Secret of its Method stays: the Method is deleted instead.
  ASSERT_TRUE(f.v->setWriteSupervised(f.writeGrantOf(f.agent.id), false));
  Response only = del("/api/secrets/" + f.passwordSecret);
  EXPECT_EQ(only.status, 409);
  EXPECT_EQ(only.doc()["code"], "conflict");

  // An Identity delete revokes the deleter's own Grants on it, and counts them.
  ASSERT_TRUE(f.v->grant(f.agent.id, "shop", "alice", "write"));
  Response gone = del("/api/identities/" + f.identity);
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.doc()["grants_revoked"], 1);
  EXPECT_TRUE(f.v->describe()["targets"][0]["identities"].empty());
}

// A new Method's initial Secrets are checked like any received version, and
// an update is refused once the value it was decided against has changed.
TEST(VaultWrites, GraphCreatesCheckTheirSecretsAndUpdatesTheirWitness) {
  Fixture f;
  ASSERT_TRUE(f.v);
  const std::string am = newID("am");
  json intent = {
      {"act", "auth_method_create"},
      {"identity_id", f.identity},
      {"auth_method", {{"auth_method_id", am}, {"type", "api-key"}, {"secrets", json::array()}}}};
  const json cov = f.post("/api/write-coverage", {{"intent", intent}}).doc();
  auto body = [&](const std::string& sealedFor, const std::string& type, const std::string& skip) {
    const std::string sec = newSecretID();
    json s = f.seal(cov, sealedFor, sec, type, 1, "sk-graph", skip);
    s["secret_id"] = sec;
    s["type"] = type;
    s["version"] = 1;
    s["approval_required"] = false;
    s["empty"] = false;
    return json{
        {"auth_method_id", am}, {"type", "api-key"}, {"env_name", "GRAPH"}, {"secrets", {s}}};
  };
  const std::string path = "/api/identities/" + f.identity + "/auth-methods";
  struct Case {
    const char* name;
    json body;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"a recipient left out", body(am, "api-key", "principal:" + f.agent.id), 409,
       "wrap_set_mismatch"},
      {"signed for another Method", body(f.apiMethod, "api-key", ""), 400, "validation"},
      {"a type the Method does not hold", body(am, "password", ""), 400, "validation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = f.post(path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.doc()["code"], c.code);
  }
  EXPECT_EQ(f.v->mutationCount("POST " + path), 0);
  Response created = f.post(path, body(am, "api-key", ""));
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.doc()["id"], am);
  EXPECT_EQ(created.doc()["env_name"], "GRAPH");
  EXPECT_EQ(created.doc()["secrets"][0]["next_version"], 2);
  // The same ids cannot be created twice.
  EXPECT_EQ(f.post(path, body(am, "api-key", "")).doc()["code"], "conflict");

  // The witness: the service echoes the current name, and a rename decided
  // against another name is refused.
  Response a =
      f.post("/api/write-approvals",
             {{"act", "identity_update"}, {"identity_id", f.identity}, {"name", "alicia"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.doc()["intent"]["expected_name"], "alice");
  auto rename = [&](const std::string& name, const std::string& expected) {
    return call(*f.v, "PATCH", "/api/identities/" + f.identity, f.agent.token,
                json({{"name", name}, {"expected_name", expected}}).dump());
  };
  EXPECT_EQ(rename("alicia", "alice").status, 200);
  Response stale = rename("alice-2", "alice");
  EXPECT_EQ(stale.status, 409) << stale.body;
  EXPECT_EQ(stale.doc()["code"], "conflict");
  EXPECT_EQ(f.v->describe()["targets"][0]["identities"][0]["name"], "alicia");

  auto setEnv = [&](const json& env, const json& expected) {
    return call(*f.v, "PATCH", "/api/auth-methods/" + am, f.agent.token,
                json({{"env_name", env}, {"expected_env_name", expected}}).dump());
  };
  EXPECT_EQ(setEnv(nullptr, "OTHER").doc()["code"], "conflict");
  EXPECT_EQ(setEnv("9X", "GRAPH").doc()["code"], "validation");
  Response cleared = setEnv(nullptr, "GRAPH");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_FALSE(cleared.doc().contains("env_name"));
  EXPECT_EQ(setEnv("AGAIN", nullptr).status, 200);
}

}  // namespace
}  // namespace corv::testvault
