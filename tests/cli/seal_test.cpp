#include "cli/write/seal.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/record.h"
#include "base/encoding.h"
#include "cli/write/ids.h"
#include "created_target.h"
#include "e2ee/aead.h"
#include "e2ee/agent_signature.h"
#include "e2ee/errors.h"
#include "e2ee/primitives.h"
#include "e2ee/transcript.h"
#include "e2ee/wrap.h"
#include "fake_app.h"
#include "vault_fixture.h"

namespace corv::cli::testing {
namespace {

constexpr std::int64_t kNow = 1700000000000;  // ms
constexpr std::int64_t kVersion = 7;
constexpr std::int64_t kSealPinned = 3;

const std::string kSecretID = canonicalID("sec", 's');
const std::string kCoAgentID = canonicalID("agt", 'c');
const Bytes kCoAgentPrivate = seedOf(0x60);

Bytes tenantPrivate(std::int64_t v) {
  return seedOf(static_cast<std::uint8_t>(0x90 + v));
}

bool allZero(const base::SecretBytes& b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t c) { return c == 0; });
}

std::string sealedStr(const base::SecretBytes& b) {
  return std::string(b.view());
}

// Draws from the system source and counts them.
struct CountingRandom {
  int draws = 0;
  std::optional<base::Error> failWith;
  RandomSource source() {
    return [this](std::span<std::uint8_t> out) -> base::Status {
      ++draws;
      if (failWith) return base::fail(*failWith);
      return systemRandom(out);
    };
  }
};

// A Tenant at key version 3, this Agent holding one writer delegation for
// the Vault's Target, and a Coverage that names the tenant key and this Agent.
struct SealWorld {
  Vault v;
  api::WriterCoverage cov;
  CountingRandom random;
  SealScratch scratch;

  SealWorld() {
    cov.tenantId = v.tenantID;
    cov.targetId = v.ctx.TargetID;
    cov.identityId = v.ctx.IdentityID;
    cov.recipients = {tenantRecipient(), ownRecipient()};
    cov.writerGrants = {writerGrant(canonicalID("grant", 'w'), seedOf(0x70))};
  }

  e2ee::GrantAttestation attestation(std::string grantID, std::string agentID,
                                     const Bytes& agentPublic, std::string access,
                                     std::int64_t signer = kSealPinned) const {
    e2ee::GrantAttestation a;
    a.TenantID = v.tenantID;
    a.TenantKeyVersion = static_cast<std::uint32_t>(signer);
    a.TenantPublicKey = Vault::tenantKey(signer);
    a.GrantID = std::move(grantID);
    a.AgentID = std::move(agentID);
    a.AgentKeyVersion = 1;
    a.AgentPublicKey = agentPublic;
    a.TargetID = v.ctx.TargetID;
    a.IdentityID = v.ctx.IdentityID;
    a.Access = std::move(access);
    return a;
  }

  static Bytes issue(const e2ee::GrantAttestation& a) {
    auto cert = e2ee::IssueGrantAttestation(Vault::signingSeed(a.TenantKeyVersion), a);
    EXPECT_TRUE(cert.has_value()) << cert.error().message();
    return cert ? *cert : Bytes{};
  }

  // A write delegation to this Agent; wrapTo is the key its seed is wrapped to.
  api::WriterGrant writerGrant(const std::string& grantID, const Bytes& writerSeed,
                               std::optional<Bytes> wrapTo = std::nullopt,
                               std::function<void(e2ee::GrantAttestation&)> edit = {}) const {
    auto a = attestation(grantID, v.agentID, xPublic(v.agentPrivate), "write");
    a.DelegatedSigningPublicKey = edPublic(writerSeed);
    if (edit) edit(a);
    const Bytes cert = issue(a);
    auto wrap =
        e2ee::Wrap(wrapTo.value_or(xPublic(v.agentPrivate)), e2ee::seedWrapInfo(cert), writerSeed);
    EXPECT_TRUE(wrap.has_value());
    return {grantID, base::base64Encode(cert), base::base64Encode(*wrap)};
  }

  api::Recipient tenantRecipient(std::int64_t version = kSealPinned) const {
    return {v.tenantID, std::nullopt, version, "tenant_key",
            base::base64Encode(Vault::tenantKey(version))};
  }
  api::Recipient ownRecipient() const {
    return {v.agentID, std::nullopt, 1, "principal", base::base64Encode(xPublic(v.agentPrivate))};
  }
  api::Recipient coRecipient() const {
    return {kCoAgentID, std::nullopt, 1, "principal", base::base64Encode(xPublic(kCoAgentPrivate))};
  }

  // The read Grant that proves the co-recipient.
  api::CoverageGrant coGrant(std::optional<std::int64_t> expiresAtMillis = std::nullopt) const {
    auto a = attestation(canonicalID("grant", 'r'), kCoAgentID, xPublic(kCoAgentPrivate), "read");
    if (expiresAtMillis) a.ExpiresAtMillis = *expiresAtMillis;
    api::CoverageGrant g;
    g.id = a.GrantID;
    g.agentId = kCoAgentID;
    g.targetId = a.TargetID;
    g.identityId = a.IdentityID;
    g.access = a.Access;
    if (expiresAtMillis) {
      g.expiresAt = base::Time{std::chrono::milliseconds{*expiresAtMillis}};
    }
    g.attestation = base::base64Encode(issue(a));
    return g;
  }

  AgentIdentity identity() const { return v.identity(kSealPinned); }

  base::Result<SealedVersion> seal(std::string_view type, std::string_view value,
                                   std::string secretID = kSecretID,
                                   std::int64_t version = kVersion,
                                   std::optional<AgentIdentity> who = std::nullopt) {
    const AgentIdentity id = who ? std::move(*who) : identity();
    SealOptions o;
    o.random = random.source();
    o.scratch = &scratch;
    return sealAgentSecretVersion(cov, v.ctx.AuthMethodID, type, e2ee::bytesOf(value), kNow,
                                  writeIdentityOf(id, std::move(secretID), version), o);
  }
};

const api::Wrap* wrapFor(const SealedVersion& s, std::string_view kind, std::string_view keyID) {
  for (const auto& w : *s.wraps) {
    if (w.recipientKind == kind && w.recipientKeyId == keyID) return &w;
  }
  return nullptr;
}

// Opens the sealed version the way a reader does, from the wire fields only:
// the data key from the given recipient's wrap under its binding, then the
// payload under its associated data.
std::string openAs(const Vault& v, const SealedVersion& s, std::string_view kind,
                   std::string_view keyID, std::int64_t keyVersion, const Bytes& privateKey) {
  const api::Wrap* w = wrapFor(s, kind, keyID);
  if (!w) return "<no wrap>";
  EXPECT_EQ(w->recipientKeyVersion, keyVersion);
  const e2ee::DekWrapBinding b{v.tenantID,        s.secretID,         kVersion,
                               std::string(kind), std::string(keyID), keyVersion};
  auto dek = e2ee::Unwrap(privateKey, b.bytes(), *base::base64Decode(w->blob));
  if (!dek) return "<unwrap: " + dek.error().message() + ">";
  auto plain = e2ee::OpenAEAD(dek->span(), e2ee::PayloadAAD(v.tenantID, s.secretID, kVersion),
                              *base::base64Decode(*s.ciphertext));
  if (!plain) return "<open: " + plain.error().message() + ">";
  return sealedStr(*plain);
}

e2ee::AgentVersionFields fieldsOf(const Vault& v, const SealedVersion& s) {
  e2ee::AgentVersionFields f;
  f.TenantID = v.tenantID;
  f.SecretID = s.secretID;
  f.Type = s.type;
  f.Version = kVersion;
  auto d = e2ee::sha256(*base::base64Decode(*s.ciphertext));
  f.CiphertextDigest.assign(d.begin(), d.end());
  f.Context = v.ctx;
  return f;
}

// The read side's own path: a retrieval carrying the sealed version, opened
// and verified against the pin.
std::string openByRetrieval(const Vault& v, const SealedVersion& s) {
  RetrievalBuilder b(v, s.type);
  api::RetrievalSecretMeta meta;
  meta.secretId = s.secretID;
  meta.version = kVersion;
  b.r.secretMeta[s.type] = meta;
  b.entry(s.type) = {{"ciphertext", *s.ciphertext},
                     {"dek_wrap", wrapFor(s, "principal", v.agentID)->blob},
                     {"signature", *s.signature}};
  auto opened = openRetrieval(b.build(), "", v.identity(kSealPinned));
  if (!opened) return "<" + opened.error().message() + ">";
  return sealedStr(opened->at(s.type).value);
}

TEST(MintWriteSecretID, TwentyRandomBytesInLowerCaseBase32) {
  auto counting = [](std::span<std::uint8_t> out) -> base::Status {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(out.size(), 20u);
    return {};
  };
  auto id = mintWriteSecretID(counting);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, "sec_aaaqeayeaudaocajbifqydiob4ibceqt");  // RFC 4648 base32 of 00..13
  EXPECT_TRUE(e2ee::canonicalID(*id, "sec"));

  auto fresh = mintWriteSecretID();
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE(e2ee::canonicalID(*fresh, "sec"));
  EXPECT_NE(*fresh, *mintWriteSecretID());

  auto failed = mintWriteSecretID(
      [](std::span<std::uint8_t>) -> base::Status { return base::fail("no entropy"); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "no entropy");
}

TEST(SealAgentSecretVersion, SealsForTheTenantKeyAndThisAgentAndSignsWithTheDelegation) {
  SealWorld w;
  auto sealed = w.seal("password", "hunter2 ünïcode");
  ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
  EXPECT_EQ(sealed->secretID, kSecretID);
  EXPECT_EQ(sealed->type, "password");
  EXPECT_FALSE(sealed->value.has_value());
  ASSERT_TRUE(sealed->wraps && sealed->ciphertext && sealed->signature);

  // Wraps in the Coverage's order, each opening under its own binding only.
  ASSERT_EQ(sealed->wraps->size(), 2u);
  EXPECT_EQ((*sealed->wraps)[0].recipientKind, "tenant_key");
  EXPECT_EQ((*sealed->wraps)[0].recipientKeyId, w.v.tenantID);
  EXPECT_EQ((*sealed->wraps)[1].recipientKind, "principal");
  EXPECT_EQ(openAs(w.v, *sealed, "principal", w.v.agentID, 1, w.v.agentPrivate), "hunter2 ünïcode");
  EXPECT_EQ(
      openAs(w.v, *sealed, "tenant_key", w.v.tenantID, kSealPinned, tenantPrivate(kSealPinned)),
      "hunter2 ünïcode");

  EXPECT_TRUE(e2ee::VerifyAgentVersion(Vault::signingKey(kSealPinned),
                                       *base::base64Decode(*sealed->signature), kSealPinned,
                                       fieldsOf(w.v, *sealed)));
  EXPECT_EQ(openByRetrieval(w.v, *sealed), "hunter2 ünïcode");
  EXPECT_EQ(w.random.draws, 1) << "the data key only: the id was given";

  // Wiped in place, not merely freed.
  EXPECT_EQ(w.scratch.dataKey.size(), 32u);
  EXPECT_TRUE(allZero(w.scratch.dataKey));
  EXPECT_EQ(w.scratch.seed.size(), 32u);
  EXPECT_TRUE(allZero(w.scratch.seed));

  // The body a create sends.
  auto body = api::toJSON(secretCreateBody(*sealed));
  EXPECT_EQ(body["secret_id"], kSecretID);
  EXPECT_EQ(body["type"], "password");
  EXPECT_EQ(body["ciphertext"], *sealed->ciphertext);
  EXPECT_EQ(body["signature"], *sealed->signature);
  EXPECT_EQ(body["wraps"].size(), 2u);
  EXPECT_FALSE(body.contains("value"));
}

TEST(SealAgentSecretVersion, MintsAnIdWhenTheIntentHasNone) {
  SealWorld w;
  auto sealed = w.seal("api-key", "ak-1", "");
  ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
  EXPECT_TRUE(e2ee::canonicalID(sealed->secretID, "sec"));
  EXPECT_EQ(w.random.draws, 2) << "the id, then the data key";
  EXPECT_EQ(openByRetrieval(w.v, *sealed), "ak-1");

  SealOptions o;
  o.mintSecretID = [] { return std::string("sec_NOT-CANONICAL"); };
  auto bad = sealAgentSecretVersion(w.cov, w.v.ctx.AuthMethodID, "api-key", e2ee::bytesOf("x"),
                                    kNow, writeIdentityOf(w.identity(), "", kVersion), o);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::is(bad.error(), kSealUnverified));

  SealWorld failing;
  failing.random.failWith = base::Error("entropy pool gone");
  auto noRandom = failing.seal("api-key", "x");
  ASSERT_FALSE(noRandom.has_value());
  EXPECT_EQ(noRandom.error().message(), "entropy pool gone") << "returned as such";
}

// Every case fails the whole seal with the one text.
struct RefusalCase {
  std::string name;
  std::function<void(SealWorld&, AgentIdentity&, std::string& secretID, std::int64_t& version)>
      fault;
  int draws;  // -1: not checked
};

TEST(SealAgentSecretVersion, RefusesCoveragesAndDelegationsThatDoNotVerify) {
  using Id = AgentIdentity;
  using S = std::string;
  const std::vector<RefusalCase> cases = {
      {"coverage of another tenant",
       [](SealWorld& w, Id&, S&, std::int64_t&) { w.cov.tenantId = canonicalID("tnt", 'z'); }, 0},
      {"version 0", [](SealWorld&, Id&, S&, std::int64_t& v) { v = 0; }, 0},
      {"version above 2147483647", [](SealWorld&, Id&, S&, std::int64_t& v) { v = 2147483648; }, 0},
      {"secret id not canonical", [](SealWorld&, Id&, S& s, std::int64_t&) { s = "sec_short"; }, 0},
      {"secret id of another kind",
       [](SealWorld&, Id&, S& s, std::int64_t&) { s = canonicalID("am", 's'); }, 0},
      {"no signing pin", [](SealWorld&, Id& id, S&, std::int64_t&) { id.pin.reset(); }, 0},
      {"pin at version 0", [](SealWorld&, Id& id, S&, std::int64_t&) { id.pin->KeyVersion = 0; },
       0},
      {"no writer grant", [](SealWorld& w, Id&, S&, std::int64_t&) { w.cov.writerGrants.clear(); },
       0},
      {"seed wrapped to another agent",
       [](SealWorld& w, Id&, S&, std::int64_t&) {
         w.cov.writerGrants = {
             w.writerGrant(canonicalID("grant", 'w'), seedOf(0x70), xPublic(seedOf(0x61)))};
       },
       0},
      {"delegation for another identity",
       [](SealWorld& w, Id&, S&, std::int64_t&) {
         w.cov.writerGrants = {w.writerGrant(
             canonicalID("grant", 'w'), seedOf(0x70), std::nullopt,
             [](e2ee::GrantAttestation& a) { a.IdentityID = canonicalID("idn", 'x'); })};
       },
       0},
      {"expired delegation",
       [](SealWorld& w, Id&, S&, std::int64_t&) {
         w.cov.writerGrants = {
             w.writerGrant(canonicalID("grant", 'w'), seedOf(0x70), std::nullopt,
                           [](e2ee::GrantAttestation& a) { a.ExpiresAtMillis = kNow; })};
       },
       0},
      {"delegation under another pin",
       [](SealWorld&, Id& id, S&, std::int64_t&) { id.pin = Vault().pinAt(4); }, 0},
      {"grant id not the attested one",
       [](SealWorld& w, Id&, S&, std::int64_t&) {
         w.cov.writerGrants[0].grantId = canonicalID("grant", 'x');
       },
       0},
      {"attestation not base64",
       [](SealWorld& w, Id&, S&, std::int64_t&) { w.cov.writerGrants[0].attestation += "!"; }, 0},
      {"no tenant key",
       [](SealWorld& w, Id&, S&, std::int64_t&) { w.cov.recipients = {w.ownRecipient()}; }, 1},
      {"two tenant keys",
       [](SealWorld& w, Id&, S&, std::int64_t&) {
         w.cov.recipients.push_back(w.tenantRecipient());
       },
       1},
      {"own principal twice",
       [](SealWorld& w, Id&, S&, std::int64_t&) { w.cov.recipients.push_back(w.ownRecipient()); },
       1},
      {"no own principal",
       [](SealWorld& w, Id&, S&, std::int64_t&) { w.cov.recipients = {w.tenantRecipient()}; }, 1},
      {"unknown kind",
       [](SealWorld& w, Id&, S&, std::int64_t&) {
         auto r = w.coRecipient();
         r.kind = "group";
         w.cov.recipients.push_back(r);
       },
       1},
      {"tenant key of another id",
       [](SealWorld& w, Id&, S&, std::int64_t&) {
         w.cov.recipients[0].keyId = canonicalID("tnt", 'z');
       },
       1},
      {"tenant key of another version",
       [](SealWorld& w, Id&, S&, std::int64_t&) { w.cov.recipients[0] = w.tenantRecipient(2); }, 1},
      {"tenant key with another public key",
       [](SealWorld& w, Id&, S&, std::int64_t&) {
         w.cov.recipients[0].publicKey = base::base64Encode(Vault::tenantKey(4));
       },
       1},
      {"own principal with another key",
       [](SealWorld& w, Id&, S&, std::int64_t&) {
         w.cov.recipients[1].publicKey = base::base64Encode(xPublic(seedOf(0x61)));
       },
       1},
      {"own principal at key version 2",
       [](SealWorld& w, Id&, S&, std::int64_t&) { w.cov.recipients[1].keyVersion = 2; }, 1},
      {"co-recipient at key version 2",
       [](SealWorld& w, Id&, S&, std::int64_t&) {
         auto r = w.coRecipient();
         r.keyVersion = 2;
         w.cov.recipients.push_back(r);
         w.cov.grants = {w.coGrant()};
       },
       1},
      {"public key not base64",
       [](SealWorld& w, Id&, S&, std::int64_t&) { w.cov.recipients[1].publicKey = "AAA"; }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SealWorld w;
    AgentIdentity id = w.identity();
    std::string secretID = kSecretID;
    std::int64_t version = kVersion;
    c.fault(w, id, secretID, version);
    auto sealed = w.seal("password", "pw", secretID, version, std::move(id));
    ASSERT_FALSE(sealed.has_value());
    EXPECT_TRUE(base::is(sealed.error(), kSealUnverified));
    EXPECT_EQ(sealed.error().message(),
              "The coverage or writer delegation does not verify under this machine's pinned "
              "Tenant key");
    if (c.draws >= 0) {
      EXPECT_EQ(w.random.draws, c.draws);
    }
    EXPECT_TRUE(allZero(w.scratch.dataKey));
    EXPECT_TRUE(allZero(w.scratch.seed));
    if (c.draws > 0) {
      EXPECT_EQ(w.scratch.dataKey.size(), 32u) << "the drawn key was wiped in place";
      EXPECT_EQ(w.scratch.seed.size(), 32u) << "the opened seed was wiped in place";
    }
  }
}

// A co-recipient gets a wrap only when a Grant attested under the pinned key
// proves exactly that key; otherwise it is left out and the write goes on.
struct CoRecipientCase {
  std::string name;
  std::function<void(SealWorld&)> grants;
  bool wrapped;
};

TEST(SealAgentSecretVersion, WrapsForCoRecipientsOnlyWhenAGrantProvesThem) {
  auto edited = [](std::function<void(api::CoverageGrant&)> edit) {
    return [edit](SealWorld& w) {
      auto g = w.coGrant();
      edit(g);
      w.cov.grants = {g};
    };
  };
  const std::vector<CoRecipientCase> cases = {
      {"proved", [](SealWorld& w) { w.cov.grants = {w.coGrant()}; }, true},
      {"proved by the second grant",
       [](SealWorld& w) {
         auto other = w.coGrant();
         other.attestation = "not base64!";
         w.cov.grants = {other, w.coGrant()};
       },
       true},
      {"proved until a later expiry", [](SealWorld& w) { w.cov.grants = {w.coGrant(kNow + 1)}; },
       true},
      {"no grant", [](SealWorld&) {}, false},
      {"expired grant", [](SealWorld& w) { w.cov.grants = {w.coGrant(kNow)}; }, false},
      {"expiry not the attested one",
       edited([](api::CoverageGrant& g) { g.expiresAt = base::Time{std::chrono::seconds{1}}; }),
       false},
      {"access not the attested one", edited([](api::CoverageGrant& g) { g.access = "write"; }),
       false},
      {"grant id not the attested one",
       edited([](api::CoverageGrant& g) { g.id = canonicalID("grant", 'x'); }), false},
      {"agent not the attested one",
       edited([](api::CoverageGrant& g) { g.agentId = canonicalID("agt", 'x'); }), false},
      {"target not the attested one",
       edited([](api::CoverageGrant& g) { g.targetId = canonicalID("tgt", 'x'); }), false},
      {"identity not the attested one", edited([](api::CoverageGrant& g) { g.identityId = ""; }),
       false},
      {"attested under another tenant key version",
       [](SealWorld& w) {
         auto a = w.attestation(canonicalID("grant", 'r'), kCoAgentID, xPublic(kCoAgentPrivate),
                                "read", 2);
         auto g = w.coGrant();
         g.attestation = base::base64Encode(SealWorld::issue(a));
         w.cov.grants = {g};
       },
       false},
      {"attested for another key",
       [](SealWorld& w) {
         auto a =
             w.attestation(canonicalID("grant", 'r'), kCoAgentID, xPublic(seedOf(0x62)), "read");
         auto g = w.coGrant();
         g.attestation = base::base64Encode(SealWorld::issue(a));
         w.cov.grants = {g};
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SealWorld w;
    w.cov.recipients.push_back(w.coRecipient());
    c.grants(w);
    auto sealed = w.seal("password", "shared");
    ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
    EXPECT_EQ(sealed->wraps->size(), c.wrapped ? 3u : 2u);
    if (c.wrapped) {
      EXPECT_EQ((*sealed->wraps)[2].recipientKeyId, kCoAgentID) << "the Coverage's order";
      EXPECT_EQ(openAs(w.v, *sealed, "principal", kCoAgentID, 1, kCoAgentPrivate), "shared");
    } else {
      EXPECT_EQ(wrapFor(*sealed, "principal", kCoAgentID), nullptr);
    }
    EXPECT_EQ(openByRetrieval(w.v, *sealed), "shared");
  }
}

TEST(SealAgentSecretVersion, TheFirstWriterGrantThatOpensSigns) {
  SealWorld w;
  const std::string second = canonicalID("grant", 'y');
  w.cov.writerGrants = {
      w.writerGrant(canonicalID("grant", 'x'), seedOf(0x71), xPublic(seedOf(0x61))),
      w.writerGrant(second, seedOf(0x72)),
      w.writerGrant(canonicalID("grant", 'z'), seedOf(0x73)),
  };
  auto sealed = w.seal("api-key", "key text");
  ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
  auto sig = e2ee::ParseAgentSignature(*base::base64Decode(*sealed->signature));
  ASSERT_TRUE(sig.has_value());
  auto cert = e2ee::ParseGrantAttestation(sig->Certificate);
  ASSERT_TRUE(cert.has_value());
  EXPECT_EQ(cert->GrantID, second);
  EXPECT_EQ(cert->DelegatedSigningPublicKey, edPublic(seedOf(0x72)));
  EXPECT_EQ(openByRetrieval(w.v, *sealed), "key text");
}

TEST(SealAgentSecretVersion, CreatedGrantsAreWalkedOnlyWhenNoWriterGrantOpens) {
  SealWorld w;
  w.cov.createdWriterGrants = {{canonicalID("grant", 'c'), "Y2VydA==", "YXNz", "d3JhcA=="}};
  int asked = 0;
  SealOptions o;
  o.openCreatedGrant = [&](const api::CreatedWriterGrant&, const api::WriterCoverage&,
                           const WriteIdentity&, std::int64_t) -> std::optional<WriterDelegation> {
    ++asked;
    return std::nullopt;
  };
  auto sealed = sealAgentSecretVersion(w.cov, w.v.ctx.AuthMethodID, "password", e2ee::bytesOf("pw"),
                                       kNow, writeIdentityOf(w.identity(), kSecretID, kVersion), o);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(asked, 0);

  w.cov.writerGrants.clear();
  auto refused =
      sealAgentSecretVersion(w.cov, w.v.ctx.AuthMethodID, "password", e2ee::bytesOf("pw"), kNow,
                             writeIdentityOf(w.identity(), kSecretID, kVersion), o);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::is(refused.error(), kSealUnverified));
  EXPECT_EQ(asked, 1);
  // Without the created-chain crypto, nothing qualifies by default.
  EXPECT_FALSE(w.seal("password", "pw").has_value());
}

// A Target this Agent created: its later versions are signed with the
// Target's own writer seed in the created-chain format and open on the read
// side under the pin.
TEST(SealAgentSecretVersion, CreatedTargetsAreWrittenUnderTheirCreatedGrant) {
  SealWorld w;
  const CreatedTarget created(w.v, kSealPinned, Vault::signingSeed(kSealPinned), kNow + 60000);
  w.v.ctx = created.ctx;
  w.cov.targetId = created.ctx.TargetID;
  w.cov.identityId = created.ctx.IdentityID;
  w.cov.writerGrants.clear();
  w.cov.createdWriterGrants = {created.writerGrant(w.v)};
  auto sealed = w.seal("password", "created pw");
  ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
  const auto sig = *base::base64Decode(*sealed->signature);
  EXPECT_EQ(sig[0], 0x03);
  EXPECT_TRUE(e2ee::VerifyCreatedVersion(Vault::signingKey(kSealPinned), sig, kSealPinned,
                                         fieldsOf(w.v, *sealed)));
  EXPECT_EQ(openByRetrieval(w.v, *sealed), "created pw");
  EXPECT_TRUE(allZero(w.scratch.seed));

  struct Case {
    std::string name;
    std::function<void(SealWorld&)> change;
  };
  const std::vector<Case> refusals = {
      {"coverage of another Target",
       [](SealWorld& x) { x.cov.targetId = canonicalID("tgt", 't'); }},
      {"entry names another Grant",
       [](SealWorld& x) { x.cov.createdWriterGrants[0].grantId = canonicalID("grant", 'g'); }},
      {"seed wrap not base64",
       [](SealWorld& x) { x.cov.createdWriterGrants[0].targetSeedWrap = "!"; }},
      {"assignment from another creation",
       [&](SealWorld& x) {
         const CreatedTarget other(x.v, kSealPinned, Vault::signingSeed(kSealPinned), kNow + 1);
         x.cov.createdWriterGrants[0].assignment = base::base64Encode(other.assignment);
       }},
  };
  for (const auto& c : refusals) {
    SealWorld x;
    x.v.ctx = created.ctx;
    x.cov = w.cov;
    c.change(x);
    auto r = x.seal("password", "pw");
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(base::is(r.error(), kSealUnverified)) << c.name;
  }
  // Once the created Grant has expired its seed no longer opens for writing.
  const CreatedTarget expired(w.v, kSealPinned, Vault::signingSeed(kSealPinned), kNow);
  SealWorld late;
  late.v.ctx = expired.ctx;
  late.cov = w.cov;
  late.cov.targetId = expired.ctx.TargetID;
  late.cov.identityId = expired.ctx.IdentityID;
  late.cov.createdWriterGrants = {expired.writerGrant(late.v)};
  EXPECT_FALSE(late.seal("password", "pw").has_value());
}

TEST(SealAgentSecretVersion, TotpSeedGoesInClearButStillNeedsADelegation) {
  SealWorld w;
  auto sealed = w.seal("totp", "JBSWY3DPEHPK3PXP");
  ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
  EXPECT_EQ(sealed->type, "totp");
  EXPECT_EQ(sealed->secretID, kSecretID);
  ASSERT_TRUE(sealed->value.has_value());
  EXPECT_EQ(sealedStr(*sealed->value), "JBSWY3DPEHPK3PXP");
  EXPECT_FALSE(sealed->ciphertext || sealed->signature || sealed->wraps);
  EXPECT_EQ(w.random.draws, 0);
  EXPECT_TRUE(allZero(w.scratch.seed));
  EXPECT_EQ(w.scratch.seed.size(), 32u);

  auto body = api::toJSON(secretCreateBody(*w.seal("totp", "JBSWY3DPEHPK3PXP", "")));
  EXPECT_EQ(body, (base::JSON{{"type", "totp"}, {"value", "JBSWY3DPEHPK3PXP"}}))
      << "no id is minted for a seed";

  w.cov.writerGrants = {
      w.writerGrant(canonicalID("grant", 'w'), seedOf(0x70), xPublic(seedOf(0x61)))};
  auto refused = w.seal("totp", "JBSWY3DPEHPK3PXP");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::is(refused.error(), kSealUnverified));
}

TEST(FollowWriterSigningLinks, FollowsToTheHighestAttestedTenantKeyVersion) {
  SealWorld w;
  auto grantAt = [&](std::int64_t signer) {
    auto a = w.attestation(canonicalID("grant", 'w'), w.v.agentID, xPublic(w.v.agentPrivate),
                           "write", signer);
    a.DelegatedSigningPublicKey = edPublic(seedOf(0x70));
    return api::WriterGrant{a.GrantID, base::base64Encode(SealWorld::issue(a)), ""};
  };
  api::WriterGrant garbage{canonicalID("grant", 'x'), base::base64Encode(e2ee::toBytes("junk")),
                           ""};
  api::WriterGrant notBase64{canonicalID("grant", 'x'), "%%%", ""};
  w.cov.writerGrants = {grantAt(4), garbage, grantAt(5), notBase64, grantAt(2)};
  EXPECT_EQ(writerSigningTarget(w.identity(), w.cov), 5);
  api::WriterCoverage low = w.cov;
  low.writerGrants = {grantAt(2), garbage};
  EXPECT_EQ(writerSigningTarget(w.identity(), low), kSealPinned);

  TempDir tmp;
  FakeApp fake;
  fake.env["CORVANE_CONFIG_DIR"] = tmp.configDir();
  tokenstore::Store store;
  store.ConfigDir = tmp.configDir();
  ASSERT_TRUE(
      store.PinSigningKey(w.v.tenantID, kSealPinned, Vault::signingKey(kSealPinned)).has_value());
  int fetches = 0;
  auto serving = [&](std::int64_t upTo) -> SigningKeysFetch {
    return [&, upTo]() -> base::Result<std::vector<api::TenantSigningKey>> {
      ++fetches;
      return w.v.servedKeys(1, upTo);
    };
  };

  AgentIdentity id = w.identity();
  ASSERT_TRUE(followWriterSigningLinks(fake.app, id, low, serving(5)).has_value());
  EXPECT_EQ(fetches, 0) << "nothing above the pin costs no request";

  // Served only up to 4: the walk toward 5 stops, and says so.
  ASSERT_TRUE(followWriterSigningLinks(fake.app, id, w.cov, serving(4)).has_value());
  EXPECT_EQ(id.chain, "the server lists no signing key for tenant key version 5");
  EXPECT_EQ(id.pin->KeyVersion, kSealPinned);

  id.chain.clear();
  ASSERT_TRUE(followWriterSigningLinks(fake.app, id, w.cov, serving(5)).has_value());
  EXPECT_EQ(fetches, 2);
  EXPECT_EQ(id.chain, "");
  EXPECT_EQ(id.pin->KeyVersion, 5);
  EXPECT_EQ(store.PinnedSigningKey()->KeyVersion, 5);
}

}  // namespace
}  // namespace corv::cli::testing
