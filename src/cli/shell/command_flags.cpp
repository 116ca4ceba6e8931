/*
 * Registers each corv command's flags on a FlagSet and returns a struct holding what each
 * registration gave back, so a command reads its parsed values through that struct. Flags shared
 * across commands share their help text through the constants below, and one helper adds the
 * generation flags to each write that can create a value. The query commands reuse one definition,
 * and deleteKind maps the word after delete to a row of a fixed table.
 */
#include "cli/shell/command_flags.h"

#include "cli/shell/command.h"

namespace corv::cli {

namespace {

// Shared help strings, so a flag reads the same in every command's usage.
constexpr const char* kIdentityHelp = "identity name (required if the target has more than one)";
constexpr const char* kMethodHelp =
    "auth method type or am_ id (required if the identity has more than one)";
constexpr const char* kStagedHelp = "deliver active candidates only; never fall back to live";
constexpr const char* kNoWaitRetrievalHelp =
    "file the retrieval approval and exit 0 with its id instead of waiting";
constexpr const char* kApprovalRetrievalHelp =
    "resume a retrieval approval (rap_…) opened by an earlier run";
constexpr const char* kResumeWriteHelp = "resume this exact Write Approval";
// For commands whose stdout is not corv's to shape (run's child, git).
constexpr const char* kErrorsAsJSONHelp = "render corv's own errors as one JSON line on stderr";

}  // namespace

// Only a token and json: no timeout flag is registered here.
EnrollFlags defineEnrollFlags(FlagSet& fs) {
  EnrollFlags f{};
  f.token = fs.String("token", "",
                      "enrollment token from the web UI: the token, @<file> (mode 0600) or - (one "
                      "line on stdin)",
                      "enrollment-token");
  f.json = fs.Bool("json", false, kJSONFlagHelp);
  return f;
}

WhoamiFlags defineWhoamiFlags(FlagSet& fs) {
  WhoamiFlags f{};
  f.json = fs.Bool("json", false, kJSONFlagHelp);
  f.token = fs.String("token", "", kAgentTokenHelp, "token");
  // The agent commands all default --timeout to 0 and share kAgentTimeoutHelp.
  f.timeout = fs.Int("timeout", 0, kAgentTimeoutHelp, "s");
  return f;
}

FingerprintFlags defineFingerprintFlags(FlagSet& fs) {
  FingerprintFlags f{};
  f.json = fs.Bool("json", false, kJSONFlagHelp);
  return f;
}

// The help promises pinning only on an exact match; this function only registers the flag.
PinSigningKeyFlags definePinSigningKeyFlags(FlagSet& fs) {
  PinSigningKeyFlags f{};
  f.fingerprint = fs.String(
      "fingerprint", "",
      "the signing key fingerprint the human read in the web UI; pins only on an exact match",
      "expected");
  f.json = fs.Bool("json", false, kJSONFlagHelp);
  f.timeout = fs.Int("timeout", 0, kAgentTimeoutHelp, "s");
  return f;
}

ServerFlags defineServerFlags(FlagSet& fs) {
  ServerFlags f{};
  f.json = fs.Bool("json", false, kJSONFlagHelp);
  f.timeout = fs.Int("timeout", 0, kAgentTimeoutHelp, "s");
  return f;
}

// defineGrantsFlags and defineSecretListFlags return this same definition, so a flag added here
// appears in all three commands.
AgentQueryFlags defineDiscoverFlags(FlagSet& fs) {
  AgentQueryFlags f{};
  f.json = fs.Bool("json", false, kJSONFlagHelp);
  f.token = fs.String("token", "", kAgentTokenHelp, "token");
  f.timeout = fs.Int("timeout", 0, kAgentTimeoutHelp, "s");
  return f;
}

AgentQueryFlags defineGrantsFlags(FlagSet& fs) {
  return defineDiscoverFlags(fs);
}

// --note defaults to empty here; the "required" in its help text is not enforced by this function.
RequestGrantFlags defineRequestGrantFlags(FlagSet& fs) {
  RequestGrantFlags f{};
  f.identity = fs.String("identity", "", "narrow the request to one identity", "name");
  f.write = fs.Bool("write", false, "ask for write access (includes read)");
  f.note = fs.String("note", "",
                     "why the access is needed (required; shown to the approving human)", "why");
  f.wait =
      fs.String("wait", "", "poll until decided or this duration elapses (e.g. 90s, 10m)", "dur");
  f.json = fs.Bool("json", false, kJSONFlagHelp);
  f.token = fs.String("token", "", kAgentTokenHelp, "token");
  f.timeout = fs.Int("timeout", 0, kAgentTimeoutHelp, "s");
  return f;
}

// --ttl and --wait-style durations are registered as strings; they are turned into durations
// elsewhere.
GetFlags defineGetFlags(FlagSet& fs) {
  GetFlags f{};
  f.staged = fs.Bool("staged", false, kStagedHelp);
  f.identity = fs.String("identity", "", kIdentityHelp, "name");
  f.method = fs.String("method", "", kMethodHelp, "type");
  f.json = fs.Bool("json", false, kJSONFlagHelp);
  f.token = fs.String("token", "", kAgentTokenHelp, "token");
  f.timeout = fs.Int("timeout", 0, kAgentTimeoutHelp, "s");
  f.out = fs.String("out", "", "force file delivery to this path (0600, never overwrites)", "path");
  f.stdoutFlag = fs.Bool("stdout", false, "force printing to stdout for any type (not tracked)");
  f.ttl = fs.String("ttl", "",
                    "delivery TTL for file deliveries (default 15m; 0 = keep, still recorded)",
                    "duration");
  f.noWait = fs.Bool("no-wait", false, kNoWaitRetrievalHelp);
  f.approval = fs.String("approval", "", kApprovalRetrievalHelp, "rap");
  return f;
}

// --json renders only corv's own errors, because the child owns stdout. --min-validity defaults to
// 10 here, against 5 for totp. The --token help refuses "-" because stdin goes to the child.
RunFlags defineRunFlags(FlagSet& fs) {
  RunFlags f{};
  f.staged = fs.Bool("staged", false, kStagedHelp);
  f.identity = fs.String("identity", "", kIdentityHelp, "name");
  f.method = fs.String("method", "", kMethodHelp, "type");
  f.minValidity =
      fs.Int("min-validity", 10, "minimum seconds of totp code lifetime at start (0–30)", "s");
  f.json = fs.Bool("json", false, kErrorsAsJSONHelp);
  f.token = fs.String(
      "token", "",
      "agent token override (CI), never persisted: @<file> (mode 0600); - is refused, the child "
      "inherits stdin",
      "token");
  f.timeout = fs.Int("timeout", 0, kAgentTimeoutHelp, "s");
  f.approval = fs.String("approval", "", kApprovalRetrievalHelp, "rap");
  return f;
}

// Same --identity, --no-wait and --approval flags as get, with a lower --min-validity default of
// 5.
TotpFlags defineTotpFlags(FlagSet& fs) {
  TotpFlags f{};
  f.identity = fs.String("identity", "", kIdentityHelp, "name");
  f.minValidity =
      fs.Int("min-validity", 5, "minimum seconds of code lifetime to accept (0–30)", "s");
  f.json = fs.Bool("json", false, kJSONFlagHelp);
  f.token = fs.String("token", "", kAgentTokenHelp, "token");
  f.timeout = fs.Int("timeout", 0, kAgentTimeoutHelp, "s");
  f.noWait = fs.Bool("no-wait", false, kNoWaitRetrievalHelp);
  f.approval = fs.String("approval", "", kApprovalRetrievalHelp, "rap");
  return f;
}

// The --token help refuses "-" because stdin carries git's request, and --json renders errors
// only, as for run.
GitCredentialFlags defineGitCredentialFlags(FlagSet& fs) {
  GitCredentialFlags f{};
  f.json = fs.Bool("json", false, kErrorsAsJSONHelp);
  f.token = fs.String(
      "token", "",
      "agent token override (CI), never persisted: @<file> (mode 0600); - is refused, stdin "
      "carries git's request",
      "token");
  f.timeout = fs.Int("timeout", 0, kAgentTimeoutHelp, "s");
  return f;
}

// No token or timeout flags are registered here.
GitCredentialSetupFlags defineGitCredentialSetupFlags(FlagSet& fs) {
  GitCredentialSetupFlags f{};
  f.host = fs.String("host", "", "register the helper for this https host only", "host");
  f.global = fs.Bool("global", false, "write the user's git configuration, not the repository's");
  f.json = fs.Bool("json", false, kErrorsAsJSONHelp);
  return f;
}

// Registered on the caller's FlagSet, so the names generate, length and charset must not clash
// with that command's own flags. --length defaults to 32.
GenerationFlags addGenerationFlags(FlagSet& fs) {
  GenerationFlags f{};
  f.generate = fs.Bool("generate", false, "generate a password or key locally; no stdin value");
  f.length = fs.Int("length", 32, "generated password length (1–65536)", "n");
  f.charset =
      fs.String("charset", "", "generated password alphabet: alnum or ascii", "alnum|ascii");
  return f;
}

// The write commands use kWriteTimeoutHelp rather than kAgentTimeoutHelp for --timeout.
SecretSetFlags defineSecretSetFlags(FlagSet& fs) {
  SecretSetFlags f{};
  f.noWait = fs.Bool("no-wait", false, "return pending Write Approval without fetching Coverage");
  f.approval = fs.String("approval", "", kResumeWriteHelp, "wap");
  f.approvalRequired = fs.Bool("approval-required", false, "require owner approval for dispensing");
  f.type = fs.String("type", "", "Secret type", "type");
  f.passphrase =
      fs.String("passphrase", "", "none or generate (never a literal value)", "none|generate");
  f.passphraseFile =
      fs.String("passphrase-file", "", "private file containing the exact passphrase", "file");
  f.generation = addGenerationFlags(fs);
  f.json = fs.Bool("json", false, "print minted ids as JSON");
  f.token = fs.String("token", "", kAgentTokenHelp, "token");
  f.timeout = fs.Int("timeout", 0, kWriteTimeoutHelp, "s");
  return f;
}

// Only json, token and timeout flags are registered here.
SecretFlagFlags defineSecretFlagFlags(FlagSet& fs) {
  SecretFlagFlags f{};
  f.json = fs.Bool("json", false, "print the flagged Secret id as JSON");
  f.token = fs.String("token", "", kAgentTokenHelp, "token");
  f.timeout = fs.Int("timeout", 0, kWriteTimeoutHelp, "s");
  return f;
}

AgentQueryFlags defineSecretListFlags(FlagSet& fs) {
  return defineDiscoverFlags(fs);
}

// Same generation and passphrase flags as secret set, registered in a different order.
SecretRotationFlags defineSecretRotationFlags(FlagSet& fs) {
  SecretRotationFlags f{};
  f.noWait = fs.Bool("no-wait", false, "return pending Write Approval");
  f.approval = fs.String("approval", "", kResumeWriteHelp, "wap");
  f.type = fs.String("type", "", "Secret type the candidate must have (totp required for a seed)",
                     "type");
  f.generation = addGenerationFlags(fs);
  f.json = fs.Bool("json", false, "print ids and version as JSON");
  f.passphrase =
      fs.String("passphrase", "", "none or generate (never a literal value)", "none|generate");
  f.passphraseFile =
      fs.String("passphrase-file", "", "private file containing the exact passphrase", "file");
  f.token = fs.String("token", "", kAgentTokenHelp, "token");
  f.timeout = fs.Int("timeout", 0, kWriteTimeoutHelp, "s");
  return f;
}

// Shared by every delete kind; deleteKind chooses which kind the command acts on.
DeleteFlags defineDeleteFlags(FlagSet& fs) {
  DeleteFlags f{};
  f.noWait = fs.Bool("no-wait", false, "return pending Write Approval");
  f.approval = fs.String("approval", "", kResumeWriteHelp, "wap");
  f.json = fs.Bool("json", false, "print the deletion as JSON");
  f.token = fs.String("token", "", kAgentTokenHelp, "token");
  f.timeout = fs.Int("timeout", 0, kWriteTimeoutHelp, "s");
  return f;
}

// --matcher is a StringList, so it may be repeated. --env-name takes the name run later injects
// under, and refusedEnvNameFlag gives the usage error for a name run would refuse.
TargetCreateFlags defineTargetCreateFlags(FlagSet& fs) {
  TargetCreateFlags f{};
  f.name = fs.String("name", "", "Target name", "target-name");
  f.identity = fs.String("identity", "", "Identity name", "identity-name");
  f.type = fs.String("type", "", "Auth Method type", "method-type");
  f.envName = fs.String("env-name", "", "environment variable base name", "name");
  f.matchers = fs.StringList("matcher", "host, host:port or *.wildcard (repeatable)", "host");
  f.totpFile =
      fs.String("totp-file", "", "private file containing the Target-issued TOTP seed", "file");
  f.passphrase =
      fs.String("passphrase", "", "none or generate, never a literal value", "none|generate");
  f.passphraseFile = fs.String("passphrase-file", "", "private passphrase file", "file");
  f.generation = addGenerationFlags(fs);
  f.approvalRequired =
      fs.Bool("approval-required", false, "require approval for dispensing material");
  f.noWait = fs.Bool("no-wait", false, "return the pending approval without waiting");
  f.approval = fs.String("approval", "", kResumeWriteHelp, "wap");
  f.json = fs.Bool("json", false, "print identifiers as JSON");
  f.token = fs.String("token", "", kAgentTokenHelp, "token");
  f.timeout = fs.Int("timeout", 0, kWriteTimeoutHelp, "s");
  return f;
}

// --env-name and --clear-env-name are both registered, and nothing here stops both from being
// given.
GraphFlags defineGraphFlags(FlagSet& fs) {
  GraphFlags f{};
  f.name = fs.String("name", "", "Identity name", "name");
  f.type = fs.String("type", "", "Auth Method type", "method-type");
  f.envName = fs.String("env-name", "", "environment variable base name", "name");
  f.clearEnvName = fs.Bool("clear-env-name", false, "clear the environment variable base name");
  f.totpFile =
      fs.String("totp-file", "", "private file containing the Target-issued TOTP seed", "file");
  f.passphrase =
      fs.String("passphrase", "", "none or generate, never a literal value", "none|generate");
  f.passphraseFile = fs.String("passphrase-file", "", "private passphrase file", "file");
  f.generation = addGenerationFlags(fs);
  f.approvalRequired =
      fs.Bool("approval-required", false, "require approval for dispensing material");
  f.noWait = fs.Bool("no-wait", false, "return pending approval without Coverage");
  f.approval = fs.String("approval", "", kResumeWriteHelp, "wap");
  f.json = fs.Bool("json", false, "print identifiers as JSON");
  f.token = fs.String("token", "", kAgentTokenHelp, "token");
  f.timeout = fs.Int("timeout", 0, kWriteTimeoutHelp, "s");
  return f;
}

// Linear search over four static rows, matched exactly and case-sensitively on word alone; the
// other three fields are not compared. The returned pointer is into a static array and stays valid
// for the program's lifetime. An unknown word returns nullptr.
const DeleteKind* deleteKind(std::string_view word) {
  static constexpr DeleteKind kKinds[] = {
      {"secret", "sec", "secret_delete", "secret_id"},
      {"auth-method", "am", "auth_method_delete", "auth_method_id"},
      {"identity", "idn", "identity_delete", "identity_id"},
      {"target", "tgt", "target_delete", "target_id"},
  };
  for (const auto& k : kKinds) {
    if (k.word == word) return &k;
  }
  return nullptr;
}

}  // namespace corv::cli
