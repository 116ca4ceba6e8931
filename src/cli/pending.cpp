// Commands whose behaviour is not in this build yet: they parse their flags
// and print their usage like every command, then report that they are not
// available.
#include <functional>

#include "cli/commands.h"

namespace corv::cli {

namespace {

// Help text for the --token flag that agent commands share.
inline constexpr const char* kTokenHelp =
    "agent token override (CI), never persisted: @<file> (mode 0600) or - (one line on stdin); a "
    "literal value is refused";
inline constexpr const char* kTimeoutHelp =
    "per-request timeout in seconds (default 10); the retry budget scales with it";

// Adds the --token and --timeout flags shared by agent commands; nothing here reads their values.
void agentFlags(FlagSet& fs) {
  fs.String("token", "", kTokenHelp, "token");
  fs.Int("timeout", 0, kTimeoutHelp, "s");
}

// Every pending command runs through here. The shared --json flag is defined first and the
// command's own flags after it, so help lists them in that order. A failed parse exits with
// parseCommandFlags' code. A successful parse always ends in an error diagnosis and kError.
int pending(App& app, Args args, const std::string& name, const std::string& synopsis,
            const std::function<void(FlagSet&)>& flags) {
  FlagSet fs(name);
  bool* json = fs.Bool("json", false, kJSONFlagHelp);
  flags(fs);
  // The usage text is built after flags(fs) has run, so helpLines includes every flag.
  const std::string usage = "usage: corv " + synopsis + "\n\nFlags:\n" + fs.helpLines() +
                            "\nThis command is not available in this build yet.";
  auto p = parseCommandFlags(app, fs, usage, args);
  if (!p.ok) return p.code;
  Output(app, *json).diagnose("error", name + ": not available in this build yet", "");
  return exit_code::kError;
}

// Flags for picking an Identity and an Auth Method, shared by get and run.
void selection(FlagSet& fs) {
  fs.String("identity", "", "the Identity to use when the Target has several", "name");
  fs.String("method", "", "the Auth Method type to use when the Identity has several", "type");
}

}  // namespace

int cmdEnroll(App& app, Args args) {
  // enroll takes an enrollment token rather than an agent token, so it defines its own --token and
  // skips agentFlags.
  return pending(app, args, "enroll", "enroll [--token <enrollment-token>]", [](FlagSet& fs) {
    fs.String("token", "", "enrollment token: the value, @<file> or - (one line on stdin)",
              "enrollment-token");
  });
}
int cmdWhoami(App& app, Args args) {
  return pending(app, args, "whoami", "whoami", agentFlags);
}
int cmdFingerprint(App& app, Args args) {
  // fingerprint has no flags besides --json.
  return pending(app, args, "fingerprint", "fingerprint", [](FlagSet&) {});
}
int cmdPinSigningKey(App& app, Args args) {
  return pending(app, args, "pin-signing-key", "pin-signing-key [--fingerprint <expected>]",
                 [](FlagSet& fs) {
                   fs.String("fingerprint", "", "the fingerprint the human read in the web UI",
                             "expected");
                   agentFlags(fs);
                 });
}
int cmdServer(App& app, Args args) {
  return pending(app, args, "server", "server set <url>", agentFlags);
}
int cmdDiscover(App& app, Args args) {
  return pending(app, args, "discover", "discover <host[:port]>", agentFlags);
}
int cmdGrants(App& app, Args args) {
  return pending(app, args, "grants", "grants", agentFlags);
}
int cmdRequestGrant(App& app, Args args) {
  // --wait is registered as a plain string; nothing here parses the duration.
  return pending(app, args, "request-grant",
                 "request-grant <target> [--identity <name>] [--write] --note \"<why>\" [--wait "
                 "<dur>]",
                 [](FlagSet& fs) {
                   fs.String("identity", "", "the Identity to request", "name");
                   fs.Bool("write", false, "request a Write Grant");
                   fs.String("note", "", "why the Grant is needed (shown to the owner)", "why");
                   fs.String("wait", "", "wait this long for the owner's decision", "dur");
                   agentFlags(fs);
                 });
}
int cmdGet(App& app, Args args) {
  // Besides the flags in its synopsis, get also accepts --out, --stdout and --ttl.
  return pending(app, args, "get",
                 "get <target> [--identity <name>] [--method <type>] [--staged] [--no-wait] "
                 "[--approval <rap>]",
                 [](FlagSet& fs) {
                   selection(fs);
                   fs.Bool("staged", false, "fetch the staged candidate");
                   fs.Bool("no-wait", false, "report a pending approval instead of waiting");
                   fs.String("approval", "", "resume a pending Retrieval Approval", "rap");
                   fs.String("out", "", "write the one Secret to this file", "path");
                   fs.Bool("stdout", false, "print key material to stdout instead of a file");
                   fs.String("ttl", "", "delete delivered files after this long", "dur");
                   agentFlags(fs);
                 });
}
int cmdRun(App& app, Args args) {
  return pending(app, args, "run",
                 "run <target> [--identity <name>] [--method <type>] [--staged] [--min-validity "
                 "<s>] [--approval <rap>] -- <cmd> [args…]",
                 [](FlagSet& fs) {
                   selection(fs);
                   fs.Bool("staged", false, "use the staged candidate");
                   fs.Int("min-validity", 0, "seconds a TOTP code must stay valid", "s");
                   fs.String("approval", "", "resume a pending Retrieval Approval", "rap");
                   agentFlags(fs);
                 });
}
// totp defines --identity itself instead of using selection, so it has no --method flag.
int cmdTotp(App& app, Args args) {
  return pending(app, args, "totp",
                 "totp <target> [--identity <name>] [--min-validity <s>] [--no-wait] [--approval "
                 "<rap>]",
                 [](FlagSet& fs) {
                   fs.String("identity", "", "the Identity to use when the Target has several",
                             "name");
                   fs.Int("min-validity", 0, "seconds the code must stay valid", "s");
                   fs.Bool("no-wait", false, "report a pending approval instead of waiting");
                   fs.String("approval", "", "resume a pending Retrieval Approval", "rap");
                   agentFlags(fs);
                 });
}
int cmdSecret(App& app, Args args) {
  return pending(app, args, "secret",
                 "secret set|flag|stage|promote|discard|delete <id> [flags]", agentFlags);
}
int cmdTarget(App& app, Args args) {
  return pending(app, args, "target", "target create|delete [flags]", agentFlags);
}
// Serves several vault-graph commands. word is the command name as typed, and it names the flag
// set, the synopsis and the message.
int cmdVaultGraph(App& app, std::string_view word, Args args) {
  const std::string w(word);
  return pending(app, args, w, w + " create|update|delete [flags]", agentFlags);
}

}  // namespace corv::cli
