// corv get, the built program against the test vault over HTTP: what reaches
// stdout, stderr and the disk for each kind of Auth Method and delivery flag,
// and that a dispensed version that does not open delivers nothing.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "base/timefmt.h"
#include "corv_fixture.h"

namespace corv::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr const char* kOpenSSHHeader = "-----BEGIN OPENSSH PRIVATE KEY-----\n";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// "expires_at <time>" out of a delivery note.
base::Time expiryIn(const std::string& note) {
  std::smatch m;
  static const std::regex re("expires_at (\\S+) ");
  EXPECT_TRUE(std::regex_search(note, m, re)) << note;
  auto t = base::parseRFC3339(m.size() > 1 ? m[1].str() : "");
  EXPECT_TRUE(t.has_value()) << note;
  return t ? *t : base::Time{};
}

struct GetE2E : CorvBinaryTest {
  std::string keyFile(const std::string& identity) const {
    return deliveries() + "/build-box-" + identity + "-ssh-key";
  }
  bool reaperArmed() const { return fs::exists(deliveries() + "/" + delivery::kLockName); }
};

// Text secrets print to stdout, alone or as sorted "type\tvalue" lines, with
// nothing on stderr and nothing on disk.
TEST_F(GetE2E, TextSecretsPrintToStdout) {
  const struct {
    std::vector<std::string> args;
    std::string out;  // a regular expression
  } cases[] = {
      {{"get", "github", "--method", "password"}, "demo-only correct horse battery staple\n"},
      // Written by an Agent: a format-2 writer signature under a Grant attestation.
      {{"get", "github", "--method", "api-key"}, "demo-only-ghp-0123456789abcdef\n"},
      {{"get", "mail"}, "password\tdemo-only mail password\ntotp\t[0-9]{6}\n"},
      {{"get", "mail", "--json"},
       "\\{\"secrets\":\\{\"password\":\"demo-only mail password\","
       "\"totp\":\\{\"code\":\"[0-9]{6}\",\"expires_in\":[0-9]+\\}\\}\\}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args.back());
    const Outcome o = corv(c.args);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(o.out, MatchesRegex(c.out));
    EXPECT_EQ(o.err, "");
  }
  EXPECT_TRUE(delivered().empty());
}

TEST_F(GetE2E, SSHKeyGoesToAPrivateFileNamedAfterTargetIdentityAndType) {
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const Outcome o = corv({"get", "build-box", "--identity", "plain"});
  const auto after = std::chrono::system_clock::now();
  ASSERT_EQ(o.code, 0) << o.err;
  const std::string path = keyFile("plain");
  EXPECT_EQ(o.out, path + "\n");
  EXPECT_THAT(o.err,
              MatchesRegex("note: ssh-key delivered to file; expires_at "
                           "[0-9T:Z-]+ — deleted then \\(corv clean removes it sooner\\)\n"));
  const base::Time expiry = expiryIn(o.err);
  EXPECT_GE(expiry, before + 15min);
  EXPECT_LE(expiry, after + 15min);

  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(deliveries()), 0700u);
  EXPECT_THAT(slurp(path), StartsWith(kOpenSSHHeader));
  auto rec = delivery::ReadRecord(path + delivery::kRecordSuffix);
  ASSERT_TRUE(rec.has_value()) << rec.error().message();
  EXPECT_EQ(rec->path, path);
  EXPECT_EQ(rec->expiresAt, expiry);
  // The passphrase opens the key; it is never delivered by itself.
  EXPECT_THAT(delivered(), ::testing::UnorderedElementsAre("build-box-plain-ssh-key",
                                                           "build-box-plain-ssh-key.meta.json"));
  EXPECT_TRUE(reaperArmed());
}

// The detached reaper the first delivery started removes the files at their
// expiry, the one at the path the user chose as well.
TEST_F(GetE2E, ExpiredDeliveriesAreRemovedByTheReaper) {
  const Outcome o =
      corv({"get", "build-box", "--identity", "ci", "--method", "ssh-key", "--ttl", "2s"});
  ASSERT_EQ(o.code, 0) << o.err;
  const std::string path = keyFile("ci");
  ASSERT_EQ(o.out, path + "\n");
  // Protected in the vault, delivered opened: ssh-keygen reads it without a
  // passphrase.
  const Outcome pub = run({"/usr/bin/ssh-keygen", "-y", "-P", "", "-f", path}, env);
  EXPECT_EQ(pub.code, 0) << pub.err;
  EXPECT_THAT(pub.out, StartsWith("ssh-ed25519 "));
  const std::string chosen = root + "/id_chosen";
  const Outcome out =
      corv({"get", "build-box", "--identity", "plain", "--out", chosen, "--ttl", "3s"});
  ASSERT_EQ(out.code, 0) << out.err;
  ASSERT_TRUE(fs::exists(chosen));

  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!delivered().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(delivered().empty())
      << "still there after 30s: " << ::testing::PrintToString(delivered());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(chosen));
}

// A PGP key arrives opened, and its fingerprint is the one gpg reads from
// the delivered file.
TEST_F(GetE2E, PGPKeyIsDeliveredOpenedWithItsFingerprint) {
  const Outcome o = corv({"get", "build-box", "--identity", "ci", "--method", "pgp-key"});
  ASSERT_EQ(o.code, 0) << o.err;
  const std::string path = deliveries() + "/build-box-ci-pgp-key";
  EXPECT_EQ(o.out, path + "\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(o.err, m,
                               std::regex("note: pgp-key primary fingerprint ([0-9A-F]{40})\n"
                                          "note: pgp-key delivered to file; expires_at \\S+ — "
                                          "deleted then \\(corv clean removes it sooner\\)\n")))
      << o.err;
  EXPECT_EQ(modeOf(path), 0600u);

  const Outcome shown = run({"/usr/bin/gpg", "--batch", "--with-colons", "--show-keys", path}, env);
  ASSERT_EQ(shown.code, 0) << shown.err;
  EXPECT_THAT(shown.out, HasSubstr("\nfpr:::::::::" + m[1].str() + ":\n"));
  const Outcome packets = run({"/usr/bin/gpg", "--batch", "--list-packets", path}, env);
  // Protected in the vault, delivered opened: no S2K, a plain checksum.
  ASSERT_EQ(packets.code, 0) << packets.err;
  EXPECT_THAT(packets.out, HasSubstr(":secret key packet:\n"));
  EXPECT_THAT(packets.out, HasSubstr("\tchecksum: "));
  EXPECT_THAT(packets.out, ::testing::Not(HasSubstr("S2K")));
  EXPECT_THAT(packets.out, ::testing::Not(HasSubstr("protect")));
}

TEST_F(GetE2E, TtlZeroKeepsTheFileUntilClean) {
  const Outcome o = corv({"get", "build-box", "--identity", "plain", "--ttl", "0"});
  ASSERT_EQ(o.code, 0) << o.err;
  const std::string path = keyFile("plain");
  EXPECT_EQ(o.out, path + "\n");
  EXPECT_EQ(o.err,
            "note: ssh-key delivered to file; no auto-delete (--ttl 0) — remove with corv clean\n");
  auto rec = delivery::ReadRecord(path + delivery::kRecordSuffix);
  ASSERT_TRUE(rec.has_value()) << rec.error().message();
  EXPECT_FALSE(rec->expiresAt.has_value());
  EXPECT_FALSE(reaperArmed());

  const Outcome asJson =
      corv({"get", "build-box", "--identity", "ci", "--method", "ssh-key", "--ttl", "0", "--json"});
  ASSERT_EQ(asJson.code, 0) << asJson.err;
  EXPECT_EQ(asJson.out, R"({"secrets":{"ssh-key":{"path":")" + keyFile("ci") +
                            R"(","expires_at":null}}})" + "\n");
  EXPECT_EQ(asJson.err, "");

  const Outcome clean = corv({"clean"});
  EXPECT_EQ(clean.code, 0) << clean.err;
  EXPECT_TRUE(delivered().empty());
}

TEST_F(GetE2E, OutNeverOverwritesAndDeliversExactlyOneSecret) {
  const std::string taken = root + "/id_taken";
  const std::string mine("mine\0\x01\xff\n", 8);
  std::ofstream(taken, std::ios::binary) << mine;
  ASSERT_EQ(::chmod(taken.c_str(), 0640), 0);

  vault->clearRequests();
  Outcome o = corv({"get", "build-box", "--identity", "plain", "--out", taken});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "error: get: writing the --out delivery: open " + taken + ": file exists\n");
  EXPECT_TRUE(vault->requests().empty());  // refused before it could spend an approval
  EXPECT_EQ(slurp(taken), mine);
  EXPECT_EQ(modeOf(taken), 0640u);
  EXPECT_TRUE(delivered().empty());

  const std::string one = root + "/one";
  o = corv({"get", "mail", "--out", one});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "error: get: --out delivers exactly one secret, but this Auth Method dispenses "
            "password+totp — use the per-type defaults or --stdout\n");
  EXPECT_FALSE(fs::exists(one));

  // A fresh path: written there, private, and tracked for its expiry.
  const std::string fresh = root + "/id_fresh";
  o = corv({"get", "build-box", "--identity", "plain", "--out", fresh});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, fresh + "\n");
  EXPECT_EQ(modeOf(fresh), 0600u);
  EXPECT_THAT(slurp(fresh), StartsWith(kOpenSSHHeader));
  const auto names = delivered();
  ASSERT_EQ(names.size(), 1u);
  auto rec = delivery::ReadRecord(deliveries() + "/" + names[0]);
  ASSERT_TRUE(rec.has_value()) << rec.error().message();
  EXPECT_EQ(rec->path, fresh);
  EXPECT_EQ(rec->expiresAt, expiryIn(o.err));
}

TEST_F(GetE2E, StdoutPrintsKeyMaterialAndWritesNothing) {
  const Outcome o = corv({"get", "build-box", "--identity", "plain", "--stdout"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, StartsWith(kOpenSSHHeader));
  EXPECT_EQ(o.err, "");
  EXPECT_FALSE(fs::exists(deliveries()));
}

TEST_F(GetE2E, StagedDeliversCandidatesAndNeverFallsBackToLive) {
  Outcome o = corv({"get", "deploy-host", "--staged"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "demo-only-deploy-key-2\n");
  o = corv({"get", "deploy-host"});
  EXPECT_EQ(o.out, "demo-only-deploy-key-1\n");

  ASSERT_TRUE(vault
                  ->stageSecret(vault->secretID("github", "octocat", "password"),
                                "demo-only next github password")
                  .has_value());
  o = corv({"get", "github", "--method", "password", "--staged"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "demo-only next github password\n");

  // Nothing staged there: the live value is not a substitute, and no
  // alarm about the keys is raised either.
  o = corv({"get", "github", "--method", "api-key", "--staged"});
  EXPECT_EQ(o.code, 8);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "error: This Secret has no active candidate\n"
            "hint: nothing is staged on this Auth Method (no rotation in flight): use it without "
            "--staged for the live value; no live fallback was attempted\n");
}

// Each way a dispensed version can fail to open, on a method that prints and
// on one that writes files: exit 10, nothing printed, nothing left on disk.
TEST_F(GetE2E, EveryDecryptFailureDeliversNothing) {
  using testvault::Tamper;
  const struct {
    const char* name;
    Tamper tamper;
    std::uint32_t signer;
    std::string says;
  } cases[] = {
      {"ciphertext", Tamper::Ciphertext, 0,
       "its writer signature does not verify under the pinned tenant signing key (stage: "
       "signature)"},
      {"signature", Tamper::Signature, 0,
       "its writer signature does not verify under the pinned tenant signing key (stage: "
       "signature)"},
      {"unsigned", Tamper::Unsigned, 0,
       "it carries no writer signature, and this machine has the tenant signing key pinned "
       "(stage: signature)"},
      {"wrap for another key", Tamper::WrapForOtherKey, 0,
       "this agent's key does not open it (stage: unwrap)"},
      {"malformed wrap", Tamper::MalformedWrap, 0,
       "the wrap framing is not one this build understands (stage: framing)"},
      {"older signer", Tamper::SignerVersion, 1,
       "it is signed under tenant key version 1, older than the version 2 this machine has "
       "pinned — a superseded signing key is never accepted again (stage: signature)"},
      {"newer signer without a link", Tamper::SignerVersion, 3,
       "it is signed under tenant key version 3, and this machine has version 2 pinned — the "
       "pinned key does not vouch for that version: the server lists no signing key for tenant "
       "key version 3 (stage: signature)"},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"get", "github", "--method", "password"},
      {"get", "build-box", "--identity", "plain"},
  };
  for (const auto& c : cases) {
    for (const auto& args : commands) {
      SCOPED_TRACE(std::string(c.name) + " on " + args[1]);
      testvault::Fault f;
      f.tamper = c.tamper;
      f.signerVersion = c.signer;
      vault->injectFault("/api/retrievals", 1, f);
      const Outcome o = corv(args);
      EXPECT_EQ(o.code, 10) << o.err;
      EXPECT_EQ(o.out, "");
      EXPECT_THAT(o.err, StartsWith("error: "));
      EXPECT_THAT(o.err, HasSubstr(c.says + "\nhint: "));
      EXPECT_TRUE(delivered().empty());
    }
  }
  // Nothing was moved by the failures: the next retrieval opens.
  const Outcome o = corv({"get", "build-box", "--identity", "plain", "--ttl", "0"});
  EXPECT_EQ(o.code, 0) << o.err;
}

// The one test that waits a real poll interval: the owner approves from
// another thread while the program waits.
TEST_F(GetE2E, ApprovalDecidedWhileTheProgramWaits) {
  auto p = start({"get", "prod-db"});
  std::vector<std::string> pending;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (pending.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    pending = vault->approvalIDs("pending");
  }
  ASSERT_EQ(pending.size(), 1u);
  ASSERT_TRUE(vault->decideApproval(pending[0], "approve").has_value());
  const Outcome o = p->wait(60s);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "demo-only approval needed\n");
  EXPECT_THAT(o.err, MatchesRegex("approval " + pending[0] +
                                  " requested — waiting for the owner, until [0-9]{2}:[0-9]{2}\n"));
  EXPECT_EQ(vault->approvalState(pending[0]), "consumed");
  EXPECT_EQ(vault->requestsTo("/api/retrieval-approvals/" + pending[0]).size(), 1u);
}

}  // namespace
}  // namespace corv::e2e
