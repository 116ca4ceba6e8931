// Several processes on one deliveries directory at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "delivery/delivery.h"
#include "testutil.h"

namespace corv::delivery {
namespace {

using testing::at;
using testing::bytes;
using testing::names;
using testing::slurp;
using testing::TempDir;

// Forks n children that wait on a common start signal, then run body(i) and
// exit with its result. Returns the exit codes.
std::vector<int> raceChildren(int n, const std::function<int(int)>& body) {
  // Each child blocks reading gate until every write end is closed. The parent keeps its write end
  // open through all the forks, so no child can start early, and closing it after the loop
  // releases them together.
  int gate[2];
  EXPECT_EQ(::pipe(gate), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      (void)::read(gate[0], &c, 1);  // returns at end of input: all start together
      ::_exit(body(i));
    }
    pids.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  std::vector<int> codes;
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal reports 100 plus the signal number, so SIGKILL (9) gives 109,
    // kept apart from the small codes the test bodies return.
    codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status));
  }
  return codes;
}

TEST(Concurrency, TwentyDeliveriesUnderOneNameAreAllKept) {
  TempDir d;
  const std::string dir = d / "deliveries";
  // Twenty children deliver under one name with one expiry, and every one of them must succeed.
  const auto codes = raceChildren(20, [&](int i) {
    const std::string data = "secret-" + std::to_string(i);
    return Deliver(dir, "deploy key", bytes(data), at(1700000000)) ? 0 : 1;
  });
  for (int c : codes) EXPECT_EQ(c, 0);

  std::set<std::string> contents;
  std::set<std::string> files;
  // Only records are read, and each record's path plus ".meta.json" must be that record's own
  // name, so every data file is paired with exactly one record.
  for (const auto& n : names(dir)) {
    if (!n.ends_with(".meta.json")) continue;
    auto r = ReadRecord(dir + "/" + n);
    ASSERT_TRUE(r) << n;
    EXPECT_EQ(r->path + ".meta.json", dir + "/" + n);
    files.insert(r->path);
    contents.insert(slurp(r->path));
  }
  EXPECT_EQ(files.size(), 20u);
  // The space in "deploy key" becomes an underscore. One child keeps the plain name, and the
  // numbered names reach -20, so twenty racers got twenty distinct names.
  EXPECT_TRUE(files.contains(dir + "/deploy_key"));
  EXPECT_TRUE(files.contains(dir + "/deploy_key-20"));
  std::set<std::string> want;
  for (int i = 0; i < 20; ++i) want.insert("secret-" + std::to_string(i));
  EXPECT_EQ(contents, want);
  // Forty names means 20 data files plus 20 records.
  EXPECT_EQ(names(dir).size(), 40u);  // no temporary names left
}

TEST(Concurrency, TenProcessesArmingTheReaperElectOne) {
  TempDir d;
  // The exit code is 2 on error, 1 when this child was elected, and 0 when the lock was already
  // held.
  const auto codes = raceChildren(10, [&](int) {
    auto lease = ArmReaper(d.path(), at(1700000000));
    if (!lease) return 2;
    return *lease ? 1 : 0;
  });
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 1), 1);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 0), 9);
  // The winner's lock is the only name left in the directory.
  EXPECT_EQ(names(d.path()), std::vector<std::string>{"reaper-v2.lock"});
}

TEST(Concurrency, SweepsRacingForTheSameRecordsRemoveEachOnce) {
  TempDir d;
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(Deliver(d.path(), "k", bytes("v"), at(10)));
  }
  // Each child writes its removal count to this pipe as one byte, and the parent sums the bytes.
  int pipes[2];
  ASSERT_EQ(::pipe(pipes), 0);
  const auto codes = raceChildren(4, [&](int) {
    auto s = Sweep(d.path(), at(10));
    const auto n = static_cast<unsigned char>(s.removed.size());
    (void)::write(pipes[1], &n, 1);
    return s.error ? 1 : 0;
  });
  ::close(pipes[1]);
  // The parent closes its own write end first, so the read loop ends at end of input once every
  // child has exited.
  int total = 0;
  unsigned char n;
  while (::read(pipes[0], &n, 1) == 1) total += n;
  ::close(pipes[0]);
  for (int c : codes) EXPECT_EQ(c, 0);
  // A total of exactly 30 shows that no record was counted by two sweeps.
  EXPECT_EQ(total, 30);
  EXPECT_TRUE(names(d.path()).empty());
}

TEST(Concurrency, AFailedDataWriteLeavesNeitherFileNorRecord) {
  TempDir d;
  // The child may write small files only: the record fits, the data does not.
  const auto codes = raceChildren(1, [&](int) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The file size limit is 1024 bytes and SIGXFSZ is ignored, so the 8192-byte data write fails
    // with an error instead of killing the child. The small record still fits.
    rlimit lim{1024, 1024};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 3;
    const std::string big(8192, 's');
    auto plain = Deliver(d.path(), "k", bytes(big), std::nullopt);
    auto out = DeliverAt(d.path(), d / "target", bytes(big), std::nullopt);
    // The child exits 0 only when the plain delivery and the --out style delivery both failed.
    return !plain && !out ? 0 : 1;
  });
  EXPECT_EQ(codes, std::vector<int>{0});
  EXPECT_TRUE(names(d.path()).empty());
}

}  // namespace
}  // namespace corv::delivery
