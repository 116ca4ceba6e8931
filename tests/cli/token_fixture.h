// A command run through Run with the token from CORVANE_TOKEN, against a
// scripted service on 127.0.0.1, in a throw-away configuration directory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_app.h"
#include "test_server.h"

namespace corv::cli::testing {

class TokenFixture : public ::testing::Test {
 protected:
  TokenFixture() {
    setenv("TZ", "UTC", 1);
    tzset();
    std::string tmpl = (std::filesystem::temp_directory_path() / "corv-token-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    fake.env["CORVANE_CONFIG_DIR"] = root + "/corvane";
    fake.env["CORVANE_SERVER"] = server.url() + "/api";
    fake.env["CORVANE_TOKEN"] = "cvat_test";
  }
  ~TokenFixture() override { std::filesystem::remove_all(root); }

  // Runs one command against these answers; its output replaces the last's.
  int run(std::vector<corv::testing::Answer> answers, std::vector<std::string> args) {
    server.script(std::move(answers));
    fake.out.str("");
    fake.err.str("");
    fake.slept.clear();
    return fake.run(std::move(args));
  }
  // "METHOD target" of every request the service was sent.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  std::string root;
  corv::testing::TestServer server;
  FakeApp fake;
};

}  // namespace corv::cli::testing
