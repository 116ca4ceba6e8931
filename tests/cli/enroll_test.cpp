// corv enroll against the test vault over loopback HTTP, and against a
// scripted API where the vault cannot produce the answer.
#include "cli/commands/enroll.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/record.h"
#include "base/encoding.h"
#include "e2ee/fingerprint.h"
#include "e2ee/wrap.h"
#include "enrollment_fixture.h"
#include "vault.h"

namespace corv::cli::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// One token enrollment, then checks that the pins, the keychain entries, the printed text, the
// public key sent to the server, and the later whoami and fingerprint output all describe the same
// key.
TEST_F(VaultEnrollTest, TokenFlowStoresKeyPinsAndTokenThenWhoamiAndFingerprintAgree) {
  startVault();
  ASSERT_EQ(enrollByToken(), 0) << err();

  const std::string fp = keyFingerprint();
  const auto s = store();
  // The agent ID is not known ahead of time, so it is read back from the pin to build the expected
  // output.
  const std::string agentID = *s.PinnedAgent();
  EXPECT_EQ(*s.PinnedTenant(), vault->tenantID());
  EXPECT_EQ(*s.PinnedServer(), vault->origin());
  auto pin = s.PinnedSigningKey();
  ASSERT_TRUE(pin) << pin.error().message();
  // 3 is the active_version that vaultFixture gives the tenant.
  EXPECT_EQ(pin->KeyVersion, 3);
  EXPECT_TRUE(keyring->has("agent-token"));
  EXPECT_TRUE(keyring->has("agent-key"));
  // A successful enrollment leaves no agent-key.staged* file behind.
  EXPECT_THAT(stagedFiles(), IsEmpty());

  EXPECT_EQ(out(), "enrolled as \"agent@build-01\" (" + agentID + ") — tenant \"Acme Ops\"\n" +
                       "key fingerprint: " + fp + "\n" +
                       "tenant signing key pinned: " + signingFingerprint(*vault) +
                       "\n(Settings → Security shows this too — ask them to compare it)\n");
  EXPECT_EQ(err(), "");

  // The public half registered is the one this machine holds.
  auto sent = nlohmann::json::parse(vault->requestsTo("/api/agent/enrollment/exchange").at(0).body);
  EXPECT_EQ(*e2ee::Fingerprint(*base::base64Decode(sent["public_key"].get<std::string>())), fp);
  EXPECT_EQ(sent["fingerprint"]["hostname"], "build-01");
  EXPECT_EQ(sent["fingerprint"]["os"], "linux/amd64");

  // reset keeps the configuration directory and keyring but drops the environment, so the server
  // URL has to be set again before whoami.
  reset();
  pointAtVault();
  ASSERT_EQ(run({"whoami"}), 0) << err();
  EXPECT_EQ(out(), "agent:   agent@build-01 (" + agentID + ")\n" + "tenant:  Acme Ops\n" +
                       "storage: keychain\n" + "key:     " + fp + "\n" +
                       "signing: " + signingFingerprint(*vault) + " (tenant key version 3)\n" +
                       "server:  " + vault->baseURL() + "\n");

  reset();
  // Runs without CORVANE_SERVER set.
  ASSERT_EQ(run({"fingerprint"}), 0) << err();
  EXPECT_EQ(out(), fp + "\n");
  reset();
  ASSERT_EQ(run({"fingerprint", "--json"}), 0) << err();
  EXPECT_EQ(out(), R"({"fingerprint":")" + fp +
                       R"(","storage":"keychain"})"
                       "\n");
}

TEST_F(VaultEnrollTest, JsonOutputOnTheFileRungNamesBothFiles) {
  startVault();
  // With no keyring, both the token and the key go to files.
  fake->app.Keyring = nullptr;
  ASSERT_EQ(enrollByToken({"--json"}), 0) << err();
  EXPECT_EQ(err(), "notice: no OS keychain available — agent token: " + path("token") +
                       ", agent key: " + path("agent-key") + " (files are 0600 in a 0700 dir)\n");
  auto doc = nlohmann::json::parse(out());
  EXPECT_EQ(doc["storage"], "file");
  EXPECT_EQ(doc["key_storage"], "file");
  EXPECT_EQ(doc["fingerprint"], keyFingerprint());
  EXPECT_EQ(doc["signing_key_fingerprint"], signingFingerprint(*vault));
  EXPECT_EQ(doc["tenant_key_version"], 3);
  EXPECT_EQ(doc["tenant"],
            (nlohmann::json{{"display_name", "Acme Ops"}, {"id", vault->tenantID()}}));
  EXPECT_EQ(doc["agent"]["id"], *store().PinnedAgent());
  // The token file itself must be owner read/write only.
  struct stat sb {};
  ASSERT_EQ(::stat(path("token").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

// The vault does not know this token, so the exchange fails before anything is stored, and the
// staged key is removed as well.
TEST_F(VaultEnrollTest, AFailedExchangeRemovesTheStagedKeyAndStoresNothing) {
  startVault();
  pointAtVault();
  fake->in.str("cvet_not-a-token\n");
  EXPECT_EQ(run({"enroll", "--token", "-"}), 1);
  EXPECT_THAT(err(), HasSubstr("error: the enrollment token is unknown"));
  EXPECT_THAT(stagedFiles(), IsEmpty());
  EXPECT_FALSE(keyring->has("agent-key"));
  EXPECT_FALSE(exists("tenant"));
}

// Every step after the server accepted says how far storing got.
TEST_F(VaultEnrollTest, AFailureWhileStoringNamesTheStageReached) {
  struct Case {
    std::string blocked;  // the file that cannot be written
    std::string stage;
  };
  // One case per stored file. The order of the cases follows the order the error names. Each
  // iteration wipes the directory and keyring and starts a new vault, so no earlier case's files
  // remain.
  for (const Case& c :
       {Case{"tenant", "tenant pin"}, Case{"agent", "agent pin"}, Case{"server", "server pin"},
        Case{"signing-key", "signing pin"}, Case{"token", "agent token"}}) {
    SCOPED_TRACE(c.stage);
    stdfs::remove_all(configDir);
    keyring->entries.clear();
    keyring->refuseSet.clear();
    // The token only goes to the file rung when the keychain refuses it.
    if (c.blocked == "token") keyring->refuseSet.insert("agent-token");
    startVault();
    reset();
    // Done after reset and startVault, so the block is in place for this run only.
    blockWith(c.blocked);
    EXPECT_EQ(enrollByToken(), 1);
    EXPECT_THAT(err(), HasSubstr("error: enrolled, but storing the " + c.stage + " failed: "));
    EXPECT_THAT(err(), HasSubstr("the new agent key is already in place, so this machine's "
                                 "previous enrollment no longer works — run `corv enroll` again"));
    // In every case the key is already stored and no token is, which is why the message says the
    // earlier enrollment no longer works.
    EXPECT_TRUE(keyring->has("agent-key"));
    EXPECT_FALSE(keyring->has("agent-token"));
    EXPECT_EQ(out(), "");
  }
}

TEST_F(VaultEnrollTest, AKeychainThatKeepsAnOlderKeyIsReportedWithTheManualFix) {
  startVault();
  // A keychain that accepts the write but keeps what it had.
  struct StickyKeyring : TestKeyring {
    base::Status set(std::string_view s, std::string_view user,
                     const base::SecretString& value) override {
      if (user == "agent-key" && has("agent-key")) return {};
      return TestKeyring::set(s, user, value);
    }
  };
  auto sticky = std::make_shared<StickyKeyring>();
  auto old = e2ee::GenerateKeyPair();
  // Seeds the keychain with a different key's private half before enrolling.
  sticky->entries["agent-key"] = base::base64Encode(old->privateKey.span());
  fake->app.Keyring = sticky;
  EXPECT_EQ(enrollByToken(), 1);
  EXPECT_EQ(
      err(),
      "error: enrolled, but the agent key this machine now loads (from the keychain) is not "
      "the one this enrollment registered — the OS keychain kept an older agent key and corv "
      "could not replace it; no agent token was stored, and enrolling again will fail the "
      "same way (unless another corv enroll finished in the same instant — then that "
      "enrollment holds this machine and nothing is to be done)\n"
      "hint: delete the keychain entry with service \"corvane\", account \"agent-key\" by "
      "hand (secret-tool clear service corvane username agent-key), then run `corv enroll`\n");
  EXPECT_FALSE(sticky->has("agent-token"));
}

// A tenant pin makes the machine look enrolled. Because every keychain read fails, the command
// must stop before any HTTP request or staged key.
TEST_F(VaultEnrollTest, AnUnreachableKeychainThatMayHoldAnEnrollmentStopsBeforeAnyRequest) {
  startVault();
  ASSERT_TRUE(store().PinTenant(vault->tenantID()));
  keyring->getErr = base::Error("org.freedesktop.DBus.Error.ServiceUnknown");
  pointAtVault();
  fake->in.str(vault->newEnrollmentToken() + "\n");
  EXPECT_EQ(run({"enroll", "--token", "-", "--json"}), 1);
  auto doc = nlohmann::json::parse(err());
  EXPECT_EQ(doc["error"], "keychain_unreachable");
  EXPECT_THAT(doc["message"].get<std::string>(),
              HasSubstr("the OS keychain is not reachable in this session"));
  EXPECT_THAT(doc["message"].get<std::string>(),
              HasSubstr(" — this machine is already enrolled, most likely in that keychain"));
  EXPECT_EQ(doc["hint"],
            "run corv enroll from a session that can reach the OS keychain (the one it was "
            "enrolled from), or unlock the keychain first");
  EXPECT_THAT(vault->requests(), IsEmpty());
  EXPECT_THAT(stagedFiles(), IsEmpty());
}

// Usage errors exit with 2. A token given as @path to a file that does not exist is one of them.
TEST_F(VaultEnrollTest, UsageErrors) {
  EXPECT_EQ(run({"enroll", "extra"}), 2);
  EXPECT_EQ(err(), "error: enroll: unexpected argument \"extra\"\n");
  reset();
  EXPECT_EQ(run({"enroll", "--token", "@" + root + "/missing"}), 2);
  EXPECT_THAT(err(), HasSubstr("error: "));
}

// ---- device flow

TEST_F(VaultEnrollTest, DeviceFlowPendingThenSlowDownThenApproved) {
  // Interval 5 s and expiry 900 s. The Sleep hook injects one slow_down fault into the poll that
  // follows the second sleep. The expected sleeps show the interval going from 5 s to 10 s after
  // it and staying there.
  startVault(vaultFixture(5, 900));
  vault->setDeviceAutoApproveAfter(2);
  testvault::Fault slow;
  slow.status = 400;
  slow.code = "slow_down";
  // pending, slow_down, pending, approved
  pointAtVault();
  bool injected = false;
  fake->app.Sleep = [&](base::Duration d) {
    fake->slept.push_back(d);
    clock.advance(d);
    if (fake->slept.size() == 2 && !injected) {
      vault->injectFault("/api/agent/enrollment/device/poll", 1, slow);
      injected = true;
    }
  };
  ASSERT_EQ(run({"enroll"}), 0) << err();
  using std::chrono::seconds;
  EXPECT_EQ(fake->slept,
            (std::vector<base::Duration>{seconds(5), seconds(5), seconds(10), seconds(10)}));
  // The user code is read from the vault's state because the vault generates it.
  const std::string userCode = vault->describe()["device_flows"][0]["user_code"];
  const std::string fp = keyFingerprint();
  EXPECT_THAT(out(), ::testing::StartsWith(
                         "To approve this Agent, ask your human to open\n\n  " + vault->origin() +
                         "/device\n\nand enter code: " + userCode + "\n\nkey fingerprint: " + fp +
                         "\n(the approval page shows this too — ask them to compare it)\n"
                         "enrolled as \"agent@build-01\""));
  EXPECT_THAT(out(), ::testing::EndsWith(
                         "tenant signing key pinned: " + signingFingerprint(*vault) +
                         "\n(the approval page and Settings → Security show this too — ask them "
                         "to compare it)\n"));
  // 900 s is announced as 15m0s.
  EXPECT_EQ(err(), "waiting for approval… (expires in 15m0s)\n");
  auto start = nlohmann::json::parse(vault->requestsTo("/api/agent/enrollment/device").at(0).body);
  EXPECT_EQ(start["suggested_name"], "agent@build-01");
}

// In JSON mode the announcement is a single JSON object on stderr, and the result still goes to
// stdout.
TEST_F(VaultEnrollTest, DeviceFlowAnnouncesOnStderrInJson) {
  startVault(vaultFixture(5, 900));
  vault->setDeviceAutoApproveAfter(0);
  pointAtVault();
  ASSERT_EQ(run({"enroll", "--json"}), 0) << err();
  const std::string userCode = vault->describe()["device_flows"][0]["user_code"];
  EXPECT_EQ(err(), R"({"expires_in":900,"fingerprint":")" + keyFingerprint() +
                       R"(","status":"awaiting_approval","user_code":")" + userCode +
                       R"(","verification_uri":")" + vault->origin() + "/device\"}\n");
  EXPECT_EQ(nlohmann::json::parse(out())["storage"], "keychain");
}

TEST_F(VaultEnrollTest, DeviceFlowGivesUpAtTheClampedDeadline) {
  // The server's 7200 s are cut to 30 minutes; its 600 s interval to 120 s.
  startVault(vaultFixture(600, 7200), false);
  pointAtVault();
  EXPECT_EQ(run({"enroll"}), 1);
  EXPECT_THAT(err(), HasSubstr("waiting for approval… (expires in 30m0s)\n"));
  EXPECT_THAT(err(),
              HasSubstr("error: enrollment expired before approval — run corv enroll again\n"));
  // Polls at 120 s steps until past 1800 + 60 s.
  EXPECT_EQ(fake->slept.size(), 16u);
  EXPECT_EQ(fake->slept.front(), std::chrono::seconds(120));
  EXPECT_THAT(stagedFiles(), IsEmpty());
  EXPECT_FALSE(keyring->has("agent-key"));
}

// With approval on the first poll and a fault that drops the answer after the vault handled it,
// the retry finds the code already redeemed. The error must then warn that an Agent may exist
// without a token.
TEST_F(VaultEnrollTest, ALostApprovalAnswerIsReportedAsAPossiblyOrphanedAgent) {
  startVault();
  vault->setDeviceAutoApproveAfter(0);
  testvault::Fault lost;
  lost.resetAfterHandling = true;
  vault->injectFault("/api/agent/enrollment/device/poll", 1, lost);
  pointAtVault();
  fake->app.Hostname = "lost";
  EXPECT_EQ(run({"enroll"}), 1);
  // The fingerprint printed for approval is the one in the hint.
  const std::string announced = out().substr(out().find("key fingerprint: ") + 17, 32);
  EXPECT_THAT(err(), HasSubstr("warning: poll failed ("));
  EXPECT_THAT(err(), HasSubstr("error: the device code is unknown or was already redeemed — an "
                               "earlier poll failed in transit, so the enrollment may have been "
                               "approved and its Agent Token lost on the way\n"));
  EXPECT_THAT(err(), HasSubstr("hint: an Agent with key fingerprint " + announced +
                               " may now exist that this machine holds no token for — ask your "
                               "human to revoke it on the Agents page, then run corv enroll "
                               "again\n"));
  EXPECT_THAT(err(), HasSubstr("request id: "));
  EXPECT_THAT(stagedFiles(), IsEmpty());
}

// ---- scripted answers the vault never gives

constexpr const char* kSuccessNoTenantID =
    R"({"agent":{"id":"agt_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","display_name":"ci","status":"active"},
        "agent_token":"cvat_token","tenant":{"display_name":"Solo"}})";

// A device-start answer with the given interval and expires_in; both are inserted as raw numbers,
// so negative values pass through.
std::string startAnswer(int interval, int expiresIn) {
  return R"({"device_code":"dc","user_code":"ABCD-EFGH","verification_uri":"https://x/device",)"
         R"("interval":)" +
         std::to_string(interval) + R"(,"expires_in":)" + std::to_string(expiresIn) + "}";
}

// Points the CLI at the scripted API instead of the test vault.
struct ScriptedEnrollTest : EnrollmentTest {
  ScriptedAPI api;
  ScriptedEnrollTest() { fake->env["CORVANE_SERVER"] = api.baseURL(); }
};

TEST_F(ScriptedEnrollTest, PollIntervalAndExpiryAreClamped) {
  using std::chrono::seconds;
  struct Case {
    int interval;
    int expiresIn;
    bool slowDown;
    std::vector<base::Duration> sleeps;
    std::string announced;
  };
  // Clamp cases: interval 1 is raised to 5 s and 600 is cut to 120 s. For 118 followed by
  // slow_down, 118 + 5 = 123 is capped to 120. Expiry 7200 is announced as 30m0s.
  for (const Case& c :
       {Case{1, 900, false, {seconds(5)}, "15m0s"}, Case{600, 900, false, {seconds(120)}, "15m0s"},
        Case{118, 900, true, {seconds(118), seconds(120)}, "15m0s"},
        Case{5, 7200, false, {seconds(5)}, "30m0s"}}) {
    SCOPED_TRACE(c.interval);
    stdfs::remove_all(configDir);
    keyring->entries.clear();
    reset();
    // reset dropped the environment, so the server is set again. Each case rescripts both paths,
    // replacing the earlier queues.
    fake->env["CORVANE_SERVER"] = api.baseURL();
    api.script("/agent/enrollment/device", {{200, startAnswer(c.interval, c.expiresIn)}});
    std::vector<ScriptedAPI::Reply> polls;
    if (c.slowDown) polls.push_back(ScriptedAPI::problem(400, "slow_down"));
    polls.push_back({200, kSuccessNoTenantID});
    api.script("/agent/enrollment/device/poll", polls);
    ASSERT_EQ(run({"enroll"}), 0) << err();
    EXPECT_EQ(fake->slept, c.sleeps);
    EXPECT_THAT(err(), HasSubstr("(expires in " + c.announced + ")"));
  }
}

TEST_F(ScriptedEnrollTest, NegativeExpiryEndsAfterTheGraceMinute) {
  api.script("/agent/enrollment/device", {{200, startAnswer(5, -30)}});
  api.script("/agent/enrollment/device/poll", {ScriptedAPI::problem(400, "authorization_pending")});
  EXPECT_EQ(run({"enroll", "--json"}), 1);
  // Announced unclamped in JSON; the deadline is now + 0 + 60 s.
  EXPECT_THAT(err(), HasSubstr(R"("expires_in":-30)"));
  EXPECT_THAT(
      err(),
      HasSubstr(
          R"({"error":"enrollment_expired","message":"enrollment expired before approval — run corv enroll again"})"));
  // 13 × 5 s = 65 s is the first 5 s step past the 60 s grace deadline.
  EXPECT_EQ(api.count("/agent/enrollment/device/poll"), 13);
  EXPECT_THAT(stagedFiles(), IsEmpty());
}

TEST_F(ScriptedEnrollTest, TransportFailuresWhilePolling) {
  const ScriptedAPI::Reply broken{502, "<html>bad gateway</html>", "text/html"};
  // Two failures are tolerated, and a pending answer resets the count.
  api.script("/agent/enrollment/device", {{200, startAnswer(5, 900)}});
  api.script("/agent/enrollment/device/poll", {broken,
                                               broken,
                                               ScriptedAPI::problem(400, "authorization_pending"),
                                               broken,
                                               broken,
                                               {200, kSuccessNoTenantID}});
  ASSERT_EQ(run({"enroll"}), 0) << err();
  EXPECT_EQ(api.count("/agent/enrollment/device/poll"), 6);

  // A third one in a row ends the flow.
  stdfs::remove_all(configDir);
  keyring->entries.clear();
  reset();
  fake->env["CORVANE_SERVER"] = api.baseURL();
  // The start path keeps its earlier single script, and a last answer repeats, so it still
  // answers.
  api.script("/agent/enrollment/device/poll", {broken, broken, broken, {200, kSuccessNoTenantID}});
  EXPECT_EQ(run({"enroll"}), 3);  // the server counts as unreachable
  // Counts are not cleared between runs: 6 from the first run plus 3 from this one.
  EXPECT_EQ(api.count("/agent/enrollment/device/poll"), 9);
  EXPECT_FALSE(keyring->has("agent-key"));
  EXPECT_THAT(stagedFiles(), IsEmpty());
}

// This invalid code follows a pending answer, not a failed poll, so the error must not suggest an
// answer was lost in transit.
TEST_F(ScriptedEnrollTest, InvalidDeviceCodeAfterAPendingAnswerIsReportedPlainly) {
  api.script("/agent/enrollment/device", {{200, startAnswer(5, 900)}});
  api.script("/agent/enrollment/device/poll",
             {ScriptedAPI::problem(400, "authorization_pending"),
              ScriptedAPI::problem(400, "enrollment_token_invalid")});
  EXPECT_EQ(run({"enroll"}), 1);
  EXPECT_THAT(err(), HasSubstr("error: enrollment_token_invalid\n"));
  EXPECT_THAT(err(), Not(HasSubstr("in transit")));
  EXPECT_THAT(err(), HasSubstr("request id: req_1\n"));
}

// With no tenant id, no signing key is fetched or pinned, but the agent pin and token are still
// stored.
TEST_F(ScriptedEnrollTest, AnAnswerWithoutTenantIDEnrollsWarnsAndPinsNoSigningKey) {
  api.script("/agent/enrollment/exchange", {{200, kSuccessNoTenantID}});
  fake->in.str("cvet_x\n");
  ASSERT_EQ(run({"enroll", "--token", "-", "--json"}), 0) << err();
  EXPECT_THAT(err(), HasSubstr("warning: the enrollment response named no tenant id, so none was "
                               "pinned — run corv whoami to backfill it\n"));
  EXPECT_EQ(api.count("/vault/signing-keys"), 0);
  auto doc = nlohmann::json::parse(out());
  EXPECT_TRUE(doc["signing_key_fingerprint"].is_null());
  EXPECT_FALSE(doc.contains("tenant_key_version"));
  EXPECT_EQ(doc["tenant"], (nlohmann::json{{"display_name", "Solo"}}));
  EXPECT_FALSE(exists("tenant"));
  EXPECT_FALSE(exists("signing-key"));
  EXPECT_TRUE(exists("agent"));
  EXPECT_TRUE(keyring->has("agent-token"));
}

// A whitespace-only token counts as no token, so neither the key nor any pin is kept.
TEST_F(ScriptedEnrollTest, AnEmptyAgentTokenStoresNothing) {
  api.script("/agent/enrollment/exchange",
             {{200, R"({"agent":{"id":"agt_a","display_name":"a"},"agent_token":"  ",
                        "tenant":{"display_name":"T","id":"tnt_a"}})"}});
  fake->in.str("cvet_x\n");
  EXPECT_EQ(run({"enroll", "--token", "-"}), 1);
  EXPECT_EQ(err(),
            "error: the server accepted the enrollment but returned no agent token — "
            "nothing was stored; retry, and report this if it persists\n");
  EXPECT_FALSE(keyring->has("agent-key"));
  EXPECT_THAT(stagedFiles(), IsEmpty());
  EXPECT_FALSE(exists("tenant"));
}

}  // namespace
}  // namespace corv::cli::testing
