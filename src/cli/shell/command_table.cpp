/*
 * Turns command rows into names and help texts, finds a word's rows in the table, and decides what
 * each flag's value completes to. Command::help builds a fresh flag set named by flagsPath, lets
 * the row's definer fill it and hands it to the row's usage function. commandsOf and
 * listedCommands depend on each word's rows sitting next to each other in the table.
 */
#include "cli/shell/command_table.h"

#include "api/records.h"

namespace corv::cli {

// {"secret", "set"} gives "secret set"; an empty sub gives the word alone.
std::string Command::name() const {
  return path.sub.empty() ? std::string(path.word)
                          : std::string(path.word) + " " + std::string(path.sub);
}

std::string Command::flagsPath() const {
  return subAfterFlags() ? std::string(path.word) : name();
}

std::string Command::help() const {
  // A new flag set on each call, built by the same definer the command parses with, so the help
  // lists exactly the flags that are parsed.
  FlagSet fs(flagsPath());
  defineFlags(fs);
  return usage(fs);
}

// Finds the first row of word, then extends while rows keep that word; only that first run counts.
// With no match b reaches rows.size(), e equals b, and the span is empty.
std::span<const Command> commandsOf(const CommandTable& table, std::string_view word) {
  const auto& rows = table.rows;
  std::size_t b = 0;
  while (b < rows.size() && rows[b].path.word != word) ++b;
  std::size_t e = b;
  while (e < rows.size() && rows[e].path.word == word) ++e;
  return rows.subspan(b, e - b);
}

// Each listing path looks up its word's rows and keeps those whose sub matches; a path with no
// such row adds nothing, and a path listed twice adds its row twice.
std::vector<const Command*> listedCommands(const CommandTable& table) {
  std::vector<const Command*> out;
  for (const CommandPath& p : table.listing) {
    for (const Command& c : commandsOf(table, p.word)) {
      if (c.path.sub == p.sub) out.push_back(&c);
    }
  }
  return out;
}

const std::vector<std::string_view>& authMethodTypes() {
  namespace t = api::auth_method_type;
  // Built once on first call; the returned reference stays valid for the rest of the program.
  static const std::vector<std::string_view> kTypes = {t::kPassword, t::kAPIKey, t::kTotp,
                                                       t::kSSHKey,   t::kPGPKey, t::kPasswordTotp};
  return kTypes;
}

const std::vector<std::string_view>& writableSecretTypes() {
  namespace t = api::secret_type;
  // A key's passphrase is written with its key, never on its own.
  static const std::vector<std::string_view> kTypes = {t::kPassword, t::kAPIKey, t::kTotp,
                                                       t::kPGPKey, t::kSSHKey};
  return kTypes;
}

FlagValues flagValues(std::string_view path, const FlagSet::Flag& flag) {
  using Kind = FlagValues::Kind;
  if (flag.isBool) return {};
  // Checked before the plain "type" test, so a type flag whose argument is named "method-type"
  // completes to auth method types, not secret types.
  if (flag.name == "method" || (flag.name == "type" && flag.argName == "method-type")) {
    return {Kind::kWords, authMethodTypes()};
  }
  if (flag.name == "type") return {Kind::kWords, writableSecretTypes()};
  if (flag.name == "token") {
    // run's child inherits standard input, so run cannot read the token there.
    if (path == "run") return {Kind::kTokenSource, {}};
    return {Kind::kTokenSource, {"-"}};
  }
  if (flag.argName == "path" || flag.argName == "file") return {Kind::kFile, {}};
  // An argument name listing its choices ("alnum|ascii").
  if (flag.argName.find('|') != std::string::npos) {
    // Splits on '|': "alnum|ascii" finds the bar at 5 and pushes "alnum", leaving "ascii"; the
    // next find gives npos, substr pushes "ascii" and rest becomes empty.
    FlagValues v{Kind::kWords, {}};
    std::string_view rest = flag.argName;
    while (!rest.empty()) {
      const auto bar = rest.find('|');
      v.words.push_back(rest.substr(0, bar));
      rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    }
    return v;
  }
  return {};
}

}  // namespace corv::cli
