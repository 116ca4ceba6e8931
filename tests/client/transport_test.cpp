/*
 * Drives the HTTP client against scripted local servers to pin down its transport: retries with a
 * growing backoff and Retry-After inside a time budget, deadlines and cancellation, single
 * attempts for marked mutations, classification of refusals, successor-token handover, proxy
 * bypass for loopback and TLS verification. Each TransportTest gets a fresh TestServer, a
 * FakeClock and a log sink, and options() wires the clock and sink into the client so every wait
 * is recorded instead of slept and every retry line can be asserted. Tests script the server's
 * answers, make a client, call it, then inspect server.requests(), clock.slept and logs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "client/client.h"
#include "test_server.h"

namespace corv::client {
namespace {

using corv::testing::Answer;
using corv::testing::reply;
using corv::testing::TestServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Minimal agent/self answer that decodes successfully; tests compare tenant.displayName with its
// tenant display_name to prove the body was read.
const char* kSelf = R"({"agent":{"id":"agt_1","display_name":"ci","status":"active"},)"
                    R"("tenant":{"id":"tnt_1","display_name":"Acme"}})";

// Formats t as an HTTP date in GMT for Retry-After headers. The time is cut to whole seconds, so a
// time built from FakeClock's whole-second start comes back exactly. gmtime_r fills the local tm
// rather than a shared static one.
std::string httpDate(base::Time t) {
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// A clock that moves only when the client waits.
struct FakeClock {
  // Guards now and slept because the concurrency test calls Now and Sleep from eight threads at
  // once.
  std::mutex mu;
  base::Time now = base::Time(std::chrono::seconds(1'700'000'000));
  // Every wait the client asked for, in order; tests compare it with the expected backoffs or
  // Retry-After values.
  std::vector<base::Duration> slept;
  base::Time get() {
    std::lock_guard lock(mu);
    return now;
  }
  // Records d and advances time by it, so a client that checks deadlines against Now sees the wait
  // as spent: after a 15 s sleep a 20 s budget has 5 s left.
  void sleep(base::Duration d) {
    std::lock_guard lock(mu);
    slept.push_back(d);
    now += d;
  }
};

class TransportTest : public ::testing::Test {
 protected:
  // Builds options for a client aimed at url with token tok-1, retries on and version 1.2.3. Time,
  // sleeping and logging go through the fixture. Getenv answers empty for every name, so no host
  // variable such as SSL_CERT_FILE changes the client. The proxy tests set the real process
  // environment instead.
  Options options(const std::string& url) {
    Options o;
    // Requests are still expected at /agent/self, so this trailing slash on the base must not
    // yield a doubled slash.
    o.BaseURL = url + "/";
    o.Token = base::SecretString(std::string_view("tok-1"));
    o.Retry = true;
    o.Version = "1.2.3";
    o.Now = [this] { return clock.get(); };
    o.Sleep = [this](base::Duration d) { clock.sleep(d); };
    // Logf may be called from several client threads at once, hence its own mutex.
    o.Logf = [this](const std::string& line) {
      std::lock_guard lock(logMu);
      logs.push_back(line);
    };
    o.Getenv = [](std::string_view) { return std::string(); };
    return o;
  }
  // Expects Client::New to accept these options and hands the new client over.
  std::unique_ptr<Client> make(Options o) {
    auto c = Client::New(std::move(o));
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }

  TestServer server;
  FakeClock clock;
  std::mutex logMu;
  std::vector<std::string> logs;
};

// Two 503s then a 200, so the call succeeds on the third attempt. Every attempt repeats the same
// target, User-Agent and Authorization, and no rotation header is sent by default. Each retry
// writes one log line naming the status and attempt n of 3.
TEST_F(TransportTest, RetriesUnavailableAndLogsEachRetry) {
  server.script({reply(503), reply(503), reply(200, kSelf)});
  auto c = make(options(server.url()));
  auto self = c->AgentSelf({});
  ASSERT_TRUE(self.has_value()) << self.error().message();
  EXPECT_EQ(self->tenant.displayName, "Acme");

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.target, "/agent/self");
    EXPECT_EQ(r.header("User-Agent"), "corvane-cli/1.2.3");
    EXPECT_EQ(r.header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(r.header("Corvane-Rotation"), "");
  }
  // The accepted range doubles from the first wait to the second; the exact value inside each
  // range may vary.
  ASSERT_EQ(clock.slept.size(), 2u);
  EXPECT_GE(clock.slept[0], 250ms);
  EXPECT_LT(clock.slept[0], 500ms);
  EXPECT_GE(clock.slept[1], 500ms);
  EXPECT_LT(clock.slept[1], 1000ms);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_THAT(logs[0],
              ::testing::MatchesRegex(R"(retrying in [0-9]+ms: HTTP 503 \(attempt 1/3\))"));
  EXPECT_THAT(logs[1],
              ::testing::MatchesRegex(R"(retrying in ([0-9]+ms|1s): HTTP 503 \(attempt 2/3\))"));
}

// A Retry-After of 60 s exceeds the default 20 s budget, so the client gives up at once instead of
// waiting. The result is one request, no sleep, no log, and an UnreachableError that keeps 429 as
// its last status and explains the budget in its message.
TEST_F(TransportTest, RetryAfterBeyondTheBudgetIsNotWaited) {
  server.script({reply(429, "{}", "application/json", {{"Retry-After", "60"}}), reply(200, kSelf)});
  auto c = make(options(server.url()));
  auto self = c->AgentSelf({});
  ASSERT_FALSE(self.has_value());
  const auto* un = base::as<UnreachableError>(self.error());
  ASSERT_NE(un, nullptr);
  EXPECT_EQ(un->lastStatus(), 429);
  EXPECT_EQ(self.error().message(),
            "rate limited by the server (HTTP 429) — its Retry-After did not fit the retry budget");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(clock.slept.empty());
  EXPECT_TRUE(logs.empty());
}

// Retry-After may be given as delta seconds or as an HTTP date. Either form replaces the computed
// backoff exactly, so the only recorded wait is 1 s or 3 s, and the log line quotes it.
TEST_F(TransportTest, RetryAfterReplacesTheBackoff) {
  struct Case {
    const char* name;
    std::function<std::string(base::Time)> header;
    base::Duration wait;
  };
  const std::vector<Case> cases = {
      {"seconds", [](base::Time) { return std::string("1"); }, 1s},
      {"imf-fixdate", [](base::Time now) { return httpDate(now + 3s); }, 3s},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The clock and log are shared across cases and are reset here; the server keeps its request
    // history, which these checks do not count.
    clock.slept.clear();
    logs.clear();
    server.script({reply(503, "{}", "application/json", {{"Retry-After", tc.header(clock.get())}}),
                   reply(200, kSelf)});
    auto c = make(options(server.url()));
    auto self = c->AgentSelf({});
    ASSERT_TRUE(self.has_value()) << self.error().message();
    EXPECT_THAT(clock.slept, ElementsAre(tc.wait));
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0], "retrying in " + base::formatDuration(tc.wait) + ": HTTP 503 (attempt 1/3)");
  }
}

// The first 503 asks for 15 s, which fits the 20 s budget; a second 15 s would total 30 s, so the
// client stops after two requests and reports the plain 503. The single scripted answer serves
// every later request too, so the held client also gets 503 with 15 s each time.
TEST_F(TransportTest, BudgetEndsTheRetriesAndServerHoldWidensIt) {
  // Default budget 20 s: a 15 s wait fits once, not twice.
  server.script({reply(503, "{}", "application/json", {{"Retry-After", "15"}})});
  auto c = make(options(server.url()));
  auto self = c->AgentSelf({});
  ASSERT_FALSE(self.has_value());
  EXPECT_EQ(self.error().message(), "server unavailable (HTTP 503)");
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_THAT(clock.slept, ElementsAre(15s));

  // A 30 s hold makes the budget 2 × (10 s + 30 s): both waits fit.
  clock.slept.clear();
  auto held = make(options(server.url()));
  // Widens the budget to 2 × (10 s + 30 s) = 80 s, so both 15 s waits fit and all three attempts
  // run, taking the server total from 2 to 5.
  held->AllowServerHold(30s);
  held->AllowServerHold(-5s);  // ignored
  (void)held->AgentSelf({});
  EXPECT_EQ(server.requests().size(), 5u);
  EXPECT_THAT(clock.slept, ElementsAre(15s, 15s));
}

// A deadline 1 s away cannot cover a 2 s Retry-After, so the first 503 ends the call after one
// request. A deadline already past and a context whose cancel flag is set both fail before
// anything is sent. The count stays at 1, and the errors match kDeadlineExceeded and kCanceled.
TEST_F(TransportTest, ContextDeadlineBoundsTheCall) {
  server.script({reply(503, "{}", "application/json", {{"Retry-After", "2"}}), reply(200, kSelf)});
  auto c = make(options(server.url()));
  api::Context ctx;
  ctx.deadline = clock.get() + 1s;
  auto self = c->AgentSelf(ctx);
  ASSERT_FALSE(self.has_value());
  EXPECT_EQ(self.error().message(), "server unavailable (HTTP 503)");
  EXPECT_EQ(server.requests().size(), 1u);

  // No wait happened in the first call, so the clock has not moved and this deadline lies 1 s in
  // the past.
  ctx.deadline = clock.get() - 1s;
  self = c->AgentSelf(ctx);
  ASSERT_FALSE(self.has_value());
  EXPECT_EQ(self.error().message(), "server unreachable: context deadline exceeded");
  EXPECT_TRUE(base::is(self.error(), api::kDeadlineExceeded));
  EXPECT_EQ(server.requests().size(), 1u);

  // The flag is already true when the call starts.
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  api::Context cancelled;
  cancelled.cancel = cancel;
  self = c->AgentSelf(cancelled);
  ASSERT_FALSE(self.has_value());
  EXPECT_TRUE(base::is(self.error(), api::kCanceled));
  EXPECT_EQ(server.requests().size(), 1u);
}

// withNoMutationRetry marks the request, so a 503 is final: one request, no retry log, and
// decodeAnswer turns the raw answer into the same unavailable error. With Retry off, even an
// unmarked read makes one attempt, which takes the count from 1 to 2.
TEST_F(TransportTest, MarkedMutationIsSentOnce) {
  server.script({reply(503), reply(200, "{}")});
  auto c = make(options(server.url()));
  auto answer = c->endpoints().PostRetrievalsWithBody(withNoMutationRetry({}), "application/json",
                                                      R"({"target":"x"})");
  api::Json doc;
  auto st = decodeAnswer(answer);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "server unavailable (HTTP 503)");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(logs.empty());

  // Without retries allowed at all, an unmarked read also gets one attempt.
  auto o = options(server.url());
  o.Retry = false;
  server.script({reply(503), reply(200, kSelf)});
  auto once = make(std::move(o));
  EXPECT_FALSE(once->AgentSelf({}).has_value());
  EXPECT_EQ(server.requests().size(), 2u);
}

// ResetServer drops each connection without an answer and counts them. The marked POST is tried
// once and fails as an UnreachableError naming the method and URL. The unmarked GET is tried three
// times, taking the count from 1 to 4, with two retry lines naming GET and the URL.
TEST_F(TransportTest, ConnectionResetRetriesReadsButNotMutations) {
  corv::testing::ResetServer reset;
  auto c = make(options(reset.url()));
  auto answer = c->endpoints().PostRetrievalsWithBody(withNoMutationRetry({}), "application/json",
                                                      R"({"target":"x"})");
  auto st = decodeAnswer(answer);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(),
              StartsWith("server unreachable: Post \"" + reset.url() + "/retrievals\": "));
  ASSERT_NE(base::as<UnreachableError>(st.error()), nullptr);
  EXPECT_EQ(reset.connections(), 1);

  auto self = c->AgentSelf({});
  ASSERT_FALSE(self.has_value());
  EXPECT_EQ(reset.connections(), 4);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_THAT(logs[0], HasSubstr(": Get \"" + reset.url() + "/agent/self\": "));
  EXPECT_THAT(logs[0], HasSubstr("(attempt 1/3)"));
}

// The 302 comes back as an UnexpectedStatusError after one request; the Location target is never
// fetched.
TEST_F(TransportTest, RedirectIsNotFollowed) {
  server.script({reply(302, "", "", {{"Location", "/elsewhere"}}), reply(200, kSelf)});
  auto c = make(options(server.url()));
  auto self = c->AgentSelf({});
  ASSERT_FALSE(self.has_value());
  const auto* st = base::as<UnexpectedStatusError>(self.error());
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->statusCode(), 302);
  EXPECT_EQ(server.requests().size(), 1u);
}

// Whether a refusal becomes an APIError depends on status, media type and body together. The same
// problem body is an APIError for 404 under problem+json, in any letter case and with a charset
// parameter, but not under plain JSON. The 400 validation body still qualifies under plain JSON.
// An empty code never does. Other refusals are UnexpectedStatusError carrying the server's origin.
TEST_F(TransportTest, RefusalsAreClassifiedByBodyAndMediaType) {
  const std::string problem =
      R"({"type":"about:blank","title":"Not Found","status":404,"code":"not_found","detail":""})";
  const std::string validation =
      R"({"title":"Bad","status":400,"code":"validation","detail":"target: required"})";
  struct Case {
    const char* name;
    Answer answer;
    std::string apiCode;  // empty: not an APIError
    int status;
  };
  const std::vector<Case> cases = {
      {"404 problem+json", reply(404, problem, "application/problem+json; charset=utf-8"),
       "not_found", 404},
      {"404 plain json", reply(404, problem, "application/json"), "", 404},
      {"404 html", reply(404, "<html>nope</html>", "text/html"), "", 404},
      {"403 problem+json", reply(403, problem, "Application/Problem+JSON"), "not_found", 403},
      {"400 json problem", reply(400, validation, "application/json"), "validation", 400},
      {"400 empty code",
       reply(400, R"({"title":"Bad","status":400,"code":""})", "application/problem+json"), "",
       400},
      {"401 html", reply(401, "denied", "text/plain"), "", 401},
  };
  // One client serves every case; each case rescripts the server's answer.
  auto c = make(options(server.url()));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    server.script({tc.answer});
    auto self = c->AgentSelf({});
    ASSERT_FALSE(self.has_value());
    if (!tc.apiCode.empty()) {
      const auto* e = base::as<APIError>(self.error());
      ASSERT_NE(e, nullptr) << self.error().message();
      EXPECT_EQ(e->code(), tc.apiCode);
      EXPECT_EQ(e->statusCode(), tc.status);
    } else {
      const auto* e = base::as<UnexpectedStatusError>(self.error());
      ASSERT_NE(e, nullptr) << self.error().message();
      EXPECT_EQ(e->statusCode(), tc.status);
      EXPECT_EQ(e->origin(), server.url());
    }
  }
  // A refusal that is not an API answer gets a message naming the server and the variable to
  // check.
  server.script({reply(404, problem, "application/json")});
  auto self = c->AgentSelf({});
  EXPECT_EQ(self.error().message(),
            "the server at " + server.url() +
                " did not answer as the corvane API — check CORVANE_SERVER");
}

// Every key of a rich problem document is parsed into the problem record, nested objects and
// arrays included, while the unknown extra key is ignored. The error message is the detail text.
TEST_F(TransportTest, ProblemDocumentKeepsEveryKey) {
  const std::string doc =
      R"({"type":"https://corvane.dev/problems/quiet","title":"Quiet hours","status":409,)"
      R"("detail":"the owner is in quiet hours","code":"quiet_hours","hint":"try later",)"
      R"("request_id":"req-9","reason":"window","resource":"secret","secret_id":"sec_1",)"
      R"("current_version":4,"staged_version":5,"staged_by":"owner",)"
      R"("staged_at":"2024-01-02T03:04:05Z","resumes_at":"2024-01-02T07:00:00Z",)"
      R"("locked_to_lost_key":true,"missing_types":["totp"],)"
      R"("choices":[{"identity":"deploy","method":"am_1"}],)"
      R"("reserved_env_name":{"configured":"PATH","derived":false,"name":"PATH"},)"
      R"("approval_settings":{"approval_timeout_minutes":15,"push_detail":"full",)"
      R"("quiet_hours":{"timezone":"Europe/Paris","windows":[{"days":["mon"],"from":"22:00","to":"07:00"}]},)"
      R"("quiet_now":true,"version":3},"extra":"ignored"})";
  server.script({reply(409, doc, "application/problem+json")});
  auto c = make(options(server.url()));
  auto self = c->AgentSelf({});
  const auto* e = base::as<APIError>(self.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(self.error().message(), "the owner is in quiet hours");
  const auto& p = e->problem();
  EXPECT_EQ(p.code, "quiet_hours");
  EXPECT_EQ(p.hint, "try later");
  EXPECT_EQ(p.requestId, "req-9");
  EXPECT_EQ(p.currentVersion, 4);
  EXPECT_EQ(p.stagedVersion, 5);
  EXPECT_EQ(p.lockedToLostKey, true);
  ASSERT_TRUE(p.choices.has_value());
  EXPECT_EQ(p.choices->at(0).method, "am_1");
  ASSERT_TRUE(p.reservedEnvName.has_value());
  EXPECT_EQ(p.reservedEnvName->configured, "PATH");
  ASSERT_TRUE(p.approvalSettings.has_value());
  EXPECT_EQ(p.approvalSettings->quietHours.windows.at(0).from, "22:00");
  EXPECT_EQ(p.status, 409);
}

// The padding alone exceeds kMaxBodyBytes by 16, so the body is refused with a message quoting the
// limit. A small body whose agent field is a number fails decoding with the field's name.
TEST_F(TransportTest, OversizeAnswerIsRefused) {
  const std::string big = "{\"pad\":\"" + std::string(kMaxBodyBytes + 16, 'a') + "\"}";
  server.script({reply(200, big)});
  auto c = make(options(server.url()));
  auto self = c->AgentSelf({});
  ASSERT_FALSE(self.has_value());
  EXPECT_EQ(self.error().message(), "malformed server response: body exceeds 10485760 bytes");

  server.script({reply(200, "{\"agent\": 7}")});
  self = c->AgentSelf({});
  ASSERT_FALSE(self.has_value());
  EXPECT_EQ(self.error().message(),
            "malformed server response: json: field \"agent\" is not an object");
}

// The client starts at generation 7 and takes a successor only when its generation header is
// greater. So 5 and 7 are refused, and " 8 " is trimmed and accepted as 8. A missing, non-numeric
// or negative header is accepted with generation 0 reported. An accepted successor reaches
// OnSuccessor once with the presented token, becomes Token() and is sent on the next request.
TEST_F(TransportTest, SuccessorTokensFollowTheirGeneration) {
  struct Call {
    std::string presented, successor;
    std::int64_t generation;
  };
  struct Case {
    const char* name;
    std::string generationHeader;
    bool accepted;
    std::int64_t reported;
  };
  const std::vector<Case> cases = {
      {"older", "5", false, 0}, {"same", "7", false, 0},    {"newer", " 8 ", true, 8},
      {"unknown", "", true, 0}, {"garbage", "x8", true, 0}, {"negative", "-9", true, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    httplib::Headers h{{"Corvane-Successor-Token", "tok-2"}};
    if (!tc.generationHeader.empty())
      h.emplace("Corvane-Successor-Generation", tc.generationHeader);
    server.script({reply(200, kSelf, "application/json", h), reply(200, kSelf)});
    // The server's request history spans all cases, so counts are taken relative to this point.
    const auto before = server.requests().size();
    std::vector<Call> calls;
    auto o = options(server.url());
    o.Generation = 7;
    o.OnSuccessor = [&](const base::SecretString& p, const base::SecretString& s, std::int64_t g) {
      calls.push_back({std::string(p.view()), std::string(s.view()), g});
    };
    auto c = make(std::move(o));
    // Two calls: the first answer carries the successor, and the second request shows which token
    // is presented afterwards.
    ASSERT_TRUE(c->AgentSelf({}).has_value());
    ASSERT_TRUE(c->AgentSelf({}).has_value());
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), before + 2);
    if (tc.accepted) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].presented, "tok-1");
      EXPECT_EQ(calls[0].successor, "tok-2");
      EXPECT_EQ(calls[0].generation, tc.reported);
      EXPECT_EQ(c->Token().view(), "tok-2");
      EXPECT_EQ(seen.back().header("Authorization"), "Bearer tok-2");
    } else {
      EXPECT_TRUE(calls.empty());
      EXPECT_EQ(c->Token().view(), "tok-1");
      EXPECT_EQ(seen.back().header("Authorization"), "Bearer tok-1");
    }
  }
}

// An answer whose headers arrive and whose body then breaks off: its
// successor token is taken up all the same (the service has rotated), the
// request is not sent again, and the lost body is a lost answer.
TEST_F(TransportTest, ABodyThatBreaksOffStillHandsOverItsSuccessor) {
  // Headers go out before the content provider runs, so the client sees the successor even though
  // the body never completes.
  const Answer brokenBody = [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_header("Corvane-Successor-Token", "tok-2");
    res.set_header("Corvane-Successor-Generation", "8");
    res.set_content_provider(200, "application/json",
                             [](std::size_t, std::size_t, httplib::DataSink& sink) {
                               sink.write(R"({"agent":)", 9);
                               return false;  // the connection closes mid-body
                             });
  };
  // The second answer lets the follow-up call show that tok-2 is presented.
  server.script({brokenBody, reply(200, kSelf)});
  std::vector<std::string> handedOver;
  auto o = options(server.url());
  o.Generation = 7;
  o.OnSuccessor = [&](const base::SecretString& presented, const base::SecretString& successor,
                      std::int64_t generation) {
    handedOver.push_back(std::string(presented.view()) + ">" + std::string(successor.view()) + "@" +
                         std::to_string(generation));
  };
  auto c = make(std::move(o));
  // The lost body is an UnreachableError, neither retried nor logged, yet OnSuccessor has already
  // been told that tok-1 was replaced by tok-2 at generation 8.
  auto lost = c->AgentSelf({});
  ASSERT_FALSE(lost.has_value());
  EXPECT_NE(base::as<UnreachableError>(lost.error()), nullptr) << lost.error().message();
  EXPECT_THAT(lost.error().message(), StartsWith("server unreachable: "));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(logs.empty());
  EXPECT_THAT(handedOver, ElementsAre("tok-1>tok-2@8"));
  EXPECT_EQ(c->Token().view(), "tok-2");

  ASSERT_TRUE(c->AgentSelf({}).has_value());
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer tok-2");
}

// A token reaches the Authorization header whole; a control character in it
// would end that header and begin another.
TEST_F(TransportTest, TokensWithControlCharactersNeverReachAHeader) {
  Options o = options(server.url());
  // Client::New rejects a token containing CR LF with kTokenControlCharacter, so no client exists
  // to send it.
  o.Token = base::SecretString("tok-1\r\nX-Injected: 1");
  auto refused = Client::New(std::move(o));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kTokenControlCharacter);

  // A successor carrying a control byte is not taken up: OnSuccessor is never called and tok-1
  // stays in use.
  server.script(
      {reply(200, kSelf, "application/json",
             {{"Corvane-Successor-Token", "tok-2\x01"}, {"Corvane-Successor-Generation", "9"}}),
       reply(200, kSelf)});
  int called = 0;
  o = options(server.url());
  o.OnSuccessor = [&](const base::SecretString&, const base::SecretString&, std::int64_t) {
    ++called;
  };
  auto c = make(std::move(o));
  ASSERT_TRUE(c->AgentSelf({}));
  ASSERT_TRUE(c->AgentSelf({}));
  EXPECT_EQ(called, 0);
  EXPECT_EQ(c->Token().view(), "tok-1");
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer tok-1");
}

// With SuppressRotation, every request carries the rotation header set to suppress, and successor
// headers in answers are ignored, so tok-1 stays in use.
TEST_F(TransportTest, SuppressedRotationIgnoresSuccessorsAndSaysSo) {
  server.script(
      {reply(200, kSelf, "application/json",
             {{"Corvane-Successor-Token", "tok-2"}, {"Corvane-Successor-Generation", "9"}})});
  auto o = options(server.url());
  o.SuppressRotation = true;
  int called = 0;
  o.OnSuccessor = [&](const base::SecretString&, const base::SecretString&, std::int64_t) {
    ++called;
  };
  auto c = make(std::move(o));
  ASSERT_TRUE(c->AgentSelf({}).has_value());
  ASSERT_TRUE(c->AgentSelf({}).has_value());
  EXPECT_EQ(called, 0);
  EXPECT_EQ(c->Token().view(), "tok-1");
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.header("Corvane-Rotation"), "suppress");
    EXPECT_EQ(r.header("Authorization"), "Bearer tok-1");
  }
}

// Eight threads make three calls each against the same successor answer. All 24 succeed, yet
// OnSuccessor runs once and the token ends as tok-2, so later answers repeating generation 8 are
// not taken as newer.
TEST_F(TransportTest, ConcurrentAnswersHandOverTheSuccessorOnce) {
  server.script(
      {reply(200, kSelf, "application/json",
             {{"Corvane-Successor-Token", "tok-2"}, {"Corvane-Successor-Generation", "8"}})});
  auto o = options(server.url());
  o.Generation = 7;
  std::atomic<int> called{0};
  o.OnSuccessor = [&](const base::SecretString&, const base::SecretString&, std::int64_t) {
    ++called;
  };
  auto c = make(std::move(o));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 3; ++j) {
        if (c->AgentSelf({})) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 24);
  EXPECT_EQ(called.load(), 1);
  EXPECT_EQ(c->Token().view(), "tok-2");
}

// Under a lease every request presents the leased token, even after an
// attempt brought a successor, and the successor is handed over only once
// the lease has ended (storing it waits for every holder of the older one).
TEST_F(TransportTest, ALeasedTokenIsPresentedUntilTheRequestEnds) {
  // The first answer is a 503 carrying the successor; the retry then succeeds.
  server.script(
      {reply(503, "{}", "application/json",
             {{"Corvane-Successor-Token", "tok-2"}, {"Corvane-Successor-Generation", "8"}}),
       reply(200, kSelf)});
  auto o = options(server.url());
  // Each lease holds a copy of held, so a use_count above 1 means a lease is still alive.
  auto held = std::make_shared<int>(0);
  int leases = 0;
  std::string stored = "tok-1";
  // Called once per request, not per attempt: two requests, with a retry in the first, give leases
  // == 2. It returns whatever stored holds at that moment, so after the handover the second
  // request leases tok-2.
  o.LeaseToken = [&]() -> base::Result<TokenLease> {
    ++leases;
    return TokenLease{base::SecretString(stored), 7, held};
  };
  bool heldAtHandover = true;
  // Runs only after the first request's lease is released, so heldAtHandover ends false. It then
  // stores the successor for the next lease to read.
  o.OnSuccessor = [&](const base::SecretString& p, const base::SecretString& s, std::int64_t g) {
    heldAtHandover = held.use_count() > 1;
    EXPECT_EQ(p.view(), "tok-1");
    EXPECT_EQ(g, 8);
    stored = std::string(s.view());
  };
  auto c = make(std::move(o));
  ASSERT_TRUE(c->AgentSelf({}).has_value());
  EXPECT_FALSE(heldAtHandover);
  ASSERT_TRUE(c->AgentSelf({}).has_value());
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer tok-1");  // the retry keeps the lease's
  EXPECT_EQ(seen[2].header("Authorization"), "Bearer tok-2");  // the next request reads anew
  EXPECT_EQ(leases, 2);

  // A lease that cannot be had fails the request before anything is sent.
  auto failing = options(server.url());
  // A lease error becomes the call's error and nothing is sent, so the count stays at 3.
  failing.LeaseToken = []() -> base::Result<TokenLease> { return base::fail(base::Error("busy")); };
  auto f = make(std::move(failing));
  auto r = f->AgentSelf({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "busy");
  EXPECT_EQ(server.requests().size(), 3u);
}

// Without a token no Authorization header is sent, and an empty version makes the User-Agent end
// in dev.
TEST_F(TransportTest, NoTokenSendsNoAuthorization) {
  server.script({reply(200, kSelf)});
  auto o = options(server.url());
  o.Token.clear();
  o.Version.clear();
  auto c = make(std::move(o));
  ASSERT_TRUE(c->AgentSelf({}).has_value());
  const auto r = server.requests().at(0);
  EXPECT_EQ(r.headers.count("Authorization"), 0u);
  EXPECT_EQ(r.header("User-Agent"), "corvane-cli/dev");
}

// The handler blocks, so no answer arrives. With retries off, the 300 ms per-attempt limit ends
// the call with an UnreachableError that mentions a timeout.
TEST_F(TransportTest, SlowAttemptEndsAtThePerAttemptLimit) {
  server.script({[this](const httplib::Request&, httplib::Response& res) {
    server.block();
    res.status = 200;
  }});
  auto o = options(server.url());
  o.Retry = false;
  o.PerRequestTimeout = 300ms;
  auto c = make(std::move(o));
  auto self = c->AgentSelf({});
  ASSERT_FALSE(self.has_value());
  ASSERT_NE(base::as<UnreachableError>(self.error()), nullptr);
  EXPECT_THAT(self.error().message(), HasSubstr("timed out"));
}

// Every proxy variable listed here points at an unreachable proxy and NO_PROXY is removed, yet the
// loopback request succeeds, so the client goes direct for loopback regardless.
TEST_F(TransportTest, LoopbackBypassesTheProxyVariables) {
  // A proxy that cannot be reached: using it would fail the request.
  const char* vars[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  for (const char* v : vars) setenv(v, "http://192.0.2.1:1", 1);
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");
  server.script({reply(200, kSelf)});
  auto o = options(server.url());
  o.Retry = false;
  o.PerRequestTimeout = 2s;
  auto c = make(std::move(o));
  auto self = c->AgentSelf({});
  // The variables are reset before the assertion, so a failure does not leave the proxy set for
  // later tests; NO_PROXY is set to loopback rather than to its prior value.
  for (const char* v : vars) unsetenv(v);
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  ASSERT_TRUE(self.has_value()) << self.error().message();
}

// Points every proxy variable at url, with no exceptions, until destroyed.
class ProxyEnvironment {
 public:
  // Saves each variable's prior value, or its absence, before changing it, so the destructor can
  // restore exactly what was there.
  explicit ProxyEnvironment(const std::string& url) {
    for (const char* v : kSet) save(v), setenv(v, url.c_str(), 1);
    for (const char* v : kUnset) save(v), unsetenv(v);
  }
  // Sets each saved variable back, or unsets it if it was absent before.
  ~ProxyEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

 private:
  static constexpr const char* kSet[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                         "HTTPS_PROXY", "ALL_PROXY",  "all_proxy"};
  static constexpr const char* kUnset[] = {"no_proxy", "NO_PROXY"};
  // std::nullopt records that the variable was unset, as distinct from set to an empty string.
  void save(const char* name) {
    const char* v = std::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A plain-http request carries the token, and the endpoint check allows it
// only for loopback: every spelling of loopback that check accepts must go
// straight to the service on this machine, never to a proxy in clear.
TEST_F(TransportTest, LoopbackInAnySpellingNeverReachesTheProxy) {
  // Every connection this server receives means a request went through the proxy, and none of them
  // gets an answer.
  corv::testing::ResetServer proxy;  // counts what would be proxied
  const ProxyEnvironment env(proxy.url());
  // Starts only when IPv6 loopback is available; the IPv6 cases are added only then.
  std::unique_ptr<TestServer> v6;
  try {
    v6 = std::make_unique<TestServer>("::1");
  } catch (const std::exception&) {
    // No IPv6 loopback here: the IPv6 spellings cannot be served.
  }
  // "localhost" may be served on either address.
  std::vector<TestServer*> servers = {&server};
  if (v6) servers.push_back(v6.get());
  std::vector<std::pair<std::string, int>> cases;
  // Every form the resolver (inet_aton, a trailing root dot) or libcurl
  // (percent escapes, names under localhost) reads as this machine.
  for (const char* host :
       {"127.0.0.1", "localhost", "127.1", "0x7f000001", "2130706433", "0177.0.0.1", "127.0.0.1.",
        "localhost.", "x.localhost", "%6cocalhost", "LocalHost.", "127%2e0%2e0%2e1"}) {
    cases.push_back({host, server.port()});
  }
  if (v6) {
    // An IPv4-mapped address reaches the IPv4 server, so it takes that server's port.
    cases.push_back({"[::ffff:127.0.0.1]", server.port()});
    cases.push_back({"[::1]", v6->port()});
    cases.push_back({"[0:0:0:0:0:0:0:1]", v6->port()});
    cases.push_back({"[0000::0001]", v6->port()});
  }
  // Each server answers every request with the same 200.
  for (TestServer* s : servers) s->script({reply(200, kSelf)});
  // Each spelling gets a fresh client without retries, and exactly one request, carrying the
  // token, must arrive at one of the servers; counting across servers allows localhost to land on
  // either.
  for (const auto& [host, port] : cases) {
    std::vector<std::size_t> before;
    for (TestServer* s : servers) before.push_back(s->requests().size());
    auto o = options("http://" + host + ":" + std::to_string(port));
    o.Retry = false;
    o.PerRequestTimeout = 2s;
    auto self = make(std::move(o))->AgentSelf({});
    EXPECT_TRUE(self.has_value()) << host << ": " << self.error().message();
    std::size_t received = 0;
    for (std::size_t i = 0; i < servers.size(); ++i) {
      const auto seen = servers[i]->requests();
      if (seen.size() == before[i]) continue;
      received += seen.size() - before[i];
      EXPECT_EQ(seen.back().header("Authorization"), "Bearer tok-1") << host;
    }
    EXPECT_EQ(received, 1u) << host;
  }
  // No connection reached the proxy for any loopback spelling.
  EXPECT_EQ(proxy.connections(), 0);

  // The proxy does see what is not loopback, names that merely look like it
  // included; otherwise the count above would prove nothing.
  for (const char* host : {"127.0.0.1.example", "localhost.example"}) {
    // These hosts are proxied, and the proxy drops them, so each call fails and the proxy count
    // rises to 2.
    auto o = options(std::string("http://") + host + ":" + std::to_string(server.port()));
    o.Retry = false;
    o.PerRequestTimeout = 2s;
    EXPECT_FALSE(make(std::move(o))->AgentSelf({}).has_value()) << host;
  }
  EXPECT_EQ(proxy.connections(), 2);
}

// A TLS server uses a certificate from a test authority. A client given that authority's file
// through SSL_CERT_FILE connects and sends the token. A client with an empty value fails
// verification with a certificate error, and the server records no second request.
TEST(TransportTLS, VerifiesAgainstTheGivenAuthority) {
  corv::testing::TestPKI pki;
  TestServer tls(pki.certFile, pki.keyFile);
  tls.script({reply(200, kSelf)});
  // Getenv answers only SSL_CERT_FILE, with caFile; every other name reads as empty.
  auto make = [&](std::string caFile) {
    Options o;
    o.BaseURL = tls.url();
    o.Token = base::SecretString(std::string_view("tok-1"));
    o.Getenv = [caFile](std::string_view name) {
      return name == "SSL_CERT_FILE" ? caFile : std::string();
    };
    return std::move(*Client::New(std::move(o)));
  };
  auto trusted = make(pki.caFile);
  auto self = trusted->AgentSelf({});
  ASSERT_TRUE(self.has_value()) << self.error().message();
  EXPECT_EQ(tls.requests().at(0).header("Authorization"), "Bearer tok-1");

  auto untrusted = make("");
  self = untrusted->AgentSelf({});
  ASSERT_FALSE(self.has_value());
  ASSERT_NE(base::as<UnreachableError>(self.error()), nullptr);
  EXPECT_THAT(self.error().message(), HasSubstr("certificate"));
  EXPECT_EQ(tls.requests().size(), 1u);
}

}  // namespace
}  // namespace corv::client
