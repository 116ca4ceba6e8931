#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/encoding.h"
#include "store_fixture.h"

namespace corv::tokenstore::testing {
namespace {

using ::testing::HasSubstr;

std::array<std::uint8_t, 32> keyOf(std::uint8_t b) {
  std::array<std::uint8_t, 32> k;
  k.fill(b);
  return k;
}
std::string b64(std::span<const std::uint8_t> k) {
  return base::base64Encode(k);
}

TEST_F(StoreTest, SimplePinsRoundTripAndRefuseEmpty) {
  for (auto [pinned, sentinel] : {std::pair{&Store::PinnedServer, kNoServerPin},
                                  std::pair{&Store::PinnedTenant, kNoTenantPin},
                                  std::pair{&Store::PinnedAgent, kNoAgentPin}}) {
    auto r = (store.*pinned)();
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::is(r.error(), sentinel)) << r.error().message();
  }
  auto empty = store.PinTenant(" \t\n");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "refusing to pin an empty tenant pin");

  ASSERT_TRUE(store.PinServer(" https://h:8443 \n"));
  ASSERT_TRUE(store.PinTenant("tnt_a"));
  ASSERT_TRUE(store.PinAgent("agt_b"));
  EXPECT_EQ(read("server"), "https://h:8443");
  EXPECT_EQ(mode(path("server")), 0600u);
  EXPECT_EQ(mode(store.ConfigDir), 0700u);
  EXPECT_EQ(*store.PinnedServer(), "https://h:8443");
  EXPECT_EQ(*store.PinnedTenant(), "tnt_a");
  EXPECT_EQ(*store.PinnedAgent(), "agt_b");

  put("agent", "  \n");
  auto blank = store.PinnedAgent();
  ASSERT_FALSE(blank);
  EXPECT_TRUE(base::is(blank.error(), kNoAgentPin));
}

TEST_F(StoreTest, SigningPinRoundTrip) {
  const auto key = keyOf(7);
  ASSERT_TRUE(store.PinSigningKey(" tnt_a ", 12, key));
  EXPECT_EQ(read("signing-key"), "v1 tnt_a 12 " + b64(key));
  EXPECT_EQ(mode(path("signing-key")), 0600u);
  EXPECT_EQ(mode(path(".signing-key.lock")), 0600u);
  auto pin = store.PinnedSigningKey();
  ASSERT_TRUE(pin) << pin.error().message();
  EXPECT_EQ(pin->TenantID, "tnt_a");
  EXPECT_EQ(pin->KeyVersion, 12);
  EXPECT_EQ(pin->PublicKey, key);
}

TEST_F(StoreTest, PinSigningKeyRefusals) {
  const auto key = keyOf(1);
  const std::array<std::uint8_t, 31> shortKey{};
  struct Case {
    std::string tenant;
    std::int64_t version;
    std::span<const std::uint8_t> key;
    std::string want;
  } cases[] = {
      {"", 1, key, "refusing to pin a signing key without a tenant id"},
      {"tnt a", 1, key, "refusing to pin a signing key without a tenant id"},
      {"tnt\ta", 1, key, "refusing to pin a signing key without a tenant id"},
      {"tnt\ra", 1, key, "refusing to pin a signing key without a tenant id"},
      {"tnt_a", 0, key, "refusing to pin a signing key under tenant key version 0"},
      {"tnt_a", -2, key, "refusing to pin a signing key under tenant key version -2"},
      {"tnt_a", 1, shortKey, "refusing to pin a signing key of 31 bytes, want 32"},
  };
  for (const auto& c : cases) {
    auto st = store.PinSigningKey(c.tenant, c.version, c.key);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }
  EXPECT_FALSE(exists("signing-key"));
}

TEST_F(StoreTest, PinnedSigningKeyStrictParse) {
  auto missing = store.PinnedSigningKey();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::is(missing.error(), kNoSigningPin));

  const std::string k = b64(keyOf(3));
  const std::string k31 = b64(std::array<std::uint8_t, 31>{});
  const std::string notV1 = "not a v1 signing pin";
  const std::string badVersion = "its tenant key version is not a positive number";
  const std::string badKey = "its key is not 32 bytes of base64";
  struct Case {
    std::string content, detail;  // detail empty: parses
  } cases[] = {
      {"v1 tnt_a 2 " + k, ""},
      {"  v1 tnt_a 2 " + k + "\n", ""},
      {"", notV1},
      {"v1  tnt_a 2 " + k, notV1},
      {"v1 tnt_a  2 " + k, notV1},
      {"v2 tnt_a 2 " + k, notV1},
      {"v1 tnt_a 2", notV1},
      {"v1 tnt_a 2 " + k + " x", notV1},
      {"v1\ttnt_a 2 " + k, notV1},
      {"v1 tnt_a 07 " + k, badVersion},
      {"v1 tnt_a 0 " + k, badVersion},
      {"v1 tnt_a -1 " + k, badVersion},
      {"v1 tnt_a +1 " + k, badVersion},
      {"v1 tnt_a 1x " + k, badVersion},
      {"v1 tnt_a 99999999999999999999 " + k, badVersion},
      {"v1 tnt_a 9223372036854775808 " + k, badVersion},
      {"v1 tnt_a 2 " + k31, badKey},
      {"v1 tnt_a 2 " + k.substr(0, k.size() - 1), badKey},
      {"v1 tnt_a 2 " + k + "AAAA", badKey},
  };
  for (const auto& c : cases) {
    put("signing-key", c.content);
    auto pin = store.PinnedSigningKey();
    if (c.detail.empty()) {
      ASSERT_TRUE(pin) << c.content << ": " << pin.error().message();
      EXPECT_EQ(pin->TenantID, "tnt_a");
      EXPECT_EQ(pin->KeyVersion, 2);
      EXPECT_EQ(pin->PublicKey, keyOf(3));
      continue;
    }
    ASSERT_FALSE(pin) << c.content;
    EXPECT_EQ(pin.error().message(), "the pinned tenant signing key is unreadable: " + c.detail)
        << c.content;
    EXPECT_TRUE(base::is(pin.error(), kSigningPinUnreadable));
  }
  // Any version of 64 bits reads back, up to the largest.
  for (const std::int64_t version : {std::int64_t{1000000000000000000}, INT64_MAX}) {
    put("signing-key", "v1 tnt_a " + std::to_string(version) + " " + k);
    auto pin = store.PinnedSigningKey();
    ASSERT_TRUE(pin) << version << ": " << pin.error().message();
    EXPECT_EQ(pin->KeyVersion, version);
  }

  std::filesystem::remove(path("signing-key"));
  std::filesystem::create_directories(path("signing-key"));
  auto dir = store.PinnedSigningKey();
  ASSERT_FALSE(dir);
  EXPECT_TRUE(base::is(dir.error(), kSigningPinUnreadable));
  EXPECT_EQ(dir.error().message(), "the pinned tenant signing key is unreadable: " +
                                       path("signing-key") + " is not a regular file");
}

TEST_F(StoreTest, AdvanceSigningPinRules) {
  const auto k2 = keyOf(2), k3 = keyOf(3), k4 = keyOf(4), other = keyOf(9);

  auto same = store.AdvanceSigningPin("tnt_a", 2, k2, "tnt_a", 2, k3);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message(),
            "refusing to move the signing pin from tenant key version 2 to 2");
  auto back = store.AdvanceSigningPin("tnt_a", 3, k3, "tnt_a", 2, k2);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().message(),
            "refusing to move the signing pin from tenant key version 3 to 2");
  auto tenants = store.AdvanceSigningPin("tnt_a", 2, k2, "tnt_b", 3, k3);
  ASSERT_FALSE(tenants);
  EXPECT_THAT(tenants.error().message(), HasSubstr("refusing to move the signing pin"));
  // Refusals touch nothing, not even the lock file.
  EXPECT_FALSE(exists(".signing-key.lock"));

  auto none = store.AdvanceSigningPin("tnt_a", 2, k2, "tnt_a", 3, k3);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::is(none.error(), kNoSigningPin));

  // Already further along: the stored pin is returned and nothing written.
  ASSERT_TRUE(store.PinSigningKey("tnt_a", 4, k4));
  const std::string before = read("signing-key");
  auto ahead = store.AdvanceSigningPin("tnt_a", 2, k2, "tnt_a", 3, k3);
  ASSERT_TRUE(ahead) << ahead.error().message();
  EXPECT_EQ(ahead->KeyVersion, 4);
  EXPECT_EQ(ahead->PublicKey, k4);
  EXPECT_EQ(read("signing-key"), before);

  // The pin is not the one the caller verified from.
  ASSERT_TRUE(store.PinSigningKey("tnt_a", 2, other));
  auto changed = store.AdvanceSigningPin("tnt_a", 2, k2, "tnt_a", 3, k3);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(base::is(changed.error(), kSigningPinChanged));
  ASSERT_TRUE(store.PinSigningKey("tnt_b", 2, k2));
  auto otherTenant = store.AdvanceSigningPin("tnt_a", 2, k2, "tnt_a", 3, k3);
  ASSERT_FALSE(otherTenant);
  EXPECT_TRUE(base::is(otherTenant.error(), kSigningPinChanged));
  ASSERT_TRUE(store.PinSigningKey("tnt_a", 1, k2));
  EXPECT_TRUE(base::is(store.AdvanceSigningPin("tnt_a", 2, k2, "tnt_a", 3, k3).error(),
                       kSigningPinChanged));

  ASSERT_TRUE(store.PinSigningKey("tnt_a", 2, k2));
  auto moved = store.AdvanceSigningPin("tnt_a", 2, k2, "tnt_a", 3, k3);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->KeyVersion, 3);
  EXPECT_EQ(read("signing-key"), "v1 tnt_a 3 " + b64(k3));
}

TEST_F(StoreTest, ClearSigningPin) {
  ASSERT_TRUE(store.ClearSigningPin());
  ASSERT_TRUE(store.PinSigningKey("tnt_a", 1, keyOf(1)));
  ASSERT_TRUE(store.ClearSigningPin());
  EXPECT_FALSE(exists("signing-key"));
  EXPECT_TRUE(exists(".signing-key.lock"));
}

// Holds the signing-pin lock through a separate open file description, the
// way another process would.
struct Holder {
  int fd;
  explicit Holder(const std::string& dir) {
    fd = ::open((dir + "/.signing-key.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  }
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~Holder() { release(); }
};

TEST_F(StoreTest, LockWaitsTwoSecondsInTenMillisecondSteps) {
  ASSERT_TRUE(ensureConfigDir(store.ConfigDir));
  Holder holder(store.ConfigDir);
  std::chrono::steady_clock::time_point clock{};
  std::vector<std::chrono::milliseconds> sleeps;
  store.Lock.Now = [&] { return clock; };
  store.Lock.Sleep = [&](std::chrono::milliseconds d) {
    sleeps.push_back(d);
    clock += d;
  };
  auto busy = store.PinSigningKey("tnt_a", 1, keyOf(1));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(),
            "signing pin is busy in another corv process; retry after it finishes");
  EXPECT_TRUE(base::is(busy.error(), kSigningPinBusy));
  EXPECT_EQ(sleeps.size(), 200u);
  EXPECT_TRUE(std::all_of(sleeps.begin(), sleeps.end(),
                          [](auto d) { return d == std::chrono::milliseconds(10); }));
  EXPECT_FALSE(exists("signing-key"));

  // Released while waiting: the pin is written.
  sleeps.clear();
  store.Lock.Sleep = [&](std::chrono::milliseconds d) {
    sleeps.push_back(d);
    clock += d;
    if (sleeps.size() == 5) holder.release();
  };
  ASSERT_TRUE(store.PinSigningKey("tnt_a", 1, keyOf(1)));
  EXPECT_EQ(sleeps.size(), 5u);
  EXPECT_TRUE(exists("signing-key"));
}

}  // namespace
}  // namespace corv::tokenstore::testing
