/*
 * Checks each step of creating a Target under a Create capability. The Tenant signs a capability
 * certificate. The agent opens the capability seed wrapped to it under that certificate. IDs are
 * derived from the certificate digest and a nonce. A plan is encoded and validated, an execution
 * record names the plan by its digest, and two link checks tie the plan to the capability and the
 * record to the plan. Most tests start from CreationWorld values and compare against fixed bytes,
 * then change one thing per table row. Refusals must carry ErrInvalidCapability for certificates
 * and seeds and ErrInvalidManifest for IDs and plans.
 */
#include "e2ee/creation.h"

#include <gtest/gtest.h>

#include <functional>

#include "creation_fixtures.h"
#include "e2ee/builder.h"
#include "e2ee/cursor.h"
#include "e2ee/errors.h"
#include "e2ee/transcript.h"
#include "e2ee/wrap.h"

namespace corv::e2ee {
namespace {

using testing::CreationWorld;
using testing::hex;
using testing::hexOf;
using testing::id;
using testing::seed;

// The issued certificate must equal these bytes exactly. Any change to the capability values in
// CreationWorld, or to the encoding, changes them.
constexpr std::string_view kCertificateHex =
    "040000000300000021636f7276616e653a653265653a6372656174652d6361706162696c6974793a7631000000"
    "24746e745f616161616161616161616161616161616161616161616161616161616161616100000001330000"
    "002034e42d4af5ef94a07a3a84201b889d4cd1a743cb27b11b6a10438a8feb8e5847000000246361705f6363"
    "636363636363636363636363636363636363636363636363636363636363000000246167745f626262626262"
    "6262626262626262626262626262626262626262626262626262000000013100000020392d174a38b3b1beafaf"
    "1fe824870841c5fa531bc6eafdb6402c124664488c1c00000004667265650000000d31393030303030303030"
    "30303000000020d2eb993b63143528e70dcdc7eb9ca21010dd769be95250c2c5babfad15d458e23281ff9bcb"
    "7732e31e1c4a9dbe63c286e79791d4b7c6d3425eb2063581705ba0c1af71b71932f8ae074a5b006a20a2c48b"
    "fe6b5c13498566272cf57e7a6a8d03";

// This is the execution record that CreationWorld::execution builds for the fixture plan. The
// withCount offsets in CreateExecution.Refusals depend on its layout.
constexpr std::string_view kExecutionHex =
    "00000020636f7276616e653a653265653a6372656174652d657865637574696f6e3a763100000020d981e81f"
    "3e81a8bc2f57d4b779c2ff8dec6cf771c9a4a657312c646d7a429f860000000132000000247365635f767a37"
    "3679646332793361666d37707632707a337a77787961657a786d72756a00000020da3abff079a00a925d1b76"
    "84dd9a7cdb50d4e5cecf611c27e50c1848c17c59db000000247365635f646c736369776d687668346d33656d"
    "6563376d72727473723666376b35646f6b00000000";

// A certificate written element by element and signed by the Tenant, so
// malformed ones still carry a good signature.
Bytes rawCapability(const CreationWorld& w, std::uint32_t headerVersion,
                    const std::vector<std::string>& elements, std::uint8_t format = 0x04) {
  // The first element is the label and the rest are bound after it. elements.at(0) throws on an
  // empty list. The Tenant seed signs the transcript, so a parse refusal comes from the content
  // and not from the signature.
  std::vector<std::string_view> rest;
  for (std::size_t i = 1; i < elements.size(); ++i) rest.push_back(elements[i]);
  Bytes transcript = e2ee::bind(elements.at(0), rest);
  auto sig = ed25519Sign(w.tenantSeed, transcript);
  LpBuilder cert;
  // The layout is one format byte (0x04 unless a case overrides it), the header version, the
  // transcript, then the signature. FramingAndSize relies on the signature being the last 64
  // bytes.
  cert.u8(format).u32(headerVersion).bytes(transcript).bytes(*sig);
  return cert.finish().value();
}

// The element list is the label, then the consent fields, then the raw delegated key: 11 elements.
// Tests index it as 1 tenant ID, 2 tenant key version, 4 capability ID, 6 agent key version, 7
// agent key, 8 mode, 9 expiry and 10 delegated key.
std::vector<std::string> elementsOf(const CreateCapability& c) {
  std::vector<std::string> e{std::string(label::kCreateCapability)};
  for (auto& f : c.consentFields()) e.push_back(f);
  e.emplace_back(chars(c.DelegatedSigningPublicKey));
  return e;
}

// This binds without validating, so malformed field lists reach the parser. rawPlan(p.fields())
// must equal EncodeCreatePlan(p), which makes the encoding exactly the label bound to fields().
Bytes rawPlan(const std::vector<std::string>& fields) {
  std::vector<std::string_view> v(fields.begin(), fields.end());
  return e2ee::bind(label::kCreatePlan, v);
}

// Round trip: the issued bytes match the known answer, every parsed field equals its source, and
// the certificate verifies under the Tenant key, tenant ID and version 3.
TEST(CreateCapability, KnownAnswerAndRoundTrip) {
  CreationWorld w;
  const auto c = w.capability();
  const auto cert = w.certificate(c);
  EXPECT_EQ(hexOf(cert), kCertificateHex);
  auto p = ParseCreateCapability(cert);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->TenantID, c.TenantID);
  EXPECT_EQ(p->TenantKeyVersion, 3u);
  EXPECT_EQ(p->TenantPublicKey, c.TenantPublicKey);
  EXPECT_EQ(p->CapabilityID, c.CapabilityID);
  EXPECT_EQ(p->AgentID, c.AgentID);
  EXPECT_EQ(p->AgentKeyVersion, 1u);
  EXPECT_EQ(p->AgentPublicKey, c.AgentPublicKey);
  EXPECT_EQ(p->Mode, "free");
  EXPECT_EQ(p->ExpiresAtMillis, 1900000000000);
  EXPECT_EQ(p->DelegatedSigningPublicKey, c.DelegatedSigningPublicKey);
  EXPECT_TRUE(VerifyCreateCapability(w.tenantSigningKey, cert, w.tenantID, 3));
}

TEST(CreateCapability, ParseRefusals) {
  CreationWorld w;
  const auto good = elementsOf(w.capability());
  struct Case {
    const char* name;
    std::function<void(std::vector<std::string>&, std::uint32_t&, std::uint8_t&)> change;
    bool ok;
  };
  // Each row changes one element and the certificate is re-signed. The expiry 253402300799999
  // (last millisecond of year 9999) is accepted and one more is refused. Absent expiry is written
  // as "" and accepted, while "0" is refused. An element of 129 bytes is refused; 128 is the
  // limit.
  const Case cases[] = {
      {"as issued", [](auto&, auto&, auto&) {}, true},
      {"grant attestation format byte", [](auto&, auto&, auto& f) { f = 0x01; }, false},
      {"header version differs", [](auto&, auto& v, auto&) { v = 4; }, false},
      {"version with leading zero", [](auto& e, auto&, auto&) { e[2] = "03"; }, false},
      {"agent key version 2", [](auto& e, auto&, auto&) { e[6] = "2"; }, false},
      {"mode other", [](auto& e, auto&, auto&) { e[8] = "open"; }, false},
      {"mode supervised", [](auto& e, auto&, auto&) { e[8] = "supervised"; }, true},
      {"expiry at the last millisecond", [](auto& e, auto&, auto&) { e[9] = "253402300799999"; },
       true},
      {"expiry past year 9999", [](auto& e, auto&, auto&) { e[9] = "253402300800000"; }, false},
      {"expiry written as 0", [](auto& e, auto&, auto&) { e[9] = "0"; }, false},
      {"no expiry", [](auto& e, auto&, auto&) { e[9] = ""; }, true},
      {"no delegated key", [](auto& e, auto&, auto&) { e[10] = ""; }, false},
      {"zero delegated key", [](auto& e, auto&, auto&) { e[10] = std::string(32, '\0'); }, false},
      {"zero agent key", [](auto& e, auto&, auto&) { e[7] = std::string(32, '\0'); }, false},
      {"other label", [](auto& e, auto&, auto&) { e[0] = std::string(label::kGrantAttestation); },
       false},
      {"cap id not canonical", [](auto& e, auto&, auto&) { e[4] = id("cap", 'C'); }, false},
      {"twelve elements", [](auto& e, auto&, auto&) { e.emplace_back(); }, false},
      {"ten elements", [](auto& e, auto&, auto&) { e.pop_back(); }, false},
      {"element over 128 bytes", [](auto& e, auto&, auto&) { e[8] = std::string(129, 'f'); },
       false},
  };
  // Each row starts from the good elements, header version 3 and format 0x04.
  for (const auto& c : cases) {
    auto e = good;
    std::uint32_t version = 3;
    std::uint8_t format = 0x04;
    c.change(e, version, format);
    const auto cert = rawCapability(w, version, e, format);
    EXPECT_EQ(ParseCreateCapability(cert).has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_TRUE(base::is(ParseCreateCapability(cert).error(), ErrInvalidCapability)) << c.name;
    }
  }
}

TEST(CreateCapability, FramingAndSize) {
  CreationWorld w;
  const auto cert = w.certificate();
  Bytes longer = cert;
  // The inserted byte lands just before the 64-byte signature, so the transcript framing no longer
  // ends where the signature starts.
  longer.insert(longer.end() - 64, 0x00);  // a stray byte before the signature
  EXPECT_FALSE(ParseCreateCapability(longer));
  // Refused: a certificate cut by one byte, one cut to 68 bytes, and an empty input.
  EXPECT_FALSE(ParseCreateCapability(ByteView(cert).first(cert.size() - 1)));
  EXPECT_FALSE(ParseCreateCapability(ByteView(cert).first(68)));
  EXPECT_FALSE(ParseCreateCapability({}));
  // Eleven elements of up to 128 bytes fit in no more than 512 bytes with the
  // signature: a certificate padded past that is refused as a whole.
  auto e = elementsOf(w.capability());
  e[8] = std::string(128, 'f');
  // An empty expiry is valid, so the only fault left is the total size. The three 128-byte
  // elements each respect the per-element limit.
  e[9] = "";
  e[1] = std::string(128, 't');
  e[4] = std::string(128, 'c');
  EXPECT_GT(rawCapability(w, 3, e).size(), kMaxCapabilitySize);
  EXPECT_FALSE(ParseCreateCapability(rawCapability(w, 3, e)));
}

// valid(bool) states whether a delegated key must be present. With the key only valid(true) holds;
// without it only valid(false) holds.
TEST(CreateCapability, DelegatedKeyRequiredOrAbsent) {
  CreationWorld w;
  auto c = w.capability();
  EXPECT_TRUE(c.valid(true));
  EXPECT_FALSE(c.valid(false));
  c.DelegatedSigningPublicKey.clear();
  EXPECT_FALSE(c.valid(true));
  EXPECT_TRUE(c.valid(false));
  // Without a delegated key there is nothing to issue.
  EXPECT_FALSE(IssueCreateCapability(w.tenantSeed, c));
}

// The low bit of each byte is flipped in turn: format, header, transcript and signature. Every
// variant must fail with ErrInvalidCapability.
TEST(CreateCapability, VerifyRefusesEveryChangedByte) {
  CreationWorld w;
  const auto cert = w.certificate();
  ASSERT_TRUE(VerifyCreateCapability(w.tenantSigningKey, cert, w.tenantID, 3));
  for (std::size_t i = 0; i < cert.size(); ++i) {
    Bytes bad = cert;
    bad[i] ^= 0x01;
    auto r = VerifyCreateCapability(w.tenantSigningKey, bad, w.tenantID, 3);
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_TRUE(base::is(r.error(), ErrInvalidCapability));
  }
}

// Verification is refused for another signing key, another tenant ID, header versions 4 and 0, and
// a signing key cut to 31 bytes.
TEST(CreateCapability, VerifyNeedsThePinnedKeyTenantAndVersion) {
  CreationWorld w;
  const auto cert = w.certificate();
  EXPECT_FALSE(VerifyCreateCapability(testing::edPublic(seed(0x11)), cert, w.tenantID, 3));
  EXPECT_FALSE(VerifyCreateCapability(w.tenantSigningKey, cert, id("tnt", 'z'), 3));
  EXPECT_FALSE(VerifyCreateCapability(w.tenantSigningKey, cert, w.tenantID, 4));
  EXPECT_FALSE(VerifyCreateCapability(w.tenantSigningKey, cert, w.tenantID, 0));
  EXPECT_FALSE(VerifyCreateCapability(ByteView(w.tenantSigningKey).first(31), cert, w.tenantID, 3));
}

// The members initialize in order. cert uses w, and wrap seals capabilitySeed to the agent public
// key with info bound to cert. now is 1700000000000, before the capability expiry 1900000000000.
class CapabilitySeedTest : public ::testing::Test {
 protected:
  CreationWorld w;
  Bytes cert = w.certificate();
  Bytes wrap = Wrap(w.agentPublic, capabilitySeedWrapInfo(cert), w.capabilitySeed).value();
  std::int64_t now = 1700000000000;

  // The Tenant signing key, tenant ID and version 3 are fixed. The second overload changes only
  // the clock.
  base::Result<base::SecretBytes> open(ByteView c, ByteView blob, std::string_view capID,
                                       std::string_view agentID, std::int64_t at,
                                       ByteView agentKey) {
    return OpenCreateCapabilitySeed(agentKey, w.tenantSigningKey, c, blob, w.tenantID, 3, capID,
                                    agentID, at);
  }
  base::Result<base::SecretBytes> open(std::int64_t at) {
    return open(cert, wrap, w.capabilityID, w.agentID, at, w.agentPrivate);
  }
};

TEST_F(CapabilitySeedTest, OpensUnderItsCertificate) {
  auto s = open(now);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->equals(w.capabilitySeed));
}

TEST_F(CapabilitySeedTest, Refusals) {
  // A seed wrapped under another certificate's binding.
  auto other = w.capability();
  // ExpiresAtMillis 0 issues a certificate with no expiry. Its bytes and wrap info differ from
  // cert, which the last case below uses.
  other.ExpiresAtMillis = 0;
  const auto otherCert = w.certificate(other);
  const auto foreignWrap =
      Wrap(w.agentPublic, capabilitySeedWrapInfo(otherCert), w.capabilitySeed).value();
  // The right binding around a seed that is not the delegated one.
  const auto wrongSeed = Wrap(w.agentPublic, capabilitySeedWrapInfo(cert), seed(0x91)).value();
  const auto otherAgent = seed(0x51);
  struct Case {
    const char* name;
    base::Result<base::SecretBytes> got;
  };
  // Expiry is exclusive: 1900000000000 is refused while one millisecond earlier opens. A clock at
  // 0 or past year 9999 is refused. A wrap whose binding is correct but whose seed does not give
  // the delegated key is also refused.
  Case cases[] = {
      {"other capability id", open(cert, wrap, id("cap", 'd'), w.agentID, now, w.agentPrivate)},
      {"other agent id", open(cert, wrap, w.capabilityID, id("agt", 'x'), now, w.agentPrivate)},
      {"other agent key", open(cert, wrap, w.capabilityID, w.agentID, now, otherAgent)},
      {"at the expiry millisecond", open(1900000000000)},
      {"clock at zero", open(0)},
      {"clock past year 9999", open(253402300800000)},
      {"wrap of another certificate",
       open(cert, foreignWrap, w.capabilityID, w.agentID, now, w.agentPrivate)},
      {"seed that is not delegated",
       open(cert, wrongSeed, w.capabilityID, w.agentID, now, w.agentPrivate)},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_TRUE(base::is(c.got.error(), ErrInvalidCapability)) << c.name;
  }
  EXPECT_TRUE(open(1900000000000 - 1));
  // A capability without expiry opens at any valid time.
  const auto forever = Wrap(w.agentPublic, capabilitySeedWrapInfo(otherCert), w.capabilitySeed);
  EXPECT_TRUE(
      open(otherCert, *forever, w.capabilityID, w.agentID, 253402300799999, w.agentPrivate));
}

// IDs derived from the fixed certificate bytes must match these strings exactly.
TEST(DeriveCreatedID, KnownAnswers) {
  CreationWorld w;
  const auto cert = hex(kCertificateHex);
  EXPECT_EQ(w.derive(cert, "tgt", 0), "tgt_lkigdqo6cyrhmqcyovenabkfy3gfhxtq");
  EXPECT_EQ(w.derive(cert, "grant", 0), "grant_ltxbekwck4nzp7qqbju7n4ud4xc2ujsw");
  EXPECT_EQ(w.derive(cert, "idn", 0), "idn_xuhxvomkewba5qs7gv6zmnwuao2wp3hi");
  EXPECT_EQ(w.derive(cert, "am", 0), "am_hes252w4ibiyofnyrlap25pad2v7zbia");
  EXPECT_EQ(w.derive(cert, "sec", 0), "sec_vz76ydc2y3afm7pv2pz3zwxyaezxmruj");
  EXPECT_EQ(w.derive(cert, "sec", 1), "sec_dlsciwmhvh4m3emec7mrrtsr6f7k5dok");
  // Index 255 is the highest accepted (Refusals shows 256 failing), and the result must still be
  // canonical for its kind.
  for (auto kind : {"tgt", "grant", "idn", "am", "sec"}) {
    EXPECT_TRUE(canonicalID(w.derive(cert, kind, 255), kind)) << kind;
  }
}

// Refused: an all-zero or 31-byte nonce, an index outside 0..255, the kinds agt and cap, a 31-byte
// certificate digest, and non-canonical tenant or capability IDs. Each failure must be
// ErrInvalidManifest.
TEST(DeriveCreatedID, Refusals) {
  CreationWorld w;
  const auto digest = sha256(w.certificate());
  const Bytes zero(32, 0);
  struct Case {
    const char* name;
    base::Result<std::string> got;
  };
  Case cases[] = {
      {"all-zero nonce", DeriveCreatedID(w.tenantID, w.capabilityID, view(digest), "tgt", zero, 0)},
      {"short nonce", DeriveCreatedID(w.tenantID, w.capabilityID, view(digest), "tgt",
                                      ByteView(w.nonce).first(31), 0)},
      {"index 256", DeriveCreatedID(w.tenantID, w.capabilityID, view(digest), "sec", w.nonce, 256)},
      {"index -1", DeriveCreatedID(w.tenantID, w.capabilityID, view(digest), "sec", w.nonce, -1)},
      {"kind agt", DeriveCreatedID(w.tenantID, w.capabilityID, view(digest), "agt", w.nonce, 0)},
      {"kind cap", DeriveCreatedID(w.tenantID, w.capabilityID, view(digest), "cap", w.nonce, 0)},
      {"short digest",
       DeriveCreatedID(w.tenantID, w.capabilityID, view(digest).first(31), "tgt", w.nonce, 0)},
      {"tenant not canonical",
       DeriveCreatedID(id("tnt", '1'), w.capabilityID, view(digest), "tgt", w.nonce, 0)},
      {"capability not canonical",
       DeriveCreatedID(w.tenantID, id("cop", 'c'), view(digest), "tgt", w.nonce, 0)},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_TRUE(base::is(c.got.error(), ErrInvalidManifest)) << c.name;
  }
}

// A name must be non-empty valid UTF-8 in NFC, with no leading or trailing space, no tab, and none
// of U+202E, U+FEFF or U+00AD. The joiners U+200D and U+200C are allowed. Length is counted in
// UTF-16 units up to 200: 200 ASCII letters pass and 201 fail.
TEST(CreateName, Rule) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"Example Mail", true},
      {"x", true},
      {"", false},
      {"trailing ", false},
      {" leading", false},
      {"tab\there", false},
      {"right\u202eleft", false},
      {"no\ufeffbreak", false},
      {"soft\u00adhyphen", false},
      {"joined\u200dname", true},
      {"non\u200cjoiner", true},
      {"e\u0301", false},  // not in NFC
      {"\u00e9", true},
      {"bad\xffutf8", false},
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false},
      // 100 characters beyond U+FFFF are 200 UTF-16 units; one more is too many.
      {[] {
         std::string s;
         for (int i = 0; i < 100; ++i) s += "\U0001F600";
         return s;
       }(),
       true},
      {[] {
         std::string s = "a";
         for (int i = 0; i < 100; ++i) s += "\U0001F600";
         return s;
       }(),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(createName(c.name), c.ok) << c.name;
}

// The plan encodes to 627 bytes with a fixed SHA-256. Parsing and re-encoding must give identical
// bytes, so the encoding is canonical.
TEST(CreatePlan, KnownAnswerAndRoundTrip) {
  CreationWorld w;
  const auto cert = w.certificate();
  const auto p = w.plan(cert);
  ASSERT_TRUE(p.valid());
  const auto encoded = w.encode(p);
  EXPECT_EQ(encoded.size(), 627u);
  EXPECT_EQ(hexOf(view(sha256(encoded))),
            "d981e81f3e81a8bc2f57d4b779c2ff8dec6cf771c9a4a657312c646d7a429f86");
  auto back = ParseCreatePlan(encoded);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, p);
  EXPECT_EQ(w.encode(*back), encoded);
}

TEST(CreatePlan, Validity) {
  CreationWorld w;
  const auto cert = w.certificate();
  struct Case {
    const char* name;
    std::function<void(CreatePlan&)> change;
    bool ok;
  };
  // Matchers must be strictly ascending, lower case, non-empty, at most 262 bytes each and at most
  // 16 in number, and an empty list is allowed. The env name starts with a letter or underscore,
  // has no dash and is at most 128 characters, or is empty. IDs must be the derived ones under the
  // plan's nonce.
  const Case cases[] = {
      {"as built", [](CreatePlan&) {}, true},
      {"matchers descending", [](CreatePlan& p) { std::swap(p.Matchers[0], p.Matchers[1]); },
       false},
      {"matchers equal", [](CreatePlan& p) { p.Matchers[1] = p.Matchers[0]; }, false},
      {"matcher upper case", [](CreatePlan& p) { p.Matchers[0] = "Imap.example.com"; }, false},
      {"matcher of 262 bytes", [](CreatePlan& p) { p.Matchers = {std::string(262, 'a')}; }, true},
      {"matcher of 263 bytes", [](CreatePlan& p) { p.Matchers = {std::string(263, 'a')}; }, false},
      {"matcher with port and wildcard", [](CreatePlan& p) { p.Matchers = {"*.example.com:993"}; },
       true},
      {"empty matcher", [](CreatePlan& p) { p.Matchers = {""}; }, false},
      {"no matchers", [](CreatePlan& p) { p.Matchers.clear(); }, true},
      {"17 matchers",
       [](CreatePlan& p) {
         p.Matchers.clear();
         for (char c = 'a'; c < 'a' + 17; ++c) p.Matchers.emplace_back(1, c);
       },
       false},
      {"16 matchers",
       [](CreatePlan& p) {
         p.Matchers.clear();
         for (char c = 'a'; c < 'a' + 16; ++c) p.Matchers.emplace_back(1, c);
       },
       true},
      {"env name starts with a digit", [](CreatePlan& p) { p.EnvName = "1PASS"; }, false},
      {"env name of 128 letters", [](CreatePlan& p) { p.EnvName = std::string(128, 'A'); }, true},
      {"env name of 129 letters", [](CreatePlan& p) { p.EnvName = std::string(129, 'A'); }, false},
      {"env name with a dash", [](CreatePlan& p) { p.EnvName = "MAIL-PASS"; }, false},
      {"env name from underscore", [](CreatePlan& p) { p.EnvName = "_x9"; }, true},
      {"no env name", [](CreatePlan& p) { p.EnvName.clear(); }, true},
      {"totp before password", [](CreatePlan& p) { std::swap(p.Secrets[0], p.Secrets[1]); }, false},
      {"types swapped with ids kept",
       [](CreatePlan& p) { std::swap(p.Secrets[0].Type, p.Secrets[1].Type); }, false},
      {"secret ids swapped",
       [](CreatePlan& p) { std::swap(p.Secrets[0].SecretID, p.Secrets[1].SecretID); }, false},
      {"one secret missing", [](CreatePlan& p) { p.Secrets.pop_back(); }, false},
      {"empty password", [](CreatePlan& p) { p.Secrets[0].Empty = true; }, false},
      {"secret expiry past year 9999",
       [](CreatePlan& p) { p.Secrets[0].ExpiresAtMillis = 253402300800000; }, false},
      {"negative secret expiry", [](CreatePlan& p) { p.Secrets[0].ExpiresAtMillis = -1; }, false},
      {"unknown auth method type", [](CreatePlan& p) { p.AuthMethodType = "totp"; }, false},
      {"read access", [](CreatePlan& p) { p.GrantAccess = "read"; }, false},
      {"supervised access", [](CreatePlan& p) { p.GrantAccess = "supervised-write"; }, true},
      {"grant expiry negative", [](CreatePlan& p) { p.GrantExpiresAtMillis = -1; }, false},
      {"target id not derived", [](CreatePlan& p) { p.TargetID = id("tgt", 't'); }, false},
      {"grant id of another kind", [](CreatePlan& p) { p.GrantID = p.IdentityID; }, false},
      {"other nonce", [](CreatePlan& p) { p.Nonce = seed(0xA1); }, false},
      {"target name with trailing space", [](CreatePlan& p) { p.TargetName = "Mail "; }, false},
      {"identity name empty", [](CreatePlan& p) { p.IdentityName.clear(); }, false},
  };
  // valid() and EncodeCreatePlan must agree on every row, so the encoder refuses exactly the plans
  // that valid() refuses.
  for (const auto& c : cases) {
    auto p = w.plan(cert);
    c.change(p);
    EXPECT_EQ(p.valid(), c.ok) << c.name;
    EXPECT_EQ(EncodeCreatePlan(p).has_value(), c.ok) << c.name;
  }
}

// Plans of the key types: the passphrase comes first, may be empty, and
// carries no approval flag.
TEST(CreatePlan, PassphraseRules) {
  CreationWorld w;
  const auto cert = w.certificate();
  auto p = w.plan(cert);
  // The key type puts the passphrase first with Empty true and approval false. The key secret
  // carries expiry 1850000000000 and needs approval.
  p.AuthMethodType = "ssh-key";
  p.Secrets = {{w.derive(cert, "sec", 0), "passphrase", true, 0, false},
               {w.derive(cert, "sec", 1), "ssh-key", false, 1850000000000, true}};
  ASSERT_TRUE(p.valid());
  const auto encoded = w.encode(p);
  auto back = ParseCreatePlan(encoded);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
  // The passphrase's approval element is empty; the key's is "1".
  auto f = p.fields();
  // Secret 0 fills elements 18 to 23, with its approval flag at 23 = f.size() - 7. The key's
  // approval flag is the last element.
  EXPECT_EQ(f[f.size() - 7], "");
  EXPECT_EQ(f.back(), "1");

  auto approving = p;
  approving.Secrets[0].ApprovalRequired = true;
  EXPECT_FALSE(approving.valid());
  auto emptyKey = p;
  emptyKey.Secrets[1].Empty = true;
  EXPECT_FALSE(emptyKey.valid());
  auto pgp = p;
  pgp.AuthMethodType = "pgp-key";
  pgp.Secrets[1].Type = "pgp-key";
  EXPECT_TRUE(pgp.valid());
  auto apiKey = p;
  apiKey.AuthMethodType = "api-key";
  apiKey.Secrets = {{w.derive(cert, "sec", 0), "api-key", false, 0, false}};
  EXPECT_TRUE(apiKey.valid());
}

TEST(CreatePlan, ParseRefusesNonCanonicalEncodings) {
  CreationWorld w;
  const auto cert = w.certificate();
  const auto p = w.plan(cert);
  const auto good = p.fields();
  ASSERT_EQ(rawPlan(good), w.encode(p));
  // Index of each element in fields(): matcher count at 9, secret count at 17.
  struct Case {
    const char* name;
    std::function<void(std::vector<std::string>&)> change;
  };
  // Counts must be canonical decimal and equal the real count: "1" with two matchers is refused.
  // Secret version must be exactly "1" and flags may not be blank or "2". An absent expiry is not
  // written as "0", and a leading plus sign is refused.
  const Case cases[] = {
      {"matcher count with a leading zero", [](auto& f) { f[9] = "02"; }},
      {"matcher count too low", [](auto& f) { f[9] = "1"; }},
      {"secret version 2", [](auto& f) { f[20] = "2"; }},
      {"secret version 01", [](auto& f) { f[20] = "01"; }},
      {"empty flag blank", [](auto& f) { f[21] = ""; }},
      {"approval flag blank for a password", [](auto& f) { f[23] = ""; }},
      {"approval flag 2", [](auto& f) { f[23] = "2"; }},
      {"secret expiry written as 0", [](auto& f) { f[22] = "0"; }},
      {"grant expiry with a plus sign", [](auto& f) { f[6] = "+1800000000000"; }},
      {"secret count 02", [](auto& f) { f[17] = "02"; }},
      {"secret count 3", [](auto& f) { f[17] = "3"; }},
      {"a trailing element", [](auto& f) { f.emplace_back(); }},
      {"last element missing", [](auto& f) { f.pop_back(); }},
  };
  for (const auto& c : cases) {
    auto f = good;
    c.change(f);
    auto r = ParseCreatePlan(rawPlan(f));
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(base::is(r.error(), ErrInvalidManifest)) << c.name;
  }
  auto trailing = w.encode(p);
  trailing.push_back(0);
  EXPECT_FALSE(ParseCreatePlan(trailing));
  EXPECT_FALSE(ParseCreatePlan({}));
  // A transcript bound under the execution label, even with no fields, is not a plan.
  Bytes wrongLabel = e2ee::bind(label::kCreateExecution, {});
  EXPECT_FALSE(ParseCreatePlan(wrongLabel));
}

TEST(CreatePlan, SizeBound) {
  CreationWorld w;
  const auto cert = w.certificate();
  auto p = w.plan(cert);
  p.Matchers.clear();
  // Each matcher is 261 'x' plus a distinct final letter: 262 bytes, the maximum, and still
  // strictly ascending.
  for (char c = 'a'; c < 'a' + 16; ++c) p.Matchers.push_back(std::string(261, 'x') + c);
  // The largest plan the rules allow: sixteen 262-byte matchers and two
  // names of 100 four-byte characters (200 UTF-16 units).
  std::string longName;
  for (int i = 0; i < 100; ++i) longName += "\U0001F600";
  p.TargetName = longName;
  p.IdentityName = longName;
  auto encoded = EncodeCreatePlan(p);
  ASSERT_TRUE(encoded);
  EXPECT_LE(encoded->size(), kMaxCreatePlanSize);
  Bytes over = *encoded;
  // The accepted encoding is zero-padded to one byte past the bound, and the parser must refuse
  // it.
  over.resize(kMaxCreatePlanSize + 1, 0);
  EXPECT_FALSE(ParseCreatePlan(over));
}

// Every single-byte change of an encoded plan is refused by the parser or
// yields another plan, which the execution record no longer names.
TEST(CreatePlan, EveryChangedByteBreaksTheChain) {
  CreationWorld w;
  const auto cert = w.certificate();
  const auto p = w.plan(cert);
  const auto encoded = w.encode(p);
  const auto exec = ParseCreateExecution(w.execution(encoded, p)).value();
  ASSERT_TRUE(linkExecution(encoded, p, exec));
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    Bytes bad = encoded;
    bad[i] ^= 0x01;
    auto q = ParseCreatePlan(bad);
    // A byte change that still parses gives a plan with a different encoding, so its digest
    // differs from the one in exec and the link fails.
    if (q) {
      EXPECT_NE(*q, p) << "byte " << i;
      EXPECT_FALSE(linkExecution(bad, *q, exec)) << "byte " << i;
    }
  }
}

TEST(CreateExecution, KnownAnswerAndRoundTrip) {
  CreationWorld w;
  const auto cert = w.certificate();
  const auto p = w.plan(cert);
  const auto encoded = w.encode(p);
  const auto exec = w.execution(encoded, p);
  EXPECT_EQ(hexOf(exec), kExecutionHex);
  auto e = ParseCreateExecution(exec);
  ASSERT_TRUE(e) << e.error().message();
  // The record holds the SHA-256 of the encoded plan. The password entry carries passwordDigest
  // and the totp entry an empty digest.
  const auto planDigest = sha256(encoded);
  EXPECT_EQ(e->PlanDigest, Bytes(planDigest.begin(), planDigest.end()));
  ASSERT_EQ(e->Secrets.size(), 2u);
  EXPECT_EQ(e->Secrets[0].SecretID, p.Secrets[0].SecretID);
  EXPECT_EQ(e->Secrets[0].CiphertextDigest, CreationWorld::passwordDigest());
  EXPECT_TRUE(e->Secrets[1].CiphertextDigest.empty());
  EXPECT_TRUE(linkExecution(encoded, p, *e));
}

TEST(CreateExecution, Refusals) {
  const auto digest = sha256(bytesOf("plan"));
  const Bytes d32(32, 7);
  struct Case {
    const char* name;
    Bytes planDigest;
    std::vector<CreatedCiphertext> secrets;
    bool ok;
  };
  // Accepted: one or two secrets, each with a 32-byte ciphertext digest or none. Refused: zero or
  // three secrets, a repeated ID, a non-sec ID, a 31-byte ciphertext digest, or a 31-byte plan
  // digest.
  const Case cases[] = {
      {"one secret", Bytes(digest.begin(), digest.end()), {{id("sec", 's'), d32}}, true},
      {"one without digest", Bytes(digest.begin(), digest.end()), {{id("sec", 's'), {}}}, true},
      {"no secrets", Bytes(digest.begin(), digest.end()), {}, false},
      {"three secrets",
       Bytes(digest.begin(), digest.end()),
       {{id("sec", 's'), d32}, {id("sec", 't'), d32}, {id("sec", 'u'), d32}},
       false},
      {"same id twice",
       Bytes(digest.begin(), digest.end()),
       {{id("sec", 's'), d32}, {id("sec", 's'), {}}},
       false},
      {"id of another kind", Bytes(digest.begin(), digest.end()), {{id("am", 's'), d32}}, false},
      {"31-byte digest",
       Bytes(digest.begin(), digest.end()),
       {{id("sec", 's'), Bytes(31, 7)}},
       false},
      {"short plan digest", Bytes(31, 1), {{id("sec", 's'), d32}}, false},
  };
  for (const auto& c : cases) {
    auto enc = EncodeCreateExecution(c.planDigest, c.secrets);
    ASSERT_EQ(enc.has_value(), c.ok) << c.name;
    if (enc) {
      auto back = ParseCreateExecution(*enc);
      ASSERT_TRUE(back) << c.name;
      EXPECT_EQ(back->Secrets, c.secrets) << c.name;
    }
  }
  // Non-canonical forms of a good record.
  const auto good = hex(kExecutionHex);
  // This rebuilds the good record with a different count element. The offsets assume a 4-byte
  // length before each element, a 32-byte label, a 32-byte plan digest and a one-character count,
  // after which the secrets are copied unchanged. Count "2" reproduces the good record; "02" and
  // "1" are refused.
  auto withCount = [&](std::string_view count) {
    LpBuilder b;
    b.element(label::kCreateExecution).element(ByteView(good).subspan(4 + 32 + 4, 32));
    b.element(count);
    LpCursor c(ByteView(good).subspan(4 + 32 + 4 + 32 + 4 + 1));
    b.bytes(c.raw(c.remaining()));
    return b.finish().value();
  };
  EXPECT_TRUE(ParseCreateExecution(withCount("2")));
  EXPECT_FALSE(ParseCreateExecution(withCount("02")));
  EXPECT_FALSE(ParseCreateExecution(withCount("1")));
  Bytes trailing = good;
  trailing.push_back(0);
  EXPECT_FALSE(ParseCreateExecution(trailing));
  // A record with a trailing byte or with its last byte removed is refused.
  EXPECT_FALSE(ParseCreateExecution(ByteView(good).first(good.size() - 1)));
}

// A changed byte of an execution record is refused, or reads as another
// record: a changed plan digest no longer links to the plan, a changed
// ciphertext digest no longer matches the assignment that names the record.
TEST(CreateExecution, EveryChangedByteReadsDifferently) {
  CreationWorld w;
  const auto cert = w.certificate();
  const auto p = w.plan(cert);
  const auto encoded = w.encode(p);
  const auto exec = w.execution(encoded, p);
  const auto original = ParseCreateExecution(exec).value();
  for (std::size_t i = 0; i < exec.size(); ++i) {
    Bytes bad = exec;
    bad[i] ^= 0x01;
    auto e = ParseCreateExecution(bad);
    if (!e) continue;
    EXPECT_NE(*e, original) << "byte " << i;
    // Only a changed plan digest is checked against the link. A change inside a ciphertext digest
    // still links to the plan.
    if (e->PlanDigest != original.PlanDigest) {
      EXPECT_FALSE(linkExecution(encoded, p, *e)) << "byte " << i;
    }
  }
}

TEST(LinkExecution, Cases) {
  CreationWorld w;
  const auto cert = w.certificate();
  const auto p = w.plan(cert);
  const auto encoded = w.encode(p);
  const auto good = ParseCreateExecution(w.execution(encoded, p)).value();
  struct Case {
    const char* name;
    std::function<void(CreateExecution&)> change;
    bool ok;
  };
  // The link needs the plan's secret order and count, a digest on the password but not the totp,
  // and the exact plan digest.
  const Case cases[] = {
      {"as recorded", [](CreateExecution&) {}, true},
      {"totp carries a digest",
       [](CreateExecution& e) { e.Secrets[1].CiphertextDigest = Bytes(32, 1); }, false},
      {"password without digest", [](CreateExecution& e) { e.Secrets[0].CiphertextDigest.clear(); },
       false},
      {"secrets in other order", [](CreateExecution& e) { std::swap(e.Secrets[0], e.Secrets[1]); },
       false},
      {"one secret", [](CreateExecution& e) { e.Secrets.pop_back(); }, false},
      {"other plan digest", [](CreateExecution& e) { e.PlanDigest[0] ^= 1; }, false},
  };
  for (const auto& c : cases) {
    auto e = good;
    c.change(e);
    EXPECT_EQ(linkExecution(encoded, p, e), c.ok) << c.name;
  }
}

TEST(LinkPlanToCapability, Cases) {
  CreationWorld w;
  struct Case {
    const char* name;
    std::function<void(CreateCapability&)> capChange;
    std::function<void(CreatePlan&)> planChange;
    bool ok;
  };
  // Mode "free" allows only "write" and "supervised" only "supervised-write". The grant may end at
  // the capability expiry but not 1 ms later. A grant that never expires (0) needs a capability
  // that never expires.
  const Case cases[] = {
      {"free and write", [](auto&) {}, [](auto&) {}, true},
      {"free and supervised-write", [](auto&) {},
       [](auto& p) { p.GrantAccess = "supervised-write"; }, false},
      {"supervised and supervised-write", [](auto& c) { c.Mode = "supervised"; },
       [](auto& p) { p.GrantAccess = "supervised-write"; }, true},
      {"supervised and write", [](auto& c) { c.Mode = "supervised"; }, [](auto&) {}, false},
      {"grant expires with the capability", [](auto&) {},
       [](auto& p) { p.GrantExpiresAtMillis = 1900000000000; }, true},
      {"grant outlives the capability", [](auto&) {},
       [](auto& p) { p.GrantExpiresAtMillis = 1900000000001; }, false},
      {"grant never expires", [](auto&) {}, [](auto& p) { p.GrantExpiresAtMillis = 0; }, false},
      {"capability never expires", [](auto& c) { c.ExpiresAtMillis = 0; },
       [](auto& p) { p.GrantExpiresAtMillis = 0; }, true},
  };
  for (const auto& c : cases) {
    auto cap = w.capability();
    c.capChange(cap);
    const auto cert = w.certificate(cap);
    auto p = w.plan(cert);
    c.planChange(p);
    // The plan is checked as valid first, so a false result here comes from the link rules alone.
    ASSERT_TRUE(p.valid()) << c.name;
    EXPECT_EQ(linkPlanToCapability(cert, cap, p), c.ok) << c.name;
  }
  // The plan must name this very certificate.
  const auto cap = w.capability();
  const auto cert = w.certificate(cap);
  auto other = w.capability();
  // Two milliseconds of expiry change the certificate bytes and digest, so a plan derived from it
  // does not name cert.
  other.ExpiresAtMillis = 1900000000002;
  const auto p = w.plan(w.certificate(other));
  EXPECT_FALSE(linkPlanToCapability(cert, cap, p));
  auto otherTenant = w.plan(cert);
  otherTenant.TenantID = id("tnt", 'z');
  EXPECT_FALSE(linkPlanToCapability(cert, cap, otherTenant));
}

}  // namespace
}  // namespace corv::e2ee
