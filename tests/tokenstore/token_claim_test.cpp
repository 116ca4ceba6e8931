// The stored token under many processes: savers never lose the newest
// successor, and a successor is not stored while a request presents the
// older token.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "tokenstore/store.h"

namespace corv::tokenstore::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TokenClaimTest : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    char tmpl[] = "/tmp/corv-claim-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  Store store() const {
    Store s;
    s.ConfigDir = dir.string();
    return s;
  }
};

base::SecretString S(std::string s) {
  return base::SecretString(std::move(s));
}

// Many processes offer successors of interleaved generations at the same
// moment (a pipe releases them together); whatever the interleaving, the
// newest one is what stays stored.
TEST_F(TokenClaimTest, ConcurrentSaversKeepTheNewestGeneration) {
  constexpr int kSavers = 12;
  std::mt19937 rng(7);
  for (int round = 0; round < 6; ++round) {
    ASSERT_TRUE(store().Save(S("tok-1"), 1));
    std::vector<int> gens(kSavers);
    std::iota(gens.begin(), gens.end(), 2);
    std::shuffle(gens.begin(), gens.end(), rng);
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> pids;
    for (int g : gens) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        char c;
        (void)!::read(go[0], &c, 1);
        auto m = store().SaveIfNewer(S("tok-1"), S("tok-" + std::to_string(g)), g);
        ::_exit(m || base::is(m.error(), kTokenNotNewer) ? 0 : 1);
      }
      pids.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);  // end of input releases every saver at once
    for (pid_t pid : pids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
    auto l = store().Load();
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_EQ(l->Generation, kSavers + 1) << "round " << round;
    EXPECT_EQ(l->Token.view(), "tok-" + std::to_string(kSavers + 1)) << "round " << round;
  }
}

// A successor waits for the request that presents the older token, and a
// request that comes while it waits presents the successor, not the older
// token.
TEST_F(TokenClaimTest, ASuccessorWaitsForRequestsInFlightAndOvertakesNewOnes) {
  ASSERT_TRUE(store().Save(S("old"), 3));
  auto inFlight = store().ClaimForRequest();
  ASSERT_TRUE(inFlight) << inFlight.error().message();
  EXPECT_EQ(inFlight->Token.Token.view(), "old");
  // Requests with one token run side by side.
  auto beside = store().ClaimForRequest();
  ASSERT_TRUE(beside);
  beside = base::fail(base::Error("released"));

  std::atomic<bool> saved{false};
  std::thread saver([&] {
    auto m = store().SaveIfNewer(S("old"), S("new"), 4);
    EXPECT_TRUE(m) << m.error().message();
    saved = true;
  });
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(saved) << "the successor was stored while a request presented the older token";

  std::atomic<bool> claimed{false};
  std::string presented;
  std::thread next([&] {
    auto p = store().ClaimForRequest();
    ASSERT_TRUE(p) << p.error().message();
    presented = std::string(p->Token.Token.view());
    claimed = true;
  });
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(claimed) << "a new request overtook the waiting successor";

  inFlight = base::fail(base::Error("answered"));  // the request's answer is in
  saver.join();
  next.join();
  EXPECT_TRUE(saved);
  EXPECT_EQ(presented, "new");
}

}  // namespace
}  // namespace corv::tokenstore::testing
