/*
 * Runs a program with a target's secrets in its environment. cmdRun splits its arguments at the
 * first "--", checks the flags and the child command, opens an agent session, and retrieves and
 * opens the secrets into a RunPlan. deliverAndRun then checks every environment name before
 * writing anything. It turns each secret into an entry: password, totp and api-key values go in
 * directly, a pgp-key becomes a GnuPG home plus fingerprint, and anything else becomes a key file
 * whose path is the value. It runs the child with secret values masked and withdraws every
 * delivered file afterwards. A delivery that fails part way withdraws the files already written.
 */
#include "cli/commands/run_command.h"

#include <algorithm>

#include "base/text.h"
#include "cli/agent/retrieve.h"
#include "cli/agent/session.h"
#include "cli/commands/commands.h"
#include "cli/run/reaper.h"
#include "cli/shell/command_flags.h"
#include "cli/shell/config.h"

namespace corv::cli {

namespace {

constexpr const char* kNoEnvNameHint =
    "give the Auth Method an env name in the web UI, or use corv get";
constexpr const char* kRefusedHint =
    "ask the human to rename the Auth Method's env name in the web UI (or use corv get) — and to "
    "check the Audit Trail if nobody chose that name";

// These types are injected as the variable's value itself, not as a file path.
bool isValueType(const std::string& t) {
  return t == "password" || t == "totp" || t == "api-key";
}

std::string lowerTrim(std::string_view s) {
  return base::asciiLower(base::trimSpace(s));
}

// Builds "NAME=value" inside a SecretString, appending the value as raw bytes.
base::SecretString entry(std::string_view name, std::string_view value) {
  base::SecretString e(name);
  e.push_back('=');
  e.append(std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
  return e;
}

// Removes every delivery of this run; what cannot be removed stays tracked.
void withdrawAll(const Output& o, const std::vector<delivery::Delivery>& deliveries) {
  // Failures are only warned about, and the loop goes on, so one stuck file does not keep the
  // others in place.
  for (const auto& d : deliveries) {
    if (auto st = delivery::Withdraw(d.FilePath, d.MetaPath, d.CreatedAt); !st) {
      o.err("warning: run: removing the key file " + d.FilePath + ": " + st.error().message() +
            " — it stays tracked: corv clean removes it, and its TTL is the backstop\n");
    }
  }
}

}  // namespace

// The plan is taken by value so the opened secret values can be cleared here once injected. timing
// is handed on to runChild unchanged.
int deliverAndRun(App& app, const Output& o, RunPlan plan, const ChildTiming& timing) {
  const api::Retrieval& r = plan.retrieval;
  // Falls back to the argument as typed when the retrieval carries no target name; this name also
  // forms the delivery file names.
  const std::string targetName = r.target.name.empty() ? plan.targetArg : r.target.name;
  const std::string shownTarget = o.untrusted(targetName);  // for messages only
  const std::string identityName = r.identity.name.empty() ? "default" : r.identity.name;

  // A pgp-key secret can appear even when --method was not pgp-key, so the GnuPG tools are looked
  // up here if cmdRun did not already find them.
  if (plan.opened.contains("pgp-key") && !plan.gpg) {
    auto tools = findGPG(app);
    if (!tools) return o.usage(tools.error().message());
    plan.gpg = *tools;
  }

  // Every name is checked before anything is written.
  std::map<std::string, std::string> names;
  // First pass, done before anything is written: every secret type must map to a name, the name
  // must pass refusedEnvName, and no two types may share a name.
  for (const auto& [type, _] : plan.opened) {
    const std::string name = envNameOf(r, type);
    if (name.empty()) {
      o.diagnose("usage",
                 "run: the " + base::quote(r.authMethod.type) + " Auth Method of " + shownTarget +
                     " has no env name, so its secrets have no variable to go in — nothing was "
                     "delivered",
                 kNoEnvNameHint);
      return exit_code::kUsage;
    }
    if (const std::string why = refusedEnvName(name); !why.empty()) {
      o.diagnose("env_name_refused",
                 "run: the " + o.untrusted(type) + " secret of the " +
                     base::quote(r.authMethod.type) + " Auth Method of " + shownTarget +
                     " would go in " + base::quote(name) + ", which corv run refuses — " + why +
                     "; nothing was delivered",
                 kRefusedHint);
      return exit_code::kUsage;
    }
    // One variable holds one value: whichever Secret went in last would
    // silently replace the other (a computed code in place of a password).
    for (const auto& [other, taken] : names) {
      // For example, a password and a totp both mapped to GH_TOKEN stop the run here.
      if (taken != name) continue;
      o.diagnose("env_name_refused",
                 "run: the " + o.untrusted(other) + " and " + o.untrusted(type) +
                     " secrets of the " + base::quote(r.authMethod.type) + " Auth Method of " +
                     shownTarget + " would both go in " + base::quote(name) +
                     ", which corv run refuses; nothing was delivered",
                 kRefusedHint);
      return exit_code::kUsage;
    }
    names[type] = name;
  }

  // The expiry is rounded down to a whole second, and the same value is used for every file of
  // this run.
  const base::Time expiry = std::chrono::floor<std::chrono::seconds>(app.now() + kDeliveryLifetime);

  // The mask list holds both session tokens, every form maskForms derives from each secret value,
  // and each secret's extra masks; runChild receives all of them.
  std::vector<base::SecretBytes> masks;
  for (const auto& t : plan.tokens) masks.push_back(t);
  for (const auto& [type, s] : plan.opened) {
    for (auto& m : maskForms(s.value.view())) masks.push_back(std::move(m));
    for (const auto& m : s.maskExtras) masks.push_back(m);
  }

  std::vector<base::SecretString> injected;
  std::vector<delivery::Delivery> deliveries;
  for (const auto& [type, s] : plan.opened) {
    const std::string& name = names[type];
    if (isValueType(type)) {
      injected.push_back(entry(name, s.value.view()));
    } else if (type == "pgp-key") {
      PreparedPGP p =
          preparePGP(app, plan.deliveriesDir, s.value, *plan.gpg, expiry, s.pgpFingerprint);
      // The home is recorded before the error check, so a partly prepared home is withdrawn along
      // with earlier files.
      if (p.home) deliveries.push_back(*p.home);
      if (p.error) {
        withdrawAll(o, deliveries);
        o.diagnose("delivery_failed", p.error->message(), "");
        return exit_code::kError;
      }
      // The child gets GNUPGHOME pointing at the prepared home, and the Auth Method's variable
      // holds the key's fingerprint rather than the key.
      injected.push_back(entry("GNUPGHOME", p.home->FilePath));
      injected.push_back(entry(name, p.fingerprint));
    } else {
      // The file is named target-identity-type, for example "github-default-ssh-key" when no
      // identity name was returned.
      auto d = delivery::Deliver(plan.deliveriesDir, targetName + "-" + identityName + "-" + type,
                                 s.value.span(), expiry);
      if (!d) {
        withdrawAll(o, deliveries);
        o.diagnose("delivery_failed",
                   "run: writing the " + o.untrusted(type) + " delivery: " + d.error().message(),
                   "");
        return exit_code::kError;
      }
      deliveries.push_back(*d);
      injected.push_back(entry(name, d->FilePath));
    }
  }
  // The plaintext in the plan is cleared once every entry is built; the entries and delivered
  // files hold what the child needs.
  for (auto& [type, s] : plan.opened) s.value.clear();

  // The reaper is needed only when files were written, and failing to start it only produces a
  // warning.
  if (!deliveries.empty()) {
    if (auto st = armReaper(app, plan.deliveriesDir); !st) {
      o.err("warning: could not start the delivery reaper: " + st.error().message() +
            " — any later corv run (or corv clean) still removes the key file\n");
    }
  }
  auto code = runChild(app, plan.program, plan.argv, injected, masks, deliveries, timing);
  // A child that never started is corv's own failure, reported as one.
  const int exit = code ? *code : o.fail(code.error());
  // Runs in both cases, after the child has finished.
  withdrawAll(o, deliveries);
  return exit;
}

int cmdRun(App& app, const Command&, Args args) {
  // The child's command line starts after the first "--" and is never parsed.
  const auto dash = std::ranges::find(args, std::string_view("--"));
  const Args own = args.first(static_cast<std::size_t>(dash - args.begin()));
  const Args child = dash == args.end() ? Args() : args.subspan(own.size() + 1);

  FlagSet fs("run");
  const RunFlags f = defineRunFlags(fs);
  auto p = parseCommandFlags(app, fs, runUsage(fs), own);
  if (!p.ok) return p.code;
  const Output o(app, *f.json);

  if (p.args.size() != 1 || base::trimSpace(p.args[0]).empty()) {
    return o.usage("run: exactly one non-empty <target> argument required before the --");
  }
  if (child.empty()) {
    return o.usage("run: no command — write it after --, e.g. corv run github -- gh repo list");
  }
  // The accepted range is 0 to 30 inclusive.
  if (*f.minValidity < 0 || *f.minValidity > 30) {
    return o.usage("run: --min-validity must be between 0 and 30 seconds");
  }
  if (*f.timeout < 0) return o.usage("run: --timeout must be a positive number of seconds");
  // Reading the token from stdin is refused because the child inherits stdin.
  if (base::trimSpace(*f.token) == "-") {
    return o.usage(
        "run: --token - is refused — the child inherits stdin; use --token @<file> (mode 0600) "
        "or CORVANE_TOKEN");
  }
  // The program is resolved against PATH before any network call, so a typo costs no retrieval.
  auto program = lookPath(child[0], app.getenv("PATH"));
  if (!program) {
    return o.usage("run: command " + base::quote(child[0]) +
                   " not found: " + program.error().message());
  }
  std::optional<GPGTools> gpg;
  // Finding the GnuPG tools early, for an explicit pgp-key method, lets a missing gpg fail before
  // a session is opened.
  if (lowerTrim(*f.method) == "pgp-key") {
    auto tools = findGPG(app);
    if (!tools) return o.usage(tools.error().message());
    gpg = *tools;
  }

  auto session = AgentSession::open(app, o, *f.token, *f.timeout, kLiteralTokenRefusalRun);
  if (!session) return session.error().code();
  RunPlan plan;
  // Both the token presented first and the one presented last are masked.
  plan.tokens.push_back(session->client().Token());
  auto opened = retrieveAndOpen(*session, {.target = p.args[0],
                                           .identity = *f.identity,
                                           .method = *f.method,
                                           .staged = *f.staged,
                                           .minValidity = *f.minValidity,
                                           .noWait = false,
                                           .approval = *f.approval,
                                           .resumeSuffix = "before the --"});
  if (!opened) return opened.error().code();
  // Pushed even if it equals the first token; masking the same value twice does no harm.
  plan.tokens.push_back(session->client().Token());
  plan.targetArg = p.args[0];
  plan.retrieval = std::move(opened->retrieval);
  plan.opened = std::move(opened->secrets);
  // Delivery files live under the configuration directory that retrieveAndOpen reports.
  plan.deliveriesDir = opened->configDir + "/deliveries";
  plan.gpg = gpg;
  plan.program = *program;
  plan.argv.assign(child.begin(), child.end());
  // timing is not passed, so deliverAndRun uses the default given in its declaration.
  return deliverAndRun(app, o, std::move(plan));
}

}  // namespace corv::cli
