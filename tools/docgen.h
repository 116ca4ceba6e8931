// Generates the man page and the shell completions from the program itself:
// the usage texts come from running each command's --help in-process, the
// commands and flags from the command table. Nothing here is written by hand
// twice, so the documents cannot drift from what corv prints.
#pragma once

#include <string>
#include <vector>

namespace corv::docgen {

// What `corv <args…>` prints on standard output, run in-process with an
// empty environment. Throws when the command does not exit 0.
std::string printed(const std::vector<std::string>& args);

// The command help texts in man-page order, each printed once.
struct HelpText {
  std::string title;  // "corv secret stage|promote|discard"
  std::string text;   // the --help output without its final newline
};
std::vector<HelpText> helpTexts();

std::string manPage();
std::string bashCompletion();
std::string zshCompletion();
std::string fishCompletion();

// The generated files, relative to the share directory of an install.
struct File {
  std::string path;
  std::string content;
};
std::vector<File> files();

}  // namespace corv::docgen
