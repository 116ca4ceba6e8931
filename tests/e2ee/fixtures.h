// Shared test material: hex literals, fixed ids and deterministic keys.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/encoding.h"
#include "e2ee/agent_signature.h"
#include "e2ee/bytes.h"
#include "e2ee/primitives.h"

namespace corv::e2ee::testing {

inline Bytes hex(std::string_view text) {
  auto v = base::hexDecode(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Bytes{};
}

inline std::string hexOf(ByteView b) {
  return base::hexEncode(b);
}

// A canonical id: prefix "_" and 32 base32 characters built from fill.
inline std::string id(std::string_view prefix, char fill) {
  return std::string(prefix) + "_" + std::string(32, fill);
}

// 32 bytes, each the given value (plus its index so keys are not uniform).
inline Bytes seed(std::uint8_t base) {
  Bytes s(32);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(base + i);
  return s;
}

inline Bytes edPublic(ByteView s) {
  auto p = ed25519PublicKey(s);
  EXPECT_TRUE(p.has_value());
  return p ? *p : Bytes{};
}

inline Bytes xPublic(ByteView s) {
  auto p = x25519PublicKey(s);
  EXPECT_TRUE(p.has_value());
  return p ? *p : Bytes{};
}

// A write Grant of one Agent on one Target, signed by tenant key version 3.
struct GrantWorld {
  Bytes tenantSeed = seed(0x10);
  Bytes tenantSigningKey = edPublic(tenantSeed);
  Bytes tenantX25519 = xPublic(seed(0x30));
  Bytes agentPrivate = seed(0x50);
  Bytes agentPublic = xPublic(agentPrivate);
  Bytes writerSeed = seed(0x70);
  std::uint32_t keyVersion = 3;
  AgentWriteContext ctx{id("tgt", 't'), id("idn", 'i'), id("am", 'm')};

  GrantAttestation attestation() const {
    GrantAttestation a;
    a.TenantID = id("tnt", 'a');
    a.TenantKeyVersion = keyVersion;
    a.TenantPublicKey = tenantX25519;
    a.GrantID = id("grant", 'g');
    a.AgentID = id("agt", 'b');
    a.AgentKeyVersion = 1;
    a.AgentPublicKey = agentPublic;
    a.TargetID = ctx.TargetID;
    a.IdentityID = "";
    a.Access = "write";
    a.ExpiresAtMillis = 1900000000000;
    a.DelegatedSigningPublicKey = edPublic(writerSeed);
    return a;
  }

  Bytes certificate(const GrantAttestation& a) const {
    auto c = IssueGrantAttestation(tenantSeed, a);
    EXPECT_TRUE(c.has_value());
    return c ? *c : Bytes{};
  }
  Bytes certificate() const { return certificate(attestation()); }

  AgentVersionFields fields() const {
    AgentVersionFields f;
    f.TenantID = id("tnt", 'a');
    f.SecretID = id("sec", 's');
    f.Type = "password";
    f.Version = 7;
    auto d = sha256(bytesOf("sealed payload"));
    f.CiphertextDigest.assign(d.begin(), d.end());
    f.Context = ctx;
    return f;
  }
};

}  // namespace corv::e2ee::testing
