// The built corv program writing to the test vault: a Target "shop" whose
// Identities each hold what one kind of write needs, the enrolled Agent with
// a Write Grant on it, and the ids and helpers the write tests share.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "corv_fixture.h"

namespace corv::e2e {

// alice: empty password and api-key Methods; bob: password+totp without its
// seed; carol: a password Method holding a password; dave, hal, kim: empty
// ssh-key Methods; frank, ivy: empty pgp-key Methods; gina: an ssh-key
// Method holding a key without its passphrase Secret (key-only).
inline nlohmann::json writeFixture() {
  return nlohmann::json::parse(R"({
    "tenant": {"display_name": "Write Tenant", "key_versions": 2, "approval_timeout_minutes": 10},
    "enrollment_grants": [{"target": "shop", "access": "write"}],
    "targets": [
      {"name": "shop", "matchers": ["shop.example.com"],
       "identities": [
         {"name": "alice", "auth_methods": [
           {"type": "password", "env_name": "SHOP", "secrets": []},
           {"type": "api-key", "env_name": "SHOP_KEY", "secrets": []}]},
         {"name": "bob", "auth_methods": [
           {"type": "password+totp", "env_name": "SHOP_BOB",
            "secrets": [{"type": "password", "value": "bob-pass"}]}]},
         {"name": "carol", "auth_methods": [
           {"type": "password", "env_name": "SHOP_CAROL",
            "secrets": [{"type": "password", "value": "carol-pass"}]}]},
         {"name": "dave", "auth_methods": [{"type": "ssh-key", "env_name": "DAVE", "secrets": []}]},
         {"name": "hal", "auth_methods": [{"type": "ssh-key", "env_name": "HAL", "secrets": []}]},
         {"name": "kim", "auth_methods": [{"type": "ssh-key", "env_name": "KIM", "secrets": []}]},
         {"name": "frank", "auth_methods": [{"type": "pgp-key", "env_name": "FRANK", "secrets": []}]},
         {"name": "ivy", "auth_methods": [{"type": "pgp-key", "env_name": "IVY", "secrets": []}]},
         {"name": "gina", "auth_methods": [
           {"type": "ssh-key", "env_name": "GINA",
            "secrets": [{"type": "ssh-key", "generate": true}]}]}]}]})");
}

inline std::string slurpFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct WriteE2E : CorvBinaryTest {
  testvault::Options vaultOptions() const override {
    testvault::Options o;
    o.fixture = writeFixture();
    return o;
  }

  // Auth Method ids by "identity/type", Secret ids by "identity/type".
  std::map<std::string, std::string> methods, secrets;

  void SetUp() override {
    CorvBinaryTest::SetUp();
    if (HasFatalFailure()) return;
    const nlohmann::json state = vault->describe();
    for (const auto& i : state["targets"][0]["identities"]) {
      for (const auto& m : i["auth_methods"]) {
        methods[i["name"].get<std::string>() + "/" + m["type"].get<std::string>()] = m["id"];
        for (const auto& s : m["secrets"]) {
          secrets[i["name"].get<std::string>() + "/" + s["type"].get<std::string>()] = s["id"];
        }
      }
    }
  }

  std::string method(const std::string& key) const {
    const auto it = methods.find(key);
    EXPECT_NE(it, methods.end()) << key;
    return it == methods.end() ? "" : it->second;
  }
  std::string secret(const std::string& key) const {
    const auto it = secrets.find(key);
    EXPECT_NE(it, secrets.end()) << key;
    return it == secrets.end() ? "" : it->second;
  }

  // The enrolled Agent's Write Grant (the only Agent there is).
  std::string writeGrant() const {
    const nlohmann::json state = vault->describe();
    for (const auto& g : state["grants"]) {
      if (g["access"] != "read") return g["id"];
    }
    ADD_FAILURE() << "no Write Grant";
    return "";
  }
  std::string agentToken() const {
    std::ifstream in(config + "/token");
    std::string line;
    std::getline(in, line);
    return line;
  }

  // A private file holding exactly `content`.
  std::string privateFile(const std::string& name, const std::string& content) const {
    const std::string path = root + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    EXPECT_EQ(::chmod(path.c_str(), 0600), 0);
    return path;
  }

  // `corv get` of one Identity of "shop", its value or the delivered path.
  Outcome get(const std::string& identity, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"get", "shop", "--identity", identity};
    args.insert(args.end(), extra.begin(), extra.end());
    return corv(args);
  }
};

}  // namespace corv::e2e
