// corv identity create|update and corv auth-method create|update through Run
// against the test vault: what each sends, prints and refuses, that resumed
// approvals keep the first run's ids, that a stale update is refused through
// its witness, and that created Secrets read back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "enrollment_fixture.h"

namespace corv::cli::testing {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Each test drives the corv command line in-process through the corv() helper against the
// fixture's test vault. It then checks three things: stdout, read as tab-separated key/value lines
// or as JSON; the single request body sent to a path; and the vault's resulting state, read back
// through describe(). SetUp enrolls this machine against graphFixture() and caches the ids of the
// one Target, its one Identity and that Identity's one Auth Method, which the helpers and tests
// use as shop, alice and aliceLogin. The supervised flows call supervise() first, then pending()
// to file an approval, decide it through the vault, and resume with withApproval(). Fault
// injection replaces one answer at a time so acknowledgement and sealing checks can be exercised.
constexpr const char* kSeed = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
// Whole stderr line after "error: " when a resumed approval's recorded intent disagrees with the
// current command line; the mismatch tests compare it exactly, with exit code 1.
constexpr const char* kGraphMismatch =
    "Write Approval graph intent does not match this invocation; nothing was encrypted or written";
// Stderr text after "error: " when the service answers 200 with a body that differs from what was
// sent; the acknowledgement tests expect it together with exit code 1 and no retry.
constexpr const char* kUncertain =
    "malformed graph acknowledgement; outcome is uncertain, do not retry automatically";

// "shop" with alice (a password Method holding a password, env name SHOP);
// every enrollment gets a Write Grant on the whole Target.
json graphFixture() {
  // The fixture holds a single Target with a single Identity and Method, so SetUp and the lookup
  // helpers can read targets[0] and identities[0] of describe() without searching.
  return json::parse(R"({
    "tenant": {"display_name": "Acme Ops", "key_versions": 2, "approval_timeout_minutes": 10},
    "enrollment_grants": [{"target": "shop", "access": "write"}],
    "targets": [
      {"name": "shop", "matchers": ["shop.example.com"],
       "identities": [
         {"name": "alice", "auth_methods": [
           {"type": "password", "env_name": "SHOP",
            "secrets": [{"type": "password", "value": "alice-pass"}]}]}]}]})");
}

// Extends the enrolled-vault fixture with cached graph ids, a private temp directory for seed
// files, and helpers that parse the command's output and inspect what the vault received.
struct VaultGraphTest : VaultEnrollTest {
  std::string shop, alice, aliceLogin;  // Target, Identity and Auth Method ids
  // Temporary directory created by mkdtemp in SetUp and removed recursively in TearDown; seedFile
  // writes into it.
  std::string dir;

  void SetUp() override {
    // Forces UTC for this process and applies it with tzset, so any local-time rendering inside
    // the command does not depend on the host's zone.
    setenv("TZ", "UTC", 1);
    tzset();
    startEnrolledVault(graphFixture());
    // If enrollment already failed fatally, describe() cannot be trusted, so SetUp stops before
    // indexing into its result.
    if (HasFatalFailure()) return;
    // Taken by value because describe() builds a fresh JSON snapshot on each call, and the three
    // ids are copied out of it.
    const json t = vault->describe()["targets"][0];
    shop = t["id"];
    alice = t["identities"][0]["id"];
    aliceLogin = t["identities"][0]["auth_methods"][0]["id"];
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a mutable buffer;
    // std::string::data() gives one.
    std::string tmpl = (std::filesystem::temp_directory_path() / "corv-graph-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // One process: fresh streams, stdin holding in; the clock goes on.
  int corv(std::vector<std::string> args, const std::string& in = "") {
    // Each call acts as a fresh process: the streams are reset and stdin is refilled. Fake time is
    // not rewound, so time keeps advancing from one call to the next.
    reset();
    pointAtVault();
    fake->in.str(in);
    // The reaper hook is replaced with a stub that does nothing and returns a default Status, so a
    // command never launches one.
    fake->app.StartReaper = [](const std::string&, const std::string&) -> base::Status {
      return {};
    };
    // Returns the command's exit code; the tests check 0 for success, 1 for refused or uncertain
    // writes, 2 for usage errors and other values for specific failures.
    return run(std::move(args));
  }

  // Writes the TOTP seed literal to dir/seed with the given permission bits and returns the path;
  // every call reuses the same path, so a later call overwrites the file and its mode.
  std::string seedFile(mode_t mode = 0600) {
    const std::string path = dir + "/seed";
    // The ofstream is a temporary, so it is flushed and closed at the end of this statement,
    // before chmod runs.
    std::ofstream(path) << kSeed;
    ::chmod(path.c_str(), mode);
    return path;
  }

  // The "<key>\t<value>" lines of a text acknowledgement, in order.
  std::vector<std::pair<std::string, std::string>> lines() const {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(this->out());
    // A line without a tab yields the whole line as key and an empty value. Continuation lines of
    // an armoured PGP key therefore show up as extra keys.
    for (std::string line; std::getline(in, line);) {
      const auto tab = line.find('\t');
      // Example: "identity_id\tidn_1" gives {"identity_id", "idn_1"}, because the value is taken
      // from just past the first tab.
      out.emplace_back(line.substr(0, tab), tab == std::string::npos ? "" : line.substr(tab + 1));
    }
    return out;
  }
  // Keys in output order, so ElementsAre can check both which keys were printed and their order.
  std::vector<std::string> keysOfLines() const {
    std::vector<std::string> keys;
    for (const auto& [k, v] : lines()) keys.push_back(k);
    return keys;
  }
  // Returns the first value printed for key, or an empty string when the key is absent, so a
  // missing line fails the comparison instead of throwing.
  std::string value(const std::string& key) const {
    for (const auto& [k, v] : lines()) {
      if (k == key) return v;
    }
    return "";
  }

  // Requires exactly one request to path since the last clearRequests. A test that writes the same
  // path twice must clear in between, as UpdatesRenameAndSetOrClearTheEnvName does.
  json sentBody(const std::string& path) const {
    const auto sent = vault->requestsTo(path);
    EXPECT_EQ(sent.size(), 1u) << path;
    // If nothing was sent, null JSON comes back after the count check has already recorded the
    // failure.
    return sent.empty() ? json() : json::parse(sent.back().body);
  }
  // Looks only in the first Target and returns null JSON when no Identity has that name; callers
  // test is_null() to check for existence.
  json identityNamed(const std::string& name) const {
    const json state = vault->describe();
    for (const auto& i : state["targets"][0]["identities"]) {
      if (i["name"] == name) return i;
    }
    return json();
  }
  // Finds an Auth Method by id across every Identity of the first Target, or returns null JSON; a
  // fresh describe() is read each time, so the result reflects the latest writes.
  json method(const std::string& id) const {
    const json state = vault->describe();
    for (const auto& i : state["targets"][0]["identities"]) {
      for (const auto& m : i["auth_methods"]) {
        if (m["id"] == id) return m;
      }
    }
    return json();
  }
  // Returns the first Grant held by this machine's pinned Agent whose access is anything other
  // than "read". The enrollment_grants entry in the fixture makes that the Write Grant on shop.
  std::string writeGrant() {
    const std::string self = *store().PinnedAgent();
    const json state = vault->describe();
    for (const auto& g : state["grants"]) {
      if (g["agent_id"] == self && g["access"] != "read") return g["id"];
    }
    ADD_FAILURE() << "no Write Grant";
    return "";
  }
  // Marks this Agent's Write Grant as supervised, so every later write waits for an owner decision
  // on a Write Approval.
  void supervise() { ASSERT_TRUE(vault->setWriteSupervised(writeGrant(), true)); }

  // Files a pending approval with --no-wait and returns its id.
  std::string pending(std::vector<std::string> args, const std::string& in = "") {
    // --no-wait makes the command file the approval and exit 0 at once, printing only its id.
    args.push_back("--no-wait");
    EXPECT_EQ(corv(args, in), 0) << err();
    // Takes the last pending id as the one just filed, which relies on the vault listing pending
    // approvals in filing order. Tests that file several in a row depend on this.
    const auto ids = vault->writeApprovalIDs("pending");
    EXPECT_FALSE(ids.empty());
    if (ids.empty()) return "";
    // Stdout must be exactly the approval id plus a newline, so nothing else is printed on this
    // path.
    EXPECT_EQ(out(), ids.back() + "\n");
    return ids.back();
  }
  // args is taken by value, so the caller's original command stays reusable for both the filing
  // run and the resuming run.
  std::vector<std::string> withApproval(std::vector<std::string> args, const std::string& wap) {
    args.push_back("--approval");
    args.push_back(wap);
    return args;
  }
  // The JSON error is the last line of stderr. Example: "note\n{\"error\":\"conflict\"}\n" loses
  // its trailing newline, and then everything after the last remaining newline is parsed. With a
  // single line, rfind yields npos and npos + 1 wraps to 0, so the whole string is parsed.
  json errJSON() const {
    std::string e = err();
    if (!e.empty() && e.back() == '\n') e.pop_back();
    return json::parse(e.substr(e.rfind('\n') + 1));
  }
};

TEST_F(VaultGraphTest, AnIdentityIsCreatedWithItsWholeMethodAndItsSecretsReadBack) {
  // The name carries leading, trailing and inner whitespace including a tab; stdin carries the
  // password with a space and a non-ASCII letter; the seed comes from a private file.
  ASSERT_EQ(corv({"identity", "create", shop, "--name", "  deploy\tbot ", "--type", "password+totp",
                  "--totp-file", seedFile(), "--env-name", "DEPLOY"},
                 "s3cret Zürich"),
            0)
      << err();
  EXPECT_EQ(err(), "");
  // Text output order is the Identity, then its Method, then the Secrets in the order password,
  // totp.
  EXPECT_THAT(keysOfLines(),
              ElementsAre("identity_id", "auth_method_id", "password_secret_id", "totp_secret_id"));
  const json body = sentBody("/api/targets/" + shop + "/identities");
  // The name as normalised here is what the owner sees.
  EXPECT_EQ(body["name"], "deploy bot");
  // The ids printed are the ones the command minted and sent, so a later reference to them reaches
  // the same objects.
  EXPECT_EQ(body["identity_id"], value("identity_id"));
  EXPECT_FALSE(body.contains("approval_id"));
  const json& am = body["auth_method"];
  EXPECT_EQ(am["auth_method_id"], value("auth_method_id"));
  EXPECT_EQ(am["type"], "password+totp");
  EXPECT_EQ(am["env_name"], "DEPLOY");
  ASSERT_EQ(am["secrets"].size(), 2u);
  const json& password = am["secrets"][0];
  const json& totp = am["secrets"][1];
  EXPECT_EQ(password["secret_id"], value("password_secret_id"));
  EXPECT_EQ(password["type"], "password");
  EXPECT_EQ(password["wraps"].size(), 2u);
  // The password travels only as wraps; no cleartext value field appears in the body.
  EXPECT_FALSE(password.contains("value"));
  EXPECT_EQ(password["approval_required"], false);
  EXPECT_EQ(password["empty"], false);
  // The Target-issued seed goes in clear, like any TOTP write.
  EXPECT_EQ(totp["secret_id"], value("totp_secret_id"));
  EXPECT_EQ(totp["value"], kSeed);
  EXPECT_FALSE(totp.contains("wraps") || totp.contains("ciphertext"));
  // One POST creates the Identity, its Method and both Secrets together.
  EXPECT_EQ(vault->mutationCount("POST /api/targets/" + shop + "/identities"), 1);

  const json created = identityNamed("deploy bot");
  ASSERT_FALSE(created.is_null());
  EXPECT_EQ(created["auth_methods"][0]["env_name"], "DEPLOY");
  // Reads back through the normalised name, which shows the owner-visible name is the one stored.
  ASSERT_EQ(corv({"get", "shop", "--identity", "deploy bot", "--method", "password+totp"}), 0)
      << err();
  EXPECT_THAT(out(), HasSubstr("s3cret Zürich"));
  ASSERT_EQ(corv({"totp", "shop", "--identity", "deploy bot"}), 0) << err();
  // Six digits then a newline shows the stored seed produces codes.
  EXPECT_THAT(out(), MatchesRegex("[0-9]{6}\n"));
}

TEST_F(VaultGraphTest, AMethodIsCreatedOnAnIdentityWithGeneratedKeysAndFences) {
  ASSERT_EQ(corv({"auth-method", "create", alice, "--type", "ssh-key", "--generate", "--json"}), 0)
      << err();
  // nlohmann::json keeps object keys sorted, so the order checked below is alphabetical and not
  // the order the command printed them in.
  const json ack = json::parse(out());
  std::vector<std::string> keys;
  for (const auto& [k, v] : ack.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("auth_method_id", "fingerprint", "identity_id",
                                "passphrase_secret_id", "public_key", "ssh_key_secret_id"));
  EXPECT_EQ(ack["identity_id"], alice);
  EXPECT_THAT(ack["public_key"].get<std::string>(), HasSubstr("ssh-ed25519 "));
  const std::string path = "/api/identities/" + alice + "/auth-methods";
  const json body = sentBody(path);
  EXPECT_EQ(body["auth_method_id"], ack["auth_method_id"]);
  // No --env-name was given, so the field is omitted entirely rather than sent as null.
  EXPECT_FALSE(body.contains("env_name"));
  ASSERT_EQ(body["secrets"].size(), 2u);
  // Ascending by type; the passphrase is empty and follows its key's fence.
  EXPECT_EQ(body["secrets"][0]["type"], "passphrase");
  EXPECT_EQ(body["secrets"][0]["secret_id"], ack["passphrase_secret_id"]);
  EXPECT_EQ(body["secrets"][0]["empty"], true);
  EXPECT_FALSE(body["secrets"][0].contains("approval_required"));
  EXPECT_FALSE(body["secrets"][0].contains("expires_at"));
  EXPECT_EQ(body["secrets"][1]["type"], "ssh-key");
  EXPECT_EQ(body["secrets"][1]["approval_required"], false);
  EXPECT_EQ(body["secrets"][1]["empty"], false);

  // A PGP key without a lifetime plans null on both its Secrets; the fence
  // goes on the key only.
  ASSERT_EQ(corv({"auth-method", "create", alice, "--type", "pgp-key", "--generate",
                  "--approval-required", "--env-name", "SIGNING"}),
            0)
      << err();
  // The armoured public key keeps its own lines.
  EXPECT_THAT(out(), MatchesRegex("identity_id\t[^\n]+\nauth_method_id\t[^\n]+\n"
                                  "pgp_key_secret_id\t[^\n]+\npassphrase_secret_id\t[^\n]+\n"
                                  "public_key\t-----BEGIN PGP PUBLIC KEY BLOCK-----\n"
                                  "(.|\n)*-----END PGP PUBLIC KEY BLOCK-----\n"
                                  "fingerprint\t[^\n]+\n"));
  // The ssh-key create already went to this path, so the PGP create is the second request.
  const auto sent = vault->requestsTo(path);
  ASSERT_EQ(sent.size(), 2u);
  const json pgp = json::parse(sent[1].body);
  for (const auto& s : pgp["secrets"]) {
    EXPECT_TRUE(s.contains("expires_at") && s["expires_at"].is_null()) << s["type"];
  }
  // Since "passphrase" sorts before "pgp-key", index 1 is the key, the only Secret that carries
  // the fence.
  EXPECT_EQ(pgp["secrets"][1]["approval_required"], true);
  // value() reads the text acknowledgement of the PGP create, so this looks up the Method just
  // made.
  EXPECT_EQ(method(value("auth_method_id"))["env_name"], "SIGNING");

  // A piped API key under a fence reads back once the owner approves.
  ASSERT_EQ(corv({"auth-method", "create", alice, "--type", "api-key", "--approval-required"},
                 "sk-live-1"),
            0)
      << err();
  // The api-key Secret is fenced, so reading it needs an owner decision; the vault is set to
  // approve it automatically.
  vault->setApprovalAutoDecision("approve", 0);
  ASSERT_EQ(corv({"get", "shop", "--identity", "alice", "--method", "api-key"}), 0) << err();
  EXPECT_EQ(out(), "sk-live-1\n");
}

TEST_F(VaultGraphTest, UpdatesRenameAndSetOrClearTheEnvName) {
  ASSERT_EQ(corv({"identity", "update", alice, "--name", "alicia"}), 0) << err();
  // A rename prints only the Identity id.
  EXPECT_EQ(out(), "identity_id\t" + alice + "\n");
  EXPECT_EQ(sentBody("/api/identities/" + alice),
            json({{"name", "alicia"}, {"expected_name", "alice"}}));
  EXPECT_FALSE(identityNamed("alicia").is_null());

  const std::string path = "/api/auth-methods/" + aliceLogin;
  ASSERT_EQ(corv({"auth-method", "update", aliceLogin, "--env-name", "_a1", "--json"}), 0) << err();
  EXPECT_EQ(out(), R"({"auth_method_id":")" + aliceLogin + "\"}\n");
  // expected_env_name is the env name held before this update, SHOP from the fixture.
  EXPECT_EQ(sentBody(path), json({{"env_name", "_a1"}, {"expected_env_name", "SHOP"}}));
  EXPECT_EQ(method(aliceLogin)["env_name"], "_a1");

  // Clears the record so sentBody sees only the second update to the same path.
  vault->clearRequests();
  ASSERT_EQ(corv({"auth-method", "update", aliceLogin, "--clear-env-name"}), 0) << err();
  // Clearing sends an explicit null, unlike a create without --env-name, which omits the field.
  EXPECT_EQ(sentBody(path), json({{"env_name", nullptr}, {"expected_env_name", "_a1"}}));
  EXPECT_TRUE(method(aliceLogin)["env_name"].is_null());
  // No Coverage for an update: nothing is sealed.
  EXPECT_TRUE(vault->requestsTo("/api/write-coverage").empty());
}

// Under a supervised Write Grant each act waits for the owner; --no-wait
// leaves it pending, and a fresh process resumes it with the ids the first
// one minted.
TEST_F(VaultGraphTest, EachActResumesItsApprovalInAFreshProcess) {
  supervise();
  const std::vector<std::string> create = {"identity", "create", shop,     "--name",
                                           "ops",      "--type", "api-key"};
  // The API key is supplied on stdin both when filing and when resuming.
  const std::string wap = pending(create, "key-1");
  const json intent = vault->writeApprovalIntent(wap);
  // While the approval is pending, neither Coverage nor the write has been requested.
  EXPECT_TRUE(vault->requestsTo("/api/write-coverage").empty());
  EXPECT_TRUE(vault->requestsTo("/api/targets/" + shop + "/identities").empty());
  ASSERT_TRUE(vault->decideWriteApproval(wap, "approve"));
  ASSERT_EQ(corv(withApproval(create, wap), "key-1"), 0) << err();
  // The resumed run prints the ids recorded in the approval's intent instead of minting new ones.
  EXPECT_EQ(value("identity_id"), intent["identity"]["identity_id"]);
  EXPECT_EQ(value("auth_method_id"), intent["auth_method"]["auth_method_id"]);
  EXPECT_EQ(value("api_key_secret_id"), intent["auth_method"]["secrets"][0]["secret_id"]);
  const json body = sentBody("/api/targets/" + shop + "/identities");
  EXPECT_EQ(body["approval_id"], wap);
  EXPECT_EQ(body["identity_id"], intent["identity"]["identity_id"]);
  // The Coverage fetch is also bound to the approval id.
  EXPECT_EQ(json::parse(vault->requestsTo("/api/write-coverage")[0].body)["approval_id"], wap);
  // A completed resume moves the approval to consumed, so it cannot be used again.
  EXPECT_EQ(vault->writeApprovalState(wap), "consumed");
  // The created API key is read back; auto-approval is turned on for the read decision.
  vault->setApprovalAutoDecision("approve", 0);
  ASSERT_EQ(corv({"get", "shop", "--identity", "ops"}), 0) << err();
  EXPECT_EQ(out(), "key-1\n");

  const std::vector<std::string> create2 = {"auth-method", "create",     alice,        "--type",
                                            "password",    "--generate", "--env-name", "ALICE_WEB"};
  // Generated password with no stdin material; the resumed run must still end with the intent's
  // Secret id.
  const std::string wap2 = pending(create2);
  const json intent2 = vault->writeApprovalIntent(wap2);
  ASSERT_TRUE(vault->decideWriteApproval(wap2, "approve"));
  ASSERT_EQ(corv(withApproval(create2, wap2)), 0) << err();
  EXPECT_EQ(value("auth_method_id"), intent2["auth_method"]["auth_method_id"]);
  EXPECT_EQ(value("password_secret_id"), intent2["auth_method"]["secrets"][0]["secret_id"]);
  EXPECT_EQ(method(value("auth_method_id"))["env_name"], "ALICE_WEB");

  // The witness is the name the owner decided against.
  const std::vector<std::string> rename = {"identity", "update", alice, "--name", "alicia"};
  const std::string wap3 = pending(rename);
  // The witness is captured in the intent when the approval is filed, before the owner decides.
  EXPECT_EQ(vault->writeApprovalIntent(wap3)["expected_name"], "alice");
  ASSERT_TRUE(vault->decideWriteApproval(wap3, "approve"));
  ASSERT_EQ(corv(withApproval(rename, wap3)), 0) << err();
  EXPECT_EQ(out(), "identity_id\t" + alice + "\n");
  EXPECT_EQ(sentBody("/api/identities/" + alice),
            json({{"name", "alicia"}, {"expected_name", "alice"}, {"approval_id", wap3}}));

  const std::vector<std::string> clear = {"auth-method", "update", aliceLogin, "--clear-env-name"};
  const std::string wap4 = pending(clear);
  const json intent4 = vault->writeApprovalIntent(wap4);
  // The intent records a clear as a null env name, witnessed against SHOP.
  EXPECT_TRUE(intent4["env_name"].is_null());
  EXPECT_EQ(intent4["expected_env_name"], "SHOP");
  ASSERT_TRUE(vault->decideWriteApproval(wap4, "approve"));
  ASSERT_EQ(corv(withApproval(clear, wap4)), 0) << err();
  EXPECT_TRUE(method(aliceLogin)["env_name"].is_null());

  // Without --no-wait the command waits for the decision and goes on.
  vault->setWriteApprovalAutoDecision("approve", 1);
  ASSERT_EQ(corv({"auth-method", "update", aliceLogin, "--env-name", "BACK"}), 0) << err();
  EXPECT_EQ(method(aliceLogin)["env_name"], "BACK");
  EXPECT_EQ(fake->slept.size(), 1u);
}

TEST_F(VaultGraphTest, AResumeThatIsNotTheApprovedWriteFetchesNoCoverage) {
  supervise();
  const std::vector<std::string> create = {"auth-method", "create",     alice,        "--type",
                                           "password",    "--generate", "--env-name", "WEB"};
  // Both approvals are decided before any case runs, so each refusal below comes from the intent
  // comparison and not from a pending state.
  const std::string wap = pending(create);
  ASSERT_TRUE(vault->decideWriteApproval(wap, "approve"));
  const std::string rename = pending({"identity", "update", alice, "--name", "alicia"});
  ASSERT_TRUE(vault->decideWriteApproval(rename, "approve"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string in{};
  };
  // Each case alters one part of the approved command: the type, the env name, whether an env name
  // is given, the fence, the kind of object, or the new name.
  const std::vector<Case> cases = {
      {"another type",
       {"auth-method", "create", alice, "--type", "api-key", "--env-name", "WEB", "--approval",
        wap},
       "k"},
      {"another env name",
       {"auth-method", "create", alice, "--type", "password", "--generate", "--env-name", "APP",
        "--approval", wap}},
      {"no env name",
       {"auth-method", "create", alice, "--type", "password", "--generate", "--approval", wap}},
      {"a fence the owner did not approve",
       {"auth-method", "create", alice, "--type", "password", "--generate", "--env-name", "WEB",
        "--approval-required", "--approval", wap}},
      {"an Identity create under a Method's approval",
       {"identity", "create", shop, "--name", "x", "--type", "password", "--generate", "--env-name",
        "WEB", "--approval", wap}},
      {"another new name",
       {"identity", "update", alice, "--name", "alice-3", "--approval", rename}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vault->clearRequests();
    // A mismatch exits 1 with nothing on stdout.
    EXPECT_EQ(corv(c.args, c.in), 1);
    EXPECT_EQ(out(), "");
    EXPECT_EQ(err(), std::string("error: ") + kGraphMismatch + "\n");
    // The approval is read; nothing is fetched for sealing or sent.
    for (const auto& r : vault->requests()) EXPECT_EQ(r.method, "GET") << r.path;
  }
  // Refused resumes leave both approvals approved rather than consumed, so a matching command
  // could still use them.
  EXPECT_EQ(vault->writeApprovalState(wap), "approved");
  EXPECT_EQ(vault->writeApprovalState(rename), "approved");
}

// Two renames decided against the same name: once one is done, the other's
// witness no longer holds and the service refuses it; so with env names.
TEST_F(VaultGraphTest, AConcurrentChangeIsRefusedThroughTheWitness) {
  supervise();
  // All four are filed against the same witnesses: alice as the name and SHOP as the env name.
  const std::string first = pending({"identity", "update", alice, "--name", "alice-1"});
  const std::string second = pending({"identity", "update", alice, "--name", "alice-2"});
  const std::string env1 = pending({"auth-method", "update", aliceLogin, "--env-name", "ONE"});
  const std::string env2 = pending({"auth-method", "update", aliceLogin, "--clear-env-name"});
  for (const auto& w : {first, second, env1, env2}) {
    ASSERT_TRUE(vault->decideWriteApproval(w, "approve"));
  }
  // Resuming the later-filed rename first changes the name to alice-2, which invalidates the other
  // rename's witness "alice".
  ASSERT_EQ(corv({"identity", "update", alice, "--name", "alice-2", "--approval", second}), 0)
      << err();
  EXPECT_EQ(corv({"identity", "update", alice, "--name", "alice-1", "--approval", first, "--json"}),
            1);
  EXPECT_EQ(out(), "");
  // With --json the failure is a JSON object on stderr's last line, and its error field names the
  // conflict.
  EXPECT_EQ(errJSON()["error"], "conflict");
  EXPECT_FALSE(identityNamed("alice-2").is_null());
  // Only the successful rename reached the stored data.
  EXPECT_EQ(vault->mutationCount("PATCH /api/identities/" + alice), 1);

  // Setting ONE moves the env name off the SHOP witness that the clear was decided against.
  ASSERT_EQ(corv({"auth-method", "update", aliceLogin, "--env-name", "ONE", "--approval", env1}), 0)
      << err();
  EXPECT_EQ(corv({"auth-method", "update", aliceLogin, "--clear-env-name", "--approval", env2}), 1);
  EXPECT_THAT(err(), HasSubstr("the env name changed since the write was decided"));
  EXPECT_EQ(method(aliceLogin)["env_name"], "ONE");
}

// Builds a successful service answer for one planned Secret, echoing its id, type and fence with
// version 1 and next_version 2; the cases change single fields of it to make a mismatch.
json secretAnswer(const json& planned) {
  json s = {{"id", planned["secret_id"]},
            {"type", planned["type"]},
            {"version", 1},
            {"next_version", 2},
            {"approval_required", planned.value("approval_required", false)},
            {"created_at", "2023-11-14T22:13:20Z"}};
  return s;
}

// Builds a Method answer from the planned Method. env_name is omitted when it is absent or null,
// matching a Method without an env name, and each planned Secret is answered through secretAnswer.
json methodAnswer(const json& planned) {
  json m = {
      {"id", planned["auth_method_id"]}, {"type", planned["type"]}, {"secrets", json::array()}};
  if (planned.contains("env_name") && !planned["env_name"].is_null()) {
    m["env_name"] = planned["env_name"];
  }
  for (const auto& s : planned["secrets"]) m["secrets"].push_back(secretAnswer(s));
  return m;
}

// Answers that are not what was sent: the write may have happened, so it
// is uncertain, and nothing is sent again.
TEST_F(VaultGraphTest, AcknowledgementsThatDifferFromWhatWasSentAreUncertain) {
  // Every case files a supervised approval, so the intent provides the ids and values that the
  // baseline answers echo back.
  supervise();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string in;
    std::function<std::string(const json& intent)> path;
    std::function<json(const json& intent)> answer;
    // Defaults to 1 for an uncertain outcome; the two "as sent" cases set 0, showing that the
    // baseline answers are accepted.
    int code = 1;
  };
  const auto identityPath = [this](const json&) { return "/api/targets/" + shop + "/identities"; };
  const auto methodPath = [this](const json&) {
    return "/api/identities/" + alice + "/auth-methods";
  };
  const auto renamePath = [this](const json&) { return "/api/identities/" + alice; };
  const auto envPath = [this](const json&) { return "/api/auth-methods/" + aliceLogin; };
  // Builds an Identity answer from the intent, holding exactly the one planned Method.
  const auto identityOf = [](const json& in) {
    return json{{"id", in["identity"]["identity_id"]},
                {"name", in["identity"]["name"]},
                {"auth_methods", json::array({methodAnswer(in["auth_method"])})}};
  };
  const std::vector<std::string> createIdentity = {"identity", "create", shop,       "--name",
                                                   "ops",      "--type", "password", "--generate"};
  // The TOTP seed file is created while this vector is built and stays in place for both the
  // filing and the resuming run.
  const std::vector<std::string> createMethod = {"auth-method", "create",        alice,
                                                 "--type",      "password+totp", "--env-name",
                                                 "WEB",         "--totp-file",   seedFile()};
  const std::vector<Case> cases = {
      {"an Identity as sent", createIdentity, "", identityPath, identityOf, 0},
      {"another Identity name", createIdentity, "", identityPath,
       [&](const json& in) {
         json a = identityOf(in);
         a["name"] = "ops-2";
         return a;
       }},
      {"two Methods", createIdentity, "", identityPath,
       [&](const json& in) {
         json a = identityOf(in);
         a["auth_methods"].push_back(a["auth_methods"][0]);
         return a;
       }},
      {"next_version 3", createIdentity, "", identityPath,
       [&](const json& in) {
         json a = identityOf(in);
         // secrets[0] is the one generated password, so its next_version is the only change in
         // this case.
         a["auth_methods"][0]["secrets"][0]["next_version"] = 3;
         return a;
       }},
      {"a Method as sent", createMethod, "pw", methodPath,
       [](const json& in) { return methodAnswer(in["auth_method"]); }, 0},
      {"a staged version", createMethod, "pw", methodPath,
       [](const json& in) {
         json a = methodAnswer(in["auth_method"]);
         // With Secrets in type order, index 1 is the totp Secret ("password" sorts before
         // "totp").
         a["secrets"][1]["staged_version"] = 2;
         return a;
       }},
      {"the env name dropped", createMethod, "pw", methodPath,
       [](const json& in) {
         json a = methodAnswer(in["auth_method"]);
         a.erase("env_name");
         return a;
       }},
      {"a rename not done",
       {"identity", "update", alice, "--name", "alicia"},
       "",
       renamePath,
       [](const json& in) {
         // The service claims success but returns the old name, so the rename cannot be confirmed.
         return json{{"id", in["identity_id"]}, {"name", "alice"}};
       }},
      {"an env name still there",
       {"auth-method", "update", aliceLogin, "--clear-env-name"},
       "",
       envPath,
       [](const json& in) {
         return json{{"id", in["auth_method_id"]}, {"type", "password"}, {"env_name", "SHOP"}};
       }},
      {"another Method type",
       {"auth-method", "update", aliceLogin, "--env-name", "X"},
       "",
       envPath,
       [](const json& in) {
         return json{{"id", in["auth_method_id"]}, {"type", "api-key"}, {"env_name", "X"}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case files and approves its own approval, since a successful resume consumes one and
    // the later cases need fresh ones.
    const std::string wap = pending(c.args, c.in);
    const json intent = vault->writeApprovalIntent(wap);
    ASSERT_TRUE(vault->decideWriteApproval(wap, "approve"));
    const std::string path = c.path(intent);
    // Cleared so the count at the end includes only the resumed run's requests.
    vault->clearRequests();
    testvault::Fault answer;
    answer.status = 200;
    answer.body = c.answer(intent).dump();
    // The forged 200 body replaces the service's answer for one request to this path.
    vault->injectFault(path, 1, answer);
    EXPECT_EQ(corv(withApproval(c.args, wap), c.in), c.code) << err();
    if (c.code != 0) {
      EXPECT_EQ(out(), "");
      EXPECT_EQ(err(), std::string("error: ") + kUncertain + "\n");
    }
    // Exactly one request to the path means an uncertain answer is never retried.
    EXPECT_EQ(vault->requestsTo(path).size(), 1u);
    // Cleared so a remaining fault cannot affect the next case.
    vault->clearFaults();
  }
}

TEST_F(VaultGraphTest, ALostAnswerIsUncertainAndAnUnpinnedMachineWritesNothing) {
  testvault::Fault lost;
  // The request is handled and then the connection is reset, so the write may have landed but no
  // answer arrives; the command exits 3.
  lost.resetAfterHandling = true;
  vault->injectFault("/api/identities/" + alice + "/auth-methods", 1, lost);
  EXPECT_EQ(corv({"auth-method", "create", alice, "--type", "password", "--generate"}), 3);
  EXPECT_THAT(err(), HasSubstr("error: The write acknowledgement was not reliable"));
  EXPECT_EQ(vault->requestsTo("/api/identities/" + alice + "/auth-methods").size(), 1u);

  // Removing the pinned Tenant signing key makes any write refuse with exit 10 before a single
  // request is made.
  std::filesystem::remove(store().SigningPinPath());
  vault->clearRequests();
  EXPECT_EQ(corv({"identity", "update", alice, "--name", "alicia"}), 10);
  EXPECT_THAT(err(), HasSubstr("error: Agent writes require a pinned Tenant signing key\n"));
  EXPECT_TRUE(vault->requests().empty());
}

// What stops a create after approval and before anything is sealed.
TEST_F(VaultGraphTest, ACoverageForAnotherPlaceOrAnUnconfirmedDelegationSealsNothing) {
  const std::string path = "/api/identities/" + alice + "/auth-methods";
  const std::vector<std::string> create = {"auth-method", "create",   alice,
                                           "--type",      "password", "--generate"};
  // A 200 Coverage answer whose auth_method_id differs from the planned one; the command refuses
  // before sealing and exits 1 with the prospective-context message.
  testvault::Fault elsewhere;
  elsewhere.status = 200;
  elsewhere.body = json({{"secrets", json::array()},
                         {"tenant_id", vault->tenantID()},
                         {"target_id", shop},
                         {"identity_id", alice},
                         {"recipients", json::array()},
                         {"grants", json::array()},
                         {"writer_grants", json::array()},
                         {"created_writer_grants", json::array()},
                         {"auth_method_id", "am_" + std::string(32, 'x')}})
                       .dump();
  vault->injectFault("/api/write-coverage", 1, elsewhere);
  EXPECT_EQ(corv(create), 1);
  EXPECT_EQ(err(), "error: prospective write context changed; nothing was encrypted or written\n");
  EXPECT_TRUE(vault->requestsTo(path).empty());

  // Marking the Write Grant's delegation unconfirmed makes the create exit 9, again without
  // sending the write.
  ASSERT_TRUE(vault->setWriteConfirmed(writeGrant(), false));
  EXPECT_EQ(corv(create), 9);
  EXPECT_THAT(err(),
              HasSubstr("error: the owner has not confirmed this Agent's writer delegation"));
  EXPECT_TRUE(vault->requestsTo(path).empty());
}

TEST_F(VaultGraphTest, UsageErrorsSendNothing) {
  const std::string idn = alice, am = aliceLogin, tgt = shop;
  // Shared message for a missing, blank, too long (the case uses 201 characters) or unnormalised
  // name.
  const std::string badName =
      "--name requires a normalized nonblank Identity name of at most 200 characters";
  const std::string totpRule =
      "password+totp requires --totp-file; other Method types do not accept it";
  // A wrong id is told where ids come from.
  const std::string idsHint =
      "\nhint: ids come from corv discover <host> --json (Targets, Identities, Auth Methods) and "
      "corv secret list <auth-method-id> (Secrets)";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
    // Set only for the cases whose check comes after stdin may have been read; every other case
    // must leave stdin untouched.
    bool readsStdin = false;
  };
  const std::vector<Case> cases = {
      {"an Identity id for a Target",
       {"identity", "create", idn, "--name", "x", "--type", "password"},
       "identity create requires exactly one canonical tgt id" + idsHint},
      {"no id",
       {"identity", "update", "--name", "x"},
       "identity update requires exactly one canonical idn id" + idsHint},
      {"two ids",
       {"auth-method", "create", idn, idn, "--type", "password"},
       "auth-method create requires exactly one canonical idn id" + idsHint},
      {"a Method id for an Identity",
       {"identity", "update", am, "--name", "x"},
       "identity update requires exactly one canonical idn id" + idsHint},
      {"an Identity id for a Method",
       {"auth-method", "update", idn, "--clear-env-name"},
       "auth-method update requires exactly one canonical am id" + idsHint},
      {"a negative timeout",
       {"identity", "update", idn, "--name", "x", "--timeout", "-1"},
       "--timeout must not be negative"},
      {"a bad approval id",
       {"auth-method", "update", am, "--clear-env-name", "--approval", "wap_x"},
       "--approval requires a canonical Write Approval id"},
      {"the token on stdin",
       {"identity", "update", idn, "--name", "x", "--token", "-"},
       "use --token @<file> or CORVANE_TOKEN; stdin is reserved for material"},
      {"no name", {"identity", "create", tgt, "--type", "password", "--generate"}, badName},
      {"a blank name", {"identity", "update", idn, "--name", " \t "}, badName},
      {"a name of 201 characters",
       {"identity", "update", idn, "--name", std::string(201, 'n')},
       badName},
      {"a name on a Method",
       {"auth-method", "create", idn, "--name", "x", "--type", "password"},
       "--name applies only to Identities"},
      {"both env options",
       {"auth-method", "update", am, "--env-name", "A", "--clear-env-name"},
       "--env-name and --clear-env-name are mutually exclusive"},
      {"an env name starting with a digit",
       {"auth-method", "update", am, "--env-name", "9A"},
       "invalid environment variable base name"},
      {"an env name of 129 characters",
       {"auth-method", "update", am, "--env-name", std::string(129, 'E')},
       "invalid environment variable base name"},
      {"an empty env name",
       {"auth-method", "update", am, "--env-name", ""},
       "invalid environment variable base name"},
      {"a Secret type for a Method type",
       {"auth-method", "create", idn, "--type", "totp"},
       "--type must be password, password+totp, api-key, ssh-key, or pgp-key"},
      {"--type on an update",
       {"identity", "update", idn, "--name", "x", "--type", "password"},
       "--type applies only to creation"},
      {"--generate on an update",
       {"auth-method", "update", am, "--env-name", "A", "--generate"},
       "--generate applies only to creation"},
      {"--length on an update",
       {"identity", "update", idn, "--name", "x", "--length", "8"},
       "--length applies only to creation"},
      {"a fence on an update",
       {"auth-method", "update", am, "--clear-env-name", "--approval-required"},
       "--approval-required applies only to creation"},
      {"an env name on a rename",
       {"identity", "update", idn, "--name", "x", "--env-name", "A"},
       "environment options apply to Auth Methods"},
      {"a clear on a rename",
       {"identity", "update", idn, "--name", "x", "--clear-env-name"},
       "environment options apply to Auth Methods"},
      {"no env option",
       {"auth-method", "update", am},
       "update requires --env-name or --clear-env-name"},
      {"a zero-width space in a new name",
       {"identity", "create", tgt, "--name", "o\u200bps", "--type", "password", "--generate"},
       "--name holds characters that a Target creation refuses (check for invisible "
       "characters)"},
      {"a byte-order mark in a rename",
       {"identity", "update", idn, "--name", "ali\ufeffce"},
       "--name holds characters that a Target creation refuses (check for invisible "
       "characters)"},
      {"a zero-width space in an env name",
       {"auth-method", "update", am, "--env-name", "SH\u200bOP"},
       "invalid environment variable base name"},
      {"a soft hyphen in a new Method's env name",
       {"auth-method", "create", idn, "--type", "password", "--env-name", "SH\u00adOP"},
       "invalid environment variable base name"},
      // Names corv run would refuse to fill are refused when written, for
      // the same reason, so no Method is left with a name run rejects.
      {"PATH as an env name",
       {"auth-method", "update", am, "--env-name", "PATH"},
       "--env-name \"PATH\" is a name corv run refuses — reserved: PATH changes how programs "
       "load code or find binaries; nothing was sent"},
      {"a loader prefix in a new Method's env name, any case",
       {"auth-method", "create", idn, "--type", "password", "--generate", "--env-name",
        "ld_preload"},
       "--env-name \"ld_preload\" is a name corv run refuses — reserved: LD_* variables change "
       "how programs load code or find binaries; nothing was sent"},
      {"password+totp without its seed",
       {"auth-method", "create", idn, "--type", "password+totp", "--generate"},
       totpRule},
      {"a seed for a password",
       {"auth-method", "create", idn, "--type", "password", "--generate", "--totp-file",
        seedFile()},
       totpRule},
      {"a seed file others can read",
       {"auth-method", "create", idn, "--type", "password+totp", "--totp-file", seedFile(0644)},
       "--totp-file requires a private regular file containing 1–65536 UTF-8 bytes"},
      {"a generated API key",
       {"auth-method", "create", idn, "--type", "api-key", "--generate"},
       "--generate supports passwords, pgp-key and ssh-key only; API keys and TOTP seeds must be "
       "supplied by the Target",
       true},
      {"a key without passphrase option",
       {"auth-method", "create", idn, "--type", "ssh-key"},
       "key writes require exactly one of --passphrase none or --passphrase-file "
       "<private-file>; never pass a literal passphrase",
       true},
  };
  // Every case must exit 2, print nothing on stdout, and send no request at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vault->clearRequests();
    // Stdin always holds text, so tellg staying at 0 proves the command refused before consuming
    // any material.
    EXPECT_EQ(corv(c.args, "typed value"), 2);
    EXPECT_EQ(out(), "");
    EXPECT_EQ(err(), "error: " + c.message + "\n");
    if (!c.readsStdin) {
      EXPECT_EQ(fake->in.tellg(), 0) << "stdin was read";
    }
    EXPECT_TRUE(vault->requests().empty());
  }
}

}  // namespace
}  // namespace corv::cli::testing
