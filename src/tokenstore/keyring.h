// The OS keychain, addressed by service and user name.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"

namespace corv::tokenstore {

// Get and Delete report an entry that does not exist as this error.
extern const base::Error kKeychainEntryNotFound;
// The machine is enrolled and the keychain holding its token or key failed;
// always joined with the keychain's own error ("%w: %w").
extern const base::Error kKeychainUnreachable;
// The keychain collection that holds (or would hold) the entry is locked.
// Never reported as not-found: a locked keychain is not an empty one.
extern const base::Error kKeychainLocked;

inline constexpr std::string_view kKeychainService = "corvane";
inline constexpr std::string_view kTokenUser = "agent-token";
inline constexpr std::string_view kKeyUser = "agent-key";

class Keyring {
 public:
  virtual ~Keyring() = default;
  virtual base::Result<base::SecretString> get(std::string_view service, std::string_view user) = 0;
  virtual base::Status set(std::string_view service, std::string_view user,
                           const base::SecretString& value) = 0;
  virtual base::Status remove(std::string_view service, std::string_view user) = 0;
};

// The desktop session's Secret Service. Building it costs nothing: the
// session bus is first contacted by the first get, set or remove.
std::shared_ptr<Keyring> systemKeyring();

}  // namespace corv::tokenstore
