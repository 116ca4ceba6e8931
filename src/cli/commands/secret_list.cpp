// corv secret list <auth-method-id>: the Secrets of an Auth Method with the
// ids the write commands take, read from its write Coverage. corv shows no
// sec_ id anywhere else for a Secret this Agent did not write itself.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <tuple>

#include "api/record.h"
#include "cli/agent/session.h"
#include "cli/commands/commands.h"
#include "cli/shell/command_flags.h"
#include "cli/shell/next_steps.h"
#include "e2ee/transcript.h"

namespace corv::cli {

namespace {

constexpr const char* kListNeedsOneMethod =
    "secret list requires exactly one Auth Method id (am_ followed by 32 lowercase base32 "
    "characters)";
constexpr const char* kListNegativeTimeout = "secret list: --timeout must not be negative";

// One Secret as the listing shows it; the stager only with a candidate.
struct ListedSecret {
  std::string id;
  std::string type;
  std::int64_t version = 0;
  bool approvalRequired = false;
  std::optional<std::int64_t> stagedVersion;
  std::optional<std::string> stagedBy;
  std::optional<std::string> stagedByName;
  std::optional<base::Time> stagedAt;
};
template <typename V>
void describe(V& v, ListedSecret& r) {
  v("id", r.id);
  v("type", r.type);
  v("version", r.version);
  v("approval_required", r.approvalRequired);
  v("staged_version", r.stagedVersion);
  v("staged_by", r.stagedBy);
  v("staged_by_name", r.stagedByName);
  v("staged_at", r.stagedAt);
}

struct SecretListing {
  std::string authMethodId;
  std::string targetId;
  std::string identityId;
  std::vector<ListedSecret> secrets;
};
template <typename V>
void describe(V& v, SecretListing& r) {
  v("auth_method_id", r.authMethodId);
  v("target_id", r.targetId);
  v("identity_id", r.identityId);
  v("secrets", r.secrets);
}

// A Method holds one Secret per type: by type, the order does not depend on
// the service's.
SecretListing listingOf(std::string_view method, const api::WriterCoverage& coverage) {
  SecretListing l{std::string(method), coverage.targetId, coverage.identityId, {}};
  for (const api::Secret& s : coverage.secrets) {
    ListedSecret e{s.id, s.type, s.version, s.approvalRequired, {}, {}, {}, {}};
    if (s.stagedVersion) {
      e.stagedVersion = s.stagedVersion;
      if (s.stagedBy && !s.stagedBy->empty()) e.stagedBy = s.stagedBy;
      if (s.stagedByName && !s.stagedByName->empty()) e.stagedByName = s.stagedByName;
      e.stagedAt = s.stagedAt;
    }
    l.secrets.push_back(std::move(e));
  }
  std::ranges::stable_sort(l.secrets, [](const ListedSecret& a, const ListedSecret& b) {
    return std::tie(a.type, a.id) < std::tie(b.type, b.id);
  });
  return l;
}

std::string stagerOf(const ListedSecret& s) {
  if (s.stagedByName) return *s.stagedByName;
  return s.stagedBy.value_or("-");
}

}  // namespace

int cmdSecretList(App& app, const Command&, Args args) {
  FlagSet fs("secret list");
  const AgentQueryFlags f = defineSecretListFlags(fs);
  auto p = parseCommandFlags(app, fs, secretListUsage(fs), args);
  if (!p.ok) return p.code;
  const Output o(app, *f.json);
  if (p.args.size() != 1 || !e2ee::canonicalID(p.args[0], "am")) {
    return o.usage(kListNeedsOneMethod, kWhereIDsComeFrom);
  }
  if (*f.timeout < 0) return o.usage(kListNegativeTimeout);
  const std::string& method = p.args[0];

  auto session = AgentSession::open(app, o, *f.token, *f.timeout);
  if (!session) return session.error().code();
  // A read: no approval id, and nothing is sent that changes the vault.
  // Its refusals are those of a write and name the same next steps.
  auto coverage = session->client().WriterCoverage(api::Context{}, method);
  if (!coverage) return o.fail(coverage.error(), writeRefusalHint(coverage.error()));
  const SecretListing listing = listingOf(method, *coverage);

  if (o.json()) return o.emitJSON(api::toJSON(listing));
  if (listing.secrets.empty()) {
    o.err(
        fmt::format("note: Auth Method {} holds no Secrets — add one with: corv secret set {} "
                    "--type <type>\n",
                    method, method));
    return exit_code::kOK;
  }
  std::string lines;
  for (const ListedSecret& s : listing.secrets) {
    lines += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", o.untrusted(s.id), o.untrusted(s.type),
                         s.version, s.approvalRequired ? "approval-required" : "-",
                         s.stagedVersion ? std::to_string(*s.stagedVersion) : "-",
                         o.untrusted(stagerOf(s)));
  }
  o.out(lines);
  return exit_code::kOK;
}

}  // namespace corv::cli
