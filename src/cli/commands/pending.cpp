// Commands whose behaviour is not in this build yet: they parse their flags,
// print their usage and check their arguments like every command, then
// report that they are not available.
#include <algorithm>
#include <functional>

#include "base/text.h"
#include "cli/shell/command_flags.h"
#include "cli/commands/commands.h"
#include "e2ee/transcript.h"

namespace corv::cli {

namespace {

using Positional = std::vector<std::string>;

// Parses a command line with the command's own flag set; a message from
// check is a usage error, otherwise the command is reported unavailable.
template <typename Flags>
int stub(App& app, Args args, const std::string& name, Flags (*define)(FlagSet&),
         std::string (*usage)(const FlagSet&),
         const std::function<std::string(const Flags&, const Positional&)>& check) {
  FlagSet fs(name);
  const Flags f = define(fs);
  auto p = parseCommandFlags(app, fs, usage(fs), args);
  if (!p.ok) return p.code;
  const Output o(app, *f.json);
  if (const std::string msg = check(f, p.args); !msg.empty()) {
    return o.usage(msg);
  }
  o.diagnose("error", name + ": not available in this build yet", "");
  return exit_code::kError;
}

bool oneCanonical(const Positional& args, std::string_view prefix) {
  return args.size() == 1 && e2ee::canonicalID(args[0], prefix);
}

bool isHelpWord(std::string_view w) {
  return w == "-h" || w == "--h" || w == "-help" || w == "--help";
}

// The commands with sub-words answer a missing or unknown word with their
// whole usage as a usage error, in text even under --json; a help word
// prints that usage as help.
int subcommandUsage(App& app, Args args, const std::string& usage) {
  const Output o(app, false);
  if (!args.empty() && isHelpWord(args[0])) {
    o.out(usage + "\n");
    return exit_code::kOK;
  }
  return o.usage(usage);
}

int deleteStub(App& app, const DeleteKind& kind, Args args) {
  const std::string word(kind.word);
  const std::string prefix(kind.prefix);
  return stub<DeleteFlags>(app, args, word + " delete", defineDeleteFlags, deleteUsage,
                           [&](const DeleteFlags&, const Positional& a) {
                             return oneCanonical(a, prefix)
                                        ? std::string()
                                        : word + " delete requires exactly one canonical " +
                                              prefix + " id";
                           });
}

}  // namespace

int cmdSecret(App& app, Args args) {
  const std::string word = args.empty() ? std::string() : args[0];
  const Args rest = args.empty() ? args : args.subspan(1);
  if (word == "flag") {
    return stub<SecretFlagFlags>(
        app, rest, "secret flag", defineSecretFlagFlags, secretFlagUsage,
        [](const SecretFlagFlags& f, const Positional& a) {
          return oneCanonical(a, "sec") && *f.timeout >= 0
                     ? ""
                     : "secret flag requires one canonical Secret id and nonnegative timeout";
        });
  }
  if (word == "delete") return deleteStub(app, *deleteKind("secret"), rest);
  if (word == "stage" || word == "promote" || word == "discard") {
    return stub<SecretRotationFlags>(
        app, rest, "secret " + word, defineSecretRotationFlags, secretRotationUsage,
        [&](const SecretRotationFlags& f, const Positional& a) {
          return oneCanonical(a, "sec") && *f.timeout >= 0
                     ? std::string()
                     : "secret " + word +
                           ": exactly one canonical Secret id is required; timeout must not be "
                           "negative";
        });
  }
  if (word == "set") {
    return stub<SecretSetFlags>(app, rest, "secret set", defineSecretSetFlags, secretSetUsage,
                                [](const SecretSetFlags&, const Positional& a) {
                                  return oneCanonical(a, "am")
                                             ? ""
                                             : "secret set requires exactly one Auth Method id "
                                               "(am_ followed by 32 lowercase base32 characters)";
                                });
  }
  FlagSet fs("secret set");
  defineSecretSetFlags(fs);
  return subcommandUsage(app, args, secretSetUsage(fs));
}
int cmdTarget(App& app, Args args) {
  const std::string word = args.empty() ? std::string() : args[0];
  if (word == "delete") return deleteStub(app, *deleteKind("target"), args.subspan(1));
  if (word == "create") {
    return stub<TargetCreateFlags>(
        app, args.subspan(1), "target create", defineTargetCreateFlags, targetUsage,
        [](const TargetCreateFlags&, const Positional& a) {
          return a.empty() ? "" : "target create takes no positional arguments";
        });
  }
  FlagSet fs("target create");
  defineTargetCreateFlags(fs);
  return subcommandUsage(app, args, targetUsage(fs));
}
int cmdVaultGraph(App& app, std::string_view kind, Args args) {
  const std::string k(kind);
  const std::string word = args.empty() ? std::string() : args[0];
  if (word == "delete") return deleteStub(app, *deleteKind(k), args.subspan(1));
  if (word == "create" || word == "update") {
    // The positional id names the object the act works on.
    const std::string prefix =
        word == "create" ? (k == "identity" ? "tgt" : "idn") : (k == "identity" ? "idn" : "am");
    return stub<GraphFlags>(app, args.subspan(1), k + " " + word, defineGraphFlags, graphUsage,
                            [&](const GraphFlags&, const Positional& a) {
                              return oneCanonical(a, prefix)
                                         ? std::string()
                                         : k + " " + word + " requires exactly one canonical " +
                                               prefix + " id";
                            });
  }
  FlagSet fs(k + " create");
  defineGraphFlags(fs);
  return subcommandUsage(app, args, graphUsage(fs));
}

}  // namespace corv::cli
