/*
 * Defines the Create capability certificate, the create plan, the execution record, and the ID
 * derivation that ties created resources to them. A certificate is signed by the Tenant key and
 * carries a delegated signing public key, and OpenCreateCapabilitySeed unwraps the matching seed
 * for the named agent. A plan lists the IDs, names, matchers and secrets of a Target to create,
 * and each ID must be derived from the tenant, capability, certificate digest and plan nonce. An
 * execution record names the plan by digest and lists one entry per secret. Plans and executions
 * are parsed and then re-encoded, and only bytes equal to their one canonical encoding are
 * accepted. linkPlanToCapability and linkExecution join the three records.
 */
#include "e2ee/creation.h"

#include <utf8proc.h>

#include <array>
#include <optional>

#include "base/encoding.h"
#include "base/utf8.h"
#include "e2ee/agent_signature.h"
#include "e2ee/builder.h"
#include "e2ee/cursor.h"
#include "e2ee/errors.h"
#include "e2ee/primitives.h"
#include "e2ee/transcript.h"
#include "e2ee/wrap.h"
#include "names/normalize.h"

namespace corv::e2ee {

namespace {

// Leading byte of every capability certificate.
constexpr std::uint8_t kCapabilityFormat = 0x04;
// The label, the nine consent fields and the delegated key: 1 + 9 + 1 = 11 elements.
constexpr std::size_t kCapabilityElements = 11;
// Per-text bounds passed to the cursor when reading plans and executions.
constexpr std::size_t kMaxLabel = 64;
constexpr std::size_t kMaxID = 128;
constexpr std::size_t kMaxName = 800;
// Also the longest matcher that matcherChars accepts.
constexpr std::size_t kMaxMatcher = 262;
constexpr std::size_t kMaxEnvName = 128;
constexpr std::size_t kMaxExpiryText = 16;
// SHA-256 length, required of certificate digests, nonces and plan digests.
constexpr std::size_t kDigestSize = 32;

std::unexpected<base::Error> invalidCapability() {
  return base::fail(ErrInvalidCapability);
}
std::unexpected<base::Error> invalidManifest() {
  return base::fail(ErrInvalidManifest);
}

bool inExpiryRange(std::int64_t v) {
  // 0 is in range and means no expiry.
  return v >= 0 && v <= kMaxExpiresAtMillis;
}
std::string expiryText(std::int64_t v) {
  // Pairs with readExpiry, so 0 becomes "" and back to 0, while 1700 becomes "1700" and back to
  // 1700.
  return v == 0 ? std::string() : decimal(v);
}

// An expiry element: empty for none, else its one canonical decimal.
std::optional<std::int64_t> readExpiry(std::string_view text) {
  if (text.empty()) return 0;
  auto v = canonicalUint(text, static_cast<std::uint64_t>(kMaxExpiresAtMillis));
  if (!v) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

// A flag element that must be exactly "0" or "1".
std::optional<bool> readFlag(std::string_view text) {
  if (text == "1") return true;
  if (text == "0") return false;
  return std::nullopt;
}

// Only these two access strings are grantable.
bool grantAccess(std::string_view a) {
  return a == kAccessWrite || a == kAccessSupervisedWrite;
}

// Secrets pass their position as the index; the other IDs use 0.
bool derivedIs(std::string_view id, const CreatePlan& p, std::string_view kind, int index) {
  auto want = DeriveCreatedID(p.TenantID, p.CapabilityID, p.CapabilityDigest, kind, p.Nonce, index);
  return want && *want == id;
}

bool matcherChars(std::string_view m) {
  // Empty or over kMaxMatcher fails. Only lowercase ASCII letters, digits and the four punctuation
  // characters shown are allowed.
  if (m.empty() || m.size() > kMaxMatcher) return false;
  for (char c : m) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                    c == ':' || c == '*';
    if (!ok) return false;
  }
  return true;
}

bool asciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool envName(std::string_view n) {
  // An empty name is allowed. Otherwise it must begin with an ASCII letter or underscore, continue
  // with letters, digits or underscores, and be at most kMaxEnvName bytes.
  if (n.empty()) return true;
  if (n.size() > kMaxEnvName || !(asciiLetter(n[0]) || n[0] == '_')) return false;
  for (char c : n.substr(1)) {
    if (!(asciiLetter(c) || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Secret types for each auth method type, in the order a plan's Secrets must list them;
// CreatePlan::valid compares them position by position.
constexpr std::array<std::string_view, 1> kApiKeyTypes{"api-key"};
constexpr std::array<std::string_view, 2> kPgpKeyTypes{"passphrase", "pgp-key"};
constexpr std::array<std::string_view, 2> kSshKeyTypes{"passphrase", "ssh-key"};
constexpr std::array<std::string_view, 1> kPasswordTypes{"password"};
constexpr std::array<std::string_view, 2> kPasswordTotpTypes{"password", "totp"};

}  // namespace

bool accessMatchesMode(std::string_view access, std::string_view mode) {
  // Free mode pairs only with write and supervised mode only with supervised-write; every other
  // pair is false.
  return (mode == kModeFree && access == kAccessWrite) ||
         (mode == kModeSupervised && access == kAccessSupervisedWrite);
}

// AgentKeyVersion must be exactly 1, and ExpiresAtMillis uses 0 for none.
bool CreateCapability::valid(bool requireDelegatedKey) const {
  if (!canonicalID(TenantID, "tnt") || TenantKeyVersion == 0 || !isKey(TenantPublicKey) ||
      !canonicalID(CapabilityID, "cap") || !canonicalID(AgentID, "agt") || AgentKeyVersion != 1 ||
      !isKey(AgentPublicKey) || (Mode != kModeFree && Mode != kModeSupervised) ||
      !inExpiryRange(ExpiresAtMillis)) {
    return false;
  }
  // With false the delegated key must be empty; with true it must be a key.
  return requireDelegatedKey ? isKey(DelegatedSigningPublicKey) : DelegatedSigningPublicKey.empty();
}

// Each field's position is its element index 1 to 9 in a certificate, which ParseCreateCapability
// reads by position.
std::vector<std::string> CreateCapability::consentFields() const {
  return {TenantID,
          decimal(TenantKeyVersion),
          std::string(chars(TenantPublicKey)),
          CapabilityID,
          AgentID,
          decimal(AgentKeyVersion),
          std::string(chars(AgentPublicKey)),
          Mode,
          expiryText(ExpiresAtMillis)};
}

Bytes CreateCapability::Transcript() const {
  const auto fields = consentFields();
  std::vector<std::string_view> elements(fields.begin(), fields.end());
  // The delegated key becomes element 10, after the consent fields.
  elements.push_back(chars(DelegatedSigningPublicKey));
  return e2ee::bind(label::kCreateCapability, elements);
}

base::Result<CreateCapability> ParseCreateCapability(ByteView cert) {
  // Length and format byte are checked before any offset is read.
  if (cert.size() < kMinCapabilitySize || cert.size() > kMaxCapabilitySize ||
      cert[0] != kCapabilityFormat) {
    return invalidCapability();
  }
  const std::uint32_t headerVersion = LpCursor(cert.subspan(1, 4)).u32();
  // The elements end exactly where the signature begins.
  LpCursor c(cert.subspan(5, cert.size() - 5 - kSignatureSize));
  std::array<ByteView, kCapabilityElements> e;
  // All eleven reads happen before done() is tested, so the element area must hold exactly eleven
  // elements.
  for (auto& el : e) el = c.element(kMaxCapabilityElement);
  if (!c.done() || chars(e[0]) != label::kCreateCapability) return invalidCapability();

  // The header version must equal the signed version in element 2, and the agent key version is
  // capped at 1.
  auto tenantKeyVersion = canonicalUint(chars(e[2]), 0xffffffffu);
  auto agentKeyVersion = canonicalUint(chars(e[6]), 1);
  auto expires = readExpiry(chars(e[9]));
  if (!tenantKeyVersion || *tenantKeyVersion != headerVersion || !agentKeyVersion || !expires) {
    return invalidCapability();
  }
  CreateCapability cap;
  cap.TenantID = chars(e[1]);
  cap.TenantKeyVersion = headerVersion;
  cap.TenantPublicKey.assign(e[3].begin(), e[3].end());
  cap.CapabilityID = chars(e[4]);
  cap.AgentID = chars(e[5]);
  cap.AgentKeyVersion = static_cast<std::uint32_t>(*agentKeyVersion);
  cap.AgentPublicKey.assign(e[7].begin(), e[7].end());
  cap.Mode = chars(e[8]);
  cap.ExpiresAtMillis = *expires;
  cap.DelegatedSigningPublicKey.assign(e[10].begin(), e[10].end());
  // A parsed certificate must carry a delegated key.
  if (!cap.valid(true)) return invalidCapability();
  return cap;
}

base::Result<CreateCapability> VerifyCreateCapability(ByteView signingPublicKey,
                                                      ByteView certificate,
                                                      std::string_view tenantID,
                                                      std::uint32_t tenantKeyVersion) {
  auto cap = ParseCreateCapability(certificate);
  // The tenant and version must match the caller's pinned values, and a pinned version of 0 is
  // refused. The Ed25519 check then runs over the rebuilt transcript.
  if (!cap || cap->TenantID != tenantID || tenantKeyVersion == 0 ||
      tenantKeyVersion != cap->TenantKeyVersion || signingPublicKey.size() != kKeySize) {
    return invalidCapability();
  }
  if (!ed25519Verify(signingPublicKey, cap->Transcript(), certificate.last(kSignatureSize))) {
    return invalidCapability();
  }
  return cap;
}

base::Result<Bytes> IssueCreateCapability(ByteView tenantSigningSeed, const CreateCapability& c) {
  // valid(true) requires a delegated key to be present before anything is signed.
  if (!c.valid(true)) return invalidCapability();
  const Bytes transcript = c.Transcript();
  auto sig = ed25519Sign(tenantSigningSeed, transcript);
  if (!sig) return invalidCapability();
  LpBuilder b;
  b.u8(kCapabilityFormat).u32(c.TenantKeyVersion).bytes(transcript).bytes(*sig);
  auto cert = b.finish();
  // Re-reading what was written enforces the element and total size bounds.
  if (!cert || !ParseCreateCapability(*cert)) return invalidCapability();
  return std::move(*cert);
}

Bytes capabilitySeedWrapInfo(ByteView certificate) {
  // Binding the info to the certificate digest makes a wrap for one certificate fail to open under
  // another.
  const auto digest = sha256(certificate);
  return bind(label::kCreateWriterSeedWrap, {chars(view(digest))});
}

bool capabilitySeedMatches(ByteView seed, const CreateCapability& c) {
  // The seed must derive the certificate's delegated public key; both lengths must equal kKeySize
  // first.
  if (seed.size() != kKeySize || c.DelegatedSigningPublicKey.size() != kKeySize) return false;
  // libcrypto expands the seed on a stack buffer it cleanses itself.
  auto pub = ed25519PublicKey(seed);
  return pub && equalBytes(*pub, c.DelegatedSigningPublicKey);
}

base::Result<base::SecretBytes> OpenCreateCapabilitySeed(
    ByteView agentPrivateKey, ByteView signingPublicKey, ByteView certificate, ByteView seedWrap,
    std::string_view tenantID, std::uint32_t tenantKeyVersion, std::string_view capabilityID,
    std::string_view agentID, std::int64_t nowMillis) {
  // The caller's public key is derived so it can be compared with the agent key the certificate
  // names.
  auto agentPublicKey = PublicKeyFor(agentPrivateKey);
  if (!agentPublicKey) return invalidCapability();
  auto cap = VerifyCreateCapability(signingPublicKey, certificate, tenantID, tenantKeyVersion);
  if (!cap || cap->CapabilityID != capabilityID || cap->AgentID != agentID ||
      !equalBytes(cap->AgentPublicKey, *agentPublicKey)) {
    return invalidCapability();
  }
  if (nowMillis < 1 || nowMillis > kMaxExpiresAtMillis) return invalidCapability();
  // The capability ends at its expiry millisecond.
  if (cap->ExpiresAtMillis != 0 && cap->ExpiresAtMillis <= nowMillis) return invalidCapability();
  auto seed = Unwrap(agentPrivateKey, capabilitySeedWrapInfo(certificate), seedWrap);
  if (!seed) return invalidCapability();
  if (!capabilitySeedMatches(seed->span(), *cap)) return invalidCapability();  // seed wipes itself
  return std::move(*seed);
}

base::Result<std::string> DeriveCreatedID(std::string_view tenantID, std::string_view capabilityID,
                                          ByteView capabilityDigest, std::string_view kind,
                                          ByteView nonce, int index) {
  // Only these five kinds can be derived, and index must lie in 0 to 255.
  const bool knownKind =
      kind == "tgt" || kind == "grant" || kind == "idn" || kind == "am" || kind == "sec";
  if (!canonicalID(tenantID, "tnt") || !canonicalID(capabilityID, "cap") ||
      capabilityDigest.size() != kDigestSize || nonce.size() != kDigestSize || allZero(nonce) ||
      !knownKind || index < 0 || index > 255) {
    return invalidManifest();
  }
  const std::string idx = decimal(static_cast<std::int64_t>(index));
  // All inputs are bound together, so changing the tenant, capability, certificate digest, nonce,
  // kind or index gives a different ID.
  const auto digest =
      sha256(bind(label::kCreatedResourceID,
                  {tenantID, capabilityID, chars(capabilityDigest), chars(nonce), kind, idx}));
  // The first 20 bytes are 160 bits, which base32 writes as 32 characters, so a target ID is
  // "tgt_" plus 32 characters.
  std::string body = base::base32Encode(view(digest).first(20));
  for (auto& ch : body) {
    // Only ASCII uppercase is lowered; digits pass through.
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return std::string(kind) + "_" + body;
}

bool createName(std::string_view name) {
  // The name must be non-empty, at most kMaxName bytes, valid UTF-8 and already in the form
  // names::Normalize returns.
  if (name.empty() || name.size() > kMaxName || !base::validUTF8(name)) return false;
  if (names::Normalize(name) != name) return false;
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < name.size();) {
    const auto r = base::decodeRune(name, pos);
    pos += r.width;
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r.value));
    // Control characters and U+FEFF are refused. Of the format characters, only zero-width
    // non-joiner and joiner are kept.
    if (cat == UTF8PROC_CATEGORY_CC || r.value == 0xFEFF) return false;
    if (cat == UTF8PROC_CATEGORY_CF && r.value != 0x200C && r.value != 0x200D) return false;
    // Length is counted in UTF-16 units, two per character above U+FFFF: 150 BMP characters plus
    // 30 emoji is 210 units, which fails.
    units += r.value > 0xFFFF ? 2 : 1;
  }
  return units <= 200;
}

std::span<const std::string_view> requiredSecretTypes(std::string_view t) {
  if (t == "api-key") return kApiKeyTypes;
  if (t == "pgp-key") return kPgpKeyTypes;
  if (t == "ssh-key") return kSshKeyTypes;
  if (t == "password") return kPasswordTypes;
  if (t == "password+totp") return kPasswordTotpTypes;
  // An unknown type gives an empty span, which CreatePlan::valid rejects.
  return {};
}

bool CreatePlan::valid() const {
  // DeriveCreatedID also checks TenantID, CapabilityID and Nonce here, so no separate checks of
  // them are needed.
  if (CapabilityDigest.size() != kDigestSize || !derivedIs(TargetID, *this, "tgt", 0) ||
      !derivedIs(GrantID, *this, "grant", 0) || !derivedIs(IdentityID, *this, "idn", 0) ||
      !derivedIs(AuthMethodID, *this, "am", 0)) {
    return false;
  }
  if (!grantAccess(GrantAccess) || !inExpiryRange(GrantExpiresAtMillis) ||
      !createName(TargetName) || !createName(IdentityName)) {
    return false;
  }
  if (Matchers.size() > kMaxCreateMatchers) return false;
  for (std::size_t i = 0; i < Matchers.size(); ++i) {
    // Sorted without duplicates, so one set of hosts has one encoding.
    if (!matcherChars(Matchers[i]) || (i > 0 && !(Matchers[i - 1] < Matchers[i]))) return false;
  }
  if (!envName(EnvName)) return false;
  const auto types = requiredSecretTypes(AuthMethodType);
  // The secret count must equal the number of types for the auth method, for example two for
  // password+totp.
  if (types.empty() || Secrets.size() != types.size()) return false;
  for (std::size_t i = 0; i < Secrets.size(); ++i) {
    const auto& s = Secrets[i];
    const bool passphrase = s.Type == "passphrase";
    // Secret i must have type types[i] and an ID derived at index i. Only a passphrase may be
    // Empty, and a passphrase may not require approval.
    if (s.Type != types[i] || !derivedIs(s.SecretID, *this, "sec", static_cast<int>(i)) ||
        !inExpiryRange(s.ExpiresAtMillis) || (s.Empty && !passphrase) ||
        (passphrase && s.ApprovalRequired)) {
      return false;
    }
  }
  return true;
}

// The order here is the wire order ParseCreatePlan reads. Each list is preceded by its count, so
// two matchers appear as "2" followed by both.
std::vector<std::string> CreatePlan::fields() const {
  std::vector<std::string> f{TenantID,
                             CapabilityID,
                             std::string(chars(CapabilityDigest)),
                             std::string(chars(Nonce)),
                             GrantID,
                             GrantAccess,
                             expiryText(GrantExpiresAtMillis),
                             TargetID,
                             TargetName,
                             decimal(static_cast<std::uint64_t>(Matchers.size()))};
  f.insert(f.end(), Matchers.begin(), Matchers.end());
  for (const auto* s : {&IdentityID, &IdentityName, &AuthMethodID, &AuthMethodType, &EnvName}) {
    f.push_back(*s);
  }
  f.push_back(decimal(static_cast<std::uint64_t>(Secrets.size())));
  for (const auto& s : Secrets) {
    f.push_back(s.SecretID);
    f.push_back(s.Type);
    f.emplace_back("1");  // every created Secret starts at version 1
    f.emplace_back(s.Empty ? "1" : "0");
    f.push_back(expiryText(s.ExpiresAtMillis));
    // A passphrase never gates a retrieval by itself: its flag is left blank.
    f.emplace_back(s.Type == "passphrase" ? "" : (s.ApprovalRequired ? "1" : "0"));
  }
  return f;
}

base::Result<Bytes> EncodeCreatePlan(const CreatePlan& p) {
  // Only a valid plan is encoded, and the result must fit kMaxCreatePlanSize.
  if (!p.valid()) return invalidManifest();
  const auto f = p.fields();
  std::vector<std::string_view> elements(f.begin(), f.end());
  Bytes out = e2ee::bind(label::kCreatePlan, elements);
  if (out.size() > kMaxCreatePlanSize) return invalidManifest();
  return out;
}

base::Result<CreatePlan> ParseCreatePlan(ByteView encoded) {
  // Fields are read in the order fields() writes them.
  if (encoded.size() > kMaxCreatePlanSize) return invalidManifest();
  LpCursor c(encoded);
  if (c.text(kMaxLabel) != label::kCreatePlan) return invalidManifest();
  CreatePlan p;
  p.TenantID = c.text(kMaxID);
  p.CapabilityID = c.text(kMaxID);
  auto digest = c.element(kDigestSize);
  p.CapabilityDigest.assign(digest.begin(), digest.end());
  auto nonce = c.element(kDigestSize);
  p.Nonce.assign(nonce.begin(), nonce.end());
  p.GrantID = c.text(kMaxID);
  p.GrantAccess = c.text(32);
  auto grantExpiry = readExpiry(c.text(kMaxExpiryText));
  p.TargetID = c.text(kMaxID);
  p.TargetName = c.text(kMaxName);
  const std::string matcherCount = c.text(2);
  std::uint64_t matchers = 0;
  // A count of "0" skips canonicalUint; any other text must be a canonical decimal no greater than
  // kMaxCreateMatchers.
  if (matcherCount != "0") {
    auto n = canonicalUint(matcherCount, kMaxCreateMatchers);
    if (!n) return invalidManifest();
    matchers = *n;
  }
  for (std::uint64_t i = 0; i < matchers; ++i) p.Matchers.push_back(c.text(kMaxMatcher));
  p.IdentityID = c.text(kMaxID);
  p.IdentityName = c.text(kMaxName);
  p.AuthMethodID = c.text(kMaxID);
  p.AuthMethodType = c.text(32);
  p.EnvName = c.text(kMaxEnvName);
  // The secret count is one character with a value of at most 2.
  auto secrets = canonicalUint(c.text(1), 2);
  // Cursor errors are checked before the secret count drives the loop.
  if (!c.ok() || !grantExpiry || !secrets) return invalidManifest();
  p.GrantExpiresAtMillis = *grantExpiry;
  for (std::uint64_t i = 0; i < *secrets; ++i) {
    CreatedSecret s;
    s.SecretID = c.text(kMaxID);
    s.Type = c.text(32);
    const std::string version = c.text(1);
    auto empty = readFlag(c.text(1));
    auto expiry = readExpiry(c.text(kMaxExpiryText));
    const std::string approval = c.text(1);
    // Each secret's version must be "1", matching what fields() always writes.
    if (!c.ok() || version != "1" || !empty || !expiry) return invalidManifest();
    s.Empty = *empty;
    s.ExpiresAtMillis = *expiry;
    // An empty approval element leaves ApprovalRequired as constructed; CreatePlan::valid and
    // fields() decide whether that is canonical.
    if (!approval.empty()) {
      auto a = readFlag(approval);
      if (!a) return invalidManifest();
      s.ApprovalRequired = *a;
    }
    p.Secrets.push_back(std::move(s));
  }
  if (!c.done()) return invalidManifest();
  // Only the one encoding of a plan is accepted.
  auto again = EncodeCreatePlan(p);
  // Re-encoding runs valid() too, so any plan returned here has passed validation.
  if (!again || !equalBytes(*again, encoded)) return invalidManifest();
  return p;
}

bool CreateExecution::valid() const {
  // An execution needs one or two secrets, each with a "sec" ID and a digest that is empty or 32
  // bytes; with two, the IDs must differ.
  if (PlanDigest.size() != kDigestSize || Secrets.empty() || Secrets.size() > 2) return false;
  for (const auto& s : Secrets) {
    if (!canonicalID(s.SecretID, "sec") ||
        !(s.CiphertextDigest.empty() || s.CiphertextDigest.size() == kDigestSize)) {
      return false;
    }
  }
  return Secrets.size() == 1 || Secrets[0].SecretID != Secrets[1].SecretID;
}

base::Result<Bytes> EncodeCreateExecution(ByteView planDigest,
                                          std::span<const CreatedCiphertext> secrets) {
  // A CreateExecution is built only to validate the inputs before encoding.
  CreateExecution e{Bytes(planDigest.begin(), planDigest.end()),
                    std::vector<CreatedCiphertext>(secrets.begin(), secrets.end())};
  if (!e.valid()) return invalidManifest();
  LpBuilder b;
  // Layout: the label, the plan digest, the count, then an ID and a digest element per secret.
  b.element(label::kCreateExecution).element(planDigest);
  b.element(decimal(static_cast<std::uint64_t>(secrets.size())));
  for (const auto& s : secrets) b.element(s.SecretID).element(s.CiphertextDigest);
  auto out = b.finish();
  if (!out || out->size() > kMaxCreateExecutionSize) return invalidManifest();
  return std::move(*out);
}

base::Result<CreateExecution> ParseCreateExecution(ByteView encoded) {
  if (encoded.size() > kMaxCreateExecutionSize) return invalidManifest();
  LpCursor c(encoded);
  if (c.text(kMaxLabel) != label::kCreateExecution) return invalidManifest();
  CreateExecution e;
  auto digest = c.element(kDigestSize);
  e.PlanDigest.assign(digest.begin(), digest.end());
  // The count is one character with a value of at most 2.
  auto count = canonicalUint(c.text(1), 2);
  if (!count) return invalidManifest();
  for (std::uint64_t i = 0; i < *count; ++i) {
    CreatedCiphertext s;
    s.SecretID = c.text(kMaxID);
    auto d = c.element(kDigestSize);
    s.CiphertextDigest.assign(d.begin(), d.end());
    e.Secrets.push_back(std::move(s));
  }
  if (!c.done()) return invalidManifest();
  // As with plans, only the one canonical encoding is accepted.
  auto again = EncodeCreateExecution(e.PlanDigest, e.Secrets);
  if (!again || !equalBytes(*again, encoded)) return invalidManifest();
  return e;
}

bool linkPlanToCapability(ByteView certificate, const CreateCapability& c, const CreatePlan& p) {
  // The plan must name this certificate by digest, and its access must fit the capability's mode.
  if (p.TenantID != c.TenantID || p.CapabilityID != c.CapabilityID ||
      !equalBytes(p.CapabilityDigest, view(sha256(certificate))) ||
      !accessMatchesMode(p.GrantAccess, c.Mode)) {
    return false;
  }
  // A Grant never outlives the capability it was created under.
  if (c.ExpiresAtMillis != 0 &&
      (p.GrantExpiresAtMillis == 0 || p.GrantExpiresAtMillis > c.ExpiresAtMillis)) {
    return false;
  }
  return true;
}

bool linkExecution(ByteView encodedPlan, const CreatePlan& p, const CreateExecution& e) {
  // The execution must name these exact plan bytes and list as many secrets as the plan.
  if (!equalBytes(e.PlanDigest, view(sha256(encodedPlan))) ||
      e.Secrets.size() != p.Secrets.size()) {
    return false;
  }
  for (std::size_t i = 0; i < p.Secrets.size(); ++i) {
    // A totp seed is computed by the service, never sealed, so it has no digest.
    const bool totp = p.Secrets[i].Type == "totp";
    // Secrets are matched by position. A totp secret must have an empty digest, and every other
    // type must have one.
    if (e.Secrets[i].SecretID != p.Secrets[i].SecretID ||
        e.Secrets[i].CiphertextDigest.empty() != totp) {
      return false;
    }
  }
  return true;
}

}  // namespace corv::e2ee
