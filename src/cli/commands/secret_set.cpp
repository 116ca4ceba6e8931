// corv secret set <auth-method-id>: a Secret of a type the Method does not
// hold yet, its value generated here or piped in, sealed and signed on this
// machine, under a Write Approval when the Write Grant is supervised. Only
// identifiers are printed.
#include <chrono>
#include <optional>

#include "api/record.h"
#include "base/text.h"
#include "cli/agent/agent_client.h"
#include "cli/agent/session.h"
#include "cli/commands/commands.h"
#include "cli/shell/command_flags.h"
#include "cli/shell/config.h"
#include "cli/shell/next_steps.h"
#include "cli/write/approve.h"
#include "cli/write/coverage.h"
#include "cli/write/footing.h"
#include "cli/write/pair.h"
#include "cli/write/plan.h"
#include "cli/write/seal.h"
#include "cli/write/secret_input.h"
#include "client/errors.h"
#include "e2ee/transcript.h"

namespace corv::cli {

namespace {

constexpr const char* kNeedsOneMethod =
    "secret set requires exactly one Auth Method id (am_ followed by 32 lowercase base32 "
    "characters)";
constexpr const char* kBadType =
    "secret set: --type must be password, api-key, totp, pgp-key, or ssh-key; passphrases require "
    "a paired write";
constexpr const char* kSetBadApproval = "--approval requires a canonical Write Approval id";
constexpr const char* kNegativeTimeout = "secret set: --timeout must be positive";
constexpr const char* kSetStdinToken =
    "secret set reads the value on stdin; use --token @<file> or CORVANE_TOKEN";
constexpr const char* kContextChanged = "write context changed after approval; nothing was written";
constexpr const char* kSetProofHint =
    "Ask the owner to confirm this Write Grant in an unlocked browser; never retry automatically.";
constexpr const char* kFlagMismatchedAnswer =
    "secret flag: malformed or mismatched success response; write outcome is uncertain, do not "
    "retry automatically";
constexpr const char* kMismatchedAnswer =
    "secret set: malformed or mismatched success response; write outcome is uncertain, do not "
    "retry automatically";

// Key pairs are written through writeAgentPair instead of being sealed as a single value.
bool keyPairType(std::string_view type) {
  return type == "pgp-key" || type == "ssh-key";
}

bool settableType(std::string_view type) {
  return type == "password" || type == "api-key" || type == kTotpType || keyPairType(type);
}

// The checks after the id that need neither stdin nor the network, in their
// order.
std::string usageError(const SecretSetFlags& f) {
  // The first failing check wins, and an empty string means all passed. The type is checked first,
  // so an unsupported one is refused before anything is read.
  if (!settableType(*f.type)) return kBadType;
  if (!f.approval->empty() && !e2ee::canonicalID(*f.approval, "wap")) return kSetBadApproval;
  if (*f.timeout < 0) return kNegativeTimeout;
  // The value is read from stdin, so the token cannot be read from "-". Spaces are trimmed first.
  if (base::trimSpace(*f.token) == "-") return kSetStdinToken;
  return "";
}

// A refusal of a type the Auth Method already holds: the way to a new value
// of that Secret, when the Coverage names it.
std::string heldTypeHint(const base::Error& err, const api::WriterCoverage& coverage,
                         std::string_view type) {
  // A hint is given only for an API conflict. If Coverage already holds a canonical Secret of the
  // same type, the hint points at staging a new version of that Secret instead.
  const auto* api = base::as<client::APIError>(err);
  if (api == nullptr || api->code() != api::problem_code::kConflict) return "";
  for (const api::Secret& s : coverage.secrets) {
    if (s.type == type && e2ee::canonicalID(s.id, "sec")) return stageInsteadHint(type, s.id);
  }
  return "";
}

// Every member except approvalRequired is a reference into cmdSecretSet's locals.
struct ApprovedSet {
  const WriteApprovalOutcome& approved;
  const SecretInput& input;
  std::string_view type;
  bool approvalRequired = false;
};

// From the approved intent on: Coverage, the checks against it, the pin,
// the seal, the one mutation and its acknowledgement.
int createApproved(App& app, const Output& o, client::Client& c, AgentIdentity& id,
                   const ApprovedSet& w) {
  const api::WriteIntent& intent = w.approved.intent;
  // The intent comes from the approval outcome, so the Auth Method being written is the one that
  // was approved.
  auto coverage = c.WriterCoverage(api::Context{}, intent.authMethodId, w.approved.approvalId);
  if (!coverage) return o.fail(coverage.error(), writeRefusalHint(coverage.error()));
  // If Coverage already carries a staged candidate, nothing is created. That candidate is reported
  // instead.
  if (const api::Secret* staged = stagedCoverageSecret(*coverage)) {
    return reportRotation(o, id.agentID, *staged);
  }
  // Target and identity must still match the approved intent; otherwise the plan no longer fits
  // and nothing is written.
  if (coverage->targetId != intent.targetId || coverage->identityId != intent.identityId) {
    return plainError(o, kContextChanged);
  }
  if (auto followed = followWriterSigningLinks(app, id, *coverage, c); !followed) {
    return o.fail(followed.error());
  }
  // A null live Secret tells writeAgentPair that this is a new Secret, not the replacement of an
  // existing one.
  if (keyPairType(w.type)) {
    return writeAgentPair(app, o.json(), c,
                          PairWrite{*coverage, intent.authMethodId, w.type, w.input, id, nullptr,
                                    intent, w.approved.approvalId});
  }

  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(app.now().time_since_epoch()).count();
  // The Secret id and version come from the approved intent, so the seal binds the exact Secret
  // that was approved.
  WriteIdentity writer = writeIdentityOf(id, intent.secret.secretId, intent.secret.version);
  writer.freeWrite = w.approved.approvalId.empty();
  auto sealed = sealAgentSecretVersion(*coverage, intent.authMethodId, w.type, w.input.value.span(),
                                       now, writer);
  if (!sealed) {
    // A supervised Grant refuses a free write at seal time and gets the preflight message. Any
    // other seal failure exits with kDecrypt.
    if (base::is(sealed.error(), kSupervisedFreeWrite)) {
      return plainError(o, kInvalidFreeWritePreflight);
    }
    o.diagnose("write_proof_invalid", sealed.error().message(), kSetProofHint);
    return exit_code::kDecrypt;
  }
  auto body = secretCreateBody(*sealed);
  if (!w.approved.approvalId.empty()) body.approvalId = w.approved.approvalId;
  body.expiresAt = w.input.expiry;
  // The flag is sent only when it was asked for, and the answer check below then demands it back.
  if (w.approvalRequired) body.approvalRequired = true;
  auto written = c.CreateSecret(api::Context{}, intent.authMethodId, body);
  // A TOTP seed travels in clear in the body; it goes as soon as it is sent.
  if (body.value) base::wipe(body.value->data(), body.value->size());
  if (!written) {
    // On failure, the held-type hint is passed along, so a conflict over an existing type points
    // the caller at staging that Secret.
    return failWriteMutation(app, o.json(), written.error(), kMismatchedAnswer,
                             heldTypeHint(written.error(), *coverage, w.type));
  }

  // A correct answer names the id the seal produced, the same type and version 1, and echoes
  // approvalRequired when it was requested. Anything else leaves the outcome unknown.
  if (!e2ee::canonicalID(written->id, "sec") || written->id != sealed->secretID ||
      written->type != w.type || written->version != 1 ||
      (w.approvalRequired && !written->approvalRequired)) {
    return plainError(o, kMismatchedAnswer);
  }
  if (o.json()) return o.emitJSON(base::JSON{{"secret_id", written->id}});
  o.out(written->id + "\n");
  return exit_code::kOK;
}

}  // namespace

int cmdSecretSet(App& app, const Command&, Args args) {
  FlagSet fs("secret set");
  const SecretSetFlags f = defineSecretSetFlags(fs);
  auto p = parseCommandFlags(app, fs, secretSetUsage(fs), args);
  if (!p.ok) return p.code;
  const Output o(app, *f.json);
  if (p.args.size() != 1 || !e2ee::canonicalID(p.args[0], "am")) {
    return o.usage(kNeedsOneMethod, kWhereIDsComeFrom);
  }
  if (const std::string msg = usageError(f); !msg.empty()) return o.usage(msg);
  const std::string& method = p.args[0];
  const std::string& type = *f.type;

  // From here on the value, its phrase and the Agent key wipe themselves on
  // every way out.
  auto input = prepareSecretInput(app, type, *f.passphrase, *f.passphraseFile,
                                  generationOptions(f.generation, fs));
  if (!input) return reportSecretInputError(o, input.error());

  // Passing kAgentWritesNeedPin makes a set refuse at once when no signing key is pinned.
  auto footing = openWriteFooting(app, o, *f.token, *f.timeout, kAgentWritesNeedPin, true);
  if (!footing) return footing.error().code();
  AgentIdentity& id = footing->identity;
  client::Client& c = *footing->client;

  const std::span<const std::uint8_t> phrase =
      input->phrase ? input->phrase->span() : std::span<const std::uint8_t>{};
  // A null live Secret and empty parts plan the Secret as new. approvalRequired here follows the
  // flag.
  auto plan = planWrite(method, type, nullptr, {}, input->expiry, phrase, *f.approvalRequired);
  if (!plan) return o.fail(plan.error());
  const WriteApprovalOutcome approved =
      approveWrite(app, o.json(), c, *f.approval, *f.noWait, *plan, id.agentID);
  if (!approved.proceed) return approved.exitCode;
  return createApproved(app, o, c, id, ApprovedSet{approved, *input, type, *f.approvalRequired});
}

// Asks the service to mark one Secret as approval-required. The answer must name that Secret with
// the flag set.
int cmdSecretFlag(App& app, const Command&, Args args) {
  FlagSet fs("secret flag");
  const SecretFlagFlags f = defineSecretFlagFlags(fs);
  auto p = parseCommandFlags(app, fs, secretFlagUsage(fs), args);
  if (!p.ok) return p.code;
  const Output o(app, *f.json);
  if (p.args.size() != 1 || !e2ee::canonicalID(p.args[0], "sec")) {
    return o.usage("secret flag requires one canonical Secret id", kWhereIDsComeFrom);
  }
  if (*f.timeout < 0) return o.usage("secret flag requires a nonnegative timeout");
  const std::string& secret = p.args[0];

  auto session = AgentSession::open(app, o, *f.token, *f.timeout);
  if (!session) return session.error().code();
  auto flagged = session->client().FlagSecret(api::Context{}, secret);
  // Only a malformed answer passes on to the check below. Every other error is a refusal and
  // carries its hint.
  if (!flagged && !base::is(flagged.error(), client::kMalformedResponse)) {
    return o.fail(flagged.error(), writeRefusalHint(flagged.error()));
  }
  // An answer that does not read may follow a change that was made.
  if (!flagged || flagged->id != secret || !flagged->approvalRequired) {
    // A malformed answer, another id or a flag left unset all give the uncertain-outcome message
    // rather than a plain refusal.
    return plainError(o, kFlagMismatchedAnswer);
  }
  if (o.json()) return o.emitJSON(base::JSON{{"secret_id", secret}});
  o.out(secret + "\n");
  return exit_code::kOK;
}

}  // namespace corv::cli
