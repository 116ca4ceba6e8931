// A test vault on 127.0.0.1 loaded with the demo fixture and a throw-away
// configuration directory enrolled into it by the built corv program, with
// the token and key in files (no session bus, so no desktop keychain).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "delivery/delivery.h"
#include "process.h"
#include "vault.h"

namespace corv::e2e {

namespace fs = std::filesystem;

struct CorvBinaryTest : ::testing::Test {
  std::unique_ptr<testvault::TestVault> vault;
  std::string root;    // everything the test writes lives here
  std::string config;  // CORVANE_CONFIG_DIR
  std::map<std::string, std::string> env;

  // Starts the vault and enrolls; tests that need a different vault set up
  // their own and call enroll().
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "corv-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    config = root + "/config";
    env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
           {"HOME", root},
           {"TZ", "UTC"},
           {"LANG", "C.UTF-8"},
           {"CORVANE_CONFIG_DIR", config}};
    startVault(vaultOptions());
    enroll();
  }

  // The vault SetUp starts: the demo fixture unless a test suite says otherwise.
  virtual testvault::Options vaultOptions() const { return {}; }

  void TearDown() override {
    // A reaper started by a delivery would leave by itself within a minute
    // once nothing is left; stop it with the directory.
    Process({"/usr/bin/pkill", "-f", "__reap " + root}, env).wait();
    // gpg run by a test with HOME here may have started an agent, which
    // removes its sockets as it goes; stop it first, and retry the removal
    // if a file vanished under it.
    if (fs::exists(root + "/.gnupg")) {
      Process({"/usr/bin/gpgconf", "--homedir", root + "/.gnupg", "--kill", "all"}, env).wait();
    }
    std::error_code ec;
    for (int i = 0; i < 5 && fs::exists(root); ++i) fs::remove_all(root, ec);
    EXPECT_FALSE(fs::exists(root)) << ec.message();
  }

  void startVault(testvault::Options o = {}) {
    if (o.fixturePath.empty() && o.fixture.is_null())
      o.fixturePath = std::string(CORV_VAULT_FIXTURE_DIR) + "/demo.json";
    auto v = testvault::TestVault::start(o);
    ASSERT_TRUE(v) << v.error().message();
    vault = std::move(*v);
    env["CORVANE_SERVER"] = vault->baseURL();
  }

  void enroll() {
    const Outcome o = corv({"enroll", "--token", "-"}, vault->newEnrollmentToken() + "\n");
    ASSERT_EQ(o.code, 0) << o.err;
  }

  std::vector<std::string> argv(const std::vector<std::string>& args) const {
    std::vector<std::string> all{CORV_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  Outcome corv(const std::vector<std::string>& args, const std::string& input = "") const {
    return run(argv(args), env, input);
  }
  // For tests that signal corv or watch it while it runs.
  std::unique_ptr<Process> start(const std::vector<std::string>& args,
                                 const std::string& input = "") const {
    return std::make_unique<Process>(argv(args), env, input);
  }

  std::string deliveries() const { return config + "/deliveries"; }
  // Delivered files (the reaper's lock file aside).
  std::vector<std::string> delivered() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(deliveries(), ec)) {
      const std::string name = e.path().filename().string();
      if (name != delivery::kLockName) names.push_back(name);
    }
    return names;
  }
};

}  // namespace corv::e2e
