// The dispense loop against a scripted service: each case is the sequence of
// answers the service gives, and what the user sees and the exit code.
#include "cli/agent/approval_loop.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "fake_app.h"
#include "test_server.h"

namespace corv::cli {
namespace {

using corv::testing::Answer;
using corv::testing::reply;
using corv::testing::TestServer;
using ::testing::HasSubstr;

// The fake clock: 2023-11-14T22:13:20Z. Local time is UTC in these tests.
const char* kNow = "2023-11-14T22:13:20Z";
// Ten minutes after kNow. It is the default deadline in accepted() and approval(), so waiting
// lines read "until 22:23": clock() drops the seconds.
const char* kIn10 = "2023-11-14T22:23:20Z";
// Falls on a later day than kNow, so clock() adds the date after the time, as in "09:05 on …".
const char* kTomorrow = "2023-11-15T09:05:00Z";

// A 200 dispense answer. run() returns its "code" field as the dispensed value.
Answer code(const char* c) {
  // Doubled braces in the fmt pattern print literal JSON braces; only the {} holes are filled.
  return reply(200, fmt::format(R"({{"code":"{}","expires_in":17,"grant_id":"grant_1"}})", c));
}
// A 202 answer: the service filed an approval instead of dispensing. The loop announces it as
// "requested" and starts polling it.
Answer accepted(const char* id, const char* expires = kIn10) {
  return reply(202, fmt::format(R"({{"approval_id":"{}","expires_at":"{}","state":"pending"}})", id,
                                expires));
}
// The body of a GET on one approval. Its state (pending, approved, denied, timed_out, consumed or
// an unknown one) picks the loop's next step.
Answer approval(const char* id, const char* state, const char* expires = kIn10) {
  return reply(200,
               fmt::format(R"({{"id":"{}","kind":"retrieval","state":"{}","expires_at":"{}"}})", id,
                           state, expires));
}
// A problem+json refusal. `extra` is pasted right after request_id inside the object, so it must
// start with a comma. Every refusal carries request_id req_9, which surfaces as "request id:
// req_9".
Answer problem(int status, const char* code, const char* extra = "") {
  return reply(
      status,
      fmt::format(R"({{"code":"{}","title":"refused","status":{},"request_id":"req_9"{}}})", code,
                  status, extra),
      "application/problem+json");
}

// Each test gets its own scripted server, client and fake app, so requests and output never carry
// over between tests.
class ApprovalLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // clock() formats local time, so the zone is pinned to UTC for the expected "22:23"-style
    // strings.
    setenv("TZ", "UTC", 1);
    // tzset makes the C library reread TZ; without it, an earlier zone could stay in effect.
    tzset();
    client::Options o;
    o.BaseURL = server.url() + "/api";
    o.Token = base::SecretString(std::string_view("tok"));
    // Retries stay on, but the client's own waits go to a lambda that does nothing. Those waits
    // never show up in fake.slept, which records only the waits the loop makes.
    o.Retry = true;
    o.Sleep = [](base::Duration) {};
    // Client::New is assumed to succeed here; its result is dereferenced without a check.
    c = std::move(*client::Client::New(std::move(o)));
  }

  // Runs one dispense of a TOTP code; returns the exit code and the code.
  std::pair<int, std::string> run(std::vector<Answer> answers, bool noWait = false,
                                  std::string resume = "", bool json = false,
                                  std::string suffix = "") {
    // Answers are served in order, one per request the client makes.
    server.script(std::move(answers));
    // A fresh loop per run, so the no-wait, resume, JSON and suffix choices apply to this dispense
    // only.
    ApprovalLoop loop(fake.app, Output(fake.app, json), *c, noWait, resume, suffix);
    // The lambda receives the approval id to present. The approved case shows the retried POST
    // carrying it in its body.
    auto value = dispense<api::TotpCodeResult>(loop, [&](const std::string& id) {
      return c->TotpCode(api::Context{}, "github", "", id, 0);
    });
    // Success maps to exit 0 and the code. A failure maps to the error's own exit code and an
    // empty value.
    return {value ? 0 : value.error().code(), value ? value->code : ""};
  }

  // Each request as "METHOD target", so tests can assert the exact order of calls.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  TestServer server;
  std::unique_ptr<client::Client> c;
  // Collects stdout, stderr and the loop's sleeps for the assertions.
  testing::FakeApp fake;
};

// A dispense that succeeds at once makes exactly one request, prints nothing and never sleeps.
TEST_F(ApprovalLoopTest, ValueAtOnceTouchesNoApproval) {
  EXPECT_EQ(run({code("123456")}), std::make_pair(0, std::string("123456")));
  EXPECT_EQ(fake.err.str(), "");
  EXPECT_TRUE(fake.slept.empty());
  EXPECT_EQ(paths().size(), 1u);
}

// POST → 202, sleep, GET pending, sleep, GET approved, then the POST again. That gives two
// 5-second sleeps, one before each poll.
TEST_F(ApprovalLoopTest, ApprovedAfterTwoPollsDispensesWithTheApproval) {
  auto [exit, value] = run({accepted("rap_a"), approval("rap_a", "pending"),
                            approval("rap_a", "approved"), code("654321")});
  EXPECT_EQ(exit, 0);
  EXPECT_EQ(value, "654321");
  // The announcement is printed once, not per poll; 22:23 is kIn10 through clock().
  EXPECT_EQ(fake.err.str(), "approval rap_a requested — waiting for the owner, until 22:23\n");
  EXPECT_EQ(fake.slept,
            (std::vector<base::Duration>{std::chrono::seconds(5), std::chrono::seconds(5)}));
  EXPECT_EQ(paths(), (std::vector<std::string>{
                         "POST /api/totp-codes", "GET /api/retrieval-approvals/rap_a",
                         "GET /api/retrieval-approvals/rap_a", "POST /api/totp-codes"}));
  // The second dispense names the approval that was granted.
  EXPECT_THAT(server.requests().back().body, HasSubstr(R"("approval_id":"rap_a")"));
}

// A non-empty resume skips the first POST: the loop starts by reading that approval.
struct RefusalCase {
  std::string name;
  std::vector<Answer> answers;
  std::string resume;
  int exit;
  std::string err;
};

// These cases show several rules. After filing, a timeout reports the wait length (kIn10 − kNow =
// 10 min); after a resume it reports the deadline instead. A resumed pending approval says
// "pending" rather than "requested". A resume id with spaces is trimmed. A consumed approval is
// replaced once, then the loop stops. A repeated approval_pending after approval exits 1.
// quiet_hours without resumes_at falls back to the general mapping.
TEST_F(ApprovalLoopTest, Refusals) {
  const std::vector<RefusalCase> cases = {
      {"denied while polling",
       {accepted("rap_d"), approval("rap_d", "denied")},
       "",
       7,
       "approval rap_d requested — waiting for the owner, until 22:23\n"
       "error: approval rap_d denied by the owner\nhint: run again to ask once more\n"},
      {"timed out after this run filed it: minutes of the wait",
       {accepted("rap_t"), approval("rap_t", "timed_out")},
       "",
       7,
       "approval rap_t requested — waiting for the owner, until 22:23\n"
       "error: no decision within 10 min — approval rap_t timed out\n"
       "hint: run again to ask once more\n"},
      {"timed out after a resume: the expiry",
       {approval("rap_r", "timed_out")},
       "rap_r",
       7,
       "error: no decision by 22:23 — approval rap_r timed out\n"
       "hint: run again to ask once more\n"},
      {"resumed pending approval expiring tomorrow, then denied",
       {approval("rap_p", "pending", kTomorrow), approval("rap_p", "denied", kTomorrow)},
       " rap_p ",
       7,
       "approval rap_p pending — waiting for the owner, until 09:05 on 2023-11-15\n"
       "error: approval rap_p denied by the owner\nhint: run again to ask once more\n"},
      {"consumed twice: asks again once, then stops",
       {approval("rap_c", "consumed"), accepted("rap_n"), approval("rap_n", "approved"),
        problem(409, "approval_consumed")},
       "rap_c",
       7,
       "approval rap_c was already used — asking again\n"
       "approval rap_n requested — waiting for the owner, until 22:23\n"
       "error: approval rap_n was already used, and so was the one asked for in its place — not "
       "asking again\nhint: run again to ask once more\n"},
      {"approval_pending after approval, twice",
       {accepted("rap_x"), approval("rap_x", "approved"), problem(409, "approval_pending"),
        approval("rap_x", "approved"), problem(409, "approval_pending")},
       "",
       1,
       "approval rap_x requested — waiting for the owner, until 22:23\n"
       "error: approval rap_x reads approved but the server keeps answering approval_pending — "
       "giving up\n"},
      {"unknown state",
       {accepted("rap_u"), approval("rap_u", "frozen")},
       "",
       1,
       "approval rap_u requested — waiting for the owner, until 22:23\n"
       "error: approval rap_u is in unknown state \"frozen\"\n"},
      {"quiet hours on the first request",
       {problem(409, "quiet_hours", R"(,"resumes_at":"2023-11-14T23:00:00Z")")},
       "",
       7,
       "error: Quiet Hours until 23:00 UTC — the owner is not asked during Quiet Hours\n"
       "hint: retry after that\nrequest id: req_9\n"},
      {"quiet hours without a resume time goes the general way",
       {problem(409, "quiet_hours")},
       "",
       7,
       "error: refused\nrequest id: req_9\n"},
      {"denied answer to the approved dispense carries the request id",
       {accepted("rap_q"), approval("rap_q", "approved"), problem(403, "approval_denied")},
       "",
       7,
       "approval rap_q requested — waiting for the owner, until 22:23\n"
       "error: approval rap_q denied by the owner\nhint: run again to ask once more\n"
       "request id: req_9\n"},
      {"other first-request problems go through the general mapping",
       {problem(403, "no_grant")},
       "",
       6,
       "error: refused\nrequest id: req_9\n"},
  };
  // The cases share one fixture, so only stderr is cleared between them; the server is rescripted
  // by run().
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake.err.str("");
    auto [exit, value] = run(tc.answers, false, tc.resume);
    EXPECT_EQ(exit, tc.exit);
    EXPECT_EQ(value, "");
    EXPECT_EQ(fake.err.str(), tc.err);
    // Refusals never write to stdout; everything goes to stderr.
    EXPECT_EQ(fake.out.str(), "");
  }
}

// Resuming an approval that is already approved goes straight to GET then POST, with no
// "requested" or "pending" line and no sleep.
TEST_F(ApprovalLoopTest, ResumingAnApprovedApprovalDispensesWithoutAnnouncement) {
  auto [exit, value] = run({approval("rap_ok", "approved"), code("000111")}, false, "rap_ok");
  EXPECT_EQ(exit, 0);
  EXPECT_EQ(value, "000111");
  EXPECT_EQ(fake.err.str(), "");
  EXPECT_TRUE(fake.slept.empty());
}

// With noWait the loop stops after filing: the id goes to stdout for scripts, and the resume hint
// goes to stderr.
TEST_F(ApprovalLoopTest, NoWaitPrintsTheIdAndExitsZero) {
  auto [exit, value] = run({accepted("rap_w")}, true);
  EXPECT_EQ(exit, 0);
  EXPECT_EQ(value, "");
  EXPECT_EQ(fake.out.str(), "rap_w\n");
  EXPECT_EQ(fake.err.str(),
            "approval rap_w requested — not waiting; the owner has until 22:23, resume with "
            "--approval rap_w\n");
  EXPECT_TRUE(fake.slept.empty());

  // Clear both streams so the JSON run is checked on its own.
  fake.out.str("");
  fake.err.str("");
  // In JSON mode stdout holds the 202 body's fields as one JSON object instead of the bare id.
  std::tie(exit, value) = run({accepted("rap_j")}, true, "", true);
  EXPECT_EQ(exit, 0);
  EXPECT_EQ(fake.out.str(),
            R"({"approval_id":"rap_j","expires_at":"2023-11-14T22:23:20Z","state":"pending"})"
            "\n");
}

// A 503 on a poll exits 3. The hint names the open approval so the user can resume it, and the
// suffix is appended after the command hint.
TEST_F(ApprovalLoopTest, UnreachableWhileOpenNamesTheResume) {
  auto [exit, value] =
      run({accepted("rap_s"), reply(503, "{}")}, false, "", false, "before the --");
  EXPECT_EQ(exit, 3);
  EXPECT_THAT(fake.err.str(),
              HasSubstr("hint: retry later — approval rap_s is still open; run the same command "
                        "again with --approval rap_s before the --\n"));

  fake.err.str("");
  // A 404 without a problem body is treated as "not the API". In JSON mode the error object
  // carries approval_id, and the hint points at CORVANE_SERVER.
  std::tie(exit, value) = run({accepted("rap_m"), reply(404, "{}")}, false, "", true);
  EXPECT_EQ(exit, 3);
  EXPECT_THAT(fake.err.str(), HasSubstr(R"("approval_id":"rap_m","error":"error")"));
  EXPECT_THAT(fake.err.str(),
              HasSubstr("approval rap_m is still open; once CORVANE_SERVER is right, run the "
                        "same command again with --approval rap_m"));
}

// Same day as kNow prints "HH:MM". Any other day, including the same date in another year, adds "
// on YYYY-MM-DD". An explicit layout ("15:04 MST") replaces the default format.
TEST_F(ApprovalLoopTest, ClockFormats) {
  // The suffix argument is left out here, so the constructor's default applies.
  ApprovalLoop loop(fake.app, Output(fake.app, false), *c, false, "");
  auto at = [](const char* s) { return *base::parseRFC3339(s); };
  EXPECT_EQ(loop.clock(at(kNow)), "22:13");
  EXPECT_EQ(loop.clock(at("2023-11-14T00:00:00Z")), "00:00");
  EXPECT_EQ(loop.clock(at(kTomorrow)), "09:05 on 2023-11-15");
  EXPECT_EQ(loop.clock(at("2024-11-14T22:13:20Z")), "22:13 on 2024-11-14");
  EXPECT_EQ(loop.clock(at("2023-11-14T23:00:00Z"), "15:04 MST"), "23:00 UTC");
}

}  // namespace
}  // namespace corv::cli
