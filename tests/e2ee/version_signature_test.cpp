/*
 * Tests signatures over secret versions. Format 1 is a tenant signature carrying a kind and the
 * signer key version; format 2 is an agent signature backed by a grant certificate.
 * ReadWriterSignature reads either, and VerifyWriterVersion checks either against an expected key
 * version and write context. Signing links, signed by one tenant signing key over the next signing
 * and tenant keys, are covered as well.
 */
#include "e2ee/version_signature.h"

#include <gtest/gtest.h>

#include <functional>

#include "e2ee/transcript.h"
#include "fixtures.h"

namespace corv::e2ee {
namespace {

using testing::GrantWorld;
using testing::id;
using testing::seed;

// Shared fixture with version 7 and type "password"; the ciphertext enters the transcript only
// through its SHA-256 digest.
SignedVersion version() {
  return {id("tnt", 'a'), id("sec", 's'), 7, "password", toBytes("sealed payload")};
}

class SecretVersionSignatureTest : public ::testing::Test {
 protected:
  Bytes signingSeed = seed(0x10);
  Bytes signingKey = testing::edPublic(signingSeed);
  AgentWriteContext ctx{id("tgt", 't'), id("idn", 'i'), id("am", 'm')};

  Bytes sign(std::string_view kind, std::uint32_t keyVersion, const SignedVersion& v) {
    auto s = SignSecretVersion(signingSeed, kind, keyVersion, v);
    EXPECT_TRUE(s.has_value());
    return s ? *s : Bytes{};
  }
};

TEST_F(SecretVersionSignatureTest, TranscriptLayout) {
  auto v = version();
  auto digest = sha256(v.Ciphertext);
  // The transcript lists tenant, secret, decimal version, type, decimal signer version, kind and
  // the ciphertext digest, so changing any of them changes what is signed.
  EXPECT_EQ(v.Transcript(4, "migration"),
            bind("corvane:e2ee:secret-version-signature:v1",
                 {v.TenantID, v.SecretID, "7", "password", "4", "migration", chars(view(digest))}));
}

TEST_F(SecretVersionSignatureTest, LayoutAndRoundTrip) {
  for (std::string_view kind : {kKindWrite, kKindMigration}) {
    SCOPED_TRACE(kind);
    auto sig = sign(kind, 0x01020304, version());
    // 70 bytes = format byte 1, kind byte (0 write, 1 migration), 4-byte big-endian signer version
    // and a 64-byte Ed25519 signature.
    ASSERT_EQ(sig.size(), 70u);
    EXPECT_EQ(sig[0], 1);
    EXPECT_EQ(sig[1], kind == kKindWrite ? 0 : 1);
    EXPECT_EQ(testing::hexOf(ByteView(sig).subspan(2, 4)), "01020304");
    auto info = ReadSecretVersionSignature(sig);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Kind, kind);
    EXPECT_EQ(info->SignerVersion, 0x01020304u);
    auto any = ReadWriterSignature(sig);
    ASSERT_TRUE(any);
    EXPECT_EQ(any->Kind, kind);
    EXPECT_TRUE(VerifySecretVersionSignature(signingKey, sig, version()));
    EXPECT_TRUE(VerifyWriterVersion(signingKey, sig, 0x01020304, version(), ctx));
  }
  // Only the two known kinds can be signed.
  EXPECT_FALSE(SignSecretVersion(signingSeed, "rotation", 1, version()));
}

TEST_F(SecretVersionSignatureTest, EveryTamperFails) {
  const auto sig = sign(kKindWrite, 4, version());
  struct Case {
    const char* name;
    std::function<void(Bytes&, SignedVersion&)> change;
  };
  // Bytes 1 to 5 are covered because kind and signer version are in the transcript; setting byte 5
  // to 5 turns version 4 into 5, which ReadWriterSignature then reports, and verification still
  // fails.
  const Case cases[] = {
      {"kind byte 0 to 1", [](Bytes& s, SignedVersion&) { s[1] = 1; }},
      {"version bytes", [](Bytes& s, SignedVersion&) { s[5] = 5; }},
      {"signature byte", [](Bytes& s, SignedVersion&) { s[69] ^= 1; }},
      {"tenant id", [](Bytes&, SignedVersion& v) { v.TenantID = id("tnt", 'b'); }},
      {"secret id", [](Bytes&, SignedVersion& v) { v.SecretID = id("sec", 'b'); }},
      {"version", [](Bytes&, SignedVersion& v) { v.Version = 8; }},
      {"type", [](Bytes&, SignedVersion& v) { v.Type = "api-key"; }},
      {"ciphertext byte", [](Bytes&, SignedVersion& v) { v.Ciphertext[3] ^= 1; }},
      {"ciphertext truncated", [](Bytes&, SignedVersion& v) { v.Ciphertext.pop_back(); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Bytes s = sig;
    SignedVersion v = version();
    tc.change(s, v);
    EXPECT_FALSE(VerifySecretVersionSignature(signingKey, s, v));
    auto readable = ReadWriterSignature(s);
    // The signer version is read from the tampered blob itself, so only the signature check, not a
    // version mismatch, can reject it.
    EXPECT_FALSE(readable && VerifyWriterVersion(signingKey, s, readable->SignerVersion, v, ctx));
  }
  EXPECT_FALSE(VerifySecretVersionSignature(testing::edPublic(seed(0x11)), sig, version()));
  // A key one byte short of 32 must not verify.
  EXPECT_FALSE(VerifySecretVersionSignature(Bytes(31), sig, version()));
  // The reverse kind change, migration to write.
  auto migration = sign(kKindMigration, 4, version());
  migration[1] = 0;
  EXPECT_FALSE(VerifySecretVersionSignature(signingKey, migration, version()));
}

TEST_F(SecretVersionSignatureTest, UnreadableForms) {
  const auto sig = sign(kKindWrite, 4, version());
  // Each form breaks the fixed layout: the length is not 70, the kind byte is not 0 or 1, or the
  // format byte is not 1.
  std::vector<std::pair<const char*, Bytes>> cases = {
      {"69 bytes", Bytes(sig.begin(), sig.end() - 1)},
      {"71 bytes",
       [&] {
         auto s = sig;
         s.push_back(0);
         return s;
       }()},
      {"kind 2",
       [&] {
         auto s = sig;
         s[1] = 2;
         return s;
       }()},
      {"kind 255",
       [&] {
         auto s = sig;
         s[1] = 255;
         return s;
       }()},
      {"format 0",
       [&] {
         auto s = sig;
         s[0] = 0;
         return s;
       }()},
      {"empty", {}},
  };
  for (const auto& [name, s] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ReadSecretVersionSignature(s));
    EXPECT_FALSE(ReadWriterSignature(s));
    EXPECT_FALSE(VerifySecretVersionSignature(signingKey, s, version()));
    EXPECT_FALSE(VerifyWriterVersion(signingKey, s, 4, version(), ctx));
  }
}

TEST_F(SecretVersionSignatureTest, SignerVersionMustBeTheExpectedOne) {
  const auto sig = sign(kKindWrite, 3, version());
  // VerifySecretVersionSignature takes the signer version from the blob; VerifyWriterVersion also
  // requires it to equal the expected one, 3 here.
  EXPECT_TRUE(VerifySecretVersionSignature(signingKey, sig, version()));
  EXPECT_TRUE(VerifyWriterVersion(signingKey, sig, 3, version(), ctx));
  EXPECT_FALSE(VerifyWriterVersion(signingKey, sig, 4, version(), ctx));
  EXPECT_FALSE(VerifyWriterVersion(signingKey, sig, 2, version(), ctx));
}

class SigningLinkTest : public ::testing::Test {
 protected:
  Bytes fromSeed = seed(0x20);
  // From version 2 and its key, to version 3 with a new Ed25519 signing key and a new X25519
  // tenant key.
  SigningLinkFields fields() const {
    return {id("tnt", 'a'),
            2,
            testing::edPublic(fromSeed),
            3,
            testing::edPublic(seed(0x21)),
            testing::xPublic(seed(0x22))};
  }
};

TEST_F(SigningLinkTest, TranscriptLayout) {
  auto f = fields();
  EXPECT_EQ(f.Transcript(), bind("corvane:e2ee:tenant-signing-link:v1",
                                 {f.TenantID, "2", chars(f.FromSigningKey), "3",
                                  chars(f.ToSigningKey), chars(f.ToTenantKey)}));
}

TEST_F(SigningLinkTest, VerifiesOnlyTheLinkAsSigned) {
  auto link = SignSigningLink(fromSeed, fields());
  ASSERT_TRUE(link);
  // 65 bytes: a format byte of 1 then the 64-byte signature, so byte 33 lies inside the signature.
  ASSERT_EQ(link->size(), 65u);
  EXPECT_EQ((*link)[0], 1);
  EXPECT_TRUE(VerifySigningLink(*link, fields()));

  std::vector<std::pair<const char*, Bytes>> badLinks = {
      {"64 bytes", Bytes(link->begin(), link->end() - 1)},
      {"66 bytes",
       [&] {
         auto l = *link;
         l.push_back(0);
         return l;
       }()},
      {"first byte 2",
       [&] {
         auto l = *link;
         l[0] = 2;
         return l;
       }()},
      {"signature byte",
       [&] {
         auto l = *link;
         l[33] ^= 4;
         return l;
       }()},
  };
  for (const auto& [name, l] : badLinks) {
    EXPECT_FALSE(VerifySigningLink(l, fields())) << name;
  }

  struct Case {
    const char* name;
    std::function<void(SigningLinkFields&)> change;
  };
  // Both swap cases keep every value and only move it, and still fail because the transcript order
  // fixes each field's role.
  const Case cases[] = {
      {"versions swapped", [](SigningLinkFields& f) { std::swap(f.FromVersion, f.ToVersion); }},
      {"keys swapped", [](SigningLinkFields& f) { std::swap(f.ToSigningKey, f.ToTenantKey); }},
      {"tenant", [](SigningLinkFields& f) { f.TenantID = id("tnt", 'b'); }},
      {"to version", [](SigningLinkFields& f) { f.ToVersion = 4; }},
      {"to signing key", [](SigningLinkFields& f) { f.ToSigningKey[0] ^= 1; }},
      {"to tenant key", [](SigningLinkFields& f) { f.ToTenantKey[31] ^= 1; }},
      {"from key of another",
       [](SigningLinkFields& f) { f.FromSigningKey = testing::edPublic(seed(1)); }},
      {"from key 31 bytes", [](SigningLinkFields& f) { f.FromSigningKey.pop_back(); }},
  };
  for (const auto& tc : cases) {
    auto f = fields();
    tc.change(f);
    EXPECT_FALSE(VerifySigningLink(*link, f)) << tc.name;
  }
}

class AgentWriterVersionTest : public ::testing::Test {
 protected:
  GrantWorld w;
  // cert is a grant attestation signed with the tenant seed at key version 3, naming the writer
  // key that signs the agent signature.
  Bytes cert = w.certificate();
  SignedVersion v = version();

  Bytes agentSignature() {
    auto s = SignAgentVersion(w.writerSeed, cert, w.fields());
    EXPECT_TRUE(s.has_value());
    return s ? *s : Bytes{};
  }
};

TEST_F(AgentWriterVersionTest, Format2ThroughTheSingleEntryPoint) {
  auto sig = agentSignature();
  auto info = ReadWriterSignature(sig);
  ASSERT_TRUE(info);
  // A format 2 signature reports kind "write" and the grant's tenant key version, 3.
  EXPECT_EQ(info->Kind, "write");
  EXPECT_EQ(info->SignerVersion, 3u);
  EXPECT_TRUE(VerifyWriterVersion(w.tenantSigningKey, sig, 3, v, w.ctx));
  EXPECT_FALSE(VerifyWriterVersion(w.tenantSigningKey, sig, 4, v, w.ctx));
  auto otherCtx = w.ctx;
  otherCtx.AuthMethodID = id("am", 'n');
  // The write context is bound into the signature, so a different auth method id fails.
  EXPECT_FALSE(VerifyWriterVersion(w.tenantSigningKey, sig, 3, v, otherCtx));
  auto damaged = v;
  damaged.Ciphertext[0] ^= 1;
  EXPECT_FALSE(VerifyWriterVersion(w.tenantSigningKey, sig, 3, damaged, w.ctx));
}

TEST_F(AgentWriterVersionTest, VersionOutsideUnsigned32IsRefused) {
  auto sig = agentSignature();
  // Version is a 64-bit field but must fit unsigned 32 bits; 4294967296 + 7 would equal the signed
  // 7 if truncated, so it must be refused, like 0 and -1.
  for (std::int64_t bad : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{4294967296},
                           std::int64_t{4294967296 + 7}}) {
    auto b = v;
    b.Version = bad;
    EXPECT_FALSE(VerifyWriterVersion(w.tenantSigningKey, sig, 3, b, w.ctx)) << bad;
  }
}

TEST_F(AgentWriterVersionTest, AgentSignatureWithTheCreatedChainByteIsUnreadable) {
  auto sig = agentSignature();
  // Changing the first byte to 3 makes the blob unreadable, as is the lone byte 3, so the agent
  // body is not read under that format.
  sig[0] = 3;
  EXPECT_FALSE(ReadWriterSignature(sig));
  EXPECT_FALSE(VerifyWriterVersion(w.tenantSigningKey, sig, 3, v, w.ctx));
  EXPECT_FALSE(ReadWriterSignature(Bytes{3}));
}

}  // namespace
}  // namespace corv::e2ee
