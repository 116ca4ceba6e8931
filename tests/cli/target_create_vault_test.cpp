// corv target create through Run against the test vault: the vault issues a
// real Create capability, files and decides the Write Approval of the plan,
// checks every proof of the creation before it keeps it, and the created
// Target then delivers its values to corv get.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>

#include "enrollment_fixture.h"

namespace corv::cli::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

struct TargetCreateVaultTest : VaultEnrollTest {
  std::string self;

  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    startEnrolledVault(vaultFixture());
    if (HasFatalFailure()) return;
    self = *store().PinnedAgent();
  }

  // One process: fresh streams, stdin holding in; the clock goes on.
  int corv(std::vector<std::string> args, const std::string& in = "") {
    reset();
    pointAtVault();
    fake->in.str(in);
    fake->app.StartReaper = [](const std::string&, const std::string&) -> base::Status {
      return {};
    };
    return run(std::move(args));
  }

  // The "key<TAB>value" lines of a creation.
  std::map<std::string, std::string> printed() const {
    std::map<std::string, std::string> out;
    std::istringstream lines(this->out());
    for (std::string line; std::getline(lines, line);) {
      const auto tab = line.find('\t');
      if (tab != std::string::npos) out[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return out;
  }

  std::string planFile(const std::string& id) const {
    return fake->env.at("CORVANE_CONFIG_DIR") + "/creations/" + id + ".plan";
  }

  static std::vector<std::string> args(const std::string& name, const std::string& type,
                                       std::vector<std::string> more = {}) {
    std::vector<std::string> a = {
        "target",     "create", "--name", name, "--matcher", name + ".example.com",
        "--identity", "bot",    "--type", type};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
};

TEST_F(TargetCreateVaultTest, OffExitsSix) {
  EXPECT_EQ(corv(args("acme", "password", {"--generate"})), 6);
  EXPECT_THAT(err(), HasSubstr("Target creation is off for this Agent"));
}

TEST_F(TargetCreateVaultTest, AFreeCreationDeliversItsValues) {
  ASSERT_TRUE(vault->setCreateCapability(self).has_value());
  ASSERT_EQ(corv(args("acme", "password", {"--generate", "--env-name", "ACME"})), 0) << err();
  auto ids = printed();
  EXPECT_THAT(ids["target_id"], MatchesRegex("tgt_[a-z2-7]{32}"));
  EXPECT_THAT(ids["grant_id"], MatchesRegex("grant_[a-z2-7]{32}"));
  EXPECT_THAT(ids["password_secret_id"], MatchesRegex("sec_[a-z2-7]{32}"));
  EXPECT_EQ(ids.size(), 5u);

  ASSERT_EQ(corv({"get", "acme", "--identity", "bot"}), 0) << err();
  EXPECT_EQ(out().size(), 33u);  // 32 generated characters and the newline

  // A piped API key, read back byte for byte.
  ASSERT_EQ(corv(args("acme-api", "api-key"), "sk-live-42"), 0) << err();
  ASSERT_EQ(corv({"get", "acme-api"}), 0) << err();
  EXPECT_EQ(out(), "sk-live-42\n");
}

TEST_F(TargetCreateVaultTest, ASupervisedCreationResumesOnThisMachine) {
  ASSERT_TRUE(vault->setCreateCapability(self, {"supervised"}).has_value());
  ASSERT_EQ(corv(args("shop", "api-key", {"--no-wait"}), "sk-shop"), 0) << err();
  const std::string wap = out().substr(0, out().size() - 1);
  EXPECT_THAT(wap, MatchesRegex("wap_[a-z2-7]{32}"));
  EXPECT_TRUE(std::filesystem::exists(planFile(wap)));
  EXPECT_EQ(vault->writeApprovalState(wap), "pending");

  ASSERT_TRUE(vault->decideWriteApproval(wap, "approve").has_value());
  ASSERT_EQ(corv(args("shop", "api-key", {"--approval", wap}), "sk-shop"), 0) << err();
  EXPECT_FALSE(std::filesystem::exists(planFile(wap)));
  ASSERT_EQ(corv({"get", "shop"}), 0) << err();
  EXPECT_EQ(out(), "sk-shop\n");
}

TEST_F(TargetCreateVaultTest, ARekeyUnderAPendingApprovalPlansAgain) {
  ASSERT_TRUE(vault->setCreateCapability(self, {"supervised"}).has_value());
  ASSERT_EQ(corv(args("rekeyed", "password", {"--generate", "--no-wait"})), 0) << err();
  const std::string wap = out().substr(0, out().size() - 1);
  ASSERT_TRUE(vault->rotateTenantKey().has_value());
  ASSERT_EQ(vault->writeApprovalState(wap), "denied");

  // The fresh approval is decided while the run waits.
  vault->setWriteApprovalAutoDecision("approve", 1);
  ASSERT_EQ(corv(args("rekeyed", "password", {"--generate", "--approval", wap})), 0) << err();
  EXPECT_THAT(err(), HasSubstr("Write Approval " + wap + " ended (tenant_rekeyed)"));
  EXPECT_THAT(printed()["target_id"], MatchesRegex("tgt_[a-z2-7]{32}"));
  ASSERT_EQ(corv({"get", "rekeyed"}), 0) << err();
  EXPECT_EQ(out().size(), 33u);
}

}  // namespace
}  // namespace corv::cli::testing
