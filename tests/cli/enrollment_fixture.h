// What the enrollment and account-command tests share: a fake App on a
// throw-away configuration directory with a controllable keychain and a
// clock that the App's sleep advances, plus a scripted API on 127.0.0.1 for
// answers the test vault does not give.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/shell/config.h"
#include "e2ee/fingerprint.h"
#include "e2ee/wrap.h"
#include "fake_app.h"
#include "tokenstore/keyring.h"
#include "tokenstore/store.h"
#include "vault.h"

namespace corv::cli::testing {

namespace stdfs = std::filesystem;

// In-memory keychain keyed only by user name; the service argument is ignored. Its methods lock
// mu, but tests also write entries, getErr and refuseSet directly between runs.
struct TestKeyring : tokenstore::Keyring {
  std::mutex mu;
  std::map<std::string, std::string> entries;  // by user name
  std::optional<base::Error> getErr;           // every get fails with it
  std::set<std::string> refuseSet;             // users whose set fails

  // getErr takes precedence, so even stored entries cannot be read while it is set.
  base::Result<base::SecretString> get(std::string_view, std::string_view user) override {
    std::lock_guard lock(mu);
    if (getErr) return base::fail(*getErr);
    auto it = entries.find(std::string(user));
    if (it == entries.end()) return base::fail(tokenstore::kKeychainEntryNotFound);
    return base::SecretString(it->second);
  }
  base::Status set(std::string_view, std::string_view user,
                   const base::SecretString& value) override {
    std::lock_guard lock(mu);
    // Refused writes leave any existing entry unchanged.
    if (refuseSet.contains(std::string(user))) return base::fail("keychain write refused");
    entries[std::string(user)] = std::string(value.view());
    return {};
  }
  base::Status remove(std::string_view, std::string_view user) override {
    std::lock_guard lock(mu);
    // Removing an absent entry reports not-found, like a get of it.
    if (entries.erase(std::string(user)) == 0)
      return base::fail(tokenstore::kKeychainEntryNotFound);
    return {};
  }
  bool has(std::string_view user) {
    std::lock_guard lock(mu);
    return entries.contains(std::string(user));
  }
};

// A wall clock that only moves when the App sleeps; shared with servers
// running on other threads.
struct SteppedClock {
  // Atomic because the test vault's clock callback reads it from server threads.
  std::atomic<std::int64_t> ns{std::int64_t{1700000000} * 1000000000};
  base::Time now() const { return base::Time{std::chrono::nanoseconds{ns.load()}}; }
  // Adds the Duration's tick count straight to the nanosecond counter.
  void advance(base::Duration d) { ns += d.count(); }
};

struct EnrollmentTest : ::testing::Test {
  std::string root;
  std::string configDir;
  std::shared_ptr<TestKeyring> keyring = std::make_shared<TestKeyring>();
  SteppedClock clock;
  std::unique_ptr<FakeApp> fake;

  // mkdtemp creates the unique root. The corvane configuration directory inside it is not created
  // here.
  EnrollmentTest() {
    std::string tmpl = (stdfs::temp_directory_path() / "corv-enroll-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    configDir = root + "/corvane";
    reset();
  }
  ~EnrollmentTest() override { stdfs::remove_all(root); }

  // A fresh invocation: new streams, same machine.
  FakeApp& reset() {
    fake = std::make_unique<FakeApp>();
    fake->env["CORVANE_CONFIG_DIR"] = configDir;
    fake->app.Keyring = keyring;
    fake->app.Hostname = "build-01";
    fake->app.Now = [this] { return clock.now(); };
    fake->app.Sleep = [this](base::Duration d) {
      fake->slept.push_back(d);
      clock.advance(d);
    };
    return *fake;
  }
  int run(std::vector<std::string> args) { return fake->run(std::move(args)); }
  std::string out() const { return fake->out.str(); }
  std::string err() const { return fake->err.str(); }

  // A Store over the same directory and keyring the CLI uses, for reading back what it stored.
  tokenstore::Store store() const {
    tokenstore::Store s;
    s.ConfigDir = configDir;
    s.Keyring = keyring;
    return s;
  }
  std::string path(std::string_view name) const { return configDir + "/" + std::string(name); }
  bool exists(std::string_view name) const { return stdfs::exists(path(name)); }
  // Returns an empty list when the configuration directory does not exist yet.
  std::vector<std::string> stagedFiles() const {
    std::vector<std::string> found;
    if (!stdfs::exists(configDir)) return found;
    for (const auto& e : stdfs::directory_iterator(configDir)) {
      if (e.path().filename().string().starts_with("agent-key.staged")) {
        found.push_back(e.path().string());
      }
    }
    return found;
  }
  // A directory where a file should go: writing that file fails.
  void blockWith(std::string_view name) const {
    // create_directories also creates configDir when it is missing. The file's path is then a
    // non-empty directory, so writing the file there fails.
    stdfs::create_directories(path(name) + "/blocker");
    ::chmod(configDir.c_str(), 0700);
  }
};

// Answers by path: each request gets the next answer of its path (the last
// one repeats); every request is counted.
class ScriptedAPI {
 public:
  struct Reply {
    int status = 200;
    std::string body = "{}";
    std::string contentType = "application/json";
  };

  ScriptedAPI() {
    // Every request is counted and its body kept, even one with no script, which gets a 404
    // problem answer. For a script {A, B}, requests get A, then B, then B again.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++counts_[req.path];
      bodies_[req.path].push_back(req.body);
      auto& queue = replies_[req.path];
      if (queue.empty()) {
        res.status = 404;
        res.set_content(R"({"code":"not_found","title":"no script","status":404})",
                        "application/problem+json");
        return;
      }
      const Reply r = queue.size() > 1 ? queue.front() : queue.back();
      if (queue.size() > 1) queue.erase(queue.begin());
      res.status = r.status;
      res.set_content(r.body, r.contentType);
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    // Binds an ephemeral port on loopback; baseURL reports it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop() that comes before the accept loop runs is lost, and the
    // destructor would wait for that loop forever.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ScriptedAPI() {
    server_.stop();
    thread_.join();
  }

  // Paths given to script, count and bodies omit the /api prefix; it is added here and in those
  // methods.
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }
  void script(const std::string& path, std::vector<Reply> replies) {
    std::lock_guard lock(mu_);
    replies_["/api" + path] = std::move(replies);
  }
  int count(const std::string& path) {
    std::lock_guard lock(mu_);
    // operator[] yields 0 for a path never requested.
    return counts_["/api" + path];
  }
  std::vector<std::string> bodies(const std::string& path) {
    std::lock_guard lock(mu_);
    return bodies_["/api" + path];
  }

  // Every problem answer carries request_id req_1.
  static Reply problem(int status, const std::string& code) {
    return {status,
            R"({"code":")" + code + R"(","title":")" + code + R"(","status":)" +
                std::to_string(status) + R"(,"request_id":"req_1"})",
            "application/problem+json"};
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::vector<Reply>> replies_;
  std::map<std::string, int> counts_;
  std::map<std::string, std::vector<std::string>> bodies_;
};

inline nlohmann::json vaultFixture(int interval = 5, int expiresIn = 900) {
  // A tenant with three key versions, version 3 active, and the device-flow interval and expiry in
  // seconds.
  return {{"tenant", {{"display_name", "Acme Ops"}, {"key_versions", 3}, {"active_version", 3}}},
          {"device_flow", {{"interval", interval}, {"expires_in", expiresIn}}}};
}

// Fingerprint of the vault's signing public key at its active version; the result is dereferenced
// unchecked.
inline std::string signingFingerprint(testvault::TestVault& v) {
  return *e2ee::Fingerprint(v.signingPublicKey(v.activeKeyVersion()));
}

struct VaultEnrollTest : EnrollmentTest {
  std::unique_ptr<testvault::TestVault> vault;

  // The vault reads the test's clock but gets no sleep hook, unlike startEnrolledVault.
  // enforceInterval is passed on as enforceDevicePollInterval.
  void startVault(nlohmann::json fixture = vaultFixture(), bool enforceInterval = true) {
    testvault::Options o;
    o.fixture = std::move(fixture);
    o.clock = [this] { return clock.now(); };
    o.enforceDevicePollInterval = enforceInterval;
    auto v = testvault::TestVault::start(o);
    ASSERT_TRUE(v) << v.error().message();
    vault = std::move(*v);
  }
  // A vault on the test's clock whose sleeps move that clock, with this
  // machine enrolled: where the approval and write tests start.
  void startEnrolledVault(nlohmann::json fixture) {
    testvault::Options o;
    o.fixture = std::move(fixture);
    o.clock = [this] { return clock.now(); };
    o.sleep = [this](base::Duration d) { clock.advance(d); };
    auto v = testvault::TestVault::start(o);
    ASSERT_TRUE(v) << v.error().message();
    vault = std::move(*v);
    ASSERT_EQ(enrollByToken(), 0) << err();
  }
  void pointAtVault() { fake->env["CORVANE_SERVER"] = vault->baseURL(); }
  // The token reaches the CLI through stdin because of "--token -"; extra arguments are appended
  // after those.
  int enrollByToken(std::vector<std::string> extra = {}) {
    pointAtVault();
    fake->in.str(vault->newEnrollmentToken() + "\n");
    std::vector<std::string> args{"enroll", "--token", "-"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }
  // Fingerprint of the public half of the key the store loads now, which may differ from the key
  // that was registered.
  std::string keyFingerprint() {
    auto key = store().LoadKey();
    EXPECT_TRUE(key) << key.error().message();
    return *e2ee::Fingerprint(*e2ee::PublicKeyFor(key->Key.span()));
  }
};

}  // namespace corv::cli::testing
