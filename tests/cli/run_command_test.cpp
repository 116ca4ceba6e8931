/*
 * Tests the run command: checking env names, reading them from a retrieval, finding the program on
 * PATH, rejecting bad command lines with exit 2, and deliverAndRun, which puts each secret into
 * the child's environment or a key file, runs the child and then withdraws what it delivered.
 * Fixture builds a RunPlan for a /bin/sh script and swaps the app's reaper starter for a counter,
 * so no reaper process is started. listDir then checks that the deliveries directory holds nothing
 * but the reaper lock. The PGP tests need GnuPG and check that the key is imported into a
 * temporary home that is gone once the run ends.
 */
#include "cli/commands/run_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "cli/commands/commands.h"
#include "cli/run/masker.h"
#include "fake_app.h"
#include "keymaterial/pgp.h"
#include "vault_fixture.h"

namespace corv::cli {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;

using testing::TempDir;

// Sorted entry names in dir; with the error-code overload a missing dir simply gives an empty
// list.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    // The reaper's lease stays with the (fake) reaper that was started.
    if (e.path().filename() != delivery::kLockName) names.push_back(e.path().filename());
  }
  std::ranges::sort(names);
  return names;
}

// An empty result means the name is accepted. Reserved names match in any letter case and are
// quoted as given, such as Home, while a refused prefix is named in upper case, as LD_* for
// ld_preload. CORVANEX passes, so the reserved prefix includes the underscore. A leading digit, or
// any character other than ASCII letters, digits and _, makes it not a name.
TEST(RefusedEnvName, Table) {
  const std::string notName =
      "not an environment variable name (a letter or _ first, then letters, digits and _)";
  struct Case {
    const char* name;
    std::string want;
  };
  const Case cases[] = {
      {"DB_PASSWORD", ""},
      {"_private1", ""},
      {"GITHUB_TOKEN", ""},
      {"CORVANEX", ""},
      {"path", "reserved: path changes how programs load code or find binaries"},
      {"Home", "reserved: Home changes how programs load code or find binaries"},
      {"_JAVA_OPTIONS", "reserved: _JAVA_OPTIONS changes how programs load code or find binaries"},
      {"GnuPGHome", "reserved: GnuPGHome changes how programs load code or find binaries"},
      {"ld_preload", "reserved: LD_* variables change how programs load code or find binaries"},
      {"CORVANE_TOKEN",
       "reserved: CORVANE_* variables change how programs load code or find binaries"},
      {"COR_PROFILER", "reserved: COR_* variables change how programs load code or find binaries"},
      {"git_dir", "reserved: GIT_* variables change how programs load code or find binaries"},
      {"PERL5LIB", "reserved: PERL5* variables change how programs load code or find binaries"},
      {"PYTHONPATH", "reserved: PYTHON* variables change how programs load code or find binaries"},
      {"BASH_FUNC_f%%", notName},
      {"", notName},
      {"1PASSWORD", notName},
      {"DB-PASSWORD", notName},
      {"DB PASSWORD", notName},
      {"PASSWÖRD", notName},
  };
  for (const auto& c : cases) EXPECT_EQ(refusedEnvName(c.name), c.want) << c.name;
}

// The env name loses its surrounding whitespace; a secret with metadata but no name, and a type
// missing from secretMeta, both give an empty string.
TEST(EnvNameOf, TrimmedAndEmptyWhenAbsent) {
  api::Retrieval r;
  r.secretMeta["password"].envName = "  DB_PASSWORD\t";
  r.secretMeta["totp"];
  EXPECT_EQ(envNameOf(r, "password"), "DB_PASSWORD");
  EXPECT_EQ(envNameOf(r, "totp"), "");
  EXPECT_EQ(envNameOf(r, "ssh-key"), "");
}

// A bare name is searched along the colon-separated list and a missing directory is skipped; a
// name containing a slash is used as is. /etc/passwd exists but is not executable, hence the
// permission error.
TEST(LookPath, FindsExecutablesOnThePath) {
  auto sh = lookPath("sh", "/nonexistent:/usr/bin:/bin");
  ASSERT_TRUE(sh) << sh.error().message();
  EXPECT_TRUE(sh->starts_with("/"));
  EXPECT_EQ(*lookPath("/bin/sh", ""), "/bin/sh");
  EXPECT_EQ(lookPath("nosuch-corv-cmd", "/usr/bin").error().message(),
            "exec: \"nosuch-corv-cmd\": executable file not found in $PATH");
  EXPECT_EQ(lookPath("/etc/passwd", "").error().message(),
            "exec: \"/etc/passwd\": stat /etc/passwd: permission denied");
}

// A PATH directory with the named tools linked to /bin/true.
std::string toolDir(const TempDir& d, std::initializer_list<const char*> tools) {
  // The tools resolve by name on PATH but all just succeed.
  const std::string dir = d.path + "/bin";
  fs::create_directories(dir);
  for (const char* t : tools) fs::create_symlink("/bin/true", dir + "/" + t);
  return dir;
}

// Every case must exit 2 with only the usage error on stderr. 31 is above the 30-second limit, and
// -1 without -- fails on the missing command first. " - " for --token is trimmed and refused
// because stdin belongs to the child. Arguments after -- belong to the command, so --min-validity
// 99 is never checked. The method " PGP-Key " is trimmed and lowercased, and with only true and
// gpg on PATH it fails for gpgconf.
TEST(CmdRun, UsageErrorsBeforeAnyRequest) {
  TempDir d;
  const std::string onlyGPG = toolDir(d, {"true", "gpg"});
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"run"}, "run: exactly one non-empty <target> argument required before the --"},
      {{"run", " ", "--", "true"},
       "run: exactly one non-empty <target> argument required before the --"},
      {{"run", "a", "b", "--", "true"},
       "run: exactly one non-empty <target> argument required before the --"},
      {{"run", "x"}, "run: no command — write it after --, e.g. corv run github -- gh repo list"},
      {{"run", "x", "--"},
       "run: no command — write it after --, e.g. corv run github -- gh repo list"},
      {{"run", "x", "--min-validity", "31", "--", "true"},
       "run: --min-validity must be between 0 and 30 seconds"},
      {{"run", "x", "--min-validity", "-1"},
       "run: no command — write it after --, e.g. corv run github -- gh repo list"},
      {{"run", "x", "--timeout", "-1", "--", "true"},
       "run: --timeout must be a positive number of seconds"},
      {{"run", "x", "--token", " - ", "--", "true"},
       "run: --token - is refused — the child inherits stdin; use --token @<file> (mode 0600) "
       "or CORVANE_TOKEN"},
      {{"run", "x", "--", "nosuch-corv-cmd", "--min-validity", "99"},
       "run: command \"nosuch-corv-cmd\" not found: exec: \"nosuch-corv-cmd\": executable file "
       "not found in $PATH"},
      {{"run", "x", "--method", " PGP-Key ", "--", "true"},
       "run: pgp-key requires gpgconf on PATH — install GnuPG before retrying"},
  };
  for (const auto& c : cases) {
    FakeApp f;
    f.env["PATH"] = onlyGPG;
    f.env["CORVANE_CONFIG_DIR"] = d.path + "/config";
    EXPECT_EQ(f.run(c.args), 2) << c.args.size();
    EXPECT_EQ(f.err.str(), "error: " + c.message + "\n") << f.err.str();
    EXPECT_EQ(f.out.str(), "");
  }

  FakeApp j;
  j.env["PATH"] = onlyGPG;
  // With --json the usage error goes to stderr as a JSON object whose error is usage.
  EXPECT_EQ(j.run({"run", "x", "--json"}), 2);
  EXPECT_TRUE(j.err.str().starts_with("{\"error\":\"usage\"")) << j.err.str();

  FakeApp noGPG;
  // With an empty tool directory on PATH, gpg is the tool reported missing.
  noGPG.env["PATH"] = toolDir(TempDir(), {});
  EXPECT_EQ(noGPG.run({"run", "x", "--method", "pgp-key", "--", "/bin/true"}), 2);
  EXPECT_EQ(noGPG.err.str(),
            "error: run: pgp-key requires gpg on PATH — install GnuPG before retrying\n");
}

struct Fixture {
  TempDir dir;
  FakeApp f;
  int reapers = 0;
  Fixture() {
    // The counter reports success, so deliverAndRun goes on as if a reaper had started while no
    // process is spawned.
    f.app.StartReaper = [this](const std::string&, const std::string&) -> base::Status {
      ++reapers;
      return {};
    };
    // The inherited environment carries the agent token, which the child must not see.
    f.app.Environ = [] {
      return std::vector<std::string>{"PATH=/usr/bin:/bin", "CORVANE_TOKEN=tok_agent"};
    };
  }
  std::string deliveries() const { return dir.path + "/deliveries"; }

  // A plan for target demo with the password Auth Method and no secrets yet; both tokens are
  // listed, and the first test shows both are masked in the child's output.
  RunPlan plan(std::string script) const {
    RunPlan p;
    p.targetArg = "demo-arg";
    p.retrieval.target.name = "demo";
    p.retrieval.authMethod.type = "password";
    p.tokens = {base::SecretString(std::string_view("tok_agent")),
                base::SecretString(std::string_view("tok_rotated"))};
    p.deliveriesDir = deliveries();
    p.program = "/bin/sh";
    p.argv = {"sh", "-c", std::move(script)};
    return p;
  }
  // Registers one secret: its env name in the retrieval metadata and its opened value, both keyed
  // by the type string.
  static void add(RunPlan& p, const std::string& type, const std::string& env,
                  std::string_view value) {
    p.retrieval.secretMeta[type].envName = env;
    p.opened[type].value = base::SecretString(value);
  }
};

// DB_PASSWORD comes out masked, CORVANE_TOKEN is empty because the agent token is dropped, and
// both tokens printed literally are masked. The ssh-key value goes to a file with mode 600 named
// demo-default-ssh-key whose body line is masked too, and the child's exit code 3 is returned.
TEST(DeliverAndRun, ValuesAndKeyFilesReachTheChildMasked) {
  Fixture x;
  const std::string key = "-----BEGIN KEY-----\nAAAABBBBCCCCDDDD\n-----END KEY-----\n";
  RunPlan p = x.plan(
      "printf '%s|%s\\n' \"$DB_PASSWORD\" \"$CORVANE_TOKEN\"; echo tok_agent tok_rotated; "
      "stat -c %a \"$DB_PASSWORD_SSH_KEY\"; basename \"$DB_PASSWORD_SSH_KEY\"; "
      "grep -v -- ----- \"$DB_PASSWORD_SSH_KEY\"; exit 3");
  Fixture::add(p, "password", "DB_PASSWORD", "hunter2!");
  Fixture::add(p, "ssh-key", "DB_PASSWORD_SSH_KEY", key);
  const Output o(x.f.app, false);
  EXPECT_EQ(deliverAndRun(x.f.app, o, std::move(p)), 3);
  EXPECT_EQ(x.f.out.str(), std::string(kMaskMark) + "|\n" + std::string(kMaskMark) + " " +
                               std::string(kMaskMark) + "\n600\ndemo-default-ssh-key\n" +
                               std::string(kMaskMark) + "\n");
  EXPECT_EQ(x.f.err.str(), "");
  // One reaper start for the whole run.
  EXPECT_EQ(x.reapers, 1);
  // Withdrawn when the run ended: no key file, no record.
  EXPECT_EQ(listDir(x.deliveries()), std::vector<std::string>{});
}

// A bad env name for the ssh-key secret stops the run before any file is written or the child
// starts. Refused names give the code env_name_refused, a blank name gives usage, and each exits 2
// with a JSON error.
TEST(DeliverAndRun, RefusedOrMissingEnvNamesDeliverNothing) {
  struct Case {
    std::string env;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"path", "env_name_refused",
       "run: the ssh-key secret of the \"password\" Auth Method of demo would go in \"path\", "
       "which corv run refuses — reserved: path changes how programs load code or find "
       "binaries; nothing was delivered"},
      {"ld_preload", "env_name_refused",
       "run: the ssh-key secret of the \"password\" Auth Method of demo would go in "
       "\"ld_preload\", which corv run refuses — reserved: LD_* variables change how programs "
       "load code or find binaries; nothing was delivered"},
      {"9LIVES", "env_name_refused",
       "run: the ssh-key secret of the \"password\" Auth Method of demo would go in \"9LIVES\", "
       "which corv run refuses — not an environment variable name (a letter or _ first, then "
       "letters, digits and _); nothing was delivered"},
      {"  ", "usage",
       "run: the \"password\" Auth Method of demo has no env name, so its secrets have no "
       "variable to go in — nothing was delivered"},
  };
  for (const auto& c : cases) {
    Fixture x;
    const std::string marker = x.dir.path + "/started";
    RunPlan p = x.plan("touch " + marker);
    Fixture::add(p, "password", "DB_PASSWORD", "pw");
    Fixture::add(p, "ssh-key", c.env, "KEY");
    const Output o(x.f.app, true);
    EXPECT_EQ(deliverAndRun(x.f.app, o, std::move(p)), 2) << c.env;
    const auto j = base::JSON::parse(x.f.err.str());
    EXPECT_EQ(j["error"], c.code);
    EXPECT_EQ(j["message"], c.message);
    EXPECT_FALSE(fs::exists(marker)) << "the child ran";
    EXPECT_EQ(listDir(x.deliveries()), std::vector<std::string>{});
  }
}

// Occupying demo-default-x-cert and -2 to -100 leaves no name among the 100 tried for the second
// file, so the run fails with 1 after the ssh-key file was written. The listing matching before
// shows that first file was removed again, and the missing marker shows the child never ran.
TEST(DeliverAndRun, FailureOnTheSecondKeyFileRemovesTheFirst) {
  Fixture x;
  // Every name the second file could take is occupied.
  fs::create_directories(x.deliveries() + "/demo-default-x-cert");
  for (int i = 2; i <= 100; ++i) {
    fs::create_directories(x.deliveries() + "/demo-default-x-cert-" + std::to_string(i));
  }
  const auto before = listDir(x.deliveries());
  const std::string marker = x.dir.path + "/started";
  RunPlan p = x.plan("touch " + marker);
  Fixture::add(p, "ssh-key", "K", "KEY");
  Fixture::add(p, "x-cert", "C", "CERT");
  const Output o(x.f.app, false);
  EXPECT_EQ(deliverAndRun(x.f.app, o, std::move(p)), 1);
  EXPECT_EQ(x.f.err.str(),
            "error: run: writing the x-cert delivery: no free delivery name for "
            "\"demo-default-x-cert\" after 100 tries\n");
  EXPECT_EQ(listDir(x.deliveries()), before);
  EXPECT_FALSE(fs::exists(marker));
}

bool haveGPG() {
  return fs::exists("/usr/bin/gpg") && fs::exists("/usr/bin/gpgconf");
}

// The child checks that GNUPGHOME is not the inherited /elsewhere, saves it, and counts the secret
// keys gpg lists for RELEASE_KEY; one sec line means the import went into that home. The saved
// home must be gone afterwards.
TEST(PreparePGP, ImportsIntoATemporaryHomeTheChildUses) {
  if (!haveGPG()) GTEST_SKIP() << "GnuPG is not installed";
  Fixture x;
  auto gen = keymaterial::generatePGP("", x.f.app.now());
  ASSERT_TRUE(gen) << gen.error().message();
  RunPlan p = x.plan(
      "test \"$GNUPGHOME\" != /elsewhere || exit 90; echo \"$GNUPGHOME\" > " + x.dir.path +
      "/home; gpg --batch --with-colons --list-secret-keys \"$RELEASE_KEY\" | grep -c '^sec'");
  Fixture::add(p, "pgp-key", "RELEASE_KEY", gen->privateKey.view());
  x.f.app.Environ = [] {
    return std::vector<std::string>{"PATH=/usr/bin:/bin", "GNUPGHOME=/elsewhere"};
  };
  // The fake's own PATH is what lets gpg and gpgconf be found for pgp-key.
  x.f.env["PATH"] = "/usr/bin:/bin";
  const Output o(x.f.app, false);
  EXPECT_EQ(deliverAndRun(x.f.app, o, std::move(p)), 0) << x.f.err.str();
  EXPECT_EQ(x.f.out.str(), "1\n");
  std::ifstream in(x.dir.path + "/home");
  std::string home;
  std::getline(in, home);
  ASSERT_FALSE(home.empty());
  EXPECT_FALSE(fs::exists(home)) << "the keyring home outlived the run";
  EXPECT_EQ(listDir(x.deliveries()), std::vector<std::string>{});
}

// With /bin/false as gpg the import fails with exit status 1, yet preparePGP still returns the
// home it made, so the caller can withdraw it as done here. With junk key material the error comes
// back with no home at all.
TEST(PreparePGP, AKeyGnuPGRejectsIsWithdrawn) {
  if (!haveGPG()) GTEST_SKIP() << "GnuPG is not installed";
  TempDir d;
  FakeApp f;
  f.app.StartReaper = [](const std::string&, const std::string&) -> base::Status { return {}; };
  const GPGTools tools{"/bin/false", "/usr/bin/gpgconf"};
  auto gen = keymaterial::generatePGP("", f.app.now());
  ASSERT_TRUE(gen);
  PreparedPGP p =
      preparePGP(f.app, d.path, gen->privateKey, tools, f.app.now() + std::chrono::minutes(15));
  ASSERT_TRUE(p.error);
  EXPECT_EQ(p.error->message(),
            "importing PGP key into its temporary keyring: exit status 1 — check that GnuPG "
            "supports this key format");
  ASSERT_TRUE(p.home);
  EXPECT_TRUE(fs::is_directory(p.home->FilePath));
  EXPECT_TRUE(delivery::Withdraw(p.home->FilePath, p.home->MetaPath, p.home->CreatedAt));
  EXPECT_FALSE(fs::exists(p.home->FilePath));

  PreparedPGP bad =
      preparePGP(f.app, d.path, base::SecretString(std::string_view("junk")), tools, f.app.now());
  EXPECT_TRUE(bad.error);
  EXPECT_FALSE(bad.home);
}

}  // namespace
}  // namespace corv::cli
