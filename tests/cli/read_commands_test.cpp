// discover, grants, request-grant and totp through Run, against a scripted
// service, with the token from CORVANE_TOKEN.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_server.h"
#include "token_fixture.h"

namespace corv::cli {
namespace {

using corv::testing::Answer;
using corv::testing::reply;
using ::testing::HasSubstr;

// Builds a scripted problem reply whose body carries the given code and status and a fixed title.
// The CLI prints that title as its error line, as the not_found case in RequestGrantOutcomes shows
// with "error: refused by the vault".
Answer problem(int status, const char* code, const char* hint = nullptr) {
  std::string body = std::string(R"({"code":")") + code +
                     R"(","title":"refused by the vault","status":)" + std::to_string(status);
  // The hint field is added only when one is given, so a nullptr hint leaves the body with no
  // "hint" key at all.
  if (hint != nullptr) body += std::string(R"(,"hint":")") + hint + "\"";
  body += "}";
  return reply(status, body, "application/problem+json");
}

using ReadCommandsTest = testing::TokenFixture;

TEST_F(ReadCommandsTest, DiscoverLinesAndNotes) {
  // The matches cover a name with a space, a name with an apostrophe, a target with a
  // server-supplied hint, a granted target with no identities, and a granted target with one full
  // identity plus one that has neither name nor auth_methods.
  const char* body = R"({"matches":[
    {"target":{"id":"tgt_1","name":"my target"},"granted":false},
    {"target":{"id":"tgt_2","name":"o'brien"},"granted":false},
    {"target":{"id":"tgt_3","name":"hinted"},"granted":false,"hint":"corv request-grant hinted --note x"},
    {"target":{"id":"tgt_4","name":"bare"},"granted":true},
    {"target":{"id":"tgt_5","name":"github"},"granted":true,"identities":[
      {"name":"octocat","auth_methods":[
        {"type":"password+totp","secret_types":["password","totp"]},
        {"type":"ssh-key","secret_types":[]}]},
      {"id":"idn_x"}]}]})";
  EXPECT_EQ(run({reply(200, body)}, {"discover", "github.com"}), 0);
  // Text output prints one TSV line per auth method: name, grant state, identity, method. A method
  // with an empty secret_types list prints as "-(type)". A missing identity name or missing
  // identities print "-", and the nameless second identity still yields its own line.
  EXPECT_EQ(fake.out.str(),
            "my target\tnot-granted\t-\t-\n"
            "o'brien\tnot-granted\t-\t-\n"
            "hinted\tnot-granted\t-\t-\n"
            "bare\tgranted\t-\t-\n"
            "github\tgranted\toctocat\tpassword+totp\n"
            "github\tgranted\toctocat\t-(ssh-key)\n"
            "github\tgranted\t-\t-\n");
  // Each not-granted target gets one note on stderr. The name is single-quoted for the shell, and
  // an apostrophe becomes '\'' (o'brien turns into 'o'\''brien'). Where the server sent a hint,
  // that hint replaces the built command word for word.
  EXPECT_EQ(fake.err.str(),
            "note: no Grant for my target — ask for one with: corv request-grant 'my target' "
            "--note \"<why>\"\n"
            "note: no Grant for o'brien — ask for one with: corv request-grant 'o'\\''brien' "
            "--note \"<why>\"\n"
            "note: no Grant for hinted — ask for one with: corv request-grant hinted --note x\n");
  // The host goes into the query string, and discover makes exactly one request.
  EXPECT_EQ(sent(), std::vector<std::string>{"GET /api/discovery?host=github.com"});

  // With an empty match list, stdout stays empty and the only output is a single message on
  // stderr.
  EXPECT_EQ(run({reply(200, R"({"matches":[]})")}, {"discover", "nothing.example"}), 0);
  EXPECT_EQ(fake.out.str(), "");
  EXPECT_EQ(fake.err.str(), "nothing in the vault matches nothing.example\n");

  // A null matches value comes out as an empty array under --json, so scripts always get a list.
  EXPECT_EQ(run({reply(200, R"({"matches":null})")}, {"discover", "--json", "x.example"}), 0);
  EXPECT_EQ(fake.out.str(), "{\"matches\":[]}\n");
}

TEST_F(ReadCommandsTest, GrantsCollectsEveryPage) {
  // The first page ends with next_cursor "c2" and the second with an empty cursor, which stops the
  // paging after two requests.
  EXPECT_EQ(run({reply(200, R"({"items":[{"id":"grant_1","target":"github","identity":"octocat",
                   "status":"active","expires_at":"2030-01-02T03:04:05Z","access":"write"}],
                   "next_cursor":"c2"})"),
                 reply(200, R"({"items":[{"id":"grant_2","target":"db","status":"revoked"}],
                   "next_cursor":""})")},
                {"grants"}),
            0);
  // Missing identity and expires_at print "-". The second grant has no access field and prints
  // "read".
  EXPECT_EQ(fake.out.str(),
            "github\toctocat\tactive\t2030-01-02T03:04:05Z\twrite\n"
            "db\t-\trevoked\t-\tread\n");
  ASSERT_EQ(server.requests().size(), 2u);
  // The second page request carries the cursor returned by the first page.
  EXPECT_THAT(server.requests()[1].target, HasSubstr("cursor=c2"));

  // Under --json, the service's "items" array comes out under the key "grants".
  EXPECT_EQ(run({reply(200, R"({"items":[]})")}, {"grants", "--json"}), 0);
  EXPECT_EQ(fake.out.str(), "{\"grants\":[]}\n");

  // In text mode an empty list prints nothing on stdout and a hint on stderr on how to file a
  // request.
  EXPECT_EQ(run({reply(200, R"({"items":[]})")}, {"grants"}), 0);
  EXPECT_EQ(fake.err.str(),
            "no grants — file one with: corv request-grant <target> --note \"<why>\"\n");
}

// A service may write "does not expire" as the last second RFC 3339 has:
// such a Grant lists and prints like any other.
TEST_F(ReadCommandsTest, GrantsHoldFarFutureExpiries) {
  // Both expiry values lie far in the future, and the second one has a fractional second.
  const char* grants = R"({"items":[
    {"id":"grant_1","target":"github","status":"active","expires_at":"9999-12-31T23:59:59Z"},
    {"id":"grant_2","target":"db","status":"active","expires_at":"2300-06-01T12:00:00.5Z",
     "access":"write"}]})";
  // Streaming stderr on failure shows why a parse of these expiries was refused.
  EXPECT_EQ(run({reply(200, grants)}, {"grants"}), 0) << fake.err.str();
  // Text output keeps the far-future expiry as it is but drops the half-second fraction of the
  // second grant. A given access value replaces the "read" default.
  EXPECT_EQ(fake.out.str(),
            "github\t-\tactive\t9999-12-31T23:59:59Z\tread\n"
            "db\t-\tactive\t2300-06-01T12:00:00Z\twrite\n");
  EXPECT_EQ(fake.err.str(), "");
  EXPECT_EQ(run({reply(200, grants)}, {"grants", "--json"}), 0) << fake.err.str();
  EXPECT_THAT(fake.out.str(), HasSubstr(R"("expires_at":"9999-12-31T23:59:59Z")"));
  // JSON output passes the expiry strings through exactly as received, fraction included.
  EXPECT_THAT(fake.out.str(), HasSubstr(R"("expires_at":"2300-06-01T12:00:00.5Z")"));
}

// Names and ids are the server's: in text output a line break in one cannot
// split a TSV line, and an escape sequence cannot reach the terminal.
TEST_F(ReadCommandsTest, ServerNamesArePrintedWithControlsEscaped) {
  // Control characters sit in names, an identity, a secret type and a server hint.
  EXPECT_EQ(run({reply(200, R"({"matches":[
    {"target":{"id":"tgt_1","name":"evil\ttarget\ngithub"},"granted":false,"hint":"\u001b]52;c;eA==\u0007"},
    {"target":{"id":"tgt_2","name":"x\u001b[31m"},"granted":false},
    {"target":{"id":"tgt_3","name":"ok"},"granted":true,"identities":[
      {"name":"id\r","auth_methods":[{"type":"password","secret_types":["pass\nword"]}]}]}]})")},
                {"discover", "github.com"}),
            0);
  // In text output, tab, newline and CR print as \t, \n and \r, and ESC prints as \x1b. Each
  // record therefore stays on one TSV line.
  EXPECT_EQ(fake.out.str(),
            "evil\\ttarget\\ngithub\tnot-granted\t-\t-\n"
            "x\\x1b[31m\tnot-granted\t-\t-\n"
            "ok\tgranted\tid\\r\tpass\\nword\n");
  // The first target's server hint is printed escaped in place of the built command, with BEL
  // shown as \a. The second target's built command single-quotes the already escaped name.
  EXPECT_EQ(fake.err.str(),
            "note: no Grant for evil\\ttarget\\ngithub — ask for one with: \\x1b]52;c;eA==\\a\n"
            "note: no Grant for x\\x1b[31m — ask for one with: corv request-grant "
            "'x\\x1b[31m' --note \"<why>\"\n");

  // This grant has control characters in every field it carries and has no expires_at.
  const char* grants = R"({"items":[{"id":"grant_1","target":"a\nb","identity":"\u001b[2J",
                   "status":"active\r","access":"read\t"}]})";
  EXPECT_EQ(run({reply(200, grants)}, {"grants"}), 0);
  // Every grants field is escaped the same way, and the missing expiry still prints "-".
  EXPECT_EQ(fake.out.str(), "a\\nb\t\\x1b[2J\tactive\\r\t-\tread\\t\n");
  EXPECT_EQ(run({reply(200, grants)}, {"grants", "--json"}), 0);  // JSON escapes on its own
  EXPECT_THAT(fake.out.str(), HasSubstr(R"("identity":"\u001b[2J","status":"active\r")"));

  // The request-grant output line is escaped as well. The request id and status contain control
  // characters here.
  EXPECT_EQ(
      run({reply(201,
                 R"({"id":"grq\n1","status":"pending\u001b[8m","agent_id":"agt_1",)"
                 R"("target":"github","target_id":"tgt_1","created_at":"2023-11-14T22:00:00Z"})")},
          {"request-grant", "github", "--note", "deploy"}),
      0);
  // Only id and status reach stdout, each escaped.
  EXPECT_EQ(fake.out.str(), "grq\\n1\tpending\\x1b[8m\n");
}

TEST_F(ReadCommandsTest, GrantsRefusesARepeatedCursor) {
  // The second page names the same cursor as the first. The command stops with exit 1 after
  // exactly two requests instead of paging forever.
  EXPECT_EQ(run({reply(200, R"({"items":[],"next_cursor":"same"})")}, {"grants"}), 1);
  EXPECT_EQ(fake.err.str(), "error: grants: server repeated the pagination cursor\n");
  EXPECT_EQ(server.requests().size(), 2u);
}

// Builds a grant-request body with the given status. Extra fields are appended verbatim, so extra
// must start with a comma. The result points into one thread_local string that the next call
// overwrites. Callers pass it straight to reply, one call per element of a braced list, and such
// elements are evaluated in order.
const char* grantRequest(const char* status, const char* extra = "") {
  static thread_local std::string s;
  s = std::string(R"({"id":"grq_1","status":")") + status +
      R"(","agent_id":"agt_1","target":"github","target_id":"tgt_1","created_at":"2023-11-14T22:00:00Z")" +
      extra + "}";
  return s.c_str();
}

TEST_F(ReadCommandsTest, RequestGrantFilesAndWaits) {
  // A 201 reply means the request was newly filed. The note is sent with its surrounding spaces
  // kept, and --write becomes access "write".
  EXPECT_EQ(run({reply(201, grantRequest("pending"))},
                {"request-grant", "github", "--write", "--note", " deploy "}),
            0);
  EXPECT_EQ(fake.out.str(), "grq_1\tpending\n");
  EXPECT_EQ(fake.err.str(), "grant request filed — a human must approve it in the web UI\n");
  EXPECT_THAT(server.requests()[0].body, HasSubstr(R"("note":" deploy ")"));
  EXPECT_THAT(server.requests()[0].body, HasSubstr(R"("access":"write")"));

  // Pending, then approved while keys are still owed, then complete.
  EXPECT_EQ(run({reply(200, grantRequest("pending")),
                 reply(200, grantRequest("approved", R"(,"key_delivery":"pending")")),
                 reply(200, grantRequest("approved", R"(,"key_delivery":"complete")"))},
                {"request-grant", "github", "--note", "x", "--wait", "10m"}),
            0);
  EXPECT_EQ(fake.out.str(), "grq_1\tapproved\n");
  EXPECT_EQ(fake.err.str(),
            "an open request for this scope already exists — returning it\n"
            "waiting for a decision on grq_1…\n"
            "grq_1 approved — waiting for key delivery (the owner must unlock corvane in a "
            "browser and confirm this Grant)…\n");
  // Three scripted replies take two sleeps, one between each pair of polls.
  EXPECT_EQ(fake.slept.size(), 2u);
}

// One scripted request-grant run. The answers are replayed in order, args is the full argv, exit
// is the expected status, and errTail is the end stderr must have.
struct WaitCase {
  std::string name;
  std::vector<Answer> answers;
  std::vector<std::string> args;
  int exit;
  std::string errTail;
};

TEST_F(ReadCommandsTest, RequestGrantOutcomes) {
  const std::vector<std::string> base = {"request-grant", "github", "--note", "x"};
  // Copies base and appends the case's extra flags, so base itself is never changed.
  auto with = [&](std::vector<std::string> more) {
    auto a = base;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  // A pending request with --wait 0 exits 6. A locked key delivery exits 9 at once despite 5m.
  // Keys still owed at the deadline exit 9. Denied exits 6, an unknown key_delivery exits 1, and a
  // 404 not_found exits 8.
  const std::vector<WaitCase> cases = {
      {"wait 0 on a pending request",
       {reply(201, grantRequest("pending"))},
       with({"--wait", "0"}),
       6,
       "error: grant request grq_1 still pending after 0 — a human has not decided yet\n"
       "hint: re-run with --wait to keep waiting, or check back later\n"},
      {"locked key delivery ends the wait at once",
       {reply(201, grantRequest("approved", R"(,"key_delivery":"locked","grant_id":"grant_9")"))},
       with({"--wait", "5m"}),
       9,
       "error: grant request grq_1 approved, but a Secret it covers is locked to a lost key or "
       "stored unwrapped — its key material cannot be delivered to this Agent as it stands\n"
       "hint: ask the owner, in a browser, to re-enter or rotate the Secret (`corv get` names "
       "which), then retry — never automatically; a lost key cannot be recovered in this "
       "release\n"},
      {"keys still owed when the time is up",
       {reply(201, grantRequest("approved", R"(,"key_delivery":"pending")"))},
       with({"--wait", "0s"}),
       9,
       "error: grant request grq_1 approved — the owner must unlock corvane in a browser to "
       "finish key delivery, and confirm this Grant and this Agent's Key Fingerprint there if "
       "no one has yet\n"
       "hint: retry later, once the owner has unlocked and confirmed this Grant (compare `corv "
       "fingerprint` with what they see) — never automatically\n"},
      {"denied because the target went away",
       {reply(201, grantRequest("pending")),
        reply(200, grantRequest("denied", R"(,"deny_reason":"target_deleted")"))},
       with({"--wait", "1m"}),
       6,
       "error: grant request grq_1 was denied — the Target was deleted while the request was "
       "pending\nhint: it no longer exists — `corv discover <host>` shows what does\n"},
      {"denied with free text",
       {reply(201, grantRequest("denied", R"(,"deny_reason":"not now")"))},
       with({"--wait", "1m"}),
       6,
       "error: grant request grq_1 was denied — reason given: \"not now\"\n"
       "hint: ask your human about access to this target\n"},
      {"unknown key delivery",
       {reply(201, grantRequest("approved", R"(,"key_delivery":"teleported")"))},
       with({"--wait", "1m"}),
       1,
       "error: grant request grq_1 approved, but key delivery reads \"teleported\", which this "
       "build does not know\n"
       "hint: run `corv get` to see whether the Grant dispenses, or update corv\n"},
      {"missing target is the service's not_found",
       {problem(404, "not_found")},
       base,
       8,
       "error: refused by the vault\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(run(tc.answers, tc.args), tc.exit);
    // EndsWith is used because progress lines such as "waiting for a decision" come before the
    // error and hint.
    EXPECT_THAT(fake.err.str(), ::testing::EndsWith(tc.errTail));
  }
  // Locked without --wait is data, not a failure.
  EXPECT_EQ(run({reply(201, grantRequest("approved", R"(,"key_delivery":"locked")"))}, base), 0);
  // Without --wait, the approved request prints its id and status like any other result.
  EXPECT_EQ(fake.out.str(), "grq_1\tapproved\n");
}

TEST_F(ReadCommandsTest, UsageErrorsComeFirstAndSendNothing) {
  // Each case is a usage error. It must end with exit 2 and a single error line before any request
  // is made.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"discover"}, "discover: exactly one non-empty <host[:port]> argument required"},
      {{"discover", "a", "--timeout", "-1"},
       "discover: --timeout must be a positive number of seconds"},
      {{"grants", "x"}, "grants: takes no arguments"},
      {{"request-grant", " "}, "request-grant: exactly one non-empty <target> argument required"},
      {{"request-grant", "github", "--note", "  "},
       "request-grant: --note is required — say why the access is needed"},
      {{"request-grant", "github", "--note", "x", "--wait", "soon"},
       "request-grant: --wait wants a duration like 90s or 10m, got \"soon\""},
      {{"request-grant", "github", "--note", "x", "--wait", "-1m"},
       "request-grant: --wait wants a duration like 90s or 10m, got \"-1m\""},
      // Now plus this would wrap the 64-bit nanosecond clock back to 1734.
      {{"request-grant", "github", "--note", "x", "--wait", "2562000h"},
       "request-grant: --wait wants a duration of at most 876000h, got \"2562000h\""},
      {{"totp", "github", "--min-validity", "31"},
       "totp: --min-validity must be between 0 and 30 seconds"},
      {{"totp", "github", "--min-validity", "-1"},
       "totp: --min-validity must be between 0 and 30 seconds"},
      {{"totp", "github", "--timeout", "-2"},
       "totp: --timeout must be a positive number of seconds"},
      {{"get"}, "get: exactly one non-empty <target> argument required"},
      {{"get", "x", "--out", "/tmp/x", "--stdout"},
       "get: --out and --stdout are mutually exclusive"},
      {{"get", "x", "--out", "/tmp/x", "--no-wait"},
       "get: --no-wait files an approval and delivers nothing, so it cannot be combined with "
       "--out"},
      {{"get", "x", "--stdout", "--ttl", "1m"},
       "get: --ttl applies to file deliveries only — --stdout output is not tracked"},
      {{"get", "x", "--ttl", "15"},
       "get: --ttl \"15\" is not a duration (use e.g. 15m, 90s, or 0)"},
      {{"get", "x", "--ttl", "-5m"}, "get: --ttl must not be negative"},
      {{"get", "x", "--ttl", "2562000h"},
       "get: --ttl \"2562000h\" is too long (use at most 876000h, or 0 to keep the file)"},
      {{"get", "x", "--token", "cvat_literal"},
       "a literal --token value puts the agent token in argv and shell history, so it is not "
       "accepted — use CORVANE_TOKEN, --token @<file> (mode 0600) or --token - (one line on "
       "stdin)"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(args[0] + " " + message);
    // The 500 reply would only be used if a request went out. The check after the loop confirms
    // none did.
    EXPECT_EQ(run({reply(500, "{}")}, args), 2);
    EXPECT_EQ(fake.err.str(), "error: " + message + "\n");
  }
  // Across all the cases, not one request reached the server.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ReadCommandsTest, TotpPrintsTheCodeAndAsksForTheHold) {
  // --min-validity 10 is sent as min_validity in the request body. The text output is only the
  // code.
  EXPECT_EQ(run({reply(200, R"({"code":"012345","expires_in":21,"grant_id":"grant_1"})")},
                {"totp", "github", "--min-validity", "10"}),
            0);
  EXPECT_EQ(fake.out.str(), "012345\n");
  EXPECT_EQ(fake.err.str(), "");
  EXPECT_THAT(server.requests()[0].body, HasSubstr(R"("min_validity":10)"));

  // Under --json the service's response object is printed as it came, with expires_in and
  // grant_id.
  EXPECT_EQ(run({reply(200, R"({"code":"012345","expires_in":21,"grant_id":"grant_1"})")},
                {"totp", "github", "--json"}),
            0);
  EXPECT_EQ(fake.out.str(), R"({"code":"012345","expires_in":21,"grant_id":"grant_1"})"
                            "\n");

  // A 202 reply to --no-wait is an approval still pending. Only its approval_id is printed.
  EXPECT_EQ(
      run({reply(
              202,
              R"({"approval_id":"rap_1","expires_at":"2023-11-14T22:23:20Z","state":"pending"})")},
          {"totp", "github", "--no-wait"}),
      0);
  EXPECT_EQ(fake.out.str(), "rap_1\n");
}

// The service's refusals reach the user with their exit codes unchanged.
TEST_F(ReadCommandsTest, ServiceProblemsKeepTheirExitCodes) {
  // Each problem code paired with the exit status the CLI must return for it.
  const std::vector<std::pair<const char*, int>> problems = {
      {"not_authenticated", 4}, {"agent_revoked", 5}, {"no_grant", 6},
      {"secret_expired", 7},    {"not_found", 8},     {"wraps_pending", 9}};
  const std::vector<std::vector<std::string>> commands = {
      {"totp", "github"},
      {"discover", "github.com"},
      {"grants"},
      {"request-grant", "github", "--note", "x"}};
  for (const auto& cmd : commands) {
    for (const auto& [code, exit] : problems) {
      SCOPED_TRACE(cmd[0] + std::string(" ") + code);
      // not_authenticated comes as 401, not_found as 404 and the rest as 403. Four codes share 403
      // yet expect four different exits, so the exit follows the problem code and not only the
      // HTTP status.
      const int status = exit == 4 ? 401 : exit == 8 ? 404 : 403;
      EXPECT_EQ(run({problem(status, code, "do this")}, cmd), exit);
      // Each refusal's hint reaches stderr as a "hint:" line.
      EXPECT_THAT(fake.err.str(), HasSubstr("hint: do this\n"));
    }
  }
}

}  // namespace
}  // namespace corv::cli
