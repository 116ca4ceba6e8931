// The write side's pieces, chained the way `secret set` and `secret stage`
// chain them, against the test vault over real HTTP: the plan, the Write
// Approval handshake with the owner deciding on the vault's side, Coverage,
// following the signing pin, sealing, one mutation, and the reporters. The
// vault checks every received version (wraps, payload binding, writer
// signature) before it keeps it, and the read side must then open it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>

#include "cli/agent/session.h"
#include "cli/write/approve.h"
#include "cli/write/plan.h"
#include "cli/write/seal.h"
#include "e2ee/bytes.h"
#include "e2ee/wrap.h"
#include "enrollment_fixture.h"

namespace corv::cli::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// "shop" with alice (a password Method holding a password, an empty api-key
// Method), bob (a password Method) and carol (a password+totp Method without
// its TOTP seed yet); every enrollment gets a Write Grant on "shop", which
// also lets it read there.
nlohmann::json writeFixture() {
  return nlohmann::json::parse(R"({
    "tenant": {"display_name": "Acme Ops", "key_versions": 2, "approval_timeout_minutes": 10},
    "enrollment_grants": [{"target": "shop", "access": "write"}],
    "targets": [
      {"name": "shop", "matchers": ["shop.example.com"],
       "identities": [
         {"name": "alice", "auth_methods": [
           {"type": "password", "env_name": "SHOP",
            "secrets": [{"type": "password", "value": "old-pass"}]},
           {"type": "api-key", "env_name": "SHOP_KEY", "secrets": []}]},
         {"name": "bob", "auth_methods": [
           {"type": "password", "env_name": "SHOP_BOB",
            "secrets": [{"type": "password", "value": "bob-old"}]}]},
         {"name": "carol", "auth_methods": [
           {"type": "password+totp", "env_name": "SHOP_CAROL",
            "secrets": [{"type": "password", "value": "carol-pass"}]}]}]}]})");
}

// What one write invocation asks for.
struct WriteCall {
  std::string method{};  // Auth Method id
  std::string type = "api-key";
  std::string value = "sk-live-Zürich\t42";
  std::string stage{};  // a Secret id: stage its next version rather than set
  bool approvalRequired = false;
  std::string approval{};  // --approval
  bool noWait = false;
  bool json = false;
};

struct WriteVaultTest : VaultEnrollTest {
  // Called on every sleep of the invocation, after the clock moved.
  std::function<void()> onSleep;
  // Called once the version is sealed, right before the mutation goes out.
  std::function<void()> beforeMutation;
  // The intent each invocation planned, in order.
  std::vector<api::WriteIntent> plans;

  std::string alicePassword, apiKey, bobPassword, carolLogin;  // Auth Method ids
  std::string alicePasswordSecret, bobPasswordSecret;

  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    startEnrolledVault(writeFixture());
    if (HasFatalFailure()) return;
    const nlohmann::json t = vault->describe()["targets"][0];
    for (const auto& i : t["identities"]) {
      for (const auto& m : i["auth_methods"]) {
        const bool alice = i["name"] == "alice";
        if (m["type"] == "api-key") apiKey = m["id"];
        if (m["type"] == "password+totp") carolLogin = m["id"];
        if (m["type"] != "password") continue;
        (alice ? alicePassword : bobPassword) = m["id"];
        (alice ? alicePasswordSecret : bobPasswordSecret) = m["secrets"][0]["id"];
      }
    }
    ASSERT_FALSE(apiKey.empty() || alicePassword.empty() || bobPassword.empty() ||
                 carolLogin.empty());
  }

  // A fresh invocation on new streams; the clock goes on from where it was.
  void invocation() {
    reset();
    pointAtVault();
    fake->app.Sleep = [this](base::Duration d) {
      fake->slept.push_back(d);
      clock.advance(d);
      if (onSleep) onSleep();
    };
    fake->app.StartReaper = [](const std::string&, const std::string&) -> base::Status {
      return {};
    };
  }
  int corv(std::vector<std::string> args) {
    invocation();
    return run(std::move(args));
  }

  // What a write command does, piece by piece, in one fresh process.
  int write(const WriteCall& w) {
    invocation();
    App& app = fake->app;
    const Output out(app, w.json);
    auto session = AgentSession::open(app, out, "", 0);
    if (!session) return session.error().code();
    auto id = session->identity();
    if (!id) return id.error().code();
    client::Client& c = session->client();

    std::optional<api::Secret> existing;
    std::vector<api::Secret> parts;
    if (!w.stage.empty()) {
      auto ctx = c.SecretWriteContext(api::Context{}, w.stage);
      if (!ctx) return out.fail(ctx.error());
      existing = ctx->secret;
      parts = ctx->parts;
    }
    auto plan = planWrite(w.method, w.type, existing ? &*existing : nullptr, parts, std::nullopt,
                          {}, w.approvalRequired);
    if (!plan) return out.fail(plan.error());
    plans.push_back(*plan);

    WriteApprovalOutcome approved =
        approveWrite(app, w.json, c, w.approval, w.noWait, *plan, (*id)->agentID);
    if (!approved.proceed) return approved.exitCode;
    const api::WriteIntent& intent = approved.intent;

    auto coverage = c.WriterCoverage(api::Context{}, intent.authMethodId, approved.approvalId);
    if (!coverage) return out.fail(coverage.error());
    if (auto followed = followWriterSigningLinks(app, **id, *coverage, c); !followed) {
      return out.fail(followed.error());
    }
    const base::SecretBytes value{std::string_view(w.value)};
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(app.now().time_since_epoch()).count();
    auto sealed = sealAgentSecretVersion(
        *coverage, intent.authMethodId, intent.secret.type, value.span(), now,
        writeIdentityOf(**id, intent.secret.secretId, intent.secret.version));
    if (!sealed) {
      out.diagnose("write_proof_invalid", sealed.error().message(), "");
      return exit_code::kDecrypt;
    }
    if (beforeMutation) beforeMutation();

    base::Result<api::Secret> written = base::fail("nothing sent");
    if (w.stage.empty()) {
      auto body = secretCreateBody(*sealed);
      if (!approved.approvalId.empty()) body.approvalId = approved.approvalId;
      body.approvalRequired = intent.approvalRequired;
      written = c.CreateSecret(api::Context{}, intent.authMethodId, body);
    } else {
      auto body = stageSecretRequest(*sealed, intent.secret.version);
      if (!approved.approvalId.empty()) body.approvalId = approved.approvalId;
      written = c.StageSecret(api::Context{}, intent.secret.secretId, false, body);
    }
    if (!written) return failWriteMutation(app, w.json, written.error());
    out.out(written->id + "\n");
    return exit_code::kOK;
  }

  std::string writeGrant() {
    const std::string self = *store().PinnedAgent();
    const nlohmann::json state = vault->describe();
    for (const auto& g : state["grants"]) {
      if (g["agent_id"] == self && g["access"] != "read") return g["id"];
    }
    ADD_FAILURE() << "no Write Grant";
    return "";
  }
  void supervise() { ASSERT_TRUE(vault->setWriteSupervised(writeGrant(), true)); }

  static std::string createPath(const std::string& method) {
    return "/api/auth-methods/" + method + "/secrets";
  }
  std::size_t coverageRequests(const std::string& method) const {
    return vault->requestsTo("/api/auth-methods/" + method + "/coverage").size();
  }
  int created(const std::string& method) const {
    return vault->mutationCount("POST " + createPath(method));
  }
  std::vector<base::Duration> polls(std::size_t n) const {
    return std::vector<base::Duration>(n, std::chrono::seconds(5));
  }
  nlohmann::json lastErrJSON() const {
    std::string e = err();
    if (!e.empty() && e.back() == '\n') e.pop_back();
    return nlohmann::json::parse(e.substr(e.rfind('\n') + 1));
  }
  std::string pendingLine(const std::string& id) const {
    return "approval " + id + " pending — waiting for the owner, until 22:23\n";
  }
  std::string onlyApproval(const std::string& state) const {
    const auto ids = vault->writeApprovalIDs(state);
    EXPECT_EQ(ids.size(), 1u) << state;
    return ids.empty() ? "" : ids[0];
  }
};

// The clock starts at 2023-11-14T22:13:20Z; approvals run ten minutes.

TEST_F(WriteVaultTest, FreeWriteIsKeptAndReadsBackByteForByte) {
  const WriteCall set{.method = apiKey};
  ASSERT_EQ(write(set), 0) << err();
  ASSERT_EQ(plans.size(), 1u);
  const std::string sec = plans[0].secret.secretId;
  EXPECT_EQ(out(), sec + "\n");
  EXPECT_EQ(err(), "");
  EXPECT_TRUE(fake->slept.empty());
  EXPECT_TRUE(vault->writeApprovalIDs("").empty());  // nothing filed for the owner
  EXPECT_EQ(created(apiKey), 1);
  const auto sent = vault->requestsTo(createPath(apiKey));
  ASSERT_EQ(sent.size(), 1u);
  const auto body = nlohmann::json::parse(sent[0].body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("approval_required", "ciphertext", "secret_id",
                                           "signature", "type", "wraps"));
  EXPECT_EQ(body["approval_required"], false);
  EXPECT_EQ(body["secret_id"], sec);
  EXPECT_EQ(body["type"], "api-key");
  EXPECT_EQ(body["wraps"].size(), 2u);  // the Tenant key and this Agent
  // The intent asked about: the act's own keys only.
  const auto asked = vault->requestsTo("/api/write-approvals");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(
      nlohmann::json::parse(asked[0].body),
      nlohmann::json(
          {{"act", "secret_set"},
           {"auth_method_id", apiKey},
           {"secret", {{"secret_id", sec}, {"type", "api-key"}, {"version", 1}, {"empty", false}}},
           {"approval_required", false}}));
  const auto cov = vault->requestsTo("/api/auth-methods/" + apiKey + "/coverage");
  ASSERT_EQ(cov.size(), 1u);
  EXPECT_EQ(cov[0].query, "");

  EXPECT_EQ(corv({"get", "shop", "--identity", "alice", "--method", "api-key"}), 0) << err();
  EXPECT_EQ(out(), set.value + "\n");

  // A staged candidate of the password goes the same way and is read back
  // as the candidate while the live version stays.
  const WriteCall stage{.method = alicePassword,
                        .type = "password",
                        .value = "new-pass ✓",
                        .stage = alicePasswordSecret};
  ASSERT_EQ(write(stage), 0) << err();
  EXPECT_EQ(out(), alicePasswordSecret + "\n");
  EXPECT_EQ(plans[1].secret.version, 2);
  EXPECT_EQ(nlohmann::json::parse(vault->requestsTo("/api/write-approvals").at(1).body),
            nlohmann::json({{"act", "secret_stage"},
                            {"auth_method_id", alicePassword},
                            {"secret",
                             {{"secret_id", alicePasswordSecret},
                              {"type", "password"},
                              {"version", 2},
                              {"empty", false}}}}));
  EXPECT_EQ(vault->mutationCount("POST /api/secrets/" + alicePasswordSecret + "/staged-version"),
            1);
  EXPECT_EQ(corv({"get", "shop", "--identity", "alice", "--method", "password", "--staged"}), 0)
      << err();
  EXPECT_EQ(out(), stage.value + "\n");
  EXPECT_EQ(corv({"get", "shop", "--identity", "alice", "--method", "password"}), 0) << err();
  EXPECT_EQ(out(), "old-pass\n");
}

TEST_F(WriteVaultTest, SupervisedWriteWaitsForTheOwnerThenWritesUnderTheApproval) {
  supervise();
  vault->setWriteApprovalAutoDecision("approve", 3);
  const WriteCall set{.method = apiKey, .approvalRequired = true};
  ASSERT_EQ(write(set), 0) << err();
  const std::string id = onlyApproval("consumed");
  EXPECT_EQ(out(), plans[0].secret.secretId + "\n");
  // Three pending answers, announced once.
  EXPECT_EQ(err(), pendingLine(id));
  EXPECT_EQ(fake->slept, polls(3));
  EXPECT_EQ(vault->requestsTo("/api/write-approvals/" + id).size(), 3u);
  const auto cov = vault->requestsTo("/api/auth-methods/" + apiKey + "/coverage");
  ASSERT_EQ(cov.size(), 1u);
  EXPECT_EQ(cov[0].query, "approval_id=" + id);
  const auto sent = vault->requestsTo(createPath(apiKey));
  ASSERT_EQ(sent.size(), 1u);
  const auto body = nlohmann::json::parse(sent[0].body);
  EXPECT_EQ(body["approval_id"], id);
  EXPECT_EQ(body["approval_required"], true);
  EXPECT_EQ(created(apiKey), 1);

  // The new Secret needs a Retrieval Approval of its own to be read.
  vault->setApprovalAutoDecision("approve", 1);
  EXPECT_EQ(corv({"get", "shop", "--identity", "alice", "--method", "api-key"}), 0) << err();
  EXPECT_EQ(out(), set.value + "\n");

  // A stage goes under its own approval, which fixes the existing Secret and
  // the version that follows it.
  vault->setWriteApprovalAutoDecision("approve", 1);
  ASSERT_EQ(write({.method = bobPassword,
                   .type = "password",
                   .value = "bob-next",
                   .stage = bobPasswordSecret}),
            0)
      << err();
  const auto ids = vault->writeApprovalIDs("consumed");
  ASSERT_EQ(ids.size(), 2u);
  const nlohmann::json approvedStage = vault->writeApprovalIntent(ids[1]);
  EXPECT_EQ(approvedStage["act"], "secret_stage");
  EXPECT_EQ(approvedStage["secret"]["secret_id"], bobPasswordSecret);
  EXPECT_EQ(approvedStage["secret"]["version"], 2);
  const auto staged = vault->requestsTo("/api/secrets/" + bobPasswordSecret + "/staged-version");
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(staged[0].body)["approval_id"], ids[1]);
  EXPECT_EQ(nlohmann::json::parse(staged[0].body)["version"], 2);
  EXPECT_EQ(corv({"get", "shop", "--identity", "bob", "--staged"}), 0) << err();
  EXPECT_EQ(out(), "bob-next\n");
}

// A TOTP seed goes to the service in clear, yet only under a delegation
// that opens; the code is then computed from it.
TEST_F(WriteVaultTest, TotpSeedIsSentWithoutWrapsAndServesCodes) {
  ASSERT_EQ(
      write({.method = carolLogin, .type = "totp", .value = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"}), 0)
      << err();
  const auto sent = vault->requestsTo(createPath(carolLogin));
  ASSERT_EQ(sent.size(), 1u);
  const auto body = nlohmann::json::parse(sent[0].body);
  EXPECT_EQ(body["value"], "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  EXPECT_EQ(body["secret_id"], plans[0].secret.secretId);
  EXPECT_FALSE(body.contains("wraps") || body.contains("ciphertext") || body.contains("signature"));
  EXPECT_EQ(corv({"totp", "shop", "--identity", "carol"}), 0) << err();
  EXPECT_THAT(out(), MatchesRegex("[0-9]{6}\n"));
}

// The owner rotated the Tenant key: the delegation now comes under the new
// key, so the pin follows the signed link before anything is sealed.
TEST_F(WriteVaultTest, AWriteAfterATenantKeyRotationFollowsThePinFirst) {
  ASSERT_TRUE(vault->rotateTenantKey());
  ASSERT_EQ(write({.method = apiKey, .value = "after rotation"}), 0) << err();
  EXPECT_THAT(err(), ::testing::StartsWith("notice: the tenant key was rotated — the pinned "
                                           "signing key moved from tenant key version 2 to 3"));
  auto pin = store().PinnedSigningKey();
  ASSERT_TRUE(pin) << pin.error().message();
  EXPECT_EQ(pin->KeyVersion, 3);
  EXPECT_EQ(corv({"get", "shop", "--identity", "alice", "--method", "api-key"}), 0) << err();
  EXPECT_EQ(out(), "after rotation\n");
}

TEST_F(WriteVaultTest, NoWaitLeavesTheApprovalOpenAndAFreshProcessResumesIt) {
  supervise();
  const WriteCall set{.method = apiKey, .value = "first process", .noWait = true};
  ASSERT_EQ(write(set), 0) << err();
  const std::string id = onlyApproval("pending");
  EXPECT_EQ(out(), id + "\n");
  EXPECT_EQ(err(), "approval " + id +
                       " pending — not waiting; the owner has until 22:23, resume with "
                       "--approval " +
                       id + "\n");
  EXPECT_TRUE(fake->slept.empty());
  EXPECT_EQ(coverageRequests(apiKey), 0u);
  EXPECT_TRUE(vault->requestsTo(createPath(apiKey)).empty());
  EXPECT_EQ(created(apiKey), 0);

  // --json: the pending approval as one object.
  WriteCall asJson = set;
  asJson.json = true;
  ASSERT_EQ(write(asJson), 0) << err();
  const auto pending = vault->writeApprovalIDs("pending");
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(out(), R"({"approval_id":")" + pending[1] +
                       R"(","expires_at":"2023-11-14T22:23:20Z","state":"pending"})" + "\n");
  EXPECT_EQ(coverageRequests(apiKey), 0u);

  // The owner approves; a new process plans with ids of its own, and the
  // approval carries the first process's ids into it.
  ASSERT_TRUE(vault->decideWriteApproval(id, "approve"));
  WriteCall resume = set;
  resume.noWait = false;
  resume.approval = id;
  resume.value = "resumed process";
  ASSERT_EQ(write(resume), 0) << err();
  ASSERT_EQ(plans.size(), 3u);
  const std::string first = plans[0].secret.secretId;
  EXPECT_NE(plans[2].secret.secretId, first);
  EXPECT_EQ(vault->writeApprovalIntent(id)["secret"]["secret_id"], first);
  EXPECT_EQ(out(), first + "\n");
  EXPECT_EQ(err(), "");
  EXPECT_EQ(vault->writeApprovalState(id), "consumed");
  EXPECT_EQ(nlohmann::json::parse(vault->requestsTo(createPath(apiKey)).at(0).body)["secret_id"],
            first);
  EXPECT_EQ(corv({"get", "shop", "--identity", "alice", "--method", "api-key"}), 0) << err();
  EXPECT_EQ(out(), "resumed process\n");
}

// Whatever the service approved must be this invocation's write; otherwise
// nothing is fetched, encrypted or sent.
TEST_F(WriteVaultTest, AnApprovedIntentOtherThanThePlanIsRefused) {
  const std::string mismatch =
      "error: Write Approval intent does not match this invocation; nothing was encrypted or "
      "written\n";
  // A free write of a type the Method does not hold: the service's echo
  // names the Method's type, and the refusal is about the type.
  ASSERT_EQ(write({.method = apiKey, .type = "password"}), 2);
  EXPECT_EQ(err(),
            "error: --type password: this Auth Method is of type api-key and cannot hold a "
            "password Secret; nothing was encrypted or written\n");

  supervise();
  ASSERT_EQ(write({.method = apiKey, .noWait = true}), 0) << err();
  const std::string id = onlyApproval("pending");
  ASSERT_TRUE(vault->decideWriteApproval(id, "approve"));
  const auto applied = vault->mutations();
  struct Case {
    const char* name;
    WriteCall call;
  };
  const std::vector<Case> cases = {
      {"another Method", {.method = alicePassword, .type = "password"}},
      {"another type", {.method = apiKey, .type = "password"}},
      {"another approval fence", {.method = apiKey, .approvalRequired = true}},
      {"a stage instead of a set",
       {.method = alicePassword, .type = "password", .stage = alicePasswordSecret}},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    c.call.approval = id;
    EXPECT_EQ(write(c.call), 1);
    EXPECT_EQ(out(), "");
    EXPECT_EQ(err(), mismatch);
  }
  EXPECT_EQ(vault->writeApprovalState(id), "approved");
  EXPECT_EQ(coverageRequests(apiKey) + coverageRequests(alicePassword), 0u);
  EXPECT_EQ(vault->mutations(), applied);
}

TEST_F(WriteVaultTest, FinishedApprovalsExitSevenWithoutWriting) {
  supervise();
  // The natural "consumed": resuming an approval a write already used.
  vault->setWriteApprovalAutoDecision("approve", 1);
  ASSERT_EQ(write({.method = apiKey}), 0) << err();
  const std::string used = onlyApproval("consumed");
  vault->setWriteApprovalAutoDecision("approve", -1);

  struct Case {
    const char* code;
    const char* state;
    std::function<void()> arrange;
    std::string resume;
    std::size_t polls;
  };
  const std::vector<Case> cases = {
      {"approval_denied", "denied", [&] { vault->setWriteApprovalAutoDecision("deny", 1); }, "", 1},
      // Nobody decides: the service's deadline ends the wait.
      {"approval_timeout", "timed_out", [] {}, "", 120},
      {"approval_consumed", "consumed", [] {}, used, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    c.arrange();
    vault->clearRequests();
    EXPECT_EQ(write({.method = apiKey, .approval = c.resume, .json = true}), 7);
    vault->setWriteApprovalAutoDecision("approve", -1);
    const std::string id = c.resume.empty() ? vault->writeApprovalIDs().back() : c.resume;
    EXPECT_EQ(vault->writeApprovalState(id), c.state);
    EXPECT_EQ(out(), "");
    const nlohmann::json e = lastErrJSON();
    EXPECT_EQ(e["error"], c.code);
    EXPECT_EQ(e["message"], "Write Approval " + id + " is " + c.state);
    EXPECT_EQ(e["hint"],
              "No mutation or replacement approval was attempted. Inspect the operation before "
              "explicitly asking again.");
    EXPECT_EQ(e["approval_id"], id);
    EXPECT_EQ(fake->slept, polls(c.polls));
    EXPECT_EQ(coverageRequests(apiKey), 0u);
    EXPECT_TRUE(vault->requestsTo(createPath(apiKey)).empty());
    EXPECT_EQ(created(apiKey), 1);
  }
}

TEST_F(WriteVaultTest, ARotationInFlightNamesWhoStagedIt) {
  // bob's candidate is this Agent's; alice's is another writer's.
  ASSERT_EQ(write({.method = bobPassword,
                   .type = "password",
                   .value = "bob-next",
                   .stage = bobPasswordSecret}),
            0)
      << err();
  ASSERT_TRUE(vault->stageSecret(alicePasswordSecret, "someone else's"));
  const std::string self = *store().PinnedAgent();

  struct Case {
    const char* name;
    std::string method, secret, stager, hint;
  };
  const std::vector<Case> cases = {
      {"staged here", bobPassword, bobPasswordSecret, self,
       "Resume with get/run --staged, then secret promote or secret discard after one attempt; "
       "never auto-probe."},
      {"staged elsewhere", alicePassword, alicePasswordSecret, "agt_[a-z2-7]{32}",
       "Only the stager or a human can resolve this; do not probe the Target."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stagedBefore = vault->requestsTo("/api/secrets/" + c.secret + "/staged-version");
    EXPECT_EQ(write({.method = c.method, .type = "password", .stage = c.secret}), 1);
    EXPECT_EQ(out(), "");
    EXPECT_THAT(err(),
                MatchesRegex("error: Secret " + c.secret + " has staged version 2 by " + c.stager +
                             " since 2023-11-14 22:13:20 \\+0000 UTC\n"
                             "hint: " +
                             c.hint + "\n"))
        << err();
    if (c.secret == alicePasswordSecret) {
      EXPECT_THAT(err(), ::testing::Not(HasSubstr(self)));
    }
    EXPECT_EQ(vault->requestsTo("/api/secrets/" + c.secret + "/staged-version").size(),
              stagedBefore.size());
  }
  // Nor may a new Secret go onto a Method whose rotation is open.
  EXPECT_EQ(write({.method = alicePassword, .type = "password"}), 1);
  EXPECT_THAT(err(), HasSubstr("has staged version 2"));
  EXPECT_EQ(coverageRequests(alicePassword), 0u);
}

TEST_F(WriteVaultTest, QuietHoursRefuseBeforeAnythingIsFiled) {
  supervise();
  vault->setQuietHours(clock.now() + std::chrono::hours(1));
  EXPECT_EQ(write({.method = apiKey}), 7);
  EXPECT_EQ(out(), "");
  EXPECT_THAT(err(), MatchesRegex("error: Quiet Hours until 23:13 UTC — the owner is not asked "
                                  "during Quiet Hours\n"
                                  "hint: retry after that\n"
                                  "request id: req_[a-z2-7]+\n"));
  EXPECT_TRUE(vault->writeApprovalIDs("").empty());
  EXPECT_EQ(coverageRequests(apiKey), 0u);
}

// The connection fails while an approval is open: exit 3 with the resume
// hint; following the hint writes.
TEST_F(WriteVaultTest, UnreachableWhileAnApprovalIsOpenNamesTheResume) {
  supervise();
  testvault::Fault dropped;
  dropped.reset = true;
  bool injected = false;
  onSleep = [&] {
    if (injected) return;
    injected = true;
    vault->injectFault("/api/write-approvals/" + onlyApproval("pending"), 1000, dropped);
  };
  EXPECT_EQ(write({.method = apiKey}), 3);
  const std::string id = onlyApproval("pending");
  EXPECT_EQ(out(), "");
  EXPECT_THAT(err(), HasSubstr("\nerror: "));
  EXPECT_THAT(err(),
              EndsWith("\nhint: retry later — approval " + id +
                       " is still open; run the same command again with --approval " + id + "\n"));
  // The resume's own read of the approval fails the same way.
  EXPECT_EQ(write({.method = apiKey, .approval = id}), 3);
  EXPECT_THAT(err(),
              EndsWith("\nhint: retry later — approval " + id +
                       " is still open; run the same command again with --approval " + id + "\n"));
  EXPECT_EQ(coverageRequests(apiKey), 0u);

  vault->clearFaults();
  ASSERT_TRUE(vault->decideWriteApproval(id, "approve"));
  EXPECT_EQ(write({.method = apiKey, .approval = id}), 0) << err();
  EXPECT_EQ(out(), plans[0].secret.secretId + "\n");
  EXPECT_EQ(created(apiKey), 1);
}

// An answer to the mutation that may have come after the change: reported
// as uncertain and never sent again.
TEST_F(WriteVaultTest, AnUnreliableAcknowledgementIsUncertainAndNotResent) {
  struct Case {
    const char* name;
    testvault::Fault fault;
    int applied;
  };
  testvault::Fault tooMany;
  tooMany.status = 429;
  tooMany.code = "rate_limited";
  tooMany.retryAfter = "1";
  testvault::Fault unavailable;
  unavailable.status = 503;
  unavailable.code = "unavailable";
  testvault::Fault lost;
  lost.resetAfterHandling = true;
  const std::vector<Case> cases = {
      {"429", tooMany, 0}, {"503", unavailable, 0}, {"answer lost after the change", lost, 1}};
  // Only the last case leaves a Secret on the Method.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vault->clearRequests();
    vault->injectFault(createPath(apiKey), 1, c.fault);
    EXPECT_EQ(write({.method = apiKey, .json = true}), 3);
    EXPECT_EQ(out(), "");
    const nlohmann::json e = lastErrJSON();
    EXPECT_EQ(e["error"], "write_outcome_uncertain");
    EXPECT_EQ(e["message"], "The write acknowledgement was not reliable; outcome is uncertain");
    EXPECT_EQ(e["hint"],
              "Do not retry the mutation or request a replacement approval automatically. "
              "Inspect the Secret and approval state first.");
    EXPECT_EQ(vault->requestsTo(createPath(apiKey)).size(), 1u);
    EXPECT_EQ(created(apiKey), c.applied);
    EXPECT_TRUE(fake->slept.empty());
  }
}

// Refusals the service states for certain keep their own codes.
TEST_F(WriteVaultTest, DefiniteRefusalsKeepTheirCodes) {
  ASSERT_EQ(write({.method = apiKey}), 0) << err();  // the Method now holds an api-key

  struct Case {
    const char* name;
    std::string method;
    std::function<void()> before;   // before the write
    std::function<void()> between;  // between Coverage and the mutation
    int exit;
    std::string code;
    std::size_t sent;  // mutation requests
  };
  const auto anotherReader = [&] {
    auto k = e2ee::GenerateKeyPair();
    ASSERT_TRUE(k);
    ASSERT_TRUE(vault->addAgent("late-box", k->publicKey));
  };
  const std::vector<Case> cases = {
      {"the type is already held", apiKey, {}, {}, 1, "conflict", 1},
      {"a reader joined after Coverage", bobPassword, {}, anotherReader, 2, "wrap_set_mismatch", 1},
      {"the Tenant key moved after Coverage",
       bobPassword,
       {},
       [&] { ASSERT_TRUE(vault->rotateTenantKey()); },
       2,
       "key_version_conflict",
       1},
      {"the delegation was unconfirmed after Coverage",
       bobPassword,
       {},
       [&] { ASSERT_TRUE(vault->setWriteConfirmed(writeGrant(), false)); },
       9,
       "write_confirmation_required",
       1},
      {"the delegation is unconfirmed",
       bobPassword,
       [&] { ASSERT_TRUE(vault->setWriteConfirmed(writeGrant(), false)); },
       {},
       9,
       "write_confirmation_required",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(vault->setWriteConfirmed(writeGrant(), true));
    vault->clearRequests();
    const auto before = vault->mutations();
    if (c.before) c.before();
    beforeMutation = c.between;
    const bool set = c.method == apiKey;
    EXPECT_EQ(write({.method = c.method,
                     .type = set ? "api-key" : "password",
                     .stage = set ? "" : bobPasswordSecret,
                     .json = true}),
              c.exit);
    beforeMutation = nullptr;
    EXPECT_EQ(out(), "");
    const nlohmann::json e = lastErrJSON();
    EXPECT_EQ(e["error"], c.code);
    EXPECT_THAT(e["request_id"].get<std::string>(), MatchesRegex("req_[a-z2-7]+"));
    const std::string path =
        set ? createPath(apiKey) : "/api/secrets/" + bobPasswordSecret + "/staged-version";
    EXPECT_EQ(vault->requestsTo(path).size(), c.sent);
    EXPECT_EQ(vault->mutations(), before);
  }
}

}  // namespace
}  // namespace corv::cli::testing
