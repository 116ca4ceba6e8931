// What the identity and auth-method writes check locally: names and env
// names, the comparison of an approved graph intent with the plan, and the
// service's acknowledgement of a created Method.
#include "cli/write/graph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "cli/write/plan.h"
#include "fake_app.h"

namespace corv::cli::testing {
namespace {

using api::RawJSON;

// A bad JSON literal fails the current test, and a default RawJSON comes back so that the case
// still runs to its end.
RawJSON raw(std::string_view text) {
  auto r = RawJSON::parse(text);
  EXPECT_TRUE(r) << text;
  return r ? *r : RawJSON();
}

// e.g. id("am", 'm') is "am_" followed by 32 'm's, the same length that mintGraphID produces after
// its prefix.
std::string id(std::string_view prefix, char fill) {
  return std::string(prefix) + "_" + std::string(32, fill);
}

// Builds names whose length is counted in multi-byte characters.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(GraphValidators, NamesAreNormalisedNonBlankAndShort) {
  struct Case {
    const char* name;
    std::string value;
    bool valid;
  };
  // Blank names, leading whitespace, tabs, names not in NFC and bidirectional overrides all fail;
  // length is counted in UTF-16 units, at most 200, so 100 four-byte emoji make exactly 200 and
  // one more letter makes 201.
  const std::vector<Case> cases = {
      {"a plain name", "deploy bot", true},
      {"empty", "", false},
      {"only spaces", "   ", false},
      {"a leading space", " deploy", false},
      {"a tab inside", "de\tploy", false},
      {"a decomposed accent",
       "de\xCC\x81"
       "ploy",
       false},  // e + U+0301 is not NFC
      {"a precomposed accent", "d\xC3\xA9ploy", true},
      {"a right-to-left override", "de\xE2\x80\xAEploy", false},
      {"200 ASCII characters", std::string(200, 'a'), true},
      {"201 ASCII characters", std::string(201, 'a'), false},
      // Two-byte characters count once, four-byte ones twice (UTF-16).
      {"200 two-byte characters", repeat("\xC3\xA9", 200), true},
      {"100 emoji", repeat("\xF0\x9F\x94\x91", 100), true},
      {"100 emoji and a letter", repeat("\xF0\x9F\x94\x91", 100) + "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validGraphName(c.value), c.valid) << c.name;
  }
}

TEST(GraphValidators, EnvNamesAreNullOrAsciiIdentifiers) {
  struct Case {
    std::string raw;  // "" is the empty raw value
    bool valid;
  };
  // null or a JSON string holding an ASCII identifier of at most 128 characters passes; a leading
  // digit, an empty string, a hyphen, a space, non-ASCII letters, a number, an array and an absent
  // value all fail.
  const std::vector<Case> cases = {
      {"null", true},
      {R"("_a1")", true},
      {R"("GITHUB_TOKEN")", true},
      {"\"" + std::string(128, 'A') + "\"", true},
      {"\"" + std::string(129, 'A') + "\"", false},
      {R"("1A")", false},
      {R"("")", false},
      {R"("A-B")", false},
      {R"("A B")", false},
      {"\"\xC3\x89T\xC3\x89\"", false},
      {"5", false},
      {R"(["A"])", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // An empty raw text stands for the absent value, a default RawJSON, which is not the same as
    // JSON null.
    EXPECT_EQ(validGraphEnv(c.raw.empty() ? RawJSON() : raw(c.raw)), c.valid) << c.raw;
  }
}

TEST(GraphValidators, GraphStringReadsStringsAndNullOnly) {
  // graphString gives the string for a JSON string and the fallback for null, and nothing for an
  // absent value or any other JSON type.
  EXPECT_EQ(*graphString(raw(R"("DB")"), "none"), "DB");
  EXPECT_EQ(*graphString(raw("null"), "none"), "none");
  EXPECT_FALSE(graphString(RawJSON(), "none"));
  EXPECT_FALSE(graphString(raw("5"), "none"));
  EXPECT_FALSE(graphString(raw("{}"), "none"));
}

TEST(GraphValidators, MintedIdsAreCanonicalAndDrawFromTheSource) {
  int draws = 0;
  // Every byte is set to 0xff, so all bits are ones and every character of the id comes out as
  // '7'; draws shows that each mint takes exactly one call to the source.
  const RandomSource counting = [&](std::span<std::uint8_t> out) -> base::Status {
    ++draws;
    std::fill(out.begin(), out.end(), std::uint8_t{0xff});
    return {};
  };
  EXPECT_EQ(*mintGraphID("am", counting), "am_" + std::string(32, '7'));
  EXPECT_EQ(*mintGraphID("idn", counting), "idn_" + std::string(32, '7'));
  EXPECT_EQ(draws, 2);
  const RandomSource broken = [](std::span<std::uint8_t>) -> base::Status {
    return base::fail("no entropy");
  };
  // When the source fails, no id is returned and the source's message passes through unchanged.
  auto failed = mintGraphID("am", broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no entropy");
}

TEST(GraphValidators, SecretsByMethodTypeAscend) {
  using V = std::vector<std::string>;
  // Secret types come in ascending name order, so passphrase comes before pgp-key and ssh-key;
  // sortGraphParts puts planned parts into that same order.
  EXPECT_EQ(graphSecretTypes("password+totp"), (V{"password", "totp"}));
  EXPECT_EQ(graphSecretTypes("ssh-key"), (V{"passphrase", "ssh-key"}));
  EXPECT_EQ(graphSecretTypes("pgp-key"), (V{"passphrase", "pgp-key"}));
  EXPECT_TRUE(graphSecretTypes("totp").empty());
  EXPECT_TRUE(graphSecretTypes("passphrase").empty());
  std::vector<api::WritePlannedSecret> parts(2);
  parts[0].type = "ssh-key";
  parts[1].type = "passphrase";
  sortGraphParts(parts);
  EXPECT_EQ(parts[0].type, "passphrase");
}

// ---- matchGraphIntent ----------------------------------------------------

const std::string kTgt = id("tgt", 't');
// Fixed ids shared by every plan and its echo, so a case differs only in what it sets out to
// change.
const std::string kIdn = id("idn", 'i');
const std::string kAm = id("am", 'm');

// Version 1 for every part; a passphrase is planned empty with no approval flag, and any other
// type is non-empty with approvalRequired false.
api::WritePlannedSecret planned(std::string type, char fill, RawJSON expiry = {}) {
  api::WritePlannedSecret s;
  s.secretId = id("sec", fill);
  s.type = type;
  s.version = 1;
  s.expiresAt = std::move(expiry);
  if (type != "passphrase") s.approvalRequired = false;
  s.empty = type == "passphrase";
  return s;
}

// Secrets follow graphSecretTypes order with ids filled 'p', 'q' and so on, e.g. for ssh-key the
// passphrase gets sec_ plus 32 'p's and the key 32 'q's; only pgp-key parts get an expiry.
api::WriteIntent identityCreate(std::string type = "ssh-key") {
  api::WriteIntent w;
  w.act = api::write_act::kIdentityCreate;
  w.targetId = kTgt;
  w.identity = api::WritePlannedIdentity{kIdn, "deploy"};
  api::WritePlannedMethod m;
  m.authMethodId = kAm;
  m.type = type;
  m.envName = raw(R"("DEPLOY")");
  char fill = 'p';
  for (const auto& t : graphSecretTypes(type)) {
    m.secrets.push_back(
        planned(t, fill++, type == "pgp-key" ? raw(R"("2030-01-01T00:00:00Z")") : RawJSON()));
  }
  w.authMethod = m;
  return w;
}

api::WriteIntent methodCreate(std::string type = "password+totp") {
  // A Method create under the existing Identity kIdn names its parent only by id, with no Target
  // id and no planned Identity; the default password+totp gives password and totp parts.
  api::WriteIntent w = identityCreate(std::move(type));
  w.act = api::write_act::kAuthMethodCreate;
  w.targetId.clear();
  w.identity.reset();
  w.identityId = kIdn;
  return w;
}

// The intent as the service echoes it: the place and the objects it makes.
api::WriteIntent echoed(api::WriteIntent w) {
  // Every act gets the Target context; creates copy the planned Identity and Method ids, names and
  // type into the top-level fields.
  w.targetId = kTgt;
  w.targetName = "shop";
  if (w.identity) {
    w.identityId = w.identity->identityId;
    w.identityName = w.identity->name;
  } else {
    w.identityId = kIdn;
    w.identityName = "alice";
  }
  if (w.authMethod) {
    w.authMethodId = w.authMethod->authMethodId;
    w.authMethodType = w.authMethod->type;
  }
  // Updates carry witnesses of the current state: the Identity's present name, or the Method's
  // present type and env name.
  if (w.act == api::write_act::kIdentityUpdate) w.expectedName = "alice";
  if (w.act == api::write_act::kAuthMethodUpdate) {
    w.authMethodType = "password";
    w.expectedEnvName = raw(R"("OLD")");
  }
  return w;
}

api::WriteIntent identityUpdate() {
  api::WriteIntent w;
  w.act = api::write_act::kIdentityUpdate;
  w.identityId = kIdn;
  // A rename of Identity kIdn to alice-2.
  w.name = "alice-2";
  return w;
}

api::WriteIntent methodUpdate(std::string_view env = R"("NEW")") {
  api::WriteIntent w;
  w.act = api::write_act::kAuthMethodUpdate;
  w.authMethodId = kAm;
  // env is raw JSON; "null" asks to clear the env name.
  w.envName = raw(env);
  return w;
}

using Change = std::function<void(api::WriteIntent& plan, api::WriteIntent& approved)>;

TEST(MatchGraphIntent, TheApprovedIntentMustBeThePlannedGraphWrite) {
  struct Case {
    const char* name;
    std::function<api::WriteIntent()> plan;
    Change change;
    bool restore = false;
    bool matches = false;
  };
  const auto none = [](api::WriteIntent&, api::WriteIntent&) {};
  const auto ic = [] { return identityCreate(); };
  const auto pgp = [] { return identityCreate("pgp-key"); };
  const auto mc = [] { return methodCreate(); };
  // A resume accepts new ids only as a whole set that stays distinct and in planned order; a PGP
  // expiry matches the same instant written with another offset, but not null or an absent value.
  const std::vector<Case> cases = {
      {"identity create as echoed", ic, none, false, true},
      {"auth-method create as echoed", mc, none, false, true},
      {"identity update as echoed", identityUpdate, none, false, true},
      {"auth-method update as echoed", [] { return methodUpdate(); }, none, false, true},
      {"a clearing update with no env name before", [] { return methodUpdate("null"); },
       [](auto&, auto& a) { a.expectedEnvName = raw("null"); }, false, true},
      {"another act", ic, [](auto&, auto& a) { a.act = api::write_act::kAuthMethodCreate; }},
      {"a secret act approved for a graph plan", ic,
       [](auto&, auto& a) { a.act = api::write_act::kSecretSet; }},
      {"an unnormalised Target name", ic, [](auto&, auto& a) { a.targetName = " shop"; }},
      {"no Identity context", identityUpdate, [](auto&, auto& a) { a.identityName.clear(); }},
      {"a Secret part", ic, [](auto&, auto& a) { a.secret.version = 1; }},
      {"a top-level expiry", ic, [](auto&, auto& a) { a.expiresAt = raw("null"); }},
      {"a dispensing fence", ic, [](auto&, auto& a) { a.approvalRequired = false; }},
      {"another Target", ic, [](auto&, auto& a) { a.targetId = id("tgt", 'x'); }},
      {"another parent Identity", mc, [](auto&, auto& a) { a.identityId = id("idn", 'x'); }},
      {"a name on a create", ic, [](auto&, auto& a) { a.name = "x"; }},
      {"a Method id other than the Method's", ic,
       [](auto&, auto& a) { a.authMethodId = id("am", 'x'); }},
      {"a Method type other than the Method's", ic,
       [](auto&, auto& a) { a.authMethodType = "pgp-key"; }},
      {"another Identity name", ic,
       [](auto&, auto& a) { a.identity->name = a.identityName = "deploy-2"; }},
      {"an Identity on a Method create", mc,
       [](auto&, auto& a) {
         // A Method create names its parent only by id, so an embedded Identity is refused.
         a.identity = api::WritePlannedIdentity{kIdn, "alice"};
       }},
      {"another env name", ic, [](auto&, auto& a) { a.authMethod->envName = raw(R"("X")"); }},
      {"no env name", ic, [](auto&, auto& a) { a.authMethod->envName = RawJSON(); }},
      {"an invalid env name on both sides", ic,
       [](auto& p, auto& a) { p.authMethod->envName = a.authMethod->envName = raw(R"("9X")"); }},
      {"the first run's ids on a resume", ic,
       [](auto&, auto& a) {
         // Each id changes in its nested object and in its top-level copy alike, as the ids a
         // first run minted would.
         a.identity->identityId = a.identityId = id("idn", 'z');
         a.authMethod->authMethodId = a.authMethodId = id("am", 'z');
         a.authMethod->secrets[0].secretId = id("sec", 'y');
         a.authMethod->secrets[1].secretId = id("sec", 'z');
       },
       true, true},
      {"other ids without a resume", ic,
       [](auto&, auto& a) { a.authMethod->secrets[1].secretId = id("sec", 'z'); }},
      {"another Identity id without a resume", ic,
       [](auto&, auto& a) { a.identity->identityId = a.identityId = id("idn", 'z'); }},
      {"one id for two Secrets", ic,
       [](auto&, auto& a) {
         // Even on a resume, two Secrets may not share one id.
         a.authMethod->secrets[1].secretId = a.authMethod->secrets[0].secretId;
       },
       true},
      {"Secrets out of order", ic,
       [](auto&, auto& a) { std::swap(a.authMethod->secrets[0], a.authMethod->secrets[1]); }, true},
      {"a missing Secret", ic, [](auto&, auto& a) { a.authMethod->secrets.pop_back(); }},
      {"version 2", ic, [](auto&, auto& a) { a.authMethod->secrets[1].version = 2; }},
      {"a fence on the passphrase", ic,
       [](auto&, auto& a) { a.authMethod->secrets[0].approvalRequired = false; }},
      {"no fence on the key", ic,
       [](auto&, auto& a) { a.authMethod->secrets[1].approvalRequired.reset(); }},
      {"another fence on the key", ic,
       [](auto&, auto& a) { a.authMethod->secrets[1].approvalRequired = true; }},
      {"an empty key", ic, [](auto&, auto& a) { a.authMethod->secrets[1].empty = true; }},
      {"no empty flag", ic, [](auto&, auto& a) { a.authMethod->secrets[0].empty.reset(); }},
      {"a phrase said to be non-empty", ic,
       [](auto&, auto& a) { a.authMethod->secrets[0].empty = false; }},
      {"a PGP expiry written with an offset", pgp,
       [](auto&, auto& a) {
         // 01:00 at +01:00 is the planned 00:00Z instant, so expiries are compared by time, not by
         // text.
         for (auto& s : a.authMethod->secrets) s.expiresAt = raw(R"("2030-01-01T01:00:00+01:00")");
       },
       false, true},
      {"a PGP expiry dropped to null", pgp,
       [](auto&, auto& a) { a.authMethod->secrets[0].expiresAt = raw("null"); }},
      {"a PGP expiry left out", pgp,
       [](auto&, auto& a) { a.authMethod->secrets[1].expiresAt = RawJSON(); }},
      {"an update without its witness", identityUpdate,
       [](auto&, auto& a) { a.expectedName.clear(); }},
      {"a witness other than the Identity's name", identityUpdate,
       [](auto&, auto& a) { a.expectedName = "alicia"; }},
      {"another new name", identityUpdate, [](auto&, auto& a) { a.name = "alice-3"; }},
      {"a witness other than the plan's", identityUpdate,
       [](auto& p, auto&) { p.expectedName = "alicia"; }},
      {"a Method on a rename", identityUpdate, [](auto&, auto& a) { a.authMethodId = kAm; }},
      {"an env name on a rename", identityUpdate,
       [](auto&, auto& a) { a.envName = raw(R"("X")"); }},
      {"an env update without its witness", [] { return methodUpdate(); },
       [](auto&, auto& a) { a.expectedEnvName = RawJSON(); }},
      {"an invalid witness", [] { return methodUpdate(); },
       [](auto&, auto& a) { a.expectedEnvName = raw(R"("9X")"); }},
      {"another env name sent", [] { return methodUpdate(); },
       [](auto&, auto& a) { a.envName = raw(R"("OTHER")"); }},
      {"a cleared env name for a set", [] { return methodUpdate(); },
       [](auto&, auto& a) { a.envName = raw("null"); }},
      {"an unknown Method type", [] { return methodUpdate(); },
       [](auto&, auto& a) { a.authMethodType = "totp"; }},
      {"another Method", [] { return methodUpdate(); },
       [](auto&, auto& a) { a.authMethodId = id("am", 'x'); }},
      {"a name on an env update", [] { return methodUpdate(); },
       [](auto&, auto& a) { a.name = "x"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::WriteIntent plan = c.plan();
    // The echo is built from the plan before the change, so a change made on the plan side, as in
    // the witness case, leaves the two sides apart.
    api::WriteIntent approved = echoed(plan);
    c.change(plan, approved);
    // Through the one entry the approval handshake uses.
    auto got = matchWriteIntent(c.restore, plan, approved);
    if (!c.matches) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), kGraphIntentMismatch);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    // On a match the approved intent comes back whole, not the plan.
    EXPECT_EQ(*got, approved);
  }
}

// ---- acknowledgements ------------------------------------------------------

api::Secret createdSecret(const api::WritePlannedSecret& p) {
  // The Secret as the service would report it: version 1, next version 2, no staged version, the
  // fence false when the plan left it unset, and an expiry only when the plan holds a non-null
  // one.
  api::Secret s;
  s.id = p.secretId;
  s.type = p.type;
  s.version = 1;
  s.nextVersion = 2;
  s.approvalRequired = p.approvalRequired.value_or(false);
  if (!p.expiresAt.empty() && !p.expiresAt.isNull()) {
    s.expiresAt = *base::parseRFC3339(p.expiresAt.value().get<std::string>());
  }
  return s;
}

api::AuthMethod createdMethod(const api::WriteIntent& approved) {
  api::AuthMethod m;
  m.id = approved.authMethodId;
  m.type = approved.authMethodType;
  // A null, absent or empty env name leaves the created Method without one; only a non-empty
  // string is copied.
  auto env = graphString(approved.authMethod->envName, "");
  if (env && !env->empty()) m.envName = *env;
  for (const auto& s : approved.authMethod->secrets) m.secrets.push_back(createdSecret(s));
  return m;
}

TEST(GraphAcknowledgement, ACreatedMethodMustBeThePlannedOne) {
  struct Case {
    const char* name;
    std::string type;
    std::function<void(api::AuthMethod&, api::WriteIntent&)> change;
    bool ok = false;
  };
  // The ack must repeat ids, types, versions (1, next 2, none staged), fences, expiries and env
  // name; Secrets are compared as a set, so order does not matter, but an extra, missing, repeated
  // or unplanned one fails.
  const std::vector<Case> cases = {
      {"as planned", "ssh-key", [](auto&, auto&) {}, true},
      {"a PGP Method with its expiry on both", "pgp-key", [](auto&, auto&) {}, true},
      {"a PGP expiry missing on one", "pgp-key",
       [](auto& m, auto&) { m.secrets[0].expiresAt.reset(); }},
      {"a PGP Method without lifetime", "pgp-key",
       [](auto& m, auto& a) {
         for (auto& s : a.authMethod->secrets) s.expiresAt = raw("null");
         for (auto& s : m.secrets) s.expiresAt.reset();
       },
       true},
      {"an expiry nobody planned", "ssh-key",
       [](auto& m, auto&) {
         m.secrets[1].expiresAt = *base::parseRFC3339("2030-01-01T00:00:00Z");
       }},
      {"next_version 3", "ssh-key", [](auto& m, auto&) { m.secrets[1].nextVersion = 3; }},
      {"no next_version", "ssh-key", [](auto& m, auto&) { m.secrets[0].nextVersion.reset(); }},
      {"a staged version", "ssh-key", [](auto& m, auto&) { m.secrets[1].stagedVersion = 2; }},
      {"version 2", "ssh-key", [](auto& m, auto&) { m.secrets[0].version = 2; }},
      {"a Secret more", "ssh-key", [](auto& m, auto&) { m.secrets.push_back(m.secrets[0]); }},
      {"a Secret less", "ssh-key", [](auto& m, auto&) { m.secrets.pop_back(); }},
      {"a repeated Secret", "ssh-key", [](auto& m, auto&) { m.secrets[1] = m.secrets[0]; }},
      {"an unplanned Secret id", "ssh-key",
       [](auto& m, auto&) { m.secrets[1].id = id("sec", 'x'); }},
      {"another type", "ssh-key", [](auto& m, auto&) { m.secrets[1].type = "pgp-key"; }},
      {"the fence dropped", "ssh-key",
       [](auto& m, auto& a) {
         a.authMethod->secrets[1].approvalRequired = true;
         m.secrets[1].approvalRequired = false;
       }},
      {"another Method id", "ssh-key", [](auto& m, auto&) { m.id = id("am", 'q'); }},
      {"another Method type", "ssh-key", [](auto& m, auto&) { m.type = "pgp-key"; }},
      {"the env name missing", "ssh-key", [](auto& m, auto&) { m.envName.reset(); }},
      {"another env name", "ssh-key", [](auto& m, auto&) { m.envName = "OTHER"; }},
      {"an env name where none was planned", "ssh-key",
       [](auto&, auto& a) { a.authMethod->envName = RawJSON(); }},
      {"Secrets listed in another order", "ssh-key",
       [](auto& m, auto&) { std::swap(m.secrets[0], m.secrets[1]); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The created Method starts as an exact acknowledgement of the approved plan, so each change
    // alone decides whether it still matches.
    api::WriteIntent approved = echoed(identityCreate(c.type));
    api::AuthMethod created = createdMethod(approved);
    c.change(created, approved);
    EXPECT_EQ(graphMethodAck(created, approved), c.ok);
  }
}

TEST(GraphAcknowledgement, EnvNamesAreAbsentForAClearAndEqualOtherwise) {
  const std::optional<std::string> none, db = "DB";
  // A created Method with no env name matches only a plan that is absent or null; one with a name
  // matches only the same JSON string.
  EXPECT_TRUE(graphEnvAck(none, RawJSON()));
  EXPECT_TRUE(graphEnvAck(none, raw("null")));
  EXPECT_FALSE(graphEnvAck(db, raw("null")));
  EXPECT_FALSE(graphEnvAck(db, RawJSON()));
  EXPECT_TRUE(graphEnvAck(db, raw(R"("DB")")));
  EXPECT_FALSE(graphEnvAck(none, raw(R"("DB")")));
  EXPECT_FALSE(graphEnvAck(std::optional<std::string>("DB2"), raw(R"("DB")")));
}

TEST(GraphOutput, TextFollowsTheFixedOrderAndJSONSortsItsKeys) {
  const std::map<std::string, std::string> ids = {{"passphrase_secret_id", "sec_p"},
                                                  {"ssh_key_secret_id", "sec_k"},
                                                  {"identity_id", "idn_i"},
                                                  {"auth_method_id", "am_m"}};
  const GeneratedPublic pub{"ssh-ed25519 AAAA corv\n", "SHA256:abc"};
  FakeApp text;
  // Text lists the ids in a fixed order, not by name, then the public key without doubling its
  // newline, then the fingerprint, one tab-separated pair per line.
  EXPECT_EQ(graphOutput(text.app, false, ids, pub), 0);
  EXPECT_EQ(text.out.str(),
            "identity_id\tidn_i\nauth_method_id\tam_m\nssh_key_secret_id\tsec_k\n"
            "passphrase_secret_id\tsec_p\npublic_key\tssh-ed25519 AAAA corv\n"
            "fingerprint\tSHA256:abc\n");
  FakeApp json;
  // JSON sorts its keys; with an empty fingerprint given, the object has no fingerprint key.
  EXPECT_EQ(graphOutput(json.app, true, ids, GeneratedPublic{"k", ""}), 0);
  EXPECT_EQ(json.out.str(),
            R"({"auth_method_id":"am_m","identity_id":"idn_i","passphrase_secret_id":"sec_p",)"
            R"("public_key":"k","ssh_key_secret_id":"sec_k"})"
            "\n");
}

}  // namespace
}  // namespace corv::cli::testing
