// Building the state from a fixture document, and the key material the
// vault generates for it (never stored anywhere but in memory).
#include <fmt/format.h>

#include "base/encoding.h"
#include "e2ee/agent_signature.h"
#include "e2ee/creation.h"
#include "e2ee/primitives.h"
#include "e2ee/version_signature.h"
#include "e2ee/wrap.h"
#include "model.h"
#include "totp.h"

namespace corv::testvault {

using nlohmann::json;

namespace {

constexpr std::string_view kBase32 = "abcdefghijklmnopqrstuvwxyz234567";

// Each character comes from one random byte's low five bits (b & 0x1f, 0 to 31), and 256 is a
// multiple of 32, so all 32 symbols are equally likely. A failing random source throws rather than
// returning a shorter string.
std::string randomBase32(std::size_t chars) {
  std::vector<std::uint8_t> raw(chars);
  if (!e2ee::randomBytes(raw.data(), raw.size())) throw std::runtime_error("random source failed");
  std::string out;
  out.reserve(chars);
  for (auto b : raw) out.push_back(kBase32[b & 0x1f]);
  return out;
}

// Returns fallback when the key is absent or holds a non-string. For example, {"name": 5} gives ""
// just as a missing name does. Callers evaluate the fallback argument even when the key is
// present.
std::string str(const json& j, const char* key, std::string fallback = "") {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

// Accepts only JSON integers. A float such as 1.5 or a string such as "10" yields fallback, not a
// conversion.
template <typename T>
T num(const json& j, const char* key, T fallback) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return fallback;
  return it->get<T>();
}

// One queued generation: the secret type and a copy of its passphrase, held until the background
// thread in loadFixture runs it.
struct KeyJob {
  std::string type;
  base::SecretBytes passphrase;
};

// The value of a fixture secret; a key to generate is either made now or,
// with jobs given, queued (its index returned in pending).
base::Result<base::SecretBytes> secretValue(const json& s, const std::string& type,
                                            const KeyGenerator& generate,
                                            std::vector<KeyJob>* jobs = nullptr,
                                            int* pending = nullptr) {
  // "generate": true wins over any "value" or "seed_base32" field. Without a generator this is an
  // error, even when the key would be deferred.
  if (s.value("generate", false)) {
    if (!generate) return base::fail("fixture: a generated key needs a key generator");
    std::string passphrase = str(s, "passphrase");
    // In the deferred case the secret gets an empty value for now. Its index in jobs becomes its
    // index into State::generatedKeys, because the background loop pushes exactly one result per
    // job, in order.
    if (jobs != nullptr) {
      jobs->push_back({type, base::SecretBytes(std::string_view(passphrase))});
      // The local passphrase copy is wiped as soon as the job holds its own copy.
      base::wipe(passphrase.data(), passphrase.size());
      *pending = static_cast<int>(jobs->size() - 1);
      return base::SecretBytes();
    }
    // Immediate case: the generator's text is copied into SecretBytes, then the returned string is
    // wiped, whether generation succeeded or not.
    auto text = generate(type, passphrase);
    base::wipe(passphrase.data(), passphrase.size());
    if (!text) return std::unexpected(text.error());
    base::SecretBytes out{std::string_view(*text)};
    base::wipe(text->data(), text->size());
    return out;
  }
  if (type == "totp") {
    // seed_base32 is preferred and "value" is the fallback. Both are read before the choice is
    // made.
    std::string seed = str(s, "seed_base32", str(s, "value"));
    if (seed.empty()) return base::fail("fixture: a totp secret needs seed_base32");
    auto raw = base32Decode(seed);
    base::wipe(seed.data(), seed.size());
    // A seed that decodes to zero bytes is rejected along with one that does not decode at all.
    if (!raw || raw->empty()) return base::fail("fixture: totp seed is not base32");
    return raw;
  }
  // Every other type stores the string's bytes as they are.
  auto it = s.find("value");
  if (it == s.end() || !it->is_string()) {
    return base::fail(fmt::format("fixture: secret of type {} needs a value", type));
  }
  return base::SecretBytes(it->get_ref<const std::string&>());
}

// The writer the vault plays for versions an Agent wrote under a write grant.
base::Result<std::string> writerGrantFor(State& st, const TargetRec& t, const IdentityRec& i) {
  // An existing write grant with a writer seed for this target and identity is reused. Several
  // Agent-written secrets under one identity therefore share one grant.
  for (const auto& g : st.grants) {
    if (g.targetID == t.id && g.identityID == i.id && g.access == "write" &&
        !g.writerSeed.empty()) {
      return g.id;
    }
  }
  // If several agents hold a private key, the last one in st.agents is used.
  AgentRec* writer = nullptr;
  for (auto& a : st.agents) {
    if (!a.privateKey.empty()) writer = &a;
  }
  // No writer yet: a "fixture-writer" agent is made once. Later calls find it through its private
  // key.
  if (writer == nullptr) {
    auto kp = e2ee::GenerateKeyPair();
    if (!kp) return std::unexpected(kp.error());
    AgentRec a;
    a.id = newID("agt");
    a.displayName = "fixture-writer";
    a.publicKey = kp->publicKey;
    a.privateKey = std::move(kp->privateKey);
    st.agents.push_back(std::move(a));
    writer = &st.agents.back();
  }
  // issueWriterAttestation fills writerSeed because access is "write", so the first loop above
  // matches this grant on the next call. It needs st.tenant.active already set.
  GrantRec g;
  g.id = newID("grant");
  g.agentID = writer->id;
  g.targetID = t.id;
  g.identityID = i.id;
  g.access = "write";
  if (auto s = issueWriterAttestation(st, g, *writer); !s) return std::unexpected(s.error());
  st.grants.push_back(std::move(g));
  return st.grants.back().id;
}

base::Status loadSecret(State& st, const TargetRec& t, const IdentityRec& i, const json& s,
                        SecretRec& out, base::Time now, const KeyGenerator& generate,
                        std::vector<KeyJob>* jobs) {
  // The fallback newID runs even when the fixture gives an id.
  out.id = str(s, "id", newID("sec"));
  out.type = str(s, "type");
  if (out.type.empty()) return base::fail("fixture: a secret needs a type");
  // pendingKey is set only when a key is queued; otherwise it keeps the -1 from SecretRec.
  auto value = secretValue(s, out.type, generate, jobs, &out.pendingKey);
  if (!value) return std::unexpected(value.error());
  out.value = std::move(*value);
  out.version = num<std::int64_t>(s, "version", 1);
  out.approvalRequired = s.value("approval_required", false);
  out.createdAt = now;
  if (auto e = str(s, "expires_at"); !e.empty()) {
    auto t2 = base::parseRFC3339(e);
    if (!t2) return base::fail(fmt::format("fixture: expires_at {}", e));
    out.expiresAt = *t2;
  }
  // Defaults to the active version. With three key versions, 1 to 3 pass and 0 or 4 fail the check
  // below.
  out.signerVersion = num<std::uint32_t>(s, "signer_version", st.tenant.active);
  if (out.signerVersion < 1 || out.signerVersion > st.tenant.keys.size()) {
    return base::fail("fixture: signer_version outside the key versions");
  }
  out.kind = str(s, "kind", "write");
  // Only "tenant", "none" and "agent" are accepted. "tenant" is the default.
  std::string writer = str(s, "writer", "tenant");
  if (writer == "tenant") {
    out.writer = Writer::Tenant;
  } else if (writer == "none") {
    out.writer = Writer::None;
  } else if (writer == "agent") {
    // Checked before writerGrantFor, so a rejected totp secret adds no agent or grant to st.
    if (out.type == "totp") return base::fail("fixture: an Agent never writes a totp secret");
    out.writer = Writer::Agent;
    // This may append an agent and a grant to st as a side effect of loading the secret.
    auto g = writerGrantFor(st, t, i);
    if (!g) return std::unexpected(g.error());
    out.writerGrantID = *g;
  } else {
    return base::fail(fmt::format("fixture: unknown writer {}", writer));
  }
  // Without a "totp" object the SecretRec defaults stay: SHA1, 6 digits, 30 seconds.
  if (auto it = s.find("totp"); it != s.end()) {
    out.totpAlgorithm = str(*it, "algorithm", "SHA1");
    out.totpDigits = num<int>(*it, "digits", 6);
    out.totpPeriod = num<int>(*it, "period", 30);
  }
  if (auto it = s.find("staged"); it != s.end()) {
    StagedValue sv;
    // Defaults to one past the live version: version 3 gives a staged version 4.
    sv.version = num<std::int64_t>(*it, "version", out.version + 1);
    // No jobs are passed, so a staged "generate" key is always made right away, even under
    // deferKeys.
    auto v = secretValue(*it, out.type, generate);
    if (!v) return std::unexpected(v.error());
    sv.value = std::move(*v);
    // Without staged_by, a fresh identifier is used that matches no entry in st.agents.
    sv.stagedBy = str(*it, "staged_by", newID("agt"));
    sv.stagedAt = now;
    out.staged = std::move(sv);
  }
  return {};
}

}  // namespace

// For example, newID("sec") gives "sec_" plus 32 characters, 36 in all.
std::string newID(std::string_view prefix) {
  return std::string(prefix) + "_" + randomBase32(32);
}

// No separator is added: the prefix is followed directly by 40 random characters.
std::string newToken(std::string_view prefix) {
  return std::string(prefix) + randomBase32(40);
}

// The 32-byte digest becomes 64 hex characters. This is the form used as the key of
// AgentRec::tokens and in State::enrollmentTokens.
std::string tokenHash(std::string_view token) {
  auto d = e2ee::sha256(e2ee::bytesOf(token));
  return base::hexEncode(d);
}

base::Status addTenantKey(Tenant& tenant, bool validLink) {
  TenantKey k;
  // Numbering from size + 1 keeps keys[i].version == i + 1 as long as keys are only appended here.
  k.version = static_cast<std::uint32_t>(tenant.keys.size() + 1);
  auto enc = e2ee::GenerateKeyPair();
  if (!enc) return std::unexpected(enc.error());
  k.encryptionPrivate = std::move(enc->privateKey);
  k.encryptionPublic = enc->publicKey;
  k.signingSeed.resize(32);
  if (auto r = e2ee::randomBytes(k.signingSeed.data(), 32); !r) return r;
  auto pub = e2ee::ed25519PublicKey(k.signingSeed.span());
  if (!pub) return base::fail("ed25519 key generation failed");
  k.signingPublic = *pub;
  // The first version has no link. Each later one is signed over the tenant id, both version
  // numbers and the public keys, normally with the previous version's seed.
  if (!tenant.keys.empty()) {
    const TenantKey& prev = tenant.keys.back();
    e2ee::SigningLinkFields f{tenant.id,          static_cast<std::int64_t>(prev.version),
                              prev.signingPublic, static_cast<std::int64_t>(k.version),
                              k.signingPublic,    k.encryptionPublic};
    // A copy, so that overwriting it with random bytes for an invalid link leaves the previous
    // key's seed intact.
    base::SecretBytes signer = prev.signingSeed;
    if (!validLink) {
      // A link made by a key that no earlier version vouches for.
      if (auto r = e2ee::randomBytes(signer.data(), signer.size()); !r) return r;
    }
    auto link = e2ee::SignSigningLink(signer.span(), f);
    if (!link) return std::unexpected(link.error());
    k.link = *link;
  }
  // The key is appended only after every step succeeds, so a failure leaves tenant.keys unchanged.
  tenant.keys.push_back(std::move(k));
  return {};
}

base::Status issueWriterAttestation(const State& st, GrantRec& g, const AgentRec& agent) {
  // at() throws when active is 0 or beyond the number of keys.
  const TenantKey& key = st.tenant.keys.at(st.tenant.active - 1);
  // Any access other than "read" is treated as a write.
  const bool write = g.access != "read";
  e2ee::GrantAttestation a;
  if (write) {
    // The seed is made only once. Reissuing the attestation keeps the same delegated public key.
    if (g.writerSeed.empty()) {
      g.writerSeed.resize(32);
      if (auto r = e2ee::randomBytes(g.writerSeed.data(), 32); !r) return r;
    }
    auto writerPub = e2ee::ed25519PublicKey(g.writerSeed.span());
    if (!writerPub) return base::fail("ed25519 key generation failed");
    a.DelegatedSigningPublicKey = *writerPub;
  }
  a.TenantID = st.tenant.id;
  a.TenantKeyVersion = key.version;
  a.TenantPublicKey = key.encryptionPublic;
  a.GrantID = g.id;
  a.AgentID = agent.id;
  a.AgentKeyVersion = 1;
  a.AgentPublicKey = agent.publicKey;
  a.TargetID = g.targetID;
  a.IdentityID = g.identityID;
  // Read grants say "read". Writes say "supervised-write" when supervised is set, otherwise
  // "write".
  a.Access = !write ? "read" : g.supervised ? "supervised-write" : "write";
  // 0 stands for no expiry. Otherwise the value is milliseconds since the epoch of g.expiresAt.
  a.ExpiresAtMillis = 0;
  if (g.expiresAt) {
    a.ExpiresAtMillis =
        std::chrono::duration_cast<std::chrono::milliseconds>(g.expiresAt->time_since_epoch())
            .count();
  }
  auto cert = e2ee::IssueGrantAttestation(key.signingSeed.span(), a);
  if (!cert) return std::unexpected(cert.error());
  g.attestation = *cert;
  g.issuerVersion = key.version;
  // Cleared first so that a read grant never keeps an earlier wrap.
  g.seedWrap.clear();
  if (write) {
    // The seed opens only together with the certificate it belongs to.
    auto wrap = e2ee::Wrap(agent.publicKey, e2ee::seedWrapInfo(g.attestation), g.writerSeed.span());
    if (!wrap) return std::unexpected(wrap.error());
    g.seedWrap = std::move(*wrap);
  }
  return {};
}

base::Result<CreateCapabilityRec> issueCreateCapability(const State& st, const AgentRec& agent,
                                                        const std::string& mode,
                                                        std::int64_t expiresAtMillis,
                                                        base::Time now) {
  const TenantKey& key = st.tenant.keys.at(st.tenant.active - 1);
  CreateCapabilityRec rec;
  rec.id = newID("cap");
  rec.mode = mode;
  rec.expiresAtMillis = expiresAtMillis;
  rec.tenantKeyVersion = key.version;
  rec.updatedAt = now;
  rec.seed.resize(32);
  // Unlike a grant's writer seed, each call makes a fresh seed and so a new delegated key.
  if (auto r = e2ee::randomBytes(rec.seed.data(), 32); !r) return std::unexpected(r.error());
  auto delegated = e2ee::ed25519PublicKey(rec.seed.span());
  if (!delegated) return base::fail("ed25519 key generation failed");
  e2ee::CreateCapability c;
  c.TenantID = st.tenant.id;
  c.TenantKeyVersion = key.version;
  c.TenantPublicKey = key.encryptionPublic;
  c.CapabilityID = rec.id;
  c.AgentID = agent.id;
  c.AgentKeyVersion = 1;
  c.AgentPublicKey = agent.publicKey;
  c.Mode = mode;
  c.ExpiresAtMillis = expiresAtMillis;
  c.DelegatedSigningPublicKey = *delegated;
  auto cert = e2ee::IssueCreateCapability(key.signingSeed.span(), c);
  if (!cert) return std::unexpected(cert.error());
  rec.certificate = std::move(*cert);
  // The seed opens only together with the certificate it belongs to.
  auto wrap =
      e2ee::Wrap(agent.publicKey, e2ee::capabilitySeedWrapInfo(rec.certificate), rec.seed.span());
  if (!wrap) return std::unexpected(wrap.error());
  rec.seedWrap = std::move(*wrap);
  return rec;
}

base::Result<State> loadFixture(const json& fx, base::Time now, const KeyGenerator& generate,
                                bool deferKeys) {
  State st;
  std::vector<KeyJob> jobs;
  // Tenant keys and active_version are settled before any secret loads, because writer grants sign
  // under the active key.
  const json tenant = fx.value("tenant", json::object());
  st.tenant.id = str(tenant, "id", newID("tnt"));
  st.tenant.displayName = str(tenant, "display_name", "Test Tenant");
  st.tenant.approvalTimeoutMinutes = num<int>(tenant, "approval_timeout_minutes", 10);
  // For example, 3 makes versions 1 to 3, each linked to the one before, and active then defaults
  // to 3.
  int versions = num<int>(tenant, "key_versions", 1);
  if (versions < 1) return base::fail("fixture: key_versions must be at least 1");
  for (int v = 0; v < versions; ++v) {
    if (auto r = addTenantKey(st.tenant, true); !r) return std::unexpected(r.error());
  }
  // A negative active_version wraps in the cast (-1 becomes 4294967295) and fails the range check
  // below.
  st.tenant.active = static_cast<std::uint32_t>(num<int>(tenant, "active_version", versions));
  if (st.tenant.active < 1 || st.tenant.active > st.tenant.keys.size()) {
    return base::fail("fixture: active_version outside the key versions");
  }
  st.rotateEvery = num<int>(fx, "rotate_every", 0);
  st.grantsPageSize = num<int>(fx, "grants_page_size", 50);
  if (st.grantsPageSize < 1) return base::fail("fixture: grants_page_size must be positive");
  // Interval and expiry change from the State defaults only when a device_flow object is present.
  if (auto it = fx.find("device_flow"); it != fx.end()) {
    st.deviceInterval = num<int>(*it, "interval", 5);
    st.deviceExpiresIn = num<int>(*it, "expires_in", 900);
  }
  for (const auto& g : fx.value("enrollment_grants", json::array())) {
    // Target and identity names are stored as written and are not checked against the targets
    // loaded below.
    AutoGrant ag{str(g, "target"), str(g, "identity"), str(g, "access", "read"), std::nullopt};
    if (auto e = str(g, "expires_at"); !e.empty()) {
      auto t = base::parseRFC3339(e);
      if (!t) return base::fail(fmt::format("fixture: expires_at {}", e));
      ag.expiresAt = *t;
    }
    st.enrollmentGrants.push_back(std::move(ag));
  }

  // Targets are placed first so the writer grants can point at them.
  for (const auto& tj : fx.value("targets", json::array())) {
    TargetRec t;
    t.id = str(tj, "id", newID("tgt"));
    t.name = str(tj, "name");
    if (t.name.empty()) return base::fail("fixture: a target needs a name");
    t.createdAt = now;
    for (const auto& m : tj.value("matchers", json::array())) {
      // Non-string matchers are skipped without an error.
      if (m.is_string()) t.matchers.push_back({newID("mat"), m.get<std::string>()});
    }
    st.targets.push_back(std::move(t));
  }
  // The second pass walks the same array in the same order. Every target was appended in the first
  // pass, so ti lines up. The reference t stays valid because this pass only appends to agents and
  // grants, never to targets.
  std::size_t ti = 0;
  for (const auto& tj : fx.value("targets", json::array())) {
    TargetRec& t = st.targets[ti++];
    for (const auto& ij : tj.value("identities", json::array())) {
      IdentityRec idn;
      idn.id = str(ij, "id", newID("idn"));
      idn.name = str(ij, "name");
      if (idn.name.empty()) return base::fail("fixture: an identity needs a name");
      t.identities.push_back(std::move(idn));
      // Taken after the push_back, and loadSecret never touches identities, so i stays valid while
      // its methods are added.
      IdentityRec& i = t.identities.back();
      for (const auto& mj : ij.value("auth_methods", json::array())) {
        AuthMethodRec m;
        m.id = str(mj, "id", newID("am"));
        m.type = str(mj, "type");
        if (m.type.empty()) return base::fail("fixture: an auth method needs a type");
        m.envName = str(mj, "env_name");
        const json envNames = mj.value("env_names", json::object());
        for (const auto& [k, v] : envNames.items()) {
          if (v.is_string()) m.envNames[k] = v.get<std::string>();
        }
        for (const auto& sj : mj.value("secrets", json::array())) {
          SecretRec s;
          if (auto r = loadSecret(st, st.targets[ti - 1], i, sj, s, now, generate,
                                  deferKeys ? &jobs : nullptr);
              !r) {
            return std::unexpected(r.error());
          }
          m.secrets.push_back(std::move(s));
        }
        i.methods.push_back(std::move(m));
      }
    }
  }
  // jobs is non-empty only under deferKeys with at least one generated key. Otherwise
  // generatedKeys stays an empty future, and materialize never reads it because pendingKey stays
  // -1.
  if (!jobs.empty()) {
    // Every job runs in order on a single thread. A failure is recorded for that job and the loop
    // carries on, so results.size() equals jobs.size().
    st.generatedKeys = std::async(std::launch::async, [generate, jobs = std::move(jobs)] {
                         std::vector<base::Result<base::SecretBytes>> keys;
                         for (const auto& job : jobs) {
                           // The generator takes a std::string, so the passphrase is copied out
                           // and then wiped.
                           std::string passphrase(job.passphrase.view());
                           auto text = generate(job.type, passphrase);
                           base::wipe(passphrase.data(), passphrase.size());
                           if (!text) {
                             keys.push_back(std::unexpected(text.error()));
                             continue;
                           }
                           keys.push_back(base::SecretBytes(std::string_view(*text)));
                           base::wipe(text->data(), text->size());
                         }
                         return keys;
                       }).share();
  }
  return st;
}

base::Status materialize(State& st, SecretRec& s) {
  // Secrets that were never queued, or that are already filled, return at once.
  if (s.pendingKey < 0) return {};
  // get() blocks until every queued key is made, not only this one.
  const auto& keys = st.generatedKeys.get();
  const auto& key = keys.at(static_cast<std::size_t>(s.pendingKey));
  // On failure pendingKey stays set, so each later call reports the same error.
  if (!key)
    return base::fail(fmt::format("generating the key of {}: {}", s.id, key.error().message()));
  // The key is copied out; the shared result vector keeps its own copy.
  s.value = *key;
  // Resetting to -1 makes later calls no-ops.
  s.pendingKey = -1;
  return {};
}

}  // namespace corv::testvault
