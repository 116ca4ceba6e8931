// corv identity create|update and corv auth-method create|update: the writes
// that change the object graph below a Target. A create mints every new id
// here, seals each initial Secret on this machine and sends the whole Method
// in one request; an update carries the name or env name it was decided
// against, so a change made meanwhile makes the service refuse it. Each act
// goes through a Write Approval and prints identifiers only.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/record.h"
#include "base/text.h"
#include "cli/agent/agent_client.h"
#include "cli/agent/session.h"
#include "cli/commands/commands.h"
#include "cli/run/run_env.h"
#include "cli/shell/command_flags.h"
#include "cli/shell/config.h"
#include "cli/shell/next_steps.h"
#include "cli/write/approve.h"
#include "cli/write/footing.h"
#include "cli/write/graph.h"
#include "cli/write/plan.h"
#include "cli/write/seal.h"
#include "cli/write/secret_input.h"
#include "e2ee/creation.h"
#include "e2ee/transcript.h"
#include "names/normalize.h"

namespace corv::cli {

namespace {

constexpr const char* kBadName =
    "--name requires a normalized nonblank Identity name of at most 200 characters";
constexpr const char* kInvisibleName =
    "--name holds characters that a Target creation refuses (check for invisible characters)";
constexpr const char* kNameOnlyIdentities = "--name applies only to Identities";
constexpr const char* kEnvExclusive = "--env-name and --clear-env-name are mutually exclusive";
constexpr const char* kBadEnv = "invalid environment variable base name";
constexpr const char* kEnvOnlyMethods = "environment options apply to Auth Methods";
constexpr const char* kUpdateNeedsEnv = "update requires --env-name or --clear-env-name";
constexpr const char* kContextChanged =
    "prospective write context changed; nothing was encrypted or written";
constexpr const char* kGraphProofHint =
    "Ask the owner to confirm the Write Grant in an unlocked browser; nothing was written.";
constexpr const char* kUncertainAck =
    "malformed graph acknowledgement; outcome is uncertain, do not retry automatically";

// The flags an update refuses, in the order they are checked.
constexpr const char* kCreationOnly[] = {
    "type",     "totp-file", "passphrase", "passphrase-file",
    "generate", "length",    "charset",    "approval-required"};

// Which of the four acts an invocation is.
struct GraphAct {
  std::string_view kind;  // "identity" or "auth-method"
  std::string_view word;  // "create" or "update"

  bool identity() const { return kind == "identity"; }
  bool create() const { return word == "create"; }
  std::string name() const { return std::string(kind) + " " + std::string(word); }
  // The prefix of the positional id: the parent for a create, the object
  // itself for an update.
  std::string_view prefix() const {
    if (create()) return identity() ? "tgt" : "idn";
    return identity() ? "idn" : "am";
  }
  std::string act() const {
    std::string a(kind);
    for (char& c : a) {
      if (c == '-') c = '_';
    }
    return a + "_" + std::string(word);
  }
};

// What the checks that need neither stdin nor the network establish.
struct GraphArgs {
  std::string id;    // the positional id
  std::string name;  // normalised Identity name
  api::RawJSON env;  // empty: no env option
};

// Steps 3 to 7: the flags of the act, in order, once the id is known good.
std::string usageError(const GraphAct& act, const GraphFlags& f, const FlagSet& fs,
                       GraphArgs& out) {
  if (const auto bad = badTimeoutOrApproval(*f.timeout, *f.approval); !bad.empty()) {
    return std::string(bad);
  }
  if (base::trimSpace(*f.token) == "-") return kStdinTokenRefusal;
  if (act.identity()) {
    out.name = names::Normalize(*f.name);
    if (!validGraphName(out.name)) return kBadName;
    // A name that looks like another one in every listing is refused as a
    // Target creation refuses it.
    if (!e2ee::createName(out.name)) return kInvisibleName;
  } else if (fs.isSet("name")) {
    return kNameOnlyIdentities;
  }
  const bool envGiven = fs.isSet("env-name");
  if (envGiven && *f.clearEnvName) return kEnvExclusive;
  if (envGiven) {
    out.env = api::RawJSON::of(api::Json(names::Normalize(*f.envName)));
    if (!validGraphEnv(out.env)) return kBadEnv;
    if (auto refused = refusedEnvNameFlag(names::Normalize(*f.envName)); !refused.empty()) {
      return refused;
    }
  } else if (*f.clearEnvName) {
    out.env = api::RawJSON::of(api::Json(nullptr));
  }
  if (act.create()) {
    if (graphSecretTypes(*f.type).empty()) return kBadMethodType;
    return "";
  }
  for (const char* flag : kCreationOnly) {
    if (fs.isSet(flag)) return "--" + std::string(flag) + " applies only to creation";
  }
  if (act.identity() && (envGiven || fs.isSet("clear-env-name"))) return kEnvOnlyMethods;
  if (!act.identity() && out.env.empty()) return kUpdateNeedsEnv;
  return "";
}

// The material of a create: the value (and a key's phrase) from the input
// gate, and for "password+totp" the seed from its private file.
struct CreateMaterial {
  SecretInput input;
  std::optional<base::SecretBytes> seed;

  std::span<const std::uint8_t> plaintext(std::string_view type) const {
    if (type == kPassphraseType) {
      return input.phrase ? input.phrase->span() : std::span<const std::uint8_t>{};
    }
    if (type == kTotpType) return seed ? seed->span() : std::span<const std::uint8_t>{};
    return input.value.span();
  }
};

// The Method of a create with its Secrets, the ids minted here.
base::Result<api::WritePlannedMethod> plannedMethod(const std::string& type, const GraphArgs& a,
                                                    const SecretInput& input,
                                                    bool approvalRequired) {
  api::WritePlannedMethod m;
  auto id = mintGraphID("am");
  if (!id) return std::unexpected(id.error());
  m.authMethodId = std::move(*id);
  m.type = type;
  m.envName = a.env;
  api::RawJSON expiry;
  if (type == "pgp-key") {
    expiry = api::RawJSON::of(input.expiry ? api::Json(base::formatRFC3339Nano(*input.expiry))
                                           : api::Json(nullptr));
  }
  for (const std::string& secretType : graphSecretTypes(type)) {
    auto secretId = mintWriteSecretID();
    if (!secretId) return std::unexpected(secretId.error());
    api::WritePlannedSecret s;
    s.secretId = std::move(*secretId);
    s.type = secretType;
    s.version = 1;
    s.expiresAt = expiry;
    const bool phrase = secretType == kPassphraseType;
    if (!phrase) s.approvalRequired = approvalRequired;
    s.empty = phrase && (!input.phrase || input.phrase->empty());
    m.secrets.push_back(std::move(s));
  }
  sortGraphParts(m.secrets);
  return m;
}

// The sealed Secrets of a create. A TOTP seed goes in clear in its entry,
// so every entry's value is wiped when this goes away.
struct SealedSecrets {
  std::vector<api::GraphSecret> secrets;

  SealedSecrets() = default;
  SealedSecrets(const SealedSecrets&) = delete;
  SealedSecrets& operator=(const SealedSecrets&) = delete;
  ~SealedSecrets() { wipe(secrets); }

  static void wipe(std::vector<api::GraphSecret>& list) {
    for (auto& s : list) {
      if (s.value) base::wipe(s.value->data(), s.value->size());
    }
  }
};

std::string outputKey(std::string type) {
  for (char& c : type) {
    if (c == '-') c = '_';
  }
  return type + "_secret_id";
}

// Step 12: from the approved intent of a create on.
int createApproved(App& app, const Output& o, client::Client& c, AgentIdentity& id,
                   const WriteApprovalOutcome& approved, const CreateMaterial& material) {
  const api::WriteIntent& intent = approved.intent;
  const api::WritePlannedMethod& method = *intent.authMethod;
  auto coverage = c.GraphWriterCoverage(api::Context{}, approved.approvalId, intent);
  if (!coverage) return o.fail(coverage.error(), writeRefusalHint(coverage.error()));
  if (coverage->targetId != intent.targetId || coverage->identityId != intent.identityId ||
      coverage->authMethodId != intent.authMethodId || !coverage->secrets.empty()) {
    return plainError(o, kContextChanged);
  }
  if (auto followed = followWriterSigningLinks(app, id, *coverage, c); !followed) {
    return o.fail(followed.error());
  }

  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(app.now().time_since_epoch()).count();
  api::GraphMethod body;
  body.authMethodId = method.authMethodId;
  body.type = method.type;
  if (!method.envName.empty()) body.envName = method.envName;
  SealedSecrets sealed;
  // No reallocation: a moved short seed would leave a copy behind.
  sealed.secrets.reserve(method.secrets.size());
  for (const api::WritePlannedSecret& s : method.secrets) {
    WriteIdentity writer = writeIdentityOf(id, s.secretId, s.version);
    writer.freeWrite = approved.approvalId.empty();
    auto version = sealAgentSecretVersion(*coverage, method.authMethodId, s.type,
                                          material.plaintext(s.type), now, writer);
    if (!version) {
      if (base::is(version.error(), kSupervisedFreeWrite)) {
        return plainError(o, kInvalidFreeWritePreflight);
      }
      o.diagnose("write_proof_invalid", version.error().message(), kGraphProofHint);
      return exit_code::kDecrypt;
    }
    api::GraphSecret g = graphSecret(*version, s.version);
    if (!s.expiresAt.empty()) g.expiresAt = s.expiresAt;
    g.approvalRequired = s.approvalRequired;
    g.empty = s.empty;
    sealed.secrets.push_back(std::move(g));
  }

  bool acknowledged = false;
  if (intent.act == api::write_act::kIdentityCreate) {
    body.secrets = sealed.secrets;
    auto created = c.CreateGraphIdentity(api::Context{}, intent.targetId, intent.identityId,
                                         intent.identityName, body, approved.approvalId);
    SealedSecrets::wipe(body.secrets);
    if (!created) return failWriteMutation(app, o.json(), created.error(), kUncertainAck);
    acknowledged = created->id == intent.identityId && created->name == intent.identityName &&
                   created->authMethods.size() == 1 &&
                   graphMethodAck(created->authMethods[0], intent);
  } else {
    auto created =
        c.CreateGraphMethod(api::Context{}, intent.identityId, method.authMethodId, method.type,
                            method.envName, sealed.secrets, approved.approvalId);
    if (!created) return failWriteMutation(app, o.json(), created.error(), kUncertainAck);
    acknowledged = graphMethodAck(*created, intent);
  }
  if (!acknowledged) return plainError(o, kUncertainAck);

  std::map<std::string, std::string> ids{{"identity_id", intent.identityId},
                                         {"auth_method_id", intent.authMethodId}};
  for (const auto& s : method.secrets) ids[outputKey(s.type)] = s.secretId;
  return graphOutput(app, o.json(), std::move(ids), material.input.generatedPublic);
}

// Step 13: the one update the approved intent names.
int updateApproved(App& app, const Output& o, client::Client& c,
                   const WriteApprovalOutcome& approved) {
  const api::WriteIntent& intent = approved.intent;
  if (intent.act == api::write_act::kIdentityUpdate) {
    auto updated = c.UpdateGraphIdentity(api::Context{}, approved.approvalId, intent);
    if (!updated) return failWriteMutation(app, o.json(), updated.error(), kUncertainAck);
    if (updated->id != intent.identityId || updated->name != intent.name) {
      return plainError(o, kUncertainAck);
    }
    return graphOutput(app, o.json(), {{"identity_id", intent.identityId}}, std::nullopt);
  }
  auto updated = c.UpdateGraphMethod(api::Context{}, approved.approvalId, intent);
  if (!updated) return failWriteMutation(app, o.json(), updated.error(), kUncertainAck);
  if (updated->id != intent.authMethodId || updated->type != intent.authMethodType ||
      !graphEnvAck(updated->envName, intent.envName)) {
    return plainError(o, kUncertainAck);
  }
  return graphOutput(app, o.json(), {{"auth_method_id", intent.authMethodId}}, std::nullopt);
}

}  // namespace

int cmdVaultGraph(App& app, const Command& self, Args args) {
  const GraphAct act{self.path.word, self.path.sub};
  FlagSet fs(act.name());
  const GraphFlags f = defineGraphFlags(fs);
  auto p = parseCommandFlags(app, fs, graphUsage(fs), args);
  if (!p.ok) return p.code;
  const Output o(app, *f.json);
  if (p.args.size() != 1 || !e2ee::canonicalID(p.args[0], act.prefix())) {
    return o.usage(
        act.name() + " requires exactly one canonical " + std::string(act.prefix()) + " id",
        kWhereIDsComeFrom);
  }
  GraphArgs a;
  a.id = p.args[0];
  if (const std::string msg = usageError(act, f, fs, a); !msg.empty()) {
    return o.usage(msg);
  }

  api::WriteIntent plan;
  plan.act = act.act();
  // From here on the value, the phrase, the seed and the Agent key wipe
  // themselves on every way out.
  CreateMaterial material;
  if (act.create()) {
    const std::string& type = *f.type;
    const bool totp = type == "password+totp";
    const bool seedGiven = fs.isSet("totp-file") && !f.totpFile->empty();
    if (totp ? !seedGiven : fs.isSet("totp-file")) return o.usage(kTotpFileRule);
    if (totp) {
      auto seed = readPrivateInputFile(*f.totpFile);
      if (!seed) return o.usage(kBadTotpFile);
      material.seed = std::move(*seed);
    }
    auto input = prepareSecretInput(app, totp ? "password" : type, *f.passphrase, *f.passphraseFile,
                                    generationOptions(f.generation, fs));
    if (!input) return reportSecretInputError(o, input.error());
    material.input = std::move(*input);

    auto method = plannedMethod(type, a, material.input, *f.approvalRequired);
    if (!method) return o.fail(method.error());
    plan.authMethod = std::move(*method);
    if (act.identity()) {
      auto identityId = mintGraphID("idn");
      if (!identityId) return o.fail(identityId.error());
      plan.targetId = a.id;
      plan.identity = api::WritePlannedIdentity{std::move(*identityId), a.name};
    } else {
      plan.identityId = a.id;
    }
  } else if (act.identity()) {
    plan.identityId = a.id;
    plan.name = a.name;
  } else {
    plan.authMethodId = a.id;
    plan.envName = a.env;
  }

  auto footing = openWriteFooting(app, o, *f.token, *f.timeout, kAgentWritesNeedPin);
  if (!footing) return footing.error().code();
  AgentIdentity& id = footing->identity;
  client::Client& c = *footing->client;

  const WriteApprovalOutcome approved =
      approveWrite(app, o.json(), c, *f.approval, *f.noWait, plan, id.agentID);
  if (!approved.proceed) return approved.exitCode;
  if (act.create()) return createApproved(app, o, c, id, approved, material);
  return updateApproved(app, o, c, approved);
}

}  // namespace corv::cli
