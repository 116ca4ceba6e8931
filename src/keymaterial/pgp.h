// OpenPGP private keys: generating version-4 EdDSA keys with a Curve25519
// encryption subkey, and checking and unlocking keys read from the vault.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret.h"
#include "base/timefmt.h"
#include "keymaterial/generated.h"

namespace corv::keymaterial {

// The user id of every PGP key made here.
inline constexpr std::string_view kGeneratedUserID = "corvane generated key";

struct PGP {
  base::SecretBytes armored;            // the private key text to deliver
  std::string fingerprint;              // primary key, upper-case hex
  std::vector<std::string> userIds;     // sorted
  std::optional<base::Time> expiresAt;  // earliest expiry of the usable parts
};

// An EdDSA (Ed25519) primary key with the generated user id, created at
// `created`, never expiring, with a Curve25519 ECDH subkey; every private
// part is protected with passphrase when it is not empty.
base::Result<Generated> generatePGP(std::string_view passphrase, base::Time created);

// Checks that text is one armoured private key with a usable secret part and
// a self-signature. A protected key is opened with the first candidate
// passphrase and delivered re-armoured without protection; an unprotected
// key is returned exactly as given.
base::Result<PGP> parsePGP(std::string_view text, std::span<const base::SecretBytes> passphrases);

namespace pgp_error {
const base::Error& notOneArmoredKey();       // "expected one armored PGP private key"
const base::Error& notOnePrimaryKey();       // "expected exactly one PGP private primary key"
const base::Error& needsPassphrase();        // "protected PGP key needs its passphrase"
const base::Error& passphraseDoesNotOpen();  // "PGP passphrase does not open every secret part"
const base::Error& stillProtected();         // "protected PGP keys require a passphrase"
const base::Error& noUsableSecret();         // "PGP key has no usable secret parts"
const base::Error& selfSignatureMissing();   // "PGP primary self-signature missing"
}  // namespace pgp_error

}  // namespace corv::keymaterial
