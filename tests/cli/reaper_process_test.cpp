// The detached reaper as a real process of the built program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cli/run/reaper.h"
#include "delivery/delivery.h"

namespace corv::cli {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

base::Time wallNow() {
  return std::chrono::time_point_cast<base::Duration>(base::Clock::now());
}

// Polls cond every 20 ms for up to limit.
bool eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// Waits for pid to exit; -1 when it is still running at the limit.
int exitStatus(pid_t pid) {
  int status = -1;
  const bool done = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!done) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return status;
}

struct Dir {
  std::string path;
  Dir() {
    std::string tmpl = "/tmp/corv-ptest-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path = tmpl + "/deliveries";
  }
  ~Dir() {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(path).parent_path(), ec);
  }
};

// Whether pid is running the corv program (it has passed exec).
bool runsCorv(pid_t pid) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return !ec && std::filesystem::equivalent(exe, CORV_BINARY, ec);
}

TEST(ReaperProcess, RemovesADeliveryOnTimeAloneThenExits) {
  Dir d;
  // Long enough that the checks below see the reaper alive even on a loaded machine.
  auto del = delivery::Deliver(d.path, "key", bytes("secret"), wallNow() + std::chrono::seconds(3));
  ASSERT_TRUE(del);
  auto lease = delivery::ArmReaper(d.path, wallNow());
  ASSERT_TRUE(lease && *lease);
  auto pid = spawnReaper(CORV_BINARY, d.path, (*lease)->Token);
  ASSERT_TRUE(pid) << pid.error().message();

  ASSERT_TRUE(eventually([&] { return runsCorv(*pid); }));
  const std::string proc = "/proc/" + std::to_string(*pid);
  // The arguments appear a moment after the new executable does.
  const std::string want = std::string("__reap\0", 7) + d.path + '\0' + (*lease)->Token;
  EXPECT_TRUE(eventually([&] { return slurp(proc + "/cmdline").find(want) != std::string::npos; }));
  // Its own session and process group, no environment, no standard streams.
  std::istringstream stat(slurp(proc + "/stat"));
  std::string field;
  std::vector<std::string> fields;
  while (stat >> field) fields.push_back(field);
  ASSERT_GT(fields.size(), 6u);
  EXPECT_EQ(fields[4], std::to_string(*pid));  // process group
  EXPECT_EQ(fields[5], std::to_string(*pid));  // session
  EXPECT_EQ(slurp(proc + "/environ"), "");
  for (int fd = 0; fd <= 2; ++fd) {
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/" + std::to_string(fd), ec), "/dev/null");
  }

  EXPECT_TRUE(eventually([&] { return !exists(del->FilePath) && !exists(del->MetaPath); }));
  const int status = exitStatus(*pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(exists(d.path + "/reaper-v2.lock"));
}

// A reaper asleep until a far expiry learns of a Delivery that expires sooner
// and removes it on time, not at its next minute.
TEST(ReaperProcess, ADeliveryThatExpiresSoonerWakesTheRunningReaper) {
  Dir d;
  auto far = delivery::Deliver(d.path, "far", bytes("secret"), wallNow() + std::chrono::hours(1));
  ASSERT_TRUE(far);
  auto lease = delivery::ArmReaper(d.path, wallNow());
  ASSERT_TRUE(lease && *lease);
  auto pid = spawnReaper(CORV_BINARY, d.path, (*lease)->Token);
  ASSERT_TRUE(pid) << pid.error().message();
  ASSERT_TRUE(eventually([&] { return runsCorv(*pid); }));
  // Let it settle into its wait for the far expiry.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  auto soon =
      delivery::Deliver(d.path, "soon", bytes("secret"), wallNow() + std::chrono::seconds(2));
  ASSERT_TRUE(soon);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return !exists(soon->FilePath); }, std::chrono::seconds(20)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_TRUE(exists(far->FilePath));

  ::kill(*pid, SIGKILL);
  int status = 0;
  ::waitpid(*pid, &status, 0);
}

TEST(ReaperProcess, AKilledReapersLockIsStolenOnceStale) {
  Dir d;
  const base::Time now = wallNow();
  ASSERT_TRUE(delivery::Deliver(d.path, "key", bytes("secret"), now + std::chrono::hours(1)));
  auto lease = delivery::ArmReaper(d.path, now);
  ASSERT_TRUE(lease && *lease);
  auto pid = spawnReaper(CORV_BINARY, d.path, (*lease)->Token);
  ASSERT_TRUE(pid);
  ASSERT_TRUE(eventually([&] { return runsCorv(*pid); }));
  ::kill(*pid, SIGKILL);
  int status = 0;
  ::waitpid(*pid, &status, 0);

  const std::string lock = d.path + "/reaper-v2.lock";
  EXPECT_EQ(slurp(lock), (*lease)->Token + "\n");
  auto alive = delivery::ArmReaper(d.path, wallNow());
  ASSERT_TRUE(alive);
  EXPECT_FALSE(*alive);

  // Back-date the heartbeat instead of waiting three minutes.
  const auto old = std::chrono::duration_cast<std::chrono::seconds>(
                       (wallNow() - std::chrono::seconds(180)).time_since_epoch())
                       .count();
  timespec ts[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(old), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), ts, 0), 0);
  auto stolen = delivery::ArmReaper(d.path, wallNow());
  ASSERT_TRUE(stolen);
  ASSERT_TRUE(*stolen);
  EXPECT_NE((*stolen)->Token, (*lease)->Token);
  EXPECT_EQ(slurp(lock), (*stolen)->Token + "\n");
  EXPECT_TRUE((*stolen)->Release());
}

}  // namespace
}  // namespace corv::cli
