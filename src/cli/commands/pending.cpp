// Commands whose behaviour is not in this build yet: they parse their flags,
// print their usage and check their arguments like every command, then
// report that they are not available.
#include <algorithm>
#include <functional>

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

}  // namespace

int cmdGraphWrite(App& app, const Command& self, Args args) {
  const std::string name = self.name();
  // The positional id names the object the act works on.
  const bool identity = self.path.word == "identity";
  const std::string prefix =
      self.path.sub == "create" ? (identity ? "tgt" : "idn") : (identity ? "idn" : "am");
  return stub<GraphFlags>(app, args, name, defineGraphFlags, graphUsage,
                          [&](const GraphFlags&, const Positional& a) {
                            return oneCanonical(a, prefix)
                                       ? std::string()
                                       : name + " requires exactly one canonical " + prefix +
                                             " id";
                          });
}

int cmdDelete(App& app, const Command& self, Args args) {
  const std::string name = self.name();
  const std::string prefix(deleteKind(self.path.word)->prefix);
  return stub<DeleteFlags>(app, args, name, defineDeleteFlags, deleteUsage,
                           [&](const DeleteFlags&, const Positional& a) {
                             return oneCanonical(a, prefix)
                                        ? std::string()
                                        : name + " requires exactly one canonical " + prefix +
                                              " id";
                           });
}

}  // namespace corv::cli
