// corv get <target>: retrieves every Secret of one Auth Method, opens them as
// a whole and delivers them: text secrets to stdout, key material to private
// files that delete themselves after a time-to-live.
#include "cli/commands/get.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/text.h"
#include "cli/agent/retrieve.h"
#include "cli/agent/session.h"
#include "cli/commands/commands.h"
#include "cli/run/reaper.h"
#include "cli/shell/command_flags.h"
#include "cli/shell/config.h"
#include "delivery/delivery.h"

namespace corv::cli {

namespace {

// Types that print to stdout unless --out says otherwise; every other type
// is key material and goes to a file.
constexpr std::array<std::string_view, 3> kStdoutTypes = {"password", "totp", "api-key"};

// Matches the type name exactly, so "password" prints while "pgp-key" goes to a file.
bool printsByDefault(std::string_view typ) {
  return std::ranges::find(kStdoutTypes, typ) != kStdoutTypes.end();
}

// Deliver, DeliverAt and armReaper all share this one directory under the config dir.
std::string deliveriesDir(const std::string& configDir) {
  return configDir + "/deliveries";
}

// An --out path that exists already (any kind of file, a dangling symlink
// included) is refused before the retrieval spends an approval on it; the
// exclusive create at delivery still catches one made in the meantime.
int refuseExistingOut(const Output& o, const std::string& out) {
  // With no --out there is nothing to check.
  if (out.empty()) return exit_code::kOK;
  std::error_code ec;
  // The path DeliverAt creates.
  const std::string file = std::filesystem::absolute(out, ec).lexically_normal().string();
  struct stat st {};
  // lstat does not follow links, so a dangling symlink counts as existing. If absolute() fails or
  // lstat fails (for example, nothing is there), the check passes.
  if (ec || ::lstat(file.c_str(), &st) != 0) return exit_code::kOK;
  // Reported in the same form as an exclusive open refused with EEXIST.
  o.diagnose("delivery_failed",
             fmt::format("get: writing the --out delivery: {}",
                         base::osError("open", file, EEXIST).message()),
             "");
  return exit_code::kError;
}

}  // namespace

// Steps: reject --out for several secrets, decide stdout or file per type, compute the expiry,
// require an opened PGP key, write files while rolling back on failure, arm the reaper, print
// notes, then emit JSON or text.
int deliverRetrieval(App& app, const Output& o, const OpenedSecrets& secrets,
                     const api::Retrieval& r, const std::string& targetArg,
                     const DeliveryOptions& opts) {
  // OpenedSecrets is ordered by type name in byte order: every step below
  // follows that order.
  const bool hasOut = !opts.out.empty();
  // For example, an Auth Method that dispenses password and totp is rejected with "password+totp"
  // named in the message.
  if (hasOut && secrets.size() != 1) {
    std::string types;
    for (const auto& [typ, _] : secrets) {
      if (!types.empty()) types += '+';
      types += typ;
    }
    return o.usage(
        fmt::format("get: --out delivers exactly one secret, but this Auth Method dispenses {} — "
                    "use the per-type defaults or --stdout",
                    o.untrusted(types)));
  }
  // --stdout sends every type to stdout, --out sends the one secret to a file, and otherwise the
  // type's default decides.
  const auto toFile = [&](std::string_view typ) {
    return !opts.toStdout && (hasOut || !printsByDefault(typ));
  };
  const bool anyFile =
      std::ranges::any_of(secrets, [&](const auto& kv) { return toFile(kv.first); });
  // Warns only when --ttl was given explicitly, never for the 15-minute default.
  if (opts.ttlGiven && !anyFile) {
    o.err(
        "warning: --ttl applies to file deliveries only, and every secret here prints to stdout "
        "— nothing expires; add --out to deliver to a file\n");
  }
  std::optional<base::Time> expiry;
  // A ttl of 0 means no expiry. The sum saturates instead of overflowing and is floored to whole
  // seconds, so 12:00:00.7 plus 15m yields 12:15:00, the same value that is printed.
  if (opts.ttl.count() > 0) {
    expiry = std::chrono::floor<std::chrono::seconds>(base::addSaturating(app.now(), opts.ttl));
  }

  // A PGP key must have opened without a passphrase left before anything
  // is delivered; opening it read its fingerprint.
  std::string pgpFingerprint;
  // Checked before any file is written, so a protected PGP key leaves nothing behind.
  if (auto it = secrets.find("pgp-key"); it != secrets.end()) {
    if (it->second.pgpFingerprint.empty()) {
      o.diagnose("decrypt_failed",
                 "PGP key cannot be opened — tell the owner to re-save an unprotected private key",
                 "Do not retry; tell your human");
      return exit_code::kDecrypt;
    }
    pgpFingerprint = it->second.pgpFingerprint;
  }

  const std::string dir = deliveriesDir(opts.configDir);
  const std::string targetName = r.target.name.empty() ? targetArg : r.target.name;
  const std::string identityName = r.identity.name.empty() ? "default" : r.identity.name;
  std::vector<delivery::Delivery> delivered;
  std::map<std::string, std::string> paths;
  std::vector<std::string> notes;
  for (const auto& [typ, secret] : secrets) {
    if (!toFile(typ)) continue;
    // The default file name joins target, identity and type, for example "db-default-pgp-key".
    // With --out, the given path is used instead.
    auto d = hasOut ? delivery::DeliverAt(dir, opts.out, secret.value.span(), expiry)
                    : delivery::Deliver(dir, targetName + "-" + identityName + "-" + typ,
                                        secret.value.span(), expiry);
    if (!d) {
      // The files already written in this run are withdrawn in order. A withdrawal that fails only
      // warns, since the file stays tracked for corv clean.
      for (const auto& done : delivered) {
        auto st = delivery::Withdraw(done.FilePath, done.MetaPath, done.CreatedAt);
        if (!st) {
          o.err(fmt::format(
              "warning: get: removing the delivered file {}: {} — it stays tracked: corv clean "
              "removes it{}\n",
              done.FilePath, st.error().message(),
              expiry ? ", and its TTL is the backstop" : " (--ttl 0: nothing else will)"));
        }
      }
      o.diagnose(
          "delivery_failed",
          fmt::format("get: writing the {} delivery: {}", o.untrusted(typ), d.error().message()),
          "");
      return exit_code::kError;
    }
    paths[typ] = d->FilePath;
    delivered.push_back(std::move(*d));
    if (typ == "pgp-key") notes.push_back("note: pgp-key primary fingerprint " + pgpFingerprint);
    // Secret types are the server's words.
    const std::string shownType = base::escapeControls(typ);
    notes.push_back(
        expiry ? fmt::format("note: {} delivered to file; expires_at {} — deleted then (corv "
                             "clean removes it sooner)",
                             shownType, base::formatRFC3339(*expiry))
               : fmt::format("note: {} delivered to file; no auto-delete (--ttl 0) — remove with "
                             "corv clean",
                             shownType));
  }

  // The reaper is armed only when some file was written and has an expiry.
  if (expiry && !delivered.empty()) {
    if (auto st = armReaper(app, dir); !st) {
      o.err(fmt::format(
          "warning: could not start the delivery reaper: {} — any later corv run (or corv clean) "
          "still removes it\n",
          st.error().message()));
    }
  }
  // Notes are printed only after every file succeeded, so a run that rolled back prints none.
  if (!o.json()) {
    for (const auto& n : notes) o.err(n + "\n");
  }

  // Secrets delivered to files appear as path and expires_at (null for --ttl 0). Stdout secrets
  // appear as their own JSON.
  if (o.json()) {
    base::JSON entries = base::JSON::object();
    for (const auto& [typ, secret] : secrets) {
      auto p = paths.find(typ);
      if (p == paths.end()) {
        entries[typ] = secret.json();
        continue;
      }
      base::JSON e = base::JSON::object();
      e["path"] = p->second;
      e["expires_at"] = expiry ? base::JSON(base::formatRFC3339(*expiry)) : base::JSON(nullptr);
      if (typ == "pgp-key") e["fingerprint"] = pgpFingerprint;
      entries[typ] = std::move(e);
    }
    base::JSON obj = base::JSON::object();
    obj["secrets"] = std::move(entries);
    return o.emitSecretJSON(obj);
  }

  // The values are built in wiping memory and written once.
  base::SecretString text;
  const auto append = [&](std::string_view s) {
    text.append({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  };
  for (const auto& [typ, secret] : secrets) {
    // The type prefix appears only when there are several secrets, for example "password\t<value>"
    // followed by "totp\t<value>".
    if (secrets.size() > 1) {
      append(base::escapeControls(typ));  // a type, not a value: it must not break the line
      append("\t");
    }
    auto p = paths.find(typ);
    // For a file delivery, the path is printed instead of the value.
    append(p != paths.end() ? std::string_view(p->second) : secret.value.view());
    append("\n");
  }
  o.out(text.view());
  return exit_code::kOK;
}

int cmdGet(App& app, const Command&, Args args) {
  FlagSet fs("get");
  const GetFlags f = defineGetFlags(fs);
  auto p = parseCommandFlags(app, fs, getUsage(fs), args);
  if (!p.ok) return p.code;
  const Output o(app, *f.json);
  if (p.args.size() != 1 || base::trimSpace(p.args[0]).empty()) {
    return o.usage("get: exactly one non-empty <target> argument required");
  }
  // A timeout of 0 passes this check; only negative values are refused.
  if (*f.timeout < 0) return o.usage("get: --timeout must be a positive number of seconds");
  if (!f.out->empty() && *f.stdoutFlag) {
    return o.usage("get: --out and --stdout are mutually exclusive");
  }
  if (*f.noWait && !f.out->empty()) {
    return o.usage(
        "get: --no-wait files an approval and delivers nothing, so it cannot be combined with "
        "--out");
  }
  DeliveryOptions opts;
  // isSet separates an explicit --ttl from the 15-minute default, so the default neither conflicts
  // with --stdout nor triggers the warning.
  opts.ttlGiven = fs.isSet("ttl");
  if (opts.ttlGiven) {
    if (*f.stdoutFlag) {
      return o.usage("get: --ttl applies to file deliveries only — --stdout output is not tracked");
    }
    auto ttl = base::parseDuration(*f.ttl);
    if (!ttl) {
      return o.usage(fmt::format("get: --ttl {} is not a duration (use e.g. 15m, 90s, or 0)",
                                 base::quote(*f.ttl)));
    }
    if (ttl->count() < 0) return o.usage("get: --ttl must not be negative");
    if (*ttl > base::kLongestAcceptedDuration) {
      return o.usage(
          fmt::format("get: --ttl {} is too long (use at most {}h, or 0 to keep the file)",
                      base::quote(*f.ttl), base::kLongestAcceptedHours));
    }
    opts.ttl = *ttl;
  }
  opts.out = *f.out;
  opts.toStdout = *f.stdoutFlag;
  // Every usage check and the existing-path check run before the session opens, so a refused
  // request never spends an approval.
  if (const int code = refuseExistingOut(o, opts.out); code != exit_code::kOK) return code;
  const std::string& target = p.args[0];

  auto session = AgentSession::open(app, o, *f.token, *f.timeout);
  if (!session) return session.error().code();
  auto opened = retrieveAndOpen(*session, {.target = target,
                                           .identity = *f.identity,
                                           .method = *f.method,
                                           .staged = *f.staged,
                                           .minValidity = 0,
                                           .noWait = *f.noWait,
                                           .approval = *f.approval,
                                           .resumeSuffix = ""});
  if (!opened) return opened.error().code();
  opts.configDir = opened->configDir;
  return deliverRetrieval(app, o, opened->secrets, opened->retrieval, target, opts);
}

}  // namespace corv::cli
