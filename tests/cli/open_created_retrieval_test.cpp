// Versions of a Target that an Agent created under a Create capability carry
// created-chain signatures: they open under the pinned Tenant signing key
// alone, and any break in Tenant key -> capability -> assignment -> version
// fails the whole Auth Method.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cli/agent/open_retrieval.h"
#include "created_target.h"
#include "e2ee/builder.h"
#include "e2ee/created_chain.h"
#include "e2ee/transcript.h"
#include "fake_app.h"
#include "vault_fixture.h"

namespace corv::cli::testing {
namespace {

using e2ee::ByteView;

std::string createdStr(const base::SecretBytes& b) {
  return std::string(b.view());
}

// The same bytes with the trailing Ed25519 signature made by another seed
// over the given message.
Bytes resigned(Bytes signedBytes, const Bytes& seed, ByteView message) {
  auto sig = e2ee::ed25519Sign(seed, message).value();
  std::copy(sig.begin(), sig.end(), signedBytes.end() - 64);
  return signedBytes;
}

class OpenCreatedRetrieval : public ::testing::Test {
 protected:
  Vault v;
  CreatedTarget created{v, 3, Vault::signingSeed(3)};

  // A "password" version of Target t, served under t's context unless
  // servedUnder says otherwise, its signature made by sign.
  api::Retrieval retrieval(const CreatedTarget& t,
                           const std::function<Bytes(const e2ee::AgentVersionFields&)>& sign,
                           std::optional<e2ee::AgentWriteContext> servedUnder = std::nullopt) {
    Vault served = v;
    served.ctx = servedUnder.value_or(t.ctx);
    RetrievalBuilder b(served, "password");
    auto s = b.seal("password", "created pw", 3, Signer::None);
    s.signature = sign(t.fields(v, b.r, "password", s.ciphertext));
    b.put("password", s);
    return b.build();
  }
  static Bytes signCreated(const CreatedTarget& t, const e2ee::AgentVersionFields& f) {
    return e2ee::SignCreatedVersion(t.targetSeed, t.certificate, t.assignment, f).value();
  }
  api::Retrieval signedBy(const CreatedTarget& t) {
    return retrieval(t, [&](const auto& f) { return signCreated(t, f); });
  }
};

TEST_F(OpenCreatedRetrieval, OpensUnderThePin) {
  auto opened = openRetrieval(signedBy(created), "password", v.identity(3));
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(createdStr(opened->at("password").value), "created pw");
}

// Reading checks no clock: a version written while the Grant was live still
// opens after the Grant and the capability have expired.
TEST_F(OpenCreatedRetrieval, OpensAfterTheGrantExpired) {
  CreatedTarget expired(v, 3, Vault::signingSeed(3), 1000, 2000);
  auto opened = openRetrieval(signedBy(expired), "password", v.identity(3));
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(createdStr(opened->at("password").value), "created pw");
}

TEST_F(OpenCreatedRetrieval, EveryChangedByteOfTheChainFails) {
  std::size_t size = 0;
  (void)retrieval(created, [&](const auto& f) {
    auto sig = signCreated(created, f);
    size = sig.size();
    return sig;
  });
  ASSERT_GT(size, 1000u);
  for (std::size_t i = 0; i < size; ++i) {
    auto r = retrieval(created, [&](const e2ee::AgentVersionFields& f) {
      Bytes bad = signCreated(created, f);
      bad[i] ^= 0x01;
      return bad;
    });
    auto opened = openRetrieval(r, "password", v.identity(3));
    ASSERT_FALSE(opened.has_value()) << "byte " << i;
    EXPECT_EQ(opened.error().stage, "signature") << "byte " << i;
    EXPECT_TRUE(opened.error().reason == "bad" || opened.error().reason == "unreadable")
        << "byte " << i << ": " << opened.error().reason;
  }
}

TEST_F(OpenCreatedRetrieval, BrokenLinksFailWithExitTen) {
  const std::string s =
      "the \"password\" secret of github.com/deploy (" + canonicalID("sec", 'c') + ")";
  const std::string bad =
      "refusing " + s +
      ": its writer signature does not verify under the pinned tenant signing key (stage: "
      "signature)";
  // A capability the pinned key never signed (another seed, same version).
  CreatedTarget forged(v, 3, seedOf(0x33));
  struct Case {
    std::string name;
    std::function<api::Retrieval()> retrieval;
    std::string reason, message;
  };
  const std::vector<Case> cases = {
      {"capability not signed by the pinned key", [&] { return signedBy(forged); }, "bad", bad},
      {"assignment not signed by the capability's key",
       [&] {
         auto g = e2ee::ParseCreatedGrant(created.assignment).value();
         CreatedTarget t = created;
         t.assignment = resigned(created.assignment, seedOf(0xB1), g.Transcript());
         return signedBy(t);
       },
       "bad", bad},
      {"version signed by the capability's key instead of the Target's",
       [&] {
         return retrieval(created, [&](const e2ee::AgentVersionFields& f) {
           return resigned(
               signCreated(created, f), created.capabilitySeed,
               e2ee::CreatedVersionTranscript(3, created.certificate, created.assignment, f));
         });
       },
       "bad", bad},
      {"version served under another Target",
       [&] {
         return retrieval(
             created, [&](const auto& f) { return signCreated(created, f); },
             e2ee::AgentWriteContext{canonicalID("tgt", 't'), created.ctx.IdentityID,
                                     created.ctx.AuthMethodID});
       },
       "bad", bad},
      {"version served under another Identity",
       [&] {
         return retrieval(
             created, [&](const auto& f) { return signCreated(created, f); },
             e2ee::AgentWriteContext{created.ctx.TargetID, canonicalID("idn", 'i'),
                                     created.ctx.AuthMethodID});
       },
       "bad", bad},
      {"capability of a Tenant key version above the pin",
       [&] { return signedBy(CreatedTarget(v, 4, Vault::signingSeed(4))); }, "signer_newer",
       "refusing " + s +
           ": it is signed under tenant key version 4, and this machine has version 3 pinned — "
           "the pinned key does not vouch for that version: no chain of signing links was "
           "followed (stage: signature)"},
  };
  for (const auto& c : cases) {
    auto opened = openRetrieval(c.retrieval(), "password", v.identity(3));
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error().stage, "signature") << c.name;
    EXPECT_EQ(opened.error().reason, c.reason) << c.name;
    FakeApp app;
    EXPECT_EQ(Output(app.app, false).decryptFailed(opened.error()), 10) << c.name;
    EXPECT_EQ(app.out.str(), "") << c.name;
    EXPECT_EQ(app.err.str(), "error: " + c.message + "\nhint: " + opened.error().hint() + "\n")
        << c.name;
  }
}

}  // namespace
}  // namespace corv::cli::testing
