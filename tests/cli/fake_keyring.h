// A keychain in memory whose calls can be made to fail.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "tokenstore/keyring.h"

namespace corv::cli::testing {

// Implements Keyring over a map keyed by user alone; the service argument of every call is
// ignored, so entries for different services share one slot.
struct FakeKeyring : tokenstore::Keyring {
  std::map<std::string, std::string> entries;  // user -> value (service "corvane")
  // When set, getErr fails get and setErr fails set before the map is read or written; remove has
  // no such switch.
  std::optional<base::Error> getErr, setErr;

  base::Result<base::SecretString> get(std::string_view, std::string_view user) override {
    if (getErr) return base::fail(*getErr);
    auto it = entries.find(std::string(user));
    // A user with no entry yields kKeychainEntryNotFound, the same error remove returns for one.
    if (it == entries.end()) return base::fail(tokenstore::kKeychainEntryNotFound);
    return base::SecretString(it->second);
  }
  base::Status set(std::string_view, std::string_view user,
                   const base::SecretString& value) override {
    if (setErr) return base::fail(*setErr);
    // Overwrites any value already stored for the user.
    entries[std::string(user)] = std::string(value.view());
    return {};
  }
  base::Status remove(std::string_view, std::string_view user) override {
    if (entries.erase(std::string(user)) == 0)
      return base::fail(tokenstore::kKeychainEntryNotFound);
    return {};
  }
};

}  // namespace corv::cli::testing
