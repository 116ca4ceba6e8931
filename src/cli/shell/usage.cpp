/*
 * Builds the top-level and sub-command usage texts from the command table, padding each synopsis
 * or sub-word into a column before its summary.
 */
#include <algorithm>
#include <string>

#include "cli/shell/command_table.h"

namespace corv::cli {

namespace {

constexpr std::size_t kColumn = 46;

}  // namespace

std::string topUsage(const CommandTable& table) {
  std::string out = "usage: corv <command> [flags]\n\nCommands:\n";
  for (const Command* c : listedCommands(table)) {
    // A synopsis too long for the column has the summary on the next line.
    std::string head = "  " + std::string(c->synopsis);
    // head is two spaces plus the synopsis, so a synopsis of up to 42 characters keeps at least
    // two spaces before the summary at column 46. A 43-character synopsis goes on its own line,
    // and its summary follows after 46 spaces.
    if (head.size() + 2 > kColumn) {
      out += head + "\n";
      head.clear();
    }
    head.append(kColumn - head.size(), ' ');
    out += head + std::string(c->summary) + "\n";
  }
  // The exit-code list repeats by hand the numbers in exit_code and in the problem-code table.
  out +=
      "\n"
      "Delivery: password, api-key and totp Secrets print to stdout (several Secrets as\n"
      "type<TAB>value lines). An ssh-key or pgp-key goes to a 0600 file whose path is printed\n"
      "and which deletes itself after the Delivery TTL. See corv get --help for --out,\n"
      "--stdout and --ttl.\n"
      "\n"
      "Output: every command accepts --json: one JSON object on stdout, and errors as one\n"
      "JSON line on stderr. Stdout carries data only; stderr carries diagnostics.\n"
      "\n"
      "Exit codes:\n"
      "  0   ok (also a pending approval reported with --no-wait)\n"
      "  1   unexpected error — read the message; retrying is not indicated\n"
      "  2   usage error — fix the command line (see corv <command> --help)\n"
      "  3   server unreachable or timed out — retry later\n"
      "  4   not authenticated or agent key missing — run corv enroll\n"
      "  5   Agent revoked or locked — ask your human\n"
      "  6   no Grant — corv request-grant <target> --note \"<why>\"\n"
      "  7   denied, timed out, Quiet Hours, approval consumed or Secret expired — ask your human\n"
      "  8   no such Target, Identity or Auth Method — check with corv discover\n"
      "  9   key material not delivered yet — the owner must unlock the vault in a browser\n"
      "  10  a Secret would not decrypt or is not signed with the pinned key — never retry; tell "
      "your human";
  return out;
}

// rows must not be empty, and the title uses the word of the first row only. A non-empty brief
// replaces the summary, and names are padded to the longest sub-word plus three spaces.
std::string subWordUsage(std::span<const Command> rows) {
  const std::string word(rows.front().path.word);
  std::size_t width = 0;
  for (const Command& c : rows) width = std::max(width, c.path.sub.size());
  std::string out = "usage: corv " + word + " <sub-command> [arguments] [flags]\n\nSub-commands:\n";
  for (const Command& c : rows) {
    std::string line = "  " + std::string(c.path.sub);
    line.append(width - c.path.sub.size() + 3, ' ');
    out += line + std::string(c.brief.empty() ? c.summary : c.brief) + "\n";
  }
  out += "\ncorv " + word + " <sub-command> --help shows its arguments, flags and exit codes.";
  return out;
}

}  // namespace corv::cli
