// corv whoami and corv fingerprint on an enrolled (or half-enrolled) machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "enrollment_fixture.h"

namespace corv::cli::testing {
namespace {

using ::testing::HasSubstr;

// Fixture for whoami and fingerprint: every test starts from a machine that enrolled by token
// against a running test vault. Enrollment must exit 0, and its stderr is shown if it does not.
// reset() and pointAtVault() run after it, so each test's run() starts from that enrolled state.
struct WhoamiTest : VaultEnrollTest {
  void SetUp() override {
    startVault();
    ASSERT_EQ(enrollByToken(), 0) << err();
    reset();
    pointAtVault();
  }
  // Returns stdout from the first place the label occurs up to the next newline, or "" when the
  // label is absent. For "storage: file\nkey:     MISSING\n" and label "key:", this gives "key:
  // MISSING". The match can fall mid-line. If no newline follows, npos - at is still a valid
  // count, because substr clamps it to the end of the text.
  std::string line(std::string_view label) {
    const std::string text = out();
    const auto at = text.find(std::string(label));
    if (at == std::string::npos) return "";
    return text.substr(at, text.find('\n', at) - at);
  }
};

TEST_F(WhoamiTest, TokenWithoutKeyWarnsMissingAndStillSucceeds) {
  // Only the key is removed, so the token still lets whoami reach the server and exit 0 while it
  // reports the key as missing.
  keyring->entries.erase("agent-key");
  ASSERT_EQ(run({"whoami"}), 0) << err();
  EXPECT_EQ(line("key:"), "key:     MISSING");
  EXPECT_EQ(err(),
            "warning: agent key: MISSING — this machine holds an Agent Token but no key, so it "
            "cannot open dispensed secrets; re-enroll it as a new Agent (corv enroll), then have "
            "the owner revoke this one\n");

  // fingerprint has nothing to print.
  reset();
  // Fingerprint reads only the stored key, so with no key it has nothing to print and exits 4.
  EXPECT_EQ(run({"fingerprint"}), 4);
  EXPECT_EQ(err(),
            "error: no agent key stored — this machine is not enrolled\nhint: corv enroll\n");
}

TEST_F(WhoamiTest, ATokenFileWithoutKeyOrKeychainTokenGetsTheSplitAdvice) {
  // The state a desktop enrollment leaves when a headless session later
  // wrote the token beside it.
  auto token = keyring->entries.at("agent-token");
  // Both the token and the key leave the keyring, and the token then lives only in the token file,
  // which is why storage reads "file".
  keyring->entries.clear();
  stdfs::create_directories(configDir);
  {
    std::ofstream f(path("token"));
    f << token;
  }
  ::chmod(path("token").c_str(), 0600);
  ASSERT_EQ(run({"whoami"}), 0) << err();
  EXPECT_EQ(line("storage:"), "storage: file");
  EXPECT_THAT(err(), HasSubstr("so it cannot open dispensed secrets; if this machine was enrolled "
                               "from a desktop session, run corv there once; it heals a split. "
                               "Otherwise: re-enroll it as a new Agent"));
  reset();
  // With --json the failure is written to stderr as one JSON object, so the whole stream parses.
  EXPECT_EQ(run({"fingerprint", "--json"}), 4);
  auto doc = nlohmann::json::parse(err());
  EXPECT_EQ(doc["error"], "not_authenticated");
  EXPECT_EQ(doc["message"], "this machine holds an Agent Token but no agent key");
  EXPECT_EQ(doc["hint"],
            "if this machine was enrolled from a desktop session, run corv there once; it heals a "
            "split. Otherwise: corv enroll");
}

TEST_F(WhoamiTest, JsonWithoutSigningPinHasNull) {
  // Once the signing pin is gone, the JSON still has the field, set to null.
  ASSERT_TRUE(store().ClearSigningPin());
  ASSERT_EQ(run({"whoami", "--json"}), 0) << err();
  auto doc = nlohmann::json::parse(out());
  EXPECT_TRUE(doc["signing_key_fingerprint"].is_null());
  EXPECT_EQ(doc["storage"], "keychain");
  EXPECT_EQ(doc["key_fingerprint"], keyFingerprint());
  EXPECT_EQ(doc["server"], vault->baseURL());
  EXPECT_EQ(doc["tenant"],
            (nlohmann::json{{"display_name", "Acme Ops"}, {"id", vault->tenantID()}}));
  EXPECT_EQ(doc["agent"]["display_name"], "agent@build-01");
}

TEST_F(WhoamiTest, UnreadableSigningPinAndKey) {
  {
    // The signing-key file is overwritten with text that cannot be parsed, and the key is set to
    // text that is not base64. Both lines then read UNREADABLE, yet whoami still exits 0.
    std::ofstream f(path("signing-key"), std::ios::trunc);
    f << "garbage\n";
  }
  keyring->entries["agent-key"] = "not base64!";
  ASSERT_EQ(run({"whoami"}), 0) << err();
  EXPECT_EQ(line("signing:"), "signing: UNREADABLE");
  EXPECT_EQ(line("key:"), "key:     UNREADABLE");
  EXPECT_THAT(err(), HasSubstr("warning: agent key: "));
  EXPECT_THAT(err(), HasSubstr("nothing is dispensed while it is; have your human compare the "
                               "fingerprint, then run `corv pin-signing-key`\n"));
}

TEST_F(WhoamiTest, BackfillsMissingPinsButNeverFromAnOverrideToken) {
  // The pins are read before their files are deleted, so the later plain run can be checked to
  // write back the same values.
  const std::string tenant = *store().PinnedTenant();
  const std::string agent = *store().PinnedAgent();
  const std::string token = keyring->entries.at("agent-token");
  stdfs::remove(path("tenant"));
  stdfs::remove(path("agent"));

  // An override belongs to whoever set it (CI): it fills in nothing.
  const std::string tokenFile = root + "/ci-token";
  {
    std::ofstream f(tokenFile);
    // Only the token's first line goes into the file. If the stored entry has no newline, find
    // yields npos and substr keeps the whole string.
    f << token.substr(0, token.find('\n')) << "\n";
  }
  ::chmod(tokenFile.c_str(), 0600);
  // The token is given through --token with an "@" path, so the tenant and agent files must stay
  // absent afterwards.
  ASSERT_EQ(run({"whoami", "--token", "@" + tokenFile}), 0) << err();
  EXPECT_FALSE(exists("tenant"));
  EXPECT_FALSE(exists("agent"));

  reset();
  pointAtVault();
  // Without the override, the same whoami fills both missing pins from the server's answer.
  ASSERT_EQ(run({"whoami"}), 0) << err();
  EXPECT_EQ(*store().PinnedTenant(), tenant);
  EXPECT_EQ(*store().PinnedAgent(), agent);

  // A different pinned agent is reported and left alone.
  ASSERT_TRUE(store().PinAgent("agt_bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"));
  reset();
  pointAtVault();
  ASSERT_EQ(run({"whoami"}), 0) << err();
  EXPECT_THAT(err(), HasSubstr("warning: the server reports agent " + agent +
                               " but this config is pinned to agt_bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb "
                               "— the pin stands; tell your human\n"));
  EXPECT_EQ(*store().PinnedAgent(), "agt_bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
}

TEST_F(WhoamiTest, AKeychainThisSessionCannotReach) {
  const std::string stored = keyring->entries.at("agent-token");
  // Every keyring read now fails with this error, as in a session with no bus to the keychain.
  keyring->getErr = base::Error("no session bus");
  // Without an override the stored token is out of reach.
  EXPECT_EQ(run({"whoami"}), 1);
  EXPECT_THAT(err(), HasSubstr("the OS keychain is not reachable in this session"));

  reset();
  pointAtVault();
  // CORVANE_TOKEN supplies the token, so the server is reached even though the keychain stays
  // unreadable. The key still cannot be read, yet only one warning is printed.
  fake->env["CORVANE_TOKEN"] = stored.substr(0, stored.find('\n'));
  ASSERT_EQ(run({"whoami"}), 0) << err();
  EXPECT_EQ(line("storage:"), "storage: keychain (not reachable in this session)");
  EXPECT_EQ(line("key:"), "key:     keychain (not reachable in this session)");
  // One warning, though both the token and the key were out of reach.
  EXPECT_EQ(err(),
            "warning: the OS keychain is not reachable in this session: no session bus — "
            "this machine's enrollment is most likely stored there\n");

  reset();
  pointAtVault();
  fake->env["CORVANE_TOKEN"] = stored.substr(0, stored.find('\n'));
  ASSERT_EQ(run({"whoami", "--json"}), 0) << err();
  auto doc = nlohmann::json::parse(out());
  // In JSON the unreachable keychain becomes its own storage value, and the unread key becomes
  // null.
  EXPECT_EQ(doc["storage"], "keychain_unreachable");
  EXPECT_TRUE(doc["key_fingerprint"].is_null());
}

TEST_F(WhoamiTest, ServiceRefusalsDecideTheExitCode) {
  // A revoked agent makes whoami exit 5. The argument errors below exit 2 and name the subcommand
  // in the message.
  ASSERT_TRUE(vault->setAgentStatus(*store().PinnedAgent(), "revoked"));
  EXPECT_EQ(run({"whoami"}), 5);
  reset();
  EXPECT_EQ(run({"whoami", "extra"}), 2);
  EXPECT_EQ(err(), "error: whoami: unexpected argument \"extra\"\n");
  reset();
  EXPECT_EQ(run({"whoami", "--timeout", "-1"}), 2);
  EXPECT_EQ(err(), "error: whoami: --timeout must be a positive number of seconds\n");
  reset();
  EXPECT_EQ(run({"fingerprint", "extra"}), 2);
  EXPECT_EQ(err(), "error: fingerprint: unexpected argument \"extra\"\n");
}

TEST_F(WhoamiTest, FingerprintNeedsNoNetworkAndIsStable) {
  const std::string fp = keyFingerprint();
  // The server is destroyed, and port 1 on loopback gives nothing to connect to. Two identical
  // passes show that fingerprint works offline and prints the same value each time.
  vault.reset();  // the server is gone
  for (int i = 0; i < 2; ++i) {
    reset();
    fake->env["CORVANE_SERVER"] = "http://127.0.0.1:1/api";
    ASSERT_EQ(run({"fingerprint"}), 0) << err();
    EXPECT_EQ(out(), fp + "\n");
  }
}

}  // namespace
}  // namespace corv::cli::testing
