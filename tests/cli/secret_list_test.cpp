// corv secret list through Run against a scripted service: the lines and the
// JSON drawn from an Auth Method's write Coverage, the server's text kept
// from the terminal, and the service's refusals as the other commands report
// them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_server.h"
#include "token_fixture.h"

namespace corv::cli {
namespace {

using corv::testing::Answer;
using corv::testing::reply;

const std::string kAm = "am_" + std::string(32, 'm');
const std::string kKey = "sec_" + std::string(32, 'k');
const std::string kPhrase = "sec_" + std::string(32, 'p');
const std::string kStager = "agt_" + std::string(32, 's');

// A Coverage answer holding these Secrets (JSON texts), as the service lists
// them.
std::string coverage(const std::string& secrets) {
  return R"({"secrets":[)" + secrets + R"(],"tenant_id":"tnt_)" + std::string(32, 't') +
         R"(","target_id":"tgt_)" + std::string(32, '2') + R"(","identity_id":"idn_)" +
         std::string(32, 'i') +
         R"(","recipients":[],"grants":[],"writer_grants":[],"created_writer_grants":[]})";
}

// An ssh-key Method mid-rotation, listed key first: the key flagged and
// staged by a named Agent, its passphrase staged beside it.
std::string rotatingKeyPair() {
  return coverage(R"({"id":")" + kKey + R"(","type":"ssh-key","version":3,
      "approval_required":true,"next_version":5,"staged_version":4,"staged_by":")" +
                  kStager + R"(","staged_by_name":"ci-bot","staged_at":"2030-01-02T03:04:05Z",
      "created_at":"2029-01-01T00:00:00Z"},
    {"id":")" + kPhrase +
                  R"(","type":"passphrase","version":3,"staged_version":4,
      "staged_by":")" +
                  kStager +
                  R"(","staged_at":"2030-01-02T03:04:05Z","created_at":"2029-01-01T00:00:00Z"})");
}

Answer problem(int status, const std::string& code, const std::string& detail) {
  return reply(status,
               R"({"code":")" + code + R"(","title":"refused","detail":")" + detail +
                   R"(","status":)" + std::to_string(status) + R"(,"request_id":"req_7"})",
               "application/problem+json");
}

using SecretListTest = testing::TokenFixture;

TEST_F(SecretListTest, OneLinePerSecretInTypeOrderFromOneCoverageRead) {
  ASSERT_EQ(run({reply(200, rotatingKeyPair())}, {"secret", "list", kAm}), 0) << fake.err.str();
  EXPECT_EQ(fake.out.str(), kPhrase + "\tpassphrase\t3\t-\t4\t" + kStager + "\n" + kKey +
                                "\tssh-key\t3\tapproval-required\t4\tci-bot\n");
  EXPECT_EQ(fake.err.str(), "");
  // A read without an approval id: nothing else is asked, nothing is changed.
  EXPECT_EQ(sent(), std::vector<std::string>{"GET /api/auth-methods/" + kAm + "/coverage"});

  ASSERT_EQ(run({reply(200, coverage(R"({"id":")" + kKey +
                                     R"(","type":"password","version":1,
                                     "created_at":"2029-01-01T00:00:00Z"})"))},
                {"secret", "list", kAm}),
            0);
  EXPECT_EQ(fake.out.str(), kKey + "\tpassword\t1\t-\t-\t-\n");
}

TEST_F(SecretListTest, JSONIsOneObjectWithTheStagedKeysOnlyWhileACandidateExists) {
  ASSERT_EQ(run({reply(200, rotatingKeyPair())}, {"secret", "list", "--json", kAm}), 0)
      << fake.err.str();
  const std::string staged = R"(,"staged_version":4,"staged_by":")" + kStager + R"(")";
  EXPECT_EQ(fake.out.str(),
            R"({"auth_method_id":")" + kAm + R"(","target_id":"tgt_)" + std::string(32, '2') +
                R"(","identity_id":"idn_)" + std::string(32, 'i') + R"(","secrets":[{"id":")" +
                kPhrase + R"(","type":"passphrase","version":3,"approval_required":false)" +
                staged + R"(,"staged_at":"2030-01-02T03:04:05Z"},{"id":")" + kKey +
                R"(","type":"ssh-key","version":3,"approval_required":true)" + staged +
                R"(,"staged_by_name":"ci-bot","staged_at":"2030-01-02T03:04:05Z"}]})"
                "\n");
  EXPECT_EQ(fake.err.str(), "");

  ASSERT_EQ(run({reply(200, coverage(R"({"id":")" + kKey +
                                     R"(","type":"api-key","version":2,"next_version":3,
                                     "created_at":"2029-01-01T00:00:00Z"})"))},
                {"secret", "list", kAm, "--json"}),
            0);
  EXPECT_THAT(
      fake.out.str(),
      ::testing::HasSubstr(R"("secrets":[{"id":")" + kKey +
                           R"(","type":"api-key","version":2,"approval_required":false}]})"));
}

TEST_F(SecretListTest, AMethodWithoutSecretsIsANoteNotAnError) {
  ASSERT_EQ(run({reply(200, coverage(""))}, {"secret", "list", kAm}), 0);
  EXPECT_EQ(fake.out.str(), "");
  EXPECT_EQ(fake.err.str(), "note: Auth Method " + kAm + " holds no Secrets — add one with: corv " +
                                "secret set " + kAm + " --type <type>\n");

  ASSERT_EQ(run({reply(200, coverage(""))}, {"secret", "list", kAm, "--json"}), 0);
  EXPECT_THAT(fake.out.str(), ::testing::EndsWith(R"(,"secrets":[]})"
                                                  "\n"));
  EXPECT_EQ(fake.err.str(), "");
}

// Ids, types and names are the server's: in text they can neither break a
// line or a column nor reach the terminal as control sequences; JSON keeps
// them exactly.
TEST_F(SecretListTest, TheServersTextIsEscapedInLines) {
  const std::string body = coverage(
      R"({"id":"sec_\u001b[2J","type":"pass\tword","version":1,"staged_version":2,
      "staged_by":")" +
      kStager +
      R"(","staged_by_name":"bot\nerror: forged\r","created_at":"2029-01-01T00:00:00Z"})");
  ASSERT_EQ(run({reply(200, body)}, {"secret", "list", kAm}), 0) << fake.err.str();
  EXPECT_EQ(fake.out.str(), "sec_\\x1b[2J\tpass\\tword\t1\t-\t2\tbot\\nerror: forged\\r\n");
  EXPECT_EQ(fake.err.str(), "");

  ASSERT_EQ(run({reply(200, body)}, {"secret", "list", kAm, "--json"}), 0);
  const auto doc = nlohmann::json::parse(fake.out.str());
  EXPECT_EQ(doc["secrets"][0]["id"], "sec_\x1b[2J");
  EXPECT_EQ(doc["secrets"][0]["type"], "pass\tword");
  EXPECT_EQ(doc["secrets"][0]["staged_by_name"], "bot\nerror: forged\r");
}

// The service's refusals map as everywhere: a read-only Agent (no Write
// Grant) exits 6, an unknown Method 8, an unconfirmed Write Grant 9.
TEST_F(SecretListTest, RefusalsMapToTheirExitCodes) {
  // No Write Grant names the request for one, as a refused write does.
  const std::string askForWrite =
      "ask a human for write access: corv request-grant <target> --write --note \"<why>\" (corv "
      "discover <host> names the Target)";
  const struct {
    int status;
    std::string code;
    int exit;
    std::string hint;
  } cases[] = {
      {403, "no_grant", 6, askForWrite},
      {404, "not_found", 8, ""},
      {403, "write_confirmation_required", 9, ""},
      {401, "not_authenticated", 4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(run({problem(c.status, c.code, "refused: " + c.code)}, {"secret", "list", kAm}),
              c.exit);
    EXPECT_EQ(fake.out.str(), "");
    EXPECT_EQ(fake.err.str(), "error: refused: " + c.code + "\n" +
                                  (c.hint.empty() ? "" : "hint: " + c.hint + "\n") +
                                  "request id: req_7\n");

    EXPECT_EQ(run({problem(c.status, c.code, "refused")}, {"secret", "list", kAm, "--json"}),
              c.exit);
    EXPECT_EQ(fake.out.str(), "");
    nlohmann::json line = {{"error", c.code}, {"message", "refused"}, {"request_id", "req_7"}};
    if (!c.hint.empty()) line["hint"] = c.hint;
    EXPECT_EQ(nlohmann::json::parse(fake.err.str()), line);
  }
}

// A malformed id is refused before anything is sent, with where ids come
// from.
TEST_F(SecretListTest, AMalformedIdSendsNothing) {
  for (const std::string& id : {"am_" + std::string(31, 'm'), "am_" + std::string(31, 'm') + "M",
                                "sec_" + std::string(32, 'k'), std::string("github")}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(run({reply(200, coverage(""))}, {"secret", "list", id, "--json"}), 2);
    const auto line = nlohmann::json::parse(fake.err.str());
    EXPECT_EQ(line["error"], "usage");
    EXPECT_THAT(line["hint"].get<std::string>(),
                ::testing::HasSubstr("corv discover <host> --json"));
    EXPECT_EQ(fake.out.str(), "");
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace corv::cli
