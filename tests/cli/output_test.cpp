/*
 * Tests the shell Output object, which turns errors and JSON documents into the CLI's stderr and
 * stdout text and its process exit code. Each test builds a FakeApp, whose out and err streams
 * capture what Output writes, and constructs Output with a flag that selects JSON mode (true) or
 * text mode (false). The tests then call emitSecretJSON, fail or diagnoseWithFields. fail takes a
 * base::Error, usually a client::apiError carrying an api::Problem made by the problem helper. The
 * tests check both the returned exit code and the exact rendered lines, including hints, request
 * ids, ambiguity choices and the escaping of server-supplied control characters.
 */
#include "cli/shell/output.h"

#include <gtest/gtest.h>

#include "client/errors.h"
#include "fake_app.h"
#include "tokenstore/keyring.h"

namespace corv::cli {
namespace {

using testing::FakeApp;

// Builds an api::Problem with the given code and title; detail, hint and requestId default to
// empty optionals, so a test passes only the fields it cares about.
api::Problem problem(std::string code, std::string title, std::optional<std::string> detail = {},
                     std::optional<std::string> hint = {},
                     std::optional<std::string> requestId = {}) {
  api::Problem p;
  p.code = std::move(code);
  p.title = std::move(title);
  p.detail = std::move(detail);
  p.hint = std::move(hint);
  p.requestId = std::move(requestId);
  return p;
}

TEST(EmitSecretJSON, WritesTheLineThenWipesTheValuesItHeld) {
  FakeApp f;
  // The true flag puts Output in JSON mode, so the document is written as one compact line.
  const Output o(f.app, true);
  base::JSON doc = base::JSON::object();
  doc["secrets"] = {{"password", "hunter2<"}, {"totp", {{"code", "123456"}, {"expires_in", 9}}}};
  EXPECT_EQ(o.emitSecretJSON(doc), 0);
  EXPECT_EQ(f.out.str(),
            R"({"secrets":{"password":"hunter2\u003c","totp":{"code":"123456","expires_in":9}}})"
            "\n");
  // After the line is written, each string it held is overwritten in place with NUL bytes of the
  // same length: 8 for "hunter2<" and 6 for "123456". The number expires_in is not a string and is
  // left as it is.
  EXPECT_EQ(doc["secrets"]["password"], std::string(8, '\0'));
  EXPECT_EQ(doc["secrets"]["totp"]["code"], std::string(6, '\0'));
}

// Each row pairs a problem code with the exit code fail must return; brand_new_code stands for any
// code the table does not know, which falls back to 1.
TEST(Fail, EveryProblemCodeMapsToItsExitCode) {
  const struct {
    const char* code;
    int exit;
  } table[] = {
      {"validation", 2},
      {"ambiguous_selection", 2},
      {"wrap_set_mismatch", 2},
      {"key_version_conflict", 2},
      {"client_upgrade_required", 2},
      {"not_authenticated", 4},
      {"agent_locked", 5},
      {"agent_revoked", 5},
      {"no_grant", 6},
      {"no_create_capability", 6},
      {"quiet_hours", 7},
      {"secret_expired", 7},
      {"approval_denied", 7},
      {"approval_timeout", 7},
      {"approval_consumed", 7},
      {"not_found", 8},
      {"wraps_pending", 9},
      {"write_confirmation_required", 9},
      {"approval_pending", 1},
      {"rotation_in_flight", 1},
      {"conflict", 1},
      {"brand_new_code", 1},
  };
  for (const auto& row : table) {
    // A fresh FakeApp for each row keeps the err and out streams from carrying text over from the
    // previous row.
    FakeApp f;
    Output o(f.app, false);
    // The problem sits under a "posting retrieval" wrap with HTTP 400. The exit code must still
    // come from the problem code alone, and the printed line shows only the detail "D", not the
    // wrap context or the title.
    const int code =
        o.fail(base::wrap("posting retrieval", client::apiError(400, problem(row.code, "T", "D"))));
    EXPECT_EQ(code, row.exit) << row.code;
    EXPECT_EQ(f.err.str(), "error: D\n") << row.code;
    EXPECT_EQ(f.out.str(), "");
  }
}

TEST(Fail, ProblemTextHintAndRequestId) {
  FakeApp text;
  // In text mode the lines come in a fixed order: the detail after "error:", then the hint, then
  // the request id.
  EXPECT_EQ(Output(text.app, false)
                .fail(client::apiError(403, problem("no_grant", "Forbidden", "no grant for github",
                                                    "corv request-grant github", "req_1"))),
            6);
  EXPECT_EQ(text.err.str(),
            "error: no grant for github\nhint: corv request-grant github\nrequest id: req_1\n");

  FakeApp json;
  // In JSON mode fail writes one object to err with its keys in sorted order (error, hint,
  // message, request_id) and writes nothing to out.
  EXPECT_EQ(Output(json.app, true)
                .fail(client::apiError(403, problem("no_grant", "Forbidden", "no grant for github",
                                                    "corv request-grant github", "req_1"))),
            6);
  EXPECT_EQ(json.err.str(),
            "{\"error\":\"no_grant\",\"hint\":\"corv request-grant github\",\"message\":\"no grant "
            "for github\",\"request_id\":\"req_1\"}\n");
  EXPECT_EQ(json.out.str(), "");

  // An empty detail falls back to the title; an unknown code keeps the
  // service's own message and hint.
  FakeApp title;
  // HTTP 418 with an unknown code exits 1. The empty detail makes the title the message, and the
  // hint is still printed.
  EXPECT_EQ(Output(title.app, false)
                .fail(client::apiError(418, problem("teapot_mode", "Not Found", "", "brew later"))),
            1);
  EXPECT_EQ(title.err.str(), "error: Not Found\nhint: brew later\n");
}

TEST(Fail, AmbiguousSelectionListsTheChoices) {
  api::Problem p = problem("ambiguous_selection", "Ambiguous", "github has several identities");
  // The second choice has neither a method nor an id.
  p.choices = std::vector<api::ProblemChoice>{{"ci bot", "ssh-key", std::nullopt},
                                              {"deploy", std::nullopt, std::nullopt}};
  FakeApp f;
  EXPECT_EQ(Output(f.app, false).fail(client::apiError(409, p)), 2);
  // A name containing a space is single-quoted. A choice without a method still prints "--identity
  // deploy " with its trailing space.
  EXPECT_EQ(f.err.str(),
            "error: github has several identities — specify one of:\n"
            "  --identity 'ci bot' --method ssh-key\n"
            "  --identity deploy \n");
}

// Two Auth Methods of one type on one Identity: each choice is picked by its
// id when the service names it; when nothing tells two choices apart the
// message says why no flag can, instead of printing one line twice.
TEST(Fail, AmbiguousChoicesThatOnlyAnIdTellsApart) {
  // Well-formed Auth Method ids are "am_" followed by 32 characters; the two differ only in that
  // repeated character.
  const std::string first = "am_" + std::string(32, 'a');
  const std::string second = "am_" + std::string(32, 'b');
  const std::string twins =
      "Two of these choices read alike: the Identity has two Auth Methods of one type and the "
      "service did not name them apart, so no flag can pick one. Ask the owner to rename or "
      "remove one of them.";
  // Each case gives two choices for the same identity and the lines expected after the "specify
  // one of:" line.
  const struct {
    const char* name;
    std::vector<api::ProblemChoice> choices;
    std::string lines;
  } cases[] = {
      {"named by their ids",
       {{"ops", "password", first}, {"ops", "password", second}},
       "  --identity ops --method " + first + "\n  --identity ops --method " + second + "\n"},
      {"not named",
       {{"ops", "password", std::nullopt}, {"ops", "password", std::nullopt}},
       "  --identity ops --method password\n  --identity ops --method password\n" + twins + "\n"},
      // An id that is not one falls back to the type; it is not printed.
      {"a malformed id",
       {{"ops", "password", "am_x; rm -rf ~"}, {"ops", "password", second}},
       "  --identity ops --method password\n  --identity ops --method " + second + "\n"},
  };
  // SCOPED_TRACE labels any failure with the case name, because every case shares the same
  // assertions.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::Problem p = problem("ambiguous_selection", "Ambiguous", "github has two methods");
    p.choices = c.choices;
    FakeApp f;
    EXPECT_EQ(Output(f.app, false).fail(client::apiError(409, p)), 2);
    EXPECT_EQ(f.err.str(), "error: github has two methods — specify one of:\n" + c.lines);
  }
}

// A problem document is the server's text: in text mode it can neither move
// the cursor, set the clipboard or the title, nor add lines of its own;
// --json carries it as received (JSON escapes it).
TEST(Fail, ServerTextCannotDriveTheTerminalOrBreakLines) {
  // Escape sequences, carriage returns, newlines and BEL bytes are placed in the detail, hint and
  // request id, and a newline and a C1 control byte (\xc2\x9b, U+009B) in the choice.
  api::Problem p = problem("ambiguous_selection", "t", "pick\x1b[2K\rerror: fake\nhint: run x",
                           "\x1b]52;c;cm0gLXJmIH4=\x07", "req\x1b]0;owned\x07");
  p.choices = std::vector<api::ProblemChoice>{{"ci\nbot", "ssh-key\xc2\x9b", std::nullopt}};
  FakeApp f;
  EXPECT_EQ(Output(f.app, false).fail(client::apiError(409, p)), 2);
  EXPECT_EQ(f.err.str(),
            "error: pick\\x1b[2K\\rerror: fake\\nhint: run x — specify one of:\n"
            "  --identity 'ci\\nbot' --method 'ssh-key\\u009b'\n"
            "hint: \\x1b]52;c;cm0gLXJmIH4=\\a\n"
            "request id: req\\x1b]0;owned\\a\n");

  FakeApp json;
  EXPECT_EQ(Output(json.app, true).fail(client::apiError(409, p)), 2);
  EXPECT_EQ(json.err.str(),
            "{\"error\":\"ambiguous_selection\",\"hint\":\"\\u001b]52;c;cm0gLXJmIH4=\\u0007\","
            "\"message\":\"pick\\u001b[2K\\rerror: fake\\nhint: run x — specify one of:\\n  "
            "--identity 'ci\\nbot' --method 'ssh-key\\u009b'\",\"request_id\":"
            "\"req\\u001b]0;owned\\u0007\"}\n");
}

TEST(Fail, TransportKindsAndOtherErrors) {
  const struct {
    base::Error err;
    int exit;
    std::string text;
    std::string json;
  } cases[] = {
      {client::unexpectedStatusError(401, "https://vault.example"), 4,
       "error: unexpected server response: status 401 with no problem+json body — check "
       "CORVANE_SERVER and any proxy in front of it\n",
       ""},
      {client::unexpectedStatusError(404, "https://vault.example"), 3,
       "error: the server at https://vault.example did not answer as the corvane API — check "
       "CORVANE_SERVER\n",
       ""},
      {client::unexpectedStatusError(418, "https://vault.example"), 1,
       "error: unexpected server response: status 418 with no problem+json body — check "
       "CORVANE_SERVER and any proxy in front of it\n",
       ""},
      {base::wrap("get", client::unreachableError(base::Error("connection refused"), 0)), 3,
       "error: server unreachable: connection refused\nhint: retry later\n",
       "{\"error\":\"server_unreachable\",\"hint\":\"retry later\",\"message\":\"server "
       "unreachable: connection refused\"}\n"},
      {client::unreachableError(std::nullopt, 503), 3,
       "error: server unavailable (HTTP 503)\nhint: retry later\n", ""},
      {client::unreachableError(std::nullopt, 429), 3,
       "error: rate limited by the server (HTTP 429) — its Retry-After did not fit the retry "
       "budget\nhint: retry later\n",
       ""},
      {base::Error::withCauses(
           "the OS keychain is not reachable in this session: Cannot autolaunch D-Bus",
           {tokenstore::kKeychainUnreachable, base::Error("Cannot autolaunch D-Bus")}),
       1,
       "error: the OS keychain is not reachable in this session: Cannot autolaunch D-Bus — this "
       "machine's enrollment is most likely stored there\nhint: run corv from a session that can "
       "reach the OS keychain (the one it was enrolled from), or unlock the keychain — do not "
       "enroll again from here; tell your human if neither is possible\n",
       ""},
      {base::Error("something broke"), 1, "error: something broke\n",
       "{\"error\":\"error\",\"message\":\"something broke\"}\n"},
  };
  for (const auto& c : cases) {
    FakeApp text;
    EXPECT_EQ(Output(text.app, false).fail(c.err), c.exit) << c.text;
    EXPECT_EQ(text.err.str(), c.text);
    // The JSON form is checked only for cases that give an expected JSON string.
    if (!c.json.empty()) {
      FakeApp json;
      EXPECT_EQ(Output(json.app, true).fail(c.err), c.exit);
      EXPECT_EQ(json.err.str(), c.json);
    }
  }
}

TEST(Diagnose, TextShowsOnlyRequestIdOfTheExtraFieldsAndJSONDropsEmptyOnes) {
  FakeApp text;
  // Of the extra fields, text mode prints only request_id; the approval field is not shown.
  Output(text.app, false)
      .diagnoseWithFields("approval_pending", "waiting", "",
                          {{"approval", "rap_1"}, {"request_id", "req_9"}, {"empty", ""}});
  EXPECT_EQ(text.err.str(), "error: waiting\nrequest id: req_9\n");

  FakeApp json;
  Output(json.app, true)
      .diagnoseWithFields("approval_pending", "waiting <now> & later", "",
                          {{"approval", "rap_1"}, {"request_id", "req_9"}, {"empty", ""}});
  EXPECT_EQ(json.err.str(),
            "{\"approval\":\"rap_1\",\"error\":\"approval_pending\",\"message\":\"waiting "
            "\\u003cnow\\u003e \\u0026 later\",\"request_id\":\"req_9\"}\n");
}

}  // namespace
}  // namespace corv::cli
