// corv git-credential through Run against the test vault: which Target,
// Identity and Auth Method git's request leads to, the reasons it gets
// nothing, the approval wait and the signature check it shares with get,
// its input bounds, store and erase touching nothing, and setup through the
// real git.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "enrollment_fixture.h"

namespace corv::cli::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Seven of the eight Targets are granted and "closed" is not; twin-a and twin-b share one Matcher,
// team has two Identities, codes offers only a totp Method, and gated's Secret needs approval, so
// each lookup outcome the tests check has a Target that leads to it.
nlohmann::json gitFixture() {
  return nlohmann::json::parse(R"({
    "tenant": {"display_name": "Acme Ops", "key_versions": 2, "approval_timeout_minutes": 10},
    "enrollment_grants": [{"target": "forge"}, {"target": "team"}, {"target": "twin-a"},
                          {"target": "twin-b"}, {"target": "codes"}, {"target": "gated"},
                          {"target": "local"}],
    "targets": [
      {"name": "forge", "matchers": ["git.example.com"],
       "identities": [{"name": "bot", "auth_methods": [
         {"type": "password", "secrets": [{"type": "password", "value": "demo-only forge password"}]},
         {"type": "api-key", "secrets": [{"type": "api-key", "value": "demo-only-forge-token"}]}]}]},
      {"name": "team", "matchers": ["team.example.com:8443"],
       "identities": [
         {"name": "alice", "auth_methods": [
           {"type": "password+totp", "secrets": [
             {"type": "password", "value": "demo-only alice"},
             {"type": "totp", "seed_base32": "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"}]}]},
         {"name": "bob", "auth_methods": [
           {"type": "password", "secrets": [{"type": "password", "value": "demo-only bob"}]}]}]},
      {"name": "twin-a", "matchers": ["twin.example.com"],
       "identities": [{"name": "a", "auth_methods": [
         {"type": "api-key", "secrets": [{"type": "api-key", "value": "demo-only-a"}]}]}]},
      {"name": "twin-b", "matchers": ["twin.example.com"],
       "identities": [{"name": "b", "auth_methods": [
         {"type": "api-key", "secrets": [{"type": "api-key", "value": "demo-only-b"}]}]}]},
      {"name": "closed", "matchers": ["closed.example.org"],
       "identities": [{"name": "c", "auth_methods": [
         {"type": "api-key", "secrets": [{"type": "api-key", "value": "demo-only-c"}]}]}]},
      {"name": "codes", "matchers": ["codes.example.org"],
       "identities": [{"name": "otp", "auth_methods": [
         {"type": "totp", "secrets": [{"type": "totp",
                                       "seed_base32": "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"}]}]}]},
      {"name": "gated", "matchers": ["gated.example.org"],
       "identities": [{"name": "ci", "auth_methods": [
         {"type": "api-key", "secrets": [{"type": "api-key", "value": "demo-only-gated-token",
                                          "approval_required": true}]}]}]},
      {"name": "local", "matchers": ["127.0.0.1"],
       "identities": [{"name": "dev", "auth_methods": [
         {"type": "api-key", "secrets": [{"type": "api-key", "value": "demo-only-local-token"}]}]}]}
    ]})");
}

// A get request in git's credential format: key=value lines with a fixed path, a username line
// only when one is given, and the blank line that ends the request.
std::string gitAsk(std::string_view protocol, std::string_view host,
                   std::string_view username = "") {
  std::string in = fmt::format("protocol={}\nhost={}\npath=org/repo.git\n", protocol, host);
  if (!username.empty()) in += fmt::format("username={}\n", username);
  return in + "\n";
}

struct GitCredentialTest : VaultEnrollTest {
  void SetUp() override {
    // TZ is set to UTC before the vault starts, so clock times the CLI prints in local time, like
    // the approval deadline, read the same on every machine.
    setenv("TZ", "UTC", 1);
    tzset();
    startEnrolledVault(gitFixture());
  }

  int corv(std::vector<std::string> args, const std::string& input) {
    // Clears what the last run captured and points the CLI at the vault again, so a single test
    // can make several runs one after another.
    reset();
    pointAtVault();
    fake->in.str(input);
    return run(std::move(args));
  }
  // Only get is expected to print credentials; store and erase go through corv() directly.
  int ask(const std::string& input) { return corv({"git-credential", "get"}, input); }
};

// One answer per request: either exactly git's two lines, or nothing on
// stdout and one note on stderr.
TEST_F(GitCredentialTest, AnswersOnlyForOneGrantedTargetAndIdentity) {
  const struct {
    std::string input;
    std::string out;
    std::string note;  // the note's text after "note: git-credential: "
  } cases[] = {
      // The api-key Method wins over the password one.
      {gitAsk("https", "git.example.com"), "username=bot\npassword=demo-only-forge-token\n", ""},
      {gitAsk("HTTPS", "git.example.com", "bot"), "username=bot\npassword=demo-only-forge-token\n",
       ""},
      // The user git names picks the Identity; password+totp gives its password.
      {gitAsk("https", "team.example.com:8443", "alice"),
       "username=alice\npassword=demo-only alice\n", ""},
      {gitAsk("https", "team.example.com:8443", "bob"), "username=bob\npassword=demo-only bob\n",
       ""},
      {gitAsk("http", "127.0.0.1:8080"), "username=dev\npassword=demo-only-local-token\n", ""},
      {gitAsk("https", "team.example.com:8443"), "",
       "team has several Identities (alice, bob) — name one as the user in the remote URL "
       "(https://<identity>@team.example.com:8443/…) or in git's credential.username"},
      {gitAsk("https", "team.example.com:8443", "carol"), "",
       "team has no granted Identity named \"carol\""},
      {gitAsk("https", "twin.example.com"), "",
       "twin.example.com matches 2 granted Targets (twin-a, twin-b) — ask your human to narrow "
       "their Matchers"},
      {gitAsk("https", "closed.example.org"), "",
       "no Grant for closed — ask for one with: corv request-grant closed --note \"<why>\""},
      {gitAsk("https", "nowhere.example.net"), "",
       "nothing in the vault matches nowhere.example.net"},
      {gitAsk("https", "codes.example.org"), "",
       "Identity codes/otp has no api-key or password Auth Method"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(ask(c.input), 0) << err();
    EXPECT_EQ(out(), c.out);
    // Every refusal carries the same "note: git-credential: " prefix and ends in exactly one
    // newline.
    EXPECT_EQ(err(), c.note.empty() ? "" : "note: git-credential: " + c.note + "\n");
  }
}

// Requests corv must not answer never reach the vault.
TEST_F(GitCredentialTest, RefusesPlainHTTPElsewhereAndRequestsWithoutHostLocally) {
  // Comparing the vault's request count before and after shows that these refusals are decided
  // from git's request alone.
  const std::size_t before = vault->requests().size();
  const struct {
    std::string input;
    std::string note;
  } cases[] = {
      {gitAsk("http", "git.example.com"),
       "not answering for http://git.example.com — only https, or http to this machine"},
      {gitAsk("http", "127.0.0.1.example.com"),
       "not answering for http://127.0.0.1.example.com — only https, or http to this machine"},
      {"protocol=https\n\n", "git named no host — nothing to look up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(ask(c.input), 0);
    EXPECT_EQ(out(), "");
    EXPECT_EQ(err(), "note: git-credential: " + c.note + "\n");
  }
  EXPECT_EQ(vault->requests().size(), before);
}

// The retrieval is get's: the approval wait on stderr, the denial's exit
// code, and a signature that does not verify delivers nothing.
TEST_F(GitCredentialTest, SharesGetsApprovalLoopAndSignatureCheck) {
  // The 2 matches the two 5-second sleeps checked below; the waits go through the fake's sleeper,
  // so the test takes no real time.
  vault->setApprovalAutoDecision("approve", 2);
  EXPECT_EQ(ask(gitAsk("https", "gated.example.org")), 0) << err();
  EXPECT_EQ(out(), "username=ci\npassword=demo-only-gated-token\n");
  // The regex accepts any approval id in lowercase base32 letters and digits 2 to 7, but fixes the
  // rest of the message, deadline included.
  EXPECT_THAT(err(), MatchesRegex("approval rap_[a-z2-7]+ requested — waiting for the owner, "
                                  "until 22:23\n"));
  EXPECT_EQ(fake->slept, std::vector<base::Duration>(2, std::chrono::seconds(5)));

  vault->setApprovalAutoDecision("deny", 1);
  // A denial exits 7 with get's retry hint and prints no credentials.
  EXPECT_EQ(ask(gitAsk("https", "gated.example.org")), 7);
  EXPECT_EQ(out(), "");
  EXPECT_THAT(err(), HasSubstr("denied by the owner\nhint: run again to ask once more\n"));

  // Only the next /api/retrievals response gets a bad signature; the run exits 10, and the last
  // check shows that the unverified token appears on neither stdout nor stderr.
  testvault::Fault tampered;
  tampered.tamper = testvault::Tamper::Signature;
  vault->injectFault("/api/retrievals", 1, tampered);
  EXPECT_EQ(ask(gitAsk("https", "git.example.com")), 10);
  EXPECT_EQ(out(), "");
  EXPECT_THAT(err(), HasSubstr("error: "));
  EXPECT_THAT(err(), ::testing::Not(HasSubstr("demo-only-forge-token")));
}

TEST_F(GitCredentialTest, MalformedOrOversizedRequestsAndBadFlagsExitTwo) {
  // Every case exits 2 before asking the vault: a line without '=', an empty key, a NUL byte
  // (under store as well), a request over 65536 bytes, positional arguments, and a --token that
  // would read stdin.
  const std::size_t before = vault->requests().size();
  const struct {
    std::vector<std::string> args;
    std::string input;
    std::string err;
  } cases[] = {
      {{"git-credential", "get"},
       "protocol=https\nhost\n\n",
       "error: git-credential: line 2 of git's request is not <key>=<value>\n"},
      {{"git-credential", "get"},
       "=https\n\n",
       "error: git-credential: line 1 of git's request is not <key>=<value>\n"},
      {{"git-credential", "store"},
       std::string("password=a\0b\n", 13),
       "error: git-credential: line 1 of git's request is not <key>=<value>\n"},
      {{"git-credential", "get"},
       "path=" + std::string(70000, 'a') + "\n\n",
       "error: git-credential: git's request is longer than 65536 bytes\n"},
      {{"git-credential", "get", "github.com"},
       gitAsk("https", "git.example.com"),
       "error: git-credential: git's request comes on stdin, not as arguments — configure the "
       "helper with corv git-credential setup\n"},
      {{"git-credential", "get", "--token", "-"},
       gitAsk("https", "git.example.com"),
       "error: git-credential: --token - is refused — stdin carries git's request; use --token "
       "@<file> (mode 0600) or CORVANE_TOKEN\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(corv(c.args, c.input), 2);
    EXPECT_EQ(out(), "");
    EXPECT_EQ(err(), c.err);
  }
  // A literal token is refused as for run: stdin is git's.
  EXPECT_EQ(corv({"git-credential", "get", "--token", "cvat_x"}, gitAsk("https", "a.example")), 2);
  EXPECT_THAT(err(), HasSubstr("use CORVANE_TOKEN or --token @<file> (mode 0600)"));
  // A single count after all seven refused runs shows that none of them reached the vault.
  EXPECT_EQ(vault->requests().size(), before);
}

// The modification times and sizes of everything below a directory.
std::map<std::string, std::pair<std::int64_t, std::uintmax_t>> gitTreeState(
    const std::string& dir) {
  // Keyed by path, so an added or removed entry changes the map; directories and other non-regular
  // entries record size 0 because file_size is defined only for regular files.
  std::map<std::string, std::pair<std::int64_t, std::uintmax_t>> state;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    const auto t = e.last_write_time().time_since_epoch().count();
    state[e.path().string()] = {t, e.is_regular_file() ? e.file_size() : 0};
  }
  return state;
}

TEST_F(GitCredentialTest, StoreAndEraseChangeNothing) {
  const std::size_t before = vault->requests().size();
  const auto tree = gitTreeState(configDir);
  // Both operations get a full request with a password, an expiry and a wwwauth[] line, yet must
  // print nothing, make no vault request and leave every file under the config directory the same
  // in time and size.
  for (const char* op : {"store", "erase"}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(corv({"git-credential", op},
                   "protocol=https\nhost=git.example.com\nusername=bot\npassword=typed-by-hand\n"
                   "password_expiry_utc=1\nwwwauth[]=Basic realm=\"x\"\n\n"),
              0);
    EXPECT_EQ(out(), "");
    EXPECT_EQ(err(), "");
  }
  EXPECT_EQ(vault->requests().size(), before);
  EXPECT_EQ(gitTreeState(configDir), tree);
}

// setup through the real git: the helper once per key however often it
// runs, and the command it ran on stdout.
TEST_F(GitCredentialTest, SetupRegistersTheHelperOnce) {
  // Skips rather than fails where git is missing, since setup is checked through the config file
  // that git itself writes.
  if (std::system("command -v git >/dev/null 2>&1") != 0) GTEST_SKIP() << "git not installed";
  const std::string home = root + "/home";
  stdfs::create_directories(home);
  // Gives git a private HOME and a fixed PATH, and GIT_CONFIG_NOSYSTEM=1 keeps the machine's
  // system config out; it is applied again after every reset(), which clears the fake's settings.
  const auto withHome = [&] {
    fake->app.Environ = [home] {
      return std::vector<std::string>{"HOME=" + home, "PATH=/usr/bin:/bin",
                                      "GIT_CONFIG_NOSYSTEM=1"};
    };
    fake->env["PATH"] = "/usr/bin:/bin";
  };
  // Two rounds of both setups check that repeating setup does not add a second helper line;
  // --replace-all with --fixed-value replaces the existing value, as the final .gitconfig shows.
  for (int i = 0; i < 2; ++i) {
    reset();
    withHome();
    EXPECT_EQ(run({"git-credential", "setup", "--global", "--host", "github.com"}), 0) << err();
    // The printed command names the helper value twice: once as the value to write and once as the
    // fixed value to replace.
    EXPECT_EQ(
        out(),
        "git config --global --replace-all --fixed-value credential.https://github.com.helper "
        "'!corv git-credential' '!corv git-credential'\n");
    reset();
    withHome();
    // Without --host the helper goes in the plain [credential] section, which applies to every
    // host.
    EXPECT_EQ(run({"git-credential", "setup", "--global"}), 0) << err();
  }
  std::ifstream in(home + "/.gitconfig");
  const std::string config((std::istreambuf_iterator<char>(in)), {});
  // After four setup runs the file holds exactly one helper line per section.
  EXPECT_EQ(config,
            "[credential \"https://github.com\"]\n\thelper = !corv git-credential\n"
            "[credential]\n\thelper = !corv git-credential\n");

  reset();
  withHome();
  // A --host value that carries a path is a usage error and exits 2.
  EXPECT_EQ(run({"git-credential", "setup", "--host", "example.com/x"}), 2);
  EXPECT_EQ(err(),
            "error: git-credential setup: --host \"example.com/x\" is not a host (use e.g. "
            "github.com or git.example.com:8443)\n");
}

}  // namespace
}  // namespace corv::cli::testing
