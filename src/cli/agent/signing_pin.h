// The Tenant signing key this machine trusts: choosing the served key to pin
// at enrollment, reading the pin before a retrieval or write, and moving it
// forward, only ever along signing links that each verify under the key
// trusted before.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/error.h"
#include "cli/agent/identity.h"
#include "cli/agent/wire_entry.h"
#include "cli/shell/app.h"
#include "tokenstore/store.h"

namespace corv::cli {

// The service's list of Tenant signing keys (the Agent's SigningKeys call).
using SigningKeysFetch = std::function<base::Result<std::vector<api::TenantSigningKey>>()>;

// The active key as the server names it.
struct ServedSigningKey {
  std::int64_t version = 0;
  std::array<std::uint8_t, tokenstore::kSigningKeySize> publicKey{};
  std::string fingerprint;
};

// The one active key of the list, or none when no key is active.
base::Result<std::optional<ServedSigningKey>> activeSigningKey(
    const std::vector<api::TenantSigningKey>& keys);

struct EnrollmentPin {
  std::string fingerprint;  // empty: nothing was pinned
  std::int64_t version = 0;
};

// Replaces any earlier pin with the tenant's active key. Only a failure to
// clear the old pin is an error; every other problem is a warning and leaves
// the machine without a pin.
base::Result<EnrollmentPin> pinSigningKeyAtEnrollment(App& app, const tokenstore::Store& store,
                                                      const SigningKeysFetch& fetch,
                                                      std::string_view tenantID);

// The pin for the enrolled tenant; none when nothing is pinned. A pin that
// cannot be read or belongs to another tenant stops every retrieval.
base::Result<std::optional<tokenstore::SigningPin>> signingPinFor(const tokenstore::Store& store,
                                                                  std::string_view tenantID);

// Follows the served signing links from the pin up to target and answers the
// pin they lead to.
base::Result<tokenstore::SigningPin> walkSigningLinks(
    const tokenstore::SigningPin& pin, const std::vector<api::TenantSigningKey>& keys,
    std::int64_t target);

// The highest Tenant key version any Secret of the retrieval claims to be
// signed under (nothing is verified here); 0 when none can be read.
std::int64_t highestSigner(const WireRetrieval& w);

// Advances the pin to the version the retrieval is signed under, when the
// links allow it.
base::Status followSigningLinks(App& app, AgentIdentity& id, const WireRetrieval& w,
                                const SigningKeysFetch& fetch);

// Advances the pin to target. A walk that fails is not an error: its reason
// lands in id.chain and the pin stays; versions signed above it are refused
// when opened.
base::Status followSigningLinksTo(App& app, AgentIdentity& id, std::int64_t target,
                                  const SigningKeysFetch& fetch);

// Records the tenant or agent id the server reports when none is pinned yet,
// and warns when the pinned one differs. Never changes an existing pin.
void backfillPin(App& app, std::string_view label, std::string_view serverValue,
                 const std::function<base::Result<std::string>()>& readPinned,
                 const std::function<base::Status(std::string_view)>& pin,
                 const base::Error& nothingPinned);

}  // namespace corv::cli
