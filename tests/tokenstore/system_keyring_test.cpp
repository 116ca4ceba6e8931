// The Secret Service keyring against a real gnome-keyring. These tests touch
// a keychain, so they run only in the throw-away sessions that
// scripts/test.sh and tests/tokenstore/locked_keyring.sh set up (or with no
// session bus at all), never against a user's own keyring.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/encoding.h"
#include "base/text.h"
#include "store_fixture.h"

namespace corv::tokenstore::testing {
namespace {

using ::testing::HasSubstr;

bool envIs(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string_view(v) == value;
}

int openSockets() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with("socket:")) ++n;
  }
  return n;
}

std::string secretToolLookup(const std::string& user) {
  const std::string cmd = "secret-tool lookup service corvane username " + user;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "<popen failed>";
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

class SystemKeyringTest : public StoreTest {
 protected:
  void SetUp() override {
    if (!envIs("CORV_TEST_KEYRING", "1"))
      GTEST_SKIP() << "needs CORV_TEST_KEYRING=1 (scripts/test.sh)";
    store.Keyring = systemKeyring();
    (void)store.Keyring->remove(kKeychainService, kTokenUser);
    (void)store.Keyring->remove(kKeychainService, kKeyUser);
  }
  void TearDown() override {
    if (store.Keyring) {
      (void)store.Keyring->remove(kKeychainService, kTokenUser);
      (void)store.Keyring->remove(kKeychainService, kKeyUser);
    }
  }
};

TEST(SystemKeyringLazy, NoConnectionUntilFirstUse) {
  if (!envIs("CORV_TEST_KEYRING", "1"))
    GTEST_SKIP() << "needs CORV_TEST_KEYRING=1 (scripts/test.sh)";
  const int before = openSockets();
  auto k = systemKeyring();
  EXPECT_EQ(openSockets(), before);
  (void)k->get(kKeychainService, "corv-test-absent");
  EXPECT_GT(openSockets(), before);
}

// Sets environment variables for one scope, then puts them back.
class ScopedEnv {
 public:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Without any way to a session bus the keychain answers at once that there
// is none, and libsecret with the GLib stack under it is never loaded.
TEST(SystemKeyringLazy, NoSessionBusLoadsNothing) {
  const fs::path runtime = fs::temp_directory_path() / ("corv-nobus-" + std::to_string(::getpid()));
  fs::create_directories(runtime);
  const auto loaded = [] {
    void* h = ::dlopen("libsecret-1.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (h != nullptr) ::dlclose(h);
    return h != nullptr;
  };
  const bool loadedBefore = loaded();  // by an earlier test in this process
  {
    ScopedEnv env;
    env.set("DBUS_SESSION_BUS_ADDRESS", nullptr);
    env.set("DISPLAY", nullptr);
    env.set("XDG_RUNTIME_DIR", runtime.c_str());
    auto k = systemKeyring();
    const auto noBus = ::testing::HasSubstr("no D-Bus session bus");
    auto got = k->get(kKeychainService, kTokenUser);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), noBus);
    EXPECT_FALSE(base::is(got.error(), kKeychainEntryNotFound));
    auto set = k->set(kKeychainService, kTokenUser, S("tok"));
    ASSERT_FALSE(set);
    EXPECT_THAT(set.error().message(), noBus);
    auto removed = k->remove(kKeychainService, kTokenUser);
    ASSERT_FALSE(removed);
    EXPECT_THAT(removed.error().message(), noBus);
    if (!loadedBefore) {
      EXPECT_FALSE(loaded());
    }
  }
  fs::remove_all(runtime);
}

TEST_F(SystemKeyringTest, StoreLookupRemoveAndNotFound) {
  Keyring& k = *store.Keyring;
  auto absent = k.get(kKeychainService, kTokenUser);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(base::is(absent.error(), kKeychainEntryNotFound)) << absent.error().message();

  ASSERT_TRUE(k.set(kKeychainService, kTokenUser, S("tok-1\n7")));
  auto got = k.get(kKeychainService, kTokenUser);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->view(), "tok-1\n7");
  // Replacing keeps one entry.
  ASSERT_TRUE(k.set(kKeychainService, kTokenUser, S("tok-2\n8")));
  EXPECT_EQ(k.get(kKeychainService, kTokenUser)->view(), "tok-2\n8");

  const std::string key = base::base64Encode(std::string(32, 'q'));
  ASSERT_TRUE(k.set(kKeychainService, kKeyUser, S(key)));
  // Other Secret Service clients find the entries by the two attributes.
  EXPECT_EQ(std::string(base::trimSpace(secretToolLookup("agent-key"))), key);

  ASSERT_TRUE(k.remove(kKeychainService, kTokenUser));
  auto gone = k.get(kKeychainService, kTokenUser);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::is(gone.error(), kKeychainEntryNotFound));
  auto again = k.remove(kKeychainService, kTokenUser);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::is(again.error(), kKeychainEntryNotFound));
  EXPECT_EQ(k.get(kKeychainService, kKeyUser)->view(), key);
}

TEST_F(SystemKeyringTest, StoreKeepsTokenAndKeyInTheKeychain) {
  put("token", "old-file-token\n1");
  auto m = store.Save(S("tok-k"), 3);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m, Mode::Keychain);
  EXPECT_FALSE(exists("token"));
  auto l = store.Load();
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->Token.view(), "tok-k");
  EXPECT_EQ(l->Generation, 3);
  EXPECT_EQ(l->Mode, Mode::Keychain);

  const std::string key(32, 'z');
  auto staged = store.StageKey({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()});
  ASSERT_TRUE(staged);
  auto km = staged->Promote();
  ASSERT_TRUE(km) << km.error().message();
  EXPECT_EQ(*km, Mode::Keychain);
  auto lk = store.LoadKey();
  ASSERT_TRUE(lk) << lk.error().message();
  EXPECT_EQ(lk->Key.view(), key);
  EXPECT_EQ(lk->Mode, Mode::Keychain);

  // Moving the key to the file rung: the token follows and leaves the keychain.
  ASSERT_TRUE(writeSecretFile(store.ConfigDir, ".agent-key.tmp.", store.KeyFilePath(),
                              "agent key file", lk->Key.span()));
  ASSERT_EQ(*store.Save(S("tok-f"), 4), Mode::File);
  auto gone = store.Keyring->get(kKeychainService, kTokenUser);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::is(gone.error(), kKeychainEntryNotFound));
}

// Run by ctest with the session bus variables removed.
TEST(SystemKeyringNoBus, FallsBackToFilesAndRecognisesTheSplit) {
  if (!envIs("CORV_TEST_NO_BUS", "1")) GTEST_SKIP() << "run by the tokenstore_keyring_no_bus test";
  ASSERT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
  ASSERT_EQ(std::getenv("DISPLAY"), nullptr);
  std::string tmpl = (fs::temp_directory_path() / "corv-nobus-XXXXXX").string();
  const std::string root = mkdtemp(tmpl.data());
  Store store;
  store.ConfigDir = root + "/corvane";
  store.Keyring = systemKeyring();

  auto get = store.Keyring->get(kKeychainService, kTokenUser);
  ASSERT_FALSE(get);
  EXPECT_FALSE(base::is(get.error(), kKeychainEntryNotFound)) << get.error().message();
  auto del = store.Keyring->remove(kKeychainService, kTokenUser);
  ASSERT_FALSE(del);
  EXPECT_FALSE(base::is(del.error(), kKeychainEntryNotFound));

  // Enrolled from a desktop session: only the pins are on disk.
  ASSERT_TRUE(store.PinTenant("tnt_a"));
  auto l = store.Load();
  ASSERT_FALSE(l);
  EXPECT_TRUE(base::is(l.error(), kKeychainUnreachable));
  EXPECT_EQ(l.error().message(),
            "the OS keychain is not reachable in this session: " + get.error().message());
  auto lk = store.LoadKey();
  ASSERT_FALSE(lk);
  EXPECT_TRUE(base::is(lk.error(), kKeychainUnreachable));

  // Saving here falls back to the file rung.
  auto m = store.Save(S("tok-nobus"), 2);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m, Mode::File);
  auto again = store.Load();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Token.view(), "tok-nobus");
  EXPECT_EQ(again->Mode, Mode::File);
  fs::remove_all(root);
}

// Run by locked_keyring.sh: the login collection exists, holds an
// "agent-token" entry and is locked.
TEST(SystemKeyringLocked, LockedIsAnErrorNeverNotFound) {
  if (!envIs("CORV_TEST_LOCKED_KEYRING", "1")) GTEST_SKIP() << "run by locked_keyring.sh";
  auto k = systemKeyring();
  auto present = k->get(kKeychainService, kTokenUser);
  ASSERT_FALSE(present);
  EXPECT_TRUE(base::is(present.error(), kKeychainLocked)) << present.error().message();
  // An entry that does not exist cannot be told apart inside a locked
  // collection, so it is not reported as absent either.
  auto absent = k->get(kKeychainService, kKeyUser);
  ASSERT_FALSE(absent);
  EXPECT_FALSE(base::is(absent.error(), kKeychainEntryNotFound)) << absent.error().message();
  auto set = k->set(kKeychainService, kKeyUser, S("x"));
  EXPECT_FALSE(set);
  auto del = k->remove(kKeychainService, kTokenUser);
  ASSERT_FALSE(del);
  EXPECT_TRUE(base::is(del.error(), kKeychainLocked)) << del.error().message();

  std::string tmpl = (fs::temp_directory_path() / "corv-locked-XXXXXX").string();
  const std::string root = mkdtemp(tmpl.data());
  Store store;
  store.ConfigDir = root + "/corvane";
  store.Keyring = k;
  ASSERT_TRUE(store.PinAgent("agt_a"));
  auto l = store.Load();
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(),
            "the OS keychain is not reachable in this session: the keychain collection is locked");
  // The old token is still in the locked keychain and would be read first
  // once it is unlocked: saving to a file must say so.
  auto m = store.Save(S("fresh"), 4);
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().message(), HasSubstr("the OS keychain still holds an older agent token"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace corv::tokenstore::testing
