#include <gtest/gtest.h>

#include "base/json.h"
#include "cli/commands/command_table.h"
#include "cli/commands/skill_text.h"
#include "fake_app.h"

namespace corv::cli {
namespace {

using testing::FakeApp;

TEST(Run, TopUsageAndHelpWords) {
  FakeApp none;
  EXPECT_EQ(none.run({}), 2);
  EXPECT_EQ(none.out.str(), "");
  EXPECT_EQ(none.err.str(), topUsage(commandTable()) + "\n");
  EXPECT_TRUE(none.err.str().starts_with("usage: corv <command> [flags]\n\nCommands:\n"));

  for (const char* word : {"help", "-h", "--help"}) {
    FakeApp f;
    EXPECT_EQ(f.run({word}), 0) << word;
    EXPECT_EQ(f.out.str(), topUsage(commandTable()) + "\n");
    EXPECT_EQ(f.err.str(), "");
  }
}

TEST(Run, TopUsageListsEverySynopsisInOrderAndHidesReap) {
  const std::string usage = topUsage(commandTable());
  EXPECT_NE(usage.back(), '\n');
  const char* synopses[] = {
      "enroll [--token <enrollment-token>]",
      "whoami",
      "fingerprint",
      "pin-signing-key [--fingerprint <expected>]",
      "discover <host[:port]>",
      "get <target> [--identity <name>] [--method <type>] [--staged] [--no-wait] [--approval "
      "<rap>]",
      "totp <target> [--identity <name>] [--min-validity <s>] [--no-wait] [--approval <rap>]",
      "run <target> [--identity <name>] [--method <type>] [--staged] [--min-validity <s>] "
      "[--approval <rap>] -- <cmd> [args…]",
      "request-grant <target> [--identity <name>] [--write] --note \"<why>\" [--wait <dur>]",
      "secret stage|promote|discard <secret-id> [--json]",
      "secret flag <secret-id> [--json]",
      "secret delete <secret-id> [--json]",
      "target create --name <name> [--matcher <host>]... --identity <name> --type <method-type>",
      "target delete <target-id> [--json]",
      "identity create|update|delete (see corv identity --help)",
      "auth-method create|update|delete (see corv auth-method --help)",
      "secret set <auth-method-id> --type <type> [--generate] [--approval-required] [--json]",
      "grants",
      "clean",
      "server set <url>",
      "skill",
      "version",
  };
  std::size_t pos = 0;
  for (const char* s : synopses) {
    const std::size_t at = usage.find("\n  " + std::string(s), pos);
    ASSERT_NE(at, std::string::npos) << s;
    pos = at + 1;
  }
  EXPECT_EQ(usage.find("__reap"), std::string::npos);
}

TEST(Run, UnknownCommandIsCaseSensitive) {
  FakeApp f;
  EXPECT_EQ(f.run({"Get"}), 2);
  EXPECT_EQ(f.out.str(), "");
  EXPECT_EQ(f.err.str(),
            "unknown command \"Get\"\ndid you mean get?\n" + topUsage(commandTable()) + "\n");
}

TEST(Run, FlagErrorsAndHelpOfACommand) {
  FakeApp bad;
  EXPECT_EQ(bad.run({"get", "--nosuch"}), 2);
  EXPECT_EQ(bad.out.str(), "");
  const std::string err = bad.err.str();
  EXPECT_TRUE(err.starts_with("corv get: flag provided but not defined: -nosuch\nusage: corv get "))
      << err;

  FakeApp help;
  EXPECT_EQ(help.run({"get", "--help"}), 0);
  EXPECT_TRUE(help.out.str().starts_with("usage: corv get <target>"));
  EXPECT_EQ(help.err.str(), "");
}

TEST(Run, EscapedExceptionBecomesTheInternalErrorLine) {
  FakeApp f;
  f.app.Getenv = [](std::string_view) -> std::string { throw std::runtime_error("boom"); };
  EXPECT_EQ(f.run({"whoami"}), 1);
  EXPECT_EQ(f.err.str(), "error: internal error: boom — please report this\n");
  EXPECT_EQ(f.out.str(), "");
}

TEST(Run, SweepIsSkippedForLocalCommands) {
  // Getenv is consulted only to find the configuration directory for the
  // sweep, so a throwing lookup shows which words sweep.
  for (const char* word : {"version", "skill", "clean", "__reap"}) {
    FakeApp f;
    bool asked = false;
    f.app.Getenv = [&](std::string_view) {
      asked = true;
      return std::string();
    };
    f.run({word, "--help"});
    EXPECT_FALSE(asked) << word;
  }
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{}, {"help"}, {"nosuch"}, {"get", "--help"}}) {
    FakeApp f;
    bool asked = false;
    f.app.Getenv = [&](std::string_view) {
      asked = true;
      return std::string();
    };
    f.run(args);
    EXPECT_TRUE(asked);
  }
}

TEST(Version, TextJSONAndUsage) {
  FakeApp text;
  EXPECT_EQ(text.run({"version"}), 0);
  const std::string out = text.out.str();
  EXPECT_TRUE(out.starts_with("version: ")) << out;
  EXPECT_NE(out.find("\ncommit:  "), std::string::npos);
  EXPECT_NE(out.find("\nbuilt:   "), std::string::npos);
  EXPECT_EQ(text.err.str(), "");

  FakeApp json;
  EXPECT_EQ(json.run({"version", "--json"}), 0);
  const std::string line = json.out.str();
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  const auto c = line.find("\"commit\""), d = line.find("\"date\""), v = line.find("\"version\"");
  EXPECT_TRUE(c == 1 && c < d && d < v) << line;

  FakeApp extra;
  EXPECT_EQ(extra.run({"version", "extra"}), 2);
  EXPECT_EQ(extra.err.str(), "error: version: unexpected argument \"extra\"\n");

  FakeApp extraJSON;
  EXPECT_EQ(extraJSON.run({"version", "--json", "extra"}), 2);
  EXPECT_EQ(extraJSON.err.str(),
            "{\"error\":\"usage\",\"message\":\"version: unexpected argument \\\"extra\\\"\"}\n");
}

TEST(Skill, PrintsTheEmbeddedTextExactly) {
  FakeApp text;
  EXPECT_EQ(text.run({"skill"}), 0);
  EXPECT_EQ(text.out.str(), std::string(skillText()));
  EXPECT_TRUE(text.out.str().ends_with("\n"));
  EXPECT_FALSE(text.out.str().ends_with("\n\n"));

  FakeApp json;
  EXPECT_EQ(json.run({"skill", "--json"}), 0);
  auto parsed = nlohmann::json::parse(json.out.str());
  EXPECT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed.at("skill").get<std::string>(), std::string(skillText()));

  FakeApp extra;
  EXPECT_EQ(extra.run({"skill", "now", "--json"}), 2);
  EXPECT_EQ(extra.err.str(), "{\"error\":\"usage\",\"message\":\"skill: takes no arguments\"}\n");
}

TEST(Skill, FrontMatterAndSectionsInOrder) {
  const std::string s(skillText());
  EXPECT_TRUE(s.starts_with("---\nname: corvane\ndescription: "));
  const char* headings[] = {
      "\n# corvane — credentials for agents\n",
      "\n## The loop\n",
      "\n## Prefer `corv run` for API keys and tools\n",
      "\n## PGP signing and decryption\n",
      "\n## Writing and rotating with a Write Grant\n",
      "\n## Approvals\n",
      "\n## The Signing Key pin\n",
      "\n## Rules\n",
      "\n## Exit codes\n",
      "\n### Writes that require a human decision\n",
  };
  std::size_t pos = 0;
  for (const char* h : headings) {
    const std::size_t at = s.find(h, pos);
    ASSERT_NE(at, std::string::npos) << h;
    pos = at + 1;
  }
}

TEST(LocalCommands, NeedNoHomeConfigOrNetwork) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"version"}, {"version", "--json"}, {"skill"}, {"skill", "--json"}}) {
    FakeApp f;
    f.app.HomeConfigDir.clear();
    EXPECT_EQ(f.run(args), 0);
    EXPECT_EQ(f.err.str(), "");
  }
}

}  // namespace
}  // namespace corv::cli
