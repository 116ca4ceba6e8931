// corv get through Run: an Agent enrolled on the file rung of a throw-away
// configuration directory, a scripted service that answers with retrievals
// sealed and signed the way the owner's browser does.
#include "cli/commands/get.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "api/record.h"
#include "cli/agent/retrieve.h"
#include "delivery/delivery.h"
#include "fake_app.h"
#include "keymaterial/ssh.h"
#include "test_server.h"
#include "vault_fixture.h"

namespace corv::cli {
namespace {

namespace fs = std::filesystem;
using corv::testing::Answer;
using corv::testing::reply;
using corv::testing::TestServer;
using ::testing::HasSubstr;
using testing::RetrievalBuilder;

// An unprotected OpenSSH key, made once for the whole file.
const std::string& sshKey() {
  // The static is initialised once, so generation runs on the first call only; the empty
  // passphrase gives the unprotected key.
  static const std::string key = [] {
    auto g = keymaterial::generateSSH("");
    EXPECT_TRUE(g.has_value());
    return std::string(g->privateKey.view());
  }();
  return key;
}

// Each test gets a fresh temporary config dir, a Vault, a scripted TestServer and a FakeApp that
// points at them through its environment map.
class GetTest : public ::testing::Test {
 protected:
  GetTest() {
    // Pins the process time zone to UTC, so local times in messages, such as the "until 22:23" of
    // an approval wait, come out the same on every machine.
    setenv("TZ", "UTC", 1);
    tzset();
    fake.env["CORVANE_CONFIG_DIR"] = dir.configDir();
    fake.env["CORVANE_SERVER"] = server.url() + "/api";
    fake.env["CORVANE_TOKEN"] = "cvat_test";
    // Starting the reaper is replaced by recording its directory, so tests can check whether an
    // expiring delivery asked for cleanup without launching anything.
    fake.app.StartReaper = [this](const std::string& d, const std::string&) -> base::Status {
      reaped.push_back(d);
      return {};
    };
    // Enrols the Agent on the file store before any command runs: the private key is staged and
    // then promoted, and tenant, agent and signing key 3 are pinned, so retrievals signed with
    // that key verify.
    tokenstore::Store store{dir.configDir(), nullptr, {}, {}};
    auto staged = store.StageKey(vault.agentPrivate);
    EXPECT_TRUE(staged.has_value());
    EXPECT_TRUE(staged->Promote().has_value());
    EXPECT_TRUE(store.PinTenant(vault.tenantID).has_value());
    EXPECT_TRUE(store.PinAgent(vault.agentID).has_value());
    EXPECT_TRUE(store.PinSigningKey(vault.tenantID, 3, testing::Vault::signingKey(3)).has_value());
  }

  // Wraps the built retrieval, encoded as a record, in a 200 answer for the server script.
  static Answer retrieval(const RetrievalBuilder& b) {
    return reply(200, *api::encodeRecord(b.build()));
  }
  // Scripts the server's answers in order and empties both output streams, so each call's
  // assertions see only that run's output.
  int run(std::vector<Answer> answers, std::vector<std::string> args) {
    server.script(std::move(answers));
    fake.out.str("");
    fake.err.str("");
    return fake.run(std::move(args));
  }
  std::string deliveries() const { return dir.configDir() + "/deliveries"; }
  // File names in the deliveries directory, sorted; empty when the directory was never created.
  std::vector<std::string> deliveredFiles() const {
    std::vector<std::string> out;
    if (!fs::exists(deliveries())) return out;
    for (const auto& e : fs::directory_iterator(deliveries())) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::TempDir dir;
  testing::Vault vault;
  TestServer server;
  testing::FakeApp fake;
  // Directories handed to StartReaper, in call order.
  std::vector<std::string> reaped;
};

TEST_F(GetTest, PasswordPrintsTheBareValue) {
  RetrievalBuilder b(vault);
  b.seal("password", "hunter2");
  EXPECT_EQ(run({retrieval(b)}, {"get", "github"}), 0);
  EXPECT_EQ(fake.out.str(), "hunter2\n");
  EXPECT_EQ(fake.err.str(), "");
  // The request lists every secret type this build can open.
  EXPECT_THAT(
      server.requests()[0].body,
      HasSubstr(
          R"("secret_types":["password","totp","api-key","ssh-key","pgp-key","passphrase"])"));
}

TEST_F(GetTest, SeveralSecretsPrintTypeAndValueLinesInByteOrder) {
  RetrievalBuilder b(vault, "password+totp");
  b.computed("totp", "123456", 20);
  b.seal("password", "hunter2");
  EXPECT_EQ(run({retrieval(b)}, {"get", "github"}), 0);
  // Lines are sorted by type name, not by sealing order: password was sealed after totp and still
  // prints first.
  EXPECT_EQ(fake.out.str(), "password\thunter2\ntotp\t123456\n");

  // In JSON a computed totp carries its code and the seconds it has left.
  EXPECT_EQ(run({retrieval(b)}, {"get", "github", "--json"}), 0);
  EXPECT_EQ(fake.out.str(),
            R"({"secrets":{"password":"hunter2","totp":{"code":"123456","expires_in":20}}})"
            "\n");

  // --out with two secrets is a usage error with exit 2, and nothing is written to the target.
  EXPECT_EQ(run({retrieval(b)}, {"get", "github", "--out", dir.path + "/one"}), 2);
  EXPECT_EQ(fake.err.str(),
            "error: get: --out delivers exactly one secret, but this Auth Method dispenses "
            "password+totp — use the per-type defaults or --stdout\n");
  EXPECT_FALSE(fs::exists(dir.path + "/one"));

  // With nothing going to a file, --ttl only causes a warning and the run still exits 0.
  EXPECT_EQ(run({retrieval(b)}, {"get", "github", "--ttl", "1h"}), 0);
  EXPECT_EQ(fake.err.str(),
            "warning: --ttl applies to file deliveries only, and every secret here prints to "
            "stdout — nothing expires; add --out to deliver to a file\n");
}

TEST_F(GetTest, SSHKeyGoesToAPrivateFileWithAnExpiry) {
  RetrievalBuilder b(vault, "ssh-key");
  b.seal("ssh-key", sshKey());
  EXPECT_EQ(run({retrieval(b)}, {"get", "github"}), 0);
  // The default file name joins the Target name, the Identity name and the secret type.
  const std::string path = deliveries() + "/github.com-deploy-ssh-key";
  // Stdout carries the path, not the key text.
  EXPECT_EQ(fake.out.str(), path + "\n");
  // The fake clock reads 2023-11-14T22:13:20Z.
  EXPECT_EQ(fake.err.str(),
            "note: ssh-key delivered to file; expires_at 2023-11-14T22:28:20Z — deleted then "
            "(corv clean removes it sooner)\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The key file must be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), sshKey());
  // A .meta.json record beside the key stores its path and its expiry.
  auto rec = delivery::ReadRecord(deliveries() + "/github.com-deploy-ssh-key.meta.json");
  ASSERT_TRUE(rec.has_value()) << rec.error().message();
  EXPECT_EQ(rec->path, path);
  ASSERT_TRUE(rec->expiresAt.has_value());
  // With no --ttl the expiry falls fifteen minutes after the fake clock's reading.
  EXPECT_EQ(base::formatRFC3339(*rec->expiresAt), "2023-11-14T22:28:20Z");
  // One expiring delivery asks the reaper to watch the deliveries directory exactly once.
  EXPECT_EQ(reaped, std::vector<std::string>{deliveries()});
}

TEST_F(GetTest, DeliveryVariants) {
  RetrievalBuilder b(vault, "ssh-key");
  b.seal("ssh-key", sshKey());

  // --ttl 0: kept, recorded without expiry, no reaper.
  EXPECT_EQ(run({retrieval(b)}, {"get", "github", "--ttl", "0", "--json"}), 0);
  // With --ttl 0 the JSON gives expires_at as null and no reaper is started.
  EXPECT_EQ(fake.out.str(), R"({"secrets":{"ssh-key":{"path":")" + deliveries() +
                                R"(/github.com-deploy-ssh-key","expires_at":null}}})"
                                "\n");
  EXPECT_TRUE(reaped.empty());
  fake.out.str("");
  EXPECT_EQ(run({retrieval(b)}, {"get", "github", "--ttl", "0"}), 0);
  EXPECT_EQ(fake.err.str(),
            "note: ssh-key delivered to file; no auto-delete (--ttl 0) — remove with corv clean\n");

  // --stdout: the key text, nothing on disk.
  fs::remove_all(deliveries());
  // The deliveries directory was removed just before, so an empty listing shows --stdout wrote no
  // file; the key prints with a newline added.
  EXPECT_EQ(run({retrieval(b)}, {"get", "github", "--stdout"}), 0);
  EXPECT_EQ(fake.out.str(), sshKey() + "\n");
  EXPECT_TRUE(deliveredFiles().empty());

  // --out to an existing file fails and leaves it alone.
  const std::string taken = dir.path + "/taken";
  std::ofstream(taken) << "mine";
  // An existing target is a delivery failure with exit 1; stdout stays empty and the file keeps
  // its content.
  EXPECT_EQ(run({retrieval(b)}, {"get", "github", "--out", taken}), 1);
  EXPECT_THAT(fake.err.str(), HasSubstr("error: get: writing the --out delivery: "));
  EXPECT_EQ(fake.out.str(), "");
  std::ifstream in(taken);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");

  // --out to a fresh path: that path, tracked.
  const std::string fresh = dir.path + "/id_deploy";
  // A fresh --out path is created and printed back on stdout.
  EXPECT_EQ(run({retrieval(b)}, {"get", "github", "--out", fresh}), 0);
  EXPECT_EQ(fake.out.str(), fresh + "\n");
  EXPECT_TRUE(fs::exists(fresh));
}

// The retrieval may spend the owner's Retrieval Approval, so a target that
// is taken already is refused before anything is asked of the service.
TEST_F(GetTest, OutPathThatExistsIsRefusedBeforeAnyRequest) {
  // One taken target of each kind is built: a regular file, a directory, a symlink to a missing
  // target, a symlink to a file and a FIFO.
  const std::string file = dir.path + "/file";
  std::ofstream(file) << "mine";
  const std::string subdir = dir.path + "/subdir";
  fs::create_directory(subdir);
  const std::string dangling = dir.path + "/dangling";
  fs::create_symlink(dir.path + "/nowhere", dangling);
  const std::string linked = dir.path + "/linked";
  fs::create_symlink(file, linked);
  const std::string fifo = dir.path + "/fifo";
  // A FIFO must count as taken too; opening one for writing with no reader would block.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  RetrievalBuilder b(vault, "ssh-key");
  b.seal("ssh-key", sshKey());
  for (const std::string& taken :
       {file, subdir, dangling, linked, fifo, dir.path + "/subdir/../file"}) {
    SCOPED_TRACE(taken);
    EXPECT_EQ(run({retrieval(b)}, {"get", "github", "--out", taken}), 1);
    EXPECT_EQ(fake.out.str(), "");
    const std::string shown = fs::path(taken).lexically_normal().string();
    EXPECT_EQ(fake.err.str(),
              "error: get: writing the --out delivery: open " + shown + ": file exists\n");
    // No request reached the server, so no approval could have been spent.
    EXPECT_TRUE(server.requests().empty());
  }
  EXPECT_EQ(run({retrieval(b)}, {"get", "github", "--out", dangling, "--json"}), 1);
  // With --json the same failure becomes a delivery_failed object carrying the same message.
  EXPECT_EQ(fake.err.str(), R"({"error":"delivery_failed","message":"get: writing the --out )"
                            R"(delivery: open )" +
                                dangling +
                                R"(: file exists"})"
                                "\n");
  EXPECT_TRUE(server.requests().empty());
  // Nothing was created at the dangling link's target through the link.
  EXPECT_FALSE(fs::exists(dir.path + "/nowhere"));
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");
  EXPECT_TRUE(deliveredFiles().empty());
}

TEST_F(GetTest, NothingIsDeliveredWhenOneSecretDoesNotOpen) {
  RetrievalBuilder b(vault, "ssh-key");
  b.seal("ssh-key", sshKey());
  auto s = b.seal("passphrase", "pw");
  // Flipping one bit of the passphrase ciphertext breaks its verification, so the valid ssh-key is
  // not written either and the run exits 10.
  s.ciphertext[5] ^= 1;  // the signature no longer matches
  b.put("passphrase", s);
  EXPECT_EQ(run({retrieval(b)}, {"get", "github"}), 10);
  EXPECT_EQ(fake.out.str(), "");
  EXPECT_THAT(fake.err.str(), HasSubstr("error: "));
  EXPECT_TRUE(deliveredFiles().empty());
}

TEST_F(GetTest, StagedRefusesALiveAnswer) {
  RetrievalBuilder b(vault);
  b.seal("password", "live");
  // --staged given an answer with only live secrets is refused with exit 10, while the request did
  // ask for staged secrets.
  EXPECT_EQ(run({retrieval(b)}, {"get", "github", "--staged", "--json"}), 10);
  EXPECT_EQ(fake.out.str(), "");
  EXPECT_THAT(fake.err.str(), HasSubstr(kStagedRefusal));
  EXPECT_THAT(server.requests()[0].body, HasSubstr(R"("staged":true)"));
}

TEST_F(GetTest, StagedSelection) {
  RetrievalBuilder b(vault);
  b.seal("password", "candidate", 3, testing::Signer::Tenant, 5);
  // The live secrets and their metadata are moved into the staged fields, so the answer carries
  // nothing but a candidate.
  api::Retrieval r = b.build();
  auto meta = r.secretMeta.at("password");
  // The metadata claims staged version 5, an agent id as stager and a staged time; each broken
  // case below undoes one of these or the pairing of candidate and metadata.
  meta.stagedVersion = 5;
  meta.stagedBy = testing::canonicalID("agt", 'z');
  meta.stagedAt = base::Time{std::chrono::seconds(1700000000)};
  r.staged = r.secrets;
  r.stagedMeta = std::map<std::string, api::RetrievalSecretMeta>{{"password", meta}};
  r.secrets.clear();
  r.secretMeta.clear();

  api::Retrieval ok = r;
  // A valid candidate is moved into secrets and secretMeta and staged is cleared, after which it
  // opens like a live answer.
  ASSERT_TRUE(selectStagedRetrieval(ok).has_value());
  EXPECT_EQ(ok.secretMeta.at("password").secretId, meta.secretId);
  EXPECT_FALSE(ok.staged.has_value());
  auto opened = openRetrieval(ok, "", vault.identity());
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->at("password").value.view(), "candidate");

  const std::vector<std::pair<std::string, std::function<void(api::Retrieval&)>>> broken = {
      {"version 1", [](api::Retrieval& x) { x.stagedMeta->at("password").version = 1; }},
      {"staged version differs",
       [](api::Retrieval& x) { x.stagedMeta->at("password").stagedVersion = 4; }},
      {"no staged_at", [](api::Retrieval& x) { x.stagedMeta->at("password").stagedAt.reset(); }},
      {"staged_by not an agent",
       [](api::Retrieval& x) { x.stagedMeta->at("password").stagedBy = "usr_1"; }},
      {"bad secret id", [](api::Retrieval& x) { x.stagedMeta->at("password").secretId = "sec_1"; }},
      {"meta for another type",
       [](api::Retrieval& x) {
         x.stagedMeta = std::map<std::string, api::RetrievalSecretMeta>{
             {"api-key", x.stagedMeta->at("password")}};
       }},
      {"metadata without its candidate", [](api::Retrieval& x) { x.staged->clear(); }},
      {"a candidate without metadata", [](api::Retrieval& x) { x.stagedMeta.reset(); }},
  };
  for (const auto& [name, breakIt] : broken) {
    SCOPED_TRACE(name);
    api::Retrieval bad = r;
    breakIt(bad);
    auto st = selectStagedRetrieval(bad);
    ASSERT_FALSE(st.has_value());
    // Every broken case gives exactly kStagedRefusal, not some more specific message.
    EXPECT_EQ(st.error().message(), kStagedRefusal);
  }
  // No candidate at all is not a broken answer: nothing is staged.
  for (const bool present : {true, false}) {
    api::Retrieval none = r;
    none.staged.reset();
    none.stagedMeta.reset();
    // Absent fields and present but empty ones both give kNothingStaged rather than the refusal.
    if (present) {
      none.staged.emplace();
      none.stagedMeta.emplace();
    }
    auto st = selectStagedRetrieval(none);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::is(st.error(), kNothingStaged));
  }
}

// Right after a promote the service answers "staged":{}: exit 8 with a hint
// that nothing is staged, never the exit-10 alarm; a partial candidate set
// still is the alarm, naming the Target and Identity the answer gives.
TEST_F(GetTest, StagedWithNothingStagedIsNotFoundAndAPartialAnswerStaysRefused) {
  RetrievalBuilder b(vault);
  api::Retrieval none = b.build();
  none.staged.emplace();
  none.stagedMeta.emplace();
  const std::string noneJSON = *api::encodeRecord(none);
  // Guards the encoding the test relies on: empty staged fields must appear as "staged":{} in the
  // answer.
  ASSERT_THAT(noneJSON, HasSubstr(R"("staged":{})"));

  // An empty candidate set is not found, exit 8, with a hint instead of the refusal.
  EXPECT_EQ(run({reply(200, noneJSON)}, {"get", "github.com", "--staged"}), 8);
  EXPECT_EQ(fake.out.str(), "");
  EXPECT_EQ(fake.err.str(), std::string("error: This Secret has no active candidate\nhint: ") +
                                kNothingStagedHint + "\n");

  EXPECT_EQ(run({reply(200, noneJSON)}, {"get", "github.com", "--staged", "--json"}), 8);
  EXPECT_EQ(fake.err.str(), std::string(R"({"error":"not_found","hint":")") + kNothingStagedHint +
                                R"(","message":"This Secret has no active candidate"})"
                                "\n");

  api::Retrieval partial = none;
  // Metadata for password with no matching candidate makes the set partial, which is refused with
  // exit 10.
  partial.stagedMeta->emplace("password", api::RetrievalSecretMeta{});
  EXPECT_EQ(run({reply(200, *api::encodeRecord(partial))}, {"get", "github.com", "--staged"}), 10);
  EXPECT_THAT(fake.err.str(), HasSubstr("error: refusing the secrets of github.com/deploy: " +
                                        std::string(kStagedRefusal)));
  EXPECT_THAT(fake.err.str(), HasSubstr("hint: never retry"));
}

// A computed code carries no signature: only its shape and the Auth Method
// it arrives in stand for it, so anything but digits in a totp Method is
// refused and nothing of the Method is printed.
TEST_F(GetTest, ComputedCodeIsTakenOnlyAsDigitsInAMethodWithATotpSecret) {
  constexpr const char* kWrongMethod =
      "the server answered it with a computed code, which only a totp secret carries";
  constexpr const char* kNotDigits =
      "the server answered it with a computed code that is not 6 to 8 digits";
  struct Case {
    std::string method;
    std::string code;
    std::string mismatch;  // empty: accepted
  };
  // Only 6 to 8 ASCII digits pass; codes with a newline, an escape sequence or non-ASCII digits
  // are refused, and a leading zero is kept.
  const std::vector<Case> cases = {
      {"password", "127.0.0.1", kWrongMethod},
      {"password", "123456", kWrongMethod},
      {"api-key", "123456", kWrongMethod},
      {"ssh-key", "123456", kWrongMethod},
      {"password+totp", "127.0.0.1", kNotDigits},
      {"totp", "12345", kNotDigits},
      {"totp", "123456789", kNotDigits},
      {"totp", "12345\n", kNotDigits},
      {"totp", "\x1b]52;c;aGk=\a", kNotDigits},
      {"totp", "\uff11\uff12\uff13\uff14\uff15\uff16", kNotDigits},  // fullwidth digits
      {"password+totp", "123456", ""},
      {"totp", "1234567", ""},
      {"totp", "01234567", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.code);
    RetrievalBuilder b(vault, c.method);
    b.seal("password", "hunter2");
    b.computed("totp", c.code, 20);
    // The env name set here is absent from the expected refusal, which shows that nothing of the
    // Method reaches the message.
    b.r.secretMeta["totp"].envName = "PGHOST";
    const int code = run({retrieval(b)}, {"get", "github"});
    if (c.mismatch.empty()) {
      EXPECT_EQ(code, 0);
      // Accepted codes print verbatim, leading zero included.
      EXPECT_EQ(fake.out.str(), "password\thunter2\ntotp\t" + c.code + "\n");
      continue;
    }
    EXPECT_EQ(code, 10);
    EXPECT_EQ(fake.out.str(), "");
    // The refusal names the type, Target/Identity, secret id, reason and stage, and the hint says
    // never to retry.
    EXPECT_EQ(fake.err.str(), "error: refusing the \"totp\" secret of github.com/deploy (" +
                                  testing::canonicalID("sec", 'd') + "): " + c.mismatch +
                                  " (stage: payload)\nhint: never retry: run corv fingerprint, "
                                  "compare it against the Agents page and tell the human\n");
  }
}

// Target and Identity names, secret types and approval ids are the server's:
// in text output their control characters are escaped; the values are not.
TEST_F(GetTest, ServerNamesInMessagesAreEscapedValuesAreNot) {
  RetrievalBuilder b(vault, "password+totp");
  b.seal("password", "hunter\x1b[2\n");
  b.seal("pass\nword", "x");
  // Target and Identity names are given control characters and a newline that could forge a second
  // error line if printed raw.
  b.r.target.name = "git\x1b]0;t\x07hub";
  b.r.identity.name = "ci\nerror: fake";
  // The ciphertext that is not base64 fails at the framing stage, which brings the odd type name
  // into the message.
  b.entry("pass\nword")["ciphertext"] = "not base64!";
  EXPECT_EQ(run({retrieval(b)}, {"get", "github"}), 10);
  EXPECT_EQ(fake.out.str(), "");
  // In the message a newline shows as \n, ESC as \x1b and BEL as \a.
  EXPECT_EQ(fake.err.str(),
            "error: could not read the key material for the \"pass\\nword\" secret of "
            "git\\x1b]0;t\\ahub/ci\\nerror: fake (" +
                testing::canonicalID("sec", 'd') +
                "): the wrap framing is not one this build understands (stage: framing)\n"
                "hint: upgrade corv (this may be a newer wrap format); if the newest build still "
                "fails, run corv fingerprint, compare it against the Agents page and tell the "
                "human\n");

  RetrievalBuilder ok(vault);
  ok.seal("password", "hunter\x1b[2\n");
  EXPECT_EQ(
      run({reply(
               202,
               R"({"approval_id":"rap\u001b[1A","expires_at":"2023-11-14T22:23:20Z","state":"pending"})"),
           reply(
               200,
               R"({"id":"rap_1","kind":"retrieval","state":"approved","expires_at":"2023-11-14T22:23:20Z"})"),
           retrieval(ok)},
          {"get", "github"}),
      0);
  // The value keeps its raw bytes, including its own trailing newline, and output adds one more.
  EXPECT_EQ(fake.out.str(), "hunter\x1b[2\n\n");  // the value, byte for byte
  EXPECT_EQ(fake.err.str(),
            "approval rap\\x1b[1A requested — waiting for the owner, until 22:23\n");
}

TEST_F(GetTest, ApprovalThenDelivery) {
  RetrievalBuilder b(vault);
  b.seal("password", "hunter2");
  // Three scripted answers: 202 pending, a poll that reports approved, and the retrieval, retried
  // with the approval id.
  EXPECT_EQ(
      run({reply(
               202,
               R"({"approval_id":"rap_1","expires_at":"2023-11-14T22:23:20Z","state":"pending"})"),
           reply(
               200,
               R"({"id":"rap_1","kind":"retrieval","state":"approved","expires_at":"2023-11-14T22:23:20Z"})"),
           retrieval(b)},
          {"get", "github"}),
      0);
  EXPECT_EQ(fake.out.str(), "hunter2\n");
  // The "until" time is the hour and minute of expires_at in the UTC zone the fixture set.
  EXPECT_EQ(fake.err.str(), "approval rap_1 requested — waiting for the owner, until 22:23\n");
  // The last request, the retried retrieval, carries the approval id from the 202 answer.
  EXPECT_THAT(server.requests().back().body, HasSubstr(R"("approval_id":"rap_1")"));
}

}  // namespace
}  // namespace corv::cli
