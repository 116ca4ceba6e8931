// A throw-away configuration directory, a keychain in memory and a scripted
// service on 127.0.0.1 that CORVANE_SERVER points at.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "cli/agent/agent_client.h"
#include "cli/shell/config.h"
#include "fake_app.h"
#include "fake_keyring.h"
#include "test_server.h"

namespace corv::cli::testing {

namespace fs = std::filesystem;
using corv::testing::reply;
using corv::testing::TestServer;

// These fixed ids appear in kSelf, the canned body of a successful self request with an agent and
// a tenant.
inline constexpr const char* kAgentID = "agt_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
inline constexpr const char* kTenantID = "tnt_bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
inline const std::string kSelf = std::string(R"({"agent":{"id":")") + kAgentID +
                                 R"(","display_name":"ci","status":"active"},"tenant":{"id":")" +
                                 kTenantID + R"(","display_name":"Acme"}})";

inline base::SecretString S(std::string_view s) {
  return base::SecretString(s);
}

// A configuration directory on a throw-away path, a keychain in memory and a
// scripted service; CORVANE_SERVER points at the service.
struct AgentClientTest : ::testing::Test {
  // Holds the mkdtemp path; the destructor removes the whole tree.
  std::string root;
  FakeApp f;
  // Shared with f.app, so tests can still set getErr and setErr and inspect entries afterwards.
  std::shared_ptr<FakeKeyring> keyring = std::make_shared<FakeKeyring>();
  TestServer server;

  AgentClientTest() {
    std::string tmpl = (fs::temp_directory_path() / "corv-agent-XXXXXX").string();
    // mkdtemp replaces the X characters in tmpl in place and returns that same buffer.
    root = ::mkdtemp(tmpl.data());
    f.env["CORVANE_CONFIG_DIR"] = root + "/corvane";
    f.env["CORVANE_SERVER"] = server.url() + "/api";
    f.app.Keyring = keyring;
    // A test that scripts nothing gets one plain self reply.
    server.script({reply(200, kSelf)});
  }
  ~AgentClientTest() override { fs::remove_all(root); }

  // Builds a new Store from the app's current environment and keyring on each call, so changes to
  // f.env or f.app.Keyring take effect on the next call.
  tokenstore::Store store() const { return *tokenStore(f.app); }
  std::string origin() const { return server.url(); }
  // An enrollment on the file rung, pinned to the test service.
  void enrollOnFile(std::string_view token, std::int64_t generation) {
    // With no keyring Save can only write the file. The keyring is restored afterwards so later
    // loads see the normal setup.
    f.app.Keyring = nullptr;
    ASSERT_TRUE(store().Save(S(token), generation));
    f.app.Keyring = keyring;
    ASSERT_TRUE(store().PinServer(origin()));
  }
  void enrollInKeychain(std::string_view token, std::int64_t generation) {
    ASSERT_TRUE(store().Save(S(token), generation));
    // Confirms the save went to the keychain and not to the file.
    ASSERT_TRUE(keyring->entries.contains("agent-token"));
    ASSERT_TRUE(store().PinServer(origin()));
  }
  void putFile(std::string_view name, std::string_view content) {
    fs::create_directories(root + "/corvane");
    ::chmod((root + "/corvane").c_str(), 0700);
    // Writes raw content without going through Store, so tests can plant files the store would not
    // write itself.
    std::ofstream(root + "/corvane/" + std::string(name)) << content;
  }
  ExitOr<std::unique_ptr<client::Client>> client(bool json = false) {
    return newAgentClient(f.app, Output(f.app, json), base::SecretString(), 0);
  }
  static httplib::Headers successor(std::string_view token, std::string_view generation) {
    httplib::Headers h{{"Corvane-Successor-Token", std::string(token)}};
    // An empty generation omits the generation header entirely.
    if (!generation.empty()) h.emplace("Corvane-Successor-Generation", std::string(generation));
    return h;
  }
};

}  // namespace corv::cli::testing
