#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "cli/commands/command_table.h"
#include "docgen.h"

namespace corv::docgen {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> words(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto sp = path.find(' ', start);
    out.push_back(path.substr(start, sp - start));
    if (sp == std::string::npos) return out;
    start = sp + 1;
  }
}

bool onPath(const char* tool) {
  const std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Runs a shell command and returns its standard output.
std::string capture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd;
  return out;
}

std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

TEST(Docs, BuiltFilesAreCurrent) {
  // The build generates these; a stale copy means the build rule missed a
  // change of the usage texts or the command table.
  for (const auto& f : files()) {
    EXPECT_EQ(slurp(std::filesystem::path(CORV_SHARE_DIR) / f.path), f.content) << f.path;
  }
}

TEST(Docs, CommandTableMatchesTheProgram) {
  const cli::CommandTable& table = cli::commandTable();
  std::set<std::string> hidden;
  std::set<std::string> listed;
  for (const cli::Command* c : cli::listedCommands(table)) listed.insert(c->name());
  EXPECT_EQ(listed.size(), table.listing.size()) << "a path the top usage lists twice or lacks";
  for (const cli::Command& c : table.rows) {
    const std::string name = c.name();
    // A word's rows are together and agree on what applies to the word.
    const auto rows = cli::commandsOf(table, c.path.word);
    EXPECT_TRUE(&c >= rows.data() && &c < rows.data() + rows.size()) << name;
    EXPECT_EQ(c.hidden(), rows.front().hidden()) << name;
    EXPECT_EQ(c.sweeps(), rows.front().sweeps()) << name;
    EXPECT_EQ(c.path.sub.empty(), rows.front().path.sub.empty()) << name;
    // A sub-word has a line of its own in its word's list of sub-words.
    if (!c.path.sub.empty() && !c.hidden()) {
      EXPECT_FALSE(c.brief.empty() && c.summary.empty()) << name;
    }
    // The top usage lists exactly the rows with a line of their own.
    EXPECT_EQ(listed.count(name), c.synopsis.empty() ? 0U : 1U) << name;
    EXPECT_EQ(c.summary.empty(), c.synopsis.empty()) << name;
    if (c.hidden()) {
      hidden.insert(name);
      continue;
    }
    // A row without a line is listed on the line of a row before it.
    EXPECT_TRUE(!c.synopsis.empty() || &c != rows.data()) << name;

    // The path reaches a handler whose --help is the row's usage, with the
    // row's flag set.
    cli::FlagSet fs{c.flagsPath()};
    c.defineFlags(fs);
    ASSERT_FALSE(fs.flags().empty()) << name;
    auto args = words(name);
    args.emplace_back("--help");
    const std::string help = printed(args);
    EXPECT_EQ(help, c.help()) << "corv " << name << " --help is not the row's usage";
    EXPECT_NE(help.find(fs.helpLines()), std::string::npos)
        << "corv " << name << " --help does not list the flags of the command table:\n"
        << fs.helpLines();
  }
  EXPECT_EQ(hidden, std::set<std::string>{"__reap"});
}

TEST(Docs, ManPageRendersEveryUsageText) {
  if (!onPath("man") || !onPath("groff")) GTEST_SKIP() << "man or groff not installed";
  // Wide enough that no no-fill line is broken; UTF-8 so that "…" and "—"
  // survive.
  const std::string man =
      std::string("env -u MAN_KEEP_FORMATTING LC_ALL=C.UTF-8 MANWIDTH=200 man -l ") + CORV_MAN_PAGE;
  const std::string rendered = capture(man + " 2>/dev/null");
  ASSERT_NE(rendered.find("COMMAND USAGE"), std::string::npos) << rendered;
  // groff says nothing about a well-formed page.
  EXPECT_EQ(capture(man + " 2>&1 >/dev/null"), "");
  const auto helps = helpTexts();
  ASSERT_GT(helps.size(), 15U);
  for (const auto& h : helps) {
    std::size_t start = 0;
    while (start < h.text.size()) {
      auto nl = h.text.find('\n', start);
      if (nl == std::string::npos) nl = h.text.size();
      const std::string line = rtrim(h.text.substr(start, nl - start));
      start = nl + 1;
      if (line.empty()) continue;
      EXPECT_NE(rendered.find(line), std::string::npos) << h.title << ": " << line;
    }
  }
  // The top usage's synopses, as typed.
  EXPECT_NE(
      rendered.find("corv request-grant <target> [--identity <name>] [--write] --note \"<why>\""),
      std::string::npos);
  EXPECT_NE(rendered.find("a Secret would not decrypt or is not signed with the pinned key"),
            std::string::npos)
      << rendered;
}

}  // namespace
}  // namespace corv::docgen
