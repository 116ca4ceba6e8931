// corv run: the steps between an opened retrieval and the child, kept apart
// from the retrieval itself so that they can be driven directly.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/records.h"
#include "base/secret.h"
#include "cli/agent/open_retrieval.h"
#include "cli/run/run_child.h"
#include "cli/run/run_env.h"
#include "cli/shell/output.h"

namespace corv::cli {

// One opened secret: the value and what else to mask.
using RunSecret = OpenedSecret;

struct RunPlan {
  std::string targetArg;
  api::Retrieval retrieval;                 // names, Auth Method type, env names
  std::map<std::string, RunSecret> opened;  // by type; std::map keeps byte order
  std::vector<base::SecretString> tokens;   // the Agent Token, then the client's current one
  std::string deliveriesDir;
  std::optional<GPGTools> gpg;    // looked up already for --method pgp-key
  std::string program;            // resolved on PATH
  std::vector<std::string> argv;  // as typed after the --
};

// Checks the env names, writes the key files or keyring home, runs the child
// and withdraws every delivery of the run; returns the exit code.
int deliverAndRun(App& app, const Output& o, RunPlan plan, const ChildTiming& timing = {});

}  // namespace corv::cli
