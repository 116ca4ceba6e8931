// A Tenant with one signing key per Tenant key version, an Agent, and a
// retrieval built the way the owner's browser seals and signs: real wraps,
// real payload encryption, real writer signatures and signing links.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "api/records.h"
#include "base/encoding.h"
#include "cli/agent/open_retrieval.h"
#include "e2ee/aead.h"
#include "e2ee/agent_signature.h"
#include "e2ee/primitives.h"
#include "e2ee/version_signature.h"
#include "e2ee/wrap.h"
#include "tokenstore/store.h"

namespace corv::cli::testing {

using e2ee::Bytes;

// Builds prefix, an underscore and 32 copies of fill, for example canonicalID("tnt", 'a').
// Different fill characters keep ids distinct.
inline std::string canonicalID(std::string_view prefix, char fill) {
  return std::string(prefix) + "_" + std::string(32, fill);
}

// 32 bytes counting up from base and wrapping modulo 256. Different bases give different,
// repeatable keys in every run.
inline Bytes seedOf(std::uint8_t base) {
  Bytes s(32);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(base + i);
  return s;
}

// The result is dereferenced without a check, so the seed must be one the library accepts, such as
// seedOf gives.
inline Bytes edPublic(const Bytes& seed) {
  return *e2ee::ed25519PublicKey(seed);
}
inline Bytes xPublic(const Bytes& priv) {
  return *e2ee::x25519PublicKey(priv);
}

// Copies into a zeroed 32-byte array. b must be at most 32 bytes; a shorter b leaves trailing
// zeros.
inline std::array<std::uint8_t, 32> arr(const Bytes& b) {
  std::array<std::uint8_t, 32> a{};
  std::copy(b.begin(), b.end(), a.begin());
  return a;
}

// How a test version is signed.
enum class Signer { Tenant, Agent, None };

// Holds a fixed tenant, agent and write context, plus repeatable keys for each Tenant key version.
// Pins, served keys and signatures built from it therefore agree.
struct Vault {
  std::string tenantID = canonicalID("tnt", 'a');
  std::string agentID = canonicalID("agt", 'b');
  // Used as the Agent's X25519 private key. Its public key is the recipient of every DEK wrap
  // built by RetrievalBuilder.
  Bytes agentPrivate = seedOf(0x50);
  e2ee::AgentWriteContext ctx{canonicalID("tgt", 't'), canonicalID("idn", 'i'),
                              canonicalID("am", 'm')};

  // Tenant key version v signs with seedOf(0x10 + v) and encrypts to
  // x25519(seedOf(0x90 + v)).
  static Bytes signingSeed(std::int64_t v) { return seedOf(static_cast<std::uint8_t>(0x10 + v)); }
  // Ed25519 public key of version v, used both in pins and in served records.
  static Bytes signingKey(std::int64_t v) { return edPublic(signingSeed(v)); }
  // X25519 public key that payloads for version v are encrypted to.
  static Bytes tenantKey(std::int64_t v) {
    return xPublic(seedOf(static_cast<std::uint8_t>(0x90 + v)));
  }

  // A pin for this tenant at version v, carrying that version's signing public key.
  tokenstore::SigningPin pinAt(std::int64_t v) const {
    return tokenstore::SigningPin{tenantID, v, arr(signingKey(v))};
  }

  // Pinned to version 3 unless told otherwise. Passing nullopt gives an identity with no pin.
  AgentIdentity identity(std::optional<std::int64_t> pinned = 3) const {
    AgentIdentity id;
    id.tenantID = tenantID;
    id.agentID = agentID;
    id.key = base::SecretBytes(std::span<const std::uint8_t>(agentPrivate));
    if (pinned) id.pin = pinAt(*pinned);
    return id;
  }

  // The served record of version v, linked from v - 1 by linkSeed (the
  // previous version's seed unless a test says otherwise).
  api::TenantSigningKey servedKey(std::int64_t v, bool active,
                                  std::optional<Bytes> linkSeed = std::nullopt) const {
    api::TenantSigningKey k;
    k.active = active;
    k.keyVersion = v;
    k.signingPublicKey = base::base64Encode(signingKey(v));
    k.tenantPublicKey = base::base64Encode(tenantKey(v));
    // Version 1 has no predecessor, so it carries no link. Later versions are signed by linkSeed
    // over the previous and new keys; passing another seed yields a link the previous key did not
    // sign.
    if (v > 1) {
      e2ee::SigningLinkFields f{tenantID, v - 1, signingKey(v - 1), v, signingKey(v), tenantKey(v)};
      auto link = e2ee::SignSigningLink(linkSeed.value_or(signingSeed(v - 1)), f);
      EXPECT_TRUE(link.has_value());
      k.signingLink = base::base64Encode(*link);
    }
    return k;
  }

  // Returns versions from and to inclusive, with only the last one marked active. For example, (1,
  // 3) gives versions 1 and 2 inactive and 3 active.
  std::vector<api::TenantSigningKey> servedKeys(std::int64_t from, std::int64_t to) const {
    std::vector<api::TenantSigningKey> keys;
    for (std::int64_t v = from; v <= to; ++v) keys.push_back(servedKey(v, v == to));
    return keys;
  }

  // A format-2 signature: a writer key delegated by Tenant key version v.
  Bytes agentSignature(std::int64_t v, const std::string& secretID, std::string_view typ,
                       std::int64_t version, const Bytes& ciphertext) const {
    // A fixed writer key. Tenant version v attests it through a Grant for another Agent on the
    // write context's Target.
    const Bytes writerSeed = seedOf(0x70);
    e2ee::GrantAttestation a;
    a.TenantID = tenantID;
    a.TenantKeyVersion = static_cast<std::uint32_t>(v);
    a.TenantPublicKey = tenantKey(v);
    a.GrantID = canonicalID("grant", 'g');
    a.AgentID = canonicalID("agt", 'w');
    a.AgentKeyVersion = 1;
    a.AgentPublicKey = xPublic(seedOf(0x60));
    a.TargetID = ctx.TargetID;
    a.Access = "write";
    a.DelegatedSigningPublicKey = edPublic(writerSeed);
    // The attestation is signed with version v's seed, so a verifier pinned elsewhere must follow
    // links to v.
    auto cert = e2ee::IssueGrantAttestation(signingSeed(v), a);
    EXPECT_TRUE(cert.has_value());
    e2ee::AgentVersionFields f;
    f.TenantID = tenantID;
    f.SecretID = secretID;
    f.Type = std::string(typ);
    f.Version = static_cast<std::uint32_t>(version);
    // Signing the SHA-256 of the ciphertext ties the signature to those exact bytes.
    auto d = e2ee::sha256(ciphertext);
    f.CiphertextDigest.assign(d.begin(), d.end());
    f.Context = ctx;
    auto sig = e2ee::SignAgentVersion(writerSeed, *cert, f);
    EXPECT_TRUE(sig.has_value());
    return *sig;
  }
};

// One sealed Secret of a retrieval under construction.
struct Sealed {
  Bytes ciphertext;
  Bytes wrap;
  Bytes signature;
};

// Holds a reference to a Vault that must outlive it. It collects secretMeta in r and per-type
// entries, and build() merges them. Each seal or computed call takes the next id letter.
struct RetrievalBuilder {
  const Vault& vault;
  api::Retrieval r;
  std::map<std::string, api::Json> entries;
  // Secret ids start at fill 'c' and advance by one per seal or computed call.
  char nextID = 'c';

  explicit RetrievalBuilder(const Vault& v, std::string methodType = "password") : vault(v) {
    r.authMethod = {v.ctx.AuthMethodID, std::move(methodType)};
    r.grantId = canonicalID("grant", 'g');
    r.identity = {v.ctx.IdentityID, "deploy"};
    r.target = {v.ctx.TargetID, "github.com"};
  }

  // Seals value for the Agent and signs it under Tenant key version signer.
  Sealed seal(std::string_view typ, std::string_view value, std::int64_t signer = 3,
              Signer how = Signer::Tenant, std::int64_t version = 4) {
    // The id letter moves on even if a later step fails, so ids stay unique within a builder.
    const std::string secretID = canonicalID("sec", nextID++);
    api::RetrievalSecretMeta meta;
    meta.secretId = secretID;
    meta.version = version;
    // Only passphrase meta records emptiness; other types leave it unset.
    if (typ == "passphrase") meta.empty = value.empty();
    r.secretMeta[std::string(typ)] = meta;

    // A fresh random DEK on each seal, so ciphertexts differ from run to run even for equal
    // values.
    Bytes dek(32);
    EXPECT_TRUE(e2ee::randomBytes(dek.data(), dek.size()).has_value());
    Sealed s;
    s.ciphertext = *e2ee::SealAEAD(dek, e2ee::PayloadAAD(vault.tenantID, secretID, version),
                                   e2ee::bytesOf(value));
    // The wrap is bound to tenant, secret, version and this Agent, so moving it to another Secret
    // should fail to open.
    e2ee::DekWrapBinding b{vault.tenantID, secretID, version, "principal", vault.agentID, 1};
    s.wrap = *e2ee::Wrap(xPublic(vault.agentPrivate), b.bytes(), dek);
    // With Signer::None the signature stays empty, and put then leaves the field out.
    if (how == Signer::Tenant) {
      e2ee::SignedVersion sv{vault.tenantID, secretID, version, std::string(typ), s.ciphertext};
      s.signature = *e2ee::SignSecretVersion(Vault::signingSeed(signer), "write",
                                             static_cast<std::uint32_t>(signer), sv);
    } else if (how == Signer::Agent) {
      s.signature = vault.agentSignature(signer, secretID, typ, version, s.ciphertext);
    }
    put(typ, s);
    return s;
  }

  void put(std::string_view typ, const Sealed& s) {
    api::Json e = api::Json::object();
    e["ciphertext"] = base::base64Encode(s.ciphertext);
    e["dek_wrap"] = base::base64Encode(s.wrap);
    if (!s.signature.empty()) e["signature"] = base::base64Encode(s.signature);
    entries[std::string(typ)] = e;
  }

  // A computed entry carries a code and an optional expires_in instead of ciphertext and a wrap.
  // Its version is always 1.
  void computed(std::string_view typ, std::string_view code, std::optional<int> expiresIn) {
    api::RetrievalSecretMeta meta;
    meta.secretId = canonicalID("sec", nextID++);
    meta.version = 1;
    r.secretMeta[std::string(typ)] = meta;
    api::Json e = {{"code", code}};
    if (expiresIn) e["expires_in"] = *expiresIn;
    entries[std::string(typ)] = e;
  }

  // Lets a test alter an entry after sealing. std::map's operator[] inserts an empty entry if none
  // exists.
  api::Json& entry(std::string_view typ) { return entries[std::string(typ)]; }

  // Works on a copy, so the builder can be built again or changed after build().
  api::Retrieval build() const {
    api::Retrieval out = r;
    for (const auto& [typ, e] : entries) out.secrets[typ] = api::RawJSON::of(e);
    return out;
  }
};

// A throw-away configuration directory.
struct TempDir {
  std::string path;
  // mkdtemp replaces XXXXXX in place and creates the directory.
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corv-cli-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  // Removes the directory and everything under it when the test ends.
  ~TempDir() { std::filesystem::remove_all(path); }
  // A subdirectory that is not created here.
  std::string configDir() const { return path + "/corvane"; }
};

}  // namespace corv::cli::testing
