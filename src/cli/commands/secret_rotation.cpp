// corv secret stage|promote|discard <secret-id>: a candidate version written
// next to the live one, then made live or dropped by the Agent that staged
// it. Each resolve names the candidate it observed, so a candidate that
// changed in between is refused by the service, never resolved silently.
#include <chrono>
#include <optional>

#include "api/problem.h"
#include "api/write_intent.h"
#include "base/json.h"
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
#include "e2ee/transcript.h"

namespace corv::cli {

namespace {

// Each flag check below returns one of these strings, and the command prints it as a usage error
// before any network call.
constexpr const char* kStageBadApproval = "--approval requires a canonical Write Approval id";
constexpr const char* kApprovalOptionsStageOnly = "approval options are only valid for stage";
constexpr const char* kInputOptionsStageOnly =
    "generation and passphrase options are only valid for stage";
constexpr const char* kStageBadType =
    "secret stage: --type must be password, api-key, totp, pgp-key, or ssh-key";
constexpr const char* kTypeStageOnly = "--type is only valid for stage";
// Chosen by stageTypeError when the service says the Secret is a TOTP seed but the caller did not
// pass --type totp, because that value would leave this machine unencrypted.
constexpr const char* kStageTotpNeedsType =
    "secret stage: this Secret is a TOTP seed, which the service receives in the clear; repeat "
    "with --type totp if that is what you meant to send";
constexpr const char* kStageStdinToken =
    "secret stage reads the candidate on stdin; use --token @<file>";
constexpr const char* kApprovalMismatch = "Write Approval does not match this stage invocation";
constexpr const char* kMalformedContext =
    "secret rotation: malformed write context; nothing was written";
constexpr const char* kNoCandidate = "This Secret has no active candidate";
constexpr const char* kNoCandidateHint = "No live fallback or mutation was attempted.";
constexpr const char* kMalformedMarker =
    "secret rotation: malformed candidate marker; nothing was written";
constexpr const char* kExhaustedClaim =
    "secret stage: missing or exhausted next_version claim; nothing was written";
constexpr const char* kStageNoSigningPin = "Agent writes require a pinned Tenant signing key";
constexpr const char* kNoSigningPinHint =
    "corv pin-signing-key — compare with the owner's unlocked browser";
constexpr const char* kStagePassphrase = "secret stage: resolve a key pair through its key Secret";
constexpr const char* kCoverageChanged =
    "secret stage: coverage parent context changed; nothing was written";
constexpr const char* kStageProofHint =
    "Ask the owner to confirm this Write Grant; never retry automatically.";

// These are the five types a candidate can be staged for. The same test is used on --type in
// usageError and again on the live Secret's own type after the input is prepared.
bool stageableType(std::string_view type) {
  return type == "password" || type == "api-key" || type == kTotpType || type == "pgp-key" ||
         type == "ssh-key";
}

// The checks after the id that need neither stdin nor the network, in their
// order.
std::string usageError(const std::string& name, bool stage, const SecretRotationFlags& f,
                       const FlagSet& fs) {
  // The first failing check wins, and an empty string means every check passed. Promote and
  // discard refuse --no-wait, --approval, --type, passphrases and generation options, because only
  // a stage seals and sends a value.
  if (*f.timeout < 0) return name + ": timeout must not be negative";
  if (!f.approval->empty() && !e2ee::canonicalID(*f.approval, "wap")) return kStageBadApproval;
  if (!stage) {
    if (*f.noWait || !f.approval->empty()) return kApprovalOptionsStageOnly;
    if (fs.isSet("type")) return kTypeStageOnly;
    if (!f.passphrase->empty() || !f.passphraseFile->empty() ||
        generationOptions(f.generation, fs).generationGiven) {
      return kInputOptionsStageOnly;
    }
    return "";
  }
  // Only a --type that was actually set is checked here. Whether it matches the Secret's real type
  // can only be known after the write context has been read, in stageTypeError.
  if (fs.isSet("type") && !stageableType(*f.type)) return kStageBadType;
  // Stdin carries the candidate value, so the token cannot also be read from "-". Spaces are
  // trimmed first, so " - " is refused as well.
  if (base::trimSpace(*f.token) == "-") return kStageStdinToken;
  return "";
}

// A value leaves this machine unencrypted only when the caller said so: the
// service's word that a Secret is a TOTP seed is not enough. Empty: go on.
std::string stageTypeError(std::string_view given, std::string_view served) {
  // For example, given "password" and served "api-key", the command refuses. Given nothing and
  // served "api-key", it goes on. Given nothing and served totp, it stops at the next check.
  if (!given.empty() && given != served) {
    return "secret stage: --type " + std::string(given) + " does not match the Secret's type " +
           base::quote(served) + "; nothing was read or sent";
  }
  if (served == kTotpType && given != kTotpType) return kStageTotpNeedsType;
  return "";
}

// What every step after the write context works with.
struct Rotation {
  // Every member is a reference. cmdSecretRotation builds this from its own locals, and it must
  // not outlive them.
  App& app;
  const Output& o;
  client::Client& c;
  AgentIdentity& id;
  const std::string& name;  // "secret " and the word
  // This is a view into the command name. It holds "stage", "promote" or "discard" and decides
  // both the branch taken and the action that gets printed.
  std::string_view word;
  const api::WriteContext& ctx;
};

// The same text serves two cases: an answer that reads but does not match, and the fallback
// message passed to failWriteMutation. Both leave the outcome unknown.
std::string mismatchedAnswerText(const Rotation& r) {
  return r.name +
         ": malformed or mismatched success response; mutation outcome is uncertain, do not retry "
         "automatically";
}

int mismatchedAnswer(const Rotation& r) {
  return plainError(r.o, mismatchedAnswerText(r));
}

// The version printed is the candidate's version g, not the live one. Text output is the Secret
// id, the version and the action, separated by tabs.
int acknowledge(const Rotation& r, std::int64_t version) {
  const std::string& secret = r.ctx.secret.id;
  if (r.o.json()) {
    return r.o.emitJSON(
        base::JSON{{"action", std::string(r.word)}, {"secret_id", secret}, {"version", version}});
  }
  r.o.out(secret + "\t" + std::to_string(version) + "\t" + std::string(r.word) + "\n");
  return exit_code::kOK;
}

// The context must name the Secret that was asked for, carry canonical am_, tgt_ and idn_ ids, and
// hold a live version in range. Otherwise the command stops before any write.
bool wellFormedContext(const api::WriteContext& ctx, std::string_view secretId) {
  return ctx.secret.id == secretId && e2ee::canonicalID(ctx.authMethodId, "am") &&
         e2ee::canonicalID(ctx.targetId, "tgt") && e2ee::canonicalID(ctx.identityId, "idn") &&
         versionInRange(ctx.secret.version);
}

// A stage resumed with --approval: a finished approval for this stage ends
// the command before the write context is read. nullopt: go on.
std::optional<int> resumedApprovalStops(App& app, const Output& o, client::Client& c,
                                        const std::string& approvalId,
                                        const std::string& secretId) {
  // A failed read is reported as it stands. A missing approval, or one for another act or another
  // Secret, is refused as a mismatch.
  auto read = c.WriteApproval(api::Context{}, approvalId);
  if (!read) return o.fail(read.error());
  const std::optional<api::WriteApproval>& approval = *read;
  if (!approval || approval->id != approvalId ||
      approval->intent.act != api::write_act::kSecretStage ||
      approval->intent.secret.secretId != secretId) {
    return plainError(o, kApprovalMismatch);
  }
  // terminalWriteDecision ends the command when the approval is already decided. Otherwise the
  // stage continues and reads the write context.
  if (auto [code, handled] = terminalWriteDecision(app, o.json(), *approval); handled) return code;
  return std::nullopt;
}

// Promotes or discards the candidate named in the context. A candidate reaches this point only if
// this Agent staged it.
int resolveCandidate(const Rotation& r) {
  const api::Secret& live = r.ctx.secret;
  if (!live.stagedVersion) {
    r.o.diagnose(api::problem_code::kNotFound, kNoCandidate, kNoCandidateHint);
    return exit_code::kNotFound;
  }
  const std::int64_t g = *live.stagedVersion;
  // A well-formed candidate comes after the live version and carries its stager and stage time.
  // For example, live version 3 with staged version 4 passes, while staged version 3 is refused.
  if (g <= live.version || g > kMaxSecretVersion || !live.stagedAt || !live.stagedBy) {
    return plainError(r.o, kMalformedMarker);
  }
  const bool promote = r.word == "promote";
  // The candidate version g observed in the context is sent along. The service can therefore
  // refuse a resolve if the candidate has changed since it was read.
  auto resolved = r.c.ResolveSecretStage(api::Context{}, live.id, promote, g);
  if (!resolved) {
    return failWriteMutation(r.app, r.o.json(), resolved.error(), mismatchedAnswerText(r));
  }
  const api::Secret& s = *resolved;
  // After a resolve, no candidate marker may remain and nextVersion must be unchanged. With live
  // version 3 and g = 4, promote expects version 4 back and discard expects version 3.
  if (s.id != live.id || s.type != live.type || s.stagedVersion || s.stagedBy || s.stagedAt ||
      s.nextVersion != live.nextVersion || s.version != (promote ? g : live.version)) {
    return mismatchedAnswer(r);
  }
  return acknowledge(r, g);
}

// These fields are references into the parsed flags, so this struct only lives for the call to
// stageCandidate.
struct StageOptions {
  const std::string& type;  // empty: not given
  const std::string& approval;
  bool noWait = false;
  const std::string& passphrase;
  const std::string& passphraseFile;
  GenerationOptions generation;
};

// From the approved intent on: Coverage, the checks against it, the pin,
// the seal, the one mutation and its answer.
int stageApproved(const Rotation& r, const WriteApprovalOutcome& approved, const SecretInput& input,
                  std::int64_t g) {
  const api::Secret& live = r.ctx.secret;
  // The approval id is empty for a write that needs no approval.
  auto coverage = r.c.WriterCoverage(api::Context{}, r.ctx.authMethodId, approved.approvalId);
  if (!coverage) return r.o.fail(coverage.error());
  // If a candidate shows up in Coverage, a second one is not written. That candidate is reported
  // instead.
  if (const api::Secret* staged = stagedCoverageSecret(*coverage)) {
    return reportRotation(r.o, r.id.agentID, *staged);
  }
  // Coverage must still point at the target and identity the context named before approval;
  // otherwise the approved plan may no longer fit.
  if (coverage->targetId != r.ctx.targetId || coverage->identityId != r.ctx.identityId) {
    return plainError(r.o, kCoverageChanged);
  }
  if (auto followed = followWriterSigningLinks(r.app, r.id, *coverage, r.c); !followed) {
    return r.o.fail(followed.error());
  }
  // Key pairs are written through writeAgentPair, with the live Secret passed in as the one being
  // replaced. Every other type is sealed below.
  if (live.type == "pgp-key" || live.type == "ssh-key") {
    return writeAgentPair(r.app, r.o.json(), r.c,
                          PairWrite{*coverage, r.ctx.authMethodId, live.type, input, r.id, &live,
                                    approved.intent, approved.approvalId});
  }

  // The current time from the app's clock, in milliseconds since the epoch, goes into the seal.
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(r.app.now().time_since_epoch()).count();
  WriteIdentity writer = writeIdentityOf(r.id, live.id, g);
  // A write with no approval id is sealed as a free write. The sealer refuses this with
  // kSupervisedFreeWrite when the Grant is supervised.
  writer.freeWrite = approved.approvalId.empty();
  auto sealed = sealAgentSecretVersion(*coverage, r.ctx.authMethodId, live.type, input.value.span(),
                                       now, writer);
  if (!sealed) {
    if (base::is(sealed.error(), kSupervisedFreeWrite)) {
      return plainError(r.o, kInvalidFreeWritePreflight);
    }
    // Any other seal failure means the proof did not hold. It exits with kDecrypt and does not
    // retry.
    r.o.diagnose("write_proof_invalid", sealed.error().message(), kStageProofHint);
    return exit_code::kDecrypt;
  }
  auto body = stageSecretRequest(*sealed, g);
  if (!approved.approvalId.empty()) body.approvalId = approved.approvalId;
  body.expiresAt = input.expiry;
  auto staged = r.c.StageSecret(api::Context{}, live.id, live.type == "pgp-key", body);
  // A TOTP seed travels in clear in the body; it goes as soon as it is sent.
  if (body.value) base::wipe(body.value->data(), body.value->size());
  if (!staged) return failWriteMutation(r.app, r.o.json(), staged.error(), mismatchedAnswerText(r));

  const api::Secret& s = *staged;
  // A correct answer keeps the live version, carries g as the candidate, names this Agent as the
  // stager, has a stage time and moves nextVersion past g.
  if (s.id != live.id || s.type != live.type || s.version != live.version || s.stagedVersion != g ||
      s.stagedBy != r.id.agentID || !s.stagedAt || !nextVersionFollows(s, g)) {
    return mismatchedAnswer(r);
  }
  return acknowledge(r, g);
}

// Order matters here. The type check comes before anything is read, so a TOTP seed never gets sent
// in the clear by mistake, and the pin check comes before the value is prepared.
int stageCandidate(const Rotation& r, const StageOptions& opt) {
  const api::Secret& live = r.ctx.secret;
  if (const std::string msg = stageTypeError(opt.type, live.type); !msg.empty()) {
    return r.o.usage(msg);
  }
  // g is the version the service has claimed for the next write. A missing claim becomes 0. For
  // example, live version 3 with claim 4 gives g = 4, while a claim of 3 is refused.
  const std::int64_t g = live.nextVersion.value_or(0);
  if (g <= live.version || g > kMaxSecretVersion) return plainError(r.o, kExhaustedClaim);
  // The pin is checked only here, because openWriteFooting was opened without a pin message so
  // that promote and discard do not need one.
  if (!r.id.pin) {
    r.o.diagnose("signing_pin_required", kStageNoSigningPin, kNoSigningPinHint);
    return exit_code::kDecrypt;
  }
  // From here on the candidate and its phrase wipe themselves on every way out.
  auto input =
      prepareSecretInput(r.app, live.type, opt.passphrase, opt.passphraseFile, opt.generation);
  if (!input) return reportSecretInputError(r.o, input.error());
  // The live type is tested only after input preparation. Types outside the five fall under
  // kStagePassphrase.
  if (!stageableType(live.type)) return r.o.usage(kStagePassphrase);

  const std::span<const std::uint8_t> phrase =
      input->phrase ? input->phrase->span() : std::span<const std::uint8_t>{};
  // The plan is built from the live Secret and the context's parts, then given the context's
  // target and identity. stageApproved later compares Coverage against these.
  auto plan =
      planWrite(r.ctx.authMethodId, live.type, &live, r.ctx.parts, input->expiry, phrase, false);
  if (!plan) return r.o.fail(plan.error());
  plan->targetId = r.ctx.targetId;
  plan->identityId = r.ctx.identityId;
  // approveWrite either lets the write go ahead or supplies the exit code to return, for example
  // when --no-wait stops at a pending approval.
  const WriteApprovalOutcome approved =
      approveWrite(r.app, r.o.json(), r.c, opt.approval, opt.noWait, *plan, r.id.agentID);
  if (!approved.proceed) return approved.exitCode;
  return stageApproved(r, approved, *input, g);
}

}  // namespace

int cmdSecretRotation(App& app, const Command& self, Args args) {
  const std::string name = self.name();
  // The word is the text after the last space of the command name, so "secret promote" gives
  // "promote". A name with no space gives the whole name, since npos + 1 wraps to 0.
  const std::string_view word = std::string_view(name).substr(name.rfind(' ') + 1);
  const bool stage = word == "stage";
  FlagSet fs(name);
  const SecretRotationFlags f = defineSecretRotationFlags(fs);
  auto p = parseCommandFlags(app, fs, secretRotationUsage(fs), args);
  if (!p.ok) return p.code;
  const Output o(app, *f.json);
  if (p.args.size() != 1 || !e2ee::canonicalID(p.args[0], "sec")) {
    return o.usage(name + ": exactly one canonical Secret id is required", kWhereIDsComeFrom);
  }
  // Every check that needs neither stdin nor the network runs before the token or the Agent key is
  // opened.
  if (const std::string msg = usageError(name, stage, f, fs); !msg.empty()) {
    return o.usage(msg);
  }
  const std::string& secret = p.args[0];

  // From here on the Agent key wipes itself on every way out.
  // A pinned signing key is checked where a stage needs it, after the
  // write context.
  auto footing = openWriteFooting(app, o, *f.token, *f.timeout, {}, stage);
  if (!footing) return footing.error().code();
  AgentIdentity& id = footing->identity;
  client::Client& c = *footing->client;

  // On a resumed stage, the approval is read before the write context. An approval that is already
  // decided ends the command without reading anything more.
  if (stage && !f.approval->empty()) {
    if (auto stop = resumedApprovalStops(app, o, c, *f.approval, secret)) return *stop;
  }
  auto ctx = c.SecretWriteContext(api::Context{}, secret);
  if (!ctx) return o.fail(ctx.error(), writeRefusalHint(ctx.error()));
  if (!wellFormedContext(*ctx, secret)) return plainError(o, kMalformedContext);
  const api::Secret& live = ctx->secret;
  // An existing candidate always stops a stage. Promote and discard stop only when another Agent
  // staged it, and the candidate is reported in either case.
  if (live.stagedVersion && (stage || live.stagedBy != id.agentID)) {
    return reportRotation(o, id.agentID, live);
  }

  const Rotation r{app, o, c, id, name, word, *ctx};
  if (!stage) return resolveCandidate(r);
  return stageCandidate(r, StageOptions{*f.type, *f.approval, *f.noWait, *f.passphrase,
                                        *f.passphraseFile, generationOptions(f.generation, fs)});
}

}  // namespace corv::cli
