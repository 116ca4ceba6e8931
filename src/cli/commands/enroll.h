// Enrollment: the pieces of corv enroll that tests reach directly.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/records.h"
#include "base/error.h"
#include "cli/shell/output.h"
#include "client/client.h"
#include "client/errors.h"
#include "e2ee/bytes.h"
#include "tokenstore/store.h"

namespace corv::cli {

// The key read back after promotion is not the one just generated.
class StoredKeyMismatch : public base::ErrorKind {
 public:
  explicit StoredKeyMismatch(tokenstore::Mode mode) : mode_(mode) {}
  std::string text() const override;
  tokenstore::Mode mode() const { return mode_; }

 private:
  tokenstore::Mode mode_;
};
base::Error storedKeyMismatch(tokenstore::Mode mode);

// The keychain error when this session cannot see a keychain that may hold
// an enrollment; nothing otherwise.
std::optional<base::Error> keychainHoldsAnEnrollment(const tokenstore::Store& store);

// Loads the stored key back and checks it is the one whose public half was
// registered.
base::Status verifyStoredKey(const tokenstore::Store& store, e2ee::ByteView publicKey);

std::string staleKeychainKeyHint();

// The device flow up to the Agent Token; on failure the diagnostic is
// printed and the exit code returned.
std::expected<api::EnrollmentSuccess, int> deviceFlowEnroll(const Output& out,
                                                            client::Client& client,
                                                            const api::Fingerprint& description,
                                                            std::string_view publicKeyB64,
                                                            std::string_view keyFingerprint);

// Reports a device code refused after a poll whose answer was lost.
int lostCollection(const Output& out, const client::APIError& problem,
                   std::string_view keyFingerprint);

}  // namespace corv::cli
