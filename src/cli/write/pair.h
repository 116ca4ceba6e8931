// An SSH or PGP key Secret and its passphrase Secret, written together in
// one request, each half sealed and signed on its own: a new pair for
// "secret set", a candidate for both halves for "secret stage".
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "api/records.h"
#include "api/write_intent.h"
#include "api/write_records.h"
#include "base/error.h"
#include "cli/agent/identity.h"
#include "cli/shell/app.h"
#include "cli/write/secret_input.h"
#include "client/client.h"

namespace corv::cli {

// What the caller has established before the pair is sealed: the approved
// intent, the Coverage it fetched under it (staged Secrets, target and
// identity already checked, signing pin already followed) and the input.
struct PairWrite {
  const api::WriterCoverage& coverage;
  std::string_view authMethodId;
  std::string_view keyType;  // "ssh-key" or "pgp-key"
  const SecretInput& input;
  const AgentIdentity& id;
  const api::Secret* existing = nullptr;  // the key Secret when staging; none when setting
  const api::WriteIntent& intent;
  std::string_view approvalId;  // empty for a free write
};

// Seals, sends once, checks the answer field by field and prints the
// acknowledgement (a generated key's public material only here); returns
// the command's exit code, every failure reported.
int writeAgentPair(App& app, bool json, client::Client& c, const PairWrite& w);

// One sealed half of a pair.
base::Result<api::KeyPairVersion> pairVersion(
    const api::WriterCoverage& coverage, std::string_view authMethodId, std::string_view secretType,
    std::span<const std::uint8_t> value, std::int64_t nowMillis, const AgentIdentity& id,
    std::string_view secretId, std::int64_t version, bool freeWrite);

}  // namespace corv::cli
