// Planning a secret write, matching the service's intent against the plan,
// and the Write Approval handshake against a scripted service: each case is
// the sequence of answers the service gives, and what the user sees and the
// exit code.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>

#include "cli/write/approve.h"
#include "cli/write/plan.h"
#include "client/errors.h"
#include "fake_app.h"
#include "test_server.h"

namespace corv::api {
// Intents in failure messages as the JSON they encode to.
void PrintTo(const WriteIntent& w, std::ostream* os) {
  // gtest looks up this PrintTo by argument-dependent lookup in corv::api, so failed EXPECT_EQs on
  // intents show their JSON. An intent that fails to encode prints a placeholder instead.
  auto text = encodeWriteIntent(w);
  *os << (text ? *text : "<unencodable intent>");
}
}  // namespace corv::api

namespace corv::cli {
namespace {

using corv::testing::Answer;
using corv::testing::reply;
using corv::testing::TestServer;
using ::testing::HasSubstr;

// The fake clock: 2023-11-14T22:13:20Z. Local time is UTC in these tests.
const char* kApproveIn10 = "2023-11-14T22:23:20Z";

// Builds prefix + "_" + 32 copies of c; for example, ident("am", 'm') is "am_" followed by 32 m's.
// The match tests treat this shape as canonical, and other lengths, cases or prefixes as not.
std::string ident(const char* prefix, char c) {
  return std::string(prefix) + "_" + std::string(32, c);
}
// The Auth Method every plan in this file writes to.
const std::string kAm = ident("am", 'm');
const std::string kTgt = ident("tgt", 't');
const std::string kIdn = ident("idn", 'i');
const std::string kApproveWap = ident("wap", 'w');
// The agent passed to approveWrite as this process. Rotation tests compare staged_by against it to
// pick the hint.
const std::string kSelfAgent = ident("agt", 's');
const std::string kOther = ident("agt", 'o');
// Ids of Secrets that already exist: the key and its passphrase Secret.
const std::string kKeyID = ident("sec", 'k');
const std::string kPhraseID = ident("sec", 'p');

// Fills each draw with one byte value, taken in turn from fills: a draw of
// 0x00 bytes mints "sec_aaa…", of 0xff bytes "sec_777…".
RandomSource drawing(std::vector<std::uint8_t> fills, int* draws = nullptr) {
  // The counter is shared, so every copy of the returned callable advances the same position.
  auto next = std::make_shared<std::size_t>(0);
  return [fills = std::move(fills), next, draws](std::span<std::uint8_t> out) -> base::Status {
    // Once every fill is used, the next draw fails. MintFailuresAreReturned relies on this.
    if (*next >= fills.size()) return base::fail("random source exhausted");
    // The whole buffer gets one byte value, which makes the minted id predictable.
    std::fill(out.begin(), out.end(), fills[(*next)++]);
    // Counts successful draws only, when a counter is given.
    if (draws != nullptr) ++*draws;
    return {};
  };
}
// The ids that the first (0x00) and second (0xff) draws of drawing({0x00, 0xff}) mint.
const std::string kMintedA = "sec_" + std::string(32, 'a');
const std::string kMinted7 = "sec_" + std::string(32, '7');

// A non-empty phrase, so passphrase parts are planned as not empty.
const std::vector<std::uint8_t> kPhrase = {'p', 'w'};

// Only id, type, version and next_version are set; every other field keeps its default.
api::Secret secretRecord(std::string id, std::string type, std::int64_t version,
                         std::optional<std::int64_t> next) {
  api::Secret s;
  s.id = std::move(id);
  s.type = std::move(type);
  s.version = version;
  s.nextVersion = next;
  return s;
}

// Test inputs must be valid JSON; the parse result is dereferenced unchecked.
api::RawJSON raw(const char* text) {
  return *api::RawJSON::parse(text);
}

// ---- planWrite ----

struct PlanCase {
  std::string name;
  std::string type;
  // Null plans a set; a record plans a stage of that Secret.
  std::optional<api::Secret> existing;
  // The Method's Secrets, which planWrite searches for a passphrase Secret when staging a key.
  std::vector<api::Secret> methodSecrets;
  std::optional<base::Time> expiry;
  std::vector<std::uint8_t> phrase;
  // The fence passed to planWrite. Only sets carry it into the intent.
  bool approvalRequired = false;
  // The error text, or what the expected intent holds.
  std::string error;
  // Fills in a WriteIntent that starts with only authMethodId = kAm. It is null when an error is
  // expected.
  std::function<void(api::WriteIntent&)> expect;
};

// Each case gets a fresh drawing({0x00, 0xff}), so the key's id is kMintedA and a second minted id
// is kMinted7.
TEST(PlanWriteTest, Cases) {
  // An existing password Secret at version v with the given next_version.
  const auto stageOf = [](std::int64_t v, std::optional<std::int64_t> next) {
    return secretRecord(kKeyID, "password", v, next);
  };
  // A local time with an offset and a .250 fraction, to show the planned expiry is normalised to
  // UTC.
  const base::Time at = *base::parseRFC3339("2024-05-01T10:00:00.250+01:00");
  const std::vector<PlanCase> cases = {
      {"set: a new Secret at version 1 with the fence as given",
       "password",
       std::nullopt,
       {},
       std::nullopt,
       {},
       true,
       "",
       [](api::WriteIntent& w) {
         // The Secret part reads {secret id, type, version, empty}. A set always starts at version
         // 1 with a freshly minted id.
         w.act = "secret_set";
         w.secret = {kMintedA, "password", 1, false};
         w.approvalRequired = true;
       }},
      {"set without the fence still says false",
       "api-key",
       std::nullopt,
       {},
       std::nullopt,
       {},
       false,
       "",
       [](api::WriteIntent& w) {
         w.act = "secret_set";
         w.secret = {kMintedA, "api-key", 1, false};
         w.approvalRequired = false;
       }},
      {"stage: the existing Secret at its next version, no fence",
       "password",
       stageOf(3, 4),
       {},
       std::nullopt,
       {},
       true,
       "",
       [](api::WriteIntent& w) {
         // A stage keeps the existing id and takes next_version (3 → 4). approvalRequired stays
         // unset because a stage carries no fence.
         w.act = "secret_stage";
         w.secret = {kKeyID, "password", 4, false};
       }},
      {"stage with next_version absent",
       "password",
       stageOf(3, std::nullopt),
       {},
       std::nullopt,
       {},
       false,
       kExhaustedNextVersion,
       nullptr},
      {"stage with next_version not above version",
       "password",
       stageOf(4, 4),
       {},
       std::nullopt,
       {},
       false,
       kExhaustedNextVersion,
       nullptr},
      {"stage with next_version past the limit",
       "password",
       stageOf(5, 2147483648),
       {},
       std::nullopt,
       {},
       false,
       kExhaustedNextVersion,
       nullptr},
      {"stage at the limit itself",
       "password",
       stageOf(5, 2147483647),
       {},
       std::nullopt,
       {},
       false,
       "",
       [](api::WriteIntent& w) {
         w.act = "secret_stage";
         // 2147483647 is the largest 32-bit signed value, the highest version a stage may take;
         // 2147483648 fails above.
         w.secret = {kKeyID, "password", 2147483647, false};
       }},
      {"pgp set: the expiry as an instant, a passphrase Secret of its own",
       "pgp-key",
       std::nullopt,
       {},
       at,
       kPhrase,
       false,
       "",
       [](api::WriteIntent& w) {
         w.act = "secret_set";
         w.secret = {kMintedA, "pgp-key", 1, false};
         w.approvalRequired = false;
         // 10:00+01:00 is 09:00Z, and the .250 fraction is written as .25 with trailing zeros
         // trimmed.
         w.expiresAt = raw(R"("2024-05-01T09:00:00.25Z")");
         // A pgp set mints a second id, for the passphrase Secret, from the next draw.
         w.passphrase = api::WriteIntentPart{kMinted7, "passphrase", 1, false};
       }},
      {"pgp set without expiry: null; an empty phrase is an empty part",
       "pgp-key",
       std::nullopt,
       {},
       std::nullopt,
       {},
       false,
       "",
       [](api::WriteIntent& w) {
         w.act = "secret_set";
         w.secret = {kMintedA, "pgp-key", 1, false};
         w.approvalRequired = false;
         // A pgp set with no expiry still sends expires_at, as JSON null rather than leaving it
         // out.
         w.expiresAt = raw("null");
         // An empty phrase still plans a passphrase part, marked empty.
         w.passphrase = api::WriteIntentPart{kMinted7, "passphrase", 1, true};
       }},
      {"ssh set: no expiry at all",
       "ssh-key",
       std::nullopt,
       {},
       at,
       kPhrase,
       false,
       "",
       [](api::WriteIntent& w) {
         w.act = "secret_set";
         w.secret = {kMintedA, "ssh-key", 1, false};
         // An ssh set plans no expires_at at all, even though an expiry was given.
         w.approvalRequired = false;
         w.passphrase = api::WriteIntentPart{kMinted7, "passphrase", 1, false};
       }},
      {"ssh stage: the passphrase Secret at its next version",
       "ssh-key",
       secretRecord(kKeyID, "ssh-key", 1, 2),
       {secretRecord(kKeyID, "ssh-key", 1, 2), secretRecord(kPhraseID, "passphrase", 5, 6)},
       std::nullopt,
       kPhrase,
       true,
       "",
       [](api::WriteIntent& w) {
         w.act = "secret_stage";
         w.secret = {kKeyID, "ssh-key", 2, false};
         // Found among methodSecrets by its passphrase type, the phrase Secret is staged at its
         // next version (5 → 6).
         w.passphrase = api::WriteIntentPart{kPhraseID, "passphrase", 6, false};
       }},
      {"ssh stage on a legacy key-only Method: an empty base version 1, the phrase version 2",
       "ssh-key",
       secretRecord(kKeyID, "ssh-key", 1, 2),
       {secretRecord(kKeyID, "ssh-key", 1, 2)},
       std::nullopt,
       kPhrase,
       false,
       "",
       [](api::WriteIntent& w) {
         w.act = "secret_stage";
         // With no passphrase Secret on the Method, the stage creates one. Its version 1 is an
         // empty base, and the phrase itself goes in as version 2 under the same minted id.
         w.secret = {kKeyID, "ssh-key", 2, false};
         // A stage mints nothing for the key: the first draw is the phrase's.
         w.passphraseBase = api::WriteIntentPart{kMintedA, "passphrase", 1, true};
         w.passphrase = api::WriteIntentPart{kMintedA, "passphrase", 2, false};
       }},
      {"ssh stage with the passphrase next_version exhausted",
       "ssh-key",
       secretRecord(kKeyID, "ssh-key", 1, 2),
       {secretRecord(kPhraseID, "passphrase", 6, 6)},
       std::nullopt,
       kPhrase,
       false,
       kExhaustedPassphraseNextVersion,
       nullptr},
      {"two passphrase Secrets",
       "ssh-key",
       secretRecord(kKeyID, "ssh-key", 1, 2),
       {secretRecord(kPhraseID, "passphrase", 1, 2), secretRecord(kMintedA, "passphrase", 1, 2)},
       std::nullopt,
       kPhrase,
       false,
       kDuplicatePassphraseMetadata,
       nullptr},
      {"a foreign Secret type on a key Method",
       "pgp-key",
       secretRecord(kKeyID, "pgp-key", 1, 2),
       {secretRecord(kKeyID, "pgp-key", 1, 2), secretRecord(kPhraseID, "password", 1, 2)},
       std::nullopt,
       kPhrase,
       false,
       kUnexpectedKeyPairMetadata,
       nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // existing is passed by pointer; null means no Secret yet.
    auto plan = planWrite(kAm, tc.type, tc.existing ? &*tc.existing : nullptr, tc.methodSecrets,
                          tc.expiry, tc.phrase, tc.approvalRequired, drawing({0x00, 0xff}));
    if (!tc.error.empty()) {
      ASSERT_FALSE(plan.has_value());
      // The error text is compared exactly against the named message constants.
      EXPECT_EQ(plan.error().message(), tc.error);
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    // Fields that expect leaves alone stay default and must also be default in the plan.
    api::WriteIntent want;
    want.authMethodId = kAm;
    tc.expect(want);
    EXPECT_EQ(*plan, want);
  }
}

TEST(PlanWriteTest, MintFailuresAreReturned) {
  // An empty fill list fails the very first mint, for the key id.
  auto set = planWrite(kAm, "password", nullptr, {}, std::nullopt, {}, false, drawing({}));
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().message(), "random source exhausted");
  // The key pair's second id.
  auto pair = planWrite(kAm, "ssh-key", nullptr, {}, std::nullopt, {}, false, drawing({0x00}));
  ASSERT_FALSE(pair.has_value());
  EXPECT_EQ(pair.error().message(), "random source exhausted");
}

// ---- expiryNormal and matchWriteIntent ----

TEST(ExpiryNormalTest, Forms) {
  // An empty RawJSON means the field was absent, which differs from JSON null. Strings are
  // normalised to UTC with the fraction trimmed. A number gives kInvalidExpiry, and a string that
  // is not a time also fails.
  EXPECT_EQ(*expiryNormal(api::RawJSON()), "absent");
  EXPECT_EQ(*expiryNormal(raw("null")), "null");
  EXPECT_EQ(*expiryNormal(raw(R"("2024-05-01T10:00:00+01:00")")), "2024-05-01T09:00:00Z");
  EXPECT_EQ(*expiryNormal(raw(R"("2024-05-01T09:00:00.500Z")")), "2024-05-01T09:00:00.5Z");
  auto number = expiryNormal(raw("17"));
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error().message(), kInvalidExpiry);
  EXPECT_FALSE(expiryNormal(raw(R"("tomorrow")")).has_value());
}

// The service's echo of a plan: the plan plus the context it names.
api::WriteIntent echoed(api::WriteIntent plan, std::string methodType) {
  // Adds the context only the service knows, so echoed(plan) is what a faithful service answers.
  plan.targetId = kTgt;
  plan.targetName = "github";
  plan.identityId = kIdn;
  plan.identityName = "ci";
  plan.authMethodType = std::move(methodType);
  return plan;
}

// A key set with fixed, canonical ids rather than minted ones. The fence is false, as a set must
// carry one.
api::WriteIntent keySetPlan() {
  api::WriteIntent w;
  w.act = "secret_set";
  w.authMethodId = kAm;
  w.secret = {kKeyID, "ssh-key", 1, false};
  w.passphrase = api::WriteIntentPart{kPhraseID, "passphrase", 1, false};
  w.approvalRequired = false;
  return w;
}

// A legacy stage as planWrite makes it: an empty base at version 1 and the phrase at version 2
// share one id. Its expiry is null and it has no fence.
api::WriteIntent legacyStagePlan() {
  api::WriteIntent w;
  w.act = "secret_stage";
  w.authMethodId = kAm;
  w.secret = {kKeyID, "pgp-key", 2, false};
  w.passphraseBase = api::WriteIntentPart{kPhraseID, "passphrase", 1, true};
  w.passphrase = api::WriteIntentPart{kPhraseID, "passphrase", 2, false};
  w.expiresAt = raw("null");
  return w;
}

struct MatchCase {
  std::string name;
  std::function<api::WriteIntent()> plan;
  std::string methodType;
  // Passed as matchWriteIntent's first argument. With it, a resumed run may accept ids the service
  // minted in an earlier run.
  bool restore;
  // Changes the plan and the approved intent before they are compared.
  std::function<void(api::WriteIntent& planned, api::WriteIntent& approved)> change;
  bool matches;
};

// Each numbered group below checks one rule of matchWriteIntent. A mismatch always reports
// kWriteIntentMismatch.
TEST(MatchWriteIntentTest, Cases) {
  using W = api::WriteIntent;
  const auto key = keySetPlan;
  const auto legacy = legacyStagePlan;
  // Applies the same change to plan and echo, so a refusal comes from checking the value itself,
  // not from a difference between the two sides.
  const auto both = [](std::function<void(W&)> f) {
    return [f](W& p, W& a) {
      f(p);
      f(a);
    };
  };
  const std::vector<MatchCase> cases = {
      {"the echo of the plan", key, "ssh-key", false, [](W&, W&) {}, true},
      {"a staged legacy key", legacy, "pgp-key", false, [](W&, W&) {}, true},
      // 1
      {"another act", key, "ssh-key", false, [](W&, W& a) { a.act = "secret_stage"; }, false},
      {"another Method", key, "ssh-key", false,
       [](W&, W& a) { a.authMethodId = ident("am", 'n'); }, false},
      {"a Method id that is not canonical", key, "ssh-key", false,
       both([](W& w) { w.authMethodId = "am_MMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMM"; }), false},
      // 2
      {"a Target id that is not canonical", key, "ssh-key", false,
       [](W&, W& a) { a.targetId = "tgt_1"; }, false},
      {"an Identity id that is not canonical", key, "ssh-key", false,
       [](W&, W& a) { a.identityId = ident("tgt", 'i'); }, false},
      {"no Target name", key, "ssh-key", false, [](W&, W& a) { a.targetName.clear(); }, false},
      {"no Identity name", key, "ssh-key", false, [](W&, W& a) { a.identityName.clear(); },
       false},
      {"no Method type", key, "ssh-key", false, [](W&, W& a) { a.authMethodType.clear(); },
       false},
      // 3
      {"the planned Target and Identity", key, "ssh-key", false,
       [](W& p, W&) {
         // A plan may name the Target and Identity itself; when it does, the echo must name the
         // same ones.
         p.targetId = kTgt;
         p.identityId = kIdn;
       },
       true},
      {"another Target than planned", key, "ssh-key", false,
       [](W& p, W&) {
         p.targetId = ident("tgt", 'u');
         p.identityId = kIdn;
       },
       false},
      {"another Identity than planned", key, "ssh-key", false,
       [](W& p, W&) {
         p.targetId = kTgt;
         p.identityId = ident("idn", 'j');
       },
       false},
      // 4
      {"the same expiry with an offset and in UTC", legacy, "pgp-key", false,
       [](W& p, W& a) {
         // Both sides name the same instant, so they are compared after normalisation, not as
         // text.
         p.expiresAt = raw(R"("2024-05-01T10:00:00+01:00")");
         a.expiresAt = raw(R"("2024-05-01T09:00:00.000Z")");
       },
       true},
      {"another expiry", legacy, "pgp-key", false,
       [](W& p, W& a) {
         p.expiresAt = raw(R"("2024-05-01T10:00:00+01:00")");
         a.expiresAt = raw(R"("2024-05-01T10:00:00Z")");
       },
       false},
      {"absent against null", legacy, "pgp-key", false,
       [](W& p, W&) { p.expiresAt = api::RawJSON(); }, false},
      {"an expiry that is not a string on both sides", legacy, "pgp-key", false,
       both([](W& w) { w.expiresAt = raw("1714550400"); }), false},
      // 5
      {"the planned names", key, "ssh-key", false,
       [](W& p, W&) {
         // A plan may also name the context by name and type; each must then equal the echo's.
         p.targetName = "github";
         p.identityName = "ci";
         p.authMethodType = "ssh-key";
       },
       true},
      {"another Target name than planned", key, "ssh-key", false,
       [](W& p, W&) {
         p.targetName = "gitlab";
         p.identityName = "ci";
         p.authMethodType = "ssh-key";
       },
       false},
      {"another Identity name than planned", key, "ssh-key", false,
       [](W& p, W&) {
         p.targetName = "github";
         p.identityName = "deploy";
         p.authMethodType = "ssh-key";
       },
       false},
      {"another Method type than planned", key, "ssh-key", false,
       [](W& p, W&) {
         p.targetName = "github";
         p.identityName = "ci";
         p.authMethodType = "pgp-key";
       },
       false},
      // 6
      {"a Secret id that is not canonical", key, "ssh-key", false,
       both([](W& w) { w.secret.secretId = "sec_x"; }), false},
      {"Secret version 0", key, "ssh-key", false, both([](W& w) { w.secret.version = 0; }),
       false},
      {"Secret version past the limit", key, "ssh-key", false,
       both([](W& w) { w.secret.version = 2147483648; }), false},
      {"Secret version at the limit", key, "ssh-key", false,
       both([](W& w) { w.secret.version = 2147483647; }), true},
      {"an empty Secret version", key, "ssh-key", false,
       both([](W& w) { w.secret.empty = true; }), false},
      // 8
      {"another Secret id without restore", key, "ssh-key", false,
       [](W&, W& a) { a.secret.secretId = kMintedA; }, false},
      {"another Secret version", key, "ssh-key", false, [](W&, W& a) { a.secret.version = 2; },
       false},
      {"another Secret type", key, "ssh-key", false, [](W&, W& a) { a.secret.type = "pgp-key"; },
       false},
      {"a passphrase part only in the approval", key, "ssh-key", false,
       [](W& p, W&) { p.passphrase.reset(); }, false},
      {"a passphrase part only in the plan", key, "ssh-key", false,
       [](W&, W& a) { a.passphrase.reset(); }, false},
      {"a passphrase part of another emptiness", key, "ssh-key", false,
       [](W&, W& a) { a.passphrase->empty = true; }, false},
      {"a passphrase base only in the plan", legacy, "pgp-key", false,
       [](W&, W& a) { a.passphraseBase.reset(); }, false},
      // 9
      {"a passphrase part that reuses the key's id", key, "ssh-key", false,
       both([](W& w) { w.passphrase->secretId = kKeyID; }), false},
      {"a passphrase part that is not canonical", key, "ssh-key", false,
       both([](W& w) { w.passphrase->secretId = "sec_PP"; }), false},
      {"a passphrase part at version 0", key, "ssh-key", false,
       both([](W& w) { w.passphrase->version = 0; }), false},
      {"a passphrase base of another Secret", legacy, "pgp-key", false,
       both([](W& w) { w.passphraseBase->secretId = kMintedA; }), false},
      {"a passphrase base without a passphrase part", legacy, "pgp-key", false,
       both([](W& w) { w.passphrase.reset(); }), false},
      // 10
      {"a set approved without its fence", key, "ssh-key", false,
       [](W&, W& a) { a.approvalRequired.reset(); }, false},
      {"a set approved with the other fence", key, "ssh-key", false,
       [](W&, W& a) { a.approvalRequired = true; }, false},
      {"a stage approved with a fence", legacy, "pgp-key", false,
       both([](W& w) { w.approvalRequired = false; }), false},
      // 11
      {"a TOTP Secret on a password+totp Method", key, "password+totp", false,
       both([](W& w) {
         // A TOTP Secret with no passphrase part fits a password+totp Method.
         w.secret.type = "totp";
         w.passphrase.reset();
       }),
       true},
      {"a key on a Method of unknown type", key, "x509", false, [](W&, W&) {}, false},
      // 7
      {"a resumed set takes the minted ids of the first answer", key, "ssh-key", true,
       [](W&, W& a) {
         // With restore, a resumed set takes the service's ids for both key and passphrase instead
         // of its own.
         a.secret.secretId = kMintedA;
         a.passphrase->secretId = kMinted7;
       },
       true},
      {"a resumed set whose approval lacks the passphrase part", key, "ssh-key", true,
       [](W&, W& a) { a.passphrase.reset(); }, false},
      {"a resumed legacy stage takes the minted passphrase id for part and base", legacy,
       "pgp-key", true,
       [](W&, W& a) {
         // The legacy base and part share one id, and both take the service's minted id.
         a.passphrase->secretId = kMinted7;
         a.passphraseBase->secretId = kMinted7;
       },
       true},
      {"a resumed stage keeps the Secret it stages", legacy, "pgp-key", true,
       [](W&, W& a) { a.secret.secretId = kMintedA; }, false},
      {"a resumed stage with a passphrase Secret keeps its id", legacy, "pgp-key", true,
       [](W& p, W& a) {
         // With no base, the passphrase Secret already exists, so even a resume may not change its
         // id.
         p.passphraseBase.reset();
         a.passphraseBase.reset();
         a.passphrase->secretId = kMinted7;
       },
       false},
  };
  // Each case starts from a faithful echo, then applies its change before matching.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    W planned = tc.plan();
    W approved = echoed(planned, tc.methodType);
    tc.change(planned, approved);
    auto got = matchWriteIntent(tc.restore, planned, approved);
    if (!tc.matches) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), kWriteIntentMismatch);
      continue;
    }
    ASSERT_TRUE(got.has_value());
    // On a match the result is the service's intent, including the context the plan left empty.
    EXPECT_EQ(*got, approved);
  }
}

// An echo of the plan on a Method that cannot hold its type is a wrong
// --type, told as such.
TEST(MatchWriteIntentTest, ATypeTheMethodCannotHoldIsToldAsSuch) {
  // A new password Secret planned on an api-key Method is reported as a wrong --type with its own
  // error tag, not as a mismatch.
  api::WriteIntent planned = keySetPlan();
  planned.secret.type = "password";
  planned.passphrase.reset();
  auto got = matchWriteIntent(false, planned, echoed(planned, "api-key"));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::is(got.error(), kMethodCannotHoldType));
  EXPECT_EQ(got.error().message(),
            "--type password: this Auth Method is of type api-key and cannot hold a password "
            "Secret; nothing was encrypted or written");

  // A stage's type is the service's own, so there it is the intent that does
  // not match.
  const api::WriteIntent stage = legacyStagePlan();
  // The same stage on a pgp-key Method matches; on a password Method the type conflict is only a
  // mismatch.
  ASSERT_TRUE(matchWriteIntent(false, stage, echoed(stage, "pgp-key")).has_value());
  auto staged = matchWriteIntent(false, stage, echoed(stage, "password"));
  ASSERT_FALSE(staged.has_value());
  EXPECT_FALSE(base::is(staged.error(), kMethodCannotHoldType));
  EXPECT_EQ(staged.error().message(), kWriteIntentMismatch);
}

// A graph or delete intent naming nothing but its act is refused by its own
// comparison (the service always echoes the context the owner saw).
TEST(MatchWriteIntentTest, GraphAndDeleteActsWithoutTheirContextAreRefused) {
  // Each of these acts, with nothing but the act set, fails its own comparison even when compared
  // with itself.
  for (const char* act : {"identity_create", "auth_method_update", "secret_delete"}) {
    SCOPED_TRACE(act);
    api::WriteIntent w;
    w.act = act;
    EXPECT_FALSE(matchWriteIntent(false, w, w).has_value());
  }
}

// ---- approveWrite against a scripted service ----

api::Json partJSON(const api::WriteIntentPart& p) {
  // Field names here are the wire names the service's answers are parsed with.
  return {{"secret_id", p.secretId}, {"type", p.type}, {"version", p.version}, {"empty", p.empty}};
}

// The intent as the service echoes it, written out by hand.
api::Json intentJSON(const api::WriteIntent& plan, const std::string& methodType) {
  // The context values equal those echoed() adds, so parsing this answer gives echoed(plan,
  // methodType).
  api::Json j = {{"act", plan.act},
                 {"auth_method_id", plan.authMethodId},
                 {"secret", partJSON(plan.secret)},
                 {"target_id", kTgt},
                 {"target_name", "github"},
                 {"identity_id", kIdn},
                 {"identity_name", "ci"},
                 {"auth_method_type", methodType}};
  // Optional parts are written only when the plan holds them. This keeps "absent" apart from null
  // for expires_at and from false for approval_required.
  if (plan.passphrase) j["passphrase"] = partJSON(*plan.passphrase);
  if (plan.passphraseBase) j["passphrase_base"] = partJSON(*plan.passphraseBase);
  if (!plan.expiresAt.empty()) j["expires_at"] = plan.expiresAt.value();
  if (plan.approvalRequired) j["approval_required"] = *plan.approvalRequired;
  return j;
}

// Passing nullptr for expires leaves expires_at out, which the "no deadline" case uses.
Answer approvalAnswer(const std::string& id, const char* state, const api::Json& intent,
                      const char* expires = kApproveIn10) {
  api::Json j = {{"id", id}, {"state", state}, {"intent", intent}};
  if (expires != nullptr) j["expires_at"] = expires;
  return reply(200, j.dump());
}

// Same shape as the loop tests' problem(), with the extra fields as a std::string.
Answer problem(int status, const char* code, const std::string& extra = "") {
  return reply(
      status,
      fmt::format(R"({{"code":"{}","title":"refused","status":{},"request_id":"req_9"{}}})", code,
                  status, extra),
      "application/problem+json");
}

class ApproveWriteTest : public ::testing::Test {
 protected:
  // The same client setup as the loop tests: UTC clock, retries without real waits.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    client::Options o;
    o.BaseURL = server.url() + "/api";
    o.Token = base::SecretString(std::string_view("tok"));
    o.Retry = true;
    o.Sleep = [](base::Duration) {};
    c = std::move(*client::Client::New(std::move(o)));
    // This process's plan: an ssh key set, with the ids it minted.
    plan = *planWrite(kAm, "ssh-key", nullptr, {}, std::nullopt, kPhrase, false,
                      drawing({0x00, 0xff}));
    // The faithful echo of this process's own plan, used by most scripted answers.
    echo = intentJSON(plan, "ssh-key");
  }

  WriteApprovalOutcome approve(std::vector<Answer> answers, std::string resume = "",
                               bool noWait = false, bool json = false) {
    server.script(std::move(answers));
    // The answers are consumed in order by the first POST (or by the GET of a resume) and by each
    // poll after it.
    return approveWrite(fake.app, json, *c, resume, noWait, plan, kSelfAgent);
  }

  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  TestServer server;
  std::unique_ptr<client::Client> c;
  testing::FakeApp fake;
  api::WriteIntent plan;
  api::Json echo;
};

TEST_F(ApproveWriteTest, FreeWriteProceedsWithTheServicesIntentAndNoId) {
  // A write that needs no approval: state not_required with an empty id.
  api::Json free = {{"id", ""}, {"state", "not_required"}, {"intent", echo}};
  auto got = approve({reply(200, free.dump())});
  EXPECT_TRUE(got.proceed);
  EXPECT_EQ(got.exitCode, 0);
  // A free write proceeds with no approval id, after the single POST.
  EXPECT_EQ(got.approvalId, "");
  EXPECT_EQ(got.intent, echoed(plan, "ssh-key"));
  EXPECT_EQ(paths(), std::vector<std::string>{"POST /api/write-approvals"});
  // The request body carries the ids this process minted.
  EXPECT_THAT(server.requests()[0].body, HasSubstr(plan.secret.secretId));
  EXPECT_EQ(fake.err.str(), "");
  EXPECT_EQ(fake.out.str(), "");
  EXPECT_TRUE(fake.slept.empty());
}

TEST_F(ApproveWriteTest, SupervisedWriteWaitsUntilApproved) {
  // The POST itself answers pending; the two GETs follow, each after a 5-second sleep.
  auto got = approve({approvalAnswer(kApproveWap, "pending", echo),
                      approvalAnswer(kApproveWap, "pending", echo),
                      approvalAnswer(kApproveWap, "approved", echo)});
  EXPECT_TRUE(got.proceed);
  EXPECT_EQ(got.exitCode, 0);
  EXPECT_EQ(got.approvalId, kApproveWap);
  EXPECT_EQ(got.intent, echoed(plan, "ssh-key"));
  EXPECT_EQ(paths(), (std::vector<std::string>{"POST /api/write-approvals",
                                               "GET /api/write-approvals/" + kApproveWap,
                                               "GET /api/write-approvals/" + kApproveWap}));
  EXPECT_EQ(fake.slept,
            (std::vector<base::Duration>{std::chrono::seconds(5), std::chrono::seconds(5)}));
  // Said once for the whole wait.
  const std::string line =
      "approval " + kApproveWap + " pending — waiting for the owner, until 22:23\n";
  EXPECT_EQ(fake.err.str(), line);
  EXPECT_EQ(fake.out.str(), "");
}

// A wait of many polls says the pending line again only when the owner's
// deadline moves.
TEST_F(ApproveWriteTest, AWaitSaysItsPendingLineAgainOnlyWhenTheDeadlineMoves) {
  // Ten polls share deadline 22:23 and four share 23:00. That is 14 answers: one POST and 13 GETs,
  // so 13 sleeps and two pending lines.
  std::vector<Answer> answers(10, approvalAnswer(kApproveWap, "pending", echo));
  for (int i = 0; i < 3; ++i) {
    answers.push_back(approvalAnswer(kApproveWap, "pending", echo, "2023-11-14T23:00:00Z"));
  }
  answers.push_back(approvalAnswer(kApproveWap, "approved", echo, "2023-11-14T23:00:00Z"));
  auto got = approve(std::move(answers));
  EXPECT_TRUE(got.proceed);
  EXPECT_EQ(fake.slept.size(), 13u);
  EXPECT_EQ(fake.err.str(), "approval " + kApproveWap +
                                " pending — waiting for the owner, until 22:23\n" + "approval " +
                                kApproveWap + " pending — waiting for the owner, until 23:00\n");
}

TEST_F(ApproveWriteTest, NoWaitPrintsOnlyTheIdAndSendsNothingMore) {
  // The third argument sets noWait: after the POST answers pending, nothing more is sent.
  auto got = approve({approvalAnswer(kApproveWap, "pending", echo)}, "", true);
  EXPECT_FALSE(got.proceed);
  EXPECT_EQ(got.exitCode, 0);
  EXPECT_EQ(got.approvalId, kApproveWap);
  EXPECT_EQ(fake.out.str(), kApproveWap + "\n");
  EXPECT_EQ(fake.err.str(), "approval " + kApproveWap +
                                " pending — not waiting; the owner has until 22:23, resume with "
                                "--approval " +
                                kApproveWap + "\n");
  EXPECT_EQ(paths(), std::vector<std::string>{"POST /api/write-approvals"});
  EXPECT_TRUE(fake.slept.empty());

  fake.out.str("");
  fake.err.str("");
  // In JSON mode, stdout holds id, deadline and state as one object.
  got = approve({approvalAnswer(kApproveWap, "pending", echo)}, "", true, true);
  EXPECT_EQ(got.exitCode, 0);
  EXPECT_EQ(fake.out.str(), R"({"approval_id":")" + kApproveWap +
                                R"(","expires_at":"2023-11-14T22:23:20Z","state":"pending"})"
                                "\n");
  // The server keeps requests across scripts, so two requests means one POST per approve call.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(ApproveWriteTest, ResumeRestoresTheFirstProcesssIds) {
  // The first process minted other ids; the service holds its intent.
  const api::WriteIntent first =
      *planWrite(kAm, "ssh-key", nullptr, {}, std::nullopt, kPhrase, false, drawing({0x11, 0x22}));
  ASSERT_NE(first.secret.secretId, plan.secret.secretId);
  const api::Json firstEcho = intentJSON(first, "ssh-key");

  // Resuming starts with a GET of the approval; the first answer's ids replace the planned ones.
  auto got = approve({approvalAnswer(kApproveWap, "pending", firstEcho),
                      approvalAnswer(kApproveWap, "approved", firstEcho)},
                     kApproveWap);
  EXPECT_TRUE(got.proceed);
  EXPECT_EQ(got.approvalId, kApproveWap);
  EXPECT_EQ(got.intent.secret.secretId, first.secret.secretId);
  EXPECT_EQ(got.intent.passphrase->secretId, first.passphrase->secretId);
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET /api/write-approvals/" + kApproveWap,
                                               "GET /api/write-approvals/" + kApproveWap}));

  // Only the first answer restores: a poll naming yet other ids is refused.
  fake.err.str("");
  // The approved answer names this process's own ids, which differ from the ids restored from the
  // first answer, so it fails with exit 1.
  got = approve({approvalAnswer(kApproveWap, "pending", firstEcho),
                 approvalAnswer(kApproveWap, "approved", echo)},
                kApproveWap);
  EXPECT_FALSE(got.proceed);
  EXPECT_EQ(got.exitCode, 1);
  EXPECT_THAT(fake.err.str(), HasSubstr(std::string("error: ") + kWriteIntentMismatch + "\n"));
}

TEST_F(ApproveWriteTest, FinishedApprovalsExitSevenWithTheirId) {
  const std::vector<std::pair<const char*, const char*>> states = {
      {"denied", "approval_denied"},
      {"timed_out", "approval_timeout"},
      {"consumed", "approval_consumed"}};
  // Resumed in JSON mode: each finished state exits 7, the error code is derived from the state,
  // and the approval id is kept.
  for (const auto& [state, code] : states) {
    SCOPED_TRACE(state);
    fake.err.str("");
    auto got = approve({approvalAnswer(kApproveWap, state, echo)}, kApproveWap, false, true);
    EXPECT_FALSE(got.proceed);
    EXPECT_EQ(got.exitCode, 7);
    EXPECT_EQ(got.approvalId, kApproveWap);
    EXPECT_EQ(fake.err.str(),
              fmt::format(R"({{"approval_id":"{}","error":"{}","hint":"No mutation or replacement )"
                          R"(approval was attempted. Inspect the operation before explicitly )"
                          R"(asking again.","message":"Write Approval {} is {}"}})"
                          "\n",
                          kApproveWap, code, kApproveWap, state));
  }
  fake.err.str("");
  // The same refusal reached by polling, in text form.
  auto got = approve(
      {approvalAnswer(kApproveWap, "pending", echo), approvalAnswer(kApproveWap, "denied", echo)});
  EXPECT_EQ(got.exitCode, 7);
  EXPECT_THAT(fake.err.str(),
              HasSubstr("error: Write Approval " + kApproveWap +
                        " is denied\nhint: No mutation or replacement approval was attempted. "
                        "Inspect the operation before explicitly asking again.\n"));

  api::WriteApproval open;
  open.id = kApproveWap;
  open.state = "pending";
  fake.err.str("");
  // An open approval is not final: exit 0, no proceed, and nothing printed.
  EXPECT_EQ(terminalWriteDecision(fake.app, false, open), std::make_pair(0, false));
  EXPECT_EQ(fake.err.str(), "");
}

TEST_F(ApproveWriteTest, RotationInFlightNamesTheStagedVersion) {
  // staged_at carries an offset and a .250 fraction: 23:13:20.250+01:00 prints as 22:13:20.25
  // +0000 UTC.
  const auto rotation = [](const std::string& by) {
    return problem(409, "rotation_in_flight",
                   fmt::format(R"(,"secret_id":"{}","staged_version":3,"staged_by":"{}",)"
                               R"("staged_at":"2023-11-14T23:13:20.250+01:00")",
                               kKeyID, by));
  };
  const std::string message = "error: Secret " + kKeyID + " has staged version 3 by ";
  const std::string since = " since 2023-11-14 22:13:20.25 +0000 UTC\n";

  // Staged by this agent: the hint says to resume the staged version.
  auto got = approve({rotation(kSelfAgent)});
  EXPECT_EQ(got.exitCode, 1);
  EXPECT_FALSE(got.proceed);
  EXPECT_EQ(fake.err.str(), message + kSelfAgent + since +
                                "hint: Resume with get/run --staged, then secret promote or "
                                "secret discard after one attempt; never auto-probe.\n");

  fake.err.str("");
  // Staged by another agent: the hint forbids probing, even when resuming.
  got = approve({rotation(kOther)}, kApproveWap);
  EXPECT_EQ(got.exitCode, 1);
  EXPECT_EQ(fake.err.str(),
            message + kOther + since +
                "hint: Only the stager or a human can resolve this; do not probe the Target.\n");

  // A rotation refusal that does not name its staged version is the
  // service's own problem.
  fake.err.str("");
  // Without staged_version the refusal falls back to the general problem mapping.
  got = approve({problem(409, "rotation_in_flight", R"(,"secret_id":"sec_1")")});
  EXPECT_EQ(got.exitCode, 1);
  EXPECT_EQ(fake.err.str(), "error: refused\nrequest id: req_9\n");

  // Absent fields of a Secret record.
  api::Secret bare;
  bare.id = kKeyID;
  fake.err.str("");
  // Missing fields print as version 0, the zero time and "unknown" for the stager. That empty
  // stager is not kSelfAgent, so the other-agent hint follows.
  EXPECT_EQ(reportRotation(Output(fake.app, false), kSelfAgent, bare), 1);
  EXPECT_EQ(fake.err.str(),
            "error: Secret " + kKeyID +
                " has staged version 0 by unknown since 0001-01-01 00:00:00 +0000 UTC\n"
                "hint: Only the stager or a human can resolve this; do not probe the Target.\n");
}

TEST_F(ApproveWriteTest, QuietHoursRefuses) {
  auto got = approve({problem(409, "quiet_hours", R"(,"resumes_at":"2023-11-14T23:00:00Z")")});
  EXPECT_EQ(got.exitCode, 7);
  EXPECT_FALSE(got.proceed);
  EXPECT_EQ(fake.err.str(),
            "error: Quiet Hours until 23:00 UTC — the owner is not asked during Quiet Hours\n"
            "hint: retry after that\nrequest id: req_9\n");
}

TEST_F(ApproveWriteTest, UnreachableWhileOpenNamesTheResume) {
  // The hint used whenever an approval is already open when the service becomes unreachable.
  const std::string hint = "hint: retry later — approval " + kApproveWap +
                           " is still open; run the same command again with --approval " +
                           kApproveWap + "\n";
  // Reading the approval to resume it.
  auto got = approve({reply(503, "{}")}, kApproveWap);
  EXPECT_EQ(got.exitCode, 3);
  EXPECT_THAT(fake.err.str(), HasSubstr(hint));

  // A poll after it was filed.
  fake.err.str("");
  got = approve({approvalAnswer(kApproveWap, "pending", echo), reply(503, "{}")});
  EXPECT_EQ(got.exitCode, 3);
  EXPECT_EQ(got.approvalId, kApproveWap);
  EXPECT_THAT(fake.err.str(), HasSubstr(hint));

  // Not the API, while open.
  fake.err.str("");
  // A 404 without a problem body, read as "not the API", points at CORVANE_SERVER in the hint.
  got = approve({reply(404, "{}")}, kApproveWap, false, true);
  EXPECT_EQ(got.exitCode, 3);
  EXPECT_THAT(fake.err.str(), HasSubstr("approval " + kApproveWap +
                                        " is still open; once CORVANE_SERVER is right, run the "
                                        "same command again with --approval " +
                                        kApproveWap));

  // Filing it: nothing is open yet.
  fake.err.str("");
  // A failure while filing has no approval to resume, so the hint leaves out --approval.
  got = approve({reply(503, "{}")});
  EXPECT_EQ(got.exitCode, 3);
  EXPECT_THAT(fake.err.str(), HasSubstr("hint: retry later\n"));
  EXPECT_THAT(fake.err.str(), ::testing::Not(HasSubstr("--approval")));
}

struct AnswerCase {
  std::string name;
  std::vector<Answer> answers;
  std::string resume;
  std::string message;
};

TEST_F(ApproveWriteTest, AnswersThatAreNotAnApproval) {
  // A free write must have an empty id and must not be reached on a resume.
  api::Json freeWithId = {{"id", kApproveWap}, {"state", "not_required"}, {"intent", echo}};
  api::Json free = {{"state", "not_required"}, {"intent", echo}};
  const std::vector<AnswerCase> cases = {
      {"no record", {reply(200, "null")}, "", kMalformedWriteApprovalResponse},
      {"a free write with an id", {reply(200, freeWithId.dump())}, "", kInvalidFreeWritePreflight},
      {"a free write reached on a resume",
       {reply(200, free.dump())},
       kApproveWap,
       kInvalidFreeWritePreflight},
      {"an id that is not canonical",
       {approvalAnswer("wap_1", "pending", echo)},
       "",
       kMalformedWriteApprovalIdentity},
      {"no deadline",
       {approvalAnswer(kApproveWap, "approved", echo, nullptr)},
       "",
       kMalformedWriteApprovalIdentity},
      {"another approval than the one resumed",
       {approvalAnswer(ident("wap", 'x'), "approved", echo)},
       kApproveWap,
       kMalformedWriteApprovalIdentity},
      {"a poll naming another approval",
       {approvalAnswer(kApproveWap, "pending", echo),
        approvalAnswer(ident("wap", 'x'), "approved", echo)},
       kApproveWap,
       kMalformedWriteApprovalIdentity},
      {"an unknown state",
       {approvalAnswer(kApproveWap, "frozen", echo)},
       "",
       kUnknownWriteApprovalState},
      {"another intent",
       {approvalAnswer(kApproveWap, "approved",
                       [&] {
                         // The echo with its Secret at version 2, against the plan's 1.
                         api::Json other = echo;
                         other["secret"]["version"] = 2;
                         return other;
                       }())},
       "",
       kWriteIntentMismatch},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake.err.str("");
    auto got = approve(tc.answers, tc.resume);
    EXPECT_FALSE(got.proceed);
    EXPECT_EQ(got.exitCode, 1);
    // Every malformed answer exits 1 with its message on stderr and nothing on stdout.
    EXPECT_THAT(fake.err.str(), HasSubstr("error: " + tc.message + "\n"));
    EXPECT_EQ(fake.out.str(), "");
  }
}

// ---- failWriteMutation ----

api::Problem problemOf(const char* code, const char* detail = "") {
  // A problem with request id req_7. The message shown is detail when set, else the title
  // "refused".
  api::Problem p;
  p.code = code;
  p.title = "refused";
  p.detail = detail;
  p.requestId = "req_7";
  return p;
}

struct MutationCase {
  std::string name;
  base::Error err;
  int exit;
  std::string json;
};

TEST(FailWriteMutationTest, Cases) {
  // Rate limits, unavailability, lost connections and wrong servers all exit 3 with this same
  // "outcome uncertain" object, since the write may have landed.
  const std::string uncertain =
      R"({"error":"write_outcome_uncertain","hint":"Do not retry the mutation or request a )"
      R"(replacement approval automatically. Inspect the Secret and approval state first.",)"
      R"("message":"The write acknowledgement was not reliable; outcome is uncertain"})"
      "\n";
  const std::vector<MutationCase> cases = {
      {"429", client::apiError(429, problemOf("rate_limited")), 3, uncertain},
      {"503 problem", client::apiError(503, problemOf("unavailable")), 3, uncertain},
      {"lost answer", client::unreachableError(base::Error("connection reset by peer"), 0), 3,
       uncertain},
      {"not the API", client::unexpectedStatusError(404, "CORVANE_SERVER"), 3, uncertain},
      {"409 conflict", client::apiError(409, problemOf("conflict", "the candidate changed")), 1,
       R"({"error":"conflict","message":"the candidate changed","request_id":"req_7"})"
       "\n"},
      {"wrap set changed", client::apiError(409, problemOf("wrap_set_mismatch")), 2,
       R"({"error":"wrap_set_mismatch","message":"refused","request_id":"req_7"})"
       "\n"},
      {"delegation not confirmed", client::apiError(403, problemOf("write_confirmation_required")),
       9,
       R"({"error":"write_confirmation_required","message":"refused","request_id":"req_7"})"
       "\n"},
      {"approval already used", client::apiError(409, problemOf("approval_consumed")), 7,
       R"({"error":"approval_consumed","message":"refused","request_id":"req_7"})"
       "\n"},
      {"anything else", base::Error("malformed server response: not an object"), 1,
       R"({"error":"error","message":"malformed server response: not an object"})"
       "\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh fake per case keeps each case's output separate.
    testing::FakeApp fake;
    EXPECT_EQ(failWriteMutation(fake.app, true, tc.err), tc.exit);
    EXPECT_EQ(fake.err.str(), tc.json);
    EXPECT_EQ(fake.out.str(), "");
  }
}

TEST(FailWriteMutationTest, AResetMutationIsUncertainAndSentOnce) {
  // Each connection to this server is reset instead of answered.
  corv::testing::ResetServer reset;
  client::Options o;
  o.BaseURL = reset.url() + "/api";
  o.Token = base::SecretString(std::string_view("tok"));
  // Retries are on, yet the check below expects a single connection: the write request is not
  // resent after a reset.
  o.Retry = true;
  o.Sleep = [](base::Duration) {};
  auto c = std::move(*client::Client::New(std::move(o)));
  auto answer = c->RequestWriteApproval(api::Context{}, keySetPlan());
  ASSERT_FALSE(answer.has_value());
  testing::FakeApp fake;
  // Text mode prints the same uncertain message and hint as the JSON rows, and exits 3.
  EXPECT_EQ(failWriteMutation(fake.app, false, answer.error()), 3);
  EXPECT_EQ(fake.err.str(),
            "error: The write acknowledgement was not reliable; outcome is uncertain\n"
            "hint: Do not retry the mutation or request a replacement approval automatically. "
            "Inspect the Secret and approval state first.\n");
  EXPECT_EQ(reset.connections(), 1);
}

}  // namespace
}  // namespace corv::cli
