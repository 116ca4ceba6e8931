// Signing-pin helpers used by enrollment, whoami and pin-signing-key until
// the shared signing-pin module replaces them.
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
#include "cli/app.h"
#include "tokenstore/store.h"

namespace corv::cli {

// The key the server names as active.
struct ServedSigningKey {
  // Tenant key version; activeSigningKey accepts only values above zero.
  std::int64_t version = 0;
  // The raw public key bytes, decoded from the server's base64 form.
  std::array<std::uint8_t, tokenstore::kSigningKeySize> publicKey{};
  std::string fingerprint;
};

// An empty optional means the server names no active key. An error means several are active or the
// active one is malformed.
base::Result<std::optional<ServedSigningKey>> activeSigningKey(
    const std::vector<api::TenantSigningKey>& keys);

using SigningKeysFetch = std::function<base::Result<std::vector<api::TenantSigningKey>>()>;

// What enrollment pinned, kept so it can be reported to the user.
struct EnrollmentSigningPin {
  std::string fingerprint;  // empty: nothing was pinned
  std::int64_t version = 0;
};
// Clears any existing pin, then pins the server's active key for tenantID. Failures after the
// clear are warnings, not errors.
base::Result<EnrollmentSigningPin> pinSigningKeyAtEnrollment(App& app,
                                                             const tokenstore::Store& store,
                                                             const SigningKeysFetch& fetch,
                                                             std::string_view tenantID);

// Empty when nothing is pinned; an error when the pin is unreadable or belongs to another tenant.
base::Result<std::optional<tokenstore::SigningPin>> signingPinFor(const tokenstore::Store& store,
                                                                 std::string_view tenantID);

// Stores serverValue only when read fails with nothingPinned; otherwise it at most warns.
void backfillPin(App& app, std::string_view label, std::string_view serverValue,
                 const std::function<base::Result<std::string>()>& read,
                 const std::function<base::Status(std::string_view)>& pin,
                 const base::Error& nothingPinned);

base::Error pinError(std::string_view label, const base::Error& err);

}  // namespace corv::cli
