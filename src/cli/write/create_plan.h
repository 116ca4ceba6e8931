// The creation plan of `corv target create`: what the Agent asks to create,
// with every id derived from the Create capability and a fresh nonce, signed
// into one record the owner approves and the service checks.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/records.h"
#include "base/error.h"
#include "cli/write/ids.h"
#include "cli/write/secret_input.h"
#include "e2ee/bytes.h"
#include "e2ee/creation.h"

namespace corv::cli {

inline constexpr const char* kUnsignableCreation =
    "the names, Matchers or env name cannot be signed into a creation (check for invisible "
    "characters and the Matcher syntax)";

inline constexpr const char* kBadMatcher =
    "each --matcher must be a distinct host, host:port or *.wildcard";

// The served Create capability as this machine verified it, with the raw
// certificate every proof refers to.
struct ActiveCapability {
  e2ee::CreateCapability parsed;
  e2ee::Bytes certificate;
};

// What the command line asks to create, already normalised: matchers are
// normalised, lower-cased, distinct and sorted.
struct CreateRequest {
  std::string name;
  std::string identity;
  std::string type;
  std::string envName;
  std::vector<std::string> matchers;
  bool approvalRequired = false;
};

// The Matchers as they are signed: each normalised and lower-cased, no
// empty one and no repeat, sorted, at most 16. The error is a usage error.
base::Result<std::vector<std::string>> requestMatchers(const std::vector<std::string>& values);

// The encoded plan for nonce (32 bytes).
base::Result<e2ee::Bytes> planWith(const ActiveCapability& capability, const SecretInput& input,
                                   std::string_view tenantID, const CreateRequest& request,
                                   e2ee::ByteView nonce);

// planWith a nonce drawn from random.
base::Result<e2ee::Bytes> buildCreatePlan(const ActiveCapability& capability,
                                          const SecretInput& input, std::string_view tenantID,
                                          const CreateRequest& request,
                                          const RandomSource& random = systemRandom);

// Whether a stored plan is the one this request would make, up to its ids,
// nonce and grant, which a resumed run takes from the plan.
bool planMatchesRequest(e2ee::ByteView plan, const SecretInput& input,
                        const CreateRequest& request);

// Whether the service's answer is the Target the plan created.
bool targetCreateAck(const api::Target* created, const e2ee::CreatePlan& plan);

}  // namespace corv::cli
