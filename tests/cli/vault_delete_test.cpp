// corv secret|auth-method|identity|target delete through Run against the
// test vault: what each sends (once, with the approval id only when there is
// one), what it prints, which acknowledgements it trusts, and which approved
// intents it accepts as the delete it was asked for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "cli/shell/command_flags.h"
#include "cli/write/plan.h"
#include "e2ee/primitives.h"
#include "enrollment_fixture.h"

namespace corv::cli::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// "shop": alice (a password+totp Method holding both, an api-key Method),
// bob and dave (a password Method each), erin (an ssh-key pair); "depot":
// ops (an api-key Method). The enrollment gets a Write Grant on each whole
// Target.
nlohmann::json deleteFixture() {
  // SetUp finds every id by the identity names and secret types given here. Renaming alice, bob,
  // dave or erin, or changing a Method or Secret type, breaks that lookup.
  return nlohmann::json::parse(R"({
    "tenant": {"display_name": "Acme Ops", "key_versions": 2, "approval_timeout_minutes": 10},
    "enrollment_grants": [{"target": "shop", "access": "write"},
                          {"target": "depot", "access": "write"}],
    "targets": [
      {"name": "shop", "matchers": ["shop.example.com"],
       "identities": [
         {"name": "alice", "auth_methods": [
           {"type": "password+totp", "env_name": "SHOP",
            "secrets": [{"type": "password", "value": "alice-pass"},
                        {"type": "totp", "seed_base32": "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"}]},
           {"type": "api-key", "env_name": "SHOP_KEY",
            "secrets": [{"type": "api-key", "value": "sk-alice"}]}]},
         {"name": "bob", "auth_methods": [
           {"type": "password", "env_name": "SHOP_BOB",
            "secrets": [{"type": "password", "value": "bob-pass"}]}]},
         {"name": "dave", "auth_methods": [
           {"type": "password", "env_name": "SHOP_DAVE",
            "secrets": [{"type": "password", "value": "dave-pass"}]}]},
         {"name": "erin", "auth_methods": [
           {"type": "ssh-key", "env_name": "SHOP_ERIN",
            "secrets": [{"type": "ssh-key", "value": "not a key"},
                        {"type": "passphrase", "value": ""}]}]}]},
      {"name": "depot", "matchers": ["depot.example.com"],
       "identities": [
         {"name": "ops", "auth_methods": [
           {"type": "api-key", "env_name": "DEPOT",
            "secrets": [{"type": "api-key", "value": "sk-depot"}]}]}]}]})");
}

// The clock starts at 2023-11-14T22:13:20Z and only sleeps move it; the
// vault keeps a deleted row for 30 days.
constexpr const char* kDeletedAt = "2023-11-14T22:13:20Z";
// Thirty days after kDeletedAt. The vault echoes both when no fault replaces its answer, so a test
// that sleeps before deleting would no longer see these values.
constexpr const char* kUntil = "2023-12-14T22:13:20Z";
// Expected stderr, byte for byte, in text mode when a 200 acknowledgement does not fit the DELETE
// that was sent.
constexpr const char* kMalformed =
    "error: malformed delete acknowledgement; outcome is uncertain, do not retry automatically\n";
// Text-mode stderr when --approval names an approval for another delete. It is the
// matchDeleteIntent error message with the error prefix and a newline added.
constexpr const char* kDeleteMismatch =
    "error: Write Approval delete intent does not match this invocation; nothing was deleted\n";

// First stderr line after any successful delete in text mode. until is the deadline as printed,
// which is cut to whole seconds when the service sends fractions.
std::string restoreSentence(const std::string& until) {
  return "Deleted. Your human can restore it in the web vault until " + until +
         " (30 days); corv cannot restore.\n";
}
// Second stderr line, printed only for identity and target deletes. n is grants_revoked from the
// acknowledgement, so 0 still prints.
std::string revokedSentence(int n) {
  return std::to_string(n) +
         " of your Grants on it were revoked. A restore does not bring them back; ask again with "
         "corv request-grant.\n";
}

// Runs on the enrolled test vault. Each test resolves the ids of deleteFixture's objects, then
// runs corv, supervises writes and reads back what the vault logged.
struct DeleteTest : VaultEnrollTest {
  std::string shop, depot;                                     // Target ids
  std::string bob, dave;                                       // Identity ids
  std::string aliceLogin, aliceKey;                            // Auth Method ids
  // SetUp fills these from vault->describe(). bobPassword is the only Secret of bob's Method, and
  // erinKey is the ssh-key half of erin's pair.
  std::string alicePassword, aliceTotp, bobPassword, erinKey;  // Secret ids

  // Fixes TZ before enrolling, walks describe() to fill every id, and asserts that each one was
  // found before any test body runs.
  void SetUp() override {
    // setenv and then tzset, so the C library reads UTC and not the zone it already cached.
    // Printed times then do not depend on the host.
    setenv("TZ", "UTC", 1);
    tzset();
    startEnrolledVault(deleteFixture());
    // startEnrolledVault can fail with a fatal assertion inside a helper. Returning here keeps
    // SetUp from calling describe on a vault that never started.
    if (HasFatalFailure()) return;
    const nlohmann::json state = vault->describe();
    for (const auto& t : state["targets"]) {
      (t["name"] == "shop" ? shop : depot) = t["id"];
      for (const auto& i : t["identities"]) {
        if (i["name"] == "bob") bob = i["id"];
        if (i["name"] == "dave") dave = i["id"];
        for (const auto& m : i["auth_methods"]) {
          // alice has one api-key Method and one other Method. The ternary assigns the non-api-key
          // one to aliceLogin.
          if (i["name"] == "alice") (m["type"] == "api-key" ? aliceKey : aliceLogin) = m["id"];
          for (const auto& s : m["secrets"]) {
            if (i["name"] == "alice" && s["type"] == "password") alicePassword = s["id"];
            // Only alice holds a totp Secret and only erin an ssh-key, so these two checks need no
            // identity test.
            if (s["type"] == "totp") aliceTotp = s["id"];
            // bob's Method holds a single Secret, so whichever Secret is seen for bob is his
            // password.
            if (i["name"] == "bob") bobPassword = s["id"];
            if (s["type"] == "ssh-key") erinKey = s["id"];
          }
        }
      }
    }
    // One combined check means a missed lookup fails here, not later with confusing errors from
    // cases that run with empty ids.
    ASSERT_FALSE(shop.empty() || depot.empty() || bob.empty() || dave.empty() ||
                 aliceLogin.empty() || aliceKey.empty() || alicePassword.empty() ||
                 aliceTotp.empty() || bobPassword.empty() || erinKey.empty());
    // Drops the enrollment and describe traffic, so each test's filed() and deletes() counts start
    // at zero.
    vault->clearRequests();
  }

  // One process: fresh streams; the clock goes on.
  int corv(std::vector<std::string> args) {
    // reset gives fresh output streams, but the fake clock is left alone. Sleeps therefore add up
    // across every invocation within one test.
    reset();
    pointAtVault();
    // Returns run's exit code. Afterwards out() and err() hold only this invocation's output.
    return run(std::move(args));
  }

  // Every Write Grant of this Agent needs a Write Approval per write.
  void supervise() {
    // The pinned agent is dereferenced without a check, so supervise only works after SetUp has
    // enrolled.
    const std::string self = *store().PinnedAgent();
    const nlohmann::json state = vault->describe();
    for (const auto& g : state["grants"]) {
      // Read Grants are skipped. Every Grant of this Agent whose access is anything but read
      // becomes supervised.
      if (g["agent_id"] == self && g["access"] != "read") {
        // Each flip is asserted, so a Grant the vault will not supervise fails the test here.
        ASSERT_TRUE(vault->setWriteSupervised(g["id"], true));
      }
    }
  }

  // Maps a CLI kind to its REST collection, and any other kind falls to targets. For example,
  // pathOf("auth-method", aliceKey) gives /api/auth-methods/ followed by aliceKey.
  static std::string pathOf(const std::string& kind, const std::string& id) {
    const std::string collection = kind == "secret"        ? "secrets"
                                   : kind == "auth-method" ? "auth-methods"
                                   : kind == "identity"    ? "identities"
                                                           : "targets";
    return "/api/" + collection + "/" + id;
  }
  // Returns every logged request to that object's path since the last clearRequests, whatever its
  // method. The tests check method, query and body themselves.
  std::vector<testvault::LoggedRequest> deletes(const std::string& kind,
                                                const std::string& id) const {
    return vault->requestsTo(pathOf(kind, id));
  }
  // Counts requests to the Write Approval endpoint. An invocation that asks for an approval adds
  // one, and resuming with --approval adds none.
  std::size_t filed() const { return vault->requestsTo("/api/write-approvals").size(); }
  // Records a non-fatal failure unless exactly one approval is in that state. It returns an empty
  // id instead of reading past the end when there are none.
  std::string onlyApproval(const std::string& state) const {
    const auto ids = vault->writeApprovalIDs(state);
    EXPECT_EQ(ids.size(), 1u) << state;
    return ids.empty() ? "" : ids[0];
  }
};

// Unsupervised deletes of all four kinds, switching between text and JSON output, run in sequence
// against one vault.
TEST_F(DeleteTest, EachKindDeletesOnceAndReports) {
  struct Case {
    std::string kind;
    std::string id;
    bool json;
    std::string out;
    std::string err;
  };
  // Order matters. The final state checks assume totp, alice's api-key Method, dave and depot are
  // all gone by the end.
  const std::vector<Case> cases = {
      {"secret", aliceTotp, false,
       "secret_id\t" + aliceTotp + "\nrestorable_until\t" + kUntil + "\n", restoreSentence(kUntil)},
      {"auth-method", aliceKey, true,
       R"({"auth_method_id":")" + aliceKey + R"(","deleted_at":")" + kDeletedAt +
           R"(","restorable_until":")" + kUntil + R"(","restore":"human"})" + "\n",
       ""},
      // The Agent's Grant is on the whole Target, so none on dave goes.
      {"identity", dave, false,
       "identity_id\t" + dave + "\nrestorable_until\t" + kUntil + "\ngrants_revoked\t0\n",
       restoreSentence(kUntil) + revokedSentence(0)},
      {"target", depot, true,
       R"({"deleted_at":")" + std::string(kDeletedAt) +
           R"(","grants_restored_on_restore":false,"grants_revoked":1,"restorable_until":")" +
           kUntil + R"(","restore":"human","target_id":")" + depot + R"("})" + "\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    std::vector<std::string> args{c.kind, "delete", c.id};
    if (c.json) args.push_back("--json");
    // The ASSERT stops the loop at the first kind that fails and prints its stderr. Later checks
    // would otherwise read stale output.
    ASSERT_EQ(corv(args), 0) << err();
    EXPECT_EQ(out(), c.out);
    EXPECT_EQ(err(), c.err);
    // A free write: asked for, answered "not_required", no id in the query.
    EXPECT_EQ(filed(), 1u);
    // Exactly one request reached the object's path: a successful delete is sent once and never
    // repeated.
    const auto sent = deletes(c.kind, c.id);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "DELETE");
    EXPECT_EQ(sent[0].query, "");
    EXPECT_EQ(sent[0].body, "");
    // The deletions list grows in order, so back() is the delete this case just made.
    EXPECT_EQ(vault->describe()["deletions"].back()["id"], c.id);
    // Clearing here means the next case's filed() and deletes() count only its own requests.
    vault->clearRequests();
  }
  // What went is gone, with its Secrets; the rest stays.
  const nlohmann::json state = vault->describe();
  // Only shop remains after depot is deleted.
  ASSERT_EQ(state["targets"].size(), 1u);
  // alice, bob and erin remain; dave was deleted.
  EXPECT_EQ(state["targets"][0]["identities"].size(), 3u);
  // This assumes describe lists alice first. Her api-key Method went, leaving the password+totp
  // one.
  EXPECT_EQ(state["targets"][0]["identities"][0]["auth_methods"].size(), 1u);
  // That Method lost its totp Secret and keeps only the password.
  EXPECT_EQ(state["targets"][0]["identities"][0]["auth_methods"][0]["secrets"].size(), 1u);
}

// Every write Grant is supervised and the vault auto-approves. Each kind's delete files an
// approval, polls until it is approved, and spends it.
TEST_F(DeleteTest, SupervisedDeleteWaitsForItsOwnApproval) {
  supervise();
  vault->setWriteApprovalAutoDecision("approve", 1);
  struct Case {
    std::string kind;
    std::string id;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"secret", aliceTotp, "secret_id"},
      {"auth-method", aliceKey, "auth_method_id"},
      {"identity", dave, "identity_id"},
      {"target", depot, "target_id"},
  };
  // An index loop, because the number of consumed approvals must equal the number of deletes done
  // so far.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.kind);
    ASSERT_EQ(corv({c.kind, "delete", c.id}), 0) << err();
    EXPECT_THAT(out(), StartsWith(c.key + "\t" + c.id + "\nrestorable_until\t"));
    EXPECT_THAT(err(), HasSubstr("Deleted. Your human can restore it"));
    EXPECT_EQ(fake->slept.size(), 1u);  // one poll until the owner approved
    // Each delete spent an approval of its own.
    const auto consumed = vault->writeApprovalIDs("consumed");
    // Approval state survives clearRequests, so consumed approvals accumulate and grow by one per
    // delete.
    ASSERT_EQ(consumed.size(), i + 1);
    // None is left merely approved: the one the owner granted was spent by the DELETE.
    EXPECT_TRUE(vault->writeApprovalIDs("approved").empty());
    const auto sent = deletes(c.kind, c.id);
    ASSERT_EQ(sent.size(), 1u);
    // Relies on the newest consumed approval coming last. Its id must be the one sent in the
    // DELETE query.
    EXPECT_EQ(sent[0].query, "approval_id=" + consumed.back());
    // The approved intent's act is the act deleteKind gives for this CLI kind, so a secret
    // approval names a secret delete.
    EXPECT_EQ(vault->writeApprovalIntent(consumed.back())["act"], deleteKind(c.kind)->act);
    vault->clearRequests();
  }
}

// --no-wait files an approval and prints its id without deleting. A later process resumes with
// --approval once the owner has approved.
TEST_F(DeleteTest, NoWaitThenApprovalResumesInAFreshProcess) {
  supervise();
  ASSERT_EQ(corv({"secret", "delete", aliceTotp, "--no-wait"}), 0) << err();
  const std::string wap = onlyApproval("pending");
  // Only the approval id and a newline go to stdout, so a script can capture it directly.
  EXPECT_EQ(out(), wap + "\n");
  // Nothing reaches the Secret's path while the approval is pending.
  EXPECT_TRUE(deletes("secret", aliceTotp).empty());

  ASSERT_TRUE(vault->decideWriteApproval(wap, "approve"));
  ASSERT_EQ(corv({"secret", "delete", aliceTotp, "--approval", wap}), 0) << err();
  EXPECT_EQ(out(), "secret_id\t" + aliceTotp + "\nrestorable_until\t" + kUntil + "\n");
  EXPECT_EQ(filed(), 1u);  // resumed, not asked again
  const auto sent = deletes("secret", aliceTotp);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, "approval_id=" + wap);
  // Resuming spent the approval.
  EXPECT_EQ(vault->writeApprovalState(wap), "consumed");

  // A spent approval is not spent again.
  EXPECT_EQ(corv({"secret", "delete", aliceTotp, "--approval", wap}), 7);
  // The refused rerun, which exits 7, sent no second DELETE.
  EXPECT_EQ(deletes("secret", aliceTotp).size(), 1u);
}

// An approved delete of aliceTotp, offered for other objects, is refused before any request is
// sent. It stays approved for its own delete.
TEST_F(DeleteTest, ApprovalOfAnotherDeleteIsNotSpent) {
  supervise();
  ASSERT_EQ(corv({"secret", "delete", aliceTotp, "--no-wait"}), 0) << err();
  const std::string wap = onlyApproval("pending");
  ASSERT_TRUE(vault->decideWriteApproval(wap, "approve"));
  // Another Secret in the same Method, and the Method that holds aliceTotp: objects close to the
  // approved one still must not match.
  const std::vector<std::vector<std::string>> others = {
      {"secret", "delete", alicePassword, "--approval", wap},
      {"auth-method", "delete", aliceLogin, "--approval", wap},
  };
  for (const auto& args : others) {
    SCOPED_TRACE(args[0]);
    // A mismatch exits 1 with the mismatch message and prints nothing to stdout.
    EXPECT_EQ(corv(args), 1);
    EXPECT_EQ(err(), kDeleteMismatch);
    EXPECT_EQ(out(), "");
    EXPECT_TRUE(deletes(args[0], args[2]).empty());
  }
  // The approval is still approved, not consumed, so a mismatch spends nothing.
  EXPECT_EQ(vault->writeApprovalState(wap), "approved");
}

// Builds a WriteIntent with only act set. Callers add the one id that names the object being
// deleted.
api::WriteIntent deleteOf(const char* act) {
  api::WriteIntent w;
  w.act = act;
  return w;
}

// Calls matchDeleteIntent directly. expected holds the act and one id, as an invocation knows
// them; approved is the service echo, possibly edited. A match returns approved unchanged.
TEST(MatchDeleteIntent, AcceptsOnlyTheSameObjectWithWellFormedNames) {
  // Well-formed ids are a prefix, an underscore and 32 lowercase characters. Cases below break
  // this with uppercase or short ids.
  const std::string tgt = "tgt_" + std::string(32, 't');
  const std::string idn = "idn_" + std::string(32, 'i');
  const std::string am = "am_" + std::string(32, 'm');
  const std::string sec = "sec_" + std::string(32, 's');
  // What the service echoes for each act.
  api::WriteIntent targetEcho = deleteOf(api::write_act::kTargetDelete);
  targetEcho.targetId = tgt;
  targetEcho.targetName = "shop";
  // Each echo copies the one before it, so a secret delete echo also names its Method, Identity
  // and Target with their names and types.
  api::WriteIntent identityEcho = targetEcho;
  identityEcho.act = api::write_act::kIdentityDelete;
  identityEcho.identityId = idn;
  identityEcho.identityName = "alice";
  api::WriteIntent methodEcho = identityEcho;
  methodEcho.act = api::write_act::kAuthMethodDelete;
  methodEcho.authMethodId = am;
  methodEcho.authMethodType = "password+totp";
  api::WriteIntent secretEcho = methodEcho;
  secretEcho.act = api::write_act::kSecretDelete;
  secretEcho.secretId = sec;
  secretEcho.secretType = "totp";

  // Keeps only the act and the id of the deleted object from the echo. For secretEcho that is the
  // act and secretId; for targetEcho the act and targetId.
  auto expectedOf = [](const api::WriteIntent& echo) {
    api::WriteIntent w = deleteOf(echo.act.c_str());
    if (echo.act == api::write_act::kTargetDelete) w.targetId = echo.targetId;
    if (echo.act == api::write_act::kIdentityDelete) w.identityId = echo.identityId;
    if (echo.act == api::write_act::kAuthMethodDelete) w.authMethodId = echo.authMethodId;
    if (echo.act == api::write_act::kSecretDelete) w.secretId = echo.secretId;
    return w;
  };
  using Edit = std::function<void(api::WriteIntent&)>;
  struct Case {
    const char* name;
    // A reference to one of the four echo locals declared above, which outlive the cases vector.
    const api::WriteIntent& echo;
    Edit edit;
    bool matches;
  };
  const std::string emoji = "\xF0\x9F\x94\x91";  // U+1F511: two UTF-16 code units
  // 100 keys make 200 UTF-16 units and are accepted. 101 keys make 202 and are refused, so the
  // name limit lies between the two.
  std::string hundredKeys, hundredAndOneKeys;
  for (int i = 0; i < 100; ++i) hundredKeys += emoji;
  hundredAndOneKeys = hundredKeys + emoji;
  // The Secret type must fit the Method type. password+totp takes totp or password but not
  // passphrase; pgp-key takes passphrase, ssh-key takes ssh-key, api-key refuses password.
  const std::vector<Case> cases = {
      {"target as echoed", targetEcho, {}, true},
      {"identity as echoed", identityEcho, {}, true},
      {"method as echoed", methodEcho, {}, true},
      {"password+totp secret of type totp", secretEcho, {}, true},
      {"password+totp secret of type passphrase", secretEcho,
       [](auto& w) { w.secretType = "passphrase"; }, false},
      {"password+totp secret of type password", secretEcho,
       [](auto& w) { w.secretType = "password"; }, true},
      {"pgp-key passphrase", secretEcho,
       [](auto& w) {
         // A passphrase under a pgp-key Method is a valid pair, so this edit still matches.
         w.authMethodType = "pgp-key";
         w.secretType = "passphrase";
       },
       true},
      {"ssh-key key", secretEcho,
       [](auto& w) {
         w.authMethodType = "ssh-key";
         w.secretType = "ssh-key";
       },
       true},
      {"api-key holding a password", secretEcho,
       [](auto& w) {
         // The ids are unchanged, yet the mismatched type pair alone refuses the match.
         w.authMethodType = "api-key";
         w.secretType = "password";
       },
       false},
      {"unknown method type", methodEcho, [](auto& w) { w.authMethodType = "totp"; }, false},
      {"another act", secretEcho, [](auto& w) { w.act = api::write_act::kAuthMethodDelete; },
       false},
      {"another secret", secretEcho, [&](auto& w) { w.secretId = "sec_" + std::string(32, 'z'); },
       false},
      {"another method", methodEcho,
       [&](auto& w) { w.authMethodId = "am_" + std::string(32, 'z'); }, false},
      {"another identity", identityEcho,
       [&](auto& w) { w.identityId = "idn_" + std::string(32, 'z'); }, false},
      {"another target", targetEcho, [&](auto& w) { w.targetId = "tgt_" + std::string(32, 'z'); },
       false},
      {"target id not canonical", identityEcho,
       [&](auto& w) { w.targetId = "tgt_" + std::string(32, 'T'); }, false},
      {"no target name", secretEcho, [](auto& w) { w.targetName.clear(); }, false},
      {"target name not normalised", targetEcho, [](auto& w) { w.targetName = " shop"; }, false},
      {"target name of 200 UTF-16 units", targetEcho, [&](auto& w) { w.targetName = hundredKeys; },
       true},
      {"target name of 202 UTF-16 units", targetEcho,
       [&](auto& w) { w.targetName = hundredAndOneKeys; }, false},
      {"identity name with a control character", identityEcho,
       [](auto& w) { w.identityName = "ali\tce"; }, false},
      {"secret delete without identity", secretEcho, [](auto& w) { w.identityId.clear(); }, false},
      {"method id not canonical", secretEcho, [](auto& w) { w.authMethodId = "am_x"; }, false},
      {"target delete naming an identity", targetEcho, [&](auto& w) { w.identityId = idn; }, false},
      {"target delete naming a method", targetEcho, [&](auto& w) { w.authMethodId = am; }, false},
      {"identity delete naming a secret type", identityEcho,
       [](auto& w) { w.secretType = "password"; }, false},
      {"method delete naming a secret", methodEcho, [&](auto& w) { w.secretId = sec; }, false},
      {"a secret part", secretEcho,
       [&](auto& w) {
         // Fields a delete never carries each make the echo refuse, even with every id right:
         // secret or passphrase parts, an approval fence, an expiry, a new name, matchers or a
         // plan hash.
         w.secret = {sec, "totp", 2, false};
       },
       false},
      {"a passphrase part", methodEcho,
       [&](auto& w) {
         w.passphrase = api::WriteIntentPart{sec, "passphrase", 1, false};
       },
       false},
      {"an approval fence", secretEcho, [](auto& w) { w.approvalRequired = false; }, false},
      {"an expiry", secretEcho, [](auto& w) { w.expiresAt = api::RawJSON::of(nullptr); }, false},
      {"a new name", identityEcho, [](auto& w) { w.name = "bob"; }, false},
      {"matchers", targetEcho, [](auto& w) { w.matchers = {"x.example.com"}; }, false},
      {"a plan hash", targetEcho, [](auto& w) { w.planSha256 = std::string(64, 'a'); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copy first, then edit. c.echo stays untouched, so expectedOf still sees the original ids.
    api::WriteIntent approved = c.echo;
    if (c.edit) c.edit(approved);
    // expected comes from the unedited echo, so only the edit can cause a mismatch.
    auto got = matchDeleteIntent(expectedOf(c.echo), approved);
    EXPECT_EQ(got.has_value(), c.matches);
    if (got) {
      // On a match the result is the approved intent itself, so later steps use exactly what the
      // owner approved.
      EXPECT_EQ(*got, approved);
    } else {
      // Every refusal carries the same message, whatever field caused it.
      EXPECT_EQ(got.error().message(),
                "Write Approval delete intent does not match this invocation; nothing was deleted");
    }
    // The write handshake compares a delete the same way.
    EXPECT_EQ(matchWriteIntent(true, expectedOf(c.echo), approved).has_value(), c.matches);
  }

  // Once an answer was taken as the plan, a later one must name the same
  // things the owner was shown.
  struct Later {
    const char* name;
    Edit edit;
    bool matches;
  };
  // Here expected is the full secretEcho, not just an id. Names and types the owner was shown must
  // stay equal, not merely be well formed.
  const std::vector<Later> later = {
      {"the same", {}, true},
      {"renamed identity", [](auto& w) { w.identityName = "alicia"; }, false},
      {"renamed target", [](auto& w) { w.targetName = "store"; }, false},
      {"other method type",
       [](auto& w) {
         w.authMethodType = "password";
         w.secretType = "password";
       },
       false},
      {"other secret type", [](auto& w) { w.secretType = "password"; }, false},
  };
  for (const auto& c : later) {
    SCOPED_TRACE(c.name);
    // Each case starts from secretEcho and changes one thing. "the same" shows that a full intent
    // matches itself.
    api::WriteIntent again = secretEcho;
    if (c.edit) c.edit(again);
    EXPECT_EQ(matchDeleteIntent(secretEcho, again).has_value(), c.matches);
  }
}

// Each case replaces the vault's answer to the next DELETE with a 200 whose body is ack. The CLI
// must check that body against the request before it reports success.
TEST_F(DeleteTest, AcknowledgementMustFitTheRequest) {
  struct Case {
    const char* name;
    std::string kind;
    std::string id;
    std::string ack;  // the body the service answers 200 with
    bool json;
    int exit;
    std::string out;
    std::string err;
  };
  // Builds an object with id, deleted_at and restorable_until, then appends extra as given. extra
  // must begin with a comma, for example ,"grants_revoked":2.
  auto ack = [](const std::string& id, const std::string& deleted, const std::string& until,
                const std::string& extra = "") {
    return R"({"id":")" + id + R"(","deleted_at":")" + deleted + R"(","restorable_until":")" +
           until + "\"" + extra + "}";
  };
  // later is thirty days after at, a valid window. ack(x, at, at) gives a window of zero length,
  // and ack(x, later, at) a negative one.
  const std::string at = "2024-01-02T03:04:05Z", later = "2024-02-01T03:04:05Z";
  // Refused cases: wrong id, a deadline not after the deletion, missing deleted_at, grants_revoked
  // on a secret, none on an identity, and a negative count on a target.
  const std::vector<Case> cases = {
      {"another id", "secret", aliceTotp, ack(alicePassword, at, later), false, 1, "", kMalformed},
      {"restorable until the deletion", "secret", aliceTotp, ack(aliceTotp, at, at), false, 1, "",
       kMalformed},
      {"restorable before the deletion", "auth-method", aliceKey, ack(aliceKey, later, at), false,
       1, "", kMalformed},
      {"no deletion time", "auth-method", aliceKey,
       R"({"id":")" + aliceKey + R"(","restorable_until":")" + later + R"("})", false, 1, "",
       kMalformed},
      {"grants revoked on a secret delete", "secret", aliceTotp,
       ack(aliceTotp, at, later, R"(,"grants_revoked":0)"), false, 1, "", kMalformed},
      {"no grants revoked on an identity delete", "identity", dave, ack(dave, at, later), false, 1,
       "", kMalformed},
      {"negative grants revoked on a target delete", "target", depot,
       ack(depot, at, later, R"(,"grants_revoked":-1)"), false, 1, "", kMalformed},
      {"malformed, as JSON", "identity", dave, ack(dave, at, later), true, 1, "",
       R"({"error":"error","message":"malformed delete acknowledgement; outcome is uncertain, do not retry automatically"})"
       "\n"},
      // Times in another zone and with fractions are shown in UTC: the
      // deletion to the nanosecond, the restore deadline to the second.
      {"fractions and offsets", "identity", dave,
       ack(dave, "2024-01-02T04:04:05.250+01:00", "2024-02-01T03:04:05.999Z",
           R"(,"grants_revoked":2)"),
       true, 0,
       R"({"deleted_at":"2024-01-02T03:04:05.25Z","grants_restored_on_restore":false,"grants_revoked":2,"identity_id":")" +
           dave + R"(","restorable_until":"2024-02-01T03:04:05Z","restore":"human"})" + "\n",
       ""},
      {"text of two revoked grants", "target", depot,
       ack(depot, at, "2024-02-01T03:04:05.999Z", R"(,"grants_revoked":2)"), false, 0,
       "target_id\t" + depot + "\nrestorable_until\t2024-02-01T03:04:05Z\ngrants_revoked\t2\n",
       restoreSentence("2024-02-01T03:04:05Z") + revokedSentence(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testvault::Fault answer;
    answer.status = 200;
    answer.body = c.ack;
    vault->injectFault(pathOf(c.kind, c.id), 1, answer);
    std::vector<std::string> args{c.kind, "delete", c.id};
    if (c.json) args.push_back("--json");
    // Exit 0 only when the acknowledgement fits. Every malformed one exits 1 with kMalformed, or
    // its JSON form when --json is given.
    EXPECT_EQ(corv(args), c.exit) << err();
    EXPECT_EQ(out(), c.out);
    EXPECT_EQ(err(), c.err);
    // Still exactly one request, even when the answer is malformed: an uncertain outcome is never
    // retried.
    EXPECT_EQ(deletes(c.kind, c.id).size(), 1u);
    vault->clearRequests();
  }
}

// A dropped connection, a 503 or a 429 on the DELETE gives exit 3 and the uncertainty message. The
// request is not resent, whether or not the vault applied it.
TEST_F(DeleteTest, LostAnswerIsUncertainAndSentOnce) {
  struct Case {
    const char* name;
    testvault::Fault fault;
    int applied;  // whether the vault made the change
  };
  testvault::Fault lost, busy, throttled;
  // The vault performs the DELETE and then drops the connection before the answer arrives.
  lost.resetAfterHandling = true;
  busy.status = 503;
  busy.code = "unavailable";
  throttled.status = 429;
  throttled.code = "rate_limited";
  // A Retry-After the CLI must not act on for a DELETE.
  throttled.retryAfter = "1";
  const std::vector<Case> cases = {
      {"connection dropped after the change", lost, 1},
      {"503", busy, 0},
      {"429", throttled, 0},
  };
  const std::string path = pathOf("secret", aliceTotp);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vault->injectFault(path, 1, c.fault);
    // Uncertain outcomes exit 3 and leave stdout empty.
    EXPECT_EQ(corv({"secret", "delete", aliceTotp}), 3);
    EXPECT_EQ(out(), "");
    EXPECT_EQ(err(),
              "error: The write acknowledgement was not reliable; outcome is uncertain\n"
              "hint: Do not retry the mutation or request a replacement approval automatically. "
              "Inspect the Secret and approval state first.\n");
    EXPECT_EQ(deletes("secret", aliceTotp).size(), 1u);
    // Counts the DELETEs the vault actually applied on this path, which is 1 only for the dropped
    // connection.
    EXPECT_EQ(vault->mutationCount("DELETE " + path), c.applied);
    if (c.applied == 0) vault->clearRequests();
    if (c.applied != 0) break;  // the Secret is gone now
  }
}

// Refusals the service answers with an error code are definite: exit 1 for conflict, 8 for
// not_found, and nothing is deleted.
TEST_F(DeleteTest, ServiceRefusalsAreDefinite) {
  // A second Agent holding a live read Grant on shop and bob makes both bob and shop refuse
  // deletion.
  auto other = e2ee::GenerateKeyPair();
  ASSERT_TRUE(other);
  auto otherAgent = vault->addAgent("other-box", other->publicKey);
  ASSERT_TRUE(otherAgent);
  ASSERT_TRUE(vault->grant(otherAgent->id, "shop", "bob", "read"));
  struct Case {
    const char* name;
    std::string kind;
    std::string id;
    int exit;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"the only Secret of its Method", "secret", bobPassword, 1, "conflict"},
      {"one half of a key pair", "secret", erinKey, 1, "conflict"},
      {"another Agent's live Grant", "identity", bob, 1, "conflict"},
      {"another Agent's Grant on the Target", "target", shop, 1, "conflict"},
      {"no such Secret", "secret", "sec_" + std::string(32, 'q'), 8, "not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(corv({c.kind, "delete", c.id, "--json"}), c.exit);
    EXPECT_EQ(out(), "");
    // With --json the error goes to stderr as an object, and its error field is the service code.
    EXPECT_EQ(nlohmann::json::parse(err())["error"], c.code) << err();
  }
  // No refused case left a deletion behind.
  EXPECT_TRUE(vault->describe()["deletions"].empty());
}

// Bad arguments exit 2 with a usage message and send no request to the vault at all.
TEST_F(DeleteTest, UsageErrorsSendNothing) {
  const std::string sec = aliceTotp;
  std::string upper = sec;
  // Index 10 falls inside the 32 lowercase characters after sec_, so the changed id is no longer
  // canonical.
  upper[10] = 'A';
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each names the flag that is wrong; a wrong id, where ids come from.
  const std::string badApproval = "error: --approval requires a canonical Write Approval id\n";
  // Every bad-id error is followed by this hint. Bad flags get only their own error line.
  const std::string ids =
      "hint: ids come from corv discover <host> --json (Targets, Identities, Auth Methods) and "
      "corv secret list <auth-method-id> (Secrets)\n";
  // Cases cover a wrong prefix, a missing id, two ids, a short id, malformed --approval values, a
  // negative --timeout and a literal --token.
  const std::vector<Case> cases = {
      {{"secret", "delete", upper},
       "error: secret delete requires exactly one canonical sec id\n" + ids},
      {{"secret", "delete", aliceKey},
       "error: secret delete requires exactly one canonical sec id\n" + ids},
      {{"secret", "delete"}, "error: secret delete requires exactly one canonical sec id\n" + ids},
      {{"auth-method", "delete", aliceTotp},
       "error: auth-method delete requires exactly one canonical am id\n" + ids},
      {{"identity", "delete", dave, bob},
       "error: identity delete requires exactly one canonical idn id\n" + ids},
      {{"target", "delete", "tgt_" + std::string(31, 'a')},
       "error: target delete requires exactly one canonical tgt id\n" + ids},
      {{"secret", "delete", sec, "--approval", "wap_" + std::string(31, 'a')}, badApproval},
      {{"secret", "delete", sec, "--approval", "wap_" + std::string(31, 'a') + "A"}, badApproval},
      {{"secret", "delete", sec, "--approval", "sec_" + std::string(32, 'a')}, badApproval},
      {{"target", "delete", depot, "--timeout", "-1"}, "error: --timeout must not be negative\n"},
      {{"target", "delete", depot, "--timeout", "5", "--approval", "wap_x"}, badApproval},
      {{"secret", "delete", sec, "--token", "cvat_literal"},
       "error: a literal --token value puts the agent token in argv and shell history, so it is "
       "not accepted — use CORVANE_TOKEN, --token @<file> (mode 0600) or --token - (one line on "
       "stdin)\n"},
  };
  for (const auto& c : cases) {
    // The last argument labels each case in failure output.
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(corv(c.args), 2);
    EXPECT_EQ(out(), "");
    EXPECT_EQ(err(), c.err);
  }
  EXPECT_EQ(corv({"identity", "delete", "--json"}), 2);
  EXPECT_EQ(err(),
            "{\"error\":\"usage\",\"hint\":\"ids come from corv discover \\u003chost\\u003e "
            "--json (Targets, Identities, Auth Methods) and corv secret list "
            "\\u003cauth-method-id\\u003e (Secrets)\",\"message\":\"identity delete requires "
            "exactly one canonical idn id\"}\n");
  // Across the whole test, no usage error reached the vault.
  EXPECT_TRUE(vault->requests().empty());
}

// Help from any one delete kind lists all four usages first, then the description of every flag.
TEST_F(DeleteTest, HelpNamesEveryKindAndFlag) {
  ASSERT_EQ(corv({"auth-method", "delete", "--help"}), 0);
  EXPECT_THAT(out(), StartsWith("usage: corv secret delete <secret-id> [--json]\n"
                                "       corv auth-method delete <auth-method-id> [--json]\n"
                                "       corv identity delete <identity-id> [--json]\n"
                                "       corv target delete <target-id> [--json]\n"));
  for (const char* help :
       {"return pending Write Approval", "resume this exact Write Approval",
        "print the deletion as JSON", "per-request timeout in seconds",
        "agent token override (CI), never persisted: @<file> (mode 0600) or - (one line on "
        "stdin); a literal value is refused"}) {
    EXPECT_THAT(out(), HasSubstr(help));
  }
}

// After alice's totp is deleted, get for her password+totp Method returns only the password.
TEST_F(DeleteTest, DeletedSecretIsNoLongerDelivered) {
  const std::vector<std::string> get{"get",      "shop",          "--identity", "alice",
                                     "--method", "password+totp", "--stdout",   "--json"};
  // Baseline: totp is still delivered before the delete.
  ASSERT_EQ(corv(get), 0) << err();
  EXPECT_THAT(out(), HasSubstr(R"("totp":)"));
  ASSERT_EQ(corv({"secret", "delete", aliceTotp}), 0) << err();
  ASSERT_EQ(corv(get), 0) << err();
  // Compared as parsed JSON, so key order and spacing do not matter; no totp key may remain.
  EXPECT_EQ(nlohmann::json::parse(out()),
            nlohmann::json::parse(R"({"secrets":{"password":"alice-pass"}})"));
}

}  // namespace
}  // namespace corv::cli::testing
