/*
 * Implements a local command that prints the bundled agent skill guide, either as raw text or
 * wrapped in a one-field JSON object; it reads no token and makes no network call. The usage text
 * is built from the flag set, so its flag list always matches the flags registered here.
 */
#include "base/text.h"
#include "cli/commands/commands.h"
#include "cli/commands/skill_text.h"

namespace corv::cli {

std::string skillUsage(const FlagSet& fs) {
  return "usage: corv skill\n"
         "\n"
         "Print the agent skill file: a one-page Markdown guide that teaches an AI agent how to\n"
         "take credentials from the corvane vault with corv. Install it where your agent reads\n"
         "skills, for example:\n"
         "\n"
         "  corv skill > ~/.claude/skills/corvane/SKILL.md\n"
         "  corv skill >> AGENTS.md\n"
         "\n"
         "A local query: no token, no network.\n"
         "\n"
         "Flags:\n" +
         fs.helpLines() +
         "\n"
         "JSON: {\"skill\":\"<the Markdown text>\"}\n"
         "\n"
         "Exit codes: 0 ok, 2 usage error.";
}

int cmdSkill(App& app, const Command&, Args args) {
  FlagSet fs("skill");
  // The --json flag has to be registered before skillUsage runs, because the help text embeds
  // fs.helpLines(); a flag added after that call would be missing from the usage output.
  bool* json = fs.Bool("json", false, kJSONFlagHelp);
  const std::string usage = skillUsage(fs);
  auto p = parseCommandFlags(app, fs, usage, args);
  if (!p.ok) return p.code;
  Output o(app, *json);
  if (!p.args.empty()) {
    return o.usage("skill: takes no arguments");
  }
  // The JSON form carries the same text as the plain form, under the single key "skill".
  if (*json) return o.emitJSON(base::JSON{{"skill", skillText()}});
  o.out(skillText());
  return exit_code::kOK;
}

}  // namespace corv::cli
