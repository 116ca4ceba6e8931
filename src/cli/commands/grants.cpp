// corv grants: every Grant of this Agent, collected over all pages.
#include <fmt/format.h>

#include "api/record.h"
#include "base/text.h"
#include "cli/agent/session.h"
#include "cli/commands/commands.h"
#include "cli/shell/command_flags.h"
#include "cli/shell/config.h"

namespace corv::cli {

namespace {

// Bounds on what a misbehaving service can make this command collect.
inline constexpr std::size_t kMaxGrants = 10000;
inline constexpr int kMaxGrantPages = 100;

// Starts from an empty cursor and follows each page's nextCursor, appending its items. It returns
// the list once the server sends no cursor. It fails on a request error, on more than kMaxGrants
// items collected, on a cursor equal to the one just sent, or on reaching page kMaxGrantPages with
// a cursor still pending.
base::Result<std::vector<api::AgentGrant>> allGrants(client::Client& c) {
  std::vector<api::AgentGrant> grants;
  std::string cursor;
  for (int page = 1;; ++page) {
    auto got = c.AgentGrants(api::Context{}, cursor);
    if (!got) return std::unexpected(got.error());
    for (auto& g : got->items) {
      // A grant that arrives without an access value is stored as "read", so the text output below
      // can always dereference access.
      if (!g.access) g.access = "read";
      grants.push_back(std::move(g));
    }
    // The cap is checked only after a whole page is appended. For example, 9,990 grants plus a
    // 20-item page gives 10,010, which fails the command.
    if (grants.size() > kMaxGrants) {
      return base::fail(fmt::format("grants: server returned more than {} grants", kMaxGrants));
    }
    const std::string next = got->nextCursor.value_or("");
    if (next.empty()) return grants;
    // Sending the same cursor again would return the same page, and the loop would never end.
    if (next == cursor) return base::fail("grants: server repeated the pagination cursor");
    // The 100th page fails only if it still hands back a cursor, so at most 100 requests are made.
    if (page == kMaxGrantPages) {
      return base::fail(
          fmt::format("grants: server did not finish paginating after {} pages", kMaxGrantPages));
    }
    cursor = next;
  }
}

}  // namespace

int cmdGrants(App& app, const Command&, Args args) {
  FlagSet fs("grants");
  const AgentQueryFlags f = defineGrantsFlags(fs);
  auto p = parseCommandFlags(app, fs, grantsUsage(fs), args);
  if (!p.ok) return p.code;
  const Output o(app, *f.json);
  if (!p.args.empty()) {
    return o.usage("grants: takes no arguments");
  }
  if (*f.timeout < 0) {
    return o.usage("grants: --timeout must be a positive number of seconds");
  }

  auto session = AgentSession::open(app, o, *f.token, *f.timeout);
  if (!session) return session.error().code();

  auto grants = allGrants(session->client());
  if (!grants) return o.fail(grants.error());

  // JSON output always carries the list, even when it is empty; the "no grants" hint goes only to
  // text-mode users.
  if (o.json()) {
    base::JSON obj = base::JSON::object();
    obj["grants"] = api::toJSON(*grants);
    return o.emitJSON(obj);
  }
  if (grants->empty()) {
    o.err("no grants — file one with: corv request-grant <target> --note \"<why>\"\n");
    return exit_code::kOK;
  }
  // The server's words, kept from breaking a line or driving the terminal.
  const auto shown = [](std::string_view s) { return base::escapeControls(s); };
  std::string lines;
  for (const auto& g : *grants) {
    // One tab-separated row per grant: target, identity or "-", status, expiry in RFC 3339 or "-",
    // and access.
    lines +=
        fmt::format("{}\t{}\t{}\t{}\t{}\n", shown(g.target),
                    g.identity && !g.identity->empty() ? shown(*g.identity) : "-", shown(g.status),
                    g.expiresAt ? base::formatRFC3339(*g.expiresAt) : "-", shown(*g.access));
  }
  o.out(lines);
  return exit_code::kOK;
}

}  // namespace corv::cli
