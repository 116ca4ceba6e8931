/*
 * Defines each sentinel error of the cryptographic layer once, at namespace scope, so the extern
 * declarations in the header all resolve to these single objects; every message carries the
 * "e2ee:" prefix.
 */
#include "e2ee/errors.h"

namespace corv::e2ee {

const base::Error ErrWrapFraming = base::Error::sentinel("e2ee: malformed wrap framing");
const base::Error ErrInvalidAttestation = base::Error::sentinel("e2ee: invalid Grant attestation");
const base::Error ErrInvalidWriterSignature =
    base::Error::sentinel("e2ee: invalid delegated writer signature");
const base::Error ErrInvalidCapability =
    base::Error::sentinel("e2ee: invalid Create capability certificate");
const base::Error ErrInvalidManifest = base::Error::sentinel("e2ee: invalid creation manifest");
const base::Error ErrInvalidCreatedGrant =
    base::Error::sentinel("e2ee: invalid created-Grant assignment");
const base::Error ErrInvalidCreatedSignature =
    base::Error::sentinel("e2ee: invalid created-chain version signature");

}  // namespace corv::e2ee
