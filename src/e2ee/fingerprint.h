// Key Fingerprints: what a person compares between this machine and the web
// interface, so the form must survive being retyped.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "e2ee/bytes.h"

namespace corv::e2ee {

// SHA-256 of a 32-byte public key, first 16 bytes, Crockford base32 in
// groups of four: "XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XX".
base::Result<std::string> Fingerprint(ByteView publicKey);

// Whether two typed or pasted fingerprint texts name the same key.
bool SameFingerprint(std::string_view a, std::string_view b);

std::string crockfordEncode(ByteView data);
std::string crockfordNormalize(std::string_view text);
std::string group(std::string_view text, std::size_t run);

}  // namespace corv::e2ee
