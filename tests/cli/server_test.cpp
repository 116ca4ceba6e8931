// corv server set, run in-process against a scripted service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_fixture.h"

namespace corv::cli {
namespace {

using corv::testing::reply;
using testing::AgentClientTest;
using ::testing::IsEmpty;
using testing::kAgentID;
using testing::kSelf;
using testing::kTenantID;
using testing::S;

struct ServerSetTest : AgentClientTest {
  ServerSetTest() {
    // Enrolled at an origin the service has since left.
    f.app.Keyring = nullptr;
    EXPECT_TRUE(store().Save(S("tok-7"), 7));
    f.app.Keyring = keyring;
    EXPECT_TRUE(store().PinServer("https://old.example"));
    EXPECT_TRUE(store().PinAgent(kAgentID));
    EXPECT_TRUE(store().PinTenant(kTenantID));
  }
  // The endpoint passed to server set is the service origin plus /api, while the pin the tests
  // expect afterwards is the bare origin.
  std::string url() const { return server.url() + "/api"; }
  // Dereferences without a check, so it is only called while a server pin is stored.
  std::string pin() const { return *store().PinnedServer(); }
};

TEST_F(ServerSetTest, UsageErrorsSendNothing) {
  struct Case {
    std::vector<std::string> args;
    const char* env;
    std::string message;
  };
  const std::string u = url();
  // A null env leaves CORVANE_TOKEN unset for that case; the plaintext case uses an http host that
  // is not localhost, and the last uses a scheme that is not http(s).
  const Case cases[] = {
      {{"server"}, nullptr, "server: the only subcommand is set — corv server set <url>"},
      {{"server", "move", u},
       nullptr,
       "server: the only subcommand is set — corv server set <url>"},
      {{"server", "set"}, nullptr, "server set: give exactly one URL — corv server set <url>"},
      {{"server", "set", u, u},
       nullptr,
       "server set: give exactly one URL — corv server set <url>"},
      {{"server", "set", u, "--timeout", "-1"},
       nullptr,
       "server set: --timeout must be a positive number of seconds"},
      {{"server", "set", u},
       "ci-token",
       "server set: CORVANE_TOKEN is set — this command moves the stored token's pin, so unset it "
       "first"},
      {{"server", "set", "http://10.0.0.7/api"},
       nullptr,
       "refusing plaintext API endpoint \"http://10.0.0.7/api\" — give an https:// URL (http:// "
       "is allowed only for localhost)"},
      {{"server", "set", "ftp://x"},
       nullptr,
       "invalid API endpoint \"ftp://x\" — give an http(s) URL like " +
           std::string(kBuiltinServer)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Stderr and CORVANE_TOKEN are reset on each pass so one case's output or token override
    // cannot leak into the next.
    f.err.str("");
    f.env.erase("CORVANE_TOKEN");
    if (c.env != nullptr) f.env["CORVANE_TOKEN"] = c.env;
    EXPECT_EQ(f.run(c.args), exit_code::kUsage);
    EXPECT_EQ(f.err.str(), "error: " + c.message + "\n");
  }
  // Checked once after all eight cases: none of them reached the service, and the pin still names
  // the old origin.
  EXPECT_THAT(server.requests(), IsEmpty());
  EXPECT_EQ(pin(), "https://old.example");
}

TEST_F(ServerSetTest, MovesThePinAfterOneUnrotatedWhoami) {
  // The service offers a successor: it must be neither used nor stored.
  server.script(
      {reply(200, kSelf, "application/json",
             {{"Corvane-Successor-Token", "tok-8"}, {"Corvane-Successor-Generation", "8"}})});
  // With CORVANE_SERVER unset, the run is expected to warn that later runs must point at the new
  // endpoint.
  f.env.erase("CORVANE_SERVER");
  ASSERT_EQ(f.run({"server", "set", url()}), 0) << f.err.str();
  EXPECT_EQ(f.out.str(), "API origin pinned: " + server.url() + " (agent " + kAgentID + ")\n");
  EXPECT_EQ(f.err.str(),
            "notice: later runs must connect there too — set CORVANE_SERVER=" + url() + "\n");
  // The stored pin is the origin without the /api path.
  EXPECT_EQ(pin(), server.url());
  // Exactly one whoami at /api/agent/self, sent with the stored tok-7 and asking the service to
  // suppress rotation.
  ASSERT_EQ(server.requests().size(), 1u);
  const auto r = server.requests()[0];
  EXPECT_EQ(r.target, "/api/agent/self");
  EXPECT_EQ(r.header("Authorization"), "Bearer tok-7");
  EXPECT_EQ(r.header("Corvane-Rotation"), "suppress");
  // The stored token and generation are still tok-7 and 7, so the successor tok-8 at generation 8
  // was dropped.
  auto loaded = store().Load();
  EXPECT_EQ(loaded->Token.view(), "tok-7");
  EXPECT_EQ(loaded->Generation, 7);

  // Already connecting there: no notice.
  f.env["CORVANE_SERVER"] = server.url() + "/api/";
  f.out.str("");
  f.err.str("");
  ASSERT_EQ(f.run({"server", "set", url()}), 0);
  EXPECT_EQ(f.err.str(), "");
}

TEST_F(ServerSetTest, JSONWithoutPreviousPin) {
  // With no pin file, the JSON reports previous as null.
  std::filesystem::remove(store().ServerPinPath());
  ASSERT_EQ(f.run({"server", "set", "--json", url()}), 0) << f.err.str();
  EXPECT_EQ(f.out.str(), R"({"server":")" + server.url() +
                             R"(","previous":null,"agent":{"display_name":"ci","id":")" + kAgentID +
                             R"(","status":"active"}})" + "\n");
  EXPECT_EQ(f.err.str(), "");

  // A second run reports as previous the origin the first run pinned.
  f.out.str("");
  ASSERT_EQ(f.run({"server", "set", "--json", url()}), 0);
  EXPECT_EQ(base::JSON::parse(f.out.str())["previous"], server.url());
}

TEST_F(ServerSetTest, AnotherAgentOrTenantLeavesThePin) {
  struct Case {
    const char* name;
    std::string agentPin, tenantPin, message;
  };
  const std::string other = "agt_cccccccccccccccccccccccccccccccc";
  const std::string otherTenant = "tnt_dddddddddddddddddddddddddddddddd";
  const Case cases[] = {
      {"agent", other, kTenantID,
       server.url() + " answers as agent " + kAgentID + ", but this machine is pinned to agent " +
           other + " — the API-origin pin was not moved"},
      {"tenant", kAgentID, otherTenant,
       server.url() + " answers as tenant " + kTenantID +
           ", but this machine is pinned to tenant " + otherTenant +
           " — the API-origin pin was not moved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case pins one of agent or tenant to an id the service does not answer with, leaving the
    // other matching.
    ASSERT_TRUE(store().PinAgent(c.agentPin));
    ASSERT_TRUE(store().PinTenant(c.tenantPin));
    f.err.str("");
    // In --json mode the failure goes to stderr as a single JSON object, parsed here field by
    // field.
    EXPECT_EQ(f.run({"server", "set", "--json", url()}), exit_code::kError);
    base::JSON line = base::JSON::parse(f.err.str());
    EXPECT_EQ(line["error"], "server_mismatch");
    EXPECT_EQ(line["message"], c.message);
    EXPECT_EQ(line["hint"], "check the URL; this Agent is not enrolled there");
    EXPECT_EQ(line["server"], server.url());
    EXPECT_EQ(pin(), "https://old.example");
  }
  // Pins that cannot be read are not compared.
  std::filesystem::remove(store().AgentPinPath());
  std::filesystem::remove(store().TenantPinPath());
  // The same endpoint that was refused above now succeeds and moves the pin.
  EXPECT_EQ(f.run({"server", "set", url()}), 0);
  EXPECT_EQ(pin(), server.url());
}

TEST_F(ServerSetTest, FailuresOfTheNewOrigin) {
  struct Case {
    int status;
    int code;
    std::string message;
  };
  const std::string name = "the URL given to corv server set";
  const Case cases[] = {
      {401, exit_code::kNotAuthenticated,
       "unexpected server response: status 401 with no problem+json body — check " + name +
           " and any proxy in front of it"},
      {404, exit_code::kUnreachable,
       "the server at " + server.url() + " did not answer as the corvane API — check " + name},
      {400, exit_code::kError,
       "unexpected server response: status 400 with no problem+json body — check " + name +
           " and any proxy in front of it"},
  };
  // Each status comes with an HTML body, not problem+json: 401 and 400 name the status, while 404
  // is reported as not the corvane API with the unreachable exit code.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server.script({reply(c.status, "<html></html>", "text/html")});
    f.err.str("");
    EXPECT_EQ(f.run({"server", "set", url()}), c.code);
    EXPECT_EQ(f.err.str(), "error: " + c.message + "\n");
    EXPECT_EQ(pin(), "https://old.example");
  }
  // A problem document from the service keeps its own code and exit.
  server.script({reply(403, R"({"code":"agent_revoked","title":"agent revoked"})",
                       "application/problem+json")});
  f.err.str("");
  // The document's title becomes the message, and agent_revoked maps to kAgentBlocked.
  EXPECT_EQ(f.run({"server", "set", url()}), exit_code::kAgentBlocked);
  EXPECT_EQ(f.err.str(), "error: agent revoked\n");

  // Nothing stored: not enrolled, and no request.
  const auto sent = server.requests().size();
  // Deleting the store's token file leaves nothing enrolled.
  std::filesystem::remove(store().FilePath());
  f.err.str("");
  EXPECT_EQ(f.run({"server", "set", url()}), exit_code::kNotAuthenticated);
  EXPECT_EQ(f.err.str(), "error: not enrolled — no agent token stored\nhint: corv enroll\n");
  EXPECT_EQ(server.requests().size(), sent);
}

}  // namespace
}  // namespace corv::cli
