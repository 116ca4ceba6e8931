// The fixed enrollment that fuzz_open_retrieval opens answers with, shared
// with fuzz_seeds so that its seed is sealed to the same keys.
#pragma once

#include <cstdint>
#include <string>

#include "e2ee/bytes.h"

namespace corv::fuzzing {

inline const std::string kTenantID = "tnt_" + std::string(32, 'a');
inline const std::string kAgentID = "agt_" + std::string(32, 'b');
inline constexpr std::int64_t kSignerVersion = 1;

inline e2ee::Bytes fixedKey(std::uint8_t base) {
  e2ee::Bytes k(32);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(base + i);
  return k;
}

// The Agent's X25519 private key and the Tenant signing seed (Ed25519).
inline e2ee::Bytes agentKey() {
  return fixedKey(0x20);
}
inline e2ee::Bytes signingSeed() {
  return fixedKey(0x40);
}

}  // namespace corv::fuzzing
