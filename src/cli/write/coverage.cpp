/*
 * Picks the staged Secret that blocks a write, preferring one that is not a passphrase; null means
 * nothing is staged.
 */
#include "cli/write/coverage.h"

namespace corv::cli {

const api::Secret* stagedCoverageSecret(const api::WriterCoverage& coverage) {
  const api::Secret* first = nullptr;
  for (const auto& s : coverage.secrets) {
    if (!s.stagedVersion) continue;
    // If a staged passphrase comes first and a staged key after it, the key is returned.
    if (s.type != "passphrase") return &s;
    if (first == nullptr) first = &s;
  }
  return first;
}

}  // namespace corv::cli
