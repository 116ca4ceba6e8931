// corv discover <host[:port]>: the Targets whose Matchers match a host, with
// whether this Agent holds a Grant and what each granted Identity dispenses.
#include <fmt/format.h>

#include "api/record.h"
#include "base/text.h"
#include "cli/agent/session.h"
#include "cli/commands/commands.h"
#include "cli/shell/command_flags.h"
#include "cli/shell/config.h"

namespace corv::cli {

namespace {

// The fourth column: the Secret types a Method dispenses, or its type in
// "-(…)" when it holds no Secret.
std::string methodColumn(const api::DiscoveryAuthMethod& m) {
  if (m.secretTypes.empty()) return "-(" + m.type + ")";
  std::string joined;
  for (const auto& t : m.secretTypes) {
    if (!joined.empty()) joined += '+';
    joined += t;
  }
  return joined;
}

}  // namespace

int cmdDiscover(App& app, const Command&, Args args) {
  FlagSet fs("discover");
  const AgentQueryFlags f = defineDiscoverFlags(fs);
  auto p = parseCommandFlags(app, fs, discoverUsage(fs), args);
  if (!p.ok) return p.code;
  const Output o(app, *f.json);
  if (p.args.size() != 1 || base::trimSpace(p.args[0]).empty()) {
    return o.usage("discover: exactly one non-empty <host[:port]> argument required");
  }
  if (*f.timeout < 0) {
    return o.usage("discover: --timeout must be a positive number of seconds");
  }
  const std::string& host = p.args[0];

  auto session = AgentSession::open(app, o, *f.token, *f.timeout);
  if (!session) return session.error().code();

  // The host goes to the service as given: it decides what is a host.
  auto found = session->client().Discover(api::Context{}, host);
  if (!found) return o.fail(found.error());

  if (o.json()) {
    base::JSON obj = base::JSON::object();
    obj["matches"] = api::toJSON(found->matches);
    return o.emitJSON(obj);
  }
  if (found->matches.empty()) {
    o.err(fmt::format("nothing in the vault matches {}\n", host));
    return exit_code::kOK;
  }
  // Every name is the server's: none may break a line or reach the terminal
  // as a control sequence.
  const auto shown = [](std::string_view s) { return base::escapeControls(s); };
  for (const auto& m : found->matches) {
    const std::string name = shown(m.target.name);
    if (!m.granted) {
      o.out(fmt::format("{}\tnot-granted\t-\t-\n", name));
      const std::string suggestion = m.hint && !m.hint->empty()
                                         ? shown(*m.hint)
                                         : fmt::format("corv request-grant {} --note \"<why>\"",
                                                       shown(base::shellWord(m.target.name)));
      o.err(fmt::format("note: no Grant for {} — ask for one with: {}\n", name, suggestion));
      continue;
    }
    if (!m.identities || m.identities->empty()) {
      o.out(fmt::format("{}\tgranted\t-\t-\n", name));
      continue;
    }
    for (const auto& idn : *m.identities) {
      const std::string idName = idn.name && !idn.name->empty() ? shown(*idn.name) : "-";
      if (!idn.authMethods || idn.authMethods->empty()) {
        o.out(fmt::format("{}\tgranted\t{}\t-\n", name, idName));
        continue;
      }
      for (const auto& method : *idn.authMethods) {
        o.out(fmt::format("{}\tgranted\t{}\t{}\n", name, idName, shown(methodColumn(method))));
      }
    }
  }
  return exit_code::kOK;
}

}  // namespace corv::cli
