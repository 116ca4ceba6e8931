// Shared pieces of the vault's own tests: a clock tests move by hand, a
// small loopback HTTP caller, and an enrolled agent with its key pair.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/encoding.h"
#include "e2ee/wrap.h"
#include "vault.h"

namespace corv::testvault::testing {

using nlohmann::json;

// Time that only moves when told to; sleeping moves it.
struct FakeClock {
  std::atomic<std::int64_t> nanos{
      std::chrono::nanoseconds(std::chrono::seconds(1'800'000'000)).count()};
  std::atomic<std::int64_t> slept{0};

  base::Time now() const { return base::Time(base::Duration(nanos.load())); }
  void advance(base::Duration d) { nanos += d.count(); }
  void set(std::int64_t unixSeconds) {
    nanos = std::chrono::nanoseconds(std::chrono::seconds(unixSeconds)).count();
  }
};

inline Options optionsWith(const json& fixture, FakeClock* clock = nullptr) {
  Options o;
  o.fixture = fixture;
  if (clock != nullptr) {
    o.clock = [clock] { return clock->now(); };
    o.sleep = [clock](base::Duration d) {
      clock->slept += d.count();
      clock->advance(d);
    };
  }
  return o;
}

inline std::unique_ptr<TestVault> startVault(const json& fixture, FakeClock* clock = nullptr) {
  auto v = TestVault::start(optionsWith(fixture, clock));
  if (!v) {
    ADD_FAILURE() << "vault did not start: " << v.error().message();
    return nullptr;
  }
  return std::move(*v);
}

struct Response {
  bool answered = false;  // false: the connection failed or was dropped
  int status = 0;
  std::string body;
  httplib::Headers headers;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  json doc() const { return json::parse(body, nullptr, false); }
};

inline Response call(const TestVault& v, const std::string& method, const std::string& path,
                     const std::string& token = "", const std::string& body = "",
                     httplib::Headers extra = {}) {
  httplib::Client cli("127.0.0.1", v.port());
  cli.set_keep_alive(false);
  httplib::Headers h = std::move(extra);
  if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
  auto send = [&]() -> httplib::Result {
    if (method == "POST") return cli.Post(path, h, body, "application/json");
    if (method == "DELETE") return cli.Delete(path, h);
    if (method == "PATCH") return cli.Patch(path, h, body, "application/json");
    return cli.Get(path, h);
  };
  httplib::Result r = send();
  Response out;
  if (!r) return out;
  out.answered = true;
  out.status = r->status;
  out.body = r->body;
  out.headers = r->headers;
  return out;
}

// An Agent with its own X25519 key pair, enrolled by Enrollment Token.
struct EnrolledAgent {
  std::string id;
  std::string token;
  e2ee::KeyPair key;
};

inline EnrolledAgent enrollAgent(TestVault& v, const std::string& host = "test-box") {
  EnrolledAgent a;
  auto kp = e2ee::GenerateKeyPair();
  EXPECT_TRUE(kp.has_value());
  a.key = std::move(*kp);
  json body = {{"enrollment_token", v.newEnrollmentToken()},
               {"fingerprint", {{"cli_version", "dev"}, {"hostname", host}, {"os", "linux/amd64"}}},
               {"public_key", base::base64Encode(std::span<const std::uint8_t>(a.key.publicKey))}};
  Response r = call(v, "POST", "/api/agent/enrollment/exchange", "", body.dump());
  EXPECT_EQ(r.status, 200) << r.body;
  json d = r.doc();
  a.id = d["agent"]["id"].get<std::string>();
  a.token = d["agent_token"].get<std::string>();
  return a;
}

}  // namespace corv::testvault::testing
