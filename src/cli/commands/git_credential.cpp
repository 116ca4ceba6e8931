// corv git-credential get|store|erase|setup: git's credential helper. get
// finds the Target for git's host the way discover does and answers with the
// Identity's token or password, taken through the same retrieval, approval
// loop and signature checks as corv get; the value goes to git, never to the
// agent's transcript. store and erase change nothing: only the write
// commands write the vault.
#include <fmt/format.h>

#include <istream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/url.h"
#include "base/os_error.h"
#include "base/process.h"
#include "base/secret.h"
#include "base/text.h"
#include "cli/agent/retrieve.h"
#include "cli/agent/session.h"
#include "cli/commands/commands.h"
#include "cli/run/run_env.h"
#include "cli/shell/command_flags.h"
#include "cli/shell/config.h"

namespace corv::cli {

namespace {

// git's request is a handful of short lines; anything longer is not git.
constexpr std::size_t kMaxGitRequestBytes = 64 * 1024;

// What setup registers; git runs a helper value that starts with "!" as a
// shell command.
constexpr std::string_view kGitHelperValue = "!corv git-credential";

constexpr base::Duration kGitConfigLimit = std::chrono::seconds(30);

// The attributes corv reads; every other one git sends is read and dropped.
struct GitRequest {
  std::string protocol;
  std::string host;  // may carry ":port"
  std::string username;
};

// Reads git's "key=value" lines up to a blank line or the end of input.
// Lines are collected in wiping memory: store and erase carry the password.
base::Result<GitRequest> readGitRequest(std::istream* in) {
  GitRequest r;
  if (in == nullptr) return r;
  base::SecretString line;
  std::size_t total = 0;
  int number = 0;
  bool ended = false;
  while (!ended) {
    line.clear();
    bool sawNewline = false;
    for (char c; in->get(c);) {
      if (++total > kMaxGitRequestBytes) {
        return base::fail(fmt::format("git-credential: git's request is longer than {} bytes",
                                      kMaxGitRequestBytes));
      }
      if (c == '\n') {
        sawNewline = true;
        break;
      }
      line.push_back(static_cast<std::uint8_t>(c));
    }
    if (!sawNewline) ended = true;
    std::string_view text = line.view();
    if (text.ends_with('\r')) text.remove_suffix(1);
    if (text.empty()) break;
    ++number;
    const auto eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0 || text.find('\0') != std::string_view::npos) {
      return base::fail(
          fmt::format("git-credential: line {} of git's request is not <key>=<value>", number));
    }
    const std::string_view key = text.substr(0, eq);
    const std::string_view value = text.substr(eq + 1);
    if (key == "protocol") r.protocol = value;
    if (key == "host") r.host = value;
    if (key == "username") r.username = value;
  }
  return r;
}

// The one-line reason git shows when this helper has nothing for it; git
// then asks its next helper or the terminal.
int nothingForGit(const Output& o, std::string_view reason) {
  o.err(fmt::format("note: git-credential: {}\n", reason));
  return exit_code::kOK;
}

std::string joinNames(const Output& o, const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& n : names) {
    if (!joined.empty()) joined += ", ";
    joined += o.untrusted(n);
  }
  return joined;
}

// The Auth Method git gets: an api-key first (a token is what hosts take
// for HTTPS), else a password, alone or with a TOTP seed beside it.
const api::DiscoveryAuthMethod* gitMethod(const api::DiscoveryIdentity& idn) {
  if (!idn.authMethods) return nullptr;
  for (std::string_view want : {"api-key", "password", "password+totp"}) {
    for (const auto& m : *idn.authMethods) {
      if (m.type == want) return &m;
    }
  }
  return nullptr;
}

// git's protocol is line-based: a value or name with a line break or NUL
// cannot be handed over without git reading something else.
bool fitsOnGitLine(std::string_view s) {
  return s.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos;
}

struct GitChoice {
  std::string target;
  std::string identity;
  std::string method;
};

// The Target, Identity and Auth Method for git's request, or the reason
// there is none (printed by the caller).
std::variant<GitChoice, std::string> chooseForGit(const Output& o, const api::Discovery& found,
                                                  const GitRequest& req) {
  const std::string host = base::escapeControls(req.host);
  if (found.matches.empty()) return fmt::format("nothing in the vault matches {}", host);
  std::vector<const api::DiscoveryMatch*> granted;
  std::vector<std::string> ungranted;
  for (const auto& m : found.matches) {
    if (m.granted) {
      granted.push_back(&m);
    } else {
      ungranted.push_back(m.target.name);
    }
  }
  if (granted.empty()) {
    if (ungranted.size() == 1) {
      return fmt::format(
          "no Grant for {} — ask for one with: corv request-grant {} --note \"<why>\"",
          o.untrusted(ungranted[0]), o.untrusted(base::shellWord(ungranted[0])));
    }
    return fmt::format("no Grant for any Target matching {} ({})", host, joinNames(o, ungranted));
  }
  if (granted.size() > 1) {
    std::vector<std::string> names;
    for (const auto* m : granted) names.push_back(m->target.name);
    return fmt::format(
        "{} matches {} granted Targets ({}) — ask your human to narrow their Matchers", host,
        granted.size(), joinNames(o, names));
  }
  const api::DiscoveryMatch& match = *granted.front();
  const std::string target = o.untrusted(match.target.name);
  std::vector<const api::DiscoveryIdentity*> identities;
  if (match.identities) {
    for (const auto& idn : *match.identities) {
      if (req.username.empty() || idn.name.value_or("") == req.username) identities.push_back(&idn);
    }
  }
  if (identities.empty()) {
    if (!req.username.empty()) {
      return fmt::format("{} has no granted Identity named {}", target, base::quote(req.username));
    }
    return fmt::format("no Identity of {} is granted to this Agent", target);
  }
  if (identities.size() > 1) {
    std::vector<std::string> names;
    for (const auto* idn : identities) names.push_back(idn->name.value_or("-"));
    return fmt::format(
        "{} has several Identities ({}) — name one as the user in the remote URL "
        "(https://<identity>@{}/…) or in git's credential.username",
        target, joinNames(o, names), host);
  }
  const api::DiscoveryIdentity& idn = *identities.front();
  const api::DiscoveryAuthMethod* method = gitMethod(idn);
  if (method == nullptr) {
    return fmt::format("Identity {}/{} has no api-key or password Auth Method", target,
                       o.untrusted(idn.name.value_or("-")));
  }
  return GitChoice{match.target.name, idn.name.value_or(""), method->type};
}

int gitCredentialGet(App& app, const Output& o, const GitCredentialFlags& f,
                     const GitRequest& req) {
  if (req.host.empty()) return nothingForGit(o, "git named no host — nothing to look up");
  const std::string protocol = base::asciiLower(req.protocol);
  const bool loopbackHTTP = protocol == "http" && api::isLoopbackHost(req.host);
  if (protocol != "https" && !loopbackHTTP) {
    return nothingForGit(
        o, fmt::format("not answering for {}://{} — only https, or http to this machine",
                       base::escapeControls(req.protocol), base::escapeControls(req.host)));
  }

  auto session = AgentSession::open(app, o, *f.token, *f.timeout, kLiteralTokenRefusalRun);
  if (!session) return session.error().code();
  auto found = session->client().Discover(api::Context{}, req.host);
  if (!found) return o.fail(found.error());
  auto choice = chooseForGit(o, *found, req);
  if (auto* reason = std::get_if<std::string>(&choice)) return nothingForGit(o, *reason);
  const GitChoice& c = std::get<GitChoice>(choice);

  auto opened = retrieveAndOpen(*session, {.target = c.target,
                                           .identity = c.identity,
                                           .method = c.method,
                                           .staged = false,
                                           .minValidity = 0,
                                           .noWait = false,
                                           .approval = "",
                                           .resumeSuffix = ""});
  if (!opened) return opened.error().code();
  const std::string secretType = c.method == "api-key" ? "api-key" : "password";
  auto it = opened->secrets.find(secretType);
  const std::string& dispensedIdentity =
      opened->retrieval.identity.name.empty() ? c.identity : opened->retrieval.identity.name;
  const std::string where =
      fmt::format("{}/{}", o.untrusted(c.target), o.untrusted(dispensedIdentity));
  if (it == opened->secrets.end()) {
    o.diagnose("error",
               fmt::format("git-credential: the {} Auth Method of {} dispensed no {} Secret",
                           c.method, where, secretType),
               "");
    return exit_code::kError;
  }
  const base::SecretString& value = it->second.value;
  if (!fitsOnGitLine(value.view()) || !fitsOnGitLine(dispensedIdentity) ||
      dispensedIdentity.empty()) {
    o.diagnose("error",
               fmt::format("git-credential: the name or {} of {} does not fit on one line of "
                           "git's credential protocol",
                           secretType, where),
               "use corv run with an askpass program instead");
    return exit_code::kError;
  }
  // Built in wiping memory and written once.
  base::SecretString answer;
  const auto append = [&](std::string_view s) {
    answer.append({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  };
  append("username=");
  append(dispensedIdentity);
  append("\npassword=");
  append(value.view());
  append("\n");
  o.out(answer.view());
  return exit_code::kOK;
}

// A host as git's URL-scoped configuration names one: letters, digits, "-",
// ".", an IPv6 literal in brackets and an optional ":port".
bool plainHost(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  for (char ch : host) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' || ch == ':' || ch == '[' ||
                    ch == ']';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

int cmdGitCredential(App& app, const Command& self, Args args) {
  FlagSet fs("git-credential " + std::string(self.path.sub));
  const GitCredentialFlags f = defineGitCredentialFlags(fs);
  auto p = parseCommandFlags(app, fs, gitCredentialUsage(fs), args);
  if (!p.ok) return p.code;
  const Output o(app, *f.json);
  if (!p.args.empty()) {
    return o.usage(
        "git-credential: git's request comes on stdin, not as arguments — configure the helper "
        "with corv git-credential setup");
  }
  if (*f.timeout < 0) {
    return o.usage("git-credential: --timeout must be a positive number of seconds");
  }
  if (base::trimSpace(*f.token) == "-") {
    return o.usage(
        "git-credential: --token - is refused — stdin carries git's request; use --token "
        "@<file> (mode 0600) or CORVANE_TOKEN");
  }
  auto req = readGitRequest(app.Stdin);
  if (!req) return o.usage(req.error().message());
  // git tells the helper which credentials worked (store) or failed (erase);
  // the vault is written only by the write commands, so both are no-ops.
  if (self.path.sub != "get") return exit_code::kOK;
  return gitCredentialGet(app, o, f, *req);
}

int cmdGitCredentialSetup(App& app, const Command&, Args args) {
  FlagSet fs("git-credential setup");
  const GitCredentialSetupFlags f = defineGitCredentialSetupFlags(fs);
  auto p = parseCommandFlags(app, fs, gitCredentialSetupUsage(fs), args);
  if (!p.ok) return p.code;
  const Output o(app, *f.json);
  if (!p.args.empty()) return o.usage("git-credential setup: no arguments expected");
  if (fs.isSet("host") && !plainHost(*f.host)) {
    return o.usage(
        fmt::format("git-credential setup: --host {} is not a host (use e.g. github.com or "
                    "git.example.com:8443)",
                    base::quote(*f.host)));
  }
  auto git = lookPath("git", app.getenv("PATH"));
  if (!git) {
    o.diagnose("error", "git-credential setup: git not found on PATH: " + git.error().message(),
               "");
    return exit_code::kError;
  }
  const std::string key =
      f.host->empty() ? "credential.helper" : "credential.https://" + *f.host + ".helper";
  // --replace-all with the value itself as the pattern: the helper is added
  // once, a second run changes nothing, and other helpers stay as they are.
  std::vector<std::string> argv{"git", "config"};
  if (*f.global) argv.emplace_back("--global");
  for (std::string_view a : {"--replace-all", "--fixed-value"}) argv.emplace_back(a);
  argv.push_back(key);
  argv.emplace_back(kGitHelperValue);
  argv.emplace_back(kGitHelperValue);
  std::string shown;
  for (const auto& a : argv) {
    if (!shown.empty()) shown += ' ';
    shown += base::shellWord(a);
  }

  base::SpawnOptions opts;
  opts.in = opts.out = base::ChildStream::null();
  opts.unblockSignals = true;
  auto pid = base::spawnProcess(*git, argv, app.environ(), opts);
  if (!pid) {
    o.diagnose("error",
               "git-credential setup: " + base::osError("fork/exec", *git, pid.error()).message(),
               "");
    return exit_code::kError;
  }
  if (auto st = base::waitSuccess(*pid, "git config", kGitConfigLimit); !st) {
    o.diagnose("error", fmt::format("git-credential setup: {}: {}", shown, st.error().message()),
               "");
    return exit_code::kError;
  }
  o.out(shown + "\n");
  return exit_code::kOK;
}

}  // namespace corv::cli
