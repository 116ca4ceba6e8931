// An App with string streams, a fixed environment, a fixed clock and an
// instant sleep, for running commands in-process.
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands/command_table.h"
#include "cli/shell/app.h"

namespace corv::cli::testing {

struct FakeApp {
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  std::map<std::string, std::string> env;
  std::vector<base::Duration> slept;
  App app;

  FakeApp() {
    app.Stdin = &in;
    app.Stdout = &out;
    app.Stderr = &err;
    app.Getenv = [this](std::string_view name) {
      auto it = env.find(std::string(name));
      return it == env.end() ? std::string() : it->second;
    };
    app.Sleep = [this](base::Duration d) { slept.push_back(d); };
    app.Now = [] { return base::Time{std::chrono::seconds{1700000000}}; };
    app.Environ = [] { return std::vector<std::string>{}; };
  }

  int run(std::vector<std::string> args) { return Run(app, args); }
};

}  // namespace corv::cli::testing
