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

}  // namespace

int cmdTargetCreate(App& app, const Command&, Args args) {
  return stub<TargetCreateFlags>(app, args, "target create", defineTargetCreateFlags, targetUsage,
                                 [](const TargetCreateFlags&, const Positional& a) {
                                   return a.empty() ? ""
                                                    : "target create takes no positional arguments";
                                 });
}

}  // namespace corv::cli
