/*
 * Implements the version command: it accepts only the --json flag, rejects any positional argument
 * as a usage error, and prints the build stamp either as one JSON object or as three aligned text
 * lines.
 */
#include "base/text.h"
#include "cli/commands/commands.h"
#include "cli/shell/build_stamp.h"

namespace corv::cli {

// Wraps the flag set's own help lines, so it must be called after every flag is defined on fs.
std::string versionUsage(const FlagSet& fs) {
  return "usage: corv version [--json]\n"
         "\n"
         "Print the version, commit and build date of this corv. A pure local query: it reads no\n"
         "configuration, no token and no network, so it is the check that an install worked.\n"
         "An unstamped build reports version \"dev\"; a release reports v<major>.<minor>.<patch>.\n"
         "\n"
         "Flags:\n" +
         fs.helpLines() +
         "\n"
         "JSON: {\"commit\":\"…\",\"date\":\"…\",\"version\":\"…\"}\n"
         "\n"
         "Exit codes: 0 ok, 2 usage error.";
}

int cmdVersion(App& app, const Command&, Args args) {
  FlagSet fs("version");
  bool* json = fs.Bool("json", false, kJSONFlagHelp);
  const std::string usage = versionUsage(fs);
  // When parsing does not succeed, the command ends with the code parseCommandFlags chose.
  auto p = parseCommandFlags(app, fs, usage, args);
  if (!p.ok) return p.code;
  // Output is built only after parsing, because *json holds its final value only then.
  Output o(app, *json);
  if (!p.args.empty()) {
    return o.usage("version: unexpected argument " + base::quote(p.args[0]));
  }
  if (*json) {
    return o.emitJSON(
        base::JSON{{"commit", buildCommit()}, {"date", buildDate()}, {"version", buildVersion()}});
  }
  o.out("version: " + std::string(buildVersion()) + "\ncommit:  " + std::string(buildCommit()) +
        "\nbuilt:   " + std::string(buildDate()) + "\n");
  return exit_code::kOK;
}

}  // namespace corv::cli
