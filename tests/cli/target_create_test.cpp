// corv target create: the request checks, the plan and how a resumed run
// recognises it, the plan this machine keeps between a pending approval and
// its resume, the acknowledgement, and whole runs through Run against a
// scripted service that serves a real Create capability and checks what is
// sent.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>

#include "api/record.h"
#include "base/encoding.h"
#include "cli/write/create_approval.h"
#include "cli/write/create_plan.h"
#include "cli/write/creation_state.h"
#include "e2ee/created_chain.h"
#include "e2ee/creation.h"
#include "fake_app.h"
#include "test_server.h"
#include "vault_fixture.h"

namespace corv::cli {
namespace {

namespace fs = std::filesystem;
using corv::testing::Answer;
using corv::testing::reply;
using corv::testing::TestServer;
using testing::Bytes;
using ::testing::HasSubstr;
using testing::seedOf;

// Tenant key version used three ways: to issue every Capability, to pin the signing key in the
// fixture, and as the served tenant_key_version. All three must agree for a served capability to
// verify.
constexpr std::uint32_t kKeyVersion = 3;
// Default capability id. Every planned id is derived from it, so a Capability built with another
// id (as in the rekey test) yields a plan with different ids.
const std::string kCapID = testing::canonicalID("cap", 'c');
// Two distinct canonical Write Approval ids. Each names its own plan file under creations/, which
// lets the tests show that files are kept apart and which approval a run finally used.
const std::string kCreateWap = testing::canonicalID("wap", 'w');
const std::string kWap2 = testing::canonicalID("wap", 'x');
// The fake clock reads 2023-11-14T22:13:20Z.
const char* kCreateIn10 = "2023-11-14T22:23:20Z";

// Masks st_mode with 07777 so only the permission bits remain and a directory compares equal to
// 0700. If stat fails, the failure is reported with the path and the zero-initialised struct
// yields 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Reads the file byte for byte, keeping any trailing white space, so callers can assert that no
// newline was written. A missing file reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A capability issued for the test Vault's Agent under Tenant key version 3.
struct Capability {
  // Delegated signing seed. Its public half goes into the certificate, and served() wraps this
  // same seed for the Agent, so the two stay paired.
  Bytes seed = seedOf(0xB0);
  // Holds the signed certificate alongside the exact struct that was signed. Tests may edit parsed
  // and reissue the certificate from it.
  ActiveCapability active;

  // Binds the capability to the test Vault's tenant and Agent under kKeyVersion and signs it with
  // that version's signing seed. Mode "supervised" with a nonzero expiresAt is what later gives a
  // plan supervised-write until that instant; the default free mode with 0 gives plain write.
  explicit Capability(const testing::Vault& v, std::string_view mode = "free",
                      std::int64_t expiresAt = 0, const std::string& capID = kCapID) {
    e2ee::CreateCapability c;
    c.TenantID = v.tenantID;
    c.TenantKeyVersion = kKeyVersion;
    c.TenantPublicKey = testing::Vault::tenantKey(kKeyVersion);
    c.CapabilityID = capID;
    c.AgentID = v.agentID;
    c.AgentKeyVersion = 1;
    c.AgentPublicKey = testing::xPublic(v.agentPrivate);
    c.Mode = std::string(mode);
    c.ExpiresAtMillis = expiresAt;
    c.DelegatedSigningPublicKey = testing::edPublic(seed);
    active.certificate =
        e2ee::IssueCreateCapability(testing::Vault::signingSeed(kKeyVersion), c).value();
    active.parsed = c;
  }

  // The service's answer to GET /agent/create-capability.
  std::string served(const testing::Vault& v) const {
    // The wrap info is taken from the certificate, so the wrapped seed belongs to this certificate
    // only. It is wrapped to the Agent's public key, whose private half the fixture stages on this
    // machine.
    auto wrap = e2ee::Wrap(testing::xPublic(v.agentPrivate),
                           e2ee::capabilitySeedWrapInfo(active.certificate), seed);
    EXPECT_TRUE(wrap.has_value());
    // The JSON carries the mode, id and key version from the signed fields, plus the certificate
    // and wrap as base64, so a served answer always matches what was signed.
    return nlohmann::json{{"mode", active.parsed.Mode},
                          {"capability_id", active.parsed.CapabilityID},
                          {"tenant_key_version", kKeyVersion},
                          {"certificate", base::base64Encode(active.certificate)},
                          {"seed_wrap", base::base64Encode(*wrap)}}
        .dump();
  }
};

// The secret value is always "value". A phrase is set only when given, and an empty phrase ("") is
// distinct from none: it makes the plan mark the passphrase secret Empty. The expiry reaches the
// key secret's ExpiresAtMillis.
SecretInput inputWith(std::optional<std::string> phrase = std::nullopt,
                      std::optional<base::Time> expiry = std::nullopt) {
  SecretInput in;
  in.value = base::SecretBytes(std::string_view("value"));
  if (phrase) in.phrase = base::SecretBytes(std::string_view(*phrase));
  in.expiry = expiry;
  return in;
}

// The two matchers are already lower-case, distinct and sorted. Normalising therefore leaves them
// unchanged, and a plan's Matchers compare equal to requestOf("").matchers.
CreateRequest requestOf(std::string type) {
  CreateRequest r;
  r.name = "acme";
  r.identity = "bot";
  r.type = std::move(type);
  r.envName = "ACME";
  r.matchers = {"acme.example.com", "api.acme.example.com"};
  return r;
}

// Fixed nonce, so planWith is deterministic. Every derived id depends on it, and changing it
// changes the TargetID.
const Bytes kNonce = seedOf(0x40);

// ---- the Matchers ----

TEST(RequestMatchersTest, NormalisedLowerCasedDistinctSortedAndAtMostSixteen) {
  // An empty error means the call must succeed and return want. Otherwise the failure message must
  // equal error exactly.
  struct Case {
    std::string name;
    std::vector<std::string> values;
    std::vector<std::string> want;
    std::string error;
  };
  std::vector<std::string> sixteen, seventeen;
  // Indices 0 to 15 go into sixteen and index 16 into seventeen. The {:02} padding makes text
  // order equal numeric order, so h09 sorts before h10.
  for (int i = 0; i < 17; ++i) {
    (i < 16 ? sixteen : seventeen).push_back(fmt::format("h{:02}.example.com", i));
  }
  // Prepending the sixteen gives seventeen distinct hosts, h00 to h15 and then h16. Only the count
  // can fail, which isolates the limit of 16.
  seventeen.insert(seventeen.begin(), sixteen.begin(), sixteen.end());
  // Because the padded names were pushed in ascending order, the sorted result is the input
  // itself.
  std::vector<std::string> sixteenSorted = sixteen;
  const std::vector<Case> cases = {
      {"none is allowed", {}, {}, ""},
      {"sorted and lower-cased",
       {"Z.example.com", "a.EXAMPLE.com:8443"},
       {"a.example.com:8443", "z.example.com"},
       ""},
      {"trimmed at both ends", {"  shop.example.com\t"}, {"shop.example.com"}, ""},
      {"a repeat after lower-casing", {"Example.COM", "example.com"}, {}, kBadMatcher},
      {"a repeat after normalising", {"example.com", " example.com "}, {}, kBadMatcher},
      {"empty", {"example.com", ""}, {}, kBadMatcher},
      {"blank", {"   "}, {}, kBadMatcher},
      {"sixteen", sixteen, sixteenSorted, ""},
      {"seventeen", seventeen, {}, "at most 16 --matcher values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // requestMatchers trims, lower-cases, sorts and rejects duplicates after those steps. Example:
    // "Example.COM" and "example.com" both become "example.com" and are refused as a repeat.
    auto got = requestMatchers(c.values);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// ---- planWith and planMatchesRequest ----

TEST(PlanWithTest, IdsDeriveFromCapabilityAndNonceAlone) {
  const testing::Vault v;
  const Capability free(v), supervised(v, "supervised", 1800000000000);
  const SecretInput in = inputWith();
  // Two calls with identical inputs must give byte-identical plans. Nothing but the nonce supplies
  // variation.
  auto a = planWith(free.active, in, v.tenantID, requestOf("password+totp"), kNonce);
  auto b = planWith(free.active, in, v.tenantID, requestOf("password+totp"), kNonce);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);

  auto p = e2ee::ParseCreatePlan(*a);
  ASSERT_TRUE(p.has_value());
  // The SHA-256 of the certificate bytes is stored in the plan and is one input to every derived
  // id. The others are tenant, capability id, kind label, nonce and index.
  const auto digest = e2ee::sha256(free.active.certificate);
  // The kind label separates id families ("grant", "tgt", "idn", "am", "sec"). The index separates
  // entries of one family, such as the two secrets of password+totp.
  const auto derive = [&](std::string_view kind, int index) {
    return *e2ee::DeriveCreatedID(v.tenantID, kCapID, e2ee::view(digest), kind, kNonce, index);
  };
  EXPECT_EQ(p->TenantID, v.tenantID);
  EXPECT_EQ(p->CapabilityID, kCapID);
  EXPECT_EQ(p->CapabilityDigest, Bytes(digest.begin(), digest.end()));
  EXPECT_EQ(p->Nonce, kNonce);
  EXPECT_EQ(p->GrantID, derive("grant", 0));
  EXPECT_EQ(p->TargetID, derive("tgt", 0));
  EXPECT_EQ(p->IdentityID, derive("idn", 0));
  EXPECT_EQ(p->AuthMethodID, derive("am", 0));
  // A free capability yields plain write access with no grant expiry.
  EXPECT_EQ(p->GrantAccess, "write");
  EXPECT_EQ(p->GrantExpiresAtMillis, 0);
  EXPECT_EQ(p->TargetName, "acme");
  EXPECT_EQ(p->IdentityName, "bot");
  EXPECT_EQ(p->AuthMethodType, "password+totp");
  EXPECT_EQ(p->EnvName, "ACME");
  EXPECT_EQ(p->Matchers, requestOf("").matchers);
  // password+totp plans exactly two secrets in a fixed order, password at index 0 and totp at
  // index 1, with ids derived at sec indices 0 and 1.
  ASSERT_EQ(p->Secrets.size(), 2u);
  EXPECT_EQ(p->Secrets[0], (e2ee::CreatedSecret{derive("sec", 0), "password", false, 0, false}));
  EXPECT_EQ(p->Secrets[1], (e2ee::CreatedSecret{derive("sec", 1), "totp", false, 0, false}));

  // Another nonce, other ids; a supervised capability grants supervised
  // write until its own expiry.
  auto other = planWith(free.active, in, v.tenantID, requestOf("password+totp"), seedOf(0x41));
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(e2ee::ParseCreatePlan(*other)->TargetID, p->TargetID);
  // A supervised capability issued with an expiry copies that expiry to GrantExpiresAtMillis
  // unchanged and grants supervised-write.
  auto sup = e2ee::ParseCreatePlan(
      *planWith(supervised.active, in, v.tenantID, requestOf("api-key"), kNonce));
  ASSERT_TRUE(sup.has_value());
  EXPECT_EQ(sup->GrantAccess, "supervised-write");
  EXPECT_EQ(sup->GrantExpiresAtMillis, 1800000000000);
}

TEST(PlanWithTest, SecretFlagsFollowTheInput) {
  const testing::Vault v;
  const Capability cap(v);
  // The expiry carries 123 ms on purpose. Reading back the exact milliseconds shows the value is
  // not rounded to seconds.
  const base::Time expiry = base::Time{std::chrono::milliseconds{1900000000123}};
  CreateRequest r = requestOf("pgp-key");
  // The request's approvalRequired flag lands only on the key secret, not on the passphrase.
  r.approvalRequired = true;
  auto p =
      e2ee::ParseCreatePlan(*planWith(cap.active, inputWith("", expiry), v.tenantID, r, kNonce));
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->Secrets.size(), 2u);
  // The passphrase is never fenced; an unprotected key's phrase is empty.
  EXPECT_EQ(p->Secrets[0].Type, "passphrase");
  EXPECT_TRUE(p->Secrets[0].Empty);
  EXPECT_FALSE(p->Secrets[0].ApprovalRequired);
  EXPECT_EQ(p->Secrets[0].ExpiresAtMillis, 0);
  EXPECT_EQ(p->Secrets[1].Type, "pgp-key");
  EXPECT_TRUE(p->Secrets[1].ApprovalRequired);
  EXPECT_EQ(p->Secrets[1].ExpiresAtMillis, 1900000000123);

  // An ssh-key plan also puts its passphrase at index 0. A non-empty phrase leaves Empty false.
  auto q = e2ee::ParseCreatePlan(
      *planWith(cap.active, inputWith("phrase"), v.tenantID, requestOf("ssh-key"), kNonce));
  ASSERT_TRUE(q.has_value());
  EXPECT_FALSE(q->Secrets[0].Empty);

  // What cannot be signed is a usage error naming where to look.
  CreateRequest bad = requestOf("password");
  bad.matchers = {"shop example.com"};
  auto refused = planWith(cap.active, inputWith(), v.tenantID, bad, kNonce);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), kUnsignableCreation);
}

TEST(PlanWithTest, BuildDrawsOneNonce) {
  const testing::Vault v;
  const Capability cap(v);
  int draws = 0;
  // buildCreatePlan draws its nonce through the callback, which must fill a 32-byte span. Filling
  // it with kNonce must give exactly the planWith result for kNonce.
  auto built = buildCreatePlan(cap.active, inputWith(), v.tenantID, requestOf("password"),
                               [&](std::span<std::uint8_t> out) -> base::Status {
                                 ++draws;
                                 EXPECT_EQ(out.size(), 32u);
                                 std::copy(kNonce.begin(), kNonce.end(), out.begin());
                                 return {};
                               });
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(draws, 1);
  EXPECT_EQ(*built, *planWith(cap.active, inputWith(), v.tenantID, requestOf("password"), kNonce));
  // A failing draw makes the whole build fail; no plan comes back.
  auto failed = buildCreatePlan(
      cap.active, inputWith(), v.tenantID, requestOf("password"),
      [](std::span<std::uint8_t>) -> base::Status { return base::fail("no entropy"); });
  EXPECT_FALSE(failed.has_value());
}

TEST(PlanMatchesRequestTest, Cases) {
  const testing::Vault v;
  const Capability cap(v);
  const base::Time expiry = base::Time{std::chrono::milliseconds{1900000000000}};
  // The stored plans: a fenced PGP key with an unprotected phrase and an
  // expiry, and an api-key without a fence.
  CreateRequest pgp = requestOf("pgp-key");
  pgp.approvalRequired = true;
  // Stored plan with a fenced pgp-key, an unprotected (empty) phrase and a key expiry. Each of
  // those three inputs is varied below.
  const Bytes pgpPlan = *planWith(cap.active, inputWith("", expiry), v.tenantID, pgp, kNonce);
  const Bytes apiPlan =
      *planWith(cap.active, inputWith(), v.tenantID, requestOf("api-key"), kNonce);

  struct Case {
    std::string name;
    // Held as a pointer so the loop can tell by address which base request fits the stored plan.
    const Bytes* plan;
    std::function<void(CreateRequest&)> change;
    SecretInput input;
    bool want;
  };
  const auto same = [](CreateRequest&) {};
  std::vector<Case> cases;
  cases.push_back({"the same request", &pgpPlan, same, inputWith("", expiry), true});
  // Matchers are normalised and sorted before comparing, so their order on the command line does
  // not matter.
  cases.push_back({"matchers given in another order", &apiPlan,
                   [](CreateRequest& r) { std::swap(r.matchers[0], r.matchers[1]); }, inputWith(),
                   true});
  cases.push_back(
      {"another name", &apiPlan, [](CreateRequest& r) { r.name = "acme2"; }, inputWith(), false});
  cases.push_back({"another identity", &apiPlan, [](CreateRequest& r) { r.identity = "bot2"; },
                   inputWith(), false});
  cases.push_back({"another type", &apiPlan, [](CreateRequest& r) { r.type = "password"; },
                   inputWith(), false});
  cases.push_back(
      {"another env name", &apiPlan, [](CreateRequest& r) { r.envName = ""; }, inputWith(), false});
  cases.push_back({"one matcher fewer", &apiPlan, [](CreateRequest& r) { r.matchers.pop_back(); },
                   inputWith(), false});
  cases.push_back({"matchers split differently", &apiPlan,
                   [](CreateRequest& r) {
                     // The explicit length 37 keeps the embedded NUL byte, which a plain const
                     // char* constructor would cut off. It is 16 bytes, then the NUL, then 20
                     // bytes: both hosts in one value.
                     r.matchers = {std::string("acme.example.com\0api.acme.example.com", 37)};
                   },
                   inputWith(), true});
  cases.push_back({"the fence added", &apiPlan, [](CreateRequest& r) { r.approvalRequired = true; },
                   inputWith(), false});
  cases.push_back({"the fence dropped", &pgpPlan,
                   [](CreateRequest& r) { r.approvalRequired = false; }, inputWith("", expiry),
                   false});
  // The phrase counts: a non-empty phrase does not match a plan whose passphrase is Empty.
  cases.push_back(
      {"a phrase where the plan has none", &pgpPlan, same, inputWith("secret", expiry), false});
  // Key expiry must match to the millisecond; 1 ms more, or none at all, is a different request.
  cases.push_back({"another key expiry", &pgpPlan, same,
                   inputWith("", expiry + std::chrono::milliseconds(1)), false});
  cases.push_back({"no key expiry", &pgpPlan, same, inputWith(""), false});
  // Bytes that do not parse as a plan give false rather than an error. A resume then refuses
  // instead of failing on the stored file.
  const Bytes garbage = {1, 2, 3};
  cases.push_back({"a stored plan that does not parse", &garbage, same, inputWith(), false});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case not built on pgpPlan starts from the api-key request, including the garbage case.
    CreateRequest r = c.plan == &pgpPlan ? pgp : requestOf("api-key");
    c.change(r);
    EXPECT_EQ(planMatchesRequest(*c.plan, c.input, r), c.want);
  }
}

// ---- the remembered plan ----

TEST(CreationStateTest, SaveLoadForget) {
  testing::TempDir dir;
  fs::create_directories(dir.configDir());
  const CreationState state(dir.configDir());
  // Plan files live at <config>/creations/<approval id>.plan.
  EXPECT_EQ(state.path(kCreateWap), dir.configDir() + "/creations/" + kCreateWap + ".plan");
  EXPECT_FALSE(state.load(kCreateWap).has_value());

  // The bytes include values 250 to 253, which are not valid text on their own. Reading them back
  // intact shows the file stores base64, not raw bytes.
  const Bytes plan = {0, 1, 2, 250, 251, 252, 253};
  ASSERT_TRUE(state.save(kCreateWap, plan).has_value());
  // The creations directory is owner-only (0700) and each plan file is 0600.
  EXPECT_EQ(modeOf(state.dir()), 0700u);
  EXPECT_EQ(modeOf(state.path(kCreateWap)), 0600u);
  EXPECT_EQ(readFile(state.path(kCreateWap)), base::base64Encode(plan));  // no newline
  EXPECT_EQ(state.load(kCreateWap).value(), plan);

  // Saving the same plan again leaves the file alone.
  struct stat before {};
  ASSERT_EQ(::stat(state.path(kCreateWap).c_str(), &before), 0);
  ASSERT_TRUE(state.save(kCreateWap, plan).has_value());
  struct stat after {};
  ASSERT_EQ(::stat(state.path(kCreateWap).c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // Another plan replaces it; no temporary file stays behind.
  const Bytes other = {9, 9};
  ASSERT_TRUE(state.save(kCreateWap, other).has_value());
  EXPECT_EQ(state.load(kCreateWap).value(), other);
  EXPECT_EQ(modeOf(state.path(kCreateWap)), 0600u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(state.dir())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{kCreateWap + ".plan"});

  // White space around the text is tolerated; other approvals are separate.
  std::ofstream(state.path(kWap2)) << "\n " << base::base64Encode(plan) << "\n";
  EXPECT_EQ(state.load(kWap2).value(), plan);
  // Text that is not base64 makes load fail instead of returning bytes.
  std::ofstream(state.path(kWap2)) << "not base64!";
  EXPECT_FALSE(state.load(kWap2).has_value());

  // forget deletes the file; calling it again on a missing file is accepted silently.
  state.forget(kCreateWap);
  EXPECT_FALSE(fs::exists(state.path(kCreateWap)));
  state.forget(kCreateWap);  // already gone: nothing to report
  EXPECT_FALSE(state.load(kCreateWap).has_value());
}

TEST(CreationStateTest, ADirectoryThatCannotBeMadeIsAnError) {
  testing::TempDir dir;
  fs::create_directories(dir.configDir());
  // A regular file sits where the creations directory should be, so the directory cannot be
  // created and save must report failure.
  std::ofstream(dir.configDir() + "/creations") << "a file";
  const CreationState state(dir.configDir());
  EXPECT_FALSE(state.save(kCreateWap, Bytes{1}).has_value());
}

// A FIFO or a directory planted at the plan's name is refused at once: the
// plan is read like the token, never waited on.
TEST(CreationStateTest, APlanThatIsNotARegularFileIsRefusedWithoutWaiting) {
  testing::TempDir dir;
  const CreationState state(dir.configDir());
  fs::create_directories(state.dir());
  // A FIFO at one plan's path and a directory at the other's. Opening a FIFO for reading would
  // block until a writer appears.
  ASSERT_EQ(::mkfifo(state.path(kCreateWap).c_str(), 0600), 0);
  fs::create_directories(state.path(kWap2));
  for (const std::string& wap : {kCreateWap, kWap2}) {
    // The load runs on another thread with a 5 s bound, so a load that blocks is detected rather
    // than hanging the run.
    auto loading = std::async(std::launch::async, [&] { return state.load(wap); });
    if (loading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // Give the blocked reader its writer, so the test ends instead of hanging.
      ::close(::open(state.path(wap).c_str(), O_WRONLY | O_NONBLOCK));
      ADD_FAILURE() << wap << ": loading the plan waited on a FIFO";
    }
    auto loaded = loading.get();
    ASSERT_FALSE(loaded.has_value()) << wap;
    // Both kinds are refused with a message naming "not a regular file".
    EXPECT_THAT(loaded.error().message(), HasSubstr("not a regular file")) << wap;
  }
}

// ---- the acknowledgement ----

TEST(TargetCreateAckTest, Cases) {
  const testing::Vault v;
  const Capability cap(v);
  const e2ee::CreatePlan plan = *e2ee::ParseCreatePlan(
      *planWith(cap.active, inputWith(), v.tenantID, requestOf("password+totp"), kNonce));
  // Builds the Target exactly as the plan describes it, with one Identity, one Auth Method and
  // every planned Secret at version 1.
  const auto answer = [&] {
    api::Target t;
    t.id = plan.TargetID;
    t.name = plan.TargetName;
    // The service may list the Matchers in its own order.
    for (auto it = plan.Matchers.rbegin(); it != plan.Matchers.rend(); ++it) {
      t.matchers.push_back({testing::canonicalID("mat", 'm'), *it});
    }
    api::Identity i;
    i.id = plan.IdentityID;
    i.name = plan.IdentityName;
    api::AuthMethod m;
    m.id = plan.AuthMethodID;
    m.type = plan.AuthMethodType;
    for (const auto& s : plan.Secrets) {
      api::Secret sec;
      sec.id = s.SecretID;
      sec.type = s.Type;
      sec.version = 1;
      m.secrets.push_back(sec);
    }
    i.authMethods.push_back(m);
    t.identities.push_back(i);
    return t;
  };
  struct Case {
    std::string name;
    std::function<void(api::Target&)> change;
    bool want;
  };
  // The cases require exactly one Identity and one Auth Method with the planned ids, exactly the
  // planned set of Matcher patterns, and every planned Secret.
  const std::vector<Case> cases = {
      {"what was planned", [](api::Target&) {}, true},
      {"another id", [](api::Target& t) { t.id = testing::canonicalID("tgt", 'z'); }, false},
      {"another name", [](api::Target& t) { t.name = "other"; }, false},
      {"two Identities", [](api::Target& t) { t.identities.push_back(t.identities[0]); }, false},
      {"no Identity", [](api::Target& t) { t.identities.clear(); }, false},
      {"another Identity", [](api::Target& t) { t.identities[0].id = "idn_x"; }, false},
      {"two Auth Methods",
       [](api::Target& t) {
         t.identities[0].authMethods.push_back(t.identities[0].authMethods[0]);
       },
       false},
      {"another Auth Method", [](api::Target& t) { t.identities[0].authMethods[0].id = "am_x"; },
       false},
      {"a Matcher missing", [](api::Target& t) { t.matchers.pop_back(); }, false},
      {"an extra Matcher",
       [](api::Target& t) {
         t.matchers.push_back({"mat_x", "other.example.com"});
       },
       false},
      {"a Matcher changed", [](api::Target& t) { t.matchers[0].pattern = "x.example.com"; }, false},
      {"a Secret missing",
       [](api::Target& t) { t.identities[0].authMethods[0].secrets.pop_back(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::Target t = answer();
    c.change(t);
    // targetCreateAck takes a pointer to the parsed answer. A null pointer, for an answer that
    // could not be read, counts as no acknowledgement.
    EXPECT_EQ(targetCreateAck(&t, plan), c.want);
  }
  EXPECT_FALSE(targetCreateAck(nullptr, plan));
}

// ---- whole runs against a scripted service ----

std::string hexSHA256(const Bytes& b) {
  // Lowercase hex of SHA-256 over the plan bytes. The approval's intent carries it as plan_sha256,
  // which is how a run checks that the approval covers its plan.
  const auto d = e2ee::sha256(b);
  return base::hexEncode(d);
}

class TargetCreateRunTest : public ::testing::Test {
 protected:
  // TZ=UTC makes deadlines print as UTC clock times such as 22:23. The environment points the app
  // at the temporary config directory, the scripted server's /api and a fixed token.
  TargetCreateRunTest() {
    setenv("TZ", "UTC", 1);
    tzset();
    fake.env["CORVANE_CONFIG_DIR"] = dir.configDir();
    fake.env["CORVANE_SERVER"] = server.url() + "/api";
    fake.env["CORVANE_TOKEN"] = "cvat_test";
    // Stages and promotes the Agent's private key, then pins the tenant, the Agent and the signing
    // key for kKeyVersion. Served capabilities are verified against these pins, and one test
    // clears the signing pin.
    tokenstore::Store store{dir.configDir(), nullptr, {}, {}};
    auto staged = store.StageKey(vault.agentPrivate);
    EXPECT_TRUE(staged.has_value());
    EXPECT_TRUE(staged->Promote().has_value());
    EXPECT_TRUE(store.PinTenant(vault.tenantID).has_value());
    EXPECT_TRUE(store.PinAgent(vault.agentID).has_value());
    EXPECT_TRUE(
        store.PinSigningKey(vault.tenantID, kKeyVersion, testing::Vault::signingKey(kKeyVersion))
            .has_value());
  }

  // Scripts the answers the server gives in order, clears the captured output, feeds in as stdin
  // (a piped password, for example) and runs "target create" with args. The result is the process
  // exit code.
  int run(std::vector<Answer> answers, std::vector<std::string> args, const std::string& in = "") {
    server.script(std::move(answers));
    fake.out.str("");
    fake.err.str("");
    fake.in.clear();
    fake.in.str(in);
    std::vector<std::string> full = {"target", "create"};
    full.insert(full.end(), args.begin(), args.end());
    return fake.run(std::move(full));
  }

  // Lists "METHOD target" for every request. The server's history spans all runs in a test, so
  // later checks use back(), sizes, or an index taken before a run.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  Answer capability(const Capability& c) const { return reply(200, c.served(vault)); }

  // A Write Approval for the plan the run last asked about: the POST's
  // creation plan, remembered for the polls that follow.
  Answer approval(std::string id, std::string state, std::string reason = "") {
    return [this, id, state, reason](const httplib::Request& req, httplib::Response& res) {
      if (req.method == "POST") {
        auto body = nlohmann::json::parse(req.body);
        EXPECT_EQ(body["act"], "target_create");
        // The creation_plan the run sent is decoded and kept; its hash becomes the intent's
        // plan_sha256 below.
        asked = base::base64Decode(body["creation_plan"].get<std::string>()).value();
      }
      nlohmann::json j = {
          {"id", id},
          {"state", state},
          {"expires_at", kCreateIn10},
          {"intent", {{"act", "target_create"}, {"plan_sha256", hexSHA256(asked)}}}};
      if (!reason.empty()) j["reason"] = reason;
      res.status = 200;
      res.set_content(j.dump(), "application/json");
    };
  }

  // The created Target as the service answers it, from the plan sent; the
  // whole creation must verify under the pinned key first.
  Answer created(std::function<void(nlohmann::json&)> change = {}) {
    // Records the request body in sent and checks that the whole creation proof (certificate,
    // assignment, plan and execution) verifies under the pinned key. It then answers 201 with the
    // Target the plan describes.
    return [this, change](const httplib::Request& req, httplib::Response& res) {
      auto body = nlohmann::json::parse(req.body);
      sent = body;
      const auto& proof = body["creation"];
      const auto b64 = [&](const char* key) {
        return base::base64Decode(proof[key].get<std::string>()).value();
      };
      auto verified = e2ee::VerifyCreation(testing::Vault::signingKey(kKeyVersion),
                                           b64("certificate"), b64("assignment"), b64("plan"),
                                           b64("execution"), vault.tenantID, kKeyVersion);
      EXPECT_TRUE(verified.has_value());
      // The answer is built from the plan that was actually sent, so it always acknowledges that
      // plan unless change alters it.
      const e2ee::CreatePlan p = e2ee::ParseCreatePlan(b64("plan")).value();
      nlohmann::json secrets = nlohmann::json::array();
      for (const auto& s : p.Secrets) {
        secrets.push_back({{"id", s.SecretID},
                           {"type", s.Type},
                           {"version", 1},
                           {"created_at", "2023-11-14T22:13:20Z"}});
      }
      nlohmann::json matchers = nlohmann::json::array();
      // Every Matcher gets the same id "mat_1". Runs still succeed with two Matchers, as the
      // acknowledgement test also shows.
      for (const auto& m : p.Matchers) matchers.push_back({{"id", "mat_1"}, {"pattern", m}});
      nlohmann::json t = {
          {"id", p.TargetID},
          {"name", p.TargetName},
          {"created_at", "2023-11-14T22:13:20Z"},
          {"matchers", matchers},
          {"identities",
           {{{"id", p.IdentityID},
             {"name", p.IdentityName},
             {"auth_methods",
              {{{"id", p.AuthMethodID}, {"type", p.AuthMethodType}, {"secrets", secrets}}}}}}}};
      if (change) change(t);
      res.status = 201;
      res.set_content(t.dump(), "application/json");
    };
  }

  // Spells out the plan-file path independently of CreationState, so run tests check the real
  // location on disk.
  std::string planFile(const std::string& id) const {
    return dir.configDir() + "/creations/" + id + ".plan";
  }

  // Uses --generate so the password needs no stdin. The base has a single matcher and more adds
  // options.
  std::vector<std::string> passwordArgs(std::vector<std::string> more = {}) const {
    std::vector<std::string> a = {"--name", "acme",   "--matcher", "acme.example.com", "--identity",
                                  "bot",    "--type", "password",  "--generate"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }

  testing::TempDir dir;
  testing::Vault vault;
  TestServer server;
  testing::FakeApp fake;
  // Kept across runs within one test, so a resume can be answered with the plan posted by an
  // earlier --no-wait run.
  Bytes asked;  // the plan of the last approval request
  // The last POST /targets body, read by tests to check the plan, approval id and secrets that
  // were sent.
  nlohmann::json sent;
};

TEST_F(TargetCreateRunTest, UsageErrorsSendNothing) {
  // Three seed files: a private one, one others can read (0644) and an empty one, to test each
  // --totp-file condition separately.
  const std::string seedFile = dir.path + "/seed";
  std::ofstream(seedFile) << "JBFHX9CSUMMI2IFV";
  ::chmod(seedFile.c_str(), 0600);
  const std::string openSeed = dir.path + "/open-seed";
  std::ofstream(openSeed) << "JBFHX9CSUMMI2IFV";
  ::chmod(openSeed.c_str(), 0644);
  const std::string emptySeed = dir.path + "/empty-seed";
  std::ofstream(emptySeed) << "";
  ::chmod(emptySeed.c_str(), 0600);

  // The base request has no --matcher, so zero matchers is acceptable to the CLI.
  const std::vector<std::string> base = {"--name", "acme",     "--identity", "bot",
                                         "--type", "password", "--generate"};
  const auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> a = base;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  const auto typed = [](std::string type, std::vector<std::string> more) {
    std::vector<std::string> a = {"--name", "acme", "--identity", "bot", "--type", type};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  // base plus 17 --matcher values h0 to h16, one over the limit of 16.
  std::vector<std::string> seventeen = base;
  for (int i = 0; i < 17; ++i) {
    seventeen.push_back("--matcher");
    seventeen.push_back(fmt::format("h{}.example.com", i));
  }
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a positional argument", with({"extra"}), "target create takes no positional arguments"},
      {"a negative timeout", with({"--timeout", "-1"}), "--timeout must not be negative"},
      {"an approval id of another kind", with({"--approval", testing::canonicalID("rap", 'r')}),
       "--approval requires a canonical Write Approval id"},
      {"an approval id one character short", with({"--approval", kCreateWap.substr(1)}),
       "--approval requires a canonical Write Approval id"},
      {"the token on stdin", with({"--token", "-"}),
       "use --token @<file> or CORVANE_TOKEN; stdin is reserved for material"},
      {"no name",
       {"--identity", "bot", "--type", "password", "--generate"},
       "--name and --identity require normalized nonblank names of at most 200 characters"},
      {"a blank identity",
       {"--name", "acme", "--identity", " \t", "--type", "password"},
       "--name and --identity require normalized nonblank names of at most 200 characters"},
      {"a name of 201 characters",
       {"--name", std::string(201, 'n'), "--identity", "bot", "--type", "password"},
       "--name and --identity require normalized nonblank names of at most 200 characters"},
      {"a Method type that cannot be created", typed("totp", {}),
       "--type must be password, password+totp, api-key, ssh-key, or pgp-key"},
      {"a repeated matcher after lower-casing",
       with({"--matcher", "Example.COM", "--matcher", "example.com"}),
       "each --matcher must be a distinct host, host:port or *.wildcard"},
      {"an empty matcher", with({"--matcher", ""}),
       "each --matcher must be a distinct host, host:port or *.wildcard"},
      {"seventeen matchers", seventeen, "at most 16 --matcher values"},
      {"an env name corv run refuses", with({"--env-name", "GIT_SSH_COMMAND"}),
       "--env-name \"GIT_SSH_COMMAND\" is a name corv run refuses — reserved: GIT_* variables "
       "change how programs load code or find binaries; nothing was sent"},
      {"an env name that is no variable name", with({"--env-name", "9LIVES"}),
       "--env-name \"9LIVES\" is a name corv run refuses — not an environment variable name (a "
       "letter or _ first, then letters, digits and _); nothing was sent"},
      {"password+totp without --totp-file", typed("password+totp", {"--generate"}),
       "password+totp requires --totp-file; other Method types do not accept it"},
      {"api-key with --totp-file", typed("api-key", {"--totp-file", seedFile}),
       "password+totp requires --totp-file; other Method types do not accept it"},
      {"a TOTP seed file others can read",
       typed("password+totp", {"--generate", "--totp-file", openSeed}),
       "--totp-file requires a private regular file containing 1–65536 UTF-8 bytes"},
      {"an empty TOTP seed file", typed("password+totp", {"--generate", "--totp-file", emptySeed}),
       "--totp-file requires a private regular file containing 1–65536 UTF-8 bytes"},
      {"a missing TOTP seed file",
       typed("password+totp", {"--generate", "--totp-file", dir.path + "/none"}),
       "--totp-file requires a private regular file containing 1–65536 UTF-8 bytes"},
      {"a TOTP seed cannot be generated either", typed("api-key", {"--generate"}), ""},
      {"a literal passphrase", typed("ssh-key", {"--generate", "--passphrase", "hunter2"}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must exit 2. The scripted 500 is never consumed, because a usage error sends
    // nothing. Cases with an empty message check only the exit code and the empty stdout.
    EXPECT_EQ(run({reply(500)}, c.args), 2);
    if (!c.message.empty()) {
      EXPECT_EQ(fake.err.str(), "error: " + c.message + "\n");
    }
    EXPECT_EQ(fake.out.str(), "");
  }
  EXPECT_TRUE(server.requests().empty());

  // Checked in order: the positional argument before the bad name.
  EXPECT_EQ(run({}, {"--name", "", "x"}), 2);
  EXPECT_EQ(fake.err.str(), "error: target create takes no positional arguments\n");
  // The JSON form of a usage error.
  EXPECT_EQ(run({}, with({"--json", "--matcher", "a", "--matcher", "A"})), 2);
  EXPECT_THAT(fake.err.str(), HasSubstr(R"("error":"usage")"));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(TargetCreateRunTest, WithoutACapabilityExitsSixAndFilesNothing) {
  // A 404 problem answer for the capability means creation is off: exit 6, with a hint, after only
  // the one GET.
  const Answer notFound = reply(404, R"({"code":"not_found","title":"no capability","status":404})",
                                "application/problem+json");
  EXPECT_EQ(run({notFound}, passwordArgs()), 6);
  EXPECT_EQ(fake.err.str(),
            "error: Target creation is off for this Agent\n"
            "hint: Ask your human to enable Target creation for this Agent in the browser (Agents "
            "→ this Agent → Target creation).\n");
  EXPECT_EQ(paths(), std::vector<std::string>{"GET /api/agent/create-capability"});
}

TEST_F(TargetCreateRunTest, ACapabilityThatDoesNotVerifyStopsBeforeAnyRequest) {
  Capability other(vault);
  // Issued for another Agent key.
  other.active.parsed.AgentPublicKey = testing::xPublic(seedOf(0x70));
  other.active.certificate =
      e2ee::IssueCreateCapability(testing::Vault::signingSeed(kKeyVersion), other.active.parsed)
          .value();
  EXPECT_EQ(run({capability(other)}, passwordArgs()), 10);
  EXPECT_THAT(fake.err.str(), HasSubstr("The Create capability does not verify under this "
                                        "machine's pinned Tenant signing key"));
  EXPECT_EQ(server.requests().size(), 1u);

  // A certificate of "!!" is not base64, so the served capability is malformed: also exit 10.
  EXPECT_EQ(run({reply(200, R"({"mode":"free","capability_id":")" + kCapID +
                                R"(","tenant_key_version":3,"certificate":"!!","seed_wrap":""})")},
                passwordArgs()),
            10);
  EXPECT_THAT(fake.err.str(), HasSubstr("The served Create capability is malformed"));
}

TEST_F(TargetCreateRunTest, AFreeCreationIsSentOnceAndPrintsItsIds) {
  const Capability free(vault);
  // "API.acme.example.com" is lower-cased and sorted after "acme.example.com", and the plan
  // carries the normalised list.
  EXPECT_EQ(run({capability(free), created()},
                passwordArgs({"--matcher", "API.acme.example.com", "--env-name", "ACME"})),
            0)
      << fake.err.str();
  EXPECT_EQ(paths(),
            (std::vector<std::string>{"GET /api/agent/create-capability", "POST /api/targets"}));
  const e2ee::CreatePlan p =
      e2ee::ParseCreatePlan(base::base64Decode(sent["creation"]["plan"].get<std::string>()).value())
          .value();
  EXPECT_EQ(p.Matchers, (std::vector<std::string>{"acme.example.com", "api.acme.example.com"}));
  EXPECT_EQ(p.GrantAccess, "write");
  // A free creation carries no approval_id, and the password secret is sent under the planned
  // secret id.
  EXPECT_FALSE(sent.contains("approval_id"));
  ASSERT_EQ(sent["secrets"].size(), 1u);
  EXPECT_EQ(sent["secrets"][0]["secret_id"], p.Secrets[0].SecretID);
  // The ids are printed as tab-separated lines in this fixed order. A password secret's line is
  // named password_secret_id.
  EXPECT_EQ(fake.out.str(), "target_id\t" + p.TargetID + "\ngrant_id\t" + p.GrantID +
                                "\nidentity_id\t" + p.IdentityID + "\nauth_method_id\t" +
                                p.AuthMethodID + "\npassword_secret_id\t" + p.Secrets[0].SecretID +
                                "\n");
  EXPECT_EQ(fake.err.str(), "");
  // A free creation remembers nothing.
  EXPECT_FALSE(fs::exists(dir.configDir() + "/creations"));

  // --json: one object, keys ascending.
  EXPECT_EQ(run({capability(free), created()}, passwordArgs({"--json"})), 0);
  // ordered_json keeps the printed key order, so this checks that the output itself is sorted, not
  // a re-sorted parse.
  const auto j = nlohmann::ordered_json::parse(fake.out.str());
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"auth_method_id", "grant_id", "identity_id",
                                            "password_secret_id", "target_id"}));
}

TEST_F(TargetCreateRunTest, AGeneratedKeyPrintsItsPublicHalfAndTotpTravelsAsValue) {
  const Capability free(vault);
  // A generated ssh-key plans a passphrase secret too, and the output adds the public key and its
  // SHA256 fingerprint.
  EXPECT_EQ(run({capability(free), created()},
                {"--name", "box", "--identity", "root", "--type", "ssh-key", "--generate"}),
            0)
      << fake.err.str();
  EXPECT_THAT(fake.out.str(), HasSubstr("\nssh_key_secret_id\tsec_"));
  EXPECT_THAT(fake.out.str(), HasSubstr("\npassphrase_secret_id\tsec_"));
  EXPECT_THAT(fake.out.str(), HasSubstr("\npublic_key\tssh-ed25519 "));
  EXPECT_THAT(fake.out.str(), HasSubstr("\nfingerprint\tSHA256:"));

  const std::string seedFile = dir.path + "/seed";
  std::ofstream(seedFile) << "JBFHX9CSUMMI2IFV";
  ::chmod(seedFile.c_str(), 0600);
  // The password is read from stdin. In the body the TOTP seed (secret index 1) carries its value
  // and the password entry carries none.
  EXPECT_EQ(
      run({capability(free), created()},
          {"--name", "web", "--identity", "me", "--type", "password+totp", "--totp-file", seedFile},
          "piped-password"),
      0)
      << fake.err.str();
  ASSERT_EQ(sent["secrets"].size(), 2u);
  EXPECT_EQ(sent["secrets"][1]["type"], "totp");
  EXPECT_EQ(sent["secrets"][1]["value"], "JBFHX9CSUMMI2IFV");
  EXPECT_FALSE(sent["secrets"][0].contains("value"));
  EXPECT_THAT(fake.out.str(), HasSubstr("\ntotp_secret_id\tsec_"));
}

TEST_F(TargetCreateRunTest, SupervisedNoWaitLeavesThePlanAndTheResumeCreatesIt) {
  const Capability sup(vault, "supervised");
  // --no-wait exits 0 after asking. stdout holds only the approval id, and stderr gives the
  // deadline as a UTC clock time and how to resume.
  EXPECT_EQ(run({capability(sup), approval(kCreateWap, "pending")}, passwordArgs({"--no-wait"})), 0)
      << fake.err.str();
  EXPECT_EQ(fake.out.str(), kCreateWap + "\n");
  EXPECT_EQ(fake.err.str(), "approval " + kCreateWap +
                                " requested — not waiting; the owner has until 22:23, resume "
                                "with --approval " +
                                kCreateWap + "\n");
  // The pending approval leaves the posted plan on disk as base64, inside the 0700 directory with
  // mode 0600, so a later run can resume it.
  ASSERT_TRUE(fs::exists(planFile(kCreateWap)));
  EXPECT_EQ(modeOf(dir.configDir() + "/creations"), 0700u);
  EXPECT_EQ(modeOf(planFile(kCreateWap)), 0600u);
  EXPECT_EQ(readFile(planFile(kCreateWap)), base::base64Encode(asked));
  EXPECT_EQ(e2ee::ParseCreatePlan(asked)->GrantAccess, "supervised-write");

  // A resume that asks for something else is refused before it reads the
  // approval.
  EXPECT_EQ(
      run({capability(sup)}, {"--name", "other", "--matcher", "acme.example.com", "--identity",
                              "bot", "--type", "password", "--generate", "--approval", kCreateWap}),
      2);
  EXPECT_EQ(fake.err.str(), "error: Write Approval " + kCreateWap +
                                " was asked for a different creation; repeat the same --name, "
                                "--matcher, --identity, --type and options\n");
  EXPECT_EQ(paths().back(), "GET /api/agent/create-capability");

  // The resume polls until approved and creates exactly the approved plan.
  const Bytes approvedPlan = asked;
  const std::size_t before = server.requests().size();
  // Scripted: the capability, a pending poll, an approved poll, then the creation. No POST to
  // write-approvals happens, because the resume uses the stored plan.
  EXPECT_EQ(run({capability(sup), approval(kCreateWap, "pending"), approval(kCreateWap, "approved"),
                 created()},
                passwordArgs({"--approval", kCreateWap})),
            0)
      << fake.err.str();
  const std::vector<std::string> all = paths();
  const std::vector<std::string> tail(all.begin() + static_cast<long>(before), all.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "GET /api/agent/create-capability", "GET /api/write-approvals/" + kCreateWap,
                      "GET /api/write-approvals/" + kCreateWap, "POST /api/targets"}));
  EXPECT_EQ(fake.err.str(),
            "approval " + kCreateWap + " pending — waiting for the owner, until 22:23\n");
  // Exactly one pause of 5 s, between the pending and the approved poll.
  EXPECT_EQ(fake.slept, std::vector<base::Duration>{std::chrono::seconds(5)});
  EXPECT_EQ(sent["approval_id"], kCreateWap);
  EXPECT_EQ(base::base64Decode(sent["creation"]["plan"].get<std::string>()).value(), approvedPlan);
  EXPECT_THAT(fake.out.str(),
              HasSubstr("target_id\t" + e2ee::ParseCreatePlan(approvedPlan)->TargetID + "\n"));
  // Once the creation succeeds, the stored plan is deleted.
  EXPECT_FALSE(fs::exists(planFile(kCreateWap)));
}

TEST_F(TargetCreateRunTest, AResumeWithoutThePlanOrUnderAFreeCapability) {
  const Capability sup(vault, "supervised");
  // No stored plan for the approval: exit 1 after the capability GET, with a hint to plan afresh.
  EXPECT_EQ(run({capability(sup)}, passwordArgs({"--approval", kCreateWap})), 1);
  EXPECT_EQ(fake.err.str(),
            "error: This machine holds no plan for Write Approval " + kCreateWap +
                "\nhint: Run corv target create again without --approval; it plans afresh and "
                "asks for a new approval.\n");
  EXPECT_EQ(paths(), std::vector<std::string>{"GET /api/agent/create-capability"});

  // The owner switched creation to free while the approval was open.
  ASSERT_TRUE(CreationState(dir.configDir()).save(kCreateWap, Bytes{1, 2, 3}).has_value());
  const Capability free(vault);
  EXPECT_EQ(run({capability(free)}, passwordArgs({"--approval", kCreateWap, "--json"})), 7);
  const auto j = nlohmann::json::parse(fake.err.str());
  EXPECT_EQ(j["error"], "approval_ended");
  EXPECT_EQ(j["message"], "Write Approval " + kCreateWap +
                              " ended: your human switched Target creation to free, so that "
                              "decision no longer applies and nothing was written");
  EXPECT_EQ(j["approval_id"], kCreateWap);
  EXPECT_FALSE(fs::exists(planFile(kCreateWap)));
  // Two requests in total: the capability GET from the first run and the one from this run.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(TargetCreateRunTest, ARekeyedDenialPlansAgainOnceThenStops) {
  const Capability sup(vault, "supervised");
  const Capability renewed(vault, "supervised", 0, testing::canonicalID("cap", 'd'));
  // A denial with reason tenant_rekeyed makes the run fetch the capability again, plan under the
  // renewed one and post a new approval. The renewed capability id changes every planned id.
  EXPECT_EQ(run({capability(sup), approval(kCreateWap, "denied", "tenant_rekeyed"),
                 capability(renewed), approval(kWap2, "approved"), created()},
                passwordArgs()),
            0)
      << fake.err.str();
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET /api/agent/create-capability",
                                               "POST /api/write-approvals",
                                               "GET /api/agent/create-capability",
                                               "POST /api/write-approvals", "POST /api/targets"}));
  EXPECT_EQ(fake.err.str(),
            "Write Approval " + kCreateWap +
                " ended (tenant_rekeyed): the Create capability changed under it. Planning again "
                "against the current capability and asking for a new approval; nothing was "
                "written.\n");
  // The creation is the second plan, under the renewed capability.
  EXPECT_EQ(sent["approval_id"], kWap2);
  const e2ee::CreatePlan p =
      e2ee::ParseCreatePlan(base::base64Decode(sent["creation"]["plan"].get<std::string>()).value())
          .value();
  EXPECT_EQ(p.CapabilityID, renewed.active.parsed.CapabilityID);
  EXPECT_FALSE(fs::exists(planFile(kCreateWap)));
  EXPECT_FALSE(fs::exists(planFile(kWap2)));

  // A second such denial ends the run.
  EXPECT_EQ(run({capability(sup), approval(kCreateWap, "denied", "capability_ended"),
                 capability(renewed), approval(kWap2, "denied", "tenant_rekeyed")},
                passwordArgs()),
            7);
  EXPECT_THAT(fake.err.str(), HasSubstr("error: Write Approval " + kWap2 + " is denied\n"));
  EXPECT_FALSE(fs::exists(planFile(kWap2)));
  EXPECT_EQ(paths().back(), "POST /api/write-approvals");
}

TEST_F(TargetCreateRunTest, FinishedApprovalsAndAnswersThatDoNotFit) {
  const Capability sup(vault, "supervised");
  for (const char* state : {"denied", "timed_out", "consumed"}) {
    SCOPED_TRACE(state);
    // Each finished state seen after pending ends the run with exit 7 and removes the plan file.
    EXPECT_EQ(run({capability(sup), approval(kCreateWap, "pending"), approval(kCreateWap, state)},
                  passwordArgs()),
              7);
    EXPECT_FALSE(fs::exists(planFile(kCreateWap)));
  }
  // An unrecognised state exits 1 and writes nothing.
  EXPECT_EQ(run({capability(sup), approval(kCreateWap, "weird")}, passwordArgs()), 1);
  EXPECT_THAT(fake.err.str(), HasSubstr("unknown Write Approval state; nothing was written"));

  // An approval of another plan is never used.
  const Answer otherPlan = reply(
      200,
      nlohmann::json{{"id", kCreateWap},
                     {"state", "approved"},
                     {"expires_at", kCreateIn10},
                     {"intent", {{"act", "target_create"}, {"plan_sha256", std::string(64, 'a')}}}}
          .dump());
  EXPECT_EQ(run({capability(sup), otherPlan}, passwordArgs()), 1);
  EXPECT_EQ(fake.err.str(), std::string("error: ") + kCreationIntentMismatch + "\n");
  EXPECT_EQ(paths().back(), "POST /api/write-approvals");

  // A poll that names another approval.
  EXPECT_EQ(run({capability(sup), approval(kCreateWap, "pending"), approval(kWap2, "approved")},
                passwordArgs()),
            1);
  EXPECT_THAT(fake.err.str(),
              HasSubstr("malformed Write Approval identity/deadline; nothing was written"));
  EXPECT_EQ(paths().back(), "GET /api/write-approvals/" + kCreateWap);
}

TEST_F(TargetCreateRunTest, QuietHoursRefuseTheRequestAndRememberNothing) {
  const Capability sup(vault, "supervised");
  // A 409 quiet_hours refusal carries resumes_at; the run exits 7 and prints the time in UTC.
  const Answer quiet = reply(
      409,
      R"({"code":"quiet_hours","title":"refused","status":409,"resumes_at":"2023-11-14T23:00:00Z"})",
      "application/problem+json");
  EXPECT_EQ(run({capability(sup), quiet}, passwordArgs()), 7);
  EXPECT_THAT(fake.err.str(), HasSubstr("Quiet Hours until 23:00 UTC"));
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET /api/agent/create-capability",
                                               "POST /api/write-approvals"}));
  // A refused request stores no plan, not even the creations directory.
  EXPECT_FALSE(fs::exists(dir.configDir() + "/creations"));
}

TEST_F(TargetCreateRunTest, ALostAnswerIsUncertainAndSentOnce) {
  const Capability free(vault);
  // A 503 on POST /targets leaves the outcome unknown: exit 3, and the POST is not repeated.
  EXPECT_EQ(run({capability(free), reply(503, "{}")}, passwordArgs()), 3);
  EXPECT_THAT(fake.err.str(), HasSubstr("outcome is uncertain"));
  EXPECT_EQ(paths(),
            (std::vector<std::string>{"GET /api/agent/create-capability", "POST /api/targets"}));
}

TEST_F(TargetCreateRunTest, AnAnswerThatIsNotThePlannedTargetIsUncertain) {
  const Capability free(vault);
  EXPECT_EQ(run({capability(free),
                 created([](nlohmann::json& t) { t["identities"].push_back(t["identities"][0]); })},
                passwordArgs()),
            1);
  EXPECT_EQ(fake.err.str(),
            "error: malformed creation acknowledgement; outcome is uncertain, do not retry "
            "automatically\n");
  EXPECT_EQ(fake.out.str(), "");
  EXPECT_EQ(server.requests().size(), 2u);

  // An answer that does not read at all may follow a creation that was made.
  EXPECT_EQ(
      run({capability(free), reply(200, "<html>proxy error</html>", "text/html")}, passwordArgs()),
      1);
  EXPECT_EQ(fake.err.str(),
            "error: malformed creation acknowledgement; outcome is uncertain, do not retry "
            "automatically\n");
  EXPECT_EQ(fake.out.str(), "");
  EXPECT_EQ(paths().size(), 4u);
  EXPECT_EQ(paths().back(), "POST /api/targets");
}

TEST_F(TargetCreateRunTest, NoSigningPinStopsBeforeTheNetwork) {
  tokenstore::Store store{dir.configDir(), nullptr, {}, {}};
  // With the signing pin cleared, the run stops with exit 10 and a hint before any network
  // request.
  ASSERT_TRUE(store.ClearSigningPin().has_value());
  EXPECT_EQ(run({}, passwordArgs()), 10);
  EXPECT_EQ(fake.err.str(),
            "error: Target creation requires a pinned Tenant signing key\n"
            "hint: corv pin-signing-key — compare its fingerprint with the owner's unlocked "
            "browser\n");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace corv::cli
