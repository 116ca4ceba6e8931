/*
 * Builds and checks the encoded plan for creating a Target with its Identity, Auth Method, Grant
 * and Secrets. requestMatchers normalizes and checks the --matcher values. buildCreatePlan draws a
 * 32-byte nonce, and planWith derives every created id from the tenant, the capability, the digest
 * of its certificate and that nonce, then encodes the plan. planMatchesRequest tells whether a
 * stored plan still fits the current request and input. targetCreateAck checks the service's
 * answer against the plan.
 */
#include "cli/write/create_plan.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "base/secret.h"
#include "base/utf8.h"
#include "e2ee/primitives.h"
#include "names/normalize.h"

namespace corv::cli {

namespace {

std::int64_t expiryMillis(const SecretInput& input) {
  // No expiry counts as 0, so planWith and planMatchesRequest agree on the same value.
  if (!input.expiry) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(input.expiry->time_since_epoch())
      .count();
}

bool emptyPhrase(const SecretInput& input) {
  // An absent phrase and an empty one are treated alike.
  return !input.phrase || input.phrase->empty();
}

// Joins with NUL separators, so ["a","b"] becomes "a\0b" while ["ab"] stays "ab", and the two do
// not compare equal.
std::string joinedNUL(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back('\0');
    out += items[i];
  }
  return out;
}

// Lower case rune by rune (simple case mapping), so that what the owner
// sees is the host as it will be matched.
std::string lowerCase(std::string_view text) {
  std::string out;
  // Each rune is decoded at pos, then pos moves on by that rune's width.
  for (std::size_t pos = 0; pos < text.size();) {
    const base::Rune r = base::decodeRune(text, pos);
    pos += r.width;
    base::appendRune(
        out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.value))));
  }
  return out;
}

}  // namespace

base::Result<std::vector<std::string>> requestMatchers(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    // Values equal after normalizing and lower-casing count as duplicates, and a duplicate or an
    // empty result fails with kBadMatcher.
    std::string m = lowerCase(names::Normalize(v));
    if (m.empty() || std::find(out.begin(), out.end(), m) != out.end()) {
      return base::fail(kBadMatcher);
    }
    out.push_back(std::move(m));
  }
  // Sorting makes the result independent of input order. The count limit is checked after the
  // per-value checks, so a bad value is reported first.
  std::sort(out.begin(), out.end());
  if (out.size() > e2ee::kMaxCreateMatchers) {
    return base::fail(fmt::format("at most {} --matcher values", e2ee::kMaxCreateMatchers));
  }
  return out;
}

base::Result<e2ee::Bytes> planWith(const ActiveCapability& capability, const SecretInput& input,
                                   std::string_view tenantID, const CreateRequest& request,
                                   e2ee::ByteView nonce) {
  const e2ee::CreateCapability& cap = capability.parsed;
  e2ee::CreatePlan p;
  p.TenantID = std::string(tenantID);
  p.CapabilityID = cap.CapabilityID;
  // The certificate digest goes into every derived id, so each id depends on this exact
  // certificate.
  const auto digest = e2ee::sha256(capability.certificate);
  p.CapabilityDigest.assign(digest.begin(), digest.end());
  p.Nonce.assign(nonce.begin(), nonce.end());
  // Each id depends on the tenant, the capability id and digest, the kind, the nonce and an index.
  const auto derive = [&](std::string_view kind, int index) {
    return e2ee::DeriveCreatedID(p.TenantID, p.CapabilityID, p.CapabilityDigest, kind, p.Nonce,
                                 index);
  };
  auto grant = derive("grant", 0);
  auto target = derive("tgt", 0);
  auto identity = derive("idn", 0);
  auto method = derive("am", 0);
  // All four ids are derived first, and the first failure, in the order grant, target, identity,
  // method, is returned.
  if (!grant) return std::unexpected(grant.error());
  if (!target) return std::unexpected(target.error());
  if (!identity) return std::unexpected(identity.error());
  if (!method) return std::unexpected(method.error());
  p.GrantID = std::move(*grant);
  // A supervised capability gives "supervised-write" access; any other mode gives "write".
  p.GrantAccess = cap.Mode == e2ee::kModeSupervised ? "supervised-write" : "write";
  p.GrantExpiresAtMillis = cap.ExpiresAtMillis;
  p.TargetID = std::move(*target);
  p.TargetName = request.name;
  p.Matchers = request.matchers;
  p.IdentityID = std::move(*identity);
  p.IdentityName = request.identity;
  p.AuthMethodID = std::move(*method);
  p.AuthMethodType = request.type;
  p.EnvName = request.envName;

  // One Secret is created per required type, and its position i is the index in the id derivation.
  const auto types = e2ee::requiredSecretTypes(request.type);
  for (std::size_t i = 0; i < types.size(); ++i) {
    auto id = derive("sec", static_cast<int>(i));
    if (!id) return std::unexpected(id.error());
    e2ee::CreatedSecret s;
    s.SecretID = std::move(*id);
    s.Type = std::string(types[i]);
    const bool passphrase = s.Type == "passphrase";
    // A passphrase is never approval-required, only a passphrase can be Empty, and only a pgp-key
    // carries an expiry.
    s.ApprovalRequired = !passphrase && request.approvalRequired;
    s.Empty = passphrase && emptyPhrase(input);
    if (s.Type == "pgp-key") s.ExpiresAtMillis = expiryMillis(input);
    p.Secrets.push_back(std::move(s));
  }

  auto encoded = e2ee::EncodeCreatePlan(p);
  // Any encoding failure is reported as kUnsignableCreation.
  if (!encoded) return base::fail(kUnsignableCreation);
  return encoded;
}

base::Result<e2ee::Bytes> buildCreatePlan(const ActiveCapability& capability,
                                          const SecretInput& input, std::string_view tenantID,
                                          const CreateRequest& request,
                                          const RandomSource& random) {
  // The nonce is filled by the injected random source, and a failure to draw ends the build.
  std::array<std::uint8_t, 32> nonce{};
  if (auto drawn = random(nonce); !drawn) return std::unexpected(drawn.error());
  return planWith(capability, input, tenantID, request, nonce);
}

bool planMatchesRequest(e2ee::ByteView plan, const SecretInput& input,
                        const CreateRequest& request) {
  // A plan that does not parse never matches.
  auto p = e2ee::ParseCreatePlan(plan);
  if (!p) return false;
  if (p->TargetName != request.name || p->IdentityName != request.identity ||
      p->AuthMethodType != request.type || p->EnvName != request.envName) {
    return false;
  }
  // The request's matchers are sorted and compared with the plan's as NUL-joined strings.
  std::vector<std::string> sorted = request.matchers;
  std::sort(sorted.begin(), sorted.end());
  if (joinedNUL(p->Matchers) != joinedNUL(sorted)) return false;
  // These checks mirror the per-Secret rules that planWith applies.
  for (const auto& s : p->Secrets) {
    if (s.Type == "passphrase") {
      if (s.Empty != emptyPhrase(input)) return false;
    } else if (s.ApprovalRequired != request.approvalRequired) {
      return false;
    }
    if (s.Type == "pgp-key" && s.ExpiresAtMillis != expiryMillis(input)) return false;
  }
  return true;
}

bool targetCreateAck(const api::Target* created, const e2ee::CreatePlan& plan) {
  // A missing answer, or one with another id or name, is not an acknowledgement.
  if (created == nullptr || created->id != plan.TargetID || created->name != plan.TargetName) {
    return false;
  }
  // The answer must hold exactly one Identity with exactly one Auth Method, both with the planned
  // ids.
  if (created->identities.size() != 1) return false;
  const api::Identity& identity = created->identities[0];
  if (identity.id != plan.IdentityID || identity.authMethods.size() != 1) return false;
  const api::AuthMethod& method = identity.authMethods[0];
  if (method.id != plan.AuthMethodID) return false;
  // The counts must agree and every planned pattern must appear among the returned matchers.
  if (created->matchers.size() != plan.Matchers.size()) return false;
  for (const auto& want : plan.Matchers) {
    const bool found = std::any_of(created->matchers.begin(), created->matchers.end(),
                                   [&](const api::Matcher& m) { return m.pattern == want; });
    if (!found) return false;
  }
  // Secrets are checked by count only.
  return method.secrets.size() == plan.Secrets.size();
}

}  // namespace corv::cli
