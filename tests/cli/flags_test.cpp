/*
 * Tests parseInterspersed against a FlagSet holding one flag of each kind. Flags may come before,
 * between or after positionals, and the first lone "--" ends flag parsing. Parse failures come
 * back as errors with fixed messages, and every help spelling comes back as kErrHelp. Each case
 * builds a fresh GetFlags, so the values read back come only from that case's arguments.
 */
#include "cli/shell/flags.h"

#include <gtest/gtest.h>

namespace corv::cli {
namespace {

using Strings = std::vector<std::string>;

// Registers a bool, string, int and duration flag on one FlagSet; each member keeps the pointer
// the FlagSet returns, and the parsed values are read through it.
struct GetFlags {
  FlagSet fs{"get"};
  bool* json = fs.Bool("json", false, "emit one JSON object on stdout");
  std::string* identity = fs.String("identity", "", "identity", "name");
  std::int64_t* timeout = fs.Int("timeout", 0, "timeout", "s");
  base::Duration* wait = fs.Duration("wait", base::Duration{0}, "wait", "dur");
};

TEST(ParseInterspersed, FlagsAnywhereAndTheTerminator) {
  const struct {
    Strings args;
    Strings positional;
    bool json;
    std::string identity;
  } cases[] = {
      {{"github", "--json", "--identity", "bot"}, {"github"}, true, "bot"},
      {{"--json", "github", "-identity=bot"}, {"github"}, true, "bot"},
      {{"github", "--", "env", "--json"}, {"github", "env", "--json"}, false, ""},
      {{"--", "--weird-name"}, {"--weird-name"}, false, ""},
      {{"a", "b", "--json", "c"}, {"a", "b", "c"}, true, ""},
      {{"a", "--", "--", "-x"}, {"a", "--", "-x"}, false, ""},
      {{"-", "x"}, {"-", "x"}, false, ""},
      {{}, {}, false, ""},
  };
  // Only the first "--" is consumed: in the third case "--json" after it stays positional and json
  // keeps false, and in the sixth the second "--" is kept. A lone "-" is positional too.
  for (const auto& c : cases) {
    GetFlags g;
    auto got = parseInterspersed(g.fs, c.args);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.positional);
    EXPECT_EQ(*g.json, c.json);
    EXPECT_EQ(*g.identity, c.identity);
  }
}

TEST(ParseInterspersed, ParserMessages) {
  const struct {
    Strings args;
    std::string message;
  } cases[] = {
      {{"--nosuch"}, "flag provided but not defined: -nosuch"},
      {{"x", "-nosuch=1"}, "flag provided but not defined: -nosuch"},
      {{"--identity"}, "flag needs an argument: -identity"},
      {{"--timeout", "ten"}, "invalid value \"ten\" for flag -timeout: parse error"},
      {{"--timeout=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -timeout: value out of range"},
      {{"--timeout=08"}, "invalid value \"08\" for flag -timeout: parse error"},
      {{"--wait", "5"}, "invalid value \"5\" for flag -wait: parse error"},
      {{"--json=maybe"}, "invalid boolean value \"maybe\" for -json: parse error"},
      {{"---json"}, "bad flag syntax: ---json"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  // Each case must fail with exactly this message. "08" fails because a leading 0 reads as octal
  // and 8 is no octal digit, and "5" fails for -wait because a bare number without a unit is
  // rejected as a duration.
  for (const auto& c : cases) {
    GetFlags g;
    auto got = parseInterspersed(g.fs, c.args);
    ASSERT_FALSE(got.has_value()) << c.message;
    EXPECT_EQ(got.error().message(), c.message);
  }
  // One- and two-dash spellings of h and help stop parsing with kErrHelp, even when they come
  // after a positional.
  for (const char* help : {"-h", "-help", "--help", "--h"}) {
    GetFlags g;
    auto got = parseInterspersed(g.fs, Strings{"github", help});
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::is(got.error(), kErrHelp)) << help;
  }
}

TEST(FlagValues, IntegersBooleansAndDurations) {
  const struct {
    const char* in;
    std::int64_t want;
  } ints[] = {
      {"10", 10}, {"0x1f", 31}, {"0X1F", 31}, {"017", 15},  {"-8", -8},
      {"0", 0},   {"+3", 3},    {"0b101", 5}, {"0o17", 15}, {"9223372036854775807", INT64_MAX}};
  // Integers accept a sign and 0x, 0X, 0o, 0b or a leading 0 as base prefixes; e.g. "017" is
  // octal, giving 15, and the largest int64 parses without overflow.
  for (const auto& c : ints) {
    GetFlags g;
    ASSERT_TRUE(parseInterspersed(g.fs, Strings{"--timeout", c.in}).has_value()) << c.in;
    EXPECT_EQ(*g.timeout, c.want) << c.in;
  }
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    GetFlags g;
    ASSERT_TRUE(parseInterspersed(g.fs, Strings{std::string("--json=") + t}).has_value());
    EXPECT_TRUE(*g.json) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    GetFlags g;
    // --json first sets the flag true, so the false result shows that a later -json=<f> overrides
    // an earlier setting.
    ASSERT_TRUE(parseInterspersed(g.fs, Strings{"--json", std::string("-json=") + f}).has_value());
    EXPECT_FALSE(*g.json) << f;
  }
  // A boolean never takes the next argument as its value.
  GetFlags g;
  auto got = parseInterspersed(g.fs, Strings{"--json", "false"});
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*g.json);
  // The word that follows the boolean flag is left behind as a positional.
  EXPECT_EQ(*got, Strings{"false"});

  GetFlags w;
  ASSERT_TRUE(parseInterspersed(w.fs, Strings{"--wait=1m30s"}).has_value());
  EXPECT_EQ(*w.wait, std::chrono::seconds{90});
  // isSet is true only for flags that appeared in the arguments, not for ones left at their
  // default.
  EXPECT_TRUE(w.fs.isSet("wait"));
  EXPECT_FALSE(w.fs.isSet("json"));
}

}  // namespace
}  // namespace corv::cli
