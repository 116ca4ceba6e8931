#include <exception>

#include "base/text.h"
#include "cli/shell/command.h"

namespace corv::cli {

namespace {

int dispatchWord(App& app, Args args, std::span<const CommandEntry> commands) {
  if (args.empty() || !skipsSweep(args[0])) sweepDeliveries(app);
  Output o(app, false);
  if (args.empty()) {
    o.err(topUsage() + "\n");
    return exit_code::kUsage;
  }
  const std::string& word = args[0];
  for (const auto& c : commands) {
    if (c.word == word) return c.fn(app, args.subspan(1));
  }
  if (word == "help" || word == "-h" || word == "--help") {
    o.out(topUsage() + "\n");
    return exit_code::kOK;
  }
  o.err("unknown command " + base::quote(word) + "\n" + topUsage() + "\n");
  return exit_code::kUsage;
}

}  // namespace

bool skipsSweep(std::string_view word) {
  return word == "clean" || word == "__reap" || word == "version" || word == "skill";
}

int Dispatch(App& app, Args args, std::span<const CommandEntry> commands) {
  const auto internal = [&](std::string_view what) {
    Output(app, false).err("error: internal error: " + std::string(what) +
                           " — please report this\n");
    return exit_code::kError;
  };
  try {
    return dispatchWord(app, args, commands);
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
