// Command flags with the ordinary flag syntax: "-name" or "--name", a value
// as "-name=value" or the next argument, booleans set by "-name" alone, and
// the parser messages users and scripts already know.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "cli/shell/app.h"

namespace corv::cli {

// Returned by parse when -h, -help or --help was given and no flag of that
// name exists.
extern const base::Error kErrHelp;

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& name() const { return name_; }

  // Each returns the flag's storage, owned by the set. argName is the word
  // shown for the value in the help ("url", "dur"); empty for booleans.
  bool* Bool(std::string name, bool def, std::string usage);
  std::string* String(std::string name, std::string def, std::string usage,
                      std::string argName = "string");
  std::int64_t* Int(std::string name, std::int64_t def, std::string usage,
                    std::string argName = "int");
  base::Duration* Duration(std::string name, base::Duration def, std::string usage,
                           std::string argName = "duration");
  // A repeatable string flag; each occurrence appends.
  std::vector<std::string>* StringList(std::string name, std::string usage,
                                       std::string argName = "string");
  // A flag that takes a value and hands it to fn, which may refuse it.
  void Func(std::string name, std::string usage, std::function<base::Status(std::string_view)> fn,
            std::string argName = "value");

  // Parses args, stopping at the first non-flag argument or after "--".
  // Returns the arguments not consumed.
  base::Result<std::vector<std::string>> parse(Args args);

  // Whether the flag was given on the command line.
  bool isSet(std::string_view name) const;

  // The name of the flag that ended the parse as not defined; empty when
  // none did.
  const std::string& undefined() const { return undefined_; }

  // One line per flag in declaration order, for usage texts:
  //   "  --name <arg>   help"
  std::string helpLines() const;

  struct Flag {
    std::string name;
    std::string usage;
    std::string argName;
    bool isBool = false;
    bool set = false;
    std::function<base::Status(std::string_view)> setter;
    std::string defText;  // shown as "(default …)" when not empty
  };
  const std::vector<std::unique_ptr<Flag>>& flags() const { return flags_; }

 private:
  Flag& add(std::string name, std::string usage, std::string argName, bool isBool,
            std::function<base::Status(std::string_view)> setter);
  Flag* find(std::string_view name);
  // One flag step; returns false when parsing stops (non-flag or "--").
  base::Result<bool> parseOne(std::vector<std::string>& args);

  std::string name_;
  std::string undefined_;
  std::vector<std::unique_ptr<Flag>> flags_;
  // Storage for the typed values; stable addresses.
  std::vector<std::unique_ptr<bool>> bools_;
  std::vector<std::unique_ptr<std::string>> strings_;
  std::vector<std::unique_ptr<std::int64_t>> ints_;
  std::vector<std::unique_ptr<base::Duration>> durations_;
  std::vector<std::unique_ptr<std::vector<std::string>>> lists_;
};

// Parses flags anywhere among the positional arguments; everything after a
// "--" is positional.
base::Result<std::vector<std::string>> parseInterspersed(FlagSet& fs, Args args);

// Parses Go-style integers: decimal, 0x hex, 0o/leading-zero octal, 0b binary.
base::Result<std::int64_t> parseInt(std::string_view s);
// true/false, 1/0, t/f and their upper-case forms.
base::Result<bool> parseBool(std::string_view s);

}  // namespace corv::cli
