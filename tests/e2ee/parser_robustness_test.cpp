// Every binary parser, fed truncations, extensions, bit flips and random
// bytes: it must refuse without reading out of bounds (the sanitizer build
// turns any stray read into a failure) and never accept a shortened or
// lengthened form of a valid input.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "creation_fixtures.h"
#include "e2ee/agent_signature.h"
#include "e2ee/created_chain.h"
#include "e2ee/creation.h"
#include "e2ee/version_signature.h"
#include "e2ee/wrap.h"
#include "fixtures.h"

namespace corv::e2ee {
namespace {

using testing::GrantWorld;

struct Parser {
  const char* name;
  std::function<bool(ByteView)> accepts;
  Bytes valid;
};

std::vector<Parser> parsers() {
  GrantWorld w;
  auto cert = w.certificate();
  auto agentSig = *SignAgentVersion(w.writerSeed, cert, w.fields());
  SignedVersion v{w.fields().TenantID, w.fields().SecretID, 7, "password", toBytes("x")};
  auto format1 = *SignSecretVersion(w.tenantSeed, "write", 3, v);
  auto wrap = *Wrap(w.agentPublic, bytesOf("info"), testing::seed(1));
  return {
      // ParseWrap checks framing only; the blob is accepted when it opens.
      {"ParseWrap+Unwrap",
       [w](ByteView b) {
         return ParseWrap(b).has_value() && Unwrap(w.agentPrivate, bytesOf("info"), b).has_value();
       },
       wrap},
      {"ParseGrantAttestation", [](ByteView b) { return ParseGrantAttestation(b).has_value(); },
       cert},
      {"ParseAgentSignature", [](ByteView b) { return ParseAgentSignature(b).has_value(); },
       agentSig},
      {"ReadWriterSignature/agent", [](ByteView b) { return ReadWriterSignature(b).has_value(); },
       agentSig},
      // Format 1 is fixed-size, so random bytes of the right shape are readable;
      // they are accepted only if they verify.
      {"VerifyWriterVersion/tenant",
       [w, v](ByteView b) { return VerifyWriterVersion(w.tenantSigningKey, b, 3, v, w.ctx); },
       format1},
      {"VerifyAgentVersion",
       [w](ByteView b) { return VerifyAgentVersion(w.tenantSigningKey, b, 3, w.fields()); },
       agentSig},
  };
}

// The records of a Target creation, down to a created-chain signature.
std::vector<Parser> creationParsers() {
  testing::CreationWorld c;
  const auto capability = c.certificate();
  const auto p = c.plan(capability);
  const auto plan = c.encode(p);
  const auto execution = c.execution(plan, p);
  auto issued = *IssueCreatedGrant(c.capabilitySeed, capability, plan, execution);
  AgentVersionFields f{c.tenantID,
                       p.Secrets[0].SecretID,
                       "password",
                       1,
                       testing::CreationWorld::passwordDigest(),
                       {p.TargetID, p.IdentityID, p.AuthMethodID}};
  auto created =
      *SignCreatedVersion(issued.TargetWriterSeed.span(), capability, issued.Assignment, f);
  const Bytes pinned = c.tenantSigningKey;
  return {
      {"ParseCreateCapability", [](ByteView b) { return ParseCreateCapability(b).has_value(); },
       capability},
      {"ParseCreatePlan", [](ByteView b) { return ParseCreatePlan(b).has_value(); }, plan},
      {"ParseCreateExecution", [](ByteView b) { return ParseCreateExecution(b).has_value(); },
       execution},
      {"ParseCreatedGrant", [](ByteView b) { return ParseCreatedGrant(b).has_value(); },
       issued.Assignment},
      {"ParseCreatedSignature", [](ByteView b) { return ParseCreatedSignature(b).has_value(); },
       created},
      {"ReadWriterSignature/created", [](ByteView b) { return ReadWriterSignature(b).has_value(); },
       created},
      {"VerifyCreatedVersion",
       [pinned, f](ByteView b) { return VerifyCreatedVersion(pinned, b, 3, f); }, created},
  };
}

std::vector<Parser> allParsers() {
  auto all = parsers();
  for (auto& p : creationParsers()) all.push_back(std::move(p));
  return all;
}

TEST(ParserRobustness, TruncationsAndExtensionsAreRefused) {
  for (const auto& p : allParsers()) {
    SCOPED_TRACE(p.name);
    ASSERT_TRUE(p.accepts(p.valid));
    for (std::size_t n = 0; n < p.valid.size(); ++n) {
      ASSERT_FALSE(p.accepts(ByteView(p.valid).first(n))) << "prefix of " << n;
    }
    for (std::uint8_t extra : {std::uint8_t{0x00}, std::uint8_t{0x01}, std::uint8_t{0xff}}) {
      auto longer = p.valid;
      longer.push_back(extra);
      EXPECT_FALSE(p.accepts(longer));
    }
  }
}

TEST(ParserRobustness, BitFlipsNeverCrash) {
  for (const auto& p : allParsers()) {
    SCOPED_TRACE(p.name);
    for (std::size_t i = 0; i < p.valid.size(); ++i) {
      for (int bit : {0, 7}) {
        auto b = p.valid;
        b[i] = static_cast<std::uint8_t>(b[i] ^ (1 << bit));
        (void)p.accepts(b);
      }
    }
  }
}

TEST(ParserRobustness, RandomInputsAreRefused) {
  std::mt19937 rng(20261216);
  for (const auto& p : allParsers()) {
    SCOPED_TRACE(p.name);
    for (int round = 0; round < 2000; ++round) {
      std::size_t n = rng() % 2;
      n = n ? p.valid.size() : rng() % 2100;
      Bytes b(n);
      for (auto& c : b) c = static_cast<std::uint8_t>(rng());
      // Keep the format byte sometimes so the deeper paths are reached.
      if (n > 0 && rng() % 2) b[0] = p.valid[0];
      if (n > 1 && rng() % 2) b[1] = p.valid[1];
      EXPECT_FALSE(p.accepts(b));
    }
    // Valid inputs with a run of random bytes written over them.
    for (int round = 0; round < 500; ++round) {
      auto b = p.valid;
      std::size_t at = rng() % b.size();
      std::size_t len = 1 + rng() % 8;
      for (std::size_t i = at; i < std::min(b.size(), at + len); ++i) {
        b[i] = static_cast<std::uint8_t>(rng());
      }
      (void)p.accepts(b);
    }
  }
}

}  // namespace
}  // namespace corv::e2ee
