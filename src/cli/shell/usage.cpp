#include <string>
#include <utility>
#include <vector>

#include "cli/shell/command.h"

namespace corv::cli {

namespace {

struct Entry {
  const char* synopsis;
  std::vector<const char*> description;
};

const std::vector<Entry>& entries() {
  static const std::vector<Entry> kEntries = {
      {"enroll [--token <enrollment-token>]",
       {"enroll this machine as an Agent (device flow, or an Enrollment Token)"}},
      {"whoami", {"show the enrolled Agent, its storage and its pins"}},
      {"fingerprint", {"print this Agent's key fingerprint for the human to compare"}},
      {"pin-signing-key [--fingerprint <expected>]",
       {"pin the Tenant signing key after comparing its fingerprint"}},
      {"discover <host[:port]>", {"list the Targets, Identities and Auth Methods for a host"}},
      {"get <target> [--identity <name>] [--method <type>] [--staged] [--no-wait] [--approval <rap>]",
       {"retrieve one Auth Method's Secrets, decrypted and verified here"}},
      {"totp <target> [--identity <name>] [--min-validity <s>] [--no-wait] [--approval <rap>]",
       {"print a current TOTP code"}},
      {"run <target> [--identity <name>] [--method <type>] [--staged] [--min-validity <s>] "
       "[--approval <rap>] -- <cmd> [args…]",
       {"run a command with the Secrets in its environment and its output masked"}},
      {"request-grant <target> [--identity <name>] [--write] --note \"<why>\" [--wait <dur>]",
       {"ask the owner for a Read (or Write) Grant"}},
      {"secret stage|promote|discard <secret-id> [--json]",
       {"rotate a Secret: stage a candidate, then promote or discard it"}},
      {"secret flag <secret-id> [--json]", {"flag a Secret as possibly compromised"}},
      {"secret delete <secret-id> [--json]", {"delete a Secret (the owner can restore it)"}},
      {"target create --name <name> [--matcher <host>]... --identity <name> --type <method-type>",
       {"create a Target with its first Identity, Auth Method and Secrets"}},
      {"target delete <target-id> [--json]", {"delete a Target (the owner can restore it)"}},
      {"identity create|update|delete (see corv identity --help)",
       {"create, rename or delete an Identity"}},
      {"auth-method create|update|delete (see corv auth-method --help)",
       {"create, update or delete an Auth Method"}},
      {"secret set <auth-method-id> --type <type> [--generate] [--approval-required] [--json]",
       {"create a Secret from stdin or a generated value"}},
      {"grants", {"list this Agent's Grants"}},
      {"clean", {"delete every delivered file now"}},
      {"server set <url>", {"move this machine's enrollment to another API origin"}},
      {"skill", {"print the agent skill file (Markdown)"}},
      {"version", {"print the version"}},
  };
  return kEntries;
}

constexpr std::size_t kColumn = 46;

}  // namespace

std::string topUsage() {
  std::string out = "usage: corv <command> [flags]\n\nCommands:\n";
  for (const auto& e : entries()) {
    std::string head = std::string("  ") + e.synopsis;
    bool first = true;
    if (head.size() + 2 > kColumn) {
      out += head + "\n";
      first = false;
    }
    for (const char* line : e.description) {
      std::string row = first ? head : std::string();
      row.append(kColumn - row.size(), ' ');
      out += row + line + "\n";
      first = false;
    }
  }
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

}  // namespace corv::cli
