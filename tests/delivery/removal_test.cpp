/*
 * Exercises removal. Sweep and ReapDue remove deliveries whose expiry has been reached, and
 * ReapDue also returns the earliest expiry still ahead. Clean removes every tracked delivery
 * regardless of expiry, and Withdraw removes one delivery only when its record's createdAt
 * matches. The internal steps are tested directly: claimRecord renames a record to a hidden name
 * before removal, reapRecord rechecks it, and putBack restores it. publishNewRecord plants crafted
 * records. Other cases cover unreadable, foreign and outward-pointing records, and leftovers of a
 * killed process.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "delivery/delivery.h"
#include "delivery/internal.h"
#include "testutil.h"

namespace corv::delivery {
namespace {

using testing::at;
using testing::bytes;
using testing::exists;
using testing::names;
using testing::slurp;
using testing::spit;
using testing::TempDir;

TEST(Sweep, RemovesWhatIsDueAndKeepsWhatHasNoExpiry) {
  TempDir d;
  auto due = Deliver(d.path(), "due", bytes("1"), at(1000));
  auto later = Deliver(d.path(), "later", bytes("2"), at(1001));
  auto kept = Deliver(d.path(), "kept", bytes("3"), std::nullopt);
  ASSERT_TRUE(due && later && kept);

  // 999 is one second before the earliest expiry at 1000, so nothing goes.
  auto early = Sweep(d.path(), at(999));
  EXPECT_TRUE(early.removed.empty());
  EXPECT_FALSE(early.error);

  // Due at exactly its expiry.
  auto swept = Sweep(d.path(), at(1000));
  EXPECT_FALSE(swept.error);
  EXPECT_EQ(swept.removed, std::vector<std::string>{due->FilePath});
  EXPECT_FALSE(exists(due->FilePath));
  EXPECT_FALSE(exists(due->MetaPath));

  // At 5000 the delivery due at 1001 goes. Only the one with no expiry is left, so there is no
  // next expiry.
  auto next = ReapDue(d.path(), at(5000));
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next);
  EXPECT_FALSE(exists(later->FilePath));
  EXPECT_TRUE(exists(kept->FilePath));
  EXPECT_TRUE(exists(kept->MetaPath));

  auto cleaned = Clean(d.path());
  EXPECT_FALSE(cleaned.error);
  EXPECT_EQ(cleaned.removed, std::vector<std::string>{kept->FilePath});
  EXPECT_TRUE(names(d.path()).empty());
}

TEST(ReapDue, ReturnsTheEarliestExpiryAhead) {
  TempDir d;
  ASSERT_TRUE(Deliver(d.path(), "a", bytes("1"), at(300)));
  ASSERT_TRUE(Deliver(d.path(), "b", bytes("1"), at(200)));
  ASSERT_TRUE(Deliver(d.path(), "c", bytes("1"), at(100)));
  ASSERT_TRUE(Deliver(d.path(), "n", bytes("1"), std::nullopt));
  spit(d / "junk.meta.json", "{");
  // At 150 only c (100) is due. Of a (300) and b (200), the earliest ahead is 200. The delivery
  // with no expiry and the malformed junk record are skipped, and junk stays on disk.
  auto next = ReapDue(d.path(), at(150));
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, at(200));
  EXPECT_FALSE(exists(d / "c"));
  EXPECT_TRUE(exists(d / "junk.meta.json"));

  // A missing directory gives success with no next expiry.
  auto none = ReapDue(d / "missing", at(0));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(Sweep, MissingDirectoryIsEmpty) {
  TempDir d;
  auto s = Sweep(d / "nothing", at(0));
  EXPECT_TRUE(s.removed.empty());
  EXPECT_FALSE(s.error);
  EXPECT_FALSE(exists(d / "nothing"));
}

TEST(ReapRecord, ARecordRenewedAfterItWasReadIsPutBackUnchanged) {
  TempDir d;
  auto del = Deliver(d.path(), "k", bytes("v"), at(100));
  ASSERT_TRUE(del);
  auto seen = ReadRecord(del->MetaPath);
  ASSERT_TRUE(seen);
  ASSERT_TRUE(Renew(del->FilePath, del->MetaPath, at(900)));
  const std::string renewed = slurp(del->MetaPath);

  // seen still holds expiry 100, but the record on disk now says 900. reapRecord notices the
  // change, restores the renewed record and reports false.
  auto reaped = internal::reapRecord(del->MetaPath, *seen);
  ASSERT_TRUE(reaped) << reaped.error().message();
  EXPECT_FALSE(*reaped);
  EXPECT_EQ(slurp(del->MetaPath), renewed);
  EXPECT_EQ(slurp(del->FilePath), "v");
  EXPECT_EQ(names(d.path()), (std::vector<std::string>{"k", "k.meta.json"}));
}

TEST(PutBack, GoesToANumberedNameWhenTheOwnNameWasRetaken) {
  TempDir d;
  auto del = Deliver(d.path(), "k", bytes("v"), at(100));
  ASSERT_TRUE(del);
  const std::string original = slurp(del->MetaPath);
  // Claiming renames the record to a hidden .reap-….tmp name in the same directory.
  auto claim = internal::claimRecord(del->MetaPath);
  ASSERT_TRUE(claim);
  EXPECT_TRUE(claim->starts_with(d / ".reap-")) << *claim;
  EXPECT_TRUE(claim->ends_with(".tmp"));
  // Another writer takes the record's name while it is claimed.
  spit(del->MetaPath, "taken meanwhile");
  const base::Error cause("removing failed");
  // putBack returns the original cause even though it restores the record, this time under the
  // next numbered name, k-2.meta.json.
  auto st = internal::putBack(*claim, del->MetaPath, original, cause);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::is(st.error(), cause));
  EXPECT_EQ(slurp(d / "k-2.meta.json"), original);
  EXPECT_EQ(slurp(del->MetaPath), "taken meanwhile");
}

TEST(ClaimRecord, KeyringRecordsKeepLookingLikeRecords) {
  TempDir d;
  spit(d / "gpg-0123.meta.json", "{}");
  auto claim = internal::claimRecord(d / "gpg-0123.meta.json");
  ASSERT_TRUE(claim);
  EXPECT_TRUE(claim->starts_with(d / ".gpg-cleanup-")) << *claim;
  EXPECT_TRUE(claim->ends_with(".meta.json"));
  // The length is the prefix, 16 characters, and the 10 characters of ".meta.json".
  EXPECT_EQ(claim->size(), (d / ".gpg-cleanup-").size() + 16 + 10);
}

TEST(Sweep, UnreadableRecords) {
  TempDir d;
  // Beside its file: both go.
  spit(d / "stray", "secret");
  spit(d / "stray.meta.json", "{\"path\":");
  // Its file lies elsewhere: nothing is touched, the record is reported.
  spit(d / "out-key.meta.json", "garbage");
  // Nothing beside it: only the record goes.
  spit(d / "orphan.meta.json", "garbage");
  // The stray data file is the only removal reported. The orphan record goes silently, while
  // out-key.meta.json stays and is reported as an error.
  auto s = Sweep(d.path(), at(0));
  EXPECT_EQ(s.removed, std::vector<std::string>{d / "stray"});
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->message(),
            "delivery record " + (d / "out-key.meta.json") +
                " is unreadable and names a file outside the deliveries dir — delete that file "
                "and this record by hand");
  EXPECT_EQ(names(d.path()), std::vector<std::string>{"out-key.meta.json"});
}

TEST(Sweep, UnreadableKeyringRecordIsLeftAlone) {
  TempDir d;
  // Clean refuses an unreadable gpg- record and leaves it in place.
  spit(d / "gpg-abc.meta.json", "nope");
  auto c = Clean(d.path());
  EXPECT_TRUE(c.removed.empty());
  ASSERT_TRUE(c.error);
  EXPECT_EQ(c.error->message(), "keyring Delivery record " + (d / "gpg-abc.meta.json") +
                                    " is unreadable — remove its keyring and record by hand");
  EXPECT_TRUE(exists(d / "gpg-abc.meta.json"));
}

// A record is trusted to name what may be deleted only when this user
// published it: a regular 0600 file of its own with no second name.
TEST(Clean, RecordsThisUserDidNotPublishAreIgnored) {
  TempDir d;
  TempDir elsewhere;
  struct Case {
    const char* name;
    std::function<void(const std::string& meta)> plant;
  };
  // Each case makes the published record fail one ownership test: mode 0644, mode 0400, a hard
  // link, or a symbolic link to a file elsewhere.
  std::vector<Case> cases = {
      {"readable by others", [](const std::string& meta) { ::chmod(meta.c_str(), 0644); }},
      {"mode 0400", [](const std::string& meta) { ::chmod(meta.c_str(), 0400); }},
      {"a second name",
       [&](const std::string& meta) { ::link(meta.c_str(), (elsewhere / "link").c_str()); }},
      {"a symbolic link",
       [&](const std::string& meta) {
         ::rename(meta.c_str(), (elsewhere / "link").c_str());
         ::symlink((elsewhere / "link").c_str(), meta.c_str());
       }},
  };
  // Only root can give the record to uid 65534, so that case is added only when running as root.
  if (::geteuid() == 0) {
    cases.push_back({"another user's", [](const std::string& meta) {
                       ASSERT_EQ(::chown(meta.c_str(), 65534, 65534), 0);
                     }});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string victim = d / "victim";
    spit(victim, "keep me");
    Record r;
    r.path = victim;
    const std::string meta = d / "victim.meta.json";
    ASSERT_TRUE(internal::publishNewRecord(meta, r));
    c.plant(meta);

    auto cleaned = Clean(d.path());
    EXPECT_FALSE(cleaned.error) << cleaned.error->message();
    EXPECT_TRUE(cleaned.removed.empty());
    // Sweep also removes nothing and reports no error for these records.
    EXPECT_EQ(Sweep(d.path(), at(0)).removed, std::vector<std::string>{});
    EXPECT_EQ(slurp(victim), "keep me");
    EXPECT_TRUE(exists(meta));
    ::unlink(meta.c_str());
    ::unlink(victim.c_str());
    ::unlink((elsewhere / "link").c_str());
  }
}

// Only an --out record names a file outside the deliveries directory; any
// other record naming one is not acted on.
TEST(Clean, OnlyOutRecordsReachOutsideTheDirectory) {
  TempDir d;
  TempDir elsewhere;
  const std::string victim = elsewhere / "victim";
  const std::string chosen = elsewhere / "chosen";
  spit(victim, "keep me");
  spit(chosen, "delivered with --out");
  // Every planted record expired at 1, so any record that is acted on is also due.
  const auto plant = [&](const std::string& name, const std::string& path,
                         const std::string& kind = "") {
    Record r;
    r.kind = kind;
    r.path = path;
    r.expiresAt = at(1);
    ASSERT_TRUE(internal::publishNewRecord(d / (name + ".meta.json"), r));
  };
  // The first three records point outside d: directly, through "..", and as a keyring record
  // naming the other directory. Only out-chosen is an --out record.
  plant("victim", victim);
  plant("climb", d / ("../" + internal::baseName(elsewhere.path()) + "/victim"));
  plant("gpg-" + std::string(32, 'a'), elsewhere.path(), "gpg-home");
  plant("out-chosen", chosen);

  // At 2, only the --out target goes and no expiry remains ahead. The three outward records stay,
  // with no error.
  auto due = ReapDue(d.path(), at(2));
  ASSERT_TRUE(due);
  EXPECT_FALSE(*due);
  EXPECT_FALSE(exists(chosen));
  // The target and its record are planted again so that Clean is checked the same way.
  spit(chosen, "delivered with --out");
  plant("out-chosen", chosen);
  auto cleaned = Clean(d.path());
  EXPECT_FALSE(cleaned.error) << cleaned.error->message();
  EXPECT_EQ(cleaned.removed, std::vector<std::string>{chosen});
  EXPECT_EQ(slurp(victim), "keep me");
  EXPECT_TRUE(exists(elsewhere.path()));
  // The three ignored records are all that remain.
  EXPECT_EQ(names(d.path()).size(), 3u);
}

TEST(Clean, KeepsGoingPastAFailureAndReportsTheFirst) {
  TempDir d;
  auto a = Deliver(d.path(), "a", bytes("1"), at(1));
  auto z = Deliver(d.path(), "z", bytes("1"), std::nullopt);
  ASSERT_TRUE(a && z);
  // A record of unknown kind stops neither Clean nor the removal of a and z. The error is reported
  // and only that record stays.
  Record odd;
  odd.kind = "strange";
  odd.path = d / "m";
  ASSERT_TRUE(internal::publishNewRecord(d / "m.meta.json", odd));
  auto c = Clean(d.path());
  ASSERT_TRUE(c.error);
  EXPECT_EQ(c.error->message(), "unknown Delivery kind \"strange\"");
  EXPECT_EQ(c.removed, (std::vector<std::string>{a->FilePath, z->FilePath}));
  EXPECT_EQ(names(d.path()), std::vector<std::string>{"m.meta.json"});
}

// What a process killed in the middle of a write or a removal leaves behind:
// once old enough, the sweep and clean take the leftover and the file it names
// inside the directory, and nothing that is tracked, young or elsewhere.
TEST(Sweep, LeftoversOfAKilledProcessGoOnceOld) {
  TempDir d;
  TempDir elsewhere;
  const base::Time wall = std::chrono::time_point_cast<base::Duration>(base::Clock::now());
  // Sets only the modification time, leaving the access time untouched through UTIME_OMIT, without
  // following a symbolic link.
  auto backdate = [&](const std::string& path, std::chrono::minutes age) {
    const auto t =
        std::chrono::duration_cast<std::chrono::seconds>((wall - age).time_since_epoch());
    timespec ts[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(t.count()), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
  };
  // Writes an encoded record under a temporary-looking name, with its createdAt and mtime both age
  // minutes before wall.
  auto leftover = [&](const std::string& name, const std::string& material,
                      std::chrono::minutes age) {
    Record r;
    r.path = material;
    r.createdAt = wall - age;
    spit(d / name, encodeRecord(r));
    backdate(d / name, age);
  };
  // Killed after creating the file, before publishing its record.
  spit(d / "orphan", "");
  leftover(".record-0000000000000001.tmp", d / "orphan", std::chrono::minutes(11));
  // Killed after claiming a record for removal.
  spit(d / "claimed", "secret");
  leftover(".reap-0000000000000002.tmp", d / "claimed", std::chrono::minutes(30));
  // A write still in progress.
  spit(d / "young", "");
  // At one minute old this leftover still counts as a write in progress.
  leftover(".record-0000000000000003.tmp", d / "young", std::chrono::minutes(1));
  // An --out target lies elsewhere: only the leftover record goes.
  spit(elsewhere / "target", "");
  leftover(".record-0000000000000004.tmp", elsewhere / "target", std::chrono::minutes(11));
  // A file that another Delivery has since published a record for stays.
  auto live = Deliver(d.path(), "live", bytes("kept"), std::nullopt);
  ASSERT_TRUE(live);
  leftover(".record-0000000000000005.tmp", live->FilePath, std::chrono::minutes(11));

  // Leftovers are taken without being listed in removed.
  auto swept = Sweep(d.path(), wall);
  EXPECT_FALSE(swept.error);
  EXPECT_TRUE(swept.removed.empty());
  EXPECT_FALSE(exists(d / "orphan"));
  EXPECT_FALSE(exists(d / ".record-0000000000000001.tmp"));
  EXPECT_FALSE(exists(d / "claimed"));
  EXPECT_FALSE(exists(d / ".reap-0000000000000002.tmp"));
  EXPECT_TRUE(exists(d / "young"));
  EXPECT_TRUE(exists(d / ".record-0000000000000003.tmp"));
  EXPECT_TRUE(exists(elsewhere / "target"));
  EXPECT_FALSE(exists(d / ".record-0000000000000004.tmp"));
  EXPECT_EQ(slurp(live->FilePath), "kept");
  EXPECT_TRUE(exists(live->MetaPath));
  EXPECT_FALSE(exists(d / ".record-0000000000000005.tmp"));

  // clean takes what has become old by its own clock.
  backdate(d / ".record-0000000000000003.tmp", std::chrono::minutes(11));
  auto cleaned = Clean(d.path());
  EXPECT_FALSE(cleaned.error);
  EXPECT_FALSE(exists(d / "young"));
  EXPECT_FALSE(exists(d / ".record-0000000000000003.tmp"));
}

// A record written long ago and claimed a moment ago by a live removal: its
// claim is young, so a sweep running beside that removal leaves the claim and
// the file it names alone.
TEST(Sweep, AFreshClaimOfAnOldRecordIsNoLeftover) {
  TempDir d;
  const base::Time wall = std::chrono::time_point_cast<base::Duration>(base::Clock::now());
  auto old = Deliver(d.path(), "old", bytes("in use"), std::nullopt);
  ASSERT_TRUE(old);
  const auto written = std::chrono::duration_cast<std::chrono::seconds>(
      (wall - std::chrono::hours(1)).time_since_epoch());
  timespec ts[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(written.count()), 0}};
  // The record's mtime is set an hour back, so it is old when it is claimed.
  ASSERT_EQ(::utimensat(AT_FDCWD, old->MetaPath.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);

  auto claim = internal::claimRecord(old->MetaPath);
  ASSERT_TRUE(claim) << claim.error().message();
  auto swept = Sweep(d.path(), wall);
  EXPECT_FALSE(swept.error);
  EXPECT_TRUE(exists(*claim));
  EXPECT_EQ(slurp(old->FilePath), "in use");
}

TEST(Withdraw, RemovesItsOwnDeliveryButNotOneThatTookTheName) {
  TempDir d;
  auto mine = Deliver(d.path(), "k", bytes("mine"), at(100));
  ASSERT_TRUE(mine);
  // A sweep took it and another command delivered under the same name.
  ASSERT_EQ(Sweep(d.path(), at(100)).removed.size(), 1u);
  auto theirs = Deliver(d.path(), "k", bytes("theirs"), at(500));
  ASSERT_TRUE(theirs);
  ASSERT_EQ(theirs->FilePath, mine->FilePath);
  // Both deliveries share one path; only CreatedAt tells them apart.
  ASSERT_NE(theirs->CreatedAt, mine->CreatedAt);

  // Withdraw with mine's CreatedAt succeeds but leaves theirs, whose record keeps its own
  // createdAt.
  EXPECT_TRUE(Withdraw(mine->FilePath, mine->MetaPath, mine->CreatedAt));
  EXPECT_EQ(slurp(theirs->FilePath), "theirs");
  EXPECT_EQ(ReadRecord(theirs->MetaPath)->createdAt, theirs->CreatedAt);
  EXPECT_EQ(names(d.path()), (std::vector<std::string>{"k", "k.meta.json"}));

  EXPECT_TRUE(Withdraw(theirs->FilePath, theirs->MetaPath, theirs->CreatedAt));
  EXPECT_TRUE(names(d.path()).empty());
  // Already gone: nothing to do.
  EXPECT_TRUE(Withdraw(theirs->FilePath, theirs->MetaPath, theirs->CreatedAt));
}

TEST(Withdraw, ARemovalFailureKeepsTheRecord) {
  TempDir d;
  Record r;
  r.path = d / "sub";  // a directory: unlinking it fails
  r.createdAt = at(7);
  ASSERT_EQ(::mkdir(r.path.c_str(), 0700), 0);
  ASSERT_TRUE(internal::publishNewRecord(d / "sub.meta.json", r));
  // Removing a directory by unlink fails, so Withdraw returns an error and the record is restored
  // unchanged.
  auto st = Withdraw(r.path, d / "sub.meta.json", r.createdAt);
  ASSERT_FALSE(st);
  EXPECT_EQ(ReadRecord(d / "sub.meta.json").value(), r);
  EXPECT_EQ(names(d.path()), (std::vector<std::string>{"sub", "sub.meta.json"}));
}

}  // namespace
}  // namespace corv::delivery
