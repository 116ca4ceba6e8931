/*
 * Exercises Store against FakeKeyring and a throw-away ConfigDir: decoding of "token\ngeneration"
 * values, the order in which Load and LoadKey consult the keychain and the file rung, where Save,
 * the conditional saves and staged key promotion write and what they purge, writeSecretFile error
 * texts, pruning of stale temporaries, and refusal of links, non-regular, oversized and
 * foreign-owned files. Several tests change keyring error fields part-way through, so their steps
 * must run in the written order.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <vector>

#include "base/encoding.h"
#include "base/private_file.h"
#include "store_fixture.h"

namespace corv::tokenstore::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// 32 bytes is the only key length StageKey and LoadKey accept; the base64 form is what lands in
// both the keychain and the key file.
const std::string kKey32(32, 'k');
const std::string kKey32B64 = base::base64Encode(kKey32);

// Views the string's bytes without copying, so the string must outlive the span; here it is passed
// straight into the call.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// decodeValue trims whitespace around both lines. A missing or empty second line gives generation
// 0 with no warning; a non-number, a negative, a third line or an overflowing number also give 0,
// but with kUnreadableGenerationWarning, and the token survives in every case. Example: "  tok \n
// 7 \n" yields "tok" and 7.
TEST(DecodeValue, GenerationsAndWarnings) {
  struct Case {
    std::string text, token;
    std::int64_t gen;
    bool warns;
  } cases[] = {
      {"tok", "tok", 0, false},
      {"tok\n7", "tok", 7, false},
      {"  tok \n 7 \n", "tok", 7, false},
      {"tok\n", "tok", 0, false},
      {"tok\nx", "tok", 0, true},
      {"tok\n-3", "tok", 0, true},
      {"tok\n7\n8", "tok", 0, true},
      {"tok\n99999999999999999999", "tok", 0, true},
      {" \n ", "", 0, false},
  };
  for (const auto& c : cases) {
    DecodedValue d = decodeValue(c.text);
    EXPECT_EQ(d.Token.view(), c.token) << c.text;
    EXPECT_EQ(d.Generation, c.gen) << c.text;
    EXPECT_EQ(d.Warning, c.warns ? kUnreadableGenerationWarning : "") << c.text;
  }
  // encodeValue joins token and decimal generation with one newline, and decodeValue reads the
  // generation back unchanged.
  EXPECT_EQ(encodeValue(S("tok"), 12).view(), "tok\n12");
  EXPECT_EQ(decodeValue(encodeValue(S("tok"), 12).view()).Generation, 12);
}

// The keychain wins even though the file holds the higher generation 9 against 4: generations are
// not compared across rungs.
TEST_F(StoreTest, LoadPrefersTheKeychain) {
  put("token", "file-token\n9");
  keyring->entries["corvane/agent-token"] = "chain-token\n4";
  auto l = store.Load();
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->Token.view(), "chain-token");
  EXPECT_EQ(l->Generation, 4);
  EXPECT_EQ(l->Mode, Mode::Keychain);
  EXPECT_TRUE(l->Warnings.empty());

  // An empty token in the keychain is "nothing stored", not a reason to
  // fall back to the file.
  keyring->entries["corvane/agent-token"] = " \n ";
  // A whitespace-only value decodes to an empty token, which Load reports as kNoAgentToken.
  auto empty = store.Load();
  ASSERT_FALSE(empty);
  EXPECT_TRUE(base::is(empty.error(), kNoAgentToken));
}

// Warnings come in a fixed order: unreadable generation, then file mode, then directory mode. "zz"
// is unreadable, so the generation falls to 0.
TEST_F(StoreTest, LoadFromFileWarnsInOrder) {
  put("token", "file-token\nzz", 0640);
  ::chmod(store.ConfigDir.c_str(), 0755);
  auto l = store.Load();
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->Token.view(), "file-token");
  EXPECT_EQ(l->Generation, 0);
  EXPECT_EQ(l->Mode, Mode::File);
  EXPECT_THAT(
      l->Warnings,
      ElementsAre(kUnreadableGenerationWarning,
                  "token file " + path("token") + " is mode 0640 — tighten it to 0600 (chmod 600)",
                  "config dir " + store.ConfigDir +
                      " is mode 0755 — tighten it to 0700 (chmod 700); another local user "
                      "can replace the token file inside it"));
  // No warning text may carry the token itself.
  for (const auto& w : l->Warnings) EXPECT_THAT(w, Not(HasSubstr("file-token")));
}

// A failing keychain get turns into kKeychainUnreachable only when a tenant pin is on disk and no
// agent-key file is. The result still matches the original error and prefixes its message.
TEST_F(StoreTest, NothingStoredBecomesKeychainUnreachableOnlyWhenEnrolledOffTheFileRung) {
  const base::Error boom("Cannot autolaunch D-Bus without X11 $DISPLAY");
  // Not enrolled at all: the keychain error does not matter.
  keyring->getErr = boom;
  auto plain = store.Load();
  ASSERT_FALSE(plain);
  EXPECT_TRUE(base::is(plain.error(), kNoAgentToken));

  // Enrolled (tenant pin) and nothing on the file rung: the token must be in
  // the keychain we cannot reach.
  put("tenant", "tnt_x");
  auto split = store.Load();
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error().message(),
            "the OS keychain is not reachable in this session: Cannot autolaunch D-Bus without X11 "
            "$DISPLAY");
  EXPECT_TRUE(base::is(split.error(), kKeychainUnreachable));
  EXPECT_TRUE(base::is(split.error(), boom));
  // LoadKey applies the same rule as Load.
  auto splitKey = store.LoadKey();
  ASSERT_FALSE(splitKey);
  EXPECT_TRUE(base::is(splitKey.error(), kKeychainUnreachable));

  // A keychain that answers "not found" is an honest "not stored".
  keyring->getErr.reset();
  // With getErr cleared the fake answers kKeychainEntryNotFound, which stays a plain
  // kNoAgentToken.
  auto absent = store.Load();
  ASSERT_FALSE(absent);
  EXPECT_TRUE(base::is(absent.error(), kNoAgentToken));
  EXPECT_FALSE(base::is(absent.error(), kKeychainUnreachable));

  // The key on the file rung means the machine lives on files.
  keyring->getErr = boom;
  // An agent-key file puts the machine on the file rung, so the unreachable keychain no longer
  // matters.
  put("agent-key", kKey32B64);
  auto withKeyFile = store.Load();
  ASSERT_FALSE(withKeyFile);
  EXPECT_TRUE(base::is(withKeyFile.error(), kNoAgentToken));
  EXPECT_FALSE(base::is(withKeyFile.error(), kKeychainUnreachable));
}

// A successful keychain write stores "new\n2" and deletes the older token file, so only one copy
// remains.
TEST_F(StoreTest, KeychainWriteRemovesTheTokenFile) {
  put("token", "old\n1");
  auto m = store.Save(S("new"), 2);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m, Mode::Keychain);
  EXPECT_EQ(keyring->value("agent-token"), "new\n2");
  EXPECT_FALSE(exists("token"));
}

// With a key file on disk, Save writes the token file at 0600 without any keychain set call, then
// removes the stale keychain token.
TEST_F(StoreTest, TokenFollowsTheKeyToTheFileRungAndPurgesTheKeychain) {
  put("agent-key", kKey32B64);
  keyring->entries["corvane/agent-token"] = "stale\n1";
  auto m = store.Save(S("new"), 5);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m, Mode::File);
  EXPECT_EQ(keyring->sets, 0);
  EXPECT_EQ(read("token"), "new\n5");
  EXPECT_EQ(mode(path("token")), 0600u);
  EXPECT_FALSE(keyring->has("agent-token"));
}

// A refused keychain write falls back to a 0600 token file, and the already existing 0755
// directory is narrowed to 0700.
TEST_F(StoreTest, RefusedKeychainWriteFallsBackToAPrivateFile) {
  keyring->setErr = base::Error("Cannot create an item in a locked collection");
  // The directory exists with wider modes: the save narrows it.
  fs::create_directories(store.ConfigDir);
  ::chmod(store.ConfigDir.c_str(), 0755);
  auto m = store.Save(S("new"), 0);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m, Mode::File);
  EXPECT_EQ(read("token"), "new\n0");
  EXPECT_EQ(mode(path("token")), 0600u);
  EXPECT_EQ(mode(store.ConfigDir), 0700u);

  // A copy of the fixture's store with no keyring writes straight to the file and leaves the
  // fixture's own store unchanged.
  Store noKeyring = store;
  noKeyring.Keyring = nullptr;
  auto m2 = noKeyring.Save(S("newer"), 1);
  ASSERT_TRUE(m2);
  EXPECT_EQ(*m2, Mode::File);
  EXPECT_EQ(read("token"), "newer\n1");
}

// When the keychain still holds a token and refuses to delete it, Save fails after writing the
// file, because Load would keep returning the keychain copy. The message names the file but
// contains no secret text.
TEST_F(StoreTest, FileWritePurgesTheKeychainTokenStrictly) {
  keyring->setErr = base::Error("write refused");
  keyring->removeErr = base::Error("delete refused");
  keyring->entries["corvane/agent-token"] = "stale-secret\n1";
  auto m = store.Save(S("fresh-secret"), 2);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(),
            "the OS keychain still holds an older agent token and would not delete it (delete "
            "refused) — corv reads the keychain first, so it would keep presenting that one "
            "instead of the one written to " +
                path("token"));
  EXPECT_THAT(m.error().message(), Not(HasSubstr("secret")));

  // Locked: not readable now, but it will be once unlocked.
  keyring->getErr = kKeychainLocked;
  // A locked keychain may still hold the old token, so Save still fails while the delete is
  // refused.
  EXPECT_FALSE(store.Save(S("fresh-secret"), 2));

  // Unreadable for another reason: nothing stale can be presented.
  keyring->getErr = base::Error("no bus");
  // Any other get error means no stale token can be read back, so the same refused delete no
  // longer fails Save.
  auto ok = store.Save(S("fresh-secret"), 2);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, Mode::File);
}

// A refused delete of the keychain key does not fail promotion to the key file; removes == 1 shows
// exactly one delete was tried.
TEST_F(StoreTest, KeyFileWritePurgesTheKeychainKeyLeniently) {
  keyring->setErr = base::Error("write refused");
  keyring->removeErr = base::Error("delete refused");
  auto staged = store.StageKey(bytes(kKey32));
  ASSERT_TRUE(staged) << staged.error().message();
  auto m = staged->Promote();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m, Mode::File);
  EXPECT_EQ(read("agent-key"), kKey32B64);
  EXPECT_EQ(mode(path("agent-key")), 0600u);
  EXPECT_EQ(keyring->removes, 1);
}

// SaveIfNewer saves when the offered generation exceeds a known stored one, even for another
// presented token. With an unknown stored generation of 0, it saves only when the presented token
// equals the stored one. SaveIfCurrent saves only on an exact token match and writes generation 0.
// Every refusal, including an empty store, is kTokenNotNewer.
TEST_F(StoreTest, SaveIfNewerAndSaveIfCurrent) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // keychain value, nullopt: nothing stored
    std::string presented;
    std::int64_t offered;  // 0: SaveIfCurrent
    bool saves;
  } cases[] = {
      {"same generation", "tok\n3", "tok", 3, false},
      {"lower generation", "tok\n3", "tok", 2, false},
      {"higher generation", "tok\n3", "other", 4, true},
      {"unknown stored, other token", "tok\n0", "other", 4, false},
      {"unknown stored, presented token", "tok", "tok", 4, true},
      {"empty store", std::nullopt, "tok", 4, false},
      {"current: presented", "tok\n3", "tok", 0, true},
      {"current: other", "tok\n3", "other", 0, false},
      {"current: empty", std::nullopt, "tok", 0, false},
  };
  for (const auto& c : cases) {
    keyring->entries.clear();
    if (c.stored) keyring->entries["corvane/agent-token"] = *c.stored;
    // An offered generation of 0 selects SaveIfCurrent, so a successful save writes "succ\n0".
    auto m = c.offered > 0 ? store.SaveIfNewer(S(c.presented), S("succ"), c.offered)
                           : store.SaveIfCurrent(S(c.presented), S("succ"));
    if (c.saves) {
      ASSERT_TRUE(m) << c.name << ": " << m.error().message();
      EXPECT_EQ(keyring->value("agent-token"), "succ\n" + std::to_string(c.offered)) << c.name;
    } else {
      ASSERT_FALSE(m) << c.name;
      EXPECT_TRUE(base::is(m.error(), kTokenNotNewer)) << c.name;
      // A refused save leaves the stored value byte for byte as it was.
      if (c.stored) {
        EXPECT_EQ(keyring->value("agent-token"), *c.stored) << c.name;
      }
    }
  }
  // A load failure other than "nothing stored" is passed on.
  keyring->entries.clear();
  // With a tenant pin on disk the unreachable keychain is a real load failure, and it is passed on
  // as is, not turned into kTokenNotNewer.
  keyring->getErr = base::Error("no bus");
  put("tenant", "tnt_x");
  auto m = store.SaveIfNewer(S("tok"), S("succ"), 2);
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::is(m.error(), kKeychainUnreachable));
}

// A keychain key is base64-decoded, and a bad entry fails without falling back to the file. On the
// file rung, whitespace is trimmed, a wrong length is reported without the encoded text, loose
// modes become warnings, and a whitespace-only file is kNoAgentKey.
TEST_F(StoreTest, LoadKeyRungsAndDecoding) {
  keyring->entries["corvane/agent-key"] = kKey32B64;
  auto k = store.LoadKey();
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(k->Mode, Mode::Keychain);
  EXPECT_EQ(k->Key.view(), kKey32);

  // A bad keychain entry is an error; the file rung is not consulted.
  put("agent-key", kKey32B64);
  keyring->entries["corvane/agent-key"] = "not base64!";
  auto bad = store.LoadKey();
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(),
              HasSubstr("agent key in keychain entry corvane/agent-key is not valid base64: "));

  keyring->entries.clear();
  const std::string short31 = base::base64Encode(std::string(31, 's'));
  put("agent-key", short31 + "\n", 0644);
  auto shortKey = store.LoadKey();
  ASSERT_FALSE(shortKey);
  EXPECT_EQ(shortKey.error().message(),
            "agent key in " + path("agent-key") + " is 31 bytes, want 32");
  EXPECT_THAT(shortKey.error().message(), Not(HasSubstr(short31)));

  // The leading space and trailing newline are trimmed before decoding.
  put("agent-key", " " + kKey32B64 + "\n", 0644);
  ::chmod(store.ConfigDir.c_str(), 0750);
  auto file = store.LoadKey();
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->Mode, Mode::File);
  EXPECT_EQ(file->Key.view(), kKey32);
  EXPECT_THAT(file->Warnings,
              ElementsAre("agent key file " + path("agent-key") +
                              " is mode 0644 — tighten it to 0600 (chmod 600)",
                          "config dir " + store.ConfigDir +
                              " is mode 0750 — tighten it to 0700 (chmod 700); another local user "
                              "can read the agent key inside it"));

  // put resets the directory to 0700 and the file to 0600, so the empty key is the only problem
  // left.
  put("agent-key", " \n");
  auto empty = store.LoadKey();
  ASSERT_FALSE(empty);
  EXPECT_TRUE(base::is(empty.error(), kNoAgentKey));
}

// StageKey rejects any length but 32 and writes a 0600 "agent-key.staged*" file in a 0700
// directory. Promote stores the base64 key in the keychain and removes both the staging file and
// the existing agent-key file.
TEST_F(StoreTest, StagedKeyPromotesToTheKeychainOrStaysOnFailure) {
  auto wrong = store.StageKey(bytes(std::string(31, 'k')));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "agent private key is 31 bytes, want 32");

  auto staged = store.StageKey(bytes(kKey32));
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_TRUE(fs::path(staged->Path()).filename().string().starts_with("agent-key.staged"));
  EXPECT_EQ(mode(staged->Path()), 0600u);
  EXPECT_EQ(mode(store.ConfigDir), 0700u);
  put("agent-key", "old");
  auto m = staged->Promote();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, Mode::Keychain);
  EXPECT_EQ(keyring->value("agent-key"), kKey32B64);
  EXPECT_FALSE(fs::exists(staged->Path()));
  EXPECT_FALSE(exists("agent-key"));

  // No keychain and the key file cannot be replaced: the staging file stays.
  Store files = store;
  files.Keyring = nullptr;
  auto again = files.StageKey(bytes(kKey32));
  ASSERT_TRUE(again);
  fs::create_directories(path("agent-key") + "/blocker");
  auto failed = again->Promote();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("writing agent key file: "));
  EXPECT_TRUE(fs::exists(again->Path()));
  again->Discard();
  EXPECT_FALSE(fs::exists(again->Path()));
}

// Each step of writeSecretFile(dir, temporary prefix, target, label, bytes) has its own prefix. A
// directory path under a regular file fails at "creating config dir". A 300-character prefix makes
// the temporary name impossible to create. A non-empty directory at the target fails at "writing".
TEST_F(StoreTest, WriteSecretFileErrorTexts) {
  const std::string blocker = root + "/file";
  { std::ofstream(blocker) << "x"; }
  auto dir = writeSecretFile(blocker + "/sub", ".token.tmp.", blocker + "/sub/token", "token file",
                             bytes("v"));
  ASSERT_FALSE(dir);
  EXPECT_THAT(dir.error().message(), ::testing::StartsWith("creating config dir: "));

  auto create = writeSecretFile(store.ConfigDir, std::string(300, 'p'), path("token"), "token file",
                                bytes("v"));
  ASSERT_FALSE(create);
  EXPECT_THAT(create.error().message(), ::testing::StartsWith("creating token file: "));

  fs::create_directories(path("token") + "/blocker");
  auto write =
      writeSecretFile(store.ConfigDir, ".token.tmp.", path("token"), "token file", bytes("v"));
  ASSERT_FALSE(write);
  EXPECT_THAT(write.error().message(), ::testing::StartsWith("writing token file: "));
  // A failed write leaves no temporary behind.
  for (const auto& e : fs::directory_iterator(store.ConfigDir)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".token.tmp.")) << e.path();
  }
}

// setErr sends the save to the file rung. The save removes temporaries (".token.tmp.*",
// "agent-key.staged*", ".signing-key.tmp.*") whose time is at least one hour before Now, so 3600 s
// is stale and 3599 s is kept. The lock file, ordinary files and directories survive at any age.
TEST_F(StoreTest, StaleTemporariesArePrunedAtTheOneHourBoundary) {
  keyring->setErr = base::Error("refused");
  // Sets both access and modification time to kNow minus ago without following links; the ASSERT
  // returns only from the lambda.
  auto age = [&](const std::string& name, std::chrono::seconds ago) {
    const auto t = kNow - ago;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch());
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(secs.count());
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path(name).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << name;
  };
  const std::chrono::seconds hour(3600);
  put(".token.tmp.old", "x");
  age(".token.tmp.old", hour);
  put(".token.tmp.young", "x");
  age(".token.tmp.young", hour - std::chrono::seconds(1));
  put("agent-key.staged123", "x");
  age("agent-key.staged123", 2 * hour);
  put(".signing-key.tmp.x", "x");
  age(".signing-key.tmp.x", 2 * hour);
  put(".signing-key.lock", "");
  age(".signing-key.lock", 2 * hour);
  put("server", "https://h");
  age("server", 2 * hour);
  fs::create_directories(path(".agent.tmp.dir"));
  age(".agent.tmp.dir", 2 * hour);

  ASSERT_TRUE(store.Save(S("tok"), 1));
  EXPECT_FALSE(exists(".token.tmp.old"));
  EXPECT_FALSE(exists("agent-key.staged123"));
  EXPECT_FALSE(exists(".signing-key.tmp.x"));
  EXPECT_TRUE(exists(".token.tmp.young"));
  EXPECT_TRUE(exists(".signing-key.lock"));
  EXPECT_TRUE(exists("server"));
  EXPECT_TRUE(exists(".agent.tmp.dir"));
  EXPECT_TRUE(exists("token"));
}

// The token and key files were opened following links, read to their end,
// and a FIFO among them held the command until something wrote to it.
TEST_F(StoreTest, TokenAndKeyAreReadOnlyFromBoundedRegularFiles) {
  // Without a keyring both loads go straight to the file rung.
  store.Keyring = nullptr;
  const std::string elsewhere = root + "/elsewhere";
  { std::ofstream(elsewhere) << "linked-token"; }
  ::chmod(elsewhere.c_str(), 0600);
  struct Case {
    const char* name;
    std::function<void(const std::string& file)> make;
    std::string want;  // the message after the file's path
  };
  const std::vector<Case> cases = {
      {"symbolic link", [&](const std::string& file) { fs::create_symlink(elsewhere, file); },
       " is a symbolic link — corv reads its private files only where they are"},
      {"FIFO", [](const std::string& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       " is not a regular file"},
      {"directory", [](const std::string& file) { fs::create_directory(file); },
       " is not a regular file"},
      {"oversized",
       [](const std::string& file) {
         // One byte over base::kMaxPrivateFileBytes; the expected message shows that limit.
         std::ofstream(file) << std::string(base::kMaxPrivateFileBytes + 1, 'a');
         ::chmod(file.c_str(), 0600);
       },
       " is larger than 65536 bytes"},
  };
  // The directory is created once; each case makes the file, loads it and removes it again.
  fs::create_directories(store.ConfigDir);
  for (const auto& c : cases) {
    for (const char* name : {"token", "agent-key"}) {
      SCOPED_TRACE(std::string(c.name) + " " + name);
      const std::string file = path(name);
      c.make(file);
      // Loading on another thread keeps the test thread free to notice an open that blocks.
      auto load = std::async(std::launch::async, [&] {
        if (std::string_view(name) == "token") {
          auto l = store.Load();
          return l ? std::string("loaded") : l.error().message();
        }
        auto k = store.LoadKey();
        return k ? std::string("loaded") : k.error().message();
      });
      if (load.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // Release the stuck open before failing.
        const int w = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) ::close(w);
        ADD_FAILURE() << "waited on " << file;
      }
      EXPECT_EQ(load.get(), file + c.want);
      // remove_all because the directory case leaves a directory.
      fs::remove_all(file);
    }
  }
}

// Running as root on a configuration directory that belongs to someone else,
// the directory used to be narrowed to 0700 and written into.
TEST_F(StoreTest, RootRefusesAConfigDirOwnedByAnotherUser) {
  // Only root can hand files to another uid with chown.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as another user";
  store.Keyring = nullptr;
  put("token", "their-token\n4");
  ::chmod(store.ConfigDir.c_str(), 0755);
  ASSERT_EQ(::chown(store.ConfigDir.c_str(), 65534, 65534), 0);
  const std::string want = store.ConfigDir +
                           " belongs to uid 65534, and corv is running as root — refusing to use "
                           "another user's files; run corv as that user";

  // Save refuses before touching anything: the directory keeps 0755 and the other user's token
  // stays as written.
  auto saved = store.Save(S("root-token"), 5);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "creating config dir: " + want);
  EXPECT_EQ(mode(store.ConfigDir), 0755u);
  EXPECT_EQ(read("token"), "their-token\n4");
  auto loaded = store.Load();
  ASSERT_FALSE(loaded);
  // Load reports the same refusal without the "creating config dir: " prefix.
  EXPECT_EQ(loaded.error().message(), want);

  // A file of theirs in a directory of root's is refused as well.
  ASSERT_EQ(::chown(store.ConfigDir.c_str(), 0, 0), 0);
  // Back under a root-owned directory, the file's own owner is checked as well.
  ASSERT_EQ(::chown(path("token").c_str(), 65534, 65534), 0);
  loaded = store.Load();
  ASSERT_FALSE(loaded);
  EXPECT_THAT(loaded.error().message(),
              ::testing::StartsWith(path("token") + " belongs to uid 65534"));
}

TEST_F(StoreTest, RungChecksDoNotFollowLinks) {
  // Nothing exists yet, so neither rung check finds a file.
  EXPECT_FALSE(store.KeyOnFileRung());
  EXPECT_FALSE(store.TokenOnFileRung());
  fs::create_directories(store.ConfigDir);
  fs::create_symlink("/nonexistent", path("agent-key"));
  // A dangling symbolic link counts as the key being on the file rung, so the check does not
  // follow links.
  EXPECT_TRUE(store.KeyOnFileRung());
  EXPECT_EQ(store.FilePath(), store.ConfigDir + "/token");
  EXPECT_EQ(store.SigningPinPath(), store.ConfigDir + "/signing-key");
  EXPECT_EQ(modeName(Mode::Keychain), "keychain");
  EXPECT_EQ(modeName(Mode::File), "file");
}

}  // namespace
}  // namespace corv::tokenstore::testing
