/*
 * Exercises the delivery store through its public calls. sanitize turns a requested name into a
 * file name, and encodeRecord and ReadRecord round-trip the JSON record kept beside each delivered
 * file. Deliver and DeliverAt publish a secret as a 0600 file with a record in a 0700 directory,
 * Renew rewrites a record's expiry, and Clean sweeps the directory. Each test runs in its own
 * TempDir and checks the results on disk, often by listing the directory to show that no partial
 * entries remain after success or failure. Taken names are retried with -2, -3 and so on, up to
 * 100 candidates.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "delivery/delivery.h"
#include "delivery/internal.h"
#include "testutil.h"

namespace corv::delivery {
namespace {

using testing::at;
using testing::bytes;
using testing::exists;
using testing::modeOf;
using testing::names;
using testing::slurp;
using testing::spit;
using testing::TempDir;

// Space, slash and each non-ASCII code point or invalid byte become one underscore, so é (two
// bytes) gives one "_" and two CJK characters give "__". Only ".", ".." and the empty string map
// to "secret", so ".../" keeps its dots. Output is capped at 100 characters counted after
// replacement, so 99 k plus é fits exactly.
TEST(Sanitize, Table) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"ssh key/é", "ssh_key__"},
      {"id_ed25519.pub-2", "id_ed25519.pub-2"},
      {"..", "secret"},
      {".", "secret"},
      {"", "secret"},
      {"a\xff"
       "b",
       "a_b"},
      {"日本", "__"},
      {std::string(150, 'k'), std::string(100, 'k')},
      {std::string(99, 'k') + "é", std::string(99, 'k') + "_"},
      {".../", "..._"},
  };
  // Streaming c.in names the failing case in the message.
  for (const auto& c : cases) EXPECT_EQ(sanitize(c.in), c.want) << c.in;
}

// Keys come out in a fixed order. Unset kind, token and gpgconf are left out, a missing expiry is
// written as null, and each record ends in a newline.
TEST(Record, EncodesKeysInOrderWithNanosecondsAndNullExpiry) {
  Record r;
  r.path = "/d/key";
  // 120 ns is printed as .00000012: nine fractional digits with the trailing zeros dropped.
  r.createdAt = at(1700000000) + std::chrono::nanoseconds(120);
  EXPECT_EQ(encodeRecord(r),
            "{\"path\":\"/d/key\",\"expires_at\":null,"
            "\"created_at\":\"2023-11-14T22:13:20.00000012Z\"}\n");

  Record g;
  g.kind = "gpg-home";
  g.token = std::string(32, 'a');
  g.gpgconf = "/usr/bin/gpgconf";
  g.path = "/tmp/corv-gpg-x";
  // 500 ms prints as .5, and the whole-second createdAt prints with no fraction at all.
  g.expiresAt = at(1700000060) + std::chrono::milliseconds(500);
  g.createdAt = at(1700000000);
  EXPECT_EQ(encodeRecord(g), "{\"kind\":\"gpg-home\",\"token\":\"" + std::string(32, 'a') +
                                 "\",\"gpgconf\":\"/usr/bin/gpgconf\",\"path\":\"/tmp/corv-gpg-x\","
                                 "\"expires_at\":\"2023-11-14T22:14:20.5Z\","
                                 "\"created_at\":\"2023-11-14T22:13:20Z\"}\n");
}

// Parse failures carry a "parsing <path>: " prefix, and a record without a path is refused the
// same way. A missing file keeps the not-exist kind instead.
TEST(Record, ReadRejectsInvalidAndPathless) {
  TempDir d;
  const std::string meta = d / "x.meta.json";
  spit(meta, "{not json");
  auto bad = ReadRecord(meta);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parsing " + meta + ": ")) << bad.error().message();

  spit(meta, R"({"expires_at":null,"created_at":"2023-11-14T22:13:20Z"})");
  auto pathless = ReadRecord(meta);
  ASSERT_FALSE(pathless);
  EXPECT_EQ(pathless.error().message(), "parsing " + meta + ": record has no path");

  auto missing = ReadRecord(d / "none.meta.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotExist(missing.error()));
}

TEST(Deliver, WritesPrivateFileAfterItsRecordAndNumbersTakenNames) {
  TempDir root;
  const std::string dir = root / "cfg/deliveries";
  const auto expiry = at(1700000900);
  auto first = Deliver(dir, "ssh key/é", bytes("KEY-1"), expiry);
  ASSERT_TRUE(first) << first.error().message();
  // Both the space and the slash in the requested name are sanitized to underscores.
  EXPECT_EQ(first->FilePath, dir + "/ssh_key__");
  EXPECT_EQ(first->MetaPath, dir + "/ssh_key__.meta.json");
  EXPECT_EQ(slurp(first->FilePath), "KEY-1");
  // The file and its record are private, and every directory Deliver creates, including the parent
  // cfg, gets 0700.
  EXPECT_EQ(modeOf(first->FilePath), 0600u);
  EXPECT_EQ(modeOf(first->MetaPath), 0600u);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(root / "cfg"), 0700u);

  auto rec = ReadRecord(first->MetaPath);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->path, first->FilePath);
  EXPECT_EQ(rec->expiresAt, expiry);
  EXPECT_EQ(rec->createdAt, first->CreatedAt);
  // The meta file's bytes equal the re-encoding of what it parses to, so a read and write
  // round-trip loses nothing.
  EXPECT_EQ(slurp(first->MetaPath), encodeRecord(*rec));

  // The same name is now taken, so the result gets "-2" and the first file keeps its content. A
  // nullopt expiry is stored as null.
  auto second = Deliver(dir, "ssh key/é", bytes("KEY-2"), std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->FilePath, dir + "/ssh_key__-2");
  EXPECT_TRUE(slurp(second->MetaPath).find("\"expires_at\":null") != std::string::npos);
  EXPECT_EQ(slurp(first->FilePath), "KEY-1");

  auto dots = Deliver(dir, "...", bytes("x"), std::nullopt);
  ASSERT_TRUE(dots);
  // "..." as a delivery name ends up at "secret".
  EXPECT_EQ(dots->FilePath, dir + "/secret");
  // No temporary publishing names are left behind.
  EXPECT_EQ(names(dir),
            (std::vector<std::string>{"secret", "secret.meta.json", "ssh_key__", "ssh_key__-2",
                                      "ssh_key__-2.meta.json", "ssh_key__.meta.json"}));
}

TEST(Deliver, TightensAnOpenDirectory) {
  TempDir root;
  const std::string dir = root / "deliveries";
  // chmod follows mkdir because the umask can clear bits that mkdir asked for.
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_TRUE(Deliver(dir, "k", bytes("v"), std::nullopt));
  EXPECT_EQ(modeOf(dir), 0700u);
}

// Running as root, another user's deliveries directory used to be narrowed
// to 0700 and filled with root's files.
TEST(Deliver, RootRefusesADirectoryOwnedByAnotherUser) {
  // Only root can chown the directory to another uid.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as another user";
  TempDir d;
  ASSERT_EQ(::chmod(d.path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(d.path().c_str(), 65534, 65534), 0);
  auto del = Deliver(d.path(), "k", bytes("secret"), std::nullopt);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message(), d.path() +
                                       " belongs to uid 65534, and corv is running as root — "
                                       "refusing to use another user's files; run corv as that "
                                       "user");
  // On refusal the directory keeps its 0755 mode and receives no files.
  EXPECT_EQ(modeOf(d.path()), 0755u);
  EXPECT_TRUE(names(d.path()).empty());
}

TEST(Deliver, NeverNamesAFileLikeTheStoresOwnFiles) {
  TempDir root;
  for (const char* name : {"other.meta.json", "reaper-v2.lock"}) {
    auto d = Deliver(root.path(), name, bytes("v"), std::nullopt);
    ASSERT_TRUE(d);
    // A name that ends like a record or lock file gets "_" appended.
    EXPECT_EQ(d->FilePath, root / (std::string(name) + "_"));
  }
  // Nothing in the directory reads as a stray record or a lock.
  auto swept = Clean(root.path());
  EXPECT_FALSE(swept.error);
  // Clean reports two removals and leaves the directory empty.
  EXPECT_EQ(swept.removed.size(), 2u);
  EXPECT_TRUE(names(root.path()).empty());
}

TEST(Deliver, ExhaustedNamesLeaveNoFile) {
  TempDir d;
  // Every candidate's record name is taken, so no record can be published.
  ASSERT_EQ(::mkdir((d / "key.meta.json").c_str(), 0700), 0);
  // Directories occupy key.meta.json and key-2 through key-100, which makes 100 record names that
  // cannot be created.
  for (int i = 2; i <= 100; ++i) {
    ASSERT_EQ(::mkdir((d / ("key-" + std::to_string(i) + ".meta.json")).c_str(), 0700), 0);
  }
  auto res = Deliver(d.path(), "key", bytes("SECRET"), std::nullopt);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "no free delivery name for \"key\" after 100 tries");
  // Only the 100 blocking directories remain, so the secret's file was not left behind.
  for (const auto& n : names(d.path())) EXPECT_TRUE(n.ends_with(".meta.json")) << n;
  EXPECT_EQ(names(d.path()).size(), 100u);
}

TEST(DeliverAt, NeverTouchesAnExistingTarget) {
  TempDir d;
  const std::string dir = d / "deliveries";
  const std::string target = d / "id_ed25519";
  spit(target, "mine");
  auto res = DeliverAt(dir, target, bytes("SECRET"), std::nullopt);
  ASSERT_FALSE(res);
  EXPECT_TRUE(isExist(res.error())) << res.error().message();
  EXPECT_EQ(slurp(target), "mine");
  // The deliveries directory is never created, and names yields an empty list for a missing
  // directory.
  EXPECT_TRUE(names(dir).empty());
}

TEST(DeliverAt, TracksTheTargetUnderAnOutRecord) {
  TempDir d;
  const std::string dir = d / "deliveries";
  ASSERT_EQ(::mkdir((d / "out").c_str(), 0700), 0);
  // The ".." segment is resolved, so the recorded target is out/my key.
  auto a = DeliverAt(dir, d / "out/../out/my key", bytes("A"), at(1700000100));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->FilePath, d / "out/my key");
  // The record name is "out-" plus the sanitized file name, not the parent's name. The second
  // target, in other/, also gets out-my_key, numbered -2.
  EXPECT_EQ(a->MetaPath, dir + "/out-my_key.meta.json");
  EXPECT_EQ(slurp(a->FilePath), "A");
  EXPECT_EQ(modeOf(a->FilePath), 0600u);
  EXPECT_EQ(ReadRecord(a->MetaPath)->path, d / "out/my key");

  ASSERT_EQ(::mkdir((d / "other").c_str(), 0700), 0);
  auto b = DeliverAt(dir, d / "other/my key", bytes("B"), std::nullopt);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->MetaPath, dir + "/out-my_key-2.meta.json");
}

TEST(DeliverAt, APathThatJSONCannotHoldIsRefusedAndUndone) {
  TempDir d;
  const std::string target = d / "k\xff";
  auto res = DeliverAt(d / "deliveries", target, bytes("SECRET"), std::nullopt);
  ASSERT_FALSE(res);
  // The invalid byte appears as a \xff escape in the message.
  EXPECT_EQ(res.error().message(), "delivery path \"" + d.path() + "/k\\xff\" is not valid UTF-8");
  // The target was removed and no record exists.
  EXPECT_FALSE(exists(target));
  EXPECT_TRUE(names(d / "deliveries").empty());
}

TEST(DeliverAt, ExhaustedRecordNamesRemoveTheTarget) {
  TempDir d;
  const std::string dir = d / "deliveries";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // Blocks out-t.meta.json and out-t-2 through out-t-100, so all 100 record names are taken.
  ASSERT_EQ(::mkdir((dir + "/out-t.meta.json").c_str(), 0700), 0);
  for (int i = 2; i <= 100; ++i) {
    ASSERT_EQ(::mkdir((dir + "/out-t-" + std::to_string(i) + ".meta.json").c_str(), 0700), 0);
  }
  auto res = DeliverAt(dir, d / "t", bytes("SECRET"), std::nullopt);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "no free delivery record name for \"out-t\" after 100 tries");
  // Running out of record names removes the already placed target.
  EXPECT_FALSE(exists(d / "t"));
}

TEST(Renew, ReplacesTheExpiryAtomically) {
  TempDir d;
  auto del = Deliver(d.path(), "k", bytes("v"), at(100));
  ASSERT_TRUE(del);
  ASSERT_TRUE(Renew(del->FilePath, del->MetaPath, at(400)));
  auto r = ReadRecord(del->MetaPath);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->expiresAt, at(400));
  // Only the expiry changes, and createdAt survives the rewrite.
  EXPECT_EQ(r->createdAt, del->CreatedAt);
  // No temporary entry is left beside the pair, and the record stays 0600.
  EXPECT_EQ(names(d.path()), (std::vector<std::string>{"k", "k.meta.json"}));
  EXPECT_EQ(modeOf(del->MetaPath), 0600u);
}

TEST(Renew, ARecordNamingAnotherFileCountsAsGone) {
  TempDir d;
  auto del = Deliver(d.path(), "k", bytes("v"), at(100));
  ASSERT_TRUE(del);
  // The record's path differs from the file given, and this is reported as a not-exist error.
  auto st = Renew(d / "elsewhere", del->MetaPath, at(400));
  ASSERT_FALSE(st);
  EXPECT_TRUE(isNotExist(st.error()));
  EXPECT_EQ(st.error().message(),
            "delivery record " + del->MetaPath + " names another file: file does not exist");
  // The refused renewal leaves the old expiry in place.
  EXPECT_EQ(ReadRecord(del->MetaPath)->expiresAt, at(100));

  // A missing record is also a not-exist error.
  auto gone = Renew(del->FilePath, d / "none.meta.json", at(400));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(isNotExist(gone.error()));
}

}  // namespace
}  // namespace corv::delivery
