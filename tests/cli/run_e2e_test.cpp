// corv run from the command line to the child, against a scripted service
// that hands out retrievals sealed and signed like the owner's browser does.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "agent_fixture.h"
#include "api/record.h"
#include "cli/commands/commands.h"
#include "cli/run/masker.h"
#include "delivery/delivery.h"
#include "keymaterial/ssh.h"
#include "vault_fixture.h"

namespace corv::cli::testing {
namespace {

constexpr const char* kToken = "tok_agent_for_run_e2e";

struct RunCommand : AgentClientTest {
  Vault vault;
  int reapers = 0;

  void SetUp() override {
    enrollOnFile(kToken, 1);
    const tokenstore::Store st = store();
    ASSERT_TRUE(st.PinTenant(vault.tenantID).has_value());
    ASSERT_TRUE(st.PinAgent(vault.agentID).has_value());
    ASSERT_TRUE(st.PinSigningKey(vault.tenantID, 3, Vault::signingKey(3)).has_value());
    auto staged = st.StageKey(vault.agentPrivate);
    ASSERT_TRUE(staged.has_value());
    ASSERT_TRUE(staged->Promote().has_value());
    f.app.StartReaper = [this](const std::string&, const std::string&) -> base::Status {
      ++reapers;
      return {};
    };
    f.env["PATH"] = "/usr/bin:/bin";
    // The child's inherited environment, which carries the token corv uses.
    f.app.Environ = [] {
      return std::vector<std::string>{"PATH=/usr/bin:/bin", std::string("CORVANE_TOKEN=") + kToken,
                                      std::string("corvane_token=") + kToken};
    };
  }

  void serve(const RetrievalBuilder& b) {
    auto body = api::encodeRecord(b.build());
    ASSERT_TRUE(body.has_value());
    server.script({reply(200, *body)});
  }
  std::size_t retrievalRequests() const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.target.find("retriev") != std::string::npos;
    return n;
  }
  std::string deliveries() const { return root + "/corvane/deliveries"; }
  std::vector<std::string> delivered() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(deliveries(), ec)) {
      if (e.path().filename() != corv::delivery::kLockName) names.push_back(e.path().filename());
    }
    return names;
  }
};

TEST_F(RunCommand, ValueIsMaskedTokenHiddenExitCodePassedOn) {
  RetrievalBuilder b(vault);
  b.seal("password", "hunter2-run-e2e");
  b.r.secretMeta["password"].envName = " DB_PASSWORD ";
  serve(b);
  const int code =
      f.run({"run", "github.com", "--", "sh", "-c",
             "printf '%s\\n' \"$DB_PASSWORD\"; echo \"${CORVANE_TOKEN:-none}\"; "
             "env | grep -ci corvane_token; printf 'hunter2'; printf '%s\\n' -run-e2e; "
             "echo " +
                 std::string(kToken) + "; exit 3"});
  EXPECT_EQ(code, 3) << f.err.str();
  EXPECT_EQ(f.out.str(), std::string(kMaskMark) + "\nnone\n0\n" + std::string(kMaskMark) + "\n" +
                             std::string(kMaskMark) + "\n");
  EXPECT_EQ(f.err.str(), "");
  EXPECT_EQ(retrievalRequests(), 1U);
  EXPECT_EQ(reapers, 0);  // nothing was written to disk
}

TEST_F(RunCommand, SSHKeyArrivesAsAPrivateFileThatIsGoneAfterwards) {
  auto key = keymaterial::generateSSH("");
  ASSERT_TRUE(key.has_value()) << key.error().message();
  RetrievalBuilder b(vault, "ssh-key");
  b.seal("ssh-key", key->privateKey.view());
  b.r.secretMeta["ssh-key"].envName = "DEPLOY_KEY";
  serve(b);
  const std::string seen = root + "/seen";
  const int code = f.run({"run", "github.com", "--", "sh", "-c",
                          "stat -c %a \"$DEPLOY_KEY\"; echo \"$DEPLOY_KEY\" > " + seen});
  EXPECT_EQ(code, 0) << f.err.str();
  EXPECT_EQ(f.out.str(), "600\n");
  std::ifstream in(seen);
  std::string path;
  std::getline(in, path);
  EXPECT_TRUE(path.starts_with(deliveries() + "/github.com-deploy-ssh-key")) << path;
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(delivered().empty());
  EXPECT_EQ(reapers, 1);
}

TEST_F(RunCommand, ReservedEnvNameIsRefusedAfterTheRetrieval) {
  RetrievalBuilder b(vault);
  b.seal("password", "pw-value-1");
  b.r.secretMeta["password"].envName = "LD_PRELOAD";
  serve(b);
  const std::string started = root + "/started";
  EXPECT_EQ(f.run({"run", "github.com", "--", "touch", started}), 2);
  EXPECT_EQ(f.err.str(),
            "error: run: the password secret of the \"password\" Auth Method of github.com would "
            "go in \"LD_PRELOAD\", which corv run refuses — reserved: LD_* variables change how "
            "programs load code or find binaries; nothing was delivered\n"
            "hint: ask the human to rename the Auth Method's env name in the web UI (or use corv "
            "get) — and to check the Audit Trail if nobody chose that name\n");
  EXPECT_EQ(retrievalRequests(), 1U);  // the refusal is audited by the service
  EXPECT_FALSE(fs::exists(started));
  EXPECT_TRUE(delivered().empty());
}

TEST_F(RunCommand, AChildThatCannotStartIsReportedLikeAnyOtherFailure) {
  // Found on PATH and executable, but no program the kernel can start.
  const std::string program = root + "/not-a-program";
  std::ofstream(program) << "no interpreter line\n";
  ::chmod(program.c_str(), 0700);
  const std::string message =
      "run: starting not-a-program: fork/exec " + program + ": exec format error";
  f.env["PATH"] = root + ":/usr/bin:/bin";
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "text");
    f.out.str("");
    f.err.str("");
    RetrievalBuilder b(vault);
    b.seal("password", "pw-never-delivered");
    b.r.secretMeta["password"].envName = "DB_PASSWORD";
    serve(b);
    std::vector<std::string> args = {"run", "github.com", "--", "not-a-program"};
    if (json) args.insert(args.begin() + 2, "--json");
    EXPECT_EQ(f.run(args), 1);
    EXPECT_EQ(f.out.str(), "");
    if (json) {
      EXPECT_EQ(f.err.str(), "{\"error\":\"error\",\"message\":" +
                                 *base::encodeJSON(base::JSON(message)) + "}\n");
    } else {
      EXPECT_EQ(f.err.str(), "error: " + message + "\n");
    }
  }
}

TEST_F(RunCommand, ComputedCodeOutsideATotpMethodNeverReachesTheChild) {
  RetrievalBuilder b(vault);
  b.seal("password", "pw-value-1");
  b.r.secretMeta["password"].envName = "PGPASSWORD";
  b.computed("totp", "127.0.0.1", 30);
  b.r.secretMeta["totp"].envName = "PGHOST";
  serve(b);
  const std::string started = root + "/started";
  EXPECT_EQ(f.run({"run", "github.com", "--", "touch", started}), 10);
  EXPECT_EQ(f.err.str(),
            "error: refusing the \"totp\" secret of github.com/deploy (" + canonicalID("sec", 'd') +
                "): the server answered it with a computed code, which only a totp secret "
                "carries (stage: payload)\n"
                "hint: never retry: run corv fingerprint, compare it against the Agents page and "
                "tell the human\n");
  EXPECT_FALSE(fs::exists(started));
  EXPECT_TRUE(delivered().empty());
}

TEST_F(RunCommand, UsageErrorsSendNoRequest) {
  server.script({});
  EXPECT_EQ(f.run({"run", "github.com"}), 2);
  EXPECT_EQ(f.run({"run", "github.com", "--", "nosuch-corv-cmd"}), 2);
  EXPECT_TRUE(server.requests().empty());
}

// The built program: usage errors exit 2 before any request, whatever the
// server (none listens here).
TEST(RunBinary, UsageErrorsExitTwo) {
  const auto run = [](const std::string& env, const std::string& args) {
    const std::string cmd = "env -i " + env + " CORVANE_SERVER=http://127.0.0.1:9/api " +
                            CORV_BINARY + " " + args + " >/dev/null 2>&1";
    const int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  };
  EXPECT_EQ(run("PATH=/usr/bin:/bin", "run x"), 2);
  EXPECT_EQ(run("PATH=/nonexistent", "run x --method pgp-key -- /bin/true"), 2);
  // Words after the -- belong to the child: they are never parsed as flags.
  EXPECT_NE(run("PATH=/usr/bin:/bin", "run x -- /bin/true --min-validity 99 --nosuch"), 2);
}

}  // namespace
}  // namespace corv::cli::testing
