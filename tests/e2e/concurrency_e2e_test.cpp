// Many corv processes of one configuration directory at once, as an agent's
// parallel tool calls run them, while the vault hands out successor tokens.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "corv_fixture.h"

namespace corv::e2e {
namespace {

using json = nlohmann::json;

struct ConcurrencyE2E : CorvBinaryTest {
  std::vector<std::string> tokenFile() const {
    std::ifstream in(config + "/token");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

// Every process presents the newest token any of them has presented, so the
// Agent is never locked; the newest successor is what stays stored, and it
// works afterwards.
TEST_F(ConcurrencyE2E, ParallelProcessesUnderFrequentRotationNeverLockTheAgent) {
  vault->setRotateEvery(2);
  const std::vector<std::vector<std::string>> jobs = {
      {"get", "github", "--method", "password"},
      {"totp", "mail"},
      {"run", "github", "--method", "api-key", "--", "true"},
      {"whoami"},
  };
  constexpr int kProcesses = 16;
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<Process>> running;
    for (int i = 0; i < kProcesses; ++i) running.push_back(start(jobs[i % jobs.size()]));
    for (int i = 0; i < kProcesses; ++i) {
      const Outcome o = running[i]->wait();
      EXPECT_EQ(o.code, 0) << "round " << round << ", " << jobs[i % jobs.size()][0] << ": "
                           << o.err;
    }
  }
  vault->setRotateEvery(0);

  std::string agentID;
  std::getline(std::ifstream(config + "/agent"), agentID);
  json agent;
  const json state = vault->describe();
  for (const auto& a : state["agents"]) {
    if (a["id"] == agentID) agent = a;
  }
  ASSERT_TRUE(agent.is_object()) << agentID;
  EXPECT_EQ(agent["status"], "active");
  const auto stored = tokenFile();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1], std::to_string(agent["token_generation"].get<std::int64_t>()));
  const Outcome after = corv({"whoami"});
  EXPECT_EQ(after.code, 0) << after.err;
}

}  // namespace
}  // namespace corv::e2e
