// corv get's delivery of an opened Auth Method.
#pragma once

#include <optional>
#include <string>

#include "api/records.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "cli/agent/open_retrieval.h"
#include "cli/shell/app.h"
#include "cli/shell/output.h"

namespace corv::cli {

// The default lifetime of a file delivery.
inline constexpr base::Duration kDefaultDeliveryTTL = std::chrono::minutes(15);

struct DeliveryOptions {
  std::string out;  // --out path; empty when none
  bool toStdout = false;
  base::Duration ttl = kDefaultDeliveryTTL;
  bool ttlGiven = false;
  std::string configDir;
};

// Delivers each opened secret to stdout or a file and prints the result;
// returns the exit code.
int deliverRetrieval(App& app, const Output& o, const OpenedSecrets& secrets,
                     const api::Retrieval& r, const std::string& targetArg,
                     const DeliveryOptions& opts);

}  // namespace corv::cli
