/*
 * Ranks candidate words by edit distance to what was typed and builds a "did you mean" line. It
 * also scans raw arguments for a JSON request without using a FlagSet.
 */
#include "cli/shell/suggest.h"

#include <algorithm>

#include "base/text.h"
#include "cli/shell/flags.h"

namespace corv::cli {

// Keeps the rows for i-2, i-1 and i and rotates them after each row, so the answer ends up in
// prev. For example, "teh" and "the" are at distance one through the swap case.
std::size_t editDistance(std::string_view a, std::string_view b) {
  // Three rows of the table suffice for a swap of neighbours.
  std::vector<std::size_t> before(b.size() + 1), prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        cur[j] = std::min(cur[j], before[j - 2] + 1);
      }
    }
    before.swap(prev);
    prev.swap(cur);
  }
  return prev[b.size()];
}

std::string didYouMean(std::string_view typed, const std::vector<Candidate>& candidates) {
  if (typed.empty()) return "";
  const std::string t = base::asciiLower(typed);
  // One slip in a short word, two in a longer one; more is another word.
  const std::size_t limit = t.size() <= 3 ? 1 : 2;
  // best starts above the limit so the first near candidate sets it. A closer candidate clears
  // earlier ties, equal ones join, and candidates with the same shown text count once.
  std::size_t best = limit + 1;
  std::vector<std::string> near;
  for (const Candidate& c : candidates) {
    const std::size_t d = editDistance(t, base::asciiLower(c.word));
    if (d > limit || d > best) continue;
    if (d < best) {
      best = d;
      near.clear();
    }
    if (std::ranges::find(near, c.shown) == near.end()) near.push_back(c.shown);
  }
  if (near.empty()) return "";
  if (near.size() > 3) near.resize(3);
  std::string joined;
  for (std::size_t i = 0; i < near.size(); ++i) {
    // Three names read "a, b or c".
    if (i > 0) joined += i + 1 == near.size() ? " or " : ", ";
    joined += near[i];
  }
  return "did you mean " + joined + "?";
}

bool jsonAmong(Args args) {
  for (const std::string& a : args) {
    // Arguments after "--" are positional, so a "--json" there does not count; "--json=false" does
    // not count either.
    if (a == "--") return false;
    std::string_view s = a;
    if (s.starts_with("--")) {
      s.remove_prefix(2);
    } else if (s.starts_with("-")) {
      s.remove_prefix(1);
    } else {
      continue;
    }
    if (s == "json") return true;
    if (s.starts_with("json=")) {
      const auto v = parseBool(s.substr(5));
      if (v && *v) return true;
    }
  }
  return false;
}

}  // namespace corv::cli
