// The command table: one row per command path, and what the shell derives
// from it (the dispatch of words and sub-words, the top usage, the sweep
// rule). The rows themselves belong to the commands (commandTable() there);
// the man page and the shell completions are generated from them too.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/shell/app.h"
#include "cli/shell/flags.h"

namespace corv::cli {

// The words that name a command: {"get"}, {"secret", "set"}.
struct CommandPath {
  std::string_view word;
  std::string_view sub = {};  // empty for a word without sub-words
};

// Row traits.
inline constexpr unsigned kHidden = 1U << 0;   // dispatched, but listed and completed nowhere
inline constexpr unsigned kNoSweep = 1U << 1;  // no sweep of expired deliveries before it
// The handler takes everything after the word and reads the sub-word among
// its arguments, after the word's own flags (server set).
inline constexpr unsigned kSubAfterFlags = 1U << 2;

struct Command {
  CommandPath path;
  // Its line in the top usage; empty when the line of the row before lists it
  // too ("secret stage|promote|discard"), and for a hidden command.
  std::string_view synopsis;
  std::string_view summary;
  // The flag set and the usage text printed for --help; null for a hidden
  // command.
  void (*defineFlags)(FlagSet& fs);
  std::string (*usage)(const FlagSet& fs);
  int (*run)(App& app, const Command& self, Args args);
  unsigned traits = 0;
  // Its line among its word's sub-words ("corv secret --help"); the summary
  // when empty.
  std::string_view brief = {};

  bool hidden() const { return (traits & kHidden) != 0; }
  bool sweeps() const { return (traits & kNoSweep) == 0; }
  bool subAfterFlags() const { return (traits & kSubAfterFlags) != 0; }
  // "secret set".
  std::string name() const;
  // The path whose flag set applies: the name, or the word alone when the
  // flags come before the sub-word.
  std::string flagsPath() const;
  // The usage text with the row's flag set.
  std::string help() const;
};

// A typed flag definer as a row's definer.
template <auto Define>
void flagsOf(FlagSet& fs) {
  (void)Define(fs);
}

struct CommandTable {
  // The rows, each word's rows together: the order of the man page and the
  // completions (words, and each word's sub-words).
  std::span<const Command> rows;
  // The rows with a line in the top usage, in its order, which is its own.
  std::span<const CommandPath> listing;
};

// The rows of a word, or none.
std::span<const Command> commandsOf(const CommandTable& table, std::string_view word);

// The rows the top usage lists, in its order.
std::vector<const Command*> listedCommands(const CommandTable& table);

// The top usage; it does not end with a newline.
std::string topUsage(const CommandTable& table);

// The usage of a word with sub-words: each sub-word with its line, and where
// each one's own help is. It does not end with a newline.
std::string subWordUsage(std::span<const Command> rows);

// Sweeps (unless the word's rows skip it), then runs the row args name; a
// missing or unknown word is a usage error, "help" prints the top usage. A
// word with sub-words lists them for a help word, and answers a missing or
// unknown one with that list as a usage error. An unknown word or sub-word
// gets a "did you mean" line when one is near; with --json among the
// arguments every such error is one JSON line. An exception becomes the
// internal-error line and exit 1.
int Dispatch(App& app, Args args, const CommandTable& table);

// What a flag's value completes to.
struct FlagValues {
  enum class Kind {
    kNone,         // free text
    kWords,        // one of words
    kFile,         // a file path
    kTokenSource,  // @<file>, or one of words ("-")
  };
  Kind kind = Kind::kNone;
  std::vector<std::string_view> words;
};
// The words may view into flag, which must outlive them.
FlagValues flagValues(std::string_view path, const FlagSet::Flag& flag);

// The Auth Method types, and the Secret types a value can be written for.
const std::vector<std::string_view>& authMethodTypes();
const std::vector<std::string_view>& writableSecretTypes();

}  // namespace corv::cli
