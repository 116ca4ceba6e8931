// The road from a target to its opened Secrets that get and run share: post
// the retrieval (through the approval loop), take the staged candidates when
// asked, follow the signing pin, and open every Secret of the Auth Method.
#pragma once

#include <cstdint>
#include <string>

#include "api/records.h"
#include "base/error.h"
#include "cli/agent/open_retrieval.h"
#include "cli/agent/session.h"
#include "cli/shell/output.h"

namespace corv::cli {

inline constexpr const char* kStagedRefusal =
    "staged retrieval: missing or inconsistent candidate response; refusing live fallback";

// An answer without any candidate and without live secrets: nothing is
// staged on the Auth Method, which is no fault of the keys.
extern const base::Error kNothingStaged;
inline constexpr const char* kNothingStagedMessage = "This Secret has no active candidate";
inline constexpr const char* kNothingStagedHint =
    "nothing is staged on this Auth Method (no rotation in flight): use it without --staged for "
    "the live value; no live fallback was attempted";

// Replaces the live secrets with the staged candidates; kNothingStaged when
// the answer holds no candidate at all, else refuses when it is not a
// complete and consistent candidate set.
base::Status selectStagedRetrieval(api::Retrieval& r);

struct RetrievalRequest {
  std::string target;
  std::string identity;          // --identity
  std::string method;            // --method
  bool staged = false;           // --staged
  std::int64_t minValidity = 0;  // seconds a TOTP code must still be valid
  bool noWait = false;           // --no-wait
  std::string approval;          // --approval
  std::string resumeSuffix;      // added to the resume hint ("before the --" for run)
};

struct OpenedRetrieval {
  api::Retrieval retrieval;  // names, Auth Method type, env names
  OpenedSecrets secrets;
  std::string configDir;  // of the identity that opened it: deliveries go below it
};

// Retrieves and opens, reporting every failure: a refusal, a signing pin that
// cannot follow, a Secret that does not open (exit 10, nothing opened is
// handed out). Under --no-wait a pending approval ends it with exit 0 once
// its id is printed.
ExitOr<OpenedRetrieval> retrieveAndOpen(AgentSession& session, const RetrievalRequest& req);

}  // namespace corv::cli
