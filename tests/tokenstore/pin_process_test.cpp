// Real processes contending for the signing pin.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "store_fixture.h"

namespace corv::tokenstore::testing {
namespace {

std::array<std::uint8_t, 32> keyFor(std::int64_t version) {
  std::array<std::uint8_t, 32> k;
  k.fill(static_cast<std::uint8_t>(version * 7 + 1));
  return k;
}

int waitExit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(StoreTest, SecondProcessFindsTheSigningPinBusy) {
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    auto lock = lockSigningPin(store.ConfigDir);
    const char c = lock ? 'y' : 'n';
    if (::write(ready[1], &c, 1) != 1) ::_exit(3);
    char x;
    (void)::read(done[0], &x, 1);  // hold until the parent is finished
    ::_exit(lock ? 0 : 2);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  const auto start = std::chrono::steady_clock::now();
  auto st = store.PinSigningKey("tnt_a", 1, keyFor(1));
  const auto waited = std::chrono::steady_clock::now() - start;
  ::close(done[1]);
  ::close(ready[0]);
  EXPECT_EQ(waitExit(child), 0);

  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "signing pin is busy in another corv process; retry after it finishes");
  // It gave the other process the whole budget before giving up.
  EXPECT_GE(waited, std::chrono::seconds(2));
  EXPECT_FALSE(exists("signing-key"));
  // Once the holder is gone, the pin can be written.
  EXPECT_TRUE(store.PinSigningKey("tnt_a", 1, keyFor(1)));
}

TEST_F(StoreTest, ConcurrentAdvancesLeaveAWholeMonotonePin) {
  ASSERT_TRUE(store.PinSigningKey("tnt_a", 1, keyFor(1)));
  constexpr int kProcesses = 4, kSteps = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0; i < kSteps; ++i) {
        auto pin = store.PinnedSigningKey();
        if (!pin) ::_exit(2);
        auto moved = store.AdvanceSigningPin("tnt_a", pin->KeyVersion, pin->PublicKey, "tnt_a",
                                             pin->KeyVersion + 1, keyFor(pin->KeyVersion + 1));
        if (!moved || moved->KeyVersion <= pin->KeyVersion) ::_exit(3);
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  // Read while they race: every pin seen is whole and never moves back.
  std::int64_t last = 0;
  int running = kProcesses;
  std::vector<bool> finished(children.size(), false);
  while (running > 0) {
    auto pin = store.PinnedSigningKey();
    ASSERT_TRUE(pin) << pin.error().message();
    EXPECT_GE(pin->KeyVersion, last);
    EXPECT_EQ(pin->PublicKey, keyFor(pin->KeyVersion));
    last = pin->KeyVersion;
    for (std::size_t i = 0; i < children.size(); ++i) {
      int status = 0;
      if (!finished[i] && ::waitpid(children[i], &status, WNOHANG) == children[i]) {
        finished[i] = true;
        --running;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << i;
      }
    }
  }
  auto final = store.PinnedSigningKey();
  ASSERT_TRUE(final);
  // Each process moved the pin at least one step per round past what it read.
  EXPECT_GE(final->KeyVersion, 1 + kSteps);
  EXPECT_LE(final->KeyVersion, 1 + kProcesses * kSteps);
  EXPECT_EQ(final->PublicKey, keyFor(final->KeyVersion));
}

}  // namespace
}  // namespace corv::tokenstore::testing
