// corv-docgen <share-dir>          writes the man page and the completions
// corv-docgen --check <share-dir>  exits 1 when the files there are not current
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "docgen.h"

namespace {

// Returns the file's bytes, or an empty string when it cannot be opened, so a missing file counts
// as stale unless its generated content is also empty.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  // Check mode needs exactly two arguments with --check first; anything else except a single plain
  // argument exits 2.
  const bool check = argc == 3 && std::string(argv[1]) == "--check";
  if (argc != 2 && !check) {
    std::cerr << "usage: corv-docgen [--check] <share-dir>\n";
    return 2;
  }
  // The share dir is the last argument in both modes.
  const std::filesystem::path dir = argv[argc - 1];
  try {
    int stale = 0;
    for (const auto& f : corv::docgen::files()) {
      const auto path = dir / f.path;
      // Files whose bytes already match are skipped, so they are never rewritten.
      if (slurp(path) == f.content) continue;
      // Nothing is written in check mode; every stale file is reported before the exit code 1.
      if (check) {
        std::cerr << "corv-docgen: " << path.string() << " is not current\n";
        ++stale;
        continue;
      }
      std::filesystem::create_directories(path.parent_path());
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << f.content;
      // The first failed write ends the run, leaving later files untouched.
      if (!out.flush()) {
        std::cerr << "corv-docgen: cannot write " << path.string() << "\n";
        return 1;
      }
    }
    return stale == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "corv-docgen: " << e.what() << "\n";
    return 1;
  }
}
