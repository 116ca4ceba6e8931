// corv identity|auth-method create|update and the four deletes, the built
// program against the test vault over HTTP: what they make is delivered
// afterwards, what they delete is not, and a supervised act resumes in a
// fresh process under the approval id the first one printed.
#include <gmock/gmock.h>

#include <sstream>

#include "write_fixture.h"

namespace corv::e2e {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

std::map<std::string, std::string> printedIDs(const std::string& out) {
  std::map<std::string, std::string> ids;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto tab = line.find('\t');
    if (tab != std::string::npos) ids[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return ids;
}

// "shop": alice (password+totp holding both), bob and dave (a password
// each), carol (an api-key); "depot": ops (an api-key). The enrollment has a
// Write Grant on each whole Target.
json graphFixture() {
  return json::parse(R"({
    "tenant": {"display_name": "Graph Tenant", "key_versions": 2, "approval_timeout_minutes": 10},
    "enrollment_grants": [{"target": "shop", "access": "write"},
                          {"target": "depot", "access": "write"}],
    "targets": [
      {"name": "shop", "matchers": ["shop.example.com"],
       "identities": [
         {"name": "alice", "auth_methods": [
           {"type": "password+totp", "env_name": "ALICE",
            "secrets": [{"type": "password", "value": "alice-pass"},
                        {"type": "totp", "seed_base32": "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"}]}]},
         {"name": "bob", "auth_methods": [
           {"type": "password", "env_name": "BOB",
            "secrets": [{"type": "password", "value": "bob-pass"}]}]},
         {"name": "dave", "auth_methods": [
           {"type": "password", "env_name": "DAVE",
            "secrets": [{"type": "password", "value": "dave-pass"}]}]},
         {"name": "carol", "auth_methods": [
           {"type": "api-key", "env_name": "CAROL",
            "secrets": [{"type": "api-key", "value": "sk-carol"}]}]}]},
      {"name": "depot", "matchers": ["depot.example.com"],
       "identities": [
         {"name": "ops", "auth_methods": [
           {"type": "api-key", "env_name": "DEPOT",
            "secrets": [{"type": "api-key", "value": "sk-depot"}]}]}]}]})");
}

struct GraphE2E : CorvBinaryTest {
  // Ids: Targets and Identities by name, Methods by "am:identity/type",
  // Secrets by "identity/type".
  std::map<std::string, std::string> ids;

  testvault::Options vaultOptions() const override {
    testvault::Options o;
    o.fixture = graphFixture();
    return o;
  }
  void SetUp() override {
    CorvBinaryTest::SetUp();
    if (HasFatalFailure()) return;
    const json state = vault->describe();
    for (const auto& t : state["targets"]) {
      ids[t["name"].get<std::string>()] = t["id"];
      for (const auto& i : t["identities"]) {
        const std::string name = i["name"];
        ids[name] = i["id"];
        for (const auto& m : i["auth_methods"]) {
          ids["am:" + name + "/" + m["type"].get<std::string>()] = m["id"];
          for (const auto& s : m["secrets"]) {
            ids[name + "/" + s["type"].get<std::string>()] = s["id"];
          }
        }
      }
    }
  }
  std::string id(const std::string& key) const {
    const auto it = ids.find(key);
    EXPECT_NE(it, ids.end()) << key;
    return it == ids.end() ? "" : it->second;
  }
  // Every Write Grant files a Write Approval per write.
  void supervise() {
    const json state = vault->describe();
    for (const auto& g : state["grants"]) {
      if (g["access"] != "read") {
        ASSERT_TRUE(vault->setWriteSupervised(g["id"], true));
      }
    }
  }
  std::string idOf(const Outcome& o) const {
    EXPECT_THAT(o.out, MatchesRegex("wap_[a-z2-7]{32}\n"));
    return o.out.substr(0, o.out.size() - 1);
  }
};

// A new Identity with its Method, then the Method's env name changed: the
// value is delivered by corv get and under the new name by corv run.
TEST_F(GraphE2E, ACreatedIdentityDeliversUnderItsUpdatedEnvName) {
  Outcome o = corv(
      {"identity", "create", id("shop"), "--name", "zed", "--type", "api-key", "--env-name", "ZED"},
      "sk-zed");
  ASSERT_EQ(o.code, 0) << o.err;
  auto made = printedIDs(o.out);
  EXPECT_EQ(made.size(), 3u) << o.out;
  const json state = vault->describe();
  const json& zed = state["targets"][0]["identities"].back();
  EXPECT_EQ(zed["name"], "zed");
  EXPECT_EQ(made["identity_id"], zed["id"]);
  EXPECT_EQ(made["auth_method_id"], zed["auth_methods"][0]["id"]);
  EXPECT_EQ(made["api_key_secret_id"], zed["auth_methods"][0]["secrets"][0]["id"]);

  o = corv({"auth-method", "update", made["auth_method_id"], "--env-name", "ZED_KEY"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "auth_method_id\t" + made["auth_method_id"] + "\n");
  EXPECT_EQ(vault->describe()["targets"][0]["identities"].back()["auth_methods"][0]["env_name"],
            "ZED_KEY");

  o = corv({"get", "shop", "--identity", "zed"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "sk-zed\n");
  o = corv({"run", "shop", "--identity", "zed", "--", "sh", "-c",
            "[ \"$ZED_KEY\" = sk-zed ] && [ -z \"${ZED+set}\" ] && echo same"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "same\n");
}

// A second password Method on bob: the two choices differ only in their
// ids, and each id picks its own Method.
TEST_F(GraphE2E, TwoMethodsOfOneTypeArePickedByTheirIds) {
  Outcome o = corv({"auth-method", "create", id("bob"), "--type", "password"}, "bob-second");
  ASSERT_EQ(o.code, 0) << o.err;
  const std::string second = printedIDs(o.out)["auth_method_id"];
  const std::string first = id("am:bob/password");
  ASSERT_NE(second, first);

  o = corv({"get", "shop", "--identity", "bob"});
  EXPECT_EQ(o.code, 2);
  EXPECT_THAT(o.err, HasSubstr("specify one of:\n  --identity bob --method " + first +
                               "\n  --identity bob --method " + second + "\n"));
  EXPECT_THAT(o.err, ::testing::Not(HasSubstr("read alike")));

  for (const auto& [method, value] : {std::pair{first, "bob-pass"}, {second, "bob-second"}}) {
    o = corv({"get", "shop", "--identity", "bob", "--method", method});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, std::string(value) + "\n");
  }
}

// A supervised auth-method create: --no-wait prints the approval id; once
// approved, a fresh process creates the Method under the ids the owner saw.
TEST_F(GraphE2E, ASupervisedCreateResumesInAFreshProcess) {
  supervise();
  const std::vector<std::string> args{"auth-method", "create", id("bob"), "--type", "api-key"};
  std::vector<std::string> first = args;
  first.push_back("--no-wait");
  Outcome o = corv(first, "sk-bob");
  ASSERT_EQ(o.code, 0) << o.err;
  const std::string wap = idOf(o);
  EXPECT_EQ(vault->writeApprovalState(wap), "pending");
  EXPECT_TRUE(vault->requestsTo("/api/identities/" + id("bob") + "/auth-methods").empty());
  ASSERT_TRUE(vault->decideWriteApproval(wap, "approve").has_value());

  std::vector<std::string> resumed = args;
  resumed.insert(resumed.end(), {"--approval", wap});
  o = corv(resumed, "sk-bob");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(vault->writeApprovalState(wap), "consumed");
  const json intent = vault->writeApprovalIntent(wap);
  auto made = printedIDs(o.out);
  EXPECT_EQ(made["auth_method_id"], intent["auth_method_id"]);
  EXPECT_EQ(made["api_key_secret_id"], intent["auth_method"]["secrets"][0]["secret_id"]);
  EXPECT_EQ(vault->mutationCount("POST /api/identities/" + id("bob") + "/auth-methods"), 1);

  vault->setApprovalAutoDecision("approve", 0);  // reads under a supervised Grant
  o = corv({"get", "shop", "--identity", "bob", "--method", "api-key"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "sk-bob\n");
}

std::string pathOf(const std::string& kind, const std::string& id) {
  const std::string collection = kind == "secret"        ? "secrets"
                                 : kind == "auth-method" ? "auth-methods"
                                 : kind == "identity"    ? "identities"
                                                         : "targets";
  return "/api/" + collection + "/" + id;
}

// Each kind of delete, free: sent once without a query, acknowledged, and
// gone from the vault and from what corv get delivers.
TEST_F(GraphE2E, EachKindIsDeletedAndNoLongerDelivered) {
  const struct {
    std::string kind, key, idKey;
    int revoked;                   // grants_revoked, -1 where there is none
    std::vector<std::string> get;  // delivered the value before, not after
    std::string value;
  } cases[] = {
      // The Method keeps its TOTP seed: corv get still answers, without the password.
      {"secret",
       "secret_id",
       "alice/password",
       -1,
       {"get", "shop", "--identity", "alice"},
       "alice-pass"},
      {"auth-method",
       "auth_method_id",
       "am:carol/api-key",
       -1,
       {"get", "shop", "--identity", "carol"},
       "sk-carol"},
      // The Write Grant is on the whole Target, not on dave.
      {"identity", "identity_id", "dave", 0, {"get", "shop", "--identity", "dave"}, "dave-pass"},
      {"target", "target_id", "depot", 1, {"get", "depot"}, "sk-depot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Outcome o = corv(c.get);
    ASSERT_EQ(o.code, 0) << o.err;
    ASSERT_THAT(o.out, HasSubstr(c.value));

    vault->clearRequests();
    const std::string what = id(c.idKey);
    o = corv({c.kind, "delete", what});
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(
        o.out,
        MatchesRegex(c.key + "\t" + what +
                     "\nrestorable_until\t[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z\n" +
                     (c.revoked < 0 ? "" : "grants_revoked\t" + std::to_string(c.revoked) + "\n")));
    EXPECT_THAT(o.err, HasSubstr("Deleted. Your human can restore it in the web vault until "));
    const auto sent = vault->requestsTo(pathOf(c.kind, what));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "DELETE");
    EXPECT_EQ(sent[0].query, "");
    EXPECT_THAT(vault->describe()["deletions"].dump(), HasSubstr("\"" + what + "\""));

    o = corv(c.get);
    EXPECT_EQ((o.out + o.err).find(c.value), std::string::npos) << o.out;
    if (c.kind == "secret") {
      EXPECT_EQ(o.code, 0) << o.err;
      EXPECT_THAT(o.out, MatchesRegex("[0-9]{6}\n"));
    } else {
      EXPECT_NE(o.code, 0);
      EXPECT_EQ(o.out, "");
    }
  }
  // What was left alone is still delivered.
  const Outcome o = corv({"get", "shop", "--identity", "bob"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "bob-pass\n");
}

// A supervised delete waits for its approval in a later process, and only
// then does the request carry the approval id in its query.
TEST_F(GraphE2E, ASupervisedDeleteCarriesItsApprovalID) {
  supervise();
  const std::string dave = id("dave");
  Outcome o = corv({"identity", "delete", dave, "--no-wait"});
  ASSERT_EQ(o.code, 0) << o.err;
  const std::string wap = idOf(o);
  EXPECT_TRUE(vault->requestsTo(pathOf("identity", dave)).empty());
  ASSERT_TRUE(vault->decideWriteApproval(wap, "approve").has_value());

  o = corv({"identity", "delete", dave, "--approval", wap, "--json"});
  ASSERT_EQ(o.code, 0) << o.err;
  const json ack = json::parse(o.out);
  EXPECT_EQ(ack["identity_id"], dave);
  EXPECT_EQ(ack["restore"], "human");
  EXPECT_EQ(ack["grants_restored_on_restore"], false);
  const auto sent = vault->requestsTo(pathOf("identity", dave));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, "approval_id=" + wap);
  EXPECT_EQ(vault->writeApprovalState(wap), "consumed");
  o = corv({"get", "shop", "--identity", "dave"});
  EXPECT_NE(o.code, 0);
}

}  // namespace
}  // namespace corv::e2e
