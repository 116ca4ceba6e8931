// corv secret list, the built program against the test vault over HTTP: the
// ids of Secrets this Agent did not write, taken straight into a write, a
// staged candidate with its stager, and a read-only Agent refused.
#include <gmock/gmock.h>

#include "write_fixture.h"

namespace corv::e2e {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// The owner wrote carol's password; this Agent lists it, flags it by the id
// it read, stages a candidate and sees it listed with itself as the stager.
TEST_F(WriteE2E, SecretListGivesTheIdsAWriteTakesAndShowsACandidate) {
  const std::string am = method("carol/password");
  const std::string carol = secret("carol/password");
  const std::string self = vault->describe()["agents"][0]["id"];

  Outcome o = corv({"secret", "list", am});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, carol + "\tpassword\t1\t-\t-\t-\n");
  EXPECT_EQ(o.err, "");

  const std::string listed = o.out.substr(0, o.out.find('\t'));
  o = corv({"secret", "flag", listed});
  ASSERT_EQ(o.code, 0) << o.err;
  o = corv({"secret", "stage", listed}, "carol-next");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, carol + "\t2\tstage\n");
  const auto written = vault->mutations();

  o = corv({"secret", "list", am});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, carol + "\tpassword\t1\tapproval-required\t2\t" + self + "\n");

  o = corv({"secret", "list", am, "--json"});
  ASSERT_EQ(o.code, 0) << o.err;
  const json listing = json::parse(o.out);
  EXPECT_EQ(listing["auth_method_id"], am);
  EXPECT_EQ(listing["target_id"], vault->describe()["targets"][0]["id"]);
  ASSERT_EQ(listing["secrets"].size(), 1u) << o.out;
  const json& s = listing["secrets"][0];
  EXPECT_EQ(s["id"], carol);
  EXPECT_EQ(s["type"], "password");
  EXPECT_EQ(s["version"], 1);
  EXPECT_EQ(s["approval_required"], true);
  EXPECT_EQ(s["staged_version"], 2);
  EXPECT_EQ(s["staged_by"], self);
  EXPECT_TRUE(s.contains("staged_at")) << s;

  // Listing changes nothing.
  EXPECT_EQ(vault->mutations(), written);

  // A key-only Method lists its key; an empty one prints nothing on stdout.
  o = corv({"secret", "list", method("gina/ssh-key")});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, secret("gina/ssh-key") + "\tssh-key\t1\t-\t-\t-\n");
  o = corv({"secret", "list", method("dave/ssh-key")});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, HasSubstr("holds no Secrets"));

  // An id of the wrong kind is refused before anything is sent, with where
  // ids come from.
  vault->clearRequests();
  o = corv({"secret", "stage", am});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err,
            "error: secret stage: exactly one canonical Secret id is required\n"
            "hint: ids come from corv discover <host> --json (Targets, Identities, Auth Methods) "
            "and corv secret list <auth-method-id> (Secrets)\n");
  EXPECT_TRUE(vault->requests().empty());
}

// The demo enrollment holds Read Grants only: the Coverage is the service's
// to refuse, and the refusal is exit 6.
TEST_F(CorvBinaryTest, SecretListOfAReadOnlyAgentIsNoGrant) {
  const std::string am = vault->describe()["targets"][0]["identities"][0]["auth_methods"][0]["id"];
  const auto before = vault->mutations();
  Outcome o = corv({"secret", "list", am});
  EXPECT_EQ(o.code, 6);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, HasSubstr("error: this Agent holds no Write Grant for github\n"
                               "hint: ask a human for write access: corv request-grant "));

  o = corv({"secret", "list", am, "--json"});
  EXPECT_EQ(o.code, 6);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(json::parse(o.err)["error"], "no_grant") << o.err;
  EXPECT_EQ(vault->mutations(), before);
}

}  // namespace
}  // namespace corv::e2e
