// What a mistyped command word, sub-word or flag was most likely meant to
// be, and whether the command line asks for JSON diagnostics.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/shell/app.h"

namespace corv::cli {

// A word that could have been meant, and how a suggestion shows it
// ("stage" shown as "secret stage").
struct Candidate {
  std::string word;
  std::string shown;
};

// The optimal-string-alignment distance: insertions, deletions,
// substitutions and swaps of two neighbours each cost one.
std::size_t editDistance(std::string_view a, std::string_view b);

// "did you mean X?" (or "X or Y", at most three, in the order given) for the
// candidates nearest to typed, compared without regard to ASCII case; empty
// when none is near enough to be a likely typo.
std::string didYouMean(std::string_view typed, const std::vector<Candidate>& candidates);

// Whether --json (or -json, or a true --json=value) is among args before a
// "--": a usage error is then one JSON line too.
bool jsonAmong(Args args);

}  // namespace corv::cli
