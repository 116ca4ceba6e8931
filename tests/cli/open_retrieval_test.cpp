#include "cli/agent/open_retrieval.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_app.h"
#include "keymaterial/pgp.h"
#include "keymaterial/ssh.h"
#include "keymaterial/sshkey/sshkey.h"
#include "vault_fixture.h"

namespace corv::cli::testing {
namespace {

std::string str(const base::SecretBytes& b) {
  return std::string(b.view());
}

std::vector<std::string> strs(const std::vector<base::SecretString>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(str(s));
  return out;
}

const std::string kPasswordID = canonicalID("sec", 'd');  // the second Secret sealed

TEST(OpenRetrieval, OpensPasswordsCodesAndAgentWrittenVersions) {
  Vault v;
  RetrievalBuilder b(v, "password+totp");
  b.seal("api-key", "ak-123", 3, Signer::Agent);
  b.seal("password", "hunter2 ünïcode");
  b.computed("totp", "123456", 30);
  auto opened = openRetrieval(b.build(), "password+totp", v.identity());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  ASSERT_EQ(opened->size(), 3u);
  EXPECT_EQ(str(opened->at("password").value), "hunter2 ünïcode");
  EXPECT_EQ(opened->at("password").json(), base::JSON("hunter2 ünïcode"));
  EXPECT_EQ(str(opened->at("api-key").value), "ak-123");
  EXPECT_EQ(str(opened->at("totp").value), "123456");
  EXPECT_EQ(opened->at("totp").json(), (base::JSON{{"code", "123456"}, {"expires_in", 30}}));

  RetrievalBuilder noExpiry(v, "totp");
  noExpiry.computed("totp", "654321", std::nullopt);
  auto code = openRetrieval(noExpiry.build(), "totp", v.identity());
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(code->at("totp").json(), (base::JSON{{"code", "654321"}, {"expires_in", 0}}));
}

TEST(OpenRetrieval, UnsignedVersionOpensOnlyWithoutAPin) {
  Vault v;
  RetrievalBuilder b(v);
  b.seal("api-key", "ak");
  b.seal("password", "pw", 3, Signer::None);
  auto unpinned = openRetrieval(b.build(), "", v.identity(std::nullopt));
  ASSERT_TRUE(unpinned.has_value());
  EXPECT_EQ(str(unpinned->at("password").value), "pw");

  auto pinned = openRetrieval(b.build(), "", v.identity(3));
  ASSERT_FALSE(pinned.has_value());
  EXPECT_EQ(pinned.error().reason, "unsigned");
}

// One faulty "password" beside a good Secret: every case fails as a whole,
// with the exact stage, reason and message.
struct FailureCase {
  std::string name;
  std::function<void(RetrievalBuilder&, AgentIdentity&)> fault;
  std::string stage, reason, message;
};

TEST(OpenRetrieval, EveryFaultFailsTheWholeMethod) {
  const std::string s = "the \"password\" secret of github.com/deploy (" + kPasswordID + ")";
  auto flip = [](Bytes b, std::size_t at) {
    b[at] ^= 0x01;
    return b;
  };
  const std::vector<FailureCase> cases = {
      {"wrong agent key",
       [](RetrievalBuilder&, AgentIdentity& id) { id.key = base::SecretBytes(seedOf(0x99)); },
       "unwrap", "",
       "could not unwrap the key for " + s + ": this agent's key does not open it (stage: unwrap)"},
      {"wrap for another agent",
       [](RetrievalBuilder&, AgentIdentity& id) { id.agentID = canonicalID("agt", 'z'); }, "unwrap",
       "",
       "could not unwrap the key for " + s + ": this agent's key does not open it (stage: unwrap)"},
      {"tampered ciphertext",
       [&](RetrievalBuilder& b, AgentIdentity&) {
         auto sealed = b.seal("password", "pw");
         sealed.ciphertext = flip(sealed.ciphertext, sealed.ciphertext.size() - 1);
         b.put("password", sealed);
       },
       "signature", "bad",
       "refusing " + s +
           ": its writer signature does not verify under the pinned tenant signing key (stage: "
           "signature)"},
      {"tampered signature",
       [&](RetrievalBuilder& b, AgentIdentity&) {
         auto sealed = b.seal("password", "pw");
         sealed.signature = flip(sealed.signature, 20);
         b.put("password", sealed);
       },
       "signature", "bad",
       "refusing " + s +
           ": its writer signature does not verify under the pinned tenant signing key (stage: "
           "signature)"},
      {"tampered agent-written signature",
       [&](RetrievalBuilder& b, AgentIdentity&) {
         auto sealed = b.seal("password", "pw", 3, Signer::Agent);
         sealed.signature = flip(sealed.signature, sealed.signature.size() - 1);
         b.put("password", sealed);
       },
       "signature", "bad",
       "refusing " + s +
           ": its writer signature does not verify under the pinned tenant signing key (stage: "
           "signature)"},
      {"unsigned",
       [](RetrievalBuilder& b, AgentIdentity&) { b.seal("password", "pw", 3, Signer::None); },
       "signature", "unsigned",
       "refusing " + s +
           ": it carries no writer signature, and this machine has the tenant signing key pinned "
           "(stage: signature)"},
      {"signer above the pin",
       [](RetrievalBuilder& b, AgentIdentity&) { b.seal("password", "pw", 4); }, "signature",
       "signer_newer",
       "refusing " + s +
           ": it is signed under tenant key version 4, and this machine has version 3 pinned — "
           "the pinned key does not vouch for that version: no chain of signing links was "
           "followed (stage: signature)"},
      {"signer above the pin after a failed walk",
       [](RetrievalBuilder& b, AgentIdentity& id) {
         b.seal("password", "pw", 4);
         id.chain = "the server lists no signing key for tenant key version 4";
       },
       "signature", "signer_newer",
       "refusing " + s +
           ": it is signed under tenant key version 4, and this machine has version 3 pinned — "
           "the pinned key does not vouch for that version: the server lists no signing key for "
           "tenant key version 4 (stage: signature)"},
      {"signer below the pin",
       [](RetrievalBuilder& b, AgentIdentity&) { b.seal("password", "pw", 2); }, "signature",
       "signer_older",
       "refusing " + s +
           ": it is signed under tenant key version 2, older than the version 3 this machine has "
           "pinned — a superseded signing key is never accepted again (stage: signature)"},
      {"unreadable signature",
       [](RetrievalBuilder& b, AgentIdentity&) {
         b.seal("password", "pw");
         b.entry("password")["signature"] = base::base64Encode(Bytes(69, 1));
       },
       "signature", "unreadable",
       "refusing " + s +
           ": its writer signature is not in a format this build understands (stage: "
           "signature)"},
      {"signature not base64",
       [](RetrievalBuilder& b, AgentIdentity&) {
         b.seal("password", "pw");
         b.entry("password")["signature"] = "***";
       },
       "signature", "unreadable", ""},
      {"wrap of 80 bytes",
       [](RetrievalBuilder& b, AgentIdentity&) {
         auto sealed = b.seal("password", "pw");
         sealed.wrap.pop_back();
         b.put("password", sealed);
       },
       "framing", "",
       "could not read the key material for " + s +
           ": the wrap framing is not one this build understands (stage: framing)"},
      {"ciphertext not base64",
       [](RetrievalBuilder& b, AgentIdentity&) {
         b.seal("password", "pw");
         b.entry("password")["ciphertext"] = "not base64!";
       },
       "framing", "", ""},
      {"neither sealed nor computed",
       [](RetrievalBuilder& b, AgentIdentity&) {
         b.seal("password", "pw");
         const api::Json ciphertext = b.entry("password")["ciphertext"];
         b.entry("password") = {{"ciphertext", ciphertext}};
       },
       "framing", "", ""},
      {"password carrying a code",
       [](RetrievalBuilder& b, AgentIdentity&) {
         b.seal("password", "pw");
         b.entry("password")["code"] = "123456";
       },
       "payload", "",
       "refusing " + s +
           ": the server answered it with a computed code, which only a totp secret carries "
           "(stage: payload)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Vault v;
    // The neighbour is a computed code, which no fault of the key or pin
    // touches.
    RetrievalBuilder b(v, "password+totp");
    b.computed("totp", "123456", 30);
    AgentIdentity id = v.identity(3);
    c.fault(b, id);
    if (!b.entries.contains("password")) b.seal("password", "pw");
    auto opened = openRetrieval(b.build(), "", id);
    ASSERT_FALSE(opened.has_value());
    const DecryptFailure& f = opened.error();
    EXPECT_EQ(f.stage, c.stage);
    EXPECT_EQ(f.reason, c.reason);
    EXPECT_EQ(f.typ, "password");
    EXPECT_EQ(f.secretID, kPasswordID);
    if (!c.message.empty()) {
      EXPECT_EQ(f.message(), c.message);
    }
  }
}

TEST(OpenRetrieval, WithoutAPinATamperedPayloadFailsItsAuthentication) {
  Vault v;
  RetrievalBuilder b(v);
  auto sealed = b.seal("password", "pw", 3, Signer::None);
  sealed.ciphertext[sealed.ciphertext.size() - 1] ^= 1;
  b.put("password", sealed);
  auto opened = openRetrieval(b.build(), "", v.identity(std::nullopt));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(),
            "could not decrypt the \"password\" secret of github.com/deploy (" +
                canonicalID("sec", 'c') +
                "): the payload failed its authentication check (stage: payload)");
}

TEST(OpenRetrieval, RefusesSealedTotpAndMissingMetadata) {
  Vault v;
  RetrievalBuilder sealedTotp(v, "totp");
  sealedTotp.seal("totp", "JBSWY3DPEHPK3PXP");
  auto a = openRetrieval(sealedTotp.build(), "", v.identity());
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().message(),
            "refusing the \"totp\" secret of github.com/deploy (" + canonicalID("sec", 'c') +
                "): the server answered it with sealed material, which a totp secret never "
                "carries (stage: payload)");

  RetrievalBuilder noMeta(v);
  noMeta.seal("password", "pw");
  noMeta.r.secretMeta.clear();
  auto m = openRetrieval(noMeta.build(), "", v.identity());
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().stage, "framing");
  EXPECT_EQ(m.error().secretID, "unknown");
}

TEST(OpenRetrieval, ChecksTheMethodOnlyForUnambiguousRequests) {
  Vault v;
  RetrievalBuilder b(v, "password+totp");
  b.seal("password", "pw");
  b.computed("totp", "123456", 30);
  auto r = b.build();

  auto refused = openRetrieval(r, "password", v.identity());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "refusing the secrets of github.com/deploy: asked for the \"password\" Auth Method, "
            "the server answered with a \"password+totp\" one (stage: payload)");
  EXPECT_EQ(refused.error().hint(),
            "never retry: run corv fingerprint, compare it against the Agents page and tell the "
            "human");
  EXPECT_EQ(refused.error().typ, "");
  EXPECT_EQ(refused.error().secretID, "unknown");

  for (std::string_view asked : {"", "totp", "pgp-key", " Password+TOTP ", "something"}) {
    SCOPED_TRACE(asked);
    EXPECT_TRUE(openRetrieval(r, asked, v.identity()).has_value());
  }

  // A Method asked for by its id must be that very Method.
  EXPECT_TRUE(openRetrieval(r, r.authMethod.id, v.identity()).has_value());
  const std::string other = "am_" + std::string(32, 'z');
  auto another = openRetrieval(r, other, v.identity());
  ASSERT_FALSE(another.has_value());
  EXPECT_EQ(another.error().message(),
            "refusing the secrets of github.com/deploy: asked for the Auth Method \"" + other +
                "\", the server answered with \"" + r.authMethod.id + "\" (stage: payload)");
}

TEST(OpenRetrieval, UnlocksProtectedSSHKeysAndDropsThePassphrase) {
  auto gen = keymaterial::generateSSH("correct horse");
  ASSERT_TRUE(gen.has_value());
  Vault v;
  RetrievalBuilder b(v, "ssh-key");
  b.seal("ssh-key", gen->privateKey.view());
  b.seal("passphrase", "correct horse");
  auto opened = openRetrieval(b.build(), "ssh-key", v.identity());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  ASSERT_EQ(opened->size(), 1u);
  const OpenedSecret& key = opened->at("ssh-key");
  auto reopened = keymaterial::sshkey::parse(key.value.view(), "");
  ASSERT_TRUE(reopened.has_value()) << "the delivered key must open without a passphrase";
  EXPECT_EQ(reopened->fingerprint, gen->fingerprint);
  EXPECT_EQ(strs(key.maskExtras), std::vector<std::string>{"correct horse"});
}

TEST(OpenRetrieval, UnlocksProtectedPGPKeys) {
  auto gen = keymaterial::generatePGP("pgp pass", base::Time{std::chrono::seconds{1700000000}});
  ASSERT_TRUE(gen.has_value()) << gen.error().message();
  Vault v;
  RetrievalBuilder b(v, "pgp-key");
  b.seal("pgp-key", gen->privateKey.view());
  b.seal("passphrase", "pgp pass");
  auto opened = openRetrieval(b.build(), "", v.identity());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  ASSERT_EQ(opened->size(), 1u);
  auto reopened = keymaterial::parsePGP(opened->at("pgp-key").value.view(), {});
  ASSERT_TRUE(reopened.has_value()) << "the delivered key must open without a passphrase";
  EXPECT_EQ(reopened->fingerprint, gen->fingerprint);
  // Read once, when unlocking: delivery uses it without parsing the key again.
  EXPECT_EQ(opened->at("pgp-key").pgpFingerprint, gen->fingerprint);
  EXPECT_EQ(strs(opened->at("pgp-key").maskExtras), std::vector<std::string>{"pgp pass"});
}

TEST(OpenRetrieval, DeliversUnprotectedKeysUnchanged) {
  auto ssh = keymaterial::generateSSH("");
  ASSERT_TRUE(ssh.has_value());
  Vault v;
  RetrievalBuilder b(v, "ssh-key");
  b.seal("ssh-key", ssh->privateKey.view());
  auto opened = openRetrieval(b.build(), "", v.identity());
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(str(opened->at("ssh-key").value), str(ssh->privateKey));
  EXPECT_TRUE(opened->at("ssh-key").maskExtras.empty());

  auto pgp = keymaterial::generatePGP("", base::Time{std::chrono::seconds{1700000000}});
  ASSERT_TRUE(pgp.has_value());
  const std::string pgpText = "\n" + str(pgp->privateKey) + "  \n";
  RetrievalBuilder p(v, "pgp-key");
  p.seal("pgp-key", pgpText);
  auto openedPGP = openRetrieval(p.build(), "", v.identity());
  ASSERT_TRUE(openedPGP.has_value()) << openedPGP.error().message();
  EXPECT_EQ(str(openedPGP->at("pgp-key").value), pgpText);
  EXPECT_EQ(openedPGP->at("pgp-key").pgpFingerprint, pgp->fingerprint);

  // An empty passphrase that the metadata calls empty is accepted.
  b.seal("passphrase", "");
  auto withEmpty = openRetrieval(b.build(), "", v.identity());
  ASSERT_TRUE(withEmpty.has_value()) << withEmpty.error().message();
  EXPECT_FALSE(withEmpty->contains("passphrase"));
}

TEST(OpenRetrieval, PassphraseRulesFailAtUnlock) {
  auto ssh = keymaterial::generateSSH("right");
  ASSERT_TRUE(ssh.has_value());
  const std::string plainSSH = str(keymaterial::generateSSH("")->privateKey);
  struct Case {
    std::string name;
    std::function<void(RetrievalBuilder&)> build;
    std::string typ;
  };
  const std::vector<Case> cases = {
      {"wrong passphrase",
       [&](RetrievalBuilder& b) {
         b.seal("ssh-key", ssh->privateKey.view());
         b.seal("passphrase", "wrong");
       },
       "ssh-key"},
      {"protected key without passphrase",
       [&](RetrievalBuilder& b) { b.seal("ssh-key", ssh->privateKey.view()); }, "ssh-key"},
      {"not a key", [&](RetrievalBuilder& b) { b.seal("ssh-key", "hello"); }, "ssh-key"},
      {"metadata says empty, passphrase is not",
       [&](RetrievalBuilder& b) {
         b.seal("ssh-key", ssh->privateKey.view());
         b.seal("passphrase", "right");
         b.r.secretMeta["passphrase"].empty = true;
       },
       "passphrase"},
      {"metadata without the empty flag",
       [&](RetrievalBuilder& b) {
         b.seal("ssh-key", ssh->privateKey.view());
         b.seal("passphrase", "right");
         b.r.secretMeta["passphrase"].empty.reset();
       },
       "passphrase"},
      {"passphrase alone", [&](RetrievalBuilder& b) { b.seal("passphrase", "right"); },
       "passphrase"},
      {"passphrase with both key types",
       [&](RetrievalBuilder& b) {
         b.seal("ssh-key", plainSSH);
         b.seal("pgp-key", "x");
         b.seal("passphrase", "right");
       },
       "passphrase"},
      {"pgp text that is not a key", [&](RetrievalBuilder& b) { b.seal("pgp-key", plainSSH); },
       "pgp-key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Vault v;
    RetrievalBuilder b(v, "ssh-key");
    c.build(b);
    auto opened = openRetrieval(b.build(), "", v.identity());
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().stage, "unlock");
    EXPECT_EQ(opened.error().typ, c.typ);
    EXPECT_EQ(opened.error().secretID, b.r.secretMeta[c.typ].secretId);
    EXPECT_EQ(opened.error().message(), "could not open the private key for the \"" + c.typ +
                                            "\" secret of github.com/deploy (" +
                                            b.r.secretMeta[c.typ].secretId + ") (stage: unlock)");
  }
}

TEST(OpenRetrieval, HintsFollowStageAndReason) {
  auto hintOf = [](std::string stage, std::string reason) {
    DecryptFailure f;
    f.stage = std::move(stage);
    f.reason = std::move(reason);
    return f.hint();
  };
  const std::string compare =
      "never retry: run corv fingerprint, compare it against the Agents page and tell the human";
  EXPECT_EQ(hintOf("unwrap", ""), compare);
  EXPECT_EQ(hintOf("payload", ""), compare);
  EXPECT_EQ(hintOf("unlock", ""),
            "never retry: tell your human to re-save the key and its matching passphrase in the "
            "browser");
  EXPECT_EQ(hintOf("framing", ""),
            "upgrade corv (this may be a newer wrap format); if the newest build still fails, run "
            "corv fingerprint, compare it against the Agents page and tell the human");
  EXPECT_EQ(hintOf("signature", "unreadable"),
            "upgrade corv (this may be a newer signature format); if the newest build still "
            "fails, tell the human");
  EXPECT_EQ(hintOf("signature", "bad"),
            "never retry: tell the human — the version was not written by a browser holding the "
            "pinned key, or was altered since");
  EXPECT_EQ(hintOf("signature", "signer_older"),
            "never retry: tell the human — the secret needs a new version written in the web UI "
            "(rotate it) before this machine reads it again. Signing it again by recovering a "
            "key lost to a password reset is not offered in this release");
  EXPECT_TRUE(hintOf("signature", "signer_newer").ends_with("pins it with corv pin-signing-key"));
  EXPECT_TRUE(hintOf("signature", "unsigned").ends_with("or the server wrote it"));
}

TEST(DecryptFailed, ReportsOnceAndExitsTen) {
  Vault v;
  RetrievalBuilder b(v);
  b.seal("password", "pw", 2);
  auto opened = openRetrieval(b.build(), "", v.identity(3));
  ASSERT_FALSE(opened.has_value());

  FakeApp text;
  EXPECT_EQ(Output(text.app, false).decryptFailed(opened.error()), 10);
  EXPECT_EQ(text.out.str(), "");
  EXPECT_EQ(text.err.str(),
            "error: " + opened.error().message() + "\nhint: " + opened.error().hint() + "\n");

  FakeApp json;
  EXPECT_EQ(Output(json.app, true).decryptFailed(opened.error()), 10);
  auto line = api::Json::parse(json.err.str());
  EXPECT_EQ(line["error"], "decrypt_failed");
  EXPECT_EQ(line["stage"], "signature");
  EXPECT_EQ(line["reason"], "signer_older");
  EXPECT_EQ(line["type"], "password");
  EXPECT_EQ(line["secret_id"], canonicalID("sec", 'c'));
  EXPECT_EQ(line["target"], "github.com");
  EXPECT_EQ(line["identity"], "deploy");
  EXPECT_EQ(line["message"], opened.error().message());
  EXPECT_EQ(line["hint"], opened.error().hint());
  EXPECT_EQ(json.out.str(), "");
}

TEST(ReadWireEntry, KeepsWhatReadsAndIgnoresFieldsOfTheWrongType) {
  Vault v;
  RetrievalBuilder b(v, "totp");
  b.entries["totp"] = {{"code", "123456"}, {"expires_in", "thirty"}, {"CipherText", 5}};
  b.entries["odd"] = "just a string";
  auto r = b.build();
  auto e = readWireEntry(r, "totp");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Code, "123456");
  EXPECT_FALSE(e->ExpiresIn.has_value());
  EXPECT_FALSE(e->Ciphertext.has_value());
  auto odd = readWireEntry(r, "odd");
  ASSERT_TRUE(odd.has_value());
  EXPECT_FALSE(odd->sealed() || odd->computed());
}

TEST(MaskForms, MasksTheValueAndEachBodyLineOfAKey) {
  EXPECT_EQ(strs(maskForms("hunter2")), std::vector<std::string>{"hunter2"});
  EXPECT_TRUE(maskForms("").empty());
  const std::string pem =
      "-----BEGIN OPENSSH PRIVATE KEY-----\n"
      "  b3BlbnNzaC1rZXktdjEAAAAA \r\n"
      "short\n"
      "\n"
      "QyNTUxOQAAACD=\n"
      "-----END OPENSSH PRIVATE KEY-----\n";
  EXPECT_EQ(strs(maskForms(pem)),
            (std::vector<std::string>{pem, "b3BlbnNzaC1rZXktdjEAAAAA", "QyNTUxOQAAACD="}));
}

}  // namespace
}  // namespace corv::cli::testing
