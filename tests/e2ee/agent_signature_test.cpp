/*
 * Tests the Tenant-signed Grant attestation certificate and the format-2 Agent signature that a
 * delegated writer attaches to a secret version. A certificate is format byte 1, a big-endian u32
 * Tenant key version, a transcript of 13 length-prefixed elements and a 64-byte signature. The
 * Agent signature wraps such a certificate together with its issuer version, the write context ids
 * and its own 64-byte signature. GrantWorld supplies the keys, an attestation and its certificate,
 * a write context and version fields. The raw builders here make malformed inputs that still carry
 * good signatures, so parse rules are tested apart from signature checks.
 */
#include "e2ee/agent_signature.h"

#include <gtest/gtest.h>

#include <functional>

#include "e2ee/builder.h"
#include "e2ee/errors.h"
#include "e2ee/transcript.h"
#include "e2ee/version_signature.h"
#include "e2ee/wrap.h"
#include "fixtures.h"

namespace corv::e2ee {
namespace {

using testing::GrantWorld;
using testing::id;
using testing::seed;

// A certificate written field by field, so malformed ones can be made and
// still carry a good Tenant signature.
Bytes rawCertificate(const GrantWorld& w, std::uint32_t headerVersion,
                     const std::vector<std::string>& elements, ByteView extraBeforeSignature = {}) {
  // Element 0 is the label and the rest are the fields. The Tenant signature here covers only the
  // transcript, so the header version and any extra bytes can be varied without signing again.
  std::vector<std::string_view> rest;
  for (std::size_t i = 1; i < elements.size(); ++i) rest.push_back(elements[i]);
  Bytes transcript = e2ee::bind(elements.at(0), rest);
  auto sig = ed25519Sign(w.tenantSeed, transcript);
  LpBuilder cert;
  // bytes appends its input with no prefix, giving 1 + 4 + transcript + extra + 64 bytes, the same
  // layout IssueParseRoundTripAndLayout checks for a real certificate.
  cert.u8(0x01).u32(headerVersion).bytes(transcript).bytes(extraBeforeSignature).bytes(*sig);
  return cert.finish().value();
}

std::vector<std::string> elementsOf(const GrantAttestation& a) {
  // Rebuilds the 13 transcript elements: the label, the 11 consent fields in order, then the
  // 32-byte delegated signing key, so index i here is element i of the transcript.
  std::vector<std::string> e{std::string(label::kGrantAttestation)};
  for (auto& f : a.consentFields()) e.push_back(f);
  e.emplace_back(chars(a.DelegatedSigningPublicKey));
  return e;
}

// A format-2 signature assembled by hand (any fields, any certificate).
Bytes rawAgentSignature(std::uint32_t issuer, const AgentWriteContext& ctx, ByteView cert,
                        ByteView sig, std::optional<std::uint16_t> certLength = std::nullopt) {
  LpBuilder out;
  // Header: format 2, a zero byte, then the issuer's Tenant key version as a u32. The three
  // context ids follow as length-prefixed elements.
  out.u8(0x02).u8(0x00).u32(issuer);
  out.element(ctx.TargetID).element(ctx.IdentityID).element(ctx.AuthMethodID);
  // The certificate's length is written as given, so it may lie.
  out.u16(certLength.value_or(static_cast<std::uint16_t>(cert.size())));
  out.bytes(cert).bytes(sig);
  return out.finish().value();
}

TEST(GrantAttestation, IssueParseRoundTripAndLayout) {
  GrantWorld w;
  const auto a = w.attestation();
  auto cert = w.certificate(a);
  // The header version is big-endian: key version 3 is bytes 00 00 00 03 at offsets 1 to 4, and
  // the transcript starts at offset 5.
  EXPECT_EQ(cert[0], 1);
  EXPECT_EQ(testing::hexOf(ByteView(cert).subspan(1, 4)), "00000003");
  auto t = a.Transcript();
  EXPECT_TRUE(std::equal(t.begin(), t.end(), cert.begin() + 5));
  EXPECT_EQ(cert.size(), 5 + t.size() + 64);

  auto p = ParseGrantAttestation(cert);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->TenantID, a.TenantID);
  EXPECT_EQ(p->TenantKeyVersion, 3u);
  EXPECT_EQ(p->TenantPublicKey, a.TenantPublicKey);
  EXPECT_EQ(p->GrantID, a.GrantID);
  EXPECT_EQ(p->AgentID, a.AgentID);
  EXPECT_EQ(p->AgentKeyVersion, 1u);
  EXPECT_EQ(p->AgentPublicKey, a.AgentPublicKey);
  EXPECT_EQ(p->TargetID, a.TargetID);
  // The fixture's attestation leaves the Identity empty, which makes it cover every Identity of
  // its Target.
  EXPECT_EQ(p->IdentityID, "");
  EXPECT_EQ(p->Access, "write");
  EXPECT_EQ(p->ExpiresAtMillis, 1900000000000);
  EXPECT_EQ(p->DelegatedSigningPublicKey, a.DelegatedSigningPublicKey);
  EXPECT_EQ(p->Transcript(), t);
}

TEST(GrantAttestation, ConsentFields) {
  GrantWorld w;
  auto a = w.attestation();
  auto f = a.consentFields();
  ASSERT_EQ(f.size(), 11u);
  EXPECT_EQ(f[1], "3");
  EXPECT_EQ(f[5], "1");
  // Consent fields are strings: index 1 is the Tenant key version, 5 the Agent key version and 10
  // the expiry in milliseconds, which is written empty when the expiry is 0.
  EXPECT_EQ(f[10], "1900000000000");
  a.ExpiresAtMillis = 0;
  EXPECT_EQ(a.consentFields()[10], "");
  EXPECT_EQ(a.Transcript().size(), [&] {
    // Each element costs a 4-byte length plus its bytes: the label, the 11 fields and the 32-byte
    // delegated key.
    std::size_t n = 4 + label::kGrantAttestation.size() + 4 + 32;
    for (auto& s : a.consentFields()) n += 4 + s.size();
    return n;
  }());
}

TEST(GrantAttestation, ParseEdgeCases) {
  GrantWorld w;
  const auto base = elementsOf(w.attestation());
  struct Case {
    const char* name;
    std::function<void(std::vector<std::string>&, std::uint32_t&)> change;
    bool ok;
  };
  const std::string key32(32, '\x07');
  // Indexes follow elementsOf: 2 is the Tenant key version, 3 the Tenant public key, 4 the Grant
  // id, 5 the Agent id, 6 the Agent key version, 7 the Agent key, 8 the Target, 9 the Identity, 10
  // the access, 11 the expiry and 12 the delegated key.
  const Case cases[] = {
      {"as issued", [](auto&, auto&) {}, true},
      {"version 3 as digit 3",
       [](auto& e, auto& h) {
         // Element 2 must equal the header version in canonical decimal, so '03', '+3' and '3 '
         // are refused although they name the same number. Version 0 is refused, while the u32
         // maximum is accepted.
         e[2] = "3";
         h = 3;
       },
       true},
      {"leading zero", [](auto& e, auto&) { e[2] = "03"; }, false},
      {"plus sign", [](auto& e, auto&) { e[2] = "+3"; }, false},
      {"trailing space", [](auto& e, auto&) { e[2] = "3 "; }, false},
      {"header differs", [](auto&, auto& h) { h = 4; }, false},
      {"version 0",
       [](auto& e, auto& h) {
         e[2] = "0";
         h = 0;
       },
       false},
      {"version max",
       [](auto& e, auto& h) {
         e[2] = "4294967295";
         h = 4294967295u;
       },
       true},
      {"agent key version 2", [](auto& e, auto&) { e[6] = "2"; }, false},
      {"agent key version 01", [](auto& e, auto&) { e[6] = "01"; }, false},
      {"expiry at year 9999 end", [](auto& e, auto&) { e[11] = "253402300799999"; }, true},
      {"expiry past year 9999", [](auto& e, auto&) { e[11] = "253402300800000"; }, false},
      {"expiry written 0", [](auto& e, auto&) { e[11] = "0"; }, false},
      {"expiry negative", [](auto& e, auto&) { e[11] = "-1"; }, false},
      {"no expiry", [](auto& e, auto&) { e[11] = ""; }, true},
      {"read with delegated key", [](auto& e, auto&) { e[10] = "read"; }, false},
      {"read without key",
       [](auto& e, auto&) {
         // A read Grant must carry an empty delegated key, and a write Grant a 32-byte key that is
         // not all zero. supervised-write is accepted with the same key as write.
         e[10] = "read";
         e[12] = "";
       },
       true},
      {"write without key", [](auto& e, auto&) { e[12] = ""; }, false},
      {"write with zero key", [](auto& e, auto&) { e[12] = std::string(32, '\0'); }, false},
      {"write with 31-byte key", [](auto& e, auto&) { e[12].pop_back(); }, false},
      {"supervised write", [](auto& e, auto&) { e[10] = "supervised-write"; }, true},
      {"unknown access", [](auto& e, auto&) { e[10] = "admin"; }, false},
      {"identity set", [](auto& e, auto&) { e[9] = id("idn", 'i'); }, true},
      {"identity not canonical", [](auto& e, auto&) { e[9] = "idn_x"; }, false},
      {"grant id 37 chars", [](auto& e, auto&) { e[4].pop_back(); }, false},
      {"agent id of a tenant", [](auto& e, auto&) { e[5] = id("tnt", 'b'); }, false},
      {"target not canonical", [](auto& e, auto&) { e[8][5] = 'A'; }, false},
      {"tenant key zero", [&](auto& e, auto&) { e[3] = std::string(32, '\0'); }, false},
      {"agent key 33 bytes", [&](auto& e, auto&) { e[7] = key32 + "x"; }, false},
      {"wrong label", [](auto& e, auto&) { e[0] = "corvane:e2ee:grant-attestation:v2"; }, false},
      {"12 elements", [](auto& e, auto&) { e.pop_back(); }, false},
      {"14 elements", [](auto& e, auto&) { e.push_back(""); }, false},
      {"element over 128 bytes", [](auto& e, auto&) { e[9] = std::string(129, 'a'); }, false},
  };
  // Each case edits a copy of the elements and header, signs them again with the Tenant seed, and
  // expects every refusal to carry ErrInvalidAttestation. The expiry must be empty or canonical
  // milliseconds from 1 up to 253402300799999, the last millisecond of year 9999. A certificate
  // with 12 or 14 elements, or with any element over 128 bytes, is refused.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto e = base;
    std::uint32_t header = 3;
    tc.change(e, header);
    auto cert = rawCertificate(w, header, e);
    auto p = ParseGrantAttestation(cert);
    EXPECT_EQ(p.has_value(), tc.ok);
    if (!p) {
      EXPECT_TRUE(base::is(p.error(), ErrInvalidAttestation));
    }
  }
}

TEST(GrantAttestation, FramingCases) {
  GrantWorld w;
  const auto cert = w.certificate();
  std::vector<std::pair<const char*, Bytes>> cases = {
      {"byte between elements and signature",
       rawCertificate(w, 3, elementsOf(w.attestation()), Bytes{0})},
      {"trailing byte",
       [&] {
         auto c = cert;
         c.push_back(0);
         return c;
       }()},
      {"missing signature byte", Bytes(cert.begin(), cert.end() - 1)},
      {"format 2",
       [&] {
         auto c = cert;
         // Format byte 2 is the one rawAgentSignature writes for Agent signatures, so a
         // certificate must not use it.
         c[0] = 2;
         return c;
       }()},
      {"68 bytes", Bytes(68, 1)},
      {"over 1024 bytes",
       [&] {
         auto e = elementsOf(w.attestation());
         e.push_back(std::string(128, 'x'));  // too many elements, but first too long
         for (int i = 0; i < 8; ++i) e.push_back(std::string(100, 'x'));
         return rawCertificate(w, 3, e);
       }()},
  };
  // 68 bytes cannot hold the 5-byte header and the 64-byte signature around any transcript. The
  // extra-byte case shows that the signature must follow the last element directly.
  for (const auto& [name, c] : cases) {
    auto p = ParseGrantAttestation(c);
    EXPECT_FALSE(p) << name;
  }
  // Elements that would run into the last 64 bytes: the 13th element's
  // length is extended to cover the signature.
  Bytes reaching = cert;
  // Working back from the end: 64 signature bytes, the 32-byte delegated key, then its 4-byte
  // length. Setting the low length byte to 96 makes the key element take in the signature.
  const std::size_t keyLenAt = cert.size() - 64 - 32 - 4;
  reaching[keyLenAt + 3] = 32 + 64;
  EXPECT_FALSE(ParseGrantAttestation(reaching));
}

TEST(GrantAttestation, Verify) {
  GrantWorld w;
  const auto cert = w.certificate();
  const auto tenant = id("tnt", 'a');
  // Verification needs the Tenant signing key, the expected Tenant id and the key version that
  // signed. The fixture certificate is issued at version 3.
  EXPECT_TRUE(VerifyGrantAttestation(w.tenantSigningKey, cert, tenant, 3));
  struct Case {
    const char* name;
    Bytes key;
    Bytes cert;
    std::string tenant;
    std::uint32_t version;
  };
  Bytes badSig = cert;
  badSig.back() ^= 1;
  Bytes badBody = cert;
  badBody[20] ^= 1;  // inside the label: fails parse
  Bytes badKeyVersionByte = cert;
  badKeyVersionByte[4] = 4;  // header no longer matches element 3
  // Every failure here, whether a key size, a Tenant, a version, a signature or a parse problem,
  // is reported with the same error and message.
  const Case cases[] = {
      {"other key", testing::edPublic(seed(0x11)), cert, tenant, 3},
      {"31-byte key", Bytes(31, 1), cert, tenant, 3},
      {"other tenant", w.tenantSigningKey, cert, id("tnt", 'b'), 3},
      {"other version", w.tenantSigningKey, cert, tenant, 4},
      {"version 0", w.tenantSigningKey, cert, tenant, 0},
      {"signature byte", w.tenantSigningKey, badSig, tenant, 3},
      {"body byte", w.tenantSigningKey, badBody, tenant, 3},
      {"header version", w.tenantSigningKey, badKeyVersionByte, tenant, 4},
  };
  for (const auto& tc : cases) {
    auto r = VerifyGrantAttestation(tc.key, tc.cert, tc.tenant, tc.version);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_TRUE(base::is(r.error(), ErrInvalidAttestation)) << tc.name;
    EXPECT_EQ(r.error().message(), "e2ee: invalid Grant attestation");
  }
}

TEST(GrantAttestation, Covers) {
  GrantWorld w;
  auto a = w.attestation();
  auto other = w.ctx;
  other.IdentityID = id("idn", 'y');
  EXPECT_TRUE(a.covers(w.ctx));
  EXPECT_TRUE(a.covers(other));  // empty Identity: every Identity of the Target
  a.IdentityID = id("idn", 'i');
  EXPECT_TRUE(a.covers(w.ctx));
  EXPECT_FALSE(a.covers(other));
  auto otherTarget = w.ctx;
  otherTarget.TargetID = id("tgt", 'u');
  EXPECT_FALSE(a.covers(otherTarget));
  auto invalid = w.ctx;
  // A context with an empty AuthMethodID is not covered, even though its Target and Identity
  // match.
  invalid.AuthMethodID = "";
  EXPECT_FALSE(a.covers(invalid));
}

TEST(GrantAttestation, ValidWithoutRequiringTheDelegatedKey) {
  GrantWorld w;
  auto a = w.attestation();
  a.DelegatedSigningPublicKey.clear();
  // valid(true) demands the delegated key that a write Grant carries. valid(false) skips that
  // check but still rejects a negative expiry, and issuing refuses such an attestation as well.
  EXPECT_FALSE(a.valid(true));
  EXPECT_TRUE(a.valid(false));
  a.ExpiresAtMillis = -1;
  EXPECT_FALSE(a.valid(false));
  EXPECT_FALSE(IssueGrantAttestation(w.tenantSeed, a));
}

class GrantForWriteTest : public ::testing::Test {
 protected:
  GrantWorld w;
  Bytes cert = w.certificate();
  base::Result<GrantAttestation> check(std::int64_t now, const AgentWriteContext& ctx,
                                       std::string grant, std::string agent, Bytes agentKey) {
    // Fixes the Tenant key, the Tenant id and key version 3. Each call names the Grant, Agent,
    // Agent public key and context the write claims, plus the current time in milliseconds.
    return VerifyGrantForWrite(w.tenantSigningKey, cert, id("tnt", 'a'), 3, grant, agent, agentKey,
                               ctx, now);
  }
  base::Result<GrantAttestation> check(std::int64_t now) {
    return check(now, w.ctx, id("grant", 'g'), id("agt", 'b'), w.agentPublic);
  }
};

TEST_F(GrantForWriteTest, ExpiryIsExclusive) {
  const std::int64_t expiry = 1900000000000;
  // One millisecond before the expiry passes and the expiry itself fails. A zero or negative clock
  // is refused as well.
  EXPECT_TRUE(check(expiry - 1));
  EXPECT_FALSE(check(expiry));
  EXPECT_FALSE(check(expiry + 1));
  EXPECT_FALSE(check(0));
  EXPECT_FALSE(check(-5));
}

TEST_F(GrantForWriteTest, NoExpiryStillBoundsTheClock) {
  auto a = w.attestation();
  a.ExpiresAtMillis = 0;
  cert = w.certificate(a);
  // Without an expiry, the clock is still capped at the last millisecond of year 9999.
  EXPECT_TRUE(check(253402300799999));
  EXPECT_FALSE(check(253402300800000));
}

TEST_F(GrantForWriteTest, MustNameThisGrantAgentKeyAndPlace) {
  const std::int64_t now = 1800000000000;
  auto otherIdentityGrant = w.attestation();
  otherIdentityGrant.IdentityID = id("idn", 'y');
  struct Case {
    const char* name;
    base::Result<GrantAttestation> r;
  };
  auto otherTarget = w.ctx;
  otherTarget.TargetID = id("tgt", 'u');
  // Each case changes one claim from the accepted call at the end: the Grant id, Agent id, Agent
  // key or Target, a certificate for another Identity, or a read certificate.
  const Case cases[] = {
      {"grant", check(now, w.ctx, id("grant", 'h'), id("agt", 'b'), w.agentPublic)},
      {"agent", check(now, w.ctx, id("grant", 'g'), id("agt", 'c'), w.agentPublic)},
      {"agent key", check(now, w.ctx, id("grant", 'g'), id("agt", 'b'), testing::xPublic(seed(1)))},
      {"target", check(now, otherTarget, id("grant", 'g'), id("agt", 'b'), w.agentPublic)},
      {"identity",
       [&] {
         // The lambda runs while the array is built, so cert is restored to the default before the
         // next case and before the final check.
         cert = w.certificate(otherIdentityGrant);
         auto r = check(now);
         cert = w.certificate();
         return r;
       }()},
      {"read access",
       [&] {
         auto a = w.attestation();
         a.Access = "read";
         a.DelegatedSigningPublicKey.clear();
         cert = w.certificate(a);
         auto r = check(now);
         cert = w.certificate();
         return r;
       }()},
  };
  for (const auto& tc : cases) {
    ASSERT_FALSE(tc.r) << tc.name;
    EXPECT_TRUE(base::is(tc.r.error(), ErrInvalidAttestation)) << tc.name;
  }
  EXPECT_TRUE(check(now));
}

TEST_F(GrantForWriteTest, OpenAgentSigningSeed) {
  const std::int64_t now = 1800000000000;
  auto wrapSeed = [&](ByteView s, ByteView forCert) {
    // The seed is wrapped to the Agent key with info derived from one certificate, which ties the
    // wrapped seed to that exact certificate.
    return *Wrap(w.agentPublic, seedWrapInfo(forCert), s);
  };
  auto open = [&](ByteView wrap, std::int64_t at) {
    // Opening must verify the Grant for this write at the given time, unwrap the seed with the
    // Agent private key under this certificate's info, and find that the seed matches the
    // delegated key. The cases below break each of these in turn.
    return OpenAgentSigningSeed(w.agentPrivate, w.tenantSigningKey, cert, wrap, id("tnt", 'a'), 3,
                                id("grant", 'g'), id("agt", 'b'), w.ctx, at);
  };
  auto seedOut = open(wrapSeed(w.writerSeed, cert), now);
  ASSERT_TRUE(seedOut) << seedOut.error().message();
  EXPECT_TRUE(seedOut->equals(w.writerSeed));

  auto otherCert = w.certificate([&] {
    auto a = w.attestation();
    // One more millisecond of expiry changes the certificate bytes, and with them the wrap info,
    // while the Grant is otherwise the same.
    a.ExpiresAtMillis = 1900000000001;
    return a;
  }());
  struct Case {
    const char* name;
    base::Result<base::SecretBytes> r;
  };
  // Every failure, including a 31-byte Agent private key, comes back as ErrInvalidAttestation.
  const Case cases[] = {
      {"seed not the delegated key's", open(wrapSeed(seed(0x71), cert), now)},
      {"wrapped for another certificate", open(wrapSeed(w.writerSeed, otherCert), now)},
      {"expired", open(wrapSeed(w.writerSeed, cert), 1900000000000)},
      {"garbage wrap", open(Bytes(81, 1), now)},
      {"bad agent key",
       OpenAgentSigningSeed(Bytes(31), w.tenantSigningKey, cert, wrapSeed(w.writerSeed, cert),
                            id("tnt", 'a'), 3, id("grant", 'g'), id("agt", 'b'), w.ctx, now)},
  };
  for (const auto& tc : cases) {
    ASSERT_FALSE(tc.r) << tc.name;
    EXPECT_TRUE(base::is(tc.r.error(), ErrInvalidAttestation)) << tc.name;
  }
}

TEST(SigningSeed, MatchesOnlyTheDelegatedKey) {
  GrantWorld w;
  auto a = w.attestation();
  // Only the exact writer seed matches, not another seed or a 31-byte prefix, and only under a
  // write attestation.
  EXPECT_TRUE(signingSeedMatches(w.writerSeed, a));
  EXPECT_FALSE(signingSeedMatches(seed(0x71), a));
  EXPECT_FALSE(signingSeedMatches(ByteView(w.writerSeed).first(31), a));
  a.Access = "read";
  EXPECT_FALSE(signingSeedMatches(w.writerSeed, a));
}

TEST(AgentVersion, TranscriptLayout) {
  GrantWorld w;
  auto f = w.fields();
  Bytes cert = {1, 2, 3};
  auto certDigest = sha256(cert);
  // Element order: Tenant, Secret, version, type, issuer version, the literal 'write', the three
  // context ids, the SHA-256 of the certificate and the ciphertext digest. The fixture's version
  // is 7, and the issuer passed here is 9.
  EXPECT_EQ(AgentVersionTranscript(9, cert, f),
            bind("corvane:e2ee:agent-secret-version-signature:v1",
                 {f.TenantID, f.SecretID, "7", "password", "9", "write", f.Context.TargetID,
                  f.Context.IdentityID, f.Context.AuthMethodID, chars(view(certDigest)),
                  chars(f.CiphertextDigest)}));
}

TEST(AgentVersion, FieldsValidity) {
  GrantWorld w;
  EXPECT_TRUE(w.fields().valid());
  // These secret types may be signed. totp and empty types, version 0, a digest that is not 32
  // bytes, ids that are not canonical or have the wrong prefix, and a context without an Identity
  // are invalid.
  for (const char* t : {"api-key", "pgp-key", "ssh-key", "password", "passphrase"}) {
    auto f = w.fields();
    f.Type = t;
    EXPECT_TRUE(f.valid()) << t;
  }
  std::vector<std::pair<const char*, std::function<void(AgentVersionFields&)>>> bad = {
      {"totp", [](auto& f) { f.Type = "totp"; }},
      {"empty type", [](auto& f) { f.Type = ""; }},
      {"version 0", [](auto& f) { f.Version = 0; }},
      {"digest 31", [](auto& f) { f.CiphertextDigest.pop_back(); }},
      {"tenant", [](auto& f) { f.TenantID = "tnt_"; }},
      {"secret", [](auto& f) { f.SecretID = id("sek", 's'); }},
      {"context", [](auto& f) { f.Context.IdentityID = ""; }},
  };
  for (auto& [name, change] : bad) {
    auto f = w.fields();
    change(f);
    EXPECT_FALSE(f.valid()) << name;
  }
}

class AgentSignatureTest : public ::testing::Test {
 protected:
  GrantWorld w;
  Bytes cert = w.certificate();
  Bytes sign(const AgentVersionFields& f) {
    // On failure it records the test failure and returns an empty vector, so later checks fail
    // instead of crashing.
    auto s = SignAgentVersion(w.writerSeed, cert, f);
    EXPECT_TRUE(s.has_value());
    return s ? *s : Bytes{};
  }
};

TEST_F(AgentSignatureTest, LayoutParseAndVerify) {
  auto sig = sign(w.fields());
  // 6 header bytes, three context ids of 36, 36 and 35 bytes each with a 4-byte prefix, a 2-byte
  // certificate length, the certificate and a 64-byte signature.
  EXPECT_EQ(sig.size(), 6 + (4 + 36) + (4 + 36) + (4 + 35) + 2 + cert.size() + 64);
  // Format 2, a zero byte, then issuer version 3 as a big-endian u32.
  EXPECT_EQ(testing::hexOf(ByteView(sig).first(6)), "020000000003");
  auto p = ParseAgentSignature(sig);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->IssuerVersion, 3u);
  EXPECT_EQ(p->Context, w.ctx);
  EXPECT_EQ(p->Certificate, cert);
  EXPECT_EQ(p->Signature, Bytes(sig.end() - 64, sig.end()));
  // Verify takes only the Tenant key, the blob, the expected issuer version and the fields, and
  // reads the certificate from the blob itself.
  EXPECT_TRUE(VerifyAgentVersion(w.tenantSigningKey, sig, 3, w.fields()));
  // Reading does not check expiry: a later reader still accepts the version.
  auto expired = w.attestation();
  expired.ExpiresAtMillis = 1;
  cert = w.certificate(expired);
  EXPECT_TRUE(VerifyAgentVersion(w.tenantSigningKey, sign(w.fields()), 3, w.fields()));
}

TEST_F(AgentSignatureTest, SignRefusals) {
  struct Case {
    const char* name;
    Bytes seed;
    Bytes cert;
    AgentVersionFields f;
  };
  auto totp = w.fields();
  totp.Type = "totp";
  auto otherTenant = w.fields();
  otherTenant.TenantID = id("tnt", 'z');
  auto uncovered = w.fields();
  uncovered.Context.TargetID = id("tgt", 'u');
  auto readCert = [&] {
    auto a = w.attestation();
    a.Access = "read";
    a.DelegatedSigningPublicKey.clear();
    return w.certificate(a);
  }();
  const Case cases[] = {
      {"totp", w.writerSeed, cert, totp},
      {"other tenant", w.writerSeed, cert, otherTenant},
      {"context not covered", w.writerSeed, cert, uncovered},
      {"other seed", seed(0x71), cert, w.fields()},
      {"read grant", w.writerSeed, readCert, w.fields()},
      {"broken certificate", w.writerSeed, Bytes(cert.begin(), cert.end() - 1), w.fields()},
  };
  for (const auto& tc : cases) {
    // Signing refuses when the type is totp, the Tenant differs from the certificate, the context
    // is outside the Grant, the seed is not the delegated key, the Grant is read-only or the
    // certificate is truncated.
    auto r = SignAgentVersion(tc.seed, tc.cert, tc.f);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_TRUE(base::is(r.error(), ErrInvalidWriterSignature)) << tc.name;
    EXPECT_EQ(r.error().message(), "e2ee: invalid delegated writer signature");
  }
}

TEST_F(AgentSignatureTest, TotpNeverVerifies) {
  // Even a correctly made signature over a "totp" version is refused.
  auto f = w.fields();
  f.Type = "totp";
  // Built by hand with the right seed and transcript, so only the type rule can reject it.
  auto body = AgentVersionTranscript(3, cert, f);
  auto s = ed25519Sign(w.writerSeed, body);
  auto sig = rawAgentSignature(3, w.ctx, cert, *s);
  ASSERT_TRUE(ParseAgentSignature(sig));
  EXPECT_FALSE(VerifyAgentVersion(w.tenantSigningKey, sig, 3, f));
}

TEST_F(AgentSignatureTest, ParseRefusals) {
  const auto good = sign(w.fields());
  const auto s64 = Bytes(good.end() - 64, good.end());
  auto otherCtx = w.ctx;
  otherCtx.TargetID = id("tgt", 'u');
  auto readCert = [&] {
    auto a = w.attestation();
    a.Access = "read";
    a.DelegatedSigningPublicKey.clear();
    return w.certificate(a);
  }();
  // Each blob must fail parsing with ErrInvalidWriterSignature, and also fail VerifyAgentVersion
  // and ReadWriterSignature. The rules covered are: byte 1 zero, format 2, at most 2048 bytes in
  // all, an exact certificate length, and an issuer equal to the certificate's version. Also
  // covered are a context inside a write Grant, canonical ids of at most 128 bytes, a certificate
  // of at most 1024 bytes and a 64-byte signature.
  std::vector<std::pair<const char*, Bytes>> cases = {
      {"byte 1 not zero",
       [&] {
         auto s = good;
         s[1] = 1;
         return s;
       }()},
      {"format 1",
       [&] {
         auto s = good;
         s[0] = 1;
         return s;
       }()},
      {"2049 bytes",
       [&] {
         auto s = good;
         s.resize(2049, 0);
         return s;
       }()},
      {"71 bytes", Bytes(good.begin(), good.begin() + 71)},
      {"trailing byte",
       [&] {
         auto s = good;
         s.push_back(0);
         return s;
       }()},
      {"certificate length one short",
       rawAgentSignature(3, w.ctx, cert, s64, static_cast<std::uint16_t>(cert.size() - 1))},
      {"certificate length one long",
       rawAgentSignature(3, w.ctx, cert, s64, static_cast<std::uint16_t>(cert.size() + 1))},
      {"issuer differs from certificate", rawAgentSignature(4, w.ctx, cert, s64)},
      {"context outside the Grant", rawAgentSignature(3, otherCtx, cert, s64)},
      {"read certificate", rawAgentSignature(3, w.ctx, readCert, s64)},
      {"invalid context id",
       [&] {
         auto c = w.ctx;
         // The uppercase 'I' makes the id not canonical.
         c.IdentityID = id("idn", 'I');
         return rawAgentSignature(3, c, cert, s64);
       }()},
      {"context id over 128 bytes",
       [&] {
         auto c = w.ctx;
         c.TargetID = std::string(129, 'a');
         return rawAgentSignature(3, c, cert, s64);
       }()},
      {"certificate over 1024 bytes", rawAgentSignature(3, w.ctx, Bytes(1025, 1), s64)},
      {"signature 63 bytes", rawAgentSignature(3, w.ctx, cert, ByteView(s64).first(63))},
  };
  for (const auto& [name, s] : cases) {
    auto r = ParseAgentSignature(s);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(base::is(r.error(), ErrInvalidWriterSignature)) << name;
    EXPECT_FALSE(VerifyAgentVersion(w.tenantSigningKey, s, 3, w.fields())) << name;
    EXPECT_FALSE(ReadWriterSignature(s)) << name;
  }
}

TEST_F(AgentSignatureTest, VerifyRefusals) {
  const auto good = sign(w.fields());
  // Issuer 4 does not match the version 3 the signature was made under.
  EXPECT_FALSE(VerifyAgentVersion(w.tenantSigningKey, good, 4, w.fields()));
  EXPECT_FALSE(VerifyAgentVersion(testing::edPublic(seed(0x11)), good, 3, w.fields()));
  auto flipped = good;
  flipped.back() ^= 1;
  EXPECT_FALSE(VerifyAgentVersion(w.tenantSigningKey, flipped, 3, w.fields()));
  std::vector<std::pair<const char*, std::function<void(AgentVersionFields&)>>> changes = {
      {"tenant", [](auto& f) { f.TenantID = id("tnt", 'z'); }},
      {"secret", [](auto& f) { f.SecretID = id("sec", 'z'); }},
      {"version", [](auto& f) { f.Version = 8; }},
      {"type", [](auto& f) { f.Type = "api-key"; }},
      {"digest", [](auto& f) { f.CiphertextDigest[0] ^= 1; }},
      {"identity", [](auto& f) { f.Context.IdentityID = id("idn", 'y'); }},
      {"auth method", [](auto& f) { f.Context.AuthMethodID = id("am", 'y'); }},
  };
  // The signature covers every field, so changing any one of them after signing breaks it.
  for (auto& [name, change] : changes) {
    auto f = w.fields();
    change(f);
    EXPECT_FALSE(VerifyAgentVersion(w.tenantSigningKey, good, 3, f)) << name;
  }
  // A writer key the Tenant never certified: the Grant's own signature is fine
  // but the version is signed by another seed.
  auto body = AgentVersionTranscript(3, cert, w.fields());
  auto forged = rawAgentSignature(3, w.ctx, cert, *ed25519Sign(seed(0x71), body));
  EXPECT_FALSE(VerifyAgentVersion(w.tenantSigningKey, forged, 3, w.fields()));
}

}  // namespace
}  // namespace corv::e2ee
