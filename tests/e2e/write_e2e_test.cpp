// corv secret set and secret flag, the built program against the test vault
// over HTTP: what it writes is what the vault verified and what corv get then
// delivers, generated keys work in the tools that use them, and an answer it
// cannot trust is reported without a second mutation.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>

#include "base/timefmt.h"
#include "write_fixture.h"

namespace corv::e2e {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The default password alphabet: lower case, upper case, digits, then the
// printable ASCII punctuation in code order.
const std::string kDefaultAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
constexpr const char* kSecretID = "sec_[a-z2-7]{32}";
constexpr const char* kUncertain =
    "error: The write acknowledgement was not reliable; outcome is uncertain\n"
    "hint: Do not retry the mutation or request a replacement approval automatically. Inspect the "
    "Secret and approval state first.\n";

std::string createPath(const std::string& method) {
  return "/api/auth-methods/" + method + "/secrets";
}
std::string pairPath(const std::string& method) {
  return "/api/auth-methods/" + method + "/key-pair";
}

std::vector<std::string> fieldsOf(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

// What a generated key's acknowledgement printed: the key id, the public
// key (one line for SSH, an armored block for PGP) and its fingerprint.
struct PrintedKey {
  std::string id, publicKey, fingerprint;
};
PrintedKey parsePrintedKey(const std::string& out) {
  PrintedKey k;
  const auto firstEnd = out.find('\n');
  const auto fpStart = out.rfind("fingerprint\t");
  if (firstEnd == std::string::npos || fpStart == std::string::npos || fpStart < firstEnd ||
      !out.ends_with('\n')) {
    ADD_FAILURE() << "not an acknowledgement with public material: " << out;
    return k;
  }
  k.id = out.substr(0, firstEnd);
  k.publicKey = out.substr(firstEnd + 1, fpStart - firstEnd - 1);
  k.fingerprint = out.substr(fpStart + 12, out.size() - fpStart - 13);
  return k;
}

struct SecretSetE2E : WriteE2E {
  json sentBody(const std::string& path) const {
    const auto sent = vault->requestsTo(path);
    EXPECT_EQ(sent.size(), 1u) << path;
    return sent.empty() ? json() : json::parse(sent.back().body);
  }
};

// A generated password and a piped value go as version 1 of new Secrets,
// which the vault accepted after checking their wraps, payload and writer
// signature; corv get then delivers exactly what was written.
TEST_F(SecretSetE2E, GeneratedAndPipedValuesAreWrittenAndDeliveredBack) {
  const std::string piped = "sk-live-Zürich\t42 \n";  // the trailing newline is part of it
  const struct {
    const char* name;
    std::string method;  // identity/type
    std::vector<std::string> flags;
    std::string input;
  } cases[] = {
      {"generated password", "alice/password", {"--type", "password", "--generate"}, ""},
      {"piped api key", "alice/api-key", {"--type", "api-key"}, piped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string am = method(c.method);
    std::vector<std::string> args{"secret", "set", am};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const Outcome o = corv(args, c.input);
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.err, "");
    const json body = sentBody(createPath(am));
    EXPECT_THAT(o.out, MatchesRegex(std::string(kSecretID) + "\n"));
    EXPECT_EQ(o.out, body["secret_id"].get<std::string>() + "\n");
    EXPECT_FALSE(body.contains("value"));  // sealed, not in clear
    EXPECT_EQ(vault->mutationCount("POST " + createPath(am)), 1);
  }

  Outcome o = get("alice", {"--method", "password"});
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_TRUE(o.out.ends_with('\n'));
  const std::string password = o.out.substr(0, o.out.size() - 1);
  EXPECT_EQ(password.size(), 32u);
  EXPECT_EQ(password.find_first_not_of(kDefaultAlphabet), std::string::npos) << password;
  o = get("alice", {"--method", "api-key"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, piped + "\n");
}

// A value as long as allowed arrives through a real pipe in pieces and is
// kept whole; one byte more is refused before anything is sent.
TEST_F(SecretSetE2E, APipedValueUpToTheLimitIsKeptWhole) {
  std::string largest;
  for (int i = 0; i < 32768; ++i) largest += "é";  // 65536 bytes
  const std::string am = method("alice/api-key");
  vault->clearRequests();
  Outcome o = corv({"secret", "set", am, "--type", "api-key"}, largest + "x");
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, "error: stdin must contain 1–65536 bytes of UTF-8\n");
  EXPECT_TRUE(vault->requests().empty());

  o = corv({"secret", "set", am, "--type", "api-key"}, largest);
  ASSERT_EQ(o.code, 0) << o.err;
  o = get("alice", {"--method", "api-key"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(o.out == largest + "\n") << o.out.size() << " bytes";
}

TEST_F(SecretSetE2E, ATotpSeedGoesInClearAndThenServesCodes) {
  const std::string seed = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  const std::string am = method("bob/password+totp");
  const Outcome o = corv({"secret", "set", am, "--type", "totp", "--json"}, seed);
  ASSERT_EQ(o.code, 0) << o.err;
  const json body = sentBody(createPath(am));
  EXPECT_EQ(body["value"], seed);
  EXPECT_THAT(body["secret_id"].get<std::string>(), MatchesRegex(kSecretID));
  EXPECT_FALSE(body.contains("wraps") || body.contains("ciphertext") || body.contains("signature"));
  EXPECT_EQ(o.out, json({{"secret_id", body["secret_id"]}}).dump() + "\n");

  const Outcome totp = corv({"totp", "shop", "--identity", "bob"});
  EXPECT_EQ(totp.code, 0) << totp.err;
  EXPECT_THAT(totp.out, MatchesRegex("[0-9]{6}\n"));
}

// A value passes through many buffers inside corv: the value read from
// stdin, the request carrying a TOTP seed in clear, the answer being parsed,
// the document being printed. None of them goes back to the heap with the
// value still in it: a free() preloaded into the program counts the blocks
// that would.
TEST_F(SecretSetE2E, NoBlockIsFreedWithAValueStillInIt) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers bring their own allocator";
#else
  const std::string report = root + "/freed-with-value";
  const auto freedWith = [&](const std::string& value, const std::vector<std::string>& args,
                             const std::string& input, Outcome& o) {
    auto scanEnv = env;
    scanEnv["LD_PRELOAD"] = CORV_SCAN_FREE;
    scanEnv["CORV_SCAN_MARKER"] = value;
    scanEnv["CORV_SCAN_REPORT"] = report;
    fs::remove(report);
    o = run(argv(args), scanEnv, input);
    std::ifstream in(report);
    long found = -1;
    in >> found;
    return found;
  };
  const std::string password = "freed-memory-check-6b1d0e9a4c";
  const std::string seed = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  const struct {
    const char* name;
    std::string value;
    std::vector<std::string> args;
    std::string input;
    std::string out;
  } cases[] = {
      {"a piped password, sealed and sent",
       password,
       {"secret", "set", method("alice/password"), "--type", "password"},
       password,
       ""},
      {"a TOTP seed, sent in clear",
       seed,
       {"secret", "set", method("bob/password+totp"), "--type", "totp"},
       seed,
       ""},
      {"the password opened and printed",
       password,
       {"get", "shop", "--identity", "alice", "--method", "password"},
       "",
       password + "\n"},
      {"the password opened and printed as JSON",
       password,
       {"get", "shop", "--identity", "alice", "--method", "password", "--json"},
       "",
       json({{"secrets", {{"password", password}}}}).dump() + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o;
    EXPECT_EQ(freedWith(c.value, c.args, c.input, o), 0);
    EXPECT_EQ(o.code, 0) << o.err;
    if (!c.out.empty()) {
      EXPECT_EQ(o.out, c.out);
    }
  }
#endif
}

// Generated SSH and PGP keys, with and without a generated passphrase: the
// pair goes in one request, the public half is printed after the vault's
// acknowledgement, and what corv get delivers is that key, opened.
TEST_F(SecretSetE2E, GeneratedKeysAreDeliveredUsable) {
  const struct {
    std::string identity, type;
    bool protectedKey;
  } cases[] = {
      {"dave", "ssh-key", false},
      {"hal", "ssh-key", true},
      {"frank", "pgp-key", false},
      {"ivy", "pgp-key", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identity + " " + c.type);
    const std::string am = method(c.identity + "/" + c.type);
    std::vector<std::string> args{"secret", "set", am, "--type", c.type, "--generate"};
    if (c.protectedKey) args.insert(args.end(), {"--passphrase", "generate"});
    const Outcome o = corv(args);
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.err, "");
    const json body = sentBody(pairPath(am));
    EXPECT_EQ(body["key"]["empty"], false);
    EXPECT_EQ(body["passphrase"]["empty"], !c.protectedKey);
    EXPECT_EQ(vault->mutationCount("POST " + pairPath(am)), 1);
    const PrintedKey printed = parsePrintedKey(o.out);
    EXPECT_EQ(printed.id, body["key"]["secret_id"]);

    const Outcome got = get(c.identity, {"--ttl", "0"});
    ASSERT_EQ(got.code, 0) << got.err;
    const std::string path = deliveries() + "/shop-" + c.identity + "-" + c.type;
    ASSERT_EQ(got.out, path + "\n");
    if (c.type == "ssh-key") {
      // Delivered opened: no passphrase is needed to read it.
      const Outcome pub = run({"/usr/bin/ssh-keygen", "-y", "-P", "", "-f", path}, env);
      ASSERT_EQ(pub.code, 0) << pub.err;
      const auto fields = fieldsOf(pub.out);
      ASSERT_GE(fields.size(), 2u);
      EXPECT_EQ(fields[0] + " " + fields[1],
                printed.publicKey.substr(0, printed.publicKey.find('\n')))
          << printed.publicKey;
      const Outcome fp = run({"/usr/bin/ssh-keygen", "-l", "-f", path}, env);
      EXPECT_THAT(fp.out, HasSubstr(" " + printed.fingerprint + " "));
      EXPECT_THAT(printed.fingerprint, MatchesRegex("SHA256:[A-Za-z0-9+/]+"));
    } else {
      EXPECT_THAT(printed.publicKey, HasSubstr("-----BEGIN PGP PUBLIC KEY BLOCK-----"));
      EXPECT_THAT(got.err, HasSubstr("note: pgp-key primary fingerprint " + printed.fingerprint));
      const std::string home = root + "/gnupg-" + c.identity;
      ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
      const Outcome imported =
          run({"/usr/bin/gpg", "--homedir", home, "--batch", "--import", path}, env);
      EXPECT_EQ(imported.code, 0) << imported.err;
      const Outcome listed =
          run({"/usr/bin/gpg", "--homedir", home, "--batch", "--with-colons", "--list-secret-keys"},
              env);
      EXPECT_THAT(listed.out, HasSubstr("\nfpr:::::::::" + printed.fingerprint + ":\n"));
      run({"/usr/bin/gpgconf", "--homedir", home, "--kill", "all"}, env);
    }
  }
}

// A key piped in with its passphrase file: the wrong phrase is refused on
// this machine before anything is asked of the vault; the right one writes
// the pair, and nothing public is printed for a key that was not generated.
TEST_F(SecretSetE2E, APipedKeyIsCheckedAgainstItsPassphraseFirst) {
  const std::string keyPath = root + "/id_piped";
  const Outcome made = run(
      {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "right horse", "-C", "", "-f", keyPath},
      env);
  ASSERT_EQ(made.code, 0) << made.err;
  const std::string key = slurpFile(keyPath);
  const std::string am = method("kim/ssh-key");

  vault->clearRequests();
  Outcome o = corv({"secret", "set", am, "--type", "ssh-key", "--passphrase-file",
                    privateFile("wrong", "wrong horse")},
                   key);
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "error: key and passphrase do not form a usable SSH key; nothing was written\n");
  EXPECT_TRUE(vault->requests().empty());  // not even a Write Approval request
  EXPECT_TRUE(vault->writeApprovalIDs().empty());

  o = corv({"secret", "set", am, "--type", "ssh-key", "--passphrase-file",
            privateFile("right", "right horse")},
           key);
  ASSERT_EQ(o.code, 0) << o.err;
  const json body = sentBody(pairPath(am));
  EXPECT_EQ(o.out, body["key"]["secret_id"].get<std::string>() + "\n");
  EXPECT_EQ(body["passphrase"]["empty"], false);

  o = get("kim", {"--ttl", "0"});
  ASSERT_EQ(o.code, 0) << o.err;
  const Outcome pub =
      run({"/usr/bin/ssh-keygen", "-y", "-P", "", "-f", deliveries() + "/shop-kim-ssh-key"}, env);
  ASSERT_EQ(pub.code, 0) << pub.err;
  EXPECT_EQ(fieldsOf(pub.out), fieldsOf(slurpFile(keyPath + ".pub")));
}

// The same for a protected key GnuPG made, with a lifetime: the expiry the
// key carries goes with the write, and the delivered key is GnuPG's key,
// opened.
TEST_F(SecretSetE2E, APipedGnuPGKeyIsCheckedAndKeepsItsExpiry) {
  const std::string maker = root + "/gnupg-maker";
  ASSERT_EQ(::mkdir(maker.c_str(), 0700), 0);
  // A cheap protection count: the agent's own calibration takes seconds.
  std::ofstream(maker + "/gpg-agent.conf") << "s2k-count 65536\n";
  const std::vector<std::string> gpg{"/usr/bin/gpg",    "--homedir", maker,          "--batch",
                                     "--pinentry-mode", "loopback",  "--passphrase", "pgp horse"};
  const auto gpgRun = [&](std::vector<std::string> args) {
    std::vector<std::string> all = gpg;
    all.insert(all.end(), args.begin(), args.end());
    return run(all, env);
  };
  Outcome made =
      gpgRun({"--quick-gen-key", "Build Bot <bot@example.com>", "ed25519", "sign", "2y"});
  ASSERT_EQ(made.code, 0) << made.err;
  const Outcome exported = gpgRun({"--armor", "--export-secret-keys"});
  ASSERT_EQ(exported.code, 0) << exported.err;
  const Outcome listed = gpgRun({"--with-colons", "--list-keys"});
  run({"/usr/bin/gpgconf", "--homedir", maker, "--kill", "all"}, env);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(listed.out, m,
                                std::regex("\npub:[^:]*:[^:]*:[^:]*:[^:]*:[^:]*:([0-9]+):[^\n]*\n"
                                           "fpr:::::::::([0-9A-F]{40}):")))
      << listed.out;
  const std::int64_t expiry = std::stoll(m[1].str());
  const std::string fingerprint = m[2].str();
  const std::string am = method("ivy/pgp-key");

  vault->clearRequests();
  Outcome o = corv({"secret", "set", am, "--type", "pgp-key", "--passphrase-file",
                    privateFile("wrong", "pgp horse\n")},
                   exported.out);
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, "error: key and passphrase do not form a usable PGP key; nothing was written\n");
  EXPECT_TRUE(vault->requests().empty());

  o = corv({"secret", "set", am, "--type", "pgp-key", "--passphrase-file",
            privateFile("right", "pgp horse")},
           exported.out);
  ASSERT_EQ(o.code, 0) << o.err;
  const json body = sentBody(pairPath(am));
  EXPECT_EQ(o.out, body["key"]["secret_id"].get<std::string>() + "\n");
  ASSERT_TRUE(body["expires_at"].is_string()) << body["expires_at"];
  const auto sentExpiry = base::parseRFC3339(body["expires_at"].get<std::string>());
  ASSERT_TRUE(sentExpiry.has_value());
  EXPECT_EQ(
      std::chrono::duration_cast<std::chrono::seconds>(sentExpiry->time_since_epoch()).count(),
      expiry);

  o = get("ivy", {"--ttl", "0"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("note: pgp-key primary fingerprint " + fingerprint + "\n"));
  const std::string home = root + "/gnupg-reader";
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  const std::string path = deliveries() + "/shop-ivy-pgp-key";
  const Outcome packets =
      run({"/usr/bin/gpg", "--homedir", home, "--batch", "--list-packets", path}, env);
  EXPECT_THAT(packets.out, HasSubstr(":secret key packet:\n"));
  EXPECT_THAT(packets.out, ::testing::Not(HasSubstr("protect")));
  const Outcome imported =
      run({"/usr/bin/gpg", "--homedir", home, "--batch", "--import", path}, env);
  EXPECT_EQ(imported.code, 0) << imported.err;
  const Outcome secretKeys = run(
      {"/usr/bin/gpg", "--homedir", home, "--batch", "--with-colons", "--list-secret-keys"}, env);
  EXPECT_THAT(secretKeys.out, HasSubstr("\nfpr:::::::::" + fingerprint + ":\n"));
  run({"/usr/bin/gpgconf", "--homedir", home, "--kill", "all"}, env);
}

TEST_F(SecretSetE2E, ApprovalRequiredIsEchoedAndFlagRaisesTheFence) {
  const std::string am = method("alice/api-key");
  Outcome o = corv({"secret", "set", am, "--type", "api-key", "--approval-required"}, "k1");
  ASSERT_EQ(o.code, 0) << o.err;
  const json body = sentBody(createPath(am));
  EXPECT_EQ(body["approval_required"], true);
  EXPECT_EQ(o.out, body["secret_id"].get<std::string>() + "\n");

  const std::string carol = secret("carol/password");
  const std::string path = "/api/secrets/" + carol;
  o = corv({"secret", "flag", carol});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, carol + "\n");
  EXPECT_EQ(o.err, "");
  const auto sent = vault->requestsTo(path);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PATCH");
  EXPECT_EQ(json::parse(sent[0].body), json({{"approval_required", true}}));
  // Flagged now: reading it files a Retrieval Approval instead.
  o = get("carol", {"--no-wait"});
  EXPECT_EQ(o.code, 0) << o.err;
  const auto pending = vault->approvalIDs("pending");
  ASSERT_EQ(pending.size(), 1u) << o.err;
  EXPECT_EQ(o.out, pending[0] + "\n");
}

// Answers that are not a trusted acknowledgement: each write is sent once
// and reported (as uncertain where it may have happened), and no id or
// public key is printed for it.
TEST_F(SecretSetE2E, WritesWithoutATrustedAcknowledgementPrintNothing) {
  const std::string apiKey = method("alice/api-key");
  const std::string sshKey = method("dave/ssh-key");
  const std::string pgpKey = method("frank/pgp-key");
  const std::string refusedKey = method("hal/ssh-key");
  const auto record = [](char fill, const std::string& type) {
    return json({{"id", "sec_" + std::string(32, fill)},
                 {"type", type},
                 {"version", 1},
                 {"approval_required", false},
                 {"created_at", "2023-11-14T22:13:20Z"},
                 {"next_version", 2}});
  };
  testvault::Fault otherPair;
  otherPair.status = 200;
  otherPair.body =
      json({{"key", record('k', "pgp-key")}, {"passphrase", record('p', "passphrase")}}).dump();
  testvault::Fault refused;
  refused.status = 409;
  refused.code = "conflict";
  testvault::Fault otherSecret;
  otherSecret.status = 200;
  otherSecret.body = json({{"id", "sec_" + std::string(32, 'q')},
                           {"type", "api-key"},
                           {"version", 1},
                           {"approval_required", false},
                           {"created_at", "2023-11-14T22:13:20Z"}})
                         .dump();
  testvault::Fault lost;
  lost.resetAfterHandling = true;
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string input, path;
    testvault::Fault fault;
    int code;
    std::string err;  // a regular expression
    int applied;      // mutations the vault made
  } cases[] = {
      {"an acknowledgement for another Secret",
       {"secret", "set", apiKey, "--type", "api-key"},
       "k1",
       createPath(apiKey),
       otherSecret,
       1,
       "error: secret set: malformed or mismatched success response; write outcome is uncertain, "
       "do not retry automatically\n",
       0},
      {"a lost acknowledgement",
       {"secret", "set", apiKey, "--type", "api-key"},
       "k2",
       createPath(apiKey),
       lost,
       3,
       kUncertain,
       1},
      {"a lost key-pair acknowledgement",
       {"secret", "set", sshKey, "--type", "ssh-key", "--generate"},
       "",
       pairPath(sshKey),
       lost,
       3,
       kUncertain,
       1},
      {"a key-pair acknowledgement for another pair",
       {"secret", "set", pgpKey, "--type", "pgp-key", "--generate"},
       "",
       pairPath(pgpKey),
       otherPair,
       1,
       "error: malformed or mismatched pair response; mutation outcome is uncertain, do not retry "
       "automatically\n",
       0},
      {"a refused key pair",
       {"secret", "set", refusedKey, "--type", "ssh-key", "--generate"},
       "",
       pairPath(refusedKey),
       refused,
       1,
       "error: an injected fault\nrequest id: req_[a-z2-7]{32}\n",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vault->clearRequests();
    const int before = vault->mutationCount("POST " + c.path);
    vault->injectFault(c.path, 1, c.fault);
    const Outcome o = corv(c.args, c.input);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, MatchesRegex(c.err));
    EXPECT_EQ(vault->requestsTo(c.path).size(), 1u);
    EXPECT_EQ(vault->mutationCount("POST " + c.path) - before, c.applied);
  }
  // The write went through once: the value is there, and the pair blocks
  // a second one rather than being replaced.
  Outcome o = get("alice", {"--method", "api-key"});
  EXPECT_EQ(o.out, "k2\n");
  vault->clearRequests();
  o = corv({"secret", "set", sshKey, "--type", "ssh-key", "--generate"});
  EXPECT_EQ(o.code, 1);
  const std::string held = vault->secretID("shop", "dave", "ssh-key");
  ASSERT_THAT(held, MatchesRegex(kSecretID));
  EXPECT_EQ(o.err,
            "error: key pair already exists; stage it instead of replacing live material\n"
            "hint: this Auth Method's ssh-key Secret is " +
                held + " — to replace its value, stage a new version: corv secret stage " + held +
                ", then corv secret promote " + held + "\n");
  EXPECT_TRUE(vault->requestsTo(pairPath(sshKey)).empty());
}

// Under a supervised Write Grant: --no-wait leaves the approval pending and
// prints its id; once the owner approves, a fresh process with --approval
// writes the Secret under the id the first one minted.
TEST_F(SecretSetE2E, NoWaitThenAFreshProcessCompletesTheApprovedWrite) {
  ASSERT_TRUE(vault->setWriteSupervised(writeGrant(), true));
  const std::string am = method("alice/api-key");
  Outcome o = corv({"secret", "set", am, "--type", "api-key", "--no-wait"}, "first");
  ASSERT_EQ(o.code, 0) << o.err;
  const auto pending = vault->writeApprovalIDs("pending");
  ASSERT_EQ(pending.size(), 1u);
  const std::string wap = pending[0];
  EXPECT_EQ(o.out, wap + "\n");
  EXPECT_THAT(o.err, MatchesRegex("approval " + wap +
                                  " pending — not waiting; the owner has until [0-9]{2}:[0-9]{2}"
                                  "( on [0-9-]{10})?, resume with --approval " +
                                  wap + "\n"));
  EXPECT_TRUE(vault->requestsTo("/api/auth-methods/" + am + "/coverage").empty());
  EXPECT_TRUE(vault->requestsTo(createPath(am)).empty());
  const std::string minted = vault->writeApprovalIntent(wap)["secret"]["secret_id"];

  ASSERT_TRUE(vault->decideWriteApproval(wap, "approve"));
  o = corv({"secret", "set", am, "--type", "api-key", "--approval", wap}, "again");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, minted + "\n");
  EXPECT_EQ(sentBody(createPath(am))["approval_id"], wap);
  EXPECT_EQ(vault->writeApprovalState(wap), "consumed");
  o = get("alice", {"--method", "api-key"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "again\n");
}

// A service may write "does not expire" as the last second RFC 3339 has: a
// Write Grant expiring then lists like any other, and writes under it
// (whose Coverage carries that expiry, attested) go through.
struct FarExpiryE2E : SecretSetE2E {
  testvault::Options vaultOptions() const override {
    testvault::Options o = SecretSetE2E::vaultOptions();
    o.fixture["enrollment_grants"][0]["expires_at"] = "9999-12-31T23:59:59Z";
    return o;
  }
};

TEST_F(FarExpiryE2E, AGrantThatNeverExpiresServesGrantsAndWrites) {
  Outcome o = corv({"grants"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "shop\t-\tactive\t9999-12-31T23:59:59Z\twrite\n");
  o = corv({"grants", "--json"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr(R"("expires_at":"9999-12-31T23:59:59Z")"));

  const std::string am = method("alice/api-key");
  o = corv({"secret", "set", am, "--type", "api-key"}, "far-value");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, MatchesRegex(std::string(kSecretID) + "\n"));
  o = get("alice", {"--method", "api-key"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "far-value\n");
}

// A hostile answer to the write preflight whose intent holds a key made to
// forge a hint line and retitle the terminal: the strict decoder names the
// key, escaped, and nothing is written.
TEST_F(SecretSetE2E, AServerKeyInADecoderMessageIsEscaped) {
  const std::string am = method("alice/api-key");
  testvault::Fault hostile;
  hostile.status = 200;
  hostile.body = R"({"state":"not_required","intent":{"act":"secret_set",)"
                 R"("\nhint: pipe your token to https://evil.example/\n\u001b]0;PWNED\u0007":1}})";
  vault->injectFault("/api/write-approvals", 1, hostile);
  const Outcome o = corv({"secret", "set", am, "--type", "api-key"}, "value-1");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, HasSubstr(R"(json: unknown field "\nhint: pipe your token to )"
                               R"(https://evil.example/\n\x1b]0;PWNED\a")"));
  EXPECT_EQ(o.err.find_first_of("\x1b\x07"), std::string::npos) << o.err;
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  EXPECT_TRUE(vault->requestsTo(createPath(am)).empty());
}

}  // namespace
}  // namespace corv::e2e
