// corv secret stage, promote and discard, the built program against the test
// vault over HTTP: the candidate next to the live value, fetched with
// --staged, resolved by its stager only, and the refusals of a rotation that
// is not ours or no longer the one observed.
#include <gmock/gmock.h>
#include <httplib.h>

#include <regex>

#include "write_fixture.h"

namespace corv::e2e {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

std::string stagePath(const std::string& secret) {
  return "/api/secrets/" + secret + "/staged-version";
}

json lastLineJSON(const std::string& err) {
  std::string e = err;
  if (e.ends_with('\n')) e.pop_back();
  return json::parse(e.substr(e.rfind('\n') + 1), nullptr, false);
}

struct RotationE2E : WriteE2E {
  std::string carol;
  void SetUp() override {
    WriteE2E::SetUp();
    if (HasFatalFailure()) return;
    carol = secret("carol/password");
  }

  std::string value(const std::vector<std::string>& extra = {}) const {
    const Outcome o = get("carol", extra);
    EXPECT_EQ(o.code, 0) << o.err;
    return o.out;
  }

  // The write context of a Secret as the vault answers it to this Agent.
  json writeContext(const std::string& secret) const {
    httplib::Client http(vault->origin());
    const auto res =
        http.Get("/api/secrets/" + secret + "/write-context",
                 {{"Authorization", "Bearer " + agentToken()}, {"Corvane-Rotation", "suppress"}});
    EXPECT_TRUE(res && res->status == 200);
    return res ? json::parse(res->body, nullptr, false) : json();
  }
};

// Staged, fetched with --staged while the live value stays, then resolved:
// promote makes the candidate live, discard keeps the old value; afterwards
// there is nothing left to resolve.
TEST_F(RotationE2E, StageFetchThenPromoteOrDiscard) {
  const struct {
    std::string word, candidate;
    int version;
    std::string liveAfter;
  } cases[] = {
      {"discard", "carol-dropped", 2, "carol-pass\n"},
      {"promote", "carol-next ✓", 3, "carol-next ✓\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    Outcome o = corv({"secret", "stage", carol}, c.candidate);
    ASSERT_EQ(o.code, 0) << o.err;
    const std::string version = std::to_string(c.version);
    EXPECT_EQ(o.out, carol + "\t" + version + "\tstage\n");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(value({"--staged"}), c.candidate + "\n");
    EXPECT_EQ(value(), "carol-pass\n");

    o = corv({"secret", c.word, carol});
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, carol + "\t" + version + "\t" + c.word + "\n");
    EXPECT_EQ(value(), c.liveAfter);
  }
  EXPECT_EQ(vault->mutationCount("POST " + stagePath(carol)), 2);

  vault->clearRequests();
  for (const char* word : {"promote", "discard"}) {
    SCOPED_TRACE(word);
    const Outcome o = corv({"secret", word, carol});
    EXPECT_EQ(o.code, 8);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err,
              "error: This Secret has no active candidate\n"
              "hint: No live fallback or mutation was attempted.\n");
  }
  EXPECT_TRUE(vault->requestsTo(stagePath(carol)).empty());
  EXPECT_TRUE(vault->requestsTo(stagePath(carol) + "/promote").empty());

  // Nothing staged any more is no alarm about the keys: not found, exit 8.
  const Outcome staged = get("carol", {"--staged", "--json"});
  EXPECT_EQ(staged.code, 8) << staged.err;
  EXPECT_EQ(staged.out, "");
  EXPECT_EQ(lastLineJSON(staged.err)["error"], "not_found");
  EXPECT_EQ(lastLineJSON(staged.err)["message"], "This Secret has no active candidate");
}

// A candidate that changed after corv observed it is the vault's to refuse;
// nothing is resolved.
TEST_F(RotationE2E, ACandidateChangedSinceObservedIsAConflict) {
  ASSERT_EQ(corv({"secret", "stage", carol}, "carol-next").code, 0);
  json observed = writeContext(carol);
  ASSERT_EQ(observed["secret"]["staged_version"], 2) << observed;
  observed["secret"]["staged_version"] = 3;
  observed["secret"]["next_version"] = 4;
  testvault::Fault stale;
  stale.status = 200;
  stale.body = observed.dump();
  vault->injectFault("/api/secrets/" + carol + "/write-context", 1, stale);

  const Outcome o = corv({"secret", "promote", carol, "--json"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(lastLineJSON(o.err)["error"], "conflict") << o.err;
  EXPECT_EQ(vault->requestsTo(stagePath(carol) + "/promote").size(), 1u);
  EXPECT_EQ(vault->mutationCount("POST " + stagePath(carol) + "/promote"), 0);
  EXPECT_EQ(value({"--staged"}), "carol-next\n");
  EXPECT_EQ(value(), "carol-pass\n");
}

TEST_F(RotationE2E, AnotherStagersCandidateIsNotOursToResolve) {
  ASSERT_TRUE(vault->stageSecret(carol, "theirs"));
  for (const char* word : {"promote", "discard", "stage"}) {
    SCOPED_TRACE(word);
    vault->clearRequests();
    const Outcome o = corv({"secret", word, carol, "--json"}, "mine");
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    const json e = lastLineJSON(o.err);
    EXPECT_EQ(e["error"], "rotation_in_flight") << o.err;
    EXPECT_THAT(e["message"].get<std::string>(),
                MatchesRegex("Secret " + carol + " has staged version 2 by agt_[a-z2-7]{32} .*"));
    EXPECT_EQ(e["hint"], "Only the stager or a human can resolve this; do not probe the Target.");
    EXPECT_TRUE(vault->requestsTo(stagePath(carol)).empty());
    EXPECT_TRUE(vault->requestsTo(stagePath(carol) + "/promote").empty());
  }
  EXPECT_EQ(value({"--staged"}), "theirs\n");
}

// A Method holding its key alone: the first candidate brings an empty live
// passphrase and the passphrase candidate under one id, and the staged key
// delivered by get --staged is the one whose public half was printed.
TEST_F(RotationE2E, AKeyOnlyMethodStagesThreeVersionsUnderOnePassphraseId) {
  const std::string gina = secret("gina/ssh-key");
  const Outcome o = corv({"secret", "stage", gina, "--generate", "--passphrase", "generate"});
  ASSERT_EQ(o.code, 0) << o.err;
  const auto sent =
      vault->requestsTo("/api/auth-methods/" + method("gina/ssh-key") + "/key-pair/staged-version");
  ASSERT_EQ(sent.size(), 1u);
  const json body = json::parse(sent[0].body);
  EXPECT_EQ(body["key"]["secret_id"], gina);
  EXPECT_EQ(body["key"]["version"], 2);
  EXPECT_EQ(body["passphrase_base"]["version"], 1);
  EXPECT_EQ(body["passphrase_base"]["empty"], true);
  EXPECT_EQ(body["passphrase"]["version"], 2);
  EXPECT_EQ(body["passphrase"]["empty"], false);
  EXPECT_EQ(body["passphrase_base"]["secret_id"], body["passphrase"]["secret_id"]);
  EXPECT_NE(body["passphrase"]["secret_id"], gina);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(o.out, m,
                               std::regex(gina + "\t2\tstage\n(ssh-ed25519 [A-Za-z0-9+/=]+)\n"
                                                 "fingerprint\tSHA256:[A-Za-z0-9+/]+\n")))
      << o.out;
  const std::string printed = m[1].str();

  for (const bool staged : {true, false}) {
    SCOPED_TRACE(staged ? "staged" : "promoted");
    if (!staged) {
      ASSERT_EQ(corv({"secret", "promote", gina}).code, 0);
    }
    std::vector<std::string> extra{"--ttl", "0", "--out", root + (staged ? "/staged" : "/live")};
    if (staged) extra.push_back("--staged");
    const Outcome got = get("gina", extra);
    ASSERT_EQ(got.code, 0) << got.err;
    const Outcome pub = run({"/usr/bin/ssh-keygen", "-y", "-P", "", "-f", extra[3]}, env);
    ASSERT_EQ(pub.code, 0) << pub.err;
    EXPECT_THAT(pub.out, ::testing::StartsWith(printed));
  }
}

// A lost stage acknowledgement: exit 3 after one request; the marker it left
// is this Agent's, so the next stage is told to resume, and promote works.
TEST_F(RotationE2E, ALostAcknowledgementIsUncertainAndNotResent) {
  testvault::Fault lost;
  lost.resetAfterHandling = true;
  vault->injectFault(stagePath(carol), 1, lost);
  Outcome o = corv({"secret", "stage", carol}, "carol-next");
  EXPECT_EQ(o.code, 3);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "error: The write acknowledgement was not reliable; outcome is uncertain\n"
            "hint: Do not retry the mutation or request a replacement approval automatically. "
            "Inspect the Secret and approval state first.\n");
  EXPECT_EQ(vault->requestsTo(stagePath(carol)).size(), 1u);
  EXPECT_EQ(vault->mutationCount("POST " + stagePath(carol)), 1);

  o = corv({"secret", "stage", carol}, "carol-next");
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("error: Secret " + carol + " has staged version 2 by agt_"));
  EXPECT_THAT(o.err, HasSubstr("hint: Resume with get/run --staged"));
  EXPECT_EQ(vault->requestsTo(stagePath(carol)).size(), 1u);
  EXPECT_EQ(value({"--staged"}), "carol-next\n");
  o = corv({"secret", "promote", carol});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(value(), "carol-next\n");
}

// Writes take several requests; with a successor token handed out on every
// one, each process keeps the chain, so the Agent is never locked out.
TEST_F(RotationE2E, TokenSuccessorsDuringWritesAreKept) {
  const std::string first = agentToken();
  vault->setRotateEvery(1);
  const std::vector<std::pair<std::vector<std::string>, std::string>> steps = {
      {{"secret", "set", method("alice/api-key"), "--type", "api-key"}, "k1"},
      {{"secret", "stage", carol}, "carol-next"},
      {{"secret", "promote", carol}, ""},
      {{"secret", "flag", carol}, ""},
  };
  for (const auto& [args, input] : steps) {
    SCOPED_TRACE(args[1]);
    const Outcome o = corv(args, input);
    EXPECT_EQ(o.code, 0) << o.err;
  }
  vault->setRotateEvery(0);
  EXPECT_EQ(get("alice", {"--method", "api-key"}).out, "k1\n");
  EXPECT_NE(agentToken(), first);
  const json state = vault->describe();
  ASSERT_EQ(state["agents"].size(), 1u);
  EXPECT_EQ(state["agents"][0]["status"], "active");
}

TEST_F(RotationE2E, NoWaitThenAFreshProcessCompletesTheApprovedStage) {
  ASSERT_TRUE(vault->setWriteSupervised(writeGrant(), true));
  Outcome o = corv({"secret", "stage", carol, "--no-wait"}, "first");
  ASSERT_EQ(o.code, 0) << o.err;
  const auto pending = vault->writeApprovalIDs("pending");
  ASSERT_EQ(pending.size(), 1u);
  const std::string wap = pending[0];
  EXPECT_EQ(o.out, wap + "\n");
  EXPECT_THAT(o.err, HasSubstr("resume with --approval " + wap + "\n"));
  EXPECT_TRUE(vault->requestsTo(stagePath(carol)).empty());
  EXPECT_EQ(vault->writeApprovalIntent(wap)["act"], "secret_stage");

  ASSERT_TRUE(vault->decideWriteApproval(wap, "approve"));
  o = corv({"secret", "stage", carol, "--approval", wap}, "second");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, carol + "\t2\tstage\n");
  const auto sent = vault->requestsTo(stagePath(carol));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0].body)["approval_id"], wap);
  EXPECT_EQ(vault->writeApprovalState(wap), "consumed");
  EXPECT_EQ(value({"--staged"}), "second\n");
  EXPECT_EQ(value(), "carol-pass\n");
}

// A write context calling a password Secret a TOTP seed would have the
// candidate sent in the clear: the stage stops before stdin is read and
// before anything is sent, unless --type totp said so.
TEST_F(RotationE2E, AServerCallingTheSecretATotpSeedGetsNoValueInTheClear) {
  json seed = writeContext(carol);
  seed["secret"]["type"] = "totp";
  testvault::Fault claimsSeed;
  claimsSeed.status = 200;
  claimsSeed.body = seed.dump();
  const std::string contextPath = "/api/secrets/" + carol + "/write-context";
  const struct {
    std::vector<std::string> flags;
    std::string err;
  } cases[] = {
      {{},
       "error: secret stage: this Secret is a TOTP seed, which the service receives in the clear; "
       "repeat with --type totp if that is what you meant to send\n"},
      {{"--type", "api-key"},
       "error: secret stage: --type api-key does not match the Secret's type \"totp\"; nothing "
       "was read or sent\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    vault->clearRequests();
    vault->injectFault(contextPath, 1, claimsSeed);
    std::vector<std::string> args{"secret", "stage", carol};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const Outcome o = corv(args, "rotated-production-api-key-SECRET");
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
    EXPECT_TRUE(vault->requestsTo("/api/write-approvals").empty());
    EXPECT_TRUE(vault->requestsTo(stagePath(carol)).empty());
  }
  EXPECT_EQ(vault->mutationCount("POST " + stagePath(carol)), 0);
}

// Under a supervised Write Grant a preflight answered "not_required" is not
// believed: nothing is sealed or sent without the owner's decision.
TEST_F(RotationE2E, AFreeWritePreflightUnderASupervisedGrantSendsNothing) {
  ASSERT_TRUE(vault->setWriteSupervised(writeGrant(), true));
  Outcome o = corv({"secret", "stage", carol, "--no-wait"}, "first");
  ASSERT_EQ(o.code, 0) << o.err;
  const auto pending = vault->writeApprovalIDs("pending");
  ASSERT_EQ(pending.size(), 1u);
  testvault::Fault freeAnswer;
  freeAnswer.status = 200;
  freeAnswer.body = json({{"id", ""},
                          {"state", "not_required"},
                          {"intent", vault->writeApprovalIntent(pending[0])}})
                        .dump();
  vault->clearRequests();
  vault->injectFault("/api/write-approvals", 1, freeAnswer);
  o = corv({"secret", "stage", carol}, "second");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "error: invalid free-write preflight response\n");
  EXPECT_TRUE(vault->requestsTo(stagePath(carol)).empty());
  EXPECT_EQ(vault->mutationCount("POST " + stagePath(carol)), 0);
}

// Once a mutation went out, an answer that does not read (a proxy's error
// page with status 200) may follow a change that was made: each command
// reports it as its own uncertain acknowledgement, sent once.
TEST_F(RotationE2E, AnUnreadableAnswerToASentWriteIsUncertain) {
  std::string alice, kim;
  const json state = vault->describe();
  for (const auto& i : state["targets"][0]["identities"]) {
    if (i["name"] == "alice") alice = i["id"].get<std::string>();
    if (i["name"] == "kim") kim = i["id"].get<std::string>();
  }
  ASSERT_FALSE(alice.empty() || kim.empty());
  const std::string apiKey = method("alice/api-key");
  testvault::Fault html;
  html.status = 200;
  html.body = "<html>proxy error</html>";
  html.contentType = "text/html";
  const std::string uncertain = "outcome is uncertain, do not retry automatically\n";
  const struct {
    std::vector<std::string> args;
    std::string input, path, err;
  } cases[] = {
      {{"secret", "stage", carol},
       "carol-next",
       stagePath(carol),
       "error: secret stage: malformed or mismatched success response; mutation " + uncertain},
      {{"secret", "set", apiKey, "--type", "api-key"},
       "k1",
       "/api/auth-methods/" + apiKey + "/secrets",
       "error: secret set: malformed or mismatched success response; write " + uncertain},
      {{"secret", "flag", carol},
       "",
       "/api/secrets/" + carol,
       "error: secret flag: malformed or mismatched success response; write " + uncertain},
      {{"identity", "update", alice, "--name", "alicia"},
       "",
       "/api/identities/" + alice,
       "error: malformed graph acknowledgement; " + uncertain},
      {{"auth-method", "update", apiKey, "--env-name", "SHOP_API"},
       "",
       "/api/auth-methods/" + apiKey,
       "error: malformed graph acknowledgement; " + uncertain},
      {{"identity", "delete", kim},
       "",
       "/api/identities/" + kim,
       "error: malformed delete acknowledgement; " + uncertain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    vault->clearRequests();
    vault->injectFault(c.path, 1, html);
    const Outcome o = corv(c.args, c.input);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
    int sent = 0;
    for (const auto& r : vault->requestsTo(c.path)) sent += r.method != "GET";
    EXPECT_EQ(sent, 1);
    vault->clearFaults();
  }
}

}  // namespace
}  // namespace corv::e2e
