// A Target created under a Create capability: the capability, a plan for a
// "password+totp" Auth Method and its execution record, all deterministic.
#pragma once

#include <string>
#include <vector>

#include "e2ee/creation.h"
#include "e2ee/primitives.h"
#include "fixtures.h"

namespace corv::e2ee::testing {

// The expected bytes of the tests were computed from these inputs by a
// separate implementation of the formats: creation_known_answers.py.
struct CreationWorld {
  // The initializers run in declaration order, so tenantSigningKey can read tenantSeed and
  // agentPublic can read agentPrivate. Moving a derived field above its source would read a member
  // before it is built.
  Bytes tenantSeed = seed(0x10);
  Bytes tenantSigningKey = edPublic(tenantSeed);
  Bytes tenantX25519 = xPublic(seed(0x30));
  Bytes agentPrivate = seed(0x50);
  Bytes agentPublic = xPublic(agentPrivate);
  Bytes capabilitySeed = seed(0x90);
  Bytes nonce = seed(0xA0);
  std::uint32_t keyVersion = 3;
  std::string tenantID = id("tnt", 'a');
  std::string capabilityID = id("cap", 'c');
  std::string agentID = id("agt", 'b');

  // Agent key version 1, mode "free" and expiry 1900000000000 are the accepted values. Tests copy
  // this capability and change one field, for example expiry 0 for a capability that never
  // expires.
  CreateCapability capability() const {
    CreateCapability c;
    c.TenantID = tenantID;
    c.TenantKeyVersion = keyVersion;
    c.TenantPublicKey = tenantX25519;
    c.CapabilityID = capabilityID;
    c.AgentID = agentID;
    c.AgentKeyVersion = 1;
    c.AgentPublicKey = agentPublic;
    c.Mode = "free";
    c.ExpiresAtMillis = 1900000000000;
    c.DelegatedSigningPublicKey = edPublic(capabilitySeed);
    return c;
  }

  // EXPECT_TRUE is non-fatal, so a failed issue marks the test failed and still returns empty
  // bytes. Callers keep running instead of dereferencing an empty optional.
  Bytes certificate(const CreateCapability& c) const {
    auto cert = IssueCreateCapability(tenantSeed, c);
    EXPECT_TRUE(cert.has_value());
    return cert ? *cert : Bytes{};
  }
  Bytes certificate() const { return certificate(capability()); }

  // The certificate is hashed first, so every derived ID depends on its exact bytes. Changing any
  // capability field, even the expiry, changes every ID.
  std::string derive(ByteView cert, std::string_view kind, int index) const {
    const auto digest = sha256(cert);
    auto v = DeriveCreatedID(tenantID, capabilityID, view(digest), kind, nonce, index);
    EXPECT_TRUE(v.has_value());
    return v ? *v : std::string();
  }

  // The grant expiry 1800000000000 is earlier than the capability expiry 1900000000000, as
  // linkPlanToCapability requires. The matchers are already in strictly ascending order.
  CreatePlan plan(ByteView cert) const {
    CreatePlan p;
    p.TenantID = tenantID;
    p.CapabilityID = capabilityID;
    const auto digest = sha256(cert);
    p.CapabilityDigest.assign(digest.begin(), digest.end());
    p.Nonce = nonce;
    p.GrantID = derive(cert, "grant", 0);
    p.GrantAccess = "write";
    p.GrantExpiresAtMillis = 1800000000000;
    p.TargetID = derive(cert, "tgt", 0);
    p.TargetName = "Example Mail";
    p.Matchers = {"imap.example.com", "mail.example.com"};
    p.IdentityID = derive(cert, "idn", 0);
    p.IdentityName = "ops@example.com";
    p.AuthMethodID = derive(cert, "am", 0);
    p.AuthMethodType = "password+totp";
    p.EnvName = "MAIL_PASSWORD";
    // Each entry is ID, type, Empty, expiry, approval. The password takes derived index 0 and
    // needs approval; the totp takes index 1 and does not. Validity refuses the reverse order.
    p.Secrets = {{derive(cert, "sec", 0), "password", false, 0, true},
                 {derive(cert, "sec", 1), "totp", false, 0, false}};
    return p;
  }

  Bytes encode(const CreatePlan& p) const {
    auto b = EncodeCreatePlan(p);
    EXPECT_TRUE(b.has_value());
    return b ? *b : Bytes{};
  }

  // This fixed 32-byte SHA-256 value is what execution records as the password's ciphertext
  // digest.
  static Bytes passwordDigest() {
    const auto d = sha256(bytesOf("sealed password"));
    return Bytes(d.begin(), d.end());
  }

  // The execution record of a plan: the password sealed, the totp not.
  Bytes execution(ByteView encodedPlan, const CreatePlan& p) const {
    // There is one entry per plan secret, in plan order. linkExecution refuses a totp with a
    // digest, a password without one, or a different order.
    std::vector<CreatedCiphertext> cts;
    for (const auto& s : p.Secrets) {
      cts.push_back({s.SecretID, s.Type == "totp" ? Bytes{} : passwordDigest()});
    }
    // The record names the plan only by the SHA-256 of its encoding, so any change to the encoded
    // plan breaks the link.
    const auto digest = sha256(encodedPlan);
    auto e = EncodeCreateExecution(view(digest), cts);
    EXPECT_TRUE(e.has_value());
    return e ? *e : Bytes{};
  }
};

}  // namespace corv::e2ee::testing
