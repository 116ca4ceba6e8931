// corv run, the built program against the test vault: what the child gets in
// its environment, what reaches corv's own streams, how the child's end
// becomes corv's exit code, and that nothing delivered outlives the run.
#include <dirent.h>
#include <gmock/gmock.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "cli/run/masker.h"
#include "corv_fixture.h"

namespace corv::e2e {
namespace {

using nlohmann::json;

const std::string M(cli::kMaskMark);
constexpr const char* kDBPassword = "demo-only s3cret-db-password-42";
constexpr const char* kPGPPassphrase = "demo-only pgp passphrase";

json method(const std::string& type, const std::string& envName, json secrets) {
  return {{"type", type}, {"env_name", envName}, {"secrets", std::move(secrets)}};
}
json secret(const std::string& type, const std::string& value) {
  return {{"type", type}, {"value", value}};
}
json generated(const std::string& type, const std::string& passphrase = "") {
  json s = {{"type", type}, {"generate", true}};
  if (!passphrase.empty()) s["passphrase"] = passphrase;
  return s;
}
json identity(const std::string& name, json methods) {
  return {{"name", name}, {"auth_methods", std::move(methods)}};
}

// A target with one identity, "app", holding one password.
json passwordTarget(const std::string& name, const std::string& envName, const std::string& value) {
  const json m = method("password", envName, json::array({secret("password", value)}));
  return {{"name", name}, {"identities", json::array({identity("app", json::array({m}))})}};
}

// A tenant whose enrolled Agent may read every target given.
testvault::Options vaultWith(const json& targets) {
  json grants = json::array();
  for (const auto& t : targets) grants.push_back({{"target", t["name"]}});
  testvault::Options o;
  o.fixture = {{"tenant", {{"display_name", "Run Tenant"}, {"key_versions", 2}}},
               {"enrollment_grants", grants},
               {"targets", targets}};
  return o;
}

// Env names the service may hand out that corv run must refuse, each on a
// target of its own ("t0", "t1", …) holding one password.
struct Refusal {
  std::string envName;
  std::string code;
  std::string reason;  // empty for a missing env name
};
const std::string kNotAName =
    "not an environment variable name (a letter or _ first, then letters, digits and _)";
const std::vector<Refusal> kRefusals = {
    {"path", "env_name_refused", "reserved: path changes how programs load code or find binaries"},
    {"Home", "env_name_refused", "reserved: Home changes how programs load code or find binaries"},
    {"GNUPGHOME", "env_name_refused",
     "reserved: GNUPGHOME changes how programs load code or find binaries"},
    {"ld_preload", "env_name_refused",
     "reserved: LD_* variables change how programs load code or find binaries"},
    {" LD_AUDIT ", "env_name_refused",
     "reserved: LD_* variables change how programs load code or find binaries"},
    {"CORVANE_TOKEN", "env_name_refused",
     "reserved: CORVANE_* variables change how programs load code or find binaries"},
    {"GIT_SSH_COMMAND", "env_name_refused",
     "reserved: GIT_* variables change how programs load code or find binaries"},
    {"PYTHONSTARTUP", "env_name_refused",
     "reserved: PYTHON* variables change how programs load code or find binaries"},
    {"1BAD", "env_name_refused", kNotAName},
    {"BAD-NAME", "env_name_refused", kNotAName},
    {"BAD NAME", "env_name_refused", kNotAName},
    {"CAF\xc3\x89", "env_name_refused", kNotAName},
    {"", "usage", ""},
    {"   ", "usage", ""},
};

std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Processes whose command line mentions `text` (zombies have none).
std::vector<std::string> processesMentioning(const std::string& text) {
  std::vector<std::string> found;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return found;
  while (const dirent* e = ::readdir(d)) {
    const std::string pid = e->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ranges::replace(cmd, '\0', ' ');
    if (cmd.find(text) != std::string::npos) found.push_back(pid + ": " + cmd);
  }
  ::closedir(d);
  return found;
}

// Polls until `done` holds or a generous deadline passes; the condition
// itself is what the test checks.
template <typename F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

struct RunTest : CorvBinaryTest {
  testvault::Options vaultOptions() const override {
    json targets = json::array({passwordTarget("demo", "DB_PASSWORD", kDBPassword)});
    for (std::size_t i = 0; i < kRefusals.size(); ++i) {
      targets.push_back(passwordTarget("t" + std::to_string(i), kRefusals[i].envName,
                                       "pw-refused-" + std::to_string(i)));
    }
    // The service names the TOTP seed's variable after the password's.
    json mail = method("password+totp", "MAIL_PASSWORD",
                       json::array({secret("password", "demo-only mail password"),
                                    {{"type", "totp"}, {"seed_base32", "JBSWY3DPEHPK3PXP"}}}));
    mail["env_names"] = {{"totp", "MAIL_PASSWORD"}};
    targets.push_back(
        {{"name", "mail"}, {"identities", json::array({identity("app", json::array({mail}))})}});
    return vaultWith(targets);
  }

  std::size_t retrievals() const { return vault->requestsTo("/api/retrievals").size(); }
  std::string agentToken() const { return firstLine(config + "/token"); }
};

// Keys: an unprotected SSH key (its empty passphrase is never delivered by
// itself), a protected PGP key with its passphrase, and two methods that
// deliver both a keyring home and a key file in one run ("pgp-key" sorts,
// and so is delivered, first): one with a reserved name for the key file,
// one with fine names.
struct RunKeysTest : CorvBinaryTest {
  testvault::Options vaultOptions() const override {
    json plain = identity(
        "plain",
        json::array({method("ssh-key", "BUILD_SSH_KEY",
                            json::array({generated("ssh-key"), secret("passphrase", "")}))}));
    json ci =
        identity("ci", json::array({method("pgp-key", "RELEASE_KEY",
                                           json::array({generated("pgp-key", kPGPPassphrase),
                                                        secret("passphrase", kPGPPassphrase)}))}));
    const auto both = [](const std::string& pgpName, const std::string& sshName) {
      json m = method("ssh-key", "", json::array({generated("pgp-key"), generated("ssh-key")}));
      m["env_names"] = {{"pgp-key", pgpName}, {"ssh-key", sshName}};
      return m;
    };
    json targets = json::array(
        {{{"name", "build-box"},
          {"identities",
           json::array({plain, ci, identity("odd", json::array({both("ODD_PGP", "LD_ODD")})),
                        identity("duo", json::array({both("DUO_PGP", "DUO_SSH")})),
                        identity("twin", json::array({both("TWIN_KEY", "TWIN_KEY")}))})}}});
    return vaultWith(targets);
  }

  // Processes (gpg-agent above all) that still mention a keyring home under
  // the deliveries directory.
  std::vector<std::string> keyringProcesses() const {
    return processesMentioning(deliveries() + "/corv-gpg-");
  }
};

TEST_F(RunTest, ChildOutputIsMaskedAndItsEndBecomesTheExitCode) {
  const std::string token = agentToken();
  ASSERT_FALSE(token.empty());
  // corv itself takes the token from the environment here; the child must
  // not inherit it under any spelling.
  env["CORVANE_TOKEN"] = token;
  env["corvane_token"] = token;
  env["Corvane_Token"] = "not-a-token";
  const std::string head = std::string(kDBPassword).substr(0, 12);
  struct Case {
    std::string name, script, out, err;
    int code;
  };
  const std::vector<Case> cases = {
      {"value on stdout", "echo \"$DB_PASSWORD\"", M + "\n", "", 0},
      {"value inside a line on stderr", "echo \"user=x pw=$DB_PASSWORD.\" >&2", "",
       "user=x pw=" + M + ".\n", 0},
      {"value written in two pieces",
       "printf %s \"$(printf %s \"$DB_PASSWORD\" | cut -c1-12)\"; sleep 0.3; "
       "printf '%s\\n' \"$(printf %s \"$DB_PASSWORD\" | cut -c13-)\"",
       M + "\n", "", 0},
      {"beginning of a value held at exit is printed as is",
       "printf %s \"$(printf %s \"$DB_PASSWORD\" | cut -c1-12)\"", head, "", 0},
      {"agent token", "echo 'token: " + token + "'", "token: " + M + "\n", "", 0},
      {"no CORVANE_TOKEN in any letter case",
       "env | grep -ic '^corvane_token='; echo \"${CORVANE_TOKEN:-unset}\"", "0\nunset\n", "", 0},
      {"exit code 3", "echo done; exit 3", "done\n", "", 3},
      {"child killed by SIGKILL", "echo before; kill -9 $$; echo after", "before\n", "", 137},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = corv({"run", "demo", "--", "sh", "-c", c.script});
    EXPECT_EQ(o.code, c.code) << o.err;
    EXPECT_EQ(o.signal, 0);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ((o.out + o.err).find(kDBPassword), std::string::npos);
    EXPECT_EQ((o.out + o.err).find(token), std::string::npos);
  }
  EXPECT_EQ(retrievals(), cases.size());
  EXPECT_TRUE(delivered().empty());  // values go in the environment, never on disk
}

TEST_F(RunTest, SignalsSentToCorvReachTheChild) {
  struct Case {
    int signal;
    std::string script, out;
    int code;
  };
  // Each child says "ready" once corv is relaying, then waits for a signal.
  const std::string waitForIt = "sleep 30 >/dev/null 2>&1 & echo ready; wait $!";
  const auto trapping = [&](const std::string& sig) {
    return "trap 'kill $! 2>/dev/null; echo got " + sig + "; exit 7' " + sig + "; " + waitForIt;
  };
  const std::vector<Case> cases = {
      {SIGTERM, trapping("TERM"), "ready\ngot TERM\n", 7},
      {SIGHUP, trapping("HUP"), "ready\ngot HUP\n", 7},
      // Not from a terminal: corv is the only one that can pass it on.
      {SIGINT, trapping("INT"), "ready\ngot INT\n", 7},
      {SIGTERM, "echo ready; exec sleep 30", "ready\n", 128 + SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto p = start({"run", "demo", "--", "sh", "-c", c.script});
    ASSERT_TRUE(eventually([&] { return p->outSoFar().find("ready\n") != std::string::npos; }));
    ASSERT_EQ(::kill(p->pid(), c.signal), 0);
    const Outcome o = p->wait(std::chrono::seconds(10));
    // A child left behind by a failure dies with the group corv started in.
    ::kill(-p->pid(), SIGKILL);
    EXPECT_FALSE(o.timedOut);
    EXPECT_EQ(o.signal, 0) << "corv itself was ended by the signal";
    EXPECT_EQ(o.code, c.code) << o.err;
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
  }
}

// At a terminal, Ctrl-C goes to the whole foreground group, corv and child
// alike; corv must not send it a second time. A shell cannot count two
// interrupts that arrive together, so the second case takes the child out of
// the group: then the only interrupt it could get is one corv sends. After
// the terminal has echoed "^C" (the interrupt is sent before the echo), a
// SIGTERM to corv is forwarded behind anything corv did with the interrupt.
// The child's output reaches the terminal masked.
TEST_F(RunTest, CtrlCAtATerminalReachesTheChildOnce) {
  const std::string ready = root + "/ready";
  const std::string log = root + "/signals";
  const std::string child = "trap 'echo INT >> " + log +
                            "' INT; trap 'echo \"$DB_PASSWORD\"; echo TERM >> " + log +
                            "; exit 6' TERM; touch " + ready + "; while :; do sleep 0.05; done";
  struct Case {
    std::string name;
    std::vector<std::string> command;
    std::string signals;
  };
  const std::vector<Case> cases = {
      {"child in the foreground group", {"sh", "-c", child}, "INT\nTERM\n"},
      {"child out of the group", {"setsid", "sh", "-c", child}, "TERM\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(ready);
    fs::remove(log);
    std::vector<std::string> words = {"run", "demo", "--"};
    words.insert(words.end(), c.command.begin(), c.command.end());
    const std::vector<std::string> args = argv(words);
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> argvp, envp;
    for (const auto& a : args) argvp.push_back(const_cast<char*>(a.c_str()));
    argvp.push_back(nullptr);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::execve(argvp[0], argvp.data(), envp.data());
      ::_exit(127);
    }
    std::mutex mu;
    std::string screen;
    std::thread reader([&] {
      char buf[4096];
      for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) {
        const std::lock_guard lock(mu);
        screen.append(buf, static_cast<std::size_t>(n));
      }
    });
    const auto shown = [&](const std::string& text) {
      const std::lock_guard lock(mu);
      return screen.find(text) != std::string::npos;
    };
    bool ok = eventually([&] { return fs::exists(ready); });
    EXPECT_TRUE(ok) << "the child did not start";
    ok = ok && ::write(master, "\x03", 1) == 1 && eventually([&] { return shown("^C"); });
    EXPECT_TRUE(ok) << "no echo of the interrupt";
    ::kill(pid, ok ? SIGTERM : SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::kill(-pid, SIGKILL);  // whatever is left of its group after a failure
    reader.join();          // end of file (EIO) once nobody holds the terminal
    ::close(master);
    if (c.command.front() == "setsid") {
      // Out of the group, the child holds no terminal; it may be left after a failure.
      for (const auto& p : processesMentioning("trap 'echo INT >> " + log)) {
        ::kill(std::stoi(p.substr(0, p.find(':'))), SIGKILL);
      }
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 6);
    std::ifstream in(log);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
              c.signals);
    EXPECT_TRUE(shown(M + "\r\n")) << screen;
    EXPECT_FALSE(shown(kDBPassword)) << screen;
  }
}

TEST_F(RunTest, RefusedEnvNamesAreRefusedAfterTheRetrievalAndNothingRuns) {
  const std::string marker = root + "/started";
  for (std::size_t i = 0; i < kRefusals.size(); ++i) {
    const Refusal& c = kRefusals[i];
    SCOPED_TRACE("env name \"" + c.envName + "\"");
    const std::string target = "t" + std::to_string(i);
    vault->clearRequests();
    const Outcome o = corv({"run", target, "--json", "--", "touch", marker});
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.out, "");
    const json err = json::parse(o.err, nullptr, false);
    ASSERT_TRUE(err.is_object()) << o.err;
    EXPECT_EQ(err["error"], c.code);
    if (c.reason.empty()) {
      EXPECT_EQ(err["message"], "run: the \"password\" Auth Method of " + target +
                                    " has no env name, so its secrets have no variable to go "
                                    "in — nothing was delivered");
    } else {
      std::string trimmed = c.envName;
      trimmed.erase(0, trimmed.find_first_not_of(' '));
      trimmed.erase(trimmed.find_last_not_of(' ') + 1);
      EXPECT_EQ(err["message"], "run: the password secret of the \"password\" Auth Method of " +
                                    target + " would go in \"" + trimmed +
                                    "\", which corv run refuses — " + c.reason +
                                    "; nothing was delivered");
    }
    EXPECT_EQ(retrievals(), 1U) << "the refusal comes after the retrieval, which is audited";
    EXPECT_FALSE(fs::exists(marker)) << "the child ran";
    EXPECT_TRUE(delivered().empty());
  }
}

TEST_F(RunTest, TwoSecretsForOneVariableAreRefusedAndNothingRuns) {
  const std::string marker = root + "/started";
  vault->clearRequests();
  const Outcome o = corv({"run", "mail", "--", "touch", marker});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "error: run: the password and totp secrets of the \"password+totp\" Auth Method of "
            "mail would both go in \"MAIL_PASSWORD\", which corv run refuses; nothing was "
            "delivered\n"
            "hint: ask the human to rename the Auth Method's env name in the web UI (or use corv "
            "get) — and to check the Audit Trail if nobody chose that name\n");
  EXPECT_EQ(retrievals(), 1U);
  EXPECT_FALSE(fs::exists(marker)) << "the child ran";
  EXPECT_TRUE(delivered().empty());

  const Outcome j = corv({"run", "mail", "--json", "--", "touch", marker});
  EXPECT_EQ(j.code, 2);
  const json err = json::parse(j.err, nullptr, false);
  ASSERT_TRUE(err.is_object()) << j.err;
  EXPECT_EQ(err["error"], "env_name_refused");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(RunTest, UsageErrorsExitTwoBeforeAnyRequest) {
  // A search path with gpg but not gpgconf, and one with neither.
  const std::string gpgOnly = root + "/gpg-only";
  const std::string empty = root + "/empty";
  fs::create_directories(gpgOnly);
  fs::create_directories(empty);
  fs::create_symlink(fs::canonical("/usr/bin/gpg"), gpgOnly + "/gpg");
  fs::create_symlink(fs::canonical("/bin/true"), gpgOnly + "/true");
  const std::string noCommand =
      "run: no command — write it after --, e.g. corv run github -- gh repo list";
  struct Case {
    std::vector<std::string> args;
    std::string path, message;
  };
  const std::vector<Case> cases = {
      {{"run", "demo"}, "", noCommand},
      {{"run", "demo", "--"}, "", noCommand},
      {{"run", "--", "true"},
       "",
       "run: exactly one non-empty <target> argument required before the --"},
      {{"run", "demo", "--", "nosuch-corv-e2e-command"},
       "",
       "run: command \"nosuch-corv-e2e-command\" not found: exec: \"nosuch-corv-e2e-command\": "
       "executable file not found in $PATH"},
      {{"run", "demo", "--token", "-", "--", "true"},
       "",
       "run: --token - is refused — the child inherits stdin; use --token @<file> (mode 0600) "
       "or CORVANE_TOKEN"},
      {{"run", "demo", "--method", "pgp-key", "--", "true"},
       gpgOnly,
       "run: pgp-key requires gpgconf on PATH — install GnuPG before retrying"},
      {{"run", "demo", "--method", " PGP-Key ", "--", "/bin/true"},
       empty,
       "run: pgp-key requires gpg on PATH — install GnuPG before retrying"},
  };
  const std::string path = env["PATH"];
  for (const Case& c : cases) {
    std::string words;
    for (const auto& a : c.args) words += " " + a;
    SCOPED_TRACE(words);
    env["PATH"] = c.path.empty() ? path : c.path;
    vault->clearRequests();
    const Outcome o = corv(c.args);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "error: " + c.message + "\n");
    EXPECT_TRUE(vault->requests().empty());
  }
}

TEST_F(RunKeysTest, SSHKeyIsAPrivateFileThatIsGoneWhenTheChildEnds) {
  const std::string seen = root + "/seen";
  struct Case {
    std::string script, out;
    int code;
  };
  const std::string record = "echo \"$BUILD_SSH_KEY\" > " + seen + "; ";
  const std::vector<Case> cases = {
      // The file is private and holds a usable key; printing it shows the
      // armour line but no line of the body, nor the whole text.
      {record +
           "stat -c %a \"$BUILD_SSH_KEY\" \"$(dirname \"$BUILD_SSH_KEY\")\"; "
           "echo \"${BUILD_SSH_KEY_PASSPHRASE-no passphrase}\"; "
           "ssh-keygen -y -f \"$BUILD_SSH_KEY\" | cut -d' ' -f1; "
           "head -n 1 \"$BUILD_SSH_KEY\"; sed -n 2p \"$BUILD_SSH_KEY\"; cat \"$BUILD_SSH_KEY\"",
       "600\n700\nno passphrase\nssh-ed25519\n-----BEGIN OPENSSH PRIVATE KEY-----\n" + M + "\n" + M,
       0},
      // However the child ends, its key file goes with it.
      {record + "kill -9 $$", "", 137},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    fs::remove(seen);
    const Outcome o = corv({"run", "build-box", "--identity", "plain", "--", "sh", "-c", c.script});
    EXPECT_EQ(o.code, c.code) << o.err;
    // The whole key text may end with its own newline, masked with it.
    EXPECT_TRUE(o.out == c.out || o.out == c.out + "\n") << o.out;
    EXPECT_EQ(o.err, "");
    const std::string path = firstLine(seen);
    EXPECT_TRUE(path.starts_with(deliveries() + "/build-box-plain-ssh-key")) << path;
    EXPECT_FALSE(fs::exists(path)) << "the key file outlived the run";
    EXPECT_TRUE(delivered().empty());
  }
}

TEST_F(RunKeysTest, PGPKeyIsUsableInATemporaryHomeThatIsGoneWithItsAgent) {
  // The child sees the temporary home only, never one from corv's environment.
  env["GNUPGHOME"] = root + "/elsewhere";
  env["GPG_AGENT_INFO"] = root + "/elsewhere/S.gpg-agent:0:1";
  const std::string seen = root + "/home";
  const std::string script =
      "echo \"$GNUPGHOME\" > " + seen +
      "; "
      "env | grep -c -e '^GNUPGHOME=' -e '^GPG_AGENT_INFO='; "
      "case \"$GNUPGHOME\" in " +
      deliveries() +
      "/corv-gpg-*) echo in-deliveries;; esac; "
      "gpg --batch --with-colons --list-secret-keys \"$RELEASE_KEY\" | grep -c '^sec'; "
      "echo hi | gpg --batch -u \"$RELEASE_KEY\" --sign >/dev/null && echo signed; "
      "pgrep -c -f -- \"gpg-agent --homedir $GNUPGHOME\"; "
      "echo \"${RELEASE_KEY_PASSPHRASE-no passphrase}\"; echo '" +
      std::string(kPGPPassphrase) + "'";
  const Outcome o = corv(
      {"run", "build-box", "--identity", "ci", "--method", "pgp-key", "--", "sh", "-c", script});
  EXPECT_EQ(o.code, 0) << o.err;
  // The key opened with its passphrase is usable without one; the
  // passphrase itself is masked and not delivered.
  EXPECT_EQ(o.out, "1\nin-deliveries\n1\nsigned\n1\nno passphrase\n" + M + "\n");
  EXPECT_EQ(o.err, "");
  const std::string home = firstLine(seen);
  ASSERT_FALSE(home.empty());
  EXPECT_FALSE(fs::exists(home)) << "the keyring home outlived the run";
  EXPECT_TRUE(eventually([&] { return keyringProcesses().empty(); })) << keyringProcesses().front();
  EXPECT_TRUE(delivered().empty());
}

TEST_F(RunKeysTest, RefusedNameOnAKeyMethodWritesNothing) {
  const std::string marker = root + "/started";
  vault->clearRequests();
  const Outcome o = corv({"run", "build-box", "--identity", "odd", "--", "touch", marker});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err,
            "error: run: the ssh-key secret of the \"ssh-key\" Auth Method of build-box would go "
            "in \"LD_ODD\", which corv run refuses — reserved: LD_* variables change how "
            "programs load code or find binaries; nothing was delivered\n"
            "hint: ask the human to rename the Auth Method's env name in the web UI (or use corv "
            "get) — and to check the Audit Trail if nobody chose that name\n");
  EXPECT_EQ(vault->requestsTo("/api/retrievals").size(), 1U);
  // Not even the keyring home, whose name passed and which comes first.
  EXPECT_TRUE(delivered().empty());
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(RunKeysTest, KeysSharingOneVariableWriteNothing) {
  const std::string marker = root + "/started";
  const Outcome o = corv({"run", "build-box", "--identity", "twin", "--", "touch", marker});
  EXPECT_EQ(o.code, 2);
  EXPECT_THAT(o.err, ::testing::StartsWith(
                         "error: run: the pgp-key and ssh-key secrets of the \"ssh-key\" Auth "
                         "Method of build-box would both go in \"TWIN_KEY\""));
  EXPECT_TRUE(delivered().empty()) << "neither the keyring home nor the key file";
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(RunKeysTest, FailureWritingTheSecondKeyFileRemovesTheFirst) {
  // The keyring home comes first; every name the key file could take is
  // already taken.
  fs::create_directories(deliveries());
  fs::permissions(deliveries(), fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directory(deliveries() + "/build-box-duo-ssh-key");
  for (int i = 2; i <= 100; ++i) {
    fs::create_directory(deliveries() + "/build-box-duo-ssh-key-" + std::to_string(i));
  }
  const std::vector<std::string> before = delivered();
  const std::string marker = root + "/started";
  const Outcome o =
      corv({"run", "build-box", "--identity", "duo", "--", "sh", "-c", "touch " + marker});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "error: run: writing the ssh-key delivery: no free delivery name for "
            "\"build-box-duo-ssh-key\" after 100 tries\n");
  auto after = delivered();
  std::ranges::sort(after);
  auto want = before;
  std::ranges::sort(want);
  EXPECT_EQ(after, want) << "the keyring home (or its record) was left behind";
  EXPECT_TRUE(eventually([&] { return keyringProcesses().empty(); })) << keyringProcesses().front();
  EXPECT_FALSE(fs::exists(marker));

  // The same two deliveries with room for both: the child gets both.
  for (const auto& name : before) fs::remove(deliveries() + "/" + name);
  const Outcome ok = corv({"run", "build-box", "--identity", "duo", "--", "sh", "-c",
                           "test -d \"$GNUPGHOME\" && test -f \"$DUO_SSH\" && "
                           "gpg --batch --list-secret-keys \"$DUO_PGP\" >/dev/null && echo both"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out, "both\n");
  EXPECT_TRUE(delivered().empty());
}

}  // namespace
}  // namespace corv::e2e
