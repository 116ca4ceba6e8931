// The built program against the test vault: a refusal with an obvious next
// command names it, in text and in the one JSON line of --json.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "corv_fixture.h"

namespace corv::e2e {
namespace {

using ::testing::MatchesRegex;

// The demo Agent reads github but may not write there.
struct NextStepsE2E : CorvBinaryTest {
  std::string githubPassword() const {
    const nlohmann::json state = vault->describe();
    for (const auto& t : state["targets"]) {
      if (t["name"] != "github") continue;
      for (const auto& m : t["identities"][0]["auth_methods"]) {
        if (m["type"] == "password") return m["id"];
      }
    }
    ADD_FAILURE() << "no github password Method";
    return "";
  }
};

TEST_F(NextStepsE2E, AWriteWithoutAWriteGrantNamesTheGrantRequest) {
  const std::string method = githubPassword();
  const std::string message = "this Agent holds no Write Grant for github";
  const std::string hint =
      "ask a human for write access: corv request-grant <target> --write --note \"<why>\" (corv "
      "discover <host> names the Target)";

  Outcome o = corv({"secret", "set", method, "--type", "password", "--generate"});
  EXPECT_EQ(o.code, 6);
  EXPECT_EQ(o.out, "");
  const auto requestLine = o.err.find("request id: ");
  ASSERT_NE(requestLine, std::string::npos) << o.err;
  EXPECT_EQ(o.err.substr(0, requestLine), "error: " + message + "\nhint: " + hint + "\n");
  EXPECT_THAT(o.err.substr(requestLine), MatchesRegex("request id: req_[a-z2-7]{32}\n"));

  o = corv({"secret", "set", method, "--type", "password", "--generate", "--json"});
  EXPECT_EQ(o.code, 6);
  EXPECT_EQ(o.out, "");
  const auto line = nlohmann::json::parse(o.err, nullptr, false);
  ASSERT_TRUE(line.is_object()) << o.err;
  EXPECT_EQ(line["error"], "no_grant");
  EXPECT_EQ(line["message"], message);
  EXPECT_EQ(line["hint"], hint);
  // The refusal came before anything was filed or written.
  EXPECT_TRUE(vault->writeApprovalIDs().empty());
  EXPECT_EQ(vault->mutationCount("POST /api/auth-methods/" + method + "/secrets"), 0);
}

}  // namespace
}  // namespace corv::e2e
