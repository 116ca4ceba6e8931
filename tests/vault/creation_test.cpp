// Target creation through the vault over real HTTP: the Agent reads its
// Create capability, plans, seals with sealCreation and sends the creation
// once; the vault checks the whole chain before it keeps anything, and what
// it kept opens on the read side and takes later versions under the created
// Grant.
#include "e2ee/creation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "cli/agent/open_retrieval.h"
#include "cli/write/seal.h"
#include "cli/write/seal_creation.h"
#include "client/client.h"
#include "client/errors.h"
#include "e2ee/created_chain.h"
#include "e2ee/primitives.h"
#include "model.h"
#include "test_support.h"
#include "totp.h"

namespace corv::testvault {
namespace {

using namespace corv::testvault::testing;

// Used both to seal the created totp Secret and to compute the code the first test expects back.
constexpr const char* kTotpSeed = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
// Passed as the accepted Secret types on every read this fixture makes.
const std::vector<std::string> kSixTypes = {"password", "totp",    "api-key",
                                            "ssh-key",  "pgp-key", "passphrase"};

// Real wall-clock time, given where opening the seed and sealing a version take a current time. It
// is separate from the FakeClock the vault runs on, which tests move on their own.
std::int64_t wallMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Same mapping as the interop test: the problem code, or a text carrying the message when the
// error is not an APIError.
std::string problemCode(const base::Error& err) {
  auto* api = base::as<client::APIError>(err);
  return api ? api->code() : "not an APIError: " + err.message();
}

// A decode failure records a non-fatal failure and yields empty bytes so the caller can go on.
Bytes unbase64(const std::string& s) {
  auto b = base::base64Decode(s);
  EXPECT_TRUE(b.has_value()) << s;
  return b ? *b : Bytes{};
}

// Toggles the lowest bit of the last decoded byte and re-encodes; a last byte of 0x41 becomes
// 0x40, and empty input stays empty. A one-bit change leaves the field's shape intact, so only an
// integrity check can catch it.
std::string flipLast(const std::string& b64) {
  Bytes b = unbase64(b64);
  if (!b.empty()) b.back() ^= 0x01;
  return base::base64Encode(std::span<const std::uint8_t>(b));
}

// What an Agent holds once it planned: the capability it opened and the plan.
struct Planned {
  // The certificate exactly as served. Its SHA-256 digest goes into the plan and into every
  // derived id.
  Bytes certificate;
  e2ee::CreateCapability capability;
  // Opened from the served seedWrap and handed to sealCreation.
  base::SecretBytes seed;
  Bytes plan;
  // The plan as a struct, kept beside its encoding so tests can compare the ids the vault
  // acknowledges.
  e2ee::CreatePlan parsed;
};

struct Sealed {
  e2ee::CreatePlan plan;
  api::TargetCreation body;
};

class Creation : public ::testing::Test {
 protected:
  FakeClock clock;
  // Members initialize in declaration order: the vault first, then an Agent enrolled in it, then a
  // client using that Agent's token. Reordering these lines would use an object before it exists.
  std::unique_ptr<TestVault> v =
      startVault(json::parse(R"({"tenant": {"display_name": "T", "key_versions": 1}})"), &clock);
  EnrolledAgent agent = enrollAgent(*v);
  std::unique_ptr<client::Client> c = newClient();
  api::Context ctx;

  // Records a non-fatal failure and returns null if the client cannot be built.
  std::unique_ptr<client::Client> newClient() {
    client::Options o;
    o.BaseURL = v->baseURL();
    o.Token = base::SecretString(agent.token);
    auto made = client::Client::New(std::move(o));
    EXPECT_TRUE(made.has_value());
    return made ? std::move(*made) : nullptr;
  }

  // Pins the Tenant, its active key version and that version's signing public key. Rotating the
  // Tenant key changes what later pins carry.
  tokenstore::SigningPin pin() const {
    tokenstore::SigningPin p;
    p.TenantID = v->tenantID();
    p.KeyVersion = v->activeKeyVersion();
    auto k = v->signingPublicKey(static_cast<std::uint32_t>(p.KeyVersion));
    std::copy(k.begin(), k.end(), p.PublicKey.begin());
    return p;
  }

  cli::WriteIdentity writer() const {
    cli::WriteIdentity w;
    w.tenantID = v->tenantID();
    w.agentID = agent.id;
    // Borrows the Agent's private key as a span, so the identity must not outlive the fixture.
    w.key = agent.key.privateKey.span();
    w.pin = pin();
    return w;
  }

  cli::AgentIdentity reader() const {
    cli::AgentIdentity id;
    id.tenantID = v->tenantID();
    id.agentID = agent.id;
    id.key = agent.key.privateKey;
    id.pin = pin();
    return id;
  }

  // Reads the capability as served, opens its seed and plans a Target
  // named name with one "deploy" Identity of the given Method type.
  Planned plan(const std::string& name, std::string_view type = "password+totp") {
    // When a step fails, it records the failure and returns whatever is filled so far, so the
    // caller's own expectations also fail.
    Planned out;
    auto own = c->OwnCreateCapability(ctx);
    EXPECT_TRUE(own.has_value()) << own.error().message();
    if (!own) return out;
    out.certificate = unbase64(own->certificate);
    auto cap = e2ee::ParseCreateCapability(out.certificate);
    EXPECT_TRUE(cap.has_value());
    if (!cap) return out;
    out.capability = *cap;
    // The mode and key version served beside the certificate must match what the certificate
    // itself says.
    EXPECT_EQ(own->mode, cap->Mode);
    EXPECT_EQ(own->tenantKeyVersion, cap->TenantKeyVersion);
    // Opens the seed for this Tenant key version, capability id and Agent, checked against the
    // given current time.
    auto seed = e2ee::OpenCreateCapabilitySeed(
        agent.key.privateKey.span(), v->signingPublicKey(cap->TenantKeyVersion), out.certificate,
        unbase64(own->seedWrap), v->tenantID(), cap->TenantKeyVersion, own->capabilityId, agent.id,
        wallMillis());
    EXPECT_TRUE(seed.has_value()) << "the capability seed does not open";
    if (!seed) return out;
    out.seed = std::move(*seed);

    // A fresh random nonce joins the certificate digest in every derivation, so two calls to plan
    // on one capability give different ids. The "other" plan in the supervised test relies on
    // this.
    const auto digest = e2ee::sha256(out.certificate);
    Bytes nonce(32);
    EXPECT_TRUE(e2ee::randomBytes(nonce.data(), nonce.size()));
    // The kind string and index keep ids apart; the Secrets use "sec" with indexes 0, 1 and so on,
    // in plan order.
    auto derive = [&](std::string_view kind, int index) {
      return e2ee::DeriveCreatedID(cap->TenantID, cap->CapabilityID, e2ee::view(digest), kind,
                                   nonce, index)
          .value();
    };
    e2ee::CreatePlan& p = out.parsed;
    p.TenantID = cap->TenantID;
    p.CapabilityID = cap->CapabilityID;
    p.CapabilityDigest.assign(digest.begin(), digest.end());
    p.Nonce = nonce;
    p.GrantID = derive("grant", 0);
    // A free capability plans a write Grant and a supervised one a supervised-write Grant. The
    // Grant's expiry copies the capability's, which the expiry test checks.
    p.GrantAccess = cap->Mode == "free" ? "write" : "supervised-write";
    p.GrantExpiresAtMillis = cap->ExpiresAtMillis;
    p.TargetID = derive("tgt", 0);
    p.TargetName = name;
    p.Matchers = {name + ".example.com"};
    p.IdentityID = derive("idn", 0);
    p.IdentityName = "deploy";
    p.AuthMethodID = derive("am", 0);
    p.AuthMethodType = std::string(type);
    p.EnvName = "NEW";
    // One Secret per required type, in the order given; for password+totp that makes two, with the
    // password first, as the first test expects.
    const auto types = e2ee::requiredSecretTypes(type);
    for (std::size_t i = 0; i < types.size(); ++i) {
      p.Secrets.push_back(
          {derive("sec", static_cast<int>(i)), std::string(types[i]), false, 0, false});
    }
    auto encoded = e2ee::EncodeCreatePlan(p);
    EXPECT_TRUE(encoded.has_value());
    if (encoded) out.plan = std::move(*encoded);
    return out;
  }

  Sealed seal(const Planned& pl, const std::string& approvalID = "") {
    cli::SecretInput in;
    // The password value every creation in these tests seals. The totp Secret is sealed from
    // kTotpSeed instead.
    in.value = base::SecretBytes(std::string_view("created-pass"));
    cli::CreationSeal cs;
    cs.certificate = pl.certificate;
    cs.capability = &pl.capability;
    cs.capabilitySeed = pl.seed.span();
    cs.plan = pl.plan;
    cs.input = &in;
    cs.totpSeed = e2ee::bytesOf(kTotpSeed);
    cs.approvalID = approvalID;
    auto sealed = cli::sealCreation(cs, writer());
    EXPECT_TRUE(sealed.has_value()) << sealed.error().message();
    Sealed out;
    // The plan is copied before the result is checked, so callers can still read the planned ids
    // when sealing failed.
    out.plan = pl.parsed;
    if (!sealed) return out;
    out.body.creation = sealed->proof;
    out.body.secrets = cli::targetCreationSecrets(*sealed);
    out.body.approvalId = sealed->approvalID;
    return out;
  }

  base::Result<api::Target> send(const Sealed& s) {
    const auto& p = s.body.creation;
    // Hands the proof's parts to the client one by one, along with the sealed Secrets; an empty
    // approval id means none.
    return c->CreateTarget(ctx, p.certificate, p.plan, p.execution, p.assignment, p.targetSeedWrap,
                           s.body.secrets, s.body.approvalId.value_or(""));
  }

  // Round-trips through text to get a mutable copy of the exact wire body that tests can tamper
  // with.
  static json bodyOf(const Sealed& s) { return json::parse(api::toJSON(s.body).dump()); }

  // Posts a body straight to the vault, so it can send bodies the client would never build.
  Response sendRaw(const json& body) {
    return call(*v, "POST", "/api/targets", agent.token, body.dump());
  }

  std::optional<api::Retrieval> retrieve(const std::string& target) {
    // Names neither an Identity nor a Method, which works only because each created Target has one
    // of each.
    auto r = c->Retrieve(ctx, target, "", "", "", 0, kSixTypes);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    if (!r || !r->record) return std::nullopt;
    return std::move(r->record);
  }

  // Returns an empty string when opening fails or the type is missing, with the failure recorded.
  std::string opened(const api::Retrieval& r, const std::string& typ) {
    auto o = cli::openRetrieval(cli::WireRetrieval(r), r.authMethod.type, reader());
    EXPECT_TRUE(o.has_value()) << (o ? "" : o.error().message());
    if (!o || o->count(typ) == 0) return "";
    return std::string(o->at(typ).value.view());
  }

  // Counts Targets in the vault's own description of its state, independent of any client read.
  std::size_t targetCount() const { return v->describe()["targets"].size(); }
};

TEST_F(Creation, FreeCreationIsKeptAndOpensOnTheReadSide) {
  ASSERT_TRUE(v->setCreateCapability(agent.id));
  Sealed s = seal(plan("newshop"));
  auto t = send(s);
  ASSERT_TRUE(t.has_value()) << t.error().message();

  // The acknowledgement the client checks: the planned ids and shape.
  EXPECT_EQ(t->id, s.plan.TargetID);
  EXPECT_EQ(t->name, "newshop");
  ASSERT_EQ(t->matchers.size(), 1u);
  EXPECT_EQ(t->matchers[0].pattern, "newshop.example.com");
  ASSERT_EQ(t->identities.size(), 1u);
  EXPECT_EQ(t->identities[0].id, s.plan.IdentityID);
  ASSERT_EQ(t->identities[0].authMethods.size(), 1u);
  const auto& m = t->identities[0].authMethods[0];
  EXPECT_EQ(m.id, s.plan.AuthMethodID);
  ASSERT_EQ(m.secrets.size(), 2u);
  EXPECT_EQ(m.secrets[0].id, s.plan.Secrets[0].SecretID);
  EXPECT_EQ(m.secrets[0].version, 1);
  // Exactly one stored mutation, so the vault kept the creation once.
  EXPECT_EQ(v->mutationCount("POST /api/targets"), 1);

  auto grants = c->AgentGrants(ctx, "");
  ASSERT_TRUE(grants.has_value());
  bool held = false;
  // The Grant has to be the planned one and must name the new Target.
  for (const auto& g : grants->items)
    held = held || (g.id == s.plan.GrantID && g.target == "newshop");
  EXPECT_TRUE(held) << "the creating Agent holds the planned Grant";

  auto r = retrieve("newshop");
  ASSERT_TRUE(r);
  EXPECT_EQ(opened(*r, "password"), "created-pass");
  auto raw = base32Decode(kTotpSeed);
  ASSERT_TRUE(raw);
  // The vault answers at FakeClock time, so the expected code uses that clock with SHA1, six
  // digits and a 30-second step.
  auto want = totpCode(
      raw->span(), "SHA1", 6, 30,
      std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count());
  ASSERT_TRUE(want);
  EXPECT_EQ(opened(*r, "totp"), *want);
}

// A lost acknowledgement: the vault made the Target, the client never
// heard, and a second send of the same creation is refused.
TEST_F(Creation, ALostAnswerLeavesTheTargetMade) {
  ASSERT_TRUE(v->setCreateCapability(agent.id));
  Sealed s = seal(plan("newshop"));
  Fault f;
  // The vault handles the first request and then drops the connection. The client sees a transport
  // error rather than an APIError, and the request log shows it did not resend.
  f.resetAfterHandling = true;
  v->injectFault("/api/targets", 1, f);
  auto lost = send(s);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(base::as<client::APIError>(lost.error()), nullptr) << lost.error().message();
  EXPECT_EQ(v->requestsTo("/api/targets").size(), 1u) << "a creation is sent once";
  EXPECT_EQ(v->mutationCount("POST /api/targets"), 1);
  // The same sealed creation sent again is refused as conflict, and the Target made before stays
  // the only one.
  auto again = send(s);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(problemCode(again.error()), "conflict");
  EXPECT_EQ(targetCount(), 1u);
}

TEST_F(Creation, LaterVersionsAreWrittenUnderTheCreatedGrant) {
  ASSERT_TRUE(v->setCreateCapability(agent.id));
  // A password-only Method, so the plan has exactly one Secret.
  Sealed s = seal(plan("newshop", "password"));
  ASSERT_TRUE(send(s).has_value());
  const std::string secID = s.plan.Secrets[0].SecretID;

  auto cov = c->WriterCoverage(ctx, s.plan.AuthMethodID);
  ASSERT_TRUE(cov.has_value()) << cov.error().message();
  // No ordinary writer Grant covers the Method; write access comes only through the Grant the
  // creation made.
  EXPECT_TRUE(cov->writerGrants.empty());
  ASSERT_EQ(cov->createdWriterGrants.size(), 1u);
  EXPECT_EQ(cov->createdWriterGrants[0].grantId, s.plan.GrantID);

  cli::WriteIdentity w = writer();
  w.secretID = secID;
  // The creation stored version 1, so the next version is 2.
  w.version = 2;
  auto sealed = cli::sealAgentSecretVersion(*cov, s.plan.AuthMethodID, "password",
                                            e2ee::bytesOf("rotated-pass"), wallMillis(), w);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
  EXPECT_EQ(unbase64(*sealed->signature).at(0), 3) << "signed in the created-chain format";

  // A stage request whose signature has one bit flipped is refused as validation. The untouched
  // request is then staged and accepted at version 2, and the read returns the rotated value.
  auto broken = cli::stageSecretRequest(*sealed, 2);
  broken.signature = flipLast(*broken.signature);
  auto refused = c->StageSecret(ctx, secID, false, broken);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(problemCode(refused.error()), "validation");

  auto staged = c->StageSecret(ctx, secID, false, cli::stageSecretRequest(*sealed, 2));
  ASSERT_TRUE(staged.has_value()) << staged.error().message();
  ASSERT_TRUE(c->ResolveSecretStage(ctx, secID, true, 2).has_value());
  auto r = retrieve("newshop");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->secretMeta.at("password").version, 2);
  EXPECT_EQ(opened(*r, "password"), "rotated-pass");
}

TEST_F(Creation, SupervisedCreationNeedsItsOwnApprovedPlan) {
  ASSERT_TRUE(v->setCreateCapability(agent.id, {.mode = "supervised"}));
  Planned pl = plan("newshop");

  // Under a supervised capability, a creation without an approval id is refused as
  // approval_required.
  auto unapproved = send(seal(pl));
  ASSERT_FALSE(unapproved.has_value());
  EXPECT_EQ(problemCode(unapproved.error()), "approval_required");

  // The approval is asked for the encoded plan itself. Its intent matches that plan and not a
  // freshly planned "other" one, and it echoes the ids, Grant access, matchers and two Secrets.
  auto asked = c->RequestTargetCreateApproval(ctx, pl.plan);
  ASSERT_TRUE(asked.has_value()) << asked.error().message();
  ASSERT_TRUE(asked->has_value());
  const api::WriteApproval& a = **asked;
  EXPECT_EQ(a.state, "pending");
  EXPECT_TRUE(a.expiresAt.has_value());
  EXPECT_TRUE(a.intent.MatchesPlan(pl.plan));
  EXPECT_FALSE(a.intent.MatchesPlan(plan("other").plan));
  EXPECT_EQ(a.intent.targetId, pl.parsed.TargetID);
  EXPECT_EQ(a.intent.capabilityId, pl.parsed.CapabilityID);
  ASSERT_TRUE(a.intent.grant.has_value());
  EXPECT_EQ(a.intent.grant->access, "supervised-write");
  EXPECT_THAT(a.intent.matchers, ::testing::ElementsAre("newshop.example.com"));
  ASSERT_TRUE(a.intent.authMethod.has_value());
  EXPECT_EQ(a.intent.authMethod->secrets.size(), 2u);

  // The approval exists but is still undecided, so the creation is refused as approval_pending.
  auto pending = send(seal(pl, a.id));
  ASSERT_FALSE(pending.has_value());
  EXPECT_EQ(problemCode(pending.error()), "approval_pending");

  ASSERT_TRUE(v->decideWriteApproval(a.id, "approve"));
  // The approval covers exactly its plan: another one under it is refused.
  auto otherPlan = send(seal(plan("other"), a.id));
  ASSERT_FALSE(otherPlan.has_value());
  EXPECT_EQ(problemCode(otherPlan.error()), "validation");
  EXPECT_EQ(targetCount(), 0u);

  // The matching plan goes through and consumes the approval; sending it once more is refused as
  // approval_consumed.
  auto t = send(seal(pl, a.id));
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(v->writeApprovalState(a.id), "consumed");
  auto again = send(seal(pl, a.id));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(problemCode(again.error()), "approval_consumed");

  // The created Grant is supervised like the capability it came from.
  auto cov = c->WriterCoverage(ctx, pl.parsed.AuthMethodID);
  ASSERT_TRUE(cov.has_value());
  ASSERT_EQ(cov->createdWriterGrants.size(), 1u);
}

TEST_F(Creation, RefusalsKeepNothing) {
  ASSERT_TRUE(v->setCreateCapability(agent.id));
  Sealed s = seal(plan("newshop"));
  // The untouched, valid body. Each case below changes its own copy of it.
  const json good = bodyOf(s);
  ASSERT_EQ(good["secrets"][0]["type"], "password");

  struct Case {
    const char* name;
    std::function<void(json&)> change;
    int status;
    const char* code;
  };
  // Another certificate is a 409 conflict, since it no longer names the current capability. A
  // missing wrap for the creating Agent is a 409 wrap_set_mismatch. Every other change is a 400
  // validation. As these cases assume, index 0 of a Secret's wraps belongs to the Tenant key and
  // index 1 to the Agent.
  const std::vector<Case> cases = {
      {"another certificate",
       [](json& b) { b["creation"]["certificate"] = flipLast(b["creation"]["certificate"]); }, 409,
       "conflict"},
      {"tampered plan", [](json& b) { b["creation"]["plan"] = flipLast(b["creation"]["plan"]); },
       400, "validation"},
      {"tampered execution",
       [](json& b) { b["creation"]["execution"] = flipLast(b["creation"]["execution"]); }, 400,
       "validation"},
      {"tampered assignment",
       [](json& b) { b["creation"]["assignment"] = flipLast(b["creation"]["assignment"]); }, 400,
       "validation"},
      {"tampered signature",
       [](json& b) { b["secrets"][0]["signature"] = flipLast(b["secrets"][0]["signature"]); }, 400,
       "validation"},
      {"tampered ciphertext",
       [](json& b) { b["secrets"][0]["ciphertext"] = flipLast(b["secrets"][0]["ciphertext"]); },
       400, "validation"},
      {"Secrets out of plan order", [](json& b) { std::swap(b["secrets"][0], b["secrets"][1]); },
       400, "validation"},
      {"a Secret left out", [](json& b) { b["secrets"].erase(1); }, 400, "validation"},
      {"no wrap for the creating Agent", [](json& b) { b["secrets"][0]["wraps"].erase(1); }, 409,
       "wrap_set_mismatch"},
      {"the Agent's wrap before the Tenant key's",
       [](json& b) { std::swap(b["secrets"][0]["wraps"][0], b["secrets"][0]["wraps"][1]); }, 400,
       "validation"},
      {"an approval id under a free capability",
       [](json& b) { b["approval_id"] = "wap_" + std::string(32, 'a'); }, 400, "validation"},
  };
  // SCOPED_TRACE tags each failure with the case's name.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    json body = good;
    tc.change(body);
    Response r = sendRaw(body);
    EXPECT_EQ(r.status, tc.status) << r.body;
    EXPECT_EQ(r.doc().value("code", ""), tc.code) << r.body;
  }
  // No refusal left a Target behind or counted a mutation.
  EXPECT_EQ(targetCount(), 0u);
  EXPECT_EQ(v->mutationCount("POST /api/targets"), 0);

  // After every tampered copy was refused, the good body is still accepted with 201. The same body
  // a second time is a 409.
  Response ok = sendRaw(good);
  EXPECT_EQ(ok.status, 201) << ok.body;
  Response twice = sendRaw(good);
  EXPECT_EQ(twice.status, 409) << twice.body;
  EXPECT_EQ(targetCount(), 1u);
}

TEST_F(Creation, ACapabilityThatMovedOnRefusesTheOldPlan) {
  // Before any capability is set, reading one is refused as not_found.
  auto none = c->OwnCreateCapability(ctx);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(problemCode(none.error()), "not_found");

  ASSERT_TRUE(v->setCreateCapability(agent.id));
  Sealed s = seal(plan("newshop"));
  // Setting the capability again replaces it, so a plan sealed under the old certificate is
  // refused as conflict.
  ASSERT_TRUE(v->setCreateCapability(agent.id));  // replaced
  auto stale = send(s);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(problemCode(stale.error()), "conflict");

  // With the capability ended, the same creation is refused as no_create_capability.
  ASSERT_TRUE(v->endCreateCapability(agent.id));
  auto off = send(s);
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(problemCode(off.error()), "no_create_capability");
  EXPECT_EQ(targetCount(), 0u);

  // Expired: the vault's clock has passed the capability's expiry.
  const std::int64_t vaultNow =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  ASSERT_TRUE(
      v->setCreateCapability(agent.id, {.mode = "free", .expiresAtMillis = vaultNow + 3'600'000}));
  Sealed late = seal(plan("newshop"));
  EXPECT_EQ(late.plan.GrantExpiresAtMillis, vaultNow + 3'600'000);
  clock.advance(std::chrono::hours(2));
  auto expired = send(late);
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(problemCode(expired.error()), "no_create_capability");
}

TEST_F(Creation, OpenApprovalsEndWithTheCapability) {
  // Plans under the current capability and opens an approval for that plan, returning an empty id
  // if either step fails.
  auto openApproval = [&](const std::string& name) {
    Planned pl = plan(name);
    auto a = c->RequestTargetCreateApproval(ctx, pl.plan);
    EXPECT_TRUE(a.has_value() && a->has_value());
    return a && *a ? (*a)->id : std::string();
  };
  // Reads back the approval's state and reason, with an empty reason when none is given.
  auto decision = [&](const std::string& id) {
    auto a = c->WriteApproval(ctx, id);
    EXPECT_TRUE(a.has_value() && a->has_value());
    return a && *a ? std::pair((*a)->state, (*a)->reason.value_or(""))
                   : std::pair(std::string(), std::string());
  };
  using P = std::pair<std::string, std::string>;

  ASSERT_TRUE(v->setCreateCapability(agent.id, {.mode = "supervised"}));
  auto self = c->AgentSelf(ctx);
  ASSERT_TRUE(self.has_value());
  ASSERT_TRUE(self->agent.createCapability.has_value());
  EXPECT_EQ(self->agent.createCapability->mode, "supervised");

  // Switching the capability from supervised to free denies the approval it had open, with reason
  // capability_ended.
  const std::string switched = openApproval("one");
  ASSERT_TRUE(v->setCreateCapabilityMode(agent.id, "free"));
  EXPECT_EQ(decision(switched), P("denied", "capability_ended"));

  ASSERT_TRUE(v->setCreateCapabilityMode(agent.id, "supervised"));
  const std::string rekeyed = openApproval("two");
  const std::string before = v->createCapabilityID(agent.id);
  // Rotating the Tenant key denies open approvals with reason tenant_rekeyed and issues a new
  // capability at key version 2.
  ASSERT_TRUE(v->rotateTenantKey());
  EXPECT_EQ(decision(rekeyed), P("denied", "tenant_rekeyed"));
  EXPECT_NE(v->createCapabilityID(agent.id), before);
  auto own = c->OwnCreateCapability(ctx);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->tenantKeyVersion, 2);

  const std::string denied = openApproval("three");
  // An admin denial records whatever reason it is given.
  ASSERT_TRUE(v->decideWriteApproval(denied, "deny", "capability_ended"));
  EXPECT_EQ(decision(denied), P("denied", "capability_ended"));

  // Under the rekeyed capability a creation still goes through.
  const std::string fresh = openApproval("four");
  ASSERT_TRUE(v->decideWriteApproval(fresh, "approve"));
  EXPECT_EQ(decision(fresh), P("approved", ""));

  // Ending the capability denies even an approval already approved. A new request is then refused
  // as no_create_capability, even with a plan of 40 arbitrary bytes.
  ASSERT_TRUE(v->endCreateCapability(agent.id));
  EXPECT_EQ(decision(fresh), P("denied", "capability_ended"));
  auto refused = c->RequestTargetCreateApproval(ctx, Bytes(40, 1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(problemCode(refused.error()), "no_create_capability");
}

// The same controls over the admin interface, for trying corv by hand.
TEST_F(Creation, AdminControlsTheCapability) {
  // Posts to the admin interface with no token and expects 200.
  auto admin = [&](const std::string& path, const json& body) {
    Response r = call(*v, "POST", "/_admin" + path, "", body.dump());
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return r.doc();
  };
  // Yields the capability's mode, or the problem code when there is none, so "not_found" means no
  // capability.
  auto mode = [&] {
    auto own = c->OwnCreateCapability(ctx);
    return own ? own->mode : problemCode(own.error());
  };
  json made = admin("/agents/" + agent.id + "/create-capability", {{"mode", "supervised"}});
  EXPECT_EQ(made.value("capability_id", ""), v->createCapabilityID(agent.id));
  EXPECT_EQ(mode(), "supervised");

  Planned pl = plan("newshop");
  auto a = c->RequestTargetCreateApproval(ctx, pl.plan);
  ASSERT_TRUE(a.has_value() && a->has_value());
  admin("/write-approvals/" + (*a)->id, {{"decision", "deny"}, {"reason", "tenant_rekeyed"}});
  auto read = c->WriteApproval(ctx, (*a)->id);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->state, "denied");
  EXPECT_EQ((*read)->reason.value_or(""), "tenant_rekeyed");

  admin("/agents/" + agent.id + "/create-capability/mode", {{"mode", "free"}});
  EXPECT_EQ(mode(), "free");
  // Mode "none" removes the capability altogether, so the next read finds nothing.
  admin("/agents/" + agent.id + "/create-capability", {{"mode", "none"}});
  EXPECT_EQ(mode(), "not_found");
}

}  // namespace
}  // namespace corv::testvault
