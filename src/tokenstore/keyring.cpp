#include "tokenstore/keyring.h"

namespace corv::tokenstore {

const base::Error kKeychainEntryNotFound = base::Error::sentinel("keychain entry not found");
const base::Error kKeychainUnreachable =
    base::Error::sentinel("the OS keychain is not reachable in this session");

}  // namespace corv::tokenstore
