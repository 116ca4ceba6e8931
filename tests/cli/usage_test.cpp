// Flag sets, usage texts and argument checks of every command, and the
// command lines that the help texts and the skill file teach.
#include <gtest/gtest.h>

#include <sstream>

#include "base/text.h"
#include "cli/commands/commands.h"
#include "cli/commands/skill_text.h"
#include "cli/shell/command_flags.h"
#include "fake_app.h"

namespace corv::cli {
namespace {

using testing::FakeApp;

// Ids of the right shape: a kind prefix and 32 characters from the lowercase base32 alphabet that
// the error messages require. A case that uses one of them fails only because the kind is wrong
// for the command, as with kAm given to secret flag. kSec mixes 'b' and '7' so that both letters
// and digits are used.
const std::string kAm = "am_" + std::string(32, 'a');
const std::string kSec = "sec_" + std::string(16, 'b') + std::string(16, '7');
const std::string kTgt = "tgt_" + std::string(32, '2');
const std::string kIdn = "idn_" + std::string(32, 'z');

// Uses getline, so a trailing newline adds no empty element, while blank lines in the middle stay
// as empty strings: "a\n\nb\n" gives {"a", "", "b"}. The example scanner below relies on those
// empty strings to end an Examples block.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Takes the first list by value and appends the second to it, so the shared word lists in the
// cases stay untouched when "--help" or a bad flag is added.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One command's expected help: how to call it, the name its flag errors carry, and the first lines
// of its usage text.
struct CommandCase {
  std::vector<std::string> words;  // command word(s) before the flags
  // The name a flag error starts with, as in "corv secret set: flag provided but not defined:
  // -nosuch".
  std::string setName;
  // The synopsis lines, white space around each trimmed.
  std::vector<std::string> synopsis;
};

// Built once as a function-local static. A case may list fewer synopsis lines than the command
// prints, because only that many leading lines are compared. So identity update, auth-method
// create and auth-method update check only the first line they share with identity create.
const std::vector<CommandCase>& commandCases() {
  static const std::vector<CommandCase> kCases = {
      {{"enroll"}, "enroll", {"usage: corv enroll [--token <enrollment-token>]"}},
      {{"whoami"}, "whoami", {"usage: corv whoami"}},
      {{"fingerprint"}, "fingerprint", {"usage: corv fingerprint"}},
      {{"pin-signing-key"},
       "pin-signing-key",
       {"usage: corv pin-signing-key [--fingerprint <expected>]"}},
      {{"server"}, "server", {"usage: corv server set <url>"}},
      {{"discover"}, "discover", {"usage: corv discover <host[:port]>"}},
      {{"grants"}, "grants", {"usage: corv grants"}},
      {{"request-grant"},
       "request-grant",
       {"usage: corv request-grant <target> [--identity <name>] [--write] --note \"<why>\" "
        "[--wait <dur>]"}},
      {{"get"},
       "get",
       {"usage: corv get <target> [--identity <name>] [--method <type>] [--staged]",
        "[--out <path> | --stdout] [--ttl <duration>]", "[--no-wait] [--approval <rap>]"}},
      {{"run"},
       "run",
       {"usage: corv run <target> [--identity <name>] [--method <type>] [--staged]",
        "[--min-validity <s>] [--approval <rap>] -- <cmd> [args…]"}},
      {{"totp"},
       "totp",
       {"usage: corv totp <target> [--identity <name>] [--min-validity <s>]",
        "[--no-wait] [--approval <rap>]"}},
      {{"secret", "set"},
       "secret set",
       {"usage: corv secret set <auth-method-id> --type <type> [--generate] "
        "[--approval-required] [--no-wait] [--approval <wap>] [--json]"}},
      {{"secret", "flag"}, "secret flag", {"usage: corv secret flag <secret-id> [--json]"}},
      {{"secret", "list"}, "secret list", {"usage: corv secret list <auth-method-id> [--json]"}},
      {{"secret", "stage"},
       "secret stage",
       {"usage: corv secret stage|promote|discard <secret-id> [--json]"}},
      {{"secret", "promote"},
       "secret promote",
       {"usage: corv secret stage|promote|discard <secret-id> [--json]"}},
      {{"secret", "discard"},
       "secret discard",
       {"usage: corv secret stage|promote|discard <secret-id> [--json]"}},
      {{"target", "create"},
       "target create",
       {"usage: corv target create --name <target-name> [--matcher <host>]... --identity "
        "<identity-name>",
        "--type <method-type> [--env-name <name>] [--generate] [--json]",
        "corv target delete <target-id> [--json]"}},
      {{"identity", "create"},
       "identity create",
       {"usage: corv identity create <target-id> --name <name> --type <method-type> "
        "[--generate] [--json]",
        "corv identity update <identity-id> --name <name> [--json]",
        "corv auth-method create <identity-id> --type <method-type> [--env-name <name>] "
        "[--generate] [--json]",
        "corv auth-method update <auth-method-id> (--env-name <name> | --clear-env-name) "
        "[--json]",
        "corv identity delete <identity-id> [--json]",
        "corv auth-method delete <auth-method-id> [--json]"}},
      {{"git-credential", "get"},
       "git-credential get",
       {"usage: corv git-credential get|store|erase [--token @<file>] [--timeout <s>] [--json]",
        "corv git-credential setup [--host <host>] [--global] [--json]"}},
      {{"git-credential", "erase"},
       "git-credential erase",
       {"usage: corv git-credential get|store|erase [--token @<file>] [--timeout <s>] [--json]",
        "corv git-credential setup [--host <host>] [--global] [--json]"}},
      {{"git-credential", "setup"},
       "git-credential setup",
       {"usage: corv git-credential setup [--host <host>] [--global] [--json]"}},
      {{"identity", "update"},
       "identity update",
       {"usage: corv identity create <target-id> --name <name> --type <method-type> "
        "[--generate] [--json]"}},
      {{"auth-method", "create"},
       "auth-method create",
       {"usage: corv identity create <target-id> --name <name> --type <method-type> "
        "[--generate] [--json]"}},
      {{"auth-method", "update"},
       "auth-method update",
       {"usage: corv identity create <target-id> --name <name> --type <method-type> "
        "[--generate] [--json]"}},
  };
  // The reference stays valid for the whole run because the vector is static; allCases copies it
  // before adding to it.
  return kCases;
}

// All four delete sub-commands print this same four-line synopsis, whichever kind was asked for.
const std::vector<std::string> kDeleteSynopsis = {
    "usage: corv secret delete <secret-id> [--json]",
    "corv auth-method delete <auth-method-id> [--json]",
    "corv identity delete <identity-id> [--json]",
    "corv target delete <target-id> [--json]",
};

// Copies the static cases and appends one case for each delete kind, with a set name such as
// "target delete" and the shared synopsis.
std::vector<CommandCase> allCases() {
  std::vector<CommandCase> all = commandCases();
  for (const char* kind : {"secret", "auth-method", "identity", "target"}) {
    all.push_back({{kind, "delete"}, std::string(kind) + " delete", kDeleteSynopsis});
  }
  return all;
}

// For every command, --help must exit 0 with nothing on stderr and end in exactly one newline. An
// unknown flag must exit 2 and print, on stderr only, the flag error followed by that same help
// text byte for byte.
TEST(CommandUsage, HelpPrintsTheSynopsisAndUnknownFlagsExit2WithTheSameUsage) {
  for (const auto& c : allCases()) {
    SCOPED_TRACE(c.setName);
    FakeApp help;
    EXPECT_EQ(help.run(concat(c.words, {"--help"})), 0);
    EXPECT_EQ(help.err.str(), "");
    const std::string usage = help.out.str();
    // ASSERT rather than EXPECT, because the line split and the comparison with the error output
    // below both assume a terminated final line; the next check forbids a trailing blank line.
    ASSERT_TRUE(usage.ends_with("\n"));
    EXPECT_FALSE(usage.ends_with("\n\n"));
    const auto got = lines(usage);
    // Guards the indexing below: the help must have at least as many lines as the synopsis being
    // checked.
    ASSERT_GE(got.size(), c.synopsis.size());
    for (std::size_t i = 0; i < c.synopsis.size(); ++i) {
      // Continuation lines of a synopsis are indented in the help, so both sides are compared
      // after trimming.
      EXPECT_EQ(base::trimSpace(got[i]), c.synopsis[i]);
    }
    // The leading newline means "Exit codes: " must start a line of its own, and it cannot be on
    // the first line.
    EXPECT_NE(usage.find("\nExit codes: "), std::string::npos);

    FakeApp bad;
    // The stray positional "x" comes before the bad flag. Flags are therefore still parsed after a
    // positional, and the flag error is reported instead of any argument-count error. The message
    // names the flag with one dash even though two were given.
    EXPECT_EQ(bad.run(concat(c.words, {"x", "--nosuch"})), 2);
    EXPECT_EQ(bad.out.str(), "");
    // The usage appended here is the exact text --help printed, so the two paths must render the
    // same help.
    EXPECT_EQ(bad.err.str(),
              "corv " + c.setName + ": flag provided but not defined: -nosuch\n" + usage);
  }
}

// Each flag's line in the help: its name, a value placeholder unless it is a
// switch, and the help text as the command documents it.
struct FlagLine {
  std::string name;
  // True gives "--name <" at the start of the line, with a placeholder; false is a switch, written
  // "--name " followed by a space.
  bool takesValue;
  std::string help;
};

// Help texts shared by several commands. They are matched as exact substrings, so a wording change
// in any command must be made here as well.
const std::string kAgentToken =
    "agent token override (CI), never persisted: @<file> (mode 0600) or - (one line on stdin); "
    "a literal value is refused";
const std::string kAgentTimeout =
    "per-request timeout in seconds (default 10); the retry budget scales with it";
const std::string kJSON = "emit one JSON object on stdout";
const std::string kIdentity = "identity name (required if the target has more than one)";
const std::string kMethod =
    "auth method type or am_ id (required if the identity has more than one)";
const std::string kStaged = "deliver active candidates only; never fall back to live";
const std::string kRap = "resume a retrieval approval (rap_…) opened by an earlier run";
const std::string kRapNoWait =
    "file the retrieval approval and exit 0 with its id instead of waiting";
// Used by every command that takes a Write Approval id, as opposed to kRap, which is for retrieval
// approvals.
const std::string kWapArgument = "resume this exact Write Approval";
const std::string kWriteTimeout = "per-request timeout in seconds";
// The generation flags, in the order the commands print them; secret set, secret stage, target
// create and graphFlags all splice them in at the same position.
const std::vector<FlagLine> kGeneration = {
    {"generate", false, "generate a password or key locally; no stdin value"},
    {"length", true, "generated password length (1–65536)"},
    {"charset", true, "generated password alphabet: alnum or ascii"},
};

// Same as concat, for flag lines: the first list is taken by value and the second appended.
std::vector<FlagLine> with(std::vector<FlagLine> a, const std::vector<FlagLine>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Under each command's Flags heading, the flag lines must be exactly the documented ones in the
// documented order. Each line must have the right name, a placeholder only for flags that take a
// value, and exactly the documented help text.
TEST(CommandUsage, FlagHelpLinesAsDocumented) {
  const std::vector<FlagLine> agent = {
      {"json", false, kJSON}, {"token", true, kAgentToken}, {"timeout", true, kAgentTimeout}};
  // The four delete commands share one flag set, so they must print identical flag lines.
  const std::vector<FlagLine> deleteFlags = {{"no-wait", false, "return pending Write Approval"},
                                             {"approval", true, kWapArgument},
                                             {"json", false, "print the deletion as JSON"},
                                             {"token", true, kAgentToken},
                                             {"timeout", true, kWriteTimeout}};
  // Shared by identity create and auth-method update. The command-specific flags come first, then
  // the generation flags, then approval, output, token and timeout. That order is compared line by
  // line.
  const std::vector<FlagLine> graphFlags = with(
      {{"name", true, "Identity name"},
       {"type", true, "Auth Method type"},
       {"env-name", true, "environment variable base name"},
       {"clear-env-name", false, "clear the environment variable base name"},
       {"totp-file", true, "private file containing the Target-issued TOTP seed"},
       {"passphrase", true, "none or generate, never a literal value"},
       {"passphrase-file", true, "private passphrase file"}},
      with(kGeneration, {{"approval-required", false, "require approval for dispensing material"},
                         {"no-wait", false, "return pending approval without Coverage"},
                         {"approval", true, kWapArgument},
                         {"json", false, "print identifiers as JSON"},
                         {"token", true, kAgentToken},
                         {"timeout", true, kWriteTimeout}}));
  // Each pair is the command words to call with --help and the flag lines expected, top to bottom.
  const std::vector<std::pair<std::vector<std::string>, std::vector<FlagLine>>> cases = {
      {{"enroll"},
       {{"token", true,
         "enrollment token from the web UI: the token, @<file> (mode 0600) or - (one line on "
         "stdin)"},
        {"json", false, kJSON}}},
      {{"whoami"}, agent},
      {{"fingerprint"}, {{"json", false, kJSON}}},
      {{"pin-signing-key"},
       {{"fingerprint", true,
         "the signing key fingerprint the human read in the web UI; pins only on an exact "
         "match"},
        {"json", false, kJSON},
        {"timeout", true, kAgentTimeout}}},
      {{"server"}, {{"json", false, kJSON}, {"timeout", true, kAgentTimeout}}},
      {{"discover"}, agent},
      {{"grants"}, agent},
      {{"request-grant"},
       with({{"identity", true, "narrow the request to one identity"},
             {"write", false, "ask for write access (includes read)"},
             {"note", true, "why the access is needed (required; shown to the approving human)"},
             {"wait", true, "poll until decided or this duration elapses (e.g. 90s, 10m)"}},
            agent)},
      {{"get"},
       with({{"staged", false, kStaged}, {"identity", true, kIdentity}, {"method", true, kMethod}},
            with(agent,
                 {{"out", true, "force file delivery to this path (0600, never overwrites)"},
                  {"stdout", false, "force printing to stdout for any type (not tracked)"},
                  {"ttl", true,
                   "delivery TTL for file deliveries (default 15m; 0 = keep, still recorded)"},
                  {"no-wait", false, kRapNoWait},
                  {"approval", true, kRap}}))},
      {{"run"},
       {{"staged", false, kStaged},
        {"identity", true, kIdentity},
        {"method", true, kMethod},
        {"min-validity", true, "minimum seconds of totp code lifetime at start (0–30)"},
        {"json", false, "render corv's own errors as one JSON line on stderr"},
        {"token", true,
         "agent token override (CI), never persisted: @<file> (mode 0600); - is refused, the "
         "child inherits stdin"},
        {"timeout", true, kAgentTimeout},
        {"approval", true, kRap}}},
      {{"totp"},
       with({{"identity", true, kIdentity},
             {"min-validity", true, "minimum seconds of code lifetime to accept (0–30)"}},
            with(agent, {{"no-wait", false, kRapNoWait}, {"approval", true, kRap}}))},
      {{"secret", "set"},
       with({{"no-wait", false, "return pending Write Approval without fetching Coverage"},
             {"approval", true, kWapArgument},
             {"approval-required", false, "require owner approval for dispensing"},
             {"type", true, "Secret type"},
             {"passphrase", true, "none or generate (never a literal value)"},
             {"passphrase-file", true, "private file containing the exact passphrase"}},
            with(kGeneration, {{"json", false, "print minted ids as JSON"},
                               {"token", true, kAgentToken},
                               {"timeout", true, kWriteTimeout}}))},
      {{"secret", "flag"},
       {{"json", false, "print the flagged Secret id as JSON"},
        {"token", true, kAgentToken},
        {"timeout", true, kWriteTimeout}}},
      {{"secret", "stage"},
       with({{"no-wait", false, "return pending Write Approval"},
             {"approval", true, kWapArgument},
             {"type", true, "Secret type the candidate must have (totp required for a seed)"}},
            with(kGeneration,
                 {{"json", false, "print ids and version as JSON"},
                  {"passphrase", true, "none or generate (never a literal value)"},
                  {"passphrase-file", true, "private file containing the exact passphrase"},
                  {"token", true, kAgentToken},
                  {"timeout", true, kWriteTimeout}}))},
      {{"secret", "list"}, agent},
      {{"secret", "delete"}, deleteFlags},
      {{"target", "delete"}, deleteFlags},
      {{"identity", "delete"}, deleteFlags},
      {{"auth-method", "delete"}, deleteFlags},
      {{"target", "create"},
       with({{"name", true, "Target name"},
             {"identity", true, "Identity name"},
             {"type", true, "Auth Method type"},
             {"env-name", true, "environment variable base name"},
             {"matcher", true, "host, host:port or *.wildcard (repeatable)"},
             {"totp-file", true, "private file containing the Target-issued TOTP seed"},
             {"passphrase", true, "none or generate, never a literal value"},
             {"passphrase-file", true, "private passphrase file"}},
            with(kGeneration,
                 {{"approval-required", false, "require approval for dispensing material"},
                  {"no-wait", false, "return the pending approval without waiting"},
                  {"approval", true, kWapArgument},
                  {"json", false, "print identifiers as JSON"},
                  {"token", true, kAgentToken},
                  {"timeout", true, kWriteTimeout}}))},
      {{"identity", "create"}, graphFlags},
      {{"auth-method", "update"}, graphFlags},
      {{"git-credential", "store"},
       {{"json", false, "render corv's own errors as one JSON line on stderr"},
        {"token", true,
         "agent token override (CI), never persisted: @<file> (mode 0600); - is refused, stdin "
         "carries git's request"},
        {"timeout", true, kAgentTimeout}}},
      {{"git-credential", "setup"},
       {{"host", true, "register the helper for this https host only"},
        {"global", false, "write the user's git configuration, not the repository's"},
        {"json", false, "render corv's own errors as one JSON line on stderr"}}},
  };
  for (const auto& [words, flags] : cases) {
    FakeApp f;
    // words[0] in the message names the failing command, because several cases share their first
    // word.
    ASSERT_EQ(f.run(concat(words, {"--help"})), 0) << words[0];
    const std::string usage = f.out.str();
    // The flag lines follow the "Flags:" (or "Flags of …:") heading.
    std::vector<std::string> flagLines;
    // A small state machine. A "Flags…:" heading opens a section; lines beginning "  --" are
    // collected; any other line, including a blank line or a wrapped continuation, closes it.
    // Flags printed after such a line would not be collected.
    bool inFlags = false;
    for (const auto& l : lines(usage)) {
      // Matches both a plain "Flags:" heading and a "Flags of …:" heading, so every flag section
      // in the help counts.
      if (l.starts_with("Flags") && l.ends_with(":")) {
        inFlags = true;
      } else if (inFlags && l.starts_with("  --")) {
        flagLines.push_back(l);
      } else {
        inFlags = false;
      }
    }
    // Exactly the documented flags, in the documented order.
    ASSERT_EQ(flagLines.size(), flags.size()) << words[0] << " " << words.back() << "\n" << usage;
    for (std::size_t i = 0; i < flags.size(); ++i) {
      const std::string& l = flagLines[i];
      // For example "  --ttl <" for a value flag and "  --stdout " for a switch; a switch printed
      // with a placeholder fails here.
      const std::string head = "  --" + flags[i].name + (flags[i].takesValue ? " <" : " ");
      EXPECT_TRUE(l.starts_with(head)) << l;
      // The help text must follow at least three spaces, which separate it from the name column.
      const std::size_t at = l.find("   " + flags[i].help);
      EXPECT_NE(at, std::string::npos) << l;
      if (at != std::string::npos) {
        // Whatever follows the help text must be empty or start with " (default ", so a line
        // ending in " (default 32)" passes while any other trailing words fail. The documented
        // text therefore has to be the whole description.
        const std::string after = l.substr(at + 3 + flags[i].help.size());
        EXPECT_TRUE(after.empty() || after.starts_with(" (default ")) << l;
      }
    }
  }
}

// Integer flags take defaults and parse values in several forms; string flags take any text, which
// the commands judge later; repeatable flags keep the order they were given in.
TEST(CommandFlags, KindsAndDefaults) {
  {
    FlagSet fs("run");
    const RunFlags f = defineRunFlags(fs);
    EXPECT_EQ(*f.minValidity, 10);
    // Integer values keep their base prefixes: "0x10" is read as hex and gives 16, and "010" is
    // read as octal and gives 8. The --name=value form is accepted alongside "--name value".
    auto rest = fs.parse(std::vector<std::string>{"--min-validity", "0x10", "--timeout=010"});
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(*f.minValidity, 16);
    EXPECT_EQ(*f.timeout, 8);
  }
  {
    FlagSet fs("totp");
    // totp's default minimum validity is 5, unlike run's 10; each command defines its own default.
    EXPECT_EQ(*defineTotpFlags(fs).minValidity, 5);
  }
  {
    // --ttl and --wait take any text: their durations are judged by the
    // commands, with their own messages.
    FlagSet fs("get");
    const GetFlags f = defineGetFlags(fs);
    // Parsing accepts "soon" for --ttl and "forever" for --wait; only the commands reject such
    // durations.
    ASSERT_TRUE(fs.parse(std::vector<std::string>{"--ttl", "soon"}).has_value());
    EXPECT_EQ(*f.ttl, "soon");
    FlagSet rg("request-grant");
    const RequestGrantFlags r = defineRequestGrantFlags(rg);
    ASSERT_TRUE(rg.parse(std::vector<std::string>{"--wait=forever"}).has_value());
    EXPECT_EQ(*r.wait, "forever");
  }
  {
    FlagSet fs("target create");
    const TargetCreateFlags f = defineTargetCreateFlags(fs);
    EXPECT_EQ(*f.generation.length, 32);
    // Both forms of --matcher add to one list in the order given, "b.example" before "a.example",
    // with no sorting.
    auto rest = fs.parse(std::vector<std::string>{"--matcher", "b.example", "--matcher=a.example",
                                                  "--generate", "--length", "64"});
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(*f.matchers, (std::vector<std::string>{"b.example", "a.example"}));
    EXPECT_TRUE(*f.generation.generate);
    EXPECT_EQ(*f.generation.length, 64);
    // isSet reports only flags that appeared on the command line. charset still has its default,
    // but it counts as not set.
    EXPECT_TRUE(fs.isSet("length"));
    EXPECT_FALSE(fs.isSet("charset"));
  }
  {
    FakeApp f;
    // The timeout flag of get is an integer, so "soon" fails at parse time with exit 2, and the
    // usage follows the error line.
    EXPECT_EQ(f.run({"get", "github", "--timeout", "soon"}), 2);
    EXPECT_TRUE(f.err.str().starts_with(
        "corv get: invalid value \"soon\" for flag -timeout: parse error\nusage: corv get "))
        << f.err.str();
  }
}

// Everything after "--" on a run command line is handed to the child command unparsed, even words
// that look like corv's own flags.
TEST(CommandFlags, RunChildCommandLineIsNeverParsed) {
  FlagSet fs("run");
  const RunFlags f = defineRunFlags(fs);
  const std::vector<std::string> args = {"github", "--identity", "bot", "--", "env", "--json"};
  // The returned positionals are the target followed by the child's words. The "--" itself is
  // dropped, and "--json" after it stays a child argument, so corv's own json flag remains false.
  auto pos = parseInterspersed(fs, args);
  ASSERT_TRUE(pos.has_value());
  EXPECT_EQ(*pos, (std::vector<std::string>{"github", "env", "--json"}));
  EXPECT_FALSE(*f.json);
  EXPECT_EQ(*f.identity, "bot");

  // Through the command: --json after the -- belongs to the child, so corv's
  // own report stays text.
  FakeApp app;
  // A config directory that does not exist makes the run fail after parsing. The error is plain
  // text starting "error: ", proving that the child's --json did not switch corv to JSON.
  app.env["PATH"] = "/usr/bin:/bin";
  app.env["CORVANE_CONFIG_DIR"] = "/nonexistent/corv-config";
  EXPECT_NE(app.run({"run", "github", "--", "env", "--json"}), 0);
  EXPECT_TRUE(app.err.str().starts_with("error: ")) << app.err.str();
  FakeApp help;
  help.env = app.env;
  // The child's --help is not corv's, so nothing is printed to stdout and the run still fails
  // rather than exiting 0 with usage.
  EXPECT_NE(help.run({"run", "github", "--", "env", "--help"}), 0);
  EXPECT_EQ(help.out.str(), "");
}

TEST(CommandFlags, DoubleDashMakesAFlagLikeWordTheTarget) {
  FlagSet fs("get");
  const GetFlags f = defineGetFlags(fs);
  // A leading "--" ends flag parsing, so "--weird-name" comes back as the positional target
  // instead of an unknown flag.
  auto pos = parseInterspersed(fs, std::vector<std::string>{"--", "--weird-name"});
  ASSERT_TRUE(pos.has_value());
  EXPECT_EQ(*pos, (std::vector<std::string>{"--weird-name"}));

  FlagSet both("get");
  const GetFlags b = defineGetFlags(both);
  // Flags are parsed on both sides of a positional: "github" is the only word left, and both
  // --json and --identity take effect.
  pos = parseInterspersed(both, std::vector<std::string>{"github", "--json", "--identity", "bot"});
  ASSERT_TRUE(pos.has_value());
  EXPECT_EQ(*pos, (std::vector<std::string>{"github"}));
  EXPECT_TRUE(*b.json);
  EXPECT_EQ(*b.identity, "bot");
  (void)f;

  // A FakeApp without CORVANE_CONFIG_DIR has no home directory to fall back to. The run gets past
  // every usage check and ends at the configuration lookup with exit 1.
  FakeApp app;
  // "--weird-name" is the target: the command goes past its usage checks
  // and stops only at the missing configuration.
  EXPECT_EQ(app.run({"get", "--", "--weird-name"}), 1);
  EXPECT_EQ(app.err.str(),
            "error: no config directory: home directory unknown — set CORVANE_CONFIG_DIR\n");
}

// Each case gives an exact exit code and exact stderr with nothing on stdout. Exit 2 is a usage
// error. The exit-1 cases are well-formed calls that pass every argument check and stop only at
// the missing configuration directory.
TEST(CommandArguments, UsageErrorsBeforeAnythingElse) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // Appended to every error about an id's kind or shape, telling where ids can be found.
  const std::string ids =
      "hint: ids come from corv discover <host> --json (Targets, Identities, Auth Methods) and "
      "corv secret list <auth-method-id> (Secrets)\n";
  // Where two checks could both fail, the case shows which one runs first. secret stage with two
  // ids and a negative timeout reports the id count. secret flag with a negative timeout reports
  // the timeout, while a wrong-kind id with a valid timeout reports the id. An uppercase final
  // character makes an am_ id malformed.
  const std::vector<Case> cases = {
      {{"enroll", "extra"}, 2, "error: enroll: unexpected argument \"extra\"\n"},
      {{"whoami", "me"}, 2, "error: whoami: unexpected argument \"me\"\n"},
      {{"fingerprint", "x", "y"}, 2, "error: fingerprint: unexpected argument \"x\"\n"},
      {{"pin-signing-key", "F67H"}, 2, "error: pin-signing-key: unexpected argument \"F67H\"\n"},
      {{"server"}, 2, "error: server: the only subcommand is set — corv server set <url>\n"},
      {{"server", "move", "https://x"},
       2,
       "error: server: the only subcommand is set — corv server set <url>\n"},
      {{"server", "set"}, 2, "error: server set: give exactly one URL — corv server set <url>\n"},
      {{"server", "set", "https://vault.example/api"},
       1,
       "error: no config directory: home directory unknown — set CORVANE_CONFIG_DIR\n"},
      {{"discover", " "},
       2,
       "error: discover: exactly one non-empty <host[:port]> argument required\n"},
      {{"grants", "all"}, 2, "error: grants: takes no arguments\n"},
      {{"request-grant"},
       2,
       "error: request-grant: exactly one non-empty <target> argument required\n"},
      {{"get", "a", "b"}, 2, "error: get: exactly one non-empty <target> argument required\n"},
      {{"totp", ""}, 2, "error: totp: exactly one non-empty <target> argument required\n"},
      {{"run", "--", "gh"},
       2,
       "error: run: exactly one non-empty <target> argument required before the --\n"},
      {{"run", "github"},
       2,
       "error: run: no command — write it after --, e.g. corv run github -- gh repo list\n"},
      {{"run", "github", "--"},
       2,
       "error: run: no command — write it after --, e.g. corv run github -- gh repo list\n"},
      {{"secret", "set", "am_" + std::string(31, 'a') + "A"},
       2,
       "error: secret set requires exactly one Auth Method id (am_ followed by 32 lowercase "
       "base32 characters)\n" +
           ids},
      {{"secret", "set", kAm},
       2,
       "error: secret set: --type must be password, api-key, totp, pgp-key, or ssh-key; "
       "passphrases require a paired write\n"},
      {{"secret", "flag", kSec, "--timeout", "-1"},
       2,
       "error: secret flag requires a nonnegative timeout\n"},
      {{"secret", "flag", kAm, "--timeout", "5"},
       2,
       "error: secret flag requires one canonical Secret id\n" + ids},
      {{"secret", "promote", kAm},
       2,
       "error: secret promote: exactly one canonical Secret id is required\n" + ids},
      {{"secret", "stage", kSec, kSec, "--timeout", "-1"},
       2,
       "error: secret stage: exactly one canonical Secret id is required\n" + ids},
      {{"secret", "list"},
       2,
       "error: secret list requires exactly one Auth Method id (am_ followed by 32 lowercase "
       "base32 characters)\n" +
           ids},
      {{"secret", "list", kIdn},
       2,
       "error: secret list requires exactly one Auth Method id (am_ followed by 32 lowercase "
       "base32 characters)\n" +
           ids},
      {{"secret", "list", kAm, "--timeout", "-1"},
       2,
       "error: secret list: --timeout must not be negative\n"},
      {{"secret", "list", kAm, "--token", "cvat_literal"},
       2,
       "error: a literal --token value puts the agent token in argv and shell history, so it is "
       "not accepted — use CORVANE_TOKEN, --token @<file> (mode 0600) or --token - (one line on "
       "stdin)\n"},
      {{"secret", "list", kAm},
       1,
       "error: no config directory: home directory unknown — set CORVANE_CONFIG_DIR\n"},
      {{"secret", "stage", kSec},
       1,
       "error: no config directory: home directory unknown — set CORVANE_CONFIG_DIR\n"},
      {{"secret", "delete", kAm},
       2,
       "error: secret delete requires exactly one canonical sec id\n" + ids},
      {{"target", "delete", kTgt},
       1,
       "error: no config directory: home directory unknown — set CORVANE_CONFIG_DIR\n"},
      {{"identity", "delete", kTgt},
       2,
       "error: identity delete requires exactly one canonical idn id\n" + ids},
      {{"auth-method", "delete", kAm},
       1,
       "error: no config directory: home directory unknown — set CORVANE_CONFIG_DIR\n"},
      {{"target", "create", "acme"}, 2, "error: target create takes no positional arguments\n"},
      {{"identity", "create", kIdn},
       2,
       "error: identity create requires exactly one canonical tgt id\n" + ids},
      {{"identity", "update", kIdn},
       2,
       "error: --name requires a normalized nonblank Identity name of at most 200 characters\n"},
      {{"auth-method", "create", kTgt},
       2,
       "error: auth-method create requires exactly one canonical idn id\n" + ids},
      {{"auth-method", "update", kIdn, "--env-name", "X"},
       2,
       "error: auth-method update requires exactly one canonical am id\n" + ids},
      {{"target", "delete", "shop", "--json"},
       2,
       "{\"error\":\"usage\",\"hint\":\"ids come from corv discover \\u003chost\\u003e --json "
       "(Targets, Identities, Auth Methods) and corv secret list \\u003cauth-method-id\\u003e "
       "(Secrets)\",\"message\":\"target delete requires exactly one canonical tgt id\"}\n"},
      {{"auth-method", "update", kAm},
       2,
       "error: update requires --env-name or --clear-env-name\n"},
      {{"get", "--json"},
       2,
       "{\"error\":\"usage\",\"message\":\"get: exactly one non-empty \\u003ctarget\\u003e "
       "argument "
       "required\"}\n"},
  };
  for (const auto& c : cases) {
    FakeApp f;
    EXPECT_EQ(f.run(c.args), c.code) << c.args[0];
    EXPECT_EQ(f.err.str(), c.err);
    EXPECT_EQ(f.out.str(), "");
  }
}

// A group word lists its sub-words, one line each: asked for with a help
// word, and as the usage error of a missing or unknown sub-word.
TEST(CommandArguments, AGroupWordListsItsSubWords) {
  // The group help layout: a usage line, a blank line, the "Sub-commands:" heading, one line per
  // sub-word, a blank line and a closing pointer. That makes five lines more than there are
  // sub-words, which the loop checks for each group.
  const std::string secret =
      "usage: corv secret <sub-command> [arguments] [flags]\n"
      "\n"
      "Sub-commands:\n"
      "  list      list an Auth Method's Secrets with their ids, versions and candidates\n"
      "  set       create a Secret from stdin or a generated value\n"
      "  flag      flag a Secret as possibly compromised\n"
      "  stage     write a candidate version next to the live one (rotation)\n"
      "  promote   make the candidate you staged live\n"
      "  discard   drop the candidate you staged\n"
      "  delete    delete a Secret (the owner can restore it)\n"
      "\n"
      "corv secret <sub-command> --help shows its arguments, flags and exit codes.\n";
  FakeApp help;
  EXPECT_EQ(help.run({"secret", "--help"}), 0);
  EXPECT_EQ(help.out.str(), secret);
  EXPECT_EQ(help.err.str(), "");

  struct Case {
    std::string word;
    std::vector<std::string> subs;
  };
  // Each group's sub-words, in the order the help must list them.
  const std::vector<Case> groups = {
      {"secret", {"list", "set", "flag", "stage", "promote", "discard", "delete"}},
      {"target", {"create", "delete"}},
      {"identity", {"create", "update", "delete"}},
      {"auth-method", {"create", "update", "delete"}},
  };
  for (const auto& g : groups) {
    SCOPED_TRACE(g.word);
    FakeApp asked;
    // The single-dash "-h" asks for help just as "--help" does, and it also exits 0.
    EXPECT_EQ(asked.run({g.word, "-h"}), 0);
    const std::string usage = asked.out.str();
    const auto got = lines(usage);
    // Sub-word lines start at index 3, after the usage line, the blank line and the heading.
    ASSERT_EQ(got.size(), g.subs.size() + 5);
    for (std::size_t i = 0; i < g.subs.size(); ++i) {
      const std::string& l = got[3 + i];
      EXPECT_TRUE(l.starts_with("  " + g.subs[i] + " ")) << l;
      // Each sub-word needs a real description: the trimmed line must be more than ten characters
      // longer than the word, so a line for "create" needs more than 16 characters.
      EXPECT_GT(base::trimSpace(l).size(), g.subs[i].size() + 10) << l;
    }

    FakeApp missing;
    // A group word alone exits 2, and its error is followed by exactly the text -h printed.
    EXPECT_EQ(missing.run({g.word}), 2);
    EXPECT_EQ(missing.out.str(), "");
    EXPECT_EQ(missing.err.str(), "error: " + g.word + ": a sub-command is required\n" + usage);

    FakeApp unknown;
    // An unknown sub-word is named in the error and gets the same usage; the argument after it is
    // never looked at.
    EXPECT_EQ(unknown.run({g.word, "rename", "x"}), 2);
    EXPECT_EQ(unknown.out.str(), "");
    EXPECT_EQ(unknown.err.str(), "error: " + g.word + ": unknown sub-command \"rename\"\n" + usage);
  }
}

// A typo gets one line naming what was likely meant, between the error and
// the usage; what is near nothing gets none.
TEST(CommandArguments, ATypoGetsOneDidYouMeanLine) {
  // The help outputs are captured only to serve as the expected usage tail of each case; their
  // exit codes are not checked here.
  FakeApp top;
  top.run({"help"});
  const std::string topUsage = top.out.str();
  FakeApp secret;
  secret.run({"secret", "--help"});
  FakeApp get;
  get.run({"get", "--help"});
  FakeApp run;
  run.run({"run", "--help"});

  struct Case {
    std::vector<std::string> args;
    std::string first;       // the error line
    std::string suggestion;  // empty: no such line
    std::string usage;
  };
  // Suggestions ignore case ("Get"), tolerate swapped letters ("grnats"), map a bare sub-word to
  // its group ("stage"), and name every match when more than one fits ("set"). A word near nothing
  // ("xyzzy", "--frobnicate") gets no suggestion line. Unknown top-level commands have no "error:
  // " prefix; sub-word errors do.
  const std::vector<Case> cases = {
      {{"gett", "github"}, "unknown command \"gett\"", "did you mean get?", topUsage},
      {{"Get"}, "unknown command \"Get\"", "did you mean get?", topUsage},
      {{"grnats"}, "unknown command \"grnats\"", "did you mean grants?", topUsage},
      {{"stage", "x"}, "unknown command \"stage\"", "did you mean secret stage?", topUsage},
      {{"set"}, "unknown command \"set\"", "did you mean secret set or server set?", topUsage},
      {{"xyzzy"}, "unknown command \"xyzzy\"", "", topUsage},
      {{"secret", "sett"},
       "error: secret: unknown sub-command \"sett\"",
       "did you mean secret set?",
       secret.out.str()},
      {{"secret", "Promote", kSec},
       "error: secret: unknown sub-command \"Promote\"",
       "did you mean secret promote?",
       secret.out.str()},
      {{"get", "github", "--jsn"},
       "corv get: flag provided but not defined: -jsn",
       "did you mean --json?",
       get.out.str()},
      {{"get", "github", "-identiy=bot"},
       "corv get: flag provided but not defined: -identiy",
       "did you mean --identity?",
       get.out.str()},
      {{"run", "github", "--min-valdity", "30", "--", "env"},
       "corv run: flag provided but not defined: -min-valdity",
       "did you mean --min-validity?",
       run.out.str()},
      {{"get", "github", "--frobnicate"},
       "corv get: flag provided but not defined: -frobnicate",
       "",
       get.out.str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FakeApp f;
    EXPECT_EQ(f.run(c.args), 2);
    EXPECT_EQ(f.out.str(), "");
    // stderr is the error line, then the suggestion line only when there is one, then the full
    // usage of the command or group.
    EXPECT_EQ(f.err.str(),
              c.first + "\n" + (c.suggestion.empty() ? "" : c.suggestion + "\n") + c.usage);
  }
}

// With --json among the arguments (before a "--"), an unknown command,
// sub-word or flag is one JSON line on stderr; the suggestion, or where to
// look, is its hint.
TEST(CommandArguments, UsageErrorsOfTheShellAreOneJSONLineUnderJSON) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // --json is recognised as "--json", "-json" or "--json=true", even when it is the only word,
  // where it is itself the unknown command. Without a suggestion, the hint says which --help to
  // read.
  const std::vector<Case> cases = {
      {{"gett", "--json"},
       R"({"error":"usage","hint":"did you mean get?","message":"unknown command \"gett\""})"},
      {{"--json"},
       R"({"error":"usage","hint":"corv --help lists the commands","message":"unknown command \"--json\""})"},
      {{"secret", "--json"},
       R"({"error":"usage","hint":"corv secret --help lists the sub-commands","message":"secret: a sub-command is required"})"},
      {{"target", "remove", "--json=true"},
       R"({"error":"usage","hint":"corv target --help lists the sub-commands","message":"target: unknown sub-command \"remove\""})"},
      {{"identity", "updte", kIdn, "-json"},
       R"({"error":"usage","hint":"did you mean identity update?","message":"identity: unknown sub-command \"updte\""})"},
      {{"get", "github", "--json", "--jsno"},
       R"({"error":"usage","hint":"did you mean --json?","message":"corv get: flag provided but not defined: -jsno"})"},
      {{"secret", "set", kAm, "--timeout", "soon", "--json"},
       R"({"error":"usage","hint":"corv secret set --help lists its flags","message":"corv secret set: invalid value \"soon\" for flag -timeout: parse error"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FakeApp f;
    EXPECT_EQ(f.run(c.args), 2);
    EXPECT_EQ(f.out.str(), "");
    EXPECT_EQ(f.err.str(), c.line + "\n");
  }

  // A --json after "--" is the child's, and --json=false asks for text.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"run", "github", "--nosuch", "--", "env", "--json"},
        std::vector<std::string>{"get", "github", "--json=false", "--nosuch"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    FakeApp f;
    EXPECT_EQ(f.run(args), 2);
    EXPECT_TRUE(
        f.err.str().starts_with("corv " + args[0] + ": flag provided but not defined: -nosuch\n"))
        << f.err.str();
  }
}

// ---- command lines taught by the help texts and the skill file ----------

// Splits a command line as a POSIX shell would for the simple forms used in
// examples: words, single and double quotes; stops at a pipe, a redirection
// or a comment.
std::vector<std::string> shellSplit(std::string_view line) {
  // words collects finished words and cur the one being built. inWord marks that a word has
  // started, so an empty quoted string still counts as a word.
  std::vector<std::string> words;
  std::string cur;
  bool inWord = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // A quote takes everything up to the matching quote character verbatim, with no escapes, and
    // joins it to the current word: `a"b c"d` gives "ab cd". With no closing quote, substr clamps
    // to the rest of the line and i jumps to the end, which ends the loop.
    if (c == '\'' || c == '"') {
      const std::size_t end = line.find(c, i + 1);
      cur.append(line.substr(i + 1, end - i - 1));
      inWord = true;
      i = end == std::string_view::npos ? line.size() : end;
    } else if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(cur);
      cur.clear();
      inWord = false;
    } else if (!inWord && (c == '|' || c == '#' || c == '<' || c == '>')) {
      break;
    } else {
      cur += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(cur);
  return words;
}

// Runs a taught command line against a machine with nowhere to go and checks
// that the command line itself is well formed.
void expectWellFormed(const std::string& line) {
  // The taught line must start with "corv", which is removed so that the remaining words are
  // exactly the arguments Run receives.
  auto words = shellSplit(line);
  ASSERT_FALSE(words.empty());
  ASSERT_EQ(words[0], "corv") << line;
  words.erase(words.begin());
  FakeApp f;
  // The service URL and the cleared home configuration make any real command fail after its
  // arguments are parsed. The exit code is ignored; only the parse-time faults below decide the
  // result.
  f.env["CORVANE_SERVER"] = "http://127.0.0.1:9/api";
  f.app.HomeConfigDir.clear();
  f.run(words);
  const std::string err = f.err.str();
  // Each of these texts appears only when the arguments themselves are wrong. Network or
  // configuration errors that follow a good parse are expected and ignored.
  for (const char* fault :
       {"flag provided but not defined", "flag needs an argument", "invalid value",
        "invalid boolean", "bad flag syntax", "unknown command", "error: usage: corv"}) {
    EXPECT_EQ(err.find(fault), std::string::npos) << line << "\n" << err;
  }
}

// Every line of a help text's Examples block, from the heading to the next blank line, that
// contains "corv " is run from that point on, so indentation or a prompt before it is dropped.
TEST(TaughtCommandLines, UsageExamplesParse) {
  int seen = 0;
  for (const auto& c : allCases()) {
    FakeApp f;
    f.run(concat(c.words, {"--help"}));
    bool inExamples = false;
    for (const auto& l : lines(f.out.str())) {
      if (l.starts_with("Example")) {
        inExamples = true;
      } else if (l.empty()) {
        inExamples = false;
      } else if (inExamples) {
        const std::size_t at = l.find("corv ");
        if (at == std::string::npos) continue;
        expectWellFormed(l.substr(at));
        ++seen;
      }
    }
  }
  // Ensures the scanner actually finds the examples; a change to the heading or the layout would
  // otherwise let the test pass having checked nothing.
  EXPECT_GT(seen, 25);
}

// From the skill text this takes every fenced-block line containing "corv ", from that point on,
// and every inline code span that is a whole corv command line. Each one must parse.
TEST(TaughtCommandLines, SkillCommandsParse) {
  const std::string skill(skillText());
  std::vector<std::string> found;
  bool inBlock = false;
  for (const auto& l : lines(skill)) {
    // A fence line toggles block mode and is skipped itself; trimming first lets fences indented
    // inside list items count.
    if (base::trimSpace(l).starts_with("```")) {  // fences may be indented in lists
      inBlock = !inBlock;
      continue;
    }
    if (inBlock) {
      const std::size_t at = l.find("corv ");
      if (at != std::string::npos) found.push_back(l.substr(at));
      continue;
    }
    // Inline code spans that are complete corv command lines.
    for (std::size_t open = l.find('`'); open != std::string::npos;) {
      const std::size_t close = l.find('`', open + 1);
      if (close == std::string::npos) break;
      const std::string span = l.substr(open + 1, close - open - 1);
      // Spans with the "<command>" placeholder are general patterns, not runnable lines, so they
      // are skipped.
      if (span.starts_with("corv ") && span.find("<command>") == std::string::npos) {
        found.push_back(span);
      }
      open = l.find('`', close + 1);
    }
  }
  // Like the example count, this guards against the scan silently finding too few command lines.
  EXPECT_GT(found.size(), 40u);
  for (const auto& line : found) expectWellFormed(line);
}

}  // namespace
}  // namespace corv::cli
