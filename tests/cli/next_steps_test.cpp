// Refusals that leave an obvious next command name it: as the hint when the
// refusal has none of its own (the service's hint wins), or as a note after
// a fixed hint that stays as it is. Through Run against the test vault.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "enrollment_fixture.h"

namespace corv::cli::testing {
namespace {

using ::testing::MatchesRegex;

// "shop" (Write Grant): alice holds a password and has an empty api-key
// Method; noenv's password Method has no env name. "docs" (Read Grant only)
// and "vault" (no Grant at all) each hold one password.
nlohmann::json nextStepsFixture() {
  return nlohmann::json::parse(R"({
    "tenant": {"display_name": "Acme Ops", "key_versions": 1, "approval_timeout_minutes": 10},
    "enrollment_grants": [{"target": "shop", "access": "write"}, {"target": "docs"}],
    "targets": [
      {"name": "shop", "matchers": ["shop.example.com"],
       "identities": [
         {"name": "alice", "auth_methods": [
           {"type": "password", "env_name": "SHOP",
            "secrets": [{"type": "password", "value": "alice-pass"}]},
           {"type": "api-key", "env_name": "SHOP_KEY", "secrets": []}]},
         {"name": "noenv", "auth_methods": [
           {"type": "password", "secrets": [{"type": "password", "value": "noenv-pass"}]}]}]},
      {"name": "docs", "matchers": ["docs.example.com"],
       "identities": [
         {"name": "bot", "auth_methods": [
           {"type": "password", "env_name": "DOCS",
            "secrets": [{"type": "password", "value": "docs-pass"}]}]}]},
      {"name": "vault", "matchers": ["vault.example.com"],
       "identities": [
         {"name": "ops", "auth_methods": [
           {"type": "password", "env_name": "VAULT",
            "secrets": [{"type": "password", "value": "vault-pass"}]}]}]}]})");
}

constexpr const char* kWriteGrantHint =
    "ask a human for write access: corv request-grant <target> --write --note \"<why>\" (corv "
    "discover <host> names the Target)";
constexpr const char* kDiscoverHint =
    "corv discover <host> lists the Targets, Identities and Auth Methods this Agent may use, by "
    "type (--json adds their ids)";
constexpr const char* kNoEnvNameHint =
    "give the Auth Method an env name in the web UI, or use corv get";

struct NextStepsTest : VaultEnrollTest {
  std::string alicePassword, docsPassword, noenvPassword;  // Auth Method ids
  std::string aliceSecret;                                 // alice's password Secret

  void SetUp() override {
    startEnrolledVault(nextStepsFixture());
    if (HasFatalFailure()) return;
    const nlohmann::json state = vault->describe();
    for (const auto& t : state["targets"]) {
      for (const auto& i : t["identities"]) {
        const auto& m = i["auth_methods"][0];
        if (i["name"] == "alice") {
          alicePassword = m["id"];
          aliceSecret = m["secrets"][0]["id"];
        }
        if (i["name"] == "bot") docsPassword = m["id"];
        if (i["name"] == "noenv") noenvPassword = m["id"];
      }
    }
    ASSERT_FALSE(alicePassword.empty() || aliceSecret.empty() || docsPassword.empty() ||
                 noenvPassword.empty());
  }

  int corv(std::vector<std::string> args) {
    reset();
    pointAtVault();
    fake->env["PATH"] = "/usr/bin:/bin";
    fake->app.StartReaper = [](const std::string&, const std::string&) -> base::Status {
      return {};
    };
    return run(std::move(args));
  }

  // stderr without its "request id: " line, which names a fresh id each time.
  std::string errWithoutRequestID() const {
    std::string e = err();
    const auto at = e.find("request id: ");
    if (at == std::string::npos) return e;
    EXPECT_THAT(e.substr(at), MatchesRegex("request id: req_[a-z2-7]{32}\n"));
    return e.substr(0, at);
  }
};

TEST_F(NextStepsTest, RefusalsNameTheirNextCommandInTextAndJSON) {
  const std::string stageHint = "this Auth Method's password Secret is " + aliceSecret +
                                " — to replace its value, stage a new version: corv secret "
                                "stage " +
                                aliceSecret + ", then corv secret promote " + aliceSecret;
  const struct {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string error, message, hint;
  } cases[] = {
      {"a write without a Write Grant",
       {"secret", "set", docsPassword, "--type", "password", "--generate"},
       6,
       "no_grant",
       "this Agent holds no Write Grant for docs",
       kWriteGrantHint},
      {"a graph write without a Write Grant",
       {"auth-method", "update", docsPassword, "--env-name", "DOCS_BOT"},
       6,
       "no_grant",
       "this Agent holds no Write Grant for docs",
       kWriteGrantHint},
      {"a type the Auth Method already holds",
       {"secret", "set", alicePassword, "--type", "password", "--generate"},
       1,
       "conflict",
       "the auth method already holds a password secret",
       stageHint},
      {"a write to an Auth Method that is not there",
       {"secret", "set", "am_" + std::string(32, 'a'), "--type", "password", "--generate"},
       8,
       "not_found",
       "no such auth_method",
       kDiscoverHint},
      {"no matching Auth Method",
       {"get", "shop", "--identity", "alice", "--method", "ssh-key"},
       8,
       "not_found",
       "shop has no matching auth method",
       kDiscoverHint},
      {"no such Identity",
       {"run", "shop", "--identity", "zed", "--", "true"},
       8,
       "not_found",
       "shop has no identity named \"zed\"",
       kDiscoverHint},
      // The service's own hint wins.
      {"no Grant at all",
       {"get", "vault"},
       6,
       "no_grant",
       "this Agent holds no Grant for vault",
       "corv request-grant vault --note \"<why>\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(corv(c.args), c.code);
    EXPECT_EQ(out(), "");
    EXPECT_EQ(errWithoutRequestID(), "error: " + c.message + "\nhint: " + c.hint + "\n");

    std::vector<std::string> json = c.args;
    json.insert(json.begin() + (json[0] == "get" || json[0] == "run" ? 1 : 2), "--json");
    EXPECT_EQ(corv(json), c.code);
    const auto line = nlohmann::json::parse(err(), nullptr, false);
    ASSERT_TRUE(line.is_object()) << err();
    EXPECT_EQ(line["error"], c.error);
    EXPECT_EQ(line["message"], c.message);
    EXPECT_EQ(line["hint"], c.hint);
  }
  // Nothing was written on the way.
  EXPECT_EQ(vault->mutationCount("POST /api/auth-methods/" + alicePassword + "/secrets"), 0);
  EXPECT_EQ(vault->secretID("shop", "alice", "password"), aliceSecret);
}

// A refusal with a fixed hint of its own keeps exactly that hint: nothing is
// added after it, in text or JSON.
TEST_F(NextStepsTest, AMethodWithoutEnvNameKeepsExactlyItsHint) {
  const std::string message =
      "run: the \"password\" Auth Method of shop has no env name, so its secrets have no variable "
      "to go in — nothing was delivered";
  EXPECT_EQ(corv({"run", "shop", "--identity", "noenv", "--", "true"}), 2);
  EXPECT_EQ(err(), "error: " + message + "\nhint: " + kNoEnvNameHint + "\n");

  EXPECT_EQ(corv({"run", "shop", "--identity", "noenv", "--json", "--", "true"}), 2);
  EXPECT_EQ(
      err(),
      nlohmann::json({{"error", "usage"}, {"hint", kNoEnvNameHint}, {"message", message}}).dump() +
          "\n");
}

// A loopback port that nothing listens on.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

TEST_F(EnrollmentTest, AnUnreachableServerKeepsExactlyItsHint) {
  const int port = closedPort();
  ASSERT_NE(port, 0);
  const std::string server = "http://127.0.0.1:" + std::to_string(port) + "/api";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"enroll"}, std::vector<std::string>{"enroll", "--token", "-"}}) {
    SCOPED_TRACE(args.size() == 1 ? "device flow" : "enrollment token");
    reset();
    fake->app.DefaultServer = server;
    fake->in.str("cvet_unused\n");
    EXPECT_EQ(run(args), 3);
    EXPECT_THAT(err(), MatchesRegex("error: [^\n]*\nhint: retry later\n"));

    reset();
    fake->app.DefaultServer = server;
    fake->in.str("cvet_unused\n");
    std::vector<std::string> json = args;
    json.push_back("--json");
    EXPECT_EQ(run(json), 3);
    const auto line = nlohmann::json::parse(err(), nullptr, false);
    ASSERT_TRUE(line.is_object()) << err();
    EXPECT_EQ(line["error"], "server_unreachable");
    EXPECT_EQ(line["hint"], "retry later");
    EXPECT_EQ(line.size(), 3u) << err();
  }
}

}  // namespace
}  // namespace corv::cli::testing
