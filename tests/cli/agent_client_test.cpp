/*
 * Drives newAgentClient and checkServerPin through the AgentClientTest fixture. Each test sets up
 * the token store, keychain and environment and scripts the test service's replies. It then checks
 * the headers the service received, what was written to the error stream and what the store holds
 * afterwards. The cases cover the CORVANE_TOKEN and flag overrides that bypass the store, the
 * hints given when nothing is stored, rotation through the Corvane-Successor-Token header, and the
 * refusal to send a stored token to an origin other than the pinned one. When the client is built
 * for JSON output, errors are read back as one parsed JSON line.
 */
#include "cli/agent/agent_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent_fixture.h"
#include "cli/shell/build_stamp.h"
#include "cli/shell/config.h"

namespace corv::cli {
namespace {

namespace fs = std::filesystem;
using corv::testing::reply;
using testing::AgentClientTest;
using ::testing::IsEmpty;
using testing::kAgentID;
using testing::kSelf;
using testing::S;

// The override is trimmed and sent as the bearer on each request with Corvane-Rotation: suppress.
// The successor offered in the reply is neither stored nor reported.
TEST_F(AgentClientTest, OverrideTokenNeedsNoStoreAndIsNeverRotatedOrBound) {
  // No configuration directory at all.
  f.env.erase("CORVANE_CONFIG_DIR");
  f.env["CORVANE_TOKEN"] = "  ci-token\n";
  // With a stored token this successor header would be saved. Here it must have no effect.
  server.script({reply(200, kSelf, "application/json", successor("next", "9"))});
  auto ac = client();
  ASSERT_TRUE(ac) << f.err.str();
  ASSERT_TRUE((*ac)->AgentSelf({}));
  ASSERT_TRUE((*ac)->AgentSelf({}));
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.header("Authorization"), "Bearer ci-token");
    EXPECT_EQ(r.header("Corvane-Rotation"), "suppress");
    EXPECT_EQ(r.header("User-Agent"), "corvane-cli/" + std::string(buildVersion()));
  }
  EXPECT_EQ(f.err.str(), "");

  // A store pinned elsewhere, with a token file others can read: the
  // override is still sent, nothing is printed, nothing is stored.
  f.env["CORVANE_CONFIG_DIR"] = root + "/corvane";
  // Without a keyring, Save can only write the file rung, which gives the chmod below a file to
  // loosen.
  f.app.Keyring = nullptr;
  ASSERT_TRUE(store().Save(S("stored"), 3));
  ASSERT_TRUE(store().PinServer("https://elsewhere.example"));
  ::chmod(store().FilePath().c_str(), 0640);
  // The flag token wins over CORVANE_TOKEN, which is still set from above. Neither the pin to
  // another origin nor the loose file mode produces output, because the store is never consulted.
  ac = newAgentClient(f.app, Output(f.app, false), S("flag-token"), 0);
  ASSERT_TRUE(ac) << f.err.str();
  ASSERT_TRUE((*ac)->AgentSelf({}));
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer flag-token");
  EXPECT_EQ(f.err.str(), "");
  // The store keeps its token and generation 3, untouched by either override.
  auto loaded = store().Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Token.view(), "stored");
  EXPECT_EQ(loaded->Generation, 3);
}

// Trimming keeps what is inside the token: a CR LF there used to reach the
// Authorization header and start a header of the environment's choosing.
TEST_F(AgentClientTest, OverrideTokenWithAControlCharacterIsRefused) {
  // CR LF, tab and DEL inside the token each cause a refusal with exit code 2 before any request
  // is sent. Trimming removes only the surrounding whitespace.
  for (const char* token : {"ci-token\r\nX-Injected: 1", "ci\ttoken", "ci-token\x7f"}) {
    SCOPED_TRACE(token);
    f.err.str("");
    f.env["CORVANE_TOKEN"] = std::string("  ") + token + "\n";
    auto ac = client();
    ASSERT_FALSE(ac);
    EXPECT_EQ(ac.error().code(), 2);
    EXPECT_EQ(f.err.str(), "error: " + std::string(kTokenEnvControlCharacter) + "\n");
  }
  EXPECT_THAT(server.requests(), IsEmpty());
}

TEST_F(AgentClientTest, NothingStoredHintsAtEnrollOrAtTheSplit) {
  struct Case {
    const char* name;
    bool keyFile;
    bool keychainFails;
    const char* hint;
  };
  // Only the combination of a key file and a failing keychain points at the split-enrollment hint;
  // every other mix gives the plain enroll hint.
  const Case cases[] = {
      {"fresh machine", false, false, kEnrollHint},
      {"key file, keychain answers", true, false, kEnrollHint},
      {"keychain fails, no key file", false, true, kEnrollHint},
      {"key file, keychain fails", true, true, kSplitEnrollmentHint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory, so a key file from an earlier case cannot carry
    // over.
    fs::remove_all(root + "/corvane");
    if (c.keyFile) putFile("agent-key", "x");
    keyring->getErr.reset();
    if (c.keychainFails) keyring->getErr = base::Error("no session bus");
    f.err.str("");
    auto ac = client(true);
    ASSERT_FALSE(ac);
    EXPECT_EQ(ac.error().code(), exit_code::kNotAuthenticated);
    // client(true) selects JSON output, so the error stream holds a single JSON object.
    base::JSON line = base::JSON::parse(f.err.str());
    EXPECT_EQ(line["error"], "not_authenticated");
    EXPECT_EQ(line["message"], "not enrolled — no agent token stored");
    EXPECT_EQ(line["hint"], c.hint);
  }
  EXPECT_EQ(std::string(kSplitEnrollmentHint),
            "if this machine was enrolled from a desktop session, run corv there once; it heals "
            "a split. Otherwise: corv enroll");
  EXPECT_THAT(server.requests(), IsEmpty());
}

// An agent pin shows the machine was enrolled, so an unreachable keychain is reported as
// keychain_unreachable with the general error code, not as not_authenticated.
TEST_F(AgentClientTest, UnreachableKeychainOfAnEnrolledMachineIsNotNotEnrolled) {
  // Pins but no files: the token lives in the keychain this session cannot reach.
  ASSERT_TRUE(store().PinAgent(kAgentID));
  keyring->getErr = base::Error("no session bus");
  auto ac = client(true);
  ASSERT_FALSE(ac);
  EXPECT_EQ(ac.error().code(), exit_code::kError);
  EXPECT_EQ(base::JSON::parse(f.err.str())["error"], "keychain_unreachable");
}

TEST_F(AgentClientTest, TimeoutAndRetryLinesComeFromTheCommand) {
  enrollOnFile("tok", 1);
  // The last argument becomes PerRequestTimeout in seconds, as the next check reads back.
  auto ac = newAgentClient(f.app, Output(f.app, false), base::SecretString(), 30);
  ASSERT_TRUE(ac);
  EXPECT_EQ((*ac)->options().PerRequestTimeout, std::chrono::seconds(30));
  // A 503 followed by a success: one retry line goes to the error stream, and exactly one sleep is
  // recorded in f.slept.
  server.script({reply(503, ""), reply(200, kSelf)});
  ASSERT_TRUE((*ac)->AgentSelf({}));
  EXPECT_THAT(f.err.str(), ::testing::StartsWith("retrying in "));
  EXPECT_THAT(f.err.str(), ::testing::EndsWith(": HTTP 503 (attempt 1/3)\n"));
  EXPECT_EQ(f.slept.size(), 1u);
}

TEST_F(AgentClientTest, StoreWarningsComeBeforeAnyRequest) {
  enrollOnFile("tok", 1);
  ::chmod(store().FilePath().c_str(), 0640);
  auto ac = client();
  ASSERT_TRUE(ac);
  // The mode warning appears while the client is being built, before the service has seen any
  // request.
  EXPECT_EQ(f.err.str(), "warning: token file " + store().FilePath() +
                             " is mode 0640 — tighten it to 0600 (chmod 600)\n");
  EXPECT_THAT(server.requests(), IsEmpty());
  ASSERT_TRUE((*ac)->AgentSelf({}));
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer tok");
  // A token from the store sends no Corvane-Rotation value, unlike an override.
  EXPECT_EQ(server.requests().back().header("Corvane-Rotation"), "");
}

TEST_F(AgentClientTest, SuccessorIsStoredAndPresentedNext) {
  enrollOnFile("tok-3", 3);
  server.script(
      {reply(200, kSelf, "application/json", successor("tok-4", "4")), reply(200, kSelf)});
  auto ac = client();
  ASSERT_TRUE(ac);
  ASSERT_TRUE((*ac)->AgentSelf({}));
  ASSERT_TRUE((*ac)->AgentSelf({}));
  auto loaded = store().Load();
  ASSERT_TRUE(loaded);
  // Generation 4 is saved from the successor headers, and the next request presents that token.
  EXPECT_EQ(loaded->Token.view(), "tok-4");
  EXPECT_EQ(loaded->Generation, 4);
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer tok-4");
  EXPECT_EQ(f.err.str(), "");
}

TEST_F(AgentClientTest, SuccessorOfAGenerationAlreadyStoredIsDroppedSilently) {
  enrollOnFile("tok-3", 3);
  // Another run stores generation 4 while this one's request is in flight.
  const tokenstore::Store s = store();
  // The handler saves generation 4 itself before replying, as a concurrent run would. The client's
  // own generation-4 successor then finds that generation already stored and is discarded without
  // output.
  server.script({[&](const httplib::Request& req, httplib::Response& res) {
    ASSERT_TRUE(s.Save(S("theirs-4"), 4));
    reply(200, kSelf, "application/json", successor("ours-4", "4"))(req, res);
  }});
  auto ac = client();
  ASSERT_TRUE(ac);
  ASSERT_TRUE((*ac)->AgentSelf({}));
  EXPECT_EQ(store().Load()->Token.view(), "theirs-4");
  EXPECT_EQ(f.err.str(), "");
}

TEST_F(AgentClientTest, SuccessorThatCannotBeStoredWarnsAndTheCommandGoesOn) {
  enrollInKeychain("tok-3", 3);
  // The keychain refuses the write and the token file cannot be written.
  keyring->setErr = base::Error("keychain is read-only");
  // A directory at the token file's path makes the file write fail as well, so both rungs refuse
  // the successor.
  fs::create_directories(store().FilePath() + "/blocked");
  server.script(
      {reply(200, kSelf, "application/json", successor("tok-4", "4")), reply(200, kSelf)});
  auto ac = client();
  ASSERT_TRUE(ac);
  // The request still succeeds; the storage failure only produces a warning naming the file path.
  auto self = (*ac)->AgentSelf({});
  ASSERT_TRUE(self);
  EXPECT_EQ(self->agent.id, kAgentID);
  const std::string err = f.err.str();
  EXPECT_THAT(err, ::testing::StartsWith("warning: could not persist rotated agent token to " +
                                         store().FilePath() + ": "));
  EXPECT_THAT(err,
              ::testing::EndsWith(
                  " — if this keeps failing the Agent will auto-lock on retired-token reuse\n"));
  // The successor is used in memory.
  ASSERT_TRUE((*ac)->AgentSelf({}));
  // The unsaved successor stays in memory for the rest of this client's life.
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer tok-4");
}

TEST_F(AgentClientTest, TokenMovingFromKeychainToFileIsAnnounced) {
  struct Case {
    const char* name;
    bool keyFile;
    std::string reason;
  };
  // In both cases a refused keychain write moves the token to the file. The reason text differs
  // when an agent key file sits in the directory.
  const Case cases[] = {
      {"keychain refused", false, "keychain write failed"},
      {"key on file rung", true, "kept beside the agent key file " + store().KeyFilePath()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root + "/corvane");
    keyring->entries.clear();
    keyring->setErr.reset();
    enrollInKeychain("tok-1", 0);
    if (c.keyFile) putFile("agent-key", "x");
    keyring->setErr = base::Error("keychain is locked");
    f.err.str("");
    // An empty generation leaves out the generation header, so the successor arrives without one.
    server.script({reply(200, kSelf, "application/json", successor("tok-2", ""))});
    auto ac = client();
    ASSERT_TRUE(ac);
    ASSERT_TRUE((*ac)->AgentSelf({}));
    EXPECT_EQ(f.err.str(), "notice: agent token now stored in file " + store().FilePath() +
                               " (0600) — " + c.reason + "\n");
    // After the move only the file holds the token; the keychain entry is gone.
    EXPECT_FALSE(keyring->entries.contains("agent-token"));
    auto loaded = store().Load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->Mode, tokenstore::Mode::File);
    EXPECT_EQ(loaded->Token.view(), "tok-2");
  }
}

TEST_F(AgentClientTest, StoredTokenIsNotSentToAnotherOrigin) {
  enrollOnFile("tok", 1);
  ASSERT_TRUE(store().PinServer("https://vault.example.com"));
  // The pinned origin differs from the test service's, so the client refuses before any request
  // and names both origins in the JSON line.
  auto ac = client(true);
  ASSERT_FALSE(ac);
  EXPECT_EQ(ac.error().code(), exit_code::kError);
  base::JSON line = base::JSON::parse(f.err.str());
  EXPECT_EQ(line["error"], "server_mismatch");
  EXPECT_EQ(line["server"], origin());
  EXPECT_EQ(line["pinned_server"], "https://vault.example.com");
  EXPECT_THAT(server.requests(), IsEmpty());
}

// checkServerPin on its own: origins are compared after normalisation.
struct ServerPinTest : AgentClientTest {
  // Clears the error stream first, so line() parses only this check's output. Returns 0 on success
  // or the refusal's exit code.
  int check(const std::string& base) {
    f.err.str("");
    auto checked = checkServerPin(f.app, Output(f.app, true), store(), base);
    return checked ? 0 : checked.error().code();
  }
  base::JSON line() const { return base::JSON::parse(f.err.str()); }
};

TEST_F(ServerPinTest, SameOriginPassesAnotherIsRefused) {
  ASSERT_TRUE(store().PinServer("https://h"));
  for (const char* same : {"https://h:443/api/", "https://H/other", "https://h"}) {
    EXPECT_EQ(check(same), 0) << same;
    EXPECT_EQ(f.err.str(), "");
  }
  // A different scheme or port is a different origin.
  for (const char* other : {"http://h", "https://h:8443"}) {
    SCOPED_TRACE(other);
    ASSERT_EQ(check(other), exit_code::kError);
    EXPECT_EQ(line()["error"], "server_mismatch");
    EXPECT_EQ(line()["message"], "refusing to send this machine's stored agent token to " +
                                     *apiOrigin(other) + ": it was enrolled against https://h");
    EXPECT_EQ(line()["hint"],
              "set CORVANE_SERVER to this Agent's API URL on https://h — or, if this Agent has "
              "really moved, run corv server set <url> once");
    EXPECT_EQ(line()["server"], *apiOrigin(other));
    EXPECT_EQ(line()["pinned_server"], "https://h");
  }
  // Pinned to the default origin: the remedy is to drop the override.
  f.app.DefaultServer = "https://h/api";
  ASSERT_EQ(check("https://h:8443"), exit_code::kError);
  EXPECT_EQ(line()["hint"],
            "unset CORVANE_SERVER (the default is https://h) — or, if this Agent has really "
            "moved, run corv server set <url> once");
}

TEST_F(ServerPinTest, EnrollmentWithoutPin) {
  // CORVANE_SERVER set: refused, the pin stays absent.
  f.env["CORVANE_SERVER"] = "https://v.example/my api";
  ASSERT_EQ(check("https://v.example/my api"), exit_code::kError);
  EXPECT_EQ(line()["error"], "server_mismatch");
  EXPECT_EQ(line()["message"],
            "refusing to send this machine's stored agent token to https://v.example: this "
            "enrollment predates the API-origin pin, and corv will not take the origin to trust "
            "from CORVANE_SERVER");
  EXPECT_EQ(line()["hint"],
            "if this Agent really is enrolled at https://v.example, run corv server set "
            "'https://v.example/my api' once; otherwise unset CORVANE_SERVER");
  EXPECT_EQ(line()["server"], "https://v.example");
  EXPECT_FALSE(store().PinnedServer());

  // Unset: the default origin is adopted silently.
  f.env.erase("CORVANE_SERVER");
  // Without CORVANE_SERVER the built-in server's origin is pinned silently on first use.
  EXPECT_EQ(check(std::string(kBuiltinServer)), 0);
  EXPECT_EQ(f.err.str(), "");
  EXPECT_EQ(*store().PinnedServer(), *apiOrigin(std::string(kBuiltinServer)));
}

TEST_F(ServerPinTest, UnreadablePinIsRefused) {
  // A pin file whose content is not an http(s) origin is refused, not ignored or overwritten.
  putFile("server", "not an origin");
  ASSERT_EQ(check("https://h"), exit_code::kError);
  EXPECT_EQ(line()["error"], "server_mismatch");
  EXPECT_EQ(line()["message"], "the pinned API origin in " + store().ServerPinPath() +
                                   " is unreadable: \"not an origin\" is not an http(s) origin");
  EXPECT_EQ(line()["hint"], "run corv server set <url> with this Agent's API URL to pin it again");
}

}  // namespace
}  // namespace corv::cli
