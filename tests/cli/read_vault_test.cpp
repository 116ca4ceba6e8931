// get, totp, run, discover, grants and request-grant through Run against the
// test vault: the approval loop with the owner deciding on the vault's side,
// and the service's refusals reaching the user with their exit codes. The
// App's sleep advances a clock that the vault shares, so an approval waits
// no real time and expires when its minutes have passed on that clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>

#include "enrollment_fixture.h"

namespace corv::cli::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Equals the password stored for prod-db in readFixture, so a delivered secret can be compared
// against it.
constexpr const char* kApproved = "demo-only approval needed";

// A fault that resets the connection instead of answering.
testvault::Fault dropped() {
  testvault::Fault f;
  f.reset = true;
  return f;
}
// A fault that answers with the given status and problem code.
testvault::Fault refused(int status, const char* code) {
  testvault::Fault f;
  f.status = status;
  f.code = code;
  return f;
}

// prod-db and mail need approval and github does not. The agent is enrolled with a grant on all
// three. The ten-minute approval timeout is why every wait ends ten minutes after the clock's
// start, at 22:23.
nlohmann::json readFixture() {
  return nlohmann::json::parse(R"({
    "tenant": {"display_name": "Acme Ops", "key_versions": 2, "approval_timeout_minutes": 10},
    "enrollment_grants": [{"target": "prod-db"}, {"target": "mail"}, {"target": "github"}],
    "targets": [
      {"name": "prod-db", "matchers": ["db.example.internal:5432"],
       "identities": [{"name": "admin", "auth_methods": [
         {"type": "password", "env_name": "PGPASSWORD",
          "secrets": [{"type": "password", "value": "demo-only approval needed",
                       "approval_required": true}]}]}]},
      {"name": "mail", "matchers": ["mail.example.com"],
       "identities": [{"name": "ops", "auth_methods": [
         {"type": "totp", "env_name": "MAIL_TOTP",
          "secrets": [{"type": "totp", "seed_base32": "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ",
                       "approval_required": true}]}]}]},
      {"name": "github", "matchers": ["github.com"],
       "identities": [{"name": "octocat", "auth_methods": [
         {"type": "password", "env_name": "GITHUB_PASSWORD",
          "secrets": [{"type": "password", "value": "demo-only github"}]}]}]}
    ]})");
}

struct ReadVaultTest : VaultEnrollTest {
  // Called on every sleep of the command under test, after the clock moved.
  std::function<void()> onSleep;

  void SetUp() override {
    // Fixing TZ to UTC makes printed clock times such as 22:23 the same on any host.
    setenv("TZ", "UTC", 1);
    tzset();
    // Enrolls an agent against a vault seeded with readFixture before each test.
    startEnrolledVault(readFixture());
    if (HasFatalFailure()) return;
  }

  // One invocation on fresh streams; the clock goes on from where it was.
  int corv(std::vector<std::string> args) {
    // Each call starts on fresh output streams, but the shared clock and vault state carry over
    // from earlier calls.
    reset();
    pointAtVault();
    // Sleep records the duration and advances the clock the vault shares. Polling therefore moves
    // the vault's expiries and auto-decisions forward with no real waiting, and then runs onSleep.
    fake->app.Sleep = [this](base::Duration d) {
      fake->slept.push_back(d);
      clock.advance(d);
      if (onSleep) onSleep();
    };
    // StartReaper is replaced with one that only returns a default Status.
    fake->app.StartReaper = [](const std::string&, const std::string&) -> base::Status {
      return {};
    };
    return run(std::move(args));
  }
  // The expected sleeps for n polls, each five seconds.
  std::vector<base::Duration> polls(std::size_t n) const {
    return std::vector<base::Duration>(n, std::chrono::seconds(5));
  }
  // The last line of stderr, which --json makes one JSON object.
  nlohmann::json lastErrJSON() const {
    std::string e = err();
    // Dropping the trailing newline makes rfind find the line break before the last line. When
    // there is only one line, rfind gives npos, and npos plus one is zero, so the whole text is
    // parsed.
    if (!e.empty() && e.back() == '\n') e.pop_back();
    return nlohmann::json::parse(e.substr(e.rfind('\n') + 1));
  }
  std::string onlyApproval(const std::string& state = "") const {
    // Expects exactly one approval in that state. It returns an empty id rather than indexing when
    // there is none, so the test fails on the EXPECT instead of crashing.
    const auto ids = vault->approvalIDs(state);
    EXPECT_EQ(ids.size(), 1u) << state;
    return ids.empty() ? "" : ids[0];
  }
};

// The clock starts at 2023-11-14T22:13:20Z; approvals run ten minutes.

TEST_F(ReadVaultTest, ApprovedAfterTwoPollsDispensesOnce) {
  // The vault approves after two polls, so the command sleeps twice and then dispenses.
  vault->setApprovalAutoDecision("approve", 2);
  EXPECT_EQ(corv({"get", "prod-db"}), 0) << err();
  const std::string id = onlyApproval("consumed");
  EXPECT_EQ(out(), std::string(kApproved) + "\n");
  EXPECT_EQ(err(), "approval " + id + " requested — waiting for the owner, until 22:23\n");
  EXPECT_EQ(fake->slept, polls(2));
  // Both polls hit this approval's endpoint.
  EXPECT_EQ(vault->requestsTo("/api/retrieval-approvals/" + id).size(), 2u);
  const auto dispenses = vault->requestsTo("/api/retrievals");
  // There are two retrieval requests: the first opens the approval and the second carries its
  // approval_id.
  ASSERT_EQ(dispenses.size(), 2u);
  EXPECT_THAT(dispenses[1].body, HasSubstr(R"("approval_id":")" + id + "\""));

  // TOTP codes go through the same loop.
  vault->setApprovalAutoDecision("approve", 2);
  EXPECT_EQ(corv({"totp", "mail"}), 0) << err();
  // The TOTP command waits through the same two polls and then prints a six-digit code.
  EXPECT_THAT(out(), ::testing::MatchesRegex("[0-9]{6}\n"));
  EXPECT_THAT(err(),
              ::testing::MatchesRegex(
                  "approval rap_[a-z2-7]+ requested — waiting for the owner, until 22:23\n"));
  EXPECT_EQ(fake->slept, polls(2));
}

TEST_F(ReadVaultTest, DeniedExitsSeven) {
  // A denial at the first poll ends the wait with exit 7 and no output.
  vault->setApprovalAutoDecision("deny", 1);
  EXPECT_EQ(corv({"get", "prod-db"}), 7);
  const std::string id = onlyApproval("denied");
  EXPECT_EQ(out(), "");
  EXPECT_EQ(err(), "approval " + id + " requested — waiting for the owner, until 22:23\n" +
                       "error: approval " + id + " denied by the owner\n" +
                       "hint: run again to ask once more\n");

  // Resuming an already denied approval sleeps not at all. Under --json the error, hint, message
  // and approval_id come out as one object on stderr.
  EXPECT_EQ(corv({"get", "prod-db", "--json", "--approval", id}), 7);
  EXPECT_EQ(out(), "");
  EXPECT_EQ(err(), R"({"approval_id":")" + id +
                       R"(","error":"approval_denied","hint":"run again to ask once more",)"
                       R"("message":"approval )" +
                       id + R"( denied by the owner"})" + "\n");
  EXPECT_TRUE(fake->slept.empty());
}

// Nobody decides: the vault moves the approval to timed_out at its expiry,
// and the client polls until then without a limit of its own.
TEST_F(ReadVaultTest, TimeoutReportsTheMinutesOfTheWait) {
  // With no decision, the client keeps polling until the vault moves the approval to timed_out.
  EXPECT_EQ(corv({"get", "prod-db"}), 7);
  const std::string id = onlyApproval("timed_out");
  EXPECT_EQ(out(), "");
  EXPECT_EQ(err(), "approval " + id + " requested — waiting for the owner, until 22:23\n" +
                       "error: no decision within 10 min — approval " + id + " timed out\n" +
                       "hint: run again to ask once more\n");
  // 120 polls of five seconds are 600 seconds, the ten minutes of the approval timeout.
  EXPECT_EQ(fake->slept, polls(120));

  // Resumed by a later run, which did not file it: the expiry instead.
  EXPECT_EQ(corv({"get", "prod-db", "--approval", id}), 7);
  EXPECT_EQ(err(), "error: no decision by 22:23 — approval " + id + " timed out\n" +
                       "hint: run again to ask once more\n");
}

TEST_F(ReadVaultTest, UsedApprovalIsReplacedOnceThenRefused) {
  // The first run consumes its approval, which the next run then offers again.
  vault->setApprovalAutoDecision("approve", 1);
  ASSERT_EQ(corv({"get", "prod-db"}), 0) << err();
  const std::string used = onlyApproval("consumed");

  // The replacement is approved: delivered, "asking again" said once.
  EXPECT_EQ(corv({"get", "prod-db", "--approval", used}), 0) << err();
  EXPECT_EQ(out(), std::string(kApproved) + "\n");
  auto ids = vault->approvalIDs();
  ASSERT_EQ(ids.size(), 2u);
  const std::string second = ids[1];
  EXPECT_EQ(err(), "approval " + used + " was already used — asking again\n" + "approval " +
                       second + " requested — waiting for the owner, until 22:23\n");

  // The replacement turns out used as well: no third request.
  vault->setApprovalAutoDecision("consume", 1);
  // The replacement is used as well, so the command gives up with exit 7 instead of filing a
  // fourth approval.
  EXPECT_EQ(corv({"get", "prod-db", "--approval", used}), 7);
  ids = vault->approvalIDs();
  ASSERT_EQ(ids.size(), 3u);
  const std::string third = ids[2];
  EXPECT_EQ(out(), "");
  EXPECT_EQ(err(), "approval " + used + " was already used — asking again\n" + "approval " + third +
                       " requested — waiting for the owner, until 22:23\n" + "error: approval " +
                       third +
                       " was already used, and so was the one asked for in its place — not "
                       "asking again\n" +
                       "hint: run again to ask once more\n");
  // There are two retrieval requests in each of the first two runs and one in the third.
  EXPECT_EQ(vault->requestsTo("/api/retrievals").size(), 2u + 2u + 1u);
}

TEST_F(ReadVaultTest, NoWaitPrintsTheIdAndResumeDispenses) {
  // --no-wait files the approval, prints its id and the resume hint, and never sleeps.
  EXPECT_EQ(corv({"get", "prod-db", "--no-wait"}), 0) << err();
  const std::string first = onlyApproval("pending");
  EXPECT_EQ(out(), first + "\n");
  EXPECT_EQ(err(), "approval " + first +
                       " requested — not waiting; the owner has until 22:23, resume with "
                       "--approval " +
                       first + "\n");
  EXPECT_TRUE(fake->slept.empty());

  EXPECT_EQ(corv({"get", "prod-db", "--no-wait", "--json"}), 0) << err();
  auto ids = vault->approvalIDs("pending");
  ASSERT_EQ(ids.size(), 2u);
  const std::string second = ids[1];
  // Under --json, --no-wait prints the approval's id, expiry and state as one object.
  EXPECT_EQ(out(), R"({"approval_id":")" + second +
                       R"(","expires_at":"2023-11-14T22:23:20Z","state":"pending"})" + "\n");

  EXPECT_EQ(corv({"totp", "mail", "--no-wait"}), 0) << err();
  ids = vault->approvalIDs("pending");
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(out(), ids[2] + "\n");
  // totp --no-wait files its approval without ever polling it.
  EXPECT_TRUE(vault->requestsTo("/api/retrieval-approvals/" + ids[2]).empty());

  // Approved meanwhile: the resume dispenses at once and announces nothing.
  ASSERT_TRUE(vault->decideApproval(first, "approve").has_value());
  EXPECT_EQ(corv({"get", "prod-db", "--approval", first}), 0) << err();
  EXPECT_EQ(out(), std::string(kApproved) + "\n");
  EXPECT_EQ(err(), "");
  EXPECT_TRUE(fake->slept.empty());
  EXPECT_EQ(vault->approvalState(first), "consumed");

  // Still pending: announced as such, then waited for (the resume's own
  // fetch counts as the vault's first poll).
  vault->setApprovalAutoDecision("approve", 2);
  // The padded id is accepted, which shows --approval trims surrounding spaces.
  EXPECT_EQ(corv({"get", "prod-db", "--approval", " " + second + " "}), 0) << err();
  EXPECT_EQ(out(), std::string(kApproved) + "\n");
  EXPECT_EQ(err(), "approval " + second + " pending — waiting for the owner, until 22:23\n");
  // Only one sleep follows: the resume's own fetch and one more poll reach the two the vault waits
  // for.
  EXPECT_EQ(fake->slept, polls(1));
}

TEST_F(ReadVaultTest, QuietHoursOnTheFirstRequestExitSevenWithTheResumeTime) {
  // Quiet Hours one hour ahead refuse the first request with exit 7 and give the resume time.
  vault->setQuietHours(clock.now() + std::chrono::hours(1));
  EXPECT_EQ(corv({"get", "prod-db"}), 7);
  EXPECT_EQ(out(), "");
  EXPECT_THAT(err(), MatchesRegex("error: Quiet Hours until 23:13 UTC — the owner is not asked "
                                  "during Quiet Hours\n"
                                  "hint: retry after that\n"
                                  "request id: req_[a-z2-7]+\n"));

  // Quiet Hours twelve hours ahead end on the next day, so the message also names that date.
  vault->setQuietHours(clock.now() + std::chrono::hours(12));
  EXPECT_EQ(corv({"totp", "mail", "--json"}), 7);
  EXPECT_EQ(out(), "");
  const nlohmann::json e = lastErrJSON();
  EXPECT_EQ(e["error"], "quiet_hours");
  EXPECT_EQ(e["message"],
            "Quiet Hours until 10:13 UTC on 2023-11-15 — the owner is not asked during Quiet "
            "Hours");
  EXPECT_EQ(e["resumes_at"], "2023-11-15T10:13:20Z");
  EXPECT_THAT(e["request_id"].get<std::string>(), StartsWith("req"));
  // Quiet Hours refuse before any approval is filed.
  EXPECT_TRUE(vault->approvalIDs().empty());
}

// The connection fails while an approval is open: exit 3 and a hint that
// resumes exactly that approval; following the hint delivers.
TEST_F(ReadVaultTest, UnreachableWhileAnApprovalIsOpenNamesTheResume) {
  // One way the connection drops mid-approval. faultPath is either an approval's endpoint or a
  // fixed API path. phrase and suffix are the text the resume hint must carry.
  struct Case {
    std::string name;
    std::vector<std::string> args;  // before any "--"
    std::vector<std::string> child;
    std::string faultPath;  // where the connection drops, once the approval is filed
    std::string phrase;
    std::string suffix;
  };
  const std::vector<Case> cases = {
      {"get, while polling", {"get", "prod-db"}, {}, "approval", "is still open", ""},
      {"totp, while polling", {"totp", "mail"}, {}, "approval", "is still open", ""},
      {"run, while polling",
       {"run", "prod-db"},
       {"--", "/bin/true"},
       "approval",
       "is still open",
       " before the --"},
      {"get, after the approval", {"get", "prod-db"}, {}, "/api/retrievals", "was approved", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vault->clearFaults();
    // In the "was approved" case the vault approves at the first poll, so the drop hits the
    // retrieval that follows the approval.
    vault->setApprovalAutoDecision("approve", c.phrase == "was approved" ? 1 : -1);
    bool injected = false;
    // Injects the drop once, at the first sleep. By then exactly one approval is pending and its
    // id is known.
    onSleep = [&] {
      if (injected) return;
      injected = true;
      const auto pending = vault->approvalIDs("pending");
      ASSERT_EQ(pending.size(), 1u);
      const std::string path =
          c.faultPath == "approval" ? "/api/retrieval-approvals/" + pending[0] : c.faultPath;
      vault->injectFault(path, 1000, dropped());
    };
    std::vector<std::string> args = c.args;
    args.insert(args.end(), c.child.begin(), c.child.end());
    // A dropped connection while an approval is open exits 3.
    EXPECT_EQ(corv(args), 3);
    onSleep = nullptr;
    // The approval survives the failure, still pending or already approved.
    const auto open = vault->approvalIDs(c.phrase == "was approved" ? "approved" : "pending");
    ASSERT_EQ(open.size(), 1u);
    const std::string id = open[0];
    EXPECT_EQ(out(), "");
    EXPECT_THAT(err(), HasSubstr("\nerror: "));
    // The hint names the same approval and tells how to resume it. For run, it says to put
    // --approval before the --.
    EXPECT_THAT(err(), ::testing::EndsWith("\nhint: retry later — approval " + id + " " + c.phrase +
                                           "; run the same command again with "
                                           "--approval " +
                                           id + c.suffix + "\n"));

    // With faults cleared, resuming with the named approval delivers and consumes it.
    vault->clearFaults();
    vault->setApprovalAutoDecision("approve", 1);
    args = c.args;
    // --approval goes before the child command so it stays among the CLI's own flags.
    args.insert(args.end(), {"--approval", id});
    args.insert(args.end(), c.child.begin(), c.child.end());
    EXPECT_EQ(corv(args), 0) << err();
    EXPECT_EQ(vault->approvalState(id), "consumed");
  }
}

// The service's refusals keep their exit codes on every read command.
TEST_F(ReadVaultTest, ServiceProblemsKeepTheirExitCodes) {
  struct Command {
    std::vector<std::string> args;
    std::string path;
  };
  const std::vector<Command> commands = {
      {{"get", "github"}, "/api/retrievals"},
      {{"totp", "mail"}, "/api/totp-codes"},
      {{"discover", "github.com"}, "/api/discovery"},
      {{"grants"}, "/api/agent/grants"},
      {{"request-grant", "github", "--note", "x"}, "/api/grant-requests"},
  };
  struct Refusal {
    testvault::Fault fault;
    int exit;
  };
  const std::vector<Refusal> refusals = {
      {dropped(), 3},
      {refused(401, "not_authenticated"), 4},
      {refused(403, "agent_revoked"), 5},
      {refused(403, "agent_locked"), 5},
      {refused(403, "no_grant"), 6},
      {refused(410, "secret_expired"), 7},
      {refused(404, "not_found"), 8},
      {refused(409, "wraps_pending"), 9},
  };
  for (const auto& cmd : commands) {
    for (const auto& r : refusals) {
      // The trace names the command and either "reset" or the refused code.
      SCOPED_TRACE(cmd.args[0] + " " + (r.fault.reset ? "reset" : r.fault.code));
      vault->clearFaults();
      // The fault is put on the one path each command calls.
      vault->injectFault(cmd.path, 1000, r.fault);
      EXPECT_EQ(corv(cmd.args), r.exit) << err();
      EXPECT_EQ(out(), "");
      // Retries are logged before the diagnosis.
      EXPECT_THAT(err(), MatchesRegex("(retrying in [^\n]*\n)*error: .*"));
    }
  }
  vault->clearFaults();
  // Once faults are cleared, a plain get succeeds against the same vault.
  EXPECT_EQ(corv({"get", "github"}), 0) << err();
}

}  // namespace
}  // namespace corv::cli::testing
