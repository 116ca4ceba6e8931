// Sentinel errors of the cryptographic layer, recognised with base::is().
#pragma once

#include "base/error.h"

namespace corv::e2ee {

extern const base::Error ErrWrapFraming;
extern const base::Error ErrInvalidAttestation;
extern const base::Error ErrInvalidWriterSignature;
extern const base::Error ErrInvalidCapability;
extern const base::Error ErrInvalidManifest;
extern const base::Error ErrInvalidCreatedGrant;
extern const base::Error ErrInvalidCreatedSignature;

}  // namespace corv::e2ee
