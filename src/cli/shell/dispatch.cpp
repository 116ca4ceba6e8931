#include <exception>

#include "base/text.h"
#include "cli/shell/command.h"

namespace corv::cli {

namespace {

bool isHelpWord(std::string_view w) {
  return w == "-h" || w == "--h" || w == "-help" || w == "--help";
}

// Runs the row of a word that args name; args follow the word.
int dispatchSub(App& app, Args args, std::span<const Command> rows) {
  const Command& first = rows.front();
  if (first.path.sub.empty() || first.subAfterFlags()) return first.run(app, first, args);
  if (!args.empty()) {
    for (const auto& c : rows) {
      if (c.path.sub == args[0]) return c.run(app, c, args.subspan(1));
    }
  }
  // A missing or unknown sub-word is answered with the word's whole usage
  // as a usage error, in text even under --json; a help word prints that
  // usage as help.
  const Output o(app, false);
  const std::string usage = first.help();
  if (!args.empty() && isHelpWord(args[0])) {
    o.out(usage + "\n");
    return exit_code::kOK;
  }
  return o.usage(usage);
}

int dispatchWord(App& app, Args args, const CommandTable& table) {
  const auto rows = args.empty() ? std::span<const Command>() : commandsOf(table, args[0]);
  if (rows.empty() || rows.front().sweeps()) sweepDeliveries(app);
  Output o(app, false);
  if (args.empty()) {
    o.err(topUsage(table) + "\n");
    return exit_code::kUsage;
  }
  if (!rows.empty()) return dispatchSub(app, args.subspan(1), rows);
  const std::string& word = args[0];
  if (word == "help" || word == "-h" || word == "--help") {
    o.out(topUsage(table) + "\n");
    return exit_code::kOK;
  }
  o.err("unknown command " + base::quote(word) + "\n" + topUsage(table) + "\n");
  return exit_code::kUsage;
}

}  // namespace

int Dispatch(App& app, Args args, const CommandTable& table) {
  const auto internal = [&](std::string_view what) {
    Output(app, false)
        .err("error: internal error: " + std::string(what) + " — please report this\n");
    return exit_code::kError;
  };
  try {
    return dispatchWord(app, args, table);
  } catch (const std::exception& e) {
    return internal(e.what());
  } catch (...) {
    return internal("unknown exception");
  }
}

Parsed parseCommandFlags(App& app, FlagSet& fs, std::string_view usage, Args args) {
  Output o(app, false);
  auto parsed = parseInterspersed(fs, args);
  if (parsed) return {std::move(*parsed), 0, true};
  if (base::is(parsed.error(), kErrHelp)) {
    o.out(std::string(usage) + "\n");
    return {{}, exit_code::kOK, false};
  }
  o.err("corv " + fs.name() + ": " + parsed.error().message() + "\n" + std::string(usage) + "\n");
  return {{}, exit_code::kUsage, false};
}

}  // namespace corv::cli
