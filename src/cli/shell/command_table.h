// The command words and the flag set of every command path, as data, for the
// tools that describe the command line (man page, shell completions). The
// dispatcher and the commands stay the authority: the tests check that each
// flag set here is the one the command's --help prints.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/shell/flags.h"

namespace corv::cli {

struct CommandWord {
  std::string_view word;
  bool hidden = false;                     // dispatched but not in the top usage
  std::vector<std::string_view> subwords;  // "set", "flag", … for the commands that take one
};

// Every command word Run dispatches, in the order of the top usage.
const std::vector<CommandWord>& commandWords();

// A command path ("get", "secret set", "identity create") with the definer of
// its flag set. A word with sub-words whose own flags apply whatever the
// sub-word (server) has a path of the word alone.
struct CommandPath {
  std::string_view path;
  void (*defineFlags)(FlagSet& fs);
};
const std::vector<CommandPath>& commandPaths();

// The path whose flags apply to "word" or "word sub", or nullptr.
const CommandPath* findCommandPath(std::string_view word, std::string_view sub);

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
