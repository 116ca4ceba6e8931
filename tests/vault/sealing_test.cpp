// What the vault dispenses opens and verifies with the e2ee library for the
// right Agent key only, and its signing-key chain verifies link by link.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2ee/aead.h"
#include "e2ee/agent_signature.h"
#include "e2ee/version_signature.h"
#include "e2ee/wrap.h"
#include "test_support.h"

namespace corv::testvault {
namespace {

using namespace corv::testvault::testing;
using e2ee::Bytes;

json cryptoFixture(int keyVersions) {
  json fx = json::parse(R"({
    "enrollment_grants": [{"target": "site"}],
    "targets": [{"name": "site", "matchers": ["site.example.com"], "identities": [{"name": "ci", "auth_methods": [
      {"type": "password+totp", "secrets": [
        {"type": "password", "value": "pässword 1"},
        {"type": "totp", "seed_base32": "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"}]},
      {"type": "api-key", "secrets": [{"type": "api-key", "value": "written-by-an-agent", "writer": "agent"}]}
    ]}]}]})");
  fx["tenant"] = {{"key_versions", keyVersions}};
  return fx;
}

Bytes decode(const json& v) {
  auto b = base::base64Decode(v.get<std::string>());
  EXPECT_TRUE(b.has_value());
  return b ? *b : Bytes{};
}

struct Opened {
  bool unwrapped = false;
  bool decrypted = false;
  bool verified = false;
  std::string value;
};

// Opens one dispensed secret the way a client does: unwrap with the Agent's
// key under its binding, decrypt under the payload's associated data, verify
// the writer signature under the given signing key.
Opened open(const json& retrieval, const std::string& type, const std::string& tenantID,
            const std::string& agentID, const base::SecretBytes& agentKey, const Bytes& signingKey,
            std::uint32_t signerVersion) {
  Opened o;
  const json& e = retrieval["secrets"][type];
  const json& m = retrieval["secret_meta"][type];
  std::string secretID = m["secret_id"];
  std::int64_t version = m["version"];
  e2ee::DekWrapBinding binding{tenantID, secretID, version, "principal", agentID, 1};
  auto dek = e2ee::Unwrap(agentKey.span(), binding.bytes(), decode(e["dek_wrap"]));
  if (!dek) return o;
  o.unwrapped = true;
  Bytes ciphertext = decode(e["ciphertext"]);
  auto plain =
      e2ee::OpenAEAD(dek->span(), e2ee::PayloadAAD(tenantID, secretID, version), ciphertext);
  if (plain) {
    o.decrypted = true;
    o.value = std::string(plain->view());
  }
  if (e.contains("signature")) {
    e2ee::SignedVersion sv{tenantID, secretID, version, type, ciphertext};
    e2ee::AgentWriteContext ctx{retrieval["target"]["id"], retrieval["identity"]["id"],
                                retrieval["auth_method"]["id"]};
    o.verified =
        e2ee::VerifyWriterVersion(signingKey, decode(e["signature"]), signerVersion, sv, ctx);
  }
  return o;
}

std::string body(const std::string& method) {
  return json{
      {"target", "site"}, {"method", method}, {"secret_types", {"password", "totp", "api-key"}}}
      .dump();
}

TEST(VaultSealing, RetrievalOpensForTheRightAgentOnly) {
  auto v = startVault(cryptoFixture(2));
  ASSERT_TRUE(v);
  auto a = enrollAgent(*v, "a");
  auto b = enrollAgent(*v, "b");
  Bytes signing = v->signingPublicKey(2);

  Response r = call(*v, "POST", "/api/retrievals", a.token, body("password+totp"));
  ASSERT_EQ(r.status, 200) << r.body;
  json d = r.doc();
  Opened mine = open(d, "password", v->tenantID(), a.id, a.key.privateKey, signing, 2);
  EXPECT_TRUE(mine.unwrapped);
  EXPECT_TRUE(mine.decrypted);
  EXPECT_TRUE(mine.verified);
  EXPECT_EQ(mine.value, "pässword 1");
  EXPECT_EQ(e2ee::ReadWriterSignature(decode(d["secrets"]["password"]["signature"]))->SignerVersion,
            2u);
  EXPECT_THAT(d["secrets"]["totp"]["code"].get<std::string>(), ::testing::MatchesRegex("[0-9]{6}"));
  EXPECT_FALSE(d["secrets"]["totp"].contains("ciphertext"));

  // Another Agent's key does not open it, nor does the right key bound to
  // another Agent's id.
  EXPECT_FALSE(open(d, "password", v->tenantID(), b.id, b.key.privateKey, signing, 2).unwrapped);
  EXPECT_FALSE(open(d, "password", v->tenantID(), b.id, a.key.privateKey, signing, 2).unwrapped);
  // A signature under version 2 is no signature under version 1.
  EXPECT_FALSE(open(d, "password", v->tenantID(), a.id, a.key.privateKey, v->signingPublicKey(1), 1)
                   .verified);

  // A version an Agent wrote carries a format-2 signature that verifies
  // under the Tenant key through its Grant attestation.
  Response w = call(*v, "POST", "/api/retrievals", a.token, body("api-key"));
  ASSERT_EQ(w.status, 200) << w.body;
  Bytes sig = decode(w.doc()["secrets"]["api-key"]["signature"]);
  EXPECT_EQ(sig.at(0), 2);
  Opened written = open(w.doc(), "api-key", v->tenantID(), a.id, a.key.privateKey, signing, 2);
  EXPECT_EQ(written.value, "written-by-an-agent");
  EXPECT_TRUE(written.verified);
}

TEST(VaultSealing, TamperFaultsBreakExactlyWhatTheyName) {
  auto v = startVault(cryptoFixture(3));
  ASSERT_TRUE(v);
  auto a = enrollAgent(*v);
  Bytes signing = v->signingPublicKey(3);
  auto tampered = [&](Tamper t, std::uint32_t claimed = 0) {
    Fault f;
    f.tamper = t;
    f.signerVersion = claimed;
    v->injectFault("/api/retrievals", 1, f);
    Response r = call(*v, "POST", "/api/retrievals", a.token, body("password+totp"));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.doc();
  };
  json d = tampered(Tamper::Ciphertext);
  Opened o = open(d, "password", v->tenantID(), a.id, a.key.privateKey, signing, 3);
  EXPECT_TRUE(o.unwrapped);
  EXPECT_FALSE(o.decrypted);
  EXPECT_FALSE(o.verified);

  d = tampered(Tamper::Signature);
  o = open(d, "password", v->tenantID(), a.id, a.key.privateKey, signing, 3);
  EXPECT_TRUE(o.decrypted);
  EXPECT_FALSE(o.verified);

  d = tampered(Tamper::Unsigned);
  EXPECT_FALSE(d["secrets"]["password"].contains("signature"));

  d = tampered(Tamper::WrapForOtherKey);
  EXPECT_FALSE(open(d, "password", v->tenantID(), a.id, a.key.privateKey, signing, 3).unwrapped);

  d = tampered(Tamper::MalformedWrap);
  EXPECT_EQ(decode(d["secrets"]["password"]["dek_wrap"]).size(), 80u);

  for (std::uint32_t claimed : {2u, 4u}) {
    d = tampered(Tamper::SignerVersion, claimed);
    auto info = e2ee::ReadWriterSignature(decode(d["secrets"]["password"]["signature"]));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->SignerVersion, claimed);
  }
  // The next retrieval is whole again.
  Response clean = call(*v, "POST", "/api/retrievals", a.token, body("password+totp"));
  EXPECT_TRUE(
      open(clean.doc(), "password", v->tenantID(), a.id, a.key.privateKey, signing, 3).verified);
}

TEST(VaultSealing, GeneratedKeysAndTheirPassphrase) {
  json fx = json::parse(R"({
    "enrollment_grants": [{"target": "host"}],
    "targets": [{"name": "host", "identities": [{"name": "deploy", "auth_methods": [
      {"type": "ssh-key", "secrets": [
        {"type": "ssh-key", "generate": true, "passphrase": "pw"},
        {"type": "passphrase", "value": "pw"}]},
      {"type": "pgp-key", "secrets": [
        {"type": "pgp-key", "generate": true},
        {"type": "passphrase", "value": ""}]}]}]}]})");
  Options o = optionsWith(fx);
  std::vector<std::string> asked;
  o.keyGenerator = [&](const std::string& type,
                       const std::string& passphrase) -> base::Result<std::string> {
    asked.push_back(type + "/" + passphrase);
    return "KEY " + type;
  };
  auto started = TestVault::start(o);
  ASSERT_TRUE(started) << started.error().message();
  TestVault& v = **started;
  EXPECT_THAT(asked, ::testing::ElementsAre("ssh-key/pw", "pgp-key/"));
  auto a = enrollAgent(v);
  for (std::string method : {"ssh-key", "pgp-key"}) {
    SCOPED_TRACE(method);
    json b = {
        {"target", "host"},
        {"method", method},
        {"secret_types", {"password", "totp", "api-key", "ssh-key", "pgp-key", "passphrase"}}};
    Response r = call(v, "POST", "/api/retrievals", a.token, b.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    json d = r.doc();
    Bytes signing = v.signingPublicKey(1);
    EXPECT_EQ(open(d, method, v.tenantID(), a.id, a.key.privateKey, signing, 1).value,
              "KEY " + method);
    Opened pass = open(d, "passphrase", v.tenantID(), a.id, a.key.privateKey, signing, 1);
    EXPECT_TRUE(pass.verified);
    EXPECT_EQ(d["secret_meta"]["passphrase"]["empty"], pass.value.empty());
    EXPECT_EQ(pass.value, method == "ssh-key" ? "pw" : "");
  }

  // Without a generator of its own the vault makes real keys.
  auto real = TestVault::start(optionsWith(fx));
  ASSERT_TRUE(real) << real.error().message();
  auto b = enrollAgent(**real);
  json req = {
      {"target", "host"}, {"method", "ssh-key"}, {"secret_types", {"ssh-key", "passphrase"}}};
  json d = call(**real, "POST", "/api/retrievals", b.token, req.dump()).doc();
  Opened key = open(d, "ssh-key", (*real)->tenantID(), b.id, b.key.privateKey,
                    (*real)->signingPublicKey(1), 1);
  EXPECT_THAT(key.value, ::testing::StartsWith("-----BEGIN OPENSSH PRIVATE KEY-----"));
}

TEST(VaultSealing, StagedCandidatesComeApartFromLiveSecrets) {
  auto v = startVault(cryptoFixture(1));
  ASSERT_TRUE(v);
  auto a = enrollAgent(*v);
  std::string sec = v->secretID("site", "ci", "api-key");
  ASSERT_TRUE(v->stageSecret(sec, "candidate"));
  json b = {{"target", "site"},
            {"method", "api-key"},
            {"staged", true},
            {"secret_types", {"password", "totp", "api-key"}}};
  Response r = call(*v, "POST", "/api/retrievals", a.token, b.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  json d = r.doc();
  EXPECT_TRUE(d["secrets"].empty());
  EXPECT_TRUE(d["secret_meta"].empty());
  json meta = d["staged_meta"]["api-key"];
  EXPECT_EQ(meta["secret_id"], sec);
  EXPECT_EQ(meta["version"], 2);
  EXPECT_EQ(meta["staged_version"], 2);
  EXPECT_THAT(meta["staged_by"].get<std::string>(), ::testing::MatchesRegex("agt_[a-z2-7]{32}"));
  EXPECT_TRUE(meta.contains("staged_at"));
  // Opened as the live secret it would become.
  json asLive = {{"secrets", d["staged"]},
                 {"secret_meta", d["staged_meta"]},
                 {"target", d["target"]},
                 {"identity", d["identity"]},
                 {"auth_method", d["auth_method"]}};
  Opened o =
      open(asLive, "api-key", v->tenantID(), a.id, a.key.privateKey, v->signingPublicKey(1), 1);
  EXPECT_EQ(o.value, "candidate");
  EXPECT_TRUE(o.verified);

  // The live retrieval still carries version 1 and names the candidate.
  b.erase("staged");
  json live = call(*v, "POST", "/api/retrievals", a.token, b.dump()).doc();
  EXPECT_EQ(live["secret_meta"]["api-key"]["version"], 1);
  EXPECT_EQ(live["secret_meta"]["api-key"]["staged_version"], 2);
  EXPECT_FALSE(live.contains("staged"));
}

TEST(VaultSealing, SigningKeyChainVerifiesLinkByLink) {
  auto v = startVault(cryptoFixture(3));
  ASSERT_TRUE(v);
  auto a = enrollAgent(*v);
  auto keys = [&] {
    return call(*v, "GET", "/api/vault/signing-keys", a.token).doc()["signing_keys"];
  };
  auto linkHolds = [&](const json& list, std::size_t to, std::int64_t from,
                       std::int64_t toVersion) {
    const json& prev = list[to - 1];
    const json& next = list[to];
    e2ee::SigningLinkFields f{v->tenantID(),
                              from,
                              decode(prev["signing_public_key"]),
                              toVersion,
                              decode(next["signing_public_key"]),
                              decode(next["tenant_public_key"])};
    return e2ee::VerifySigningLink(decode(next["signing_link"]), f);
  };

  json list = keys();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_FALSE(list[0].contains("signing_link"));
  std::vector<bool> active;
  for (auto& k : list) active.push_back(k["active"]);
  EXPECT_THAT(active, ::testing::ElementsAre(false, false, true));
  EXPECT_TRUE(linkHolds(list, 1, 1, 2));
  EXPECT_TRUE(linkHolds(list, 2, 2, 3));
  EXPECT_FALSE(linkHolds(list, 2, 3, 2));  // versions swapped

  // A rotation with a broken link is served as such; a good one verifies,
  // and existing versions are signed again under the new key.
  auto broken = v->rotateTenantKey({.validLink = false});
  ASSERT_TRUE(broken);
  EXPECT_EQ(*broken, 4u);
  list = keys();
  EXPECT_FALSE(linkHolds(list, 3, 3, 4));
  ASSERT_TRUE(v->rotateTenantKey({}));
  list = keys();
  EXPECT_TRUE(linkHolds(list, 4, 4, 5));
  json d = call(*v, "POST", "/api/retrievals", a.token, body("password+totp")).doc();
  auto info = e2ee::ReadWriterSignature(decode(d["secrets"]["password"]["signature"]));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Kind, "migration");
  EXPECT_EQ(info->SignerVersion, 5u);
  EXPECT_TRUE(open(d, "password", v->tenantID(), a.id, a.key.privateKey, v->signingPublicKey(5), 5)
                  .verified);
}

}  // namespace
}  // namespace corv::testvault
