// corv target create: a new Target with its Matchers, one Identity, one Auth
// Method and its complete initial Secrets, and a Grant for this Agent on
// exactly that, made in one act under the Agent's Create capability. Every id
// comes from a plan signed on this machine; a supervised capability has the
// owner approve that plan first. Only identifiers and public key material
// are printed.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/text.h"
#include "base/utf8.h"
#include "cli/agent/agent_client.h"
#include "cli/agent/session.h"
#include "cli/agent/signing_pin.h"
#include "cli/commands/commands.h"
#include "cli/run/run_env.h"
#include "cli/shell/command.h"
#include "cli/shell/command_flags.h"
#include "cli/shell/config.h"
#include "cli/write/approve.h"
#include "cli/write/create_approval.h"
#include "cli/write/create_plan.h"
#include "cli/write/creation_state.h"
#include "cli/write/footing.h"
#include "cli/write/graph.h"
#include "cli/write/seal.h"
#include "cli/write/seal_creation.h"
#include "cli/write/secret_input.h"
#include "client/errors.h"
#include "e2ee/transcript.h"
#include "names/normalize.h"

namespace corv::cli {

namespace {

constexpr const char* kPositional = "target create takes no positional arguments";
constexpr const char* kBadNames =
    "--name and --identity require normalized nonblank names of at most 200 characters";
constexpr const char* kCreateNoSigningPin = "Target creation requires a pinned Tenant signing key";
constexpr const char* kCreationOff = "Target creation is off for this Agent";
constexpr const char* kCreationOffHint =
    "Ask your human to enable Target creation for this Agent in the browser (Agents → this "
    "Agent → Target creation).";
constexpr const char* kCapabilityMalformed = "The served Create capability is malformed";
constexpr const char* kCapabilityMalformedHint =
    "Ask your human to turn Target creation off and on again; nothing was written.";
constexpr const char* kCapabilityUnverified =
    "The Create capability does not verify under this machine's pinned Tenant signing key";
constexpr const char* kCapabilityUnverifiedHint =
    "Compare corv pin-signing-key with the owner's unlocked browser; nothing was written.";
constexpr const char* kSwitchedToFreeHint =
    "Run the same corv target create again without --approval; a free capability needs no "
    "approval.";
constexpr const char* kPlanUnavailableHint =
    "Run corv target create again without --approval; it plans afresh and asks for a new "
    "approval.";
constexpr const char* kCreateProofHint =
    "Nothing was sent. If this persists, ask your human to turn Target creation off and on again.";
constexpr const char* kMalformedAck =
    "malformed creation acknowledgement; outcome is uncertain, do not retry automatically";

// The five types target create accepts; a lone totp or passphrase type is refused, because
// password+totp brings its seed through --totp-file.
bool creatableType(std::string_view type) {
  return type == "password" || type == "password+totp" || type == "api-key" || type == "ssh-key" ||
         type == "pgp-key";
}

// Milliseconds since the epoch from the app's clock, passed to the capability check as the current
// time.
std::int64_t nowMillis(const App& app) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(app.now().time_since_epoch())
      .count();
}

// The capability and its delegated seed as this machine verified them.
struct OpenedCapability {
  ActiveCapability capability;
  base::SecretBytes seed;
};

// Fetches the Agent's Create capability and opens its seed under the pinned
// Tenant signing key, following the pin forward to the capability's key
// version first. A failure is reported.
ExitOr<OpenedCapability> openCreateCapability(App& app, bool json, client::Client& c,
                                              AgentIdentity& id) {
  const Output o(app, json);
  auto served = c.OwnCreateCapability(api::Context{});
  if (!served) {
    const auto* api = base::as<client::APIError>(served.error());
    // Only a not-found problem counts as creation being off and maps to kNoGrant; any other fetch
    // failure goes through o.fail.
    if (api != nullptr && api->problem().code == api::problem_code::kNotFound) {
      o.diagnose("no_create_capability", kCreationOff, kCreationOffHint);
      return reported(exit_code::kNoGrant);
    }
    return reported(o.fail(served.error()));
  }
  // Both base64 fields must decode and the certificate must parse; a failure at any of these three
  // steps gives the same malformed-capability error with kDecrypt, before the pin is touched.
  auto certificate = base::base64Decode(served->certificate);
  auto seedWrap = base::base64Decode(served->seedWrap);
  std::optional<e2ee::CreateCapability> parsed;
  if (certificate && seedWrap) {
    if (auto p = e2ee::ParseCreateCapability(*certificate)) parsed = std::move(*p);
  }
  if (!parsed) {
    o.diagnose("capability_invalid", kCapabilityMalformed, kCapabilityMalformedHint);
    return reported(exit_code::kDecrypt);
  }
  // Moves the pin forward to the capability's tenant key version, fetching published signing keys
  // through the lambda. This has to come before opening the seed, which uses the pin's public key
  // and version.
  if (auto followed = followSigningLinksTo(app, id, parsed->TenantKeyVersion,
                                           [&c] { return c.SigningKeys(api::Context{}); });
      !followed) {
    return reported(o.fail(followed.error()));
  }
  // The pin was checked before anything was fetched and following it never
  // removes it.
  const tokenstore::SigningPin& pin = *id.pin;
  // Opened with this Agent's key against the pinned key and version, together with the tenant,
  // capability and agent ids and the current time; any rejection is reported as an unverified
  // capability with kDecrypt.
  auto seed = e2ee::OpenCreateCapabilitySeed(
      id.key.span(), pin.PublicKey, *certificate, *seedWrap, id.tenantID,
      static_cast<std::uint32_t>(pin.KeyVersion), served->capabilityId, id.agentID, nowMillis(app));
  if (!seed) {
    o.diagnose("capability_invalid", kCapabilityUnverified, kCapabilityUnverifiedHint);
    return reported(exit_code::kDecrypt);
  }
  // The raw certificate bytes are kept next to their parsed form because the seal sends them
  // later.
  return OpenedCapability{ActiveCapability{std::move(*parsed), std::move(*certificate)},
                          std::move(*seed)};
}

// The output key of a planned Secret: "api-key" → "api_key_secret_id".
std::string secretKey(std::string_view type) {
  std::string key(type);
  std::replace(key.begin(), key.end(), '-', '_');
  return key + "_secret_id";
}

// Prints the identifiers (and a generated key's public half): one JSON
// object with the keys ascending, or "key<TAB>value" lines in a fixed order.
int targetOutput(App& app, bool json, std::map<std::string, std::string> ids,
                 const std::optional<GeneratedPublic>& generated) {
  const Output o(app, json);
  // ids is taken by value, so adding the public key and fingerprint does not touch the caller's
  // map.
  if (generated) {
    ids["public_key"] = generated->publicKey;
    if (!generated->fingerprint.empty()) ids["fingerprint"] = generated->fingerprint;
  }
  if (json) {
    base::JSON obj = base::JSON::object();
    for (const auto& [k, v] : ids) obj[k] = v;  // the map keeps the keys ascending
    return o.emitJSON(obj);
  }
  // Text output follows this fixed order, not the map's alphabetical one; keys absent from ids are
  // skipped, and a key missing from this list is never printed as text.
  static constexpr const char* kOrder[] = {"target_id",          "grant_id",
                                           "identity_id",        "auth_method_id",
                                           "password_secret_id", "api_key_secret_id",
                                           "totp_secret_id",     "ssh_key_secret_id",
                                           "pgp_key_secret_id",  "passphrase_secret_id",
                                           "public_key",         "fingerprint"};
  std::string text;
  for (const char* key : kOrder) {
    if (auto it = ids.find(key); it != ids.end()) text += fmt::format("{}\t{}\n", key, it->second);
  }
  o.out(text);
  return exit_code::kOK;
}

}  // namespace

// Runs the whole creation: local checks, secret input, write footing, capability, plan (stored or
// new), approval when supervised, seal, send, acknowledgement check, and output. A stored plan is
// forgotten only after a matching acknowledgement, or when the capability turned free.
int cmdTargetCreate(App& app, const Command&, Args args) {
  FlagSet fs("target create");
  const TargetCreateFlags f = defineTargetCreateFlags(fs);
  auto p = parseCommandFlags(app, fs, targetUsage(fs), args);
  if (!p.ok) return p.code;
  const bool json = *f.json;
  const Output o(app, json);
  const std::string& approvalFlag = *f.approval;

  // Everything that needs neither stdin nor the network, in its order.
  if (!p.args.empty()) return o.usage(kPositional);
  if (const auto bad = badTimeoutOrApproval(*f.timeout, approvalFlag); !bad.empty()) {
    return o.usage(bad);
  }
  // A token of "-" is refused, because stdin is reserved for the Secret value read below.
  if (base::trimSpace(*f.token) == "-") return o.usage(kStdinTokenRefusal);
  CreateRequest request;
  // Names are normalized before they are validated, so the checks and the plan both see the
  // normalized form.
  request.name = names::Normalize(*f.name);
  request.identity = names::Normalize(*f.identity);
  request.envName = names::Normalize(*f.envName);
  if (!validGraphName(request.name) || !validGraphName(request.identity)) {
    return o.usage(kBadNames);
  }
  if (!request.envName.empty()) {
    if (auto refused = refusedEnvNameFlag(request.envName); !refused.empty()) {
      return o.usage(refused);
    }
  }
  request.type = *f.type;
  if (!creatableType(request.type)) return o.usage(kBadMethodType);
  auto matchers = requestMatchers(*f.matchers);
  if (!matchers) return o.usage(matchers.error().message());
  request.matchers = std::move(*matchers);
  request.approvalRequired = *f.approvalRequired;

  const bool withTotp = request.type == "password+totp";
  // Exactly one pairing passes: password+totp with --totp-file, or another type without it. Type
  // password with --totp-file ./seed fails here, and so does password+totp without a file.
  if (withTotp == f.totpFile->empty()) return o.usage(kTotpFileRule);
  // From here on the seed, the value, its phrase, the Agent key and the
  // capability seed wipe themselves on every way out.
  base::SecretBytes totpSeed;
  if (withTotp) {
    auto read = readPrivateInputFile(*f.totpFile);
    if (!read) return o.usage(kBadTotpFile);
    totpSeed = std::move(*read);
  }
  // For password+totp the prepared input is the password; the TOTP seed is carried separately in
  // totpSeed.
  auto input = prepareSecretInput(app, withTotp ? "password" : request.type, *f.passphrase,
                                  *f.passphraseFile, generationOptions(f.generation, fs));
  if (!input) return reportSecretInputError(o, input.error());

  // The first network step; kCreateNoSigningPin is the message used when no signing key is pinned.
  auto footing = openWriteFooting(app, o, *f.token, *f.timeout, kCreateNoSigningPin);
  if (!footing) return footing.error().code();
  AgentIdentity& id = footing->identity;
  client::Client& client = *footing->client;

  auto opened = openCreateCapability(app, json, client, id);
  if (!opened) return opened.error().code();
  ActiveCapability capability = std::move(opened->capability);
  base::SecretBytes seed = std::move(opened->seed);
  // Plans are stored per approval id under this machine's config directory, so an approval can
  // only be resumed here.
  const CreationState creations(id.configDir);
  const bool supervised = capability.parsed.Mode == e2ee::kModeSupervised;

  // A --approval that arrives after the capability switched to free: its stored plan is forgotten
  // and the run ends with kRefused, having written nothing.
  if (!supervised && !approvalFlag.empty()) {
    creations.forget(approvalFlag);
    o.diagnoseWithFields(
        "approval_ended",
        fmt::format("Write Approval {} ended: your human switched Target creation to free, so "
                    "that decision no longer applies and nothing was written",
                    approvalFlag),
        kSwitchedToFreeHint, {{"approval_id", approvalFlag}});
    return exit_code::kRefused;
  }

  e2ee::Bytes plan;
  // Resuming reuses the stored plan, so the ids approved earlier are the ones created; the request
  // and input must match that plan.
  if (!approvalFlag.empty()) {
    auto stored = creations.load(approvalFlag);
    if (!stored) {
      o.diagnose("plan_unavailable",
                 "This machine holds no plan for Write Approval " + approvalFlag,
                 kPlanUnavailableHint);
      return exit_code::kError;
    }
    if (!planMatchesRequest(*stored, *input, request)) {
      // A freshly generated PGP key can never match, because the plan binds its expiry; every
      // other mismatch gets the general message.
      if (request.type == "pgp-key" && *f.generation.generate) {
        return o.usage(fmt::format(
            "Write Approval {} approved a PGP key whose expiry is bound in the plan; a freshly "
            "generated key cannot match it. Pipe that same key on stdin, or run again without "
            "--approval to plan and approve the new key",
            approvalFlag));
      }
      return o.usage(fmt::format(
          "Write Approval {} was asked for a different creation; repeat the same --name, "
          "--matcher, --identity, --type and options",
          approvalFlag));
    }
    plan = std::move(*stored);
  } else {
    auto built = buildCreatePlan(capability, *input, id.tenantID, request);
    if (!built) return o.usage(built.error().message());
    plan = std::move(*built);
  }

  std::string approvalID;
  if (supervised) {
    // Lets approveCreation reopen the capability and rebuild the plan from the same input; the old
    // seed is cleared first, and the result is kOK or the failure's exit code.
    const Replan replan = [&](e2ee::Bytes& newPlan, ActiveCapability& newCapability,
                              base::SecretBytes& newSeed) {
      newSeed.clear();
      auto reopened = openCreateCapability(app, json, client, id);
      if (!reopened) return reopened.error().code();
      auto rebuilt = buildCreatePlan(reopened->capability, *input, id.tenantID, request);
      if (!rebuilt) return o.usage(rebuilt.error().message());
      newCapability = std::move(reopened->capability);
      newSeed = std::move(reopened->seed);
      newPlan = std::move(*rebuilt);
      return exit_code::kOK;
    };
    // When approveCreation does not proceed, its own exit code ends the command and nothing is
    // sealed or sent.
    const CreationApproval approved = approveCreation(
        app, json, client, creations, plan, capability, seed, approvalFlag, *f.noWait, replan);
    if (!approved.proceed) return approved.exitCode;
    approvalID = approved.approvalId;
  }

  // The seal points into capability, seed, input and totpSeed without owning them, so all of these
  // must stay alive until sealCreation returns.
  CreationSeal s;
  s.certificate = capability.certificate;
  s.capability = &capability.parsed;
  s.capabilitySeed = seed.span();
  s.plan = plan;
  s.input = &*input;
  s.totpSeed = totpSeed.span();
  s.approvalID = approvalID;
  auto sealed = sealCreation(s, writeIdentityOf(id, "", 1));
  // The capability seed is wiped right after sealing, whether sealing succeeded or not.
  seed.clear();
  if (!sealed) {
    o.diagnose("creation_proof_invalid", sealed.error().message(), kCreateProofHint);
    return exit_code::kDecrypt;
  }

  std::vector<api::TargetCreationSecret> secrets = targetCreationSecrets(*sealed);
  const api::TargetCreationProof& proof = sealed->proof;
  auto created = client.CreateTarget(api::Context{}, proof.certificate, proof.plan, proof.execution,
                                     proof.assignment, proof.targetSeedWrap, secrets, approvalID);
  // A TOTP seed travels in clear in the body; it goes as soon as it is sent.
  for (auto& secret : secrets) {
    if (secret.value) base::wipe(secret.value->data(), secret.value->size());
  }
  // A failed request goes to failWriteMutation with the uncertain-outcome message; this code never
  // resends it.
  if (!created) return failWriteMutation(app, json, created.error(), kMalformedAck);
  // An acknowledgement that does not match the sealed plan ends with kError, and the stored plan
  // is kept for inspection.
  if (!targetCreateAck(&*created, sealed->plan)) {
    o.diagnose("error", kMalformedAck, "");
    return exit_code::kError;
  }
  if (!approvalID.empty()) creations.forget(approvalID);

  // The printed ids come from the sealed plan, which the acknowledgement was just checked against,
  // not from the server's reply.
  const e2ee::CreatePlan& made = sealed->plan;
  std::map<std::string, std::string> ids = {{"target_id", made.TargetID},
                                            {"grant_id", made.GrantID},
                                            {"identity_id", made.IdentityID},
                                            {"auth_method_id", made.AuthMethodID}};
  for (const auto& secret : made.Secrets) ids[secretKey(secret.Type)] = secret.SecretID;
  return targetOutput(app, json, std::move(ids), sealed->generatedPublic);
}

}  // namespace corv::cli
