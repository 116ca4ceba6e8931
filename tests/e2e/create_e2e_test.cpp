// corv target create, the built program against the test vault over HTTP:
// every Method type is created in one act and then delivered by corv get and
// corv run (whose created-chain signatures must verify under the pin for
// that), and a supervised creation is remembered on this machine for a later
// process to resume exactly as approved.
#include <gmock/gmock.h>

#include <sstream>

#include "write_fixture.h"

namespace corv::e2e {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The "key<TAB>value" lines of an acknowledgement.
std::map<std::string, std::string> createdIDs(const std::string& out) {
  std::map<std::string, std::string> ids;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto tab = line.find('\t');
    if (tab != std::string::npos) ids[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return ids;
}

// An OpenSSH public key line without its comment.
std::string firstTwoFields(const std::string& line) {
  std::istringstream in(line);
  std::string type, key;
  in >> type >> key;
  return type + " " + key;
}

struct TargetCreateE2E : WriteE2E {
  std::string self() const {
    const json state = vault->describe();
    EXPECT_EQ(state["agents"].size(), 1u);
    return state["agents"].empty() ? "" : state["agents"][0]["id"].get<std::string>();
  }
  std::string planFile(const std::string& wap) const {
    return config + "/creations/" + wap + ".plan";
  }
  static std::vector<std::string> args(const std::string& name, const std::string& type,
                                       std::vector<std::string> more = {}) {
    std::vector<std::string> a = {
        "target",     "create", "--name", name, "--matcher", name + ".example.com",
        "--identity", "bot",    "--type", type};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  // The one error object of a --json failure.
  static json errorOf(const Outcome& o) {
    const json e = json::parse(o.err, nullptr, false);
    EXPECT_TRUE(e.is_object()) << o.err;
    return e;
  }
};

// Each Method type in one free act: the identifiers printed are the ones the
// vault now holds, and the created Target delivers what was put in.
TEST_F(TargetCreateE2E, EachMethodTypeIsCreatedAndDelivered) {
  ASSERT_TRUE(vault->setCreateCapability(self()).has_value());
  const std::string seed = privateFile("seed", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  const struct {
    std::string name, type;
    std::vector<std::string> flags;
    std::string input;
    std::vector<std::string> secretKeys;
  } cases[] = {
      {"pw", "password", {"--generate", "--env-name", "PW"}, "", {"password_secret_id"}},
      {"otp",
       "password+totp",
       {"--totp-file", seed, "--env-name", "OTP"},
       "otp-pass",
       {"password_secret_id", "totp_secret_id"}},
      {"api", "api-key", {"--env-name", "API"}, "sk-live-42", {"api_key_secret_id"}},
      {"ssh", "ssh-key", {"--generate"}, "", {"passphrase_secret_id", "ssh_key_secret_id"}},
      {"pgp",
       "pgp-key",
       {"--generate", "--passphrase", "generate"},
       "",
       {"passphrase_secret_id", "pgp_key_secret_id"}},
  };
  std::map<std::string, std::string> publicKeys, fingerprints;  // by Target name
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const Outcome o = corv(args(c.name, c.type, c.flags), c.input);
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.err, "");
    auto ids = createdIDs(o.out);
    const json state = vault->describe();
    const json* made = nullptr;
    for (const auto& t : state["targets"]) {
      if (t["name"] == c.name) made = &t;
    }
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(ids["target_id"], (*made)["id"]);
    EXPECT_EQ((*made)["matchers"], json::array({c.name + ".example.com"}));
    ASSERT_EQ((*made)["identities"].size(), 1u);
    const json& identity = (*made)["identities"][0];
    EXPECT_EQ(identity["name"], "bot");
    EXPECT_EQ(ids["identity_id"], identity["id"]);
    EXPECT_EQ(ids["auth_method_id"], identity["auth_methods"][0]["id"]);
    EXPECT_THAT(ids["grant_id"], MatchesRegex("grant_[a-z2-7]{32}"));
    std::vector<std::string> held;
    for (const auto& s : identity["auth_methods"][0]["secrets"])
      held.push_back(s["id"].get<std::string>());
    std::vector<std::string> printedSecrets;
    for (const auto& k : c.secretKeys) printedSecrets.push_back(ids[k]);
    EXPECT_THAT(held, ::testing::UnorderedElementsAreArray(printedSecrets));
    if (c.type.ends_with("-key") && c.type != "api-key") {
      EXPECT_FALSE(ids["public_key"].empty()) << o.out;
      EXPECT_FALSE(ids["fingerprint"].empty()) << o.out;
      publicKeys[c.name] = ids["public_key"];
      fingerprints[c.name] = ids["fingerprint"];
    }
  }

  // A free creation leaves no plan behind.
  EXPECT_TRUE(!fs::exists(config + "/creations") || fs::is_empty(config + "/creations"));

  Outcome o = corv({"get", "pw"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out.size(), 33u);  // 32 generated characters and the newline
  o = corv({"run", "pw", "--", "sh", "-c", "echo ${#PW}"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "32\n");

  o = corv({"get", "otp"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, MatchesRegex("password\totp-pass\ntotp\t[0-9]{6}\n"));
  o = corv({"totp", "otp"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, MatchesRegex("[0-9]{6}\n"));

  o = corv({"get", "api"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "sk-live-42\n");
  // The child sees the value; what it prints of it is masked.
  o = corv(
      {"run", "api", "--", "sh", "-c", "[ \"$API\" = sk-live-42 ] && echo same; echo \"$API\""});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, ::testing::StartsWith("same\n"));
  EXPECT_EQ(o.out.find("sk-live-42"), std::string::npos) << o.out;

  o = corv({"get", "ssh", "--ttl", "0"});
  ASSERT_EQ(o.code, 0) << o.err;
  const std::string keyPath = deliveries() + "/ssh-bot-ssh-key";
  ASSERT_EQ(o.out, keyPath + "\n");
  const Outcome pub = run({"/usr/bin/ssh-keygen", "-y", "-P", "", "-f", keyPath}, env);
  ASSERT_EQ(pub.code, 0) << pub.err;
  EXPECT_EQ(firstTwoFields(pub.out), firstTwoFields(publicKeys["ssh"])) << publicKeys["ssh"];

  o = corv({"get", "pgp", "--ttl", "0"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, deliveries() + "/pgp-bot-pgp-key\n");
  EXPECT_THAT(o.err, HasSubstr("note: pgp-key primary fingerprint " + fingerprints["pgp"]));
}

// Under a supervised capability the plan is remembered under its approval id;
// a later process resumes it only for the same request and only where the
// plan is, and creates exactly the ids the owner approved.
TEST_F(TargetCreateE2E, ASupervisedCreationResumesInAFreshProcess) {
  ASSERT_TRUE(vault->setCreateCapability(self(), {"supervised"}).has_value());
  Outcome o = corv(args("shop2", "api-key", {"--no-wait"}), "sk-shop");
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_THAT(o.out, MatchesRegex("wap_[a-z2-7]{32}\n"));
  const std::string wap = o.out.substr(0, o.out.size() - 1);
  ASSERT_TRUE(fs::exists(planFile(wap)));
  EXPECT_EQ(fs::status(planFile(wap)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(vault->writeApprovalState(wap), "pending");
  // The file holds the very plan the approval was filed for, in base64
  // without a newline.
  const std::string saved = slurpFile(planFile(wap));
  EXPECT_THAT(saved, MatchesRegex("[A-Za-z0-9+/]+=*"));
  const Outcome digest =
      run({"/bin/sh", "-c", "base64 -d < \"$0\" | sha256sum", planFile(wap)}, env);
  ASSERT_EQ(digest.code, 0) << digest.err;
  EXPECT_EQ(digest.out.substr(0, 64), vault->writeApprovalIntent(wap)["plan_sha256"]);
  ASSERT_TRUE(vault->decideWriteApproval(wap, "approve").has_value());

  // Another name is another creation.
  o = corv(args("shop3", "api-key", {"--approval", wap}), "sk-shop");
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, "error: Write Approval " + wap +
                       " was asked for a different creation; repeat the same --name, --matcher, "
                       "--identity, --type and options\n");

  // A machine without the plan cannot resume it.
  const std::string aside = root + "/aside.plan";
  fs::rename(planFile(wap), aside);
  o = corv(args("shop2", "api-key", {"--approval", wap, "--json"}), "sk-shop");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(errorOf(o)["error"], "plan_unavailable");
  EXPECT_THAT(o.err, HasSubstr("This machine holds no plan for Write Approval " + wap));
  fs::rename(aside, planFile(wap));
  EXPECT_EQ(vault->writeApprovalState(wap), "approved");
  EXPECT_TRUE(vault->requestsTo("/api/targets").empty());

  o = corv(args("shop2", "api-key", {"--approval", wap}), "sk-shop");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_FALSE(fs::exists(planFile(wap)));
  EXPECT_EQ(vault->writeApprovalState(wap), "consumed");
  const json intent = vault->writeApprovalIntent(wap);
  auto ids = createdIDs(o.out);
  EXPECT_EQ(ids["target_id"], intent["target_id"]);
  EXPECT_EQ(ids["identity_id"], intent["identity_id"]);
  EXPECT_EQ(ids["auth_method_id"], intent["auth_method_id"]);
  EXPECT_EQ(ids["grant_id"], intent["grant"]["grant_id"]);
  EXPECT_EQ(vault->mutationCount("POST /api/targets"), 1);
  o = corv({"get", "shop2"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "sk-shop\n");
}

// The capability switched to free under a pending approval ends it, and the
// plan goes with it; no capability at all is exit 6 before anything else.
TEST_F(TargetCreateE2E, AnEndedOrMissingCapabilityStops) {
  Outcome o = corv(args("off", "password", {"--generate", "--json"}));
  EXPECT_EQ(o.code, 6);
  EXPECT_EQ(errorOf(o)["error"], "no_create_capability");
  EXPECT_THAT(o.err, HasSubstr("Target creation is off for this Agent"));
  EXPECT_TRUE(vault->grantRequestIDs().empty());
  EXPECT_TRUE(vault->writeApprovalIDs().empty());

  ASSERT_TRUE(vault->setCreateCapability(self(), {"supervised"}).has_value());
  o = corv(args("freed", "password", {"--generate", "--no-wait"}));
  ASSERT_EQ(o.code, 0) << o.err;
  const std::string wap = o.out.substr(0, o.out.size() - 1);
  ASSERT_TRUE(fs::exists(planFile(wap)));
  ASSERT_TRUE(vault->setCreateCapabilityMode(self(), "free").has_value());
  o = corv(args("freed", "password", {"--generate", "--approval", wap, "--json"}));
  EXPECT_EQ(o.code, 7);
  const json e = errorOf(o);
  EXPECT_EQ(e["error"], "approval_ended");
  EXPECT_THAT(o.err, HasSubstr("Write Approval " + wap +
                               " ended: your human switched Target creation to free"));
  EXPECT_FALSE(fs::exists(planFile(wap)));
  EXPECT_TRUE(vault->requestsTo("/api/targets").empty());
}

// A rekey under a pending approval denies it; the resumed run plans once
// more against the new capability and creates what the new approval covers.
TEST_F(TargetCreateE2E, ARekeyUnderAPendingApprovalPlansAgainOnce) {
  ASSERT_TRUE(vault->setCreateCapability(self(), {"supervised"}).has_value());
  Outcome o = corv(args("rekeyed", "password", {"--generate", "--no-wait"}));
  ASSERT_EQ(o.code, 0) << o.err;
  const std::string wap = o.out.substr(0, o.out.size() - 1);
  ASSERT_TRUE(vault->rotateTenantKey().has_value());
  ASSERT_EQ(vault->writeApprovalState(wap), "denied");

  vault->setWriteApprovalAutoDecision("approve", 1);  // decided while the run waits
  o = corv(args("rekeyed", "password", {"--generate", "--approval", wap}));
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("Write Approval " + wap + " ended (tenant_rekeyed)"));
  EXPECT_FALSE(fs::exists(planFile(wap)));
  const auto approvals = vault->writeApprovalIDs("consumed");
  ASSERT_EQ(approvals.size(), 1u);
  EXPECT_NE(approvals[0], wap);
  EXPECT_FALSE(fs::exists(planFile(approvals[0])));
  EXPECT_EQ(createdIDs(o.out)["target_id"], vault->writeApprovalIntent(approvals[0])["target_id"]);
  o = corv({"get", "rekeyed"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out.size(), 33u);
}

}  // namespace
}  // namespace corv::e2e
