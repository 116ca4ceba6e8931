/*
 * Checks the reaper lock as these tests see it. ArmReaper elects one holder by writing a
 * 16-hex-digit token and a newline into reaper-v2.lock, with mode 0600 and the file's mtime set to
 * the arming time. A lock that is 180 seconds old may be taken over; at 179 seconds it is still
 * held. Hold refreshes the mtime only while the holder's token is still in the file, and Release
 * never removes another holder's lock. HandOff either removes the lock or passes it to a new
 * token, depending on whether a delivery expiry is still ahead.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "delivery/delivery.h"
#include "testutil.h"

namespace corv::delivery {
namespace {

using testing::at;
using testing::bytes;
using testing::exists;
using testing::slurp;
using testing::TempDir;

// Nanoseconds are kept so the lock's mtime can be compared exactly with the arming time.
base::Time mtime(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return base::Time{std::chrono::seconds(st.st_mtim.tv_sec) +
                    std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
}

bool isLowerHex16(const std::string& s) {
  return s.size() == 16 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(ArmReaper, ElectsOneAndStealsOnlyAStaleLock) {
  TempDir d;
  const std::string dir = d / "deliveries";
  const std::string lock = dir + "/reaper-v2.lock";
  const base::Time t0 = at(1700000000);

  auto first = ArmReaper(dir, t0);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->Dir, dir);
  EXPECT_TRUE(isLowerHex16((*first)->Token));
  EXPECT_EQ(slurp(lock), (*first)->Token + "\n");
  EXPECT_EQ(mtime(lock), t0);
  EXPECT_EQ(testing::modeOf(lock), 0600u);

  // At 179 seconds the lock is still live, so no lease is granted and the token stays.
  auto alive = ArmReaper(dir, t0 + std::chrono::seconds(179));
  ASSERT_TRUE(alive);
  EXPECT_FALSE(*alive);
  EXPECT_EQ(slurp(lock), (*first)->Token + "\n");

  // At exactly 180 seconds the lock is stale and is taken over with a fresh token and mtime.
  const base::Time t180 = t0 + std::chrono::seconds(180);
  auto stolen = ArmReaper(dir, t180);
  ASSERT_TRUE(stolen);
  ASSERT_TRUE(*stolen);
  EXPECT_NE((*stolen)->Token, (*first)->Token);
  EXPECT_EQ(slurp(lock), (*stolen)->Token + "\n");
  EXPECT_EQ(mtime(lock), t180);
  EXPECT_EQ(testing::names(dir), std::vector<std::string>{"reaper-v2.lock"});

  // The old holder finds out and leaves the new lock alone.
  auto held = (*first)->Hold(t180);
  // The old holder's Hold succeeds but reports false, because its token is gone from the file.
  ASSERT_TRUE(held);
  EXPECT_FALSE(*held);
  // The old holder's Release succeeds yet leaves the new holder's lock in place.
  EXPECT_TRUE((*first)->Release());
  EXPECT_EQ(slurp(lock), (*stolen)->Token + "\n");

  const base::Time later = t180 + std::chrono::seconds(60);
  auto again = (*stolen)->Hold(later);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  EXPECT_EQ(mtime(lock), later);

  EXPECT_TRUE((*stolen)->Release());
  EXPECT_FALSE(exists(lock));
  EXPECT_TRUE((*stolen)->Release());  // already gone
}

TEST(HandOff, ReArmsOnlyWhenAnExpiryIsPending) {
  TempDir d;
  const base::Time t0 = at(1700000000);
  auto lease = ArmReaper(d.path(), t0);
  ASSERT_TRUE(lease && *lease);
  // With no expiry pending, HandOff returns no lease and removes the lock.
  auto none = (*lease)->HandOff(t0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(exists(d / "reaper-v2.lock"));

  lease = ArmReaper(d.path(), t0);
  ASSERT_TRUE(lease && *lease);
  // A delivery expiring 30 seconds later makes HandOff pass the lock on under a new token.
  ASSERT_TRUE(Deliver(d.path(), "late", bytes("v"), t0 + std::chrono::seconds(30)));
  auto next = (*lease)->HandOff(t0);
  ASSERT_TRUE(next);
  ASSERT_TRUE(*next);
  EXPECT_NE((*next)->Token, (*lease)->Token);
  EXPECT_EQ(slurp(d / "reaper-v2.lock"), (*next)->Token + "\n");
}

}  // namespace
}  // namespace corv::delivery
