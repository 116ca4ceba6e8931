// Configuration from the environment: where the configuration directory is,
// which API origin to talk to, and which Agent Token to present when it is
// not the stored one.
#pragma once

#include <istream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"
#include "cli/shell/app.h"
#include "cli/shell/output.h"
#include "tokenstore/store.h"

namespace corv::cli {

// The service's own API URL, used when neither CORVANE_SERVER nor the App's
// DefaultServer names one (a build setting: CORV_DEFAULT_SERVER).
extern const std::string_view kBuiltinServer;

// A token read from a file or from stdin is at most this long.
inline constexpr std::size_t kMaxTokenBytes = 4096;

inline constexpr const char* kLiteralTokenRefusal =
    "a literal --token value puts the agent token in argv and shell history, so it is not "
    "accepted — use CORVANE_TOKEN, --token @<file> (mode 0600) or --token - (one line on stdin)";
// Where stdin is taken (run's child, a write's piped value), the refusal
// does not suggest "-".
inline constexpr const char* kLiteralTokenRefusalRun =
    "a literal --token value puts the agent token in argv and shell history, so it is not "
    "accepted — use CORVANE_TOKEN or --token @<file> (mode 0600)";

// <home>/.config/corvane, or empty when the home directory is unknown or
// not absolute.
std::string DefaultConfigDir(const std::string& home, bool homeError);

base::Result<std::string> configDir(const App& app);

// CORVANE_SERVER (verbatim), else the App's DefaultServer, else the built-in.
std::string serverURL(const App& app);
// serverURL, validated.
base::Result<std::string> apiBase(const App& app);
// raw unchanged when it is an https URL, or an http URL of a loopback host
// (api::isLoopbackHost).
// verbPhrase completes the remedy ("set CORVANE_SERVER to", "give").
base::Result<std::string> validateEndpoint(const std::string& raw, std::string_view verbPhrase);
// scheme://host[:port], lower case, default port dropped: what the API-origin
// pin holds and compares.
base::Result<std::string> apiOrigin(const std::string& raw);

base::Result<tokenstore::Store> tokenStore(const App& app);

// The token to present instead of the stored one: the resolved --token value,
// else CORVANE_TOKEN; empty when neither is given.
base::SecretString tokenOverride(const App& app, const base::SecretString& flagValue);

struct ResolvedToken {
  base::SecretString Value;
  bool Literal = false;  // given on the command line itself
};
// The forms of --token: empty, "-" (one line on stdin), "@<file>", literal.
base::Result<ResolvedToken> resolveTokenFlag(const App& app, std::string_view flagValue);
base::Result<base::SecretString> readTokenStdin(std::istream* reader);
base::Result<base::SecretString> readTokenFile(const std::string& path);

// The --token handling of every agent command: a literal value is refused
// with the caller's refusal text. An empty token means CORVANE_TOKEN or the
// store.
ExitOr<base::SecretString> agentTokenRefusing(const App& app, const Output& out,
                                              std::string_view flagValue, std::string_view refusal);

}  // namespace corv::cli
