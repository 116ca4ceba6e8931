// What a write checks of the Coverage it is about to seal under, before
// anything is sealed.
#pragma once

#include "api/records.h"
#include "api/write_records.h"

namespace corv::cli {

// The Secret whose staged rotation blocks a write on the Method: the first
// staged one that is not a passphrase (the key of a pair says more than its
// passphrase), else the first staged one; none when nothing is staged.
const api::Secret* stagedCoverageSecret(const api::WriterCoverage& coverage);

}  // namespace corv::cli
