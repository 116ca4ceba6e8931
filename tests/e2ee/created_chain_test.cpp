/*
 * Exercises the created-grant chain. A capability seed issues an assignment (format byte 0x05)
 * that binds a plan and its execution record to a derived target writer seed. That seed is wrapped
 * to the agent and opened again, and it signs format-3 version signatures that carry the
 * certificate and the assignment. The fixture builds one CreationWorld and derives the
 * certificate, plan, encoded plan, execution record and issued grant from it in member order.
 * Tests compare known answers and layouts, flip every byte to check that verification refuses it,
 * and use hand-assembled assignments and signatures, shown equal to real ones, so each refusal
 * traces to one changed field.
 */
#include "e2ee/created_chain.h"

#include <gtest/gtest.h>

#include <functional>

#include "creation_fixtures.h"
#include "e2ee/builder.h"
#include "e2ee/errors.h"
#include "e2ee/transcript.h"
#include "e2ee/version_signature.h"
#include "e2ee/wrap.h"

namespace corv::e2ee {
namespace {

using testing::CreationWorld;
using testing::hexOf;
using testing::id;
using testing::seed;

// Known answers from the separate implementation (see creation_fixtures.h).
constexpr std::string_view kTargetWriterSeedHex =
    "87aca97112c9f4a9c381fb0c16dc9148e0d939d0967571bbf51f58f47a84ffa7";
constexpr std::string_view kTargetWriterPublicHex =
    "0eb60cd7b6cb697a468bab56898ea200c82e21facf024059dc185c00b8be1b22";
constexpr std::string_view kAssignmentSha256 =
    "12d47add2da2016ba6eccd2455e0e86eabb142d5a8112e9b520ac6286e80206c";
constexpr std::string_view kSignatureSha256 =
    "37030adc2d7ae0179e4522f7bedcefaeccd1f438d24adf957177cf20a2795764";

class CreatedChainTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order, and each one below reads those above it; issue() also
  // runs during construction. Reordering them would read members that are not yet constructed.
  CreationWorld w;
  Bytes cert = w.certificate();
  CreatePlan plan = w.plan(cert);
  Bytes encodedPlan = w.encode(plan);
  Bytes execution = w.execution(encodedPlan, plan);
  IssuedGrant issued = issue();
  Bytes assignment = issued.Assignment;
  // The seed is copied out of its secret holder into plain Bytes so tests can compare it as hex
  // and pass it as a signing seed.
  Bytes targetSeed = Bytes(issued.TargetWriterSeed.begin(), issued.TargetWriterSeed.end());

  // On failure, the EXPECT records the error and an empty IssuedGrant is returned so construction
  // can finish.
  IssuedGrant issue() {
    auto g = IssueCreatedGrant(w.capabilitySeed, cert, encodedPlan, execution);
    EXPECT_TRUE(g) << g.error().message();
    return g ? std::move(*g) : IssuedGrant{};
  }

  // The version the created password Secret starts at.
  SignedVersion version() const {
    // Sets the tenant, the first planned Secret, version 1, type "password" and a ciphertext;
    // verify() checks a signature against these facts.
    return {w.tenantID, plan.Secrets[0].SecretID, 1, "password", toBytes("sealed password")};
  }
  AgentWriteContext context() const { return {plan.TargetID, plan.IdentityID, plan.AuthMethodID}; }
  // Holds the same facts as version(), but with a ciphertext digest in place of the ciphertext and
  // the write context attached; SignCreatedVersion signs these fields.
  AgentVersionFields fields() const {
    AgentVersionFields f;
    f.TenantID = w.tenantID;
    f.SecretID = plan.Secrets[0].SecretID;
    f.Type = "password";
    f.Version = 1;
    f.CiphertextDigest = CreationWorld::passwordDigest();
    f.Context = context();
    return f;
  }
  Bytes sign() {
    auto s = SignCreatedVersion(targetSeed, cert, assignment, fields());
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : Bytes{};
  }
  // pinned defaults to 3, the issuer version that the assignment header and signatures carry here.
  bool verify(ByteView sig, const SignedVersion& v, const AgentWriteContext& ctx,
              std::uint32_t pinned = 3) const {
    return VerifyWriterVersion(w.tenantSigningKey, sig, pinned, v, ctx);
  }

  // An assignment written element by element and signed by the capability
  // seed, so malformed ones still carry a good signature.
  Bytes rawAssignment(std::uint32_t headerVersion, const std::vector<std::string>& elements) const {
    std::vector<std::string_view> rest;
    for (std::size_t i = 1; i < elements.size(); ++i) rest.push_back(elements[i]);
    Bytes transcript = e2ee::bind(elements.at(0), rest);
    auto sig = ed25519Sign(w.capabilitySeed, transcript);
    LpBuilder b;
    b.u8(0x05).u32(headerVersion).bytes(transcript).bytes(*sig);
    return b.finish().value();
  }
  // Rebuilds a parsed grant's element list: the label, the consent fields, then the writer public
  // key last. That gives the 15 elements ParseRefusals edits by index.
  std::vector<std::string> elementsOf(const CreatedGrant& g) const {
    std::vector<std::string> e{std::string(label::kCreatedGrant)};
    for (auto& f : g.consentFields()) e.push_back(f);
    e.emplace_back(chars(g.TargetWriterPublicKey));
    return e;
  }
};

// A format-3 signature assembled by hand: any context, issuer, certificate,
// assignment, signed by any seed over the transcript of the given fields.
Bytes rawCreatedSignature(std::uint32_t issuer, const AgentWriteContext& ctx, ByteView cert,
                          ByteView assignment, ByteView signingSeed, const AgentVersionFields& f) {
  // Signs over issuer, certificate, assignment and fields (whose Context is meant to match ctx).
  // Any refusal therefore comes from the parser's checks, not from a bad signature.
  auto sig = ed25519Sign(signingSeed, CreatedVersionTranscript(issuer, cert, assignment, f));
  // Layout: 0x03, u32 issuer, three context elements, u16-length-prefixed certificate and
  // assignment, then the 64-byte signature.
  LpBuilder b;
  b.u8(0x03).u32(issuer);
  b.element(ctx.TargetID).element(ctx.IdentityID).element(ctx.AuthMethodID);
  b.u16(static_cast<std::uint16_t>(cert.size())).bytes(cert);
  b.u16(static_cast<std::uint16_t>(assignment.size())).bytes(assignment);
  b.bytes(*sig);
  return b.finish().value();
}

// 520 = 5 header bytes (0x05 and u32 version 3) + 451 transcript bytes + 64 signature bytes; the
// last assertion ties the transcript to that split.
TEST_F(CreatedChainTest, IssueKnownAnswerAndLayout) {
  EXPECT_EQ(hexOf(targetSeed), kTargetWriterSeedHex);
  EXPECT_EQ(hexOf(view(sha256(assignment))), kAssignmentSha256);
  EXPECT_EQ(assignment.size(), 520u);
  EXPECT_EQ(assignment[0], 0x05);
  EXPECT_EQ(hexOf(ByteView(assignment).subspan(1, 4)), "00000003");
  auto g = ParseCreatedGrant(assignment);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(hexOf(g->TargetWriterPublicKey), kTargetWriterPublicHex);
  EXPECT_EQ(g->TenantID, w.tenantID);
  EXPECT_EQ(g->CapabilityID, w.capabilityID);
  EXPECT_EQ(g->CapabilityDigest, plan.CapabilityDigest);
  // The grant's manifest digest is SHA-256 of the execution record, not of the plan.
  EXPECT_EQ(hexOf(g->ManifestDigest), hexOf(view(sha256(execution))));
  EXPECT_EQ(g->Nonce, plan.Nonce);
  EXPECT_EQ(g->GrantID, plan.GrantID);
  EXPECT_EQ(g->TargetID, plan.TargetID);
  EXPECT_EQ(g->AgentID, w.agentID);
  EXPECT_EQ(g->AgentPublicKey, w.agentPublic);
  EXPECT_EQ(g->Access, "write");
  EXPECT_EQ(g->ExpiresAtMillis, plan.GrantExpiresAtMillis);
  const auto t = g->Transcript();
  EXPECT_TRUE(std::equal(t.begin(), t.end(), assignment.begin() + 5));
  EXPECT_EQ(assignment.size(), 5 + t.size() + 64);
}

// Issuing twice from the same inputs must give identical bytes. The seed then changes with the
// execution record and with the plan, so it is bound to both.
TEST_F(CreatedChainTest, IssuingIsDeterministicAndBoundToEveryConsentField) {
  auto again = issue();
  EXPECT_EQ(again.Assignment, assignment);
  EXPECT_TRUE(again.TargetWriterSeed.equals(targetSeed));

  // Another execution record (another sealed password) gives another seed.
  auto cts = std::vector<CreatedCiphertext>{{plan.Secrets[0].SecretID, Bytes(32, 9)},
                                            {plan.Secrets[1].SecretID, {}}};
  const auto planDigest = sha256(encodedPlan);
  auto otherExec = EncodeCreateExecution(view(planDigest), cts).value();
  auto other = IssueCreatedGrant(w.capabilitySeed, cert, encodedPlan, otherExec);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->TargetWriterSeed.equals(targetSeed));
  EXPECT_NE(other->Assignment, assignment);

  // Another grant expiry (so another plan and record) gives another seed too.
  auto p2 = plan;
  // A 1 ms change of expiry changes the encoded plan and so the execution record, which is built
  // from the plan's digest.
  p2.GrantExpiresAtMillis -= 1;
  auto enc2 = w.encode(p2);
  auto other2 = IssueCreatedGrant(w.capabilitySeed, cert, enc2, w.execution(enc2, p2));
  ASSERT_TRUE(other2);
  EXPECT_FALSE(other2->TargetWriterSeed.equals(targetSeed));
}

// Every refusal must report ErrInvalidCreatedGrant, whether the seed, the mode, the plan/record
// pairing or the encoding is wrong; a certificate or plan one byte short must fail parsing.
TEST_F(CreatedChainTest, IssueRefusals) {
  auto supervised = plan;
  supervised.GrantAccess = "supervised-write";
  const auto encSupervised = w.encode(supervised);
  auto otherPlan = plan;
  otherPlan.TargetName = "Other";
  const auto encOther = w.encode(otherPlan);
  struct Case {
    const char* name;
    base::Result<IssuedGrant> got;
  };
  Case cases[] = {
      {"seed of another key", IssueCreatedGrant(seed(0x91), cert, encodedPlan, execution)},
      {"plan the capability's mode does not allow",
       IssueCreatedGrant(w.capabilitySeed, cert, encSupervised,
                         w.execution(encSupervised, supervised))},
      {"execution of another plan",
       IssueCreatedGrant(w.capabilitySeed, cert, encodedPlan, w.execution(encOther, otherPlan))},
      {"certificate not parsable",
       IssueCreatedGrant(w.capabilitySeed, ByteView(cert).first(cert.size() - 1), encodedPlan,
                         execution)},
      {"plan truncated",
       IssueCreatedGrant(w.capabilitySeed, cert,
                         ByteView(encodedPlan).first(encodedPlan.size() - 1), execution)},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_TRUE(base::is(c.got.error(), ErrInvalidCreatedGrant)) << c.name;
  }
}

// The real assignment first round-trips through rawAssignment, so each case differs from a valid,
// correctly signed assignment in one element or the header version.
TEST_F(CreatedChainTest, ParseRefusals) {
  const auto good = elementsOf(ParseCreatedGrant(assignment).value());
  ASSERT_EQ(rawAssignment(3, good), assignment);
  struct Case {
    const char* name;
    std::function<void(std::vector<std::string>&, std::uint32_t&)> change;
  };
  // Indices used: 0 label, 2 version, 5 manifest digest, 6 nonce, 7 grant id, 8 target id, 10
  // agent key version, 12 access, 13 expiry, 14 writer key.
  const Case cases[] = {
      {"header version differs", [](auto&, auto& v) { v = 2; }},
      {"version with leading zero", [](auto& e, auto&) { e[2] = "03"; }},
      {"version with a plus sign", [](auto& e, auto&) { e[2] = "+3"; }},
      {"nonce of 31 bytes", [](auto& e, auto&) { e[6].pop_back(); }},
      {"zero nonce", [](auto& e, auto&) { e[6] = std::string(32, '\0'); }},
      {"agent key version 2", [](auto& e, auto&) { e[10] = "2"; }},
      {"expiry written as 0", [](auto& e, auto&) { e[13] = "0"; }},
      {"expiry past year 9999", [](auto& e, auto&) { e[13] = "253402300800000"; }},
      {"read access", [](auto& e, auto&) { e[12] = "read"; }},
      {"grant id not derived", [](auto& e, auto&) { e[7] = id("grant", 'g'); }},
      {"target id not derived", [](auto& e, auto&) { e[8] = id("tgt", 't'); }},
      {"no writer key", [](auto& e, auto&) { e[14] = ""; }},
      {"zero writer key", [](auto& e, auto&) { e[14] = std::string(32, '\0'); }},
      {"manifest digest of 31 bytes", [](auto& e, auto&) { e[5].pop_back(); }},
      {"capability label", [](auto& e, auto&) { e[0] = std::string(label::kCreateCapability); }},
      {"sixteen elements", [](auto& e, auto&) { e.emplace_back(); }},
  };
  for (const auto& c : cases) {
    auto e = good;
    std::uint32_t version = 3;
    c.change(e, version);
    // rawAssignment re-signs the edited transcript with the capability seed, so the signature
    // still holds and only the field checks can refuse it.
    auto r = ParseCreatedGrant(rawAssignment(version, e));
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(base::is(r.error(), ErrInvalidCreatedGrant)) << c.name;
  }
  Bytes asCapability = assignment;
  // Swapping the format byte to 0x04 must be refused.
  asCapability[0] = 0x04;
  EXPECT_FALSE(ParseCreatedGrant(asCapability));
  Bytes stray = assignment;
  // A zero byte inserted just before the 64-byte signature leaves a stray trailing byte after the
  // transcript, which must be refused, not ignored.
  stray.insert(stray.end() - 64, 0x00);
  EXPECT_FALSE(ParseCreatedGrant(stray));
}

// Each case breaks one link between the grant and its capability. Expiry may equal the
// capability's: 1900000000000 passes, one millisecond later fails, and 0 (no expiry) fails. The
// writer key must also differ from the delegated key.
TEST_F(CreatedChainTest, LinkToCapability) {
  const auto cap = ParseCreateCapability(cert).value();
  const auto g = ParseCreatedGrant(assignment).value();
  EXPECT_TRUE(linkGrantToCapability(cert, cap, g));
  struct Case {
    const char* name;
    std::function<void(CreatedGrant&)> change;
  };
  const Case cases[] = {
      {"writer key is the delegated key",
       [&](CreatedGrant& x) { x.TargetWriterPublicKey = cap.DelegatedSigningPublicKey; }},
      {"grant outlives the capability by 1 ms",
       [](CreatedGrant& x) { x.ExpiresAtMillis = 1900000000001; }},
      {"grant never expires", [](CreatedGrant& x) { x.ExpiresAtMillis = 0; }},
      {"supervised access under a free capability",
       [](CreatedGrant& x) { x.Access = "supervised-write"; }},
      {"other agent key", [&](CreatedGrant& x) { x.AgentPublicKey = testing::xPublic(seed(1)); }},
      {"other agent", [](CreatedGrant& x) { x.AgentID = id("agt", 'x'); }},
      {"other tenant key version", [](CreatedGrant& x) { x.TenantKeyVersion = 4; }},
      {"other capability digest", [](CreatedGrant& x) { x.CapabilityDigest[0] ^= 1; }},
  };
  for (const auto& c : cases) {
    auto x = g;
    c.change(x);
    EXPECT_FALSE(linkGrantToCapability(cert, cap, x)) << c.name;
  }
  auto atExpiry = g;
  atExpiry.ExpiresAtMillis = 1900000000000;
  EXPECT_TRUE(linkGrantToCapability(cert, cap, atExpiry));
}

TEST_F(CreatedChainTest, VerifyGrantRefusesEveryChangedByte) {
  ASSERT_TRUE(VerifyCreatedGrant(w.tenantSigningKey, cert, assignment, w.tenantID, 3));
  // Flips the low bit of each byte in turn. Every assignment change must surface as
  // ErrInvalidCreatedGrant.
  for (std::size_t i = 0; i < assignment.size(); ++i) {
    Bytes bad = assignment;
    bad[i] ^= 0x01;
    auto r = VerifyCreatedGrant(w.tenantSigningKey, cert, bad, w.tenantID, 3);
    ASSERT_FALSE(r) << "assignment byte " << i;
    EXPECT_TRUE(base::is(r.error(), ErrInvalidCreatedGrant));
  }
  for (std::size_t i = 0; i < cert.size(); ++i) {
    Bytes bad = cert;
    bad[i] ^= 0x01;
    EXPECT_FALSE(VerifyCreatedGrant(w.tenantSigningKey, bad, assignment, w.tenantID, 3))
        << "certificate byte " << i;
  }
  // Another signing key, pinned version 4, or another tenant must each refuse the untouched
  // assignment.
  EXPECT_FALSE(VerifyCreatedGrant(testing::edPublic(seed(0x11)), cert, assignment, w.tenantID, 3));
  EXPECT_FALSE(VerifyCreatedGrant(w.tenantSigningKey, cert, assignment, w.tenantID, 4));
  EXPECT_FALSE(VerifyCreatedGrant(w.tenantSigningKey, cert, assignment, id("tnt", 'z'), 3));
}

// On success, VerifyCreation returns the parsed plan and execution record.
TEST_F(CreatedChainTest, VerifyCreation) {
  auto v =
      VerifyCreation(w.tenantSigningKey, cert, assignment, encodedPlan, execution, w.tenantID, 3);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->Plan, plan);
  EXPECT_EQ(v->Execution, ParseCreateExecution(execution).value());

  // An execution record of the same plan other than the one the assignment names.
  const auto planDigest = sha256(encodedPlan);
  // The record is for the same plan but not the one the assignment's manifest digest names, so it
  // is refused with ErrInvalidManifest.
  auto otherExec =
      EncodeCreateExecution(view(planDigest),
                            std::vector<CreatedCiphertext>{{plan.Secrets[0].SecretID, Bytes(32, 9)},
                                                           {plan.Secrets[1].SecretID, {}}})
          .value();
  auto r =
      VerifyCreation(w.tenantSigningKey, cert, assignment, encodedPlan, otherExec, w.tenantID, 3);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), ErrInvalidManifest));

  for (std::size_t i = 0; i < encodedPlan.size(); ++i) {
    Bytes bad = encodedPlan;
    bad[i] ^= 0x01;
    EXPECT_FALSE(
        VerifyCreation(w.tenantSigningKey, cert, assignment, bad, execution, w.tenantID, 3))
        << "plan byte " << i;
  }
  for (std::size_t i = 0; i < execution.size(); ++i) {
    Bytes bad = execution;
    bad[i] ^= 0x01;
    EXPECT_FALSE(
        VerifyCreation(w.tenantSigningKey, cert, assignment, encodedPlan, bad, w.tenantID, 3))
        << "execution byte " << i;
  }
  // Inside VerifyCreation, damage to the assignment is also reported as ErrInvalidManifest,
  // whereas VerifyCreatedGrant reports ErrInvalidCreatedGrant for the same bytes.
  for (std::size_t i = 0; i < assignment.size(); ++i) {
    Bytes bad = assignment;
    bad[i] ^= 0x01;
    auto failed =
        VerifyCreation(w.tenantSigningKey, cert, bad, encodedPlan, execution, w.tenantID, 3);
    ASSERT_FALSE(failed) << "assignment byte " << i;
    EXPECT_TRUE(base::is(failed.error(), ErrInvalidManifest));
  }
}

// The grant here expires at 1800000000000. Opening one millisecond before succeeds and at that
// instant fails, so expiry is exclusive. A clock of 0 is refused too.
TEST_F(CreatedChainTest, TargetSeedWrapAndOpen) {
  auto blob =
      WrapCreatedTargetSeed(targetSeed, w.tenantSigningKey, cert, assignment, w.tenantID, 3);
  ASSERT_TRUE(blob) << blob.error().message();
  const std::int64_t now = 1700000000000;
  auto open = [&](ByteView wrap, std::string_view grantID, std::string_view agentID,
                  ByteView agentKey, std::int64_t at) {
    return OpenCreatedTargetSeed(agentKey, w.tenantSigningKey, cert, assignment, wrap, w.tenantID,
                                 3, grantID, agentID, at);
  };
  auto s = open(*blob, plan.GrantID, w.agentID, w.agentPrivate, now);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->equals(targetSeed));
  EXPECT_TRUE(open(*blob, plan.GrantID, w.agentID, w.agentPrivate, 1800000000000 - 1));

  // foreign holds the right seed under the capability's wrap binding; wrongSeed holds the
  // capability seed under the right binding. Refusing both shows opening checks the binding and
  // what the opened seed is.
  const auto foreign = Wrap(w.agentPublic, capabilitySeedWrapInfo(cert), targetSeed).value();
  const auto wrongSeed =
      Wrap(w.agentPublic, createdTargetSeedWrapInfo(assignment), w.capabilitySeed).value();
  struct Case {
    const char* name;
    base::Result<base::SecretBytes> got;
  };
  Case cases[] = {
      {"after the grant's expiry",
       open(*blob, plan.GrantID, w.agentID, w.agentPrivate, 1800000000000)},
      {"other grant", open(*blob, id("grant", 'g'), w.agentID, w.agentPrivate, now)},
      {"other agent", open(*blob, plan.GrantID, id("agt", 'x'), w.agentPrivate, now)},
      {"other agent key", open(*blob, plan.GrantID, w.agentID, seed(0x51), now)},
      {"clock at zero", open(*blob, plan.GrantID, w.agentID, w.agentPrivate, 0)},
      {"wrapped under the capability's binding",
       open(foreign, plan.GrantID, w.agentID, w.agentPrivate, now)},
      {"the capability seed", open(wrongSeed, plan.GrantID, w.agentID, w.agentPrivate, now)},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_TRUE(base::is(c.got.error(), ErrInvalidCreatedGrant)) << c.name;
  }
  // Wrapping refuses the capability seed offered in place of the grant's target writer seed.
  auto refused =
      WrapCreatedTargetSeed(w.capabilitySeed, w.tenantSigningKey, cert, assignment, w.tenantID, 3);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::is(refused.error(), ErrInvalidCreatedGrant));
}

// 1081 bytes: 0x03, u32 issuer 3, three context elements, the u16-prefixed certificate, the
// u16-prefixed 520-byte assignment and a 64-byte signature. ReadWriterSignature reports kind
// "write" and signer version 3.
TEST_F(CreatedChainTest, SignatureKnownAnswerLayoutAndVerify) {
  const auto sig = sign();
  EXPECT_EQ(sig.size(), 1081u);
  EXPECT_EQ(hexOf(view(sha256(sig))), kSignatureSha256);
  EXPECT_EQ(sig[0], 0x03);
  EXPECT_EQ(hexOf(ByteView(sig).subspan(1, 4)), "00000003");

  auto parsed = ParseCreatedSignature(sig);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->IssuerVersion, 3u);
  EXPECT_EQ(parsed->Context, context());
  EXPECT_EQ(parsed->Certificate, cert);
  EXPECT_EQ(parsed->Assignment, assignment);
  EXPECT_EQ(parsed->Grant.TargetID, plan.TargetID);

  auto info = ReadWriterSignature(sig);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Kind, "write");
  EXPECT_EQ(info->SignerVersion, 3u);
  EXPECT_TRUE(verify(sig, version(), context()));
  // Reading does not look at the clock: the Grant's expiry does not matter.
  EXPECT_TRUE(VerifyCreatedVersion(w.tenantSigningKey, sig, 3, fields()));
}

// Flips each byte, then also tries the signature one byte short and one zero byte longer, so
// neither truncation nor trailing data passes.
TEST_F(CreatedChainTest, VerifyRefusesEveryChangedByte) {
  const auto sig = sign();
  for (std::size_t i = 0; i < sig.size(); ++i) {
    Bytes bad = sig;
    bad[i] ^= 0x01;
    EXPECT_FALSE(verify(bad, version(), context())) << "byte " << i;
  }
  EXPECT_FALSE(verify(ByteView(sig).first(sig.size() - 1), version(), context()));
  Bytes longer = sig;
  longer.push_back(0);
  EXPECT_FALSE(verify(longer, version(), context()));
}

// Each case changes one fact. Version 4294967297 is 2^32 + 1, whose low 32 bits are 1, so it
// checks the version is not narrowed into matching the signed version 1.
TEST_F(CreatedChainTest, VerifyRefusesOtherFacts) {
  const auto sig = sign();
  struct Case {
    const char* name;
    std::function<void(SignedVersion&, AgentWriteContext&)> change;
  };
  const Case cases[] = {
      {"ciphertext", [](auto& v, auto&) { v.Ciphertext[0] ^= 1; }},
      {"secret id", [&](auto& v, auto&) { v.SecretID = plan.Secrets[1].SecretID; }},
      {"version", [](auto& v, auto&) { v.Version = 2; }},
      {"version 0", [](auto& v, auto&) { v.Version = 0; }},
      {"version past 32 bits", [](auto& v, auto&) { v.Version = 4294967297; }},
      {"type", [](auto& v, auto&) { v.Type = "api-key"; }},
      {"totp", [](auto& v, auto&) { v.Type = "totp"; }},
      {"tenant", [](auto& v, auto&) { v.TenantID = id("tnt", 'z'); }},
      {"identity", [](auto&, auto& c) { c.IdentityID = id("idn", 'i'); }},
      {"auth method", [](auto&, auto& c) { c.AuthMethodID = id("am", 'm'); }},
      {"target", [](auto&, auto& c) { c.TargetID = id("tgt", 't'); }},
  };
  for (const auto& c : cases) {
    auto v = version();
    auto ctx = context();
    c.change(v, ctx);
    EXPECT_FALSE(verify(sig, v, ctx)) << c.name;
  }
  // Pinned issuer version 4 and a foreign tenant key must each fail against the untouched
  // signature.
  EXPECT_FALSE(verify(sig, version(), context(), 4));
  EXPECT_FALSE(VerifyWriterVersion(testing::edPublic(seed(0x11)), sig, 3, version(), context()));
}

TEST_F(CreatedChainTest, ParserRefusals) {
  const auto f = fields();
  auto otherTarget = context();
  otherTarget.TargetID = id("tgt", 't');
  auto otherFields = f;
  otherFields.Context = otherTarget;
  struct Case {
    const char* name;
    Bytes sig;
  };
  // Every hand-built signature is correctly signed by the target seed, yet both
  // ParseCreatedSignature and ReadWriterSignature must refuse it.
  const Case cases[] = {
      {"context names another target than the assignment",
       rawCreatedSignature(3, otherTarget, cert, assignment, targetSeed, otherFields)},
      {"issuer version differs from the capability's",
       rawCreatedSignature(4, context(), cert, assignment, targetSeed, f)},
      {"context id not canonical",
       rawCreatedSignature(3, {plan.TargetID, "idn_x", plan.AuthMethodID}, cert, assignment,
                           targetSeed, f)},
      {"assignment in place of the certificate",
       rawCreatedSignature(3, context(), assignment, cert, targetSeed, f)},
  };
  for (const auto& c : cases) {
    auto r = ParseCreatedSignature(c.sig);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(base::is(r.error(), ErrInvalidCreatedSignature)) << c.name;
    EXPECT_FALSE(ReadWriterSignature(c.sig)) << c.name;
  }
  // The hand-made form of a good signature is accepted, so the refusals above
  // come from what was changed.
  EXPECT_EQ(rawCreatedSignature(3, context(), cert, assignment, targetSeed, f), sign());
  // A lone format byte and a 2049-byte input must both be refused.
  EXPECT_FALSE(ParseCreatedSignature(Bytes{0x03}));
  EXPECT_FALSE(ParseCreatedSignature(Bytes(2049, 0x03)));
}

// SignCreatedVersion checks the fields and seed against the grant before signing. A totp type,
// another tenant or target, version 0, a digest one byte short, or the capability seed must each
// yield ErrInvalidCreatedSignature.
TEST_F(CreatedChainTest, SignRefusals) {
  auto f = fields();
  struct Case {
    const char* name;
    std::function<void(AgentVersionFields&, Bytes&)> change;
  };
  const Case cases[] = {
      {"totp", [](auto& x, auto&) { x.Type = "totp"; }},
      {"other tenant", [](auto& x, auto&) { x.TenantID = id("tnt", 'z'); }},
      {"another target", [](auto& x, auto&) { x.Context.TargetID = id("tgt", 't'); }},
      {"version 0", [](auto& x, auto&) { x.Version = 0; }},
      {"short digest", [](auto& x, auto&) { x.CiphertextDigest.pop_back(); }},
      {"capability seed instead of the target's", [this](auto&, auto& s) { s = w.capabilitySeed; }},
  };
  for (const auto& c : cases) {
    auto x = f;
    Bytes s = targetSeed;
    c.change(x, s);
    auto r = SignCreatedVersion(s, cert, assignment, x);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(base::is(r.error(), ErrInvalidCreatedSignature)) << c.name;
  }
}

}  // namespace
}  // namespace corv::e2ee
