// corv secret set and corv secret flag through Run against the test vault:
// what each sends, prints and refuses, and that what it wrote reads back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "api/record.h"
#include "cli/agent/session.h"
#include "cli/write/approve.h"
#include "cli/write/pair.h"
#include "cli/write/plan.h"
#include "cli/write/seal.h"
#include "cli/write/secret_input.h"
#include "enrollment_fixture.h"

namespace corv::cli::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// "shop" with alice (an empty password Method and an empty api-key Method),
// bob (a password+totp Method without its seed), carol (a password Method
// holding a password), dave (an empty ssh-key Method) and erin (an ssh-key
// Method holding an unprotected pair); the enrollment gets a Write Grant on
// "shop".
nlohmann::json setFixture() {
  return nlohmann::json::parse(R"({
    "tenant": {"display_name": "Acme Ops", "key_versions": 2, "approval_timeout_minutes": 10},
    "enrollment_grants": [{"target": "shop", "access": "write"}],
    "targets": [
      {"name": "shop", "matchers": ["shop.example.com"],
       "identities": [
         {"name": "alice", "auth_methods": [
           {"type": "password", "env_name": "SHOP", "secrets": []},
           {"type": "api-key", "env_name": "SHOP_KEY", "secrets": []}]},
         {"name": "bob", "auth_methods": [
           {"type": "password+totp", "env_name": "SHOP_BOB",
            "secrets": [{"type": "password", "value": "bob-pass"}]}]},
         {"name": "carol", "auth_methods": [
           {"type": "password", "env_name": "SHOP_CAROL",
            "secrets": [{"type": "password", "value": "carol-pass"}]}]},
         {"name": "dave", "auth_methods": [
           {"type": "ssh-key", "env_name": "SHOP_DAVE", "secrets": []}]},
         {"name": "frank", "auth_methods": [
           {"type": "pgp-key", "env_name": "SHOP_FRANK", "secrets": []}]},
         {"name": "gina", "auth_methods": [
           {"type": "ssh-key", "env_name": "SHOP_GINA",
            "secrets": [{"type": "ssh-key", "generate": true}]}]},
         {"name": "erin", "auth_methods": [
           {"type": "ssh-key", "env_name": "SHOP_ERIN",
            "secrets": [{"type": "ssh-key", "generate": true},
                        {"type": "passphrase", "value": ""}]}]}]}]})");
}

struct SecretSetTest : VaultEnrollTest {
  std::string alicePassword, aliceKey, bobLogin, daveKey, erinKey, frankKey;  // Auth Method ids
  std::string bobPassword, carolPassword, erinKeySecret, ginaKeySecret;       // Secret ids

  void SetUp() override {
    // Setting TZ to UTC and calling tzset makes local-time formatting in this process use UTC, so
    // the "until HH:MM" in pending-approval messages and the expires_at values checked below do
    // not depend on the host's zone.
    setenv("TZ", "UTC", 1);
    tzset();
    startEnrolledVault(setFixture());
    // startEnrolledVault can fail with a fatal assertion; returning here keeps describe() from
    // being called on a vault that never started.
    if (HasFatalFailure()) return;
    const nlohmann::json state = vault->describe();
    // Only the first Target is read, because the fixture defines the single Target "shop"; each
    // identity is matched by name, so the order describe() lists them in does not matter.
    for (const auto& i : state["targets"][0]["identities"]) {
      for (const auto& m : i["auth_methods"]) {
        // alice has two Methods, so the ternary chooses which member receives this Method's id by
        // its type: password goes to alicePassword, anything else to aliceKey.
        if (i["name"] == "alice") (m["type"] == "password" ? alicePassword : aliceKey) = m["id"];
        if (i["name"] == "bob") {
          bobLogin = m["id"];
          // bob's Method holds one Secret, the password, so index 0 is that Secret rather than the
          // still-absent TOTP seed.
          bobPassword = m["secrets"][0]["id"];
        }
        // For carol only the Secret id is kept; the tests address her password directly through
        // secret flag and secret stage.
        if (i["name"] == "carol") carolPassword = m["secrets"][0]["id"];
        if (i["name"] == "dave") daveKey = m["id"];
        if (i["name"] == "erin") erinKey = m["id"];
        if (i["name"] == "frank") frankKey = m["id"];
        // gina's Method holds only the generated ssh-key Secret and no passphrase Secret, which is
        // what makes her the key-only case in the staged-pair test.
        if (i["name"] == "gina") ginaKeySecret = m["secrets"][0]["id"];
        if (i["name"] == "erin") {
          // erin's Method holds an ssh-key Secret and a passphrase Secret; filtering by type picks
          // the key whatever order they are listed in.
          for (const auto& sec : m["secrets"]) {
            if (sec["type"] == "ssh-key") erinKeySecret = sec["id"];
          }
        }
      }
    }
    // An empty id here means describe() did not list a Method or Secret the fixture defines;
    // failing in SetUp stops each test before it builds request paths from an empty string.
    ASSERT_FALSE(alicePassword.empty() || aliceKey.empty() || bobLogin.empty() || daveKey.empty() ||
                 erinKey.empty() || bobPassword.empty() || carolPassword.empty() ||
                 erinKeySecret.empty() || ginaKeySecret.empty());
  }

  // One process: fresh streams, stdin holding in; the clock goes on.
  int corv(std::vector<std::string> args, const std::string& in = "") {
    reset();
    pointAtVault();
    fake->in.str(in);
    // StartReaper is replaced with a lambda that returns a default Status, so whatever run() asks
    // of it reports success and does nothing.
    fake->app.StartReaper = [](const std::string&, const std::string&) -> base::Status {
      return {};
    };
    return run(std::move(args));
  }

  // What staging a pair will do, piece by piece in one process: a generated
  // candidate for both halves of the pair keySecret belongs to.
  int stagePair(const std::string& keySecret) {
    reset();
    pointAtVault();
    App& app = fake->app;
    const Output o(app, false);
    // The steps below mirror a staged pair write without going through argument parsing; each
    // failure returns the exit code the matching step would give, so the caller can compare it
    // with corv's codes.
    auto session = AgentSession::open(app, o, "", 0);
    if (!session) return session.error().code();
    auto id = session->identity();
    if (!id) return id.error().code();
    client::Client& c = session->client();
    // The write context is looked up from the existing key Secret and supplies the Auth Method id,
    // the live Secret and its parts that planWrite stages against.
    auto ctx = c.SecretWriteContext(api::Context{}, keySecret);
    if (!ctx) return o.fail(ctx.error());
    GenerationOptions generation;
    // Both flags are set together, matching what --generate sets, so prepareSecretInput produces a
    // generated key and passphrase instead of reading stdin.
    generation.generate = generation.generationGiven = true;
    auto input = prepareSecretInput(app, "ssh-key", "", "", generation);
    if (!input) return reportSecretInputError(o, input.error());
    // Passing the live Secret makes this plan a new version of an existing pair; the test expects
    // version 2 for both halves.
    auto plan = planWrite(ctx->authMethodId, "ssh-key", &ctx->secret, ctx->parts, input->expiry,
                          input->phrase->span(), false);
    if (!plan) return o.fail(plan.error());
    const WriteApprovalOutcome approved =
        approveWrite(app, false, c, "", false, *plan, (*id)->agentID);
    if (!approved.proceed) return approved.exitCode;
    // Coverage is requested under the approval id, which ties what gets sealed to the approved
    // write.
    auto coverage = c.WriterCoverage(api::Context{}, ctx->authMethodId, approved.approvalId);
    if (!coverage) return o.fail(coverage.error());
    // The signing links of the Coverage are followed before anything is sealed; a failure here
    // returns before the pair write is sent.
    if (auto followed = followWriterSigningLinks(app, **id, *coverage, c); !followed) {
      return o.fail(followed.error());
    }
    return writeAgentPair(app, false, c,
                          PairWrite{*coverage, ctx->authMethodId, "ssh-key", *input, **id,
                                    &ctx->secret, approved.intent, approved.approvalId});
  }

  static std::string createPath(const std::string& method) {
    return "/api/auth-methods/" + method + "/secrets";
  }
  nlohmann::json sentBody(const std::string& method) const {
    // Each test here expects exactly one create request per Method; when none was sent an empty
    // json is returned, so the failed expectation is reported instead of parsing a missing body.
    const auto sent = vault->requestsTo(createPath(method));
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? nlohmann::json() : nlohmann::json::parse(sent.back().body);
  }
  // nlohmann::json keeps object keys in a sorted std::map by default, so the keys come back in
  // alphabetical order, which is why the ElementsAre lists below are alphabetical.
  static std::vector<std::string> keysOf(const nlohmann::json& j) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    return keys;
  }
  // The Write Grant is the grant held by the pinned Agent whose access is anything other than
  // "read".
  std::string writeGrant() {
    const std::string self = *store().PinnedAgent();
    const nlohmann::json state = vault->describe();
    for (const auto& g : state["grants"]) {
      if (g["agent_id"] == self && g["access"] != "read") return g["id"];
    }
    // ADD_FAILURE is non-fatal; the empty id is returned so the caller's own assertion on the
    // grant fails next.
    ADD_FAILURE() << "no Write Grant";
    return "";
  }
  nlohmann::json errJSON() const {
    std::string e = err();
    if (!e.empty() && e.back() == '\n') e.pop_back();
    // Only the last line is parsed, so earlier lines such as a pending-approval notice are
    // skipped: for "note\n{...}\n" the trailing newline is dropped and the text after the last
    // remaining newline is parsed; with no newline at all, rfind gives npos, npos + 1 wraps to 0,
    // and the whole string is parsed.
    return nlohmann::json::parse(e.substr(e.rfind('\n') + 1));
  }
};

TEST_F(SecretSetTest, AGeneratedPasswordAndAPipedValueAreWrittenAndReadBack) {
  // The minted Secret id is printed alone on stdout, and it must equal the secret_id the client
  // put in the request, since the client mints it before sending.
  ASSERT_EQ(corv({"secret", "set", alicePassword, "--type", "password", "--generate"}), 0) << err();
  const nlohmann::json body = sentBody(alicePassword);
  EXPECT_EQ(out(), body["secret_id"].get<std::string>() + "\n");
  EXPECT_THAT(out(), MatchesRegex("sec_[a-z2-7]{32}\n"));
  EXPECT_EQ(err(), "");
  // No fence asked for: the key is left out rather than sent false.
  EXPECT_THAT(keysOf(body), ElementsAre("ciphertext", "secret_id", "signature", "type", "wraps"));
  EXPECT_EQ(body["type"], "password");
  EXPECT_EQ(corv({"get", "shop", "--identity", "alice", "--method", "password"}), 0) << err();
  // The read-back ends in one newline; dropping it leaves the generated password, which must be 32
  // characters, all from kDefaultAlphabet.
  const std::string password = out().substr(0, out().size() - 1);
  EXPECT_EQ(password.size(), 32u);
  EXPECT_EQ(password.find_first_not_of(kDefaultAlphabet), std::string::npos) << password;

  // Piped: kept byte for byte, the trailing newline included.
  const std::string value = "sk-live-Zürich\t42 \n";
  ASSERT_EQ(corv({"secret", "set", aliceKey, "--type", "api-key"}, value), 0) << err();
  EXPECT_EQ(out(), sentBody(aliceKey)["secret_id"].get<std::string>() + "\n");
  EXPECT_EQ(corv({"get", "shop", "--identity", "alice", "--method", "api-key"}), 0) << err();
  // get adds its own newline after the value, so the expected output ends in two newlines: the
  // piped one and get's.
  EXPECT_EQ(out(), value + "\n");
  // One POST counted by the vault means the write landed once, and not once per attempt.
  EXPECT_EQ(vault->mutationCount("POST " + createPath(aliceKey)), 1);
}

TEST_F(SecretSetTest, ATotpSeedGoesInClearAndThenServesCodes) {
  const std::string seed = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  ASSERT_EQ(corv({"secret", "set", bobLogin, "--type", "totp", "--json"}, seed), 0) << err();
  const nlohmann::json body = sentBody(bobLogin);
  // The seed is sent as a plain value: the body carries no wraps, ciphertext or signature, unlike
  // the sealed password and api-key writes.
  EXPECT_EQ(body["value"], seed);
  EXPECT_THAT(body["secret_id"].get<std::string>(), MatchesRegex("sec_[a-z2-7]{32}"));
  EXPECT_FALSE(body.contains("wraps") || body.contains("ciphertext") || body.contains("signature"));
  // --json: the minted id as the one object.
  EXPECT_EQ(out(), nlohmann::json({{"secret_id", body["secret_id"]}}).dump() + "\n");
  // A six-digit code from corv totp shows the stored seed is usable.
  EXPECT_EQ(corv({"totp", "shop", "--identity", "bob"}), 0) << err();
  EXPECT_THAT(out(), MatchesRegex("[0-9]{6}\n"));
}

TEST_F(SecretSetTest, ApprovalRequiredIsSentAndMustBeEchoed) {
  ASSERT_EQ(corv({"secret", "set", aliceKey, "--type", "api-key", "--approval-required"}, "k1"), 0)
      << err();
  // Requesting the fence puts approval_required true in the body; it appears only when asked for.
  EXPECT_EQ(sentBody(aliceKey)["approval_required"], true);
  EXPECT_EQ(out(), sentBody(aliceKey)["secret_id"].get<std::string>() + "\n");

  // An answer that drops the fence: the write may have happened, so it is
  // reported as uncertain and not sent again.
  testvault::Fault unfenced;
  unfenced.status = 200;
  // This canned 200 acknowledges a created Secret but reports approval_required false while the
  // request asked for true, so the response does not match what was sent.
  unfenced.body = nlohmann::json({{"id", "sec_" + std::string(32, 'q')},
                                  {"type", "password"},
                                  {"version", 1},
                                  {"approval_required", false},
                                  {"created_at", "2023-11-14T22:13:20Z"}})
                      .dump();
  // The fault applies to one request on this path, and a single recorded request below shows the
  // client did not resend after the mismatch.
  vault->injectFault(createPath(alicePassword), 1, unfenced);
  EXPECT_EQ(corv({"secret", "set", alicePassword, "--type", "password", "--generate",
                  "--approval-required", "--json"}),
            1);
  // Nothing goes to stdout on an uncertain outcome, so no Secret id is printed for a write that
  // may or may not exist.
  EXPECT_EQ(out(), "");
  const nlohmann::json e = errJSON();
  EXPECT_EQ(e["error"], "error");
  EXPECT_EQ(e["message"],
            "secret set: malformed or mismatched success response; write outcome is uncertain, do "
            "not retry automatically");
  EXPECT_EQ(vault->requestsTo(createPath(alicePassword)).size(), 1u);
}

TEST_F(SecretSetTest, UsageErrorsSendNothing) {
  const std::string am = alicePassword;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
    bool terminal = false;
  };
  // A wrong id is told where ids come from.
  const std::string needsOne =
      "secret set requires exactly one Auth Method id (am_ followed by 32 lowercase base32 "
      "characters)\nhint: ids come from corv discover <host> --json (Targets, Identities, Auth "
      "Methods) and corv secret list <auth-method-id> (Secrets)";
  const std::string badType =
      "secret set: --type must be password, api-key, totp, pgp-key, or ssh-key; passphrases "
      "require a paired write";
  const std::vector<Case> cases = {
      {"no id", {"--type", "password", "--generate"}, needsOne},
      {"a short id", {am.substr(0, 34), "--type", "password", "--generate"}, needsOne},
      {"an upper-case id", {"am_" + std::string(32, 'A'), "--type", "password"}, needsOne},
      {"two ids", {am, am, "--type", "password", "--generate"}, needsOne},
      {"no type", {am, "--generate"}, badType},
      {"a passphrase alone", {am, "--type", "passphrase"}, badType},
      {"a bad approval",
       {am, "--type", "password", "--approval", "wap_x"},
       "--approval requires a canonical Write Approval id"},
      {"a negative timeout",
       {am, "--type", "password", "--timeout", "-1"},
       "secret set: --timeout must be positive"},
      {"the token on stdin",
       {am, "--type", "password", "--token", " - "},
       "secret set reads the value on stdin; use --token @<file> or CORVANE_TOKEN"},
      {"--length without --generate",
       {am, "--type", "password", "--length", "12"},
       "--length and --charset require --generate"},
      {"a terminal",
       {am, "--type", "password"},
       "pipe the supplied value on stdin; terminal input would echo it",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vault->clearRequests();
    std::vector<std::string> args{"secret", "set"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    reset();
    pointAtVault();
    // stdin is preloaded, so any read would move tellg past 0 and fail the check below.
    fake->in.str("typed value");
    // The lambda captures c by reference, which is safe because c outlives run() within this
    // iteration.
    fake->app.StdinIsTerminal = [&c] { return c.terminal; };
    // Exit code 2 is the usage-error code for every case, with one "error:" line on stderr and
    // nothing on stdout.
    EXPECT_EQ(run(args), 2);
    EXPECT_EQ(out(), "");
    EXPECT_EQ(err(), "error: " + c.message + "\n");
    // Checked before stdin is read and before anything is sent.
    if (!c.terminal) {
      EXPECT_EQ(fake->in.tellg(), 0) << "stdin was read";
    }
    EXPECT_TRUE(vault->requests().empty());
  }
}

// A generated SSH key goes with its empty passphrase in one request; its
// public half is printed only once the service has acknowledged the pair.
TEST_F(SecretSetTest, AGeneratedKeyIsWrittenWithItsPassphraseAsOnePair) {
  const std::string path = "/api/auth-methods/" + daveKey + "/key-pair";
  ASSERT_EQ(corv({"secret", "set", daveKey, "--type", "ssh-key", "--generate"}), 0) << err();
  const auto sent = vault->requestsTo(path);
  ASSERT_EQ(sent.size(), 1u);
  const nlohmann::json body = nlohmann::json::parse(sent[0].body);
  // One request carries both halves plus approval_required, which is sent false here even though
  // no fence was asked for, unlike the single-Secret create.
  EXPECT_THAT(keysOf(body), ElementsAre("approval_required", "key", "passphrase"));
  EXPECT_EQ(body["approval_required"], false);
  const nlohmann::json& key = body["key"];
  const nlohmann::json& phrase = body["passphrase"];
  EXPECT_EQ(key["version"], 1);
  EXPECT_EQ(key["empty"], false);
  EXPECT_EQ(phrase["version"], 1);
  EXPECT_EQ(phrase["empty"], true);
  // Key and passphrase get separate Secret ids even though they are written in one request.
  EXPECT_NE(key["secret_id"], phrase["secret_id"]);
  // Each half is sealed separately: two wraps and its own non-empty signature.
  for (const auto* half : {&key, &phrase}) {
    EXPECT_EQ((*half)["wraps"].size(), 2u);
    EXPECT_FALSE((*half)["signature"].get<std::string>().empty());
  }
  // Plain output is three lines: the key Secret id, the OpenSSH public key, and a tab-separated
  // SHA256 fingerprint.
  EXPECT_THAT(out(), MatchesRegex(key["secret_id"].get<std::string>() +
                                  "\nssh-ed25519 [A-Za-z0-9+/=]+[^\n]*\n"
                                  "fingerprint\tSHA256:[A-Za-z0-9+/]+\n"));
  EXPECT_EQ(err(), "");
  EXPECT_EQ(vault->mutationCount("POST " + path), 1);

  // A PGP key without a lifetime says so: "expires_at" is null, not absent.
  // --json adds the public half to the ids.
  ASSERT_EQ(corv({"secret", "set", frankKey, "--type", "pgp-key", "--generate",
                  "--approval-required", "--json"}),
            0)
      << err();
  const auto pgpSent = vault->requestsTo("/api/auth-methods/" + frankKey + "/key-pair");
  ASSERT_EQ(pgpSent.size(), 1u);
  const nlohmann::json pgpBody = nlohmann::json::parse(pgpSent[0].body);
  // contains plus is_null separates an explicit null from a missing key; a missing key would fail
  // here.
  EXPECT_TRUE(pgpBody.contains("expires_at") && pgpBody["expires_at"].is_null()) << pgpBody;
  EXPECT_EQ(pgpBody["approval_required"], true);
  const nlohmann::json ack = nlohmann::json::parse(out());
  // With --json the acknowledgement holds both Secret ids, the public key and the fingerprint, and
  // the ids must match what was sent.
  EXPECT_THAT(keysOf(ack),
              ElementsAre("fingerprint", "passphrase_secret_id", "public_key", "secret_id"));
  EXPECT_EQ(ack["secret_id"], pgpBody["key"]["secret_id"]);
  EXPECT_EQ(ack["passphrase_secret_id"], pgpBody["passphrase"]["secret_id"]);
  EXPECT_THAT(ack["public_key"].get<std::string>(),
              HasSubstr("-----BEGIN PGP PUBLIC KEY BLOCK-----"));

  // A Method that holds a pair already: nothing is sealed or sent.
  vault->clearRequests();
  // erin already holds a key Secret, so generating a new pair is refused with exit code 1 before
  // any key-pair request is made.
  EXPECT_EQ(corv({"secret", "set", erinKey, "--type", "ssh-key", "--generate", "--json"}), 1);
  EXPECT_EQ(out(), "");
  EXPECT_EQ(errJSON()["message"],
            "key pair already exists; stage it instead of replacing live material");
  // The hint names erin's existing ssh-key Secret and the two commands, stage and then promote,
  // that replace its value.
  EXPECT_EQ(errJSON()["hint"], "this Auth Method's ssh-key Secret is " + erinKeySecret +
                                   " — to replace its value, stage a new version: corv secret "
                                   "stage " +
                                   erinKeySecret + ", then corv secret promote " + erinKeySecret);
  EXPECT_TRUE(vault->requestsTo("/api/auth-methods/" + erinKey + "/key-pair").empty());
}

// The pair write as staging uses it: candidates next to the live halves,
// and on a key-only Method an empty live passphrase base under the same id.
TEST_F(SecretSetTest, AStagedPairCarriesBothCandidatesAndALegacyBase) {
  struct Case {
    const char* name;
    std::string key;
    bool legacy;
  };
  // erin has a live passphrase Secret; gina has none, so her staged write must also carry an empty
  // base passphrase.
  for (const auto& c : std::vector<Case>{{"a pair", erinKeySecret, false},
                                         {"a key-only Method", ginaKeySecret, true}}) {
    SCOPED_TRACE(c.name);
    vault->clearRequests();
    ASSERT_EQ(stagePair(c.key), 0) << err();
    std::optional<nlohmann::json> body;
    // The staged-version request is picked out by path suffix among the requests the whole staging
    // made.
    for (const auto& r : vault->requests()) {
      if (r.path.ends_with("/key-pair/staged-version")) body = nlohmann::json::parse(r.body);
    }
    ASSERT_TRUE(body);
    // A staged write carries no approval_required, unlike the first pair write above.
    EXPECT_FALSE(body->contains("approval_required"));
    EXPECT_EQ((*body)["key"]["secret_id"], c.key);
    // Both candidates are version 2 because the live halves are version 1.
    EXPECT_EQ((*body)["key"]["version"], 2);
    EXPECT_EQ((*body)["passphrase"]["version"], 2);
    EXPECT_EQ((*body)["passphrase"]["empty"], true);
    EXPECT_EQ(body->contains("passphrase_base"), c.legacy);
    if (c.legacy) {
      EXPECT_EQ((*body)["passphrase_base"]["version"], 1);
      EXPECT_EQ((*body)["passphrase_base"]["empty"], true);
      // The legacy base is version 1 and shares the candidate passphrase's Secret id, so the base
      // and the candidate form one Secret's history.
      EXPECT_EQ((*body)["passphrase_base"]["secret_id"], (*body)["passphrase"]["secret_id"]);
    }
    // The first output line is tab-separated: Secret id, candidate version 2, and "stage".
    EXPECT_THAT(out(), MatchesRegex(c.key + "\t2\tstage\nssh-ed25519 [^\n]+\n"
                                            "fingerprint\tSHA256:[A-Za-z0-9+/]+\n"));
    // The candidate is now in flight: the next stage meets it.
    EXPECT_EQ(stagePair(c.key), 1);
    EXPECT_THAT(err(), HasSubstr("has staged version 2"));
  }
}

TEST_F(SecretSetTest, RefusalsBeforeAnythingIsFiled) {
  // A Method with a rotation open: the staged Secret is named and no
  // Coverage is sealed under.
  ASSERT_TRUE(vault->stageSecret(bobPassword, "bob-next"));
  EXPECT_EQ(corv({"secret", "set", bobLogin, "--type", "totp"}, "GEZDGNBVGY3TQOJQ"), 1);
  EXPECT_THAT(err(), HasSubstr("error: Secret " + bobPassword + " has staged version 2"));
  EXPECT_TRUE(vault->requestsTo(createPath(bobLogin)).empty());

  // Without a pinned signing key an Agent cannot prove its write.
  std::filesystem::remove(store().SigningPinPath());
  vault->clearRequests();
  EXPECT_EQ(corv({"secret", "set", aliceKey, "--type", "api-key"}, "k"), 10);
  EXPECT_EQ(err(),
            "error: Agent writes require a pinned Tenant signing key\n"
            "hint: corv pin-signing-key — compare its fingerprint with the owner's unlocked "
            "browser\n");
  EXPECT_TRUE(vault->requests().empty());
}

// A write whose value comes on stdin cannot take the token there too: the
// refusal of a literal token points to the sources that remain.
TEST_F(SecretSetTest, ALiteralTokenIsRefusedWithTheSourcesThatRemain) {
  const std::string refusal =
      "error: a literal --token value puts the agent token in argv and shell history, so it is "
      "not accepted — use CORVANE_TOKEN or --token @<file> (mode 0600)\n";
  // secret set and secret stage read the value on stdin, and both refuse a literal --token with
  // exit code 2 and the same message.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"secret", "set", aliceKey, "--type", "api-key", "--token", "cvat_literal"},
           {"secret", "stage", carolPassword, "--token", "cvat_literal"}}) {
    SCOPED_TRACE(args[1]);
    vault->clearRequests();
    EXPECT_EQ(corv(args, "value"), 2);
    EXPECT_EQ(err(), refusal);
    EXPECT_TRUE(vault->requests().empty());
  }
}

// A Coverage for another place than the approved intent names: the Method
// moved after the approval, so nothing is sealed for either place.
TEST_F(SecretSetTest, AWriteContextChangedAfterTheApprovalWritesNothing) {
  reset();
  pointAtVault();
  nlohmann::json coverage;
  {
    // This session is opened outside corv only to capture a genuine Coverage for alice's api-key
    // Method; the scope closes it before the injected answers are set up.
    const Output o(fake->app, false);
    auto session = AgentSession::open(fake->app, o, "", 0);
    ASSERT_TRUE(session);
    auto c = session->client().WriterCoverage(api::Context{}, aliceKey, "");
    ASSERT_TRUE(c) << c.error().message();
    // Round-tripping through api::toJSON gives the JSON shape the service returns, so the edited
    // copies below differ from a real answer in one field only.
    coverage = nlohmann::json::parse(api::toJSON(*c).dump());
  }
  // Making the Write Grant supervised forces an approval before each write; the auto-decision then
  // approves it without an owner acting.
  ASSERT_TRUE(vault->setWriteSupervised(writeGrant(), true));
  vault->setWriteApprovalAutoDecision("approve", 0);
  const nlohmann::json state = vault->describe();
  // Identity index 1 is bob, whose id differs from alice's, which the next assertion checks.
  const std::string otherIdentity = state["targets"][0]["identities"][1]["id"];
  ASSERT_NE(coverage["identity_id"], otherIdentity);
  const std::string coveragePath = "/api/auth-methods/" + aliceKey + "/coverage";
  for (const char* key : {"identity_id", "target_id"}) {
    SCOPED_TRACE(key);
    nlohmann::json moved = coverage;
    // Each pass changes one field: target_id to a well-formed id of no known Target, or
    // identity_id to bob's.
    moved[key] = std::string(key) == "target_id" ? "tgt_" + std::string(32, 'z') : otherIdentity;
    testvault::Fault f;
    f.status = 200;
    f.body = moved.dump();
    vault->injectFault(coveragePath, 1, f);
    vault->clearRequests();
    EXPECT_EQ(corv({"secret", "set", aliceKey, "--type", "api-key"}, "k"), 1);
    EXPECT_EQ(out(), "");
    // Stderr shows the approval went pending and was decided before the moved Coverage was
    // noticed; stdout stays empty.
    EXPECT_THAT(err(), MatchesRegex("approval wap_[a-z2-7]{32} pending — waiting for the owner, "
                                    "until [0-9:]{5}\n"
                                    "error: write context changed after approval; nothing was "
                                    "written\n"));
    // Approved, then asked for Coverage under that approval, then stopped.
    const auto asked = vault->requestsTo(coveragePath);
    ASSERT_EQ(asked.size(), 1u);
    // The Coverage request carries the approval id in its query, which shows the Coverage was
    // asked for under the approval.
    EXPECT_THAT(asked[0].query, HasSubstr("approval_id=wap_"));
    EXPECT_TRUE(vault->requestsTo(createPath(aliceKey)).empty());
  }
}

TEST_F(SecretSetTest, NoWaitThenAFreshProcessResumesTheApproval) {
  ASSERT_TRUE(vault->setWriteSupervised(writeGrant(), true));
  // With --no-wait the process prints the pending approval and exits 0 without asking for Coverage
  // or writing.
  ASSERT_EQ(corv({"secret", "set", aliceKey, "--type", "api-key", "--no-wait", "--json"}, "first"),
            0)
      << err();
  const auto pending = vault->writeApprovalIDs("pending");
  ASSERT_EQ(pending.size(), 1u);
  const std::string wap = pending[0];
  // expires_at is ten minutes after 22:13:20, matching the fixture's approval_timeout_minutes of
  // 10.
  EXPECT_EQ(out(), R"({"approval_id":")" + wap +
                       R"(","expires_at":"2023-11-14T22:23:20Z","state":"pending"})" + "\n");
  EXPECT_TRUE(vault->requestsTo("/api/auth-methods/" + aliceKey + "/coverage").empty());
  EXPECT_TRUE(vault->requestsTo(createPath(aliceKey)).empty());
  // The approved intent already fixes the Secret id the later write will use.
  const std::string minted = vault->writeApprovalIntent(wap)["secret"]["secret_id"];

  ASSERT_TRUE(vault->decideWriteApproval(wap, "approve"));
  // A fresh process resumes with --approval; the value written is what is piped to this process,
  // "again", not "first".
  ASSERT_EQ(corv({"secret", "set", aliceKey, "--type", "api-key", "--approval", wap}, "again"), 0)
      << err();
  EXPECT_EQ(out(), minted + "\n");
  const nlohmann::json body = sentBody(aliceKey);
  EXPECT_EQ(body["secret_id"], minted);
  EXPECT_EQ(body["approval_id"], wap);
  // Once the write has used it, the approval is consumed.
  EXPECT_EQ(vault->writeApprovalState(wap), "consumed");
  vault->setApprovalAutoDecision("approve", 0);
  EXPECT_EQ(corv({"get", "shop", "--identity", "alice", "--method", "api-key"}), 0) << err();
  // The read-back returns the value from the resuming process.
  EXPECT_EQ(out(), "again\n");
}

TEST_F(SecretSetTest, ALostAcknowledgementIsUncertainAndNotResent) {
  testvault::Fault lost;
  // The vault handles the request and then resets the connection, so the write lands but the
  // client never sees the acknowledgement.
  lost.resetAfterHandling = true;
  vault->injectFault(createPath(aliceKey), 1, lost);
  // Exit code 3 marks an uncertain outcome, with a hint not to retry.
  EXPECT_EQ(corv({"secret", "set", aliceKey, "--type", "api-key"}, "k"), 3);
  EXPECT_EQ(out(), "");
  EXPECT_EQ(err(),
            "error: The write acknowledgement was not reliable; outcome is uncertain\n"
            "hint: Do not retry the mutation or request a replacement approval automatically. "
            "Inspect the Secret and approval state first.\n");
  EXPECT_EQ(vault->requestsTo(createPath(aliceKey)).size(), 1u);
  // One request and one counted mutation show the write landed once and was not resent; an empty
  // slept list shows no backoff was taken either.
  EXPECT_EQ(vault->mutationCount("POST " + createPath(aliceKey)), 1);
  EXPECT_TRUE(fake->slept.empty());
}

TEST_F(SecretSetTest, FlagRaisesTheFenceAndRefusesWhatItCannotConfirm) {
  const std::string path = "/api/secrets/" + carolPassword;
  ASSERT_EQ(corv({"secret", "flag", carolPassword}), 0) << err();
  EXPECT_EQ(out(), carolPassword + "\n");
  EXPECT_EQ(err(), "");
  ASSERT_EQ(vault->requestsTo(path).size(), 1u);
  EXPECT_EQ(vault->requestsTo(path)[0].method, "PATCH");
  EXPECT_EQ(nlohmann::json::parse(vault->requestsTo(path)[0].body),
            nlohmann::json({{"approval_required", true}}));
  // Flagging again succeeds; --json prints the one object.
  ASSERT_EQ(corv({"secret", "flag", carolPassword, "--json"}), 0) << err();
  EXPECT_EQ(out(), R"({"secret_id":")" + carolPassword + "\"}\n");
  // The second flag also exits 0, yet the mutation count stays at 1, so flagging an already
  // flagged Secret made no second change.
  EXPECT_EQ(vault->mutationCount("PATCH " + path), 1);

  const std::string usage =
      "error: secret flag requires one canonical Secret id\nhint: ids come from corv discover "
      "<host> --json (Targets, Identities, Auth Methods) and corv secret list <auth-method-id> "
      "(Secrets)\n";
  const std::string timeout = "error: secret flag requires a nonnegative timeout\n";
  for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"secret", "flag"}, usage},
           {{"secret", "flag", "sec_" + std::string(31, 'a')}, usage},
           {{"secret", "flag", carolPassword, carolPassword}, usage},
           {{"secret", "flag", carolPassword, "--timeout", "-1"}, timeout}}) {
    vault->clearRequests();
    EXPECT_EQ(corv(args), 2);
    EXPECT_EQ(err(), message);
    EXPECT_TRUE(vault->requests().empty());
  }

  // A literal token never leaves argv.
  EXPECT_EQ(corv({"secret", "flag", carolPassword, "--token", "tok_literal"}), 2);
  EXPECT_THAT(err(), HasSubstr("a literal --token value puts the agent token in argv"));

  // The service's refusal keeps its code.
  const std::string unknown = "sec_" + std::string(32, 'z');
  // The service's not_found keeps its own exit code 8 and error name.
  EXPECT_EQ(corv({"secret", "flag", unknown, "--json"}), 8);
  EXPECT_EQ(errJSON()["error"], "not_found");

  // An answer that is not this Secret flagged is not trusted.
  testvault::Fault other;
  other.status = 200;
  // The canned answer reports bob's Secret flagged in reply to a PATCH for carol's, so the id does
  // not match what was asked.
  other.body = nlohmann::json({{"id", bobPassword},
                               {"type", "password"},
                               {"version", 1},
                               {"approval_required", true},
                               {"created_at", "2023-11-14T22:13:20Z"}})
                   .dump();
  vault->injectFault(path, 1, other);
  // A mismatched answer exits 1, prints nothing on stdout, and reports the outcome as uncertain.
  EXPECT_EQ(corv({"secret", "flag", carolPassword}), 1);
  EXPECT_EQ(out(), "");
  EXPECT_EQ(err(),
            "error: secret flag: malformed or mismatched success response; write outcome is "
            "uncertain, do not retry automatically\n");
}

}  // namespace
}  // namespace corv::cli::testing
