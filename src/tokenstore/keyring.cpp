/*
 * Defines the three keychain sentinel errors, each one shared object that callers can match errors
 * against.
 */
#include "tokenstore/keyring.h"

namespace corv::tokenstore {

const base::Error kKeychainEntryNotFound = base::Error::sentinel("keychain entry not found");
const base::Error kKeychainUnreachable =
    base::Error::sentinel("the OS keychain is not reachable in this session");
const base::Error kKeychainLocked = base::Error::sentinel("the keychain collection is locked");

}  // namespace corv::tokenstore
