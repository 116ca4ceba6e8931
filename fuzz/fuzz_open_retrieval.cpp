// A whole retrieval answer as the service could send it: decoded the way
// every answer is, then opened with a fixed enrollment, as corv get does.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/agent/open_retrieval.h"
#include "client/client.h"
#include "e2ee/primitives.h"
#include "retrieval_identity.h"

namespace {

using namespace corv;

cli::AgentIdentity makeIdentity() {
  cli::AgentIdentity id;
  id.tenantID = fuzzing::kTenantID;
  id.agentID = fuzzing::kAgentID;
  const auto key = fuzzing::agentKey();
  id.key = base::SecretBytes(std::span<const std::uint8_t>(key));
  tokenstore::SigningPin pin;
  pin.TenantID = fuzzing::kTenantID;
  pin.KeyVersion = fuzzing::kSignerVersion;
  const auto pub = e2ee::ed25519PublicKey(fuzzing::signingSeed());
  if (!pub || pub->size() != pin.PublicKey.size()) __builtin_trap();
  std::copy(pub->begin(), pub->end(), pin.PublicKey.begin());
  id.pin = pin;
  return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const cli::AgentIdentity id = makeIdentity();
  api::Response resp;
  resp.status = 200;
  resp.body.assign(reinterpret_cast<const char*>(data), size);
  auto answer = client::decodeOrPending<api::Retrieval>(api::Answer(std::move(resp)));
  if (!answer || !answer->record) return 0;
  // The Auth Method type asked for decides which mismatches are refused.
  for (const std::string_view requested : {"", "password", "ssh-key"}) {
    (void)cli::openRetrieval(*answer->record, requested, id);
  }
  return 0;
}
