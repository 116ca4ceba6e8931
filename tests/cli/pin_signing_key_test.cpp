// corv pin-signing-key: pins only what a human confirmed, never backwards,
// never sideways, and never by rewriting a pin that already holds.
#include "cli/commands/pin_signing_key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>

#include "enrollment_fixture.h"

namespace corv::cli::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The text a person might type: lower case, spaces for hyphens.
std::string retyped(std::string fp) {
  // Replaces each hyphen with a space and lowercases every other character, so "AB-CD" becomes "ab
  // cd"; used to show that the command accepts a fingerprint typed this way.
  for (auto& c : fp)
    c = c == '-' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return fp;
}

// Each test starts with a running vault and a token enrollment that must succeed (exit 0), then
// sets up a fresh terminal invocation.
struct PinSigningKeyTest : VaultEnrollTest {
  void SetUp() override {
    startVault();
    ASSERT_EQ(enrollByToken(), 0) << err();
    fresh();
  }
  // A new invocation on a terminal, pointed at the vault.
  void fresh(std::string answer = "") {
    // reset() drops the previous invocation's state before the vault address and the terminal
    // stdin are set up again; answer becomes the text that is typed in.
    reset();
    pointAtVault();
    fake->app.StdinIsTerminal = [] { return true; };
    fake->in.str(answer);
  }
  int signingKeyRequests() {
    return static_cast<int>(vault->requestsTo("/api/vault/signing-keys").size());
  }
  // If the stored pin cannot be read, the test records a failure and returns a default SigningPin,
  // so the caller can keep going without a crash.
  tokenstore::SigningPin pin() {
    auto p = store().PinnedSigningKey();
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : tokenstore::SigningPin{};
  }
  void pinAt(std::int64_t version, std::vector<std::uint8_t> key) {
    // Writes a pin for the vault's own tenant straight to the store, bypassing the command, so a
    // test can set up a prior pin at any version.
    ASSERT_TRUE(store().PinSigningKey(vault->tenantID(), version, key));
  }
};

TEST_F(PinSigningKeyTest, WithoutAWayToConfirmItRefusesBeforeAnyRequest) {
  // Requests are cleared once before the loop, so the final check covers every case together.
  vault->clearRequests();
  struct Case {
    std::string name;
    bool terminal;
    std::string noInput;
    std::vector<std::string> extra;
  };
  for (const Case& c : {Case{"no terminal", false, "", {}}, Case{"json", true, "", {"--json"}},
                        Case{"CORVANE_NO_INPUT", true, "1", {}}}) {
    SCOPED_TRACE(c.name);
    // A "y" answer is waiting on stdin in every case, to show that the refusal does not depend on
    // input being available.
    fresh("y\n");
    fake->app.StdinIsTerminal = [&] { return c.terminal; };
    fake->env["CORVANE_NO_INPUT"] = c.noInput;
    std::vector<std::string> args{"pin-signing-key"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // Each of the three ways of having no confirmation (no terminal, --json, CORVANE_NO_INPUT=1)
    // exits 2 before the vault is contacted.
    EXPECT_EQ(run(args), 2);
    EXPECT_THAT(err(), HasSubstr("pin-signing-key: no terminal to confirm on (or --json or "
                                 "CORVANE_NO_INPUT is set) — pass --fingerprint "));
    EXPECT_THAT(err(), HasSubstr("the Signing Key fingerprint your human reads in the web UI under "
                                 "Settings → Security → Tenant Key"));
  }
  EXPECT_TRUE(vault->requests().empty());
}

TEST_F(PinSigningKeyTest, UsageErrors) {
  // Each usage error exits 2 with a single "error: pin-signing-key:" line.
  EXPECT_EQ(run({"pin-signing-key", "extra"}), 2);
  EXPECT_EQ(err(), "error: pin-signing-key: unexpected argument \"extra\"\n");
  fresh();
  EXPECT_EQ(run({"pin-signing-key", "--timeout", "-3"}), 2);
  EXPECT_EQ(err(), "error: pin-signing-key: --timeout must be a positive number of seconds\n");
  fresh();
  // With CORVANE_TOKEN set, the command refuses even before the fingerprint "X" is checked.
  fake->env["CORVANE_TOKEN"] = "cvat_ci";
  EXPECT_EQ(run({"pin-signing-key", "--fingerprint", "X"}), 2);
  EXPECT_EQ(err(),
            "error: pin-signing-key: CORVANE_TOKEN is set — this command pins for the "
            "stored enrollment, so unset it first\n");
}

TEST_F(PinSigningKeyTest, AGivenFingerprintPinsOnlyOnAMatch) {
  // The pin is cleared first, so any pin file that appears afterwards can only come from this
  // test's runs.
  ASSERT_TRUE(store().ClearSigningPin());
  const std::string served = signingFingerprint(*vault);

  // Another key's fingerprint: refused, and the served one is never shown.
  auto other = e2ee::GenerateKeyPair();
  // The fingerprint of a freshly generated key pair, which cannot match the key the vault serves.
  const std::string wrong = *e2ee::Fingerprint(other->publicKey);
  for (bool json : {false, true}) {
    fresh();
    std::vector<std::string> args{"pin-signing-key", "--fingerprint", wrong};
    if (json) args.push_back("--json");
    EXPECT_EQ(run(args), 1);
    EXPECT_THAT(err(), HasSubstr("the signing key the server names does not have the fingerprint "
                                 "given — nothing was pinned"));
    if (json) {
      EXPECT_THAT(err(), HasSubstr(R"("error":"signing_key_mismatch")"));
    }
    // On a mismatch, the served fingerprint never appears in either stream, in text mode or in
    // JSON mode.
    EXPECT_THAT(out() + err(), Not(HasSubstr(served)));
    EXPECT_FALSE(exists("signing-key"));
  }

  fresh();
  // The lowercase, space-separated form matches the served fingerprint, and the vault in this
  // setup serves tenant key version 3.
  ASSERT_EQ(run({"pin-signing-key", "--fingerprint", retyped(served)}), 0) << err();
  EXPECT_EQ(out(), "signing key pinned: " + served + " (tenant key version 3)\n");
  EXPECT_EQ(pin().KeyVersion, 3);
  EXPECT_EQ(pin().TenantID, vault->tenantID());
}

TEST_F(PinSigningKeyTest, AlreadyPinnedKeyIsConfirmedWithoutRewritingTheFile) {
  struct stat before {};
  // The inode and modification time are recorded before the run, to prove afterwards that the pin
  // file was left untouched.
  ASSERT_EQ(::stat(path("signing-key").c_str(), &before), 0);
  // The mixed-case "YeS" counts as a yes.
  fresh("YeS\n");
  ASSERT_EQ(run({"pin-signing-key"}), 0) << err();
  const std::string served = signingFingerprint(*vault);
  EXPECT_EQ(out(), "signing key already pinned: " + served + " (tenant key version 3)\n");
  EXPECT_THAT(err(), HasSubstr("The server names this as the tenant's signing key (tenant key "
                               "version 3):\n\n  " +
                               served + "\n\n"));
  // The prompt is the last thing written to err, so it ends with "[y/N] ".
  EXPECT_THAT(err(), ::testing::EndsWith("[y/N] "));
  struct stat after {};
  ASSERT_EQ(::stat(path("signing-key").c_str(), &after), 0);
  // The same inode and the same nanosecond mtime show that the file was neither replaced nor
  // rewritten.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  fresh();
  // For a key that is already pinned, the JSON output gives a "previous" equal to the current key.
  ASSERT_EQ(run({"pin-signing-key", "--json", "--fingerprint", served}), 0) << err();
  EXPECT_EQ(out(), R"({"pinned":true,"previous":{"signing_key_fingerprint":")" + served +
                       R"(","tenant_key_version":3},"signing_key_fingerprint":")" + served +
                       R"(","tenant_key_version":3})"
                       "\n");
}

TEST_F(PinSigningKeyTest, RefusalsComeBeforeTheQuestion) {
  auto other = e2ee::GenerateKeyPair();
  struct Case {
    std::int64_t pinnedVersion;
    std::string message;
  };
  // One case has a pin on a newer version (4) than the version served (3); the other has a pin on
  // version 3 with a different key. Both must be refused.
  for (const Case& c :
       {Case{4,
             "the server names the signing key of tenant key version 3 as active, but this "
             "machine has version 4 pinned — a pin never moves back to an older key; nothing "
             "was changed"},
        Case{3,
             "the server names a different signing key for tenant key version 3 than the one "
             "pinned here — a version's signing key never changes; nothing was changed"}}) {
    SCOPED_TRACE(c.pinnedVersion);
    pinAt(c.pinnedVersion, other->publicKey);
    // The pin file's bytes are captured here, so the check at the end can prove that neither run
    // changed it.
    const std::string pinFile = [&] {
      std::ifstream f(path("signing-key"));
      return std::string(std::istreambuf_iterator<char>(f), {});
    }();
    fresh("y\n");
    // In JSON mode the refusal exits 1 with the code signing_pin_refused and a hint that tells the
    // agent never to retry.
    EXPECT_EQ(run({"pin-signing-key", "--json", "--fingerprint", signingFingerprint(*vault)}), 1);
    auto doc = nlohmann::json::parse(err());
    EXPECT_EQ(doc["error"], "signing_pin_refused");
    EXPECT_EQ(doc["message"], c.message);
    EXPECT_THAT(doc["hint"].get<std::string>(),
                ::testing::StartsWith("never retry: tell the human"));
    fresh("y\n");
    // In text mode the refusal also exits 1, and it comes before any [y/N] prompt is shown.
    EXPECT_EQ(run({"pin-signing-key"}), 1);
    EXPECT_THAT(err(), Not(HasSubstr("[y/N]")));
    std::ifstream f(path("signing-key"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), pinFile);
  }
}

TEST_F(PinSigningKeyTest, AConfirmedNewerKeyReplacesAnOlderPinWithoutALinkCheck) {
  // Version 4 comes with a link no earlier key made: only a human vouches.
  ASSERT_TRUE(vault->rotateTenantKey({.validLink = false, .resign = false, .activate = true}));
  ASSERT_TRUE(vault->rotateTenantKey({.validLink = false, .resign = false, .activate = true}));
  const std::string old = *e2ee::Fingerprint(pin().PublicKey);
  const std::string served = signingFingerprint(*vault);
  ASSERT_EQ(run({"pin-signing-key", "--json", "--fingerprint", served}), 0) << err();
  // "previous" reports the old pin at version 3, and the new pin is at version 5.
  EXPECT_EQ(out(), R"({"pinned":true,"previous":{"signing_key_fingerprint":")" + old +
                       R"(","tenant_key_version":3},"signing_key_fingerprint":")" + served +
                       R"(","tenant_key_version":5})"
                       "\n");
  EXPECT_EQ(pin().KeyVersion, 5);
  EXPECT_TRUE(e2ee::equalBytes(pin().PublicKey, vault->signingPublicKey(5)));
}

TEST_F(PinSigningKeyTest, APinForAnotherTenantIsReplacedAfterConfirmation) {
  // A pin is placed for a different tenant, at version 9, with the vault's own version 3 key.
  ASSERT_TRUE(
      store().PinSigningKey("tnt_cccccccccccccccccccccccccccccccc", 9, vault->signingPublicKey(3)));
  fresh();
  ASSERT_EQ(run({"pin-signing-key", "--json", "--fingerprint", signingFingerprint(*vault)}), 0)
      << err();
  // The other tenant's id is warned about on err, and the JSON "previous" is null because the old
  // pin is not this tenant's.
  EXPECT_EQ(err(),
            "warning: the signing key pinned here belongs to another tenant "
            "(tnt_cccccccccccccccccccccccccccccccc) — it is replaced if you confirm\n");
  EXPECT_TRUE(nlohmann::json::parse(out())["previous"].is_null());
  EXPECT_EQ(pin().TenantID, vault->tenantID());
  EXPECT_EQ(pin().KeyVersion, 3);
}

TEST_F(PinSigningKeyTest, OnlyYOrYesConfirms) {
  ASSERT_TRUE(store().ClearSigningPin());
  struct Case {
    std::string input;
    bool pinned;
  };
  // Accepted: "YES", a y padded with spaces and a tab, and "Y" with no newline. Rejected: "yeah",
  // an empty line, no input at all, a first line of "n" (the later "y" is ignored) and 100 y's.
  for (const Case& c : {Case{"YES\n", true}, Case{"  y\t\n", true}, Case{"Y", true},
                        Case{"yeah\n", false}, Case{"\n", false}, Case{"", false},
                        Case{"n\ny\n", false}, Case{std::string(100, 'y') + "\n", false}}) {
    SCOPED_TRACE(c.input);
    // The pin is cleared before each case, so exists() shows only what this case's run wrote.
    ASSERT_TRUE(store().ClearSigningPin());
    fresh(c.input);
    EXPECT_EQ(run({"pin-signing-key"}), c.pinned ? 0 : 1);
    EXPECT_EQ(exists("signing-key"), c.pinned);
    if (!c.pinned) {
      EXPECT_THAT(err(), HasSubstr("error: not confirmed — nothing was pinned\n"));
    }
  }
}

TEST(ConfirmSigningKey, ReadsAtMost64Bytes) {
  FakeApp fake;
  // A served key at version 3 with the fingerprint text "AAAA".
  const ServedSigningKey key{3, {}, "AAAA"};
  // The answer is cut at 64 bytes: the rest of the line is never read.
  fake.in.str("y" + std::string(63, ' ') + "no\n");
  EXPECT_TRUE(confirmSigningKey(fake.app, key));
  // The stream stopped at byte 64: "y" plus 63 spaces is read and trimmed to "y", and "no" is
  // never reached.
  EXPECT_EQ(fake.in.tellg(), 64);
}

TEST(CanPrompt, NeedsATerminalOnStdinAndNoOptOut) {
  FakeApp fake;
  EXPECT_FALSE(canPrompt(fake.app));  // no terminal test
  fake.app.StdinIsTerminal = [] { return true; };
  EXPECT_TRUE(canPrompt(fake.app));
  // Even the value "0" opts out: any non-empty CORVANE_NO_INPUT stops prompting.
  fake.env["CORVANE_NO_INPUT"] = "0";
  EXPECT_FALSE(canPrompt(fake.app));
  fake.env["CORVANE_NO_INPUT"] = "";
  // A null Stdin also rules out prompting, even when the terminal check would pass.
  fake.app.Stdin = nullptr;
  EXPECT_FALSE(canPrompt(fake.app));
  fake.app.Stdin = &fake.in;
  fake.app.StdinIsTerminal = [] { return false; };
  EXPECT_FALSE(canPrompt(fake.app));
}

}  // namespace
}  // namespace corv::cli::testing

namespace corv::cli::testing {
namespace {

// Runs against a ScriptedAPI instead of a vault. SetUp stores a token, pins the server origin and
// a tenant id, and points CORVANE_SERVER at the scripted base URL.
struct ScriptedPinTest : EnrollmentTest {
  ScriptedAPI api;
  void SetUp() override {
    const auto s = store();
    ASSERT_TRUE(s.Save(base::SecretString("cvat_scripted"), 0));
    ASSERT_TRUE(s.PinServer(*apiOrigin(api.baseURL())));
    ASSERT_TRUE(s.PinTenant("tnt_bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"));
    fake->env["CORVANE_SERVER"] = api.baseURL();
  }
};

TEST_F(ScriptedPinTest, NothingPublishedOrUnusableAnswers) {
  struct Case {
    ScriptedAPI::Reply reply;
    int code;
    std::string error;
  };
  // Only one key is listed, and it is inactive; the server has published no active signing key.
  const std::string inactive =
      R"({"signing_keys":[{"active":false,"key_version":1,"signing_public_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","tenant_public_key":""}]})";
  // Two keys that are both marked active.
  const std::string twoActive =
      R"({"signing_keys":[{"active":true,"key_version":1,"signing_public_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},{"active":true,"key_version":2,"signing_public_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}]})";
  for (
      const Case& c :
      {Case{
           {200, inactive},
           1,
           R"({"error":"signing_key_unpublished","hint":"the owner signs in to corvane in a browser with their password once, which publishes the key and signs the existing secret versions; then run corv pin-signing-key again","message":"this tenant has not published a signing key yet — nothing was pinned"})"},
       Case{
           {200, twoActive},
           1,
           R"({"error":"error","message":"the server named more than one active tenant signing key"})"},
       Case{ScriptedAPI::problem(401, "not_authenticated"), 4, ""},
       Case{ScriptedAPI::problem(403, "agent_revoked"), 5, ""}}) {
    SCOPED_TRACE(c.error);
    // Each case scripts the single reply to the signing-keys endpoint.
    api.script("/vault/signing-keys", {c.reply});
    reset();
    // CORVANE_SERVER is set again after reset(), so the run still reaches the scripted API.
    fake->env["CORVANE_SERVER"] = api.baseURL();
    EXPECT_EQ(
        run({"pin-signing-key", "--json", "--fingerprint", "F67H-EL7H-N5CQ-R706-50NB-056R-6V"}),
        c.code);
    // The problem-code cases (401 exits 4, agent_revoked exits 5) check only the exit code, not
    // the error text.
    if (!c.error.empty()) {
      EXPECT_EQ(err(), c.error + "\n");
    }
    EXPECT_FALSE(exists("signing-key"));
  }
}

TEST_F(ScriptedPinTest, ATenantPinIsNeeded) {
  // Removing the tenant file must stop the command before any request to the signing-keys
  // endpoint.
  stdfs::remove(path("tenant"));
  EXPECT_EQ(run({"pin-signing-key", "--fingerprint", "X"}), 1);
  EXPECT_EQ(err(),
            "error: no tenant id pinned in the config dir — run `corv whoami` once to "
            "record it, then retry\n");
  EXPECT_EQ(api.count("/vault/signing-keys"), 0);
}

}  // namespace
}  // namespace corv::cli::testing
