// corv secret stage, promote and discard through Run against the test
// vault: the candidate next to the live value, its resolution by the stager
// only, and what is refused or left uncertain without a second request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "api/record.h"
#include "cli/agent/session.h"
#include "enrollment_fixture.h"

namespace corv::cli::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// "shop" with carol (a password Method holding a password), gina (an
// ssh-key Method holding a key without its passphrase Secret) and tess (a
// password and its TOTP seed); the enrollment gets a Write Grant on "shop".
nlohmann::json rotationFixture() {
  // Parsed fresh on each call. carol's and tess's values are given literally, gina's key is
  // generated by the vault, and the enrollment's write Grant on shop is the one that writeGrant()
  // later looks up and supervises.
  return nlohmann::json::parse(R"({
    "tenant": {"display_name": "Acme Ops", "key_versions": 2, "approval_timeout_minutes": 10},
    "enrollment_grants": [{"target": "shop", "access": "write"}],
    "targets": [
      {"name": "shop", "matchers": ["shop.example.com"],
       "identities": [
         {"name": "carol", "auth_methods": [
           {"type": "password", "env_name": "SHOP_CAROL",
            "secrets": [{"type": "password", "value": "carol-pass"}]}]},
         {"name": "gina", "auth_methods": [
           {"type": "ssh-key", "env_name": "SHOP_GINA",
            "secrets": [{"type": "ssh-key", "generate": true}]}]},
         {"name": "tess", "auth_methods": [
           {"type": "password+totp", "env_name": "SHOP_TESS",
            "secrets": [{"type": "password", "value": "tess-pass"},
                        {"type": "totp", "seed_base32": "JBSWY3DPEHPK3PXP"}]}]}]}]})");
}

// Drives the secret stage, promote and discard commands against a running test vault enrolled with
// rotationFixture(). SetUp records the Secret and Method ids from vault->describe(). corv() runs
// one CLI process per call, while the vault and its state persist, so a test can chain stage, get,
// promote and discard. live(), errJSON() and writeContext() read back what a run left behind, and
// writeContext() also supplies real answers that tests alter and inject as faults.
struct SecretRotationTest : VaultEnrollTest {
  std::string carol, gina, ginaMethod;  // Secret ids, and gina's Auth Method
  std::string tessSeed;                 // tess's TOTP Secret

  void SetUp() override {
    // TZ is set before tzset() so the C library rereads it. Times the CLI formats then come out in
    // UTC whatever the host's zone, which matches the Z-suffixed timestamps the tests compare.
    setenv("TZ", "UTC", 1);
    tzset();
    startEnrolledVault(rotationFixture());
    // A fatal failure inside startEnrolledVault means there is no vault state worth reading, so
    // SetUp stops here.
    if (HasFatalFailure()) return;
    const nlohmann::json state = vault->describe();
    // Each fixture identity has exactly one Auth Method, so index 0 is it. carol and gina hold one
    // Secret each and take secrets[0]. tess holds two, so her seed is picked by type rather than
    // by position.
    for (const auto& i : state["targets"][0]["identities"]) {
      const auto& m = i["auth_methods"][0];
      if (i["name"] == "carol") carol = m["secrets"][0]["id"];
      if (i["name"] == "gina") {
        gina = m["secrets"][0]["id"];
        ginaMethod = m["id"];
      }
      for (const auto& s : m["secrets"]) {
        if (i["name"] == "tess" && s["type"] == "totp") tessSeed = s["id"];
      }
    }
    // An empty id would turn later paths into /api/secrets//staged-version, so the fixture fails
    // here instead.
    ASSERT_FALSE(carol.empty() || gina.empty() || tessSeed.empty());
  }

  // One process: fresh streams, stdin holding in; the clock goes on.
  int corv(std::vector<std::string> args, const std::string& in = "") {
    // reset() clears the previous run's streams before the vault address and stdin are set, so
    // nothing from an earlier corv() call leaks into this one.
    reset();
    pointAtVault();
    fake->in.str(in);
    // Installed after reset() on every call: a stub that starts nothing and returns a default
    // Status.
    fake->app.StartReaper = [](const std::string&, const std::string&) -> base::Status {
      return {};
    };
    return run(std::move(args));
  }

  // Reads carol's value through corv get. With "--staged" it reads the candidate instead, as the
  // tests below show. The result keeps the CLI's trailing newline, e.g. "carol-pass\n".
  std::string live(const std::string& flag = "") {
    std::vector<std::string> args{"get", "shop", "--identity", "carol"};
    if (!flag.empty()) args.push_back(flag);
    EXPECT_EQ(corv(args), 0) << err();
    return out();
  }
  // Per-Secret stage requests go here, promote adds /promote, and discard's DELETE shares the bare
  // path. Tests count requests by this path to show what was or was not sent.
  static std::string stagePath(const std::string& secret) {
    return "/api/secrets/" + secret + "/staged-version";
  }
  // Returns the id of the first Grant held by the pinned Agent whose access is anything but read.
  // PinnedAgent() is dereferenced unchecked, so an enrolled store is a precondition. With no such
  // Grant the test is failed and an empty id is returned.
  std::string writeGrant() {
    const std::string self = *store().PinnedAgent();
    const nlohmann::json state = vault->describe();
    for (const auto& g : state["grants"]) {
      if (g["agent_id"] == self && g["access"] != "read") return g["id"];
    }
    ADD_FAILURE() << "no Write Grant";
    return "";
  }
  // Parses only the last line of stderr, after dropping one trailing newline. With a single line,
  // rfind gives npos and npos + 1 wraps to 0, so the whole text is parsed. For "x\n{...}\n" only
  // "{...}" is parsed.
  nlohmann::json errJSON() const {
    std::string e = err();
    if (!e.empty() && e.back() == '\n') e.pop_back();
    return nlohmann::json::parse(e.substr(e.rfind('\n') + 1));
  }
  // The write context of secret as the service answers it now.
  nlohmann::json writeContext(const std::string& secret) {
    // Bypasses the CLI by opening an AgentSession directly and asking the client for the context.
    // A test can then take the service's real answer, alter one field and inject it as a fault. On
    // failure it records an expectation failure and returns null JSON.
    reset();
    pointAtVault();
    const Output o(fake->app, false);
    auto session = AgentSession::open(fake->app, o, "", 0);
    EXPECT_TRUE(session);
    if (!session) return {};
    auto ctx = session->client().SecretWriteContext(api::Context{}, secret);
    EXPECT_TRUE(ctx) << ctx.error().message();
    // Round-trips through toJSON and dump so the caller gets a plain nlohmann::json it can edit
    // and dump again.
    return ctx ? nlohmann::json::parse(api::toJSON(*ctx).dump()) : nlohmann::json();
  }
};

// carol's live version is 1, so the first candidate claims version 2. The stdin value carries a
// non-ASCII check mark to show that --staged returns it byte for byte.
TEST_F(SecretRotationTest, AStagedCandidateIsFetchedWithStagedThenPromoted) {
  ASSERT_EQ(corv({"secret", "stage", carol}, "carol-next ✓"), 0) << err();
  EXPECT_EQ(out(), carol + "\t2\tstage\n");
  EXPECT_EQ(err(), "");
  const auto sent = vault->requestsTo(stagePath(carol));
  ASSERT_EQ(sent.size(), 1u);
  const nlohmann::json body = nlohmann::json::parse(sent[0].body);
  EXPECT_EQ(body["version"], 2);
  // Under this unsupervised Grant no approval fields are sent, and the password goes out without a
  // plaintext value field. Compare the TOTP case at the end of the seed test, where value does
  // appear.
  EXPECT_FALSE(body.contains("approval_id") || body.contains("expires_at") ||
               body.contains("value"));
  EXPECT_EQ(live("--staged"), "carol-next ✓\n");
  EXPECT_EQ(live(), "carol-pass\n");

  // The candidate blocks the next stage, which names this Agent as stager.
  EXPECT_EQ(corv({"secret", "stage", carol}, "third"), 1);
  EXPECT_THAT(err(), HasSubstr("error: Secret " + carol + " has staged version 2 by " +
                               *store().PinnedAgent()));
  EXPECT_THAT(err(), HasSubstr("hint: Resume with get/run --staged"));
  // The refusal needed no further request: the stage path still counts only the first stage.
  EXPECT_EQ(vault->requestsTo(stagePath(carol)).size(), 1u);

  ASSERT_EQ(corv({"secret", "promote", carol, "--json"}), 0) << err();
  EXPECT_EQ(out(), R"({"action":"promote","secret_id":")" + carol +
                       R"(","version":2})"
                       "\n");
  const auto promoted = vault->requestsTo(stagePath(carol) + "/promote");
  ASSERT_EQ(promoted.size(), 1u);
  // The promote names the candidate it resolves in its query, staged_version=2, the same version
  // that stage reported.
  EXPECT_EQ(promoted[0].query, "staged_version=2");
  EXPECT_EQ(live(), "carol-next ✓\n");

  // Nothing left to resolve: refused here, nothing sent.
  vault->clearRequests();
  // With the candidate promoted, discard and promote both fail with exit 8 (not_found). The
  // cleared request log shows that neither reached the stage or promote path.
  EXPECT_EQ(corv({"secret", "discard", carol}), 8);
  EXPECT_EQ(err(),
            "error: This Secret has no active candidate\n"
            "hint: No live fallback or mutation was attempted.\n");
  EXPECT_EQ(corv({"secret", "promote", carol, "--json"}), 8);
  EXPECT_EQ(errJSON()["error"], "not_found");
  EXPECT_TRUE(vault->requestsTo(stagePath(carol)).empty());
  EXPECT_TRUE(vault->requestsTo(stagePath(carol) + "/promote").empty());
}

TEST_F(SecretRotationTest, DiscardKeepsTheLiveValue) {
  // --length 12 yields a 12-character generated candidate, and live() adds the newline, hence 13.
  ASSERT_EQ(corv({"secret", "stage", carol, "--generate", "--length", "12"}), 0) << err();
  const std::string candidate = live("--staged");
  EXPECT_EQ(candidate.size(), 13u);
  ASSERT_EQ(corv({"secret", "discard", carol}), 0) << err();
  EXPECT_EQ(out(), carol + "\t2\tdiscard\n");
  // The log is cumulative since SetUp. Entry 0 is the stage POST; entry 1 is the DELETE that
  // discard sends with the same staged_version=2 guard.
  const auto sent = vault->requestsTo(stagePath(carol));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].method, "DELETE");
  EXPECT_EQ(sent[1].query, "staged_version=2");
  EXPECT_EQ(live(), "carol-pass\n");
  // The next candidate claims the version after the dropped one.
  ASSERT_EQ(corv({"secret", "stage", carol, "--json"}, "again"), 0) << err();
  // Version 2 was claimed and then dropped, so the next stage claims 3: a discarded version number
  // is not handed out again.
  EXPECT_EQ(out(), R"({"action":"stage","secret_id":")" + carol +
                       R"(","version":3})"
                       "\n");
}

// A candidate that changed after it was observed is the service's to refuse;
// the refusal is reported and nothing is resolved.
TEST_F(SecretRotationTest, ACandidateChangedSinceObservedIsAConflict) {
  ASSERT_EQ(corv({"secret", "stage", carol}, "carol-next"), 0) << err();
  // The real context shows candidate 2. Raising staged_version to 3 and next_version to 4 makes it
  // describe a candidate this run never created.
  nlohmann::json stale = writeContext(carol);
  ASSERT_EQ(stale["secret"]["staged_version"], 2);
  stale["secret"]["staged_version"] = 3;
  stale["secret"]["next_version"] = 4;
  testvault::Fault observed;
  observed.status = 200;
  observed.body = stale.dump();
  // Only the write-context read is faked. The promote ends in a conflict with exit 1 and no
  // promote mutation, so the real candidate 2 and the live value stay as they were.
  vault->injectFault("/api/secrets/" + carol + "/write-context", 1, observed);
  EXPECT_EQ(corv({"secret", "promote", carol, "--json"}), 1);
  EXPECT_EQ(out(), "");
  EXPECT_EQ(errJSON()["error"], "conflict");
  EXPECT_EQ(vault->mutationCount("POST " + stagePath(carol) + "/promote"), 0);
  EXPECT_EQ(live("--staged"), "carol-next\n");
  EXPECT_EQ(live(), "carol-pass\n");
}

TEST_F(SecretRotationTest, AnotherAgentsCandidateIsNotOursToResolve) {
  // stageSecret puts a candidate on carol from outside this Agent, so staged_by holds some other
  // agt_ id; the regex below matches it without naming it.
  ASSERT_TRUE(vault->stageSecret(carol, "theirs"));
  // All three verbs meet the same rotation_in_flight refusal with exit 1, including stage with
  // stdin "mine". None of them reaches the stage or promote paths.
  for (const char* word : {"promote", "discard", "stage"}) {
    SCOPED_TRACE(word);
    vault->clearRequests();
    EXPECT_EQ(corv({"secret", word, carol, "--json"}, "mine"), 1);
    EXPECT_EQ(out(), "");
    const nlohmann::json e = errJSON();
    EXPECT_EQ(e["error"], "rotation_in_flight");
    EXPECT_THAT(e["message"].get<std::string>(),
                MatchesRegex("Secret " + carol + " has staged version 2 by agt_[a-z2-7]{32} .*"));
    EXPECT_EQ(e["hint"], "Only the stager or a human can resolve this; do not probe the Target.");
    EXPECT_TRUE(vault->requestsTo(stagePath(carol)).empty());
    EXPECT_TRUE(vault->requestsTo(stagePath(carol) + "/promote").empty());
  }
}

// A Method holding its key alone gets, with its first candidate, an empty
// live passphrase next to the passphrase candidate, all under one id.
TEST_F(SecretRotationTest, AKeyOnlyMethodStagesThreeVersionsUnderOnePassphraseId) {
  // gina's Method holds a key but no passphrase Secret, so the stage goes to the Method's key-pair
  // endpoint. The per-Secret path stays untouched, as checked below.
  ASSERT_EQ(corv({"secret", "stage", gina, "--generate", "--passphrase", "generate"}), 0) << err();
  const auto sent =
      vault->requestsTo("/api/auth-methods/" + ginaMethod + "/key-pair/staged-version");
  ASSERT_EQ(sent.size(), 1u);
  const nlohmann::json body = nlohmann::json::parse(sent[0].body);
  EXPECT_EQ(body["key"]["secret_id"], gina);
  EXPECT_EQ(body["key"]["version"], 2);
  ASSERT_TRUE(body.contains("passphrase_base"));
  // The passphrase Secret gets two versions in one request: version 1 empty, the passphrase the
  // live key goes with, and version 2 the generated one. Together with key version 2, these are
  // the three versions the test name counts.
  EXPECT_EQ(body["passphrase_base"]["version"], 1);
  EXPECT_EQ(body["passphrase_base"]["empty"], true);
  EXPECT_EQ(body["passphrase"]["version"], 2);
  EXPECT_EQ(body["passphrase"]["empty"], false);
  EXPECT_EQ(body["passphrase_base"]["secret_id"], body["passphrase"]["secret_id"]);
  EXPECT_NE(body["passphrase"]["secret_id"], gina);
  // Text output follows the usual id, version and action line with the candidate's public key and
  // its SHA256 fingerprint.
  EXPECT_THAT(out(), MatchesRegex(gina + "\t2\tstage\nssh-ed25519 [^\n]+\n"
                                         "fingerprint\tSHA256:[A-Za-z0-9+/]+\n"));
  EXPECT_TRUE(vault->requestsTo(stagePath(gina)).empty());

  // The pair is resolved through its key Secret, and staged through it too.
  ASSERT_EQ(corv({"secret", "promote", gina}), 0) << err();
  EXPECT_EQ(out(), gina + "\t2\tpromote\n");
  const std::string phrase = body["passphrase"]["secret_id"];
  vault->clearRequests();
  // Staging the passphrase Secret on its own is a usage error (exit 2). It is rejected before any
  // approval preflight or stage request.
  EXPECT_EQ(corv({"secret", "stage", phrase}, "a phrase"), 2);
  EXPECT_EQ(err(), "error: secret stage: resolve a key pair through its key Secret\n");
  EXPECT_TRUE(vault->requestsTo(stagePath(phrase)).empty());
  EXPECT_TRUE(vault->requestsTo("/api/write-approvals").empty());
}

// A context or an answer that does not check out: nothing is sent after a
// bad context, and a bad answer is reported as uncertain, never resent.
TEST_F(SecretRotationTest, ContextsAndAnswersThatDoNotCheckOut) {
  const std::string contextPath = "/api/secrets/" + carol + "/write-context";
  const nlohmann::json idle = writeContext(carol);
  // Builds a 200 fault whose body is secret with one field replaced, or removed when value is
  // null. secret is taken by value, so each call starts from the caller's unchanged copy.
  const auto answerWith = [](nlohmann::json secret, const char* key, nlohmann::json value) {
    testvault::Fault f;
    f.status = 200;
    if (value.is_null()) {
      secret.erase(key);
    } else {
      secret[key] = std::move(value);
    }
    f.body = secret.dump();
    return f;
  };
  struct Case {
    const char* name;
    std::string word;
    std::string path;  // the request the fault answers
    testvault::Fault fault;
    std::string message;
  };
  const std::string exhausted =
      "secret stage: missing or exhausted next_version claim; nothing was written";
  const std::string malformed = "secret rotation: malformed write context; nothing was written";
  // next_version 1 equals carol's live version, so there is no fresh version to claim.
  nlohmann::json spent = idle;
  spent["secret"]["next_version"] = 1;
  testvault::Fault noClaim;
  noClaim.status = 200;
  noClaim.body = spent.dump();
  nlohmann::json otherTarget = idle;
  // A context whose target_id differs from carol's Target is treated as malformed for this Secret.
  otherTarget["target_id"] = "tgt_x";
  testvault::Fault badParent;
  badParent.status = 200;
  badParent.body = otherTarget.dump();
  // The shape of a stage answer for candidate 2 by this Agent. answerWith bends one field of it
  // per case, e.g. next_version 4 where 3 should follow version 2.
  nlohmann::json staged = idle["secret"];
  staged["staged_version"] = 2;
  staged["staged_by"] = *store().PinnedAgent();
  staged["staged_at"] = "2023-11-14T22:13:20Z";
  staged["next_version"] = 3;
  // What a proxy in front of the service may answer once the write is made.
  testvault::Fault html;
  html.status = 200;
  html.body = "<html>proxy error</html>";
  html.contentType = "text/html";
  // Faults on the context stop a case before any write. Faults on the stage answer come after the
  // write was sent, and those cases are reported as uncertain.
  const std::vector<Case> cases = {
      {"a claim equal to the live version", "stage", contextPath, noClaim, exhausted},
      {"an unreadable stage answer", "stage", stagePath(carol), html, "stage"},
      {"a context for another Target", "stage", contextPath, badParent, malformed},
      {"a stage answer skipping a version", "stage", stagePath(carol),
       answerWith(staged, "next_version", 4), "stage"},
      {"a stage answer by someone else", "stage", stagePath(carol),
       answerWith(staged, "staged_by", "agt_" + std::string(32, 'b')), "stage"},
  };
  // c is taken by copy because the message is rewritten for answered cases.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    // answered marks faults on the stage reply itself, where the request was sent once and its
    // outcome cannot be known. Those cases expect exactly one stage request and no resend; context
    // faults expect zero.
    const bool answered = c.path != contextPath;
    if (answered) {
      c.message = "secret " + c.message +
                  ": malformed or mismatched success response; mutation outcome is uncertain, do "
                  "not retry automatically";
    }
    vault->clearRequests();
    vault->injectFault(c.path, 1, c.fault);
    EXPECT_EQ(corv({"secret", c.word, carol}, "next"), 1);
    EXPECT_EQ(out(), "");
    EXPECT_EQ(err(), "error: " + c.message + "\n");
    EXPECT_EQ(vault->requestsTo(stagePath(carol)).size(), answered ? 1u : 0u);
  }

  // A candidate marker without its time is not resolved; an answer that
  // still shows the candidate is uncertain.
  ASSERT_EQ(corv({"secret", "stage", carol}, "carol-next"), 0) << err();
  // The real context now shows this Agent's candidate. Removing staged_at leaves a marker that
  // discard refuses to act on.
  nlohmann::json marker = writeContext(carol);
  marker["secret"].erase("staged_at");
  testvault::Fault untimed;
  untimed.status = 200;
  untimed.body = marker.dump();
  vault->injectFault(contextPath, 1, untimed);
  EXPECT_EQ(corv({"secret", "discard", carol}), 1);
  EXPECT_EQ(err(), "error: secret rotation: malformed candidate marker; nothing was written\n");
  // This promote answer keeps staged_version 2 from staged, so it still shows the candidate.
  // Because it cannot confirm the promotion, it is reported as uncertain after one request.
  vault->injectFault(stagePath(carol) + "/promote", 1, answerWith(staged, "version", 2));
  EXPECT_EQ(corv({"secret", "promote", carol, "--json"}), 1);
  EXPECT_EQ(errJSON()["message"],
            "secret promote: malformed or mismatched success response; mutation outcome is "
            "uncertain, do not retry automatically");
  EXPECT_EQ(vault->requestsTo(stagePath(carol) + "/promote").size(), 1u);
  // Both resolving verbs meet the HTML page in place of their answer. Each sends one request and
  // is reported uncertain rather than resent; discard's request goes to the bare stage path.
  for (const auto& [word, path] :
       {std::pair<std::string, std::string>{"promote", "/promote"}, {"discard", ""}}) {
    vault->clearRequests();
    vault->injectFault(stagePath(carol) + path, 1, html);
    EXPECT_EQ(corv({"secret", word, carol}), 1);
    EXPECT_EQ(err(), "error: secret " + word +
                         ": malformed or mismatched success response; mutation outcome is "
                         "uncertain, do not retry automatically\n");
    EXPECT_EQ(vault->requestsTo(stagePath(carol) + path).size(), 1u);
  }
}

TEST_F(SecretRotationTest, ALostAcknowledgementIsUncertainAndNotResent) {
  testvault::Fault lost;
  // The vault handles the stage and then drops the connection, so the write happens but its answer
  // is lost, as mutationCount confirms.
  lost.resetAfterHandling = true;
  vault->injectFault(stagePath(carol), 1, lost);
  // Exit 3 reports an uncertain outcome. One request, one mutation and no recorded sleeps show
  // that the stage was not retried.
  EXPECT_EQ(corv({"secret", "stage", carol}, "carol-next"), 3);
  EXPECT_EQ(out(), "");
  EXPECT_EQ(err(),
            "error: The write acknowledgement was not reliable; outcome is uncertain\n"
            "hint: Do not retry the mutation or request a replacement approval automatically. "
            "Inspect the Secret and approval state first.\n");
  EXPECT_EQ(vault->requestsTo(stagePath(carol)).size(), 1u);
  EXPECT_EQ(vault->mutationCount("POST " + stagePath(carol)), 1);
  EXPECT_TRUE(fake->slept.empty());

  // The marker it left is this Agent's: resume, then resolve.
  EXPECT_EQ(corv({"secret", "stage", carol}, "carol-next"), 1);
  // Because the lost stage did land, a second stage finds this Agent's own marker and points at
  // resuming it.
  EXPECT_THAT(err(), HasSubstr("hint: Resume with get/run --staged"));
  // Cleared to defaults before reuse so that no field of the earlier fault carries over.
  lost = {};
  lost.resetAfterHandling = true;
  vault->injectFault(stagePath(carol) + "/promote", 1, lost);
  EXPECT_EQ(corv({"secret", "promote", carol}), 3);
  EXPECT_EQ(vault->requestsTo(stagePath(carol) + "/promote").size(), 1u);
  // The promote's acknowledgement was lost too, yet live() now returns the candidate: the mutation
  // took effect despite exit 3.
  EXPECT_EQ(live(), "carol-next\n");
}

TEST_F(SecretRotationTest, NoWaitThenAFreshProcessResumesTheApproval) {
  // Supervising the write Grant makes a stage need an approved Write Approval first.
  ASSERT_TRUE(vault->setWriteSupervised(writeGrant(), true));
  // --no-wait returns once the pending approval exists. It prints the approval id, expiry and
  // state, and sends no stage request.
  ASSERT_EQ(corv({"secret", "stage", carol, "--no-wait", "--json"}, "first"), 0) << err();
  const auto pending = vault->writeApprovalIDs("pending");
  ASSERT_EQ(pending.size(), 1u);
  const std::string wap = pending[0];
  EXPECT_EQ(out(), R"({"approval_id":")" + wap +
                       R"(","expires_at":"2023-11-14T22:23:20Z","state":"pending"})" + "\n");
  EXPECT_TRUE(vault->requestsTo(stagePath(carol)).empty());
  // The intent ties the approval to secret_stage on carol at version 2, which a later --approval
  // run must match.
  const nlohmann::json intent = vault->writeApprovalIntent(wap);
  EXPECT_EQ(intent["act"], "secret_stage");
  EXPECT_EQ(intent["secret"]["secret_id"], carol);
  EXPECT_EQ(intent["secret"]["version"], 2);

  ASSERT_TRUE(vault->decideWriteApproval(wap, "approve"));
  // A fresh process resumes with the approved id and new stdin. The stored candidate is "second",
  // so the value piped to the --no-wait run is not what got staged.
  ASSERT_EQ(corv({"secret", "stage", carol, "--approval", wap}, "second"), 0) << err();
  EXPECT_EQ(out(), carol + "\t2\tstage\n");
  const auto sent = vault->requestsTo(stagePath(carol));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(sent[0].body)["approval_id"], wap);
  EXPECT_EQ(vault->writeApprovalState(wap), "consumed");
  EXPECT_EQ(live("--staged"), "second\n");

  // The consumed approval ends a rerun before the candidate is looked at.
  vault->clearRequests();
  // Exit 7: a consumed approval is refused before the write context is even fetched.
  EXPECT_EQ(corv({"secret", "stage", carol, "--approval", wap}, "third"), 7);
  EXPECT_THAT(err(), HasSubstr("Write Approval " + wap + " is consumed"));
  EXPECT_TRUE(vault->requestsTo("/api/secrets/" + carol + "/write-context").empty());
  // An approval for another act or Secret is not this stage's.
  EXPECT_EQ(
      corv({"secret", "stage", gina, "--approval", wap, "--generate", "--passphrase", "none"}), 1);
  // The intent names carol's stage, so the same id offered for gina's key stage is refused with
  // exit 1.
  EXPECT_EQ(err(), "error: Write Approval does not match this stage invocation\n");
}

// A value leaves this machine unencrypted only when the caller said so: a
// write context calling the Secret a TOTP seed stops the stage unless
// --type totp was given, and a --type that is not the Secret's type stops
// it, before stdin is read and before anything is sent.
TEST_F(SecretRotationTest, AStageSendsInTheClearOnlyUnderTypeTotp) {
  const std::string contextPath = "/api/secrets/" + carol + "/write-context";
  // The real context with only its type changed to totp, which makes carol's password Secret look
  // like a seed.
  nlohmann::json seedContext = writeContext(carol);
  seedContext["secret"]["type"] = "totp";
  testvault::Fault claimsSeed;
  claimsSeed.status = 200;
  claimsSeed.body = seedContext.dump();
  const std::string needsTotp =
      "secret stage: this Secret is a TOTP seed, which the service receives in the clear; repeat "
      "with --type totp if that is what you meant to send";
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    bool claimSeed = false;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a password called a seed", {}, true, needsTotp},
      {"--type password for a seed",
       {"--type", "password"},
       true,
       "secret stage: --type password does not match the Secret's type \"totp\"; nothing was read "
       "or sent"},
      {"--type totp for a password",
       {"--type", "totp"},
       false,
       "secret stage: --type totp does not match the Secret's type \"password\"; nothing was read "
       "or sent"},
      {"--type api-key for a password",
       {"--type", "api-key", "--json"},
       false,
       "secret stage: --type api-key does not match the Secret's type \"password\"; nothing was "
       "read or sent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vault->clearRequests();
    // The seed claim is injected only for the cases that need it, and clearFaults() at the end of
    // each pass keeps any fault from outliving its case.
    if (c.claimSeed) vault->injectFault(contextPath, 1, claimsSeed);
    std::vector<std::string> args{"secret", "stage", carol};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    // stdin holds a plausible secret. tellg() still at 0 afterwards shows the mismatch was caught
    // before any of it was read.
    EXPECT_EQ(corv(args, "rotated-production-api-key-SECRET"), 2);
    EXPECT_EQ(out(), "");
    // With --json the usage error arrives as a JSON line on stderr; otherwise it arrives as plain
    // error text.
    if (std::ranges::find(c.flags, "--json") != c.flags.end()) {
      EXPECT_EQ(errJSON()["error"], "usage");
      EXPECT_EQ(errJSON()["message"], c.message);
    } else {
      EXPECT_EQ(err(), "error: " + c.message + "\n");
    }
    EXPECT_EQ(fake->in.tellg(), 0) << "stdin was read";
    EXPECT_TRUE(vault->requestsTo("/api/write-approvals").empty());
    EXPECT_TRUE(vault->requestsTo(stagePath(carol)).empty());
    vault->clearFaults();
  }

  // The caller's word matching the Secret's: a password is sealed as ever,
  // and a seed goes in the clear because --type totp said so.
  ASSERT_EQ(corv({"secret", "stage", carol, "--type", "password"}, "carol-next"), 0) << err();
  auto sent = vault->requestsTo(stagePath(carol));
  ASSERT_EQ(sent.size(), 1u);
  // The password is sent without a plaintext value field, while the seed below arrives as value
  // exactly as piped in.
  EXPECT_FALSE(nlohmann::json::parse(sent[0].body).contains("value"));
  ASSERT_EQ(corv({"secret", "stage", tessSeed, "--type", "totp"}, "GEZDGNBVGY3TQOJQ"), 0) << err();
  sent = vault->requestsTo(stagePath(tessSeed));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(sent[0].body)["value"], "GEZDGNBVGY3TQOJQ");
}

// Under a supervised Write Grant the owner decides every write: a preflight
// answered "not_required" is not believed, and nothing is sealed or sent.
TEST_F(SecretRotationTest, ASupervisedDelegationRefusesAFreeWritePreflight) {
  // The pending approval is created only to obtain a genuine intent for the forged preflight
  // answer.
  ASSERT_TRUE(vault->setWriteSupervised(writeGrant(), true));
  ASSERT_EQ(corv({"secret", "stage", carol, "--no-wait"}, "first"), 0) << err();
  const auto pending = vault->writeApprovalIDs("pending");
  ASSERT_EQ(pending.size(), 1u);
  testvault::Fault freeAnswer;
  freeAnswer.status = 200;
  // The forged preflight claims that no approval is required, giving an empty id but the real
  // intent.
  freeAnswer.body = nlohmann::json({{"id", ""},
                                    {"state", "not_required"},
                                    {"intent", vault->writeApprovalIntent(pending[0])}})
                        .dump();
  vault->clearRequests();
  vault->injectFault("/api/write-approvals", 1, freeAnswer);
  // Under supervision that claim is rejected with exit 1 after the single preflight request, and
  // no stage request follows.
  EXPECT_EQ(corv({"secret", "stage", carol}, "second"), 1);
  EXPECT_EQ(out(), "");
  EXPECT_EQ(err(), "error: invalid free-write preflight response\n");
  EXPECT_EQ(vault->requestsTo("/api/write-approvals").size(), 1u);
  EXPECT_TRUE(vault->requestsTo(stagePath(carol)).empty());

  // The same answer under a free Grant is the free write it claims to be.
  ASSERT_TRUE(vault->setWriteSupervised(writeGrant(), false));
  // With the Grant no longer supervised, the identical answer is accepted and "third" becomes the
  // candidate.
  vault->injectFault("/api/write-approvals", 1, freeAnswer);
  EXPECT_EQ(corv({"secret", "stage", carol}, "third"), 0) << err();
  EXPECT_EQ(live("--staged"), "third\n");
}

TEST_F(SecretRotationTest, UsageErrorsSendNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // A well-formed Write Approval id, used here where approvals are not allowed.
  const std::string wap = "wap_" + std::string(32, 'a');
  // A wrong id is told where ids come from.
  const auto needsOne = [](const std::string& word) {
    return "secret " + word +
           ": exactly one canonical Secret id is required\nhint: ids come from corv discover "
           "<host> --json (Targets, Identities, Auth Methods) and corv secret list "
           "<auth-method-id> (Secrets)";
  };
  const std::string approvalOnly = "approval options are only valid for stage";
  const std::string inputOnly = "generation and passphrase options are only valid for stage";
  const std::string badType =
      "secret stage: --type must be password, api-key, totp, pgp-key, or ssh-key";
  // "am_" plus carol's 32-character suffix makes a well-formed Auth Method id, which is still
  // refused because a Secret id is required.
  const std::vector<Case> cases = {
      {{"stage"}, needsOne("stage")},
      {{"promote", carol, carol}, needsOne("promote")},
      {{"discard", "sec_" + std::string(31, 'a')}, needsOne("discard")},
      {{"stage", "am_" + carol.substr(4)}, needsOne("stage")},
      // Only what is wrong: a good id with a bad timeout, a bad id with a good one.
      {{"promote", carol, "--timeout", "-1"}, "secret promote: timeout must not be negative"},
      {{"stage", "sec_x", "--timeout", "5"}, needsOne("stage")},
      {{"stage", carol, "--approval", "wap_x"},
       "--approval requires a canonical Write Approval id"},
      {{"promote", carol, "--approval", wap}, approvalOnly},
      {{"discard", carol, "--no-wait"}, approvalOnly},
      {{"promote", carol, "--generate"}, inputOnly},
      {{"discard", carol, "--length", "32"}, inputOnly},
      {{"promote", carol, "--charset", "alnum"}, inputOnly},
      {{"discard", carol, "--passphrase", "none"}, inputOnly},
      {{"promote", carol, "--passphrase-file", "/tmp/p"}, inputOnly},
      {{"stage", carol, "--token", "-"},
       "secret stage reads the candidate on stdin; use --token @<file>"},
      {{"stage", carol, "--type", "passphrase"}, badType},
      {{"stage", carol, "--type", ""}, badType},
      {{"stage", carol, "--type", "password+totp"}, badType},
      {{"promote", carol, "--type", "password"}, "--type is only valid for stage"},
  };
  // Each case is prefixed with "secret". Every case must exit 2, print nothing on stdout, leave
  // stdin unread, and leave the vault's whole request log empty, not only the stage paths.
  for (const auto& c : cases) {
    std::vector<std::string> args{"secret"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    vault->clearRequests();
    EXPECT_EQ(corv(args, "value"), 2);
    EXPECT_EQ(out(), "");
    EXPECT_EQ(err(), "error: " + c.message + "\n");
    EXPECT_EQ(fake->in.tellg(), 0) << "stdin was read";
    EXPECT_TRUE(vault->requests().empty());
  }
}

}  // namespace
}  // namespace corv::cli::testing
