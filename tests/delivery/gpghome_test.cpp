// Keyring homes, with the real gpgconf where one is installed.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "delivery/delivery.h"
#include "delivery/internal.h"
#include "testutil.h"

namespace corv::delivery {
namespace {

using testing::at;
using testing::exists;
using testing::modeOf;
using testing::names;
using testing::slurp;
using testing::spit;
using testing::TempDir;

// Tests that need a real gpgconf skip when this path is absent.
constexpr const char* kGPGConf = "/usr/bin/gpgconf";

// Runs cmd through the shell and returns its whole standard output. It returns an empty string
// when popen fails.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  return out;
}

// Starts the keyring's agent the way gpg would and returns its pid (0 when
// it could not be started).
pid_t startAgent(const std::string& home) {
  // env -i starts the agent with an empty environment. A reply such as "D 4242" followed by a
  // newline yields 4242, because stol stops at the newline.
  const std::string out = run("env -i /usr/bin/gpg-connect-agent --homedir '" + home +
                              "' 'getinfo pid' /bye 2>/dev/null");
  if (!out.starts_with("D ")) return 0;
  return static_cast<pid_t>(std::stol(out.substr(2)));
}

// Polls every 10 ms, up to 500 times, which is about five seconds. It returns true once signal 0
// can no longer be sent to pid.
bool gone(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// PATH set to dir for the scope.
class ScopedPath {
 public:
  // Whether PATH was set at all is kept, so the destructor can unset it again rather than set it
  // to an empty string.
  explicit ScopedPath(const std::string& dir) {
    if (const char* p = std::getenv("PATH")) saved_ = p;
    ::setenv("PATH", dir.c_str(), 1);
  }
  ~ScopedPath() {
    if (saved_) {
      ::setenv("PATH", saved_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  // Copying is deleted so that only one object restores PATH.
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  std::optional<std::string> saved_;
};

// Writes a shell script and makes it executable by its owner only.
void writeScript(const std::string& path, const std::string& body) {
  spit(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0700);
}

TEST(GPGHome, RefusesARelativeOrForeignGPGConf) {
  TempDir d;
  // A bare name, a relative path, an absolute path to a different program and an empty string are
  // all refused with one message, and nothing is created.
  for (const char* bad : {"gpgconf", "bin/gpgconf", "/usr/bin/gpg", ""}) {
    auto h = GPGHome(d.path(), bad, std::nullopt);
    ASSERT_FALSE(h) << bad;
    EXPECT_EQ(h.error().message(), "gpgconf must be an absolute executable path");
  }
  EXPECT_TRUE(names(d.path()).empty());
}

TEST(GPGHome, MakesAnOwnedHomeAndCleanStopsItsAgentAndRemovesIt) {
  if (!exists(kGPGConf)) GTEST_SKIP() << "gpgconf not installed";
  TempDir d;
  // The home is made under d with the corv-gpg- prefix and mode 0700. Its 0600 marker file holds
  // the record's 32-character token, and the record is named gpg-<token>.meta.json.
  auto h = GPGHome(d.path(), kGPGConf, at(1700000300));
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_TRUE(h->FilePath.starts_with(d / "corv-gpg-")) << h->FilePath;
  EXPECT_EQ(modeOf(h->FilePath), 0700u);
  const std::string marker = h->FilePath + "/.corv-gpg-delivery";
  EXPECT_EQ(modeOf(marker), 0600u);
  auto r = ReadRecord(h->MetaPath);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, "gpg-home");
  EXPECT_EQ(r->gpgconf, kGPGConf);
  EXPECT_EQ(r->path, h->FilePath);
  EXPECT_EQ(r->token.size(), 32u);
  EXPECT_EQ(slurp(marker), r->token);
  EXPECT_EQ(h->MetaPath, d / ("gpg-" + r->token + ".meta.json"));

  // When gpg-connect-agent is installed, an agent must start. Its socket, a keyring file and a
  // nested directory then force removal to handle a non-empty tree.
  const bool withAgent = exists("/usr/bin/gpg-connect-agent");
  const pid_t agent = withAgent ? startAgent(h->FilePath) : 0;
  if (withAgent) {
    ASSERT_NE(agent, 0) << "gpg-agent did not start";
  }
  if (agent != 0) {
    EXPECT_TRUE(exists(h->FilePath + "/S.gpg-agent"));
    spit(h->FilePath + "/pubring.kbx", "x");
    ASSERT_EQ(::mkdir((h->FilePath + "/nested").c_str(), 0700), 0);
    spit(h->FilePath + "/nested/k.key", "x");
  }
  // The sweep runs one second before the expiry at 1700000300, so the home survives.
  auto swept = Sweep(d.path(), at(1700000299));
  EXPECT_TRUE(swept.removed.empty());
  EXPECT_TRUE(exists(h->FilePath));

  // Clean removes the home even though it has not expired, and the agent must have exited
  // afterwards.
  auto c = Clean(d.path());
  EXPECT_FALSE(c.error) << c.error->message();
  EXPECT_EQ(c.removed, std::vector<std::string>{h->FilePath});
  EXPECT_FALSE(exists(h->FilePath));
  EXPECT_TRUE(names(d.path()).empty());
  if (agent != 0) {
    EXPECT_TRUE(gone(agent));
  }
}

TEST(GPGHome, LongDirectoryFallsBackToTmp) {
  if (!exists(kGPGConf)) GTEST_SKIP() << "gpgconf not installed";
  TempDir d;
  // With a 90-character directory name, the home goes under /tmp so that the agent's longest
  // socket path stays below 100 characters. Its record still lives in dir.
  const std::string dir = d / std::string(90, 'd');
  auto h = GPGHome(dir, kGPGConf, std::nullopt);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_TRUE(h->FilePath.starts_with("/tmp/corv-gpg-")) << h->FilePath;
  EXPECT_LT((h->FilePath + "/S.gpg-agent.browser").size(), 100u);
  EXPECT_EQ(names(dir), std::vector<std::string>{internal::baseName(h->MetaPath)});
  // Withdraw given the home's CreatedAt removes both the /tmp home and its record in dir.
  EXPECT_TRUE(Withdraw(h->FilePath, h->MetaPath, h->CreatedAt));
  EXPECT_FALSE(exists(h->FilePath));
  EXPECT_TRUE(names(dir).empty());
}

TEST(GPGHome, OwnershipChecksKeepTheKeyringAndItsRecord) {
  TempDir d;
  TempDir bin;
  // This gpgconf exits with status 3 and becomes the one found on PATH below.
  const std::string failing = bin / "gpgconf";
  writeScript(failing, "exit 3");
  struct Case {
    const char* name;
    std::function<void(Record&)> spoil;
    std::string want;
  };
  // Each case spoils one check. Clean must then fail with the given message, remove nothing, and
  // leave the home and the record exactly as published.
  const std::vector<Case> cases = {
      {"wrong marker token",
       [](Record& r) { spit(r.path + "/.corv-gpg-delivery", std::string(32, 'f')); },
       "keyring ownership marker mismatch"},
      {"marker is a directory",
       [](Record& r) {
         ::unlink((r.path + "/.corv-gpg-delivery").c_str());
         ::mkdir((r.path + "/.corv-gpg-delivery").c_str(), 0700);
       },
       "keyring ownership marker missing"},
      {"short token", [](Record& r) { r.token = "abc"; },
       "refusing to remove a keyring without its owned directory"},
      {"not a directory",
       [&](Record& r) {
         r.path = d / "corv-gpg-file";
         spit(r.path, "");
       },
       "refusing to remove a keyring without its owned directory"},
      {"relative gpgconf", [](Record& r) { r.gpgconf = "gpgconf"; },
       "keyring has no absolute gpgconf path; its Delivery stays tracked"},
      {"agent cannot be stopped", [&](Record& r) { r.gpgconf = failing; },
       "stopping keyring's gpg-agent: exit status 3"},
  };
  // The gpgconf that fails is the one on the search path.
  const ScopedPath path(bin.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // mkdtemp replaces XXXXXX inside home's own buffer, which is why home is a mutable string.
    std::string home = d / "corv-gpg-XXXXXX";
    ASSERT_NE(::mkdtemp(home.data()), nullptr);
    Record r;
    r.kind = "gpg-home";
    r.token = std::string(32, 'a');
    r.gpgconf = kGPGConf;
    r.path = home;
    r.createdAt = at(5);
    spit(home + "/.corv-gpg-delivery", r.token);
    c.spoil(r);
    // Every case reuses this record name, and it is unlinked at the end of each iteration.
    const std::string meta = d / "gpg-case.meta.json";
    ASSERT_TRUE(internal::publishNewRecord(meta, r));
    auto cleaned = Clean(d.path());
    ASSERT_TRUE(cleaned.error);
    EXPECT_EQ(cleaned.error->message(), c.want);
    EXPECT_TRUE(cleaned.removed.empty());
    EXPECT_TRUE(exists(home));
    EXPECT_EQ(ReadRecord(meta).value(), r);
    ::unlink(meta.c_str());
    std::filesystem::remove_all(home);
    ::unlink((d / "corv-gpg-file").c_str());
  }
}

// A record could name any program as its gpgconf; removal runs the gpgconf
// of the search path, found the way delivery found it.
TEST(GPGHome, RemovalRunsTheGPGConfOfTheSearchPathNotTheRecordedOne) {
  TempDir d;
  TempDir bin;
  TempDir planted;
  const std::string canary = planted / "ran";
  writeScript(planted / "gpgconf", "touch '" + canary + "'");
  // This gpgconf succeeds only when its first argument is --homedir and its fourth is gpg-agent. A
  // clean Clean therefore shows that it was run with those arguments.
  writeScript(bin / "gpgconf", "[ \"$1\" = --homedir ] && [ \"$4\" = gpg-agent ] || exit 9");
  const ScopedPath path(bin.path());

  std::string home = d / "corv-gpg-XXXXXX";
  ASSERT_NE(::mkdtemp(home.data()), nullptr);
  Record r;
  r.kind = "gpg-home";
  r.token = std::string(32, 'a');
  r.gpgconf = planted / "gpgconf";
  r.path = home;
  spit(home + "/.corv-gpg-delivery", r.token);
  ASSERT_TRUE(internal::publishNewRecord(d / "gpg-case.meta.json", r));

  auto cleaned = Clean(d.path());
  EXPECT_FALSE(cleaned.error) << cleaned.error->message();
  EXPECT_EQ(cleaned.removed, std::vector<std::string>{home});
  // A missing canary shows that the gpgconf named in the record never ran.
  EXPECT_FALSE(exists(canary));
  EXPECT_TRUE(names(d.path()).empty());
}

TEST(StopAgent, AHungGPGConfIsKilledAtTheLimit) {
  TempDir bin;
  const std::string hung = bin / "gpgconf";
  writeScript(hung, "exec sleep 30");
  // The script sleeps 30 seconds, so stopping must give up after 100 ms. The error names the
  // program and the limit.
  auto st = internal::stopAgent(hung, bin.path(), std::chrono::milliseconds(100));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), hung + " did not finish within 100ms");
}

}  // namespace
}  // namespace corv::delivery
