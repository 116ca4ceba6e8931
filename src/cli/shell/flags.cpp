/*
 * Parses command-line flags into storage that the FlagSet owns. The typed registrations each
 * allocate a value slot, wrap it in a setter closure and record a Flag through add, while Func
 * passes its own function. parse feeds the arguments one at a time to parseOne, which finds the
 * Flag by name, runs its setter and marks it set. parseInterspersed calls parse repeatedly so that
 * flags may follow positional words. State persists across parses: set marks stay true and list
 * flags keep appending.
 */
#include "cli/shell/flags.h"

#include <fmt/format.h>

#include <limits>

#include "base/text.h"

namespace corv::cli {

const base::Error kErrHelp = base::Error::sentinel("flag: help requested");

namespace {

const base::Error kParseError = base::Error::sentinel("parse error");
const base::Error kRangeError = base::Error::sentinel("value out of range");

}  // namespace

// Accepts exactly twelve spellings with no surrounding spaces; "yes", "TrUe" or an empty string
// fail with kParseError.
base::Result<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return base::fail(kParseError);
}

// Works on an unsigned 64-bit magnitude and applies the sign last, so the negative range reaches
// one further than the positive: "-9223372036854775808" is accepted, while "9223372036854775808"
// is a range error.
base::Result<std::int64_t> parseInt(std::string_view s) {
  if (s.empty()) return base::fail(kParseError);
  bool neg = false;
  // One sign may come before a base prefix, so "-0x10" gives -16.
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  bool prefixed = false;
  // A lone "0" stays decimal. Any longer string starting with "0" picks a base, and without x, o
  // or b the leading zero alone means octal, so "010" is 8 and "09" fails on its digit.
  if (s.size() >= 2 && s[0] == '0') {
    // OR-ing with 0x20 folds an ASCII capital to lower case, so "0X", "0O" and "0B" are accepted
    // too.
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
      prefixed = true;
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
      prefixed = true;
    } else if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
      prefixed = true;
    } else {
      base = 8;
      s.remove_prefix(1);
      prefixed = true;
    }
  }
  // An empty digit run, as in "-" or "0x", is refused. Only an explicit "0o" with nothing after it
  // passes, and it yields 0.
  if (s.empty() && !(prefixed && base == 8)) return base::fail(kParseError);
  // Underscores may separate digits only after a base prefix.
  std::uint64_t v = 0;
  bool overflow = false;
  // last starts as '_' so that an underscore straight after the prefix counts as doubled and
  // fails: "0x_1" is refused, while "0x1_0" is 16.
  char last = '_';
  for (char c : s) {
    if (c == '_') {
      if (!prefixed || last == '_') return base::fail(kParseError);
      last = c;
      continue;
    }
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      d = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      return base::fail(kParseError);
    }
    if (d >= base) return base::fail(kParseError);
    // The test runs before multiplying, so v never wraps. After an overflow the loop still checks
    // the remaining digits, so a malformed tail reports a parse error rather than a range error.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / base) overflow = true;
    if (!overflow) v = v * base + d;
    last = c;
  }
  // A trailing separator, as in "0x1_", is refused; the !s.empty() test lets the bare "0o" case
  // through.
  if (last == '_' && !s.empty()) return base::fail(kParseError);
  const std::uint64_t limit =
      neg ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
          : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (overflow || v > limit) return base::fail(kRangeError);
  // Two's-complement negation of the magnitude; when v is 2^63 the result is the int64 minimum.
  if (neg) return static_cast<std::int64_t>(~v + 1);
  return static_cast<std::int64_t>(v);
}

// Flags live behind unique_ptr, so the returned reference stays valid while later registrations
// grow flags_. No name check is made, and find returns the first match, so a later flag that
// reuses a name is never reached by parsing.
FlagSet::Flag& FlagSet::add(std::string name, std::string usage, std::string argName, bool isBool,
                            std::function<base::Status(std::string_view)> setter) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->usage = std::move(usage);
  f->argName = std::move(argName);
  f->isBool = isBool;
  f->setter = std::move(setter);
  flags_.push_back(std::move(f));
  return *flags_.back();
}

// The value lives in bools_ behind its own unique_ptr, so the returned pointer survives later
// registrations. A bool flag records no default text, so help shows no default for it.
bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  bools_.push_back(std::make_unique<bool>(def));
  bool* p = bools_.back().get();
  add(std::move(name), std::move(usage), "", true, [p](std::string_view v) -> base::Status {
    auto b = parseBool(v);
    // A rejected value leaves *p unchanged.
    if (!b) return std::unexpected(b.error());
    *p = *b;
    return {};
  });
  return p;
}

std::string* FlagSet::String(std::string name, std::string def, std::string usage,
                             std::string argName) {
  strings_.push_back(std::make_unique<std::string>(def));
  std::string* p = strings_.back().get();
  Flag& f = add(std::move(name), std::move(usage), std::move(argName), false,
                [p](std::string_view v) -> base::Status {
                  *p = std::string(v);
                  return {};
                });
  // An empty default is left out of the help line, as are an Int default of 0 and a zero Duration
  // below.
  if (!def.empty()) f.defText = base::quote(def);
  return p;
}

std::int64_t* FlagSet::Int(std::string name, std::int64_t def, std::string usage,
                           std::string argName) {
  ints_.push_back(std::make_unique<std::int64_t>(def));
  std::int64_t* p = ints_.back().get();
  Flag& f = add(std::move(name), std::move(usage), std::move(argName), false,
                [p](std::string_view v) -> base::Status {
                  auto n = parseInt(v);
                  if (!n) return std::unexpected(n.error());
                  *p = *n;
                  return {};
                });
  if (def != 0) f.defText = std::to_string(def);
  return p;
}

base::Duration* FlagSet::Duration(std::string name, base::Duration def, std::string usage,
                                  std::string argName) {
  durations_.push_back(std::make_unique<base::Duration>(def));
  base::Duration* p = durations_.back().get();
  Flag& f = add(std::move(name), std::move(usage), std::move(argName), false,
                [p](std::string_view v) -> base::Status {
                  auto d = base::parseDuration(v);
                  // Any detail from parseDuration is replaced by the plain kParseError.
                  if (!d) return base::fail(kParseError);
                  *p = *d;
                  return {};
                });
  if (def.count() != 0) f.defText = base::formatDuration(def);
  return p;
}

// Starts empty with no default text. Each occurrence appends, and repeated parses keep adding to
// the same vector.
std::vector<std::string>* FlagSet::StringList(std::string name, std::string usage,
                                              std::string argName) {
  lists_.push_back(std::make_unique<std::vector<std::string>>());
  auto* p = lists_.back().get();
  add(std::move(name), std::move(usage), std::move(argName), false,
      [p](std::string_view v) -> base::Status {
        p->emplace_back(v);
        return {};
      });
  return p;
}

void FlagSet::Func(std::string name, std::string usage,
                   std::function<base::Status(std::string_view)> fn, std::string argName) {
  add(std::move(name), std::move(usage), std::move(argName), false, std::move(fn));
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

// Reads true only after a setter succeeded in parseOne; an unknown name reads as not set.
bool FlagSet::isSet(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->name == name) return f->set;
  }
  return false;
}

// Consumes the front argument only when it is a flag. Returning false with args untouched, or with
// only a "--" removed, tells parse to stop.
base::Result<bool> FlagSet::parseOne(std::vector<std::string>& args) {
  if (args.empty()) return false;
  const std::string s = args.front();
  // A lone "-" and any word not starting with '-' are positional and end flag parsing.
  if (s.size() < 2 || s[0] != '-') return false;
  std::size_t minuses = 1;
  if (s[1] == '-') {
    ++minuses;
    if (s.size() == 2) {  // "--" ends the flags
      args.erase(args.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // Three or more dashes, or "-=x", are syntax errors rather than positional words.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return base::fail("bad flag syntax: " + s);
  }
  args.erase(args.begin());
  bool hasValue = false;
  std::string value;
  // Only the first '=' splits, so "-kv=a=b" gives the value "a=b", and "-name=" sets an explicit
  // empty value.
  if (auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }
  Flag* f = find(name);
  if (f == nullptr) {
    // help and h count here only when they are not registered, and undefined_ is left unchanged
    // for them.
    if (name == "help" || name == "h") return base::fail(kErrHelp);
    undefined_ = name;
    return base::fail("flag provided but not defined: -" + name);
  }
  // A bool flag never consumes the next argument: "-v false" sets v to true and leaves "false" as
  // the first positional word. Only "-v=false" turns the flag off.
  if (f->isBool) {
    if (hasValue) {
      if (auto st = f->setter(value); !st) {
        return base::fail(fmt::format("invalid boolean value {} for -{}: {}", base::quote(value),
                                      name, st.error().message()));
      }
    } else if (auto st = f->setter("true"); !st) {
      return base::fail(fmt::format("invalid boolean flag {}: {}", name, st.error().message()));
    }
  } else {
    // The next argument is taken as the value whatever it looks like, even "-x" in "-o -x".
    if (!hasValue && !args.empty()) {
      value = args.front();
      args.erase(args.begin());
      hasValue = true;
    }
    if (!hasValue) return base::fail("flag needs an argument: -" + name);
    if (auto st = f->setter(value); !st) {
      return base::fail(fmt::format("invalid value {} for flag -{}: {}", base::quote(value), name,
                                    st.error().message()));
    }
  }
  // Marked only after the setter succeeded, so a failed flag keeps its previous set state.
  f->set = true;
  return true;
}

// Works on a copy of args. When an error is returned, the flags parsed before it already hold
// their new values.
base::Result<std::vector<std::string>> FlagSet::parse(Args args) {
  std::vector<std::string> rest(args.begin(), args.end());
  while (true) {
    auto more = parseOne(rest);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
  }
  return rest;
}

std::string FlagSet::helpLines() const {
  std::vector<std::string> heads;
  std::size_t width = 0;
  for (const auto& f : flags_) {
    // Heads always show two dashes, though parseOne also accepts one.
    std::string head = "  --" + f->name;
    if (!f->isBool) head += " <" + f->argName + ">";
    width = std::max(width, head.size());
    heads.push_back(std::move(head));
  }
  std::string out;
  for (std::size_t i = 0; i < flags_.size(); ++i) {
    const auto& f = *flags_[i];
    std::string line = heads[i];
    line.append(width - heads[i].size() + 3, ' ');
    line += f.usage;
    if (!f.defText.empty()) line += " (default " + f.defText + ")";
    out += line;
    out += '\n';
  }
  return out;
}

// Each round parses flags from start. parse stops at the first non-flag, which is kept as
// positional and skipped before the next round. For ["a", "-v", "b"], round one consumes nothing
// and keeps "a", round two consumes "-v" and keeps "b", and round three finds nothing left.
base::Result<std::vector<std::string>> parseInterspersed(FlagSet& fs, Args args) {
  std::vector<std::string> positional;
  std::size_t start = 0;
  while (true) {
    const Args remaining = args.subspan(start);
    auto rest = fs.parse(remaining);
    if (!rest) return std::unexpected(rest.error());
    // consumed counts flags, their values and a final "--". Checking its last element tells
    // whether parse stopped at "--" rather than at a positional word.
    const std::size_t consumed = remaining.size() - rest->size();
    if (consumed > 0 && remaining[consumed - 1] == "--") {
      positional.insert(positional.end(), rest->begin(), rest->end());
      return positional;
    }
    if (rest->empty()) return positional;
    positional.push_back(rest->front());
    start += consumed + 1;
  }
}

}  // namespace corv::cli
