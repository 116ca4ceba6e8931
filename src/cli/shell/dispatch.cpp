#include <algorithm>
#include <exception>

#include "base/text.h"
#include "cli/shell/command.h"
#include "cli/shell/suggest.h"

namespace corv::cli {

namespace {

bool isHelpWord(std::string_view w) {
  return w == "-h" || w == "--h" || w == "-help" || w == "--help";
}

// A usage error of the dispatcher: under --json one line holding the
// message and the suggestion (or the remedy) as its hint; in text the
// message, the suggestion and the usage that shows the way.
int usageError(const Output& o, const std::string& message, const std::string& suggestion,
               std::string_view remedy, std::string_view usage, bool prefixed) {
  if (o.json()) {
    o.diagnose("usage", message, suggestion.empty() ? remedy : suggestion);
  } else {
    std::string text = (prefixed ? "error: " : "") + message + "\n";
    if (!suggestion.empty()) text += suggestion + "\n";
    o.err(text + std::string(usage) + "\n");
  }
  return exit_code::kUsage;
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
  const std::string word(first.path.word);
  const std::string usage = subWordUsage(rows);
  const Output o(app, jsonAmong(args));
  if (!args.empty() && isHelpWord(args[0])) {
    o.out(usage + "\n");
    return exit_code::kOK;
  }
  const std::string remedy = "corv " + word + " --help lists the sub-commands";
  // A flag where the sub-word belongs: the sub-word is missing.
  if (args.empty() || args[0].starts_with("-")) {
    return usageError(o, word + ": a sub-command is required", "", remedy, usage, true);
  }
  std::vector<Candidate> subs;
  for (const Command& c : rows) subs.push_back({std::string(c.path.sub), c.name()});
  return usageError(o, word + ": unknown sub-command " + base::quote(args[0]),
                    didYouMean(args[0], subs), remedy, usage, true);
}

// What an unknown word may have meant: the nearest public command words, or
// sub-words shown with their word ("stage" is secret stage) when those are
// nearer; a tie goes to the command word ("gett" is get, not
// git-credential get).
std::string commandSuggestion(const CommandTable& table, std::string_view typed) {
  std::vector<Candidate> words, subs;
  for (const Command& c : table.rows) {
    if (c.hidden()) continue;
    if (c.path.sub.empty() || &c == commandsOf(table, c.path.word).data()) {
      words.push_back({std::string(c.path.word), std::string(c.path.word)});
    }
    if (!c.path.sub.empty()) subs.push_back({std::string(c.path.sub), c.name()});
  }
  words.push_back({"help", "help"});
  const std::string t = base::asciiLower(typed);
  auto nearest = [&](const std::vector<Candidate>& cs) {
    std::size_t best = std::string::npos;
    for (const Candidate& c : cs) best = std::min(best, editDistance(t, base::asciiLower(c.word)));
    return best;
  };
  return didYouMean(typed, nearest(subs) < nearest(words) ? subs : words);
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
  return usageError(Output(app, jsonAmong(args)), "unknown command " + base::quote(word),
                    commandSuggestion(table, word), "corv --help lists the commands",
                    topUsage(table), false);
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
  std::string suggestion;
  if (!fs.undefined().empty()) {
    std::vector<Candidate> flags;
    for (const auto& f : fs.flags()) flags.push_back({f->name, "--" + f->name});
    suggestion = didYouMean(fs.undefined(), flags);
  }
  const int code = usageError(Output(app, jsonAmong(args)),
                              "corv " + fs.name() + ": " + parsed.error().message(), suggestion,
                              "corv " + fs.name() + " --help lists its flags", usage, false);
  return {{}, code, false};
}

}  // namespace corv::cli
