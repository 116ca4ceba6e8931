#include "cli/write/seal_creation.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "created_target.h"
#include "e2ee/aead.h"
#include "e2ee/created_chain.h"
#include "e2ee/errors.h"
#include "e2ee/wrap.h"
#include "vault_fixture.h"

namespace corv::cli::testing {
namespace {

constexpr std::int64_t kCreationPinned = 3;

std::string creationStr(const base::SecretBytes& b) {
  return std::string(b.view());
}

Bytes b64(const std::string& s) {
  return base::base64Decode(s).value();
}

// This Agent's creation of a Target under a capability of Tenant key version
// 3, sealed with the given input.
struct CreationWorld {
  Vault v;
  CreatedTarget target;
  SecretInput input;
  std::string totp = "JBSWY3DPEHPK3PXP";

  explicit CreationWorld(std::string_view methodType,
                         const Bytes& capabilitySigner = Vault::signingSeed(kCreationPinned))
      : target(v, kCreationPinned, capabilitySigner, 0, 0, methodType) {}

  base::Result<SealedCreation> seal(std::string approvalID = "") {
    const AgentIdentity id = v.identity(kCreationPinned);
    CreationSeal c;
    c.certificate = target.certificate;
    c.capability = &target.capability;
    c.capabilitySeed = target.capabilitySeed;
    c.plan = target.plan;
    c.input = &input;
    c.totpSeed = e2ee::bytesOf(totp);
    c.approvalID = std::move(approvalID);
    return sealCreation(c, writeIdentityOf(id, "", 1));
  }

  // The version as the read side opens it, under the pin.
  std::string open(const SealedVersion& s) const {
    Vault reader = v;
    reader.ctx = target.ctx;
    RetrievalBuilder b(reader, s.type);
    api::RetrievalSecretMeta meta;
    meta.secretId = s.secretID;
    meta.version = 1;
    b.r.secretMeta[s.type] = meta;
    b.entry(s.type) = {{"ciphertext", *s.ciphertext},
                       {"dek_wrap", (*s.wraps)[1].blob},
                       {"signature", *s.signature}};
    auto opened = openRetrieval(b.build(), "", v.identity(kCreationPinned));
    if (!opened) return "<" + opened.error().message() + ">";
    return creationStr(opened->at(s.type).value);
  }
};

TEST(SealCreation, PasswordAndTotp) {
  CreationWorld w("password+totp");
  w.input.value = base::SecretBytes(std::string_view("created pw"));
  auto sealed = w.seal();
  ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
  EXPECT_FALSE(sealed->approvalID.has_value());
  EXPECT_EQ(sealed->plan.TargetID, w.target.ctx.TargetID);
  ASSERT_EQ(sealed->secrets.size(), 2u);

  const auto& pw = sealed->secrets[0];
  EXPECT_EQ(pw.type, "password");
  EXPECT_EQ(pw.secretID, sealed->plan.Secrets[0].SecretID);
  EXPECT_FALSE(pw.value.has_value());
  ASSERT_TRUE(pw.wraps && pw.wraps->size() == 2);
  const auto& tw = (*pw.wraps)[0];
  EXPECT_EQ(tw.recipientKind, "tenant_key");
  EXPECT_EQ(tw.recipientKeyId, w.v.tenantID);
  EXPECT_EQ(tw.recipientKeyVersion, kCreationPinned);
  const auto& ow = (*pw.wraps)[1];
  EXPECT_EQ(ow.recipientKind, "principal");
  EXPECT_EQ(ow.recipientKeyId, w.v.agentID);
  EXPECT_EQ(ow.recipientKeyVersion, 1);
  // The Tenant key opens its wrap under its own binding.
  const e2ee::DekWrapBinding tb{w.v.tenantID, pw.secretID,  1,
                                "tenant_key", w.v.tenantID, kCreationPinned};
  auto dek = e2ee::Unwrap(seedOf(0x90 + kCreationPinned), tb.bytes(), b64(tw.blob));
  ASSERT_TRUE(dek.has_value()) << dek.error().message();
  auto plain = e2ee::OpenAEAD(dek->span(), e2ee::PayloadAAD(w.v.tenantID, pw.secretID, 1),
                              b64(*pw.ciphertext));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(creationStr(*plain), "created pw");
  EXPECT_EQ(w.open(pw), "created pw");

  const auto& seed = sealed->secrets[1];
  EXPECT_EQ(seed.type, "totp");
  ASSERT_TRUE(seed.value.has_value());
  EXPECT_EQ(creationStr(*seed.value), w.totp);
  EXPECT_FALSE(seed.ciphertext || seed.signature || seed.wraps);

  // The proofs verify under the pin, and the record names both Secrets.
  const auto& p = sealed->proof;
  auto verified = e2ee::VerifyCreation(Vault::signingKey(kCreationPinned), b64(p.certificate),
                                       b64(p.assignment), b64(p.plan), b64(p.execution),
                                       w.v.tenantID, kCreationPinned);
  ASSERT_TRUE(verified.has_value());
  ASSERT_EQ(verified->Execution.Secrets.size(), 2u);
  EXPECT_EQ(verified->Execution.Secrets[0].CiphertextDigest.size(), 32u);
  EXPECT_TRUE(verified->Execution.Secrets[1].CiphertextDigest.empty());
  EXPECT_EQ(b64(p.plan), w.target.plan);
  // The Target seed was wrapped for this Agent, under the assignment.
  auto targetSeed = e2ee::OpenCreatedTargetSeed(
      w.v.agentPrivate, Vault::signingKey(kCreationPinned), b64(p.certificate), b64(p.assignment),
      b64(p.targetSeedWrap), w.v.tenantID, kCreationPinned, sealed->plan.GrantID, w.v.agentID,
      1700000000000);
  EXPECT_TRUE(targetSeed.has_value());

  auto body = targetCreationSecrets(*sealed);
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(body[0].version, 1);
  EXPECT_EQ(body[1].value, w.totp);
  EXPECT_EQ(w.seal("wap_1")->approvalID, "wap_1");
}

TEST(SealCreation, UnprotectedSshKeyStillSealsItsEmptyPassphrase) {
  CreationWorld w("ssh-key");
  w.input.value = base::SecretBytes(std::string_view("-----BEGIN OPENSSH PRIVATE KEY-----"));
  auto sealed = w.seal();
  ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
  ASSERT_EQ(sealed->secrets.size(), 2u);
  const auto& phrase = sealed->secrets[0];
  EXPECT_EQ(phrase.type, "passphrase");
  ASSERT_TRUE(phrase.ciphertext && phrase.signature && phrase.wraps);
  EXPECT_EQ(b64(*phrase.ciphertext).size(), 28u);  // nonce and tag around nothing
  const auto& key = sealed->secrets[1];
  ASSERT_TRUE(key.signature.has_value());
  auto f = e2ee::AgentVersionFields{};
  f.TenantID = w.v.tenantID;
  f.SecretID = key.secretID;
  f.Type = "ssh-key";
  f.Version = 1;
  const auto d = e2ee::sha256(b64(*key.ciphertext));
  f.CiphertextDigest.assign(d.begin(), d.end());
  f.Context = w.target.ctx;
  EXPECT_TRUE(e2ee::VerifyCreatedVersion(Vault::signingKey(kCreationPinned), b64(*key.signature),
                                         kCreationPinned, f));
}

TEST(SealCreation, NothingIsSealedWhenThePinDoesNotVouch) {
  // A capability signed by a key other than the pinned one.
  CreationWorld forged("password", seedOf(0x33));
  forged.input.value = base::SecretBytes(std::string_view("pw"));
  auto r = forged.seal();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), kCreationProofInvalid);

  // A plan made under another capability (another certificate digest).
  CreationWorld w("password");
  w.input.value = base::SecretBytes(std::string_view("pw"));
  w.target.plan =
      CreatedTarget(w.v, kCreationPinned, Vault::signingSeed(kCreationPinned), 1000, 2000).plan;
  auto refused = w.seal();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::is(refused.error(), e2ee::ErrInvalidCreatedGrant));
}

}  // namespace
}  // namespace corv::cli::testing
